/*
 * Sends log containers as HTTP requests through a session made on first use, and keeps each
 * unfinished call in a table keyed by call id until the call reports that it has ended. A send
 * makes or reuses a call under the recursive lock, which every call also shares. sendCallAsync
 * then asks the subclass's createRequest for a request and starts a data task. The task's
 * completion reaches the call through attemptCompleted, and a call that has ended comes back
 * through call() and leaves the table. Pause, resume and enabling decide whether attempts may
 * start, and network notifications drive pause and resume.
 */
#include "telemetry/core/Internals/Ingestion/TLHttpIngestion.h"

#include <utility>

#include "platform/foundation/UUID.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLSession.h"
#include "telemetry/core/Internals/Ingestion/TLHttpUtil.h"
#include "telemetry/core/Internals/Ingestion/TLIngestionCall.h"
#include "telemetry/core/Internals/Model/TLLogContainer.h"
#include "telemetry/core/Internals/Util/TLCompression.h"
#include "telemetry/core/Internals/Util/TL_Reachability.h"
#include "telemetry/core/TLConstants.h"
#include "telemetry/core/TLLogger.h"

namespace {

// Seconds; session() applies it as the per-request timeout of every task it creates.
constexpr double kRequestTimeoutSeconds = 60;

// Builds the id list for log output in the map's sorted order: ids "a" and "b" give "{a, b}", and
// an empty table gives "{}".
std::string describeCallIds(const std::map<std::string, std::shared_ptr<TLIngestionCall>>& calls) {
  std::string text = "{";
  for (const auto& [callId, call] : calls) {
    // A size above 1 means an id already follows the "{", so the separator only ever falls between
    // ids.
    if (text.size() > 1) text += ", ";
    text += callId;
  }
  return text + "}";
}

}  // namespace

std::vector<double> TLHttpIngestion::defaultRetryIntervals() { return {10, 300, 1200}; }

// Builds the query text and the send URL once; the session is not created until session() is first
// called.
TLHttpIngestion::TLHttpIngestion(std::optional<std::string> baseURL, std::string apiPath,
                                 net::HTTPHeaderFields headers, const QueryStrings& queryStrings,
                                 std::shared_ptr<TL_Reachability> reachability, std::vector<double> retryIntervals,
                                 std::int64_t maxNumberOfConnections)
    : baseURL_(std::move(baseURL)),
      apiPath_(std::move(apiPath)),
      reachability_(std::move(reachability)),
      httpHeaders_(std::move(headers)),
      maxNumberOfConnections_(maxNumberOfConnections),
      callsRetryIntervals_(std::move(retryIntervals)) {
  // Pairs are joined in the given order, so {("a","1"),("b","2")} gives "a=1&b=2". Encoding is
  // applied to the joined text as a whole.
  std::string query;
  for (const auto& [key, value] : queryStrings) {
    if (!query.empty()) query += "&";
    query += key + "=" + value;
  }
  query_ = net::addingPercentEncoding(query, net::URLAllowedCharacters::urlQueryAllowed());
  // Without a base URL the text is only the api path. When the text does not parse, sendURL_ is
  // left without a value, and setBaseURL then falls back to query_.
  std::string text = baseURL_.value_or("") + apiPath_;
  if (!query_.empty()) text += "?" + query_;
  sendURL_ = net::URL::fromString(text);
}

// Task completions hold only a weak pointer, so any that arrive after this point do nothing.
TLHttpIngestion::~TLHttpIngestion() {
  if (reachability_) reachability_->stopNotifier();
  if (networkObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(networkObserver_);
  if (session_) session_->finishTasksAndInvalidate();
  // Timers of calls still pending must not outlive the ingestion.
  std::lock_guard guard(*lock_);
  // Done under the lock so that no timer callback can change a call while its timer is being
  // reset.
  for (const auto& [callId, call] : pendingCalls_) call->resetTimer();
}

// Needs the object to be owned by a shared_ptr already, since weak_from_this is empty before that;
// makeIngestion calls it right after construction.
void TLHttpIngestion::startWatchingNetwork() {
  // Any watcher's notification makes the ingestion read its own watcher. Starting the notifier
  // posts once, so an ingestion made while the network is down pauses at once.
  networkObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      kTLReachabilityChangedNotification, nullptr, nullptr, [weak = weak_from_this()](const foundation::Notification&) {
        // The weak capture keeps the observer from holding the ingestion alive, and a notification
        // that arrives after destruction is ignored.
        if (auto self = weak.lock()) self->networkStateChanged();
      });
  if (reachability_) reachability_->startNotifier();
}

