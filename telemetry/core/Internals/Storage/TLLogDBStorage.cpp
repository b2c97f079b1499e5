/*
 * Keeps telemetry logs in one SQLite table. Each log is archived with the keyed archiver and
 * stored as Base64 text, together with its group id, priority and timestamp; common-schema logs
 * also get an encrypted target token and its target key. saveLog writes a save at once, while
 * saveLogWhenReady holds saves as long as announced ones are still expected, and
 * commitWaitingSaves then writes them together in shared transactions. When the file is full, the
 * lowest-priority, oldest rows that rank no higher than the new one are evicted. Loading hands out
 * a group's unsent logs under a fresh batch id, and their row ids stay in batches_, left out of
 * later loads and counts until that batch is deleted.
 */
#include "telemetry/core/Internals/Storage/TLLogDBStorage.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/String.h"
#include "platform/foundation/UUID.h"
#include "telemetry/core/Internals/Model/TLAbstractLog.h"
#include "telemetry/core/Internals/Model/TLCommonSchemaLog.h"
#include "telemetry/core/Internals/Util/TLUtility+StringFormatting.h"
#include "telemetry/core/TLArchivableClasses.h"
#include "telemetry/core/TLLogger.h"

namespace {

// Column names of the logs table, shared by the schema, the SQL text built below and the
// column-index lookup in the constructor.
constexpr const char* kId = "id";
constexpr const char* kGroupId = "groupId";
constexpr const char* kLog = "log";
constexpr const char* kTargetToken = "targetToken";
constexpr const char* kTargetKey = "targetKey";
constexpr const char* kPriority = "priority";
constexpr const char* kTimestamp = "timestamp";

// Milliseconds since 1970, truncated toward zero; dates beyond 64 bits are clamped.
std::int64_t millisecondsSince1970(const foundation::Date& date) {
  // Converting a double outside the int64 range to an integer is undefined behaviour, so NaN and
  // values near the limits are settled before the cast. For example, 1.7e9 seconds becomes 1.7e12
  // milliseconds.
  const double milliseconds = date.timeIntervalSince1970() * 1000;
  if (std::isnan(milliseconds)) return 0;
  // 9.2e18 lies just under the int64 maximum (about 9.223e18), so a value that passes both checks
  // is always castable.
  if (milliseconds >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (milliseconds <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

// Runs work(i) for every i below `count` and returns once all have run: on this thread alone for
// a few items, else with workers of the global queue taking items too. This thread takes items
// until none is left and then waits only for workers still busy with one, so the work ends even
// when no worker ever starts; a worker that starts late finds nothing left and never touches
// `work`.
//
// A child forked from a process with threads has the pool's state without its threads (and its
// locks and condition variables as they stood): there the work is done inline.
std::atomic<bool> gForkedChild{false};
// Runs once at static initialisation. A nonzero result means the child handler was never
// registered, and then the pool is never used, since a fork could not be detected.
const int gForkHandlerResult = pthread_atfork(nullptr, nullptr, [] { gForkedChild = true; });

void forEachConcurrently(std::size_t count, const std::function<void(std::size_t)>& work) {
  // The worker count is min(3, count / 16, hardware threads). With 40 items that is min(3, 2,
  // cores), so at most 2 workers help this thread; under 16 items it is 0 and everything runs
  // inline. A hardware_concurrency() of 0 also gives 0 workers.
  constexpr std::size_t kItemsPerWorker = 16;
  constexpr std::size_t kMaximumWorkers = 3;
  const bool poolUsable = !gForkedChild && gForkHandlerResult == 0;
  const std::size_t workers =
      poolUsable ? std::min({kMaximumWorkers, count / kItemsPerWorker,
                             static_cast<std::size_t>(std::thread::hardware_concurrency())})
                 : 0;
  // The state lives behind a shared_ptr that each task copies, so a worker that starts after this
  // function has returned still finds a live mutex and counter. It only dereferences `work` after
  // drawing an index below count, and none is left by then.
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* work = nullptr;
    std::mutex mutex;
    std::condition_variable idle;
    int busy = 0;
  };
  const auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->work = &work;
  for (std::size_t w = 0; w < workers; ++w) {
    dispatch::globalQueue()->async([shared] {
      {
        // busy goes up under the lock before the worker draws an index, so the wait below either
        // sees this worker or returns before it could take any item.
        std::lock_guard lock(shared->mutex);
        ++shared->busy;
      }
      // The atomic post-increment hands each index to exactly one thread; once next passes count,
      // every further draw fails too.
      for (std::size_t i = shared->next++; i < shared->count; i = shared->next++) (*shared->work)(i);
      std::lock_guard lock(shared->mutex);
      if (--shared->busy == 0) shared->idle.notify_all();
    });
  }
  // This thread drains the same counter, so all items get done even if no queued worker ever runs.
  for (std::size_t i = shared->next++; i < count; i = shared->next++) work(i);
  std::unique_lock lock(shared->mutex);
  shared->idle.wait(lock, [&] { return shared->busy == 0; });
}

// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count) {
  // For example, 3 gives "?, ?, ?", one placeholder per value bound later in the same order.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::string valueText(const foundation::Value& value) {
  // Text for log messages only: string cells as they are, anything else through its integer value.
  return value.isString() ? value.stringValue() : std::to_string(value.intValue());
}

std::string joinedIds(const std::vector<std::int64_t>& ids) {
  std::string text;
  // The separator is "','", so inside a format's surrounding quotes ids 1, 2, 3 print as
  // '1','2','3'.
  for (const std::int64_t id : ids) text += (text.empty() ? "" : "','") + std::to_string(id);
  return text;
}

// The log of a stored text; nothing, with the reason in *reason, when it no longer unarchives.
std::shared_ptr<TLLog> unarchiveLog(std::string_view text, std::string* reason) {
  // IgnoreUnknownCharacters lets line breaks or other stray characters in the stored text pass
  // instead of failing the decode.
  const auto data = foundation::dataFromBase64(text, foundation::Base64DecodingOptions::IgnoreUnknownCharacters);
  if (!data) {
    *reason = "The stored text is not Base64.";
    return nullptr;
  }
  // Asking for a log, rather than for anything, makes the unarchiver check the root's class
  // before it builds a single value: a damaged row holding some other archive fails at once.
  foundation::Error error;
  const auto log = foundation::KeyedUnarchiver::unarchivedObjectOfClass<TLAbstractLog>(*data, &error);
  if (!log) {
    *reason = error.domain().empty() ? "The log deserialized to NULL." : error.localizedDescription();
    const foundation::Value debug = error.userInfo().get(foundation::kDebugDescriptionErrorKey);
    if (debug.isString()) *reason += " " + debug.stringValue();
  }
  return log;
}

}  // namespace

const TLDBSchema& TLLogDBStorage::logsSchema() {
  // id is AUTOINCREMENT, so ids keep growing in insertion order; loading and eviction rely on this
  // to order logs by age.
  static const TLDBSchema schema = {{kTLLogsTableName,
                                     {{kId, {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}},
                                      {kGroupId, {"TEXT", "NOT NULL"}},
                                      {kLog, {"TEXT", "NOT NULL"}},
                                      {kTargetToken, {"TEXT"}},
                                      {kTargetKey, {"TEXT"}},
                                      {kPriority, {"INTEGER"}},
                                      {kTimestamp, {"INTEGER"}}}}};
  return schema;
}

TLLogDBStorage::TLLogDBStorage() {
  // The archivable classes are registered before the store is configured, and so before any log is
  // archived or unarchived.
  TLRegisterArchivableClasses();
  configure(logsSchema(), kTLLogsDatabaseVersion, kTLLogsDatabaseFilename);
  // A copy: the indexes that at() looks into are a temporary, gone at the end of the line.
  const auto columns = columnsIndexes(logsSchema()).at(kTLLogsTableName);
  // The cached positions let rows from SELECT * be read by index, both in logsWithCondition and by
  // the callers of its rows.
  idColumnIndex_ = columns.at(kId);
  groupIdColumnIndex_ = columns.at(kGroupId);
  logColumnIndex_ = columns.at(kLog);
  targetTokenColumnIndex_ = columns.at(kTargetToken);
}

// ---- Schema ----------------------------------------------------------------------------------

void TLLogDBStorage::customizeDatabase(sqlite3* db) {
  // Builds both indexes that migrateDatabase also adds for older files.
  createPriorityIndex(db);
  createGroupPriorityIndex(db);
}

void TLLogDBStorage::createPriorityIndex(sqlite3* db) {
  // The priority index serves the eviction query, which filters and orders by priority.
  executeNonSelectionQuery(foundation::stringWithFormat("CREATE INDEX \"ix_%@_%@\" ON \"%@\" (\"%@\")", kTLLogsTableName,
                                                        kPriority, kTLLogsTableName, kPriority),
                           db);
}

void TLLogDBStorage::createGroupPriorityIndex(sqlite3* db) {
  // (groupId, priority DESC, id) matches the load query, which has WHERE groupId = ? and ORDER BY
  // priority DESC, id ASC.
  executeNonSelectionQuery(
      foundation::stringWithFormat("CREATE INDEX \"ix_%@_%@_%@_%@\" ON \"%@\" (\"%@\", \"%@\" DESC, \"%@\")",
                                   kTLLogsTableName, kGroupId, kPriority, kId, kTLLogsTableName, kGroupId, kPriority, kId),
      db);
}

// Adds each column as "ALTER TABLE ... ADD COLUMN name TYPE" plus an optional DEFAULT clause, on
// the connection passed in.
void TLLogDBStorage::migrateDatabase(sqlite3* db, std::uint32_t fromVersion) {
  const auto addColumn = [db](const char* column, const char* type, const char* defaultClause) {
    executeNonSelectionQuery(foundation::stringWithFormat("ALTER TABLE \"%@\" ADD COLUMN \"%@\" %@%@", kTLLogsTableName,
                                                          column, type, defaultClause),
                             db);
  };
  // Each step falls through to the next: a file at version 0 gains everything.
  switch (fromVersion) {
    case 0:
      addColumn(kTargetToken, "TEXT", "");
      [[fallthrough]];
    case 1:
      addColumn(kTargetKey, "TEXT", "");
      [[fallthrough]];
    case 2:
      // Rows written before this version get priority 1 and, at version 3, timestamp 0. Such rows
      // count as older than any date in countLogsBeforeDate.
      addColumn(kPriority, "INTEGER", " DEFAULT 1");
      createPriorityIndex(db);
      [[fallthrough]];
    // For example, a file at version 3 gains only the timestamp column and the group-priority
    // index. Any version above 4 takes the default case and is left as it is.
    case 3:
      addColumn(kTimestamp, "INTEGER", " DEFAULT 0");
      [[fallthrough]];
    case 4:
      createGroupPriorityIndex(db);
      break;
    default:
      break;
  }
}

// ---- Saving ----------------------------------------------------------------------------------

TLLogDBStorage::~TLLogDBStorage() { commitWaitingSaves(); }

// Returns the Base64 text of the keyed archive, or nothing after logging the error. It reads only
// the log, which is why commitWaitingSaves can call it for several logs at once.
std::optional<std::string> TLLogDBStorage::archivedText(const std::shared_ptr<TLLog>& log) {
  foundation::Error error;
  const auto archive = foundation::KeyedArchiver::archivedDataWithRootObject(log, &error);
  if (!archive) {
    TLLogError(kTLLogTag, "Failed to archive the log for storage: %@", error.localizedDescription());
    return std::nullopt;
  }
  return foundation::base64EncodedString(*archive);
}

TLLogDBStorage::Row TLLogDBStorage::rowForText(const TLLog& log, const std::string& groupId, TLFlags flags,
                                               std::string text) {
  // textLength is kept apart from the text, because the text is moved into the arguments and
  // isTooLarge still needs its size.
  Row row;
  row.textLength = text.size();
  const std::int64_t timestamp = log.timestamp() ? millisecondsSince1970(*log.timestamp()) : 0;
  // The priority is the persistence bits of the flags. Eviction compares it, and loading orders by
  // it descending.
  row.priority = static_cast<std::int64_t>(flags & TLFlagsPersistenceMask);
  if (dynamic_cast<const TLCommonSchemaLog*>(&log)) {
    // A log for several targets is stored once, with one of them.
    const auto tokens = log.transmissionTargetTokens();
    const std::optional<std::string> token =
        tokens && !tokens->empty() ? std::optional<std::string>(*tokens->begin()) : std::nullopt;
    // If encryption fails, the token cell gets NULL, but the target key is still derived from the
    // plain token and stored.
    std::optional<std::string> encrypted = token ? targetTokenEncrypter_.encryptString(*token) : std::nullopt;
    if (token && !encrypted) TLLogError(kTLLogTag, "Failed to encrypt the target token; storing the log without it.");
    const std::optional<std::string> key = TLUtility::targetKeyFromTargetToken(token);
    row.insert = foundation::stringWithFormat(
        "INSERT INTO \"%@\" (\"%@\", \"%@\", \"%@\", \"%@\", \"%@\", \"%@\") VALUES (?, ?, ?, ?, ?, ?)", kTLLogsTableName,
        kGroupId, kLog, kTargetToken, kTargetKey, kPriority, kTimestamp);
    // The arguments bind in the order of the column list above; absent values bind as NULL.
    row.arguments = {groupId, std::move(text), encrypted ? foundation::Value(*encrypted) : foundation::Value(),
                     key ? foundation::Value(*key) : foundation::Value(), row.priority, timestamp};
  } else {
    // Other logs leave the token and key columns NULL, and loading treats NULL keys as never
    // excluded.
    row.insert = foundation::stringWithFormat("INSERT INTO \"%@\" (\"%@\", \"%@\", \"%@\", \"%@\") VALUES (?, ?, ?, ?)",
                                              kTLLogsTableName, kGroupId, kLog, kPriority, kTimestamp);
    row.arguments = {groupId, std::move(text), row.priority, timestamp};
  }
  return row;
}

bool TLLogDBStorage::saveLog(const std::shared_ptr<TLLog>& log, const std::string& groupId, TLFlags flags) {
  // Held saves are written first, so this log gets a higher id than saves already waiting.
  commitWaitingSaves();
  if (!log) return false;
  std::optional<std::string> text = archivedText(log);
  if (!text) return false;
  const Row row = rowForText(*log, groupId, flags, std::move(*text));
  // Returns true only when the insert, with eviction if needed, reports SQLITE_OK. A null log or a
  // failed archive returns false without touching the file.
  return executeQueryUsingBlock([&](sqlite3* db) { return insertEvictingWhenFull(db, row); }) == SQLITE_OK;
}

// Each announced save tells saveLogWhenReady to keep holding, because another save is coming.
void TLLogDBStorage::announceSave() { ++announcedSaves_; }

void TLLogDBStorage::takeAnnouncement() {
  // Lowers the count by one but never below zero. On a failed compare-exchange, count is reloaded
  // with the current value and the loop checks it again.
  std::int64_t count = announcedSaves_.load();
  while (count > 0 && !announcedSaves_.compare_exchange_weak(count, count - 1)) {
  }
}

void TLLogDBStorage::withdrawSave() {
  // An announced save that will not come is dropped, and the held saves are written, since they
  // might otherwise wait for it.
  takeAnnouncement();
  commitWaitingSaves();
}

bool TLLogDBStorage::saveLogWhenReady(const std::shared_ptr<TLLog>& log, const std::string& groupId, TLFlags flags,
                                      const SaveCompletion& completion) {
  // Trace with three announcements and three calls: the first call leaves 2 announced, is held and
  // returns true; the second leaves 1, is held and returns false; the third reaches 0 and writes
  // all three, returning false.
  takeAnnouncement();
  const auto now = std::chrono::steady_clock::now();
  const bool first = waitingSaves_.empty();
  if (first) firstWaitingSaveAt_ = now;
  waitingSaves_.push_back({log, groupId, flags, completion});
  // The age of the oldest held save is checked only when a new save arrives; nothing here writes
  // held saves merely because time has passed.
  const bool overdue = now - firstWaitingSaveAt_ >= maximumWaitingTime_;
  // When the held saves are written here, every completion, this save's included, has already run
  // by the time false is returned.
  if (announcedSaves_.load() <= 0 || waitingSaves_.size() >= kMaximumWaitingSaves || overdue) {
    commitWaitingSaves();
    return false;
  }
  // True only when this save started a new held set that is still waiting.
  return first;
}

void TLLogDBStorage::commitWaitingSaves() {
  if (waitingSaves_.empty()) return;
  // Completions may use the store again: the held saves are taken out first.
  const std::vector<WaitingSave> saves = std::exchange(waitingSaves_, {});
  // Archiving is most of a save's cost and needs nothing but the log: the logs of a group are
  // archived side by side while this queue waits, then inserted in order.
  std::vector<std::optional<std::string>> texts(saves.size());
  forEachConcurrently(saves.size(), [&](std::size_t i) {
    if (saves[i].log) texts[i] = archivedText(saves[i].log);
  });
  // Saves whose log is null or fails to archive get no row. saveOfRow maps each row back to its
  // save, so those saves report false.
  std::vector<Row> rows;
  std::vector<std::size_t> saveOfRow;
  for (std::size_t i = 0; i < saves.size(); ++i) {
    if (!texts[i]) continue;
    rows.push_back(rowForText(*saves[i].log, saves[i].groupId, saves[i].flags, std::move(*texts[i])));
    saveOfRow.push_back(i);
  }
  std::vector<bool> rowStored(rows.size(), false);
  const int result =
      rows.empty() ? SQLITE_OK : executeQueryUsingBlock([&](sqlite3* db) { return insertTogether(db, rows, rowStored); });
  std::vector<bool> stored(saves.size(), false);
  // A file found corrupt is deleted: nothing written in this operation is kept.
  if (result != SQLITE_CORRUPT && result != SQLITE_NOTADB) {
    for (std::size_t r = 0; r < rows.size(); ++r) stored[saveOfRow[r]] = rowStored[r];
  }
  // Completions run in the order the saves were held.
  for (std::size_t i = 0; i < saves.size(); ++i) {
    if (saves[i].completion) saves[i].completion(stored[i]);
  }
}

// Rows are written in shared transactions without eviction. When a row finds the file full, the
// rows before it are redone in their own transaction, and the full row is saved alone with
// eviction. For example, with five rows and FULL at the third: roll back, redo rows one and two,
// evict for the third, then start a new transaction for the fourth and fifth.
int TLLogDBStorage::insertTogether(sqlite3* db, const std::vector<Row>& saves, std::vector<bool>& stored) {
  const auto isCorrupt = [](int result) { return result == SQLITE_CORRUPT || result == SQLITE_NOTADB; };
  std::size_t next = 0;
  // A single remaining row gains nothing from a transaction and goes to the one-by-one loop below.
  while (saves.size() - next > 1) {
    // BEGIN IMMEDIATE takes the write lock at once. If it cannot start, every remaining row goes
    // one by one.
    if (execute("BEGIN IMMEDIATE") != SQLITE_OK) break;
    const std::size_t first = next;
    int result = SQLITE_OK;
    for (; next < saves.size(); ++next) {
      result = insertIfRoom(saves[next]);
      // Three results stop the batch: FULL, corruption, or autocommit becoming true, which means
      // SQLite has already ended the transaction. Any other failed row, such as one isTooLarge
      // refused, is marked unstored and the batch goes on.
      if (result == SQLITE_FULL || isCorrupt(result) || sqlite3_get_autocommit(db)) break;
      stored[next] = result == SQLITE_OK;
    }
    if (next == saves.size()) {
      // If COMMIT fails, the batch is written again one by one from its first row, and those calls
      // reset the stored flags set above.
      if (execute("COMMIT") == SQLITE_OK) return SQLITE_OK;
      next = first;
      break;
    }
    // A full file ends the transaction: SQLite rolls all of it back when a one-row insert finds
    // no room. The rows before fit without evicting and go in again; the one that did not fit is
    // saved alone, evicting as a single save does.
    if (!sqlite3_get_autocommit(db)) execute("ROLLBACK");
    if (isCorrupt(result)) return result;
    // Any stop other than FULL, or a failed redo, sends the batch one by one from its first row.
    if (result != SQLITE_FULL || !reinsert(db, saves, first, next, stored)) {
      next = first;
      break;
    }
    result = insertEvictingWhenFull(db, saves[next]);
    if (isCorrupt(result)) return result;
    // stored[next++] records the evicting insert and moves past that row before the loop checks
    // how many remain.
    stored[next++] = result == SQLITE_OK;
  }
  // What is left goes one by one, each in its own transaction.
  for (; next < saves.size(); ++next) {
    const int result = insertEvictingWhenFull(db, saves[next]);
    if (isCorrupt(result)) return result;
    stored[next] = result == SQLITE_OK;
  }
  return SQLITE_OK;
}

bool TLLogDBStorage::reinsert(sqlite3* db, const std::vector<Row>& saves, std::size_t first, std::size_t end,
                              std::vector<bool>& stored) {
  // An empty range needs no redo and counts as success, so the full row can go next.
  if (first == end) return true;
  if (execute("BEGIN IMMEDIATE") != SQLITE_OK) return false;
  for (std::size_t i = first; i < end; ++i) {
    const int result = insertIfRoom(saves[i]);
    // Any stop here fails the whole redo, and insertTogether then writes these rows one by one
    // with eviction.
    if (result == SQLITE_FULL || result == SQLITE_CORRUPT || result == SQLITE_NOTADB || sqlite3_get_autocommit(db)) {
      if (!sqlite3_get_autocommit(db)) execute("ROLLBACK");
      return false;
    }
    stored[i] = result == SQLITE_OK;
  }
  if (execute("COMMIT") == SQLITE_OK) return true;
  if (!sqlite3_get_autocommit(db)) execute("ROLLBACK");
  return false;
}

int TLLogDBStorage::insertIfRoom(const Row& row) {
  // Refusing here, rather than trying the insert, avoids a FULL result that would end the shared
  // transaction. SQLITE_ERROR only marks this row as unstored.
  if (isTooLarge(row)) return SQLITE_ERROR;
  return execute(row.insert, row.arguments);
}

bool TLLogDBStorage::isTooLarge(const Row& row) {
  // The limit is the whole file size allowed. For example, 1024 pages of 4096 bytes give 4194304,
  // and a Base64 text of that length or more is refused before any eviction.
  const std::int64_t limit = maxPageCount() * pageSize();
  if (static_cast<std::int64_t>(row.textLength) < limit) return false;
  TLLogError(kTLLogTag, "Log is too large (%tu bytes) to store in database. Current maximum database size is %tu bytes.",
             row.textLength, limit);
  return true;
}

// Runs on the connection already open inside executeQueryUsingBlock. The deletions therefore use
// the overload that takes db, not the one that opens another block.
int TLLogDBStorage::insertEvictingWhenFull(sqlite3* db, const Row& row) {
  if (isTooLarge(row)) return SQLITE_ERROR;
  int result = execute(row.insert, row.arguments);
  if (result == SQLITE_FULL) {
    int selected = SQLITE_OK;
    // Candidates have a priority no higher than the new row's, lowest priority first, then oldest
    // id. For example, for a new row of priority 2 with rows (id 5, p1), (id 3, p2) and (id 9,
    // p3), id 5 goes first, then id 3, and id 9 is never evicted.
    const TLDBRows candidates = select(
        foundation::stringWithFormat("SELECT \"%@\" FROM \"%@\" WHERE \"%@\" <= ? ORDER BY \"%@\" ASC, \"%@\" ASC", kId,
                                     kTLLogsTableName, kPriority, kPriority, kId),
        {row.priority}, &selected);
    // Without the candidates nothing can be evicted: the save fails with the read's error.
    if (selected != SQLITE_OK) return selected;
    std::size_t deleted = 0;
    // Rows are deleted one at a time, and the insert is retried after each, so only as many rows
    // go as are needed for the new one to fit.
    for (const TLDBRow& candidate : candidates) {
      const foundation::Value& id = candidate.front();
      const int deletion = deleteLogsFromDBWithColumnValues({id}, kId, db);
      if (deletion != SQLITE_OK) {
        result = deletion;
        break;
      }
      ++deleted;
      TLLogDebug(kTLLogTag, "Deleted a log with id %@ to store a new log.", valueText(id));
      result = execute(row.insert, row.arguments);
      if (result != SQLITE_FULL) break;
    }
    if (deleted > 0) {
      TLLogDebug(kTLLogTag, "Log storage was over capacity, %ld oldest log(s) with equal or lower priority deleted.",
                 deleted);
    }
    // This also fires when there were no candidates at all, because then deleted and size are both
    // 0.
    if (result == SQLITE_FULL && deleted == candidates.size()) {
      TLLogError(kTLLogTag, "Storage is full and no logs with equal or lower priority exist; discarding the log.");
    }
  }
  if (result == SQLITE_OK) {
    TLLogVerbose(kTLLogTag, "Log is stored with id: '%ld'", static_cast<std::int64_t>(sqlite3_last_insert_rowid(db)));
  }
  return result;
}

// ---- Loading ---------------------------------------------------------------------------------

bool TLLogDBStorage::loadLogsWithGroupId(const std::string& groupId, std::uint64_t limit,
                                         const std::optional<std::vector<std::string>>& excludedTargetKeys,
                                         const std::optional<foundation::Date>& afterDate,
                                         const std::optional<foundation::Date>& beforeDate,
                                         const LoadCompletion& completionHandler) {
  commitWaitingSaves();
  // Starts from the group's rows that no handed-out batch holds, so each log is in at most one
  // batch at a time.
  auto [condition, arguments] = unsentLogsCondition(groupId);
  if (excludedTargetKeys && !excludedTargetKeys->empty()) {
    // NOT IN alone would also hold back every log without a key (NULL is never "not in" a list).
    condition += foundation::stringWithFormat(" AND (\"%@\" IS NULL OR \"%@\" NOT IN (%@))", kTargetKey, kTargetKey,
                                              placeholders(excludedTargetKeys->size()));
    arguments.insert(arguments.end(), excludedTargetKeys->begin(), excludedTargetKeys->end());
  }
  // The after date is inclusive and the before date exclusive, so adjacent windows never share a
  // log.
  if (afterDate) {
    condition += foundation::stringWithFormat(" AND \"%@\" >= ?", kTimestamp);
    arguments.emplace_back(static_cast<long long>(millisecondsSince1970(*afterDate)));
  }
  if (beforeDate) {
    condition += foundation::stringWithFormat(" AND \"%@\" < ?", kTimestamp);
    arguments.emplace_back(static_cast<long long>(millisecondsSince1970(*beforeDate)));
  }
  // One row beyond the limit tells whether more wait; a negative LIMIT is none at all.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // For example, a limit of 50 asks for 51 rows; if 51 come back, more logs wait and the list is
  // cut to 50. A limit of 0 asks for one row, so it can report more logs without handing out any.
  const long long rowLimit = limit >= kMaxLimit ? -1 : static_cast<long long>(limit + 1);
  condition += foundation::stringWithFormat(" ORDER BY \"%@\" DESC, \"%@\" ASC LIMIT ?", kPriority, kId);
  arguments.emplace_back(rowLimit);

  int readResult = SQLITE_OK;
  TLDBRows rows = logsWithCondition(condition, arguments, &readResult);
  // Rows whose text fails to unarchive never cause this: logsWithCondition drops them and reports
  // SQLITE_OK.
  if (readResult != SQLITE_OK) {
    // Part of a batch is not a batch: its logs stay stored, to be loaded whole the next time.
    TLLogError(kTLLogTag, "Could not read the logs of group %@ (error %d); no batch is handed out.", groupId,
               readResult);
    if (completionHandler) completionHandler({}, std::nullopt);
    return false;
  }
  const bool moreLogsAvailable = rows.size() > limit;
  if (moreLogsAvailable) rows.resize(limit);

  std::vector<std::int64_t> ids;
  std::vector<std::shared_ptr<TLLog>> logs;
  for (const TLDBRow& row : rows) {
    ids.push_back(row[idColumnIndex_].intValue());
    // logsWithCondition has already replaced the text in the log column with the unarchived
    // object.
    logs.push_back(row[logColumnIndex_].objectAs<TLLog>());
  }
  std::optional<std::string> batchId;
  // No rows means no batch id: the completion gets an empty list and nothing, and batches_ is left
  // unchanged.
  if (!ids.empty()) {
    batchId = foundation::UUID().UUIDString();
    TLLogVerbose(kTLLogTag, "Load log(s) with id(s) '%@' as batch Id:%@", joinedIds(ids), *batchId);
    // The ids are kept under (group, batch id). unsentLogsCondition excludes them from later loads
    // and counts until deleteLogsWithBatchId removes them.
    batches_[{groupId, *batchId}] = std::move(ids);
  }
  if (completionHandler) completionHandler(logs, batchId);
  return moreLogsAvailable;
}

// Reads every matching row, unarchives the log texts side by side and returns the rows with the
// log objects in place. Rows that fail to unarchive are left out and deleted from the file.
TLDBRows TLLogDBStorage::logsWithCondition(std::string_view condition, const TLDBArguments& arguments, int* code) {
  commitWaitingSaves();
  std::string query = foundation::stringWithFormat("SELECT * FROM \"%@\"", kTLLogsTableName);
  // The condition is spliced in after WHERE, ORDER BY and LIMIT included. Its placeholders bind to
  // arguments in order.
  if (!condition.empty()) query += " WHERE " + std::string(condition);
  TLDBRows rows;
  std::vector<std::optional<std::string>> texts;
  const auto logColumn = static_cast<int>(logColumnIndex_);
  const int selected = executeQueryUsingBlock([&](sqlite3*) {
    return selectEach(query, arguments, [&](sqlite3_stmt* statement) {
      TLDBRow row = TLDBConnection::readRow(statement, logColumn);
      // Rows too short to hold the id, log and token columns are skipped, so the indexing below
      // never runs past a row's end.
      if (row.size() <= std::max({idColumnIndex_, logColumnIndex_, targetTokenColumnIndex_})) return;
      // The text is taken first and its byte count after, so the count describes that text. A NULL
      // cell gives a null pointer and is kept as nothing.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, logColumn));
      texts.push_back(text ? std::optional<std::string>(std::in_place, text,
                                                        static_cast<std::size_t>(sqlite3_column_bytes(statement, logColumn)))
                           : std::nullopt);
      rows.push_back(std::move(row));
    });
  });
  // code is optional; callers that pass nothing learn of a failed read only from the empty result.
  if (code) *code = selected;
  if (selected != SQLITE_OK) return {};
  // Unarchiving is most of a load's cost and needs nothing but the text: the rows are decoded
  // side by side, then handled in order.
  std::vector<std::shared_ptr<TLLog>> logs(rows.size());
  std::vector<std::string> reasons(rows.size());
  forEachConcurrently(rows.size(), [&](std::size_t i) {
    if (texts[i]) {
      logs[i] = unarchiveLog(*texts[i], &reasons[i]);
    } else {
      reasons[i] = "The stored text is not Base64.";
    }
  });
  TLDBRows result;
  result.reserve(rows.size());
  std::vector<std::int64_t> undecodable;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    TLDBRow& row = rows[i];
    const foundation::Value& id = row[idColumnIndex_];
    if (!logs[i]) {
      TLLogError(kTLLogTag, "Deserialization failed for log with Id %@: %@", valueText(id), reasons[i]);
      undecodable.push_back(id.intValue());
      continue;
    }
    // The decrypted token goes back onto the log before the object replaces the text cell.
    restoreTargetToken(*logs[i], row[targetTokenColumnIndex_], id);
    row[logColumnIndex_] = foundation::Value(std::static_pointer_cast<foundation::Object>(logs[i]));
    result.push_back(std::move(row));
  }
  // Undecodable rows are deleted after the loop so they are never read again. Each deletion is its
  // own call.
  for (const std::int64_t id : undecodable) deleteLogFromDBWithId(id);
  return result;
}

