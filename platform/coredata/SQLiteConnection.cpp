#include "platform/coredata/SQLiteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "platform/coredata/CoreDataErrors.h"

namespace coredata {

namespace {

foundation::Error sqliteError(int code, const std::string& message, int systemErrno = 0) {
  foundation::Dictionary userInfo;
  userInfo.set(foundation::kLocalizedDescriptionKey, message);
  userInfo.set("NSSQLiteErrorCode", code);
  std::shared_ptr<const foundation::Error> system;
  if (systemErrno != 0 && SQLiteConnection::isFileSystemFailure(code)) {
    system = std::make_shared<foundation::Error>(foundation::Error::posix(systemErrno));
  }
  return foundation::Error(kSQLiteErrorDomain, code, std::move(userInfo), std::move(system));
}

// The system's error behind SQLite's result `code` on `db`. SQLite records the system's errno only
// for a file it could not open and for an I/O error; after any other failure the errno it reports
// is an earlier call's (the open of a log that is not there, say), and naming it would misname the
// cause. A full disk is what SQLITE_FULL says, whatever errno was.
int systemErrnoOf(sqlite3* db, int code) {
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      return db ? sqlite3_system_errno(db) : 0;
    case SQLITE_FULL:
      return ENOSPC;
    default:
      return 0;
  }
}

// Why the file at `path` cannot be opened for writing, as the system says (EACCES, EROFS, ...); 0
// when it can be after all.
int writeRefusal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

std::string quoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

SQLiteStatement::SQLiteStatement(SQLiteConnection& connection, sqlite3_stmt* statement)
    : connection_(connection), statement_(statement) {}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

void SQLiteStatement::bind(int index, const foundation::Value& value) {
  using T = foundation::Value::Type;
  switch (value.type()) {
    case T::Bool:
      sqlite3_bind_int64(statement_, index, value.boolValue() ? 1 : 0);
      return;
    case T::Int:
    case T::UInt:
      sqlite3_bind_int64(statement_, index, value.intValue());
      return;
    case T::Double:
      sqlite3_bind_double(statement_, index, value.doubleValue());
      return;
    case T::String: {
      const std::string& text = bound_.emplace_back(value).stringValue();
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      return;
    }
    case T::Data: {
      const foundation::Data& bytes = bound_.emplace_back(value).dataValue();
      sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
      return;
    }
    case T::Date:
      sqlite3_bind_double(statement_, index, value.dateValue().timeIntervalSinceReferenceDate());
      return;
    default:
      sqlite3_bind_null(statement_, index);
  }
}

void SQLiteStatement::bindInt(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }

bool SQLiteStatement::step(foundation::Error* error, bool* failed) {
  int rc = sqlite3_step(statement_);
  if (failed) *failed = false;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (failed) *failed = true;
  if (error) *error = connection_.lastError(rc);
  return false;
}

bool SQLiteStatement::run(foundation::Error* error) {
  bool failed = false;
  while (step(error, &failed)) {
  }
  return !failed;
}

void SQLiteStatement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  bound_.clear();
}

bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
std::int64_t SQLiteStatement::intColumn(int column) const { return sqlite3_column_int64(statement_, column); }
double SQLiteStatement::doubleColumn(int column) const { return sqlite3_column_double(statement_, column); }

std::string SQLiteStatement::textColumn(int column) const {
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

foundation::Data SQLiteStatement::blobColumn(int column) const {
  auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  int size = sqlite3_column_bytes(statement_, column);
  if (!bytes || size <= 0) return {};
  return foundation::Data(bytes, bytes + size);
}

foundation::Value SQLiteStatement::valueColumn(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return foundation::Value(static_cast<long long>(intColumn(column)));
    case SQLITE_FLOAT:
      return foundation::Value(doubleColumn(column));
    case SQLITE_TEXT:
      return foundation::Value(textColumn(column));
    case SQLITE_BLOB:
      return foundation::Value(blobColumn(column));
    default:
      return foundation::Value();
  }
}

