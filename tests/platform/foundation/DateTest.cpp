/*
 * Tests Date parsing of extended ISO 8601 text with a zone, the refusal of text that is malformed
 * or names an impossible time, and output in the basic UTC form. Parsed results are compared as
 * seconds since the reference date, within the few units in the last place that EXPECT_DOUBLE_EQ
 * allows.
 */
#include "platform/foundation/Date.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using foundation::Date;

// Seconds since 2001 as Python 3.11's datetime.fromisoformat reads each text (with "Z" as
// "+00:00"); nothing where it refuses the text as a date that does not exist.
TEST(DateTest, ISO8601TextReadsAsAnIndependentReaderReadsIt) {
  // The refused rows cover a century year that is not a leap year, a day past the month's end,
  // second 60, hour 24, minute 60 and an offset of 24 hours. A year divisible by 400 keeps its
  // leap day. The two offset rows with a fraction name the same instant, so they give the same
  // value.
  const struct {
    const char* text;
    std::optional<double> sinceReferenceDate;
  } cases[] = {
      {"2020-02-29T12:00:00Z", 604670400.0},
      {"2000-02-29T00:00:00Z", -26524800.0},
      {"2020-02-30T00:00:00Z", std::nullopt},
      {"2021-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2021-04-31T00:00:00Z", std::nullopt},
      {"2016-12-31T23:59:60Z", std::nullopt},
      {"2021-12-31T24:00:00Z", std::nullopt},
      {"2021-06-15T12:60:00Z", std::nullopt},
      {"2021-06-15T12:00:00+24:00", std::nullopt},
      {"2004-11-29T23:33:09.125+02:00", 123456789.125},
      {"2004-11-29T21:33:09.125+0000", 123456789.125},
      {"1969-12-31T23:59:59.999999Z", -978307200.000001},
      {"0001-01-01T00:00:00Z", -63113904000.0},
      {"1500-03-01T00:00:00-05:30", -15804959400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Date> date = Date::fromISO8601(c.text);
    // ASSERT ends the whole test at the first row where acceptance differs, so the value below is
    // read only when both sides hold one.
    ASSERT_EQ(date.has_value(), c.sinceReferenceDate.has_value());
    if (date) {
      EXPECT_DOUBLE_EQ(date->timeIntervalSinceReferenceDate(), *c.sinceReferenceDate);
    }
  }
}

TEST(DateTest, ISO8601TextOfAnotherShapeIsRefused) {
  // Shape errors: an empty or wordy text, month 13, a leading space, a signed year, a space in
  // place of T, no zone, a fraction with no digits, trailing text, a one-digit offset hour and a
  // one-digit month.
  for (const char* text : {"", "yesterday", "2004-13-29T23:33:09Z", " 2004-11-29T23:33:09Z", "+004-11-29T23:33:09Z",
                           "2004-11-29 23:33:09Z", "2004-11-29T23:33:09", "2004-11-29T23:33:09.Z",
                           "2004-11-29T23:33:09Zjunk", "2004-11-29T23:33:09+2:00", "2004-1-29T23:33:09Z"}) {
    EXPECT_FALSE(Date::fromISO8601(text)) << text;
  }
}

TEST(DateTest, BasicISO8601TextIsUTCToTheSecond) {
  // The basic form drops the fraction toward the earlier second. .999 keeps its own second, and
  // half a second before the epoch prints the second before it.
  EXPECT_EQ(Date::fromTimeIntervalSinceReferenceDate(123456789.999).iso8601Basic(), "20041129T213309Z");
  EXPECT_EQ(Date::fromTimeIntervalSince1970(-0.5).iso8601Basic(), "19691231T235959Z");
}

}  // namespace
