/*
 * Keeps a Core Data style persistent store in one SQLite file. Each entity is a table of rows
 * keyed by Z_PK with a row version Z_OPT, and each to-many relationship is a join table.
 * Z_METADATA, Z_MODEL and Z_SCHEMA hold the store's identifier and user keys, the model's hashes
 * and primary-key counters, and the stored layout. load opens the connection and probes and checks
 * the file before anything can write it; then, inside one immediate transaction, it creates the
 * store or reads its metadata and migrates it when the hashes differ. The fetch methods read rows
 * by the layout Impl keeps, while allocatePrimaryKeys and save each run in their own immediate
 * transaction and reset Impl's kept statements before they end.
 */
#include "platform/coredata/SQLiteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/StoreIdentifier.h"
#include "platform/foundation/FileManager.h"

namespace coredata {

namespace {

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

// Entity tables are named E_<entity> and join tables J_<entity>.<relationship>, both quoted:
// entity Item with relationship tags gives E_Item and J_Item.tags. The prefixes keep any entity
// name from landing on the unprefixed Z_ bookkeeping tables.
std::string entityTable(const std::string& entity) { return quoteIdentifier("E_" + entity); }
// The dot is part of the quoted identifier itself, not a schema qualifier, so J_Item.tags is one
// table name.
std::string joinTable(const std::string& entity, const std::string& relationship) {
  return quoteIdentifier("J_" + entity + "." + relationship);
}

// The declared column type for an attribute type: integers and Booleans INTEGER, decimals, floats
// and dates REAL (dates as seconds since the reference date, as bind writes them), strings TEXT,
// data BLOB. Any other type gives an empty string, so the column is declared without a type and
// each value keeps the SQLite type it was bound with.
std::string columnType(unsigned long type) {
  switch (static_cast<AttributeType>(type)) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
      return "INTEGER";
    case AttributeType::Decimal:
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Date:
      return "REAL";
    case AttributeType::String:
      return "TEXT";
    case AttributeType::BinaryData:
      return "BLOB";
    default:
      return "";
  }
}

// A Cocoa-domain error with `code` and `description` that carries a copy of `underlying` as its
// underlying error, so the SQLite cause stays reachable under the user-facing one.
Error wrapped(long code, const std::string& description, const Error& underlying) {
  Dictionary userInfo;
  userInfo.set(foundation::kLocalizedDescriptionKey, description);
  return Error(foundation::kCocoaErrorDomain, code, std::move(userInfo), std::make_shared<Error>(underlying));
}

// The text after the last slash, or the whole path when there is none: /a/b/Store.sqlite gives
// Store.sqlite.
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Messages name a file by its last component only, set between the two escaped marks.
std::string quotedName(const std::string& path) { return "\xE2\x80\x9C" + lastComponent(path) + "\xE2\x80\x9D"; }

// The primary result code is the low eight bits of an extended one: SQLITE_IOERR_WRITE, 10 | (3 <<
// 8) = 778, gives 778 & 0xff = 10, SQLITE_IOERR. An error of any other domain gives 0, which no
// SQLite failure test matches.
int primaryCode(const Error& sqlite) {
  return sqlite.domain() == kSQLiteErrorDomain ? static_cast<int>(sqlite.code() & 0xff) : 0;
}

// The error of a store whose file SQLite could not read or write (`sqlite`'s code says the file
// system failed): the file codes by the system's errno, and the system's reason in the words, as
// it is what the user can act on.
Error inaccessible(const std::string& path, const Error& sqlite) {
  // The errno is used only when SQLite attached a POSIX-domain error; otherwise errnoValue stays 0
  // and the SQLite codes alone choose the file code.
  const auto system = sqlite.underlyingError();
  const bool fromSystem = system && system->domain() == foundation::kPOSIXErrorDomain;
  const int errnoValue = fromSystem ? static_cast<int>(system->code()) : 0;
  const int code = primaryCode(sqlite);
  const long extended = sqlite.code();
  // A full disk fails wherever SQLite was writing, the index beside the file (SHMSIZE) included:
  // the system's reason says it was a write whatever the operation was.
  const bool writing = code == SQLITE_READONLY || code == SQLITE_FULL || extended == SQLITE_IOERR_WRITE ||
                       extended == SQLITE_IOERR_FSYNC || extended == SQLITE_IOERR_DIR_FSYNC ||
                       extended == SQLITE_IOERR_TRUNCATE || extended == SQLITE_IOERR_SHMSIZE ||
                       errnoValue == ENOSPC || errnoValue == EDQUOT || errnoValue == EFBIG || errnoValue == EROFS;
  // The file code goes from most to least specific: the errno mapped by FileManager::fileError for
  // this path and direction, then SQLITE_READONLY as no permission, then SQLITE_FULL as out of
  // space, else the unknown read or write error.
  long fileCode = writing ? foundation::kFileWriteUnknownError : foundation::kFileReadUnknownError;
  if (errnoValue != 0) {
    fileCode = foundation::FileManager::fileError(errnoValue, path, writing).code();
  } else if (code == SQLITE_READONLY) {
    fileCode = foundation::kFileWriteNoPermissionError;
  } else if (code == SQLITE_FULL) {
    fileCode = foundation::kFileWriteOutOfSpaceError;
  }
  // The words come from the system when there is an errno, as that names the cause; otherwise from
  // SQLite. In both cases the SQLite error stays the underlying error.
  const std::string reason = errnoValue != 0 ? system->localizedDescription() : sqlite.localizedDescription();
  return wrapped(fileCode,
                 "The file " + quotedName(path) + " couldn\xE2\x80\x99t be " + (writing ? "written" : "read") + ": " +
                     reason + ".",
                 sqlite);
}

// The error of a load that failed on `sqlite` (SQLite's error): another program's lock and a file
// that cannot be read or written are named as such, whatever the load was doing, since neither
// says anything about the store itself; every other failure is `code` with `description`.
Error loadError(const std::string& path, long code, const std::string& description, const Error& sqlite) {
  // Lock failures are tested first, as a busy file says nothing about its contents. Passing the
  // primary code means every extended variant of SQLITE_BUSY and SQLITE_LOCKED lands here as well.
  const int primary = primaryCode(sqlite);
  if (SQLiteConnection::isLockFailure(primary)) {
    return wrapped(kFileLockingError, "The file " + quotedName(path) + " is in use by another program.", sqlite);
  }
  if (SQLiteConnection::isFileSystemFailure(primary)) return inaccessible(path, sqlite);
  return wrapped(code, description, sqlite);
}

// Whether SQLite found the file to be no database, or a damaged one.
bool isDamage(const Error& sqlite) {
  // SQLITE_NOTADB is a file whose header is not SQLite's, and SQLITE_CORRUPT is one whose pages
  // are inconsistent. load reports either as kFileReadCorruptFileError instead of a plain open
  // failure.
  const int code = primaryCode(sqlite);
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Reads a column by the attribute type the layout records, not by what SQLite holds: an INTEGER 1
// in a Boolean column comes back true, and a REAL in a Date column comes back as a Date. NULL is
// an empty Value for every type. An unknown type falls back to the column's own SQLite type.
Value readAttribute(const SQLiteStatement& statement, int column, unsigned long type) {
  if (statement.isNull(column)) return Value();
  switch (static_cast<AttributeType>(type)) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
      return Value(static_cast<long long>(statement.intColumn(column)));
    case AttributeType::Boolean:
      return Value(statement.intColumn(column) != 0);
    case AttributeType::Decimal:
    case AttributeType::Double:
    case AttributeType::Float:
      return Value(statement.doubleColumn(column));
    case AttributeType::Date:
      // The REAL holds seconds since the reference date, the form in which bind writes a Date.
      return Value(foundation::Date::fromTimeIntervalSinceReferenceDate(statement.doubleColumn(column)));
    case AttributeType::String:
      return Value(statement.textColumn(column));
    case AttributeType::BinaryData:
      return Value(statement.blobColumn(column));
    default:
      return statement.valueColumn(column);
  }
}

// Whether a pragma value can go into the SQL text as it is (names and numbers only).
bool isPlainPragmaText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

// The connection plus what load learned about the file: the table layout used by every fetch and
// save, the entity hashes last read or written, and the statements kept for reuse.
struct SQLiteStore::Impl {
  std::unique_ptr<SQLiteConnection> db;
  StoredSchema schema;
  // Entity name to version hash, as in Z_MODEL. load compares it with the model's, and metadata()
  // reports it.
  Dictionary hashes;
  // Keyed by the exact SQL text, so one statement per table and shape. They refer to the tables as
  // they were prepared, so migrate and fail clear them.
  std::map<std::string, std::unique_ptr<SQLiteStatement>> statements;

