#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/WorkerPool.h"
#include "tests/support/StandardErrorCapture.h"

using namespace std::chrono_literals;

namespace {

// Threads of this process, as the kernel counts them.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Waits (generously, for a loaded machine) until `condition` holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// How many times `text` says that the pool reached its limit.
int limitReports(const std::string& text) {
  const std::string report = "The worker pool has reached its limit of " +
                             std::to_string(dispatch::WorkerPool::kThreadLimit) + " threads";
  int count = 0;
  for (auto at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) ++count;
  return count;
}

TEST(WorkerPoolTest, TenThousandBlockedTasksRunOnBoundedThreadsAndAllComplete) {
  auto& pool = dispatch::WorkerPool::shared();
  const std::size_t before = processThreads();
  constexpr int kTasks = 10000;
  std::mutex lock;
  std::atomic<int> done{0};
  auto group = dispatch::Group::create();
  {
    std::unique_lock held(lock);
    for (int i = 0; i < kTasks; ++i) {
      dispatch::Queue::global()->async(
          [&] {
            std::lock_guard inside(lock);
            ++done;
          },
          group);
    }
    // Every thread the pool will start is soon stuck on the lock; none beyond the bound.
    ASSERT_TRUE(eventually([&] { return pool.threadCount() == dispatch::WorkerPool::kMaxThreads; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.threadCount(), dispatch::WorkerPool::kMaxThreads);
    // As the kernel counts them, give or take the few threads a runtime (a sanitizer's) may start.
    constexpr std::size_t kOthers = 4;
    EXPECT_LE(processThreads(), before + dispatch::WorkerPool::kMaxThreads + kOthers);
    EXPECT_EQ(done.load(), 0);
  }
  ASSERT_TRUE(group->wait(dispatch::seconds(60)));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(pool.threadCount(), dispatch::WorkerPool::kMaxThreads);
}

// More blocks than the pool has threads each queue work on one serial queue and then wait there
// in sync, behind it: were a sync to wait for a pool thread to run the work ahead of it, every
// thread would be waiting and nothing would run.
TEST(WorkerPoolTest, SyncCallersOnEveryThreadStillGetTheirTurn) {
  auto serial = dispatch::Queue::createSerial("test.pool.serial");
  auto concurrent = dispatch::Queue::createConcurrent("test.pool.concurrent");
  constexpr int kCallers = 3 * static_cast<int>(dispatch::WorkerPool::kMaxThreads);
  std::mutex gate;
  std::atomic<int> ran{0};
  auto group = dispatch::Group::create();
  {
    // The queues are held up until every thread of the pool waits in a sync behind them.
    std::unique_lock closed(gate);
    serial->async([&] { std::lock_guard open(gate); });
    concurrent->asyncBarrier([&] { std::lock_guard open(gate); });
    for (int i = 0; i < kCallers; ++i) {
      const auto& queue = i % 2 ? serial : concurrent;
      dispatch::Queue::global()->async(
          [&, queue] {
            if (queue == serial) {
              queue->async([&] { ++ran; });
              queue->sync([&] { ++ran; });
            } else {
              queue->asyncBarrier([&] { ++ran; });
              queue->sync([&] { ++ran; });
            }
          },
          group);
    }
    ASSERT_TRUE(eventually([] {
      return dispatch::WorkerPool::shared().threadCount() == dispatch::WorkerPool::kMaxThreads;
    }));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(group->wait(dispatch::seconds(60))) << ran.load() << " of " << 2 * kCallers << " blocks ran";
  serial->sync([] {});
  concurrent->syncBarrier([] {});
  EXPECT_EQ(ran.load(), 2 * kCallers);
}

// With every thread of the pool busy, sync callers run the blocks ahead of them themselves, and
// run them as the queue's: one at a time, in order.
TEST(WorkerPoolTest, SyncCallersRunTheBlocksAheadWhileThePoolIsBusyInQueueOrder) {
  auto serial = dispatch::Queue::createSerial("test.pool.order");
  std::mutex busy;
  std::mutex gate;
  std::vector<int> order;  // guarded by the serial queue alone
  std::vector<std::thread::id> runners;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  std::mutex callerMutex;
  std::vector<std::thread::id> callerIDs;
  auto group = dispatch::Group::create();
  {
    std::unique_lock poolHeld(busy);
    std::unique_lock closed(gate);
    serial->async([&] { std::lock_guard open(gate); });
    // Every thread of the pool, and a task more, wait for `busy`.
    for (std::size_t i = 0; i <= dispatch::WorkerPool::kMaxThreads; ++i) {
      dispatch::Queue::global()->async([&] { std::lock_guard held(busy); }, group);
    }
    ASSERT_TRUE(eventually([] { return dispatch::WorkerPool::shared().isSaturated(); }));
    for (int i = 0; i < 200; ++i) {
      serial->async([&, i] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        EXPECT_TRUE(serial->isCurrent());
        order.push_back(i);
        runners.push_back(std::this_thread::get_id());
        inside.fetch_sub(1);
      });
    }
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        {
          std::lock_guard guard(callerMutex);
          callerIDs.push_back(std::this_thread::get_id());
        }
        serial->sync([] {});
      });
    }
    std::this_thread::sleep_for(20ms);
    closed.unlock();
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(order.size(), 200u);
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  for (const auto& runner : runners) {
    EXPECT_NE(std::find(callerIDs.begin(), callerIDs.end(), runner), callerIDs.end());
  }
  EXPECT_TRUE(group->wait(dispatch::seconds(60)));
}


// How the blocks wait for the one queued after them.
enum class Wait { Semaphore, Group, SyncBehindABlockedBlock };

struct ReleaseCase {
  Wait wait;
  int waiters;
};

// Blocks that wait in a wait of the library, more of them than the pool runs at once and up to
// one fewer than its limit, are all released by a block queued after them: each waiting worker
// made room for one more thread, and the pool never says it reached its limit. Once they end, the
// pool is back within kMaxThreads.
TEST(WorkerPoolTest, WaitersInTheLibrarysWaitsAreReleasedByABlockQueuedAfterThem) {
  const ReleaseCase cases[] = {
      {Wait::Semaphore, static_cast<int>(dispatch::WorkerPool::kMaxThreads)},
      {Wait::Semaphore, static_cast<int>(dispatch::WorkerPool::kThreadLimit) - 1},
      {Wait::Group, 200},
      {Wait::SyncBehindABlockedBlock, 200},
  };
  auto& pool = dispatch::WorkerPool::shared();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "wait " << static_cast<int>(c.wait) << ", " << c.waiters << " waiters");
    dispatch::Semaphore semaphore;
    auto gate = dispatch::Group::create();
    gate->enter();
    auto serial = dispatch::Queue::createSerial("test.pool.blocked");
    dispatch::Semaphore releaseSerial;
    if (c.wait == Wait::SyncBehindABlockedBlock) serial->async([&] { releaseSerial.wait(); });

