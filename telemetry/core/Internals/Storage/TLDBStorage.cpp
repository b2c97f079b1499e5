/*
 * Keeps one SQLite file in the SDK directory configured and open, and runs every operation through
 * executeQueryUsingBlock. That method gets a connection from openConnection, which reopens the
 * file if the path no longer names it, configures it again through configureOrRecreate and applies
 * the page limit; only then does the block run. The kept-statement calls (execute, select,
 * selectEach) pass their codes to noteResult. Once the outermost operation ends, a corrupt result
 * deletes the file, and the next operation makes a new one. Configuration works on a raw handle
 * through the static helpers: it creates missing tables, compares user_version for the migrate or
 * customize hooks, enables auto-vacuum and writes the version before the connection is kept.
 */
#include "telemetry/core/Internals/Storage/TLDBStorage.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/String.h"
#include "telemetry/core/Internals/Util/TLUtility+File.h"
#include "telemetry/core/TLConstants.h"
#include "telemetry/core/TLLogger.h"

namespace {

// SQLite must learn about URI file names before its first connection, so this runs while the
// program loads; the result waits for the first store to log it.
const int gSQLiteConfigurationResult = TLDBStorage::configureSQLite();

// Finalizes the statement on every return path; sqlite3_finalize accepts a null statement, which a
// failed prepare leaves.
struct StatementFinalizer {
  sqlite3_stmt* statement;
  ~StatementFinalizer() { sqlite3_finalize(statement); }
};

// Chooses the log level by code: SQLITE_OK logs nothing, and corruption is logged without the
// query text.
void logNonSelectionFailure(std::string_view query, int result, const std::string& message) {
  switch (result) {
    case SQLITE_OK:
      return;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      TLLogError(kTLLogTag, "A database file is corrupted: %d - %@", result, message);
      return;
    case SQLITE_FULL:
      // The log store answers a full file by evicting; not an error at this level.
      TLLogDebug(kTLLogTag, "Query failed with error: %d - %@", result, message);
      return;
    default:
      TLLogError(kTLLogTag, "Query \"%@\" failed with error: %d - %@", query, result, message);
      return;
  }
}

// One statement with bound values, stepped to its end, on a handle without kept statements.
int runBoundStatement(std::string_view query, sqlite3* db, const TLDBArguments& arguments, std::string* message) {
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &statement, nullptr);
  // Built right after prepare, even when prepare failed, so the statement is finalized on every
  // path below.
  StatementFinalizer finalizer{statement};
  if (result == SQLITE_OK) result = TLDBConnection::bind(statement, arguments);
  // Steps until SQLITE_DONE; rows a statement yields are ignored, and any other code ends the loop
  // as the result. An INSERT yields SQLITE_DONE on its first step, so the result stays SQLITE_OK.
  while (result == SQLITE_OK) {
    const int step = sqlite3_step(statement);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) result = step;
  }
  // The handle's message is read only on failure, before anything else can replace it.
  if (result != SQLITE_OK) *message = sqlite3_errmsg(db);
  return result;
}

// Both codes mean the file cannot be used as it is and must be deleted and made again.
bool isCorruption(int result) { return result == SQLITE_CORRUPT || result == SQLITE_NOTADB; }

// The separator goes only between words: {"a", "b"} with ", " gives "a, b", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

}  // namespace

// ---- Configuration ---------------------------------------------------------------------------

TLDBStorage::TLDBStorage(const std::optional<TLDBSchema>& schema, std::uint32_t version, const std::string& filename) {
  // Virtual calls made during a base constructor reach this class's own hooks, not a subclass's;
  // the protected constructor plus configure() exists for that case.
  configure(schema, version, filename);
}

TLDBStorage::~TLDBStorage() = default;