  // A prepared statement kept for the store's life (saves of many rows reuse them).
  SQLiteStatement* cached(const std::string& sql, Error* error) {
    // A statement found here is reset before it is handed out, which drops its old bindings and
    // row. Every caller binds all parameters afresh.
    auto it = statements.find(sql);
    if (it != statements.end()) {
      it->second->reset();
      return it->second.get();
    }
    // A statement that fails to prepare is not stored, so a later call tries again.
    auto statement = db->prepare(sql, error);
    if (!statement) return nullptr;
    auto raw = statement.get();
    statements.emplace(sql, std::move(statement));
    return raw;
  }

  // A stepped statement that is not reset keeps its read snapshot open, and the connection would
  // then miss what other connections commit: every use ends with this.
  void resetStatements() {
    for (auto& [sql, statement] : statements) statement->reset();
  }

  // A linear search by name. It gives null when the layout has no such entity, which the fetch and
  // save methods report as an error.
  const StoredEntity* storedEntity(const std::string& name) const {
    for (const auto& e : schema)
      if (e.name == name) return &e;
    return nullptr;
  }

  bool applyPragmas(const Dictionary& options, Error* error) {
    bool synchronousGiven = false;
    const Value& pragmas = options.get(kSQLitePragmasOption);
    for (const auto& [key, value] : pragmas.dictionaryValue()) {
      // A value that is neither a string nor a number becomes empty, and isPlainPragmaText refuses
      // it.
      std::string text = value.isString() ? value.stringValue() : value.isNumber() ? value.description() : "";
      if (!isPlainPragmaText(key) || !isPlainPragmaText(text)) {
        if (error) *error = coreDataError(kPersistentStoreOpenError, "Invalid SQLite pragma " + key);
        return false;
      }
      // Noted so that the FULL default below does not override the caller's own synchronous
      // setting.
      if (key == "synchronous") synchronousGiven = true;
      if (!runPragma("PRAGMA " + key + " = " + text, error)) return false;
    }
    // A committed save must survive a power cut, not only a killed process.
    if (!synchronousGiven && !runPragma("PRAGMA synchronous = FULL", error)) return false;
    return true;
  }

  bool runPragma(const std::string& sql, Error* error) {
    auto statement = db->prepare(sql, error);
    return statement && statement->run(error);
  }

  // Builds the entity table. Z_PK is the rowid key, Z_OPT is the row version starting at 1, and
  // then there is one column per attribute and per to-one relationship (the target's key,
  // INTEGER), in property order. To-many relationships get no column: their join tables are
  // appended as more statements, so the result needs exec, which runs several.
  std::string createEntitySQL(const StoredEntity& entity) const {
    std::string sql = "CREATE TABLE " + entityTable(entity.name) + " (Z_PK INTEGER PRIMARY KEY, Z_OPT INTEGER NOT NULL DEFAULT 1";
    for (const auto& p : entity.properties) {
      if (p.relationship && p.toMany) continue;
      sql += ", " + quoteIdentifier(p.name) + " " + (p.relationship ? "INTEGER" : columnType(p.attributeType));
    }
    sql += ");";
    for (const auto& p : entity.properties)
      if (p.relationship && p.toMany) sql += createJoinSQL(entity.name, p.name);
    return sql;
  }

  // A join table has one row per member: owner key, target key and the member's position. The
  // Z_OWNER index serves readToMany's owner filter and save's deletes by owner. For example, owner
  // 3 with members 7 then 9 is stored as rows (3, 7, 0) and (3, 9, 1).
  static std::string createJoinSQL(const std::string& entity, const std::string& relationship) {
    return "CREATE TABLE " + joinTable(entity, relationship) +
           " (Z_OWNER INTEGER NOT NULL, Z_TARGET INTEGER NOT NULL, Z_ORDER INTEGER NOT NULL);"
           "CREATE INDEX " + quoteIdentifier("I_" + entity + "." + relationship) + " ON " +
           joinTable(entity, relationship) + " (Z_OWNER);";
  }

