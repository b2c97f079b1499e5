// A hostfile store that cannot be opened at launch: one alert, before any window, names the file
// and the cause and offers what fits it; "Quit" (and Escape) leaves every file as it was;
// "Start with an Empty Store" sets a damaged store's files aside under one new name stem, and
// says so, as found on disk, when a rename fails; "Try Again" opens a store another program let
// go of; a second start of the application while the alert is up brings the alert back, and no
// window is built over a stack that is not set up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/StoreOpener.h"
#include "coredata/StackCategories.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/SingleInstance.h"
#include "platform/coredata/PersistentStoreCoordinator.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/app/AppFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SQLiteLockHolder.h"
#include "tests/support/UnprivilegedRun.h"

namespace {

using app::StoreOpener;
using test::AppFixture;
using test::pumpUntil;

enum class Damage { Header, PageOfRows };

// How long a run may take before the test calls it stuck.
constexpr int kRunDeadlineMs = 30000;

void PrintTo(Damage damage, std::ostream* out) {
  *out << (damage == Damage::Header ? "damaged header" : "damaged page of rows");
}

// The causes other than damage.
enum class Cause { InUse, FolderInItsPlace, NoReadPermission, OtherModel, NewerModel };

class StoreFixture : public AppFixture {
 protected:
  void make(Cause cause) {
    ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(storeFolder(), true));
    switch (cause) {
      case Cause::InUse:
        makeStore();
        otherProgram_ = std::make_unique<test::SQLiteLockHolder>(storePath());
        ASSERT_TRUE(otherProgram_->held());
        return;
      case Cause::FolderInItsPlace:
        ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(storePath(), false));
        return;
      case Cause::NoReadPermission:
        makeStore();
        std::filesystem::permissions(storePath(), std::filesystem::perms::none);
        return;
      case Cause::OtherModel:
        makeStoreOfAnotherModel();
        return;
      case Cause::NewerModel:
        makeStoreOfANewerModel();
        return;
    }
  }

  // A store as a newer version would write it: one more field of the hostfile and one more table,
  // both holding something, both in the store's own description of its model.
  void makeStoreOfANewerModel() {
    auto model = HostfilesModel::managedObjectModel();
    auto hostGroup = std::const_pointer_cast<coredata::EntityDescription>(model->entityNamed(HostGroup::kEntityName));
    hostGroup->addAttribute("folderName", coredata::AttributeType::String);
    auto folder = coredata::EntityDescription::create("HostFolder");
    folder->addAttribute("name", coredata::AttributeType::String);
    model->addEntity(folder);
    auto coordinator = coredata::PersistentStoreCoordinator::create(model);
    foundation::Error error;
    ASSERT_TRUE(coordinator->addPersistentStore(coredata::kSQLiteStoreType, "", storePath(),
                                                DSPersistentStoreCoordinator::DS_autoMigrationOptions(), &error))
        << error.description();
    auto context = coredata::ManagedObjectContext::create(coredata::ConcurrencyType::PrivateQueue);
    context->setPersistentStoreCoordinator(coordinator);
    context->performAndWait([&] {
      auto record = coredata::ManagedObject::insertNewObjectForEntityForName(HostGroup::kEntityName, context);
      record->setValueForKey(foundation::Value("Work"), HostGroup::kTitleKey);
      record->setValueForKey(foundation::Value("Office"), "folderName");
      coredata::ManagedObject::insertNewObjectForEntityForName("HostFolder", context)
          ->setValueForKey(foundation::Value("Office"), "name");
      EXPECT_TRUE(context->save(&error)) << error.description();
    });
  }

  // A store of a model this version cannot migrate from: "title" is a number there.
  void makeStoreOfAnotherModel() {
    auto model = coredata::ManagedObjectModel::create();
    auto hostGroup = coredata::EntityDescription::create(HostGroup::kEntityName);
    hostGroup->addAttribute("title", coredata::AttributeType::Integer64);
    model->addEntity(hostGroup);
    foundation::Error error;
    ASSERT_TRUE(coredata::PersistentStoreCoordinator::create(model)->addPersistentStore(
        coredata::kSQLiteStoreType, "", storePath(), DSPersistentStoreCoordinator::DS_autoMigrationOptions(), &error))
        << error.description();
  }

  void TearDown() override {
    AppFixture::TearDown();
    StoreOpener::setRenameForTesting(nullptr);
  }

  std::string storePath() { return DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path(); }
  std::string storeFolder() { return DSPersistentStore::DS_applicationStorageDirectory(); }

  // The store as a launch, an added hostfile and a quit leave it: one file.
  void makeStore() {
    launch();
    addLocalAndWait();
    quit();
    ASSERT_EQ(folderContents().size(), 1u);
  }

  // A store made as above, then damaged: its first bytes overwritten ("file is not a database"),
  // or the page that roots the hostfile rows (the load reads only the bookkeeping tables, so
  // without a check of every page this showed only when the list was fetched, as an empty list).
  void makeDamagedStore(Damage damage) {
    launch();
    addLocalAndWait();
    // Asked while the application has the store open, so that its quit removes the log and its
    // index as usual and the store is one file.
    const auto page = queryInt("SELECT rootpage FROM sqlite_master WHERE name = 'E_HostGroup'");
    const auto pageSize = static_cast<std::size_t>(queryInt("PRAGMA page_size"));
    quit();
    ASSERT_EQ(folderContents().size(), 1u);
    std::size_t offset = 0;
    std::size_t length = 16;
    if (damage == Damage::PageOfRows) {
      ASSERT_GT(page, 1);
      offset = static_cast<std::size_t>(page - 1) * pageSize;
      length = pageSize;
    }
    std::string bytes = test::readFile(storePath());
    ASSERT_GE(bytes.size(), offset + length);
    bytes.replace(offset, length, std::string(length, '\xAB'));
    ASSERT_TRUE(test::writeFile(storePath(), bytes));
  }

  // What a process that did not close the store leaves beside it.
  void addLogAndIndex() {
    ASSERT_TRUE(test::writeFile(storePath() + "-wal", "the write-ahead log"));
    ASSERT_TRUE(test::writeFile(storePath() + "-shm", std::string(32768, '\0')));
  }

  std::int64_t queryInt(const std::string& sql) {
    foundation::Error error;
    auto connection = coredata::SQLiteConnection::open(storePath(), true, &error);
    EXPECT_TRUE(connection) << error.description();
    auto statement = connection ? connection->prepare(sql, &error) : nullptr;
    bool failed = false;
    EXPECT_TRUE(statement && statement->step(&error, &failed)) << sql << ": " << error.description();
    return statement && !failed ? statement->intColumn(0) : 0;
  }

  // Every file of the store's folder, by name, with its bytes. A log's index ("-shm") counts by
  // its presence only: SQLite rebuilds it whenever it opens the store, and it holds nothing of its
  // own.
  std::map<std::string, std::string> folderContents() {
    std::map<std::string, std::string> files;
    for (const auto& name : foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(storeFolder()).value_or(
             std::vector<std::string>{})) {
      const bool index = name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0;
      files[name] = index ? std::string("(index)") : test::readFile(storeFolder() + "/" + name);
    }
    return files;
  }

  // The one alert, shown on its own before any window, naming the store and the cause, with
  // Escape and the close button meaning Quit.
  void expectTheAlert(const std::string& message, const std::vector<std::string>& buttons, const std::string& cause) {
    ASSERT_EQ(alerts_->presentations().size(), 1u);
    const auto& shown = alerts_->presentations().front();
    EXPECT_FALSE(shown.asSheet);
    EXPECT_EQ(shown.alert.messageText(), message);
    EXPECT_EQ(shown.alert.buttonTitles(), buttons);
    const auto quit = std::find(buttons.begin(), buttons.end(), StoreOpener::kQuitButton);
    ASSERT_NE(quit, buttons.end());
    EXPECT_EQ(shown.alert.escapeButton(),
              appkit::Alert::returnCodeForButtonAt(static_cast<std::size_t>(quit - buttons.begin())));
    const std::string& text = shown.alert.informativeText();
    EXPECT_NE(text.find(storePath()), std::string::npos) << text;
    EXPECT_NE(text.find(cause), std::string::npos) << text;
  }

  void expectTheDamagedAlert(Damage damage) {
    expectTheAlert(StoreOpener::kDamagedMessage, {StoreOpener::kQuitButton, StoreOpener::kStartEmptyButton},
                   damage == Damage::Header ? "file is not a database" : "btreeInitPage");
  }

  // Nothing was built over the stack that is not there.
  void expectNoWindowAndNoStack() {
    EXPECT_FALSE(window().isWindowLoaded());
    EXPECT_EQ(delegate_->contextSaver(), nullptr);
    EXPECT_EQ(DSManagedObjectContext::DS_defaultContext(), nullptr);
  }

  std::unique_ptr<test::SQLiteLockHolder> otherProgram_;
};

