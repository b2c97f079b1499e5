#pragma once
// The private state of a ManagedObjectContext and the work done on it: the registry of objects,
// change tracking, fault loading, saving into a parent or the store, fetch evaluation and merges.
// Only ManagedObjectContext.cpp, ContextState.cpp and ManagedObject.cpp include this.
//
// Locking: every field is guarded by `mutex` (recursive, so object accessors may nest). A context
// may lock its parent while holding its own lock (child -> parent order, never the reverse), and
// the coordinator's lock is always taken last. A merge that reads an ancestor's object in place
// holds that ancestor's lock beside its own, and takes no other until it has let that one go. Hooks, observers and notifications run with no
// context lock held.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coredata/ManagedObjectContext.h"

namespace coredata {

struct ManagedObjectContext::State {
  using Lock = std::unique_lock<std::recursive_mutex>;

  // A value change to announce to the object's observers once no lock is held.
  struct KeyChange {
    ManagedObjectPtr object;
    std::string key;
    foundation::Value oldValue;
  };
  // What a parent or the store knows of an object.
  struct Snapshot {
    foundation::Dictionary values;
    std::int64_t version = 0;
  };
  enum class Lookup { Found, Deleted, Missing, Failed };
  struct SaveResult {
    std::vector<ManagedObjectPtr> inserted, updated, deleted;
    std::vector<KeyChange> parentChanges;
  };

  mutable std::recursive_mutex mutex;
  std::weak_ptr<ManagedObjectContext> self;
  std::shared_ptr<ManagedObjectContext> parent;
  std::shared_ptr<PersistentStoreCoordinator> coordinator;
  MergePolicy mergePolicy = MergePolicy::Error;

  // Registered objects in registration order, and their order number by ID (URI).
  std::map<std::uint64_t, ManagedObjectPtr> byOrder;
  std::unordered_map<std::string, std::uint64_t> orderByURI;
  std::uint64_t nextOrder = 1;
  // Order numbers of objects with unsaved changes.
  std::set<std::uint64_t> changed;
  // Order numbers of objects registered by a temporary ID that an ancestor holds them by: read from
  // it while new there, or inserted here and handed up before a permanent ID could be had (from
  // then on they count as inserted there, not here). The ancestor may give them a permanent ID in a
  // save this context hears of only later.
  std::set<std::uint64_t> heldByTemporaryID;
  // The count of renames made in the process (see recordRename) when followAncestorsIDs last looked,
  // or kNeverFollowed since an object joined heldByTemporaryID.
  static constexpr std::uint64_t kNeverFollowed = ~std::uint64_t{0};
  std::uint64_t renamesFollowed = kNeverFollowed;
  // A temporary ID replaced here by a permanent one. Held weakly: an ID no one holds any more (no
  // object of any context registered by it, no relationship naming it, no caller that kept it)
  // cannot be asked for, and the entry is dead.
  struct Rename {
    std::weak_ptr<ManagedObjectID> temporary;
    ObjectIDPtr permanent;
  };
  // The permanent IDs given here to objects that had a temporary one, by the temporary ID's URI, so
  // that whoever asks by the temporary ID reaches the object: a child that holds it by that ID (it
  // handed it up, or read it, while it was new), or a caller that kept the ID. Its bound: dead
  // entries are swept whenever it has doubled since the last sweep (or reached kRenamesBeforeSweep),
  // and by reset(), so it holds at most max(2 x the entries alive at the last sweep,
  // kRenamesBeforeSweep) entries, at most some 450 bytes each (the URI, and the permanent ID where
  // nothing else holds it). An equal ID rebuilt from the URI is followed only while the one the
  // object had lives.
  static constexpr std::size_t kRenamesBeforeSweep = 64;
  std::unordered_map<std::string, Rename> permanentByTemporaryURI;
  std::size_t renamesAfterSweep = 0;
  // Changes not yet announced by objects-did-change.
  std::vector<ManagedObjectPtr> pendingInserted, pendingUpdated, pendingDeleted;

  // --- registry ---
  std::shared_ptr<PersistentStoreCoordinator> rootCoordinator() const;
  // The object registered under `id` itself: the registry's own key, for checks of an object's own
  // registration. A look-up by an ID someone hands in goes through resolve.
  ManagedObjectPtr registered(const ManagedObjectID& id) const;
  // The one instance this context holds of the object `id` names, by whichever ID it has had: the
  // temporary ID it was new under, or the permanent one this context or an ancestor has given it
  // since (objects held by a temporary ID an ancestor has replaced move to the permanent one
  // first). Null when this context holds none. Every look-up by ID goes through here.
  ManagedObjectPtr resolve(const ManagedObjectID& id);
  // The ID an instance of `id` has here: that of the one resolve finds, else the permanent ID that
  // replaced `id` here or in an ancestor, else `id`. New instances are registered under it.
  ObjectIDPtr currentID(const ObjectIDPtr& id);
  // The permanent ID that replaced the temporary `id` here or in an ancestor, or null.
  ObjectIDPtr renamedTo(const ManagedObjectID& id) const;
  // The permanent ID this context gave the object it held by the temporary `id`, or null.
  ObjectIDPtr ownRename(const ManagedObjectID& id) const;
  // Notes that `temporary` was replaced here by `permanent`, sweeping dead entries when due.
  void recordRename(const ObjectIDPtr& temporary, const ObjectIDPtr& permanent);
  // Drops the renames whose temporary ID no one holds any more.
  void sweepRenames();
  void add(const ManagedObjectPtr& object);
  void remove(const ManagedObject& object);
  // Registers `object`, in its place, under `fresh`, the ID that replaces its own.
  void changeID(ManagedObject& object, ObjectIDPtr fresh);
  // Gives each object its new ID (see changeID), and moves the references other objects of this
  // context hold to the old one along with it.
  void giveIDs(const std::vector<std::pair<ManagedObjectPtr, ObjectIDPtr>>& assignments);
  // The permanent ID an ancestor gave the object it held by the temporary `id`, or null.
  ObjectIDPtr ancestorsPermanentID(const ManagedObjectID& id) const;
  // Moves the objects this context holds by a temporary ID that an ancestor has since replaced
  // to the permanent one (an ancestor's save tells its children only later, through the merge).
  // Looks only when some context has replaced an ID since it last looked.
  void followAncestorsIDs();
  void markChanged(const ManagedObject& object);
  void unmarkChanged(const ManagedObject& object);
  std::vector<ManagedObjectPtr> changedObjects(const std::function<bool(const ManagedObject&)>& filter) const;
  static std::vector<ManagedObjectPtr> unique(const std::vector<ManagedObjectPtr>& objects);

