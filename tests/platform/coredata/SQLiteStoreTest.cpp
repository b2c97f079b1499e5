// The SQLite store through the coordinator: durability across processes, journal modes, damaged
// files, migration and failed saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/FileManager.h"
#include "tests/platform/coredata/CoreDataTestSupport.h"
#include "tests/support/FullDisk.h"
#include "tests/support/ResidentPeak.h"
#include "tests/support/SQLiteLockHolder.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnprivilegedRun.h"

using namespace cdtest;

namespace {

std::size_t countItems(const std::string& path, std::shared_ptr<ManagedObjectModel> model = itemModel(),
                       const std::string& predicateFormat = "") {
  auto coordinator = sqliteCoordinator(std::move(model), path);
  if (!coordinator) return static_cast<std::size_t>(-1);
  auto context = rootContext(coordinator);
  FetchRequest request("Item");
  if (!predicateFormat.empty()) request.setPredicate(Predicate::withFormat(predicateFormat));
  std::optional<std::size_t> count;
  context->performAndWait([&] { count = context->countForFetchRequest(request, nullptr); });
  return count.value_or(static_cast<std::size_t>(-1));
}

// Runs `body` in a forked process and returns its exit status (-1 when it did not exit normally).
// The child uses contexts directly from its only thread.
int inChildProcess(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool execSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The first column of the first row `sql` gives in the SQLite file at `path`, or 0.
std::int64_t queryInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t value = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// A store holding one item, made through the store itself and closed.
void makeStore(const std::string& path) {
  auto root = rootContext(sqliteCoordinator(itemModel(), path, migrationOptions()));
  root->performAndWait([&] {
    insertItem(root, "home", 1);
    ASSERT_TRUE(root->save(nullptr));
  });
}

// Overwrites `length` bytes at `offset` of the file with 0xAB.
void overwrite(const std::string& path, std::size_t offset, std::size_t length) {
  std::string bytes = test::readFile(path);
  ASSERT_GE(bytes.size(), offset + length);
  bytes.replace(offset, length, std::string(length, '\xAB'));
  ASSERT_TRUE(test::writeFile(path, bytes));
}

// Each file of the folder with its mode and its bytes.
std::map<std::string, std::pair<unsigned, std::string>> folderFiles(const std::string& folder) {
  std::map<std::string, std::pair<unsigned, std::string>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto mode = static_cast<unsigned>(entry.status().permissions());
    files[entry.path().filename().string()] = {mode, test::readFile(entry.path().string())};
  }
  return files;
}

// The store's files as a process that was killed leaves them: the store, its log with the last
// save in it, and the log's index.
void makeStoreWithItsLog(const std::string& path) {
  makeStore(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE \"E_Item\" SET title = 'in the log'", nullptr, nullptr, nullptr), SQLITE_OK);
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(test::writeFile(path + ".copy" + suffix, test::readFile(path + suffix)));
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::rename(path + ".copy" + suffix, path + suffix);
  ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
}

}  // namespace

