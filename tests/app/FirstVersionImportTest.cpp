#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMessageBox>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>

#include "app/FirstVersionImporter.h"
#include "app/StoreSaveAlert.h"
#include "coredata/ObjectCategories.h"
#include "coredata/StackCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "tests/app/AppFixture.h"
#include "tests/app/EndpointTestSupport.h"
#include "tests/support/FullDisk.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SQLiteLockHolder.h"

namespace {

using app::HostGroupFields;
using test::AppFixture;
using test::pumpUntil;

// The store's metadata key of the runs it has seen finish, as stored files hold it.
constexpr const char* kFinishedImportsKey = "finishedImportsV1";

// How long a test waits for the saver's retry: its own delay, and some.
constexpr double kRetrySeconds = app::DefaultContextSaver::kRetryMilliseconds / 1000.0 + 5;
// How long a test waits for the look at an unfinished run, and the question after it, on a busy
// machine.
constexpr double kLookSeconds = 30;

class FirstVersionImportTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The fixture marks the question as asked; these tests are about the first one.
    foundation::UserDefaults::standardUserDefaults().removeObjectForKey("askedToImportV1");
    foundation::UserDefaults::standardUserDefaults().synchronize();
    // A first-version folder: two hostfiles, one in Latin-1; a hidden file, a subfolder with a
    // file inside, and a file that is not text, none of which may be imported.
    folder_ = ApplicationExtras::v1HostsPath();
    ASSERT_EQ(::mkdir((dataDir_.path() + "/Quillmere").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder_ + "/Sub").c_str(), 0700), 0);
    ASSERT_TRUE(test::writeFile(folder_ + "/Office.txt", "10.0.0.1 office\n"));
    ASSERT_TRUE(test::writeFile(folder_ + "/Home", "10.0.0.2 caf\xe9\n"));
    ASSERT_TRUE(test::writeFile(folder_ + "/.hidden", "10.0.0.3 hidden\n"));
    ASSERT_TRUE(test::writeFile(folder_ + "/Sub/Inner.txt", "10.0.0.4 inner\n"));
    ASSERT_TRUE(test::writeFile(folder_ + "/Broken", "\xff\xfe\x41"));  // UTF-16 of odd length
  }

  // Waits until the list shows `rows` rows and the import has ended (its last save in the store).
  bool importEnded(std::size_t rows, double seconds = 30) {
    return pumpUntil([&] { return titles().size() == rows && !window().importer().isImporting(); }, seconds);
  }

  // The settings cannot be written, nor read, any more: a folder stands where their file lies,
  // which refuses even root. The file is kept aside, to be put back as it was (as a disk that was
  // full holds what it held).
  static void blockTheSettings() {
    const std::string file = foundation::UserDefaults::standardUserDefaults().filePath();
    if (std::filesystem::exists(file)) std::filesystem::rename(file, file + ".kept");
    ASSERT_TRUE(std::filesystem::create_directory(file));
  }
  static void unblockTheSettings() {
    const std::string file = foundation::UserDefaults::standardUserDefaults().filePath();
    std::filesystem::remove(file);
    if (std::filesystem::exists(file + ".kept")) std::filesystem::rename(file + ".kept", file);
  }

  // The settings gone, file and all, as if never written: the next read finds none.
  static void removeTheSettings() {
    const std::string file = foundation::UserDefaults::standardUserDefaults().filePath();
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();  // what it holds is written first
    std::filesystem::remove(file);
  }

  // The metadata the store's file holds now.
  foundation::Dictionary storeMetadata() {
    foundation::Error error;
    const auto metadata = coredata::PersistentStoreCoordinator::metadataForPersistentStoreAtPath(storePath(), &error);
    EXPECT_TRUE(metadata) << error.description();
    return metadata.value_or(foundation::Dictionary());
  }

  // Starts the import from the menu, and has another program take the store as the import's first
  // save is written, so that the next one cannot be: the import waits in the root context.
  void importUntilTheStoreIsTaken(std::optional<test::SQLiteLockHolder>& other) {
    std::atomic<bool> locked{false};
    const auto root = DSManagedObjectContext::DS_rootSavingContext();
    // Taken on the saving thread as the first save of the import is written.
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        coredata::kManagedObjectContextDidSaveNotification, root->notificationSender(), nullptr,
        [&](const foundation::Notification& saved) {
          if (locked || saved.userInfo().get(coredata::kInsertedObjectsKey).arrayValue().empty()) return;
          other.emplace(storePath(), test::SQLiteLockHolder::Lock::Writing);
          locked = true;
        });
    window().askToImportV1();
    const bool held = pumpUntil([&] { return locked && delegate_->contextSaver()->hasUnsavedChanges(); }, 30);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(held);
    ASSERT_TRUE(other->held());
    EXPECT_TRUE(window().importer().isImporting());
  }

  // The count of files the log says the import left when it stopped, or -1 without that line.
  static long loggedLeft(const test::LogCapture& log) {
    const std::string start = "Import from Quillmere 1.0: stopped with ";
    for (const std::string& line : log.lines()) {
      const std::size_t at = line.find(start);
      if (at != std::string::npos) return std::atol(line.c_str() + at + start.size());
    }
    return -1;
  }

  // What a run cut short leaves: its identity in the defaults, and the hostfiles of `names` stored
  // by it, each with the guid that run gives that file.
  void leaveUnfinishedRun(const foundation::UUID& run, const std::vector<std::string>& names) {
    auto& defaults = foundation::UserDefaults::standardUserDefaults();
    defaults.set(run.UUIDString(), app::FirstVersionImporter::kUnfinishedImportKey);
    defaults.synchronize();
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (const std::string& name : names) {
        const std::string path = folder_ + "/" + name;
        auto record = HostGroup::insertLocalHostfile(local, name, *app::FirstVersionImporter::readHostfile(path));
        record->setGuid(app::FirstVersionImporter::importedGuid(run, path));
      }
    });
  }

  // Changes the store's metadata by `change` and writes it, as an earlier run or version left it.
  static void writeStoreKeys(const std::function<void(foundation::Dictionary& keys)>& change) {
    const auto coordinator = DSManagedObjectContext::DS_rootSavingContext()->persistentStoreCoordinator();
    const auto store = coordinator->persistentStores().front();
    coordinator->performBlockAndWait([&] {
      foundation::Dictionary keys = coordinator->metadataForPersistentStore(store);
      change(keys);
      EXPECT_TRUE(coordinator->setMetadata(keys, store));
    });
    foundation::Error error;
    ASSERT_TRUE(coordinator->saveMetadata(&error)) << error.description();
  }

  // What a run cut between its last save and the removal of its identity from the store leaves
  // (see leaveUnfinishedRun()), with the run kept in the store too.
  void leaveRunInTheStore(const foundation::UUID& run, const std::vector<std::string>& names) {
    leaveUnfinishedRun(run, names);
    ASSERT_NO_FATAL_FAILURE(writeStoreKeys([&](foundation::Dictionary& keys) {
      keys.set(app::FirstVersionImporter::kUnfinishedImportKey, run.UUIDString());
      keys.set(app::FirstVersionImporter::kImportedKey, run.UUIDString());
    }));
  }

  // Imports from the menu, the settings made unwritable while the import runs: after its Yes is
  // in them, before its end is (another program's lock holds the record of its end back until
  // then). The settings keep naming the run, which the store has seen finish.
  void importWhileTheSettingsBecomeUnwritable() {
    std::optional<test::SQLiteLockHolder> other;
    ASSERT_NO_FATAL_FAILURE(importUntilTheStoreIsTaken(other));
    ASSERT_NO_FATAL_FAILURE(blockTheSettings());
    other.reset();
    delegate_->contextSaver()->saveNow();
    ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kRetrySeconds));
    EXPECT_FALSE(storeMetadata().contains(app::FirstVersionImporter::kUnfinishedImportKey));
  }

  // Deletes the hostfiles that the run `run` imported from the files named `names`.
  void deleteImported(const foundation::UUID& run, const std::vector<std::string>& names) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (const std::string& name : names) {
        const std::string guid = app::FirstVersionImporter::importedGuid(run, folder_ + "/" + name);
        const auto found = DSManagedObject::DS_findAllWithPredicate(
            HostGroup::kEntityName,
            coredata::Predicate::comparison(HostGroup::kGuidKey, coredata::ComparisonOperator::EqualTo, guid), local);
        ASSERT_TRUE(found && found->size() == 1u) << name;
        DSManagedObject::DS_deleteEntityInContext(found->front(), local);
      }
    });
    window().listModel()->refresh();
  }

  // The store's latest run.
  foundation::UUID latestRun() {
    const auto run =
        foundation::UUID::fromString(storeMetadata().get(app::FirstVersionImporter::kImportedKey).stringValue());
    EXPECT_TRUE(run);
    return run.value_or(foundation::UUID());
  }

  static std::optional<std::string> unfinishedRun() {
    return foundation::UserDefaults::standardUserDefaults().stringForKey(app::FirstVersionImporter::kUnfinishedImportKey);
  }

  std::string storePath() { return DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path(); }

  // Quits, and removes the store with its log, so that the next launch starts with none.
  void quitAndEmptyTheStore() {
    const std::string store = storePath();
    quit();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((store + suffix).c_str());
    ASSERT_FALSE(std::filesystem::exists(store));
  }

  // Writes `count` more first-version files; returns the titles the folder's files give, sorted.
  std::vector<std::string> writeManyFiles(std::size_t count) {
    std::vector<std::string> expected{"/etc/hosts", "Home", "Office.txt"};
    for (std::size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Imported %04zu", i);
      EXPECT_TRUE(test::writeFile(folder_ + "/" + name, "10.0.1.1 imported\n"));
      expected.push_back(name);
    }
    std::sort(expected.begin() + 1, expected.end());
    return expected;
  }

  // Whether the File menu, as it opens, offers its import item.
  bool importItemEnabled() {
    for (QMenu* menu : window().window()->findChildren<QMenu*>()) {
      for (QAction* action : menu->actions()) {
        if (test::titleOf(action) != "Import from Quillmere 1.0…") continue;
        emit menu->aboutToShow();
        return action->isEnabled();
      }
    }
    ADD_FAILURE() << "no import item";
    return false;
  }

  const appkit::Alert& onlyQuestion() {
    EXPECT_EQ(alerts_->presentations().size(), 1u);
    return alerts_->presentations().front().alert;
  }

  std::string folder_;
};

