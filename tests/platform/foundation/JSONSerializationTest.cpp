/*
 * Checks that JSONSerialization turns bytes into Value trees and back. The `read` and `write`
 * helpers convert between strings and Data, pass options and an optional Error, and make a failed
 * write fail the test. The tests cover several behaviours: Bool stays apart from Int and a number
 * past the signed range reads as UInt; dictionaries keep key order; malformed or too deeply nested
 * text gives the corrupt-read error code; bare scalars need the fragments option; and writing
 * options change the text. Invalid objects are refused, doubles read back exactly, and text split
 * into pieces reads the same as the joined text.
 */
#include "platform/foundation/JSONSerialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Error;
using foundation::JSONSerialization;
using foundation::Value;

// Copies each char into a byte and back, with no change of encoding, so UTF-8 literals pass
// through byte for byte.
Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Returns an empty optional when reading fails; the error is filled only when a pointer is given.
std::optional<Value> read(const std::string& json, unsigned options = 0, Error* error = nullptr) {
  return JSONSerialization::JSONObjectWithData(bytes(json), options, error);
}

// A failed write reports the error's description through the expectation, then returns an empty
// string so the caller's comparison fails as well.
std::string write(const Value& value, unsigned options = 0) {
  Error error;
  auto data = JSONSerialization::dataWithJSONObject(value, options, &error);
  EXPECT_TRUE(data) << error.description();
  return data ? text(*data) : std::string();
}

TEST(JSONSerializationTest, ReadsTypesKeepingBooleansApartFromNumbers) {
  auto value = read(R"({"t":true,"f":false,"one":1,"neg":-7,"big":18446744073709551615,)"
                    R"("half":1.5,"s":"a\/b\u00e9","n":null,"list":[1,"x"],"o":{}})");
  ASSERT_TRUE(value);
  const Value& v = *value;
  EXPECT_EQ(v["t"].type(), Value::Type::Bool);
  EXPECT_TRUE(v["t"].boolValue());
  EXPECT_EQ(v["f"].type(), Value::Type::Bool);
  EXPECT_EQ(v["one"].type(), Value::Type::Int);
  EXPECT_EQ(v["neg"].intValue(), -7);
  EXPECT_EQ(v["big"].type(), Value::Type::UInt);
  EXPECT_EQ(v["big"].uintValue(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v["half"].type(), Value::Type::Double);
  EXPECT_EQ(v["s"].stringValue(), "a/b\u00e9");
  EXPECT_TRUE(v["n"].isNull());
  // A null member is kept as a key holding null, not dropped.
  EXPECT_TRUE(v.dictionaryValue().contains("n"));
  EXPECT_EQ(v["list"], Value(Array{1, "x"}));
  // Keys come back in the order the text gives them, not sorted.
  EXPECT_EQ(v.dictionaryValue().keys(),
            (std::vector<std::string>{"t", "f", "one", "neg", "big", "half", "s", "n", "list", "o"}));
}

TEST(JSONSerializationTest, RoundTripKeepsTypes) {
  Value original(Dictionary{{"flag", true}, {"count", 0}, {"ratio", 0.1}, {"name", "x/y"},
                            {"nested", Array{false, 1, 2.5, Value(), Dictionary{{"k", "v"}}}}});
  // Each pass writes one form, compact first and then pretty-printed, and both must read back
  // equal with the same types.
  for (unsigned options : {0u, unsigned(foundation::JSONWritingPrettyPrinted)}) {
    auto data = JSONSerialization::dataWithJSONObject(original, options);
    ASSERT_TRUE(data);
    auto back = JSONSerialization::JSONObjectWithData(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, original);
    // The type checks catch a Bool read back as the number 1 or an Int read back as a Double,
    // which equality alone may not.
    EXPECT_EQ((*back)["flag"].type(), Value::Type::Bool);
    EXPECT_EQ((*back)["count"].type(), Value::Type::Int);
    EXPECT_EQ((*back)["nested"][0].type(), Value::Type::Bool);
    EXPECT_EQ((*back)["nested"][1].type(), Value::Type::Int);
  }
}

TEST(JSONSerializationTest, MalformedInputIsAnErrorNeverACrash) {
  // Every case is read with fragments allowed, so each failure comes from the text itself and not
  // from the rule about top-level scalars. The last case is a byte-order mark with nothing after
  // it.
  const std::string cases[] = {
      "",        "   ",       "{",          "[1,]",       "{\"a\" 1}", "{'a':1}",  "[1 2]",
      "tru",     "[NaN]",     "[1e400]",    "[\"\\x\"]",  "[\"\xff\"]", "[\"\\ud800\"]", "{} {}",
      "[01]",    "{\"a\":1,}", "/* c */ []", "\xEF\xBB\xBF",
  };
  for (const std::string& json : cases) {
    Error error;
    EXPECT_FALSE(read(json, foundation::JSONReadingAllowFragments, &error)) << json;
    // Every failure shares one domain and one code, and carries a string debug description.
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain) << json;
    EXPECT_EQ(error.code(), foundation::kPropertyListReadCorruptError) << json;
    EXPECT_TRUE(error.userInfo().get(foundation::kDebugDescriptionErrorKey).isString()) << json;
  }
}

