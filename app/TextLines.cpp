/*
 * Keeps the document's text and, in `starts_`, the offset where each line starts, with
 * `starts_[0]` always 0. `assign` and `share` store a new text and rebuild the whole index through
 * `indexAll` and `indexFrom`. `replace` patches the index around the edit instead of scanning
 * again. `widest_` only grows, both while indexing and in `replace`. The cursor steps move over a
 * whole UTF-8 sequence or a whole "\r\n" pair.
 */
#include "app/TextLines.h"

#include <algorithm>
#include <cstring>

#include "app/UTF8Text.h"
#include "platform/foundation/String.h"

namespace app {

TextLines::TextLines() : starts_{0} {}

void TextLines::assign(std::string text) {
  // Round-tripping through UTF-16 replaces every malformed sequence; only a malformed text pays.
  if (!isWellFormedUTF8(text)) text = foundation::utf8(foundation::utf16(text));
  // Without this reset, text() would keep returning the old shared string instead of `own_`.
  shared_.reset();
  own_ = std::move(text);
  indexAll();
}

void TextLines::share(std::shared_ptr<const std::string> text) {
  // A null text becomes the empty text. A malformed one goes through assign, which copies and
  // repairs it, so it is never shared.
  if (!text || !isWellFormedUTF8(*text)) {
    assign(text ? *text : std::string());
    return;
  }
  // Assigning a fresh string releases the memory of the previous own copy.
  own_ = std::string();
  shared_ = std::move(text);
  indexAll();
}

void TextLines::indexAll() {
  starts_.assign(1, 0);
  widest_ = 0;
  indexFrom(0);
}

// Rebuilds the line starts after the start of `line` (which must be right) to the end.
void TextLines::indexFrom(std::size_t line) {
  starts_.resize(line + 1);
  std::size_t from = starts_[line];
  const std::string& text = this->text();
  const char* data = text.data();
  while (true) {
    const void* feed = std::memchr(data + from, '\n', text.size() - from);
    const std::size_t end = feed ? static_cast<const char*>(feed) - data : text.size();
    // A carriage return is left out of the width only right before a line feed: for "ab\r\n", end
    // is 3 and the width is 2.
    const bool returnBefore = feed && end > from && data[end - 1] == '\r';
    widest_ = std::max(widest_, end - from - (returnBefore ? 1 : 0));
    if (!feed) return;
    from = end + 1;
    starts_.push_back(from);
  }
}

std::size_t TextLines::contentEnd(std::size_t line) const {
  const std::string& text = this->text();
  // The last line has no line feed, so its content runs to the end of the text.
  if (line + 1 >= starts_.size()) return text.size();
  std::size_t end = starts_[line + 1] - 1;  // the line feed
  if (end > starts_[line] && text[end - 1] == '\r') --end;
  return end;
}

std::string_view TextLines::content(std::size_t line) const {
  const std::size_t start = starts_[line];
  return std::string_view(text()).substr(start, contentEnd(line) - start);
}

std::size_t TextLines::lineOf(std::size_t position) const {
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), position);
  return static_cast<std::size_t>(after - starts_.begin()) - 1;
}

TextLines::Change TextLines::replace(std::size_t position, std::size_t length, std::string_view inserted) {
  // The first edit of a shared text makes the document's own copy. `inserted` may point into the
  // shared text, which is therefore kept until the edit is done.
  const std::shared_ptr<const std::string> wasShared = std::move(shared_);
  // Moving `shared_` out already makes text() return `own_`, so the copy must come before the
  // clamping below.
  if (wasShared) own_ = *wasShared;
  position = std::min(position, own_.size());
  length = std::min(length, own_.size() - position);
  Change change;
  change.first = lineOf(position);
  // Both lines are found in the index as it was before the edit, so this must run before `starts_`
  // changes.
  const std::size_t last = lineOf(position + length);
  change.removedLines = last - change.first;
  own_.replace(position, length, inserted);

  // The starts of the lines the edit created, then those after it shifted by the growth.
  std::vector<std::size_t> created;
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    if (inserted[i] == '\n') created.push_back(position + i + 1);
  }
  change.insertedLines = created.size();
  const auto firstAfter = starts_.begin() + static_cast<std::ptrdiff_t>(last + 1);
  const std::ptrdiff_t growth = static_cast<std::ptrdiff_t>(inserted.size()) - static_cast<std::ptrdiff_t>(length);
  // For example, 2 bytes replaced by 5 give a growth of 3, and every later line start moves up by
  // 3.
  for (auto it = firstAfter; it != starts_.end(); ++it) *it = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(*it) + growth);
  const auto removedBegin = starts_.begin() + static_cast<std::ptrdiff_t>(change.first + 1);
  // The starts of the lines the edit merged away are dropped, and the newly created ones go in
  // their place.
  const auto at = starts_.erase(removedBegin, firstAfter);
  starts_.insert(at, created.begin(), created.end());
  for (std::size_t line = change.first; line <= change.first + change.insertedLines; ++line) {
    widest_ = std::max(widest_, contentEnd(line) - starts_[line]);
  }
  return change;
}

std::size_t TextLines::nextPosition(std::size_t position) const {
  const std::string& text = this->text();
  if (position >= text.size()) return text.size();
  // A "\r\n" pair counts as one character, so the cursor never stops between its two bytes.
  if (text[position] == '\r' && position + 1 < text.size() && text[position + 1] == '\n') return position + 2;
  return std::min(text.size(), position + sequenceLength(static_cast<unsigned char>(text[position])));
}

std::size_t TextLines::previousPosition(std::size_t position) const {
  if (position == 0) return 0;
  const std::string& text = this->text();
  position = std::min(position, text.size());
  if (position >= 2 && text[position - 1] == '\n' && text[position - 2] == '\r') return position - 2;
  std::size_t before = position - 1;
  while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
  return before;
}

}  // namespace app