void TLLogDBStorage::restoreTargetToken(TLLog& log, const foundation::Value& tokenCell, const foundation::Value& id) {
  // A non-string cell, such as NULL, means the log was stored without a token.
  if (!tokenCell.isString()) return;
  if (tokenCell.stringValue().empty()) {
    TLLogError(kTLLogTag, "Unexpected empty target token for log with Id %@.", valueText(id));
  } else if (const auto token = targetTokenEncrypter_.decryptString(tokenCell.stringValue())) {
    log.addTransmissionTargetToken(*token);
  } else {
    TLLogError(kTLLogTag, "Failed to decrypt the target token for log with Id %@.", valueText(id));
  }
}

// Returns every log of the group, including logs already handed out in batches, because
// unsentLogsCondition is not applied here.
std::vector<std::shared_ptr<TLLog>> TLLogDBStorage::logsFromDBWithGroupId(const std::string& groupId) {
  std::vector<std::shared_ptr<TLLog>> logs;
  for (const TLDBRow& row : logsWithCondition(foundation::stringWithFormat("\"%@\" = ?", kGroupId), {groupId})) {
    logs.push_back(row[logColumnIndex_].objectAs<TLLog>());
  }
  return logs;
}

// ---- Deleting and counting -------------------------------------------------------------------

void TLLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
  commitWaitingSaves();
  // An unknown batch, or one already deleted, changes nothing.
  const auto batch = batches_.find({groupId, batchId});
  if (batch == batches_.end() || batch->second.empty()) return;
  foundation::Array ids;
  for (const std::int64_t id : batch->second) ids.emplace_back(static_cast<long long>(id));
  // The batch is forgotten here whatever the deletion returned.
  deleteLogsFromDBWithColumnValues(ids, kId);
  batches_.erase(batch);
}

std::vector<std::shared_ptr<TLLog>> TLLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
  // The logs are read before the rows are deleted, so the caller gets what was removed.
  std::vector<std::shared_ptr<TLLog>> logs = logsFromDBWithGroupId(groupId);
  // Only rows whose group id matches exactly are deleted here.
  deleteLogsFromDBWithColumnValue(groupId, kGroupId);
  // The group's companion units (their ids continue with "/") are wiped with it; other groups
  // whose ids merely begin alike keep their batches.
  const std::string companionPrefix = groupId + "/";
  // For example, for group "A" the batches of "A" and "A/x" are forgotten, while those of "AB"
  // stay.
  std::erase_if(batches_, [&](const auto& entry) {
    const std::string& batchGroup = entry.first.first;
    return batchGroup == groupId || batchGroup.starts_with(companionPrefix);
  });
  return logs;
}

