/*
 * Ties one model to a list of stores kept behind a recursive mutex. addPersistentStore builds an
 * SQLite or in-memory store, refuses a second store at the same path, loads the new store against
 * the model and appends it. ID allocation, fetches and saves for root contexts all go to the first
 * store through storeForSaving, while fetchRow looks for the store whose identifier the object ID
 * names. setMetadata stages user keys on a store, and saveMetadata or the next save writes them.
 * The mutex is recursive, so methods that hold it can call storeForSaving or
 * persistentStoreForPath, which lock it again, without deadlocking.
 */
#include "platform/coredata/PersistentStoreCoordinator.h"

#include <algorithm>
#include <cstdio>

#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/InMemoryStore.h"
#include "platform/coredata/SQLiteStore.h"

namespace coredata {

namespace {

std::string filePath(const std::string& pathOrURL) {
  const std::string scheme = "file://";
  if (pathOrURL.rfind(scheme, 0) == 0) return pathOrURL.substr(scheme.size());
  return pathOrURL;
}

foundation::Error noStoreError() {
  return coreDataError(kCoreDataError, "This coordinator has no persistent stores. It cannot perform a save operation.");
}

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {}

std::shared_ptr<PersistentStoreCoordinator> PersistentStoreCoordinator::create(
    std::shared_ptr<const ManagedObjectModel> model) {
  return std::make_shared<PersistentStoreCoordinator>(std::move(model));
}

PersistentStoreCoordinator::~PersistentStoreCoordinator() = default;

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::addPersistentStore(const std::string& type,
                                                                                const std::string& configuration,
                                                                                const std::string& path,
                                                                                const foundation::Dictionary& options,
                                                                                foundation::Error* error) {
  // Checked before any store is built, because load needs the model.
  if (!model_) {
    if (error) *error = coreDataError(kCoreDataError, "The coordinator has no model");
    return nullptr;
  }
  std::shared_ptr<PersistentStore> store;
  if (type == kSQLiteStoreType) {
    std::string file = filePath(path);
    if (file.empty()) {
      if (error) *error = coreDataError(kPersistentStoreOpenError, "An SQLite store needs a file path");
      return nullptr;
    }
    store = std::make_shared<SQLiteStore>(file, configuration, options);
  } else if (type == kInMemoryStoreType) {
    store = std::make_shared<InMemoryStore>(configuration, options);
  } else {
    if (error) *error = coreDataError(kPersistentStoreInvalidTypeError, "Unknown store type " + type);
    return nullptr;
  }
  // The store is built outside the lock, but the duplicate check, load and append happen together
  // under it, so two adds of one path cannot both pass the check.
  std::lock_guard lock(mutex_);
  // A store whose path is empty skips this check, so any number of such stores can be added.
  if (!store->path().empty() && persistentStoreForPath(store->path())) {
    if (error) *error = coreDataError(kPersistentStoreOpenError, "The store at " + store->path() + " is already added");
    return nullptr;
  }
  // On failure stores_ is unchanged, and the new store is released when the local pointer goes out
  // of scope.
  if (!store->load(model_, error)) return nullptr;
  stores_.push_back(store);
  return store;
}

bool PersistentStoreCoordinator::removePersistentStore(const std::shared_ptr<PersistentStore>& store,
                                                       foundation::Error* error) {
  std::lock_guard lock(mutex_);
  // Matches by pointer identity, not by path, so a different store object at the same path is not
  // found.
  auto it = std::find(stores_.begin(), stores_.end(), store);
  if (it == stores_.end()) {
    if (error) *error = coreDataError(kCoreDataError, "The store does not belong to this coordinator");
    return false;
  }
  stores_.erase(it);
  return true;
}

std::vector<std::shared_ptr<PersistentStore>> PersistentStoreCoordinator::persistentStores() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk it after the lock is released.
  return stores_;
}

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::persistentStoreForPath(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::string file = filePath(path);
  // An empty path never matches, even a store whose path is also empty.
  for (const auto& store : stores_)
    if (!file.empty() && store->path() == file) return store;
  return nullptr;
}

std::optional<foundation::Dictionary> PersistentStoreCoordinator::metadataForPersistentStoreAtPath(
    const std::string& path, foundation::Error* error) {
  // Static and unlocked, and it always reads the file as an SQLite store.
  return SQLiteStore::readMetadata(filePath(path), error);
}

foundation::Dictionary PersistentStoreCoordinator::metadataForPersistentStore(
    const std::shared_ptr<PersistentStore>& store) const {
  std::lock_guard lock(mutex_);
  // A store that is not ours gives an empty dictionary, the same result as a store with no
  // metadata.
  if (std::find(stores_.begin(), stores_.end(), store) == stores_.end()) return {};
  return store->metadata();
}

bool PersistentStoreCoordinator::setMetadata(const foundation::Dictionary& metadata,
                                             const std::shared_ptr<PersistentStore>& store) {
  std::lock_guard lock(mutex_);
  if (std::find(stores_.begin(), stores_.end(), store) == stores_.end()) return false;
  foundation::Dictionary own;
  for (const auto& [key, value] : metadata) {
    // The store's own keys in `metadata` are skipped, not refused.
    if (PersistentStore::isStoreKey(key)) continue;
    // A non-string value returns before anything is staged, so the store's staged metadata stays
    // as it was.
    if (!value.isString()) return false;
    own.set(key, value);
  }
  store->setMetadataToWrite(std::move(own));
  return true;
}

bool PersistentStoreCoordinator::hasMetadataToWrite() const {
  std::lock_guard lock(mutex_);
  return std::any_of(stores_.begin(), stores_.end(),
                     [](const auto& store) { return store->metadataToWrite().has_value(); });
}

bool PersistentStoreCoordinator::saveMetadata(foundation::Error* error) {
  std::lock_guard lock(mutex_);
  // Stops at the first store that fails; later stores keep their staged metadata for a later call
  // or save.
  for (const auto& store : stores_) {
    // A save of no changes writes nothing but what is set to be written.
    if (store->metadataToWrite() && !store->save({}, false, nullptr, nullptr, error)) return false;
  }
  return true;
}

void PersistentStoreCoordinator::performBlockAndWait(const std::function<void()>& block) {
  // The block runs with the lock held, and since the mutex is recursive it may call other methods
  // of this coordinator.
  std::lock_guard lock(mutex_);
  if (block) block();
}

// Each lock() must be matched by an unlock() on the same thread, once for every lock taken.
void PersistentStoreCoordinator::lock() { mutex_.lock(); }
void PersistentStoreCoordinator::unlock() { mutex_.unlock(); }

std::string PersistentStoreCoordinator::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("<PersistentStoreCoordinator: ") + address + ">";
}

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::storeForSaving(foundation::Error* error) const {
  std::lock_guard lock(mutex_);
  if (stores_.empty()) {
    if (error) *error = noStoreError();
    return nullptr;
  }
  // Always the first store added; after it is removed, the next one in order takes its place.
  return stores_.front();
}

