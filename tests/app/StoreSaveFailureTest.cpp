// Edits that the hostfile store cannot take are never lost in silence: a save that fails (a full
// disk, another program writing the store) is said once while its cause lasts, kept, and saved
// again until the store takes it; no save holds the window for another program's lock; a quit
// with changes not saved asks, and a quit that cannot ask names in the log what it loses. The
// disk is filled through an SQLite file-system layer at the write; the lock is another process's.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/AdministratorRun.h"
#include "app/QMTableView.h"
#include "app/StoreSaveAlert.h"
#include "app/UnsavedChangesQuit.h"
#include "coredata/StackCategories.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/AppleScript.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FullDisk.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingShellRunner.h"
#include "tests/support/SQLiteLockHolder.h"

namespace {

using app::StoreSaveAlert;
using app::UnsavedChangesQuit;
using test::pumpUntil;

// How long the tests wait for a retry: the saver's own delay, and some.
constexpr double kRetrySeconds = app::DefaultContextSaver::kRetryMilliseconds / 1000.0 + 5;

class StoreSaveFailureTest : public test::AppFixture {
 protected:
  std::string storePath() { return DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path(); }

  // Whether the store file holds a hostfile whose text contains `text`, read as another program
  // reads it.
  bool storeHolds(const std::string& text) {
    foundation::Error error;
    auto connection = coredata::SQLiteConnection::open(storePath(), true, &error);
    EXPECT_TRUE(connection) << error.description();
    auto statement =
        connection ? connection->prepare("SELECT count(*) FROM \"E_HostGroup\" WHERE contents LIKE ?", &error) : nullptr;
    if (!statement) return false;
    statement->bind(1, "%" + text + "%");
    bool failed = false;
    const bool row = statement->step(&error, &failed);
    EXPECT_FALSE(failed) << error.description();
    return row && statement->intColumn(0) > 0;
  }

  // Types a line into the editor, by key events.
  void typeLine(const std::string& text) {
    QTest::keyClicks(window().codeView(), QString::fromStdString(text));
    QTest::keyClick(window().codeView(), Qt::Key_Return);
  }

  // Types a line into the editor of a new local hostfile.
  void typeIntoNewHostfile(const std::string& text) {
    addLocalAndWait();
    window().codeView()->setFocus();
    typeLine(text);
  }

  app::DefaultContextSaver& saver() { return *delegate_->contextSaver(); }

  // Installed before the store is opened, so that the store's connection goes through it.
  test::FullDisk disk_;
};

TEST_F(StoreSaveFailureTest, AFullDiskDuringAnEditIsSaidOnceAndTheTextIsStoredOnceThereIsSpace) {
  launch();
  typeIntoNewHostfile("10.0.0.1 first.example");
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending() && storeHolds("first.example"); }));

  disk_.setFull(true);
  typeLine("10.0.0.2 full.example");
  ASSERT_TRUE(pumpUntil([&] { return alertsWith(StoreSaveAlert::kMessage) == 1; }));
  const appkit::Alert& alert = alerts_->presentations().back().alert;
  EXPECT_EQ(alert.informativeText(), StoreSaveAlert::informativeText(storePath(), "No space left on device"));
  EXPECT_TRUE(saver().hasUnsavedChanges());
  EXPECT_TRUE(saver().isSavePending());
  EXPECT_EQ(saver().unsavedHostfiles(), std::vector<std::string>{"New Hosts"});

  // Every further save, the next edit's and the retries, fails the same way: nothing more is said.
  const long refused = disk_.refusedWrites();
  typeLine("10.0.0.3 more.example");
  ASSERT_TRUE(pumpUntil([&] { return disk_.refusedWrites() > refused; }, kRetrySeconds));
  settle();
  EXPECT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);
  EXPECT_FALSE(storeHolds("full.example"));
  EXPECT_EQ(window().codeView()->text(), "10.0.0.1 first.example\n10.0.0.2 full.example\n10.0.0.3 more.example\n");

  // Once there is space the retry stores it, with no edit to set it off.
  disk_.setFull(false);
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending(); }, kRetrySeconds));
  EXPECT_FALSE(saver().hasUnsavedChanges());
  EXPECT_TRUE(storeHolds("full.example") && storeHolds("more.example"));

  // A new failure later is new, and said again.
  disk_.setFull(true);
  typeLine("10.0.0.4 again.example");
  ASSERT_TRUE(pumpUntil([&] { return alertsWith(StoreSaveAlert::kMessage) == 2; }));
  disk_.setFull(false);
  quit();
  EXPECT_TRUE(storeHolds("again.example"));  // the save at termination
}

// A hostfile added while the disk is full is listed and kept, as is what is typed into it, and both
// are stored once there is space; edits after that are stored as any are.
TEST_F(StoreSaveFailureTest, AHostfileAddedOnAFullDiskIsKeptWithWhatIsTypedIntoIt) {
  launch();
  disk_.setFull(true);
  ASSERT_TRUE(chooseFromMenu("File", "New Hostfile"));
  ASSERT_TRUE(pumpUntil([&] { return list().rowCount() == 2 && alertsWith(StoreSaveAlert::kMessage) == 1; }));
  // The user picks the new row and types into it, by mouse and keys.
  app::QMTableView* table = window().tableView();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(1)).center());
  ASSERT_EQ(window().selectedHostGroup(), list().hostGroupAt(1));
  QTest::mouseClick(window().codeView()->viewport(), Qt::LeftButton);
  typeLine("10.0.3.1 added.example");
  const long refused = disk_.refusedWrites();
  ASSERT_TRUE(pumpUntil([&] { return disk_.refusedWrites() > refused; }, kRetrySeconds));
  EXPECT_FALSE(storeHolds("added.example"));

  disk_.setFull(false);
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending(); }, kRetrySeconds));
  EXPECT_TRUE(storeHolds("added.example"));
  typeLine("10.0.3.2 later.example");
  EXPECT_TRUE(saver().saveNow());
  EXPECT_TRUE(storeHolds("later.example"));
  EXPECT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
}

