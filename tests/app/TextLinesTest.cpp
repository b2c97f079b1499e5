// The editor's document without a widget: the text with its line starts, UTF-8 positions, and
// the undo history.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/TextEditHistory.h"
#include "app/TextLines.h"
#include "app/UTF8Text.h"

namespace {

using app::TextLines;

// The lines of `text` as a reader splits them: at each "\n", a "\r" before it not included.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    std::string line = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
    if (feed != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (feed == std::string::npos) return lines;
    start = feed + 1;
  }
}

std::vector<std::string> linesOf(const TextLines& lines) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < lines.lineCount(); ++i) result.emplace_back(lines.content(i));
  return result;
}

TEST(TextLinesTest, EditsKeepTheLineStartsOfTheWholeText) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t position, length;
    std::string inserted;
    std::string expected;
    TextLines::Change change;
  };
  const Case cases[] = {
      {"a character inside a line", "ab\ncd\nef", 4, 0, "x", "ab\ncxd\nef", {1, 0, 0}},
      {"a line break splits a line", "ab\ncd\nef", 4, 0, "\n", "ab\nc\nd\nef", {1, 0, 1}},
      {"removing a line break joins two", "ab\ncd\nef", 2, 1, "", "abcd\nef", {0, 1, 0}},
      {"a stretch over three line ends", "ab\ncd\nef\ngh", 1, 8, "Z", "aZgh", {0, 3, 0}},
      {"pasting lines at the end", "ab", 2, 0, "\nc\nd\n", "ab\nc\nd\n", {0, 0, 3}},
      {"at the very start", "ab\ncd", 0, 0, "#", "#ab\ncd", {0, 0, 0}},
      {"a CR LF pair as a whole", "ab\r\ncd", 2, 2, "", "abcd", {0, 1, 0}},
      {"everything", "ab\ncd\n", 0, 6, "", "", {0, 2, 0}},
  };
  for (const Case& c : cases) {
    TextLines lines;
    lines.assign(c.text);
    const TextLines::Change change = lines.replace(c.position, c.length, c.inserted);
    EXPECT_EQ(lines.text(), c.expected) << c.what;
    EXPECT_EQ(linesOf(lines), splitLines(c.expected)) << c.what;
    EXPECT_EQ(change.first, c.change.first) << c.what;
    EXPECT_EQ(change.removedLines, c.change.removedLines) << c.what;
    EXPECT_EQ(change.insertedLines, c.change.insertedLines) << c.what;
  }
}

TEST(TextLinesTest, LinesEndBeforeTheirCarriageReturnAndPositionsFindTheirLine) {
  TextLines lines;
  lines.assign("127.0.0.1 a\r\n\r\n::1 b");
  ASSERT_EQ(lines.lineCount(), 3u);
  EXPECT_EQ(lines.content(0), "127.0.0.1 a");
  EXPECT_EQ(lines.content(1), "");
  EXPECT_EQ(lines.content(2), "::1 b");
  EXPECT_EQ(lines.contentEnd(0), 11u);
  EXPECT_EQ(lines.lineOf(0), 0u);
  EXPECT_EQ(lines.lineOf(11), 0u);  // at the content end
  EXPECT_EQ(lines.lineOf(13), 1u);
  EXPECT_EQ(lines.lineOf(lines.size()), 2u);
  EXPECT_EQ(lines.widestLineBytes(), 11u);

  TextLines empty;
  EXPECT_EQ(empty.lineCount(), 1u);
  EXPECT_EQ(empty.content(0), "");
}

TEST(TextLinesTest, StepsOverWholeCharactersAndLineEnds) {
  TextLines lines;
  lines.assign("a\xc3\xa9\xf0\x9f\x98\x80\r\nb");  // a, é, an emoji, CR LF, b
  EXPECT_EQ(lines.nextPosition(0), 1u);
  EXPECT_EQ(lines.nextPosition(1), 3u);
  EXPECT_EQ(lines.nextPosition(3), 7u);
  EXPECT_EQ(lines.nextPosition(7), 9u);  // the CR LF pair is one step
  EXPECT_EQ(lines.previousPosition(9), 7u);
  EXPECT_EQ(lines.previousPosition(7), 3u);
  EXPECT_EQ(lines.previousPosition(3), 1u);
  EXPECT_EQ(lines.previousPosition(0), 0u);
  EXPECT_EQ(lines.nextPosition(lines.size()), lines.size());
}

