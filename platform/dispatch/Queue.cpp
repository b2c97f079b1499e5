#include "platform/dispatch/Queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/dispatch/TimerService.h"
#include "platform/dispatch/WorkerPool.h"

namespace dispatch {

namespace {

// The queues whose blocks this thread is running, innermost last.
thread_local std::vector<Queue*> tlsRunning;

// Marks the calling thread as running a block of `queue` for the scope's lifetime.
class RunningScope {
 public:
  explicit RunningScope(Queue* queue) { tlsRunning.push_back(queue); }
  ~RunningScope() { tlsRunning.pop_back(); }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
};

bool threadIsRunning(const Queue* queue) {
  return std::find(tlsRunning.begin(), tlsRunning.end(), queue) != tlsRunning.end();
}

// How often a thread waiting in sync() looks whether the pool still has a thread for the blocks
// ahead of it.
constexpr auto kSaturationCheck = std::chrono::milliseconds(1);
// How often a thread waiting in sync() behind running blocks looks whether they are all blocked
// in a wait of this library.
constexpr auto kBlockedCheck = std::chrono::milliseconds(5);

// A thread waiting in sync() for its turn on a private queue; `granted` is guarded by the queue's
// lock.
struct TurnWaiter {
  bool granted = false;
  const std::atomic<bool>* blocked = &WorkerPool::blockedFlagOfThisThread();
};

// A thread waiting in the main queue's sync() for its block to have run on the main thread.
struct SyncWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool granted = false;

  void grant() {
    std::lock_guard lock(mutex);
    granted = true;
    cv.notify_one();
  }
  void waitForGrant() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return granted; });
  }
};

// Serial, concurrent and global queues: blocks start in FIFO order; an exclusive item (every item
// of a serial queue, a barrier of a private concurrent queue) starts only when nothing else runs
// and holds back everything after it. A block that may start is made ready, and one task of the
// worker pool is asked to run a ready block of this queue. A thread waiting in sync() for its turn
// runs the queue's ready blocks itself while the pool has no thread free for them: it has to wait
// for them anyway, and so its wait never depends on a thread of the bounded pool, whose threads
// may all be waiting the same way. With threads free it leaves them to the pool, as usual. Behind
// blocks that are running it waits for them, and while every one of them is blocked in a wait of
// this library it counts as blocked too (WorkerPool::BlockedWait), making room for the block that
// may release them.
class PrivateQueue final : public Queue {
 public:
  PrivateQueue(Kind kind, std::string label, QualityOfService qos, bool global)
      : Queue(kind, std::move(label), qos), global_(global) {}

