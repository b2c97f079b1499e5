#include "platform/appkit/UserWindowTrail.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace appkit {

namespace {

// The windows a user can be in: ordinary windows and dialogs, not menus or tool tips.
bool isUsersWindow(const QWidget* widget) {
  if (!widget || !widget->isWindow()) return false;
  const Qt::WindowType type = widget->windowType();
  return type == Qt::Window || type == Qt::Dialog;
}

// The application's top-level widget shown in `window`, if any.
QWidget* widgetIn(const QWindow* window) {
  if (!window) return nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->windowHandle() == window) return widget;
  }
  return nullptr;
}

}  // namespace

UserWindowTrail& UserWindowTrail::shared() {
  static QPointer<UserWindowTrail> trail;
  if (!trail) trail = new UserWindowTrail(QCoreApplication::instance());
  return *trail;
}

UserWindowTrail::UserWindowTrail(QObject* application) : QObject(application) {
  if (QWidget* active = QApplication::activeWindow(); isUsersWindow(active)) enter(active);
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    if (!window) {
      current_ = nullptr;  // the keyboard went to another application, or nowhere
      return;
    }
    if (QWidget* widget = widgetIn(window); isUsersWindow(widget)) enter(widget);
  });
}

void UserWindowTrail::enter(QWidget* window) {
  trail_.erase(std::remove_if(trail_.begin(), trail_.end(),
                              [window](const QPointer<QWidget>& entry) { return !entry || entry == window; }),
               trail_.end());
  trail_.emplace_back(window);
  current_ = window;
}

bool UserWindowTrail::hasKeyboard(const QWidget& window) const {
  return current_ == &window || QApplication::activeWindow() == &window;
}

QWidget* UserWindowTrail::handKeyboardBackFrom(const QWidget& closing, const Eligible& eligible) {
  for (auto entry = trail_.rbegin(); entry != trail_.rend(); ++entry) {
    QWidget* window = *entry;
    if (!window || window == &closing || !window->isVisible() || window->isMinimized()) continue;
    if (eligible && !eligible(window)) continue;
    window->activateWindow();
    enter(window);
    return window;
  }
  return nullptr;
}

void UserWindowTrail::handKeyboardBackWhenHidden(QWidget& window) {
  QWindow* handle = window.windowHandle();
  if (!handle) return;
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(), [](const QPointer<QWindow>& entry) { return !entry; }),
                 watched_.end());
  if (std::find(watched_.begin(), watched_.end(), handle) != watched_.end()) return;
  watched_.emplace_back(handle);
  // The window in the window system says it turns invisible before it is unmapped: the last
  // moment the keyboard can still be handed on from it.
  connect(handle, &QWindow::visibleChanged, this, [this, widget = QPointer<QWidget>(&window)](bool visible) {
    if (!visible && widget && hasKeyboard(*widget)) handKeyboardBackFrom(*widget);
  });
}

}  // namespace appkit
