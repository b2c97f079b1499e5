#include "app/AppDelegate.h"

#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/AboutWindowController.h"
#include "app/AdministratorRun.h"
#include "app/BonjourAdvertiser.h"
#include "app/DefaultContextSaver.h"
#include "app/FirstVersionImporter.h"
#include "app/MainWindowController.h"
#include "app/NewsletterWindowController.h"
#include "app/PendingQuit.h"
#include "app/FeedbackPanel.h"
#include "app/PreferencesWindowController.h"
#include "app/RefreshNotifier.h"
#include "app/RemoteRefresher.h"
#include "app/SaveFailureAlert.h"
#include "app/SettingsSaveAlert.h"
#include "app/StoreOpener.h"
#include "app/StoreSaveAlert.h"
#include "app/TelemetrySeam.h"
#include "app/UnsavedChangesQuit.h"
#include "coredata/DataStack.h"
#include "coredata/ObjectCategories.h"
#include "coredata/StackCategories.h"
#include "hostfiles/HostGroup.h"
#include "hostfiles/HostfilesModel.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/SingleInstance.h"
#include "platform/appkit/Updater.h"
#include "platform/appkit/UserNotificationCenter.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/UserDefaults.h"

namespace app {

AppDelegate::AppDelegate(appkit::UserNotificationCenter* notificationCenter)
    : mainWindowController_(std::make_unique<MainWindowController>()),
      aboutWindowController_(std::make_unique<AboutWindowController>()),
      preferencesWindowController_(std::make_unique<PreferencesWindowController>()),
      newsletterWindowController_(std::make_unique<NewsletterWindowController>()),
      feedbackPanel_(std::make_unique<FeedbackPanel>()),
      notificationCenter_(notificationCenter) {
  refresher_ = RemoteRefresher::create({
      .hostfilesUpdated =
          [this](int updatedCount) {
            if (notifier_) notifier_->notifyUpdated(updatedCount);
          },
      .contentsChanged =
          [this](const coredata::ManagedObjectPtr& record) {
            mainWindowController_->contentsChanged(record);
            if (saver_) saver_->scheduleSave();
          },
      .sheetWindow = [this] { return sheetWindow(); },
      .shownHostfile = [this] { return mainWindowController_->selectedHostGroup(); },
      .progressChanged =
          [this](const RemoteRefresher::Progress& progress) {
            mainWindowController_->showRefreshProgress(progress.downloads, progress.received, progress.expected);
          },
  });
  mainWindowController_->setRefreshRemoteHandler(
      [this](const coredata::ManagedObjectPtr& record) { refresher_->refreshOne(record); });
  mainWindowController_->setApplicationMenuActions({
      .showAbout = [this] { showAboutWindow(); },
      .showPreferences = [this] { showPreferencesWindow(); },
      .checkForUpdates = [this] { checkForUpdates(); },
      .support = [this] { support(); },
      .joinNewsletter = [this] { joinNewsletter(); },
      .feedbackForSupport = [this] { feedbackPanel_->presentFeedbackPanelForSupport(); },
      .feedbackForFeature = [this] { feedbackPanel_->presentFeedbackPanelForFeature(); },
      .feedbackForBug = [this] { feedbackPanel_->presentFeedbackPanelForBug(); },
      .quit =
          [] {
            if (auto* application = appkit::Application::shared()) application->terminate();
          },
  });
  // Whatever was typed a moment ago must reach the store before the hosts file is rewritten.
  mainWindowController_->setBeforeApply([this] {
    if (saver_) saver_->saveNow();
  });
  mainWindowController_->setEditObserver([this](MainWindowController::SaveWhen when) {
    if (!saver_) return;
    if (when == MainWindowController::SaveWhen::Soon) {
      saver_->saveSoon();
    } else {
      saver_->scheduleSave();
    }
  });
  pendingQuit_ = std::make_unique<PendingQuit>(*mainWindowController_);
  saveFailureAlert_ = std::make_unique<SaveFailureAlert>([this] { return sheetWindow(); });
  settingsSaveAlert_ = std::make_unique<SettingsSaveAlert>(*saveFailureAlert_);
}

AppDelegate::~AppDelegate() {
  if (refreshTimer_) refreshTimer_->invalidate();
}

void AppDelegate::applicationWillFinishLaunching() {
  instance_ = std::make_unique<appkit::SingleInstance>(foundation::kApplicationBundleIdentifier);
  if (instance_->acquire() == appkit::SingleInstance::Role::Secondary) {
    auto* application = appkit::Application::shared();
    // A start told to end while it waited (a signal) has nobody left to tell.
    if (!instance_->handedOver() && !(application && application->isTerminating())) {
      tellNoAnswer();
      if (application) application->setExitStatus(EXIT_FAILURE);
    }
    if (application) application->terminate();
    return;
  }
  // While the store is not open, the alert about it is the only window there may be.
  instance_->setActivationHandler([this] {
    if (!saver_) {
      appkit::AlertPresenter::shared()->bringModalToFront();
      return;
    }
    showMainWindow();
  });
}

// Whoever started this one hears why nothing came of it: a terminal on standard error, a desktop
// user in the alert.
void AppDelegate::tellNoAnswer() {
  static_assert(appkit::SingleInstance::kHandOverDeadline == std::chrono::seconds(5), "the alert says how long");
  foundation::logMessage("Quillmere is already running (it holds " + instance_->lockPath() + ") but did not answer at " +
                         instance_->socketPath() + " within " +
                         std::to_string(appkit::SingleInstance::kHandOverDeadline.count()) +
                         " seconds; this start ends without running.");
  appkit::Alert alert;
  alert.setAlertStyle(appkit::Alert::Style::Critical);
  alert.setMessageText(kNoAnswerMessage);
  alert.setInformativeText(kNoAnswerInformative);
  alert.runModal();
}

void AppDelegate::applicationDidFinishLaunching() {
  startTelemetry(weak_from_this().lock());
  foundation::Dictionary defaults;
  defaults.set("checkSyntax", true);
  foundation::UserDefaults::standardUserDefaults().registerDefaults(defaults);
  HostfilesModel::registerModel();
  if (!StoreOpener::setUpStack(kStoreName)) {
    // The store could not be opened and the user chose to leave it as it is.
    if (auto* application = appkit::Application::shared()) application->terminate();
    return;
  }
  saver_ = std::make_unique<DefaultContextSaver>();
  // A save takes what the editor still holds, so quitting or applying never loses typing.
  saver_->setBeforeSave([this] { mainWindowController_->commitPendingEdits(); });
  const std::string storePath = DSPersistentStore::DS_urlForStoreName(kStoreName).path();
  storeSaveAlert_ = std::make_unique<StoreSaveAlert>(*saveFailureAlert_, [this] {
    return saver_ ? saver_->unwritten() : std::nullopt;
  });
  saver_->setFailureHandler([this, storePath](const foundation::Error& error, DefaultContextSaver::Unwritten unwritten) {
    storeSaveAlert_->show(storePath, error, unwritten);
  });
  unsavedQuit_ = std::make_unique<UnsavedChangesQuit>(*saver_, storePath, [this]() -> QWidget* {
    if (!mainWindowController_->isWindowLoaded()) return nullptr;
    // Closing the main window quits: the question brings it back, as a quit waiting for a run does.
    if (!mainWindowController_->window()->isVisible()) mainWindowController_->showWindow();
    return mainWindowController_->window();
  });
  // Goes with the preview row's save, the start's first write of the store.
  FirstVersionImporter::keepAnswerInStore();
  resetPreviewRow();
  mainWindowController_->showWindow();
  // Both are built now, hidden, so that their first showing is immediate.
  for (appkit::WindowController* controller :
       {static_cast<appkit::WindowController*>(preferencesWindowController_.get()),
        static_cast<appkit::WindowController*>(aboutWindowController_.get())}) {
    if (QWidget* window = controller->window()) window->hide();
  }
  becomeNotificationDelegate();
  if (const auto updater = appkit::Updater::sharedUpdater()) updater->checkForUpdatesInBackground();
  startRemoteRefresh();
  BonjourAdvertiser::sharedInstance();
  incrementLaunchCount();
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  // A name typed in the list is the user's as an address typed is: it goes with the saves below.
  mainWindowController_->commitOpenRename();
  // Every request to quit ends the application, now or once what it waits for is done: an import
  // stops here, between two of its saves, so that the saves below see all it stored, and the next
  // start offers to finish it.
  mainWindowController_->stopImport();
  // A second request during a run ends the application at once, whatever is unsaved.
  const bool runWaited = pendingQuit_->isWaiting();
  const TerminateReply reply = pendingQuit_->answer();
  if (reply != TerminateReply::Now || runWaited || !unsavedQuit_) return reply;
  return unsavedQuit_->answer();
}

void AppDelegate::applicationWillTerminate() {
  AdministratorRun::recordQuitDuringRun();
  if (refreshTimer_) refreshTimer_->invalidate();
  if (notifier_) notifier_->withdrawNotices();
  // A start that handed over to the running process never set the stack up: nothing here is its
  // to save or tear down.
  if (!saver_) return;
  mainWindowController_->stopImport();
  mainWindowController_->commitOpenRename();
  unsavedQuit_->saveAtTermination();
  // Only now is it known whether the save the import waited for reached the store.
  mainWindowController_->importer().logWhereStopped();
  unsavedQuit_.reset();
  saver_.reset();
  DataStack::cleanUp();
}

void AppDelegate::refreshRemoteHosts() {
  // The addresses are read now: an address still being typed counts as the field shows it.
  mainWindowController_->commitPendingEdits();
  refresher_->refreshAll();
}

// Without a session bus or a notification server the centre logs it when a notice is due and
// carries on; nothing here waits for the bus.
void AppDelegate::becomeNotificationDelegate() {
  auto& center =
      notificationCenter_ ? *notificationCenter_ : appkit::UserNotificationCenter::defaultUserNotificationCenter();
  notifier_ = std::make_shared<RefreshNotifier>(center, RefreshNotifier::Hooks{
                                                            .sheetWindow = [this] { return sheetWindow(); },
                                                            .beforeApply =
                                                                [this] {
                                                                  if (saver_) saver_->saveNow();
                                                                },
                                                        });
  center.setDelegate(notifier_);
}

// The refresh works on the main thread against the default context, where the list's records
// live; a save block's private context would hand it copies no window shows. The launch refresh
// counts as the first: the timer fires one interval after it, not again at once.
void AppDelegate::startRemoteRefresh() {
  if (!refreshesOnTimer()) return;
  refreshRemoteHosts();
  if (refreshTimer_) return;  // one timer for the whole run
  refreshTimer_ = foundation::Timer::create(kRefreshInterval, true, [this](foundation::Timer&) {
    // The preference may have been turned off since launch: from then on nothing is downloaded
    // unasked. The timer stays, so that turning it on again in this run takes effect.
    if (refreshesOnTimer()) refreshRemoteHosts();
  });
  foundation::RunLoop::main().addTimer(refreshTimer_);
}

bool AppDelegate::refreshesOnTimer() {
  return foundation::UserDefaults::standardUserDefaults().boolForKey(PreferencesWindowController::kRefreshOnLaunchKey);
}

QWidget* AppDelegate::sheetWindow() {
  return mainWindowController_->isWindowLoaded() ? mainWindowController_->window() : nullptr;
}

void AppDelegate::showMainWindow() { mainWindowController_->showWindow(); }
void AppDelegate::showAboutWindow() { aboutWindowController_->showWindow(); }
void AppDelegate::showPreferencesWindow() { preferencesWindowController_->showWindow(); }

void AppDelegate::checkForUpdates() {
  if (const auto updater = appkit::Updater::sharedUpdater()) updater->checkForUpdates();
}

void AppDelegate::joinNewsletter() { newsletterWindowController_->showWindow(); }

void AppDelegate::support() { appkit::Workspace::sharedWorkspace()->openURL(kSupportURL); }

void AppDelegate::resetPreviewRow() {
  DataStack::saveWithBlockAndWait([](const coredata::ManagedObjectContextPtr& local) {
    const auto predicate = coredata::Predicate::withFormat("isEtcHostsPreview == true");
    const auto previews = DSManagedObject::DS_findAllWithPredicate(HostGroup::kEntityName, predicate, local);
    for (const auto& preview : previews.value_or(DSObjects{})) DSManagedObject::DS_deleteEntityInContext(preview, local);
    HostGroup::insertPreviewRow(local);
  });
}

void AppDelegate::incrementLaunchCount() {
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  const foundation::Value stored = defaults.objectForKey("launchCount");
  const std::int64_t count = stored.isNumber() ? stored.intValue() : 0;
  defaults.set(count + 1, "launchCount");
  defaults.synchronize();
}

}  // namespace app