class DamagedStoreTest : public StoreFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedStoreTest, QuitLeavesEveryFileAsItWas) {
  makeDamagedStore(GetParam());
  const auto before = folderContents();
  alerts_->answerWith(appkit::kAlertFirstButtonReturn);
  launch();
  expectTheDamagedAlert(GetParam());
  expectNoWindowAndNoStack();
  // Past the data layer's delayed retry of the store, too.
  pumpUntil([] { return false; }, 0.8);
  quit();
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
}

// With the application object, "Quit" ends the run.
TEST_P(DamagedStoreTest, QuitEndsTheApplication) {
  makeDamagedStore(GetParam());
  const auto before = folderContents();
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  auto delegate = std::make_shared<app::AppDelegate>();
  int exitCode = -1;
  bool endedInTime = true;
  {
    appkit::Application application(argc, argv);
    application.setDelegate(delegate);
    // A run that carries on fails the test rather than hanging it. Owned here, so that it goes
    // with the application it ends and never fires in a later test.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
      endedInTime = false;
      application.terminate();
    });
    deadline.start(kRunDeadlineMs);
    exitCode = application.run();
  }
  EXPECT_TRUE(endedInTime);
  EXPECT_EQ(exitCode, 0);
  expectTheDamagedAlert(GetParam());
  EXPECT_FALSE(delegate->mainWindowController().isWindowLoaded());
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
}