// ---- Sending ---------------------------------------------------------------------------------

void TLHttpIngestion::sendAsync(std::shared_ptr<TLLogContainer> data, std::optional<std::string> authToken,
                                TLSendAsyncCompletionHandler handler) {
  // A fresh UUID for each send, so these forms never reuse a pending call.
  sendAsync(std::move(data), std::nullopt, std::move(authToken), foundation::UUID().UUIDString(), std::move(handler));
}

void TLHttpIngestion::sendAsync(std::shared_ptr<TLLogContainer> data, TLSendAsyncCompletionHandler handler) {
  // Through the token form, so a subclass's checks of the payload apply here too.
  sendAsync(std::move(data), std::optional<std::string>(), std::move(handler));
}

void TLHttpIngestion::sendAsync(std::shared_ptr<TLLogContainer> data, std::optional<std::string> eTag,
                                std::optional<std::string> authToken, TLSendAsyncCompletionHandler handler) {
  sendAsync(std::move(data), std::move(eTag), std::move(authToken), foundation::UUID().UUIDString(),
            std::move(handler));
}

void TLHttpIngestion::sendAsyncWithETag(std::shared_ptr<TLLogContainer> data, std::optional<std::string> eTag,
                                        TLSendAsyncCompletionHandler handler) {
  // The eTag form without a token.
  sendAsync(std::move(data), std::move(eTag), std::nullopt, foundation::UUID().UUIDString(), std::move(handler));
}

// The only place where calls enter the table.
void TLHttpIngestion::sendAsync(std::shared_ptr<TLLogContainer> data, std::optional<std::string> eTag,
                                std::optional<std::string> authToken, const std::string& callId,
                                TLSendAsyncCompletionHandler handler) {
  std::lock_guard guard(*lock_);
  // operator[] inserts a null entry for an unknown id, so the null check tells a new call from a
  // pending one. A pending call keeps its own data and handler, and the ones passed here are
  // dropped.
  std::shared_ptr<TLIngestionCall>& call = pendingCalls_[callId];
  if (!call) {
    call = std::make_shared<TLIngestionCall>(callsRetryIntervals_);
    // The call shares this lock, so its timer and result paths run one at a time with the
    // ingestion's own.
    call->setLock(lock_);
    // shared_from_this requires the ingestion to be owned by a shared_ptr, which makeIngestion
    // provides.
    call->setDelegate(std::static_pointer_cast<TLIngestionCallDelegate>(shared_from_this()));
    call->setData(std::move(data));
    call->setAuthToken(std::move(authToken));
    call->setETag(std::move(eTag));
    call->setCallId(callId);
    call->setCompletionHandler(std::move(handler));
  }
  // A separate shared_ptr rather than the reference into the map, so the call stays alive even if
  // its table entry is erased while sendCallAsync runs.
  sendCallAsync(std::shared_ptr<TLIngestionCall>(call));
}

// Compares identity as well as id, so a call that is no longer in the table is not mistaken for a
// newer call under the same id.
bool TLHttpIngestion::isPending(const std::shared_ptr<TLIngestionCall>& call) const {
  const auto it = pendingCalls_.find(call->callId());
  return it != pendingCalls_.end() && it->second == call;
}

void TLHttpIngestion::sendCallAsync(const std::shared_ptr<TLIngestionCall>& call) {
  std::lock_guard guard(*lock_);
  // Calls skipped here stay pending and not submitted; resume re-sends them.
  if (paused_ || !enabled_ || !call) return;
  // A dropped or finished call is never sent again, and a running attempt is never doubled:
  // either would answer the call's handler twice.
  if (!isPending(call) || call->isSubmitted()) return;
  // createRequest belongs to the subclass. When it returns nothing, the call stays pending and
  // unsubmitted without any timer of its own.
  std::optional<net::URLRequest> request = createRequest(call->data(), call->eTag(), call->authToken());
  if (!request) return;
  // A retry waiting on its timer would send the call a second time.
  call->resetTimer();
  // Set before the task starts, so resume and any repeated sendCallAsync skip the call until
  // attemptCompleted clears the flag.
  call->setSubmitted(true);
  // The completion asks the task whether a redirect sent its last request without the payload.
  // The session lets the task go before its completion runs, so the completion holds it until
  // then (it runs once, whatever the outcome).
  auto sent = std::make_shared<std::shared_ptr<net::URLSessionTask>>();
  auto task = session()->dataTask(
      *request, [weak = weak_from_this(), call, sent](std::optional<foundation::Data> data,
                                                      std::shared_ptr<const net::URLResponse> response,
                                                      std::optional<foundation::Error> error) {
        // The task does not exist yet when its closure is made, so a shared slot filled afterwards
        // lets the closure reach it; exchange empties the slot, and the task is released here.
        const auto task = std::exchange(*sent, nullptr);
        const bool payloadDropped = task && lostItsPayload(*task);
        // When the ingestion is gone, the outcome is dropped and the call is not told.
        if (auto self = weak.lock()) {
          self->attemptCompleted(call, std::move(data), std::move(response), std::move(error), payloadDropped);
        }
      });
  task->setLargestBody(kLargestResponseBody);
  *sent = task;
  // Started only after the slot is filled, so the completion always finds its task.
  task->resume();
}