// New while another program holds the store: the new row is listed selected, and the keys typed
// next go to its editor, as they do when the store takes the new hostfile at once; the text is
// stored once the program lets go.
TEST_F(StoreSaveFailureTest, ANewHostfileUnderALockIsSelectedAndTakesTheKeysTypedNext) {
  launch();
  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  ASSERT_NO_FATAL_FAILURE(showActive());
  QWidget* main = window().window();
  window().tableView()->setFocus();
  QTest::keyClick(main->windowHandle(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(pumpUntil([&] { return list().rowCount() == 2; }));
  EXPECT_EQ(selectedTitle(), "New Hosts");
  typeKeys(main, "10.0.7.1 new.example\n");
  EXPECT_EQ(window().codeView()->text(), "10.0.7.1 new.example\n");
  other.release();
  // The typing is saved once the editor has handed it over, which a save done meanwhile may precede.
  ASSERT_TRUE(pumpUntil(
      [&] { return !window().hasPendingEdits() && !saver().isSavePending() && !saver().hasUnsavedChanges(); },
      kRetrySeconds));
  EXPECT_TRUE(storeHolds("new.example"));
}

// What the user does with new hostfiles while another program is writing the store, before their
// saves can land: the text typed at once is in the preview, a new one deleted is gone for good, a
// rename is kept, and the save that lands once the program lets go takes neither the row nor the
// editor's undo history away.
TEST_F(StoreSaveFailureTest, NewHostfilesArePreviewedDeletedAndRenamedBeforeTheirSaveLands) {
  launch();
  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  ASSERT_NO_FATAL_FAILURE(showActive());
  QWidget* main = window().window();
  QTest::keyClick(main->windowHandle(), Qt::Key_N, Qt::ControlModifier);
  typeKeys(main, "10.0.9.1 kept.example\n");

  // A second one, deleted once its save has been tried: Delete, and Yes.
  QTest::keyClick(main->windowHandle(), Qt::Key_N, Qt::ControlModifier);
  ASSERT_EQ(list().rowCount(), 3);
  const auto tried = [] {
    std::size_t inserted = 0;
    const auto root = DSManagedObjectContext::DS_rootSavingContext();
    root->performAndWait([&] { inserted = root->insertedObjects().size(); });
    return inserted == 2;
  };
  ASSERT_TRUE(pumpUntil(tried));
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  ASSERT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));

  clickRow("/etc/hosts");
  EXPECT_TRUE(pumpUntil([&] { return window().codeView()->text().find("10.0.9.1 kept.example\n") != std::string::npos; }));

  clickRow("New Hosts");
  ASSERT_TRUE(chooseFromMenu("File", "Rename"));
  QLineEdit* name = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (name = window().tableView()->findChild<QLineEdit*>()) && name->isVisible(); }));
  name->selectAll();
  typeKeys(main, "Mine\n");
  ASSERT_EQ(selectedTitle(), "Mine");
  focusEditor();
  typeKeys(main, "undone");

  other.release();
  ASSERT_TRUE(pumpUntil(
      [&] { return !window().hasPendingEdits() && !saver().isSavePending() && !saver().hasUnsavedChanges(); },
      kRetrySeconds));
  EXPECT_EQ(selectedTitle(), "Mine");
  QTest::keyClick(main->windowHandle(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(window().codeView()->text(), "10.0.9.1 kept.example\n");
  EXPECT_TRUE(saver().saveNow());
  EXPECT_FALSE(storeHolds("undone"));
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Mine"}));
  EXPECT_TRUE(storeHolds("10.0.9.1 kept.example\n"));
}

// New (Ctrl+N) and the user typing at once into the main window: while another program is writing
// the store (true), and as a control while none is (false). The new row is selected and its editor
// takes every key from the first, before its save is done; the save failing meanwhile is said by
// the real presenter at once, beside the window, which it does not hold, and it goes once the
// program lets go and the store holds the new hostfile with all that was typed, under the ID its
// row has then. (Which window the keyboard goes to, as a window manager gives it, is
// AlertFocusTest's, on an X server: offscreen, every new window takes it.)
class TypingRightAfterNewTest : public StoreSaveFailureTest, public ::testing::WithParamInterface<bool> {
 protected:
  QMessageBox* openBox() {
    for (auto* box : window().window()->findChildren<QMessageBox*>())
      if (box->isVisible()) return box;
    return nullptr;
  }
};

TEST_P(TypingRightAfterNewTest, EveryKeyIsTheNewHostfilesAndReachesTheStore) {
  const bool locked = GetParam();
  launch();
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  std::optional<test::SQLiteLockHolder> other;
  if (locked) {
    other.emplace(storePath(), test::SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(other->held());
  }
  ASSERT_NO_FATAL_FAILURE(showActive());
  QWidget* main = window().window();
  window().tableView()->setFocus();  // the user's last click was in the list

  QTest::keyClick(main->windowHandle(), Qt::Key_N, Qt::ControlModifier);
  const std::string line = "127.0.0.1 locked.example\n";
  // Under the lock, half the line is typed before the save has failed, and half after.
  const std::size_t half = line.size() / 2;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (locked && at == half) {
      ASSERT_TRUE(pumpUntil([&] { return saver().hasUnsavedChanges() && openBox(); }, kRetrySeconds));
    }
    typeKeys(main, std::string(1, line[at]));
    QCoreApplication::processEvents();
  }
  const auto record = window().selectedHostGroup();
  ASSERT_TRUE(record);
  EXPECT_EQ(app::HostGroupFields::title(*record), "New Hosts");
  EXPECT_EQ(window().codeView()->text(), line);

  if (locked) {
    // Up while the user typed on, taking nothing from them; gone once the store takes the changes.
    QMessageBox* box = openBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), StoreSaveAlert::kMessage);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    other->release();
  }
  ASSERT_TRUE(pumpUntil(
      [&] { return !window().hasPendingEdits() && !saver().isSavePending() && !saver().hasUnsavedChanges(); },
      kRetrySeconds));
  EXPECT_TRUE(storeHolds(line));
  EXPECT_TRUE(pumpUntil([&] { return !openBox(); }));
  // The row is the stored hostfile's: the one record, known by the store's own ID.
  EXPECT_EQ(window().selectedHostGroup(), record);
  EXPECT_FALSE(record->objectID()->isTemporaryID());
  EXPECT_EQ(window().managedObjectContext()->objectRegisteredForID(record->objectID()), record);
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
}