  // Rewrites Z_SCHEMA from the model and brings Z_MODEL into line with it. The new layout and
  // hashes are adopted in memory only after every write has succeeded. It runs inside the caller's
  // transaction, so a failure part way is undone by that caller's ROLLBACK.
  bool writeBookkeeping(const ManagedObjectModel& model, Error* error) {
    if (!db->exec("DELETE FROM Z_SCHEMA", error)) return false;
    auto insertProperty = db->prepare(
        "INSERT INTO Z_SCHEMA (Z_ENTITY, Z_PROPERTY, Z_RELATIONSHIP, Z_TYPE, Z_OPTIONAL, Z_DESTINATION, Z_TOMANY, "
        "Z_ORDERED, Z_POSITION) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        error);
    if (!insertProperty) return false;
    // The rows come from the model's own layout, so Z_SCHEMA always describes the tables the way
    // this model lays them out.
    StoredSchema fresh = storedSchemaOf(model);
    for (const auto& entity : fresh) {
      // Z_POSITION records property order within an entity. readSchema sorts by it, so properties
      // read back in the order they were written.
      int position = 0;
      for (const auto& p : entity.properties) {
        insertProperty->reset();
        insertProperty->bind(1, entity.name);
        insertProperty->bind(2, p.name);
        insertProperty->bindInt(3, p.relationship);
        insertProperty->bindInt(4, static_cast<std::int64_t>(p.attributeType));
        insertProperty->bindInt(5, p.optional);
        insertProperty->bind(6, p.destination);
        insertProperty->bindInt(7, p.toMany);
        insertProperty->bindInt(8, p.ordered);
        insertProperty->bindInt(9, position++);
        if (!insertProperty->run(error)) return false;
      }
    }
    // Primary-key counters survive migration: a key once handed out is never reused.
    auto keep = db->prepare("INSERT OR IGNORE INTO Z_MODEL (Z_ENTITY, Z_HASH, Z_MAXPK) VALUES (?, NULL, 0)", error);
    auto hash = db->prepare("UPDATE Z_MODEL SET Z_HASH = ? WHERE Z_ENTITY = ?", error);
    if (!keep || !hash) return false;
    Dictionary fresher = model.entityVersionHashesByName();
    // INSERT OR IGNORE adds a row with counter 0 only for an entity that has none. The UPDATE then
    // sets the hash on new and old rows alike and leaves Z_MAXPK untouched.
    for (const auto& [name, digest] : fresher) {
      keep->reset();
      keep->bind(1, name);
      hash->reset();
      hash->bind(1, digest);
      hash->bind(2, name);
      if (!keep->run(error) || !hash->run(error)) return false;
    }
    // Names of entities the model no longer has are gathered while stepping and deleted
    // afterwards, taking their counters with them.
    auto drop = db->prepare("SELECT Z_ENTITY FROM Z_MODEL", error);
    if (!drop) return false;
    std::vector<std::string> gone;
    bool failed = false;
    while (drop->step(error, &failed))
      if (!fresher.contains(drop->textColumn(0))) gone.push_back(drop->textColumn(0));
    if (failed) return false;
    for (const auto& name : gone) {
      auto remove = db->prepare("DELETE FROM Z_MODEL WHERE Z_ENTITY = ?", error);
      if (!remove) return false;
      remove->bind(1, name);
      if (!remove->run(error)) return false;
    }
    schema = std::move(fresh);
    hashes = std::move(fresher);
    return true;
  }

  // Creates the three bookkeeping tables and every entity's tables in one exec. It then records
  // the store's identifier and type as the two store keys of Z_METADATA, and finally the layout
  // and hashes. It runs inside load's transaction, so a half-made store is rolled back.
  bool createStore(const ManagedObjectModel& model, const std::string& uuid, Error* error) {
    std::string sql =
        "CREATE TABLE Z_METADATA (Z_KEY TEXT PRIMARY KEY, Z_VALUE TEXT);"
        "CREATE TABLE Z_MODEL (Z_ENTITY TEXT PRIMARY KEY, Z_HASH BLOB, Z_MAXPK INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE Z_SCHEMA (Z_ENTITY TEXT, Z_PROPERTY TEXT, Z_RELATIONSHIP INTEGER, Z_TYPE INTEGER, "
        "Z_OPTIONAL INTEGER, Z_DESTINATION TEXT, Z_TOMANY INTEGER, Z_ORDERED INTEGER, Z_POSITION INTEGER, "
        "PRIMARY KEY (Z_ENTITY, Z_PROPERTY));";
    for (const auto& entity : storedSchemaOf(model)) sql += createEntitySQL(entity);
    if (!db->exec(sql, error)) return false;
    auto meta = db->prepare("INSERT INTO Z_METADATA (Z_KEY, Z_VALUE) VALUES (?, ?)", error);
    if (!meta) return false;
    meta->bind(1, std::string(kStoreUUIDKey));
    meta->bind(2, uuid);
    if (!meta->run(error)) return false;
    // The statement is reset between the two inserts so that the second one binds and runs afresh.
    meta->reset();
    meta->bind(1, std::string(kStoreTypeKey));
    meta->bind(2, std::string(kSQLiteStoreType));
    return meta->run(error) && writeBookkeeping(model, error);
  }

  // The identifier stored under kStoreUUIDKey. It gives nothing when the statement fails or finds
  // no row.
  std::optional<std::string> readUUID(Error* error) {
    auto statement = db->prepare("SELECT Z_VALUE FROM Z_METADATA WHERE Z_KEY = ?", error);
    if (!statement) return std::nullopt;
    statement->bind(1, std::string(kStoreUUIDKey));
    bool failed = false;
    if (!statement->step(error, &failed)) return std::nullopt;
    return statement->textColumn(0);
  }

  // The user's keys of Z_METADATA: every one but the store's own.
  std::optional<Dictionary> readOwnMetadata(Error* error) {
    auto statement = db->prepare("SELECT Z_KEY, Z_VALUE FROM Z_METADATA", error);
    if (!statement) return std::nullopt;
    Dictionary own;
    bool failed = false;
    // Values are read as text, whatever they were written as.
    while (statement->step(error, &failed)) {
      std::string key = statement->textColumn(0);
      if (!PersistentStore::isStoreKey(key)) own.set(key, statement->textColumn(1));
    }
    if (failed) return std::nullopt;
    return own;
  }

  // Replaces the user's keys of Z_METADATA with `own`, inside the open transaction.
  bool writeOwnMetadata(const Dictionary& own, Error* error) {
    // Rows of the store's two own keys are kept, and every other row is deleted, so a key left out
    // of `own` leaves the file. The statements come from the cache because this runs on every save
    // that has metadata to write.
    auto remove = cached("DELETE FROM Z_METADATA WHERE Z_KEY NOT IN (?, ?)", error);
    if (!remove) return false;
    remove->bind(1, std::string(kStoreUUIDKey));
    remove->bind(2, std::string(kStoreTypeKey));
    if (!remove->run(error)) return false;
    auto insert = cached("INSERT INTO Z_METADATA (Z_KEY, Z_VALUE) VALUES (?, ?)", error);
    if (!insert) return false;
    for (const auto& [key, value] : own) {
      insert->reset();
      insert->bind(1, key);
      insert->bind(2, value.stringValue());
      if (!insert->run(error)) return false;
    }
    return true;
  }

  // Replaces the in-memory hashes with those in Z_MODEL, one blob per entity name. If reading
  // fails part way, hashes holds only the rows read so far, and load rolls back.
  bool readHashes(Error* error) {
    auto statement = db->prepare("SELECT Z_ENTITY, Z_HASH FROM Z_MODEL ORDER BY Z_ENTITY", error);
    if (!statement) return false;
    hashes.clear();
    bool failed = false;
    while (statement->step(error, &failed)) hashes.set(statement->textColumn(0), statement->blobColumn(1));
    return !failed;
  }

  // Nothing when the store has no schema table (it cannot be migrated from).
  std::optional<StoredSchema> readSchema(Error* error, bool* failed) {
    *failed = false;
    // There are three outcomes: a layout; nothing with `*failed` false when there is no Z_SCHEMA
    // table; or nothing with `*failed` true and `*error` set when reading failed.
    auto exists = db->tableExists("Z_SCHEMA", error);
    if (!exists) {
      *failed = true;
      return std::nullopt;
    }
    if (!*exists) return std::nullopt;
    auto statement = db->prepare(
        "SELECT Z_ENTITY, Z_PROPERTY, Z_RELATIONSHIP, Z_TYPE, Z_OPTIONAL, Z_DESTINATION, Z_TOMANY, Z_ORDERED "
        "FROM Z_SCHEMA ORDER BY Z_ENTITY, Z_POSITION",
        error);
    if (!statement) {
      *failed = true;
      return std::nullopt;
    }
    StoredSchema result;
    // Rows arrive sorted by entity and then position, so a new entity starts exactly where the
    // name changes, and result.back() is always the entity being filled.
    while (statement->step(error, failed)) {
      std::string entity = statement->textColumn(0);
      if (result.empty() || result.back().name != entity) result.push_back({entity, {}});
      StoredProperty p;
      p.name = statement->textColumn(1);
      p.relationship = statement->intColumn(2) != 0;
      p.attributeType = static_cast<unsigned long>(statement->intColumn(3));
      p.optional = statement->intColumn(4) != 0;
      p.destination = statement->textColumn(5);
      p.toMany = statement->intColumn(6) != 0;
      p.ordered = statement->intColumn(7) != 0;
      result.back().properties.push_back(std::move(p));
    }
    if (*failed) return std::nullopt;
    return result;
  }

  // Applies one inferred step to the tables, taking column types and layouts from the model.
  // CreateEntity for an entity that is missing from the model's layout does nothing and succeeds.
  bool applyStep(const MigrationStep& step, const ManagedObjectModel& model, Error* error) {
    using Kind = MigrationStep::Kind;
    std::string table = entityTable(step.entity);
    switch (step.kind) {
      case Kind::CreateEntity: {
        for (const auto& entity : storedSchemaOf(model))
          if (entity.name == step.entity) return db->exec(createEntitySQL(entity), error);
        return true;
      }
      case Kind::AddAttribute: {
        auto attribute = model.entityNamed(step.entity)->attributeNamed(step.property);
        std::string type = columnType(static_cast<unsigned long>(attribute->attributeType()));
        if (!db->exec("ALTER TABLE " + table + " ADD COLUMN " + quoteIdentifier(step.property) + " " + type, error))
          return false;
        // A new column starts NULL in every existing row. A default given by the step is written
        // into all of them; without one they stay NULL.
        return step.defaultValue.isNull() || fill(table, step.property, step.defaultValue, false, error);
      }
      case Kind::FillNulls:
        // FillNulls touches only rows where the column is NULL and leaves values already set as
        // they are.
        return fill(table, step.property, step.defaultValue, true, error);
      case Kind::AddToOne:
        // A to-one relationship is stored as the target's primary key, so the new column is
        // INTEGER with no default, and existing rows point nowhere.
        return db->exec("ALTER TABLE " + table + " ADD COLUMN " + quoteIdentifier(step.property) + " INTEGER", error);
      case Kind::AddToMany:
        return db->exec(createJoinSQL(step.entity, step.property), error);
    }
    return true;
  }

  // The value is bound, not pasted into the SQL, so any Value is written as bind writes it. With
  // `onlyNulls` false, every row of the table is set.
  bool fill(const std::string& table, const std::string& column, const Value& value, bool onlyNulls, Error* error) {
    std::string sql = "UPDATE " + table + " SET " + quoteIdentifier(column) + " = ?";
    if (onlyNulls) sql += " WHERE " + quoteIdentifier(column) + " IS NULL";
    auto statement = db->prepare(sql, error);
    if (!statement) return false;
    statement->bind(1, value);
    return statement->run(error);
  }

  // Runs a migration inside the open transaction; the code tells which failure it was.
  bool migrate(const ManagedObjectModel& model, const Dictionary& options, Error* error) {
    bool automatic = options.get(kMigratePersistentStoresAutomaticallyOption).boolValue();
    bool infer = options.get(kInferMappingModelAutomaticallyOption).boolValue();
    if (!automatic) {
      if (error)
        *error = coreDataError(kPersistentStoreIncompatibleVersionHashError,
                               "The model used to open the store is incompatible with the one used to create the store");
      return false;
    }
    if (!infer) {
      if (error) *error = coreDataError(kMigrationMissingMappingModelError, "Can't find mapping model for migration");
      return false;
    }
    // One error slot serves all the inner calls. Each of their failures is reported wrapped under
    // kMigrationError, with the SQLite cause underneath.
    Error readError;
    bool failed = false;
    auto source = readSchema(&readError, &failed);
    if (failed) {
      if (error) *error = wrapped(kMigrationError, "The store could not be read for migration", readError);
      return false;
    }
    if (!source) {
      if (error) *error = coreDataError(kMigrationMissingSourceModelError, "Can't find model for source store");
      return false;
    }
    // A store of a model this one does not know is refused as the platform refuses a store whose
    // model it cannot find: whatever that model stored beyond this one would be lost.
    if (const auto unknown = firstUnknownToModel(*source, model)) {
      if (error)
        *error = coreDataError(kMigrationMissingSourceModelError,
                               "The store was written by a model this one does not know: it holds " + *unknown);
      return false;
    }
    std::string reason;
    auto steps = inferLightweightMigration(*source, model, &reason);
    if (!steps) {
      if (error) *error = coreDataError(kMigrationError, reason);
      return false;
    }
    for (const auto& step : *steps) {
      if (!applyStep(step, model, &readError)) {
        if (error) *error = wrapped(kMigrationError, "Migration of the store failed", readError);
        return false;
      }
    }
    if (!writeBookkeeping(model, &readError)) {
      if (error) *error = wrapped(kMigrationError, "Migration of the store failed", readError);
      return false;
    }
    // The tables have changed, so every kept statement is dropped and will be prepared again
    // against the new layout.
    statements.clear();
    return true;
  }

  // --- rows ---

  std::vector<const StoredProperty*> columns(const StoredEntity& entity) const {
    std::vector<const StoredProperty*> result;
    for (const auto& p : entity.properties)
      if (!(p.relationship && p.toMany)) result.push_back(&p);
    return result;
  }

  // Column 0 is Z_PK, column 1 is Z_OPT, and then there is one column per columns() entry, which
  // is why readRow starts reading properties at index 2.
  std::string selectSQL(const StoredEntity& entity) const {
    std::string sql = "SELECT Z_PK, Z_OPT";
    for (const auto* p : columns(entity)) sql += ", " + quoteIdentifier(p->name);
    return sql + " FROM " + entityTable(entity.name);
  }

  // A to-one value becomes a permanent object ID of the destination entity in this store, built
  // from the stored key; NULL stays an empty Value. To-many relationships are left for readToMany
  // to fill.
  StoreRow readRow(const SQLiteStatement& statement, const StoredEntity& entity, const std::string& storeID) const {
    StoreRow row;
    row.primaryKey = statement.intColumn(0);
    row.version = statement.intColumn(1);
    int column = 2;
    for (const auto* p : columns(entity)) {
      if (p->relationship) {
        row.values.set(p->name, statement.isNull(column)
                                    ? Value()
                                    : Value(std::static_pointer_cast<foundation::Object>(
                                          ManagedObjectID::permanent(p->destination, storeID, statement.intColumn(column)))));
      } else {
        row.values.set(p->name, readAttribute(statement, column, p->attributeType));
      }
      ++column;
    }
    return row;
  }

  // Fills the to-many relationships of `rows` (keyed by primary key) from the join tables.
  bool readToMany(const StoredEntity& entity, std::map<std::int64_t, StoreRow*>& rows, const std::string& storeID,
                  std::optional<std::int64_t> onlyOwner, Error* error) {
    // Each to-many property first sets an empty array on every row, so a row without members still
    // has the key. Join rows are then appended per owner in Z_ORDER order. Join rows whose owner
    // is not in `rows` are skipped, and with `onlyOwner` the query reads only that owner's
    // members.
    for (const auto& p : entity.properties) {
      if (!(p.relationship && p.toMany)) continue;
      for (auto& [key, row] : rows) row->values.set(p.name, foundation::Array());
      std::string sql = "SELECT Z_OWNER, Z_TARGET FROM " + joinTable(entity.name, p.name);
      if (onlyOwner) sql += " WHERE Z_OWNER = ?";
      sql += " ORDER BY Z_OWNER, Z_ORDER";
      auto statement = db->prepare(sql, error);
      if (!statement) return false;
      if (onlyOwner) statement->bindInt(1, *onlyOwner);
      bool failed = false;
      while (statement->step(error, &failed)) {
        auto it = rows.find(statement->intColumn(0));
        if (it == rows.end()) continue;
        // This find cannot miss: the array was set just above on every row in `rows`.
        it->second->values.find(p.name)->mutableArray().push_back(Value(std::static_pointer_cast<foundation::Object>(
            ManagedObjectID::permanent(p.destination, storeID, statement->intColumn(1)))));
      }
      if (failed) return false;
    }
    return true;
  }
};

// Impl starts empty, without a connection, so the fetch and save methods refuse until load
// succeeds.
SQLiteStore::SQLiteStore(std::string path, std::string configuration, foundation::Dictionary options)
    : PersistentStore(std::move(path), std::move(configuration), std::move(options)), impl_(std::make_unique<Impl>()) {}

SQLiteStore::~SQLiteStore() = default;

// Built fresh on each call from the store's type and identifier and the hashes Impl holds. The
// user's keys are set last, so they would win on a shared key.
foundation::Dictionary SQLiteStore::metadata() const {
  Dictionary metadata;
  metadata.set(kStoreTypeKey, std::string(kSQLiteStoreType));
  metadata.set(kStoreUUIDKey, identifier());
  metadata.set(kStoreModelVersionHashesKey, impl_->hashes);
  for (const auto& [key, value] : ownMetadata()) metadata.set(key, value);
  return metadata;
}

bool SQLiteStore::load(const std::shared_ptr<const ManagedObjectModel>& model, foundation::Error* error) {
  bool readOnly = options().get(kReadOnlyPersistentStoreOption).boolValue();
  // A write-ahead log found beside the file holds writes of a process that did not close it.
  auto& files = foundation::FileManager::defaultManager();
  // What was on disk before opening decides what fail may remove afterwards: only files that this
  // attempt made.
  const bool foundFile = files.fileExistsAtPath(path());
  const bool foundLog = files.fileExistsAtPath(path() + "-wal");
  const bool foundIndex = files.fileExistsAtPath(path() + "-shm");
  Error underlying;
  impl_->db = SQLiteConnection::open(path(), readOnly, &underlying);
  if (!impl_->db) {
    if (error) *error = loadError(path(), kPersistentStoreOpenError, "The store file could not be opened", underlying);
    return false;
  }
  // A load waits kLoadLockWait for another program's lock, not the connection's default.
  impl_->db->setBusyTimeout(kLoadLockWait);
  // Every failure after the open goes through here. Kept statements are finalized before the
  // connection that made them is closed below.
  auto fail = [&](Error e) {
    impl_->statements.clear();
    // The file stays as it was found, with the log found beside it: closing would otherwise copy
    // the log into a file that may be damaged, and remove it. A log SQLite made for this attempt
    // is empty, and goes with it.
    if (foundLog) impl_->db->keepWriteAheadLogOnClose();
    impl_->db.reset();
    // Neither does the index SQLite made beside a found log, once the file proved damaged (no
    // program can be using it as a store): it holds nothing of its own, any reader rebuilds it.
    if (foundLog && !foundIndex && e.code() == kFileReadCorruptFileError) files.removeItemAtPath(path() + "-shm");
    // Closing removes the log and index this attempt made, unless it could not write (a full disk
    // leaves an empty log and a stub of an index): what was not there before goes, a log only when
    // it holds nothing. Never while another program holds the file: they may be its own.
    if (!foundLog && e.code() != kFileLockingError) {
      // A log this attempt made is removed only when it is empty. One with content stays, because
      // it holds writes.
      const auto log = files.attributesOfItemAtPath(path() + "-wal", nullptr, true);
      if (log && log->size == 0) files.removeItemAtPath(path() + "-wal");
      // The index goes only if it was not there before and no log remains beside the file.
      if (!foundIndex && !files.fileExistsAtPath(path() + "-wal")) files.removeItemAtPath(path() + "-shm");
      // Nor is a store that this attempt began to make and could not finish left behind.
      if (!foundFile && !files.fileExistsAtPath(path() + "-wal")) files.removeItemAtPath(path());
    }
    if (error) *error = std::move(e);
    return false;
  };
  // Turns the SQLite error left in `underlying` into a load error, so lock and file-system
  // failures keep their own codes in place of `code`.
  const auto failOn = [&](long code, const std::string& description) {
    return fail(loadError(path(), code, description, underlying));
  };
  // Reading the schema first tells a foreign or damaged file apart before anything could write.
  auto probe = impl_->db->prepare("SELECT count(*) FROM sqlite_master", &underlying);
  bool failed = false;
  // The comma operator steps once and then tests `failed`. Preparing or stepping this count is
  // where SQLite first reads the header and schema, so a file that is no database fails here.
  if (!probe || (probe->step(&underlying, &failed), failed)) {
    if (!isDamage(underlying)) return failOn(kPersistentStoreOpenError, "The store file could not be read");
    return failOn(kFileReadCorruptFileError,
                  "The file " + quotedName(path()) +
                      " couldn\xE2\x80\x99t be opened because it isn\xE2\x80\x99t in the correct format.");
  }
  // The number of schema objects tells an empty file (0, to become a new store) from another
  // program's database that only lacks Z_METADATA.
  std::int64_t tableCount = probe->intColumn(0);
  probe.reset();
  // A damaged page of rows would otherwise pass unseen here and only fail the first fetch that
  // reads it, with the store counted as opened. Checked before anything (even a journal-mode
  // pragma) could write the file.
  if (!impl_->db->checkStructure(&underlying)) {
    if (!isDamage(underlying)) return failOn(kPersistentStoreOpenError, "The store file could not be read");
    return failOn(kFileReadCorruptFileError,
                  "The file " + quotedName(path()) + " couldn\xE2\x80\x99t be opened because it is damaged.");
  }
  // Another program's database is reported before anything (even a journal-mode pragma) writes it.
  auto ours = impl_->db->tableExists("Z_METADATA", &underlying);
  if (!ours) return failOn(kPersistentStoreOpenError, "The store file could not be read");
  // A file that has tables but no Z_METADATA is refused without the SQLite error. A file with no
  // tables at all goes on to be created as a store.
  if (!*ours && tableCount > 0)
    return fail(coreDataError(kFileReadCorruptFileError, "The file " + quotedName(path()) + " is not a store."));
  if (!impl_->applyPragmas(options(), &underlying))
    return failOn(kPersistentStoreOpenError, "The store's options could not be applied");

  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can create or change the
  // store between the checks below and the writes. A read-only load runs without a transaction.
  if (!readOnly && !impl_->db->exec("BEGIN IMMEDIATE", &underlying))
    return failOn(kPersistentStoreOpenError, "The store file could not be locked");
  // After BEGIN, every failure goes through rollback, which undoes this transaction's writes
  // before fail closes the connection. A failing ROLLBACK is ignored.
  auto rollback = [&](Error e) {
    if (!readOnly) impl_->db->exec("ROLLBACK", nullptr);
    return fail(std::move(e));
  };
  const auto rollbackOn = [&](long code, const std::string& description) {
    return rollback(loadError(path(), code, description, underlying));
  };
  // Checked again inside the transaction: another process may have created the store meanwhile.
  auto hasMetadata = impl_->db->tableExists("Z_METADATA", &underlying);
  if (!hasMetadata) return rollbackOn(kPersistentStoreOpenError, "The store file could not be read");
  if (!*hasMetadata) {
    // This uses fail, not rollback, because a read-only load began no transaction.
    if (readOnly) return fail(coreDataError(kPersistentStoreOpenError, "A read-only store file must exist"));
    std::string uuid = newStoreIdentifier();
    // A new store gets a fresh identifier, and it is set on the store only after the tables
    // holding it were written.
    if (!impl_->createStore(*model, uuid, &underlying))
      return rollbackOn(kPersistentStoreOpenError, "The store file could not be created");
    setIdentifier(uuid);
  } else {
    auto uuid = impl_->readUUID(&underlying);
    // Metadata is read only when the identifier was. A failure of either, or of the hashes, is
    // reported as unreadable metadata.
    auto own = uuid ? impl_->readOwnMetadata(&underlying) : std::nullopt;
    if (!own || !impl_->readHashes(&underlying))
      return rollbackOn(kFileReadCorruptFileError, "The store's metadata could not be read");
    setIdentifier(*uuid);
    setStoredMetadata(std::move(*own));
    // Any difference in entity names or hashes means the model changed. A read-only store is
    // refused outright, while a writable one migrates inside this same transaction, so a failed
    // migration leaves the file as it was.
    if (impl_->hashes != model->entityVersionHashesByName()) {
      Error migrationError;
      if (readOnly || !impl_->migrate(*model, options(), &migrationError)) {
        if (readOnly)
          migrationError = coreDataError(kPersistentStoreIncompatibleVersionHashError,
                                         "The model used to open the store is incompatible with the one used to create the store");
        return rollback(migrationError);
      }
    }
  }
  // The commit makes a creation or migration last. A read-only load has nothing to commit.
  if (!readOnly && !impl_->db->exec("COMMIT", &underlying))
    return rollbackOn(kPersistentStoreOpenError, "The store file could not be written");
  // Tables are laid out by the model from now on.
  impl_->schema = storedSchemaOf(*model);
  // The model is kept only on success, together with the open connection.
  model_ = model;
  // Saves wait no longer than loading for another program's lock (kLoadLockWait stays in force):
  // they run where the main thread may wait for them, and a save that finds the store locked fails
  // with its changes kept, for its caller to try again later.
  return true;
}

// Reads every row of the entity in key order, then its to-many members with one query per
// relationship, matched to rows through a map from key to row. The pointers in that map stay valid
// because `rows` is not changed after the map is built.
std::optional<std::vector<StoreRow>> SQLiteStore::fetchRows(const EntityDescription& entity, foundation::Error* error) {
  const StoredEntity* stored = impl_->storedEntity(entity.name());
  if (!impl_->db || !stored) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return std::nullopt;
  }
  Error underlying;
  // Prepared afresh, not cached, so the statement is finalized on return and holds no read open.
  auto statement = impl_->db->prepare(impl_->selectSQL(*stored) + " ORDER BY Z_PK", &underlying);
  std::vector<StoreRow> rows;
  bool failed = !statement;
  if (statement)
    while (statement->step(&underlying, &failed)) rows.push_back(impl_->readRow(*statement, *stored, identifier()));
  std::map<std::int64_t, StoreRow*> byKey;
  for (auto& row : rows) byKey[row.primaryKey] = &row;
  // When reading rows failed, the || skips readToMany and the error is reported, with no rows
  // returned.
  if (failed || !impl_->readToMany(*stored, byKey, identifier(), std::nullopt, &underlying)) {
    if (error) *error = wrapped(kCoreDataError, "The store could not be read", underlying);
    return std::nullopt;
  }
  return rows;
}

// Reads only the named attributes of every row, plus key and version, in key order. Names that are
// not stored attributes of the entity, relationships included, are ignored, and to-many members
// are never read. An empty list gives key and version alone.
std::optional<std::vector<StoreRow>> SQLiteStore::fetchRowAttributes(const EntityDescription& entity,
                                                                    const std::vector<std::string>& attributes,
                                                                    foundation::Error* error) {
  const StoredEntity* stored = impl_->storedEntity(entity.name());
  if (!impl_->db || !stored) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return std::nullopt;
  }
  std::vector<const StoredProperty*> wanted;
  for (const auto* p : impl_->columns(*stored))
    if (!p->relationship && std::find(attributes.begin(), attributes.end(), p->name) != attributes.end())
      wanted.push_back(p);
  std::string sql = "SELECT Z_PK, Z_OPT";
  for (const auto* p : wanted) sql += ", " + quoteIdentifier(p->name);
  Error underlying;
  auto statement = impl_->db->prepare(sql + " FROM " + entityTable(stored->name) + " ORDER BY Z_PK", &underlying);
  std::vector<StoreRow> rows;
  bool failed = !statement;
  if (statement) {
    while (statement->step(&underlying, &failed)) {
      StoreRow row;
      row.primaryKey = statement->intColumn(0);
      row.version = statement->intColumn(1);
      int column = 2;
      for (const auto* p : wanted) row.values.set(p->name, readAttribute(*statement, column++, p->attributeType));
      rows.push_back(std::move(row));
    }
  }
  if (failed) {
    if (error) *error = wrapped(kCoreDataError, "The store could not be read", underlying);
    return std::nullopt;
  }
  return rows;
}