 protected:
  void enqueue(Block block, bool barrier) override {
    std::size_t tickets = 0;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(Item{std::move(block), isExclusive(barrier), nullptr});
      tickets = pumpLocked();
    }
    submitTickets(tickets);
  }

  void runSync(const Block& block, bool barrier) override {
    if (threadIsRunning(this)) {
      // Re-entry: the caller already holds this queue further up its stack.
      RunningScope scope(this);
      block();
      return;
    }
    const bool exclusive = isExclusive(barrier);
    if (!claimIdle(exclusive)) waitForTurn(exclusive);
    {
      RunningScope scope(this);
      block();
    }
    finished(exclusive);
  }

  void doSuspend() override {
    if (global_) return;
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void doResume() override {
    std::size_t tickets = 0;
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ == 0) return;
      --suspendCount_;
      tickets = pumpLocked();
    }
    submitTickets(tickets);
  }

 private:
  struct Item {
    Block block;
    bool exclusive = false;
    TurnWaiter* waiter = nullptr;  // a sync caller to hand the queue to, instead of a block
  };

  bool isExclusive(bool barrier) const {
    return kind() == Kind::Serial || (barrier && !global_);
  }

  bool canStartLocked(bool exclusive) const {
    return exclusive ? running_ == 0 : !exclusiveRunning_;
  }

  void markStartedLocked(bool exclusive) {
    ++running_;
    if (exclusive) exclusiveRunning_ = true;
  }

  // Starts the items that may start now: a waiting sync caller is handed the queue, a block is
  // made ready. Returns how many blocks were made ready, one pool task each.
  std::size_t pumpLocked() {
    std::size_t readied = 0;
    bool changed = false;
    while (!items_.empty() && suspendCount_ == 0) {
      Item& front = items_.front();
      if (!canStartLocked(front.exclusive)) break;
      markStartedLocked(front.exclusive);
      const bool exclusive = front.exclusive;
      if (front.waiter) {
        front.waiter->granted = true;
        noteRunnerLocked(front.waiter->blocked);
      } else {
        ready_.push_back(std::move(front));
        ++readied;
      }
      changed = true;
      items_.pop_front();
      if (exclusive) break;
    }
    if (changed && syncWaiters_ > 0) turnChanged_.notify_all();
    return readied;
  }

  void submitTickets(std::size_t tickets) {
    if (tickets == 0) return;
    auto self = std::static_pointer_cast<PrivateQueue>(shared_from_this());
    for (std::size_t i = 0; i < tickets; ++i) WorkerPool::shared().submit([self] { self->runOneReady(); });
  }

  // A pool task: runs one ready block, unless sync callers have run them all already.
  void runOneReady() {
    Item item;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return;
      item = takeReadyLocked();
    }
    run(item);
  }

  // Takes the first ready block for the calling thread to run.
  Item takeReadyLocked() {
    Item item = std::move(ready_.front());
    ready_.pop_front();
    noteRunnerLocked(&WorkerPool::blockedFlagOfThisThread());
    return item;
  }

  // The runners are looked at only by a sync caller waiting for its turn, which a global queue
  // never keeps waiting: there, none is noted, and its blocks pay nothing for them.
  void noteRunnerLocked(const std::atomic<bool>* blocked) {
    if (!global_) runners_.push_back(blocked);
  }
  void forgetRunnerLocked() {
    if (global_) return;
    const auto runner = std::find(runners_.begin(), runners_.end(), &WorkerPool::blockedFlagOfThisThread());
    if (runner != runners_.end()) runners_.erase(runner);
  }

  // Whether the blocks a sync caller waits for all wait in a wait of this library (or none runs:
  // the queue is suspended), so that its own wait may be as long as theirs.
  bool runnersBlockedLocked() const {
    return std::all_of(runners_.begin(), runners_.end(), [](const auto* flag) { return flag->load(); });
  }

  void run(Item& item) {
    {
      RunningScope scope(this);
      item.block();
    }
    // What the block captured is let go before the next item may start, so a sync()
    // that follows sees every capture of the blocks ahead of it already released.
    item.block = nullptr;
    finished(item.exclusive);
  }

  void finished(bool exclusive) {
    std::size_t tickets = 0;
    {
      std::lock_guard lock(mutex_);
      forgetRunnerLocked();
      --running_;
      if (exclusive) exclusiveRunning_ = false;
      tickets = pumpLocked();
    }
    submitTickets(tickets);
  }

  // Takes the queue at once when nothing is queued ahead and it may start; returns whether it did.
  bool claimIdle(bool exclusive) {
    std::lock_guard lock(mutex_);
    if (!items_.empty() || suspendCount_ > 0 || !canStartLocked(exclusive)) return false;
    markStartedLocked(exclusive);
    noteRunnerLocked(&WorkerPool::blockedFlagOfThisThread());
    return true;
  }

  // Queues the caller and waits until the queue is handed to it (already marked started). While
  // every thread of the pool is busy, it runs the blocks made ready ahead of it itself.
  void waitForTurn(bool exclusive) {
    TurnWaiter waiter;
    // Set while every block ahead that is running is blocked in a wait of this library.
    std::optional<WorkerPool::BlockedWait> blocked;
    std::unique_lock lock(mutex_);
    ++syncWaiters_;
    items_.push_back(Item{nullptr, exclusive, &waiter});
    std::size_t tickets = pumpLocked();
    while (!waiter.granted) {
      if (tickets > 0) {
        lock.unlock();
        submitTickets(std::exchange(tickets, 0));
        lock.lock();
        continue;
      }
      if (ready_.empty()) {
        // Behind running blocks: a wait as long as theirs when they are all blocked.
        if (runnersBlockedLocked()) {
          if (!blocked) blocked.emplace();
        } else {
          blocked.reset();
        }
        turnChanged_.wait_for(lock, kBlockedCheck);
        continue;
      }
      blocked.reset();
      if (!WorkerPool::shared().isSaturated()) {
        // A worker will take the block soon; look again should every worker get busy meanwhile.
        turnChanged_.wait_for(lock, kSaturationCheck);
        continue;
      }
      // The pool task asked for this block will find nothing left and end.
      Item item = takeReadyLocked();
      lock.unlock();
      run(item);
      lock.lock();
    }
    blocked.reset();
    --syncWaiters_;
    lock.unlock();
    submitTickets(tickets);
  }

  const bool global_;
  std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::deque<Item> items_;
  // Blocks that have started (they count in running_) but no thread has taken yet.
  std::deque<Item> ready_;
  // The blocked flags (WorkerPool::blockedFlagOfThisThread) of the threads running the blocks
  // that have started and been taken, one entry for each.
  std::vector<const std::atomic<bool>*> runners_;
  std::size_t running_ = 0;
  bool exclusiveRunning_ = false;
  std::size_t suspendCount_ = 0;
  std::size_t syncWaiters_ = 0;
};

// The main queue: a FIFO that only the main thread drains, through its driver.
class MainQueue final : public Queue {
 public:
  MainQueue() : Queue(Kind::Main, "main-thread", QualityOfService::UserInteractive) {}