TEST(SQLiteStore, ChildToRootChainReachesTheStoreAndSurvivesInAnotherProcess) {
  test::TempDir dir;
  const std::string path = dir.file("Quillmere2");
  {
    auto root = rootContext(sqliteCoordinator(itemModel(), path));
    auto child = childOf(root);
    child->performAndWait([&] {
      auto item = insertItem(child, "home", 3);
      item->setValueForKey(Value(true), "isEnabled");
      item->setValueForKey(Value(2.5), "score");
      item->setValueForKey(Value(foundation::Date::fromTimeIntervalSince1970(1000.25)), "when");
      item->setValueForKey(Value(foundation::Data{0, 1, 255}), "blob");
      ASSERT_TRUE(child->save(nullptr));
    });
    // Only the parent has it so far: the file is still empty.
    EXPECT_EQ(countItems(path), 0u);
    root->performAndWait([&] { ASSERT_TRUE(root->save(nullptr)); });
  }
  int status = inChildProcess([&] {
    auto context = rootContext(sqliteCoordinator(itemModel(), path));
    auto items = allItems(context);
    if (items.size() != 1) return 1;
    const auto& item = items.front();
    bool same = item->valueForKey("title") == Value("home") && item->valueForKey("sortOrder") == Value(3) &&
                item->valueForKey("isEnabled").isBool() && item->valueForKey("isEnabled").boolValue() &&
                item->valueForKey("score") == Value(2.5) &&
                item->valueForKey("when").dateValue().timeIntervalSince1970() == 1000.25 &&
                item->valueForKey("blob") == Value(foundation::Data{0, 1, 255}) &&
                item->valueForKey("contents").isNull() && !item->objectID()->isTemporaryID();
    return same ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

// A hostfile's text runs to hundreds of megabytes: the save hands it to SQLite where it lies, so
// that no copy of it is held beside the record SQLite builds of it.
TEST(SQLiteStore, ALargeTextIsSavedWithoutACopyOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory are not the process's own";
#endif
  constexpr std::int64_t kText = std::int64_t{64} << 20;
  test::TempDir dir;
  const std::string path = dir.file("Quillmere2");
  auto root = rootContext(sqliteCoordinator(itemModel(), path));
  const Value text(std::string(static_cast<std::size_t>(kText), 'h'));
  std::optional<test::ResidentPeak> peak;
  root->performAndWait([&] {
    insertItem(root, "large", 1)->setValueForKey(text, "contents");
    peak.emplace();
    ASSERT_TRUE(root->save(nullptr));
  });
  EXPECT_EQ(queryInt(path, "SELECT length(\"contents\") FROM \"E_Item\""), kText);
  if (!peak->available()) GTEST_SKIP() << "the kernel does not reset the peak resident memory";
  EXPECT_LE(peak->overStart(), kText * 3 / 2) << "peak over start: " << (peak->overStart() >> 20) << " MiB";
}

TEST(SQLiteStore, JournalModeComesFromThePragmaOptions) {
  test::TempDir dir;
  auto wal = sqliteCoordinator(itemModel(), dir.file("wal.sqlite"), walOptions());
  auto plain = sqliteCoordinator(itemModel(), dir.file("plain.sqlite"), {});
  ASSERT_TRUE(wal && plain);
  EXPECT_TRUE(std::filesystem::exists(dir.file("wal.sqlite-wal")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("wal.sqlite-shm")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("plain.sqlite-wal")));
  foundation::Error error;
  foundation::Dictionary bad{{kSQLitePragmasOption, Value(foundation::Dictionary{{"journal_mode", Value("WAL; DROP TABLE x")}})}};
  EXPECT_EQ(sqliteCoordinator(itemModel(), dir.file("bad.sqlite"), bad, &error), nullptr);
  EXPECT_EQ(error.code(), kPersistentStoreOpenError);
}

TEST(SQLiteStore, StoreMetadataHoldsTheModelHashesAndUUID) {
  test::TempDir dir;
  auto coordinator = sqliteCoordinator(itemModel(), dir.file("s"));
  ASSERT_TRUE(coordinator);
  auto store = coordinator->persistentStores().front();
  auto metadata = PersistentStoreCoordinator::metadataForPersistentStoreAtPath(dir.file("s"), nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->get(kStoreUUIDKey), Value(store->identifier()));
  EXPECT_EQ(store->identifier().size(), 36u);
  EXPECT_TRUE(itemModel()->isConfigurationCompatibleWithStoreMetadata("", *metadata));
  EXPECT_FALSE(itemModel(2)->isConfigurationCompatibleWithStoreMetadata("", *metadata));
  // A second coordinator on the same file sees the same store identity, so IDs are equal.
  auto again = sqliteCoordinator(itemModel(), dir.file("s"));
  EXPECT_EQ(again->persistentStores().front()->identifier(), store->identifier());
}

// Keys of the store's user, set on the coordinator, reach the file with the next save, in its
// transaction: a save that fails writes none of them, and they go with its retry; saveMetadata
// writes them alone. A key left out is removed, the store's own keys stay, and a store holding
// such keys is opened, and judged compatible, by its model as one without them is.
TEST(SQLiteStore, MetadataOfTheUserIsWrittenWithTheNextSave) {
  test::TempDir dir;
  const std::string path = dir.file("s");
  makeStore(path);
  const auto onFile = [&] { return *PersistentStoreCoordinator::metadataForPersistentStoreAtPath(path, nullptr); };
  {
    test::FullDisk disk;
    auto coordinator = sqliteCoordinator(itemModel(), path, migrationOptions());
    ASSERT_TRUE(coordinator);
    auto store = coordinator->persistentStores().front();
    auto root = rootContext(coordinator);
    const std::string uuid = store->identifier();
    EXPECT_FALSE(coordinator->setMetadata({{"run", Value(1)}}, store)) << "not a string";
    ASSERT_TRUE(coordinator->setMetadata({{"run", Value("A")}, {kStoreUUIDKey, Value("forged")}}, store));
    EXPECT_EQ(coordinator->metadataForPersistentStore(store).get("run"), Value("A"));
    EXPECT_FALSE(onFile().contains("run"));

    disk.setFull(true);
    root->performAndWait([&] {
      insertItem(root, "with the key");
      EXPECT_FALSE(root->save(nullptr));
    });
    foundation::Error error;
    EXPECT_FALSE(coordinator->saveMetadata(&error));
    EXPECT_EQ(error.code(), kPersistentStoreSaveError);
    EXPECT_FALSE(onFile().contains("run"));
    EXPECT_EQ(countItems(path), 1u);
    disk.setFull(false);
    root->performAndWait([&] { EXPECT_TRUE(root->save(nullptr)); });
    EXPECT_EQ(onFile().get("run"), Value("A"));
    EXPECT_EQ(onFile().get(kStoreUUIDKey), Value(uuid));
    EXPECT_EQ(countItems(path), 2u);

    // Alone, with no change to save: one key replaced by another.
    ASSERT_TRUE(coordinator->setMetadata({{"done", Value("B")}}, store));
    EXPECT_TRUE(coordinator->saveMetadata(nullptr));
    EXPECT_FALSE(onFile().contains("run"));
    EXPECT_EQ(onFile().get("done"), Value("B"));
    EXPECT_TRUE(coordinator->saveMetadata(nullptr)) << "nothing left to write";
  }
  EXPECT_TRUE(itemModel()->isConfigurationCompatibleWithStoreMetadata("", onFile()));
  auto reopened = sqliteCoordinator(itemModel(), path, migrationOptions());
  ASSERT_TRUE(reopened);
  const auto store = reopened->persistentStores().front();
  EXPECT_EQ(store->ownMetadata(), (foundation::Dictionary{{"done", Value("B")}}));
  EXPECT_EQ(reopened->metadataForPersistentStore(store).get("done"), Value("B"));
  EXPECT_EQ(countItems(path), 2u);
}

// A fetch of dictionaries of a few attributes reads those alone: a store holding a large text is
// not read whole for the titles. The rows are those any fetch gives (what the ancestors and the
// context itself have not saved counts), and no object is made for them.
TEST(SQLiteStore, ADictionaryFetchOfSomeAttributesReadsThoseAlone) {
  constexpr std::int64_t kText = std::int64_t{64} << 20;
  test::TempDir dir;
  const std::string path = dir.file("Quillmere2");
  {
    auto root = rootContext(sqliteCoordinator(itemModel(), path));
    root->performAndWait([&] {
      insertItem(root, "large", 1)->setValueForKey(Value(std::string(static_cast<std::size_t>(kText), 'h')), "contents");
      insertItem(root, "gone", 2);
      insertItem(root, "renamed", 3);
      ASSERT_TRUE(root->save(nullptr));
    });
  }
  auto root = rootContext(sqliteCoordinator(itemModel(), path));
  auto child = childOf(root);
  FetchRequest request("Item");
  request.setResultType(FetchRequest::ResultType::Dictionary);
  request.setPropertiesToFetch({std::string("title")});
  request.setPredicate(Predicate::withFormat("sortOrder > 0"));
  request.setSortDescriptors({SortDescriptor("title")});
  // Unsaved in the root: an insert and a deletion; in the child: a rename.
  root->performAndWait([&] {
    insertItem(root, "added in the root", 4);
    for (const auto& item : allItems(root))
      if (item->valueForKey("title") == Value("gone")) root->deleteObject(item);
  });
  child->performAndWait([&] {
    for (const auto& item : allItems(child))
      if (item->valueForKey("title") == Value("renamed")) item->setValueForKey(Value("renamed in the child"), "title");
  });
  // A context that holds nothing yet: what it fetches is read from the store.
  auto fresh = childOf(rootContext(sqliteCoordinator(itemModel(), path)));
  std::optional<test::ResidentPeak> peak;
  std::optional<foundation::Array> fromStore;
  fresh->performAndWait([&] {
    peak.emplace();
    fromStore = fresh->executeFetchRequest(request, nullptr);
    EXPECT_TRUE(fresh->registeredObjects().empty());
  });
  ASSERT_TRUE(fromStore);
  EXPECT_EQ(*fromStore, (foundation::Array{Value(foundation::Dictionary{{"title", Value("gone")}}),
                                           Value(foundation::Dictionary{{"title", Value("large")}}),
                                           Value(foundation::Dictionary{{"title", Value("renamed")}})}));
  std::optional<foundation::Array> withChanges;
  child->performAndWait([&] { withChanges = child->executeFetchRequest(request, nullptr); });
  ASSERT_TRUE(withChanges);
  EXPECT_EQ(*withChanges, (foundation::Array{Value(foundation::Dictionary{{"title", Value("added in the root")}}),
                                             Value(foundation::Dictionary{{"title", Value("large")}}),
                                             Value(foundation::Dictionary{{"title", Value("renamed in the child")}})}));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory are not the process's own";
#endif
  if (!peak->available()) GTEST_SKIP() << "the kernel does not reset the peak resident memory";
  EXPECT_LE(peak->overStart(), kText / 4) << "peak over start: " << (peak->overStart() >> 20) << " MiB";
}

TEST(SQLiteStore, AFileThatIsNotAStoreIsReportedAndLeftAlone) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { test::writeFile(p, std::string(4096, 'x')); }},
      {"foreign database", [](const std::string& p) { execSQL(p, "CREATE TABLE notes (body TEXT)"); }},
      {"store with its first bytes overwritten",
       [](const std::string& p) {
         makeStore(p);
         overwrite(p, 0, 16);
       }},
      // The bookkeeping the store reads at load is sound: only reading every page finds this.
      {"store with a damaged page of rows",
       [](const std::string& p) {
         makeStore(p);
         const auto page = queryInt(p, "SELECT rootpage FROM sqlite_master WHERE name = 'E_Item'");
         const auto pageSize = static_cast<std::size_t>(queryInt(p, "PRAGMA page_size"));
         ASSERT_GT(page, 1);
         overwrite(p, static_cast<std::size_t>(page - 1) * pageSize, pageSize);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    c.make(path);
    std::string before = test::readFile(path);
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), kFileReadCorruptFileError);
    EXPECT_TRUE(test::readFile(path) == before) << "the file was changed";
  }
}