TEST_P(DamagedStoreTest, StartingWithAnEmptyStoreKeepsTheDamagedFilesUnderOneNewStem) {
  makeDamagedStore(GetParam());
  addLogAndIndex();
  const auto before = folderContents();
  alerts_->answerWith(appkit::kAlertSecondButtonReturn);
  launch();
  expectTheDamagedAlert(GetParam());
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
  addLocalAndWait();

  // Each file is there with its bytes, its name's stem turned into one new stem, so that the
  // store set aside opens with its own log.
  const std::string store = app::AppDelegate::kStoreName;
  std::map<std::string, std::string> setAside;
  std::string stem;
  for (const auto& [file, bytes] : folderContents()) {
    if (file.find(StoreOpener::kDamagedSuffix) == std::string::npos) continue;
    setAside[file] = bytes;
    if (stem.empty() || file.size() < stem.size()) stem = file;
  }
  ASSERT_EQ(setAside.size(), 3u);
  EXPECT_EQ(stem.rfind(store + StoreOpener::kDamagedSuffix, 0), 0u) << stem;
  for (const char* companion : {"", "-wal", "-shm"}) {
    EXPECT_TRUE(setAside[stem + companion] == before.at(store + companion)) << stem + companion;
  }

  // The new store keeps what was added, past a relaunch that asks nothing.
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_TRUE(test::readFile(storeFolder() + "/" + stem) == before.at(store));
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedStoreTest, ::testing::Values(Damage::Header, Damage::PageOfRows),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return info.param == Damage::Header ? std::string("Header") : std::string("PageOfRows");
                         });

// Every other cause is named as itself, never taken for damage: its own message and reason, and
// no offer to set the files aside. Escape quits and touches nothing.