std::optional<std::vector<StoreRowKey>> SQLiteStore::fetchRowKeys(const EntityDescription& entity,
                                                                   foundation::Error* error) {
  const StoredEntity* stored = impl_->storedEntity(entity.name());
  if (!impl_->db || !stored) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return std::nullopt;
  }
  Error underlying;
  // This statement stays in the cache, so below it is reset after reading, whether or not stepping
  // failed.
  auto statement = impl_->cached("SELECT Z_PK, Z_OPT FROM " + entityTable(stored->name) + " ORDER BY Z_PK", &underlying);
  std::vector<StoreRowKey> keys;
  bool failed = !statement;
  if (statement)
    while (statement->step(&underlying, &failed)) keys.push_back({statement->intColumn(0), statement->intColumn(1)});
  if (statement) statement->reset();  // a kept statement must not hold its read snapshot open
  if (failed) {
    if (error) *error = wrapped(kCoreDataError, "The store could not be read", underlying);
    return std::nullopt;
  }
  return keys;
}

// Fetches one row by key. A row comes with `*found` true. Nothing comes with `*found` false and no
// error when there is no such row, or when the store is not loaded or lacks the entity. Nothing
// comes with `*error` set when reading failed.
std::optional<StoreRow> SQLiteStore::fetchRow(const EntityDescription& entity, std::int64_t primaryKey, bool* found,
                                              foundation::Error* error) {
  if (found) *found = false;
  const StoredEntity* stored = impl_->storedEntity(entity.name());
  if (!impl_->db || !stored) return std::nullopt;
  Error underlying;
  auto statement = impl_->db->prepare(impl_->selectSQL(*stored) + " WHERE Z_PK = ?", &underlying);
  bool failed = !statement;
  std::optional<StoreRow> row;
  if (statement) {
    statement->bindInt(1, primaryKey);
    if (statement->step(&underlying, &failed)) row = impl_->readRow(*statement, *stored, identifier());
  }
  if (row) {
    // A one-entry map lets readToMany fill just this row, with the query limited to its owner key.
    std::map<std::int64_t, StoreRow*> byKey{{row->primaryKey, &*row}};
    if (!impl_->readToMany(*stored, byKey, identifier(), primaryKey, &underlying)) failed = true;
  }
  if (failed) {
    if (error) *error = wrapped(kCoreDataError, "The store could not be read", underlying);
    return std::nullopt;
  }
  if (found) *found = row.has_value();
  return row;
}

