#pragma once
// What the XML parser and the XML document share of libxml2: the one-time lock-down of the
// library, the options every parse uses, feeding bytes to a push parser and turning libxml2's
// errors into the parser error domain. Internal to the foundation.
//
// Documents arrive from servers, so nothing in them may make the library read anything else: the
// process-wide external-entity loader refuses every URL and file, network access is off, external
// DTD subsets are never loaded, and internal entities are expanded within libxml2's amplification
// limits (a "billion laughs" document fails instead of growing).
#include <libxml/parser.h>

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace foundation::detail {

// Runs libxml2's initialisation and installs the refusing entity loader, once per process.
// Every parse calls it first. Thread-safe.
void prepareLibXML();

// The libxml2 options of every parse: no network, internal entities substituted (external ones
// go to the refusing loader), errors not printed.
int safeParseOptions();

// What a parse keeps in its context's _private: the first error that breaks the document, the
// first message libxml2 printed through its generic error function meanwhile, and the failure that
// cut the input short, if one did: bytes that libxml2 could not convert from the document's
// encoding, or could not read. libxml2 stops there, so what it built ends before those bytes and
// no recovery makes it whole. Errors point at the bad bytes however far into the document.
struct ParseErrors {
  std::optional<Error> first;
  std::string genericMessage;
  std::optional<Error> cut;
  // Internal to the feed: the encoding the cut bytes were converted from, and whether the cut is
  // also the first error.
  std::string cutEncoding;
  bool firstIsCut = false;
};

// Sets up `ctxt` (made by xmlCreatePushParserCtxt) to record its errors into `errors`, with
// `options` on top of nothing else. The context's SAX handler must be a SAX2 one.
void attachErrors(xmlParserCtxtPtr ctxt, ParseErrors* errors, int options);

// Feeds `data` to the push parser in slices and finishes the document; stops early when the
// parser stopped (a fatal error, a failed encoding conversion or xmlStopParser). Returns whether
// the whole document was read, well formed, with no error: it fails whenever libxml2 stopped
// before the end or reported any error, and then the context's ParseErrors holds the error
// (libxml2's code and message). Meanwhile the calling thread's libxml2 error handlers report into
// that record, so nothing reaches standard error. The context must have been set up by
// attachErrors.
bool feed(xmlParserCtxtPtr ctxt, const Data& data);

}  // namespace foundation::detail
