// A hostfile store that cannot be opened at launch: the alert comes before the main window, "Quit"
// leaves every file as it was, and "Start with an Empty Store" keeps them, renamed, beside a new
// store that works.
#include <gtest/gtest.h>

#include <QTimer>

#include <map>
#include <string>

#include "app/StoreOpener.h"
#include "coredata/StackCategories.h"
#include "platform/appkit/Application.h"
#include "platform/coredata/PersistentStoreCoordinator.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/FileManager.h"
#include "tests/app/AppFixture.h"

namespace {

using app::StoreOpener;
using test::AppFixture;

enum class Damage { Header, PageOfRows };

// How long a run may take before the test calls it stuck.
constexpr int kRunDeadlineMs = 30000;

void PrintTo(Damage damage, std::ostream* out) {
  *out << (damage == Damage::Header ? "damaged header" : "damaged page of rows");
}

class DamagedStoreTest : public AppFixture, public ::testing::WithParamInterface<Damage> {
 protected:
  std::string storePath() { return DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path(); }
  std::string storeFolder() { return DSPersistentStore::DS_applicationStorageDirectory(); }

  // The store as a launch, an added hostfile and a quit leave it, then damaged: its first bytes
  // overwritten ("file is not a database"), or the page that roots the hostfile rows (the load
  // reads only the bookkeeping tables, so without a check of every page this showed only when
  // the list was fetched, as an empty list).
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

  std::int64_t queryInt(const std::string& sql) {
    foundation::Error error;
    auto connection = coredata::SQLiteConnection::open(storePath(), true, &error);
    EXPECT_TRUE(connection) << error.description();
    auto statement = connection ? connection->prepare(sql, &error) : nullptr;
    bool failed = false;
    EXPECT_TRUE(statement && statement->step(&error, &failed)) << sql << ": " << error.description();
    return statement && !failed ? statement->intColumn(0) : 0;
  }

  // Every file of the store's folder, by name, with its bytes.
  std::map<std::string, std::string> folderContents() {
    std::map<std::string, std::string> files;
    for (const auto& name : foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(storeFolder()).value_or(
             std::vector<std::string>{})) {
      files[name] = test::readFile(storeFolder() + "/" + name);
    }
    return files;
  }

  // The one alert, shown before any window, naming the store and the cause.
  void expectTheAlert(Damage damage) {
    ASSERT_EQ(alerts_->presentations().size(), 1u);
    const auto& shown = alerts_->presentations().front();
    EXPECT_FALSE(shown.asSheet);
    EXPECT_EQ(shown.alert.messageText(), StoreOpener::kDamagedMessage);
    EXPECT_EQ(shown.alert.buttonTitles(), (std::vector<std::string>{"Quit", "Start with an Empty Store"}));
    const std::string& text = shown.alert.informativeText();
    EXPECT_NE(text.find(storePath()), std::string::npos) << text;
    const char* cause = damage == Damage::Header ? "file is not a database" : "btreeInitPage";
    EXPECT_NE(text.find(cause), std::string::npos) << text;
  }
};

TEST_P(DamagedStoreTest, QuitLeavesEveryFileAsItWas) {
  makeDamagedStore(GetParam());
  const auto before = folderContents();
  alerts_->answerWith(appkit::kAlertFirstButtonReturn);
  launch();
  expectTheAlert(GetParam());
  EXPECT_FALSE(window().isWindowLoaded());
  EXPECT_EQ(DSManagedObjectContext::DS_defaultContext(), nullptr);  // the stack is torn down
  // Past the data layer's delayed retry of the store, too.
  test::pumpUntil([] { return false; }, 0.8);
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
    // A run that carries on fails the test rather than hanging it.
    QTimer::singleShot(kRunDeadlineMs, [&] {
      endedInTime = false;
      application.terminate();
    });
    exitCode = application.run();
  }
  EXPECT_TRUE(endedInTime);
  EXPECT_EQ(exitCode, 0);
  expectTheAlert(GetParam());
  EXPECT_FALSE(delegate->mainWindowController().isWindowLoaded());
  EXPECT_TRUE(folderContents() == before) << "the store's folder changed";
}

TEST_P(DamagedStoreTest, StartingWithAnEmptyStoreKeepsTheDamagedFilesRenamed) {
  makeDamagedStore(GetParam());
  // What a process that did not close the store leaves beside it.
  ASSERT_TRUE(test::writeFile(storePath() + "-wal", "the write-ahead log"));
  ASSERT_TRUE(test::writeFile(storePath() + "-shm", std::string(32768, '\0')));
  const std::string damaged = test::readFile(storePath());
  alerts_->answerWith(appkit::kAlertSecondButtonReturn);
  launch();
  expectTheAlert(GetParam());
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
  addLocalAndWait();

  // Every file of the damaged store is there under its name with the same ".damaged-" suffix.
  std::map<std::string, std::string> renamed;
  for (const auto& [file, bytes] : folderContents()) {
    const auto at = file.find(StoreOpener::kDamagedSuffix);
    if (at != std::string::npos) renamed[file.substr(0, at)] = file.substr(at);
  }
  const std::string store = app::AppDelegate::kStoreName;
  ASSERT_EQ(renamed.size(), 3u);
  const std::string suffix = renamed[store];
  EXPECT_EQ(renamed[store + "-wal"], suffix);
  EXPECT_EQ(renamed[store + "-shm"], suffix);
  EXPECT_TRUE(test::readFile(storePath() + suffix) == damaged);
  EXPECT_EQ(test::readFile(storePath() + "-wal" + suffix), "the write-ahead log");

  // The new store keeps what was added, past a relaunch that asks nothing.
  relaunch();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_TRUE(test::readFile(storePath() + suffix) == damaged);
}

// A store of a model this version cannot migrate to is not damaged: the data layer reports it as
// before, and no alert offers to set it aside.
class UndamagedStoreTest : public AppFixture {};

TEST_F(UndamagedStoreTest, AStoreOfAnotherModelIsNotOfferedToBeSetAside) {
  auto model = coredata::ManagedObjectModel::create();
  auto hostGroup = coredata::EntityDescription::create(HostGroup::kEntityName);
  hostGroup->addAttribute("title", coredata::AttributeType::Integer64);  // text in this version
  model->addEntity(hostGroup);
  const std::string path = DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path();
  ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(
      DSPersistentStore::DS_applicationStorageDirectory(), true));
  foundation::Error error;
  ASSERT_TRUE(coredata::PersistentStoreCoordinator::create(model)->addPersistentStore(
      coredata::kSQLiteStoreType, "", path, DSPersistentStoreCoordinator::DS_autoMigrationOptions(), &error))
      << error.description();
  const std::string before = test::readFile(path);

  launch();
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_EQ(DSPersistentStore::DS_defaultPersistentStore(), nullptr);
  EXPECT_TRUE(window().isWindowLoaded());
  quit();
  EXPECT_TRUE(test::readFile(path) == before);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedStoreTest, ::testing::Values(Damage::Header, Damage::PageOfRows),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           return info.param == Damage::Header ? std::string("Header") : std::string("PageOfRows");
                         });

}  // namespace
