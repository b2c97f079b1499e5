/*
 * Reads JSON text into Values and writes Values back as JSON text. Reading goes through parseText:
 * it skips a UTF-8 byte-order mark, refuses empty input, and drives nlohmann's SAX parser into
 * ValueBuilder, which assembles the Values directly and caps nesting. PieceIterator lets text held
 * in several buffers be parsed without first joining them. Writing checks the top level, then
 * walks the whole tree with invalidReason before Writer emits any text, so a refused value yields
 * no output. Every failure is a Cocoa-domain error with a fixed localized description and a
 * specific debug description.
 */
#include "platform/foundation/JSONSerialization.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

namespace foundation {

namespace {

constexpr const char* kCorruptDescription = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr const char* kInvalidDescription = "The data couldn\u2019t be written because it isn\u2019t in the correct format.";

// Both the fixed description and the specific reason go into the error's user info.
Error makeError(long code, const char* description, const std::string& debugDescription) {
  Dictionary info{{kLocalizedDescriptionKey, Value(description)},
                  {kDebugDescriptionErrorKey, Value(debugDescription)}};
  return Error(kCocoaErrorDomain, code, std::move(info));
}

// A null `error` makes this a no-op, so every caller may pass nullptr.
void report(Error* error, long code, const char* description, const std::string& debugDescription) {
  if (error) *error = makeError(code, description, debugDescription);
}

// The bytes of a text held in pieces, in order, for the parser: a forward iterator that steps from
// the end of one piece to the start of the next, skipping empty ones.
class PieceIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::uint8_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::uint8_t*;
  using reference = const std::uint8_t&;
  // Tag for the end position (piece_ == pieces.size(), offset_ == 0). That is exactly where settle
  // leaves an iterator once every byte is used. For pieces "ab", "", "c", increments go (0,1),
  // (2,0) after skipping the empty piece, then (3,0), which equals the end.
  struct AtEnd {};

  // A default-made iterator has no pieces; it may only be assigned to, never dereferenced or
  // incremented.
  PieceIterator() = default;
  // settle here skips leading empty pieces, so a begin iterator is either on a byte or equal to
  // the end.
  explicit PieceIterator(const std::vector<std::span<const std::uint8_t>>& pieces) : pieces_(&pieces) { settle(); }
  PieceIterator(const std::vector<std::span<const std::uint8_t>>& pieces, AtEnd)
      : pieces_(&pieces), piece_(pieces.size()) {}

  // Precondition: not at the end.
  reference operator*() const { return (*pieces_)[piece_][offset_]; }
  PieceIterator& operator++() {
    ++offset_;
    settle();
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator before = *this;
    ++*this;
    return before;
  }
  // Compares positions only, so only iterators over the same vector of pieces may be compared.
  bool operator==(const PieceIterator& other) const { return piece_ == other.piece_ && offset_ == other.offset_; }

 private:
  // Moves past the end of the piece (and any empty ones after it) to the next byte there is.
  void settle() {
    while (piece_ < pieces_->size() && offset_ == (*pieces_)[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
  }

  // The iterator borrows the vector; it must outlive every iterator over it.
  const std::vector<std::span<const std::uint8_t>>* pieces_ = nullptr;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

// Builds Values straight from the parser's events, so that no intermediate document exists and
// nesting can be capped before it can exhaust the stack (Value destruction is recursive).
class ValueBuilder {
 public:
  using json = nlohmann::json;

  // These member names are the SAX interface sax_parse calls; returning false from any of them
  // stops the parse.
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value(static_cast<long long>(i))); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(static_cast<unsigned long long>(u))); }
  // An out-of-range literal such as 1e400 arrives as infinity and is refused rather than stored.
  bool number_float(json::number_float_t d, const std::string&) {
    if (!std::isfinite(d)) return fail("Number wider than a double.");
    return add(Value(d));
  }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  // JSON text has no binary values; one arriving is treated as malformed.
  bool binary(json::binary_t&) { return fail("Unexpected binary value."); }
  bool start_object(std::size_t) { return open(Value(Dictionary())); }
  // The key waits in the innermost container's slot until add stores the value that follows it.
  bool key(json::string_t& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  // Keeps only the first message, so an earlier reason recorded by fail is not overwritten.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (message_.empty()) message_ = std::string(ex.what()) + " (byte " + std::to_string(position) + ")";
    return false;
  }

  // Moves the root out, so it yields the value only once, and nothing until a whole top-level
  // value was built.
  std::optional<Value> result() { return done_ ? std::optional<Value>(std::move(root_)) : std::nullopt; }
  const std::string& message() const { return message_; }

