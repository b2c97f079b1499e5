/*
 * Exposes the UTF-8 text view to Qt accessibility by translating between the view's byte positions
 * and the code point offsets counted by codePointLength, which Qt's text calls take.
 * QMTextViewAccessibility belongs to the view: it caches the total length and the offset of each
 * line start lazily, queues each edit as it happens, and report() later turns the queue, the
 * selection and the cursor into Qt events. QMTextViewAccessible is the interface Qt's factory
 * builds for each view; it answers an assistive technology's queries and edits through that
 * helper's offsetOf and positionOf. An edit must go through textReplaced before report() runs, and
 * textReset drops every cache.
 */
#include "app/QMTextViewAccessible.h"

#include <QAccessible>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLine>

#include <algorithm>
#include <limits>

#include "app/QMTextView.h"
#include "app/UTF8Text.h"
#include "platform/appkit/InputBlocker.h"

namespace app {

namespace {

// The length is passed explicitly, so the view need not end in a null byte.
QString fromUTF8(std::string_view bytes) { return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())); }

// Qt counts offsets in int; a text beyond that is cut off at its limit rather than wrapped.
int toInt(std::size_t offset) {
  return static_cast<int>(std::min<std::size_t>(offset, std::numeric_limits<int>::max()));
}

// UTF-8 continuation bytes have the form 10xxxxxx; masking the top two bits and comparing with
// 0x80 picks exactly those out.
bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The piece of the line [lineStart, lineEnd) that holds `position`: the whole line, or for a
// line longer than the view shows, a piece of about that many bytes, so that a hostile line of
// many megabytes is never handed over at once. Pieces start at character starts and never split
// a CR LF pair.
std::pair<std::size_t, std::size_t> pieceAround(std::string_view text, std::size_t lineStart, std::size_t lineEnd,
                                                std::size_t position) {
  // A short line is returned whole, including its line end.
  constexpr std::size_t kPiece = QMTextView::kDisplayedBytes;
  if (lineEnd - lineStart <= kPiece) return {lineStart, lineEnd};
  // boundary(k) is the nominal start of piece k, clamped to the line end, then moved back to a
  // character start and, if it fell between CR and LF, back one more byte; so a piece can be a few
  // bytes shorter than kPiece.
  const auto boundary = [&](std::size_t piece) {
    std::size_t at = std::min(lineStart + piece * kPiece, lineEnd);
    while (at > lineStart && at < lineEnd && isContinuation(text[at])) --at;
    if (at > lineStart && at < lineEnd && text[at] == '\n' && text[at - 1] == '\r') --at;
    return at;
  };
  // A position at the line end is clamped to the last byte so that it falls in the last piece
  // rather than one past it.
  std::size_t piece = (std::min(position, lineEnd - 1) - lineStart) / kPiece;
  // Because boundaries move back, the real start of the next piece can be at or before the
  // position. With 4-byte pieces, a line [0,10) and position 7: 7/4 gives piece 1, but if byte 8
  // is a continuation byte boundary(2) is 7, so the piece becomes [7,10).
  if (boundary(piece + 1) <= position && position < lineEnd) ++piece;
  return {boundary(piece), boundary(piece + 1)};
}

// Any other boundary type, CharBoundary among them, is counted in grapheme clusters, so a
// character segment keeps combining marks with their base.
QTextBoundaryFinder::BoundaryType finderType(QAccessible::TextBoundaryType boundary) {
  switch (boundary) {
    case QAccessible::WordBoundary: return QTextBoundaryFinder::Word;
    case QAccessible::SentenceBoundary: return QTextBoundaryFinder::Sentence;
    default: return QTextBoundaryFinder::Grapheme;
  }
}

// Qt calls the factory for each object it needs an interface for; only a QMTextView gets one, any
// other object gets nullptr.
QAccessibleInterface* makeInterface(const QString&, QObject* object) {
  auto* view = qobject_cast<QMTextView*>(object);
  return view ? new QMTextViewAccessible(view) : nullptr;
}

}  // namespace

// --- The view's side -----------------------------------------------------------------------------

QMTextViewAccessibility::QMTextViewAccessibility(QMTextView& view) : view_(view) { QMTextViewAccessible::install(); }

// The cursor and selection are set to -1, which no real offset equals, so the next report() always
// sends a cursor event, and sends a selection event only if something is selected.
void QMTextViewAccessibility::textReset() {
  length_.reset();
  validLines_ = 0;
  pending_.clear();
  reportedCursor_ = -1;
  reportedSelection_ = {-1, -1};
}

