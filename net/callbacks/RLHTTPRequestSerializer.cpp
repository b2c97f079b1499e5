/*
 * Builds URL requests for a method, a URL and parameters. Default headers live in a shared table
 * behind a concurrent queue: reads run there synchronously and writes run as asynchronous
 * barriers. Request properties are copied into a request only after they have been set, which the
 * serializer learns by observing its own setters. requestWithMethod applies those properties and
 * hands the request to requestBySerializingRequest. That method adds the missing default headers
 * and puts the parameters either into the URL's query or into a form body, depending on the
 * method. The multipart, document-body and stream-to-file variants reuse the same headers, and the
 * headers and query style are archived and copied.
 */
#include "net/callbacks/RLHTTPRequestSerializer.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "net/callbacks/RLArchivableClasses.h"
#include "net/callbacks/RLQueryStringPair.h"
#include "net/callbacks/RLStreamingMultipartFormData.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/String.h"

// Held through a shared_ptr so that each queued barrier write captures the table itself, not
// `this`, and keeps the table alive until the write has run.
struct RLHTTPRequestSerializer::HeaderTable {
  net::HTTPHeaderFields fields;
};

namespace {

// The decoding constructor reads these keys and encodeWithCoder writes them.
constexpr const char* kHeadersKey = "mutableHTTPRequestHeaders";
constexpr const char* kStyleKey = "queryStringSerializationStyle";
// Bytes copied at a time when a body stream is written to a file.
constexpr std::size_t kCopyChunk = 1024;

// Turns each observed property type into a Value for the change notifications; a cache policy is
// passed as its unsigned number.
foundation::Value observedValue(bool value) { return foundation::Value(value); }
foundation::Value observedValue(unsigned value) { return foundation::Value(value); }
foundation::Value observedValue(double value) { return foundation::Value(value); }
foundation::Value observedValue(net::URLRequestCachePolicy value) {
  return foundation::Value(static_cast<unsigned>(value));
}

// The preferred languages with falling quality, 1 down to 0.5: at most six are listed.
std::string acceptLanguage() {
  std::string value;
  const auto languages = foundation::Locale::preferredLanguages();
  for (std::size_t i = 0; i < languages.size(); ++i) {
    // Quality falls by 0.1 per language, and "%0.1g" prints one significant digit: index 0 gives
    // "1", index 1 gives "0.9" and index 5 gives "0.5". With "en" and "fr" the value is "en;q=1,
    // fr;q=0.9".
    const float quality = static_cast<float>(i) * -0.1f + 1.0f;
    char text[16];
    std::snprintf(text, sizeof text, "%0.1g", static_cast<double>(quality));
    if (i) value += ", ";
    value += languages[i] + ";q=" + text;
    // The loop stops after the entry whose quality reaches 0.5, so languages past the sixth are
    // dropped. With no languages the value stays empty, and the constructor still stores it as the
    // header.
    if (quality <= 0.5f) break;
  }
  return value;
}

// An information value as a format prints it; "(null)" when absent.
std::string infoText(const foundation::Value& value) {
  if (value.isNull()) return "(null)";
  // A non-string value, such as a number, is written as its description.
  return value.isString() ? value.stringValue() : value.description();
}

std::string userAgent() {
  const auto bundle = foundation::Bundle::mainBundle();
  // The name falls back from the executable key to the identifier key and then to
  // bundleIdentifier(). The version falls back from the short version string to the build version.
  foundation::Value name = bundle->objectForInfoDictionaryKey(foundation::kCFBundleExecutableKey);
  if (name.isNull()) name = bundle->objectForInfoDictionaryKey(foundation::kCFBundleIdentifierKey);
  // A program without information keys still has a name: the main bundle answers the process's.
  if (name.isNull()) {
    if (auto identifier = bundle->bundleIdentifier()) name = *identifier;
  }
  foundation::Value version = bundle->objectForInfoDictionaryKey(foundation::kCFBundleShortVersionStringKey);
  if (version.isNull()) version = bundle->objectForInfoDictionaryKey(foundation::kCFBundleVersionKey);
  // Shaped as "name/version (Linux os-version)". A missing name or version prints as "(null)".
  const std::string agent = infoText(name) + "/" + infoText(version) + " (Linux " +
                            foundation::ProcessInfo::processInfo().operatingSystemVersionString() + ")";
  if (foundation::isASCII(agent)) return agent;
  // Header values are ASCII: spell other scripts in Latin letters and drop what has no ASCII form.
  auto ascii = foundation::applyingTransform(agent, "Any-Latin; Latin-ASCII; [:^ASCII:] Remove");
  // When the transform fails, the non-ASCII text is returned unchanged.
  return ascii ? *ascii : agent;
}

// `url` with `query` added to its query, before any fragment.
std::optional<net::URL> appendingQuery(const net::URL& url, const std::string& query) {
  std::string text = url.absoluteString();
  std::string fragment;
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    fragment = text.substr(hash);
    text.erase(hash);
  }
  text += (url.query() ? "&" : "?") + query + fragment;
  return net::URL::fromString(text);
}