// Reserves `count` consecutive keys and returns the first, or -1 with `*error`. The counter is
// read and raised inside one immediate transaction, so two coordinators never hand out the same
// keys: with Z_MAXPK at 41 and count 3, it returns 42 and sets the counter to 44.
std::int64_t SQLiteStore::allocatePrimaryKeys(const EntityDescription& entity, std::int64_t count,
                                              foundation::Error* error) {
  Error underlying;
  // Resets kept statements first, ends the transaction only when one began, and wraps the cause as
  // a save error.
  auto failWith = [&](bool inTransaction) {
    impl_->resetStatements();
    if (inTransaction) impl_->db->exec("ROLLBACK", nullptr);
    if (error) *error = wrapped(kPersistentStoreSaveError, "Permanent IDs could not be reserved", underlying);
    return std::int64_t{-1};
  };
  // Checked before the transaction so that a removed or replaced file takes no write.
  if (!impl_->db || !impl_->db->checkUnmoved(&underlying) || !impl_->db->exec("BEGIN IMMEDIATE", &underlying))
    return failWith(false);
  auto read = impl_->cached("SELECT Z_MAXPK FROM Z_MODEL WHERE Z_ENTITY = ?", &underlying);
  if (!read) return failWith(true);
  read->bind(1, entity.name());
  bool failed = false;
  if (!read->step(&underlying, &failed)) {
    // A missing row for the entity is not a SQLite failure, so a Core Data error is set in its
    // place.
    if (!failed) underlying = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return failWith(true);
  }
  std::int64_t first = read->intColumn(0) + 1;
  // The read is ended before the UPDATE writes the same row.
  read->reset();
  auto write = impl_->cached("UPDATE Z_MODEL SET Z_MAXPK = ? WHERE Z_ENTITY = ?", &underlying);
  if (!write) return failWith(true);
  write->bindInt(1, first + count - 1);
  write->bind(2, entity.name());
  if (!write->run(&underlying)) return failWith(true);
  // Kept statements are reset before COMMIT, so none is still mid-step when the transaction ends.
  impl_->resetStatements();
  if (!impl_->db->exec("COMMIT", &underlying)) return failWith(true);
  return first;
}

