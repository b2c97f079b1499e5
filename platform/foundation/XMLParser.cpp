/*
 * Runs libxml2's SAX2 push parser over the parser's bytes and turns each callback into a call on
 * the delegate. parse builds a Run on its own stack holding the parser, a strong reference to the
 * delegate (or a silent one), the context and the abort flag. The context's _private points at
 * that Run so every callback reaches it through runOf, while run_ points at it only during the
 * feed, which is what lets abortParsing and the position getters act mid-parse. Errors are
 * gathered by detail::attachErrors and detail::feed, and the one that wins is reported once, after
 * the context is freed.
 */
#include "platform/foundation/XMLParser.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>

#include <vector>

#include "platform/foundation/detail/LibXML.h"

namespace foundation {

// Deriving from ParseErrors lets one _private pointer serve both the shared error recording and
// these callbacks.
struct XMLParser::Run : detail::ParseErrors {
  XMLParser* parser = nullptr;
  std::shared_ptr<XMLParserDelegate> delegate;
  xmlParserCtxtPtr ctxt = nullptr;
  bool aborted = false;
  // The prefixes each open element mapped, for the matching end events.
  std::vector<std::vector<std::string>> prefixStack;
};

namespace {

using Run = XMLParser::Run;

// attachErrors stored a ParseErrors* in _private, so the pointer is first taken back as that base
// and only then cast down to Run.
Run& runOf(void* ctx) {
  return *static_cast<Run*>(static_cast<detail::ParseErrors*>(static_cast<xmlParserCtxtPtr>(ctx)->_private));
}

std::string text(const xmlChar* chars) { return chars ? reinterpret_cast<const char*>(chars) : ""; }
// A null pointer or a length of zero or less gives an empty string.
std::string text(const xmlChar* chars, int length) {
  return chars && length > 0 ? std::string(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length))
                             : std::string();
}

// Prefix "p" and local name "item" give "p:item"; with no prefix, the local name alone.
std::string qualified(const xmlChar* prefix, const xmlChar* local) {
  return prefix ? text(prefix) + ":" + text(local) : text(local);
}

void startDocument(void* ctx) {
  xmlSAX2StartDocument(ctx);  // keeps the DTD's internal entities for expansion
  Run& run = runOf(ctx);
  run.delegate->parserDidStartDocument(*run.parser);
}

void endDocument(void* ctx) {
  xmlSAX2EndDocument(ctx);
  Run& run = runOf(ctx);
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  // The end is reported only for a well-formed document with no recorded error that no delegate
  // aborted.
  if (ctxt->wellFormed && !run.first && !run.aborted) run.delegate->parserDidEndDocument(*run.parser);
}

void startElement(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                  int namespaceCount, const xmlChar** namespaces, int attributeCount, int,
                  const xmlChar** attributes) {
  Run& run = runOf(ctx);
  XMLParser& parser = *run.parser;
  // With namespace processing off, each declaration is shown to the delegate as an "xmlns" or
  // "xmlns:p" attribute; with it on, declarations never appear among the attributes.
  const bool processing = parser.shouldProcessNamespaces();
  Dictionary attributeTable;
  if (!processing) {
    for (int i = 0; i < namespaceCount; ++i) {
      const xmlChar* declared = namespaces[2 * i];
      attributeTable.set(declared ? "xmlns:" + text(declared) : std::string("xmlns"), Value(text(namespaces[2 * i + 1])));
    }
  }
  for (int i = 0; i < attributeCount; ++i) {
    // The value is not null-terminated, so its length is end minus start: a value "ab" gives a[4]
    // - a[3] = 2.
    const xmlChar** a = attributes + 5 * i;  // local name, prefix, URI, value start, value end
    attributeTable.set(qualified(a[1], a[0]), Value(text(a[3], static_cast<int>(a[4] - a[3]))));
  }
  std::vector<std::string> mapped;
  if (parser.shouldReportNamespacePrefixes()) {
    for (int i = 0; i < namespaceCount; ++i) {
      mapped.push_back(text(namespaces[2 * i]));
      run.delegate->didStartMappingPrefix(parser, mapped.back(), text(namespaces[2 * i + 1]));
      // An abort during mapping returns before the push and before didStartElement is called.
      if (run.aborted) return;
    }
  }
  // The list is pushed even when empty, so each end event pops exactly the entry of its own start.
  run.prefixStack.push_back(std::move(mapped));
  if (processing) {
    run.delegate->didStartElement(parser, text(localName), text(uri), qualified(prefix, localName), attributeTable);
  } else {
    run.delegate->didStartElement(parser, qualified(prefix, localName), std::nullopt, std::nullopt, attributeTable);
  }
}

void endElement(void* ctx, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri) {
  Run& run = runOf(ctx);
  XMLParser& parser = *run.parser;
  if (parser.shouldProcessNamespaces()) {
    run.delegate->didEndElement(parser, text(localName), text(uri), qualified(prefix, localName));
  } else {
    run.delegate->didEndElement(parser, qualified(prefix, localName), std::nullopt, std::nullopt);
  }
  // The stack can lack this element's entry when its start returned early on an abort.
  if (run.prefixStack.empty()) return;
  const std::vector<std::string> mapped = std::move(run.prefixStack.back());
  run.prefixStack.pop_back();
  for (const auto& name : mapped) {
    // Checked before each call, so a delegate that aborts in one didEndMappingPrefix gets no
    // further ones.
    if (run.aborted) return;
    run.delegate->didEndMappingPrefix(parser, name);
  }
}

void characters(void* ctx, const xmlChar* chars, int length) {
  Run& run = runOf(ctx);
  run.delegate->foundCharacters(*run.parser, text(chars, length));
}

void cdataBlock(void* ctx, const xmlChar* chars, int length) {
  Run& run = runOf(ctx);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chars);
  run.delegate->foundCDATA(*run.parser, length > 0 ? Data(bytes, bytes + length) : Data());
}

