/*
 * Tests for TLLogDBStorage, a log store kept in a SQLite file. They cover schema migration,
 * loading by priority and age, batches that stay pending per store object, announced saves that
 * are committed together, eviction when the size limit is reached, a file damaged while open, and
 * child processes killed while writing. The helpers build logs, load them through the completion
 * handler, read stored sids without marking them pending, and hand logs over as an announced
 * group. The fixture deletes the file and its side files before each test, and the looping tests
 * call SetUp again for each case. In the killed-process tests the child writes progress lines to a
 * file, and the parent checks that progress against what a new store finds.
 */
#include "telemetry/core/Internals/Storage/TLLogDBStorage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "telemetry/core/Internals/Model/TLCommonSchemaLog.h"
#include "telemetry/core/Internals/Model/TLStartServiceLog.h"
#include "telemetry/core/Internals/Util/TLUtility+File.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/telemetry/support/TLLogRecorder.h"
#include "tests/telemetry/support/TLModelFixtures.h"
#include "tests/telemetry/support/TLSQLiteFile.h"

namespace {

using foundation::Date;

// Passed as the limit so that a load takes every matching log.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The file every test reads through TLSQLiteFile and every SetUp deletes, built from the same path
// component the store's filename constant names.
std::string databasePath() { return TLUtility::fullURLForPathComponent(kTLLogsDatabaseFilename)->path(); }

// The default fraction of a second shows how timestamps are stored: 1700000000.25 s becomes
// 1700000000250 in the timestamp column, as the priority test expects.
std::shared_ptr<TLStartServiceLog> makeLog(const std::string& sid, double secondsSince1970 = 1700000000.25) {
  auto log = std::make_shared<TLStartServiceLog>();
  log->setSid(sid);
  log->setTimestamp(Date::fromTimeIntervalSince1970(secondsSince1970));
  log->setDevice(test::minimalDevice());
  log->setServices(std::vector<std::string>{"Analytics"});
  return log;
}

// Each token is added to the log, so saving it fills the targetToken and targetKey columns that
// the paused-key and encryption tests read.
std::shared_ptr<TLCommonSchemaLog> makeCommonSchemaLog(const std::string& sid, const std::vector<std::string>& tokens) {
  auto log = std::make_shared<TLCommonSchemaLog>();
  log->setSid(sid);
  log->setVer("3.0");
  log->setName("event");
  log->setTimestamp(Date::fromTimeIntervalSince1970(1700000000));
  for (const std::string& token : tokens) log->addTransmissionTargetToken(token);
  return log;
}

// "?" marks a log that has no sid, so a missing sid shows up in a comparison instead of throwing.
std::vector<std::string> sidsOf(const std::vector<std::shared_ptr<TLLog>>& logs) {
  std::vector<std::string> sids;
  for (const auto& log : logs) sids.push_back(log->sid().value_or("?"));
  return sids;
}

// `more` holds the value loadLogsWithGroupId returns. With four logs, a limit of 3 gives true and
// a limit of 4 gives false.
struct Loaded {
  std::vector<std::shared_ptr<TLLog>> logs;
  std::optional<std::string> batchId;
  bool more = false;
  std::vector<std::string> sids() const { return sidsOf(logs); }
};

// Forwards every filter unchanged and copies what the handler receives. The expectation fails if
// the handler has not run by the time the call returns.
Loaded load(TLLogDBStorage& store, const std::string& groupId, std::uint64_t limit = kNoLimit,
            const std::optional<std::vector<std::string>>& excludedKeys = std::nullopt,
            const std::optional<Date>& after = std::nullopt, const std::optional<Date>& before = std::nullopt) {
  Loaded loaded;
  bool called = false;
  loaded.more = store.loadLogsWithGroupId(groupId, limit, excludedKeys, after, before,
                                          [&](const auto& logs, const auto& batchId) {
                                            called = true;
                                            loaded.logs = logs;
                                            loaded.batchId = batchId;
                                          });
  EXPECT_TRUE(called) << "the handler runs before the load returns";
  return loaded;
}

// The sids of every stored log, in store order, without marking anything pending.
std::vector<std::string> storedSids(TLLogDBStorage& store) {
  std::vector<std::string> sids;
  // The condition `1` holds for every row, and ordering by id gives the order the rows were
  // inserted in.
  for (const TLDBRow& row : store.logsWithCondition("1 ORDER BY \"id\"")) {
    // The log column holds the archived log, which is unarchived here only to read its sid.
    sids.push_back(row[store.logColumnIndex()].objectAs<TLLog>()->sid().value_or("?"));
  }
  return sids;
}

// The classes are registered before archiving. The result is the base64 text that tests insert
// straight into a file's log column.
std::string archivedText(const std::shared_ptr<TLLog>& log) {
  TLRegisterArchivableClasses();
  return foundation::base64EncodedString(*foundation::KeyedArchiver::archivedDataWithRootObject(log));
}

// Hands `logs` to the store as a channel unit does with logs waiting on its queue: every one is
// announced first, then they are handed over in turn. Each outcome, in order of handing over, as
// the completions reported it; a completion that never ran leaves "none".
std::vector<std::string> saveTogether(TLLogDBStorage& store, const std::vector<std::pair<std::shared_ptr<TLLog>, TLFlags>>& logs,
                                      const std::string& groupId = "Analytics") {
  // Each slot starts as "none" and only its own completion changes it, because `i` is captured by
  // value.
  std::vector<std::string> outcomes(logs.size(), "none");
  // Every save is announced before any is handed over, so the store knows how many more to wait
  // for.
  for (std::size_t i = 0; i < logs.size(); ++i) store.announceSave();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    store.saveLogWhenReady(logs[i].first, groupId, logs[i].second, [&outcomes, i](bool stored) {
      EXPECT_EQ(outcomes[i], "none") << "one outcome per log";
      outcomes[i] = stored ? "stored" : "refused";
    });
  }
  return outcomes;
}