    test::StandardErrorCapture standardError;
    std::atomic<int> released{0};
    auto all = dispatch::Group::create();
    for (int i = 0; i < c.waiters; ++i) {
      dispatch::Queue::global()->async(
          [&] {
            switch (c.wait) {
              case Wait::Semaphore: semaphore.wait(); break;
              case Wait::Group: gate->wait(); break;
              case Wait::SyncBehindABlockedBlock: serial->sync([] {}); break;
            }
            ++released;
          },
          all);
    }
    dispatch::Queue::global()->async(
        [&] {
          switch (c.wait) {
            case Wait::Semaphore:
              for (int i = 0; i < c.waiters; ++i) semaphore.signal();
              break;
            case Wait::Group: gate->leave(); break;
            case Wait::SyncBehindABlockedBlock: releaseSerial.signal(); break;
          }
        },
        all);
    ASSERT_TRUE(all->wait(dispatch::seconds(60))) << released.load() << " of " << c.waiters << " released";
    EXPECT_EQ(released.load(), c.waiters);
    EXPECT_EQ(limitReports(standardError.text()), 0);
    EXPECT_TRUE(eventually([&] { return pool.threadCount() <= dispatch::WorkerPool::kMaxThreads; }))
        << pool.threadCount() << " threads";
  }
}