INSTANTIATE_TEST_SUITE_P(LockedAndNot, TypingRightAfterNewTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderALock" : "WithoutALock"; });

// Another program in the middle of a long write of the store: a save waits for it no longer than
// the launch does, so the window goes on answering, and the edit is kept; after it lets go, a quit
// asks nothing and the store holds what was typed.
TEST_F(StoreSaveFailureTest, AnotherProgramsLockHoldsNoSaveAndTheTextIsStoredAfterItLetsGo) {
  launch();
  typeIntoNewHostfile("10.0.1.1 before.example");
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending() && storeHolds("before.example"); }));

  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  typeLine("10.0.1.2 locked.example");
  // The save the edit sets off, after the pause in the typing, finds the lock and is said.
  ASSERT_TRUE(pumpUntil([&] { return alertsWith(StoreSaveAlert::kMessage) == 1; }));
  // As an apply saves first: the save comes back, failed, long before the other program is done,
  // and the same cause is not said again.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(saver().saveNow());
  EXPECT_LT(std::chrono::steady_clock::now() - started, coredata::SQLiteConnection::kBusyTimeout / 2);
  ASSERT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);
  EXPECT_EQ(alerts_->presentations().back().alert.informativeText(),
            StoreSaveAlert::informativeText(storePath(), "another program is using it"));
  EXPECT_FALSE(storeHolds("locked.example"));
  EXPECT_NE(window().codeView()->text().find("locked.example"), std::string::npos);

  // The user's Apply: its save before the run comes back as soon, and says nothing again; the run
  // (a recorded one, nothing runs) goes on with what the window holds.
  auto runner = std::make_shared<test::RecordingShellRunner>();
  foundation::AppleScript::setRunnerForTesting(runner);
  window().window()->show();
  const auto clicked = std::chrono::steady_clock::now();
  QTest::mouseClick(toolbarButton("Apply"), Qt::LeftButton);
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, coredata::SQLiteConnection::kBusyTimeout / 2);
  EXPECT_TRUE(pumpUntil([&] { return !app::AdministratorRun::isRunning() && runner->calls.size() == 1; }));
  foundation::AppleScript::setRunnerForTesting(nullptr);
  EXPECT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);
  EXPECT_FALSE(storeHolds("locked.example"));

  other.release();
  EXPECT_EQ(delegate_->applicationShouldTerminate(), appkit::ApplicationDelegate::TerminateReply::Now);
  quit();
  EXPECT_TRUE(storeHolds("locked.example"));
  EXPECT_EQ(alertsWith(UnsavedChangesQuit::kMessage), 0u);
}