// A damaged file found with the write-ahead log of a process that did not close it: the failed
// load neither copies the log into the file nor removes it. (The -shm file is SQLite's index of
// the log, rebuilt by any reader; it holds nothing of its own.)
TEST(SQLiteStore, ADamagedFileKeepsItsWriteAheadLog) {
  test::TempDir dir;
  const std::string path = dir.file("s");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); };
  ASSERT_EQ(exec("PRAGMA journal_mode = WAL; CREATE TABLE a (x); CREATE TABLE b (x);"), SQLITE_OK);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(exec("INSERT INTO b VALUES (zeroblob(3000))"), SQLITE_OK);
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  ASSERT_EQ(exec("INSERT INTO a VALUES (zeroblob(3000))"), SQLITE_OK);  // in the log only
  // The files as a process killed now would leave them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(test::writeFile(dir.file(std::string("copy") + suffix), test::readFile(path + suffix)));
  }
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::rename(dir.file(std::string("copy") + suffix), path + suffix);
  }
  // b's root page has not changed since the checkpoint: the file's copy is the one read.
  const auto page = queryInt(path, "SELECT rootpage FROM sqlite_master WHERE name = 'b'");
  const auto pageSize = static_cast<std::size_t>(queryInt(path, "PRAGMA page_size"));
  ASSERT_GT(page, 1);
  overwrite(path, static_cast<std::size_t>(page - 1) * pageSize, pageSize);
  const std::string file = test::readFile(path);
  const std::string log = test::readFile(path + "-wal");
  ASSERT_FALSE(log.empty());

  // With the log's index, and without it (the load then makes one, which must not stay behind).
  for (const bool withIndex : {true, false}) {
    SCOPED_TRACE(withIndex ? "with the index" : "without the index");
    if (!withIndex) std::filesystem::remove(path + "-shm");
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
    EXPECT_EQ(error.code(), kFileReadCorruptFileError);
    EXPECT_TRUE(test::readFile(path) == file) << "the file was changed";
    EXPECT_TRUE(test::readFile(path + "-wal") == log) << "the log was changed or removed";
    EXPECT_EQ(std::filesystem::exists(path + "-shm"), withIndex);
  }
}