bool TLLogDBStorage::deleteLogFromDBWithId(std::int64_t logId) {
  return deleteLogsFromDBWithColumnValue(static_cast<long long>(logId), kId);
}

bool TLLogDBStorage::deleteLogsFromDBWithColumnValue(const foundation::Value& value, const std::string& columnName) {
  return deleteLogsFromDBWithColumnValues({value}, columnName);
}

bool TLLogDBStorage::deleteLogsFromDBWithColumnValues(const foundation::Array& values, const std::string& columnName) {
  commitWaitingSaves();
  return executeQueryUsingBlock([&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); }) ==
         SQLITE_OK;
}

// Used on a connection that is already open. texts serves only the log message, while the values
// themselves are bound to the placeholders.
int TLLogDBStorage::deleteLogsFromDBWithColumnValues(const foundation::Array& values, const std::string& columnName,
                                                     sqlite3* db) {
  std::string texts;
  for (const foundation::Value& value : values) texts += (texts.empty() ? "" : "','") + valueText(value);
  const std::string description =
      foundation::stringWithFormat("Deletion of log(s) by %@ with value(s) '%@'", columnName, texts);
  // The column name is quoted as an identifier; the values stay bound parameters.
  const std::string query = foundation::stringWithFormat("DELETE FROM \"%@\" WHERE %@ IN (%@)", kTLLogsTableName,
                                                         quotedIdentifier(columnName), placeholders(values.size()));
  const int result = executeNonSelectionQuery(query, db, values);
  if (result == SQLITE_OK) {
    TLLogVerbose(kTLLogTag, "%@ succeeded.", description);
  } else {
    TLLogError(kTLLogTag, "%@ failed.", description);
  }
  return result;
}

