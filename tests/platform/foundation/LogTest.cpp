/*
 * Checks log output. formatLogLine builds "date time.milliseconds name[number:number] message" in
 * the local time zone and shows control characters as escapes. logf and NSLog format their
 * arguments and hand one line to the current sink, which LogCapture collects in the test. Without
 * a capture, lines go to standard error, and concurrent logging must still give whole lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Log.h"
#include "tests/support/LogCapture.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RegularExpression.h"

using namespace foundation;

namespace {

using CapturedLog = test::LogCapture;

// Anchored at the start of a line: the date, the time with three-digit milliseconds, this test
// binary's name and two bracketed numbers, then a space. Each test appends the message it expects.
const char* kLinePattern =
    "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} test_platform_foundation\\[\\d+:\\d+\\] ";

TEST(Log, LineFormatInLocalTime) {
  // Setting TZ and calling tzset makes the local time zone fixed, so the expected text does not
  // depend on the machine. TZ is unset again at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  const Date when = Date::fromTimeIntervalSince1970(1765318201.123);
  EXPECT_EQ(formatLogLine("hello", when, "quillmere", 1234, 5678),
            "2025-12-09 22:10:01.123 quillmere[1234:5678] hello");
  // A trailing newline in the message is dropped, not escaped.
  EXPECT_EQ(formatLogLine("two\n", when, "q", 1, 2), "2025-12-09 22:10:01.123 q[1:2] two");
  // 0.9996 seconds rounds to the nearest millisecond and carries into the seconds field, giving
  // 01.000 rather than 00.1000.
  EXPECT_EQ(formatLogLine("", Date::fromTimeIntervalSince1970(0.9996), "q", 1, 2),
            "1970-01-01 00:00:01.000 q[1:2] ");
  setenv("TZ", "XYZ-2", 1);  // a POSIX zone two hours east of UTC, no database needed
  tzset();
  // The same instant in a zone two hours east crosses midnight into the next day.
  EXPECT_EQ(formatLogLine("x", when, "q", 1, 2), "2025-12-10 00:10:01.123 q[1:2] x");
  unsetenv("TZ");
  tzset();
}

// Whatever a message carries (a name, an address, a server's words), it is one line: controls are
// shown escaped, so that nothing in it can start a line of its own or steer a terminal.
TEST(Log, ControlCharactersAreShownEscapedOnOneLine) {
  struct Case {
    const char* what;
    std::string message, written;
  };
  const Case cases[] = {
      {"line break", "Remote hostfile http://a/\n2026-01-01 00:00:00.000 q[1:2] forged",
       "Remote hostfile http://a/\\n2026-01-01 00:00:00.000 q[1:2] forged"},
      {"line ends", "a\r\nb\rc", "a\\r\\nb\\rc"},
      {"final line ends past the one dropped", "blank\n\n", "blank\\n"},
      {"tab", "name\there", "name\\there"},
      {"escape, NUL, DEL", std::string("\x1b[2J\0x\x7f", 7), "\\x1B[2J\\x00x\\x7F"},
      {"C1 controls", "next\u0085line\u009b", "next\\u{85}line\\u{9B}"},
      {"line and paragraph separators", "one\u2028two\u2029three", "one\\u{2028}two\\u{2029}three"},
      {"bytes that are not UTF-8", "\xff\xc3(", "\\xFF\\xC3("},
      {"text stays", "Gr\u00fc\u00dfe \u2013 \u6771\u4eac \\ \U0001F600 \u00a0",
       "Gr\u00fc\u00dfe \u2013 \u6771\u4eac \\ \U0001F600 \u00a0"},
  };
  // The time is fixed because only the message part after the prefix is compared.
  const Date when = Date::fromTimeIntervalSince1970(0);
  for (const auto& c : cases) {
    const std::string line = formatLogLine(c.message, when, "q", 1, 2);
    // find returns the first "] ", which ends the prefix, so a forged prefix inside the message is
    // kept as message text.
    EXPECT_EQ(line.substr(line.find("] ") + 2), c.written) << c.what;
  }
  CapturedLog log;
  // A newline that arrives through a %@ argument is escaped too, not only one in the format
  // string.
  logf("Remote hostfile %@: not a valid address.", std::string("http://a/\nforged"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(hasSuffix(log.lines()[0], "] Remote hostfile http://a/\\nforged: not a valid address."))
      << log.lines()[0];
}

TEST(Log, FormattedMessagesReachTheSink) {
  CapturedLog log;
  logf("%d items in %@", 3, std::string("group"));
  // NSLog reaches the same sink as logf.
  NSLog("Unexpected error: %d", -5);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  auto shape = RegularExpression::create(std::string(kLinePattern) + "3 items in group$");
  EXPECT_EQ(shape->numberOfMatches(lines[0]), 1u) << lines[0];
  EXPECT_TRUE(hasSuffix(lines[1], "] Unexpected error: -5"));
  // The first bracketed number must be this process's id.
  const std::string pid = "[" + std::to_string(getpid()) + ":";
  EXPECT_NE(lines[0].find(pid), std::string::npos);
}

TEST(Log, DefaultSinkIsStandardError) {
  // Standard error is pointed at a pipe for one log call. It is restored, and both write ends are
  // closed before reading; otherwise read would block, because an open write end means the pipe
  // never reports end of file.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  logMessage("to stderr");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  // Output to standard error ends with a newline.
  auto shape = RegularExpression::create(std::string(kLinePattern) + "to stderr\\n$");
  EXPECT_EQ(shape->numberOfMatches(output), 1u) << output;
}

TEST(Log, LinesStayWholeAcrossThreads) {
  CapturedLog log;
  std::vector<std::thread> threads;
  // 4 threads with 50 lines each must give exactly 200 lines, each matching the full pattern, so
  // no line is split or mixed with another.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logf("thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 200u);
  auto shape = RegularExpression::create(std::string(kLinePattern) + "thread \\d line \\d+$");
  for (const auto& line : lines) EXPECT_EQ(shape->numberOfMatches(line), 1u) << line;
}

}  // namespace