// A store that another program holds is in use, not damaged: loading waits for the lock only
// briefly (stores load on the main thread), leaves the files as they were, and succeeds once the
// other program lets go.
TEST(SQLiteStore, AStoreAnotherProgramHoldsIsInUseNotDamaged) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  makeStore(path);
  test::SQLiteLockHolder other(path);
  ASSERT_TRUE(other.held());
  const std::string before = test::readFile(path);

  foundation::Error error;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error.code(), kFileLockingError) << error.description();
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code() & 0xff, SQLITE_BUSY);
  // Not the connection's usual wait: stores load where the main thread waits.
  EXPECT_LT(waited, SQLiteConnection::kBusyTimeout);
  EXPECT_TRUE(test::readFile(path) == before) << "the file was changed";

  other.release();
  EXPECT_EQ(countItems(path), 1u);
}

// A store file or folder that cannot be read or written is named by the system's reason, with the
// file codes, and not taken for damage.
TEST(SQLiteStore, AStoreThatCannotBeReadOrWrittenIsNamedByTheSystemsReason) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool needsPermissions;  // root reads and writes whatever the modes say
    std::function<std::string(const std::string&)> make;  // returns the store's path
    long code;
    const char* reason;
  };
  using std::filesystem::perms;
  const std::vector<Case> cases = {
      {"folder in the store's place", false,
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         return p;
       },
       foundation::kFileReadUnknownError, "Is a directory"},
      {"store without read permission", true,
       [](const std::string& p) {
         makeStore(p);
         std::filesystem::permissions(p, perms::none);
         return p;
       },
       foundation::kFileReadNoPermissionError, "Permission denied"},
      // A store that keeps a write-ahead log needs its index beside it, which cannot be made.
      {"store in a folder that cannot be written", true,
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         makeStore(p + "/store");
         std::filesystem::permissions(p, perms::owner_read | perms::owner_exec);
         return p + "/store";
       },
       foundation::kFileWriteNoPermissionError, "readonly"},
  };
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsPermissions && ::geteuid() == 0) {
      skipped = true;
      continue;
    }
    const std::string path = c.make(dir.file(c.name));
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), c.code) << error.description();
    EXPECT_NE(error.localizedDescription().find(c.reason), std::string::npos) << error.localizedDescription();
    std::filesystem::permissions(dir.file(c.name), perms::owner_all);
  }
  if (skipped) GTEST_SKIP() << "root reads and writes every file: the permission cases cannot fail";
}