TEST_F(FirstVersionImportTest, TheFirstLoadAsksOnceAndYesImportsEveryTopLevelFile) {
  launch();
  const appkit::Alert& question = onlyQuestion();
  EXPECT_EQ(question.messageText(), "Would you like to import your data from Quillmere 1.0?");
  EXPECT_EQ(question.informativeText(), "");
  EXPECT_EQ(question.buttonTitles(), (std::vector<std::string>{"Yes", "No"}));
  EXPECT_TRUE(alerts_->presentations().front().asSheet);
  EXPECT_EQ(alerts_->presentations().front().window, window().window());
  EXPECT_EQ(events_, std::vector<std::string>{"importV1"});

  ASSERT_TRUE(importEnded(3));
  settle();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
  EXPECT_EQ(dirtyCount(), 0u);  // imported as found, not as edits
  const auto home = list().hostGroupAt(1);
  EXPECT_EQ(HostGroupFields::contentsProxy(*home), "10.0.0.2 caf\u00e9\n");
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(2)), "10.0.0.1 office\n");
  for (const auto& record : {home, list().hostGroupAt(2)}) {
    EXPECT_TRUE(HostGroupFields::isEnabled(*record));
    EXPECT_TRUE(HostGroupFields::isEditable(*record));
    EXPECT_FALSE(HostGroupFields::isRemote(*record));
    EXPECT_FALSE(HostGroupFields::isEtcHostsPreview(*record));
    EXPECT_EQ(HostGroupFields::remoteURL(*record), "");
    EXPECT_EQ(HostGroupFields::sortOrder(*record), 1);
  }

  // The flag was written to disk: a later run does not ask again, and imports nothing more.
  relaunch();
  settle();
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(events_, std::vector<std::string>{"importV1"});
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
}

TEST_F(FirstVersionImportTest, NoImportsNothingSendsNoEventAndIsNotAskedAgain) {
  alerts_->answerWith(appkit::kAlertSecondButtonReturn);
  launch();
  onlyQuestion();
  settle();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});

  relaunch();
  settle();
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
}

TEST_F(FirstVersionImportTest, TheMenuActionAsksAgainAndASecondImportMakesSecondCopies) {
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  launch();
  EXPECT_TRUE(alerts_->presentations().empty());

  window().askToImportV1();
  ASSERT_TRUE(importEnded(3));
  window().askToImportV1();
  ASSERT_TRUE(importEnded(5));
  settle();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Home", "Office.txt", "Office.txt"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"importV1", "importV1"}));
  EXPECT_EQ(test::readFile(folder_ + "/Office.txt"), "10.0.0.1 office\n");  // the source stays
}

