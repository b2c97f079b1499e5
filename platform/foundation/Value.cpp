/*
 * Implements Value, a tagged variant over null, Booleans, signed and unsigned integers, doubles,
 * strings, data, dates, arrays, dictionaries and objects, together with Dictionary, an
 * insertion-ordered list of key-value pairs that adds a key index once it grows large. Arrays and
 * dictionaries are owned through unique pointers and copied deeply whenever a Value is copied,
 * while long strings and data sit behind shared constant pointers that copies share. The read
 * accessors answer a wrong-typed value with zero, false or a reference to a static empty value
 * instead of failing. description() renders the platform's plain-text form recursively through
 * describe() and the append helpers.
 */
#include "platform/foundation/Value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace foundation {

namespace {

// These static empties let the reference-returning accessors answer a wrong-typed value without
// allocating, and the references they hand out stay valid for the life of the program.
const std::string kEmptyString;
const Data kEmptyData;
const Array kEmptyArray;
const Dictionary kEmptyDictionary;

// The platform's descriptions quote strings unless they are plain words.
bool needsQuotes(const std::string& s) {
  // Empty text is quoted so that it stays visible. Bytes at or above 0x80 count as plain, so UTF-8
  // words print bare. For example, "a.b/c" prints bare, while "hello world" is quoted because of
  // its space.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c == ':' || c >= 0x80)) return true;
  }
  return false;
}

// A string as descriptions show it: bare when plain, else quoted with escapes.
void appendString(std::string& out, const std::string& s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      // Only these five characters are escaped; any other control character is copied through as
      // it is.
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

// "{length = 3, bytes = 0x616263}", as the platform prints data: at most 24 bytes shown.
void appendData(std::string& out, const Data& d) {
  static const char* digits = "0123456789abcdef";
  out += "{length = ";
  out += std::to_string(d.size());
  out += ", bytes = 0x";
  // Bytes past the 24th are dropped and marked with " ... ", while the length still reports the
  // full size.
  for (std::size_t i = 0; i < d.size() && i < 24; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  if (d.size() > 24) out += " ... ";
  out += "}";
}

std::string formatDouble(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest text that reads back to the same double.
  char buffer[40];
  // Tries each precision from 1 upward and keeps the first text that reads back exactly. For 0.1
  // the loop stops at precision 1 with "0.1", and a value that needs every digit ends the loop at
  // 17.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, d);
    if (std::strtod(buffer, nullptr) == d) break;
  }
  return buffer;
}

// Four spaces per nesting level.
void appendIndent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

}  // namespace

std::string Object::description() const {
  char buffer[32];
  // Shows the object's address inside the brackets.
  std::snprintf(buffer, sizeof buffer, "<Object: %p>", static_cast<const void*>(this));
  return buffer;
}

// ---- Dictionary ----

Dictionary::Dictionary() = default;
// Built through set(), so a key given twice keeps its first position and takes the last value.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

std::size_t Dictionary::size() const { return entries_.size(); }
bool Dictionary::empty() const { return entries_.empty(); }
bool Dictionary::contains(const std::string& key) const { return find(key) != nullptr; }

const Dictionary::Entry* Dictionary::lookup(const std::string& key) const {
  // Small dictionaries are scanned linearly. From kIndexThreshold entries on, index_ maps each key
  // to its position in entries_ and must agree with it.
  if (entries_.size() < kIndexThreshold) {
    for (const auto& entry : entries_) {
      if (entry.first == key) return &entry;
    }
    return nullptr;
  }
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Below the threshold the index stays empty, which is what lookup() expects there; otherwise every
// key is mapped to its current position.
void Dictionary::rebuildIndex() {
  index_.clear();
  if (entries_.size() < kIndexThreshold) return;
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

const Value* Dictionary::find(const std::string& key) const {
  const Entry* entry = lookup(key);
  return entry ? &entry->second : nullptr;
}

Value* Dictionary::find(const std::string& key) {
  const Entry* entry = lookup(key);
  // lookup() returns a const pointer so that both overloads can share it; the entry belongs to
  // this non-const dictionary, so writing through the cast pointer changes the dictionary.
  return entry ? const_cast<Value*>(&entry->second) : nullptr;
}

const Value& Dictionary::get(const std::string& key) const {
  const Value* found = find(key);
  // A missing key gives the shared null value rather than inserting one.
  return found ? *found : nullValue();
}

// An existing key is overwritten in place and keeps its position, and a new key goes to the end.
// When an append brings the count to exactly kIndexThreshold, the whole index is built at once;
// beyond that, each new key is added singly.
void Dictionary::set(const std::string& key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(key, std::move(value));
  if (entries_.size() == kIndexThreshold)
    rebuildIndex();
  else if (entries_.size() > kIndexThreshold)
    index_.emplace(key, entries_.size() - 1);
}

bool Dictionary::remove(const std::string& key) {
  // Scans linearly even when an index exists, because the erase needs the position in entries_.
  // When the count drops below the threshold, rebuildIndex() leaves the index empty.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      // The erase shifted every later position.
      rebuildIndex();
      return true;
    }
  }
  return false;
}

