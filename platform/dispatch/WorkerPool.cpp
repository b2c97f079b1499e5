#include "platform/dispatch/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dispatch {

namespace {
// How long an idle worker waits for work before it ends.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

// Whether this thread is a worker of the pool.
thread_local bool tlsIsWorker = false;
// The BlockedWait scopes open on this thread, and whether there is one.
thread_local int tlsBlockedDepth = 0;
thread_local std::atomic<bool> tlsBlocked{false};
}  // namespace

struct WorkerPool::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t blocked = 0;  // workers in a BlockedWait

  // Whether a thread may be started now: fewer than kMaxThreads would be running blocks, and the
  // pool is below its limit.
  bool maySpawn() const { return threads - blocked < kMaxThreads && threads < kThreadLimit; }
  // Whether more threads are running blocks than kMaxThreads allows, as after waits end.
  bool surplus() const { return threads - blocked > kMaxThreads; }
};

WorkerPool::BlockedWait::BlockedWait() {
  if (tlsBlockedDepth++ > 0) return;
  tlsBlocked.store(true);
  if (tlsIsWorker) WorkerPool::shared().workerBlocked();
}

WorkerPool::BlockedWait::~BlockedWait() {
  if (--tlsBlockedDepth > 0) return;
  tlsBlocked.store(false);
  if (tlsIsWorker) WorkerPool::shared().workerUnblocked();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = [] {
    auto* p = new WorkerPool();
    p->state_ = new State();
    return p;
  }();
  return *pool;
}

const std::atomic<bool>& WorkerPool::blockedFlagOfThisThread() { return tlsBlocked; }

void WorkerPool::submit(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // Each idle worker takes one task; a thread is started for tasks beyond them while the pool
    // may start one, and past that they wait for a busy thread to finish.
    if (state_->idle >= state_->tasks.size()) {
      state_->wake.notify_one();
    } else if (state_->maySpawn()) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { workerLoop(); }).detach();
}

void WorkerPool::workerBlocked() {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->blocked;
    // The tasks waiting may hold the block this worker waits for.
    if (state_->tasks.size() > state_->idle && state_->maySpawn()) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { workerLoop(); }).detach();
}

void WorkerPool::workerUnblocked() {
  std::lock_guard lock(state_->mutex);
  --state_->blocked;
}

std::size_t WorkerPool::threadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t WorkerPool::blockedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocked;
}

bool WorkerPool::isSaturated() const {
  std::lock_guard lock(state_->mutex);
  return !state_->maySpawn() && state_->tasks.size() > state_->idle;
}

void WorkerPool::workerLoop() {
  tlsIsWorker = true;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->surplus()) {
      // A thread started for a worker that has stopped waiting since.
      --state_->threads;
      return;
    }
    if (state_->tasks.empty()) {
      ++state_->idle;
      const bool woken = state_->wake.wait_for(lock, kIdleLifetime, [&] { return !state_->tasks.empty(); });
      --state_->idle;
      if (!woken) {
        --state_->threads;
        return;
      }
    }
    auto task = std::move(state_->tasks.front());
    state_->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
}

}  // namespace dispatch