// A store its owner can read but not write (made read-only) is refused: SQLite would open it
// read-only instead, and every save would then be lost without a word. The system's reason names
// it, and every file keeps its bytes and its mode, with no log or index made beside it. Run as a
// user whom the mode holds back, which root is not.
TEST(SQLiteStore, AStoreThatCanBeReadButNotWrittenIsRefusedWithItsCause) {
  EXPECT_EQ(test::runTestsUnprivileged("SQLiteStoreUnprivileged.*"), 0);
}

TEST(SQLiteStoreUnprivileged, DISABLED_AReadOnlyStoreIsRefusedAndLeftAsItWas) {
  ASSERT_NE(::geteuid(), 0u);
  for (const bool withLog : {false, true}) {
    SCOPED_TRACE(withLog ? "with the log and index of a killed process beside it" : "closed");
    test::TempDir dir;
    const std::string path = dir.file("store");
    if (withLog) {
      makeStoreWithItsLog(path);
    } else {
      makeStore(path);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    const auto before = folderFiles(dir.path());
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), foundation::kFileWriteNoPermissionError) << error.description();
    EXPECT_NE(error.localizedDescription().find("couldn\u2019t be written: Permission denied"), std::string::npos)
        << error.localizedDescription();
    EXPECT_TRUE(folderFiles(dir.path()) == before) << "a file, or its mode, changed";
  }
}

// A full disk at load fails as a write (that is what the user must free space for), named by the
// system's reason, and leaves no file that was not there: SQLite begins a log and an index beside
// the store before it finds no space, and a new store before that.
TEST(SQLiteStore, AFullDiskAtLoadIsAWriteFailureAndLeavesNoNewFile) {
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "a store" : "a new store");
    test::TempDir dir;
    const std::string path = dir.file("store");
    if (existing) makeStore(path);
    const auto before = folderFiles(dir.path());
    {
      test::FullDisk disk;
      disk.setFull(true);
      foundation::Error error;
      EXPECT_EQ(sqliteCoordinator(itemModel(), path, migrationOptions(), &error), nullptr);
      EXPECT_GT(disk.refusedWrites(), 0);
      EXPECT_EQ(error.code(), foundation::kFileWriteOutOfSpaceError) << error.description();
      EXPECT_NE(error.localizedDescription().find("couldn\u2019t be written: No space left on device"),
                std::string::npos)
          << error.localizedDescription();
    }
    EXPECT_TRUE(folderFiles(dir.path()) == before) << "a file changed, or one was left";
    EXPECT_EQ(countItems(path), existing ? 1u : 0u);  // with space, it opens
  }
}

// A save on a full disk fails as a write with the system's reason, keeps its changes, and saves
// them once there is space; so does a save while another program writes the store, which waits
// for its lock no longer than a load does.
TEST(SQLiteStore, ASaveThatCannotWriteKeepsItsChangesAndSavesThemLater) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  makeStore(path);
  std::shared_ptr<ManagedObjectContext> root;
  {
    test::FullDisk disk;  // the store's connection is opened through it
    root = rootContext(sqliteCoordinator(itemModel(), path, migrationOptions()));
    disk.setFull(true);
    root->performAndWait([&] {
      insertItem(root, "on a full disk");
      foundation::Error error;
      EXPECT_FALSE(root->save(&error));
      EXPECT_EQ(error.code(), kPersistentStoreSaveError);
      const foundation::Error& deepest = error.deepestUnderlyingError();
      EXPECT_EQ(deepest.domain(), foundation::kPOSIXErrorDomain) << error.description();
      EXPECT_EQ(deepest.code(), ENOSPC) << error.description();
      EXPECT_TRUE(root->hasChanges());
      disk.setFull(false);
      EXPECT_TRUE(root->save(&error)) << error.description();
    });
    root.reset();
  }
  EXPECT_EQ(countItems(path, itemModel(), "title == \"on a full disk\""), 1u);

  root = rootContext(sqliteCoordinator(itemModel(), path, migrationOptions()));
  test::SQLiteLockHolder other(path, test::SQLiteLockHolder::Lock::Writing);
  ASSERT_TRUE(other.held());
  root->performAndWait([&] {
    insertItem(root, "while another program writes");
    foundation::Error error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(root->save(&error));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.code(), kPersistentStoreSaveError);
    ASSERT_TRUE(error.underlyingError());
    EXPECT_TRUE(SQLiteConnection::isLockFailure(static_cast<int>(error.underlyingError()->code())))
        << error.description();
    // Not the connection's usual wait (the other program may write for as long as it likes).
    EXPECT_LT(waited, SQLiteConnection::kBusyTimeout / 2);
    EXPECT_TRUE(root->hasChanges());
    other.release();
    EXPECT_TRUE(root->save(&error)) << error.description();
  });
  root.reset();
  EXPECT_EQ(countItems(path, itemModel(), "title == \"while another program writes\""), 1u);
}

