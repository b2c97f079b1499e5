#pragma once
// MessageBoxAlertPresenter shows alerts as Qt message boxes titled with the application's name:
// a sheet becomes a box of its window, above it, centred over it and modal to it only (the rest
// of the application stays usable); runModal a box modal to the whole application. A sheet on a
// window not shown yet opens once the window shows. A sheet that comes while the user is typing
// (TypingWatch) opens once they pause, so that it takes none of the keys typed before it could be
// seen (a Return among them would close it unread); one opened by the key or click just made
// opens at once. A sheet waits while another is open on its window, so that it never takes the
// answer meant for the one the user reads; and, unless the user's own key or click asks for it,
// while a question (more than one button) is open on any other window, or, for a sheet on no
// window (on its own, in front of them all), while any alert is open. A sheet asked for on a box
// (the active window, while a box has it) goes on the window that box is a sheet of, and waits
// there. A notice (one button) gives way to a question waiting to open on its window, and is not
// shown at all once a sheet of the same subject (Alert::subject) has opened, or when a question of
// that subject waits to open there: that one tells the same. The first button is the default
// (Return); the alert's escape button (Alert::escapeButton) answers Escape and the window's close
// button. Every text is shown as plain text, as it is: a tag or an ampersand in a name or a
// server's answer is never taken as markup.
// Main thread only.
#include <QPointer>

#include "platform/appkit/AlertPresenter.h"

class QMessageBox;

namespace appkit {

class MessageBoxAlertPresenter : public AlertPresenter {
 public:
  // Starts watching the keyboard (TypingWatch), if the application has not already, when made on
  // the main thread; the first sheet does otherwise.
  MessageBoxAlertPresenter();
  // The box belongs to `window`'s top-level window (for a box, the window it is a sheet of) and
  // goes with it; if the window is destroyed first, the completion does not run.
  void beginSheetModal(const Alert& alert, QWidget* window, Completion completion) override;
  long runModal(const Alert& alert) override;
  void bringModalToFront() override;

 private:
  QPointer<QMessageBox> modal_;  // the box runModal is showing (the innermost one)
};

}  // namespace appkit
