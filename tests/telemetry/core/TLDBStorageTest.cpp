/*
 * Exercises the SQLite-backed storage. Configuring it creates or migrates a file from a schema and
 * a version. Queries take bound arguments, and tables are created and dropped on demand. A size
 * limit is held in whole pages. Failures return codes or empty results while the SQLite error is
 * logged. RecordingStorage counts the customize and migrate hooks that configuration runs. Results
 * are checked through the storage and through a separate TLSQLiteFile connection to the same file,
 * whose path comes from TLUtility.
 */
#include "telemetry/core/Internals/Storage/TLDBStorage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/core/Internals/Util/TLUtility+File.h"
#include "tests/support/TempDir.h"
#include "tests/telemetry/support/TLLogRecorder.h"
#include "tests/telemetry/support/TLRowInterrupter.h"
#include "tests/telemetry/support/TLSQLiteFile.h"

namespace {

using foundation::Value;

// The full path the storage uses for a file name, so a second connection can open the same file.
std::string pathOf(const std::string& filename) { return TLUtility::fullURLForPathComponent(filename)->path(); }

// Each table maps to its ordered columns, each with a type and its constraints; that order gives
// the column indexes, so notes.size is 2.
const TLDBSchema kSchema = {
    {"notes", {{"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}}, {"body", {"TEXT", "NOT NULL"}}, {"size", {"INTEGER"}}}},
    {"tags", {{"name", {"TEXT"}}}},
};

// Records the hooks the configuration runs.
class RecordingStorage : public TLDBStorage {
 public:
  // configure runs in the derived constructor's body, where the overrides below are already in
  // effect, so the hooks it calls land here.
  RecordingStorage(const std::optional<TLDBSchema>& schema, std::uint32_t version, const std::string& filename) {
    configure(schema, version, filename);
  }
  void customizeDatabase(sqlite3*) override { ++customized; }
  void migrateDatabase(sqlite3*, std::uint32_t fromVersion) override { migratedFrom.push_back(fromVersion); }

  int customized = 0;
  std::vector<std::uint32_t> migratedFrom;
};

TEST(TLDBStorageTest, ANewFileGetsTheSchemaTheVersionAndAutoVacuum) {
  RecordingStorage storage(kSchema, 3, "fresh.sqlite");
  test::TLSQLiteFile file(pathOf("fresh.sqlite"));
  // Only body carries the 1, being the one NOT NULL column.
  EXPECT_EQ(file.columns("notes"),
            (std::vector<std::string>{"id INTEGER 0 NULL", "body TEXT 1 NULL", "size INTEGER 0 NULL"}));
  EXPECT_EQ(file.columns("tags"), std::vector<std::string>{"name TEXT 0 NULL"});
  EXPECT_EQ(file.value("PRAGMA user_version"), "3");
  // auto_vacuum 1 is SQLite's FULL mode, set when the file is created.
  EXPECT_EQ(file.value("PRAGMA auto_vacuum"), "1");
  // customizeDatabase runs once for a new file, and nothing is migrated, since there was no
  // earlier version.
  EXPECT_EQ(storage.customized, 1);
  EXPECT_TRUE(storage.migratedFrom.empty());
  EXPECT_GT(storage.pageSize(), 0);
  // With no limit set, the maximum is 10 MiB.
  EXPECT_EQ(storage.maxSizeInBytes(), 10485760);

  // Names are double-quoted, each followed by its type and constraints joined by spaces, with
  // columns separated by a comma and a space.
  EXPECT_EQ(TLDBStorage::columnsQueryFromColumnsSchema(kSchema.front().second),
            "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"body\" TEXT NOT NULL, \"size\" INTEGER");
  const TLDBColumnsIndexes indexes = TLDBStorage::columnsIndexes(kSchema);
  EXPECT_EQ(indexes.at("notes").at("size"), 2u);
  EXPECT_EQ(indexes.at("tags").at("name"), 0u);
}

TEST(TLDBStorageTest, AnExistingFileIsMigratedOnlyFromALowerVersionAndAlwaysStampedWithTheRequestedOne) {
  struct Case {
    std::string filename;
    std::optional<int> storedVersion;  // none: no file before
    std::vector<std::uint32_t> migratedFrom;
    int customized;
  };
  // Version 4 is requested. A new file is customized, not migrated. A file at version 2 is
  // migrated from 2. Files at version 4, or at a newer 6, are left alone. Every file ends stamped
  // 4, the newer one included.
  const Case cases[] = {
      {"none.sqlite", std::nullopt, {}, 1},
      {"older.sqlite", 2, {2}, 0},
      {"same.sqlite", 4, {}, 0},
      {"newer.sqlite", 6, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    if (c.storedVersion) {
      // The storage directory may not exist yet when a file is written before any storage has been
      // made.
      TLUtility::createDirectoryForPathComponent("");
      test::TLSQLiteFile(pathOf(c.filename)).exec("CREATE TABLE \"notes\" (\"body\" TEXT); PRAGMA user_version = " +
                                                  std::to_string(*c.storedVersion));
    }
    RecordingStorage storage(kSchema, 4, c.filename);
    EXPECT_EQ(storage.migratedFrom, c.migratedFrom);
    EXPECT_EQ(storage.customized, c.customized);
    test::TLSQLiteFile file(pathOf(c.filename));
    EXPECT_EQ(file.value("PRAGMA user_version"), "4");
    // The pre-made files hold only notes, so tags is created in each.
    EXPECT_EQ(file.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tags'"), "1");  // missing table added
  }
}

TEST(TLDBStorageTest, AFileThatIsNotADatabaseIsDroppedAndMadeAgain) {
  test::TLLogRecorder recorder;
  // 8192 bytes of 'x' lack the SQLite header.
  TLUtility::createFileAtPathComponent("junk.sqlite", foundation::Data(8192, 'x'), false, true);
  // A stale journal beside it must not be rolled back into the new file.
  test::writeFile(pathOf("junk.sqlite") + "-journal", std::string(4096, 'j'));

  // Opening fails with error 26, file is not a database. The file and its journal are removed, and
  // a new file is made and customized like any new one.
  RecordingStorage storage(kSchema, 2, "junk.sqlite");

  EXPECT_EQ(storage.customized, 1);
  EXPECT_FALSE(std::filesystem::exists(pathOf("junk.sqlite") + "-journal"));
  EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"tags\" (\"name\") VALUES (?)", {"a"}), SQLITE_OK);
  EXPECT_EQ(storage.countEntriesForTable("tags"), 1u);
  test::TLSQLiteFile file(pathOf("junk.sqlite"));
  EXPECT_EQ(file.value("PRAGMA user_version"), "2");
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors.front().ends_with("failed with error: 26 - file is not a database")) << errors.front();
}

TEST(TLDBStorageTest, ValuesAreBoundSoQuotesAndWideIntegersComeBackIntact) {
  TLDBStorage storage(kSchema, 1, "values.sqlite");
  // Both values are bound, so the quotes and SQL text in the string are stored as plain text, and
  // 5000000000, beyond 32 bits, keeps its width.
  ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"notes\" (\"body\", \"size\") VALUES (?, ?)",
                                             {"it's '); DROP TABLE notes; --", 5000000000LL}),
            SQLITE_OK);
  ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"notes\" (\"body\") VALUES (?)", {"plain"}), SQLITE_OK);

  // Columns come back in schema order (id, body, size); the second row's unset size is NULL.
  const TLDBRows rows = storage.executeSelectionQuery("SELECT * FROM \"notes\" ORDER BY \"id\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].stringValue(), "it's '); DROP TABLE notes; --");
  EXPECT_EQ(rows[0][2].intValue(), 5000000000LL);
  EXPECT_TRUE(rows[1][2].isNull());

  struct Case {
    std::string condition;
    TLDBArguments arguments;
    std::uint64_t count;
  };
  // 4294967296 is 2^32, so only the 5000000000 row passes. An empty condition counts every row,
  // and NULL matches only IS NULL.
  const Case cases[] = {
      {"", {}, 2},
      {"\"body\" = ?", {"it's '); DROP TABLE notes; --"}, 1},
      {"\"size\" > ?", {4294967296LL}, 1},
      {"\"size\" IS NULL", {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(storage.countEntriesForTable("notes", c.condition, c.arguments), c.count) << c.condition;
}

TEST(TLDBStorageTest, TablesAreCreatedAndDroppedOnlyWhenNeededAndFailuresAreLoggedNotThrown) {
  test::TLLogRecorder recorder;
  TLDBStorage storage(kSchema, 1, "tables.sqlite");
  // An existing table is left as it is: the column other is never added, and notes keeps its 3
  // columns below.
  EXPECT_TRUE(storage.createTable("notes", {{"other", {"TEXT"}}}));  // exists: untouched
  // The third argument names a and b; a second identical row is then refused with
  // SQLITE_CONSTRAINT.
  EXPECT_TRUE(storage.createTable("pairs", {{"a", {"TEXT"}}, {"b", {"TEXT"}}}, {"a", "b"}));
  EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"pairs\" VALUES (?, ?)", {"x", "y"}), SQLITE_OK);
  EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"pairs\" VALUES (?, ?)", {"x", "y"}), SQLITE_CONSTRAINT);
  EXPECT_TRUE(storage.dropTable("pairs"));
  EXPECT_TRUE(storage.dropTable("pairs"));  // already gone
  // An invalid column definition returns false and leaves no table behind.
  EXPECT_FALSE(storage.createTable("bad", {{"a", {"NOT", "A", "TYPE", "("}}}));

  test::TLSQLiteFile file(pathOf("tables.sqlite"));
  EXPECT_EQ(file.columns("notes").size(), 3u);
  EXPECT_EQ(file.value("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('pairs', 'bad')"), "0");

  // A failing selection returns no rows, and the error code with SQLite's message goes to the log.
  EXPECT_TRUE(storage.executeSelectionQuery("SELECT nonsense FROM nowhere").empty());
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Query \"SELECT nonsense FROM nowhere\" failed with error: 1 - no such table: nowhere");
}