SQLiteConnection::~SQLiteConnection() { sqlite3_close_v2(db_); }

bool SQLiteConnection::isFileSystemFailure(int code) {
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_FULL:
      return true;
    default:
      return false;
  }
}

bool SQLiteConnection::isMovedFailure(int code) { return code == SQLITE_READONLY_DBMOVED; }

bool SQLiteConnection::checkUnmoved(foundation::Error* error) const {
  int moved = 0;
  // SQLite compares the open file with what its path names now (by inode), and counts its links.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return true;
  if (error) *error = sqliteError(SQLITE_READONLY_DBMOVED, "The store's file was removed or moved since it was opened");
  return false;
}

bool SQLiteConnection::isLockFailure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::unique_ptr<SQLiteConnection> SQLiteConnection::open(const std::string& path, bool readOnly,
                                                         foundation::Error* error) {
  sqlite3* db = nullptr;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (error) {
      *error = db ? sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db),
                                systemErrnoOf(db, sqlite3_extended_errcode(db)))
                  : sqliteError(rc, sqlite3_errstr(rc));
    }
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // A file that may be read but not written is opened read-only instead of failing: a write
  // transaction on a write-ahead-log store then even succeeds, and every save is lost. Refused here,
  // before anything read the file (a read would make its log and index beside it), with the reason
  // the system gives for not opening it for writing.
  if (!readOnly && sqlite3_db_readonly(db, "main") == 1) {
    if (error) *error = sqliteError(SQLITE_READONLY, "attempt to write a readonly database", writeRefusal(path));
    sqlite3_close_v2(db);
    return nullptr;
  }
  auto connection = std::unique_ptr<SQLiteConnection>(new SQLiteConnection(db));
  connection->setBusyTimeout(kBusyTimeout);
  return connection;
}

bool SQLiteConnection::exec(const std::string& sql, foundation::Error* error) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return true;
  if (error) *error = sqliteError(rc, message ? message : sqlite3_errstr(rc), systemErrnoOf(db_, rc));
  sqlite3_free(message);
  return false;
}

std::unique_ptr<SQLiteStatement> SQLiteConnection::prepare(const std::string& sql, foundation::Error* error) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = lastError(rc);
    sqlite3_finalize(statement);
    return nullptr;
  }
  return std::make_unique<SQLiteStatement>(*this, statement);
}

foundation::Error SQLiteConnection::lastError(int resultCode) const {
  return sqliteError(resultCode, sqlite3_errmsg(db_), systemErrnoOf(db_, resultCode));
}

void SQLiteConnection::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

int SQLiteConnection::changes() const { return sqlite3_changes(db_); }

std::optional<bool> SQLiteConnection::tableExists(const std::string& name, foundation::Error* error) {
  auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", error);
  if (!statement) return std::nullopt;
  statement->bind(1, name);
  bool failed = false;
  bool found = statement->step(error, &failed);
  if (failed) return std::nullopt;
  return found;
}

void SQLiteConnection::keepWriteAheadLogOnClose() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool SQLiteConnection::checkStructure(foundation::Error* error) {
  // One problem is enough to refuse the file; the first says where it is.
  auto statement = prepare("PRAGMA quick_check(1)", error);
  if (!statement) return false;
  bool failed = false;
  if (!statement->step(error, &failed)) {
    if (!failed && error) *error = sqliteError(SQLITE_CORRUPT, "The quick check gave no answer");
    return false;
  }
  std::string verdict = statement->textColumn(0);
  if (verdict == "ok") return true;
  // The report opens with a line naming the database ("*** in database main ***"), which says
  // nothing here.
  if (verdict.rfind("*** ", 0) == 0 && verdict.find('\n') != std::string::npos) {
    verdict.erase(0, verdict.find('\n') + 1);
  }
  if (error) *error = sqliteError(SQLITE_CORRUPT, verdict);
  return false;
}

}  // namespace coredata
