/*
 * Follows the GUI application's focus-window signal and maps the focused QWindow back to its
 * top-level widget before calling the stored callback.
 */
#include "platform/appkit/HeldWindowWatch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace appkit {

void HeldWindowWatch::install(GotKeyboard gotKeyboard) {
  // The QPointer becomes null once the application destroys the watch, so a later application
  // makes a new one.
  static QPointer<HeldWindowWatch> watch;
  if (!watch) watch = new HeldWindowWatch(QCoreApplication::instance(), std::move(gotKeyboard));
}

HeldWindowWatch::HeldWindowWatch(QObject* application, GotKeyboard gotKeyboard)
    : QObject(application), gotKeyboard_(std::move(gotKeyboard)) {
  connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    // A null window means the keyboard left every window of this application; nothing is reported.
    if (!window) return;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->windowHandle() == window) gotKeyboard_(widget);
    }
  });
}

}  // namespace appkit
