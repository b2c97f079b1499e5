// What a session takes in of a body, against HTTP servers on 127.0.0.1 that send more than they
// should: a task's body limit counted after decoding, compressed bodies that come whole through a
// transfer that waits for its delegate, and redirect and challenge bodies not read past a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/PieceBuffer.h"
#include "platform/net/URLError.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/platform/net/ServedBodies.h"
#include "tests/support/GzipBomb.h"
#include "tests/support/ResidentPeak.h"

using namespace std::chrono_literals;

namespace {

net::URLRequest get(const std::string& url) { return net::URLRequest(*net::URL::fromString(url)); }

// What a completion handler hears of a GET of `url` with a body limit of `limit`: the body's size
// (0 when there is none) and the error. Fails the test when it does not end within a minute.
struct HandlerOutcome {
  std::size_t size = 0;
  std::optional<foundation::Error> error;
};
void getWithHandler(test::SessionFixture& f, const std::string& url, std::int64_t limit, HandlerOutcome& outcome,
                    net::DataTaskPtr& task) {
  std::atomic<bool> done{false};
  task = f.session->dataTask(get(url), [&](std::optional<foundation::Data> body,
                                           std::shared_ptr<const net::URLResponse>,
                                           std::optional<foundation::Error> e) {
    outcome.size = body ? body->size() : 0;
    outcome.error = e;
    done = true;
  });
  task->setLargestBody(limit);
  task->resume();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done);
}

}  // namespace

// A body that inflates some 400-fold, sent at full speed: the task fails as too large, by the
// session's own count, however much of it curl decodes from one read.
TEST(URLSessionBodyBoundsTest, ACompressedBodyOverTheLimitFailsAsTooLargeEveryTime) {
  constexpr std::int64_t kLimit = 1 << 20;
  const auto bomb = std::make_shared<const std::string>(test::gzipBomb(std::int64_t{2} << 30));
  test::LoopbackServer server;
  server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& response) { test::sendGzip(response, bomb); });
  server.start();

  for (const bool handler : {false, true}) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(testing::Message() << (handler ? "completion handler" : "delegate") << ", run " << run);
      test::SessionFixture f;
      std::optional<foundation::Error> error;
      std::size_t collected = 0;
      net::DataTaskPtr task;
      if (handler) {
        HandlerOutcome outcome;
        ASSERT_NO_FATAL_FAILURE(getWithHandler(f, server.url("/bomb"), kLimit, outcome, task));
        collected = outcome.size;
        error = outcome.error;
      } else {
        task = f.session->dataTask(get(server.url("/bomb")));
        task->setLargestBody(kLimit);
        task->resume();
        ASSERT_TRUE(f.delegate->waitForCompletion(1, 60s));
        error = f.delegate->error;
        collected = f.delegate->bodySize();
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), foundation::kURLErrorDomain);
      EXPECT_EQ(error->code(), net::URLErrorDataLengthExceedsMaximum);
      // Raised by the session itself, not mapped from a failure of curl's.
      EXPECT_EQ(error->underlyingError(), nullptr) << error->underlyingError()->localizedDescription();
      EXPECT_LE(collected, static_cast<std::size_t>(kLimit));
      EXPECT_LE(task->countOfBytesReceived(), kLimit);
    }
  }
}

// A completion handler's body, compressed and announced by its coded length, is collected in
// pieces: taken whole, or stopped at the limit, it holds no more room than the limit and one
// piece, also while it is joined for the handler (never a buffer doubled past it).
TEST(URLSessionBodyBoundsTest, ACompletionHandlersBodyTakesTheLimitAndOnePieceAtMost) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory are not the process's own";
#endif
  constexpr std::int64_t kLimit = std::int64_t{96} << 20;
  // What else the process holds meanwhile: curl's buffers, the decoder, the server's.
  constexpr std::int64_t kSlack = std::int64_t{8} << 20;
  const auto whole = std::make_shared<const std::string>(test::gzipBomb(kLimit - (1 << 20)));
  const auto over = std::make_shared<const std::string>(test::gzipBomb(std::int64_t{4} * kLimit));
  test::LoopbackServer server;
  for (const auto& route : {std::pair{"/whole", whole}, std::pair{"/over", over}}) {
    server.routes().Get(route.first, [body = route.second](const httplib::Request&, httplib::Response& response) {
      test::sendGzip(response, body);
    });
  }
  server.start();

  struct Case {
    const char* path;
    std::int64_t received;  // the body's size; 0 when it fails as too large
  };
  for (const Case& c : {Case{"/whole", test::inflatedSizeOf(kLimit - (1 << 20))}, Case{"/over", 0}}) {
    SCOPED_TRACE(c.path);
    test::SessionFixture f;
    test::ResidentPeak peak;
    net::DataTaskPtr task;
    HandlerOutcome outcome;
    ASSERT_NO_FATAL_FAILURE(getWithHandler(f, server.url(c.path), kLimit, outcome, task));
    EXPECT_EQ(static_cast<std::int64_t>(outcome.size), c.received);
    EXPECT_EQ(outcome.error ? outcome.error->code() : 0L,
              c.received ? 0L : long{net::URLErrorDataLengthExceedsMaximum});
    if (!peak.available()) GTEST_SKIP() << "the kernel does not reset the peak resident memory";
    constexpr auto kPiece = static_cast<std::int64_t>(foundation::PieceBuffer::kLargestPieceBytes);
    EXPECT_LE(peak.overStart(), kLimit + kPiece + kSlack)
        << "peak over start: " << (peak.overStart() >> 20) << " MiB";
  }
}