TEST(TextLinesTest, MalformedBytesAreRepairedWellFormedOnesKept) {
  TextLines lines;
  lines.assign("ok \xff\xfe end");
  EXPECT_TRUE(app::isWellFormedUTF8(lines.text()));
  EXPECT_NE(lines.text().find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
  EXPECT_EQ(lines.text().substr(0, 3), "ok ");
  lines.assign(std::string("nul\0inside", 10));
  EXPECT_EQ(lines.size(), 10u);
}

TEST(TextLinesTest, ASharedTextIsReadInPlaceUntilTheFirstEditCopiesIt) {
  const auto record = std::make_shared<const std::string>("0.0.0.0 a\n0.0.0.0 b\n");
  TextLines lines;
  lines.share(record);
  EXPECT_EQ(lines.text().data(), record->data());  // no copy
  EXPECT_EQ(linesOf(lines), splitLines(*record));

  // The edit inserts a stretch of the shared text itself, which must outlive the copy.
  const std::string_view second = std::string_view(lines.text()).substr(10, 9);
  const TextLines::Change change = lines.replace(0, 0, second);
  EXPECT_EQ(lines.text(), "0.0.0.0 b0.0.0.0 a\n0.0.0.0 b\n");
  EXPECT_EQ(change.first, 0u);
  EXPECT_EQ(*record, "0.0.0.0 a\n0.0.0.0 b\n");  // the record's text is left as it was
  EXPECT_NE(lines.text().data(), record->data());

  // A malformed text is repaired into a copy of its own; none gives the empty document.
  const auto malformed = std::make_shared<const std::string>("ok \xff end");
  lines.share(malformed);
  EXPECT_TRUE(app::isWellFormedUTF8(lines.text()));
  EXPECT_EQ(*malformed, "ok \xff end");
  lines.share(nullptr);
  EXPECT_EQ(lines.text(), "");
  EXPECT_EQ(lines.lineCount(), 1u);
}

TEST(UTF8TextTest, WellFormedMeansTheStandardsTable) {
  struct Case {
    std::string bytes;
    bool wellFormed;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII, longer than eight bytes", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\xc0\xaf", false},            // overlong "/"
      {"\xe0\x80\xaf", false},        // overlong
      {"\xed\xa0\x80", false},        // a surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"abc\xe2\x82", false},         // cut off
      {"\x80", false},                // a stray continuation
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(app::isWellFormedUTF8(c.bytes), c.wellFormed) << c.bytes;
}

TEST(UTF8TextTest, UTF16IndexesAndCharactersMapToByteOffsets) {
  const std::string line = "a\xc3\xa9\xf0\x9f\x98\x80z";  // a é 😀 z: 1+1+2+1 units, 4 characters
  EXPECT_EQ(app::utf16Length(line), 5u);
  EXPECT_EQ(app::byteOffsetOfUTF16(line, 0), 0u);
  EXPECT_EQ(app::byteOffsetOfUTF16(line, 2), 3u);
  EXPECT_EQ(app::byteOffsetOfUTF16(line, 3), 3u);  // inside the pair: its start
  EXPECT_EQ(app::byteOffsetOfUTF16(line, 4), 7u);
  EXPECT_EQ(app::byteOffsetOfUTF16(line, 99), line.size());

  EXPECT_EQ(app::codePointLength(line), 4u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(line, 1), 1u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(line, 2), 3u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(line, 3), 7u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(line, 4), line.size());
  EXPECT_EQ(app::byteOffsetOfCodePoint(line, 99), line.size());

  // Past a long run of ASCII, which is counted eight bytes at a time.
  const std::string ascii(21, 'x');
  const std::string mixed = ascii + "\xe4\xb8\xad" + ascii + "\xf0\x9f\x98\x80" + "!";
  EXPECT_EQ(app::codePointLength(mixed), 45u);
  EXPECT_EQ(app::utf16Length(mixed), 46u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(mixed, 20), 20u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(mixed, 22), 24u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(mixed, 43), 45u);
  EXPECT_EQ(app::byteOffsetOfCodePoint(mixed, 44), 49u);
  EXPECT_EQ(app::byteOffsetOfUTF16(mixed, 44), 45u);
  EXPECT_EQ(app::byteOffsetOfUTF16(mixed, 45), 49u);
}

using Step = app::TextEditHistory::Step;

// A step of one edit, the cursor after it at `after`.
Step stepOf(std::size_t position, std::string removed, std::string inserted, std::size_t after) {
  return Step{{{position, std::move(removed), std::move(inserted)}}, 0, 0, after, after};
}

std::string described(const Step& step) {
  std::string text;
  for (const auto& edit : step.edits) text += edit.removed + "|" + edit.inserted + ";";
  return text;
}

TEST(TextEditHistoryTest, TypingMergesLineBreaksAndMovesSplit) {
  app::TextEditHistory history;
  history.record(stepOf(0, "", "a", 1), true);
  history.record(stepOf(1, "", "b", 2), true);
  history.record(stepOf(2, "", "\n", 3), true);  // a line break starts a step of its own
  history.record(stepOf(3, "", "c", 4), true);
  history.breakTyping();
  history.record(stepOf(4, "", "d", 5), true);
  history.record(stepOf(0, "ab", "", 0), false);
  history.record(stepOf(0, "\nc", "x", 1), true);  // typing over a selection ...
  history.record(stepOf(1, "", "y", 2), true);     // ... is continued by the next key

  std::vector<std::string> undone;
  std::vector<std::size_t> cursors;
  while (const Step* step = history.undo()) {
    undone.push_back(described(*step));
    cursors.push_back(step->cursorAfter);
  }
  EXPECT_EQ(undone, (std::vector<std::string>{"\nc|xy;", "ab|;", "|d;", "|c;", "|\n;", "|ab;"}));
  EXPECT_EQ(cursors, (std::vector<std::size_t>{2, 0, 5, 4, 3, 2})) << "a merged step ends where its last key did";
  ASSERT_TRUE(history.redo());
  history.record(stepOf(0, "", "x", 1), true);  // a new edit drops what could be redone
  EXPECT_FALSE(history.canRedo());
}

TEST(TextEditHistoryTest, OldStepsGoFirstOnceTheLimitIsReached) {
  app::TextEditHistory history(10);
  history.record(stepOf(0, "", "12345", 5), false);
  history.record(stepOf(5, "", "6789", 9), false);
  EXPECT_EQ(history.bytes(), 9u);
  history.record(stepOf(9, "", "abc", 12), false);  // 12 bytes: the oldest goes
  EXPECT_EQ(history.bytes(), 7u);
  std::vector<std::string> undone;
  while (const Step* step = history.undo()) undone.push_back(step->edits.front().inserted);
  EXPECT_EQ(undone, (std::vector<std::string>{"abc", "6789"}));
  // A step of several edits counts them all, and is never merged with typing.
  history.clear();
  history.record(Step{{{0, "ab", ""}, {3, "", "ab"}}, 0, 0, 5, 3}, false);
  EXPECT_EQ(history.bytes(), 4u);
  history.record(stepOf(5, "", "z", 6), true);
  EXPECT_EQ(described(*history.undo()), "|z;");
  EXPECT_EQ(described(*history.undo()), "ab|;|ab;");
  // The newest step stays however large it is.
  history.record(stepOf(0, std::string(100, 'x'), "", 0), false);
  EXPECT_TRUE(history.canUndo());
}

}  // namespace