void TLDBStorage::configure(const std::optional<TLDBSchema>& schema, std::uint32_t version,
                            const std::string& filename) {
  // One report for the whole process, made by whichever store is configured first.
  static std::once_flag reportOnce;
  std::call_once(reportOnce, [] {
    if (gSQLiteConfigurationResult == SQLITE_OK) {
      TLLogDebug(kTLLogTag, "SQLite global configuration successfully updated.");
    } else {
      TLLogError(kTLLogTag, "Failed to update SQLite global configuration. Error: %@.",
                 sqlite3_errstr(gSQLiteConfigurationResult));
    }
  });
  schema_ = schema;
  version_ = version;
  filename_ = filename;
  // Each configuration starts from the default limit, whatever a previous configuration set.
  maxSizeInBytes_ = kDefaultMaxSizeInBytes;
  // Failure is only logged: connection_ stays null, so openConnection tries again at the next
  // operation.
  if (configureOrRecreate() != SQLITE_OK) TLLogError(kTLLogTag, "Failed to initialize database.");
}

int TLDBStorage::configureOrRecreate() {
  int result = configureDatabaseWithSchema(schema_, version_, filename_);
  // Only one retry: a file still reported corrupt after being made again answers that code.
  if (isCorruption(result)) {
    dropDatabase();
    result = configureDatabaseWithSchema(schema_, version_, filename_);
  }
  return result;
}

int TLDBStorage::configureDatabaseWithSchema(const std::optional<TLDBSchema>& schema, std::uint32_t version,
                                             const std::string& filename) {
  // Closes any kept connection before the file is opened again; zeroing maxPageCount_ makes
  // applyPageLimit set the limit on the new connection.
  connection_.reset();
  maxPageCount_ = 0;
  // Checked before createFileAtPathComponent, which may create the file; it decides between
  // migration and customization below.
  const bool existed = TLUtility::fileExistsForPathComponent(filename);
  dbFileURL_ = TLUtility::createFileAtPathComponent(filename, std::nullopt, false, false);
  if (!dbFileURL_) {
    TLLogError(kTLLogTag, "Failed to open database with result: %d.", SQLITE_CANTOPEN);
    return SQLITE_CANTOPEN;
  }
  int result = SQLITE_OK;
  std::unique_ptr<TLDBConnection> connection = TLDBConnection::open(*dbFileURL_, &result);
  // The open code in result is what configureOrRecreate sees, so a corrupt file here leads to one
  // drop and retry.
  if (!connection) return result;
  sqlite3* db = connection->handle();
  // May read 0 when the query fails; refreshPageSize tries again on the kept connection.
  pageSize_ = getPageSizeInOpenedDatabase(db);
  const std::uint32_t storedVersion = versionInOpenedDatabase(db, &result);
  // A failed version read, SQLITE_NOTADB for example, stops here so the caller can drop the file.
  if (result != SQLITE_OK) return result;
  // Tables are created before the hooks run, so migrateDatabase and customizeDatabase find them.
  if (schema) {
    result = createTablesWithSchema(*schema, db);
    if (result != SQLITE_OK) {
      TLLogError(kTLLogTag, "Failed to create tables with schema with error \"%d\".", result);
      return result;
    }
  }
  if (existed) {
    // A stored version above the requested one is not migrated, and setVersion below then writes
    // the lower requested version: stored 3, requested 2 leaves user_version 2.
    if (storedVersion < version) {
      TLLogInfo(kTLLogTag, "Migrating \"%@\" database from version %lu to %lu.", filename, storedVersion, version);
      migrateDatabase(db, storedVersion);
    }
  } else {
    TLLogInfo(kTLLogTag, "Created \"%@\" database with %lu version.", filename, version);
    customizeDatabase(db);
  }
  // The results of auto-vacuum and setVersion are not checked; neither stops the configuration.
  enableAutoVacuumInOpenedDatabase(db);
  setVersion(version, db);
  // The connection is kept only after every step above; on earlier returns the local pointer
  // closes it.
  connection_ = std::move(connection);
  hadConnection_ = true;
  return SQLITE_OK;
}

// The base hook does nothing; it runs only for a file this store created.
void TLDBStorage::customizeDatabase(sqlite3*) {}

// The base hook does nothing, so a raised version needs a subclass to change any data.
void TLDBStorage::migrateDatabase(sqlite3*, std::uint32_t) {}