// A keyed archive whose root is an array of `count` references to one array of `count` nil
// references: a few kilobytes that name count * count values.
std::string expandingArchiveText(std::size_t count) {
  using foundation::Array;
  using foundation::Dictionary;
  using foundation::Value;
  // Builds a {"CF$UID": index} entry, the form a keyed archive uses to refer to another object by
  // its index in $objects.
  const auto reference = [](unsigned long long index) { return Value(Dictionary{{"CF$UID", Value(index)}}); };
  // One array object whose `count` elements are all the same reference, with its class given by
  // object 3.
  const auto arrayOf = [&](unsigned long long element) {
    return Value(Dictionary{{"$class", reference(3)}, {"NS.objects", Value(Array(count, reference(element)))}});
  };
  // Object 1 is the root: an array of `count` references to object 2, which is an array of `count`
  // references to object 0, "$null". With count 2000 that names 4,000,000 nil values.
  const Value archive(Dictionary{
      {"$archiver", Value("KeyedArchiver")},
      {"$version", Value(1LL)},
      {"$top", Value(Dictionary{{"root", reference(1)}})},
      {"$objects", Value(Array{Value("$null"), arrayOf(2), arrayOf(0), Value(Dictionary{{"$classname", Value("NSArray")}})})},
  });
  // The binary form keeps the archive small. On failure the expectation fails and an empty string
  // is returned.
  const auto data = foundation::PropertyListSerialization::dataWithPropertyList(archive, foundation::PropertyListFormat::Binary);
  EXPECT_TRUE(data);
  return data ? foundation::base64EncodedString(*data) : std::string();
}

class TLLogDBStorageTest : public testing::Test {
 protected:
  // Tests share a process when run by hand; each starts without a file.
  void SetUp() override {
    // Clears the main file together with its journal, WAL and shared-memory files, so that no
    // earlier test's state is replayed into the new file.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      TLUtility::deleteItemForPathComponent(std::string(kTLLogsDatabaseFilename) + suffix);
    }
  }
};

// ---- Schema and migration --------------------------------------------------------------------

TEST_F(TLLogDBStorageTest, FilesOfEveryEarlierVersionAreMigratedToTheCurrentSchema) {
  // Left unclosed on purpose: each case appends its own columns and the closing parenthesis.
  const std::string v0 = "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, "
                         "\"log\" TEXT NOT NULL";
  const std::string v4 = v0 + ", \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, \"timestamp\" INTEGER)";
  const std::string index = "; CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\")";
  const std::string groupIndex =
      "; CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, \"id\")";
  // The two defaults are the values a column shows after opening: "1"/"0" where migration added
  // the column, "NULL" where the old create statement already declared it.
  struct Case {
    std::optional<int> version;  // none: no file before
    std::string create;
    std::string priorityDefault, timestampDefault;
    bool migrates;
    bool groupIndexed;  // a version above ours is left as it is
  };
  // Version 7 is newer than the store's version. No migration is logged for it and the group index
  // is not added, but user_version still reads 5 afterwards.
  const Case cases[] = {
      {std::nullopt, "", "NULL", "NULL", false, true},
      {0, v0 + ")", "1", "0", true, true},
      {1, v0 + ", \"targetToken\" TEXT)", "1", "0", true, true},
      {2, v0 + ", \"targetToken\" TEXT, \"targetKey\" TEXT)", "1", "0", true, true},
      {3, v0 + ", \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER)" + index, "NULL", "0", true, true},
      {4, v4 + index, "NULL", "NULL", true, true},
      {5, v4 + index + groupIndex, "NULL", "NULL", false, true},
      {7, v4 + index, "NULL", "NULL", false, false},
  };
  const std::string oldLog = archivedText(makeLog("old"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? "version " + std::to_string(*c.version) : "no file");
    // All cases run inside one test, so the files are reset by hand before each one.
    SetUp();
    if (c.version) {
      TLUtility::createDirectoryForPathComponent("");
      test::TLSQLiteFile old(databasePath());
      // user_version is how the old file states its schema version.
      old.exec(c.create + "; PRAGMA user_version = " + std::to_string(*c.version));
      // Only groupId and log are given, so any column a migration adds takes its default on this
      // row.
      old.exec("INSERT INTO \"logs\" (\"groupId\", \"log\") VALUES ('Analytics', '" + oldLog + "')");
    }
    test::TLLogRecorder recorder;
    TLLogDBStorage store;

    test::TLSQLiteFile file(databasePath());
    // Each entry reads as name, type, not-null flag and default. Every case must end with the same
    // seven columns.
    EXPECT_EQ(file.columns("logs"), (std::vector<std::string>{
                                        "id INTEGER 0 NULL", "groupId TEXT 1 NULL", "log TEXT 1 NULL",
                                        "targetToken TEXT 0 NULL", "targetKey TEXT 0 NULL",
                                        "priority INTEGER 0 " + c.priorityDefault,
                                        "timestamp INTEGER 0 " + c.timestampDefault}));
    EXPECT_EQ(file.value("SELECT COUNT(*) FROM pragma_index_list('logs') WHERE name = 'ix_logs_priority'"), "1");
    // Lists the key columns of the group index and their descending flag: only priority is
    // descending.
    EXPECT_EQ(file.rows("SELECT name, desc FROM pragma_index_xinfo('ix_logs_groupId_priority_id') WHERE key"),
              c.groupIndexed ? (std::vector<std::vector<std::string>>{{"groupId", "0"}, {"priority", "1"}, {"id", "0"}})
                             : std::vector<std::vector<std::string>>{});
    EXPECT_EQ(file.value("PRAGMA user_version"), "5");
    EXPECT_EQ(file.value("PRAGMA journal_mode"), "wal");
    const auto infos = recorder.messages(TLLogLevelInfo);
    // The only way the test tells whether a migration ran is an info message that starts with
    // "Migrating".
    const bool migrated = std::any_of(infos.begin(), infos.end(), [](const auto& m) { return m.starts_with("Migrating"); });
    EXPECT_EQ(migrated, c.migrates);
    EXPECT_TRUE(recorder.messages(TLLogLevelError).empty()) << recorder.messages(TLLogLevelError).front();
    if (c.version) {
      // Only cases whose migration added priority with default 1 check the old row, which gets
      // priority 1 and timestamp 0.
      if (c.priorityDefault == "1") {
        EXPECT_EQ(file.rows("SELECT \"priority\", \"timestamp\" FROM \"logs\""),
                  (std::vector<std::vector<std::string>>{{"1", "0"}}));
      }
      // The old row's archive must still load after migration.
      EXPECT_EQ(load(store, "Analytics").sids(), std::vector<std::string>{"old"});
    }
  }
}