// A quit while the store takes nothing asks, as the user quits (Ctrl+Q in the main window):
// Try Again that fails asks again, Try Again once there is space saves and quits; Quit Anyway
// quits without the changes, and the log names the hostfile whose changes are lost. Closing the
// main window (which quits) brings it back with the question; the user's own request meanwhile
// turns to the question and ends nothing, as does the session's first (a signal), which leaves
// the question as it is; its second cannot be asked about, quits at once, and the log says the
// same.
TEST_F(StoreSaveFailureTest, AQuitWithChangesNotSavedAsks) {
  enum class Ending { TryAgainOnceThereIsSpace, QuitAnyway, ClosedWindowThenTheSessionsSecondRequest };
  for (const Ending ending :
       {Ending::TryAgainOnceThereIsSpace, Ending::QuitAnyway, Ending::ClosedWindowThenTheSessionsSecondRequest}) {
    SCOPED_TRACE(static_cast<int>(ending));
    std::filesystem::remove_all(dataDir_.path() + "/test_app");
    alerts_ = std::make_shared<appkit::FakeAlertPresenter>();
    appkit::AlertPresenter::setShared(alerts_);
    alerts_->holdSheets(true);
    test::LogCapture log;
    int argc = 1;
    char name[] = "test_app";
    char* argv[] = {name, nullptr};
    auto delegate = std::make_shared<app::AppDelegate>();
    int exitCode = -1;
    std::size_t asked = 0;
    bool endedInTime = true;
    {
      appkit::Application application(argc, argv);
      application.setDelegate(delegate);
      auto& controller = delegate->mainWindowController();
      QTimer::singleShot(0, [&] {
        ASSERT_TRUE(pumpUntil([&] { return controller.isWindowLoaded() && controller.window()->isVisible(); }));
        controller.addHosts();
        // The new hostfile is stored; what is typed into it next is not.
        ASSERT_TRUE(pumpUntil([&] {
          return controller.listModel()->rowCount() == 2 && controller.selectedHostGroup() &&
                 !delegate->contextSaver()->isSavePending();
        }));
        controller.codeView()->setFocus();
        QTest::keyClicks(controller.codeView(), "10.0.2.1 unsaved.example");
        disk_.setFull(true);
        if (ending == Ending::ClosedWindowThenTheSessionsSecondRequest) {
          QTest::keyClick(controller.window(), Qt::Key_W, Qt::ControlModifier);
          ASSERT_TRUE(pumpUntil([&] { return alerts_->pendingSheetCount() == 1; }));
          asked = alertsWith(UnsavedChangesQuit::kMessage);
          EXPECT_TRUE(controller.window()->isVisible());
          EXPECT_EQ(alerts_->presentations().back().window, controller.window());
          // The user's own request, closing the window again (its close button): it comes back,
          // with the question.
          controller.window()->close();
          EXPECT_TRUE(application.isTerminationPending());
          EXPECT_TRUE(controller.window()->isVisible());
          EXPECT_EQ(alerts_->turnedTo(), std::vector<std::string>{alerts_->presentations().back().alert.subject()});
          EXPECT_EQ(alerts_->pendingSheetCount(), 1u);
          ::kill(::getpid(), SIGTERM);  // the session's first
          ASSERT_TRUE(pumpUntil([&] { return log.contains("The session asked the application to quit while it asks"); }));
          EXPECT_TRUE(application.isTerminationPending());
          EXPECT_FALSE(application.isTerminating());
          EXPECT_EQ(alerts_->pendingSheetCount(), 1u);
          EXPECT_EQ(alerts_->turnedTo().size(), 1u) << "the session's request turned to the question";
          ::kill(::getpid(), SIGTERM);  // its second
          return;
        }
        QTest::keyClick(controller.window(), Qt::Key_Q, Qt::ControlModifier);
        ASSERT_TRUE(pumpUntil([&] { return alerts_->pendingSheetCount() == 1; }));
        asked = alertsWith(UnsavedChangesQuit::kMessage);
        const appkit::Alert& question = alerts_->presentations().back().alert;
        EXPECT_EQ(question.buttonTitles(),
                  (std::vector<std::string>{UnsavedChangesQuit::kTryAgainButton, UnsavedChangesQuit::kQuitAnywayButton}));
        EXPECT_EQ(question.escapeButton(), appkit::kAlertFirstButtonReturn);
        EXPECT_EQ(question.informativeText(),
                  UnsavedChangesQuit::informativeText(storePath(), "No space left on device"));
        if (ending == Ending::QuitAnyway) {
          alerts_->endSheet(appkit::kAlertSecondButtonReturn);
          return;
        }
        alerts_->endSheet(appkit::kAlertFirstButtonReturn);  // still no space: asked again
        ASSERT_TRUE(pumpUntil([&] { return alerts_->pendingSheetCount() == 1; }));
        asked = alertsWith(UnsavedChangesQuit::kMessage);
        disk_.setFull(false);
        alerts_->endSheet(appkit::kAlertFirstButtonReturn);
      });
      // Owned here, so that it goes with the application it ends and never fires in a later test.
      QTimer deadline;
      deadline.setSingleShot(true);
      QObject::connect(&deadline, &QTimer::timeout, [&] {
        endedInTime = false;
        application.replyToApplicationShouldTerminate(true);
        application.terminate();
      });
      deadline.start(30000);
      exitCode = application.run();
    }
    disk_.setFull(false);
    EXPECT_TRUE(endedInTime);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(DSManagedObjectContext::DS_defaultContext(), nullptr);  // the stack was torn down
    const bool lostLogged = log.contains("Hostfiles whose changes are lost: \u201cNew Hosts\u201d");
    switch (ending) {
      case Ending::TryAgainOnceThereIsSpace:
        EXPECT_EQ(asked, 2u);
        EXPECT_TRUE(storeHolds("unsaved.example"));
        EXPECT_FALSE(lostLogged);
        break;
      case Ending::QuitAnyway:
        EXPECT_EQ(asked, 1u);
        EXPECT_FALSE(storeHolds("unsaved.example"));
        EXPECT_TRUE(lostLogged);
        break;
      case Ending::ClosedWindowThenTheSessionsSecondRequest:
        EXPECT_EQ(asked, 1u);
        EXPECT_FALSE(storeHolds("unsaved.example"));
        EXPECT_TRUE(lostLogged);
        break;
    }
  }
}

}  // namespace