TEST_F(FirstVersionImportTest, WithNothingToImportNothingIsAskedUntilFilesAppear) {
  // Each relaunch reads the defaults afresh.
  auto asked = [] { return foundation::UserDefaults::standardUserDefaults().boolForKey("askedToImportV1"); };
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"only a hidden file and a subfolder",
       [&] {
         for (const char* name : {"Office.txt", "Home", "Broken"}) ::unlink((folder_ + "/" + name).c_str());
       }},
      {"no folder", [&] { ASSERT_TRUE(foundation::FileManager::defaultManager().removeItemAtPath(folder_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    relaunch();
    window().askToImportV1();  // the menu action asks nothing either
    settle();
    EXPECT_TRUE(alerts_->presentations().empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
    EXPECT_FALSE(asked());
    EXPECT_FALSE(app::FirstVersionImporter::hasFilesToImport());
  }

  // Once the folder holds a file, the next launch asks.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  ASSERT_TRUE(test::writeFile(folder_ + "/Late.txt", "10.0.0.5 late\n"));
  alerts_->answerWith(appkit::kAlertSecondButtonReturn);
  relaunch();
  EXPECT_EQ(onlyQuestion().messageText(), app::FirstVersionImporter::kQuestion);
  EXPECT_TRUE(asked());
}

// Files that appear after a launch that had nothing to import, imported from the File menu: the
// menu's question is the launch's too, so the next launch offers them no second time.
TEST_F(FirstVersionImportTest, AnImportFromTheMenuAnswersTheLaunchQuestion) {
  const std::string away = folder_ + ".away";
  std::filesystem::rename(folder_, away);
  launch();
  settle();
  ASSERT_TRUE(alerts_->presentations().empty());
  std::filesystem::rename(away, folder_);
  ASSERT_TRUE(chooseFromMenu("File", "Import from Quillmere 1.0…"));  // answered Yes
  ASSERT_TRUE(importEnded(3));
  relaunch();
  settle();
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(events_, std::vector<std::string>{"importV1"});
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
}

// A file's name becomes a title as a rename would keep it: one line of valid text, never blank;
// the store gives back the same titles.
TEST_F(FirstVersionImportTest, ImportedNamesAreOneLineOfTextAsARenameKeepsThem) {
  struct Case {
    const char* file;
    const char* title;
  };
  const Case cases[] = {
      {"Two\nLines", "Two Lines"},
      {"\r\nEdged\n", "Edged"},
      {"Runs\r\n\r\nOf breaks", "Runs Of breaks"},
      {"Caf\xe9", "Caf\uFFFD"},
      {"\xff\xfeNot text", "\uFFFD\uFFFDNot text"},
      {"  ", app::HostGroupFields::kUntitledName},
      {"\n", app::HostGroupFields::kUntitledName},
  };
  for (const Case& c : cases) ASSERT_TRUE(test::writeFile(folder_ + "/" + c.file, "10.0.0.9 named\n")) << c.file;
  std::multiset<std::string> expected = {"/etc/hosts", "Home", "Office.txt"};
  for (const Case& c : cases) expected.insert(c.title);
  launch();
  ASSERT_TRUE(importEnded(expected.size()));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "as imported" : "as stored");
    const std::vector<std::string> shown = titles();
    EXPECT_EQ(std::multiset<std::string>(shown.begin(), shown.end()), expected);
    relaunch();
  }
}

TEST_F(FirstVersionImportTest, TheMenuItemIsEnabledOnlyWithSomethingToImport) {
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  launch();
  for (bool withFiles : {true, false}) {
    if (!withFiles) {
      ASSERT_TRUE(foundation::FileManager::defaultManager().removeItemAtPath(folder_));
    }
    EXPECT_EQ(importItemEnabled(), withFiles);
  }
}

// What is not a regular text file is skipped and logged with its cause; a named pipe without a
// writer does not hold the import up.
TEST_F(FirstVersionImportTest, WhatCannotBeImportedIsLoggedWithItsCauseAndTheRestIsImported) {
  ASSERT_EQ(::mkfifo((folder_ + "/Pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((folder_ + "/Office.txt").c_str(), (folder_ + "/Link").c_str()), 0);
  std::vector<std::string> lines;
  foundation::setLogSink([&](const std::string& line) { lines.push_back(line); });
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  launch();
  window().askToImportV1();
  const bool imported = importEnded(3, 60);
  settle();
  foundation::setLogSink({});
  ASSERT_TRUE(imported);
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
  const auto logged = [&](const std::string& name, const std::string& cause) {
    const std::string start = "Import from Quillmere 1.0: skipped " + folder_ + "/" + name + ": ";
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(start) != std::string::npos && line.find(cause) != std::string::npos;
    });
  };
  EXPECT_EQ(logged("Broken", "Its UTF-16 text has an odd number of bytes."), 1);
  EXPECT_EQ(logged("Pipe", "It is a named pipe, not a regular file."), 1);
  EXPECT_EQ(logged("Link", "It is a symbolic link, not a regular file."), 1);
}

// A large import is stored by several saves, none of more files than the importer allows one, so
// that none holds the store and the root context long while the window reads them; the list takes
// each save's rows as it ends, and ends with every file once, in order, the selected row kept.
TEST_F(FirstVersionImportTest, ALargeImportIsStoredBySeveralShortSavesAndListedAsEachEnds) {
  const std::size_t many = 2 * app::FirstVersionImporter::kImportedPerSave + 7;
  std::vector<std::string> expected{"/etc/hosts", "Home"};
  for (std::size_t i = 0; i < many; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Imported %04zu", i);
    ASSERT_TRUE(test::writeFile(folder_ + "/" + name, "10.0.1.1 imported\n"));
    expected.push_back(name);
  }
  expected.push_back("New Hosts");  // made below, before the import
  expected.push_back("Office.txt");
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  launch();
  addLocalAndWait();
  ASSERT_EQ(selectedTitle(), "New Hosts");

  std::mutex mutex;
  std::vector<std::size_t> savedInserts;
  const auto root = DSManagedObjectContext::DS_rootSavingContext();
  const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      coredata::kManagedObjectContextDidSaveNotification, root->notificationSender(), nullptr,
      [&](const foundation::Notification& saved) {
        std::lock_guard lock(mutex);
        savedInserts.push_back(saved.userInfo().get(coredata::kInsertedObjectsKey).arrayValue().size());
      });
  std::vector<int> insertedRows;
  QObject listening;  // ends the connection with this test
  QObject::connect(&list(), &QAbstractItemModel::rowsInserted, &listening,
                   [&](const QModelIndex&, int first, int last) { insertedRows.push_back(last - first + 1); });

  window().askToImportV1();
  const bool imported = importEnded(expected.size(), 120);
  settle();
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(imported);
  EXPECT_EQ(titles(), expected);
  EXPECT_EQ(selectedTitle(), "New Hosts");

  // The saves: every imported file in one of them, no save of more than its share.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(savedInserts.empty());
  EXPECT_EQ(std::accumulate(savedInserts.begin(), savedInserts.end(), std::size_t{0}), many + 2);
  EXPECT_LE(*std::max_element(savedInserts.begin(), savedInserts.end()), app::FirstVersionImporter::kImportedPerSave);
  // The list: the rows came in pieces, each no larger than a save, not all at once.
  ASSERT_GT(insertedRows.size(), 1u);
  EXPECT_LE(*std::max_element(insertedRows.begin(), insertedRows.end()),
            static_cast<int>(app::FirstVersionImporter::kImportedPerSave));
  EXPECT_EQ(std::accumulate(insertedRows.begin(), insertedRows.end(), std::size_t{0}), many + 2);
}

// A run cut short (what a quit or a kill leaves: some of its files stored, its identity kept) is
// offered to be finished at every start, whatever the flag of the first question says, and from
// the menu; finishing stores only the files the run has not stored, so every file is there once.
// Once it has finished, the next start asks nothing, and the menu's import is a new one again.
TEST_F(FirstVersionImportTest, AnUnfinishedImportIsOfferedUntilFinishedAndFinishingStoresOnlyWhatIsMissing) {
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  for (const bool fromTheMenu : {false, true}) {
    SCOPED_TRACE(fromTheMenu ? "finished from the menu" : "finished at a start");
    relaunch();
    const std::size_t asked = alerts_->presentations().size();
    leaveUnfinishedRun(foundation::UUID(), {"Office.txt"});
    // The question comes once the run has been looked at.
    const auto askedToFinish = [&](std::size_t times) {
      return pumpUntil([&] { return alertsWith(app::FirstVersionImporter::kFinishQuestion) == times; }, kLookSeconds);
    };
    const std::size_t finishAsked = alertsWith(app::FirstVersionImporter::kFinishQuestion);
    if (!fromTheMenu) {
      alerts_->answerWith(appkit::kAlertSecondButtonReturn);  // No: nothing now
      relaunch();
      ASSERT_TRUE(askedToFinish(finishAsked + 1));
      EXPECT_EQ(alerts_->presentations().size(), asked + 1);
      settle();
      EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Office.txt"}));
      EXPECT_TRUE(unfinishedRun());
      relaunch();  // asked again, and Yes
      ASSERT_TRUE(askedToFinish(finishAsked + 2));
    } else {
      window().listModel()->refresh();
      window().askToImportV1();
      ASSERT_TRUE(askedToFinish(finishAsked + 1));
    }
    const auto& question = alerts_->presentations().back();
    EXPECT_EQ(question.alert.messageText(), app::FirstVersionImporter::kFinishQuestion);
    EXPECT_EQ(question.alert.informativeText(), app::FirstVersionImporter::kFinishInformative);
    EXPECT_EQ(question.alert.buttonTitles(), (std::vector<std::string>{"Yes", "No"}));
    EXPECT_TRUE(question.asSheet);
    ASSERT_TRUE(importEnded(3));
    settle();
    EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
    EXPECT_TRUE(events_.empty());  // the import was accepted before; this goes on with it
    EXPECT_FALSE(unfinishedRun());

    const std::size_t finished = alerts_->presentations().size();
    relaunch();
    settle();
    EXPECT_EQ(alerts_->presentations().size(), finished);
    // A new import from the menu, which the user asks for once the last has finished, adds every file again.
    window().askToImportV1();
    EXPECT_EQ(alerts_->presentations().back().alert.messageText(), app::FirstVersionImporter::kQuestion);
    ASSERT_TRUE(importEnded(5));
    EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Home", "Office.txt", "Office.txt"}));
    EXPECT_EQ(events_, std::vector<std::string>{"importV1"});
    events_.clear();
    // The next case starts from an empty store.
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
  }
}

// A run cut once the store held every file it could import, before the removal of its identity
// reached the store (a kill there; a full disk or a lock, then Quit), would store nothing if
// finished: it is finished without a question, at a start as from the menu, whose import is then a
// new one. A run that lacks a file is offered to be finished, as ever. "Broken" is not text: no
// run stores it, and it counts as no file lacking.
TEST_F(FirstVersionImportTest, ARunWhoseFilesTheStoreHoldsIsFinishedWithoutAQuestion) {
  using app::FirstVersionImporter;
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    bool fromTheMenu;
    bool settingsReadable;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"every file, at a start", {"Home", "Office.txt"}, false, true, {}},
      {"every file, at a start, the settings unreadable", {"Home", "Office.txt"}, false, false, {}},
      {"every file, from the menu", {"Home", "Office.txt"}, true, true, {FirstVersionImporter::kQuestion}},
      {"a file lacking, at a start", {"Office.txt"}, false, true, {FirstVersionImporter::kFinishQuestion}},
      {"a file lacking, from the menu", {"Office.txt"}, true, true, {FirstVersionImporter::kFinishQuestion}},
  };
  alerts_->holdSheets(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    relaunch();
    const foundation::UUID run;
    ASSERT_NO_FATAL_FAILURE(leaveRunInTheStore(run, c.stored));
    if (!c.settingsReadable) {
      ASSERT_NO_FATAL_FAILURE(blockTheSettings());
    }
    const std::size_t before = alerts_->presentations().size();
    if (c.fromTheMenu) {
      window().listModel()->refresh();
      window().askToImportV1();
    } else {
      relaunch();
    }
    // The import's questions put since (the settings' alert, when they cannot be read, is none).
    const auto questions = [&] {
      std::vector<std::string> put;
      for (std::size_t i = before; i < alerts_->presentations().size(); ++i) {
        const std::string& message = alerts_->presentations()[i].alert.messageText();
        if (message == FirstVersionImporter::kQuestion || message == FirstVersionImporter::kFinishQuestion)
          put.push_back(message);
      }
      return put;
    };
    ASSERT_TRUE(pumpUntil(
        [&] { return !window().importer().isImporting() && questions().size() == c.asked.size(); }, kLookSeconds));
    settle();
    const std::vector<std::string> asked = questions();
    EXPECT_EQ(asked, c.asked);
    while (alerts_->endSheet(appkit::kAlertSecondButtonReturn)) {
    }
    const bool finished = asked != std::vector<std::string>{FirstVersionImporter::kFinishQuestion};
    const foundation::Dictionary keys = storeMetadata();
    EXPECT_EQ(keys.contains(FirstVersionImporter::kUnfinishedImportKey), !finished);
    EXPECT_EQ(keys.get(FirstVersionImporter::kImportedKey).stringValue(), run.UUIDString());
    if (c.settingsReadable) {
      EXPECT_EQ(unfinishedRun().has_value(), !finished) << "the settings keep the run as long";
    }
    std::vector<std::string> expected = c.stored;
    expected.insert(expected.begin(), "/etc/hosts");
    EXPECT_EQ(titles(), expected);
    unblockTheSettings();
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
    removeTheSettings();
  }
}