TEST_F(TLLogDBStorageTest, ABatchIsFoundThroughTheGroupIndexWithoutSortingTheGroup) {
  TLLogDBStorage store;
  test::TLSQLiteFile file(databasePath());
  std::string plan;
  // Mirrors a batch query: one group, excluded ids, a lower time bound, priority then age order,
  // and a limit.
  for (const auto& row : file.rows("EXPLAIN QUERY PLAN SELECT * FROM \"logs\" WHERE \"groupId\" = 'Analytics' AND "
                                   "\"id\" NOT IN (1, 2) AND \"timestamp\" >= 5 ORDER BY \"priority\" DESC, \"id\" ASC "
                                   "LIMIT 51")) {
    // The last column of an EXPLAIN QUERY PLAN row is its detail text.
    plan += row.back() + "\n";
  }
  // An equality lookup on groupId through the group index, together with no temporary B-tree,
  // means the index order already serves the ORDER BY.
  EXPECT_NE(plan.find("USING INDEX ix_logs_groupId_priority_id (groupId=?)"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(TLLogDBStorageTest, AFileThatIsNotADatabaseIsReplacedByAWorkingOne) {
  // Ten thousand 'z' bytes make a file that SQLite cannot open as a database.
  TLUtility::createFileAtPathComponent(kTLLogsDatabaseFilename, foundation::Data(10000, 'z'), false, true);
  TLLogDBStorage store;
  EXPECT_TRUE(store.saveLog(makeLog("a"), "Analytics", TLFlagsNormal));
  EXPECT_EQ(load(store, "Analytics").sids(), std::vector<std::string>{"a"});
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("PRAGMA user_version"), "5");
}

// ---- Saving and loading ----------------------------------------------------------------------

TEST_F(TLLogDBStorageTest, LogsComeBackWholeByPriorityThenAgeAndTheLimitTellsWhetherMoreWait) {
  TLLogDBStorage store;
  // The 0x100 bit of n2 lies outside the low byte, so n2 is stored as a normal log.
  const std::vector<std::pair<std::string, TLFlags>> saved = {
      {"n1", TLFlagsNormal}, {"c1", TLFlagsCritical}, {"n2", TLFlagsNormal | 0x100}, {"c2", TLFlagsCritical}};
  for (const auto& [sid, flags] : saved) ASSERT_TRUE(store.saveLog(makeLog(sid), "Analytics", flags));
  // A null log is refused and nothing is written.
  EXPECT_FALSE(store.saveLog(nullptr, "Analytics", TLFlagsNormal));
  // Row 3 is n2. Priority 1 is what a normal log stores, and the timestamp is in milliseconds.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).rows("SELECT \"priority\", \"timestamp\" FROM \"logs\" WHERE \"id\" = 3"),
            (std::vector<std::vector<std::string>>{{"1", "1700000000250"}}));

  struct Case {
    std::uint64_t limit;
    std::vector<std::string> sids;
    bool more;
  };
  // Critical logs come first, then by id. A limit that cuts the list reports more; a limit of
  // exactly four does not.
  const Case cases[] = {{3, {"c1", "c2", "n1"}, true}, {4, {"c1", "c2", "n1", "n2"}, false}, {kNoLimit, {"c1", "c2", "n1", "n2"}, false}};
  for (const Case& c : cases) {
    TLLogDBStorage fresh;  // a new process: nothing pending
    const Loaded loaded = load(fresh, "Analytics", c.limit);
    EXPECT_EQ(loaded.sids(), c.sids) << c.limit;
    EXPECT_EQ(loaded.more, c.more) << c.limit;
  }
  const Loaded all = load(store, "Analytics");
  ASSERT_EQ(all.logs.size(), 4u);
  // isEqual compares the whole log, so the archive round trip loses no field.
  EXPECT_TRUE(makeLog("c1")->isEqual(*all.logs[0]));
  // Parsing the batch id and printing it again gives the same text, so the id is a UUID in
  // canonical form.
  EXPECT_EQ(foundation::UUID::fromString(*all.batchId)->UUIDString(), *all.batchId);
}

TEST_F(TLLogDBStorageTest, LogsHandedOverTogetherAreCommittedAndReportedOnlyOnceNoneIsAnnouncedAnyMore) {
  TLLogDBStorage store;
  store.setMaximumWaitingTime(std::chrono::hours(1));  // the clock plays no part until the last case
  test::TLSQLiteFile reader(databasePath());
  // Counts rows through a separate connection, so it sees only committed rows.
  const auto committed = [&] { return reader.value("SELECT COUNT(*) FROM \"logs\""); };
  std::vector<std::string> reported;
  // Whether the caller must put a commit on the queue: true for the first log held.
  const auto handOver = [&](const std::string& sid) {
    return store.saveLogWhenReady(makeLog(sid), "Analytics", TLFlagsNormal,
                                  [&reported, sid](bool stored) { reported.push_back(sid + (stored ? "" : " refused")); });
  };

  // Three announced: the first two wait for the third.
  for (int i = 0; i < 3; ++i) store.announceSave();
  // Only the first held log returns true. The next ones join the same pending commit, and nothing
  // is reported or committed yet.
  EXPECT_TRUE(handOver("a"));
  EXPECT_FALSE(handOver("b"));
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(committed(), "0");
  // The third log meets the announced count, so all three are committed at once and reported in
  // hand-over order.
  EXPECT_FALSE(handOver("c"));
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(committed(), "3");

  // An announced log that never comes holds nothing past the commit the caller queued.
  reported.clear();
  store.announceSave();
  store.announceSave();
  EXPECT_TRUE(handOver("lone"));
  // Stands in for the commit the caller queued for "lone". It commits the log even though one
  // announced save never arrived.
  store.commitWaitingSaves();
  EXPECT_EQ(reported, std::vector<std::string>{"lone"});
  // Gives back the unused announcement. The count of 4 is the first three plus "lone".
  store.withdrawSave();
  EXPECT_EQ(committed(), "4");

  // An announced log that is not saved after all ends the wait as well.
  reported.clear();
  store.announceSave();
  store.announceSave();
  handOver("d");
  EXPECT_TRUE(reported.empty());
  // Withdrawing the second announcement leaves nothing more to wait for, so "d" is committed and
  // reported at once.
  store.withdrawSave();
  EXPECT_EQ(reported, std::vector<std::string>{"d"});

  // Any other operation commits the waiting logs first, and sees them.
  reported.clear();
  store.announceSave();
  store.announceSave();
  handOver("e");
  // countLogs commits "e" before counting: 4 + d + e = 6.
  EXPECT_EQ(store.countLogs(), 6u);
  EXPECT_EQ(reported, std::vector<std::string>{"e"});
  // "f" is the last announced save and nothing else waits, so it is reported at once.
  handOver("f");
  EXPECT_EQ(reported, (std::vector<std::string>{"e", "f"}));

  // No more than kMaximumWaitingSaves wait, however many are announced.
  reported.clear();
  // One more is announced than may wait, so the cap ends the wait and not the count.
  for (std::size_t i = 0; i < TLStorage::kMaximumWaitingSaves + 1; ++i) store.announceSave();
  for (std::size_t i = 0; i < TLStorage::kMaximumWaitingSaves; ++i) handOver("g" + std::to_string(i));
  EXPECT_EQ(reported.size(), TLStorage::kMaximumWaitingSaves);
  // Seven earlier logs (a, b, c, lone, d, e, f) plus the capped group.
  EXPECT_EQ(committed(), std::to_string(7 + TLStorage::kMaximumWaitingSaves));
  store.withdrawSave();
  EXPECT_EQ(storedSids(store).size(), 7 + TLStorage::kMaximumWaitingSaves);

  // Nor does a log wait beyond the longest wait after the first: with none, it does not wait.
  reported.clear();
  // With a zero wait, a held log is committed immediately, so handOver returns false and no commit
  // needs queuing.
  store.setMaximumWaitingTime(std::chrono::milliseconds(0));
  store.announceSave();
  store.announceSave();
  EXPECT_FALSE(handOver("h"));
  EXPECT_EQ(reported, std::vector<std::string>{"h"});
  store.withdrawSave();
}

TEST_F(TLLogDBStorageTest, EachLogOfAGroupKeepsItsOwnOutcome) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  // 64 KiB. Each bulky log carries about 3000 bytes of padding, so 30 normal ones cannot all fit.
  store.setMaxStorageSize(64 * 1024, nullptr);
  const auto bulky = [](const std::string& sid) { return makeLog(sid + std::string(3000, '.')); };
  std::vector<std::pair<std::shared_ptr<TLLog>, TLFlags>> group;
  for (int i = 0; i < 4; ++i) group.emplace_back(bulky("c" + std::to_string(i)), TLFlagsCritical);
  group.emplace_back(makeLog(std::string(64 * 1024, 'x')), TLFlagsCritical);  // larger than the whole limit
  group.emplace_back(nullptr, TLFlagsNormal);
  for (int i = 0; i < 30; ++i) group.emplace_back(bulky("n" + std::to_string(i)), TLFlagsNormal);

  const std::vector<std::string> outcomes = saveTogether(store, group);

  // The critical logs fit, the two that cannot be stored are refused, and the normal ones make
  // room by evicting each other, oldest first, but never a critical log.
  std::vector<std::string> expected(4, "stored");
  expected.insert(expected.end(), {"refused", "refused"});
  expected.insert(expected.end(), 30, "stored");
  EXPECT_EQ(outcomes, expected);
  std::vector<std::string> labels;
  // Drops the dot padding, so "c0...." reads as "c0".
  for (const std::string& sid : storedSids(store)) labels.push_back(sid.substr(0, sid.find('.')));
  ASSERT_GT(labels.size(), 4u);
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size()) << "a log is stored twice";
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 4), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
  std::vector<std::string> newest;
  // The surviving normal logs are the newest ones. If 12 logs remain, the eight normal ones are
  // n22 through n29.
  for (int i = 30 - static_cast<int>(labels.size() - 4); i < 30; ++i) newest.push_back("n" + std::to_string(i));
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 4, labels.end()), newest);
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("PRAGMA integrity_check"), "ok");
}

