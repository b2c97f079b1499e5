/*
 * Tests of launching and quitting the application, mostly through AppFixture's launch and
 * relaunch. They check what a first launch leaves in the list and in user defaults, and how
 * leftover preview rows are replaced while other hostfiles stay. They check that typed text
 * survives a normal quit, a kill after the delayed save, and a close of the main window. The last
 * tests trigger menu actions by title, and record the URLs the shared workspace is asked to open.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QFont>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <functional>

#include "app/AboutWindowController.h"
#include "app/NewsletterWindowController.h"
#include "app/FeedbackWindowController.h"
#include "app/FeedbackPanel.h"
#include "app/PreferencesWindowController.h"
#include "coredata/ObjectCategories.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/RecordingWorkspace.h"
#include "platform/appkit/Workspace.h"
#include "tests/app/AppFixture.h"

namespace {

using app::HostGroupFields;
using test::AppFixture;

// Adds nothing: every test relies on AppFixture for its store, defaults and launch helpers.
class StartupTest : public AppFixture {};

TEST_F(StartupTest, FirstLaunchLeavesOnePreviewRowAndCountsTheLaunch) {
  // With nothing stored yet, launch leaves one row: the /etc/hosts preview, enabled, read-only and
  // sorted first.
  launch();
  ASSERT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
  const auto preview = list().hostGroupAt(0);
  EXPECT_TRUE(HostGroupFields::isEtcHostsPreview(*preview));
  EXPECT_TRUE(HostGroupFields::isEnabled(*preview));
  EXPECT_FALSE(HostGroupFields::isEditable(*preview));
  EXPECT_EQ(HostGroupFields::sortOrder(*preview), 0);
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults.objectForKey("launchCount").intValue(), 1);
  EXPECT_TRUE(defaults.boolForKey("checkSyntax"));
  EXPECT_TRUE(window().window()->isVisible());
}

TEST_F(StartupTest, LeftoverPreviewRowsBecomeOneFreshRowAndOtherHostfilesStay) {
  // The store is filled before any launch, with two preview rows and one local row, all given the
  // guid "old". cleanUp closes the stack so that launch opens the file afresh.
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
  DataStack::saveWithBlockAndWait([](const coredata::ManagedObjectContextPtr& local) {
    for (auto kind : {app::HostGroupKind::Preview, app::HostGroupKind::Preview, app::HostGroupKind::Local}) {
      auto record = HostGroupFields::insertNewRecord(kind, local);
      record->setValueForKey(std::string("old"), "guid");
    }
  });
  DataStack::cleanUp();

  launch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  // The preview row is a new record rather than a survivor: its guid differs from the stored
  // "old".
  EXPECT_NE(list().hostGroupAt(0)->valueForKey("guid").stringValue(), "old");
}

TEST_F(StartupTest, LaunchCountCountsOnFromWhatIsStored) {
  struct Case {
    foundation::Value stored;
    std::int64_t expected;
  };
  // Unset gives 1 and a non-number string also gives 1, so both count as if nothing were stored; a
  // stored 4 gives 5.
  const Case cases[] = {{foundation::Value(), 1}, {foundation::Value(std::string("seven")), 1},
                        {foundation::Value(4), 5}};
  for (const auto& c : cases) {
    auto& defaults = foundation::UserDefaults::standardUserDefaults();
    if (c.stored.isNull()) {
      defaults.removeObjectForKey("launchCount");
    } else {
      defaults.set(c.stored, "launchCount");
    }
    app::AppDelegate::incrementLaunchCount();
    // The count is read back through a new defaults object, as a later launch would read it, not
    // from the one that wrote it.
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    EXPECT_EQ(foundation::UserDefaults::standardUserDefaults().objectForKey("launchCount").intValue(), c.expected)
        << c.stored.description();
  }
}

TEST_F(StartupTest, CheckSyntaxSetOffByTheUserStaysOffAcrossLaunches) {
  launch();
  foundation::UserDefaults::standardUserDefaults().set(false, "checkSyntax");
  // The value 2 below confirms that relaunch ran a second launch and counted it.
  relaunch();
  EXPECT_FALSE(foundation::UserDefaults::standardUserDefaults().boolForKey("checkSyntax"));
  EXPECT_EQ(foundation::UserDefaults::standardUserDefaults().objectForKey("launchCount").intValue(), 2);
}

TEST_F(StartupTest, QuittingAndRelaunchingKeepsTheTypedTextAndTheList) {
  launch();
  addLocalAndWait();
  QTest::keyClicks(window().codeView(), "127.0.0.1 typed");
  relaunch();
  ASSERT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(1)).value_or(""), "127.0.0.1 typed");
  // A bold row and the status line show that the typed text came back as a change not yet applied,
  // not as applied contents.
  EXPECT_TRUE(list().data(list().index(1), Qt::FontRole).value<QFont>().bold());
  window().selectHostGroup(list().hostGroupAt(1));
  EXPECT_EQ(window().statusLine()->text().toStdString(), "One hostfile has an unapplied change.");
  EXPECT_EQ(foundation::UserDefaults::standardUserDefaults().objectForKey("launchCount").intValue(), 2);
}

// A kill skips termination: only what the delayed save already wrote may come back.
TEST_F(StartupTest, EditsReachTheStoreShortlyAfterTypingWithoutQuitting) {
  launch();
  addLocalAndWait();
  QTest::keyClicks(window().codeView(), "10.0.0.1 saved");
  EXPECT_TRUE(window().hasPendingEdits());
  ASSERT_TRUE(test::pumpUntil(
      [&] { return !window().hasPendingEdits() && !delegate_->contextSaver()->isSavePending(); }));
  // The delayed save has emptied the default context, so nothing typed waits for the save made at
  // termination.
  EXPECT_FALSE(DSManagedObjectContext::DS_defaultContext()->hasChanges());

  // Tearing down the delegate, defaults and change tracker by hand lets the next launch see only
  // what the store file holds.
  DataStack::cleanUp();  // the stack goes without the termination's save, as in a kill
  delegate_.reset();
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  ChangeTracker::resetSharedInstanceForTesting();
  launch();
  ASSERT_EQ(titles().size(), 2u);
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(1)).value_or(""), "10.0.0.1 saved");
}

TEST_F(StartupTest, ClosingTheMainWindowQuitsAfterSaving) {
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  // A real Application is built here, and not through the fixture, so that closing the window runs
  // the quit path and ends run().
  auto delegate = std::make_shared<app::AppDelegate>();
  int exitCode = -1;
  {
    appkit::Application application(argc, argv);
    application.setDelegate(delegate);
    auto& controller = delegate->mainWindowController();
    // Waits for the launch to have shown the window, then edits and closes it as a user would.
    std::function<void()> editAndClose = [&] {
      // Reschedules itself every 10 ms until the launch has loaded the window, since the window
      // does not exist yet when run() starts.
      if (!controller.isWindowLoaded()) {
        QTimer::singleShot(10, editAndClose);
        return;
      }
      controller.addHosts();
      ASSERT_TRUE(test::pumpUntil([&] { return controller.listModel()->rowCount() == 2 && controller.selectedHostGroup(); }));
      QTest::keyClicks(controller.codeView(), "10.1.1.1 closed");
      controller.window()->close();
    };
    QTimer::singleShot(0, editAndClose);
    exitCode = application.run();
  }
  EXPECT_EQ(exitCode, 0);
  // After run() returns, the data stack is already gone: the close quit the application, with its
  // save at termination.
  EXPECT_EQ(DSManagedObjectContext::DS_defaultContext(), nullptr);  // the stack was torn down

  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  ChangeTracker::resetSharedInstanceForTesting();
  launch();
  ASSERT_EQ(titles().size(), 2u);
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(1)).value_or(""), "10.1.1.1 closed");
  // The text came back from the termination save and counts as one hostfile with an unapplied
  // change.
  EXPECT_EQ(dirtyCount(), 1u);
}

TEST_F(StartupTest, MenusShowAboutPreferencesNewsletterAndEachFeedbackTab) {
  launch();
  QWidget* about = delegate_->aboutWindowController().window();
  QWidget* preferences = delegate_->preferencesWindowController().window();
  ASSERT_NE(about, nullptr);
  ASSERT_NE(preferences, nullptr);
  EXPECT_FALSE(about->isVisible());
  EXPECT_FALSE(preferences->isVisible());
  // The other windows exist hidden after launch, but this one is only loaded on first request.
  EXPECT_FALSE(delegate_->newsletterWindowController().isWindowLoaded());  // built when first asked for

  // Searches the QActions under the main window by title. It triggers the first match and returns
  // true, or returns false so the ASSERT names the missing item.
  auto triggerMenuItem = [&](const QString& title) {
    for (QAction* action : window().window()->findChildren<QAction*>()) {
      if (test::titleOf(action) == title) return action->trigger(), true;
    }
    return false;
  };
  ASSERT_TRUE(triggerMenuItem("About Quillmere"));
  EXPECT_TRUE(about->isVisible());
  ASSERT_TRUE(triggerMenuItem("Preferences…"));
  EXPECT_TRUE(preferences->isVisible());
  ASSERT_TRUE(triggerMenuItem("Join the Newsletter…"));
  EXPECT_TRUE(delegate_->newsletterWindowController().window()->isVisible());

  app::FeedbackWindowController& feedback = delegate_->feedbackPanel().windowController();
  // All three items open the same feedback window, each on its own tab.
  const std::pair<QString, int> feedbackItems[] = {{"Report a Bug…", app::FeedbackWindowController::kBugTab},
                                                  {"Request a Feature…", app::FeedbackWindowController::kFeatureTab},
                                                  {"Ask a Question…", app::FeedbackWindowController::kSupportTab}};
  for (const auto& [title, tab] : feedbackItems) {
    ASSERT_TRUE(triggerMenuItem(title));
    EXPECT_TRUE(feedback.window()->isVisible());
    EXPECT_EQ(feedback.tabs()->currentIndex(), tab) << title.toStdString();
  }
}

TEST_F(StartupTest, SupportOpensTheFixedPageAndUpdatesDoNothingWithoutAnUpdater) {
  auto workspace = std::make_shared<appkit::RecordingWorkspace>();
  // Installed before launch so that every URL the application opens is recorded instead.
  appkit::Workspace::setSharedWorkspace(workspace);
  launch();
  delegate_->support();
  delegate_->checkForUpdates();
  // Cleared before the checks so that a failing EXPECT leaves no recording workspace behind for
  // later tests.
  appkit::Workspace::setSharedWorkspace(nullptr);
  // Exactly one URL is expected, so checkForUpdates must open nothing.
  EXPECT_EQ(workspace->openedURLs(), std::vector<std::string>{app::AppDelegate::kSupportURL});
}

}  // namespace