namespace {

// Two local hostfiles, "Kept" and "Gone", stored with a line each, listed, and "Kept" shown.
class StoreSaveFailureRowsTest : public StoreSaveFailureTest {
 protected:
  void SetUp() override {
    StoreSaveFailureTest::SetUp();
    launch();
    DataStack::saveWithBlockAndWait([](const coredata::ManagedObjectContextPtr& local) {
      for (const char* title : {"Kept", "Gone"}) {
        auto record = app::HostGroupFields::insertNewRecord(app::HostGroupKind::Local, local);
        record->setValueForKey(std::string("10.0.5.1 ") + title + ".example\n", "contents");
        record->setValueForKey(std::string(title), "title");
      }
    });
    list().refresh();
    ASSERT_EQ(list().rowCount(), 3);
    ASSERT_TRUE(storeHolds("Gone.example"));
  }

  // Whether the store holds a hostfile titled `title` that is enabled; nothing when it holds none.
  std::optional<bool> storedEnabled(const std::string& title) {
    foundation::Error error;
    auto connection = coredata::SQLiteConnection::open(storePath(), true, &error);
    auto statement =
        connection ? connection->prepare("SELECT isEnabled FROM \"E_HostGroup\" WHERE title = ?", &error) : nullptr;
    if (!statement) {
      ADD_FAILURE() << error.description();
      return std::nullopt;
    }
    statement->bind(1, title);
    bool failed = false;
    if (!statement->step(&error, &failed)) return std::nullopt;
    return statement->intColumn(0) != 0;
  }

  // Whether any alert shown so far says something of `text`.
  bool anyAlertSays(const std::string& text) {
    for (const auto& shown : alerts_->presentations()) {
      const appkit::Alert& alert = shown.alert;
      for (const std::string* part : {&alert.messageText(), &alert.informativeText(), &alert.detailText()})
        if (part->find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// With another program writing the store, Yes deletes: the row goes at once, and an edit of
// another hostfile afterwards is kept beside the deletion. Once the program lets go, both land
// together, the saves after them land as well, and no alert spoke of the application's objects.
TEST_F(StoreSaveFailureRowsTest, ADeleteWhileTheStoreIsLockedIsADeleteAndLandsWithTheEditsAfterIt) {
  test::LogCapture log;
  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  window().window()->show();
  clickRow("Gone");
  events_.clear();
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);  // answered Yes
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Kept"}));
  EXPECT_EQ(events_, std::vector<std::string>{"deleteHost"});

  clickRow("Kept");
  focusEditor();
  typeKeys(window().window(), "10.0.5.2 after.example\n");
  ASSERT_TRUE(pumpUntil(
      [&] { return saver().unsavedHostfiles() == std::vector<std::string>{"Gone (deleted)", "Kept"}; }));
  EXPECT_TRUE(saver().hasUnsavedChanges());
  EXPECT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);

  other.release();
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending() && !saver().hasUnsavedChanges(); }, kRetrySeconds));
  EXPECT_TRUE(storeHolds("after.example"));
  EXPECT_FALSE(storeHolds("Gone.example"));
  typeKeys(window().window(), "10.0.5.3 later.example\n");
  EXPECT_TRUE(saver().saveNow());
  EXPECT_TRUE(storeHolds("later.example"));
  EXPECT_EQ(alertsWith(StoreSaveAlert::kMessage), 1u);
  EXPECT_FALSE(anyAlertSays("x-coredata"));
  EXPECT_FALSE(anyAlertSays("deleted from the parent context"));
  EXPECT_FALSE(log.contains("x-coredata"));
  EXPECT_TRUE(log.contains("another program is using it"));  // the log was captured
}

// A checkbox shows what the user clicked at once, also while the store cannot be written, and the
// store gets the last state clicked once it can.
TEST_F(StoreSaveFailureRowsTest, CheckboxClicksUnderALockShowAtOnceAndTheStoreGetsTheLast) {
  for (const int clicks : {1, 2}) {
    SCOPED_TRACE(clicks);
    ASSERT_EQ(storedEnabled("Kept"), std::optional<bool>(true));
    test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(other.held());
    window().window()->show();
    app::QMTableView* table = window().tableView();
    const QModelIndex row = list().index(rowOf("Kept"));
    // Where the row's check box is drawn, as the view's delegate finds it when clicked.
    QStyleOptionViewItem option;
    option.initFrom(table->viewport());
    option.rect = table->visualRect(row);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("Kept");
    const QPoint box = table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table).center();
    bool shown = true;
    for (int click = 0; click < clicks; ++click) {
      QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, box);
      shown = !shown;
      EXPECT_EQ(list().data(row, Qt::CheckStateRole).toInt(), shown ? Qt::Checked : Qt::Unchecked);
    }
    settle();
    EXPECT_EQ(storedEnabled("Kept"), std::optional<bool>(true)) << "the store was locked";
    other.release();
    ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending() && !saver().hasUnsavedChanges(); }, kRetrySeconds));
    EXPECT_EQ(storedEnabled("Kept"), std::optional<bool>(shown));
    // The next round starts enabled again.
    if (!shown) QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, box);
    ASSERT_TRUE(pumpUntil([&] { return storedEnabled("Kept") == std::optional<bool>(true); }));
  }
}