void TLDBStorage::refreshPageSize(sqlite3* db) {
  // Reads only while unknown; a size read once is never read again.
  if (pageSize_ <= 0) pageSize_ = getPageSizeInOpenedDatabase(db);
}

// ---- The connection --------------------------------------------------------------------------

TLDBConnection* TLDBStorage::openConnection(int* result) {
  *result = SQLITE_OK;
  // When the connection reports that the path no longer names its file, it is dropped and the file
  // is configured anew below.
  if (connection_ && !connection_->isStillTheFileAtPath()) {
    TLLogWarning(kTLLogTag, "The database file was deleted or replaced; opening it again.");
    connection_.reset();
  }
  if (!connection_) {
    // Ids and anything else learned from the old file mean nothing in the new one.
    if (hadConnection_) databaseFileWillChange();
    *result = configureOrRecreate();
    if (!connection_) {
      // Guards against a null connection ever being answered with SQLITE_OK.
      if (*result == SQLITE_OK) *result = SQLITE_CANTOPEN;
      return nullptr;
    }
  }
  // Runs on every open; it costs one comparison when the limit is already in force.
  const int limitResult = applyPageLimit();
  // A corrupt file found while setting the limit is deleted at once and the block never runs.
  if (isCorruption(limitResult)) {
    *result = limitResult;
    dropDatabase();
    return nullptr;
  }
  // Any other failure is only logged; the connection is still answered, without the limit.
  if (limitResult != SQLITE_OK) {
    TLLogError(kTLLogTag, "Failed to open database with specified maximum size constraint.");
  }
  return connection_.get();
}

int TLDBStorage::applyPageLimit() {
  refreshPageSize(connection_->handle());
  // Without a page size there is no page limit to set; dividing by it would refuse everything.
  if (pageSize_ <= 0) return SQLITE_ERROR;
  // Integer division rounds down: the default 10485760 bytes at 4096-byte pages gives 2560 pages.
  const std::int64_t wanted = maxSizeInBytes_ / pageSize_;
  if (maxPageCount_ == wanted) return SQLITE_OK;
  // SQLite answers the limit it set, which is never below the pages in use.
  int result = SQLITE_OK;
  const TLDBRows rows = select(foundation::stringWithFormat("PRAGMA max_page_count = %ld;", wanted), {}, &result);
  if (result != SQLITE_OK) return result;
  maxPageCount_ = rows.empty() || rows.front().empty() ? 0 : rows.front().front().intValue();
  return SQLITE_OK;
}

void TLDBStorage::noteResult(int result) {
  // Only sets the flag; executeQueryUsingBlock clears it at the start of each outermost operation.
  if (isCorruption(result)) corruptionSeen_ = true;
}

int TLDBStorage::execute(std::string_view query, const TLDBArguments& arguments) {
  // Without a connection the answer is SQLITE_MISUSE, logged through the default branch.
  if (!connection_) return SQLITE_MISUSE;
  std::string message;
  const int result = connection_->run(query, arguments, &message);
  logNonSelectionFailure(query, result, message);
  noteResult(result);
  return result;
}

TLDBRows TLDBStorage::select(std::string_view query, const TLDBArguments& arguments, int* result) {
  TLDBRows rows;
  // Without a connection the selection answers SQLITE_MISUSE with no rows.
  int code = SQLITE_MISUSE;
  int step = SQLITE_DONE;
  if (connection_) code = connection_->select(query, arguments, &rows, &step);
  code = finishSelection(query, code, step, rows.size());
  // Rows read before a failing step are not the whole answer: none are answered.
  if (code != SQLITE_OK) rows.clear();
  if (result) *result = code;
  return rows;
}

int TLDBStorage::selectEach(std::string_view query, const TLDBArguments& arguments,
                            const std::function<void(sqlite3_stmt* statement)>& onRow) {
  int code = SQLITE_MISUSE;
  int step = SQLITE_DONE;
  std::size_t count = 0;
  if (connection_) {
    code = connection_->selectEach(
        query, arguments,
        [&](sqlite3_stmt* statement) {
          // Counts rows only for the failure log in finishSelection.
          ++count;
          onRow(statement);
        },
        &step);
  }
  return finishSelection(query, code, step, count);
}