// A record made in a child while another program writes the store reaches the root by its
// temporary ID, and the root cannot write it. Once the store is free, a save of the root gives it
// its permanent ID; the child hears of that only when it merges that save, which may come late.
// Whatever the child does first meanwhile (saves an edit, fetches, asks for the record by its
// permanent ID, as a merge of a later save does), it follows the record to that ID: the store ends
// with the record and everything typed into it, fetches show it once, and the late merge changes
// nothing.
TEST(SQLiteStore, ARecordMadeWhileAnotherProgramWritesIsSavedWithItsLaterEdits) {
  enum class FirstAct { SaveAnEdit, Fetch, LookUpByThePermanentID };
  const std::pair<FirstAct, const char*> acts[] = {{FirstAct::SaveAnEdit, "a save of an edit first"},
                                                   {FirstAct::Fetch, "a fetch first"},
                                                   {FirstAct::LookUpByThePermanentID, "a look-up first"}};
  for (const auto& [firstAct, name] : acts) {
    SCOPED_TRACE(name);
    const FirstAct act = firstAct;  // a copy, which the lambdas below may capture
    test::TempDir dir;
    const std::string path = dir.file("store");
    makeStore(path);
    auto root = rootContext(sqliteCoordinator(itemModel(), path, migrationOptions()));
    auto child = childOf(root);
    const auto saveRoot = [&](bool expected) {
      root->performAndWait([&] {
        foundation::Error error;
        EXPECT_EQ(root->save(&error), expected) << error.description();
        if (!expected) {
          EXPECT_EQ(error.code(), kPersistentStoreSaveError);
        }
      });
    };
    const auto saveChild = [&] {
      foundation::Error error;
      EXPECT_TRUE(child->save(&error)) << error.description();
    };
    ManagedObjectPtr typed;
    {
      test::SQLiteLockHolder other(path, test::SQLiteLockHolder::Lock::Writing);
      ASSERT_TRUE(other.held());
      child->performAndWait([&] {
        typed = insertItem(child, "typed at once");
        saveChild();
        EXPECT_TRUE(typed->objectID()->isTemporaryID());
      });
      saveRoot(false);
      child->performAndWait([&] {
        typed->setValueForKey(Value("127.0.0.1"), "contents");
        saveChild();
      });
      saveRoot(false);
    }

    std::optional<foundation::Notification> rootSaved;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kManagedObjectContextDidSaveNotification, root->notificationSender(), nullptr,
        [&](const foundation::Notification& n) { rootSaved = n; });
    saveRoot(true);
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(rootSaved);
    const auto inserted = rootSaved->userInfo().get(kInsertedObjectsKey).arrayValue();
    ASSERT_EQ(inserted.size(), 1u);
    const auto permanentID = inserted.front().objectAs<ManagedObject>()->objectID();
    ASSERT_FALSE(permanentID->isTemporaryID());
    const std::vector<std::string> both = {"home", "typed at once"};
    child->performAndWait([&] {
      if (act == FirstAct::Fetch) {
        EXPECT_EQ(titles(allItems(child)), both);
      } else if (act == FirstAct::LookUpByThePermanentID) {
        EXPECT_EQ(child->objectWithID(permanentID).get(), typed.get());
      }
      typed->setValueForKey(Value("127.0.0.1 first.example"), "contents");
      saveChild();
      EXPECT_TRUE(sameObjectID(typed->objectID(), permanentID));
      EXPECT_EQ(titles(allItems(child)), both);
      child->mergeChangesFromContextDidSaveNotification(*rootSaved);
      EXPECT_EQ(titles(allItems(child)), both);
      EXPECT_EQ(typed->valueForKey("contents"), Value("127.0.0.1 first.example"));
    });
    saveRoot(true);
    EXPECT_EQ(countItems(path), 2u);
    EXPECT_EQ(countItems(path, itemModel(), "contents == \"127.0.0.1 first.example\""), 1u);
  }
}

TEST(SQLiteStore, LightweightMigrationAddsAttributesAndEntities) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  {
    auto root = rootContext(sqliteCoordinator(itemModel(0), path));
    root->performAndWait([&] {
      insertItem(root, "kept", 4);
      ASSERT_TRUE(root->save(nullptr));
    });
  }
  foundation::Error error;
  auto coordinator = sqliteCoordinator(itemModel(2), path, migrationOptions(), &error);
  ASSERT_TRUE(coordinator) << error.description();
  auto root = rootContext(coordinator);
  root->performAndWait([&] {
    auto items = allItems(root);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->valueForKey("title"), Value("kept"));
    EXPECT_EQ(items[0]->valueForKey("sortOrder"), Value(4));
    EXPECT_TRUE(items[0]->valueForKey("note").isNull());
    EXPECT_EQ(items[0]->valueForKey("rank"), Value(7));  // the default fills existing rows
    auto tag = ManagedObject::insertNewObjectForEntityForName("Tag", root);
    tag->setValueForKey(Value("new entity"), "name");
    items[0]->setValueForKey(Value("fresh"), "note");
    EXPECT_TRUE(root->save(&error)) << error.description();
  });
  auto metadata = PersistentStoreCoordinator::metadataForPersistentStoreAtPath(path, nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(itemModel(2)->isConfigurationCompatibleWithStoreMetadata("", *metadata));
  EXPECT_EQ(countItems(path, itemModel(2), "note == \"fresh\""), 1u);
}

