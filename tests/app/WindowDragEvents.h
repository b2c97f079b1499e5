#pragma once
// A drag over the editor's window as the window system delivers it, for tests and benchmarks: its
// events go to the window, which hands them on to the widget under the pointer (the editor, the
// status line, the address field) and tells the last one when the pointer left it.
#include <QApplication>
#include <QCursor>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace test {

// Sends a drag event of `type` (DragEnter, DragMove or Drop) at `point`, in `widget`'s
// coordinates, to its window. The action the widget under the point took, or IgnoreAction.
inline Qt::DropAction dragOverWindow(const QWidget& widget, QEvent::Type type, const QPoint& point, const QMimeData* data,
                                     Qt::DropActions actions) {
  const QPoint at = widget.mapTo(widget.window(), point);
  std::unique_ptr<QDropEvent> event;
  if (type == QEvent::DragEnter) {
    event = std::make_unique<QDragEnterEvent>(at, actions, data, Qt::LeftButton, Qt::NoModifier);
  } else if (type == QEvent::DragMove) {
    event = std::make_unique<QDragMoveEvent>(at, actions, data, Qt::LeftButton, Qt::NoModifier);
  } else {
    event = std::make_unique<QDropEvent>(at, actions, data, Qt::LeftButton, Qt::NoModifier);
  }
  QApplication::sendEvent(widget.window()->windowHandle(), event.get());
  return event->isAccepted() ? event->dropAction() : Qt::IgnoreAction;
}

// The pointer leaves `widget`'s window for `point` (in `widget`'s coordinates) and stays there:
// the window is told that the drag left it.
inline void dragLeavesWindowFor(const QWidget& widget, const QPoint& point) {
  QCursor::setPos(widget.mapToGlobal(point));
  QDragLeaveEvent leave;
  QApplication::sendEvent(widget.window()->windowHandle(), &leave);
}

}  // namespace test
