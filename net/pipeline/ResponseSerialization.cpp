/*
 * Implements the built-in rules that turn a finished request's body into Data, decoded text, a
 * JSON value or a property list, and the serializers that data and download requests hand out for
 * them. Each rule checks in the same order: a given error is returned as the failure, a 204 or 205
 * status gives the rule's empty value, a missing body fails with a serialization reason, and only
 * then is the body converted. Data serializers pass the body straight to a rule. Download
 * serializers first read the whole file through serializeFile and hand its contents to the same
 * rule. None of the serializers uses its request argument.
 */
#include "net/pipeline/ResponseSerialization.h"

#include <mutex>

#include "net/pipeline/DataRequest.h"
#include "net/pipeline/DownloadRequest.h"
#include "net/pipeline/PipelineError.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/ReserveData.h"
#include "platform/foundation/String.h"

namespace pipeline {

using SR = PipelineError::ResponseSerializationFailureReason;
using foundation::StringEncoding;

// Built once, on the first call, and used by every rule through hasEmptyBodyStatus. A status in
// this set makes a rule succeed with its empty value without looking at the data.
const std::set<int>& emptyBodyStatusCodes() {
  static const std::set<int> codes{204, 205};
  return codes;
}

namespace {

// The encoding number given to names the platform does not know; decoding with it fails.
constexpr auto kInvalidEncoding = static_cast<StringEncoding>(0xFFFFFFFFu);

// Wraps a failure reason in the pipeline's response serialization error, the form every rule uses
// for its own failures.
AnyError serializationError(SR reason) { return AnyError(PipelineError::responseSerializationFailed(std::move(reason))); }

// A null response never counts as empty-bodied, so the rule goes on to check the data.
bool hasEmptyBodyStatus(const std::shared_ptr<const net::HTTPURLResponse>& response) {
  return response && emptyBodyStatusCodes().count(response->statusCode()) > 0;
}

// Compares in lower case, so 'UTF-8' and 'utf-8' both give UTF8. A name not listed here, such as
// 'koi8-r', gives kInvalidEncoding rather than a fallback, so the string rule fails instead of
// guessing.
StringEncoding encodingForIANAName(const std::string& name) {
  const std::string lower = foundation::lowercase(name);
  if (lower == "utf-8" || lower == "utf8") return StringEncoding::UTF8;
  if (lower == "iso-8859-1" || lower == "latin1" || lower == "iso_8859-1" || lower == "l1") return StringEncoding::ISOLatin1;
  if (lower == "utf-16be") return StringEncoding::UTF16BigEndian;
  if (lower == "utf-16le") return StringEncoding::UTF16LittleEndian;
  if (lower == "us-ascii" || lower == "ascii") return StringEncoding::ASCII;
  return kInvalidEncoding;
}

bool validUTF8(const foundation::Data& bytes) {
  // Round-tripping through UTF-16 replaces every malformed sequence, so a change means malformed.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return foundation::utf8(foundation::utf16(text)) == text;
}

// Reads 2-byte code units in the given byte order and checks surrogate pairing before converting
// to UTF-8. An odd byte count fails at once, because the last unit would be incomplete.
std::optional<std::string> decodeUTF16(const foundation::Data& bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // Big-endian puts the first byte high: the bytes 0x00 0x41 give unit 0x0041, while
    // little-endian reads the same pair as 0x4100.
    units.push_back(bigEndian ? static_cast<char16_t>(bytes[i] << 8 | bytes[i + 1])
                              : static_cast<char16_t>(bytes[i + 1] << 8 | bytes[i]));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate must be followed by a low one, and the pair is stepped over together. D83D
    // DE00 passes, while D83D 0041 or a trailing D83D fails, and a low surrogate met on its own
    // fails too.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return foundation::utf8(units);
}

// `bytes` as UTF-8 text in `encoding`; nothing when they do not decode in it.
std::optional<std::string> decode(const foundation::Data& bytes, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::UTF8:
      if (!validUTF8(bytes)) return std::nullopt;
      // Valid UTF-8 is already the result form, so the bytes are copied unchanged.
      return std::string(bytes.begin(), bytes.end());
    case StringEncoding::ISOLatin1: {
      // Each Latin 1 byte has the code point of the same value, so widening each byte to one
      // UTF-16 unit decodes it: the byte 0xE9 becomes unit 0x00E9 and then two UTF-8 bytes.
      std::u16string units(bytes.begin(), bytes.end());
      return foundation::utf8(units);
    }
    case StringEncoding::UTF16BigEndian: return decodeUTF16(bytes, true);
    case StringEncoding::UTF16LittleEndian: return decodeUTF16(bytes, false);
    case StringEncoding::ASCII:
      for (auto byte : bytes) {
        // A byte with the high bit set is outside ASCII and rejects the whole body.
        if (byte >= 0x80) return std::nullopt;
      }
      return std::string(bytes.begin(), bytes.end());
  }
  // An encoding without a case above, including kInvalidEncoding from encodingForIANAName, leaves
  // the switch and yields nothing.
  return std::nullopt;
}

// The download steps in front of every download serializer: error, no file, unreadable file.
template <class V, class Rule>
Result<V> serializeFile(const std::shared_ptr<const net::HTTPURLResponse>& response,
                        const std::optional<net::URL>& fileURL, const std::optional<AnyError>& error, Rule rule) {
  // The task's error is checked before the file, so a failed download reports its own error even
  // when no file was written.
  if (error) return Result<V>::failure(*error);
  // With no file URL the result is inputFileNil. A URL whose file cannot be read gives
  // inputFileReadFailed, naming that URL.
  if (!fileURL) return Result<V>::failure(serializationError(SR::inputFileNil()));
  // The whole file is read into memory at once and is then serialized like a data request's body.
  auto contents = foundation::FileManager::defaultManager().contentsAtPath(fileURL->path());
  if (!contents) return Result<V>::failure(serializationError(SR::inputFileReadFailed(*fileURL)));
  // The error was handled above, so the rule gets none and goes on to its status and body checks.
  // A 204 or 205 download still gives the empty value.
  return rule(response, contents, std::nullopt);
}

}  // namespace