// A rename under a lock shows at once, as the user typed it, and the store gets it once it can.
TEST_F(StoreSaveFailureRowsTest, ARenameUnderALockShowsAtOnceAndLands) {
  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  ASSERT_NO_FATAL_FAILURE(showActive());
  QWidget* main = window().window();
  clickRow("Kept");
  QWindow* keys = main->windowHandle();
  QTest::keyClick(keys, Qt::Key_F2);
  ASSERT_TRUE(pumpUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }));
  QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
  typeKeys(main, "Office\n");
  EXPECT_TRUE(pumpUntil([&] { return rowOf("Office") >= 0 && rowOf("Kept") < 0; }, 1));
  settle();
  EXPECT_EQ(storedEnabled("Office"), std::nullopt) << "the store was locked";
  other.release();
  ASSERT_TRUE(pumpUntil([&] { return !saver().isSavePending() && !saver().hasUnsavedChanges(); }, kRetrySeconds));
  EXPECT_EQ(storedEnabled("Office"), std::optional<bool>(true));
  EXPECT_EQ(storedEnabled("Kept"), std::nullopt);
}

// The data folder removed, or moved away, while the application runs: the next save is refused,
// with an alert that says so and what to do, and a quit asks as for any change not saved. Nothing
// goes into the file at its new place; moved back, it takes the changes.
TEST_F(StoreSaveFailureRowsTest, AStoreRemovedOrMovedAwayIsSaidAndTakesNothing) {
  const std::string folder = std::filesystem::path(storePath()).parent_path().string();
  const std::string away = folder + ".away";
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    window().window()->show();
    clickRow("Kept");
    focusEditor();
    typeKeys(window().window(), removed ? "10.0.6.1 before.example\n" : "10.0.6.0 first.example\n");
    ASSERT_TRUE(saver().saveNow());
    const std::size_t told = alertsWith(StoreSaveAlert::kMessage);
    if (removed) {
      std::filesystem::remove_all(folder);
    } else {
      std::filesystem::rename(folder, away);
    }
    const std::string line = removed ? "10.0.6.3 gone.example\n" : "10.0.6.2 moved.example\n";
    typeKeys(window().window(), line);
    // Said within the time the typing's hand-over and the save's delay take, and some.
    ASSERT_TRUE(pumpUntil([&] { return alertsWith(StoreSaveAlert::kMessage) == told + 1; }, 8));
    EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), StoreSaveAlert::movedInformativeText(storePath()));
    EXPECT_TRUE(saver().hasUnsavedChanges());
    EXPECT_NE(window().codeView()->text().find(line), std::string::npos);

    alerts_->holdSheets(true);
    EXPECT_EQ(delegate_->applicationShouldTerminate(), appkit::ApplicationDelegate::TerminateReply::Later);
    ASSERT_EQ(alertsWith(UnsavedChangesQuit::kMessage), removed ? 2u : 1u);
    EXPECT_EQ(alerts_->presentations().back().alert.informativeText(),
              UnsavedChangesQuit::informativeText(storePath(), StoreSaveAlert::kMovedReason));
    alerts_->endSheet(appkit::kAlertSecondButtonReturn);  // Quit Anyway: nothing quits in this test
    alerts_->holdSheets(false);
    if (removed) {
      EXPECT_FALSE(std::filesystem::exists(storePath()));
      continue;
    }
    // The moved file took nothing; moved back, it takes the change at the next retry.
    const std::string at = storePath();
    std::filesystem::rename(away, folder);
    EXPECT_FALSE(storeHolds("moved.example"));
    ASSERT_TRUE(pumpUntil([&] { return !saver().hasUnsavedChanges(); }, kRetrySeconds));
    EXPECT_TRUE(storeHolds("moved.example"));
    EXPECT_EQ(at, storePath());
  }
}

}  // namespace

namespace {

// The disk fills while the user types steadily: the save alert, shown by the real presenter, opens
// at once and holds nothing, so every key typed after it reaches the editor, and a Return among
// them closes nothing; it stays up until the store takes the changes, and goes then by itself.
TEST_F(StoreSaveFailureTest, TheSaveAlertTakesNoneOfTheKeysTypedAfterItOpens) {
  launch();
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  addLocalAndWait();
  focusEditor();
  disk_.setFull(true);
  std::string typed;
  const auto openBox = [&]() -> QMessageBox* {
    auto* box = window().window()->findChild<QMessageBox*>();
    return box && box->isVisible() ? box : nullptr;
  };
  int openedAt = -1;
  for (int token = 0; token < 1000 && (openedAt < 0 || token < openedAt + 20); ++token) {
    // A line now and then: its Return would answer an alert that had taken the keys.
    const std::string word = "w" + std::to_string(token) + (token % 8 == 7 ? "\n" : " ");
    typeKeys(window().window(), word);
    typed += word;
    if (openedAt < 0) {
      // Until the save has failed: the saver's pause ends the typing that waits for it.
      pumpUntil([&] { return openBox() != nullptr; }, 0.03);
      if (openBox()) openedAt = token;
    } else {
      QCoreApplication::processEvents();
    }
  }
  ASSERT_GE(openedAt, 0) << "no save alert opened";
  QMessageBox* box = openBox();
  ASSERT_NE(box, nullptr) << "a typed Return closed it";
  EXPECT_EQ(box->text().toStdString(), StoreSaveAlert::kMessage);
  EXPECT_EQ(window().codeView()->text(), typed);
  disk_.setFull(false);
  EXPECT_TRUE(pumpUntil([&] { return !openBox(); }, kRetrySeconds)) << "the alert stayed after the store took the changes";
  EXPECT_FALSE(saver().hasUnsavedChanges());
  EXPECT_TRUE(storeHolds(typed.substr(typed.size() - 20)));
}

// Records the message of every box shown, in order.
class ShownBoxes : public QObject {
 public:
  ShownBoxes() { qApp->installEventFilter(this); }
  ~ShownBoxes() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && event->type() == QEvent::Show) messages.push_back(box->text().toStdString());
    return false;
  }
  std::vector<std::string> messages;
};

