#include "platform/foundation/detail/LibXML.h"

#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "platform/foundation/XMLParser.h"

namespace foundation::detail {

namespace {

// Every external entity, DTD or XInclude goes through here; none is ever read.
xmlParserInputPtr refuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// An error of the parser's domain; libxml2's messages end in a line break, which goes.
Error parserError(int code, std::string message, long line, long column) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  Dictionary info;
  if (!message.empty()) info.set(kDebugDescriptionErrorKey, Value(message));
  info.set(kXMLParserErrorLineNumberKey, Value(line));
  info.set(kXMLParserErrorColumnNumberKey, Value(column));
  return Error(kXMLParserErrorDomain, code != XML_ERR_OK ? code : 1, std::move(info));
}

Error errorFrom(const xmlError& raw, long line, long column) {
  return parserError(raw.code, raw.message ? raw.message : "", line, column);
}

Error errorFrom(const xmlError& raw) { return errorFrom(raw, raw.line, raw.int2); }

ParseErrors* errorsOf(void* parserContext) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(parserContext);
  return ctxt ? static_cast<ParseErrors*>(ctxt->_private) : nullptr;
}

// Errors the parser raises with its context: libxml2 hands them the context as `userData`.
void recordError(void* userData, xmlErrorPtr raw) {
  auto* errors = errorsOf(userData);
  if (!raw || raw->level < XML_ERR_ERROR || !errors || errors->first) return;
  // A namespace slip (an undeclared prefix) leaves the document well formed, as XML 1.0 has it.
  if (raw->domain == XML_FROM_NAMESPACE) return;
  errors->first = errorFrom(*raw);
}

// Errors libxml2 raises without a parser context (a failed encoding conversion, an I/O error)
// carry no position: the parser's position when they came is theirs for now, and the feed puts a
// conversion's error where the bad bytes are. Both cut the input short.
void recordErrorWithoutContext(void* parserContext, xmlErrorPtr raw) {
  auto* errors = errorsOf(parserContext);
  if (!raw || raw->level < XML_ERR_ERROR || !errors) return;
  const Error error = errorFrom(*raw, xmlSAX2GetLineNumber(parserContext), xmlSAX2GetColumnNumber(parserContext));
  if (!errors->cut && (raw->domain == XML_FROM_I18N || raw->domain == XML_FROM_IO)) {
    errors->cut = error;
    const auto* ctxt = static_cast<xmlParserCtxtPtr>(parserContext);
    if (ctxt->input && ctxt->input->buf && ctxt->input->buf->encoder && ctxt->input->buf->encoder->name) {
      errors->cutEncoding = ctxt->input->buf->encoder->name;
    }
    if (!errors->first) errors->firstIsCut = true;
  }
  if (!errors->first) errors->first = error;
}

// The line and column (1-based; columns in characters, as libxml2 counts them) of the first bytes
// of `data` that do not convert from `encoding`; nothing when they all do, or when the encoding
// is unknown. The whole document is converted afresh, as the parser converted it, so the answer
// does not depend on where the parser had got to when the conversion failed.
std::optional<std::pair<long, long>> positionOfBadBytes(const std::string& encoding, const Data& data) {
  xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(encoding.c_str());
  if (!handler) return std::nullopt;
  xmlBufferPtr in = xmlBufferCreateSize(data.size() + 1);
  xmlBufferPtr out = xmlBufferCreate();
  std::optional<std::pair<long, long>> position;
  if (in && out && xmlBufferAdd(in, data.data(), static_cast<int>(data.size())) == 0) {
    int result = 0;
    // Converts what it can at each call (as much as the output has room for); stops at bytes that
    // do not convert (-2), or when a call makes no progress (a sequence cut by the end).
    while (xmlBufferLength(in) > 0) {
      const int before = xmlBufferLength(in);
      result = xmlCharEncInFunc(handler, out, in);
      if (result == -2 || result == -1 || xmlBufferLength(in) == before) break;
    }
    if (result == -2) {
      long line = 1;
      long column = 1;
      const auto* text = xmlBufferContent(out);
      for (int i = 0, size = xmlBufferLength(out); i < size; ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 1;
        } else if ((text[i] & 0xC0) != 0x80) {
          ++column;  // a character's first byte
        }
      }
      position = std::make_pair(line, column);
    }
  }
  if (in) xmlBufferFree(in);
  if (out) xmlBufferFree(out);
  xmlCharEncCloseFunc(handler);
  return position;
}

void placeAt(Error& error, const std::pair<long, long>& position) {
  error.mutableUserInfo().set(kXMLParserErrorLineNumberKey, Value(position.first));
  error.mutableUserInfo().set(kXMLParserErrorColumnNumberKey, Value(position.second));
}

// The text libxml2 prints through its generic error function (such as "xmlParseChunk: encoder
// error"); the first one describes a failure that raised no error of its own.
void recordGenericMessage(void* parserContext, const char* format, ...) {
  auto* errors = errorsOf(parserContext);
  if (!errors || !errors->genericMessage.empty() || !format) return;
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  errors->genericMessage = text;
}

