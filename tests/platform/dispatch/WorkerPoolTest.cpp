#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/WorkerPool.h"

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

}  // namespace
