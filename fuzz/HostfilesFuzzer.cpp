// libFuzzer target of the hostfile model: the compiler's block and merge, the syntax check and
// the IP validator with the editor's line spans. The input is a hosts file, then hostfile texts,
// separated by NUL bytes. Invariants:
// - the merge of a hosts file with a start marker and no stop marker after it gives nothing and
//   names that line; any other merge keeps every non-blank line outside the marked blocks byte for
//   byte and in order, with the byte-order mark, holds one start and one stop marker line, ends
//   in a line end, and merging its output again gives that output again;
// - the syntax check's scanner gives the verdict of the two patterns run by the regular-
//   expression engine (and of the validator, for compressed addresses), line by line;
// - every span of a line, and every invalid range the validator reports, lies inside its line
//   (inside the examined range, for the validator), and the validator's flags agree with its
//   verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/LineHighlighting.h"
#include "fuzz/FuzzSupport.h"
#include "hostfiles/Compiler.h"
#include "hostfiles/IP.h"
#include "hostfiles/SyntaxRules.h"
#include "platform/foundation/String.h"
#include "tests/hostfiles/SyntaxRulesReference.h"

namespace {

// Lines longer than this are left to the scanner alone: the reference engine's time grows with
// them, and the scanner's line logic does not.
constexpr std::size_t kReferenceLineLimit = 512;

void writeSeeds(fuzz::SeedWriter& seeds) {
  seeds.write("markers", std::string("127.0.0.1 localhost\n# QUILLMERE START\nold\n# QUILLMERE STOP\n::1 localhost\n") +
                             '\0' + "10.0.0.1 a\n0.0.0.0 ads.example" + '\0' + "fe80::1%lo0 link");
  seeds.write("line-endings", std::string("a\r\nb\r# QUILLMERE START\r\n\r") + '\0' + "x\r" + '\0' + "y\r\n");
  seeds.write("unclosed", std::string("keep\n# QUILLMERE START\nlost\n") + '\0' + "2001:db8:0:0:0:0:0:1 six");
  seeds.write("encodings", std::string("\xEF\xBB\xBF# QUILLMERE START \r\nold\r\n# QUILLMERE STOP\t\r\ncaf\xE9\n") + '\0' +
                               "p\r# QUILLMERE STOP\rq");
  seeds.write("returns-only", std::string("a\rb\r# QUILLMERE START\rold\r# QUILLMERE STOP\rc") + '\0' + "x\ny");
  seeds.write("utf-16", std::string("\xFF\xFE" "a\0\r\0\n\0#\0 \0", 12) + '\0' + "z");
  seeds.write("addresses",
              "256.1.1.1 bad-part\n1.2.3.4#comment\n::ffff:1.2.3.4 mapped\n1:2:3:4:5:6:7:8:9 nine\n"
              "\t 10.0.0.1\tName.Upper host-\n2001:db8::zz:1 one-bad\n\xd9\xa1.2.3.4 arabic\n");
}

// The lines of a hosts file (without its byte-order mark) as the merge is to see them, each with
// its line end: they end in line feeds, or in carriage returns in a file without line feeds that
// has one before its end. Written plainly, apart from the merge, to check it.
struct ReferenceLines {
  explicit ReferenceLines(std::string_view text) {
    const std::size_t firstReturn = text.find('\r');
    byLineFeeds = text.find('\n') != text.npos || firstReturn == text.npos || firstReturn + 1 == text.size();
    const char separator = byLineFeeds ? '\n' : '\r';
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find(separator, start), text.size() - 1) + 1;
      lines.push_back(text.substr(start, end - start));
      start = end;
    }
  }
  // The line without its line end.
  std::string_view content(std::string_view line) const {
    if (!line.empty() && line.back() == (byLineFeeds ? '\n' : '\r')) line.remove_suffix(1);
    if (byLineFeeds && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  bool is(std::string_view line, std::string_view marker) const {
    std::string_view text = content(line);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text == marker;
  }

  bool byLineFeeds = true;
  std::vector<std::string_view> lines;
};

void checkMerge(std::string_view hosts, const std::vector<std::optional<std::string>>& texts) {
  const std::string block = Compiler::compileBlock(texts);
  std::size_t unterminatedLine = 0;
  const auto once = Compiler::mergeBlock(hosts, block, &unterminatedLine);
  if (once) fuzz::check(Compiler::mergeBlock(*once, block) == once, "merging the output again changes nothing");
  const bool utf16 = hosts.starts_with("\xFF\xFE") || hosts.starts_with("\xFE\xFF");
  if (utf16) {
    fuzz::check(!once || once->starts_with(hosts.substr(0, 2)), "a UTF-16 file keeps its byte-order mark");
    return;
  }
  const std::string_view mark = hosts.starts_with("\xEF\xBB\xBF") ? hosts.substr(0, 3) : std::string_view();
  const ReferenceLines in(hosts.substr(mark.size()));
  // The user's lines, and the line of a start marker left open.
  std::vector<std::string_view> kept;
  std::size_t openStart = 0;
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    const std::string_view line = in.lines[i];
    if (openStart != 0) {
      if (in.is(line, Compiler::kStopMarker)) openStart = 0;
    } else if (in.is(line, Compiler::kStartMarker)) {
      openStart = i + 1;
    } else if (!in.content(line).empty()) {
      kept.push_back(line);
    }
  }
  fuzz::check(once.has_value() == (openStart == 0), "only a start marker left open stops the merge");
  if (!once) {
    fuzz::check(unterminatedLine == openStart, "the line of the start marker left open is told");
    return;
  }
  fuzz::check(once->starts_with(mark), "the byte-order mark is kept");
  fuzz::check(!once->empty() && (once->back() == '\n' || once->back() == '\r'), "the merged text ends in a line end");
  // The output but for the block (its first line, blank, up to its stop marker) is the user's
  // lines as they came, but that a last line without its line end, or with a carriage return
  // whose line feed is missing, has one now.
  const ReferenceLines out(std::string_view(*once).substr(mark.size()));
  std::vector<std::string_view> outside;
  std::size_t starts = 0;
  for (std::size_t i = 0; i < out.lines.size(); ++i) {
    if (!out.is(out.lines[i], Compiler::kStartMarker)) {
      outside.push_back(out.lines[i]);
      continue;
    }
    ++starts;
    fuzz::check(!outside.empty() && out.content(outside.back()).empty(), "the block begins with a blank line");
    if (!outside.empty()) outside.pop_back();
    while (i + 1 < out.lines.size() && !out.is(out.lines[i], Compiler::kStopMarker)) ++i;
  }
  fuzz::check(starts == 1, "the merged text holds one block");
  // Left first, blank, where the line after it begins with the bytes of a byte-order mark.
  const auto beginsLikeAMark = [](std::string_view line) {
    return line.starts_with("\xEF\xBB\xBF") || line.starts_with("\xFF\xFE") || line.starts_with("\xFE\xFF");
  };
  if (mark.empty() && !kept.empty() && outside.size() == kept.size() + 1 && beginsLikeAMark(kept.front()) &&
      out.content(outside.front()).empty()) {
    outside.erase(outside.begin());
  }
  fuzz::check(outside.size() == kept.size(), "every line of the user's comes out, and no other");
  for (std::size_t i = 0; i < std::min(outside.size(), kept.size()); ++i) {
    const bool last = i + 1 == kept.size();
    fuzz::check(outside[i] == kept[i] || (last && outside[i].starts_with(kept[i]) &&
                                          out.content(outside[i]) == in.content(kept[i])),
                "every line of the user's comes out byte for byte and in order");
  }
}