// ---- Rules -----------------------------------------------------------------------------------

Result<foundation::Data> Request::serializeResponseData(const std::shared_ptr<const net::HTTPURLResponse>& response,
                                                        const std::optional<foundation::Data>& data,
                                                        const std::optional<AnyError>& error) {
  using R = Result<foundation::Data>;
  if (error) return R::failure(*error);
  // A 204 or 205 response succeeds with empty Data even when no body was collected, because this
  // check comes before the missing-body check.
  if (hasEmptyBodyStatus(response)) return R::success({});
  // Missing data fails, but data that is present with zero length succeeds with an empty copy.
  if (!data) return R::failure(serializationError(SR::inputDataNil()));
  // The result is a copy the caller owns, reserved as the body was: a large one on huge pages.
  foundation::Data copy;
  foundation::reserveData(copy, data->size());
  copy.assign(data->begin(), data->end());
  return R::success(std::move(copy));
}

Result<foundation::Data> Request::serializeResponseData(const std::shared_ptr<const net::HTTPURLResponse>& response,
                                                        const CollectedBody& body,
                                                        const std::optional<AnyError>& error) {
  using R = Result<foundation::Data>;
  if (error) return R::failure(*error);
  if (hasEmptyBodyStatus(response)) return R::success({});
  // exists() tells no body apart from an empty one: an empty collected body gives empty Data, not
  // a failure.
  if (!body.exists()) return R::failure(serializationError(SR::inputDataNil()));
  // The one copy of the body, straight from its pieces into the result the caller owns.
  foundation::Data copy;
  foundation::reserveData(copy, body.size());
  body.appendTo(copy);
  return R::success(std::move(copy));
}

