#pragma once
// UserWindowTrail follows the application's windows in the order the user was in them, so that a
// window that closes with the keyboard hands it to the window they were in before it, with a
// window manager or without any.
//
// The hand-over happens before the closing window goes: once it has gone, with no window manager
// the X server has put the focus on the root window, where no key reaches the application, and a
// request naming the time of the user's last key (as Qt's do) is refused as older than that. With
// a window manager the request asks it for the same.
//
// One per application, made on first use and owned by the Qt application (a later application
// gets a trail of its own). Main thread only.
#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QWidget;
class QWindow;

namespace appkit {

class UserWindowTrail : public QObject {
 public:
  // Which windows a hand-over may pick; every window when empty.
  using Eligible = std::function<bool(QWidget*)>;

  // The application's trail, made on the first call (which needs the Qt application, on the main
  // thread); it starts with the window active then, if any.
  static UserWindowTrail& shared();

  // Whether `window` holds the keyboard as far as the application knows: it is the active window,
  // or the keyboard was handed to it (handKeyboardBackFrom) and the window system has said of no
  // other window since.
  bool hasKeyboard(const QWidget& window) const;

  // Gives the keyboard to the window the user was in most recently, other than `closing`, of those
  // `eligible` accepts that are shown and not minimised; a window hidden or gone is never picked.
  // Returns it, or null (nothing is done) when there is none. Call it before `closing` is hidden.
  QWidget* handKeyboardBackFrom(const QWidget& closing, const Eligible& eligible = {});

  // From now on, whenever the top-level window `window` is about to be hidden (closed, by any
  // road) while it holds the keyboard (hasKeyboard), it hands the keyboard back first. Call it
  // once the window has been shown (its window in the window system exists); calling it again is
  // harmless, and follows the window into a new one in the window system.
  void handKeyboardBackWhenHidden(QWidget& window);

 private:
  explicit UserWindowTrail(QObject* application);
  // Puts `window` at the end of the trail, as the one the user is in.
  void enter(QWidget* window);

  // Oldest first; each window once.
  std::vector<QPointer<QWidget>> trail_;
  // The window that has, or was last handed, the keyboard; null while none of the application's has.
  QPointer<QWidget> current_;
  // The windows in the window system whose hiding is watched.
  std::vector<QPointer<QWindow>> watched_;
};

}  // namespace appkit
