/*
 * Holds a quit back while an AdministratorRun is under way and lets it go once the run has
 * finished and its outcome has been told. answer() starts the wait and shows a status-bar notice.
 * The two notifications both call goOnIfDone(), which hides the notice and answers the held
 * terminate request yes.
 */
#include "app/PendingQuit.h"

#include <QMainWindow>
#include <QStatusBar>

#include "app/AdministratorRun.h"
#include "app/MainWindowController.h"
#include "app/QuitWaitNotice.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/NotificationCenter.h"

namespace app {
namespace {

// The notice's "Quit Now" asks again; answer() returns Now because waiting_ is already set.
void requestQuit() {
  if (auto* application = appkit::Application::shared()) application->terminate();
}

}  // namespace

PendingQuit::PendingQuit(MainWindowController& window) : window_(window) {
  auto& center = foundation::NotificationCenter::defaultCenter();
  // Either notification may bring the last missing condition: the run stopping, or the telling of
  // its outcome ending.
  const auto check = [this](const foundation::Notification&) { goOnIfDone(); };
  runObserver_ = center.addObserver(AdministratorRun::kRunningChangedNotification, nullptr, nullptr, check);
  toldObserver_ = center.addObserver(AdministratorRun::kOutcomeToldNotification, nullptr, nullptr, check);
}

PendingQuit::~PendingQuit() {
  // Clears the flag so AdministratorRun stops reporting a waiting quit.
  if (waiting_) AdministratorRun::setQuitWaiting(false);
  auto& center = foundation::NotificationCenter::defaultCenter();
  center.removeObserver(runObserver_);
  center.removeObserver(toldObserver_);
}

appkit::ApplicationDelegate::TerminateReply PendingQuit::answer() {
  using Reply = appkit::ApplicationDelegate::TerminateReply;
  if (waiting_ || !AdministratorRun::isRunning()) return Reply::Now;
  waiting_ = true;
  AdministratorRun::setQuitWaiting(true);
  showNotice();
  return Reply::Later;
}

// The run's end is posted once its completion has run: the hostfiles are marked clean by then,
// the log is written, and a failure's alert is open.
void PendingQuit::goOnIfDone() {
  if (!AdministratorRun::isRunning()) hideNotice();
  // waiting_ is cleared before replying, so a later notification cannot reply a second time.
  if (!waiting_ || AdministratorRun::isRunning() || AdministratorRun::isTellingOutcome()) return;
  waiting_ = false;
  AdministratorRun::setQuitWaiting(false);
  if (auto* application = appkit::Application::shared()) application->replyToApplicationShouldTerminate(true);
}

void PendingQuit::showNotice() {
  // Without a loaded main window no notice is shown, but the quit still waits.
  auto* window = qobject_cast<QMainWindow*>(window_.isWindowLoaded() ? window_.window() : nullptr);
  if (!window) return;
  if (!notice_) {
    notice_ = new QuitWaitNotice(requestQuit);
    // Created once and reused; the status bar takes ownership.
    window->statusBar()->addWidget(notice_, 1);
  }
  if (AdministratorRun::kind() == AdministratorRun::Kind::Apply) {
    notice_->start(QuitWaitNotice::kApplyText, QuitWaitNotice::kQuitNowApplyText);
  } else {
    notice_->start(QuitWaitNotice::kFlushText, QuitWaitNotice::kQuitNowFlushText);
  }
  window->statusBar()->show();
  notice_->show();
  if (!window->isVisible()) window_.showWindow();
}

void PendingQuit::hideNotice() {
  if (!notice_) return;
  notice_->hide();
  if (auto* bar = qobject_cast<QStatusBar*>(notice_->parentWidget())) bar->hide();
}

}  // namespace app