struct CauseCase {
  Cause cause;
  const char* name;
  const char* message;
  std::vector<std::string> buttons;
  const char* reason;
};

void PrintTo(const CauseCase& c, std::ostream* out) { *out << c.name; }

class UnopenableStoreTest : public StoreFixture, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(UnopenableStoreTest, TheCauseIsNamedAndEscapeQuitsTouchingNothing) {
  if (GetParam().cause == Cause::NoReadPermission && ::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file whatever its mode";
  }
  make(GetParam().cause);
  const auto before = folderContents();
  alerts_->answerWithEscape();
  launch();
  expectTheAlert(GetParam().message, GetParam().buttons, GetParam().reason);
  EXPECT_EQ(alerts_->presentations().front().alert.informativeText().find("Cannot migrate"), std::string::npos);
  expectNoWindowAndNoStack();
  // Past the data layer's delayed retry of the store, too.
  pumpUntil([] { return false; }, 0.8);
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  quit();
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnopenableStoreTest,
    ::testing::Values(
        CauseCase{Cause::InUse, "InUse", StoreOpener::kInUseMessage,
                  {StoreOpener::kTryAgainButton, StoreOpener::kQuitButton}, "in use by another program"},
        CauseCase{Cause::FolderInItsPlace, "FolderInItsPlace", StoreOpener::kInaccessibleMessage,
                  {StoreOpener::kQuitButton}, "Is a directory"},
        CauseCase{Cause::NoReadPermission, "NoReadPermission", StoreOpener::kInaccessibleMessage,
                  {StoreOpener::kQuitButton}, "Permission denied"},
        // In the user's words: the data layer's name the entities and attributes.
        CauseCase{Cause::OtherModel, "OtherModel", StoreOpener::kIncompatibleMessage, {StoreOpener::kQuitButton},
                  StoreOpener::kOtherVersionReason},
        CauseCase{Cause::NewerModel, "NewerModel", StoreOpener::kIncompatibleMessage, {StoreOpener::kQuitButton},
                  StoreOpener::kNewerVersionReason}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

// A store its owner made read-only can be read but not written: it gets the "cannot be read or
// written" alert with the system's reason before any window, never a read-only store taking edits
// that are then lost; every file keeps its bytes and its mode, and no log or index is made beside
// it. Run as a user whom the mode holds back, which root is not.
TEST(ReadOnlyStoreTest, GetsTheAlertAndEveryFileStaysAsItWas) {
  EXPECT_EQ(test::runTestsUnprivileged("ReadOnlyStoreChild.*"), 0);
}

class ReadOnlyStoreChild : public StoreFixture {};

TEST_F(ReadOnlyStoreChild, DISABLED_GetsTheAlertAndEveryFileStaysAsItWas) {
  ASSERT_NE(::geteuid(), 0u);
  ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(storeFolder(), true));
  makeStore();
  using std::filesystem::perms;
  std::filesystem::permissions(storePath(), perms::owner_read | perms::group_read | perms::others_read);
  const auto before = folderContents();
  alerts_->answerWithEscape();
  launch();
  expectTheAlert(StoreOpener::kInaccessibleMessage, {StoreOpener::kQuitButton},
                 "couldn\u2019t be written: Permission denied");
  expectNoWindowAndNoStack();
  quit();
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
  EXPECT_EQ(std::filesystem::status(storePath()).permissions(), perms::owner_read | perms::group_read | perms::others_read);
}

class StoreOpenerTest : public StoreFixture {};

// A store another program held at launch opens when the user tries again after it let go.
TEST_F(StoreOpenerTest, TryAgainOpensTheStoreOnceTheOtherProgramLetGo) {
  make(Cause::InUse);
  alerts_->setModalObserver([this](const appkit::Alert&) { otherProgram_->release(); });
  alerts_->answerWith(appkit::kAlertFirstButtonReturn);
  launch();
  expectTheAlert(StoreOpener::kInUseMessage, {StoreOpener::kTryAgainButton, StoreOpener::kQuitButton},
                 "in use by another program");
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  addLocalAndWait();
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts", "New Hosts"}));
}

// An empty store file is made a new store, as a missing one is, and the log says so.
TEST_F(StoreOpenerTest, AnEmptyStoreFileBecomesANewStore) {
  ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(storeFolder(), true));
  ASSERT_TRUE(test::writeFile(storePath(), ""));
  test::LogCapture log;
  launch();
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
  EXPECT_TRUE(log.contains("The store file " + storePath() + " is empty"));
}

