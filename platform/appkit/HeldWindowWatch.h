#pragma once
// HeldWindowWatch tells the alert presenter which of the application's windows has just got the
// keyboard, so that a window an alert holds, which takes no key, can pass it on to that alert
// (some window managers, and no window manager, give a held window the keyboard on a click in it).
//
// One per application, made by the first install() and owned by the Qt application (a later
// application gets a watch of its own). Main thread only.
#include <QObject>

#include <functional>

class QWidget;

namespace appkit {

class HeldWindowWatch : public QObject {
 public:
  // Called with the application's top-level widget that got the keyboard.
  using GotKeyboard = std::function<void(QWidget*)>;

  // Starts watching, unless the application has a watch already: from now on `gotKeyboard` runs,
  // on the main thread, each time one of the application's top-level widgets gets the keyboard.
  // A later call while the watch lives changes nothing.
  static void install(GotKeyboard gotKeyboard);

 private:
  HeldWindowWatch(QObject* application, GotKeyboard gotKeyboard);

  GotKeyboard gotKeyboard_;
};

}  // namespace appkit
