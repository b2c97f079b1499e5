/*
 * Turns a model into a flat stored schema, and works out the steps that take a stored schema to a
 * destination model. inferLightweightMigration walks the destination model's entities. An entity
 * the source lacks becomes one CreateEntity step. Each non-transient property of a known entity
 * goes to migrateExisting when the source has it, or to addNew when it does not. Both helpers
 * append to one shared step vector and return false with a reason to stop the whole inference.
 * firstUnknownToModel separately checks for anything the source holds that the destination lacks.
 */
#include "platform/coredata/Migration.h"

namespace coredata {

namespace {

using Kind = MigrationStep::Kind;

// Linear search by name: the first entity with that name wins, and null means the source has no
// such table.
const StoredEntity* findEntity(const StoredSchema& schema, const std::string& name) {
  for (const auto& entity : schema)
    if (entity.name == name) return &entity;
  return nullptr;
}

// Attributes fill only name, optionality and type code; relationships fill destination, to-many
// and ordered and leave attributeType at 0, so the relationship flag is what tells the two kinds
// apart.
StoredProperty storedPropertyOf(const PropertyDescription& property) {
  StoredProperty stored;
  stored.name = property.name();
  stored.optional = property.isOptional();
  if (property.kind() == PropertyDescription::Kind::Attribute) {
    stored.attributeType = static_cast<unsigned long>(static_cast<const AttributeDescription&>(property).attributeType());
    return stored;
  }
  const auto& r = static_cast<const RelationshipDescription&>(property);
  stored.relationship = true;
  stored.destination = r.destinationEntityName();
  stored.toMany = r.isToMany();
  stored.ordered = r.isOrdered();
  return stored;
}

// The steps for one property that both models have, or a reason it cannot be migrated.
bool migrateExisting(const StoredProperty& old, const PropertyDescription& now, const std::string& entity,
                     std::vector<MigrationStep>& steps, std::string* reason) {
  // Converting the new property to its stored form lets both sides be compared field by field.
  StoredProperty fresh = storedPropertyOf(now);
  auto refuse = [&](const std::string& why) {
    if (reason) *reason = "Cannot migrate " + entity + "." + old.name + ": " + why;
    return false;
  };
  if (old.relationship != fresh.relationship) return refuse("it changed between attribute and relationship");
  if (!fresh.relationship) {
    if (old.attributeType != fresh.attributeType) return refuse("its attribute type changed");
    const auto& attribute = static_cast<const AttributeDescription&>(now);
    // Only optional-to-mandatory needs a step, because mandatory-to-optional just relaxes the
    // rule. Example: an optional "age" made mandatory with default 0 yields FillNulls for "age"
    // with 0; with no default, the whole inference fails.
    if (old.optional && !fresh.optional) {
      if (attribute.defaultValue().isNull()) return refuse("it became mandatory without a default value");
      steps.push_back({Kind::FillNulls, entity, old.name, attribute.defaultValue()});
    }
    return true;
  }
  // Relationships may change optionality freely; only destination and cardinality are checked.
  if (old.destination != fresh.destination) return refuse("its destination entity changed");
  if (old.toMany != fresh.toMany) return refuse("it changed between to-one and to-many");
  // An ordered flag change keeps the join rows; their order column is already there.
  return true;
}

bool addNew(const PropertyDescription& property, const std::string& entity, std::vector<MigrationStep>& steps,
            std::string* reason) {
  // A new relationship needs no default value: its column or join table starts empty, whatever its
  // optionality.
  if (property.kind() == PropertyDescription::Kind::Relationship) {
    const auto& r = static_cast<const RelationshipDescription&>(property);
    steps.push_back({r.isToMany() ? Kind::AddToMany : Kind::AddToOne, entity, r.name(), {}});
    return true;
  }
  const auto& attribute = static_cast<const AttributeDescription&>(property);
  // A mandatory attribute without a default would leave existing rows null, so it is refused. An
  // optional one gets a column filled with its default, which may be null.
  if (!attribute.isOptional() && attribute.defaultValue().isNull()) {
    if (reason) *reason = "Cannot migrate " + entity + "." + attribute.name() + ": a new mandatory attribute needs a default value";
    return false;
  }
  steps.push_back({Kind::AddAttribute, entity, attribute.name(), attribute.defaultValue()});
  return true;
}

}  // namespace

const StoredProperty* StoredEntity::property(const std::string& propertyName) const {
  for (const auto& p : properties)
    if (p.name == propertyName) return &p;
  return nullptr;
}

StoredSchema storedSchemaOf(const ManagedObjectModel& model) {
  StoredSchema schema;
  for (const auto& entity : model.entities()) {
    StoredEntity stored{entity->name(), {}};
    for (const auto& property : entity->properties())
      if (!property->isTransient()) stored.properties.push_back(storedPropertyOf(*property));
    schema.push_back(std::move(stored));
  }
  return schema;
}

// Reports the first entity, then the first stored property, that cannot be placed, in source
// order; a property that became transient counts as unknown.
std::optional<std::string> firstUnknownToModel(const StoredSchema& source, const ManagedObjectModel& destination) {
  for (const auto& old : source) {
    const auto entity = destination.entityNamed(old.name);
    if (!entity) return old.name;
    for (const auto& before : old.properties) {
      const auto now = entity->propertyNamed(before.name);
      if (!now || now->isTransient()) return old.name + "." + before.name;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<MigrationStep>> inferLightweightMigration(const StoredSchema& source,
                                                                    const ManagedObjectModel& destination,
                                                                    std::string* reason) {
  std::vector<MigrationStep> steps;
  for (const auto& entity : destination.entities()) {
    const StoredEntity* old = findEntity(source, entity->name());
    // A CreateEntity step covers the whole entity, so its properties are not examined one by one.
    if (!old) {
      steps.push_back({Kind::CreateEntity, entity->name(), {}, {}});
      continue;
    }
    // Only destination properties are visited; stored properties the destination lacks are not
    // caught here but by firstUnknownToModel.
    for (const auto& property : entity->properties()) {
      if (property->isTransient()) continue;
      const StoredProperty* before = old->property(property->name());
      bool ok = before ? migrateExisting(*before, *property, entity->name(), steps, reason)
                       : addNew(*property, entity->name(), steps, reason);
      // The first refusal abandons the inference and the steps gathered so far; `reason` names
      // only that one property.
      if (!ok) return std::nullopt;
    }
  }
  return steps;
}

}  // namespace coredata
