#pragma once
// InputBlocker holds the user back while a long operation works on what they see: as long as one
// exists, the keyboard, mouse, wheel, touch, tablet, drag-and-drop and input-method events meant
// for any object of the application are dropped, and the cursor says that the application is
// busy. Everything else goes on as usual (painting, resizing, timers, the main queue, answering
// the window manager), so the windows stay alive and nothing the user does can change anything.
//
// A few ways out stay open (letThrough): an action's shortcut and its item in the menus, and a
// widget with everything in it, so that the user can always ask to leave.
//
// Main thread only. Without a Qt application object it does nothing. Blockers may overlap; input
// comes back when the last one is gone.
#include <memory>

class QObject;

namespace appkit {

class InputBlocker {
 public:
  InputBlocker();
  ~InputBlocker();
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;

  // Lets the user reach `object` past every blocker, now and later, for as long as it lives: a
  // QAction through its shortcut and through its item in an open menu (the menu bar and the menu
  // that lead to it open as usual; the other items of a menu stay out of reach), or a QWidget
  // with its children. Anything else is ignored.
  static void letThrough(QObject* object);
  // Whether a blocker holds input back now. Input that comes without an event (an assistive
  // technology's edit through the accessibility interfaces) must ask this itself.
  static bool isHoldingInput();

 private:
  class Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace appkit