TEST_F(TLLogDBStorageTest, AReaderHoldingAReadTransactionInAnotherProcessNeverMakesASaveFail) {
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeLog("first"), "Analytics", TLFlagsNormal));
  // toParent tells the parent the reader holds its transaction; toChild tells the reader to
  // finish.
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The reader: a read transaction held open while the parent saves, as a tool reading the file would.
    sqlite3* db = nullptr;
    char buffer = 0;
    // Exit codes 10 to 12 name the step that failed, so the parent's status check shows where.
    int code = sqlite3_open_v2(databasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ? 10 : 0;
    // BEGIN followed by a read opens a read transaction that stays open until COMMIT.
    if (!code) code = sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM \"logs\";", nullptr, nullptr, nullptr) != SQLITE_OK ? 11 : 0;
    (void)!write(toParent[1], "r", 1);
    (void)!read(toChild[0], &buffer, 1);
    if (!code) code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK ? 12 : 0;
    sqlite3_close(db);
    // _exit ends the child without running atexit handlers or static destructors from the test
    // process.
    _exit(code);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);

  int failed = 0;
  // 500 single saves and 500 grouped saves while the read transaction is held.
  for (int i = 0; i < 500; ++i) failed += store.saveLog(makeLog("one-" + std::to_string(i)), "Analytics", TLFlagsNormal) ? 0 : 1;
  std::vector<std::pair<std::shared_ptr<TLLog>, TLFlags>> burst;
  for (int i = 0; i < 500; ++i) burst.emplace_back(makeLog("burst-" + std::to_string(i)), TLFlagsNormal);
  const std::vector<std::string> outcomes = saveTogether(store, burst);

  (void)!write(toChild[1], "d", 1);
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  // Status 0 means the reader's transaction, held throughout, also committed cleanly.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "stored"), 500);
  // 1 + 500 + 500 rows.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("SELECT COUNT(*) FROM \"logs\""), "1001");
  for (const int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(TLLogDBStorageTest, AFileDeletedOrReplacedWhileOpenIsMadeAgainAndOldBatchesForgotten) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> damage;
  };
  const auto junk = std::string(16384, 'j');
  const Case cases[] = {
      {"deleted", [](const std::string& path) {
         // Removes the file and its WAL and shared-memory files while the store still has them
         // open.
         for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
       }},
      {"replaced by another file", [&](const std::string& path) {
         // Writing a new file and renaming it over the path replaces the file under the path while
         // the store's old handle remains open.
         test::writeFile(path + ".new", junk);
         std::filesystem::rename(path + ".new", path);
       }},
      {"overwritten with junk", [&](const std::string& path) {
         // Overwrites the first 16 KiB of the file and its WAL in place.
         for (const char* suffix : {"", "-wal"}) {
           const int fd = open((path + suffix).c_str(), O_WRONLY);
           (void)!write(fd, junk.data(), junk.size());
           close(fd);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TLLogDBStorage store;
    ASSERT_TRUE(store.saveLog(makeLog("old"), "Analytics", TLFlagsNormal));
    // Leaves "old" pending under a batch id that refers to the old file.
    const Loaded pending = load(store, "Analytics");
    ASSERT_EQ(pending.sids(), std::vector<std::string>{"old"});

    c.damage(databasePath());
    // The first operation after the damage may find it only as it reads; the one after works.
    store.saveLog(makeLog("lost"), "Analytics", TLFlagsNormal);
    store.deleteLogsWithGroupId("Analytics");
    ASSERT_TRUE(store.saveLog(makeLog("new"), "Analytics", TLFlagsNormal));
    // The old batch named a row of the old file; in the new one that id is another log.
    store.deleteLogsWithBatchId(*pending.batchId, "Analytics");
    // Only "new" loads: "old" went with the group wipe, and the stale batch delete did not remove
    // "new".
    EXPECT_EQ(load(store, "Analytics").sids(), std::vector<std::string>{"new"});
    test::TLSQLiteFile file(databasePath());
    // The rebuilt file must pass SQLite's integrity check and carry the current schema version.
    EXPECT_EQ(file.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(file.value("PRAGMA user_version"), "5");
  }
}

TEST_F(TLLogDBStorageTest, DroppingTheDatabaseTakesItsLogFilesWithIt) {
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeLog("a"), "Analytics", TLFlagsNormal));
  // In WAL mode a save leaves a -wal file, which the drop must remove as well.
  ASSERT_TRUE(std::filesystem::exists(databasePath() + "-wal"));
  store.dropDatabase();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists(databasePath() + suffix)) << suffix;
  }
  // After the drop the store makes a fresh file on the next save.
  ASSERT_TRUE(store.saveLog(makeLog("b"), "Analytics", TLFlagsNormal));
  EXPECT_EQ(storedSids(store), std::vector<std::string>{"b"});
}