void Dictionary::clear() {
  entries_.clear();
  index_.clear();
}

// Keys come out in insertion order.
std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.push_back(entry.first);
  return result;
}

const std::vector<Dictionary::Entry>& Dictionary::entries() const { return entries_; }
std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }

bool Dictionary::operator==(const Dictionary& other) const {
  // set() keeps keys unique within each dictionary, so equal sizes plus every key found with an
  // equal value make the two dictionaries equal whatever their order.
  if (size() != other.size()) return false;
  for (const auto& entry : entries_) {
    const Value* theirs = other.find(entry.first);
    if (!theirs || *theirs != entry.second) return false;
  }
  return true;
}

// ---- Value ----

Value::Value(unsigned long u) {
  // A value that fits in int64 is stored as Int, so Value(5ul) has type Int; only values from 2^63
  // upward are kept as UInt.
  if (u <= static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
    storage_ = static_cast<std::int64_t>(u);
  else
    storage_ = static_cast<std::uint64_t>(u);
}

Value::Value(unsigned long long u) {
  if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    storage_ = static_cast<std::int64_t>(u);
  else
    storage_ = static_cast<std::uint64_t>(u);
}

Value::Value(std::string s) {
  // Strings of kSharedStringBytes or more move into a shared constant buffer that copies of the
  // Value share, while shorter ones are held inline.
  if (s.size() >= kSharedStringBytes)
    storage_ = std::make_shared<const std::string>(std::move(s));
  else
    storage_ = std::move(s);
}

Value::Value(foundation::Data d) : storage_(std::make_shared<const foundation::Data>(std::move(d))) {}
Value::Value(std::shared_ptr<const foundation::Data> bytes) {
  // A null pointer leaves the value default-constructed, so the data alternative never holds null
  // and dataValue() can dereference it.
  if (bytes) storage_ = std::move(bytes);
}

Value::Value(foundation::Array a) : storage_(std::make_unique<foundation::Array>(std::move(a))) {}
Value::Value(foundation::Dictionary d) : storage_(std::make_unique<foundation::Dictionary>(std::move(d))) {}
Value::Value(std::shared_ptr<Object> o) {
  // As with data, a null object pointer leaves the value default-constructed, so describe() and
  // operator== can dereference a held object.
  if (o) storage_ = std::move(o);
}

// Copy construction goes through operator=, which deep-copies arrays and dictionaries.
Value::Value(const Value& other) { *this = other; }
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  // The variant cannot copy its unique_ptr alternatives, so arrays and dictionaries are rebuilt
  // from copies of their contents. Every other alternative, including the shared string and data
  // pointers, is copied as held.
  switch (other.type()) {
    case Type::Array:
      storage_ = std::make_unique<foundation::Array>(other.arrayValue());
      break;
    case Type::Dictionary:
      storage_ = std::make_unique<foundation::Dictionary>(other.dictionaryValue());
      break;
    default:
      std::visit(
          [this](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            // The lambda is compiled for every alternative, so the unique_ptr cases must be
            // excluded here even though the switch never sends them to this branch.
            if constexpr (!std::is_same_v<T, std::unique_ptr<foundation::Array>> &&
                          !std::is_same_v<T, std::unique_ptr<foundation::Dictionary>>) {
              storage_ = held;
            }
          },
          other.storage_);
  }
  return *this;
}

// The variant's alternatives follow Type, with the shared string last.
Value::Type Value::type() const {
  // The shared string sits at the last variant index, beyond Type's values, so it is mapped back
  // to String; every other index equals its Type.
  if (std::holds_alternative<std::shared_ptr<const std::string>>(storage_)) return Type::String;
  return static_cast<Type>(storage_.index());
}

