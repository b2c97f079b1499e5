#include "app/UnsavedChangesQuit.h"

#include <QTimer>
#include <QWidget>

#include "app/DefaultContextSaver.h"
#include "app/StoreSaveAlert.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Log.h"

namespace app {

using Reply = appkit::ApplicationDelegate::TerminateReply;

UnsavedChangesQuit::UnsavedChangesQuit(DefaultContextSaver& saver, std::string storePath,
                                       std::function<QWidget*()> mainWindow)
    : saver_(saver), storePath_(std::move(storePath)), mainWindow_(std::move(mainWindow)) {}

UnsavedChangesQuit::~UnsavedChangesQuit() = default;

namespace {

// Whether the request to quit being answered is the user's own (Quit, a window's close), not the
// session's.
bool requestedByUser() {
  const auto* application = appkit::Application::shared();
  return !application || application->terminationRequester() == appkit::Application::Requester::User;
}

// Whether the session, asking, waits for the answer; one that does not asks again at once.
bool sessionWaits() {
  const auto* application = appkit::Application::shared();
  return !application || application->terminationRequesterWaits();
}

}  // namespace

Reply UnsavedChangesQuit::answer() {
  if (asking_) {
    // The question is the answer to this quit too: it is the user's now, whoever asked it first.
    // Only the session's second request cannot wait.
    if (requestedByUser()) {
      if (mainWindow_) mainWindow_();  // a window's close quits: it comes back with the question
      appkit::AlertPresenter::shared()->turnToAlertAbout(subject_);
      return Reply::Later;
    }
    if (++sessionRequests_ < 2) {
      // The question stays as it is, the keyboard where the user has it. A session that will not
      // wait asks again at once, and that one is logged.
      if (sessionWaits()) {
        foundation::logf("The session asked the application to quit while it asks what to do with the changes the "
                         "hostfile store %@ could not take; it goes on asking, and quits without them at the "
                         "session's next request.",
                         storePath_);
      }
      return Reply::Later;
    }
    // A session that will not wait makes its second request at once: when its first asked the
    // question, in the same turn of the loop, nothing was open before its end.
    logLost(sessionWaits()       ? "the session asked the application to quit again while it asked what to do"
            : sessionAskedNow_ ? "the session ended, allowing no questions"
                               : "the session ended, allowing no questions, while it asked what to do");
    return Reply::Now;
  }
  if (saver_.saveNow(false)) return Reply::Now;
  QWidget* window = mainWindow_ ? mainWindow_() : nullptr;
  if (!window) {
    logLost("the application quit with no window to ask in");
    return Reply::Now;
  }
  asking_ = true;
  const bool usersRequest = requestedByUser();
  sessionRequests_ = usersRequest ? 0 : 1;
  ask(window, usersRequest);
  if (!usersRequest) sayTheSessionsQuestionGoesOn();
  return Reply::Later;
}

// Said once the loop has turned with the question still asked: the second request of a session
// that will not wait comes before then, and quits instead.
void UnsavedChangesQuit::sayTheSessionsQuestionGoesOn() {
  sessionAskedNow_ = true;
  std::weak_ptr<int> alive = lifetime_;
  QTimer::singleShot(0, [this, alive] {
    if (alive.expired()) return;
    sessionAskedNow_ = false;
    if (!asking_ || sessionRequests_ != 1) return;
    foundation::logf("The session asked the application to quit; it asks what to do with the changes the hostfile "
                     "store %@ could not take, goes on asking, and quits without them at the session's next request.",
                     storePath_);
  });
}

void UnsavedChangesQuit::ask(QWidget* window, bool usersAct) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(kMessage);
  alert.setInformativeText(informativeText(storePath_, failureReason()));
  // A save alert that waits to be shown says the same, and is not shown after this.
  subject_ = StoreSaveAlert::notWrittenText(storePath_, failureReason());
  alert.setSubject(subject_);
  alert.setAskedFor(usersAct);
  std::weak_ptr<int> alive = lifetime_;
  // Once the store has taken the changes (the saver tries again meanwhile), the question is over:
  // it closes, and the quit goes on as after a save that succeeded.
  alert.setStillHolds([this, alive] { return !alive.expired() && saver_.hasUnsavedChanges(); });
  const long tryAgain = alert.addButtonWithTitle(kTryAgainButton);
  const long quitAnyway = alert.addButtonWithTitle(kQuitAnywayButton);
  alert.setEscapeButton(tryAgain);
  alert.beginSheetModalForWindow(window, [this, alive, tryAgain, quitAnyway](long answer) {
    if (alive.expired() || !asking_) return;
    if (answer == quitAnyway) {
      logLost("Quit Anyway was chosen");
      finish();
      return;
    }
    if (saver_.saveNow(false)) {
      finish();
      return;
    }
    // Asked again once this sheet is gone, with the reason of this attempt; after Try Again (by
    // any road: its button, Return, Escape, any close of the box's window, the window manager's
    // among them), as the user's, though it comes a turn of the loop after their act.
    const bool answersTryAgain = answer == tryAgain;
    QTimer::singleShot(0, [this, alive, answersTryAgain] {
      if (alive.expired() || !asking_) return;
      QWidget* again = mainWindow_ ? mainWindow_() : nullptr;
      if (!again) {
        logLost("the window to ask in is gone");
        finish();
        return;
      }
      ask(again, answersTryAgain);
    });
  });
}

std::string UnsavedChangesQuit::failureReason() const {
  const auto& failure = saver_.lastFailure();
  return failure ? StoreSaveAlert::reasonOf(*failure) : std::string("unknown reason");
}

void UnsavedChangesQuit::finish() {
  asking_ = false;
  if (auto* application = appkit::Application::shared()) application->replyToApplicationShouldTerminate(true);
}

void UnsavedChangesQuit::saveAtTermination() {
  if (!saver_.saveNow(false)) logLost("the last save as the application ended failed");
}

void UnsavedChangesQuit::logLost(const std::string& why) {
  if (logged_) return;
  const auto titles = saver_.unsavedHostfiles();
  const auto& failure = saver_.lastFailure();
  if (titles.empty() && !failure) return;
  logged_ = true;
  std::string names;
  for (const auto& title : titles) names += (names.empty() ? "\u201c" : ", \u201c") + title + "\u201d";
  foundation::logf("Quitting without the latest changes, which the hostfile store %@ could not take (%@): %@. "
                   "Hostfiles whose changes are lost: %@",
                   storePath_, failureReason(), why,
                   names.empty() ? std::string("(none known)") : names);
}

std::string UnsavedChangesQuit::informativeText(const std::string& storePath, const std::string& reason) {
  return StoreSaveAlert::notWrittenText(storePath, reason) + "\n\n" + kTryAgainButton + " saves them once more. " +
         kQuitAnywayButton + " quits, and the changes are lost.";
}

}  // namespace app