// A store holding a table or a column this model lacks was written by a model it does not know (a
// later version's): it is refused with the platform's code for a store whose model is not found,
// and nothing in it changes, so that the version that wrote it still finds everything.
TEST(SQLiteStore, AStoreOfAModelThisOneDoesNotKnowIsNotMigrated) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ManagedObjectModel>()> writer;
    std::function<void(const std::shared_ptr<ManagedObjectContext>&)> fill;
  };
  const std::vector<Case> cases = {
      {"a column this model lacks", [] { return itemModel(1); },
       [](const std::shared_ptr<ManagedObjectContext>& root) {
         insertItem(root, "with legacy")->setValueForKey(Value("only the newer model knows this"), "legacy");
       }},
      {"a table and a column this model lacks", [] { return itemModel(2); },
       [](const std::shared_ptr<ManagedObjectContext>& root) {
         insertItem(root, "with note")->setValueForKey(Value("a note"), "note");
         ManagedObject::insertNewObjectForEntityForName("Tag", root)->setValueForKey(Value("a tag"), "name");
       }},
      // Empty, they still say the model is another's.
      {"an empty table and column this model lacks", [] { return itemModel(2); },
       [](const std::shared_ptr<ManagedObjectContext>& root) { insertItem(root, "plain"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("store");
    {
      auto root = rootContext(sqliteCoordinator(c.writer(), path, migrationOptions()));
      root->performAndWait([&] {
        c.fill(root);
        ASSERT_TRUE(root->save(nullptr));
      });
    }
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    const std::string before = test::readFile(path);
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(itemModel(0), path, migrationOptions(), &error), nullptr);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), kMigrationMissingSourceModelError) << error.description();
    EXPECT_TRUE(test::readFile(path) == before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
    // The model that wrote it still finds all of it.
    EXPECT_EQ(countItems(path, c.writer()), 1u);
  }
}

TEST(SQLiteStore, IncompatibleModelsFailWithThePlatformCodesAndKeepTheStore) {
  auto typeChanged = [] {
    auto model = itemModel(1);
    auto item = std::const_pointer_cast<EntityDescription>(model->entities().front());
    item->addAttribute("sortOrder", AttributeType::String);
    return model;
  };
  auto mandatoryAdded = [] {
    auto model = itemModel(1);
    model->entities().front()->addAttribute("required", AttributeType::String, false);
    return model;
  };
  foundation::Dictionary autoOnly{{kMigratePersistentStoresAutomaticallyOption, Value(true)}};
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ManagedObjectModel>()> model;
    foundation::Dictionary options;
    long code;
  };
  const std::vector<Case> cases = {
      {"added attribute, no migration options", [] { return itemModel(2); }, walOptions(), 134100},
      {"type change, no migration options", typeChanged, walOptions(), 134100},
      {"type change with migration", typeChanged, migrationOptions(), 134110},
      {"new mandatory attribute without default", mandatoryAdded, migrationOptions(), 134110},
      {"automatic migration without inference", [] { return itemModel(2); }, autoOnly, 134140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("store");
    {
      auto root = rootContext(sqliteCoordinator(itemModel(1), path));
      root->performAndWait([&] {
        insertItem(root, "survivor");
        ASSERT_TRUE(root->save(nullptr));
      });
    }
    foundation::Error error;
    EXPECT_EQ(sqliteCoordinator(c.model(), path, c.options, &error), nullptr);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    // The failed attempt changed nothing: the old model still opens the store with its data.
    EXPECT_EQ(countItems(path, itemModel(1)), 1u);
  }
}

TEST(SQLiteStore, MigrationWithoutAStoredSourceModelFails) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  ASSERT_TRUE(sqliteCoordinator(itemModel(1), path));
  ASSERT_TRUE(execSQL(path, "DROP TABLE Z_SCHEMA"));
  foundation::Error error;
  EXPECT_EQ(sqliteCoordinator(itemModel(2), path, migrationOptions(), &error), nullptr);
  EXPECT_EQ(error.code(), kMigrationMissingSourceModelError);
}

TEST(SQLiteStore, RootSaveWithoutAStoreFailsAndKeepsTheChanges) {
  auto coordinator = PersistentStoreCoordinator::create(itemModel());
  auto root = rootContext(coordinator);
  test::TempDir dir;
  foundation::Error openError;
  EXPECT_FALSE(coordinator->addPersistentStore(kSQLiteStoreType, "", dir.file("missing/folder/store"), {}, &openError));
  EXPECT_EQ(openError.code(), foundation::kFileReadNoSuchFileError) << openError.description();  // the cause, named
  EXPECT_TRUE(coordinator->persistentStores().empty());
  root->performAndWait([&] {
    insertItem(root, "pending");
    foundation::Error error;
    EXPECT_FALSE(root->save(&error));
    EXPECT_EQ(error.code(), kCoreDataError);
    EXPECT_TRUE(root->hasChanges());
    // Once a store is there, the same changes save.
    ASSERT_TRUE(coordinator->addPersistentStore(kSQLiteStoreType, "", dir.file("late"), {}, nullptr));
    EXPECT_TRUE(root->save(&error)) << error.description();
    EXPECT_FALSE(root->hasChanges());
  });
  EXPECT_EQ(countItems(dir.file("late")), 1u);
  auto orphan = ManagedObjectContext::create(ConcurrencyType::PrivateQueue);
  orphan->performAndWait([&] {
    foundation::Error error;
    EXPECT_FALSE(orphan->executeFetchRequest(FetchRequest("Item"), &error));
    EXPECT_EQ(error.code(), kCoreDataError);
  });
}