bool Value::isNumber() const {
  Type t = type();
  return t == Type::Bool || t == Type::Int || t == Type::UInt || t == Type::Double;
}

bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_);
    case Type::Int: return std::get<std::int64_t>(storage_) != 0;
    case Type::UInt: return std::get<std::uint64_t>(storage_) != 0;
    case Type::Double: return std::get<double>(storage_) != 0.0;
    case Type::String: {
      // The platform's reading of text as a Boolean: leading "Y", "y", "T", "t" or a non-zero digit.
      const std::string& s = stringValue();
      // For example, "  -007" skips the blanks, the sign and the zeros and lands on '7', giving
      // true; "0", "no" and blank text give false.
      std::size_t i = s.find_first_not_of(" \t\n\r");
      if (i == std::string::npos) return false;
      if (s[i] == '+' || s[i] == '-') ++i;
      while (i < s.size() && s[i] == '0') ++i;
      if (i >= s.size()) return false;
      char c = s[i];
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return false;
  }
}

std::int64_t Value::intValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case Type::Int: return std::get<std::int64_t>(storage_);
    case Type::UInt: return static_cast<std::int64_t>(std::get<std::uint64_t>(storage_));
    case Type::Double: {
      double d = std::get<double>(storage_);
      if (std::isnan(d)) return 0;
      // Doubles at or beyond the int64 range clamp to its ends instead of overflowing the cast,
      // and others truncate toward zero, so 2.9 gives 2 and -2.9 gives -2.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    // strtoll reads the leading integer and stops at the first other character, so "42abc" gives
    // 42 and "abc" gives 0.
    case Type::String: return std::strtoll(stringValue().c_str(), nullptr, 10);
    default: return 0;
  }
}

std::uint64_t Value::uintValue() const {
  switch (type()) {
    case Type::UInt: return std::get<std::uint64_t>(storage_);
    case Type::Double: {
      double d = std::get<double>(storage_);
      // Negative numbers and NaN fail d > 0 and give 0.
      if (!(d > 0)) return 0;
      if (d >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(d);
    }
    case Type::String: return std::strtoull(stringValue().c_str(), nullptr, 10);
    // Bool and Int values go through intValue() and are then converted to unsigned.
    default: return static_cast<std::uint64_t>(intValue());
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1.0 : 0.0;
    case Type::Int: return static_cast<double>(std::get<std::int64_t>(storage_));
    case Type::UInt: return static_cast<double>(std::get<std::uint64_t>(storage_));
    case Type::Double: return std::get<double>(storage_);
    case Type::String: return std::strtod(stringValue().c_str(), nullptr);
    // A date converts to its seconds since the reference date.
    case Type::Date: return std::get<foundation::Date>(storage_).timeIntervalSinceReferenceDate();
    default: return 0.0;
  }
}

const std::string& Value::stringValue() const {
  // Reads both inline and shared strings; any other type answers the static empty string.
  if (const auto* s = std::get_if<std::string>(&storage_)) return *s;
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&storage_)) return **shared;
  return kEmptyString;
}

std::shared_ptr<const std::string> Value::sharedString() const {
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&storage_)) return *shared;
  return nullptr;
}

const Data& Value::dataValue() const {
  if (const auto* d = std::get_if<std::shared_ptr<const foundation::Data>>(&storage_)) return **d;
  return kEmptyData;
}

std::shared_ptr<const Data> Value::sharedData() const {
  if (const auto* d = std::get_if<std::shared_ptr<const foundation::Data>>(&storage_)) return *d;
  return nullptr;
}

Date Value::dateValue() const {
  if (const auto* d = std::get_if<foundation::Date>(&storage_)) return *d;
  return Date();
}

const Array& Value::arrayValue() const {
  if (const auto* a = std::get_if<std::unique_ptr<foundation::Array>>(&storage_)) return **a;
  return kEmptyArray;
}

const Dictionary& Value::dictionaryValue() const {
  if (const auto* d = std::get_if<std::unique_ptr<foundation::Dictionary>>(&storage_)) return **d;
  return kEmptyDictionary;
}

std::shared_ptr<Object> Value::objectValue() const {
  if (const auto* o = std::get_if<std::shared_ptr<Object>>(&storage_)) return *o;
  return nullptr;
}

