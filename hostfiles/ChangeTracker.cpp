#include "hostfiles/ChangeTracker.h"

#include <cassert>

#include "coredata/ObjectCategories.h"
#include "hostfiles/HostGroup.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/String.h"
#include "platform/foundation/UserDefaults.h"

using foundation::Value;

namespace {

constexpr const char* kStatusStringKey = "statusString";

// Never destroyed at exit: static destruction order would let it outlive the user defaults it
// saves to. Every change reaches the defaults right after the work running on the main queue, and
// the disk right after that, so nothing is lost.
ChangeTracker* gShared = nullptr;

// The records whose guid equals `guid`; nothing when the lookup itself failed.
std::optional<DSObjects> recordsWithGuid(const std::string& guid) {
  return DSManagedObject::DS_findByAttribute(HostGroup::kEntityName, HostGroup::kGuidKey, Value(guid));
}

}  // namespace

ChangeTracker& ChangeTracker::sharedInstance() {
  assert(dispatch::Queue::isMainThread());
  if (!gShared) gShared = new ChangeTracker();
  return *gShared;
}

void ChangeTracker::resetSharedInstanceForTesting() {
  assert(dispatch::Queue::isMainThread());
  delete gShared;  // which saves it
  gShared = nullptr;
}

ChangeTracker::ChangeTracker()
    : observation_([this](const std::string& key) { return key == kStatusStringKey ? Value(statusString()) : Value(); }) {
  loadChanges();
}

ChangeTracker::~ChangeTracker() { saveChanges(); }

void ChangeTracker::loadChanges() {
  auto stored = foundation::UserDefaults::standardUserDefaults().dictionaryForKey(kDirtyGUIDsKey);
  dirtyGUIDs_ = stored ? *stored : foundation::Dictionary();
  for (const auto& guid : dirtyGUIDs_.keys()) {
    auto records = recordsWithGuid(guid);
    if (records && records->empty()) dirtyGUIDs_.remove(guid);
  }
  saveChanges();
  isDirty_ = !dirtyGUIDs_.empty();
}

void ChangeTracker::saveChanges() {
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  defaults.set(Value(dirtyGUIDs_), kDirtyGUIDsKey);
  defaults.synchronize();
}

void ChangeTracker::markHostGroupDirty(const std::optional<std::string>& guid) {
  if (!guid) return;
  isDirty_ = true;
  const bool added = !dirtyGUIDs_.contains(*guid);
  observation_.willChangeValueForKey(kStatusStringKey);
  dirtyGUIDs_.set(*guid, Value(true));
  lastMarks_[*guid] = ++markCount_;
  observation_.didChangeValueForKey(kStatusStringKey);
  // Marking a hostfile that is already marked leaves the stored set as it is: writing it again at
  // every edit would only hold up the disk. A new mark is put in the defaults right after the work
  // now running on the main queue, and written to disk then, on a queue of its own: a refresh that
  // marks a thousand hostfiles together copies the set and writes the file once, not a thousand
  // times, and the main thread never waits for the disk.
  if (added) scheduleSynchronize();
  foundation::NotificationCenter::defaultCenter().post(std::string(kChangeNotification));
}

void ChangeTracker::scheduleSynchronize() {
  if (synchronizeScheduled_) return;
  synchronizeScheduled_ = true;
  dispatch::mainQueue()->async([] {
    // The instance may have been replaced meanwhile (tests do); the one there now writes its set.
    if (!gShared || !gShared->synchronizeScheduled_) return;
    gShared->synchronizeScheduled_ = false;
    foundation::UserDefaults::standardUserDefaults().set(Value(gShared->dirtyGUIDs_), kDirtyGUIDsKey);
    // The disk is written, and waited for, off the main thread; the defaults order their writes.
    dispatch::globalQueue()->async([] { foundation::UserDefaults::standardUserDefaults().synchronize(); });
  });
}

void ChangeTracker::forgetHostGroup(const std::optional<std::string>& guid) {
  if (!guid || !dirtyGUIDs_.contains(*guid)) return;
  // Another record with the same guid keeps the mark: it is that one's too.
  const auto others = recordsWithGuid(*guid);
  if (!others || !others->empty()) return;
  observation_.willChangeValueForKey(kStatusStringKey);
  dirtyGUIDs_.remove(*guid);
  lastMarks_.erase(*guid);
  isDirty_ = !dirtyGUIDs_.empty();
  observation_.didChangeValueForKey(kStatusStringKey);
  foundation::NotificationCenter::defaultCenter().post(std::string(kChangeNotification));
}

void ChangeTracker::markClean() { markCleanUpTo(markCount_); }

void ChangeTracker::markCleanUpTo(std::uint64_t count) {
  observation_.willChangeValueForKey(kStatusStringKey);
  for (const auto& guid : dirtyGUIDs_.keys()) {
    const auto mark = lastMarks_.find(guid);
    if (mark != lastMarks_.end() && mark->second > count) continue;
    dirtyGUIDs_.remove(guid);
    if (mark != lastMarks_.end()) lastMarks_.erase(mark);
  }
  isDirty_ = !dirtyGUIDs_.empty();
  observation_.didChangeValueForKey(kStatusStringKey);
  changed();
}

void ChangeTracker::changed() {
  saveChanges();
  foundation::NotificationCenter::defaultCenter().post(std::string(kChangeNotification));
}

std::vector<std::shared_ptr<HostGroup>> ChangeTracker::dirtyHostGroups() const {
  std::vector<std::shared_ptr<HostGroup>> records;
  for (const auto& guid : dirtyGUIDs_.keys()) {
    auto found = recordsWithGuid(guid);
    if (!found || found->empty()) continue;
    if (auto record = std::dynamic_pointer_cast<HostGroup>(found->front())) records.push_back(std::move(record));
  }
  return records;
}

std::string ChangeTracker::statusString() const {
  const unsigned long count = dirtyGUIDs_.size();
  if (count == 0) return "You have no unapplied changes.";
  if (count == 1) return "One hostfile has an unapplied change.";
  return foundation::stringWithFormat("%lu hostfiles have unapplied changes.", count);
}

foundation::KeyValueObserving::ObserverToken ChangeTracker::addObserver(
    const std::string& keyPath, foundation::KeyValueObserving::Callback callback) {
  return observation_.addObserver(keyPath, std::move(callback));
}

void ChangeTracker::removeObserver(foundation::KeyValueObserving::ObserverToken token) {
  observation_.removeObserver(token);
}