int TLDBStorage::finishSelection(std::string_view query, int code, int step, std::size_t rowsRead) {
  // Read before logging, so the message matches the code being reported.
  const char* message = connection_ ? sqlite3_errmsg(connection_->handle()) : "no connection";
  if (code != SQLITE_OK) {
    TLLogError(kTLLogTag, "Query \"%@\" failed with error: %d - %@", query, code, message);
  } else if (step != SQLITE_DONE) {
    TLLogError(kTLLogTag, "Query \"%@\" failed after %lu row(s) with error: %d - %@", query, rowsRead, step, message);
    // A step that failed after preparing succeeded replaces SQLITE_OK as the answer.
    code = step;
  }
  noteResult(code);
  return code;
}

// ---- Operations ------------------------------------------------------------------------------

int TLDBStorage::executeQueryUsingBlock(const std::function<int(sqlite3* db)>& block) {
  int result = SQLITE_OK;
  TLDBConnection* connection = openConnection(&result);
  if (!connection) return result;
  // Nested calls from inside a block share one depth counter; only depth 0 resets and acts on the
  // corruption flag.
  const bool outermost = operationDepth_ == 0;
  if (outermost) corruptionSeen_ = false;
  ++operationDepth_;
  result = block(connection->handle());
  --operationDepth_;
  // The block's own code is noted too, since its static helper calls do not pass through
  // noteResult.
  noteResult(result);
  // Only the outermost operation closes the connection: an enclosing block still holds it.
  if (outermost && corruptionSeen_) {
    TLLogError(kTLLogTag, "The database file is corrupted; it is deleted and made again.");
    corruptionSeen_ = false;
    dropDatabase();
    // If the block answered SQLITE_OK but a call inside it met corruption, the answer becomes
    // SQLITE_CORRUPT.
    if (!isCorruption(result)) result = SQLITE_CORRUPT;
  }
  return result;
}

int TLDBStorage::executeNonSelectionQuery(std::string_view query, const TLDBArguments& arguments) {
  // One operation around one execute on the kept connection.
  return executeQueryUsingBlock([&](sqlite3*) { return execute(query, arguments); });
}

TLDBRows TLDBStorage::executeSelectionQuery(std::string_view query, const TLDBArguments& arguments) {
  TLDBRows rows;
  // The block's code is dropped; any failure, including an unopened file, leaves rows empty.
  executeQueryUsingBlock([&](sqlite3*) {
    int result = SQLITE_OK;
    rows = select(query, arguments, &result);
    return result;
  });
  return rows;
}

std::uint64_t TLDBStorage::countEntriesForTable(const std::string& table, std::string_view condition,
                                                const TLDBArguments& arguments) {
  // Only the table name is quoted; the condition goes in as given, with its values bound from
  // arguments.
  std::string query = "SELECT COUNT(*) FROM " + quotedIdentifier(table) + " ";
  if (!condition.empty()) query += "WHERE " + std::string(condition);
  const TLDBRows rows = executeSelectionQuery(query, arguments);
  if (rows.empty() || rows.front().empty()) return 0;
  return rows.front().front().uintValue();
}