TEST(JSONSerializationTest, DeepNestingIsRefusedNotOverflowed) {
  Error error;
  // 200000 opening brackets lie far past the depth limit, and the read must fail with the corrupt
  // code rather than crash.
  EXPECT_FALSE(read(std::string(200000, '['), 0, &error));
  EXPECT_EQ(error.code(), foundation::kPropertyListReadCorruptError);

  // The limit is inclusive: exactly kMaximumDepth nested arrays read, and one more level is
  // refused.
  std::string atLimit = std::string(JSONSerialization::kMaximumDepth, '[') +
                        std::string(JSONSerialization::kMaximumDepth, ']');
  EXPECT_TRUE(read(atLimit));
  EXPECT_FALSE(read("[" + atLimit + "]"));
}

TEST(JSONSerializationTest, FragmentsNeedTheOption) {
  struct Case { std::string json; Value expected; };
  // Each scalar fails without the option and reads with it. " 2.5 " shows that white space around
  // a fragment is allowed.
  const Case cases[] = {{"3", 3}, {"\"s\"", "s"}, {"true", true}, {"null", Value()}, {" 2.5 ", 2.5}};
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(read(c.json, 0, &error)) << c.json;
    EXPECT_EQ(error.code(), foundation::kPropertyListReadCorruptError);
    auto value = read(c.json, foundation::JSONReadingAllowFragments);
    ASSERT_TRUE(value) << c.json;
    // The type is checked on its own so that 3 read as a Double, or true read as 1, does not pass.
    EXPECT_EQ(value->type(), c.expected.type()) << c.json;
    EXPECT_EQ(*value, c.expected) << c.json;
  }
  // A byte-order mark before the text is skipped.
  EXPECT_TRUE(read("\xEF\xBB\xBF[1]"));
}