 private:
  bool fail(const std::string& message) {
    if (message_.empty()) message_ = message;
    return false;
  }
  bool open(Value container) {
    // With kMaximumDepth containers already open, the next start of an array or dictionary fails.
    if (static_cast<int>(stack_.size()) >= JSONSerialization::kMaximumDepth) {
      return fail("Too many nested arrays or dictionaries.");
    }
    stack_.push_back(std::move(container));
    // Arrays get a key slot too, so keys_ always has one entry per entry of stack_.
    keys_.emplace_back();
    return true;
  }
  // The parser only reports an end after a matching start, so the stack is non-empty here.
  bool close() {
    Value finished = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(finished));
  }
  bool add(Value value) {
    // An empty stack means this value is the whole document, either a finished top-level container
    // or a lone scalar.
    if (stack_.empty()) {
      root_ = std::move(value);
      done_ = true;
      return true;
    }
    Value& parent = stack_.back();
    if (parent.isArray()) {
      parent.mutableArray().push_back(std::move(value));
    } else {
      parent.mutableDictionary().set(keys_.back(), std::move(value));
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  bool done_ = false;
  std::string message_;
};

bool isContainer(const Value& value) { return value.isArray() || value.isDictionary(); }

// ICU's U8_NEXT indexes with int32_t, so longer strings are refused outright; it sets c negative
// for any ill-formed or truncated sequence.
bool isValidUTF8(const std::string& s) {
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Why `value` cannot be written, or empty when it can.
std::string invalidReason(const Value& value, int depth) {
  // The root is depth 0 and each array or dictionary level adds one.
  if (depth > JSONSerialization::kMaximumDepth) return "Too many nested arrays or dictionaries.";
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::UInt:
      return {};
    case Value::Type::Double:
      // NaN and infinity have no JSON spelling.
      return std::isfinite(value.doubleValue()) ? std::string() : "Invalid number value (NaN or infinity) in JSON write.";
    case Value::Type::String:
      return isValidUTF8(value.stringValue()) ? std::string() : "Invalid UTF-8 in string in JSON write.";
    case Value::Type::Array:
      for (const Value& element : value.arrayValue()) {
        std::string reason = invalidReason(element, depth + 1);
        if (!reason.empty()) return reason;
      }
      return {};
    case Value::Type::Dictionary:
      for (const auto& [key, element] : value.dictionaryValue()) {
        // Keys must be valid UTF-8 as well as values.
        if (!isValidUTF8(key)) return "Invalid UTF-8 in key in JSON write.";
        std::string reason = invalidReason(element, depth + 1);
        if (!reason.empty()) return reason;
      }
      return {};
    // Data, Date and Object values have no JSON form.
    case Value::Type::Data: return "Invalid type in JSON write (data).";
    case Value::Type::Date: return "Invalid type in JSON write (date).";
    case Value::Type::Object: return "Invalid type in JSON write (object).";
  }
  // Reached only for a type value outside the enumeration.
  return "Invalid type in JSON write.";
}

class Writer {
 public:
  // Slashes are escaped unless JSONWritingWithoutEscapingSlashes is set.
  explicit Writer(unsigned options)
      : pretty_(options & JSONWritingPrettyPrinted),
        sorted_(options & JSONWritingSortedKeys),
        escapeSlashes_(!(options & JSONWritingWithoutEscapingSlashes)) {}

  std::string write(const Value& value) {
    emit(value, 0);
    // out_ is moved out, so a Writer serves one value only.
    return std::move(out_);
  }

 private:
  void newline(int level) {
    if (!pretty_) return;
    out_ += '\n';
    // Pretty output indents two spaces per level.
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void emitString(const std::string& s) {
    out_ += '"';
    // Works byte by byte: bytes from 0x80 up pass through unchanged, which keeps multi-byte UTF-8
    // (already checked by invalidReason) intact.
    for (char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '/': out_ += escapeSlashes_ ? "\\/" : "/"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out_ += buffer;
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  void emitDouble(double d) {
    char buffer[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double:
    // 0.1 gives "0.1" and 1.0 gives "1".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    out_.append(buffer, ec == std::errc() ? end : buffer);
  }

  void emitArray(const Array& array, int level) {
    out_ += '[';
    // An empty container is written as [] even when pretty, with no line break inside.
    if (array.empty()) { out_ += ']'; return; }
    bool first = true;
    for (const Value& element : array) {
      if (!first) out_ += ',';
      first = false;
      // A newline precedes each element so that, when pretty, each sits on its own line one level
      // deeper, and the closing bracket returns to this level.
      newline(level + 1);
      emit(element, level + 1);
    }
    newline(level);
    out_ += ']';
  }

  void emitDictionary(const Dictionary& dictionary, int level) {
    out_ += '{';
    if (dictionary.empty()) { out_ += '}'; return; }
    // Pointers avoid copying the values. std::string's < sorts keys by their bytes. Without
    // sorting, the dictionary's own entry order is kept.
    std::vector<const Dictionary::Entry*> entries;
    for (const auto& entry : dictionary.entries()) entries.push_back(&entry);
    if (sorted_) {
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    bool first = true;
    for (const auto* entry : entries) {
      if (!first) out_ += ',';
      first = false;
      newline(level + 1);
      emitString(entry->first);
      out_ += pretty_ ? " : " : ":";
      emit(entry->second, level + 1);
    }
    newline(level);
    out_ += '}';
  }

  void emit(const Value& value, int level) {
    switch (value.type()) {
      case Value::Type::Null: out_ += "null"; break;
      case Value::Type::Bool: out_ += value.boolValue() ? "true" : "false"; break;
      case Value::Type::Int: out_ += std::to_string(value.intValue()); break;
      case Value::Type::UInt: out_ += std::to_string(value.uintValue()); break;
      case Value::Type::Double: emitDouble(value.doubleValue()); break;
      case Value::Type::String: emitString(value.stringValue()); break;
      case Value::Type::Array: emitArray(value.arrayValue(), level); break;
      case Value::Type::Dictionary: emitDictionary(value.dictionaryValue(), level); break;
      default: break;  // excluded by invalidReason
    }
  }

  bool pretty_;
  bool sorted_;
  bool escapeSlashes_;
  std::string out_;
};

// Parses the text in [begin, end), after a byte-order mark when it starts with one.
template <class Iterator>
std::optional<Value> parseText(Iterator begin, Iterator end, unsigned options, Error* error) {
  // The UTF-8 byte-order mark; only the full three bytes are skipped. A partial match such as EF
  // BB 41 leaves begin where it was, so the parser sees the stray bytes and fails.
  static constexpr std::uint8_t kMark[] = {0xEF, 0xBB, 0xBF};
  Iterator afterMark = begin;
  std::size_t matched = 0;
  while (matched < std::size(kMark) && afterMark != end && *afterMark == kMark[matched]) {
    ++afterMark;
    ++matched;
  }
  if (matched == std::size(kMark)) begin = afterMark;
  // Input holding nothing but a mark counts as empty.
  if (begin == end) {
    report(error, kPropertyListReadCorruptError, kCorruptDescription, "Unable to parse empty data.");
    return std::nullopt;
  }
  ValueBuilder builder;
  bool parsed = false;
  try {
    // The default strict mode makes any text left over after the value an error.
    parsed = nlohmann::json::sax_parse(begin, end, &builder);
  } catch (const std::exception& ex) {  // the parser reports through the builder; this is a backstop
    report(error, kPropertyListReadCorruptError, kCorruptDescription, ex.what());
    return std::nullopt;
  }
  std::optional<Value> result = builder.result();
  if (!parsed || !result) {
    report(error, kPropertyListReadCorruptError, kCorruptDescription,
           builder.message().empty() ? "Invalid JSON text." : builder.message());
    return std::nullopt;
  }
  // A lone scalar at the top is refused unless JSONReadingAllowFragments is given.
  if (!(options & JSONReadingAllowFragments) && !isContainer(*result)) {
    report(error, kPropertyListReadCorruptError, kCorruptDescription,
           "JSON text did not start with array or object and option to allow fragments not set.");
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<Value> JSONSerialization::JSONObjectWithData(const Data& data, unsigned options, Error* error) {
  return parseText(data.begin(), data.end(), options, error);
}

std::optional<Value> JSONSerialization::JSONObjectWithPieces(const std::vector<std::span<const std::uint8_t>>& pieces,
                                                             unsigned options, Error* error) {
  // The pieces are read in place, in order, as one text.
  return parseText(PieceIterator(pieces), PieceIterator(pieces, PieceIterator::AtEnd{}), options, error);
}

std::optional<Data> JSONSerialization::dataWithJSONObject(const Value& value, unsigned options, Error* error) {
  // The top level is checked first, then the whole tree, so nothing is emitted for a refused
  // value.
  if (!(options & JSONWritingFragmentsAllowed) && !isContainer(value)) {
    report(error, kPropertyListWriteInvalidError, kInvalidDescription, "Invalid top-level type in JSON write.");
    return std::nullopt;
  }
  std::string reason = invalidReason(value, 0);
  if (!reason.empty()) {
    report(error, kPropertyListWriteInvalidError, kInvalidDescription, reason);
    return std::nullopt;
  }
  std::string text = Writer(options).write(value);
  return Data(text.begin(), text.end());
}

// Unlike dataWithJSONObject, this takes no options, so a scalar at the top is always invalid here.
bool JSONSerialization::isValidJSONObject(const Value& value) {
  return isContainer(value) && invalidReason(value, 0).empty();
}

}  // namespace foundation