void checkSyntax(std::string_view text) {
  bool allValid = true;
  for (const auto& line : foundation::componentsSeparatedByString(text, "\n")) {
    const bool verdict = SyntaxRules::isValidLine(line);
    if (line.size() <= kReferenceLineLimit) {
      fuzz::check(verdict == syntax_reference::lineVerdict(line), "the syntax scanner agrees with the patterns on a line");
    }
    allValid = allValid && verdict;
  }
  fuzz::check(SyntaxRules::isValidSyntax(text) == allValid, "the text's verdict is its lines' verdict");
}

void checkValidator(const std::u16string& line, foundation::Range range) {
  IP ip{line};
  ip.setRange(range);
  const foundation::Range examined{range.location, std::min(range.length, line.size() - range.location)};
  const foundation::Range invalid = ip.invalidRange();
  fuzz::check(invalid.location <= examined.length && invalid.length <= examined.length - invalid.location,
              "the invalid range lies inside the examined range");
  fuzz::check(!(ip.isVersion4() && ip.isVersion6()), "an address is not both versions");
  fuzz::check(!ip.isVersion4() || ip.isValid(), "a version-4 address is valid");
  // The empty range is the one whose "whole range" verdict is empty too, so it counts as valid.
  fuzz::check(!ip.isValid() || ip.isVersion4() || ip.isVersion6() || examined.length == 0,
              "a valid address has a version");
}

void checkLine(std::string_view line8) {
  const std::u16string line = foundation::utf16(line8);
  for (const auto& span : app::spansForLine(line)) {
    fuzz::check(span.length > 0, "a span is not empty");
    fuzz::check(span.location < line.size() && span.length <= line.size() - span.location,
                "a span lies inside its line");
  }
  checkValidator(line, {0, line.size()});
  if (line.size() > 1) checkValidator(line, {1, line.size() - 1});
  const std::size_t blank = line.find_first_of(u" \t");
  if (blank != std::u16string::npos) checkValidator(line, {0, blank});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initialize(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::split(fuzz::text(data, size), '\0', 6);
  std::vector<std::optional<std::string>> texts;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    // An empty piece stands for a hostfile without contents, which adds no line.
    texts.push_back(pieces[i].empty() ? std::nullopt : std::optional<std::string>(pieces[i]));
  }
  checkMerge(pieces[0], texts);
  checkSyntax(pieces[0]);
  for (const auto& line : foundation::componentsSeparatedByString(pieces[0], "\n")) checkLine(line);
  return 0;
}