TEST_F(TLLogDBStorageTest, LoadedLogsStayPendingUntilDeletedAndOnlyForThisProcess) {
  TLLogDBStorage store;
  for (const char* sid : {"a", "b", "c"}) ASSERT_TRUE(store.saveLog(makeLog(sid), "Analytics", TLFlagsNormal));
  EXPECT_EQ(store.countLogsWithGroupId("Analytics"), 3u);

  const Loaded first = load(store, "Analytics", 2);
  // The two loaded logs are pending, so only "c" is counted.
  EXPECT_EQ(store.countLogsWithGroupId("Analytics"), 1u) << "pending logs are not counted";
  const Loaded second = load(store, "Analytics", 2);
  const Loaded third = load(store, "Analytics", 2);
  EXPECT_EQ(first.sids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.sids(), std::vector<std::string>{"c"});
  EXPECT_TRUE(third.logs.empty());
  // Nothing is left to load, so the handler gets no logs and no batch id.
  EXPECT_FALSE(third.batchId.has_value());
  EXPECT_NE(first.batchId, second.batchId);

  // A new store has nothing pending, so it sees all three even while this store holds two batches.
  EXPECT_EQ(load(*std::make_unique<TLLogDBStorage>(), "Analytics").sids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(std::make_unique<TLLogDBStorage>()->countLogsWithGroupId("Analytics"), 3u);

  store.deleteLogsWithBatchId(*first.batchId, "Analytics");
  // An unknown batch id and a batch named under the wrong group both delete nothing.
  store.deleteLogsWithBatchId("unknown", "Analytics");
  store.deleteLogsWithBatchId(*second.batchId, "Crashes");  // right batch, wrong group
  // Only the first batch's rows are gone. "c" stays, pending but not deleted.
  EXPECT_EQ(storedSids(store), std::vector<std::string>{"c"});
  EXPECT_EQ(store.countLogs(), 1u);
}

TEST_F(TLLogDBStorageTest, GroupsWhoseIdsBeginAlikeKeepTheirOwnBatches) {
  struct Case {
    std::string group, other;
    // The other group's pending batch ends with the group's wipe.
    bool otherForgotten;  // the other's pending batch ends with the group's wipe
  };
  const Case cases[] = {
      {"Analytics", "Analytics_critical", false},
      {"Crashes", "CrashesBuffer", false},
      {"Analytics", "Analytics/one", true},  // the group's own companion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    SetUp();
    TLLogDBStorage store;
    ASSERT_TRUE(store.saveLog(makeLog("mine"), c.group, TLFlagsNormal));
    ASSERT_TRUE(store.saveLog(makeLog("theirs"), c.other, TLFlagsNormal));
    EXPECT_EQ(store.countLogsWithGroupId(c.group), 1u);
    const Loaded mine = load(store, c.group);
    const Loaded theirs = load(store, c.other);
    EXPECT_EQ(mine.sids(), std::vector<std::string>{"mine"});
    EXPECT_EQ(theirs.sids(), std::vector<std::string>{"theirs"});

    // The wipe returns the logs it deleted: only the group's own log, never the other group's log
    // whose id begins the same way.
    EXPECT_EQ(sidsOf(store.deleteLogsWithGroupId(c.group)), std::vector<std::string>{"mine"});
    EXPECT_EQ(storedSids(store), std::vector<std::string>{"theirs"});
    // If the other group's pending batch was forgotten, its log loads again. Otherwise it is still
    // pending and the load is empty.
    EXPECT_EQ(load(store, c.other).logs.size(), c.otherForgotten ? 1u : 0u);

    store.deleteLogsWithBatchId(*theirs.batchId, c.other);
    // A forgotten batch id no longer deletes anything, so the log stays.
    EXPECT_EQ(store.countLogs(), c.otherForgotten ? 1u : 0u);
  }
}

TEST_F(TLLogDBStorageTest, PausedTargetKeysHoldBackOnlyTheirOwnLogs) {
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeLog("plain"), "Analytics", TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("keyA", {"keyA-secret"}), "Analytics", TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("keyB", {"keyB-secret"}), "Analytics", TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("nokey", {"-leading-hyphen"}), "Analytics", TLFlagsNormal));
  // The key is the token's part before its first hyphen. A token that starts with a hyphen has an
  // empty key, which is stored as NULL.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).rows("SELECT \"targetKey\" FROM \"logs\" ORDER BY \"id\""),
            (std::vector<std::vector<std::string>>{{"NULL"}, {"keyA"}, {"keyB"}, {"NULL"}}));

  struct Case {
    std::optional<std::vector<std::string>> excluded;
    std::vector<std::string> sids;
  };
  const Case cases[] = {
      {std::nullopt, {"plain", "keyA", "keyB", "nokey"}},
      {std::vector<std::string>{}, {"plain", "keyA", "keyB", "nokey"}},
      {std::vector<std::string>{"keyA"}, {"plain", "keyB", "nokey"}},
      {std::vector<std::string>{"keyA", "keyB", "it's"}, {"plain", "nokey"}},
  };
  for (const Case& c : cases) {
    TLLogDBStorage fresh;
    EXPECT_EQ(load(fresh, "Analytics", kNoLimit, c.excluded).sids(), c.sids);
  }
}