  // --- values ---
  // Loads a fault's values (then runs awakeFromFetch with no lock held).
  void ensureLoaded(ManagedObject& object);
  static void awakeFromFetch(ManagedObject& object);
  // The value of `key` as observers and readers see it (relationships as objects of this context).
  // Looks objects up by ID (resolve), so it may lock this context's ancestors: never call it with an
  // ancestor's lock held.
  foundation::Value display(const ManagedObject& object, const std::string& key);
  // The same for `stored`, a value `key` held (relationships as IDs).
  foundation::Value displayed(const ManagedObject& object, const std::string& key, const foundation::Value& stored);
  // Stores `stored` (relationships as IDs) under `key` and records the change.
  void mutate(const ManagedObjectPtr& object, const std::string& key, const foundation::Value& stored,
              std::vector<KeyChange>& changes);
  // A change record with the current (old) value, read only when someone observes the key.
  KeyChange keyChange(const ManagedObjectPtr& object, const std::string& key);
  void recordChange(ManagedObject& object, const std::string& key);
  static void fire(const std::vector<KeyChange>& changes);
  // Sets a relationship to `ids` (an ObjectIDPtr Value, null, or an Array of them), keeping
  // inverses in step.
  void setRelationship(const ManagedObjectPtr& object, const RelationshipDescription& relationship,
                       const foundation::Value& ids, std::vector<KeyChange>& changes);
  void nullifyInverses(ManagedObject& object, std::vector<KeyChange>& changes);
  ManagedObjectPtr loadedInstance(const ObjectIDPtr& id);

  // --- lookups through the parent chain ---
  // This context's view of an object (for its children).
  Lookup snapshotFor(const ManagedObjectID& id, Snapshot* snapshot, foundation::Error* error);
  // The parent's (or the store's) view of an object.
  Lookup sourceSnapshot(const ManagedObjectID& id, Snapshot* snapshot, foundation::Error* error);
  // The registered instance for `id`, filled from `snapshot` when new or a fault (the snapshot's
  // values are taken, not copied: text attributes can be megabytes).
  ManagedObjectPtr instanceFromSnapshot(const ObjectIDPtr& id, Snapshot snapshot);

  // --- saving ---
  bool obtainPermanentIDs(const std::vector<ManagedObjectPtr>& objects, foundation::Error* error);
  bool validate(foundation::Error* error);
  bool commit(SaveResult* result, foundation::Error* error);
  bool pushIntoParent(SaveResult* result, foundation::Error* error);
  bool writeToStore(std::map<std::string, std::int64_t>* versions, foundation::Error* error);
  void finishSave(SaveResult* result, const std::map<std::string, std::int64_t>* versions);

  // --- fetching and merging ---
  // One object a fetch may return, before its values are read: where they are (`source`, a loaded
  // object of this context or an ancestor, or the store row `primaryKey` when null) and whether a
  // level dropped it. Values are copied only for objects this context has not loaded itself.
  struct Candidate {
    ObjectIDPtr id;
    std::int64_t primaryKey = 0;
    std::int64_t version = 0;
    ManagedObjectPtr source;
    bool removed = false;
  };
  std::optional<foundation::Array> execute(const FetchRequest& request, foundation::Error* error);
  void overlay(const EntityDescription& entity, std::vector<Candidate>& candidates,
               std::unordered_map<std::string, std::size_t>& index);
  // The snapshots of `candidates` for instanceFromSnapshot: empty for objects this context holds
  // loaded, copied from the source object, or read from the store. Call with the chain locked.
  // With `attributes`, rows read from the store hold those attributes alone, and an object this
  // context holds loaded gives its values too (no object is made from a snapshot then).
  bool readCandidates(const EntityDescription& entity, std::vector<Candidate>& candidates,
                      std::vector<Snapshot>& snapshots, const std::vector<std::string>* attributes,
                      foundation::Error* error);
  foundation::Dictionary merge(const foundation::Dictionary& userInfo);
  // Whether `context` is this context's parent or one of its ancestors.
  bool isAncestor(const ManagedObjectContext& context) const;
};

}  // namespace coredata
