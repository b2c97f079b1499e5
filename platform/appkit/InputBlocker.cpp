#include "platform/appkit/InputBlocker.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace appkit {

namespace {

int holding = 0;

std::vector<QPointer<QObject>>& passages() {
  static std::vector<QPointer<QObject>> objects;
  return objects;
}

bool isLetThrough(const QObject* object) {
  if (!object) return false;
  const auto& list = passages();
  return std::any_of(list.begin(), list.end(), [object](const QPointer<QObject>& passage) { return passage.data() == object; });
}

bool isMouse(QEvent::Type type) {
  return type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
         type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;
}

// Whether `menu` holds, at any depth, an action let through.
bool leadsToPassage(const QMenu* menu) {
  if (!menu) return false;
  for (const QAction* action : menu->actions()) {
    if (isLetThrough(action) || leadsToPassage(action->menu())) return true;
  }
  return false;
}

// In the menu bar, pointing at a menu opens it only where it leads to an action let through.
bool passesMenuBar(QMenuBar* bar, QEvent* event) {
  if (!isMouse(event->type())) return false;
  if (event->type() == QEvent::MouseMove) return true;
  const QAction* action = bar->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint());
  return action && leadsToPassage(action->menu());
}

// In an open menu the user may move about and close it, and choose only an action let through.
// A click outside every item (outside the menu, on a separator) is how the menu is closed.
bool passesMenu(QMenu* menu, QEvent* event) {
  if (isMouse(event->type())) {
    if (event->type() == QEvent::MouseMove) return true;
    const QAction* action = menu->actionAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    return !action || action->isSeparator() || isLetThrough(action) || leadsToPassage(action->menu());
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  switch (static_cast<QKeyEvent*>(event)->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      return isLetThrough(menu->activeAction());
    default:
      return false;
  }
}

bool passes(QObject* receiver, QEvent* event) {
  // Shortcuts are delivered to their action (or QShortcut), never to a widget.
  if (event->type() == QEvent::Shortcut) return isLetThrough(receiver);
  // A window hands each input event on to the widget it is for, where it is judged.
  if (!receiver->isWidgetType()) return true;
  auto* widget = static_cast<QWidget*>(receiver);
  for (const QWidget* up = widget; up; up = up->parentWidget()) {
    if (isLetThrough(up)) return true;
  }
  if (auto* bar = qobject_cast<QMenuBar*>(widget)) return passesMenuBar(bar, event);
  if (auto* menu = qobject_cast<QMenu*>(widget)) return passesMenu(menu, event);
  return false;
}

}  // namespace

class InputBlocker::Filter : public QObject {
 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    return isUserInput(event->type()) && !passes(receiver, event);
  }

 private:
  static bool isUserInput(QEvent::Type type) {
    switch (type) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonDblClick:
      case QEvent::NonClientAreaMouseMove:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::TabletMove:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
      case QEvent::InputMethod:
        return true;
      default:
        return false;
    }
  }
};

InputBlocker::InputBlocker() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!application) return;
  filter_ = std::make_unique<Filter>();
  // On the application object, the filter sees every event of the main thread before its receiver.
  application->installEventFilter(filter_.get());
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ++holding;
}

InputBlocker::~InputBlocker() {
  if (!filter_) return;
  --holding;
  // Once the application object is gone, so are its filters and its cursor.
  auto* application = QCoreApplication::instance();
  if (!application) return;
  application->removeEventFilter(filter_.get());
  QApplication::restoreOverrideCursor();
}

void InputBlocker::letThrough(QObject* object) {
  if (!object || (!object->isWidgetType() && !qobject_cast<QAction*>(object))) return;
  auto& list = passages();
  list.erase(std::remove_if(list.begin(), list.end(), [](const QPointer<QObject>& passage) { return passage.isNull(); }),
             list.end());
  if (!isLetThrough(object)) list.emplace_back(object);
}

bool InputBlocker::isHoldingInput() { return holding > 0; }

}  // namespace appkit