// A store imported into by a version that kept nothing of the import in it: the settings say that
// the question was answered, the store holds the hostfiles and no key. The first start that reads
// the settings keeps the answer in the store, so that settings lost after it (removed, or
// unreadable) bring back no question, whose Yes would add every file again. Settings that never
// said so (the control) leave the store as it was, and the question comes.
TEST_F(FirstVersionImportTest, AnAnswerOnlyTheSettingsHeldIsKeptInTheStore) {
  using app::FirstVersionImporter;
  struct Case {
    const char* name;
    bool answered;
    bool settingsRemoved;  // else unreadable
    std::size_t questions;
  };
  const Case cases[] = {
      {"answered, the settings removed later", true, true, 0},
      {"answered, the settings unreadable later", true, false, 0},
      {"never answered", false, true, 2},
  };
  alerts_->holdSheets(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the earlier version left.
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    relaunch();
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (const char* name : {"Home", "Office.txt"}) HostGroup::insertLocalHostfile(local, name, "10.0.0.1 kept\n");
    });
    ASSERT_NO_FATAL_FAILURE(writeStoreKeys([](foundation::Dictionary& keys) {
      for (const char* key : {FirstVersionImporter::kAskedKey, FirstVersionImporter::kImportedKey,
                              FirstVersionImporter::kUnfinishedImportKey})
        keys.remove(key);
    }));
    if (!c.answered) foundation::UserDefaults::standardUserDefaults().removeObjectForKey("askedToImportV1");
    foundation::UserDefaults::standardUserDefaults().synchronize();
    const std::size_t before = alerts_->presentations().size();
    relaunch();
    EXPECT_EQ(storeMetadata().contains(FirstVersionImporter::kAskedKey), c.answered);
    quit();
    if (c.settingsRemoved) {
      removeTheSettings();
    } else {
      ASSERT_NO_FATAL_FAILURE(blockTheSettings());
    }
    relaunch();
    settle();
    EXPECT_EQ(alerts_->presentations().size() - before, c.questions);
    EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Home", "Office.txt"}));
    while (alerts_->endSheet(appkit::kAlertSecondButtonReturn)) {
    }
    unblockTheSettings();
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
    removeTheSettings();
  }
}