bool TLDBStorage::createTable(const std::string& table, const TLDBColumnsSchema& columnsSchema,
                              const std::vector<std::string>& uniqueColumns) {
  const int result = executeQueryUsingBlock([&](sqlite3* db) {
    // An existing table counts as success; its columns are not compared with columnsSchema.
    if (tableExists(table, db)) return SQLITE_OK;
    std::string unique;
    if (!uniqueColumns.empty()) {
      std::vector<std::string> quoted;
      for (const std::string& column : uniqueColumns) quoted.push_back(quotedIdentifier(column));
      // For {"a", "b"} this appends ", UNIQUE(\"a\", \"b\")" after the columns clause.
      unique = ", UNIQUE(" + joined(quoted, ", ") + ")";
    }
    // Runs through the static overload on the block's handle; its code reaches noteResult when the
    // block returns it.
    const int created = executeNonSelectionQuery(
        "CREATE TABLE " + quotedIdentifier(table) + " (" + columnsQueryFromColumnsSchema(columnsSchema) + unique + ");",
        db);
    if (created == SQLITE_OK) {
      TLLogVerbose(kTLLogTag, "Table %@ has been created", table);
    } else {
      TLLogError(kTLLogTag, "Failed to create table %@", table);
    }
    return created;
  });
  return result == SQLITE_OK;
}

bool TLDBStorage::dropTable(const std::string& table) {
  const int result = executeQueryUsingBlock([&](sqlite3* db) {
    // A missing table counts as success, so dropping twice answers true both times.
    if (!tableExists(table, db)) return SQLITE_OK;
    const int dropped = executeNonSelectionQuery("DROP TABLE " + quotedIdentifier(table) + ";", db);
    if (dropped == SQLITE_OK) {
      TLLogVerbose(kTLLogTag, "Table %@ has been deleted", table);
    } else {
      TLLogError(kTLLogTag, "Failed to delete table %@", table);
    }
    return dropped;
  });
  return result == SQLITE_OK;
}

void TLDBStorage::dropDatabase() {
  // The files go only once no connection holds them; the next operation opens a new one.
  connection_.reset();
  // The next connection must have the size limit set again.
  maxPageCount_ = 0;
  if (!dbFileURL_) {
    TLLogError(kTLLogTag, "Failed to delete database.");
    return;
  }
  // A journal or log left beside the deleted file would be played into the new one and corrupt it.
  foundation::FileManager& files = foundation::FileManager::defaultManager();
  // Companion files are removed before the main file; their deletion results are not checked.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string companion = dbFileURL_->path() + suffix;
    if (files.fileExistsAtPath(companion)) TLUtility::deleteFileAtURL(net::URL::fileURLWithPath(companion));
  }
  if (!TLUtility::deleteFileAtURL(dbFileURL_)) {
    TLLogError(kTLLogTag, "Failed to delete database.");
    return;
  }
  TLLogVerbose(kTLLogTag, "Database %@ has been deleted.", dbFileURL_->absoluteString());
}

void TLDBStorage::setMaxStorageSize(std::int64_t sizeInBytes, const std::function<void(bool)>& completionHandler) {
  int openResult = SQLITE_OK;
  TLDBConnection* connection = openConnection(&openResult);
  bool success = false;
  if (connection) {
    sqlite3* db = connection->handle();
    const std::int64_t pageCount = getPageCountInOpenedDatabase(db);
    TLLogDebug(kTLLogTag, "Found %ld pages in the database.", pageCount);
    if (pageSize_ <= 0) {
      TLLogError(kTLLogTag, "Could not change maximum database size to %ld bytes. SQLite error code: %i", sizeInBytes,
                 SQLITE_ERROR);
    } else {
      // Rounds up to whole pages: 10000 bytes at 4096-byte pages gives 2 + 1 = 3 pages, 12288
      // bytes.
      const std::int64_t requestedPages = sizeInBytes / pageSize_ + (sizeInBytes % pageSize_ != 0 ? 1 : 0);
      // A limit below the pages in use is refused, so stored rows are never cut off.
      if (requestedPages < pageCount) {
        TLLogWarning(kTLLogTag,
                     "Cannot change database size to %ld bytes as it would cause a loss of data. Maximum database "
                     "size will not be changed.",
                     sizeInBytes);
      } else if (const int result = setMaxPageCount(requestedPages, db); result != SQLITE_OK) {
        TLLogError(kTLLogTag, "Could not change maximum database size to %ld bytes. SQLite error code: %i", sizeInBytes,
                   result);
      } else {
        // Reads the limit back, because SQLite may hold a different value from the one requested.
        const std::int64_t maxPageCount = getMaxPageCountInOpenedDatabase(db);
        const std::int64_t newSize = maxPageCount * pageSize_;
        maxPageCount_ = maxPageCount;
        if (maxPageCount == requestedPages) {
          if (sizeInBytes == newSize) {
            TLLogInfo(kTLLogTag, "Changed maximum database size to %ld bytes.", sizeInBytes);
          } else {
            TLLogInfo(kTLLogTag, "Changed maximum database size to %ld bytes (next multiple of 4KiB).", newSize);
          }
          maxSizeInBytes_ = newSize;
          success = true;
        } else {
          TLLogError(kTLLogTag,
                     "Could not change maximum database size to %ld bytes, current maximum size is %ld bytes.",
                     sizeInBytes, newSize);
        }
      }
    }
  }
  // A caller waiting for the answer hears it also when the file could not be opened.
  if (completionHandler) completionHandler(success);
}