// Shared by the default query style and multipart forms, both of which need keyed fields.
foundation::Error notADictionary() {
  return RLRequestSerializationError(RLRequestSerializationErrorCannotWriteParameters,
                                     "The `parameters` argument is not a dictionary of form fields.");
}

}  // namespace

// ---- Set-up ----------------------------------------------------------------------------------

const std::array<std::string_view, 6>& RLHTTPRequestSerializer::observedRequestPropertyNames() {
  // The six properties the constructor observes; requestWithMethod checks them in this order.
  static const std::array<std::string_view, 6> names{"allowsCellularAccess",    "cachePolicy",
                                                     "HTTPShouldHandleCookies", "HTTPShouldUsePipelining",
                                                     "networkServiceType",      "timeoutInterval"};
  return names;
}

std::shared_ptr<RLHTTPRequestSerializer> RLHTTPRequestSerializer::serializer() {
  return std::make_shared<RLHTTPRequestSerializer>();
}

RLHTTPRequestSerializer::RLHTTPRequestSerializer()
    : headers_(std::make_shared<HeaderTable>()),
      requestHeaderModificationQueue_(dispatch::Queue::createConcurrent("requestHeaderModificationQueue")) {
  // A serializer can be archived as soon as it exists.
  static std::once_flag registered;
  // Registers the archivable classes once per process, however many serializers are made.
  std::call_once(registered, RLRegisterArchivableClasses);
  // Both defaults are queued as barrier writes, so any later read or replaceHeaders runs after
  // them.
  setValue(acceptLanguage(), "Accept-Language");
  setValue(userAgent(), "User-Agent");
  // The serializer watches its own request properties: a property set once is copied into
  // every request from then on.
  for (const auto name : observedRequestPropertyNames()) {
    observations_.push_back(addObserver(std::string(name), [this, key = std::string(name)](const foundation::Value&,
                                                                                            const foundation::Value& now) {
      // A property leaves the set only when its new value is null. Any setter call, even one that
      // sets the value it already had, adds the key, and from then on every request gets that
      // value.
      if (now.isNull()) {
        observedChangedKeyPaths_.erase(key);
      } else {
        observedChangedKeyPaths_.insert(key);
      }
    }));
  }
}

// Delegates to the default constructor first, so the default headers and observers exist before
// the archive is read.
RLHTTPRequestSerializer::RLHTTPRequestSerializer(foundation::KeyedUnarchiver& coder) : RLHTTPRequestSerializer() {
  const foundation::Value archived = coder.decodeObjectOfClass(foundation::ArchiveClass::Dictionary, kHeadersKey);
  if (archived.isDictionary()) {
    net::HTTPHeaderFields fields;
    for (const auto& [field, value] : archived.dictionaryValue()) {
      // A single non-text value fails the whole decode and returns before replaceHeaders and
      // before the style is read, so the constructor's defaults stay.
      if (!value.isString()) {
        coder.failWithError(foundation::Error::withDescription(foundation::kCocoaErrorDomain,
                                                               foundation::kCoderReadCorruptError,
                                                               "An archived request header is not text."));
        return;
      }
      fields.set(field, value.stringValue());
    }
    // The archived headers replace the whole table, defaults included; when the archive holds no
    // dictionary, the defaults are kept.
    replaceHeaders(std::move(fields));
  }
  queryStringStyle_ = static_cast<unsigned>(
      coder.decodeObjectOfClass(foundation::ArchiveClass::Number, kStyleKey).uintValue());
}

RLHTTPRequestSerializer::~RLHTTPRequestSerializer() {
  // Removes every observer added in the constructor, since each one captures `this`.
  for (const auto token : observations_) removeObserver(token);
}

// ---- Request properties ----------------------------------------------------------------------

template <class T>
void RLHTTPRequestSerializer::setObserved(const char* key, T& field, T value) {
  // Sends the old and new values around the store; the new value is never null, so the
  // constructor's observer marks the key as set.
  willChangeValueForKey(key, observedValue(field));
  field = value;
  didChangeValueForKey(key, observedValue(field));
}