// For the length of one feed, the calling thread's structured and generic error handlers point at
// the parse's record, so that nothing libxml2 reports reaches standard error and no failure goes
// unheard. libxml2 keeps both per thread: parses on other threads keep their own, and a parse
// started from inside a delegate callback nests.
class ThreadErrorRoute {
 public:
  explicit ThreadErrorRoute(xmlParserCtxtPtr ctxt)
      : structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(ctxt, &recordErrorWithoutContext);
    xmlSetGenericErrorFunc(ctxt, &recordGenericMessage);
  }
  ~ThreadErrorRoute() {
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlSetGenericErrorFunc(genericContext_, generic_);
  }
  ThreadErrorRoute(const ThreadErrorRoute&) = delete;
  ThreadErrorRoute& operator=(const ThreadErrorRoute&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
};

// A document that uses an external entity fails at the reference: silently dropping the entity
// would hand the caller text that differs from the document, and loading it is out of question.
xmlEntityPtr getEntityRefusingExternal(void* ctx, const xmlChar* name) {
  xmlEntityPtr entity = xmlSAX2GetEntity(ctx, name);
  if (!entity || (entity->etype != XML_EXTERNAL_GENERAL_PARSED_ENTITY &&
                  entity->etype != XML_EXTERNAL_GENERAL_UNPARSED_ENTITY)) {
    return entity;
  }
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (auto* errors = static_cast<ParseErrors*>(ctxt->_private); errors && !errors->first) {
    const std::string entityName = name ? reinterpret_cast<const char*>(name) : "";
    errors->first = Error(kXMLParserErrorDomain, XML_ERR_ENTITY_IS_EXTERNAL,
                          Dictionary{{kDebugDescriptionErrorKey,
                                      Value("Entity '" + entityName + "' is external and is not loaded")},
                                     {kXMLParserErrorLineNumberKey, Value(xmlSAX2GetLineNumber(ctx))},
                                     {kXMLParserErrorColumnNumberKey, Value(xmlSAX2GetColumnNumber(ctx))}});
  }
  xmlStopParser(ctxt);
  return nullptr;
}

// The error of a parse that failed without raising one: libxml2's last error for the context, else
// the code xmlParseChunk returned with the message libxml2 printed.
Error unrecordedFailure(xmlParserCtxtPtr ctxt, int status, const std::string& message) {
  const xmlError* raw = xmlCtxtGetLastError(ctxt);
  if (raw && raw->code != XML_ERR_OK) return errorFrom(*raw);
  return parserError(status, message, xmlSAX2GetLineNumber(ctxt), xmlSAX2GetColumnNumber(ctxt));
}

// Slices small enough for libxml2's int lengths and for a stop to take effect soon.
constexpr std::size_t kSlice = 256 * 1024;

}  // namespace

void prepareLibXML() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&refuseExternalEntity);
  });
}

int safeParseOptions() { return XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING; }

void attachErrors(xmlParserCtxtPtr ctxt, ParseErrors* errors, int options) {
  ctxt->_private = errors;
  ctxt->sax->serror = &recordError;
  // Nothing else may load: no external subset, no attribute defaults from a DTD, no validation.
  ctxt->sax->externalSubset = nullptr;
  ctxt->sax->getEntity = &getEntityRefusingExternal;
  xmlCtxtUseOptions(ctxt, options);
}

bool feed(xmlParserCtxtPtr ctxt, const Data& data) {
  auto* errors = static_cast<ParseErrors*>(ctxt->_private);
  const ThreadErrorRoute route(ctxt);
  const auto* bytes = reinterpret_cast<const char*>(data.data());
  std::size_t offset = 0;
  int status = XML_ERR_OK;  // the first failure a call of xmlParseChunk returned
  const auto parseChunk = [&](const char* chunk, std::size_t size, bool last) {
    const int result = xmlParseChunk(ctxt, chunk, static_cast<int>(size), last ? 1 : 0);
    if (status == XML_ERR_OK) status = result;
  };
  const auto stopped = [&] { return ctxt->disableSAX != 0 || ctxt->instate == XML_PARSER_EOF; };
  while (offset < data.size() && !stopped()) {
    const std::size_t slice = std::min(kSlice, data.size() - offset);
    parseChunk(bytes + offset, slice, false);
    offset += slice;
  }
  // Only finishing the document reaches its end: a parser that stopped before (a fatal error, a
  // failed encoding conversion, xmlStopParser) read part of it at most, whatever its flags say.
  const bool stoppedEarly = stopped();
  if (!stoppedEarly) parseChunk(nullptr, 0, true);
  const bool good = !stoppedEarly && status == XML_ERR_OK && ctxt->wellFormed && !(errors && errors->first);
  if (!good && errors && !errors->first) errors->first = unrecordedFailure(ctxt, status, errors->genericMessage);
  if (errors && errors->cut && !errors->cutEncoding.empty()) {
    if (const auto position = positionOfBadBytes(errors->cutEncoding, data)) {
      placeAt(*errors->cut, *position);
      if (errors->firstIsCut) placeAt(*errors->first, *position);
    }
  }
  return good;
}

}  // namespace foundation::detail