// A transfer waits for a response answer that takes its time and for a delegate that reads
// slowly, with a compressed body whose every read decodes to megabytes, which curl must not be
// left holding: the body arrives whole, in order.
TEST(URLSessionBodyBoundsTest, ACompressedBodyComesWholeToASlowDelegate) {
  constexpr std::int64_t kInflated = std::int64_t{160} << 20;
  const auto body = std::make_shared<const std::string>(test::gzipBomb(kInflated));
  test::LoopbackServer server;
  server.routes().Get("/compressed", [&](const httplib::Request&, httplib::Response& response) {
    test::sendGzip(response, body);
  });
  server.start();
  test::SessionFixture f;
  f.delegate->onResponse = [](const net::URLResponse&, net::ResponseCompletion completion) {
    std::thread([completion] {
      std::this_thread::sleep_for(300ms);
      completion(net::URLSessionResponseDisposition::Allow);
    }).detach();
  };
  std::atomic<int> batches{0};
  f.delegate->onData = [&](const net::DataTaskPtr&, const foundation::Data&) {
    if (++batches < 5) std::this_thread::sleep_for(150ms);
  };
  f.session->dataTask(get(server.url("/compressed")))->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion(1, 120s));
  EXPECT_FALSE(f.delegate->error) << f.delegate->error->localizedDescription();
  EXPECT_EQ(static_cast<std::int64_t>(f.delegate->bodySize()), test::inflatedSizeOf(kInflated));
}

// The body of a redirect or of a 401 is held in case it becomes the final response; one that does
// not end is read no further than that, and the redirect is followed or the challenge answered.
TEST(URLSessionBodyBoundsTest, AnEndlessRedirectOrChallengeBodyIsNotReadOn) {
  auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
  test::LoopbackServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/redirect", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/target");
    test::sendEndless(response, sent);
  });
  server.routes().Get("/challenge", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.has_header("Authorization")) return response.set_content("authorized", "text/plain");
    response.status = 401;
    response.set_header("WWW-Authenticate", "Basic realm=\"hosts\"");
    test::sendEndless(response, sent);
  });
  server.routes().Get("/target", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("target", "text/plain");
  });
  server.start();

  struct Case {
    const char* title;
    const char* path;
    bool follow;  // the redirect is followed, or a credential given
    std::string body;
    long error;
  };
  const Case cases[] = {
      {"redirect followed", "/redirect", true, "target", 0},
      {"redirect refused", "/redirect", false, "", net::URLErrorDataLengthExceedsMaximum},
      {"challenge answered", "/challenge", true, "authorized", 0},
      {"challenge unanswered", "/challenge", false, "", net::URLErrorDataLengthExceedsMaximum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    *sent = 0;
    test::SessionFixture f;
    f.delegate->onRedirect = [&](const net::HTTPURLResponse&, const net::URLRequest& next,
                                 net::RedirectCompletion completion) {
      completion(c.follow ? std::optional<net::URLRequest>(next) : std::nullopt);
    };
    f.delegate->onChallenge = [&](const net::URLAuthenticationChallenge&, net::ChallengeCompletion completion) {
      if (!c.follow) return completion(net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
      completion(net::URLSessionAuthChallengeDisposition::UseCredential,
                 net::URLCredential::withUser("user", "secret", net::URLCredentialPersistence::None));
    };
    f.session->dataTask(get(server.url(c.path)))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion(1, 60s));
    EXPECT_EQ(f.delegate->error ? f.delegate->error->code() : 0, c.error);
    EXPECT_EQ(f.delegate->bodyText(), c.body);
    EXPECT_GT(sent->load(), 0);
    EXPECT_LT(sent->load(), test::kMostSentOfAHeldBody);
  }
}