TEST(TLDBStorageTest, TheSizeLimitIsWholePagesNeverBelowTheDataAndAppliesToEveryOperation) {
  test::TLLogRecorder recorder;
  TLDBStorage storage(kSchema, 1, "size.sqlite");
  const std::int64_t page = storage.pageSize();
  ASSERT_GT(page, 0);

  struct Case {
    std::int64_t size;
    bool changed;
    std::int64_t maxSize;
    std::string message;
  };
  // One byte over eight pages rounds up to nine. Exactly ten pages is kept. One page is less than
  // the file already holds, so it is refused and the limit stays at ten.
  const Case cases[] = {
      {page * 8 + 1, true, page * 9,
       "Changed maximum database size to " + std::to_string(page * 9) + " bytes (next multiple of 4KiB)."},
      {page * 10, true, page * 10, "Changed maximum database size to " + std::to_string(page * 10) + " bytes."},
      {page, false, page * 10,
       "Cannot change database size to " + std::to_string(page) +
           " bytes as it would cause a loss of data. Maximum database size will not be changed."},
  };
  for (const Case& c : cases) {
    std::optional<bool> answer;
    // The callback reports whether the limit changed; answer stays empty if it is never called,
    // and that would fail the check.
    storage.setMaxStorageSize(c.size, [&](bool changed) { answer = changed; });
    EXPECT_EQ(answer, c.changed) << c.size;
    EXPECT_EQ(storage.maxSizeInBytes(), c.maxSize) << c.size;
    const auto entries = recorder.entries();
    EXPECT_EQ(entries.back().message, c.message);
  }

  // Ten pages hold the schema and a few rows; rows of a page each soon fill them.
  const std::string body(static_cast<std::size_t>(page), 'b');
  int result = SQLITE_OK;
  // Each row holds a page-sized body, so the inserts pass ten pages well before twenty and stop at
  // SQLITE_FULL.
  for (int i = 0; i < 20 && result == SQLITE_OK; ++i) {
    result = storage.executeNonSelectionQuery("INSERT INTO \"notes\" (\"body\") VALUES (?)", {body});
  }
  EXPECT_EQ(result, SQLITE_FULL);
  test::TLSQLiteFile file(pathOf("size.sqlite"));
  EXPECT_LE(std::stoll(file.value("PRAGMA page_count")), 10);
}