Array& Value::mutableArray() {
  // A null value first becomes an empty array; any other non-array type makes std::get throw
  // std::bad_variant_access.
  if (isNull()) storage_ = std::make_unique<foundation::Array>();
  return *std::get<std::unique_ptr<foundation::Array>>(storage_);
}

Dictionary& Value::mutableDictionary() {
  if (isNull()) storage_ = std::make_unique<foundation::Dictionary>();
  return *std::get<std::unique_ptr<foundation::Dictionary>>(storage_);
}

const Value& Value::operator[](const std::string& key) const { return dictionaryValue().get(key); }

const Value& Value::operator[](std::size_t index) const {
  const Array& a = arrayValue();
  // An index past the end, or a value that is not an array, gives the shared null value.
  return index < a.size() ? a[index] : nullValue();
}

std::string Value::description() const {
  std::string out;
  describe(out, 0);
  return out;
}

// Each level appends to the one buffer, so the work is linear in the text written however deep
// the nesting.
void Value::describe(std::string& out, int indent) const {
  // Each child is written at indent + 1 and the closing bracket at the parent's own indent. For
  // example, a top-level array of 1 and 2 becomes "(\n    1,\n    2\n)".
  switch (type()) {
    case Type::Null: out += "<null>"; return;
    // Booleans print as 1 and 0.
    case Type::Bool: out += std::get<bool>(storage_) ? "1" : "0"; return;
    case Type::Int: out += std::to_string(std::get<std::int64_t>(storage_)); return;
    case Type::UInt: out += std::to_string(std::get<std::uint64_t>(storage_)); return;
    case Type::Double: out += formatDouble(std::get<double>(storage_)); return;
    case Type::String: appendString(out, stringValue()); return;
    case Type::Data: appendData(out, dataValue()); return;
    case Type::Date: {
      // "2001-01-01 00:00:00 +0000"
      const std::string iso = std::get<foundation::Date>(storage_).iso8601();
      // Keeps characters 0 to 9 and 11 to 18 of the ISO text, joins them with a space and appends
      // a fixed zero offset.
      out.append(iso, 0, 10).append(" ").append(iso, 11, 8).append(" +0000");
      return;
    }
    case Type::Array: {
      const Array& a = arrayValue();
      out += "(\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        appendIndent(out, indent + 1);
        a[i].describe(out, indent + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      appendIndent(out, indent);
      out += ")";
      return;
    }
    case Type::Dictionary: {
      out += "{\n";
      for (const auto& [key, value] : dictionaryValue()) {
        appendIndent(out, indent + 1);
        appendString(out, key);
        out += " = ";
        value.describe(out, indent + 1);
        out += ";\n";
      }
      appendIndent(out, indent);
      out += "}";
      return;
    }
    case Type::Object: out += std::get<std::shared_ptr<Object>>(storage_)->description(); return;
  }
}

bool Value::operator==(const Value& other) const {
  // Booleans count as numbers, so Value(true) equals Value(1). When either side is a double, both
  // compare as doubles, so NaN never equals itself.
  if (isNumber() && other.isNumber()) {
    if (isDouble() || other.isDouble()) return doubleValue() == other.doubleValue();
    if (type() == Type::UInt || other.type() == Type::UInt) {
      // Converted to unsigned, Int -1 would match UInt 18446744073709551615, so a negative Int is
      // ruled unequal to any UInt before that conversion.
      if ((type() == Type::Int && intValue() < 0) || (other.type() == Type::Int && other.intValue() < 0))
        return false;
      return uintValue() == other.uintValue();
    }
    return intValue() == other.intValue();
  }
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Null: return true;
    // Two values sharing one string buffer return the same reference, so the address test settles
    // them without comparing the text.
    case Type::String: return &stringValue() == &other.stringValue() || stringValue() == other.stringValue();
    case Type::Data: return &dataValue() == &other.dataValue() || dataValue() == other.dataValue();
    case Type::Date: return dateValue() == other.dateValue();
    case Type::Array: return arrayValue() == other.arrayValue();
    case Type::Dictionary: return dictionaryValue() == other.dictionaryValue();
    // Objects compare through their own isEqual().
    case Type::Object: return objectValue()->isEqual(*other.objectValue());
    default: return false;
  }
}

const Value& nullValue() {
  // One static null instance backs every missing-key and out-of-range lookup, so the references
  // those lookups return never dangle.
  static const Value null;
  return null;
}

}  // namespace foundation
