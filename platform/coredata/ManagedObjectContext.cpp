/*
 * Runs a managed-object context. The context takes its data either from a parent context or from a
 * coordinator, and setting one clears the other. It runs blocks on its own queue and keeps its
 * register of objects and their changes in a State object guarded by one mutex. Most methods hold
 * that mutex only briefly and call out after releasing it, so hooks, observers (State::fire) and
 * notifications can use the context again. Inserts, updates and deletions wait in pending lists
 * until processPendingChanges posts them. save then runs willSave, validates and commits through
 * State, and finally fires observers, didSave and the did-save notification.
 */
#include "platform/coredata/ManagedObjectContext.h"

#include <cstdio>
#include <unordered_map>

#include "platform/coredata/ContextState.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/dispatch/Queue.h"

namespace coredata {

using foundation::Array;
using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

// Objects go into notification arrays as foundation::Object values.
Value objectValue(const ManagedObjectPtr& object) { return Value(std::static_pointer_cast<foundation::Object>(object)); }

Array objectArray(const std::vector<ManagedObjectPtr>& objects) {
  Array array;
  for (const auto& o : objects) array.push_back(objectValue(o));
  return array;
}

}  // namespace

ManagedObjectContext::ManagedObjectContext(ConcurrencyType type)
    : type_(type), state_(std::make_unique<State>()) {
  // A main-queue context shares the main queue. Any other context gets a serial queue of its own,
  // labelled with its address.
  if (type == ConcurrencyType::MainQueue) {
    queue_ = dispatch::Queue::main();
  } else {
    char label[64];
    std::snprintf(label, sizeof label, "ManagedObjectContext %p", static_cast<const void*>(this));
    queue_ = dispatch::Queue::createSerial(label);
  }
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::create(ConcurrencyType type) {
  auto context = std::shared_ptr<ManagedObjectContext>(new ManagedObjectContext(type));
  // State can be handed the context only once a shared_ptr to it exists, so this is done after
  // construction.
  context->state_->self = context;
  return context;
}

ManagedObjectContext::~ManagedObjectContext() = default;

// --- Where the data comes from -------------------------------------------------------------------

void ManagedObjectContext::setParentContext(std::shared_ptr<ManagedObjectContext> parent) {
  State::Lock lock(state_->mutex);
  state_->parent = std::move(parent);
  // A context with a parent has no coordinator of its own; setPersistentStoreCoordinator clears
  // the parent in the same way.
  if (state_->parent) state_->coordinator.reset();
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::parentContext() const {
  State::Lock lock(state_->mutex);
  return state_->parent;
}

void ManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator) {
  State::Lock lock(state_->mutex);
  state_->coordinator = std::move(coordinator);
  if (state_->coordinator) state_->parent.reset();
}

std::shared_ptr<PersistentStoreCoordinator> ManagedObjectContext::persistentStoreCoordinator() const {
  // Asked of State rather than read from the field, since a child context's own coordinator is
  // cleared.
  return state_->rootCoordinator();
}

std::shared_ptr<const ManagedObjectModel> ManagedObjectContext::managedObjectModel() const {
  auto coordinator = persistentStoreCoordinator();
  return coordinator ? coordinator->managedObjectModel() : nullptr;
}

MergePolicy ManagedObjectContext::mergePolicy() const {
  State::Lock lock(state_->mutex);
  return state_->mergePolicy;
}

void ManagedObjectContext::setMergePolicy(MergePolicy policy) {
  State::Lock lock(state_->mutex);
  state_->mergePolicy = policy;
}

// --- Running work --------------------------------------------------------------------------------

void ManagedObjectContext::perform(std::function<void()> block) {
  if (!block) return;
  // The lambda holds the context, so it stays alive until the block has run even if every caller
  // lets it go.
  queue_->async([self = shared_from_this(), block = std::move(block)] { block(); });
}

void ManagedObjectContext::performAndWait(const std::function<void()>& block) {
  if (!block) return;
  // On the main thread a main-queue context runs the block directly; a sync onto the queue it is
  // already running on would wait for itself.
  if (type_ == ConcurrencyType::MainQueue && dispatch::Queue::isMainThread()) {
    block();
    return;
  }
  // The context must outlive the synchronous block, even if the block drops the last other
  // reference.
  auto keepAlive = shared_from_this();
  queue_->sync(block);
}

// --- Objects -------------------------------------------------------------------------------------

bool ManagedObjectContext::hasChanges() const {
  State::Lock lock(state_->mutex);
  return !state_->changed.empty();
}

std::vector<ManagedObjectPtr> ManagedObjectContext::insertedObjects() const {
  State::Lock lock(state_->mutex);
  return state_->changedObjects([](const ManagedObject& o) { return o.inserted_; });
}

std::vector<ManagedObjectPtr> ManagedObjectContext::updatedObjects() const {
  State::Lock lock(state_->mutex);
  // Updated means changed but neither inserted nor deleted.
  return state_->changedObjects([](const ManagedObject& o) { return !o.inserted_ && !o.deleted_; });
}

std::vector<ManagedObjectPtr> ManagedObjectContext::deletedObjects() const {
  State::Lock lock(state_->mutex);
  return state_->changedObjects([](const ManagedObject& o) { return o.deleted_; });
}

std::vector<ManagedObjectPtr> ManagedObjectContext::registeredObjects() const {
  State::Lock lock(state_->mutex);
  std::vector<ManagedObjectPtr> objects;
  for (const auto& [order, object] : state_->byOrder) objects.push_back(object);
  return objects;
}

void ManagedObjectContext::insertObject(const ManagedObjectPtr& object) {
  // An object without an entity (initWithEntity not called) cannot be inserted.
  if (!object || !object->entity_) return;
  {
    State::Lock lock(state_->mutex);
    auto owner = object->context_.lock();
    // An object owned by a live context, or whose ID is already registered here, is left alone, so
    // a second insert does nothing.
    if (owner || (object->objectID_ && state_->registered(*object->objectID_))) return;
    object->context_ = weak_from_this();
    // A permanent ID is replaced by a new temporary one; an existing temporary ID is kept.
    if (!object->objectID_ || !object->objectID_->isTemporaryID())
      object->objectID_ = ManagedObjectID::temporary(object->entity_->name());
    object->inserted_ = true;
    object->fault_ = false;
    state_->add(object);
    state_->markChanged(*object);
    state_->pendingInserted.push_back(object);
  }
  // Runs outside the lock and at most once per object, so an object inserted again after its
  // insert was deleted is not awoken twice.
  if (!object->awakeDone_) {
    object->awakeDone_ = true;
    object->awakeFromInsert();
  }
}

void ManagedObjectContext::deleteObject(const ManagedObjectPtr& object) {
  if (!object || object->context_.lock().get() != this || object->deleted_) return;
  // Loads a fault's values before prepareForDeletion so the hook sees them; both happen outside
  // the lock.
  state_->ensureLoaded(*object);
  object->prepareForDeletion();
  std::vector<State::KeyChange> changes;
  {
    State::Lock lock(state_->mutex);
    // Checked again under the lock, since the hook may have changed what is registered.
    if (!state_->registered(*object->objectID_)) return;
    state_->nullifyInverses(*object, changes);
    // An unsaved insert is simply forgotten, because the source has nothing to delete. A saved
    // object is marked and removed at save. Either way the deletion is reported as pending.
    if (object->inserted_) {
      state_->remove(*object);
      object->inserted_ = false;
      object->context_.reset();
    } else {
      object->deleted_ = true;
      state_->markChanged(*object);
    }
    state_->pendingDeleted.push_back(object);
  }
  // Observers of the nullified inverse keys are told only after the lock is released.
  State::fire(changes);
}

ManagedObjectPtr ManagedObjectContext::objectWithID(const ObjectIDPtr& objectID) {
  if (!objectID) return nullptr;
  State::Lock lock(state_->mutex);
  // A registered object is returned in whatever state it is in, deleted included. Otherwise a
  // fault is made without checking that the object exists.
  if (auto existing = state_->resolve(*objectID)) return existing;
  const ObjectIDPtr id = state_->currentID(objectID);
  auto model = managedObjectModel();
  auto entity = model ? model->entityNamed(id->entityName()) : nullptr;
  if (!entity) return nullptr;
  auto object = ManagedObject::instantiate(*entity);
  object->entity_ = entity;
  object->objectID_ = id;
  object->context_ = weak_from_this();
  object->fault_ = true;
  // A fault comes from the source, so awakeFromInsert must never run for it.
  object->awakeDone_ = true;
  state_->add(object);
  return object;
}

ManagedObjectPtr ManagedObjectContext::existingObjectWithID(const ObjectIDPtr& objectID, foundation::Error* error) {
  auto missing = [&] {
    if (error)
      *error = coreDataError(kManagedObjectReferentialIntegrityError,
                             "The object " + (objectID ? objectID->uriRepresentation() : std::string("(null)")) +
                                 " does not exist");
    return nullptr;
  };
  if (!objectID) return missing();
  ObjectIDPtr id;
  {
    State::Lock lock(state_->mutex);
    if (auto existing = state_->resolve(*objectID)) {
      // A registered object that is deleted counts as missing, and a loaded one is returned
      // without a lookup. A fault falls through and is loaded now.
      if (existing->deleted_) return missing();
      if (!existing->fault_) return existing;
    }
    id = state_->currentID(objectID);
  }
  State::Snapshot snapshot;
  Error lookupError;
  // The lookup runs without the lock. A failed lookup passes on the source's own error, while "not
  // found" becomes a referential-integrity error.
  auto found = state_->sourceSnapshot(*id, &snapshot, &lookupError);
  if (found == State::Lookup::Failed) {
    if (error) *error = lookupError;
    return nullptr;
  }
  if (found != State::Lookup::Found) return missing();
  auto object = state_->instanceFromSnapshot(id, std::move(snapshot));
  if (!object) return missing();
  return object;
}

ManagedObjectPtr ManagedObjectContext::objectRegisteredForID(const ObjectIDPtr& objectID) {
  if (!objectID) return nullptr;
  State::Lock lock(state_->mutex);
  // Only looks; it never makes a fault.
  return state_->resolve(*objectID);
}

bool ManagedObjectContext::obtainPermanentIDsForObjects(const std::vector<ManagedObjectPtr>& objects,
                                                        foundation::Error* error) {
  return state_->obtainPermanentIDs(objects, error);
}

void ManagedObjectContext::refreshObject(const ManagedObjectPtr& object, bool mergeChanges) {
  // An inserted object has nothing in the source to refresh from.
  if (!object || object->context_.lock().get() != this || object->inserted_) return;
  std::vector<State::KeyChange> changes;
  // Drops values and unsaved changes and turns the object back into a fault, so its next read
  // loads from the source. Observers are not told.
  if (!mergeChanges) {
    State::Lock lock(state_->mutex);
    object->values_.clear();
    object->committed_.clear();
    object->changedKeys_.clear();
    object->deleted_ = false;
    object->fault_ = true;
    state_->unmarkChanged(*object);
    return;
  }
  State::Snapshot snapshot;
  // If the source no longer has the object, it is left as it is.
  if (state_->sourceSnapshot(*object->objectID(), &snapshot, nullptr) != State::Lookup::Found) return;
  {
    State::Lock lock(state_->mutex);
    Dictionary values = snapshot.values;
    // Local changes win. For example, with a snapshot of name "A" and age 3, and name changed here
    // to "B", the result is name "B" and age 3. Only keys whose value actually differs notify
    // observers.
    for (const auto& key : object->changedKeys_) values.set(key, object->values_.get(key));
    for (const auto& [key, value] : values)
      if (object->values_.get(key) != value) changes.push_back(state_->keyChange(object, key));
    object->values_ = std::move(values);
    // Only the keys changed here differ from what was read.
    object->committed_.clear();
    // Each changed key keeps the snapshot's value as its committed value, so a rollback returns to
    // the newest source value.
    for (const auto& key : object->changedKeys_) object->committed_.set(key, snapshot.values.get(key));
    // Later saves compare against the version just read.
    object->rowVersion_ = snapshot.version;
    object->fault_ = false;
  }
  State::fire(changes);
}

void ManagedObjectContext::reset() {
  State::Lock lock(state_->mutex);
  // Objects held elsewhere survive but no longer have a context. Pending changes are dropped
  // without a notification.
  for (const auto& [order, object] : state_->byOrder) object->context_.reset();
  state_->byOrder.clear();
  state_->orderByURI.clear();
  state_->changed.clear();
  state_->heldByTemporaryID.clear();
  // What a caller that kept a temporary ID may still ask by stays; the rest goes.
  state_->sweepRenames();
  state_->pendingInserted.clear();
  state_->pendingUpdated.clear();
  state_->pendingDeleted.clear();
}

void ManagedObjectContext::rollback() {
  State::Lock lock(state_->mutex);
  // Inserted objects are dropped. Every other changed object returns to its committed values and
  // is no longer changed; no observer or notification is told.
  for (const auto& object : state_->changedObjects([](const ManagedObject&) { return true; })) {
    if (object->inserted_) {
      state_->remove(*object);
      object->inserted_ = false;
      object->context_.reset();
      continue;
    }
    object->deleted_ = false;
    object->restoreCommitted();
    object->changedKeys_.clear();
    state_->unmarkChanged(*object);
  }
  state_->pendingInserted.clear();
  state_->pendingUpdated.clear();
  state_->pendingDeleted.clear();
}

void ManagedObjectContext::processPendingChanges() {
  Dictionary userInfo;
  {
    State::Lock lock(state_->mutex);
    // With nothing pending, no notification is posted.
    if (state_->pendingInserted.empty() && state_->pendingUpdated.empty() && state_->pendingDeleted.empty()) return;
    userInfo.set(kInsertedObjectsKey, objectArray(State::unique(state_->pendingInserted)));
    userInfo.set(kUpdatedObjectsKey, objectArray(State::unique(state_->pendingUpdated)));
    userInfo.set(kDeletedObjectsKey, objectArray(State::unique(state_->pendingDeleted)));
    state_->pendingInserted.clear();
    state_->pendingUpdated.clear();
    state_->pendingDeleted.clear();
  }
  // Posted after the lock is released, so receivers can use the context.
  foundation::NotificationCenter::defaultCenter().post(
      foundation::Notification(kManagedObjectContextObjectsDidChangeNotification, shared_from_this(), std::move(userInfo)));
}

// --- Saving --------------------------------------------------------------------------------------

bool ManagedObjectContext::save(foundation::Error* error) {
  // Without changes, save posts nothing and runs no hooks.
  if (!hasChanges()) return true;
  processPendingChanges();
  auto& center = foundation::NotificationCenter::defaultCenter();
  center.post(foundation::Notification(kManagedObjectContextWillSaveNotification, shared_from_this()));
  // willSave runs for every changed object (inserted, updated or deleted), outside the lock.
  for (const auto& object : state_->changedObjects([](const ManagedObject&) { return true; })) object->willSave();
  // willSave() may have changed more (or, through a deletion of an insert, nothing is left).
  processPendingChanges();
  if (!hasChanges()) return true;

  // A validation failure returns before anything is written, and the changes stay in the context.
  if (!state_->validate(error)) return false;
  State::SaveResult result;
  // commit writes into the parent or the store and lists the saved objects; on failure it sets
  // error and nothing below runs.
  if (!state_->commit(&result, error)) return false;

  // The parent's objects changed under their observers' feet: tell them, now that no lock is held.
  State::fire(result.parentChanges);
  // didSave runs in order for inserted, then updated, then deleted objects, before the did-save
  // notification.
  for (const auto& object : result.inserted) object->didSave();
  for (const auto& object : result.updated) object->didSave();
  for (const auto& object : result.deleted) object->didSave();
  Dictionary userInfo;
  userInfo.set(kInsertedObjectsKey, objectArray(result.inserted));
  userInfo.set(kUpdatedObjectsKey, objectArray(result.updated));
  userInfo.set(kDeletedObjectsKey, objectArray(result.deleted));
  center.post(foundation::Notification(kManagedObjectContextDidSaveNotification, shared_from_this(), std::move(userInfo)));
  return true;
}

// --- Fetching ------------------------------------------------------------------------------------

std::optional<foundation::Array> ManagedObjectContext::executeFetchRequest(const FetchRequest& request,
                                                                           foundation::Error* error) {
  return state_->execute(request, error);
}

std::optional<std::vector<ManagedObjectPtr>> ManagedObjectContext::fetchObjects(const FetchRequest& request,
                                                                               foundation::Error* error) {
  FetchRequest objectsRequest = request;
  // The result type is forced so that every result holds an object.
  objectsRequest.setResultType(FetchRequest::ResultType::ManagedObject);
  auto results = state_->execute(objectsRequest, error);
  if (!results) return std::nullopt;
  std::vector<ManagedObjectPtr> objects;
  for (const auto& value : *results) objects.push_back(value.objectAs<ManagedObject>());
  return objects;
}

std::optional<std::size_t> ManagedObjectContext::countForFetchRequest(const FetchRequest& request,
                                                                      foundation::Error* error) {
  FetchRequest countRequest = request;
  countRequest.setResultType(FetchRequest::ResultType::Count);
  auto results = state_->execute(countRequest, error);
  // A count fetch gives one value; an empty result is treated as a failure too.
  if (!results || results->empty()) return std::nullopt;
  return static_cast<std::size_t>(results->front().uintValue());
}

// --- Merging -------------------------------------------------------------------------------------

void ManagedObjectContext::mergeChangesFromContextDidSaveNotification(const foundation::Notification& notification) {
  // A notification whose sender is this context's own sender is skipped, so a context never merges
  // its own save.
  if (notification.sender() == notificationSender()) return;
  Dictionary userInfo = state_->merge(notification.userInfo());
  // When the merge touched nothing, no change notification is posted.
  if (userInfo.empty()) return;
  foundation::NotificationCenter::defaultCenter().post(
      foundation::Notification(kManagedObjectContextObjectsDidChangeNotification, shared_from_this(), std::move(userInfo)));
}

std::string ManagedObjectContext::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<ManagedObjectContext: %p>", static_cast<const void*>(this));
  return text;
}

}  // namespace coredata