Result<std::string> Request::serializeResponseString(std::optional<StringEncoding> encoding,
                                                     const std::shared_ptr<const net::HTTPURLResponse>& response,
                                                     const std::optional<foundation::Data>& data,
                                                     const std::optional<AnyError>& error) {
  using R = Result<std::string>;
  if (error) return R::failure(*error);
  if (hasEmptyBodyStatus(response)) return R::success("");
  if (!data) return R::failure(serializationError(SR::inputDataNil()));
  // Latin 1 is used only when neither the caller nor the response gives an encoding.
  StringEncoding chosen = StringEncoding::ISOLatin1;
  // The caller's encoding wins over the response's name. With none given, a response naming
  // 'utf-8' decodes as UTF-8, and one naming an unknown charset fails.
  if (encoding) {
    chosen = *encoding;
  } else if (response && response->textEncodingName()) {
    chosen = encodingForIANAName(*response->textEncodingName());
  }
  if (auto text = decode(*data, chosen)) return R::success(std::move(*text));
  // The failure records the encoding that was tried, which is kInvalidEncoding when the response
  // named an unknown charset.
  return R::failure(serializationError(SR::stringSerializationFailed(chosen)));
}

Result<foundation::Value> Request::serializeResponseJSON(unsigned options,
                                                         const std::shared_ptr<const net::HTTPURLResponse>& response,
                                                         const std::optional<foundation::Data>& data,
                                                         const std::optional<AnyError>& error) {
  using R = Result<foundation::Value>;
  if (error) return R::failure(*error);
  // A 204 or 205 gives a default-constructed Value, the null value, without parsing.
  if (hasEmptyBodyStatus(response)) return R::success(foundation::Value());
  // Unlike the data rule, an empty body is a failure here, since empty input is not valid JSON.
  if (!data || data->empty()) return R::failure(serializationError(SR::inputDataNilOrZeroLength()));
  foundation::Error parseError;
  // When the parser yields no value, the error it wrote into parseError is wrapped as the
  // jsonSerializationFailed reason.
  if (auto value = foundation::JSONSerialization::JSONObjectWithData(*data, options, &parseError)) {
    return R::success(std::move(*value));
  }
  return R::failure(serializationError(SR::jsonSerializationFailed(AnyError(parseError))));
}

Result<foundation::Value> Request::serializeResponseJSON(unsigned options,
                                                         const std::shared_ptr<const net::HTTPURLResponse>& response,
                                                         const CollectedBody& body,
                                                         const std::optional<AnyError>& error) {
  using R = Result<foundation::Value>;
  if (error) return R::failure(*error);
  if (hasEmptyBodyStatus(response)) return R::success(foundation::Value());
  // Both a missing body and a zero-size body fail, as in the single-buffer JSON rule.
  if (!body.exists() || body.size() == 0) return R::failure(serializationError(SR::inputDataNilOrZeroLength()));
  foundation::Error parseError;
  std::optional<foundation::Value> value;
  // The parse runs inside readPieces' callback and only stores its outcome in value and
  // parseError, which are read after the call returns.
  body.readPieces([&](const CollectedBody::Pieces& pieces) {
    value = foundation::JSONSerialization::JSONObjectWithPieces(pieces, options, &parseError);
  });
  if (value) return R::success(std::move(*value));
  return R::failure(serializationError(SR::jsonSerializationFailed(AnyError(parseError))));
}

Result<foundation::Value> Request::serializeResponsePropertyList(
    unsigned options, const std::shared_ptr<const net::HTTPURLResponse>& response,
    const std::optional<foundation::Data>& data, const std::optional<AnyError>& error) {
  using R = Result<foundation::Value>;
  if (error) return R::failure(*error);
  if (hasEmptyBodyStatus(response)) return R::success(foundation::Value());
  // Same order and the same empty-body failure as the JSON rule; only the parser and the failure
  // reason differ.
  if (!data || data->empty()) return R::failure(serializationError(SR::inputDataNilOrZeroLength()));
  foundation::Error parseError;
  if (auto value = foundation::PropertyListSerialization::propertyListWithData(*data, options, nullptr, &parseError)) {
    return R::success(std::move(*value));
  }
  return R::failure(serializationError(SR::propertyListSerializationFailed(AnyError(parseError))));
}