void RLHTTPRequestSerializer::setAllowsCellularAccess(bool value) {
  setObserved("allowsCellularAccess", allowsCellularAccess_, value);
}
void RLHTTPRequestSerializer::setCachePolicy(net::URLRequestCachePolicy value) {
  setObserved("cachePolicy", cachePolicy_, value);
}
void RLHTTPRequestSerializer::setHTTPShouldHandleCookies(bool value) {
  setObserved("HTTPShouldHandleCookies", HTTPShouldHandleCookies_, value);
}
void RLHTTPRequestSerializer::setHTTPShouldUsePipelining(bool value) {
  setObserved("HTTPShouldUsePipelining", HTTPShouldUsePipelining_, value);
}
void RLHTTPRequestSerializer::setNetworkServiceType(unsigned value) {
  setObserved("networkServiceType", networkServiceType_, value);
}
void RLHTTPRequestSerializer::setTimeoutInterval(double seconds) {
  setObserved("timeoutInterval", timeoutInterval_, seconds);
}

// ---- Default headers -------------------------------------------------------------------------

net::HTTPHeaderFields RLHTTPRequestSerializer::HTTPRequestHeaders() const {
  // A synchronous read on the concurrent queue runs after any barrier write queued before it, so
  // the snapshot includes every earlier setValue.
  net::HTTPHeaderFields snapshot;
  requestHeaderModificationQueue_->sync([&] { snapshot = headers_->fields; });
  return snapshot;
}

void RLHTTPRequestSerializer::setValue(std::optional<std::string> value, const std::string& field) {
  // Returns at once; the barrier runs alone on the queue, and nullopt removes the field instead of
  // setting it.
  requestHeaderModificationQueue_->asyncBarrier([table = headers_, value = std::move(value), field] {
    if (value) {
      table->fields.set(field, *value);
    } else {
      table->fields.remove(field);
    }
  });
}

std::optional<std::string> RLHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& field) const {
  std::optional<std::string> value;
  requestHeaderModificationQueue_->sync([&] { value = headers_->fields.value(field); });
  return value;
}

void RLHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                      const std::string& password) {
  // Encodes "username:password" in base64: "a" and "b" give "Basic YTpi".
  setValue("Basic " + foundation::base64EncodedString(username + ":" + password), "Authorization");
}

void RLHTTPRequestSerializer::clearAuthorizationHeader() { setValue(std::nullopt, "Authorization"); }

void RLHTTPRequestSerializer::replaceHeaders(net::HTTPHeaderFields headers) {
  // A barrier, so that it lands after the defaults the constructor queued.
  requestHeaderModificationQueue_->asyncBarrier(
      [table = headers_, headers = std::move(headers)] { table->fields = headers; });
}

// ---- Query text ------------------------------------------------------------------------------

void RLHTTPRequestSerializer::setQueryStringSerializationWithStyle(unsigned style) {
  // Choosing a style drops any block, because a block takes precedence over the style when
  // requests are serialized.
  queryStringStyle_ = style;
  queryStringSerialization_ = nullptr;
}

void RLHTTPRequestSerializer::setQueryStringSerializationWithBlock(QueryStringSerializationBlock block) {
  queryStringSerialization_ = std::move(block);
}

// ---- Requests --------------------------------------------------------------------------------

std::optional<net::URLRequest> RLHTTPRequestSerializer::requestWithMethod(const std::string& method,
                                                                          const std::string& URLString,
                                                                          const foundation::Value& parameters,
                                                                          foundation::Error* error) const {
  net::URLRequest request;
  // An unparsable URLString leaves the request without a URL; the query step below then skips the
  // URL.
  request.setURL(net::URL::fromString(URLString));
  request.setHTTPMethod(method);
  for (const auto name : observedRequestPropertyNames()) {
    // Properties that were never set keep the request's own defaults.
    if (!observedChangedKeyPaths_.contains(std::string(name))) continue;
    if (name == "allowsCellularAccess") request.setAllowsCellularAccess(allowsCellularAccess_);
    if (name == "cachePolicy") request.setCachePolicy(cachePolicy_);
    if (name == "HTTPShouldHandleCookies") request.setHTTPShouldHandleCookies(HTTPShouldHandleCookies_);
    if (name == "HTTPShouldUsePipelining") request.setHTTPShouldUsePipelining(HTTPShouldUsePipelining_);
    if (name == "networkServiceType") request.setNetworkServiceType(networkServiceType_);
    if (name == "timeoutInterval") request.setTimeoutInterval(timeoutInterval_);
  }
  return requestBySerializingRequest(request, parameters, error);
}