// A changed method counts as a lost body: an original POST whose current request is a GET after a
// redirect gives true. When either request is missing, the result is false.
bool TLHttpIngestion::lostItsPayload(const net::URLSessionTask& task) {
  const auto& original = task.originalRequest();
  const auto current = task.currentRequest();
  return original && current && current->httpMethod() != original->httpMethod();
}

void TLHttpIngestion::attemptCompleted(const std::shared_ptr<TLIngestionCall>& call,
                                       std::optional<foundation::Data> data,
                                       std::shared_ptr<const net::URLResponse> response,
                                       std::optional<foundation::Error> error, bool payloadDropped) {
  std::lock_guard guard(*lock_);
  // A response that is not an HTTP response becomes null here.
  auto httpResponse = std::dynamic_pointer_cast<const net::HTTPURLResponse>(response);
  // Whatever the answer to a request without the logs says, it is not that they arrived: the
  // attempt counts as one without a response, which is retried.
  if (payloadDropped && !error) {
    error = foundation::Error::withDescription(kTLErrorDomain, TLConnectionRedirectedErrorCode,
                                               kTLConnectionRedirectedErrorDesc);
  }
  if (error) {
    TLLogDebug(kTLLogTag, "HTTP request error with code: %td, domain: %@, description: %@", error->code(),
               error->domain(), error->localizedDescription());
  } else if (TLLogger::currentLogLevel() <= TLLogLevelVerbose) {
    TLLogVerbose(kTLLogTag, "HTTP response received with status code: %tu, payload:\n%@",
                 httpResponse ? httpResponse->statusCode() : 0, TLHttpUtil::printablePayload(httpResponse, data));
  }
  // Cleared before the pending check, so a dropped call is never left marked as running.
  call->setSubmitted(false);
  // A response whose transfer then failed (a body cut short) is no answer: the attempt counts as
  // one without a response, which is retried, rather than as its status.
  if (error) httpResponse = nullptr;
  // Disabling with deletion dropped the call (and cancelled its request): nothing to report.
  if (!isPending(call)) return;
  // The call decides whether to retry or to end; when it ends, it reports back through call().
  call->ingestion(*this, std::move(httpResponse), std::move(data), std::move(error));
}

// Recoverable: disabled without deletion, so every pending call stays in the table to be retried
// after the next enable. Fatal: disabled with deletion, which empties the table before the
// delegates are told.
void TLHttpIngestion::call(const std::shared_ptr<TLIngestionCall>& call, TLIngestionCallResult result) {
  std::lock_guard guard(*lock_);
  if (result == TLIngestionCallResultRecoverableError) {
    setEnabled(false, false);
  } else if (result == TLIngestionCallResultFatalError) {
    setEnabled(false, true);
    enumerateDelegates([this](TLIngestionDelegate& delegate) { delegate.ingestionDidReceiveFatalError(*this); });
  }
  // A call without an object or an id is logged and otherwise ignored, after the enable state has
  // already been applied.
  if (!call || call->callId().empty()) {
    TLLogWarning(kTLLogTag, "Call object is invalid");
    return;
  }
  const auto it = pendingCalls_.find(call->callId());
  // Erased only when the entry is this same object, and after a fatal result the table is already
  // empty.
  if (it != pendingCalls_.end() && it->second == call) pendingCalls_.erase(it);
  TLLogInfo(kTLLogTag, "Removed call id:%@ from pending calls:%@", call->callId(), describeCallIds(pendingCalls_));
}

// The base form builds no request, so every attempt here returns early in sendCallAsync.
std::optional<net::URLRequest> TLHttpIngestion::createRequest(const std::shared_ptr<TLLogContainer>&,
                                                              const std::optional<std::string>&,
                                                              const std::optional<std::string>&) {
  return std::nullopt;
}

