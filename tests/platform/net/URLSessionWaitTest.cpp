// A task that waits for its delegate (its answer to the response, or its catching up with the
// body), against HTTP servers on 127.0.0.1, with a compressed body and a plain one: the session's
// other tasks go on meanwhile, their deadlines included, and a cancel or an invalidation ends the
// waiting task as cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/URLError.h"
#include "platform/net/detail/Transfer.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/platform/net/ServedBodies.h"
#include "tests/support/GzipBomb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

net::URLRequest get(const std::string& url, double timeout = 60) {
  net::URLRequest request(*net::URL::fromString(url));
  request.setTimeoutInterval(timeout);
  return request;
}

// Where a task that waits for its delegate to catch up has certainly stopped taking body bytes.
constexpr std::int64_t kPastTheFlowLimit = net::detail::Transfer::PendingData::kFlowHighWater;

// Holds the delegate inside its callbacks until let go, or for `limit` at most each time.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit) : limit_(limit) {}
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, limit_, [&] { return open_; });
  }
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Routes: "/gzip", a gzip body inflating to 160 MiB; "/plain", 64 MiB as it is; "/small"; and
// "/silent", which sends nothing until the server stops.
class Bodies {
 public:
  Bodies() {
    server_.routes().Get("/gzip", [this](const httplib::Request&, httplib::Response& response) {
      test::sendGzip(response, bomb_);
    });
    server_.routes().Get("/plain", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(kPlainBytes, "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      const std::size_t from = offset % piece_.size();
                                      return sink.write(piece_.data() + from, std::min(length, piece_.size() - from));
                                    });
    });
    server_.routes().Get("/small", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("small", "application/octet-stream");
    });
    server_.routes().Get("/silent", [this](const httplib::Request&, httplib::Response&) {
      std::unique_lock lock(mutex_);
      stopping_.wait(lock, [&] { return stopped_; });
    });
    server_.start();
  }
  ~Bodies() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopping_.notify_all();
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  static constexpr std::size_t kPlainBytes = 64 << 20;
  const std::shared_ptr<const std::string> bomb_ =
      std::make_shared<const std::string>(test::gzipBomb(std::int64_t{160} << 20));
  const std::string piece_ = std::string(1 << 20, 'p');
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  test::LoopbackServer server_;  // last: stopped first, after a silent answer was let go
};

// Polls until `task` has completed; the time that took from `since`, or nothing after 30 s.
std::optional<Clock::duration> completedAfter(const net::TaskPtr& task, Clock::time_point since) {
  const auto until = Clock::now() + 30s;
  while (task->state() != net::URLSessionTaskState::Completed) {
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return Clock::now() - since;
}

}  // namespace

// A task whose delegate holds each delivery 3 s: another task of the session, with a completion
// handler that needs no delegate, completes at once, and one whose server says nothing times out
// on time. Both are seen on the task itself, as the delegate queue is held up.
TEST(URLSessionWaitTest, ATaskWaitingForItsDelegateHoldsUpNoOtherTask) {
  Bodies bodies;
  for (const char* path : {"/gzip", "/plain"}) {
    SCOPED_TRACE(path);
    test::SessionFixture f;
    Gate gate(3s);
    f.delegate->onData = [&](const net::DataTaskPtr&, const foundation::Data&) { gate.pass(); };
    const auto waiting = f.session->dataTask(get(bodies.url(path)));
    waiting->resume();
    ASSERT_TRUE(gate.waitEntered());
    const auto until = Clock::now() + 30s;
    while (waiting->countOfBytesReceived() <= kPastTheFlowLimit && Clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_GT(waiting->countOfBytesReceived(), kPastTheFlowLimit);

    const auto ignore = [](std::optional<foundation::Data>, std::shared_ptr<const net::URLResponse>,
                           std::optional<foundation::Error>) {};
    auto start = Clock::now();
    const auto other = f.session->dataTask(get(bodies.url("/small")), ignore);
    other->resume();
    const auto took = completedAfter(other, start);
    ASSERT_TRUE(took);
    EXPECT_LT(*took, 1s);
    EXPECT_FALSE(other->error());
    EXPECT_EQ(other->countOfBytesReceived(), 5);

    start = Clock::now();
    const auto silent = f.session->dataTask(get(bodies.url("/silent"), 0.5), ignore);
    silent->resume();
    const auto timedOut = completedAfter(silent, start);
    ASSERT_TRUE(timedOut);
    EXPECT_GE(*timedOut, 500ms);
    EXPECT_LT(*timedOut, 2s);
    ASSERT_TRUE(silent->error());
    EXPECT_EQ(silent->error()->code(), net::URLErrorTimedOut);
    // Meanwhile the waiting task waited: it has taken nothing more.
    EXPECT_NE(waiting->state(), net::URLSessionTaskState::Completed);
    gate.open();
  }
}

// However the task waits, compressed or not, a cancel of it or of its whole session ends it as
// cancelled, and an answer of the delegate's that comes after changes nothing.
TEST(URLSessionWaitTest, ACancelOrAnInvalidationDuringTheWaitEndsTheTaskAsCancelled) {
  Bodies bodies;
  enum class Wait { ForTheResponseAnswer, ForTheDelegateToCatchUp };
  for (const char* path : {"/gzip", "/plain"}) {
    for (const Wait wait : {Wait::ForTheResponseAnswer, Wait::ForTheDelegateToCatchUp}) {
      for (const bool invalidate : {false, true}) {
        SCOPED_TRACE(testing::Message() << path << (wait == Wait::ForTheResponseAnswer ? ", response" : ", delivery")
                                        << (invalidate ? ", invalidateAndCancel" : ", cancel"));
        test::SessionFixture f;
        Gate gate(30s);
        net::ResponseCompletion answer;
        std::mutex answerMutex;
        if (wait == Wait::ForTheResponseAnswer) {
          f.delegate->onResponse = [&](const net::URLResponse&, net::ResponseCompletion completion) {
            {
              std::lock_guard lock(answerMutex);
              answer = completion;
            }
            gate.pass();
          };
        } else {
          f.delegate->onData = [&](const net::DataTaskPtr&, const foundation::Data&) { gate.pass(); };
        }
        const auto task = f.session->dataTask(get(bodies.url(path)));
        task->resume();
        ASSERT_TRUE(gate.waitEntered());
        if (wait == Wait::ForTheDelegateToCatchUp) {
          const auto until = Clock::now() + 30s;
          while (task->countOfBytesReceived() <= kPastTheFlowLimit && Clock::now() < until) {
            std::this_thread::sleep_for(2ms);
          }
          ASSERT_GT(task->countOfBytesReceived(), kPastTheFlowLimit);
        }

        if (invalidate) {
          f.session->invalidateAndCancel();
        } else {
          task->cancel();
        }
        gate.open();
        {
          std::lock_guard lock(answerMutex);
          if (answer) answer(net::URLSessionResponseDisposition::Allow);
        }
        ASSERT_TRUE(f.delegate->waitForCompletion());
        ASSERT_TRUE(f.delegate->error);
        EXPECT_EQ(f.delegate->error->domain(), foundation::kURLErrorDomain);
        EXPECT_EQ(f.delegate->error->code(), net::URLErrorCancelled);
        EXPECT_EQ(task->state(), net::URLSessionTaskState::Completed);
        if (invalidate) {
          EXPECT_TRUE(f.delegate->waitForInvalidation());
        }
      }
    }
  }
}