// Must run for each edit before report(), with the text already changed.
void QMTextViewAccessibility::textReplaced(const TextLines::Change& change, std::size_t position,
                                           std::string_view removed, std::string_view inserted) {
  // The lines up to the first one touched start where they did.
  validLines_ = std::min(validLines_, change.first + 1);
  // With no assistive technology listening, nothing is kept up to date: the length is recomputed
  // on demand later and queued edits are dropped.
  if (!QAccessible::isActive()) {
    length_.reset();
    pending_.clear();
    return;
  }
  // A known length is adjusted by the edit's difference instead of recounting the whole text.
  if (length_) *length_ = *length_ - codePointLength(removed) + codePointLength(inserted);
  // What comes before the edit did not move, so its offset is the same before and after.
  pending_.push_back({offsetOf(position), fromUTF8(removed), fromUTF8(inserted)});
}

// Sends the queued edits, then the selection and cursor if they changed since the last report.
void QMTextViewAccessibility::report() {
  if (!QAccessible::isActive()) {
    pending_.clear();
    return;
  }
  std::vector<PendingChange> changes;
  // Swapping leaves pending_ empty and lets the loop walk a list that edits recorded meanwhile
  // cannot change.
  changes.swap(pending_);
  for (const PendingChange& change : changes) {
    // A replacement is reported as a removal followed by an insertion at the same offset.
    if (!change.removed.isEmpty()) {
      QAccessibleTextRemoveEvent event(&view_, change.offset, change.removed);
      QAccessible::updateAccessibility(&event);
    }
    if (!change.inserted.isEmpty()) {
      QAccessibleTextInsertEvent event(&view_, change.offset, change.inserted);
      QAccessible::updateAccessibility(&event);
    }
  }
  const int cursor = offsetOf(view_.cursorPosition());
  const auto [from, to] = view_.selection();
  const std::pair<int, int> selected{offsetOf(from), offsetOf(to)};
  const bool wasSelected = reportedSelection_.first != reportedSelection_.second;
  // A move from one empty selection to another is only a cursor move and is reported by the cursor
  // event below, not as a selection.
  if (selected != reportedSelection_ && (selected.first != selected.second || wasSelected)) {
    QAccessibleTextSelectionEvent event(&view_, selected.first, selected.second);
    event.setCursorPosition(cursor);
    QAccessible::updateAccessibility(&event);
  }
  // Recorded even when no event was sent, so the next comparison is against what the view now
  // holds.
  reportedSelection_ = selected;
  if (cursor != reportedCursor_) {
    reportedCursor_ = cursor;
    QAccessibleTextCursorEvent event(&view_, cursor);
    QAccessible::updateAccessibility(&event);
  }
}

std::size_t QMTextViewAccessibility::units() {
  // Counted from the whole text once and cached until an edit adjusts it or a reset drops it.
  if (!length_) length_ = codePointLength(view_.lines().text());
  return *length_;
}

int QMTextViewAccessibility::length() { return toInt(units()); }

// lineOffsets_[k] holds the code points before line k; entries below validLines_ are correct, and
// line must be below the line count.
std::size_t QMTextViewAccessibility::lineOffset(std::size_t line) {
  const TextLines& lines = view_.lines();
  // The array only grows; entries beyond validLines_ are recomputed before use, whatever they
  // hold.
  if (lineOffsets_.size() < lines.lineCount()) lineOffsets_.resize(lines.lineCount());
  if (validLines_ == 0) {
    lineOffsets_[0] = 0;
    validLines_ = 1;
  }
  const std::string_view text = lines.text();
  // Each missing entry is the previous one plus the code points of the previous line, so the first
  // query for a far line walks every line before it once and later ones cost nothing.
  for (; validLines_ <= line; ++validLines_) {
    const std::size_t start = lines.lineStart(validLines_ - 1);
    lineOffsets_[validLines_] =
        lineOffsets_[validLines_ - 1] + codePointLength(text.substr(start, lines.lineStart(validLines_) - start));
  }
  return lineOffsets_[line];
}

// The last line that starts at or before `offset`: line starts are filled in only as far as that.
std::size_t QMTextViewAccessibility::lineAtOffset(std::size_t offset) {
  const std::size_t count = view_.lines().lineCount();
  lineOffset(0);
  while (validLines_ < count && lineOffsets_[validLines_ - 1] <= offset) lineOffset(validLines_);
  const auto known = lineOffsets_.begin() + static_cast<std::ptrdiff_t>(validLines_);
  return static_cast<std::size_t>(std::upper_bound(lineOffsets_.begin(), known, offset) - lineOffsets_.begin()) - 1;
}

