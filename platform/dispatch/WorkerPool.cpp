#include "platform/dispatch/WorkerPool.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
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

// Said when the pool can start no thread for the tasks waiting because every thread it may have
// is blocked in a wait: if only those tasks would end the waits, nothing moves again. The
// foundation log is a layer above this one, so the line goes to standard error as its does.
void reportLimitReached(std::size_t waitingTasks) {
  const std::string waiting = waitingTasks == 1 ? "1 queued block waits" : std::to_string(waitingTasks) + " queued blocks wait";
  const std::string line = "The worker pool has reached its limit of " + std::to_string(WorkerPool::kThreadLimit) +
                           " threads, every one blocked waiting on a semaphore, a group or a sync; " + waiting +
                           " for one of those waits to end, and for ever if only they would end them.\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere else to say it
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

struct WorkerPool::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t blocked = 0;  // workers in a BlockedWait
  // Whether the limit has been reported since the last time no worker was blocked.
  bool limitReported = false;

  // Whether a thread may be started now: fewer than kMaxThreads would be running blocks, and the
  // pool is below its limit.
  bool maySpawn() const { return threads - blocked < kMaxThreads && threads < kThreadLimit; }
  // Whether more threads are running blocks than kMaxThreads allows, as after waits end.
  bool surplus() const { return threads - blocked > kMaxThreads; }
  // Whether tasks wait while every thread the pool may have is blocked in a wait, said once until
  // no worker is blocked any more; the count of tasks waiting when it is to be said.
  std::optional<std::size_t> limitToReport() {
    if (limitReported || threads < kThreadLimit || blocked < threads || tasks.empty()) return std::nullopt;
    limitReported = true;
    return tasks.size();
  }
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
  std::optional<std::size_t> limitReached;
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
    } else {
      limitReached = state_->limitToReport();
    }
  }
  if (limitReached) reportLimitReached(*limitReached);
  if (spawn) std::thread([this] { workerLoop(); }).detach();
}

void WorkerPool::workerBlocked() {
  bool spawn = false;
  std::optional<std::size_t> limitReached;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->blocked;
    // The tasks waiting may hold the block this worker waits for.
    if (state_->tasks.size() > state_->idle && state_->maySpawn()) {
      ++state_->threads;
      spawn = true;
    } else {
      limitReached = state_->limitToReport();
    }
  }
  if (limitReached) reportLimitReached(*limitReached);
  if (spawn) std::thread([this] { workerLoop(); }).detach();
}

void WorkerPool::workerUnblocked() {
  std::lock_guard lock(state_->mutex);
  if (--state_->blocked == 0) state_->limitReported = false;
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
