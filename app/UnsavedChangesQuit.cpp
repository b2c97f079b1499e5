#include "app/UnsavedChangesQuit.h"

#include <QTimer>
#include <QWidget>

#include "app/DefaultContextSaver.h"
#include "app/StoreSaveAlert.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Log.h"

namespace app {

using Reply = appkit::ApplicationDelegate::TerminateReply;

UnsavedChangesQuit::UnsavedChangesQuit(DefaultContextSaver& saver, std::string storePath,
                                       std::function<QWidget*()> mainWindow)
    : saver_(saver), storePath_(std::move(storePath)), mainWindow_(std::move(mainWindow)) {}

UnsavedChangesQuit::~UnsavedChangesQuit() = default;

Reply UnsavedChangesQuit::answer() {
  if (asking_) {
    logLost("the application was asked to quit again while it asked what to do");
    return Reply::Now;
  }
  if (saver_.saveNow(false)) return Reply::Now;
  QWidget* window = mainWindow_ ? mainWindow_() : nullptr;
  if (!window) {
    logLost("the application quit with no window to ask in");
    return Reply::Now;
  }
  asking_ = true;
  ask(window);
  return Reply::Later;
}

void UnsavedChangesQuit::ask(QWidget* window) {
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(kMessage);
  alert.setInformativeText(informativeText(storePath_, failureReason()));
  // A save alert that waits to be shown says the same, and is not shown after this.
  alert.setSubject(StoreSaveAlert::notWrittenText(storePath_, failureReason()));
  const long tryAgain = alert.addButtonWithTitle(kTryAgainButton);
  const long quitAnyway = alert.addButtonWithTitle(kQuitAnywayButton);
  alert.setEscapeButton(tryAgain);
  std::weak_ptr<int> alive = lifetime_;
  alert.beginSheetModalForWindow(window, [this, alive, quitAnyway](long answer) {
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
    // Asked again once this sheet is gone, with the reason of this attempt.
    QTimer::singleShot(0, [this, alive] {
      if (alive.expired() || !asking_) return;
      QWidget* again = mainWindow_ ? mainWindow_() : nullptr;
      if (!again) {
        logLost("the window to ask in is gone");
        finish();
        return;
      }
      ask(again);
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
