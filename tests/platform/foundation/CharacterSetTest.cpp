/*
 * Tests CharacterSet membership for the predefined sets, for sets built from a string or a range,
 * and for inversion and union, one code point at a time. A second test asks the 16-bit query about
 * a lone surrogate unit. A third checks that a set derived from a local that has been destroyed
 * still answers correctly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/foundation/CharacterSet.h"

using foundation::CharacterSet;

namespace {

TEST(CharacterSet, Membership) {
  struct Case {
    const char* set;
    CharacterSet characters;
    char32_t c;
    bool member;
  };
  // The sets are built once and copied into each row, so the table relies on CharacterSet being
  // copyable.
  const auto digits = CharacterSet::decimalDigit();
  const auto space = CharacterSet::whitespace();
  const auto spaceNL = CharacterSet::whitespaceAndNewline();
  const auto nl = CharacterSet::newline();
  const auto blank = CharacterSet::whitespaceNewlineAndIgnorable();
  const auto letters = CharacterSet::letters();
  const auto alnum = CharacterSet::alphanumeric();
  // The string holds a two-byte and a four-byte UTF-8 character besides two ASCII ones, so
  // membership of the last two shows the string is read by code point, not by byte.
  const auto custom = CharacterSet::withCharactersInString(".:\u00E9\U0001F600");
  // Each row pairs a label, a set, one code point and the expected answer. Decimal digits include
  // other scripts and the mathematical digits above U+FFFF, but not superscripts or numerals. The
  // empty set holds nothing. 0x110000 is one past the last code point, and even the inverted digit
  // set, which holds nearly everything, must refuse it.
  const std::vector<Case> cases = {
      {"digit", digits, U'7', true},
      {"digit", digits, U'a', false},
      {"digit", digits, U'\u0663', true},   // Arabic-Indic three
      {"digit", digits, U'\uFF15', true},   // fullwidth five
      {"digit", digits, U'\u00B2', false},  // superscript two is not a decimal digit
      {"digit", digits, U'\u2163', false},  // Roman numeral four
      {"digit", digits, U'\U0001D7D8', true},  // mathematical double-struck zero
      {"space", space, U' ', true},
      {"space", space, U'\t', true},
      {"space", space, U'\n', false},
      {"space", space, U'\u00A0', true},
      {"space", space, U'\u3000', true},
      {"space+nl", spaceNL, U'\n', true},
      {"space+nl", spaceNL, U'\r', true},
      {"space+nl", spaceNL, U'\v', true},
      {"space+nl", spaceNL, U'\u0085', true},
      {"space+nl", spaceNL, U'\u2028', true},
      {"space+nl", spaceNL, U'x', false},
      {"space+nl", spaceNL, U'\u200B', false},  // zero-width space is a format character
      {"newline", nl, U'\n', true},
      {"newline", nl, U'\u2029', true},
      {"newline", nl, U' ', false},
      {"blank", blank, U'\r', true},
      {"blank", blank, U'\u00A0', true},   // no-break space
      {"blank", blank, U'\u2029', true},
      {"blank", blank, U'\uFEFF', true},   // byte order mark
      {"blank", blank, U'\u200B', true},   // zero-width space
      {"blank", blank, U'\u2060', true},   // word joiner
      {"blank", blank, U'\u00AD', true},   // soft hyphen
      {"blank", blank, U'x', false},
      {"blank", blank, U'\u0000', false},
      {"blank", blank, U'\u0600', false},  // a format character that is shown
      {"letters", letters, U'a', true},
      {"letters", letters, U'\u0301', true},
      {"letters", letters, U'1', false},
      {"alnum", alnum, U'1', true},
      {"alnum", alnum, U'\u00B2', true},
      {"alnum", alnum, U'_', false},
      {"custom", custom, U'.', true},
      {"custom", custom, U'\u00E9', true},
      {"custom", custom, U'\U0001F600', true},
      {"custom", custom, U'e', false},
      {"range", CharacterSet::withRange(U'a', U'f'), U'f', true},
      {"range", CharacterSet::withRange(U'a', U'f'), U'g', false},
      {"inverted", digits.inverted(), U'a', true},
      {"inverted", digits.inverted(), U'5', false},
      {"union", digits.unionWith(custom), U'.', true},
      {"union", digits.unionWith(custom), U'9', true},
      {"empty", CharacterSet(), U'a', false},
      {"beyond Unicode", digits.inverted(), static_cast<char32_t>(0x110000), false},
  };
  // On failure the message prints the row's label and the code point as U+ followed by its
  // hexadecimal value.
  for (const auto& c : cases) {
    EXPECT_EQ(c.characters.longCharacterIsMember(c.c), c.member)
        << c.set << " U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(CharacterSet, UnitMembershipTreatsSurrogatesAsCodePoints) {
  const auto digits = CharacterSet::decimalDigit();
  EXPECT_TRUE(digits.characterIsMember(u'5'));
  EXPECT_TRUE(digits.characterIsMember(u'\u0663'));
  // 0xD835 is the lead unit of a digit that lies above U+FFFF. The 16-bit query treats the lone
  // unit as a code point of its own, which is no digit. So the digit set says no and its inverse
  // says yes.
  EXPECT_FALSE(digits.characterIsMember(static_cast<char16_t>(0xD835)));  // lead of U+1D7D8
  EXPECT_TRUE(digits.inverted().characterIsMember(static_cast<char16_t>(0xD835)));
}

// copy is assigned an inverted set made from a local that is destroyed at the closing brace. The
// checks after the brace show the copy keeps its content.
TEST(CharacterSet, CopiesShareAndStayValid) {
  CharacterSet copy;
  {
    const auto custom = CharacterSet::withCharactersInString("#");
    copy = custom.inverted();
  }
  EXPECT_FALSE(copy.contains(U'#'));
  EXPECT_TRUE(copy.contains(U'x'));
}

}  // namespace