TEST(TLDBStorageTest, APageSizeThatCouldNotBeReadAtConfigurationIsReadAtTheNextOpen) {
  // A folder in the file's place keeps SQLite from opening it while the store is configured.
  ASSERT_TRUE(TLUtility::createDirectoryForPathComponent("blocked.sqlite"));
  TLDBStorage storage(kSchema, 1, "blocked.sqlite");
  // The page size could not be read, so it stays 0 until a later open succeeds.
  EXPECT_EQ(storage.pageSize(), 0);
  std::optional<bool> answer;
  storage.setMaxStorageSize(1 << 20, [&](bool changed) { answer = changed; });
  EXPECT_EQ(answer, false);  // the file cannot be opened: the caller still hears

  ASSERT_TRUE(TLUtility::deleteItemForPathComponent("blocked.sqlite"));
  // The first query after the folder is gone opens the file and reads the page size.
  EXPECT_EQ(storage.executeNonSelectionQuery("CREATE TABLE \"late\" (\"v\" TEXT)"), SQLITE_OK);
  EXPECT_GT(storage.pageSize(), 0);
  EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"late\" VALUES (?)", {"v"}), SQLITE_OK);
  storage.setMaxStorageSize(1 << 20, [&](bool changed) { answer = changed; });
  // With the page size known, 1 MiB can now be set.
  EXPECT_EQ(answer, true);
}