TEST(JSONSerializationTest, WritesTheCompactForm) {
  struct Case { Value value; std::string expected; };
  const Case cases[] = {
      {Array{true, false, Value(), 0, -12, 1.5, 0.1, 3.0, 1e21}, "[true,false,null,0,-12,1.5,0.1,3,1e+21]"},
      {Array{Value(std::numeric_limits<std::uint64_t>::max())}, "[18446744073709551615]"},
      {Dictionary{{"url", "http://h/p"}}, R"({"url":"http:\/\/h\/p"})"},
      {Array{"q\"b\\n\n\t\x01\u00e9"}, "[\"q\\\"b\\\\n\\n\\t\\u0001\u00e9\"]"},
      {Dictionary{{"b", 1}, {"a", 2}}, R"({"b":1,"a":2})"},
      {Array{Array{}, Dictionary{}}, "[[],{}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.value), c.expected);
}

TEST(JSONSerializationTest, WritingOptions) {
  Value value(Dictionary{{"b", Array{1, 2}}, {"a", "x/y"}});
  // SortedKeys puts "a" before "b". WithoutEscapingSlashes keeps "/". Pretty printing indents by
  // two spaces per level and puts " : " between a key and its value.
  EXPECT_EQ(write(value, foundation::JSONWritingSortedKeys), R"({"a":"x\/y","b":[1,2]})");
  EXPECT_EQ(write(value, foundation::JSONWritingWithoutEscapingSlashes), R"({"b":[1,2],"a":"x/y"})");
  EXPECT_EQ(write(value, foundation::JSONWritingPrettyPrinted),
            "{\n  \"b\" : [\n    1,\n    2\n  ],\n  \"a\" : \"x\\/y\"\n}");
  // A bare string at the top is written only when FragmentsAllowed is set.
  EXPECT_EQ(write(Value("s"), foundation::JSONWritingFragmentsAllowed), "\"s\"");
}

TEST(JSONSerializationTest, InvalidObjectsAreRefusedWithAnError) {
  struct Case { const char* name; Value value; unsigned options; };
  // Each case must fail with the write-invalid code, and isValidJSONObject must agree. The last
  // case shows that allowing fragments still refuses a NaN.
  const Case cases[] = {
      {"top-level scalar", Value(1), 0},
      {"NaN", Array{std::nan("")}, 0},
      {"infinity", Array{std::numeric_limits<double>::infinity()}, 0},
      {"data", Array{Data{1, 2}}, 0},
      {"date", Dictionary{{"d", foundation::Date::now()}}, 0},
      {"object", Array{Value(std::make_shared<foundation::Object>())}, 0},
      {"invalid UTF-8", Array{std::string("\xC3")}, 0},
      {"nested NaN fragment", Value(std::nan("")), foundation::JSONWritingFragmentsAllowed},
  };
  for (const Case& c : cases) {
    Error error;
    EXPECT_FALSE(JSONSerialization::dataWithJSONObject(c.value, c.options, &error)) << c.name;
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain) << c.name;
    EXPECT_EQ(error.code(), foundation::kPropertyListWriteInvalidError) << c.name;
    EXPECT_FALSE(JSONSerialization::isValidJSONObject(c.value)) << c.name;
  }
  // Null, Bool, string and a nested dictionary holding a double are all valid inside an array, and
  // an empty dictionary is valid on its own.
  EXPECT_TRUE(JSONSerialization::isValidJSONObject(Value(Array{Value(), true, "s", Dictionary{{"k", 1.5}}})));
  EXPECT_TRUE(JSONSerialization::isValidJSONObject(Value(Dictionary{})));
}

TEST(JSONSerializationTest, ShortestDoublesReadBackExactly) {
  // The values include a tiny 2.5e-308, the largest finite double and 1/3, which have many digits,
  // so the written text must be precise enough to read back to the same double.
  for (double d : {0.1, 1.0 / 3.0, 2.5e-308, 1.7976931348623157e308, -0.0, 123456.789}) {
    auto back = read(write(Array{d}));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].doubleValue(), d);
  }
}

}  // namespace

// A text held in pieces (a body as it was received) reads as the same text in one buffer, wherever
// the pieces split it: inside a string, a number, a keyword or the byte-order mark, with empty
// pieces between; and fails the same way where the text is malformed.
TEST(JSONSerializationTest, ATextInPiecesReadsAsTheWholeText) {
  // The third text is not JSON, so every split of it must fail the same way as the whole.
  const std::string texts[] = {
      "\xEF\xBB\xBF{\"hosts\": [\"0.0.0.0 a.test\", 12.5, true, null], \"n\": -7}",
      "\"a fragment\"",
      "0.0.0.0 ads.example.com",  // a hostfile: not JSON
  };
  for (const std::string& text : texts) {
    const Data whole(text.begin(), text.end());
    foundation::Error wholeError;
    const unsigned options = foundation::JSONReadingAllowFragments;
    const auto expected = JSONSerialization::JSONObjectWithData(whole, options, &wholeError);
    // For a text of 10 bytes and a = 9, b = min(10, 12) = 10, so the pieces have sizes 9, 0, 1 and
    // 0. Sweeping a from 0 to the size moves a three-byte middle piece across every position.
    for (std::size_t a = 0; a <= whole.size(); ++a) {
      const std::size_t b = std::min(whole.size(), a + 3);
      const std::vector<std::span<const std::uint8_t>> pieces = {
          {whole.data(), a}, {whole.data() + a, 0}, {whole.data() + a, b - a}, {whole.data() + b, whole.size() - b}};
      foundation::Error error;
      const auto value = JSONSerialization::JSONObjectWithPieces(pieces, options, &error);
      // Success or failure must match the whole-buffer read at every split point.
      ASSERT_EQ(value.has_value(), expected.has_value()) << text << " split at " << a;
      if (value) {
        EXPECT_EQ(*value, *expected) << text << " split at " << a;
      } else {
        // On failure the code must also match what the whole text produced.
        EXPECT_EQ(error.code(), wholeError.code());
      }
    }
  }
}
