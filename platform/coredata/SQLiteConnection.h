#pragma once
// SQLiteConnection is the store's thin wrapper over one SQLite database handle: opening, running
// statements with bound Values, and turning SQLite failures into errors (with the system's error
// under them when the file system failed). Not thread-safe: the coordinator's lock serialises its
// use.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace coredata {

class SQLiteConnection;

// One prepared statement. Columns are read as Values by their stored SQLite type.
class SQLiteStatement {
 public:
  SQLiteStatement(SQLiteConnection& connection, sqlite3_stmt* statement);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // Binds parameter `index` (1-based): null, integer, double, text or blob; Booleans as 0/1,
  // dates as seconds since the reference date. Other Values bind as null. A text or blob is held
  // (shared, not copied) until reset(), and SQLite reads it where it lies.
  void bind(int index, const foundation::Value& value);
  void bindInt(int index, std::int64_t value);
  // Steps once: true when a row is ready, false when done. False with `*error` on failure.
  bool step(foundation::Error* error, bool* failed);
  // Runs to completion; false with `*error` on failure.
  bool run(foundation::Error* error);
  // Lets go of the bindings and what they held, ready to bind and run again.
  void reset();

  bool isNull(int column) const;
  std::int64_t intColumn(int column) const;
  double doubleColumn(int column) const;
  std::string textColumn(int column) const;
  foundation::Data blobColumn(int column) const;
  // The column as a Value by its SQLite type (integer, real, text, blob or null).
  foundation::Value valueColumn(int column) const;

 private:
  SQLiteConnection& connection_;
  sqlite3_stmt* statement_;
  // The texts and blobs bound now. A hostfile's text runs to hundreds of megabytes: a copy of it
  // in SQLite's hands would hold it once more for the whole save. In a deque, they never move.
  std::deque<foundation::Value> bound_;
};

class SQLiteConnection {
 public:
  // How long a statement waits for another connection's lock before it fails with SQLITE_BUSY,
  // unless setBusyTimeout says otherwise (the store's connection waits far less: see
  // SQLiteStore::kLoadLockWait).
  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  // Whether SQLite's result `code` (primary or extended) says a call of the file system failed:
  // the file could not be opened, read or written, so the system's errno names the cause.
  static bool isFileSystemFailure(int code);
  // Whether SQLite's result `code` (primary or extended) says another connection holds a lock that
  // the call needed (SQLITE_BUSY, SQLITE_LOCKED).
  static bool isLockFailure(int code);
  // Whether `code` is the failure checkUnmoved reports: the file this connection has open is no
  // longer the one its path names.
  static bool isMovedFailure(int code);

  // Opens (creating unless `readOnly`) the file; null with `*error` (SQLite domain) on failure.
  // Opened for writing, a file that can only be read fails (SQLITE_READONLY, with the system's
  // reason for not opening it for writing: EACCES, EROFS) instead of opening read-only, and
  // nothing is made beside it.
  static std::unique_ptr<SQLiteConnection> open(const std::string& path, bool readOnly, foundation::Error* error);

  // Runs SQL without results (may hold several statements); false with `*error` on failure.
  bool exec(const std::string& sql, foundation::Error* error);
  // Prepares one statement; null with `*error` on failure.
  std::unique_ptr<SQLiteStatement> prepare(const std::string& sql, foundation::Error* error);
  // The error SQLite reports now, in kSQLiteErrorDomain with its result code; when the file system
  // failed, the system's error (kPOSIXErrorDomain, errno) is its underlying error.
  foundation::Error lastError(int resultCode) const;
  // Whether the path the file was opened by still names that file: false with `*error`
  // (SQLITE_READONLY_DBMOVED) when it was removed, or moved or replaced, since. Writing on would
  // change a file nobody will open again, and every later write would be lost with it.
  bool checkUnmoved(foundation::Error* error) const;
  // Sets how long statements wait for another connection's lock (see kBusyTimeout).
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // Rows changed by the last statement.
  int changes() const;
  // Whether a table of that name exists; nothing with `*error` when the file cannot be read.
  std::optional<bool> tableExists(const std::string& name, foundation::Error* error);
  // Reads every page of the file and checks its structure (SQLite's quick check: each b-tree,
  // the free list, no page lost or used twice; not the index contents), changing nothing. False
  // with `*error` when the file is damaged: SQLITE_CORRUPT with the first problem found as its
  // description, or the failure that stopped the check. Its cost grows with the file's size.
  bool checkStructure(foundation::Error* error);

  // Makes closing leave the file and its write-ahead log as they are. Closing the last
  // connection otherwise copies the log into the file and removes it: a file that was found
  // damaged or foreign must not be written, nor its log lost.
  void keepWriteAheadLogOnClose();

  sqlite3* handle() const { return db_; }

 private:
  explicit SQLiteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// `name` as a quoted SQL identifier.
std::string quoteIdentifier(const std::string& name);

}  // namespace coredata
