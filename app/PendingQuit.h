#pragma once
// PendingQuit answers a request to quit that comes while a privileged run (AdministratorRun) is
// under way, whoever asks (a window's close, Quit, a signal, the session's end): the first one
// waits, and the main window says so at once (QuitWaitNotice); the application quits once the
// run's outcome is recorded and any alert telling a failure has been closed (which says so, as
// AdministratorRun::isQuitWaiting() is true meanwhile). A second request, or the notice's
// "Quit Now", ends it at once; as the application ends, the privileged command is ended if it
// still waits for authorization, and the run is recorded as abandoned
// (AdministratorRun::recordQuitDuringRun).
//
// Main thread only. Owned by the application delegate; the window controller outlives it.
#include <QPointer>

#include <cstdint>

#include "app/QuitWaitNotice.h"
#include "platform/appkit/ApplicationDelegate.h"

namespace app {

class MainWindowController;

class PendingQuit {
 public:
  explicit PendingQuit(MainWindowController& window);
  ~PendingQuit();
  PendingQuit(const PendingQuit&) = delete;
  PendingQuit& operator=(const PendingQuit&) = delete;

  // The answer to applicationShouldTerminate: Now while no run is under way and no quit waits;
  // Later for the first request during a run (the application object is answered yes once the
  // outcome is recorded and told); Now for any request while one waits.
  appkit::ApplicationDelegate::TerminateReply answer();
  // Whether a quit waits for the run.
  bool isWaiting() const { return waiting_; }
  // The notice shown while a quit waits; null before the first wait.
  QuitWaitNotice* notice() const { return notice_; }

 private:
  void showNotice();
  void hideNotice();
  void goOnIfDone();

  MainWindowController& window_;
  bool waiting_ = false;
  // Owned by the main window's status bar once shown.
  QPointer<QuitWaitNotice> notice_;
  std::uint64_t runObserver_ = 0;
  std::uint64_t toldObserver_ = 0;
};

}  // namespace app