// A finish that cannot read which files the store holds (here its coordinator has no store left to
// read) and is stopped meanwhile cannot tell how many files are left, and the store holds some:
// the log says so, and counts none.
TEST_F(FirstVersionImportTest, AFinishStoppedBeforeItCouldReadTheStoreSaysSoWithoutACount) {
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  launch();
  leaveUnfinishedRun(foundation::UUID(), {"Office.txt"});
  const auto coordinator = DSManagedObjectContext::DS_rootSavingContext()->persistentStoreCoordinator();
  ASSERT_TRUE(coordinator->removePersistentStore(coordinator->persistentStores().front(), nullptr));
  auto& importer = window().importer();
  importer.finishImport();  // as the finish question's Yes does
  ASSERT_TRUE(importer.isImporting());
  test::LogCapture log;
  importer.stop();
  importer.logWhereStopped();
  EXPECT_EQ(loggedLeft(log), -1);
  EXPECT_TRUE(
      log.contains("Import from Quillmere 1.0: stopped before it could read which of its 3 files the store holds"));
}

// The import's tests on a disk that the test fills: the store's connection, opened at launch, goes
// through it.
class FirstVersionImportOnADiskTest : public FirstVersionImportTest {
 protected:
  test::FullDisk disk_;
};

// The write that removes the run's identity from the store once every file is in is refused (a
// full disk, another program's lock). The user is told with the store's alert, as for any save the
// store refuses, in words that say that only the import's record waits, no edit; it stays up while
// the saver tries again. An edit of the user's refused meanwhile is told as the edits' alert, in
// its place. Once the store takes the write, the import ends and the alert closes. Quit before
// that asks nothing (the alert says so), the log says that every file is stored, and the next
// start finishes the run without a question. Either way every file is there once.
TEST_F(FirstVersionImportOnADiskTest, TheEndOfAnImportTheStoreRefusesIsSaidAndWrittenOnceItCanBe) {
  using app::FirstVersionImporter;
  using app::StoreSaveAlert;
  enum class Cause { FullDisk, Lock };
  enum class End { CauseEnds, Quit };
  struct Case {
    const char* name;
    Cause cause;
    End end;
    bool editMeanwhile;
  };
  const Case cases[] = {
      {"a full disk, freed", Cause::FullDisk, End::CauseEnds, false},
      {"a full disk, an edit, freed", Cause::FullDisk, End::CauseEnds, true},
      {"a full disk, then Quit", Cause::FullDisk, End::Quit, false},
      {"a lock, let go", Cause::Lock, End::CauseEnds, false},
      {"a lock, then Quit", Cause::Lock, End::Quit, false},
  };
  const std::string recordMessage = "Quillmere could not save its record of the import from Quillmere 1.0.";
  const std::string recordConsequence =
      "No change of yours waits: every hostfile is stored, and only that record is not. Quillmere writes it as soon "
      "as the store can be written again, and does not ask before quitting without it.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    relaunch();
    // The cause comes once the save of the import's last file (Home and Office.txt, in one) is in.
    std::optional<test::SQLiteLockHolder> other;
    std::atomic<bool> caused{false};
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        coredata::kManagedObjectContextDidSaveNotification,
        DSManagedObjectContext::DS_rootSavingContext()->notificationSender(), nullptr,
        [&](const foundation::Notification& saved) {
          if (caused || saved.userInfo().get(coredata::kInsertedObjectsKey).arrayValue().size() != 2) return;
          if (c.cause == Cause::FullDisk) {
            disk_.setFull(true);
          } else {
            other.emplace(storePath(), test::SQLiteLockHolder::Lock::Writing);
          }
          caused = true;
        });
    const std::size_t told = alerts_->presentations().size();
    window().askToImportV1();  // Yes
    const bool said = pumpUntil([&] { return alerts_->presentations().size() > told + 1; }, kRetrySeconds);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(caused);
    ASSERT_TRUE(said) << "the store's refusal was not said";
    settle();
    ASSERT_EQ(alerts_->presentations().size(), told + 2) << "one alert, after the question";
    const appkit::Alert alert = alerts_->presentations().back().alert;
    EXPECT_EQ(alert.messageText(), recordMessage);
    EXPECT_EQ(alert.informativeText(),
              StoreSaveAlert::notWrittenText(storePath(), c.cause == Cause::FullDisk ? "No space left on device"
                                                                                     : "another program is using it") +
                  "\n\n" + recordConsequence);
    EXPECT_TRUE(alert.stillHolds());
    EXPECT_TRUE(window().importer().isImporting()) << "the import waits for the store to take its end";
    if (c.cause == Cause::FullDisk) {
      // The saver tries again, and is refused again: the alert stays.
      const long refused = disk_.refusedWrites();
      ASSERT_TRUE(pumpUntil([&] { return disk_.refusedWrites() > refused; }, kRetrySeconds))
          << "no write was tried again";
      EXPECT_TRUE(alert.stillHolds());
      // A save the window waits for (as Apply's) finds no edit of the user's left, and leaves the
      // alert up all the same.
      EXPECT_TRUE(delegate_->contextSaver()->saveNow());
      EXPECT_TRUE(alert.stillHolds());
    }
    std::vector<std::string> expected{"/etc/hosts", "Home", "Office.txt"};
    if (c.editMeanwhile) {
      // A new hostfile, which the store refuses too: the edits' alert takes the record's place.
      window().addHosts();
      EXPECT_TRUE(pumpUntil([&] { return alertsWith(StoreSaveAlert::kMessage) == 1; }, kRetrySeconds));
      EXPECT_EQ(alerts_->presentations().back().alert.informativeText(),
                StoreSaveAlert::informativeText(storePath(), "No space left on device"));
      EXPECT_FALSE(alert.stillHolds());
      EXPECT_TRUE(alerts_->presentations().back().alert.stillHolds());
      expected = {"/etc/hosts", "Home", "New Hosts", "Office.txt"};
    }
    const auto endTheCause = [&] {
      disk_.setFull(false);
      other.reset();
    };
    if (c.end == End::CauseEnds) {
      endTheCause();
      ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kRetrySeconds));
      EXPECT_TRUE(pumpUntil([&] { return !alert.stillHolds(); }, kRetrySeconds)) << "the alert outlived its cause";
    } else {
      test::LogCapture log;
      const std::size_t shown = alerts_->presentations().size();
      EXPECT_EQ(delegate_->applicationShouldTerminate(), app::AppDelegate::TerminateReply::Now);
      EXPECT_EQ(alerts_->presentations().size(), shown) << "a question at quit";
      quit();
      endTheCause();
      EXPECT_TRUE(log.contains("Import from Quillmere 1.0: stopped once every file it could import was stored"));
      EXPECT_EQ(loggedLeft(log), -1);
      EXPECT_TRUE(storeMetadata().contains(FirstVersionImporter::kUnfinishedImportKey));
      const std::size_t asked = alerts_->presentations().size();
      relaunch();
      ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kLookSeconds));
      settle();
      EXPECT_EQ(alerts_->presentations().size(), asked) << alerts_->presentations().back().alert.messageText();
    }
    EXPECT_FALSE(storeMetadata().contains(FirstVersionImporter::kUnfinishedImportKey));
    EXPECT_FALSE(unfinishedRun());
    EXPECT_EQ(titles(), expected);
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
  }
}