net::URLRequest RLHTTPRequestSerializer::requestWithDefaultHeaders(const net::URLRequest& request) const {
  net::URLRequest copy = request;
  for (const auto& [field, value] : HTTPRequestHeaders()) {
    // Checks the caller's request, so a header it already carries, such as its own User-Agent, is
    // never overwritten by a default.
    if (!request.valueForHTTPHeaderField(field)) copy.setValue(value, field);
  }
  return copy;
}

bool RLHTTPRequestSerializer::encodesParametersInURI(const net::URLRequest& request) const {
  // The method is upper-cased first, so "get" matches as "GET" does.
  return methodsInURI_.contains(foundation::uppercase(request.httpMethod()));
}

std::optional<net::URLRequest> RLHTTPRequestSerializer::requestBySerializingRequest(
    const net::URLRequest& request, const foundation::Value& parameters, foundation::Error* error) const {
  net::URLRequest mutableRequest = requestWithDefaultHeaders(request);

  std::optional<std::string> query;
  if (!parameters.isNull()) {
    if (queryStringSerialization_) {
      std::optional<foundation::Error> blockError;
      // The block is given the caller's request without the default headers, and any error it
      // reports aborts the whole request.
      query = queryStringSerialization_(request, parameters, blockError);
      if (blockError) {
        if (error) *error = std::move(*blockError);
        return std::nullopt;
      }
    } else if (queryStringStyle_ == RLHTTPRequestQueryStringDefaultStyle) {
      if (!parameters.isDictionary()) {
        if (error) *error = notADictionary();
        return std::nullopt;
      }
      query = RLQueryStringFromParameters(parameters);
    }
  }

  if (encodesParametersInURI(request)) {
    // An empty query or a missing URL leaves the URL untouched.
    if (query && !query->empty() && mutableRequest.url()) {
      mutableRequest.setURL(appendingQuery(*mutableRequest.url(), *query));
    }
    return mutableRequest;
  }

  // A Content-Type among the default headers also counts as present, because mutableRequest
  // already holds the defaults.
  if (!mutableRequest.valueForHTTPHeaderField("Content-Type")) {
    mutableRequest.setValue("application/x-www-form-urlencoded", "Content-Type");
  }
  // With no parameters the body is empty but is still set, together with the form Content-Type.
  auto body = RLEncodedString(query.value_or(""), stringEncoding_);
  if (!body) {
    if (error) {
      *error = RLRequestSerializationError(RLRequestSerializationErrorCannotWriteParameters,
                                           "The query text cannot be written in the serializer's string encoding.");
    }
    return std::nullopt;
  }
  mutableRequest.setHTTPBody(std::move(*body));
  return mutableRequest;
}

std::optional<net::URLRequest> RLHTTPRequestSerializer::requestWithDocumentBody(
    const net::URLRequest& request, const foundation::Value& parameters, const std::string& contentType,
    const DocumentWriter& write, foundation::Error* error) const {
  // Methods that carry parameters in the URI fall back to query serialization, called by qualified
  // name so that a subclass override is bypassed.
  if (encodesParametersInURI(request)) return RLHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  net::URLRequest mutableRequest = requestWithDefaultHeaders(request);
  // Null parameters give a request with the default headers and no body or Content-Type.
  if (parameters.isNull()) return mutableRequest;
  if (!mutableRequest.valueForHTTPHeaderField("Content-Type")) mutableRequest.setValue(contentType, "Content-Type");
  // The writer fills in `error` itself on failure.
  auto body = write(error);
  if (!body) return std::nullopt;
  mutableRequest.setHTTPBody(std::move(*body));
  return mutableRequest;
}

