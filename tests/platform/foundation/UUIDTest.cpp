/*
 * Checks the UUID type from the outside. Random values must print as 36-character upper-case
 * version 4 text. Text must parse to sixteen bytes and print back in upper case. Name-based values
 * must be fixed version 5 results of a namespace and a name, and malformed text must give an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/foundation/RegularExpression.h"
#include "platform/foundation/UUID.h"

using foundation::UUID;

namespace {

TEST(UUID, RandomTextIsUpperCaseVersion4) {
  // The pattern fixes the version digit at 4 and the variant digit at 8, 9, A or B, and allows
  // only upper-case hex.
  auto shape = foundation::RegularExpression::create(
      "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  ASSERT_NE(shape, nullptr);
  // A set catches repeats: one duplicate among the 1000 strings would leave it smaller than 1000.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = UUID().UUIDString();
    ASSERT_EQ(shape->numberOfMatches(text), 1u) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, ParsesAndWritesBack) {
  // Lower-case digits and a mixed-case last group are accepted, yet the text written back is upper
  // case.
  const auto parsed = UUID::fromString("00112233-4455-6677-8899-aabbccddeeFF");
  ASSERT_TRUE(parsed.has_value());
  const UUID::Bytes expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(parsed->bytes(), expected);
  EXPECT_EQ(parsed->UUIDString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
  const UUID random;
  // A round trip through text must give an equal UUID, so parsing and writing lose no bits.
  EXPECT_EQ(UUID::fromString(random.UUIDString()), random);
}

// Version 5: the same namespace and name give the same UUID, which RFC 4122's own example fixes;
// the name is taken as bytes, whatever they are.
TEST(UUID, NameBasedIsVersion5AndStable) {
  const UUID dns = *UUID::fromString("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  const UUID other = *UUID::fromString("00112233-4455-6677-8899-AABBCCDDEEFF");
  struct Case {
    UUID nameSpace;
    std::string name;
    const char* expected;
  };
  const Case cases[] = {
      {dns, "www.example.com", "2ED6657D-E927-568B-95E1-2665A8AEA6A2"},
      {other, std::string("Caf\xe9\nx"), "F14FDE65-6E66-53FE-87AF-0BC1E3DB42D8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UUID::nameBased(c.nameSpace, c.name).UUIDString(), c.expected);
    // Computing the value twice shows that no random input reaches the name-based path.
    EXPECT_EQ(UUID::nameBased(c.nameSpace, c.name), UUID::nameBased(c.nameSpace, c.name));
  }
  EXPECT_NE(UUID::nameBased(dns, "www.example.com"), UUID::nameBased(other, "www.example.com"));
  EXPECT_NE(UUID::nameBased(dns, "www.example.com"), UUID::nameBased(dns, "www.example.org"));
}

TEST(UUID, RejectsMalformedText) {
  // Length alone is not enough: the last entry has 36 characters and is still refused.
  for (const char* text : {
           "",
           "00112233-4455-6677-8899-AABBCCDDEEF",     // 35 characters
           "00112233-4455-6677-8899-AABBCCDDEEFF0",   // 37 characters
           "0011223344556677-8899-AABBCCDDEEFF-00",   // hyphens misplaced
           "00112233-4455-6677-8899+AABBCCDDEEFF",    // wrong separator
           "0011223G-4455-6677-8899-AABBCCDDEEFF",    // not hexadecimal
           "{00112233-4455-6677-8899-AABBCCDDEE}",    // braces
           "not a uuid at all, but 36 chars long",
       }) {
    EXPECT_FALSE(UUID::fromString(text).has_value()) << text;
  }
}

}  // namespace