// Another program takes the store after the import's first save: the next save waits in the root
// context, and the import with it. When the lock ends while Quillmere runs, the saver's next write
// takes that save and the import goes on; when Quillmere quits first, the import stops there, the
// store keeps what it took, and the next start finishes it. Either way every file is there once.
// The log then says how many files the import left, as the store holds them once the quit is
// over: with Quit Anyway the save it waited for is lost, with Try Again the store takes it.
TEST_F(FirstVersionImportTest, AnImportHeldByAnotherProgramsLockEndsWithEveryFileOnce) {
  const std::vector<std::string> expected = writeManyFiles(2 * app::FirstVersionImporter::kImportedPerSave + 7);
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  enum class End { LockEndsWhileItRuns, QuitAnyway, TryAgainAtQuit };
  for (const End end : {End::LockEndsWhileItRuns, End::QuitAnyway, End::TryAgainAtQuit}) {
    SCOPED_TRACE(static_cast<int>(end));
    relaunch();
    std::optional<test::SQLiteLockHolder> other;
    ASSERT_NO_FATAL_FAILURE(importUntilTheStoreIsTaken(other));
    // Nothing starts a second import meanwhile: the menu item is disabled, and asks nothing.
    EXPECT_FALSE(importItemEnabled());
    const std::size_t asked = alerts_->presentations().size();
    window().askToImportV1();
    EXPECT_EQ(alerts_->presentations().size(), asked);
    if (end == End::LockEndsWhileItRuns) {
      other.reset();
      delegate_->contextSaver()->saveNow();  // the saver's next try, brought forward
    } else {
      std::optional<test::LogCapture> log(std::in_place);
      if (end == End::TryAgainAtQuit) {
        alerts_->holdSheets(true);
        EXPECT_EQ(delegate_->applicationShouldTerminate(), app::AppDelegate::TerminateReply::Later);
        ASSERT_EQ(alerts_->pendingSheetCount(), 1u);
        other.reset();
        alerts_->endSheet(appkit::kAlertFirstButtonReturn);  // Try Again
        EXPECT_FALSE(delegate_->contextSaver()->hasUnsavedChanges());
        alerts_->holdSheets(false);
      }
      quit();  // Quit Anyway, for that case: the termination's save fails under the lock
      other.reset();
      const long left = loggedLeft(*log);
      log.reset();
      alerts_->answerWith(appkit::kAlertSecondButtonReturn);  // No: the store as the quit left it
      relaunch();
      const auto lastQuestion = [&] { return alerts_->presentations().back().alert.messageText(); };
      EXPECT_TRUE(
          pumpUntil([&] { return lastQuestion() == app::FirstVersionImporter::kFinishQuestion; }, kLookSeconds));
      EXPECT_GT(titles().size(), 1u);
      EXPECT_LT(titles().size(), expected.size());
      EXPECT_EQ(left, static_cast<long>(expected.size() - titles().size())) << "the files the store lacks";
      relaunch();  // Yes
    }
    ASSERT_TRUE(importEnded(expected.size(), 60)) << titles().size();
    EXPECT_EQ(titles(), expected);
    EXPECT_FALSE(unfinishedRun());
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
  }
}