// ---- Class operations ------------------------------------------------------------------------

sqlite3* TLDBStorage::openDatabaseAtFileURL(const std::optional<net::URL>& url, int* result) {
  sqlite3* db = nullptr;
  // Without a URL SQLite is not called and the answer is SQLITE_CANTOPEN.
  int code = SQLITE_CANTOPEN;
  if (url) {
    // SQLITE_OPEN_URI, together with the process-wide setting, lets SQLite parse the absolute
    // "file:" text.
    code = sqlite3_open_v2(url->absoluteString().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                           nullptr);
  }
  if (code != SQLITE_OK) {
    TLLogError(kTLLogTag, "Failed to open database with result: %d.", code);
    sqlite3_close(db);  // SQLite may hand out a handle even when opening failed
    db = nullptr;
  }
  if (result) *result = code;
  return db;
}

int TLDBStorage::executeNonSelectionQuery(std::string_view query, sqlite3* db, const TLDBArguments& arguments) {
  std::string message;
  int result = SQLITE_OK;
  // sqlite3_exec runs every ";"-separated statement; with arguments, prepare compiles only the
  // first statement.
  if (arguments.empty()) {
    char* error = nullptr;
    // The copy supplies the terminating zero that sqlite3_exec needs and a string_view may lack.
    result = sqlite3_exec(db, std::string(query).c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases SQLite's buffer.
    if (error) message = error;
    sqlite3_free(error);
  } else {
    result = runBoundStatement(query, db, arguments, &message);
  }
  logNonSelectionFailure(query, result, message);
  return result;
}

TLDBRows TLDBStorage::executeSelectionQuery(std::string_view query, sqlite3* db, const TLDBArguments& arguments,
                                            int* result) {
  TLDBRows rows;
  sqlite3_stmt* statement = nullptr;
  // The explicit length lets a string_view without a terminating zero be prepared.
  int code = sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &statement, nullptr);
  StatementFinalizer finalizer{statement};
  if (code == SQLITE_OK) code = TLDBConnection::bind(statement, arguments);
  // Set before stepping; a failing step below overwrites it.
  if (result) *result = code;
  if (code != SQLITE_OK) {
    TLLogError(kTLLogTag, "Query \"%@\" failed with error: %d - %@", query, code, sqlite3_errmsg(db));
    return rows;
  }
  int step = SQLITE_DONE;
  std::size_t rowsRead = 0;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    ++rowsRead;
    TLDBRow row = TLDBConnection::readRow(statement);
    // Empty rows from readRow are skipped but still counted in rowsRead.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (step != SQLITE_DONE) {
    // The rows read so far are not the answer: the caller hears of the error instead.
    TLLogError(kTLLogTag, "Query \"%@\" failed after %lu row(s) with error: %d - %@", query, rowsRead, step,
               sqlite3_errmsg(db));
    rows.clear();
    if (result) *result = step;
  }
  return rows;
}

bool TLDBStorage::tableExists(const std::string& table, sqlite3* db, int* result) {
  const TLDBRows rows = executeSelectionQuery(
      "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", db, {table}, result);
  return !rows.empty() && !rows.front().empty() && rows.front().front().intValue() != 0;
}

