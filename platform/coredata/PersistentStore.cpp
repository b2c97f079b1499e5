/*
 * Implements the parts shared by every store kind. Metadata is built from the store's own keys
 * with the user's keys on top. The user's keys move in two stages: pending until a save commits
 * them, then stored. The default attribute-limited fetch is built on fetchRows, which the
 * subclasses supply.
 */
#include "platform/coredata/PersistentStore.h"

namespace coredata {

PersistentStore::PersistentStore(std::string path, std::string configuration, foundation::Dictionary options)
    : path_(std::move(path)), configuration_(std::move(configuration)), options_(std::move(options)) {}

// The user's keys are copied last, over the three store keys.
foundation::Dictionary PersistentStore::metadata() const {
  foundation::Dictionary metadata;
  metadata.set(kStoreTypeKey, type());
  metadata.set(kStoreUUIDKey, identifier_);
  if (model_) metadata.set(kStoreModelVersionHashesKey, model_->entityVersionHashesByName());
  for (const auto& [key, value] : ownMetadata()) metadata.set(key, value);
  return metadata;
}

// Once set, the pending keys stand for the whole user metadata, even when empty, until
// metadataWritten().
foundation::Dictionary PersistentStore::ownMetadata() const { return metadataToWrite_.value_or(storedMetadata_); }

bool PersistentStore::isStoreKey(const std::string& key) {
  return key == kStoreTypeKey || key == kStoreUUIDKey || key == kStoreModelVersionHashesKey;
}

void PersistentStore::metadataWritten() {
  // With nothing pending there is nothing to promote; otherwise the pending dictionary replaces
  // the stored one.
  if (!metadataToWrite_) return;
  storedMetadata_ = std::move(*metadataToWrite_);
  metadataToWrite_.reset();
}

std::string PersistentStore::description() const {
  return "<PersistentStore: " + type() + "> (URL: file://" + path_ + ")";
}

// Reads full rows, then trims each to the named attributes; a name missing from a row is left out
// rather than set to null.
std::optional<std::vector<StoreRow>> PersistentStore::fetchRowAttributes(const EntityDescription& entity,
                                                                        const std::vector<std::string>& attributes,
                                                                        foundation::Error* error) {
  auto rows = fetchRows(entity, error);
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    foundation::Dictionary kept;
    for (const auto& name : attributes)
      if (row.values.contains(name)) kept.set(name, row.values.get(name));
    row.values = std::move(kept);
  }
  return rows;
}

// The ID is made from the entity name, this store's identifier and the primary key.
ObjectIDPtr PersistentStore::objectIDFor(const std::string& entityName, std::int64_t primaryKey) const {
  return ManagedObjectID::permanent(entityName, identifier_, primaryKey);
}

}  // namespace coredata