std::optional<std::vector<ObjectIDPtr>> PersistentStoreCoordinator::newPermanentIDs(const EntityDescription& entity,
                                                                                    std::size_t count,
                                                                                    foundation::Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeForSaving(error);
  if (!store) return std::nullopt;
  std::vector<ObjectIDPtr> ids;
  // A store must still exist, but no keys are allocated for zero objects.
  if (count == 0) return ids;
  // Receives the first key of a run of `count` keys, or a negative number on failure: first 41
  // with count 3 gives IDs with keys 41, 42 and 43.
  std::int64_t first = store->allocatePrimaryKeys(entity, static_cast<std::int64_t>(count), error);
  if (first < 0) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i)
    ids.push_back(store->objectIDFor(entity.name(), first + static_cast<std::int64_t>(i)));
  return ids;
}

std::optional<std::vector<StoreRow>> PersistentStoreCoordinator::fetchRows(const EntityDescription& entity,
                                                                          foundation::Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeForSaving(error);
  if (!store) return std::nullopt;
  return store->fetchRows(entity, error);
}

std::optional<std::vector<StoreRow>> PersistentStoreCoordinator::fetchRowAttributes(
    const EntityDescription& entity, const std::vector<std::string>& attributes, foundation::Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeForSaving(error);
  if (!store) return std::nullopt;
  return store->fetchRowAttributes(entity, attributes, error);
}

std::optional<std::vector<StoreRowKey>> PersistentStoreCoordinator::fetchRowKeys(const EntityDescription& entity,
                                                                                foundation::Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeForSaving(error);
  if (!store) return std::nullopt;
  return store->fetchRowKeys(entity, error);
}

std::optional<StoreRow> PersistentStoreCoordinator::fetchRow(const ManagedObjectID& objectID, bool* found,
                                                             foundation::Error* error) {
  // Cleared before any return, so every path that does not reach the store leaves it false.
  if (found) *found = false;
  std::lock_guard lock(mutex_);
  auto entity = model_ ? model_->entityNamed(objectID.entityName()) : nullptr;
  // An unknown entity or a temporary ID returns nothing and leaves `*error` untouched.
  if (!entity || objectID.isTemporaryID()) return std::nullopt;
  for (const auto& store : stores_)
    if (store->identifier() == objectID.storeIdentifier())
      return store->fetchRow(*entity, objectID.primaryKey(), found, error);
  // Reached when no store has the ID's store identifier: nothing, with `*found` false and no
  // error.
  return std::nullopt;
}

bool PersistentStoreCoordinator::save(const std::vector<StoreChange>& changes, bool checkVersions,
                                      std::vector<ObjectIDPtr>* conflicts,
                                      std::map<std::string, std::int64_t>* newVersions, foundation::Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeForSaving(error);
  if (!store) return false;
  // Every change goes to the first store only, whatever entities it touches.
  return store->save(changes, checkVersions, conflicts, newVersions, error);
}

}  // namespace coredata