// ---- Data request serializers ----------------------------------------------------------------

DataResponseSerializer<foundation::Data> DataRequest::dataResponseSerializer() {
  // Each data serializer ignores its first argument and forwards the response, body and error to
  // the matching rule. Any encoding or options are captured by value.
  return DataResponseSerializer<foundation::Data>(
      [](const auto&, const auto& response, const auto& data, const auto& error) {
        return Request::serializeResponseData(response, data, error);
      });
}

DataResponseSerializer<std::string> DataRequest::stringResponseSerializer(std::optional<StringEncoding> encoding) {
  return DataResponseSerializer<std::string>(
      [encoding](const auto&, const auto& response, const auto& data, const auto& error) {
        return Request::serializeResponseString(encoding, response, data, error);
      });
}

DataResponseSerializer<foundation::Value> DataRequest::jsonResponseSerializer(unsigned options) {
  return DataResponseSerializer<foundation::Value>(
      [options](const auto&, const auto& response, const auto& data, const auto& error) {
        return Request::serializeResponseJSON(options, response, data, error);
      });
}

DataResponseSerializer<foundation::Value> DataRequest::propertyListResponseSerializer(unsigned options) {
  return DataResponseSerializer<foundation::Value>(
      [options](const auto&, const auto& response, const auto& data, const auto& error) {
        return Request::serializeResponsePropertyList(options, response, data, error);
      });
}

// ---- Download request serializers ------------------------------------------------------------

DownloadResponseSerializer<foundation::Data> DownloadRequest::dataResponseSerializer() {
  // Each download serializer runs serializeFile first, then applies the same rule as the data
  // serializer to the file's contents.
  return DownloadResponseSerializer<foundation::Data>(
      [](const auto&, const auto& response, const auto& fileURL, const auto& error) {
        return serializeFile<foundation::Data>(response, fileURL, error,
                                               [](const auto& r, const auto& d, const auto& e) {
                                                 return Request::serializeResponseData(r, d, e);
                                               });
      });
}

DownloadResponseSerializer<std::string> DownloadRequest::stringResponseSerializer(
    std::optional<StringEncoding> encoding) {
  return DownloadResponseSerializer<std::string>(
      [encoding](const auto&, const auto& response, const auto& fileURL, const auto& error) {
        // The inner rule captures the encoding again, so a file decodes exactly as a data body
        // would.
        return serializeFile<std::string>(response, fileURL, error, [encoding](const auto& r, const auto& d, const auto& e) {
          return Request::serializeResponseString(encoding, r, d, e);
        });
      });
}

DownloadResponseSerializer<foundation::Value> DownloadRequest::jsonResponseSerializer(unsigned options) {
  return DownloadResponseSerializer<foundation::Value>(
      [options](const auto&, const auto& response, const auto& fileURL, const auto& error) {
        return serializeFile<foundation::Value>(response, fileURL, error,
                                                [options](const auto& r, const auto& d, const auto& e) {
                                                  return Request::serializeResponseJSON(options, r, d, e);
                                                });
      });
}

DownloadResponseSerializer<foundation::Value> DownloadRequest::propertyListResponseSerializer(unsigned options) {
  return DownloadResponseSerializer<foundation::Value>(
      [options](const auto&, const auto& response, const auto& fileURL, const auto& error) {
        return serializeFile<foundation::Value>(response, fileURL, error,
                                                [options](const auto& r, const auto& d, const auto& e) {
                                                  return Request::serializeResponsePropertyList(options, r, d, e);
                                                });
      });
}

}  // namespace pipeline
