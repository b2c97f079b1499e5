#pragma once
// MessageBoxAlertPresenter shows alerts as Qt message boxes titled with the application's name:
// a sheet becomes a box of its window, above it and centred over it; runModal a box modal to the
// whole application. A sheet on a window not shown yet opens once the window shows.
//
// A sheet is the user's once any act of theirs has touched it: they asked for it (it was begun
// while a key or click of theirs was handled, InputWatch, or marked so, Alert::setAskedFor), a
// request of theirs that it answers turned to it (turnToAlertAbout), they turned to it by the
// application's key (turnToAlert), a key or a click of theirs reached it, or they closed it. The
// user's sheet takes the keyboard and is modal to its window only (the rest of the application
// stays usable): one asked for opens so at once, one that came by itself is shown again so as
// they touch it, its window shown with it from hidden or minimised. Any
// other sheet came by itself, and opens at once too, but takes nothing from the user: it shows
// above its window without being given the focus (nor raising or activating its window), and is
// not modal, so its window, and whichever window the user types in, keeps every key; the user
// turns to it (a click, switching to it and a key, or turnToAlert, which the application gives a
// key of its own) to read and answer it. When a box the user was in closes, the keyboard goes
// back to the last window they were in before it that is still shown (UserWindowTrail), with a
// window manager or without any. A window that a box holds takes no key: when it gets the
// keyboard all the same (a click in it, which some window managers, and no window manager,
// answer so), the keyboard goes on to the box at once (HeldWindowWatch).
//
// A sheet waits while another is open on its window, so that it never takes the answer meant for
// the one the user reads; one the user asked for waits only for a sheet that holds the window,
// never for one that came by itself. A sheet that came by itself also waits while a question (more
// than one button) is open on any other window, or, for a sheet on no window (on its own, in front
// of them all), while any alert is open, and while a menu (a popup) is open, which a window shown
// over it would close under the user. A sheet asked for on a box (the active window, while a box
// has it) goes on the window that box is a sheet of, and waits there. A notice (one button) gives
// way to a question waiting to open on its window, and is not shown at all once a sheet of the same
// subject (Alert::subject) has opened, or when a question of that subject waits to open there: that
// one tells the same; one of that subject that came by itself and is up closes when such a sheet
// opens, which does not wait for it (had the user turned to it, the question takes the keyboard and
// holds its window in its place). An alert with a check (Alert::setStillHolds) is checked just
// before it opens, and every kRecheckInterval while it is open: one whose cause has gone is not
// shown, or is closed, and its completion gets kModalResponseAbort. The first button is the default
// (Return); the alert's escape button (Alert::escapeButton) answers Escape and every close of the
// box's window but by its buttons (its frame's close button, Alt+F4 or any other close the window
// manager makes, Ctrl+W), each the user's answer; without one, the box refuses them and stays as it
// is. Every text is shown as plain text, as it is: a tag or an ampersand in a name or a server's
// answer is never taken as markup.
// Main thread only.
#include <QPointer>

#include <chrono>

#include "platform/appkit/AlertPresenter.h"

class QMessageBox;

namespace appkit {

class MessageBoxAlertPresenter : public AlertPresenter {
 public:
  // How often an open alert with a check looks whether what it tells still holds.
  static constexpr std::chrono::milliseconds kRecheckInterval{500};

  // Starts watching the user's input (InputWatch) and the window they are in, if the application
  // does not already, when made on the main thread; the first sheet does otherwise.
  MessageBoxAlertPresenter();
  // The box belongs to `window`'s top-level window (for a box, the window it is a sheet of) and
  // goes with it; if the window is destroyed first, the completion does not run.
  void beginSheetModal(const Alert& alert, QWidget* window, Completion completion) override;
  long runModal(const Alert& alert) override;
  void bringModalToFront() override;
  bool turnToAlert() override;
  bool hasOpenAlert() const override;
  bool turnToAlertAbout(const std::string& subject) override;

 private:
  QPointer<QMessageBox> modal_;  // the box runModal is showing (the innermost one)
};

}  // namespace appkit