  void setDriver(MainQueueDriver* driver) {
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      driver_ = driver;
      pending = !blocks_.empty();
    }
    if (driver && pending) driver->wake();
  }

  std::size_t drain() {
    if (!Queue::isMainThread()) return 0;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      count = blocks_.size();
    }
    std::size_t ran = 0;
    for (; ran < count; ++ran) {
      Block block;
      {
        std::lock_guard lock(mutex_);
        if (blocks_.empty()) break;
        block = std::move(blocks_.front());
        blocks_.pop_front();
      }
      RunningScope scope(this);
      block();
    }
    return ran;
  }

  bool hasPending() {
    std::lock_guard lock(mutex_);
    return !blocks_.empty();
  }

 protected:
  void enqueue(Block block, bool) override {
    MainQueueDriver* driver = nullptr;
    {
      std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
      driver = driver_;
    }
    if (driver) driver->wake();
  }

  void runSync(const Block& block, bool) override {
    if (Queue::isMainThread()) {
      // The main thread owns this queue: run at once rather than deadlock.
      RunningScope scope(this);
      block();
      return;
    }
    SyncWaiter done;
    enqueue([&] {
      block();
      done.grant();
    }, false);
    done.waitForGrant();
  }

 private:
  std::mutex mutex_;
  std::deque<Block> blocks_;
  MainQueueDriver* driver_ = nullptr;
};

// Never destroyed: worker threads may still post to it while the process exits.
const std::shared_ptr<MainQueue>& mainQueuePtr() {
  static auto* queue = new std::shared_ptr<MainQueue>(std::make_shared<MainQueue>());
  return *queue;
}

MainQueue& mainQueueImpl() { return *mainQueuePtr(); }

}  // namespace

Queue::Queue(Kind kind, std::string label, QualityOfService qos)
    : kind_(kind), label_(std::move(label)), qos_(qos) {}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::createSerial(std::string label, QualityOfService qos) {
  return std::make_shared<PrivateQueue>(Kind::Serial, std::move(label), qos, false);
}

std::shared_ptr<Queue> Queue::createConcurrent(std::string label, QualityOfService qos) {
  return std::make_shared<PrivateQueue>(Kind::Concurrent, std::move(label), qos, false);
}

std::shared_ptr<Queue> Queue::global(QualityOfService qos) {
  if (qos == QualityOfService::Unspecified) qos = QualityOfService::Default;
  static auto* queues = [] {
    auto* all = new std::array<std::shared_ptr<Queue>, 6>();
    for (int i = 1; i < 6; ++i) {
      auto q = static_cast<QualityOfService>(i);
      (*all)[i] = std::make_shared<PrivateQueue>(Kind::Concurrent, std::string("global.") + nameOf(q), q, true);
    }
    return all;
  }();
  return (*queues)[static_cast<int>(qos)];
}

std::shared_ptr<Queue> Queue::global(GlobalPriority priority) {
  return global(qualityOfServiceFor(priority));
}

std::shared_ptr<Queue> Queue::main() { return mainQueuePtr(); }

std::shared_ptr<Queue> Queue::current() {
  if (tlsRunning.empty()) return nullptr;
  return tlsRunning.back()->shared_from_this();
}

bool Queue::isCurrent() const {
  if (kind_ == Kind::Main) return isMainThread();
  return threadIsRunning(this);
}

bool Queue::isMainThread() {
  thread_local const bool isMain = ::syscall(SYS_gettid) == ::getpid();
  return isMain;
}

void Queue::async(Block block) { enqueue(std::move(block), false); }

void Queue::async(Block block, const std::shared_ptr<Group>& group) {
  if (!group) return async(std::move(block));
  group->enter();
  enqueue([block = std::move(block), group] {
    block();
    group->leave();
  }, false);
}

void Queue::sync(const Block& block) { runSync(block, false); }

void Queue::asyncAfter(Duration delay, Block block) {
  if (delay <= Duration::zero()) return async(std::move(block));
  auto self = shared_from_this();
  TimerService::shared().schedule(deadlineAfter(delay), [self, block = std::move(block)]() mutable {
    self->async(std::move(block));
  });
}

void Queue::asyncAfter(double delaySeconds, Block block) {
  asyncAfter(seconds(delaySeconds), std::move(block));
}

void Queue::asyncBarrier(Block block) { enqueue(std::move(block), true); }

void Queue::syncBarrier(const Block& block) { runSync(block, true); }

void Queue::suspend() { doSuspend(); }

void Queue::resume() { doResume(); }

void setMainQueueDriver(MainQueueDriver* driver) { mainQueueImpl().setDriver(driver); }

std::size_t drainMainQueue() { return mainQueueImpl().drain(); }

bool mainQueueHasPendingBlocks() { return mainQueueImpl().hasPending(); }

}  // namespace dispatch