std::uint32_t TLDBStorage::versionInOpenedDatabase(sqlite3* db, int* result) {
  const TLDBRows rows = executeSelectionQuery("PRAGMA user_version", db, {}, result);
  if (rows.empty() || rows.front().empty()) return 0;
  // user_version is read as a signed integer and cast to the unsigned version.
  return static_cast<std::uint32_t>(rows.front().front().intValue());
}

int TLDBStorage::setVersion(std::uint32_t version, sqlite3* db) {
  return executeNonSelectionQuery(foundation::stringWithFormat("PRAGMA user_version = %lu", version), db);
}

void TLDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
  // auto_vacuum answers 0 for none, 1 for full and 2 for incremental, so incremental is also
  // switched to FULL; the VACUUM makes the change take effect on an existing file.
  if (querySingleValue("PRAGMA auto_vacuum", db) == 1) return;
  TLLogDebug(kTLLogTag, "Vacuuming database and enabling auto_vacuum");
  executeNonSelectionQuery("PRAGMA auto_vacuum = FULL; VACUUM", db);
}

int TLDBStorage::createTablesWithSchema(const TLDBSchema& schema, sqlite3* db) {
  std::vector<std::string> statements;
  // Tables are checked and created in schema order.
  for (const auto& [table, columns] : schema) {
    int result = SQLITE_OK;
    // tableExists answers false on failure, so result is checked only after it: a SQLITE_NOTADB
    // here reaches configureOrRecreate.
    if (tableExists(table, db, &result)) continue;
    if (result != SQLITE_OK) return result;
    statements.push_back("CREATE TABLE " + quotedIdentifier(table) + " (" + columnsQueryFromColumnsSchema(columns) + ");");
  }
  if (statements.empty()) return SQLITE_OK;
  // No arguments are passed, so sqlite3_exec runs all the CREATE statements in one call.
  return executeNonSelectionQuery(joined(statements, "; "), db);
}

std::string TLDBStorage::columnsQueryFromColumnsSchema(const TLDBColumnsSchema& columnsSchema) {
  std::vector<std::string> columns;
  // {"id", {"INTEGER", "PRIMARY KEY"}} gives "\"id\" INTEGER PRIMARY KEY".
  for (const auto& [name, words] : columnsSchema) columns.push_back(quotedIdentifier(name) + " " + joined(words, " "));
  return joined(columns, ", ");
}

TLDBColumnsIndexes TLDBStorage::columnsIndexes(const TLDBSchema& schema) {
  TLDBColumnsIndexes indexes;
  for (const auto& [table, columns] : schema) {
    auto& positions = indexes[table];
    // Positions follow schema order; a repeated column name keeps its later position.
    for (std::size_t i = 0; i < columns.size(); ++i) positions[columns[i].first] = i;
  }
  return indexes;
}

std::int64_t TLDBStorage::getPageSizeInOpenedDatabase(sqlite3* db) { return querySingleValue("PRAGMA page_size;", db); }

std::int64_t TLDBStorage::getPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA page_count;", db);
}

std::int64_t TLDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db) {
  return querySingleValue("PRAGMA max_page_count;", db);
}

int TLDBStorage::setMaxPageCount(std::int64_t pageCount, sqlite3* db) {
  return executeNonSelectionQuery(foundation::stringWithFormat("PRAGMA max_page_count = %ld;", pageCount), db);
}

std::int64_t TLDBStorage::querySingleValue(std::string_view query, sqlite3* db) {
  const TLDBRows rows = executeSelectionQuery(query, db);
  if (rows.empty() || rows.front().empty()) return 0;
  return rows.front().front().intValue();
}

// Answers SQLITE_MISUSE when called after SQLite has already started.
int TLDBStorage::configureSQLite() { return sqlite3_config(SQLITE_CONFIG_URI, 1); }

std::string TLDBStorage::quotedIdentifier(std::string_view identifier) {
  std::string quoted = "\"";
  for (const char c : identifier) {
    // Each inner double quote is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}