// The real presenter and application object, and a new hostfile whose editor has the keys.
class RealAlertsTest : public StoreSaveFailureTest {
 protected:
  void SetUp() override {
    StoreSaveFailureTest::SetUp();
    launch();
    appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
    application_.emplace(argc_, argv_);
    shown_.emplace();
    application_->setDelegate(delegate_);
    addLocalAndWait();
    focusEditor();
  }

  int argc_ = 1;
  char name_[10] = "quillmere";
  char* argv_[2] = {name_, nullptr};
  // Made once the fixture's Qt application is, which it wraps.
  std::optional<appkit::Application> application_;
  std::optional<ShownBoxes> shown_;
};

constexpr const char* kDeleteQuestion = "Are you sure you want to delete this hostfile?";

// A hostfile typed into, and a full disk: the user goes on typing until the save alert is up,
// beside the window, which keeps the keys.
class OpenSaveAlertTest : public RealAlertsTest {
 protected:
  void SetUp() override {
    RealAlertsTest::SetUp();
    disk_.setFull(true);
    for (int word = 0; word < kMostWords && !openBox(); ++word) {
      typeKeys(window().window(), "w" + std::to_string(word) + " ");
      pumpUntil([&] { return openBox() != nullptr; }, 0.03);
    }
    ASSERT_NE(openBox(), nullptr) << "no save alert opened";
    ASSERT_EQ(openBox()->text().toStdString(), StoreSaveAlert::kMessage);
  }

  QMessageBox* openBox() {
    for (auto* box : window().window()->findChildren<QMessageBox*>())
      if (box->isVisible()) return box;
    return nullptr;
  }
  // The box open now that has the keys, as the window system gives them: the active window.
  static QMessageBox* askingBox() { return qobject_cast<QMessageBox*>(QApplication::activeWindow()); }
  // Words typed at most before a save has failed, 30 ms apart.
  static constexpr int kMostWords = 300;
};

// Ctrl+Q asks whether to quit without the changes, naming the same cause as the save alert up
// beside the window: that alert closes, and Return answers the question the user reads (Try Again,
// asked again while the disk is full, then saved and quit).
TEST_F(OpenSaveAlertTest, TheQuitQuestionSaysItAndTheAlertGoes) {
  QTest::keyClick(window().window()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(application_->isTerminationPending());
  ASSERT_TRUE(pumpUntil([&] { return askingBox() != nullptr; }));
  EXPECT_EQ(askingBox()->text().toStdString(), UnsavedChangesQuit::kMessage);
  ASSERT_TRUE(pumpUntil([&] { return openBox() == askingBox(); })) << "the save alert stayed beside the question";
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Return);  // Try Again, still no space
  ASSERT_TRUE(pumpUntil([&] { return shown_->messages.size() == 3 && askingBox(); }));
  EXPECT_EQ(shown_->messages, (std::vector<std::string>{StoreSaveAlert::kMessage, UnsavedChangesQuit::kMessage,
                                                        UnsavedChangesQuit::kMessage}));
  disk_.setFull(false);
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return application_->isTerminating(); }));
  EXPECT_TRUE(storeHolds("w1 w2 "));
  EXPECT_EQ(shown_->messages.size(), 3u);
}

// A question about something else, asked by a click while the save alert is up: the question
// opens at once, as the answer to the click, and the alert stays up beside it.
TEST_F(OpenSaveAlertTest, AnotherQuestionOpensAtOnceBesideIt) {
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([] { return askingBox() && askingBox()->text().toStdString() == kDeleteQuestion; }))
      << "the question the click asked for is up";
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Escape);  // No
  EXPECT_EQ(list().rowCount(), 2);
  ASSERT_NE(openBox(), nullptr);
  EXPECT_EQ(openBox()->text().toStdString(), StoreSaveAlert::kMessage);
}

// A hostfile being typed into: a save fails while a question the user asked for is open, and its
// alert takes the active window, which is the question's box then. The alert opens over no
// question: it waits for the answer, and opens on the main window after it, or not at all when the
// question says the same.
class SaveFailsUnderAQuestionTest : public RealAlertsTest {
 protected:
  // The box open now that has the keys, as the window system gives them: the active window.
  static QMessageBox* askingBox() { return qobject_cast<QMessageBox*>(QApplication::activeWindow()); }
  // The box made for an alert with `message`, open or waiting, wherever it is.
  static QMessageBox* boxSaying(const char* message) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box && box->text().toStdString() == message) return box;
    }
    return nullptr;
  }
};

// The user types a line and clicks Delete; the line's save fails under another program's lock
// while the question is open. Only the question shows, Return answers it (Yes: the hostfile is
// deleted), and the alert opens after it, on the main window.
TEST_F(SaveFailsUnderAQuestionTest, TheDeleteQuestionIsAnsweredFirstAndTheAlertOpensAfterIt) {
  test::SQLiteLockHolder other(storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  typeKeys(window().window(), "10.0.8.1 asked.example\n");
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([] { return askingBox() != nullptr; }));
  ASSERT_TRUE(pumpUntil([] { return boxSaying(StoreSaveAlert::kMessage) != nullptr; }, kRetrySeconds));
  EXPECT_EQ(shown_->messages, std::vector<std::string>{kDeleteQuestion});

  ASSERT_NE(askingBox(), nullptr);
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
  ASSERT_TRUE(pumpUntil([&] { return shown_->messages.size() == 2; }));
  EXPECT_EQ(shown_->messages.back(), StoreSaveAlert::kMessage);
  QMessageBox* alert = boxSaying(StoreSaveAlert::kMessage);
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->parentWidget(), window().window());
  EXPECT_TRUE(alert->isVisible());
}

