#pragma once
// UnsavedChangesQuit keeps a quit from losing, unknown to the user, changes the hostfile store has
// not taken. Asked whenever the application is to end (a window's close, Quit, a signal, the
// session's end), it saves once more; when the store still does not take the changes, it asks in
// a sheet on the main window (shown again when it was closed, as closing it quits): the latest
// changes are not saved, and why, with "Try Again" (the default, and Escape: saves once more and
// asks again if that fails too) and "Quit Anyway" (quits, the changes lost knowingly).
//
// The question is the user's once any act of theirs has touched it, and until then it takes
// nothing. Their acts: their request to quit (Quit by any road, a close that quits, of the main
// window or of the last one shown: the application object tells them from the session's,
// Application::terminationRequester), their answer (Try Again by any road: its button, Return,
// Escape, any close of the question's window, the window manager's by any road among them; the
// question asked again answers it), and their turning to it (Go to Alert, a key or a click in it,
// which the alert presenter sees, and which shows the main window from hidden or minimised). The
// user's question has the keyboard and holds the main window, shown; one that a request of the
// session's (a signal, the session's end) put opens by itself and takes nothing. A request of the
// user's while it asks makes it theirs, with the main window shown again should they have closed it
// (AlertPresenter::turnToAlertAbout), and ends nothing. Shown again as theirs, it is a new window
// of the window system: a key typed in the instant of the change may be lost; it never reaches the
// hostfile.
//
// The session's first request while it asks (the one that asked it, or one after the user's
// Quit) leaves the question as it is, and the log says it goes on asking; its second quits at once
// without the changes. A session's end that will not wait (its manager allows no questions) makes
// both at once, Application::terminationRequesterWaits: it quits at once, and the log says so
// (and, when its own first request asked the question, that it ended with none open before).
// Once the store has taken the changes (the saver's retry), the question closes and the quit goes
// on. A quit with no main window to ask in (a signal before there is one) quits at once. Whenever
// changes are lost, the log names the hostfiles whose changes they were and why: after Quit
// Anyway, a quit that could not ask, or a last save at termination that fails.
//
// Main thread only. Owned by the application delegate; the saver outlives it.
#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/ApplicationDelegate.h"

class QWidget;

namespace app {

class DefaultContextSaver;

class UnsavedChangesQuit {
 public:
  static constexpr const char* kMessage = "Your latest changes are not saved.";
  static constexpr const char* kTryAgainButton = "Try Again";
  static constexpr const char* kQuitAnywayButton = "Quit Anyway";

  // Asks about the store at `storePath`, on the window `mainWindow()` shows and gives (null when
  // there is none).
  UnsavedChangesQuit(DefaultContextSaver& saver, std::string storePath, std::function<QWidget*()> mainWindow);
  ~UnsavedChangesQuit();
  UnsavedChangesQuit(const UnsavedChangesQuit&) = delete;
  UnsavedChangesQuit& operator=(const UnsavedChangesQuit&) = delete;

  // The answer to applicationShouldTerminate: Now when the store holds every change after one
  // more save, or when it cannot ask (the session's second request while it asks among them);
  // Later while it asks (for the user's requests, and the session's first, while it asks), the
  // application object then getting the answer through
  // Application::replyToApplicationShouldTerminate (yes after a save that succeeded, once the
  // store took the changes, or after Quit Anyway).
  appkit::ApplicationDelegate::TerminateReply answer();
  // Whether the question is open.
  bool isAsking() const { return asking_; }
  // The last save, as the application ends: saves once more, and logs what is lost when that fails
  // (once: not again after a quit that logged it already).
  void saveAtTermination();

  // "The hostfile store “<path>” could not be written: <reason>." and what each button does.
  static std::string informativeText(const std::string& storePath, const std::string& reason);

 private:
  // Asks on `window`; as the user's question when `usersAct` (an act of theirs asks it).
  void ask(QWidget* window, bool usersAct);
  // Why the last save failed, in the user's words.
  std::string failureReason() const;
  void finish();
  void logLost(const std::string& why);
  // Logs, once the loop has turned, that the question the session's request asked goes on.
  void sayTheSessionsQuestionGoesOn();

  DefaultContextSaver& saver_;
  std::string storePath_;
  std::function<QWidget*()> mainWindow_;
  bool asking_ = false;
  // The session's requests since the question was first asked, the one that asked it among them.
  int sessionRequests_ = 0;
  // The session's request asked the question in this turn of the loop, not seen by anyone yet.
  bool sessionAskedNow_ = false;
  // The subject of the question asked last (Alert::subject), which names its reason.
  std::string subject_;
  bool logged_ = false;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace app