int QMTextViewAccessibility::offsetOf(std::size_t position) {
  const TextLines& lines = view_.lines();
  // Positions past the end are treated as the end.
  position = std::min(position, lines.size());
  // Only an all-ASCII text has as many characters as bytes: then the two are the same.
  if (units() == lines.size()) return toInt(position);
  // The line's cached start offset plus the code points from the line start to the position.
  const std::size_t line = lines.lineOf(position);
  const std::size_t start = lines.lineStart(line);
  return toInt(lineOffset(line) + codePointLength(std::string_view(lines.text()).substr(start, position - start)));
}

std::size_t QMTextViewAccessibility::positionOf(int offset) {
  const TextLines& lines = view_.lines();
  // A negative offset is taken as 0.
  const auto wanted = static_cast<std::size_t>(std::max(0, offset));
  if (units() == lines.size()) return std::min(wanted, lines.size());
  const std::size_t line = lineAtOffset(wanted);
  const std::size_t start = lines.lineStart(line);
  const std::size_t end = line + 1 < lines.lineCount() ? lines.lineStart(line + 1) : lines.size();
  const std::string_view bytes = std::string_view(lines.text()).substr(start, end - start);
  // Inside its line, the offset left over after the line's start is turned back into a byte count.
  return start + byteOffsetOfCodePoint(bytes, wanted - lineOffset(line));
}

// --- The interface -------------------------------------------------------------------------------

void QMTextViewAccessible::install() {
  // A function-local static is initialised once, so the factory is installed once however many
  // views are built.
  static const bool installed = [] {
    QAccessible::installFactory(makeInterface);
    return true;
  }();
  (void)installed;
}

// The interface reports the EditableText role even when the editing interface is withheld.
QMTextViewAccessible::QMTextViewAccessible(QMTextView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

QMTextView* QMTextViewAccessible::view() const {
  // While the widget is being destroyed its text is gone already.
  return isValid() ? static_cast<QMTextView*>(object()) : nullptr;
}

// An edit the view would refuse is not offered: the editing interface is the one way this
// interface has to tell an assistive technology that its insert or delete cannot be done now, as
// its calls return nothing. Qt's AT-SPI bridge then leaves EditableText out of the interfaces it
// lists for the view.
void* QMTextViewAccessible::interface_cast(QAccessible::InterfaceType type) {
  // The text interface is always offered, whether or not the view can be edited.
  if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
  if (type == QAccessible::EditableTextInterface) {
    const QMTextView* v = view();
    return v && editable(*v) ? static_cast<QAccessibleEditableTextInterface*>(this) : nullptr;
  }
  return QAccessibleWidget::interface_cast(type);
}

// While the application holds the user's input back, an assistive technology's edit, which
// comes as a call rather than an event, is refused as typing is.
bool QMTextViewAccessible::editable(const QMTextView& view) {
  return view.isEditable() && !appkit::InputBlocker::isHoldingInput();
}

QAccessible::State QMTextViewAccessible::state() const {
  QAccessible::State state = QAccessibleWidget::state();
  const QMTextView* v = view();
  if (!v) return state;
  // Computed on every call, so readOnly follows the view and the input blocker as they change.
  state.editable = editable(*v);
  state.readOnly = !state.editable;
  state.multiLine = true;
  state.selectableText = true;
  state.focusable = true;
  return state;
}

QString QMTextViewAccessible::text(QAccessible::Text type) const {
  // The Value is left empty; the contents are reached through the text interface, and other kinds
  // of text come from QAccessibleWidget.
  if (type == QAccessible::Value) return {};
  return QAccessibleWidget::text(type);
}

// Both outputs are zeroed first, so each early return reports an empty selection; there is at most
// one selection, at index 0.
void QMTextViewAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
  *startOffset = *endOffset = 0;
  QMTextView* v = view();
  if (!v || selectionIndex != 0) return;
  const auto [from, to] = v->selection();
  if (from == to) return;
  *startOffset = v->accessibility_->offsetOf(from);
  *endOffset = v->accessibility_->offsetOf(to);
}

int QMTextViewAccessible::selectionCount() const {
  const QMTextView* v = view();
  if (!v) return 0;
  const auto [from, to] = v->selection();
  // An empty selection counts as none.
  return from == to ? 0 : 1;
}

// Only one selection exists, so adding one replaces it.
void QMTextViewAccessible::addSelection(int startOffset, int endOffset) { setSelection(0, startOffset, endOffset); }

void QMTextViewAccessible::removeSelection(int selectionIndex) {
  QMTextView* v = view();
  // Moving the cursor onto itself without extending collapses the selection there.
  if (v && selectionIndex == 0) v->setCursorPosition(v->cursorPosition());
}

void QMTextViewAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
  QMTextView* v = view();
  if (!v || selectionIndex != 0) return;
  // The cursor is set at the start and then extended to the end, so reversed offsets give a
  // backward selection with the cursor at endOffset.
  v->setCursorPosition(v->accessibility_->positionOf(startOffset));
  v->setCursorPosition(v->accessibility_->positionOf(endOffset), true);
}

int QMTextViewAccessible::cursorPosition() const {
  QMTextView* v = view();
  return v ? v->accessibility_->offsetOf(v->cursorPosition()) : 0;
}

void QMTextViewAccessible::setCursorPosition(int position) {
  QMTextView* v = view();
  if (v) v->setCursorPosition(v->accessibility_->positionOf(position));
}

QString QMTextViewAccessible::text(int startOffset, int endOffset) const {
  QMTextView* v = view();
  // Empty and reversed ranges give no text.
  if (!v || startOffset >= endOffset) return {};
  const std::size_t from = v->accessibility_->positionOf(startOffset);
  const std::size_t to = v->accessibility_->positionOf(endOffset);
  return fromUTF8(std::string_view(v->text()).substr(from, to - from));
}

// Needs a live view; callers check view() first. Segments never cross a piece edge, so a word
// split by one becomes two segments.
std::pair<std::size_t, std::size_t> QMTextViewAccessible::segmentAt(std::size_t position,
                                                                    QAccessible::TextBoundaryType boundary) const {
  const TextLines& lines = view()->lines();
  if (boundary == QAccessible::NoBoundary) return {0, lines.size()};
  const std::string_view text = lines.text();
  const std::size_t line = lines.lineOf(position);
  const std::size_t lineEnd = line + 1 < lines.lineCount() ? lines.lineStart(line + 1) : lines.size();
  const auto [from, to] = pieceAround(text, lines.lineStart(line), lineEnd, position);
  // Lines and paragraphs are both the line's piece, line end included.
  if (boundary == QAccessible::LineBoundary || boundary == QAccessible::ParagraphBoundary) return {from, to};
  // Characters, words and sentences: between the boundaries around the position, in its piece,
  // which the finder counts in UTF-16 units.
  const std::string_view piece = text.substr(from, to - from);
  const QString pieceText = fromUTF8(piece);
  const auto index = static_cast<int>(utf16Length(piece.substr(0, position - from)));
  QTextBoundaryFinder finder(finderType(boundary), pieceText);
  finder.setPosition(index);
  int start = index;
  // toPreviousBoundary returns -1 when there is none, which max turns into the piece start.
  if (!finder.isAtBoundary()) start = std::max(0, static_cast<int>(finder.toPreviousBoundary()));
  finder.setPosition(index);
  qsizetype end = finder.toNextBoundary();
  // With no later boundary the segment runs to the end of the piece.
  if (end < 0) end = pieceText.size();
  return {from + byteOffsetOfUTF16(piece, static_cast<std::size_t>(start)),
          from + byteOffsetOfUTF16(piece, static_cast<std::size_t>(end))};
}

// Needs a live view; converts a byte segment into its offsets and text.
QString QMTextViewAccessible::segmentText(std::pair<std::size_t, std::size_t> segment, int* startOffset,
                                          int* endOffset) const {
  QMTextView* v = view();
  *startOffset = v->accessibility_->offsetOf(segment.first);
  *endOffset = v->accessibility_->offsetOf(segment.second);
  return fromUTF8(std::string_view(v->text()).substr(segment.first, segment.second - segment.first));
}

QString QMTextViewAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                           int* endOffset) const {
  *startOffset = *endOffset = -1;
  QMTextView* v = view();
  // The outputs stay -1 when the call is refused; an offset equal to the length, the end of the
  // text, is accepted.
  if (!v || offset < 0 || offset > v->accessibility_->length()) return {};
  return segmentText(segmentAt(v->accessibility_->positionOf(offset), boundaryType), startOffset, endOffset);
}

QString QMTextViewAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                               int* startOffset, int* endOffset) const {
  *startOffset = *endOffset = -1;
  QMTextView* v = view();
  if (!v || offset < 0 || offset > v->accessibility_->length()) return {};
  const auto at = segmentAt(v->accessibility_->positionOf(offset), boundaryType);
  // The segment at the offset starts the text, so nothing comes before it.
  if (at.first == 0) return {};
  // The segment holding the position just before the current segment's start.
  return segmentText(segmentAt(v->lines().previousPosition(at.first), boundaryType), startOffset, endOffset);
}