namespace {

// The primary key of a related object's ID, or nothing for an ID this store cannot write.
std::optional<std::int64_t> keyOf(const Value& value, const std::string& storeID) {
  // Only a permanent ID of this store can be written as a key. A temporary ID, an ID of another
  // store, or a value that is not an ID gives nothing, which save reports as a dangling reference.
  auto id = value.objectAs<ManagedObjectID>();
  if (!id || id->isTemporaryID() || id->storeIdentifier() != storeID) return std::nullopt;
  return id->primaryKey();
}

}  // namespace

// Runs in one immediate transaction. With checkVersions, every updated or deleted row's Z_OPT is
// first compared with the change's expected version. Then deletes, inserts and updates are applied
// in the given order, user metadata is written, and the transaction commits. `*newVersions` gets
// each saved object's new version, keyed by URI, only on success.
bool SQLiteStore::save(const std::vector<StoreChange>& changes, bool checkVersions,
                       std::vector<ObjectIDPtr>* conflicts, std::map<std::string, std::int64_t>* newVersions,
                       foundation::Error* error) {
  Error underlying;
  std::vector<ObjectIDPtr> found;
  // abort(true) reports `underlying` as a save error. abort(false) is a conflict that hands back
  // the IDs found and sets no error. Both reset kept statements and roll back.
  auto abort = [&](bool withError) {
    impl_->resetStatements();
    impl_->db->exec("ROLLBACK", nullptr);
    if (withError && error) *error = wrapped(kPersistentStoreSaveError, "The store could not be saved", underlying);
    if (!withError && conflicts) *conflicts = found;
    return false;
  };
  auto dangling = [&](const StoreChange& change, const std::string& key) {
    underlying = coreDataError(kManagedObjectReferentialIntegrityError,
                               "Dangling reference to an unsaved object in " + change.entity->name() + "." + key);
    return abort(true);
  };
  if (!impl_->db) {
    if (error) *error = coreDataError(kPersistentStoreSaveError, "The store is not open");
    return false;
  }
  // A store whose file was removed or moved away would take the save, and lose it with the file.
  if (!impl_->db->checkUnmoved(&underlying) || !impl_->db->exec("BEGIN IMMEDIATE", &underlying)) {
    if (error) *error = wrapped(kPersistentStoreSaveError, "The store could not be saved", underlying);
    return false;
  }
  std::map<std::string, std::int64_t> versions;
  for (const auto& change : changes) {
    // An insert has no stored version to compare, and with checkVersions false no change is
    // compared at all.
    if (change.kind == StoreChange::Kind::Insert || !checkVersions) continue;
    auto read = impl_->cached("SELECT Z_OPT FROM " + entityTable(change.entity->name()) + " WHERE Z_PK = ?", &underlying);
    if (!read) return abort(true);
    read->bindInt(1, change.objectID->primaryKey());
    bool failed = false;
    bool exists = read->step(&underlying, &failed);
    if (failed) return abort(true);
    // For example, expected version 3 against stored 4 adds the ID. Every change is checked before
    // any conflict is reported, so the caller gets all of them at once.
    if (!exists || read->intColumn(0) != change.expectedVersion) found.push_back(change.objectID);
  }
  if (!found.empty()) return abort(false);

  for (const auto& change : changes) {
    const StoredEntity* stored = impl_->storedEntity(change.entity->name());
    if (!stored) {
      underlying = coreDataError(kCoreDataError, "The store holds no entity " + change.entity->name());
      return abort(true);
    }
    std::string table = entityTable(stored->name);
    std::int64_t key = change.objectID->primaryKey();
    auto columns = impl_->columns(*stored);
    if (change.kind == StoreChange::Kind::Delete) {
      auto remove = impl_->cached("DELETE FROM " + table + " WHERE Z_PK = ?", &underlying);
      if (!remove) return abort(true);
      remove->bindInt(1, key);
      if (!remove->run(&underlying)) return abort(true);
      // Nothing may keep pointing at the removed row: other rows' references to it go too.
      for (const auto& other : impl_->schema) {
        for (const auto& p : other.properties) {
          if (!p.relationship) continue;
          std::string sql;
          if (other.name == stored->name && p.toMany)
            sql = "DELETE FROM " + joinTable(other.name, p.name) + " WHERE Z_OWNER = ?";
          if (p.destination == stored->name)
            sql = p.toMany ? "DELETE FROM " + joinTable(other.name, p.name) + " WHERE Z_TARGET = ?"
                           : "UPDATE " + entityTable(other.name) + " SET " + quoteIdentifier(p.name) +
                                 " = NULL WHERE " + quoteIdentifier(p.name) + " = ?";
          if (sql.empty()) continue;
          auto statement = impl_->cached(sql, &underlying);
          if (!statement) return abort(true);
          statement->bindInt(1, key);
          if (!statement->run(&underlying)) return abort(true);
          if (other.name == stored->name && p.toMany && p.destination == stored->name) {
            auto owned = impl_->cached("DELETE FROM " + joinTable(other.name, p.name) + " WHERE Z_OWNER = ?", &underlying);
            if (!owned) return abort(true);
            owned->bindInt(1, key);
            if (!owned->run(&underlying)) return abort(true);
          }
        }
      }
      continue;
    }
    // An insert names every column, while an update names only the columns the change holds and
    // raises Z_OPT by one.
    bool insert = change.kind == StoreChange::Kind::Insert;
    std::vector<const StoredProperty*> written;
    for (const auto* p : columns)
      if (insert || change.values.contains(p->name)) written.push_back(p);
    std::string sql;
    // For example, inserting into E_Item with columns name and owner gives INSERT INTO E_Item
    // (Z_PK, Z_OPT, name, owner) VALUES (?, 1, ?, ?). The SQL depends only on which columns are
    // written, so the cache reuses it across rows.
    if (insert) {
      sql = "INSERT INTO " + table + " (Z_PK, Z_OPT";
      for (const auto* p : written) sql += ", " + quoteIdentifier(p->name);
      sql += ") VALUES (?, 1";
      for (std::size_t i = 0; i < written.size(); ++i) sql += ", ?";
      sql += ")";
    } else {
      sql = "UPDATE " + table + " SET Z_OPT = Z_OPT + 1";
      for (const auto* p : written) sql += ", " + quoteIdentifier(p->name) + " = ?";
      sql += " WHERE Z_PK = ?";
    }
    auto statement = impl_->cached(sql, &underlying);
    if (!statement) return abort(true);
    int index = 1;
    // Parameters follow the SQL: the key comes first for an insert, and last, in the WHERE clause,
    // for an update.
    if (insert) statement->bindInt(index++, key);
    for (const auto* p : written) {
      const Value& value = change.values.get(p->name);
      // A set relationship is bound as its target's primary key, and an empty one goes through
      // bind like any other value.
      if (p->relationship && !value.isNull()) {
        auto target = keyOf(value, identifier());
        if (!target) return dangling(change, p->name);
        statement->bindInt(index++, *target);
      } else {
        statement->bind(index++, value);
      }
    }
    if (!insert) statement->bindInt(index++, key);
    if (!statement->run(&underlying)) return abort(true);
    if (!insert && impl_->db->changes() == 0) {
      // The row went away under us (another coordinator deleted it): a conflict, whatever the policy.
      found.push_back(change.objectID);
      return abort(false);
    }
    // Each to-many the change writes is replaced whole: the owner's join rows are deleted, then
    // the array's members are inserted with Z_ORDER 0, 1, 2 in array order. An update that does
    // not hold the relationship leaves its join rows alone.
    for (const auto& p : stored->properties) {
      if (!(p.relationship && p.toMany) || (!insert && !change.values.contains(p.name))) continue;
      auto clear = impl_->cached("DELETE FROM " + joinTable(stored->name, p.name) + " WHERE Z_OWNER = ?", &underlying);
      if (!clear) return abort(true);
      clear->bindInt(1, key);
      if (!clear->run(&underlying)) return abort(true);
      auto add = impl_->cached(
          "INSERT INTO " + joinTable(stored->name, p.name) + " (Z_OWNER, Z_TARGET, Z_ORDER) VALUES (?, ?, ?)", &underlying);
      if (!add) return abort(true);
      std::int64_t order = 0;
      for (const Value& element : change.values.get(p.name).arrayValue()) {
        auto target = keyOf(element, identifier());
        if (!target) return dangling(change, p.name);
        add->reset();
        add->bindInt(1, key);
        add->bindInt(2, *target);
        add->bindInt(3, order++);
        if (!add->run(&underlying)) return abort(true);
      }
    }
    // A new row's version is the 1 it was inserted with. An updated row's version is read back
    // after the increment, so a row saved at 3 reports 4.
    if (insert) {
      versions[change.objectID->uriRepresentation()] = 1;
    } else {
      auto read = impl_->cached("SELECT Z_OPT FROM " + table + " WHERE Z_PK = ?", &underlying);
      bool failed = false;
      if (!read) return abort(true);
      read->bindInt(1, key);
      if (!read->step(&underlying, &failed)) return abort(true);
      versions[change.objectID->uriRepresentation()] = read->intColumn(0);
    }
  }
  // The user's keys set since the last save go with this one, all or nothing with its rows.
  if (metadataToWrite() && !impl_->writeOwnMetadata(*metadataToWrite(), &underlying)) return abort(true);
  // No kept statement may be mid-step when the transaction ends.
  impl_->resetStatements();
  if (!impl_->db->exec("COMMIT", &underlying)) return abort(true);
  // The pending metadata is marked written only after the commit, so a failed save keeps it for
  // the next one.
  metadataWritten();
  if (newVersions) *newVersions = std::move(versions);
  return true;
}