// 1400 bytes or more are compressed and 1399 are not. When compression fails, the body is sent as
// it was, without the header.
void TLHttpIngestion::setBody(net::URLRequest& request, foundation::Data body) const {
  if (body.size() >= kCompressionThreshold) {
    if (auto compressed = compressBody(body)) {
      // The header is set only when the compressed body is the one that gets sent.
      request.setValue("gzip", "Content-Encoding");
      body = std::move(*compressed);
    }
  }
  request.setHTTPBody(std::move(body));
}

std::optional<foundation::Data> TLHttpIngestion::compressBody(const foundation::Data& body) const {
  return TLCompression::compressData(body);
}

void TLHttpIngestion::logRequest(const net::URLRequest& request) const {
  // The same level check as in attemptCompleted, so the headers are not formatted when the lines
  // would be dropped.
  if (TLLogger::currentLogLevel() > TLLogLevelVerbose) return;
  TLLogVerbose(kTLLogTag, "URL: %@", request.url() ? request.url()->absoluteString() : std::string("(null)"));
  TLLogVerbose(kTLLogTag, "Headers: %@", prettyPrintHeaders(request.allHTTPHeaderFields()));
}

bool TLHttpIngestion::isSendable(const std::shared_ptr<TLLogContainer>& data) {
  // Without a batch id the answer could not be matched, and the call could never leave the table.
  return data && data->isValid() && data->batchId() && !data->batchId()->empty();
}

void TLHttpIngestion::refuseInvalidContainer(const std::shared_ptr<TLLogContainer>& data,
                                             const TLSendAsyncCompletionHandler& handler) {
  foundation::Error error =
      foundation::Error::withDescription(kTLErrorDomain, TLLogInvalidContainerErrorCode, "Invalid log container.");
  TLLogError(kTLLogTag, "%@", error.localizedDescription());
  // The handler receives the batch id, or an empty id when there is no container or it has none,
  // along with no response and no data.
  if (handler) handler(data ? data->batchId().value_or("") : std::string(), nullptr, std::nullopt, std::move(error));
}

// ---- Control ---------------------------------------------------------------------------------

bool TLHttpIngestion::isReadyToSend() const { return true; }

void TLHttpIngestion::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
  std::lock_guard guard(*lock_);
  // Because only a change acts, disabling with deletion an ingestion that is already disabled
  // deletes nothing.
  if (enabled_ == isEnabled) return;
  enabled_ = isEnabled;
  if (isEnabled) {
    // The watcher's first notification resumes the ingestion when the network is up.
    if (reachability_) reachability_->startNotifier();
    else resume();
    return;
  }
  if (reachability_) reachability_->stopNotifier();
  pause();
  if (!deleteDataOnDisabled) return;
  // Cancelling makes each running attempt complete with an error, and attemptCompleted then finds
  // its call no longer pending. The next session() call creates a new session.
  if (session_) session_->invalidateAndCancel();
  session_.reset();
  // Timers are reset before the table is cleared, so no retry fires for a call that was dropped.
  for (const auto& [callId, call] : pendingCalls_) call->resetTimer();
  pendingCalls_.clear();
}

bool TLHttpIngestion::isEnabled() const {
  std::lock_guard guard(*lock_);
  return enabled_;
}

void TLHttpIngestion::pause() {
  std::lock_guard guard(*lock_);
  if (paused_) return;
  TLLogInfo(kTLLogTag, "Pause ingestion.");
  paused_ = true;
  // Calls that are submitted keep running; their outcomes still reach the calls and may end them
  // while paused.
  for (const auto& [callId, call] : pendingCalls_) {
    if (!call->isSubmitted()) call->resetRetry();
  }
  enumerateDelegates([this](TLIngestionDelegate& delegate) { delegate.ingestionDidPause(*this); });
}

void TLHttpIngestion::resume() {
  std::lock_guard guard(*lock_);
  if (!paused_ || !enabled_) return;
  TLLogInfo(kTLLogTag, "Resume ingestion.");
  paused_ = false;
  // A copy: an attempt that fails at once may end its call and change the table.
  const auto calls = pendingCalls_;
  for (const auto& [callId, call] : calls) {
    // sendCallAsync checks the state again, so a call ended by an earlier attempt in this loop is
    // skipped.
    if (!call->isSubmitted()) sendCallAsync(call);
  }
  enumerateDelegates([this](TLIngestionDelegate& delegate) { delegate.ingestionDidResume(*this); });
}

bool TLHttpIngestion::isPaused() const {
  std::lock_guard guard(*lock_);
  return paused_;
}

