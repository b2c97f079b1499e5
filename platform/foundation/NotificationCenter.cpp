/*
 * Every registration is a shared Observer record, kept in registration order in one list guarded
 * by one mutex. A post copies the matching records under the lock and calls them after releasing
 * it, either on the posting thread or through the record's queue, so blocks may add or remove
 * observers without deadlocking. Every call of a block runs inside its record's CallGate, and
 * removal closes that gate once the record is off the list.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/dispatch/CallGate.h"
#include "platform/dispatch/Queue.h"

namespace foundation {

Notification::Notification(std::string name, std::shared_ptr<Object> object, Dictionary userInfo)
    : name_(std::move(name)), object_(std::move(object)), sender_(object_.get()), userInfo_(std::move(userInfo)) {}

Notification::Notification(std::string name, const void* sender, Dictionary userInfo)
    : name_(std::move(name)), sender_(sender), userInfo_(std::move(userInfo)) {}

struct NotificationCenter::Observer {
  ObserverToken token = 0;
  std::string name;
  const void* sender = nullptr;
  std::shared_ptr<dispatch::Queue> queue;
  Block block;
  dispatch::CallGate gate;

  bool matches(const Notification& notification) const { return matches(notification.name(), notification.sender()); }
  // An empty name or a null sender in the registration acts as a wildcard: a record with name ""
  // and sender X matches every name that X posts.
  bool matches(const std::string& postedName, const void* postedSender) const {
    if (!name.empty() && name != postedName) return false;
    return sender == nullptr || sender == postedSender;
  }
};

struct NotificationCenter::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Observer>> observers;
  // Starting at 1 and only growing under the mutex keeps 0 unused and every token unique.
  ObserverToken nextToken = 1;
};

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may post from worker threads while the process exits.
  static auto* center = new NotificationCenter();
  return *center;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(const std::string& name, const void* sender,
                                                                  std::shared_ptr<dispatch::Queue> queue,
                                                                  Block block) {
  auto observer = std::make_shared<Observer>();
  observer->name = name;
  observer->sender = sender;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  std::lock_guard lock(state_->mutex);
  observer->token = state_->nextToken++;
  state_->observers.push_back(observer);
  return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> removed;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->observers.begin(), state_->observers.end(),
                           [&](const auto& o) { return o->token == token; });
    if (it == state_->observers.end()) return;
    removed = *it;
    state_->observers.erase(it);
  }
  // The gate is closed only after the mutex is released, so the close does not hold the mutex that
  // a running block may need in order to add or remove observers.
  removed->gate.close();
}

void NotificationCenter::invoke(const std::shared_ptr<Observer>& observer, const Notification& notification) {
  observer->gate.run([&] { observer->block(notification); });
}

bool NotificationCenter::hasObservers(const std::string& name, const void* sender) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->observers.begin(), state_->observers.end(),
                     [&](const auto& observer) { return observer->matches(name, sender); });
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& observer : state_->observers) {
      if (observer->matches(notification)) matching.push_back(observer);
    }
  }
  // The snapshot keeps each record alive even if it is removed meanwhile. Whether a removed record
  // is still called is decided by its gate, not by the list.
  for (const auto& observer : matching) {
    if (!observer->queue) {
      invoke(observer, notification);
      continue;
    }
    // The observer record alone is captured, so the block is safe even if this centre goes away.
    observer->queue->async([observer, copy = notification] {
      // The queued run also goes through the gate, so removal governs it just as it governs a
      // synchronous call. The notification is a copy because the poster's may be gone by then.
      observer->gate.run([&] { observer->block(copy); });
    });
  }
}

void NotificationCenter::post(const std::string& name, std::shared_ptr<Object> object, Dictionary userInfo) {
  post(Notification(name, std::move(object), std::move(userInfo)));
}

void NotificationCenter::post(const std::string& name, const void* sender, Dictionary userInfo) {
  post(Notification(name, sender, std::move(userInfo)));
}

}  // namespace foundation