// Reads a store's metadata without loading it, on its own read-only connection that closes on
// return. Every Z_METADATA row is returned, the store's own keys included, with the hashes under
// kStoreModelVersionHashesKey. A file whose tables cannot be checked, or that has no Z_METADATA,
// is reported as not a store.
std::optional<foundation::Dictionary> SQLiteStore::readMetadata(const std::string& path, foundation::Error* error) {
  Error underlying;
  auto db = SQLiteConnection::open(path, true, &underlying);
  if (!db) {
    if (error) *error = loadError(path, kPersistentStoreOpenError, "The store file could not be opened", underlying);
    return std::nullopt;
  }
  auto hasMetadata = db->tableExists("Z_METADATA", &underlying);
  if (!hasMetadata || !*hasMetadata) {
    if (error) *error = coreDataError(kFileReadCorruptFileError, "The file \xE2\x80\x9C" + lastComponent(path) + "\xE2\x80\x9D is not a store.");
    return std::nullopt;
  }
  Dictionary metadata;
  auto meta = db->prepare("SELECT Z_KEY, Z_VALUE FROM Z_METADATA", &underlying);
  auto model = db->prepare("SELECT Z_ENTITY, Z_HASH FROM Z_MODEL ORDER BY Z_ENTITY", &underlying);
  // Both statements are prepared before either is stepped. A failure in any of the four calls sets
  // `failed` and skips what follows it.
  bool failed = !meta || !model;
  if (!failed)
    while (meta->step(&underlying, &failed)) metadata.set(meta->textColumn(0), meta->textColumn(1));
  Dictionary hashes;
  if (!failed)
    while (model->step(&underlying, &failed)) hashes.set(model->textColumn(0), model->blobColumn(1));
  if (failed) {
    if (error) *error = wrapped(kFileReadCorruptFileError, "The store's metadata could not be read", underlying);
    return std::nullopt;
  }
  metadata.set(kStoreModelVersionHashesKey, hashes);
  return metadata;
}

}  // namespace coredata
