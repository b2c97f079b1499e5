#pragma once
// SQLiteStore keeps records in one SQLite file: a table per entity (primary key, row version,
// one column per attribute and per to-one relationship), a join table per to-many relationship,
// and bookkeeping tables with the store's UUID and its user's metadata keys (written in the
// transaction of a save), the model's entity version hashes, the stored schema (so a later model
// can be migrated from it) and the primary-key counters. Only the hashes decide whether a model
// opens the store: a key of the user's is never looked at for that.
//
// Every save and every migration is one SQLite transaction, so a process killed mid-write leaves
// the file as it was before that save. The journal mode and other pragmas come from the
// kSQLitePragmasOption dictionary; "synchronous" is FULL unless the options say otherwise.
// A file that is not a store, or whose structure is damaged anywhere (every page is read and
// checked when the store is loaded), is reported (kFileReadCorruptFileError) and never deleted or
// changed. So is a file that another program holds locked (kFileLockingError, after a wait of
// kLoadLockWait at most), and one that cannot be read or written (the file codes, with the
// system's reason; a full disk is a failure to write): none of them is taken for damage. A file
// that can be read but not written is one of those, never opened read-only for a store that
// cannot keep what is saved in it. A store whose stored schema holds an entity or a property the
// model lacks comes from a model this one does not know and is not migrated
// (kMigrationMissingSourceModelError): a migration only adds, and never drops what a store holds.
// A load that fails leaves no file that was not there before it (a log, its index, a store it
// began to make), unless another program holds the store.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/Migration.h"
#include "platform/coredata/PersistentStore.h"
#include "platform/coredata/SQLiteConnection.h"

namespace coredata {

class SQLiteStore : public PersistentStore {
 public:
  // How long loading, and every read and save after it, waits for another program's lock on the
  // file before it fails (the store in use, or kPersistentStoreSaveError over SQLITE_BUSY). Short,
  // because stores are loaded and saved where the main thread may be waiting: a save that fails
  // keeps its changes, and its caller tries again later.
  static constexpr std::chrono::milliseconds kLoadLockWait{100};

  SQLiteStore(std::string path, std::string configuration, foundation::Dictionary options);
  ~SQLiteStore() override;

  std::string type() const override { return kSQLiteStoreType; }
  foundation::Dictionary metadata() const override;

  bool load(const std::shared_ptr<const ManagedObjectModel>& model, foundation::Error* error) override;
  std::optional<std::vector<StoreRow>> fetchRows(const EntityDescription& entity, foundation::Error* error) override;
  std::optional<std::vector<StoreRow>> fetchRowAttributes(const EntityDescription& entity,
                                                          const std::vector<std::string>& attributes,
                                                          foundation::Error* error) override;
  std::optional<std::vector<StoreRowKey>> fetchRowKeys(const EntityDescription& entity,
                                                       foundation::Error* error) override;
  std::optional<StoreRow> fetchRow(const EntityDescription& entity, std::int64_t primaryKey, bool* found,
                                   foundation::Error* error) override;
  std::int64_t allocatePrimaryKeys(const EntityDescription& entity, std::int64_t count,
                                   foundation::Error* error) override;
  bool save(const std::vector<StoreChange>& changes, bool checkVersions, std::vector<ObjectIDPtr>* conflicts,
            std::map<std::string, std::int64_t>* newVersions, foundation::Error* error) override;

  // The metadata of the store file at `path`, read without changing it; nothing and `*error` when
  // it is missing or not a store.
  static std::optional<foundation::Dictionary> readMetadata(const std::string& path, foundation::Error* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace coredata
