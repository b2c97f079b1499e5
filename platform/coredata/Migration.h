#pragma once
// Migration holds what the SQLite store records about the model that wrote it (the stored
// schema) and the inference of a lightweight migration from that schema to a new model: which
// tables and columns to add. A migration only adds: a schema holding an entity or a property the
// new model lacks comes from a model it does not know (a later version's, most likely), and is
// not migrated, so that nothing stored there is dropped. Changes that need more than adding (an
// attribute that changes type, a new mandatory attribute without a default, an optional attribute
// that becomes mandatory without a default) cannot be inferred.
#include <optional>
#include <string>
#include <vector>

#include "platform/coredata/ManagedObjectModel.h"
#include "platform/foundation/Value.h"

namespace coredata {

struct StoredProperty {
  std::string name;
  bool relationship = false;
  unsigned long attributeType = 0;
  bool optional = true;
  std::string destination;
  bool toMany = false;
  bool ordered = false;
};

struct StoredEntity {
  std::string name;
  std::vector<StoredProperty> properties;
  const StoredProperty* property(const std::string& propertyName) const;
};

using StoredSchema = std::vector<StoredEntity>;

// The stored form of `model` (transient properties left out).
StoredSchema storedSchemaOf(const ManagedObjectModel& model);

// One step of a lightweight migration, applied by the store in one transaction.
struct MigrationStep {
  enum class Kind {
    CreateEntity,      // a new entity: its table and join tables
    AddAttribute,      // a new column, filled with `defaultValue` (null for none)
    FillNulls,         // an attribute that became mandatory: nulls take `defaultValue`
    AddToOne,          // a new foreign-key column (empty)
    AddToMany,         // a new join table (empty)
  };
  Kind kind;
  std::string entity;
  std::string property;
  foundation::Value defaultValue;
};

// The first entity or property (stored) of `source` that `destination` does not hold, or holds only
// as transient, as "Entity" or "Entity.property"; nothing when `destination` holds all of them.
// Such a store comes from a model `destination` does not know.
std::optional<std::string> firstUnknownToModel(const StoredSchema& source, const ManagedObjectModel& destination);

// The steps that take `source` to `destination`, or nothing with `*reason` (a sentence naming the
// entity and property) when the change cannot be inferred. `source` holds nothing `destination`
// lacks: the caller refuses such a store first (firstUnknownToModel).
std::optional<std::vector<MigrationStep>> inferLightweightMigration(const StoredSchema& source,
                                                                    const ManagedObjectModel& destination,
                                                                    std::string* reason);

}  // namespace coredata