// Settings that cannot be written keep neither the answer nor the run; the store keeps both, in
// the transaction of the run's first save: every file is there once, whether the run ends or a
// quit cuts it short (the next start then offers to finish it), and a finished import is not
// offered again, however often the application starts.
TEST_F(FirstVersionImportTest, WithSettingsThatCannotBeWrittenTheStoreKeepsTheImportAndNoFileIsDoubled) {
  const std::vector<std::string> expected = writeManyFiles(2 * app::FirstVersionImporter::kImportedPerSave + 7);
  ASSERT_NO_FATAL_FAILURE(blockTheSettings());
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut by a quit" : "not cut");
    std::optional<test::SQLiteLockHolder> other;
    if (!cut) {
      relaunch();  // Yes to the question
      EXPECT_EQ(alerts_->presentations().back().alert.messageText(), app::FirstVersionImporter::kQuestion);
    } else {
      alerts_->answerWith(appkit::kAlertSecondButtonReturn);
      relaunch();  // No: from the menu, with Yes, below
      EXPECT_EQ(alerts_->presentations().back().alert.messageText(), app::FirstVersionImporter::kQuestion);
      alerts_->answerWith(appkit::kAlertFirstButtonReturn);
      ASSERT_NO_FATAL_FAILURE(importUntilTheStoreIsTaken(other));
      quit();
      other.reset();
      // The store names the run, and the run made its records' guids.
      const foundation::Dictionary keys = storeMetadata();
      const foundation::Value& unfinished = keys.get(app::FirstVersionImporter::kUnfinishedImportKey);
      const auto run = foundation::UUID::fromString(unfinished.stringValue());
      ASSERT_TRUE(run);
      EXPECT_EQ(keys.get(app::FirstVersionImporter::kImportedKey), unfinished);
      relaunch();
      // Asked once the run has been looked at.
      EXPECT_TRUE(pumpUntil([&] { return alertsWith(app::FirstVersionImporter::kFinishQuestion) == 1; }, kLookSeconds));
      for (int row = 1; row < list().rowCount(); ++row) {
        const auto record = list().hostGroupAt(row);
        EXPECT_EQ(HostGroupFields::guid(*record),
                  app::FirstVersionImporter::importedGuid(*run, folder_ + "/" + HostGroupFields::title(*record)));
      }
    }
    ASSERT_TRUE(importEnded(expected.size(), 60)) << titles().size();
    const std::size_t asked = alerts_->presentations().size();
    for (int start = 0; start < 2; ++start) relaunch();
    settle();
    EXPECT_EQ(alerts_->presentations().size(), asked) << alerts_->presentations().back().alert.messageText();
    EXPECT_EQ(titles(), expected);
    const foundation::Dictionary keys = storeMetadata();
    EXPECT_FALSE(keys.contains(app::FirstVersionImporter::kUnfinishedImportKey));
    EXPECT_TRUE(keys.contains(app::FirstVersionImporter::kImportedKey));
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
  }
}

// A Yes whose run another program's lock kept out of the store, cut short by the end of the
// application (Quit Anyway), at the start's question or from the menu. Where the settings kept it,
// the log says that the next start offers to finish it, and it does. Where they could not (made
// unwritable while the question was up), nothing keeps it: the log says that no start offers to
// finish it, and none does; a start whose question the settings could not keep answered asks it
// again, as if never answered, and Yes then imports every file once.
TEST_F(FirstVersionImportTest, AYesCutShortIsOfferedAgainWhereARecordOfItWasKeptAsTheLogSays) {
  using app::FirstVersionImporter;
  struct Case {
    const char* name;
    bool fromTheMenu;
    bool settingsWritable;
    std::vector<std::string> nextStartAsks;
  };
  const Case cases[] = {
      {"the start's question, the settings unwritable", false, false, {FirstVersionImporter::kQuestion}},
      {"from the menu, the settings unwritable", true, false, {}},
      {"the start's question, the settings writable", false, true, {FirstVersionImporter::kFinishQuestion}},
      {"from the menu, the settings writable", true, true, {FirstVersionImporter::kFinishQuestion}},
  };
  const std::string offered = "it is offered to be finished at the next start, and from the File menu.";
  const std::string notOffered =
      "neither the store nor the settings could keep a record of it, so no start offers to finish it; File > Import "
      "from Quillmere 1.0 imports its files anew.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& defaults = foundation::UserDefaults::standardUserDefaults();
    if (c.fromTheMenu) {
      defaults.set(true, "askedToImportV1");
    } else {
      defaults.removeObjectForKey("askedToImportV1");
    }
    defaults.synchronize();
    alerts_->holdSheets(true);
    relaunch();
    settle();  // what the settings had to write, written
    if (!c.settingsWritable) {
      ASSERT_NO_FATAL_FAILURE(blockTheSettings());
    }
    std::optional<test::SQLiteLockHolder> other(std::in_place, storePath(), test::SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(other->held());
    if (c.fromTheMenu) window().askToImportV1();
    ASSERT_EQ(alerts_->pendingSheetCount(), 1u);
    alerts_->endSheet(appkit::kAlertFirstButtonReturn);  // Yes
    alerts_->holdSheets(false);
    ASSERT_TRUE(pumpUntil([&] { return delegate_->contextSaver()->hasUnsavedChanges(); }, 30));
    std::optional<test::LogCapture> log(std::in_place);
    quit();
    other.reset();
    EXPECT_EQ(loggedLeft(*log), 3);
    EXPECT_TRUE(log->contains("of its 3 files not imported yet; " + (c.settingsWritable ? offered : notOffered)));
    log.reset();
    // The settings are read anew once they can be, as a later start reads them.
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    if (!c.settingsWritable) unblockTheSettings();
    const std::size_t before = alerts_->presentations().size();
    relaunch();
    ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kLookSeconds));
    settle();
    std::vector<std::string> asked;
    for (std::size_t i = before; i < alerts_->presentations().size(); ++i)
      asked.push_back(alerts_->presentations()[i].alert.messageText());
    EXPECT_EQ(asked, c.nextStartAsks);
    const std::size_t expected = c.nextStartAsks.empty() ? 1 : 3;  // Yes, where asked
    ASSERT_TRUE(importEnded(expected));
    EXPECT_EQ(titles().size(), expected);
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
    removeTheSettings();
  }
}