std::optional<net::URLRequest> RLHTTPRequestSerializer::multipartFormRequestWithMethod(
    const std::string& method, const std::string& URLString, const foundation::Value& parameters,
    const MultipartFormDataBlock& block, foundation::Error* error) const {
  if (!parameters.isNull() && !parameters.isDictionary()) {
    if (error) *error = notADictionary();
    return std::nullopt;
  }
  // Passes no parameters, so nothing goes into the query or form body; the parameters become form
  // parts instead.
  auto request = requestWithMethod(method, URLString, foundation::Value(), error);
  if (!request) return std::nullopt;

  // Boundaries and part headers are UTF-8 whatever the form body's encoding is.
  RLStreamingMultipartFormData formData(*request, RLStringEncoding::UTF8);
  if (!parameters.isNull()) {
    // Nested parameters are flattened into field/value pairs. Data is sent as it is, null becomes
    // an empty part, and any other value is encoded as its description; a value that the string
    // encoding cannot hold is skipped without an error.
    for (const auto& pair : RLQueryStringPairsFromKeyAndValue(foundation::Value(), parameters)) {
      std::optional<foundation::Data> data;
      if (pair.value.isData()) {
        data = pair.value.dataValue();
      } else if (pair.value.isNull()) {
        data = foundation::Data();
      } else {
        data = RLEncodedString(RLQueryStringDescription(pair.value), stringEncoding_);
      }
      if (data) formData.appendPartWithFormData(*data, RLQueryStringDescription(pair.field));
    }
  }
  // The caller's block appends its parts after the parameter parts.
  if (block) block(formData);
  // A failure from any append, whether from the parameters or from the block, fails the whole
  // request.
  if (const auto& refused = formData.appendError()) {
    if (error) *error = *refused;
    return std::nullopt;
  }
  return formData.requestByFinalizingMultipartFormData();
}

net::URLRequest RLHTTPRequestSerializer::requestWithMultipartFormRequest(const net::URLRequest& request,
                                                                         const net::URL& fileURL,
                                                                         StreamWriteCompletion completion) const {
  auto input = request.httpBodyStream();
  std::shared_ptr<foundation::OutputStream> output;
  // A non-file URL leaves output null, which the background copy reports as a bad argument.
  if (fileURL.isFileURL()) output = foundation::OutputStream::toFileAtPath(fileURL.path(), false);

  // The copy runs on a global queue while the method returns at once; the completion later gets
  // nullopt on success or the first failure, on the main queue.
  dispatch::Queue::global()->async([input, output, completion = std::move(completion)] {
    std::optional<foundation::Error> failure;
    auto streamFailure = [](const foundation::Stream& stream) -> std::optional<foundation::Error> {
      // Only a stream in the Error state counts as failed; one that has no error object is
      // reported as EIO.
      if (stream.streamStatus() != foundation::Stream::Status::Error) return std::nullopt;
      auto error = stream.streamError();
      return error ? error : foundation::Error::posix(EIO);
    };
    if (!output) {
      failure = RLRequestSerializationError(RLRequestSerializationErrorBadArgument, "Expected URL to be a file URL");
    } else {
      output->open();
      if (input) input->open();
      failure = streamFailure(*output);
      if (!failure && input) failure = streamFailure(*input);
      std::uint8_t buffer[kCopyChunk];
      // Copies 1024 bytes at a time until the input has no bytes available or reads 0. A negative
      // read ends the loop with the stream's error or EIO.
      while (!failure && input && input->hasBytesAvailable()) {
        const long count = input->read(buffer, sizeof buffer);
        if (count < 0) {
          failure = streamFailure(*input);
          if (!failure) failure = foundation::Error::posix(EIO);
          break;
        }
        if (count == 0) break;
        // A file stream may take fewer bytes than offered; writeAll loops until all are taken.
        if (!output->writeAll(buffer, static_cast<std::size_t>(count))) {
          failure = streamFailure(*output);
          // A write that fails without a stream error is reported as ENOSPC, and the failure ends
          // the loop.
          if (!failure) failure = foundation::Error::posix(ENOSPC);
        }
      }
      output->close();
      if (input) input->close();
    }
    if (completion) dispatch::Queue::main()->async([completion, failure] { completion(failure); });
  });

  net::URLRequest copy = request;
  // The returned request has no body stream; the body is in the file once the completion reports
  // success.
  copy.setHTTPBodyStream(nullptr);
  return copy;
}

// ---- Archiving and copying -------------------------------------------------------------------

void RLHTTPRequestSerializer::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  // Only the headers and the query style are archived; a serialization block and the request
  // properties are not.
  coder.encodeObject(foundation::Value(HTTPRequestHeaders().dictionary()), kHeadersKey);
  coder.encodeInteger(queryStringStyle_, kStyleKey);
}

void RLHTTPRequestSerializer::copyConfigurationInto(RLHTTPRequestSerializer& target) const {
  // The copied headers replace the defaults that the target's constructor queued, because the
  // replacement is a later barrier write.
  target.replaceHeaders(HTTPRequestHeaders());
  target.queryStringStyle_ = queryStringStyle_;
  target.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<RLURLRequestSerialization> RLHTTPRequestSerializer::copy() const {
  // Only headers, the query style and the block carry over; the new serializer's request
  // properties start unset.
  auto copy = std::make_shared<RLHTTPRequestSerializer>();
  copyConfigurationInto(*copy);
  return copy;
}