// Setting aside when a rename fails (as on a file system that has just turned read-only): the
// renames done are undone, and the alert says which files have which names, as found on disk.
// The log is renamed before the store, so it is never left beside a store that is not its own.
struct RenameFailure {
  const char* name;
  std::vector<std::string> failing;  // the renames that fail, as "from>to" of the files' names
  std::vector<std::string> moved;    // the files that are left under their new names
};

void PrintTo(const RenameFailure& c, std::ostream* out) { *out << c.name; }

class SetAsideFailureTest : public StoreFixture, public ::testing::WithParamInterface<RenameFailure> {};

TEST_P(SetAsideFailureTest, TheAlertSaysWhichFilesHaveWhichNames) {
  makeDamagedStore(Damage::Header);
  addLogAndIndex();
  const auto before = folderContents();
  const std::string store = app::AppDelegate::kStoreName;
  const auto nameOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  // A name stands for itself; "*" for the name it gets when set aside.
  const auto matches = [&](const std::string& pattern, const std::string& from, const std::string& to) {
    const auto bar = pattern.find('>');
    const auto part = [&](const std::string& p, const std::string& name) {
      return p == "*" ? name.find(StoreOpener::kDamagedSuffix) != std::string::npos : p == name;
    };
    return part(pattern.substr(0, bar), nameOf(from)) && part(pattern.substr(bar + 1), nameOf(to));
  };
  StoreOpener::setRenameForTesting([&](const std::string& from, const std::string& to, foundation::Error* error) {
    for (const auto& pattern : GetParam().failing) {
      if (!matches(pattern, from, to)) continue;
      if (error) *error = foundation::FileManager::fileError(EROFS, from, true);
      return false;
    }
    return foundation::FileManager::defaultManager().moveItemAtPath(from, to, error);
  });
  alerts_->answerWith(appkit::kAlertSecondButtonReturn);
  launch();
  ASSERT_EQ(alerts_->presentations().size(), 2u);
  const auto& told = alerts_->presentations().back().alert;
  EXPECT_EQ(told.messageText(), StoreOpener::kMoveFailedMessage);
  EXPECT_EQ(told.buttonTitles(), std::vector<std::string>{StoreOpener::kQuitButton});
  const std::string& text = told.informativeText();
  EXPECT_NE(text.find("read only"), std::string::npos) << text;
  expectNoWindowAndNoStack();

  // Every byte is still there; only the files the alert names have new names.
  const auto after = folderContents();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& file : before) {
    const std::string& name = file.first;
    const std::string& bytes = file.second;
    const bool moved = std::find(GetParam().moved.begin(), GetParam().moved.end(), name) != GetParam().moved.end();
    SCOPED_TRACE(name);
    if (!moved) {
      EXPECT_TRUE(after.count(name) && after.at(name) == bytes);
      continue;
    }
    EXPECT_FALSE(after.count(name));
    const auto found = std::find_if(after.begin(), after.end(), [&](const auto& entry) {
      return entry.first.find(StoreOpener::kDamagedSuffix) != std::string::npos && entry.second == bytes;
    });
    ASSERT_NE(found, after.end());
    EXPECT_NE(text.find("\xE2\x80\x9C" + name + "\xE2\x80\x9D is now \xE2\x80\x9C" + found->first + "\xE2\x80\x9D"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("as they were") != std::string::npos, GetParam().moved.empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetAsideFailureTest,
    ::testing::Values(RenameFailure{"TheLogsRename", {"Quillmere2-wal>*"}, {}},
                      RenameFailure{"TheStoresRename", {"Quillmere2>*"}, {}},
                      RenameFailure{"TheStoresRenameAndTheLogsRenameBack", {"Quillmere2>*", "*>Quillmere2-wal"},
                                    {"Quillmere2-wal"}}),
    [](const ::testing::TestParamInfo<RenameFailure>& info) { return std::string(info.param.name); });

// A second start of the application while the alert is up, through the real single-instance path
// and the real message box: the alert comes back to the front, and no main window is built until
// the store is open. Escape then quits; "Start with an Empty Store" gives a main window whose
// actions work (New Hostfile by its shortcut).
enum class Answer { Escape, StartEmpty };

class SecondStartDuringTheAlertTest : public StoreFixture, public ::testing::WithParamInterface<Answer> {};

TEST_P(SecondStartDuringTheAlertTest, BringsTheAlertBackAndBuildsNoWindow) {
  makeDamagedStore(Damage::Header);
  const auto before = folderContents();
  appkit::AlertPresenter::setShared(nullptr);  // the real message box
  // A test before this one in the process may have ended an application before its loop ran,
  // which leaves Qt's quit flag up and makes every modal loop return at once: a loop run once
  // clears it.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  appkit::Application application(argc, argv);
  delegate_ = std::make_shared<app::AppDelegate>();
  application.setDelegate(delegate_);
  bool sawTheAlert = false;
  bool alertCameBack = false;
  bool windowBuiltMeanwhile = true;
  bool newHostfileAdded = false;
  // What the user does, step by step as the run goes; timers of this test's own, so that none
  // outlives it.
  QTimer user;
  user.setInterval(10);
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    user.stop();
    sawTheAlert = box->text() == StoreOpener::kDamagedMessage;
    box->showMinimized();
    pumpUntil([&] { return box->isMinimized(); });
    appkit::SingleInstance later(foundation::kApplicationBundleIdentifier);
    EXPECT_EQ(later.acquire(), appkit::SingleInstance::Role::Secondary);
    EXPECT_TRUE(later.handedOver());
    alertCameBack = pumpUntil(
        [&] { return box->isVisible() && !box->isMinimized() && QApplication::activeWindow() == box; });
    windowBuiltMeanwhile = window().isWindowLoaded();
    if (GetParam() == Answer::Escape) {
      QTest::keyClick(box, Qt::Key_Escape);
      return;
    }
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == StoreOpener::kStartEmptyButton) QTest::mouseClick(button, Qt::LeftButton);
    }
    // Once the main window is up, New Hostfile by its shortcut, then Quit.
    QTimer::singleShot(0, &user, [&] {
      QWidget* main = window().window();
      if (pumpUntil([&] { return main->isVisible() && QApplication::activeWindow() == main; })) {
        QTest::keyClick(main, Qt::Key_N, Qt::ControlModifier);
        newHostfileAdded = pumpUntil([&] { return titles() == std::vector<std::string>{"/etc/hosts", "New Hosts"}; });
      }
      application.terminate();
    });
  });
  user.start();
  // A run that carries on fails the test rather than hanging it.
  bool endedInTime = true;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&] {
    endedInTime = false;
    application.terminate();
  });
  deadline.start(kRunDeadlineMs);
  EXPECT_EQ(application.run(), 0);

  EXPECT_TRUE(endedInTime);
  EXPECT_TRUE(sawTheAlert);
  EXPECT_TRUE(alertCameBack);
  EXPECT_FALSE(windowBuiltMeanwhile);
  if (GetParam() == Answer::StartEmpty) {
    EXPECT_TRUE(newHostfileAdded);
    return;
  }
  expectNoWindowAndNoStack();
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
}

INSTANTIATE_TEST_SUITE_P(Answers, SecondStartDuringTheAlertTest, ::testing::Values(Answer::Escape, Answer::StartEmpty),
                         [](const ::testing::TestParamInfo<Answer>& info) {
                           return info.param == Answer::Escape ? std::string("Escape") : std::string("StartEmpty");
                         });

}  // namespace