TEST(SQLiteStore, ADiskErrorFailsTheSaveAndLeavesTheStoreAsItWas) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  int status = inChildProcess([&] {
    auto root = rootContext(sqliteCoordinator(itemModel(), path, {}));
    for (int i = 0; i < 5; ++i) insertItem(root, "first " + std::to_string(i));
    if (!root->save(nullptr)) return 1;
    // The file may not grow any more: the next save's writes fail as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(std::filesystem::file_size(path)), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int i = 0; i < 2000; ++i) insertItem(root, std::string(200, 'x') + std::to_string(i));
    foundation::Error error;
    if (root->save(&error)) return 2;
    if (error.code() != kPersistentStoreSaveError || !error.underlyingError()) return 3;
    return root->hasChanges() ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(countItems(path), 5u);
}

TEST(SQLiteStore, AProcessKilledMidSaveLosesNothingCommittedEarlier) {
  test::TempDir dir;
  const std::string path = dir.file("store");
  constexpr int kCommitted = 50;
  constexpr int kBatch = 3000;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    auto root = rootContext(sqliteCoordinator(itemModel(), path));
    for (int i = 0; i < kCommitted; ++i) insertItem(root, "committed", i);
    if (!root->save(nullptr)) _exit(1);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    // Large rows make each save mostly file writing, so the kill most likely lands inside one.
    const Value bulk(std::string(2000, 'h'));
    for (int round = 0;; ++round) {
      for (int i = 0; i < kBatch; ++i) insertItem(root, "batch", round)->setValueForKey(bulk, "contents");
      if (!root->save(nullptr)) _exit(3);
    }
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    int early = 0;
    waitpid(pid, &early, 0);
    FAIL() << "the writer stopped before its first save, status " << early;
  }
  close(ready[0]);
  usleep(300 * 1000);  // let it get into the middle of a later save
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(countItems(path, itemModel(), "title == \"committed\""), static_cast<std::size_t>(kCommitted));
  // Later saves are all there or not at all.
  std::size_t batches = countItems(path, itemModel(), "title == \"batch\"");
  EXPECT_EQ(batches % kBatch, 0u) << batches;
  // The store still takes saves after the crash.
  auto root = rootContext(sqliteCoordinator(itemModel(), path));
  root->performAndWait([&] {
    insertItem(root, "after");
    EXPECT_TRUE(root->save(nullptr));
  });
}

TEST(SQLiteStore, MigrationAddsRelationships) {
  test::TempDir dir;
  const std::string path = dir.file("folders");
  auto plain = [] {
    auto model = ManagedObjectModel::create();
    auto folder = EntityDescription::create("Folder");
    folder->addAttribute("name", AttributeType::String);
    auto entry = EntityDescription::create("Entry");
    entry->addAttribute("name", AttributeType::String);
    model->addEntity(folder);
    model->addEntity(entry);
    return model;
  };
  auto seed = [&](std::shared_ptr<ManagedObjectModel> model) {
    auto root = rootContext(sqliteCoordinator(std::move(model), path, migrationOptions()));
    root->performAndWait([&] {
      auto folder = ManagedObject::insertNewObjectForEntityForName("Folder", root);
      folder->setValueForKey(Value("f"), "name");
      auto entry = ManagedObject::insertNewObjectForEntityForName("Entry", root);
      entry->setValueForKey(Value("e"), "name");
      if (entry->hasKey("folder")) entry->setValueForKey(Value(std::static_pointer_cast<foundation::Object>(folder)), "folder");
      EXPECT_TRUE(root->save(nullptr));
    });
  };
  seed(plain());
  seed(folderModel());  // migrates: a foreign-key column and a join table appear
  const auto expectLinked = [&] {
    auto root = rootContext(sqliteCoordinator(folderModel(), path));
    root->performAndWait([&] {
      FetchRequest linked("Entry");
      linked.setPredicate(Predicate::withFormat("folder != nil"));
      EXPECT_EQ(root->countForFetchRequest(linked, nullptr), 1u);
      EXPECT_EQ(root->countForFetchRequest(FetchRequest("Entry"), nullptr), 2u);
    });
  };
  expectLinked();
  // And back is refused: the links would go with the relationships.
  foundation::Error error;
  EXPECT_EQ(sqliteCoordinator(plain(), path, migrationOptions(), &error), nullptr);
  EXPECT_EQ(error.code(), kMigrationMissingSourceModelError) << error.description();
  expectLinked();
}