void TLHttpIngestion::addDelegate(const std::shared_ptr<TLIngestionDelegate>& delegate) {
  std::lock_guard guard(*lock_);
  delegates_.add(delegate);
}

void TLHttpIngestion::removeDelegate(const std::shared_ptr<TLIngestionDelegate>& delegate) {
  std::lock_guard guard(*lock_);
  delegates_.remove(delegate);
}

// Takes no lock of its own; each caller in this file already holds lock_.
void TLHttpIngestion::enumerateDelegates(const std::function<void(TLIngestionDelegate&)>& block) const {
  delegates_.forEach(block);
}

void TLHttpIngestion::networkStateChanged() {
  // Without a watcher, every notification counts as the network being up.
  if (reachability_ && reachability_->currentReachabilityStatus() == TLNetworkStatusNotReachable) {
    TLLogInfo(kTLLogTag, "Internet connection is down.");
    pause();
  } else {
    TLLogInfo(kTLLogTag, "Internet connection is up.");
    resume();
  }
}

void TLHttpIngestion::setBaseURL(const std::string& baseURL) {
  std::lock_guard guard(*lock_);
  // Stored even when the text fails to parse below, so baseURL() can differ from the send URL.
  baseURL_ = baseURL;
  const std::string current = sendURL_ ? sendURL_->absoluteString() : std::string("(null)");
  const auto newURL = net::URL::fromString(baseURL + apiPath_);
  if (!newURL) {
    TLLogInfo(kTLLogTag, "Failed to update HTTP URL %@ with %@", current, baseURL);
    return;
  }
  // Copy the new location into the current URL's components, so its query stays. Without a
  // current URL (a base URL that never parsed) the query kept from creation is used.
  net::URLComponents components;
  if (sendURL_) {
    components = net::URLComponents::fromURL(*sendURL_);
  } else if (!query_.empty()) {
    components.setPercentEncodedQuery(query_);
  }
  const net::URLComponents source = net::URLComponents::fromURL(*newURL);
  components.setScheme(source.scheme());
  components.setPercentEncodedUser(source.percentEncodedUser());
  components.setPercentEncodedPassword(source.percentEncodedPassword());
  components.setPercentEncodedHost(source.percentEncodedHost());
  components.setPort(source.port());
  components.setPercentEncodedPath(source.percentEncodedPath());
  if (auto url = components.url()) {
    sendURL_ = std::move(url);
  } else {
    TLLogInfo(kTLLogTag, "Failed to update HTTP URL %@ with %@", current, baseURL);
  }
}

// ---- State -----------------------------------------------------------------------------------

std::optional<std::string> TLHttpIngestion::baseURL() const {
  std::lock_guard guard(*lock_);
  return baseURL_;
}

std::optional<net::URL> TLHttpIngestion::sendURL() const {
  std::lock_guard guard(*lock_);
  return sendURL_;
}

// A copy, so callers can iterate it without holding the lock.
std::map<std::string, std::shared_ptr<TLIngestionCall>> TLHttpIngestion::pendingCalls() const {
  std::lock_guard guard(*lock_);
  return pendingCalls_;
}

// Called under the ingestion's lock from sendCallAsync; it creates a new session after disabling
// with deletion has dropped the old one.
std::shared_ptr<net::URLSession> TLHttpIngestion::session() {
  std::lock_guard guard(*lock_);
  if (!session_) {
    auto configuration = net::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = kRequestTimeoutSeconds;
    // The configured count is narrowed to long for the session configuration.
    configuration.httpMaximumConnectionsPerHost = static_cast<long>(maxNumberOfConnections_);
    // No delegate and no queue: the session's own serial queue runs completions one at a time.
    session_ = net::URLSession::create(std::move(configuration));
  }
  return session_;
}

// ---- Log output ------------------------------------------------------------------------------

std::string TLHttpIngestion::prettyPrintHeaders(const net::HTTPHeaderFields& headers) const {
  return TLHttpUtil::prettyPrintHeaders(
      headers, [this](const std::string& value, const std::string& key) { return obfuscateHeaderValue(value, key); });
}

std::string TLHttpIngestion::obfuscateHeaderValue(const std::string& value, const std::string&) const {
  return value;
}

// Header names are compared with namesEqual against "etag", and the first match wins.
std::optional<std::string> TLHttpIngestion::eTagFromResponse(const net::HTTPURLResponse& response) {
  for (const auto& [name, value] : response.allHeaderFields()) {
    if (net::HTTPHeaderFields::namesEqual(name, "etag")) return value;
  }
  return std::nullopt;
}
