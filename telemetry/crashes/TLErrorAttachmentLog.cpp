/*
 * Models an attachment that travels with an error log, built from raw bytes or from text.
 * Construction gives it a fresh identifier and the error-attachment type. Keyed archiving writes
 * and reads the same five optional fields, and serializeToDictionary base64-encodes the payload.
 * In every step the base class's fields come first, then this class's. In this file errorId is set
 * only by decoding, so a newly built attachment fails isValid until a caller assigns it.
 */
#include "telemetry/crashes/TLErrorAttachmentLog.h"

#include "platform/foundation/Base64.h"
#include "platform/foundation/UUID.h"
#include "telemetry/crashes/Internals/Model/TLErrorModelCoding.h"

namespace {

constexpr const char* kErrorAttachmentType = "errorAttachment";
constexpr const char* kTextContentType = "text/plain";
constexpr const char* kAttachmentIdKey = "id";
constexpr const char* kErrorIdKey = "errorId";
constexpr const char* kContentTypeKey = "contentType";
constexpr const char* kFileNameKey = "fileName";
constexpr const char* kDataKey = "data";

}  // namespace

// Every constructor except the decoding one delegates here, so each new attachment gets its own
// UUID string and the type; decoded ones keep the archived id instead.
TLErrorAttachmentLog::TLErrorAttachmentLog() : attachmentId(foundation::UUID().UUIDString()) {
  setType(kErrorAttachmentType);
}

// Delegating first puts the id and type in place before the payload fields are moved in.
TLErrorAttachmentLog::TLErrorAttachmentLog(std::optional<std::string> filename, std::optional<foundation::Data> data,
                                           std::optional<std::string> contentType)
    : TLErrorAttachmentLog() {
  this->data = std::move(data);
  this->contentType = std::move(contentType);
  this->filename = std::move(filename);
}

// The text is stored as its raw bytes with a plain-text content type, so "hi" becomes a two-byte
// payload.
TLErrorAttachmentLog::TLErrorAttachmentLog(std::optional<std::string> filename, const std::string& text)
    : TLErrorAttachmentLog(std::move(filename), foundation::Data(text.begin(), text.end()), kTextContentType) {}

// Reads back exactly the keys encodeWithCoder writes; the payload goes through TLErrorModelCoding
// rather than a string decode.
TLErrorAttachmentLog::TLErrorAttachmentLog(foundation::KeyedUnarchiver& coder)
    : TLAbstractLog(coder),
      attachmentId(coder.decodeStringForKey(kAttachmentIdKey)),
      errorId(coder.decodeStringForKey(kErrorIdKey)),
      contentType(coder.decodeStringForKey(kContentTypeKey)),
      filename(coder.decodeStringForKey(kFileNameKey)),
      data(TLErrorModelCoding::decodeData(coder, kDataKey)) {}

std::shared_ptr<TLErrorAttachmentLog> TLErrorAttachmentLog::attachmentWithText(const std::string& text,
                                                                               std::optional<std::string> filename) {
  return std::make_shared<TLErrorAttachmentLog>(std::move(filename), text);
}

std::shared_ptr<TLErrorAttachmentLog> TLErrorAttachmentLog::attachmentWithBinary(
    std::optional<foundation::Data> data, std::optional<std::string> filename, std::optional<std::string> contentType) {
  return std::make_shared<TLErrorAttachmentLog>(std::move(filename), std::move(data), std::move(contentType));
}

void TLErrorAttachmentLog::encodeWithCoder(foundation::KeyedArchiver& coder) const {
  TLAbstractLog::encodeWithCoder(coder);
  coder.encodeObject(attachmentId, kAttachmentIdKey);
  coder.encodeObject(errorId, kErrorIdKey);
  coder.encodeObject(contentType, kContentTypeKey);
  coder.encodeObject(filename, kFileNameKey);
  coder.encodeObject(data, kDataKey);
}

std::optional<foundation::Dictionary> TLErrorAttachmentLog::serializeToDictionary() const {
  auto dictionary = TLAbstractLog::serializeToDictionary();
  // When the base yields no dictionary, none of the attachment fields are added.
  if (!dictionary) return dictionary;
  if (attachmentId) dictionary->set(kAttachmentIdKey, *attachmentId);
  if (errorId) dictionary->set(kErrorIdKey, *errorId);
  if (contentType) dictionary->set(kContentTypeKey, *contentType);
  if (filename) dictionary->set(kFileNameKey, *filename);
  // The bytes go out as base64 text, so a three-byte payload becomes four characters.
  if (data) dictionary->set(kDataKey, foundation::base64EncodedString(*data));
  return dictionary;
}

bool TLErrorAttachmentLog::isValid() const {
  // filename is the only optional field; missing errorId, id, data or content type makes the log
  // invalid.
  return TLAbstractLog::isValid() && errorId && attachmentId && data && contentType;
}

bool TLErrorAttachmentLog::isEqual(const foundation::Object& other) const {
  // The cast rejects any object that is not an attachment, so another log type never compares
  // equal even when its base fields match.
  const auto* log = dynamic_cast<const TLErrorAttachmentLog*>(&other);
  return log && TLAbstractLog::isEqual(other) && attachmentId == log->attachmentId && errorId == log->errorId &&
         contentType == log->contentType && filename == log->filename && data == log->data;
}
