// QMTextView's drag and drop of text, and its scrolling while the mouse is held near or past the
// top or bottom edge (when selecting with the mouse as well as when dragging).
#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "app/QMTextView.h"

namespace app {

namespace {

constexpr int kAutoScrollIntervalMs = 25;
// How fast the edge scrolling goes, in lines a second: this slow one pixel past where it starts,
// twice as fast every kAutoScrollDoublingPixels further out, and never faster than the fastest.
// For a drag, whose margin is a line high: about 20 lines a second at the edge, 700 some 60
// pixels past it, and the fastest some 145 pixels past it, where 200,000 lines go by in two
// seconds.
constexpr qreal kAutoScrollSlowestLinesPerSecond = QMTextView::kEdgeScrollSlowestLinesPerSecond;
constexpr qreal kAutoScrollDoublingPixels = 12;
constexpr qreal kAutoScrollFastestLinesPerSecond = 100000;
// A step after a stall of the event loop scrolls for this long at most, so that a slow scroll
// does not leap.
constexpr qint64 kAutoScrollLongestStepMs = 100;

}  // namespace

// --- Starting a drag -----------------------------------------------------------------------------

// A press in the selection may become a drag of it: the cursor stays until the button is released
// without one.
bool QMTextView::pressMayStartDrag(const QPoint& point) {
  const auto [from, to] = selection();
  const std::size_t position = positionAt(point);
  if (from == to || position < from || position >= to) return false;
  drag_.pressed = true;
  drag_.pressPoint = point;
  return true;
}

// Whether a mouse move belongs to a press that may start a drag (starting it once the mouse has
// moved far enough).
bool QMTextView::dragStarts(const QPoint& point) {
  if (!drag_.pressed) return false;
  if ((point - drag_.pressPoint).manhattanLength() < QApplication::startDragDistance()) return true;
  drag_.pressed = false;
  startDrag();
  return true;
}

void QMTextView::startDrag() {
  const auto [from, to] = selection();
  if (from == to) return;
  drag_.from = from;
  drag_.to = to;
  drag_.shownText = shownTexts_;
  drag_.edits = editCount_;
  drag_.text = lines_.text().substr(from, to - from);
  auto data = std::make_unique<QMimeData>();
  data->setText(QString::fromStdString(drag_.text));
  const Qt::DropActions allowed = editable_ ? Qt::CopyAction | Qt::MoveAction : Qt::CopyAction;
  drag_.running = true;
  drag_.droppedHere = false;
  QPointer<QMTextView> alive(this);
  Qt::DropAction action = Qt::IgnoreAction;
  if (dragLoop_) {
    action = dragLoop_(std::move(data), allowed);
  } else {
    QPointer<QDrag> drag = new QDrag(this);
    drag->setMimeData(data.release());
    action = drag->exec(allowed, editable_ ? Qt::MoveAction : Qt::CopyAction);
    if (drag) drag->deleteLater();
  }
  if (!alive) return;  // the window closed while the drag ran
  drag_.running = false;
  endDragScroll();
  // Moved into another program: the text leaves this one (a drop onto this view has made the
  // whole move itself).
  if (action == Qt::MoveAction && !drag_.droppedHere && dragSourceIntact()) {
    replaceRange(drag_.from, drag_.to, {}, false);
  }
  drag_.text.clear();
}

// Whether the dragged text still stands where the drag took it from: the same document shown,
// unchanged. A row switch or a refresh may replace the text while the drag runs, and the new one
// may hold the same bytes at the same place (a common header): a move takes nothing from it.
bool QMTextView::dragSourceIntact() const { return drag_.shownText == shownTexts_ && drag_.edits == editCount_; }

// --- Dropping ------------------------------------------------------------------------------------

// What a drop here would do: nothing into a read-only view or without text; a copy with Ctrl held;
// else a move of this view's own drag, or what the source proposes.
Qt::DropAction QMTextView::dropActionFor(const QDropEvent& event) const {
  if (!editable_ || !event.mimeData() || !event.mimeData()->hasText()) return Qt::IgnoreAction;
  Qt::DropAction wanted = drag_.running ? Qt::MoveAction : event.proposedAction();
  if (event.modifiers() & Qt::ControlModifier) wanted = Qt::CopyAction;
  const bool plain = wanted == Qt::CopyAction || wanted == Qt::MoveAction;
  if (plain && (event.possibleActions() & wanted)) return wanted;
  return event.possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::IgnoreAction;
}

void QMTextView::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void QMTextView::dragMoveEvent(QDragMoveEvent* event) {
  const Qt::DropAction action = dropActionFor(*event);
  if (action == Qt::IgnoreAction) {
    event->ignore();
    setDropCaret(std::nullopt);
    endDragScroll();
    return;
  }
  event->setDropAction(action);
  event->accept();
  const QPoint point = event->position().toPoint();
  setDropCaret(positionAt(point));
  watchDragOverWindow();
  dragScroll_.followsPointer = false;
  autoScrollFor(point, dragScrollMargin());
}

// The drag left the view. When the window has seen the pointer go on elsewhere in it (or this
// view's own drag leave it), the scrolling goes on while the pointer is above or below the view,
// until the drag ends; a leave from a pointer last seen inside the view ends it.
void QMTextView::dragLeaveEvent(QDragLeaveEvent*) {
  setDropCaret(std::nullopt);
  const bool goneElsewhere = dragScroll_.followsPointer || !viewport()->rect().contains(autoScrollPoint_);
  if (dragScroll_.active && goneElsewhere) return;
  endDragScroll();
}

void QMTextView::dropEvent(QDropEvent* event) {
  setDropCaret(std::nullopt);
  endDragScroll();
  const Qt::DropAction action = dropActionFor(*event);
  if (action == Qt::IgnoreAction) {
    event->ignore();
    return;
  }
  // Text dropped at the mouse leaves the text being composed where it began.
  endComposition(CompositionEnd::Commit);
  dropText(*event, action);
  event->setDropAction(action);
  event->accept();
}

// Inserts the dropped text at the drop as one edit and selects it. This view's own text keeps its
// bytes; text from elsewhere takes the text's own line ends, as a paste does.
void QMTextView::dropText(const QDropEvent& event, Qt::DropAction action) {
  const std::size_t position = positionAt(event.position().toPoint());
  std::string inserted;
  if (drag_.running) {
    drag_.droppedHere = true;
    if (action == Qt::MoveAction && dragSourceIntact()) {
      moveText(drag_.from, drag_.to, position);
      return;
    }
    inserted = drag_.text;
  } else {
    inserted = withOwnLineEnds(event.mimeData()->text());
  }
  if (inserted.empty()) return;
  replaceRange(position, position, inserted, false, true);
}

// Moves [from, to) to `position` as one step, so that one undo takes it back and one redo makes
// it again, the moved text selected: its removal and its insertion, which cost and keep the moved
// text alone, however far it goes. A drop onto the moved text itself changes nothing.
void QMTextView::moveText(std::size_t from, std::size_t to, std::size_t position) {
  if (!editable_ || (position >= from && position <= to)) return;
  // Where the text lands once it is out of the text.
  const std::size_t movedTo = position < from ? position : position - (to - from);
  std::string moved = lines_.text().substr(from, to - from);
  TextEditHistory::Step step;
  step.edits.push_back({from, moved, {}});
  step.edits.push_back({movedTo, {}, std::move(moved)});
  step.anchorAfter = movedTo;
  step.cursorAfter = movedTo + (to - from);
  makeStep(std::move(step), false);
}

void QMTextView::setDropCaret(std::optional<std::size_t> position) {
  if (drag_.dropCaret == position) return;
  drag_.dropCaret = position;
  viewport()->update();
}

// Where a drag over the view would drop: a caret of its own, beside the text cursor.
void QMTextView::paintDropCaret(QPainter& painter) {
  if (!drag_.dropCaret) return;
  const std::size_t line = lines_.lineOf(*drag_.dropCaret);
  const auto [first, last] = visibleLines();
  if (line < first || line > last) return;
  const LaidOutLine laidOut = layOut(line, false);
  const QPointF origin(kInset - horizontalScrollBar()->value(), lineTop(line));
  laidOut.layout->drawCursor(&painter, origin, utf16IndexIn(laidOut, *drag_.dropCaret), 1);
}

// --- Scrolling at the edges ----------------------------------------------------------------------

// Scrolls while `point` lies within `margin` of the top or bottom edge or past it, the faster the
// further out; stops when it is back inside.
void QMTextView::autoScrollFor(const QPoint& point, int margin) {
  autoScrollPoint_ = point;
  autoScrollMargin_ = margin;
  if (autoScrollSpeed() == 0 && !dragScroll_.followsPointer) {
    stopAutoScroll();
  } else if (!autoScroll_.isActive()) {
    autoScroll_.start(kAutoScrollIntervalMs, this);
    autoScrollClock_.start();
    autoScrollCarry_ = 0;
  }
}

void QMTextView::stopAutoScroll() { autoScroll_.stop(); }

// A point inside the view stays where it is. One above or below it goes to the middle of the
// first or last line wholly in sight: the line the edge cuts through would take a scroll of its
// own to be seen, on top of the edge scrolling's.
QPoint QMTextView::withinEdges(const QPoint& point) const {
  const int height = viewport()->height();
  if (point.y() >= 0 && point.y() < height) return point;
  const qreal spacing = lineHeight();
  const qreal scrolled = verticalScrollBar()->value();
  const qreal lastLine = static_cast<qreal>(lines_.lineCount() - 1);
  const qreal first = std::min(std::max<qreal>(0, std::ceil((scrolled - kInset) / spacing)), lastLine);
  const qreal last = std::min(std::floor((height + scrolled - kInset) / spacing) - 1, lastLine);
  const qreal line = point.y() < 0 || last < first ? first : last;
  const int y = static_cast<int>(lineTop(static_cast<std::size_t>(line)) + spacing / 2);
  return {point.x(), std::clamp(y, 0, std::max(0, height - 1))};
}

// Lines a second (negative: up) for the pointer at autoScrollPoint_: none short of the margin.
// A drag beside the view (over the hostfile list) scrolls nothing, whatever its height.
qreal QMTextView::autoScrollSpeed() const {
  const bool beside = autoScrollPoint_.x() < 0 || autoScrollPoint_.x() >= viewport()->width();
  if (dragScroll_.active && beside) return 0;
  const int top = autoScrollMargin_ - autoScrollPoint_.y();
  const int bottom = autoScrollPoint_.y() - (viewport()->height() - 1 - autoScrollMargin_);
  const int beyond = std::max(top, bottom);
  if (beyond <= 0) return 0;
  const qreal lines = std::min(kAutoScrollFastestLinesPerSecond,
                               kAutoScrollSlowestLinesPerSecond * std::exp2((beyond - 1) / kAutoScrollDoublingPixels));
  return top > 0 ? -lines : lines;
}

// One step: scroll for the time since the last one, then carry the selection or the drop caret to
// the line under the mouse, or past the edge to the last line wholly in sight on that side.
void QMTextView::autoScrollStep() {
  if (!selectingWithMouse_ && !dragScroll_.active) {
    stopAutoScroll();
    return;
  }
  if (dragScroll_.followsPointer) autoScrollPoint_ = viewport()->mapFromGlobal(QCursor::pos());
  const qreal speed = autoScrollSpeed();
  const qreal seconds = static_cast<qreal>(std::min(autoScrollClock_.restart(), kAutoScrollLongestStepMs)) / 1000;
  const qreal pixels = speed * lineHeight() * seconds + autoScrollCarry_;
  const int whole = static_cast<int>(pixels);
  autoScrollCarry_ = pixels - whole;
  QScrollBar* vertical = verticalScrollBar();
  vertical->setValue(vertical->value() + whole);
  const std::size_t position = positionAt(withinEdges(autoScrollPoint_));
  if (selectingWithMouse_) {
    moveCursorWithMouse(position, true);
    publishSelection();
  } else if (drag_.dropCaret) {
    setDropCaret(position);
  }
  // A pointer followed goes on being asked where it is; else the next move restarts the steps.
  if (dragScroll_.followsPointer) return;
  const bool atLimit = speed < 0 ? vertical->value() == vertical->minimum() : vertical->value() == vertical->maximum();
  if (speed == 0 || atLimit) stopAutoScroll();
}

// --- A drag beyond the view ----------------------------------------------------------------------
// Qt gives the view the drag's events only while the pointer is over it. The window's own drag
// events say where the pointer is over the rest of the window (the status line below the editor,
// the address field above it) and when the drag ends there; once this view's own drag leaves the
// window, the pointer is asked where it is at each step until the drag's loop returns. Of another
// program's drag that leaves the window, the window system tells nothing more: its scrolling ends.

int QMTextView::dragScrollMargin() const { return static_cast<int>(std::ceil(lineHeight())); }

void QMTextView::watchDragOverWindow() {
  dragScroll_.active = true;
  QWindow* handle = window()->windowHandle();
  if (!handle || dragScroll_.window == handle) return;
  if (dragScroll_.window) dragScroll_.window->removeEventFilter(this);
  dragScroll_.window = handle;
  handle->installEventFilter(this);
}

void QMTextView::endDragScroll() {
  if (dragScroll_.window) dragScroll_.window->removeEventFilter(this);
  dragScroll_ = {};
  if (!selectingWithMouse_) stopAutoScroll();
}

bool QMTextView::eventFilter(QObject* watched, QEvent* event) {
  if (!dragScroll_.window || watched != dragScroll_.window) return QAbstractScrollArea::eventFilter(watched, event);
  dragOverWindow(*event);
  return false;
}

void QMTextView::dragOverWindow(QEvent& event) {
  switch (event.type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      const QPoint inWindow = static_cast<QDragMoveEvent&>(event).position().toPoint();
      dragScroll_.followsPointer = false;
      autoScrollFor(viewport()->mapFrom(window(), inWindow), dragScrollMargin());
      break;
    }
    case QEvent::DragLeave:
      // The pointer left the window, or the drag was given up.
      if (!drag_.running) {
        endDragScroll();
        break;
      }
      dragScroll_.followsPointer = true;
      autoScrollFor(viewport()->mapFromGlobal(QCursor::pos()), dragScrollMargin());
      break;
    case QEvent::Drop:
      endDragScroll();
      break;
    default:
      break;
  }
}

}  // namespace app
