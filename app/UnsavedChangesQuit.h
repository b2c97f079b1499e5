#pragma once
// UnsavedChangesQuit keeps a quit from losing, unknown to the user, changes the hostfile store has
// not taken. Asked whenever the application is to end (a window's close, Quit, a signal, the
// session's end), it saves once more; when the store still does not take the changes, it asks in
// a sheet on the main window (shown again when it was closed, as closing it quits): the latest
// changes are not saved, and why, with "Try Again" (the default, and Escape: saves once more and
// asks again if that fails too) and "Quit Anyway" (quits, the changes lost knowingly). The
// question answers the user's own act, and takes the keyboard and holds the window, when the user
// asked to quit (Quit, a window's close) and each time it is asked again after Try Again; the
// session's request (a signal, the session's end) puts it by itself. A quit the user asks for
// while it asks brings the question to them (AlertPresenter::turnToAlertAbout), with the main
// window should they have closed it, and ends nothing. The session's first request while it asks
// (the one that asked it, or one after the user's Quit) leaves the question as it is, the keyboard
// where the user has it, and says so in the log.
// Once the store has taken the changes (the saver's retry), the question closes and the quit goes
// on. A quit that cannot ask quits at once: with no main window (a signal before there is one),
// and for the session's second request while it asks (a second signal, or the session's end when
// it allows no questions, which the application object makes twice). Whenever changes are lost,
// the log names the hostfiles whose changes they were and why: after Quit Anyway, a quit that
// could not ask, or a last save at termination that fails.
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
  // Asks on `window`; as the answer to the user's own act when `askedFor`.
  void ask(QWidget* window, bool askedFor);
  // Why the last save failed, in the user's words.
  std::string failureReason() const;
  void finish();
  void logLost(const std::string& why);

  DefaultContextSaver& saver_;
  std::string storePath_;
  std::function<QWidget*()> mainWindow_;
  bool asking_ = false;
  // The session's requests since the question was first asked, the one that asked it among them.
  int sessionRequests_ = 0;
  // The subject of the question asked last (Alert::subject), which names its reason.
  std::string subject_;
  bool logged_ = false;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace app