TEST_F(TLLogDBStorageTest, QuotesInGroupIdsAndLogsAreStoredAsThemselves) {
  TLLogDBStorage store;
  // The group id holds quotes and SQL text. It must be stored and matched as a literal value, so
  // the other group's row survives.
  const std::string group = "it's'); DELETE FROM \"logs\"; --";
  ASSERT_TRUE(store.saveLog(makeLog("O'Brien's title"), group, TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeLog("other"), "Analytics", TLFlagsNormal));
  EXPECT_EQ(load(store, group).sids(), std::vector<std::string>{"O'Brien's title"});
  EXPECT_EQ(sidsOf(store.deleteLogsWithGroupId(group)), std::vector<std::string>{"O'Brien's title"});
  EXPECT_EQ(storedSids(store), std::vector<std::string>{"other"});
}

TEST_F(TLLogDBStorageTest, TargetTokensAreStoredEncryptedOnceAndRestoredOnLoad) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("two", {"keyA-first", "keyB-second"}), "Analytics", TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("empty", {"keyC-third"}), "Analytics", TLFlagsNormal));
  ASSERT_TRUE(store.saveLog(makeCommonSchemaLog("garbled", {"keyD-fourth"}), "Analytics", TLFlagsNormal));

  test::TLSQLiteFile file(databasePath());
  const auto stored = file.rows("SELECT \"targetToken\", \"targetKey\" FROM \"logs\" WHERE \"id\" = 1");
  ASSERT_EQ(stored.size(), 1u);
  // The token column of the first log, which was given two tokens.
  const std::string cipherText = stored[0][0];
  EXPECT_EQ(cipherText.find("first"), std::string::npos);
  EXPECT_EQ(cipherText.find("second"), std::string::npos);
  const std::optional<std::string> token = TLEncrypter().decryptString(cipherText);
  ASSERT_TRUE(token);
  // The key column matches the one token that decrypts from the column, so only one of the two
  // tokens is stored.
  EXPECT_EQ(stored[0][1], token->substr(0, 4));  // the key of the token kept
  // Rows 2 and 3 get an empty token and a value the encrypter fails to read, as the errors
  // expected below confirm.
  file.exec("UPDATE \"logs\" SET \"targetToken\" = '' WHERE \"id\" = 2");
  file.exec("UPDATE \"logs\" SET \"targetToken\" = 'bm90IGVuY3J5cHRlZA==' WHERE \"id\" = 3");

  const Loaded loaded = load(store, "Analytics");
  ASSERT_EQ(loaded.sids(), (std::vector<std::string>{"two", "empty", "garbled"}));
  EXPECT_EQ(loaded.logs[0]->transmissionTargetTokens(), std::set<std::string>{*token});
  // A token that cannot be restored leaves the log without tokens. The log itself still loads.
  EXPECT_FALSE(loaded.logs[1]->transmissionTargetTokens());
  EXPECT_FALSE(loaded.logs[2]->transmissionTargetTokens());
  const auto errors = recorder.messages(TLLogLevelError);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Unexpected empty target token for log with Id 2."), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Failed to decrypt the target token for log with Id 3."), errors.end());
}

TEST_F(TLLogDBStorageTest, ARowThatNoLongerUnarchivesIsDeletedAndTheOthersStay) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeLog("before"), "Analytics", TLFlagsNormal));
  {
    test::TLSQLiteFile file(databasePath());
    // Rows 2 and 3 hold text that does not unarchive to a log. The second is the first 200
    // characters of a valid archive.
    file.exec("INSERT INTO \"logs\" (\"groupId\", \"log\") VALUES ('Analytics', 'bm90IGFuIGFyY2hpdmU=')");
    const std::string truncated = archivedText(makeLog("cut")).substr(0, 200);
    file.exec("INSERT INTO \"logs\" (\"groupId\", \"log\") VALUES ('Analytics', '" + truncated + "')");
  }
  ASSERT_TRUE(store.saveLog(makeLog("after"), "Analytics", TLFlagsNormal));

  EXPECT_EQ(load(store, "Analytics").sids(), (std::vector<std::string>{"before", "after"}));
  // Loading deleted the two bad rows and kept ids 1 and 4.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("SELECT group_concat(\"id\") FROM \"logs\""), "1,4");
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Deserialization failed for log with Id 2: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Deserialization failed for log with Id 3: ")) << errors[1];
}

TEST_F(TLLogDBStorageTest, ARowHoldingAnArchiveOfSomethingElseIsRefusedAtItsRootNotExpanded) {
  // 2,000 x 2,000 nil references: built as values, this row would cost millions of them before
  // anyone looked at what its root is.
  const std::string damaged = expandingArchiveText(2000);
  // The archive is small on disk even though it names millions of values.
  ASSERT_LT(damaged.size(), 16u * 1024);
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  ASSERT_TRUE(store.saveLog(makeLog("before"), "Analytics", TLFlagsNormal));
  test::TLSQLiteFile(databasePath()).exec("INSERT INTO \"logs\" (\"groupId\", \"log\") VALUES ('Analytics', '" + damaged + "')");
  ASSERT_TRUE(store.saveLog(makeLog("after"), "Analytics", TLFlagsNormal));

  EXPECT_EQ(load(store, "Analytics").sids(), (std::vector<std::string>{"before", "after"}));
  // The bad row 2 is deleted, and rows 1 and 3 stay.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("SELECT group_concat(\"id\") FROM \"logs\""), "1,3");
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Deserialization failed for log with Id 2: ")) << errors[0];
  // The error names the root's class, so the check happens before the array is expanded.
  EXPECT_NE(errors[0].find("A value of class NSArray was found where another class was asked for."), std::string::npos)
      << errors[0];
}

