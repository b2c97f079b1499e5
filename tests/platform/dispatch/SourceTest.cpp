/*
 * Tests that timer and memory-pressure sources run their handlers on the target queue only while
 * resumed, and that cancel ends delivery. Each test installs a handler that counts runs in atomics
 * and signals a Semaphore, resumes the source, and waits with a 5 s bound so a stuck source fails
 * instead of hanging. An empty sync or syncBarrier on the queue then drains any handler already
 * queued before the counts are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/MemoryPressureSource.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/TimerSource.h"

using namespace std::chrono_literals;

namespace {

TEST(TimerSourceTest, RepeatsAtItsIntervalOnlyAfterResume) {
  auto queue = dispatch::Queue::createSerial("test.timer");
  auto timer = dispatch::TimerSource::create(queue);
  std::atomic<int> fired{0};
  std::atomic<bool> onQueue{true};
  dispatch::Semaphore thirdFiring;
  timer->setEventHandler([&] {
    // Recorded rather than asserted here, because the handler runs off the test thread; it is
    // checked after cancel.
    if (!queue->isCurrent()) onQueue = false;
    if (++fired == 3) thirdFiring.signal();
  });
  // Start 5 ms, interval 5 ms, leeway 1 ms: the 30 ms sleep below would cover several firings if
  // the still-suspended timer were armed.
  timer->setTimer(5ms, 5ms, 1ms);
  EXPECT_EQ(timer->leeway(), 1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, 0) << "sources start suspended";
  timer->resume();
  ASSERT_TRUE(thirdFiring.wait(5s));
  timer->cancel();
  EXPECT_TRUE(onQueue);
}

TEST(TimerSourceTest, OneShotFiresOnce) {
  auto queue = dispatch::Queue::createSerial("test.timer.once");
  auto timer = dispatch::TimerSource::create(queue);
  std::atomic<int> fired{0};
  dispatch::Semaphore firing;
  timer->setEventHandler([&] {
    ++fired;
    firing.signal();
  });
  // A kForever interval makes this a one-shot timer.
  timer->setTimer(1ms, dispatch::kForever);
  timer->resume();
  ASSERT_TRUE(firing.wait(5s));
  // Room for a second firing, which would come 1 ms after the first.
  std::this_thread::sleep_for(50ms);
  // Waits for any handler already queued, so the count is final.
  queue->sync([] {});
  EXPECT_EQ(fired, 1);
}

TEST(TimerSourceTest, NoHandlerRunsOrIsRunningAfterCancelReturns) {
  // A busy handler on a concurrent queue: cancel from another thread must wait for it.
  auto queue = dispatch::Queue::createConcurrent("test.timer.cancel");
  // Repeated to raise the chance that cancel lands inside the 2 ms sleep of a handler, which on a
  // concurrent queue may overlap other firings.
  for (int round = 0; round < 20; ++round) {
    auto timer = dispatch::TimerSource::create(queue);
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ranAfterCancel{false};
    std::atomic<int> inside{0};
    dispatch::Semaphore firstFiring;
    timer->setEventHandler([&] {
      ++inside;
      firstFiring.signal();
      std::this_thread::sleep_for(2ms);
      if (cancelled) ranAfterCancel = true;
      --inside;
    });
    std::atomic<bool> cancelHandlerRan{false};
    timer->setCancelHandler([&] { cancelHandlerRan = true; });
    timer->setTimer(0ms, 1ms);
    timer->resume();
    ASSERT_TRUE(firstFiring.wait(5s));
    // Called while the first handler is most likely still sleeping, so cancel has to wait for it
    // to leave.
    timer->cancel();
    EXPECT_EQ(inside, 0) << "a handler was still running when cancel returned";
    // Set only after cancel has returned, so any handler that reads it as true started after
    // cancel.
    cancelled = true;
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(ranAfterCancel);
    // The test expects the cancel handler to have run by the time a barrier on the queue
    // completes.
    queue->syncBarrier([] {});
    EXPECT_TRUE(cancelHandlerRan);
    EXPECT_TRUE(timer->isCancelled());
  }
}

TEST(TimerSourceTest, CancelFromInsideTheHandlerDoesNotDeadlock) {
  auto queue = dispatch::Queue::createSerial("test.timer.self");
  auto timer = dispatch::TimerSource::create(queue);
  std::atomic<int> fired{0};
  dispatch::Semaphore cancelled;
  timer->setEventHandler([&] {
    ++fired;
    // Cancel runs on the serial queue inside the handler; if it waited for running handlers to
    // finish, it would wait on itself.
    timer->cancel();
    cancelled.signal();
  });
  timer->setTimer(0ms, 1ms);
  timer->resume();
  ASSERT_TRUE(cancelled.wait(5s)) << "the handler did not run, or cancel did not return inside it";
  // Room for the firings a timer left running would deliver every 1 ms.
  std::this_thread::sleep_for(30ms);
  queue->sync([] {});
  EXPECT_EQ(fired, 1);
}

TEST(TimerSourceTest, FiringsWhileSuspendedMergeIntoOneDelivery) {
  auto queue = dispatch::Queue::createSerial("test.timer.merge");
  auto timer = dispatch::TimerSource::create(queue);
  std::atomic<int> deliveries{0};
  // The data of the first delivery since `data` was last cleared: the timer goes on firing until
  // it is cancelled, and a later delivery would carry a count of one.
  std::atomic<std::uint64_t> data{0};
  dispatch::Semaphore delivered;
  timer->setEventHandler([&] {
    ++deliveries;
    std::uint64_t none = 0;
    // Only the first delivery after data is cleared stores its count; later deliveries find a
    // nonzero value and leave it. With a 2 ms interval, the 30 ms suspension should merge about
    // fifteen firings.
    data.compare_exchange_strong(none, timer->data());
    delivered.signal();
  });
  timer->setTimer(2ms, 2ms);
  timer->resume();
  ASSERT_TRUE(delivered.wait(5s));
  timer->suspend();
  // Lets any handler already in flight finish before deliveries is sampled.
  queue->sync([] {});
  // Deliveries made before the suspension left signals behind; without draining them the wait
  // below could return for one of those and read its smaller count.
  while (delivered.wait(0ms)) {
  }
  const int before = deliveries;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(deliveries, before);
  // Cleared so the first delivery after resume stores the merged count.
  data = 0;
  timer->resume();
  ASSERT_TRUE(delivered.wait(5s));
  timer->cancel();
  EXPECT_GE(data, 2u) << "several firings reported as one";
}

TEST(MemoryPressureSourceTest, PostReachesResumedSourcesWhoseMaskHasTheLevel) {
  using dispatch::MemoryPressureSource;
  auto queue = dispatch::Queue::createSerial("test.pressure");
  // The mask is the set of levels this source reports.
  auto watching = MemoryPressureSource::create(MemoryPressureSource::kWarning | MemoryPressureSource::kCritical, queue);
  auto criticalOnly = MemoryPressureSource::create(MemoryPressureSource::kCritical, queue);
  auto suspended = MemoryPressureSource::create(MemoryPressureSource::kWarning, queue);
  std::atomic<std::uint64_t> watchingLevel{0};
  std::atomic<int> criticalRuns{0}, suspendedRuns{0};
  watching->setEventHandler([&] { watchingLevel = watching->data(); });
  criticalOnly->setEventHandler([&] { ++criticalRuns; });
  suspended->setEventHandler([&] { ++suspendedRuns; });
  watching->resume();
  criticalOnly->resume();

  // Warning should reach only watching: criticalOnly's mask lacks it, and suspended was never
  // resumed.
  MemoryPressureSource::post(MemoryPressureSource::kWarning);
  queue->sync([] {});
  EXPECT_EQ(watchingLevel, MemoryPressureSource::kWarning);
  EXPECT_EQ(criticalRuns, 0);
  EXPECT_EQ(suspendedRuns, 0);

  // Cancelled before Critical is posted, so watchingLevel staying at Warning shows that a
  // cancelled source gets no event.
  watching->cancel();
  MemoryPressureSource::post(MemoryPressureSource::kCritical);
  queue->sync([] {});
  EXPECT_EQ(watchingLevel, MemoryPressureSource::kWarning) << "cancelled source got an event";
  EXPECT_EQ(criticalRuns, 1);
  criticalOnly->cancel();
}

}  // namespace
