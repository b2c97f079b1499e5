/*
 * Checks the foundation Base64 encoder and decoder against known plain and encoded pairs, a round
 * trip of all 256 byte values, and a table that sets strict decoding against the mode that skips
 * unknown characters. Encoding returns a string. Decoding returns an optional byte buffer, and
 * nullopt means the text was refused.
 */
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using foundation::Base64DecodingOptions;

// Copies a string's characters into a byte buffer one byte each, so expected decodings can be
// written as text.
foundation::Data bytes(const std::string& text) { return foundation::Data(text.begin(), text.end()); }

TEST(Base64, RfcVectorsRoundTrip) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  // Each pair is checked three ways: encoding from a string, encoding from bytes, and decoding
  // back. The empty pair shows that empty input encodes to an empty string and decodes to an empty
  // buffer, not to nullopt.
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(foundation::base64EncodedString(plain), encoded);
    EXPECT_EQ(foundation::base64EncodedString(bytes(plain)), encoded);
    EXPECT_EQ(foundation::dataFromBase64(encoded), bytes(plain)) << encoded;
  }
  // Each byte value from 0 to 255 appears once. 256 bytes are 85 whole groups of three plus one
  // byte, so the text ends in two padding signs.
  foundation::Data all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = foundation::base64EncodedString(all);
  // However long the output is, the encoder must insert no line breaks.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(foundation::dataFromBase64(text), all);
}

TEST(Base64, StrictDecodingRefusesWhatLenientDecodingSkips) {
  struct Case {
    const char* text;
    std::optional<std::string> strict;
    std::optional<std::string> lenient;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", std::nullopt, "foobar"},
      {"Zm9v\r\nYmFy\r\n", std::nullopt, "foobar"},
      {" Zg== ", std::nullopt, "f"},
      {"Zm9v*YmFy", std::nullopt, "foobar"},
      {"Zm9vYg=", std::nullopt, std::nullopt},   // not whole groups of four
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zg=a", std::nullopt, std::nullopt},      // padding inside the text
      {"Zm=9", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"\n", std::nullopt, ""},
  };
  // The rows show that the lenient mode drops line breaks, spaces and other unknown characters
  // such as '*'. It still refuses padding in the wrong place and a length that is not whole groups
  // of four. A text made only of skipped characters decodes to empty bytes.
  for (const Case& c : cases) {
    const auto strict = foundation::dataFromBase64(c.text);
    const auto lenient = foundation::dataFromBase64(c.text, Base64DecodingOptions::IgnoreUnknownCharacters);
    EXPECT_EQ(strict, c.strict ? std::optional(bytes(*c.strict)) : std::nullopt) << c.text;
    EXPECT_EQ(lenient, c.lenient ? std::optional(bytes(*c.lenient)) : std::nullopt) << c.text;
  }
}

}  // namespace