TEST_F(TLLogDBStorageTest, DatesBoundLoadsAndCountsInWholeMilliseconds) {
  TLLogDBStorage store;
  for (const auto& [sid, seconds] : std::vector<std::pair<std::string, double>>{{"1s", 1.0}, {"2s", 2.0}, {"3s", 2.9999}}) {
    ASSERT_TRUE(store.saveLog(makeLog(sid, seconds), "Analytics", TLFlagsNormal));
  }
  // 2.9999 s is stored as 2999 ms: the fraction below a millisecond is dropped.
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("SELECT max(\"timestamp\") FROM \"logs\""), "2999");
  EXPECT_EQ(store.countLogsBeforeDate(Date::fromTimeIntervalSince1970(2.0)), 2u);
  EXPECT_EQ(store.countLogsBeforeDate(Date::fromTimeIntervalSince1970(0.5)), 0u);

  const auto at = [](double seconds) { return std::optional<Date>(Date::fromTimeIntervalSince1970(seconds)); };
  struct Case {
    std::optional<Date> after, before;
    std::vector<std::string> sids;
  };
  // The lower bound includes its instant (2.0 keeps "2s"). The upper bound excludes it (2.0 drops
  // "2s"; 2.9999, i.e. 2999 ms, drops "3s"). 3.0 is 3000 ms, past every log.
  const Case cases[] = {
      {at(2.0), std::nullopt, {"2s", "3s"}},
      {std::nullopt, at(2.0), {"1s"}},
      {at(1.0), at(2.9999), {"1s", "2s"}},
      {at(3.0), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    TLLogDBStorage fresh;
    EXPECT_EQ(load(fresh, "Analytics", kNoLimit, std::nullopt, c.after, c.before).sids(), c.sids);
  }
}

// ---- A full store ----------------------------------------------------------------------------

TEST_F(TLLogDBStorageTest, AFullStoreEvictsLowerPriorityThenOlderLogsAndDiscardsWhatCannotFit) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  std::optional<bool> limited;
  // The callback reports whether setting the limit took effect; here it reports true.
  store.setMaxStorageSize(64 * 1024, [&](bool changed) { limited = changed; });
  ASSERT_EQ(limited, true);
  // The sid is padded on both sides, so the label before the first dot stays readable.
  const auto bulky = [](const std::string& sid) { return makeLog(sid + std::string(3000, '.') + sid); };
  const auto label = [](const std::string& sid) { return sid.substr(0, sid.find('.')); };
  const auto labels = [&] {
    std::vector<std::string> all;
    for (const std::string& sid : storedSids(store)) all.push_back(label(sid));
    return all;
  };
  const auto sequence = [](char prefix, int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(prefix + std::to_string(i));
    return names;
  };

  Loaded earlyBatch;  // pending while eviction deletes its logs
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(store.saveLog(bulky("n" + std::to_string(i)), "Analytics", TLFlagsNormal)) << i;
    // After n0 and n1 are saved, both are loaded into a batch that stays pending while eviction
    // goes on.
    if (i == 1) earlyBatch = load(store, "Analytics");
  }
  ASSERT_EQ(earlyBatch.logs.size(), 2u);
  const std::vector<std::string> normals = labels();
  ASSERT_GE(normals.size(), 3u);
  ASSERT_LT(normals.size(), 30u);
  // Eviction removes the oldest normal logs, so the survivors are a contiguous run ending at n29.
  EXPECT_EQ(normals, sequence('n', 30 - static_cast<int>(normals.size()), 30)) << "the oldest went first";

  // A critical log evicts normal ones first, the oldest of them first.
  ASSERT_TRUE(store.saveLog(bulky("c0"), "Crashes", TLFlagsCritical));
  std::vector<std::string> mixed = labels();
  EXPECT_EQ(mixed.back(), "c0");
  mixed.pop_back();
  EXPECT_EQ(mixed, sequence('n', 30 - static_cast<int>(mixed.size()), 30));

  // Once no normal logs are left, critical logs evict older critical logs, again oldest first.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(store.saveLog(bulky("c" + std::to_string(i)), "Crashes", TLFlagsCritical));
  const std::vector<std::string> criticals = labels();
  EXPECT_EQ(criticals, sequence('c', 30 - static_cast<int>(criticals.size()), 30));

  // A normal log finds only critical ones, which it may not evict.
  EXPECT_FALSE(store.saveLog(bulky("late"), "Analytics", TLFlagsNormal | 0x100));  // only the low byte counts
  EXPECT_EQ(labels(), criticals);
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Storage is full and no logs with equal or lower priority exist; discarding the log.");

  // The early batch was evicted; deleting it deletes nothing more and fails nothing.
  const std::size_t errorCount = errors.size();
  store.deleteLogsWithBatchId(*earlyBatch.batchId, "Analytics");
  EXPECT_EQ(store.countLogs(), criticals.size());
  // No new error was logged, so deleting a batch whose rows were evicted fails nothing.
  EXPECT_EQ(recorder.messages(TLLogLevelError).size(), errorCount);
}

TEST_F(TLLogDBStorageTest, ALogLargerThanTheWholeLimitIsRefusedWithoutEvictingAnything) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  store.setMaxStorageSize(64 * 1024, nullptr);
  ASSERT_TRUE(store.saveLog(makeLog("small"), "Analytics", TLFlagsNormal));
  // One sid of 64 KiB exceeds the 65536-byte limit by itself, so even a critical log is refused
  // before anything is evicted.
  EXPECT_FALSE(store.saveLog(makeLog(std::string(64 * 1024, 'x')), "Analytics", TLFlagsCritical));
  EXPECT_EQ(store.countLogs(), 1u);
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Log is too large (")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" bytes) to store in database. Current maximum database size is 65536 bytes."))
      << errors[0];
}

// ---- A process killed while writing ----------------------------------------------------------

std::string gProgressPath;