void comment(void* ctx, const xmlChar* value) {
  Run& run = runOf(ctx);
  run.delegate->foundComment(*run.parser, text(value));
}

void processingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  Run& run = runOf(ctx);
  run.delegate->foundProcessingInstruction(*run.parser, text(target), text(data));
}

// No entity is ever fetched from outside the document.
xmlParserInputPtr resolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

// A delegate for runs without one, so the callbacks need not check.
XMLParserDelegate& silentDelegate() {
  // One static instance for every run; it is never owned or deleted.
  static XMLParserDelegate silent;
  return silent;
}

}  // namespace

XMLParser::XMLParser(Data data) : data_(std::move(data)) {}

XMLParser::~XMLParser() = default;

bool XMLParser::parse() {
  detail::prepareLibXML();
  Run run;
  run.parser = this;
  run.delegate = delegate_.lock();
  // The aliasing constructor with an empty owner gives a pointer that never deletes the static
  // silent delegate.
  if (!run.delegate) run.delegate = std::shared_ptr<XMLParserDelegate>(std::shared_ptr<void>(), &silentDelegate());

  xmlSAXHandler sax{};
  // The SAX2 defaults are filled in first, then the callbacks below replace theirs; ignorable
  // white space goes to characters as well, so the delegate sees all text.
  xmlSAXVersion(&sax, 2);  // the SAX2 defaults keep the internal DTD subset for entity expansion
  sax.startDocument = startDocument;
  sax.endDocument = endDocument;
  sax.startElementNs = startElement;
  sax.endElementNs = endElement;
  sax.characters = characters;
  sax.ignorableWhitespace = characters;
  sax.cdataBlock = cdataBlock;
  sax.comment = comment;
  sax.processingInstruction = processingInstruction;
  sax.resolveEntity = resolveEntity;
  sax.reference = nullptr;

  // The context starts with no bytes; all of data_ goes in through detail::feed.
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
  if (!ctxt) {
    error_ = Error(kXMLParserErrorDomain, 2);  // out of memory, libxml2's code
    run.delegate->parseErrorOccurred(*this, *error_);
    return false;
  }
  detail::attachErrors(ctxt, &run, detail::safeParseOptions());
  run.ctxt = ctxt;
  run_ = &run;
  // Clears any error left by an earlier parse before this run records its own.
  error_.reset();
  const bool wellFormed = detail::feed(ctxt, data_);
  // run_ must be cleared before the stack-held Run goes out of scope, or abortParsing would reach
  // a dead object.
  run_ = nullptr;

  // An abort takes precedence over whatever error libxml2 recorded after xmlStopParser.
  if (run.aborted) {
    error_ = Error(kXMLParserErrorDomain, kXMLParserDelegateAbortedParseError);
  } else if (!wellFormed) {
    error_ = run.first;
  }
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);  // the DTD holder the SAX2 start made
  // Cleared after freeing, so the context holds no freed pointer when it is itself freed.
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  // The delegate hears of the error once, after all libxml2 state for the run is gone.
  if (error_) run.delegate->parseErrorOccurred(*this, *error_);
  return !error_;
}

void XMLParser::abortParsing() {
  // Outside a parse, or on a second call, this does nothing.
  if (!run_ || run_->aborted) return;
  run_->aborted = true;
  xmlStopParser(run_->ctxt);
}

// Both positions read 0 outside a parse.
long XMLParser::lineNumber() const { return run_ ? xmlSAX2GetLineNumber(run_->ctxt) : 0; }

long XMLParser::columnNumber() const { return run_ ? xmlSAX2GetColumnNumber(run_->ctxt) : 0; }

}  // namespace foundation