// A read that fails after some rows is an error, not a shorter answer; the file is not harmed,
// and the next read gives every row.
TEST(TLDBStorageTest, ASelectionThatFailsHalfwayAnswersNoRowsAndSaysSo) {
  test::TLLogRecorder recorder;
  TLDBStorage storage(kSchema, 1, "halfway.sqlite");
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO \"notes\" (\"body\") VALUES (?)", {std::to_string(i)}),
              SQLITE_OK);
  }
  const std::string query = "SELECT * FROM \"notes\" ORDER BY \"id\"";
  // The storage's own connection, so the interrupter can stop the query on it.
  sqlite3* db = test::connectionOf(storage);
  ASSERT_NE(db, nullptr);

  struct Case {
    const char* name;
    std::function<std::pair<TLDBRows, int>()> select;
  };
  const Case cases[] = {
      {"one operation", [&] { return std::pair{storage.executeSelectionQuery(query), -1}; }},
      {"on an opened handle",
       [&] {
         // -1 stands for the one-call form, which reports no result code; the loop skips that
         // check.
         std::pair<TLDBRows, int> answer{{}, SQLITE_OK};
         // The block gets the open handle, and the static form writes its SQLite result code
         // through the pointer.
         storage.executeQueryUsingBlock([&](sqlite3* handle) {
           answer.first = TLDBStorage::executeSelectionQuery(query, handle, {}, &answer.second);
           return SQLITE_OK;
         });
         return answer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Stops this query after 3 rows, as the logged message shows, and only while it is in scope.
      test::TLRowInterrupter interrupter(db, query, 3);
      const auto [rows, result] = c.select();
      ASSERT_TRUE(interrupter.fired());
      EXPECT_TRUE(rows.empty()) << rows.size() << " rows handed out as if they were all";
      if (result != -1) {
        EXPECT_EQ(result, SQLITE_INTERRUPT);
      }
      const auto errors = recorder.messages(TLLogLevelError);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), "Query \"" + query + "\" failed after 3 row(s) with error: 9 - interrupted");
    }
    // Outside the interrupter's scope, the same read returns all 10 rows.
    EXPECT_EQ(c.select().first.size(), 10u);
  }
}

// Each pragma the connection is opened with is named when it fails. The authorizer, set on every
// new connection, refuses one of them as a read-only policy would.
int refuseSynchronous(void*, int action, const char* name, const char*, const char*, const char*) {
  return action == SQLITE_PRAGMA && name != nullptr && std::string(name) == "synchronous" ? SQLITE_DENY : SQLITE_OK;
}
// Auto-extension entry point: it runs for each connection opened while registered and installs the
// authorizer there.
int installRefusal(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_set_authorizer(db, refuseSynchronous, nullptr);
}

TEST(TLDBStorageTest, AConnectionPragmaThatFailsIsNamedInTheLog) {
  test::TLLogRecorder recorder;
  using Entry = void (*)();
  // sqlite3_auto_extension takes a pointer to a function of no arguments, hence the cast. The
  // entry is cancelled right after configuration, so later connections are not refused.
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Entry>(installRefusal)), SQLITE_OK);
  TLDBStorage refused(kSchema, 1, "pragma.sqlite");
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(installRefusal));

  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "Query \"PRAGMA synchronous = NORMAL\" failed with error: 23 - not authorized");
  EXPECT_EQ(refused.executeNonSelectionQuery("INSERT INTO \"tags\" VALUES (?)", {"later"}), SQLITE_OK);
}

}  // namespace