void progress(const std::string& line) {
  // The file is opened in append mode for each line and written with one call, so a kill can at
  // most cut the last line.
  const int fd = open(gProgressPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

// Saves logs and sends batches of them until it is killed, noting each step once it returned.
int saveAndSendUntilKilled() {
  TLLogDBStorage store;
  // Each save is noted only after it returned. After every seventh save (i = 6, 13, ...) up to
  // four logs are loaded, listed on a B line, deleted, and a D line follows.
  for (int i = 0;; ++i) {
    // Exit code 3 tells the parent that a save failed.
    if (!store.saveLog(makeLog("s" + std::to_string(i)), "Analytics", TLFlagsNormal)) return 3;
    progress("S s" + std::to_string(i) + "\n");
    if (i % 7 != 6) continue;
    const Loaded batch = load(store, "Analytics", 4);
    std::string line = "B";
    for (const std::string& sid : batch.sids()) line += " " + sid;
    progress(line + "\n");
    store.deleteLogsWithBatchId(*batch.batchId, "Analytics");
    progress("D\n");
  }
}

// Saves bursts of logs as a channel unit hands them over from its queue, noting each log once its
// completion reported it stored, until it is killed.
int saveBurstsUntilKilled() {
  TLLogDBStorage store;
  // 256 MiB.
  store.setMaxStorageSize(256 << 20, nullptr);  // room for every log: none is evicted
  // The descriptor stays open for every completion, which writes a line only when its log was
  // stored.
  const int fd = open(gProgressPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  for (int burst = 0, next = 0; next < 100000; ++burst) {
    // Burst 0 has 1 log, burst 1 has 138, burst 2 has 275, burst 3 has 412 and burst 4 has 549.
    // The sizes repeat every 700 bursts.
    const int size = 1 + (burst * 137) % 700;  // some bursts beyond kMaximumWaitingSaves
    for (int i = 0; i < size; ++i) store.announceSave();
    for (int i = 0; i < size; ++i, ++next) {
      const std::string line = "S s" + std::to_string(next) + "\n";
      store.saveLogWhenReady(makeLog("s" + std::to_string(next)), "Analytics", TLFlagsNormal, [fd, line](bool stored) {
        if (stored) (void)!write(fd, line.data(), line.size());
      });
    }
  }
  for (;;) pause();  // enough on disk: wait for the kill
}

// The lines of the progress file that start with `prefix`, counted from a read that may catch the
// writer mid-line (a cut last line is not counted).
std::size_t progressLines(std::string_view prefix) {
  std::size_t count = 0;
  std::istringstream lines(test::readFile(gProgressPath));
  // A line cut by the writer has no newline, so its getline sets eof and the line is not counted.
  for (std::string line; std::getline(lines, line);) count += line.starts_with(prefix) && !lines.eof();
  return count;
}

// The child is killed once it has reported this far, however slowly it runs (a sanitizer's build,
// a loaded machine); the time limit only catches a child that stopped making progress.
constexpr double kChildProgressSeconds = 120;

TEST_F(TLLogDBStorageTest, AProcessKilledDuringABurstKeepsEveryLogReportedStoredOnce) {
  test::TempDir scratch;
  gProgressPath = scratch.file("progress");
  // Killed once the first five bursts are reported (the fifth held more saves than wait together),
  // in whatever burst it is in by then.
  constexpr std::size_t kFirstFiveBursts = 1 + 138 + 275 + 412 + 549;
  const test::ChildResult child = test::runInChildUntil(
      &saveBurstsUntilKilled, [] { return progressLines("S ") > kFirstFiveBursts; }, kChildProgressSeconds);
  ASSERT_TRUE(child.killedWhenDone) << child.describe();

  std::set<std::string> reported;
  std::istringstream lines(test::readFile(gProgressPath));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("S ")) reported.insert(line.substr(2));
  }
  ASSERT_GT(reported.size(), kFirstFiveBursts);

  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  // A new store in the parent reads the file the killed child left behind.
  const std::vector<std::string> present = storedSids(store);
  const std::set<std::string> presentSet(present.begin(), present.end());
  EXPECT_EQ(presentSet.size(), present.size()) << "a log is stored twice";
  std::size_t missing = 0;
  // Every sid the child reported as stored must be in the file.
  for (const std::string& sid : reported) missing += presentSet.count(sid) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << reported.size() << " reported stored";
  EXPECT_TRUE(recorder.messages(TLLogLevelError).empty());
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("PRAGMA integrity_check"), "ok");
}

TEST_F(TLLogDBStorageTest, AProcessKilledMidBatchLosesNothingItReportedAsStored) {
  test::TempDir scratch;
  gProgressPath = scratch.file("progress");
  // Several batches sent and deleted first, so the kill finds the file with deleted rows.
  const test::ChildResult child = test::runInChildUntil(
      &saveAndSendUntilKilled, [] { return progressLines("D") >= 20; }, kChildProgressSeconds);
  ASSERT_TRUE(child.killedWhenDone) << child.describe();

  // Sids on a B line count as maybe deleted. A following D line merges them into deleted and
  // empties maybeDeleted.
  std::set<std::string> stored, deleted, maybeDeleted;
  std::istringstream lines(test::readFile(gProgressPath));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind, sid;
    words >> kind;
    if (kind == "S" && words >> sid) stored.insert(sid);
    if (kind == "B") {
      while (words >> sid) maybeDeleted.insert(sid);
    }
    if (kind == "D") deleted.merge(maybeDeleted);
  }
  ASSERT_GT(stored.size(), 5u) << "the child should have stored logs before it was killed";

  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  const std::vector<std::string> present = storedSids(store);
  const std::set<std::string> presentSet(present.begin(), present.end());
  // Sids deleted before the kill must be gone. Sids of a batch cut off between B and D are not
  // checked. Every other reported sid must be present.
  for (const std::string& sid : stored) {
    if (deleted.count(sid)) {
      EXPECT_FALSE(presentSet.count(sid)) << sid << " was deleted";
    } else if (!maybeDeleted.count(sid)) {
      EXPECT_TRUE(presentSet.count(sid)) << sid << " was reported stored";
    }
  }
  EXPECT_TRUE(recorder.messages(TLLogLevelError).empty());
  EXPECT_EQ(test::TLSQLiteFile(databasePath()).value("PRAGMA integrity_check"), "ok");
}

}  // namespace