// Each block forks blocks into a group and waits for them, three levels deep and as wide as the
// pool allows: up to 241 blocks wait at once, more than the pool runs, for 3,375 leaves queued
// behind them.
TEST(WorkerPoolTest, AForkJoinThreeLevelsDeepRunsToItsEnd) {
  constexpr int kFanOut = 15;
  static_assert(1 + kFanOut + kFanOut * kFanOut < static_cast<int>(dispatch::WorkerPool::kThreadLimit));
  std::atomic<int> leaves{0};
  std::function<void(int)> forkJoin = [&](int depth) {
    if (depth == 0) {
      ++leaves;
      return;
    }
    auto children = dispatch::Group::create();
    for (int i = 0; i < kFanOut; ++i) dispatch::Queue::global()->async([&, depth] { forkJoin(depth - 1); }, children);
    children->wait();
  };
  auto root = dispatch::Group::create();
  dispatch::Queue::global()->async([&] { forkJoin(3); }, root);
  ASSERT_TRUE(root->wait(dispatch::seconds(60))) << leaves.load() << " leaves ran";
  EXPECT_EQ(leaves.load(), kFanOut * kFanOut * kFanOut);
}

// Past kThreadLimit a waiting worker holds its thread: the blocks beyond it wait for a wait to
// end, and the pool starts no thread more. It says so once, naming its limit, however long it
// stays there and whatever the waits that end and begin again meanwhile; once every wait has
// ended, a second time at the limit is said again. The line counts the blocks waiting in words
// that agree with their number: one block beyond the limit waits the first time.
TEST(WorkerPoolTest, WaitersBeyondTheThreadLimitWaitForAThreadAndThePoolSaysSoOnce) {
  auto& pool = dispatch::WorkerPool::shared();
  const std::regex counted("; (\\d+) queued (block waits|blocks wait) for one of those waits to end");
  for (int time = 1; time <= 2; ++time) {
    SCOPED_TRACE(testing::Message() << "time " << time << " at the limit");
    const int waiters = static_cast<int>(dispatch::WorkerPool::kThreadLimit) + (time == 1 ? 1 : 16);
    test::StandardErrorCapture standardError;
    dispatch::Semaphore semaphore;
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    auto all = dispatch::Group::create();
    for (int i = 0; i < waiters; ++i) {
      dispatch::Queue::global()->async(
          [&] {
            ++started;
            semaphore.wait();
            ++released;
          },
          all);
    }
    ASSERT_TRUE(eventually([&] { return pool.blockedCount() == dispatch::WorkerPool::kThreadLimit; }))
        << pool.blockedCount() << " blocked";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.threadCount(), dispatch::WorkerPool::kThreadLimit);
    EXPECT_EQ(started.load(), static_cast<int>(dispatch::WorkerPool::kThreadLimit));
    EXPECT_TRUE(pool.isSaturated());
    // One more block queued, and the waiting ones signalled one by one, say nothing more.
    dispatch::Queue::global()->async([] {}, all);
    for (int i = 0; i < waiters; ++i) semaphore.signal();
    ASSERT_TRUE(all->wait(dispatch::seconds(60))) << released.load() << " of " << waiters << " released";
    EXPECT_EQ(released.load(), waiters);
    ASSERT_TRUE(eventually([&] { return pool.blockedCount() == 0; }));
    const std::string said = standardError.text();
    EXPECT_EQ(limitReports(said), 1) << said;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(said, match, counted)) << said;
    if (time == 1) {
      EXPECT_EQ(match[1], "1");
    }
    EXPECT_EQ(match[2] == "block waits", match[1] == "1") << said;
  }
}

}  // namespace
