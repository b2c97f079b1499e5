/*
 * Keeps a persistent store's tables in memory: one table per entity of the model, each mapping a
 * primary key to a row with its version and values, plus the highest key handed out so far. load
 * creates the tables, so it must run before anything else. Every later call looks up the entity's
 * table first and fails, or finds nothing, when it is missing. save checks every change before
 * applying any, so a save refused for a conflict or an unknown entity leaves every table as it
 * was.
 */
#include "platform/coredata/InMemoryStore.h"

#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/StoreIdentifier.h"

namespace coredata {

// The store has no file, so the location given to the base class is empty.
InMemoryStore::InMemoryStore(std::string configuration, foundation::Dictionary options)
    : PersistentStore(std::string(), std::move(configuration), std::move(options)) {}

bool InMemoryStore::load(const std::shared_ptr<const ManagedObjectModel>& model, foundation::Error*) {
  model_ = model;
  setIdentifier(newStoreIdentifier());
  // operator[] creates an empty table for each entity. Nothing is read, so load cannot fail and
  // never touches the error.
  for (const auto& entity : model->entities()) tables_[entity->name()];
  return true;
}

std::optional<std::vector<StoreRow>> InMemoryStore::fetchRows(const EntityDescription& entity, foundation::Error* error) {
  auto table = tables_.find(entity.name());
  if (table == tables_.end()) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return std::nullopt;
  }
  std::vector<StoreRow> rows;
  // The rows are gathered into a new vector for the caller; nothing is moved out of the table.
  for (const auto& [key, row] : table->second.rows) rows.push_back(row);
  return rows;
}

std::optional<std::vector<StoreRowKey>> InMemoryStore::fetchRowKeys(const EntityDescription& entity,
                                                                     foundation::Error* error) {
  auto table = tables_.find(entity.name());
  if (table == tables_.end()) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return std::nullopt;
  }
  std::vector<StoreRowKey> keys;
  keys.reserve(table->second.rows.size());
  // Only each row's key and version are taken, not its values.
  for (const auto& [key, row] : table->second.rows) keys.push_back({row.primaryKey, row.version});
  return keys;
}

std::optional<StoreRow> InMemoryStore::fetchRow(const EntityDescription& entity, std::int64_t primaryKey, bool* found,
                                                foundation::Error*) {
  // found is cleared first, so it stays false on both early returns. A missing table and a missing
  // row both count as "not found", and the error is never set.
  if (found) *found = false;
  auto table = tables_.find(entity.name());
  if (table == tables_.end()) return std::nullopt;
  auto row = table->second.rows.find(primaryKey);
  if (row == table->second.rows.end()) return std::nullopt;
  if (found) *found = true;
  return row->second;
}

std::int64_t InMemoryStore::allocatePrimaryKeys(const EntityDescription& entity, std::int64_t count,
                                                foundation::Error* error) {
  auto table = tables_.find(entity.name());
  if (table == tables_.end()) {
    if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + entity.name());
    return -1;
  }
  // Keys are reserved, not written. For example, with maxKey 5 and count 3, this returns 6 and
  // maxKey becomes 8, so keys 6 to 8 belong to the caller. A count of 0 returns maxKey + 1 and
  // reserves nothing.
  std::int64_t first = table->second.maxKey + 1;
  table->second.maxKey += count;
  return first;
}

bool InMemoryStore::save(const std::vector<StoreChange>& changes, bool checkVersions,
                         std::vector<ObjectIDPtr>* conflicts, std::map<std::string, std::int64_t>* newVersions,
                         foundation::Error* error) {
  // Check everything first so that a refused save changes nothing.
  std::vector<ObjectIDPtr> found;
  for (const auto& change : changes) {
    auto table = tables_.find(change.entity->name());
    if (table == tables_.end()) {
      if (error) *error = coreDataError(kCoreDataError, "The store holds no entity " + change.entity->name());
      return false;
    }
    // An insert has no row to compare against yet, so it skips the conflict check.
    if (change.kind == StoreChange::Kind::Insert) continue;
    auto row = table->second.rows.find(change.objectID->primaryKey());
    bool gone = row == table->second.rows.end();
    // Without version checks, only an update of a row that is gone conflicts; deleting a missing
    // row passes, and erase then does nothing. With checkVersions, any update or delete conflicts
    // when its row is gone or its version differs from the one the context read.
    if ((gone && change.kind == StoreChange::Kind::Update) ||
        (checkVersions && (gone || row->second.version != change.expectedVersion)))
      found.push_back(change.objectID);
  }
  // Conflicts are reported through the list only; error is left unset, so the caller tells a
  // conflict from other failures by this list.
  if (!found.empty()) {
    if (conflicts) *conflicts = found;
    return false;
  }
  std::map<std::string, std::int64_t> versions;
  for (const auto& change : changes) {
    // The first loop proved every table exists, so operator[] creates nothing here.
    auto& rows = tables_[change.entity->name()].rows;
    std::int64_t key = change.objectID->primaryKey();
    switch (change.kind) {
      case StoreChange::Kind::Delete:
        rows.erase(key);
        break;
      case StoreChange::Kind::Insert:
        // An inserted row starts at version 1. An insert whose key already has a row replaces that
        // row.
        rows[key] = StoreRow{key, 1, change.values};
        versions[change.objectID->uriRepresentation()] = 1;
        break;
      case StoreChange::Kind::Update: {
        auto& row = rows[key];
        // Only the changed values are written; the row's other values stay. The version goes up by
        // one (a row at 3 becomes 4) and is reported under the object's URI.
        for (const auto& [name, value] : change.values) row.values.set(name, value);
        versions[change.objectID->uriRepresentation()] = ++row.version;
        break;
      }
    }
  }
  metadataWritten();
  // Only inserted and updated objects get an entry; deleted ones have no version to report.
  if (newVersions) *newVersions = std::move(versions);
  return true;
}

}  // namespace coredata