QString QMTextViewAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                              int* startOffset, int* endOffset) const {
  *startOffset = *endOffset = -1;
  QMTextView* v = view();
  if (!v || offset < 0 || offset > v->accessibility_->length()) return {};
  const auto at = segmentAt(v->accessibility_->positionOf(offset), boundaryType);
  // The current segment reaches the end of the text, so nothing follows it.
  if (at.second >= v->lines().size()) return {};
  // The next segment begins where the current one ends.
  return segmentText(segmentAt(at.second, boundaryType), startOffset, endOffset);
}

int QMTextViewAccessible::characterCount() const {
  QMTextView* v = view();
  return v ? v->accessibility_->length() : 0;
}

QRect QMTextViewAccessible::characterRect(int offset) const {
  QMTextView* v = view();
  if (!v) return {};
  const std::size_t position = v->accessibility_->positionOf(offset);
  const std::size_t line = v->lines().lineOf(position);
  const QMTextView::LaidOutLine laidOut = v->layOut(line, false);
  const QTextLine textLine = laidOut.layout->lineAt(0);
  // Only the layout's first line is used; a position beyond shownEnd, past what the view lays out
  // of a long line, has no rectangle.
  if (!textLine.isValid() || position > laidOut.shownEnd) return {};
  const int index = v->utf16IndexIn(laidOut, position);
  const qreal left = textLine.cursorToX(index);
  const qreal right = textLine.cursorToX(laidOut.layout->nextCursorPosition(index));
  const QRectF local(QMTextView::kInset - v->horizontalScrollBar()->value() + left, v->lineTop(line),
                     std::max<qreal>(1, right - left), v->lineHeight());
  // Qt asks in screen coordinates, so the viewport-local rectangle is mapped to global.
  return QRect(v->viewport()->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
}

int QMTextViewAccessible::offsetAtPoint(const QPoint& point) const {
  QMTextView* v = view();
  if (!v) return -1;
  const QPoint local = v->viewport()->mapFromGlobal(point);
  // A point outside the viewport has no offset and gives -1.
  if (!v->viewport()->rect().contains(local)) return -1;
  return v->accessibility_->offsetOf(v->positionAt(local));
}

void QMTextViewAccessible::scrollToSubstring(int startIndex, int) {
  QMTextView* v = view();
  if (!v) return;
  const std::size_t position = v->accessibility_->positionOf(startIndex);
  const qreal top = v->lineTop(v->lines().lineOf(position));
  QScrollBar* vertical = v->verticalScrollBar();
  // A line not fully visible is scrolled so its top lands mid-viewport: with a height of 400 and a
  // top at 500 the bar moves by 300, putting the top at 200.
  if (top < 0 || top + v->lineHeight() > v->viewport()->height()) {
    vertical->setValue(vertical->value() + static_cast<int>(top) - v->viewport()->height() / 2);
  }
  // Only startIndex is used; the horizontal axis is handled as the vertical one, by the cursor's
  // x.
  const qreal x = QMTextView::kInset + v->cursorX(position) - v->horizontalScrollBar()->value();
  QScrollBar* horizontal = v->horizontalScrollBar();
  if (x < 0 || x > v->viewport()->width()) {
    horizontal->setValue(horizontal->value() + static_cast<int>(x) - v->viewport()->width() / 2);
  }
}

// No attributes are offered; one empty run covers the whole text.
QString QMTextViewAccessible::attributes(int, int* startOffset, int* endOffset) const {
  *startOffset = 0;
  *endOffset = characterCount();
  return {};
}

void QMTextViewAccessible::replace(int startOffset, int endOffset, const QString& text) {
  QMTextView* v = view();
  // Editability is checked again, as the call can arrive while the view is read-only or input is
  // being held.
  if (!v || !editable(*v)) return;
  std::size_t from = v->accessibility_->positionOf(startOffset);
  std::size_t to = v->accessibility_->positionOf(endOffset);
  // Offsets may arrive reversed; the range is put in order.
  if (from > to) std::swap(from, to);
  v->replaceRange(from, to, v->withOwnLineEnds(text), false);
}

// Deleting and inserting are replacements with empty text or an empty range.
void QMTextViewAccessible::deleteText(int startOffset, int endOffset) { replace(startOffset, endOffset, {}); }

void QMTextViewAccessible::insertText(int offset, const QString& text) { replace(offset, offset, text); }

void QMTextViewAccessible::replaceText(int startOffset, int endOffset, const QString& text) {
  replace(startOffset, endOffset, text);
}

}  // namespace app
