/*
 * Checks NotificationCenter. An observer registers for a name, where the empty name means every
 * name, and optionally for one sender, where null means any sender. It may also name a queue. post
 * calls matching observers in registration order, right away or asynchronously on their queue.
 * removeObserver with the token from addObserver takes effect immediately: it works inside a
 * callback, it waits for callbacks running on other threads, and it drops queued deliveries not
 * yet run. hasObservers answers with the same filters as post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/NotificationCenter.h"

using foundation::Notification;
using foundation::NotificationCenter;
using namespace std::chrono_literals;

namespace {

// Gives each sender its own address as an identity; it has no members.
struct Sender : foundation::Object {};

TEST(NotificationCenterTest, DeliversByNameAndSenderFilterInRegistrationOrder) {
  NotificationCenter center;
  auto a = std::make_shared<Sender>();
  auto b = std::make_shared<Sender>();
  std::vector<std::string> seen;
  // Three observers: "N" from any sender, "N" only from a, and every name from any sender.
  center.addObserver("N", nullptr, nullptr, [&](const Notification&) { seen.push_back("any-sender"); });
  center.addObserver("N", a.get(), nullptr, [&](const Notification& n) {
    EXPECT_EQ(n.object(), a);
    EXPECT_EQ(n.userInfo().get("k"), foundation::Value(1));
    seen.push_back("from-a");
  });
  center.addObserver("", nullptr, nullptr, [&](const Notification& n) { seen.push_back("all:" + n.name()); });

  struct Case {
    std::string name;
    std::shared_ptr<Sender> object;
    std::vector<std::string> expected;
  } cases[] = {
      {"N", a, {"any-sender", "from-a", "all:N"}},
      {"N", b, {"any-sender", "all:N"}},
      {"N", nullptr, {"any-sender", "all:N"}},
      {"Other", a, {"all:Other"}},
  };
  for (const auto& c : cases) {
    seen.clear();
    center.post(c.name, c.object, foundation::Dictionary{{"k", 1}});
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

TEST(NotificationCenterTest, BareIdentitySendersFilterLikeObjects) {
  NotificationCenter center;
  // The addresses of plain ints serve as sender identities without any Object, so the
  // notification's object() is null and only sender() carries the address.
  int context = 0, otherContext = 0;
  int hits = 0;
  center.addObserver("Saved", &context, nullptr, [&](const Notification& n) {
    EXPECT_EQ(n.sender(), &context);
    EXPECT_EQ(n.object(), nullptr);
    ++hits;
  });
  // The cast sends the address as a bare identity; only the post from &context matches, so hits is
  // 1.
  center.post("Saved", static_cast<const void*>(&context));
  center.post("Saved", static_cast<const void*>(&otherContext));
  EXPECT_EQ(hits, 1);
}

// Whether a post would reach anyone follows the same filters as the post, and removals.
TEST(NotificationCenterTest, HasObserversAnswersAsAPostWouldReachThem) {
  NotificationCenter center;
  int sender = 0, other = 0;
  EXPECT_FALSE(center.hasObservers("Saved", &sender));
  const auto forSender = center.addObserver("Saved", &sender, nullptr, [](const Notification&) {});
  EXPECT_TRUE(center.hasObservers("Saved", &sender));
  EXPECT_FALSE(center.hasObservers("Saved", &other));
  EXPECT_FALSE(center.hasObservers("Deleted", &sender));
  const auto forAll = center.addObserver("", nullptr, nullptr, [](const Notification&) {});
  // An observer for every name and any sender makes any name and sender answer true, until it is
  // removed.
  EXPECT_TRUE(center.hasObservers("Deleted", &other));
  center.removeObserver(forAll);
  center.removeObserver(forSender);
  EXPECT_FALSE(center.hasObservers("Saved", &sender));
}

TEST(NotificationCenterTest, QueuedObserversRunAsynchronouslyOnTheirQueue) {
  NotificationCenter center;
  auto queue = dispatch::Queue::createSerial("test.notes");
  dispatch::Semaphore gate, delivered;
  std::atomic<bool> onQueue{false};
  // The serial queue stays blocked on gate until after post returns, so the observer cannot have
  // run inside post; the later wait allows up to 5 seconds.
  queue->async([&] { gate.wait(); });  // keeps the queue busy: delivery cannot be synchronous
  center.addObserver("N", nullptr, queue, [&](const Notification& n) {
    // Records in one flag both that the callback runs on its own queue and that the userInfo
    // arrived intact.
    onQueue = queue->isCurrent() && n.userInfo().get("v") == foundation::Value("x");
    delivered.signal();
  });
  center.post("N", nullptr, foundation::Dictionary{{"v", "x"}});
  gate.signal();
  ASSERT_TRUE(delivered.wait(5s));
  EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, RemovalInsideACallbackAndOfOthersDuringAPost) {
  NotificationCenter center;
  int first = 0, second = 0;
  // secondToken is captured by reference and assigned after the first observer is added, so the
  // callback reads the real token when it runs.
  NotificationCenter::ObserverToken secondToken = 0;
  NotificationCenter::ObserverToken firstToken = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
    ++first;
    center.removeObserver(firstToken);   // itself
    // The second observer is due later in the same post, so removing it here must stop it from
    // running in that post.
    center.removeObserver(secondToken);  // one that is due later in this post
  });
  secondToken = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++second; });
  center.post("N");
  center.post("N");
  // After the first post neither observer remains, so the second post reaches no one.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  center.removeObserver(firstToken);  // removing twice is harmless
  // Removing token 0, the initial value used above, must also do nothing.
  center.removeObserver(0);
}

TEST(NotificationCenterTest, NoCallbackRunsAfterRemoveObserverReturnsOnAnotherThread) {
  NotificationCenter center;
  std::atomic<int> inside{0};
  std::atomic<bool> removed{false};
  std::atomic<bool> ranAfterRemoval{false};
  auto token = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
    ++inside;
    // Any call that begins after the removal is marked counts as a failure.
    if (removed) ranAfterRemoval = true;
    std::this_thread::sleep_for(1ms);
    --inside;
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i) {
    posters.emplace_back([&] {
      while (!stop) center.post("N");
    });
  }
  while (inside == 0) std::this_thread::yield();
  // removeObserver is expected to wait for calls already running on the poster threads, so inside
  // must be 0 when it returns.
  center.removeObserver(token);
  EXPECT_EQ(inside, 0) << "a callback was still running";
  removed = true;
  // Posting goes on for 10 ms after removal to give a late call a chance to show up.
  std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_FALSE(ranAfterRemoval);
}

TEST(NotificationCenterTest, QueuedDeliveryIsDroppedOnceRemoved) {
  NotificationCenter center;
  auto queue = dispatch::Queue::createSerial("test.notes.removed");
  dispatch::Semaphore gate;
  std::atomic<int> runs{0};
  // The queue is blocked, so the delivery is still pending when the observer is removed. sync then
  // drains the queue before runs is checked.
  queue->async([&] { gate.wait(); });
  auto token = center.addObserver("N", nullptr, queue, [&](const Notification&) { ++runs; });
  center.post("N");
  center.removeObserver(token);
  gate.signal();
  queue->sync([] {});
  EXPECT_EQ(runs, 0);
}

TEST(NotificationCenterTest, DefaultCenterIsOneObject) {
  // Two calls return the same address.
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
