/*
 * Keeps a mutex-guarded count of outstanding work: enter raises it, and the leave that brings it
 * to zero takes every block queued by notify, posts each to its queue and wakes all threads
 * blocked in wait. notify queues its block only while the count is above zero, else posts it at
 * once.
 */
#include "platform/dispatch/Group.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/WorkerPool.h"

namespace dispatch {

struct Group::State {
  std::mutex mutex;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> notifications;
};

Group::Group() : state_(std::make_unique<State>()) {}
Group::~Group() = default;

std::shared_ptr<Group> Group::create() { return std::shared_ptr<Group>(new Group()); }

void Group::enter() {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, Block>> due;
  {
    std::lock_guard lock(state_->mutex);
    // An unmatched leave stops here, so the count never goes below zero.
    if (state_->count == 0) return;
    if (--state_->count > 0) return;
    // The due blocks are taken under the lock but posted only after it is released.
    due.swap(state_->notifications);
    state_->empty.notify_all();
  }
  for (auto& [queue, block] : due) queue->async(std::move(block));
}

void Group::notify(const std::shared_ptr<Queue>& queue, Block block) {
  if (!queue) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue->async(std::move(block));
}

bool Group::wait(Duration timeout) {
  // Declared first so that it ends after the lock is let go.
  std::optional<WorkerPool::BlockedWait> blocked;
  std::unique_lock lock(state_->mutex);
  const auto isEmpty = [&] { return state_->count == 0; };
  if (isEmpty()) return true;
  // A zero or negative timeout only checks the count.
  if (timeout <= Duration::zero()) return false;
  // A worker that must wait makes room in the pool for the blocks it waits for.
  lock.unlock();
  blocked.emplace();
  lock.lock();
  if (timeout == kForever) {
    state_->empty.wait(lock, isEmpty);
    return true;
  }
  // wait_until returns the predicate's value, so false means the deadline passed with work still
  // outstanding.
  return state_->empty.wait_until(lock, deadlineAfter(timeout), isEmpty);
}

}  // namespace dispatch