// The user types a line and clicks Delete under another program's lock; the line's save fails while
// the question is open, the program lets go and the retry stores the line. Answered then, the
// question leaves no alert behind: the failure it would tell of is over.
TEST_F(SaveFailsUnderAQuestionTest, ASaveThatWentThroughWhileTheQuestionWasOpenIsNotSaidAfterIt) {
  std::optional<test::SQLiteLockHolder> other(std::in_place, storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other->held());
  typeKeys(window().window(), "10.0.8.3 stale.example\n");
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([] { return askingBox() != nullptr; }));
  ASSERT_TRUE(pumpUntil([] { return boxSaying(StoreSaveAlert::kMessage) != nullptr; }, kRetrySeconds));
  other.reset();
  ASSERT_TRUE(pumpUntil([&] { return !saver().hasUnsavedChanges(); }, kRetrySeconds));
  EXPECT_TRUE(storeHolds("stale.example"));

  ASSERT_NE(askingBox(), nullptr);
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Escape);  // No
  EXPECT_TRUE(pumpUntil([] { return boxSaying(StoreSaveAlert::kMessage) == nullptr; }));
  EXPECT_EQ(shown_->messages, std::vector<std::string>{kDeleteQuestion});
  EXPECT_EQ(list().rowCount(), 2);
}

// Ctrl+Q while another program holds the store asks whether to quit without the changes. The
// program lets go and the disk fills: the saver's retry fails for this new cause while the
// question is open, and its alert is not shown over it. Return (Try Again, the disk still full)
// asks again, now with the disk's reason, which the alert said: it is not shown after it either.
TEST_F(SaveFailsUnderAQuestionTest, TheQuitQuestionIsAnsweredFirstAndAsksAgainWhatTheAlertSaid) {
  std::optional<test::SQLiteLockHolder> other(std::in_place, storePath(), test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other->held());
  typeKeys(window().window(), "10.0.8.2 quit.example\n");
  QTest::keyClick(window().window()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  ASSERT_TRUE(application_->isTerminationPending());
  ASSERT_TRUE(pumpUntil([] { return askingBox() != nullptr; }));
  other.reset();
  disk_.setFull(true);
  ASSERT_TRUE(pumpUntil([] { return boxSaying(StoreSaveAlert::kMessage) != nullptr; }, kRetrySeconds));
  EXPECT_EQ(shown_->messages, std::vector<std::string>{UnsavedChangesQuit::kMessage});

  ASSERT_NE(askingBox(), nullptr);
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return shown_->messages.size() == 2; }));
  EXPECT_EQ(shown_->messages, std::vector<std::string>(2, UnsavedChangesQuit::kMessage));
  EXPECT_TRUE(pumpUntil([] { return boxSaying(StoreSaveAlert::kMessage) == nullptr; }));
  ASSERT_NE(askingBox(), nullptr);
  EXPECT_EQ(askingBox()->informativeText().toStdString(),
            UnsavedChangesQuit::informativeText(storePath(), "No space left on device"));

  disk_.setFull(false);
  QTest::keyClick(askingBox()->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return application_->isTerminating(); }));
  EXPECT_TRUE(storeHolds("quit.example"));
  EXPECT_EQ(shown_->messages.size(), 2u);
}

}  // namespace

namespace {

// Every cause reaches the user in words, never with an object's internal address, whichever error
// lies at the bottom of the failed save.
TEST(StoreSaveAlertReasonTest, EveryCauseIsSaidInWordsAUserReads) {
  const auto under = [](foundation::Error deepest) {
    return foundation::Error(foundation::kCocoaErrorDomain, coredata::kPersistentStoreSaveError, {},
                             std::make_shared<foundation::Error>(std::move(deepest)));
  };
  const struct {
    const char* cause;
    foundation::Error error;
    std::string reason;
  } cases[] = {
      {"full disk", under(foundation::Error::posix(ENOSPC)), "No space left on device"},
      {"lock", under(foundation::Error::withDescription(coredata::kSQLiteErrorDomain, 5, "database is locked")),
       "another program is using it"},
      {"moved", under(foundation::Error::withDescription(coredata::kSQLiteErrorDomain, 1032, "moved")),
       StoreSaveAlert::kMovedReason},
      {"deleted in the parent",
       coredata::coreDataError(coredata::kManagedObjectReferentialIntegrityError,
                               "The object x-coredata://AB-12/HostGroup/p2 was deleted from the parent context"),
       "a hostfile among the changes is no longer in it"},
      {"merge conflict", coredata::coreDataError(coredata::kManagedObjectMergeError, "Could not merge changes"),
       "another save changed the same hostfiles at the same time"},
      {"another description", coredata::coreDataError(coredata::kCoreDataError, "Odd x-coredata://AB-12/HostGroup/p7 here"),
       "Odd a hostfile here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    EXPECT_EQ(StoreSaveAlert::reasonOf(c.error), c.reason);
    EXPECT_EQ(StoreSaveAlert::informativeText("/s", StoreSaveAlert::reasonOf(c.error)).find("x-coredata"),
              std::string::npos);
  }
}

}  // namespace