std::uint64_t TLLogDBStorage::countLogs() {
  commitWaitingSaves();
  // Counts every row, including logs already handed out in batches.
  return countEntriesForTable(kTLLogsTableName);
}

std::uint64_t TLLogDBStorage::countLogsWithGroupId(const std::string& groupId) {
  commitWaitingSaves();
  // Counts only rows that no handed-out batch of this group holds, the same set that loading draws
  // from.
  const auto [condition, arguments] = unsentLogsCondition(groupId);
  return countEntriesForTable(kTLLogsTableName, condition, arguments);
}

// Callers append clauses and arguments after the ones built here, so the placeholder order must
// match the argument order. For example, batches (g, b1) with ids 4 and 7 and (g, b2) with id 9
// give "groupId" = ? AND "id" NOT IN (?, ?, ?) with the arguments g, 4, 7, 9.
std::pair<std::string, TLDBArguments> TLLogDBStorage::unsentLogsCondition(const std::string& groupId) const {
  std::string condition = foundation::stringWithFormat("\"%@\" = ?", kGroupId);
  TLDBArguments arguments = {groupId};
  std::vector<std::int64_t> pendingIds;
  for (const auto& [key, ids] : batches_) {
    // Batches are matched by exact group id; ids from every batch of the group are gathered.
    if (key.first == groupId) pendingIds.insert(pendingIds.end(), ids.begin(), ids.end());
  }
  if (pendingIds.empty()) return {condition, arguments};
  condition += foundation::stringWithFormat(" AND \"%@\" NOT IN (%@)", kId, placeholders(pendingIds.size()));
  for (const std::int64_t id : pendingIds) arguments.emplace_back(static_cast<long long>(id));
  return {condition, arguments};
}

std::uint64_t TLLogDBStorage::countLogsBeforeDate(const foundation::Date& date) {
  commitWaitingSaves();
  // The comparison is inclusive. Rows with timestamp 0, from logs without a timestamp or from
  // migrated files, count for any date after 1970.
  return countEntriesForTable(kTLLogsTableName, foundation::stringWithFormat("\"%@\" <= ?", kTimestamp),
                              {static_cast<long long>(millisecondsSince1970(date))});
}