// A run that finished while the settings could not be written (A) is still named in them; the
// user has imported again since (B, the store's latest), and changed A's copies. A start with the
// settings writable again offers nothing, which would bring back A's deleted copies or double
// every file, keeps every hostfile as it was, and drops the stale name from the settings. The
// controls: the settings name B, the store's latest, in this store, and in a store as one written
// before it listed the runs it saw finish leaves it.
TEST_F(FirstVersionImportTest, ARunTheStoreSawFinishIsNeverOfferedWhateverTheSettingsStillName) {
  using app::FirstVersionImporter;
  enum class Change { AllOfACopiesDeleted, SomeOfACopiesDeleted, AFileAdded };
  struct Case {
    const char* name;
    bool settingsNameA;  // else B
    Change change;
    bool storeListsNoRun;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"A named, A's copies deleted", true, Change::AllOfACopiesDeleted, false, {"/etc/hosts", "Home", "Office.txt"}},
      {"A named, a copy of A deleted", true, Change::SomeOfACopiesDeleted, false,
       {"/etc/hosts", "Home", "Home", "Office.txt"}},
      {"A named, a file added", true, Change::AFileAdded, false,
       {"/etc/hosts", "Added", "Home", "Home", "Office.txt", "Office.txt"}},
      {"B named (control)", false, Change::AllOfACopiesDeleted, false, {"/etc/hosts", "Home", "Office.txt"}},
      {"B named, a store listing no run (control)", false, Change::AllOfACopiesDeleted, true,
       {"/etc/hosts", "Home", "Office.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    relaunch();
    const auto importFromTheMenu = [&](bool settingsBecomeUnwritable) {
      if (settingsBecomeUnwritable) {
        ASSERT_NO_FATAL_FAILURE(importWhileTheSettingsBecomeUnwritable());
      } else {
        window().askToImportV1();  // Yes
        ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kLookSeconds));
      }
    };
    ASSERT_NO_FATAL_FAILURE(importFromTheMenu(c.settingsNameA));
    const foundation::UUID a = latestRun();
    switch (c.change) {
      case Change::AllOfACopiesDeleted:
        ASSERT_NO_FATAL_FAILURE(deleteImported(a, {"Home", "Office.txt"}));
        break;
      case Change::SomeOfACopiesDeleted:
        ASSERT_NO_FATAL_FAILURE(deleteImported(a, {"Office.txt"}));
        break;
      case Change::AFileAdded:
        ASSERT_TRUE(test::writeFile(folder_ + "/Added", "10.0.0.5 added\n"));
        break;
    }
    ASSERT_NO_FATAL_FAILURE(importFromTheMenu(!c.settingsNameA));
    const foundation::UUID b = latestRun();
    ASSERT_NE(a.UUIDString(), b.UUIDString());
    if (c.storeListsNoRun) {
      ASSERT_NO_FATAL_FAILURE(writeStoreKeys([](foundation::Dictionary& keys) { keys.remove(kFinishedImportsKey); }));
    }
    // Quillmere ends with the settings unwritable; they can be written at the next start.
    quit();
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    unblockTheSettings();
    EXPECT_EQ(unfinishedRun(), (c.settingsNameA ? a : b).UUIDString());
    const std::size_t asked = alertsWith(FirstVersionImporter::kFinishQuestion);
    relaunch();
    ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kLookSeconds));
    settle();
    EXPECT_EQ(alertsWith(FirstVersionImporter::kFinishQuestion), asked);
    ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }, kLookSeconds));
    window().listModel()->refresh();
    EXPECT_EQ(titles(), c.expected);
    if (c.settingsNameA) {
      // Dropped from the settings' file, not from their memory alone.
      foundation::UserDefaults::resetStandardUserDefaultsForTesting();
      EXPECT_FALSE(unfinishedRun());
    }
    // The next case starts from a fresh profile.
    ASSERT_NO_FATAL_FAILURE(quitAndEmptyTheStore());
    removeTheSettings();
    ASSERT_TRUE(std::filesystem::remove(folder_ + "/Added") || c.change != Change::AFileAdded);
  }
}

// Records, when a message box is shown, whether its parent window was on screen already. A box
// shown before its window gets no place over it and can end up behind it.
class BoxShowWatcher : public QObject {
 public:
  BoxShowWatcher() { qApp->installEventFilter(this); }
  ~BoxShowWatcher() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && event->type() == QEvent::Show) parentsShown.push_back(box->parentWidget() && box->parentWidget()->isVisible());
    return false;
  }
  std::vector<bool> parentsShown;
};

// The question as the user sees it: a box of the main window, above it and over it, titled with
// the application's name, opened once the main window is on screen.
TEST_F(FirstVersionImportTest, TheQuestionIsASheetOfTheShownMainWindow) {
  test::ScopedMainBundle bundle({{"CFBundleName", "Quillmere"}});
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  BoxShowWatcher watcher;
  launch();
  QWidget* main = window().window();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    box = main->findChild<QMessageBox*>();
    return box && box->isVisible();
  }));
  EXPECT_EQ(watcher.parentsShown, std::vector<bool>{true});
  EXPECT_EQ(box->text().toStdString(), app::FirstVersionImporter::kQuestion);
  EXPECT_EQ(box->parentWidget(), main);
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  EXPECT_EQ(box->windowTitle(), "Quillmere");
  ASSERT_NE(box->windowHandle(), nullptr);
  EXPECT_EQ(box->windowHandle()->transientParent(), main->windowHandle());
  EXPECT_TRUE(main->frameGeometry().contains(box->frameGeometry().center()));

  // "Yes" imports.
  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == "Yes") button->click();
  }
  ASSERT_TRUE(pumpUntil([&] { return titles().size() == 3; }));
  EXPECT_EQ(events_, std::vector<std::string>{"importV1"});
}

}  // namespace
