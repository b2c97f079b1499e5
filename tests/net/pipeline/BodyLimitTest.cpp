// A request's body limit against a raw server on 127.0.0.1: an announced length over it fails
// before the body is sent, a body that grows past it stops there and is freed, and a body of
// exactly the limit passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>

#include "net/pipeline/Pipeline.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/URLError.h"
#include "tests/platform/net/ServedBodies.h"
#include "tests/support/BodyServer.h"
#include "tests/support/GzipBomb.h"

namespace {

using foundation::pumpMainUntil;
using test::BodyServer;

constexpr std::int64_t kLimit = 1 << 20;

long platformCode(const std::optional<pipeline::AnyError>& error) {
  const auto* platform = error ? error->as<foundation::Error>() : nullptr;
  return platform ? platform->code() : 0;
}

// GETs `url` with `limit` (none: no limit) and waits for the response.
pipeline::DataResponse<foundation::Data> fetch(const std::string& url, std::optional<std::int64_t> limit) {
  std::optional<pipeline::DataResponse<foundation::Data>> received;
  auto request = pipeline::request(url);
  if (limit) request->limitBody(*limit);
  request->responseData([&](const auto& response) { received = response; });
  EXPECT_TRUE(pumpMainUntil([&] { return received.has_value(); }, 60));
  return received.value_or(pipeline::DataResponse<foundation::Data>(std::nullopt, nullptr, std::nullopt,
                                                                     pipeline::Result<foundation::Data>::success({})));
}

TEST(BodyLimit, AnAnnouncedLengthOverTheLimitFailsBeforeAnyBodyIsSent) {
  // One byte over, and a length no memory could hold.
  for (const std::int64_t announced : {kLimit + 1, std::int64_t{1} << 40}) {
    SCOPED_TRACE(announced);
    BodyServer server(BodyServer::Kind::AnnouncedOnly, announced);
    const auto response = fetch(server.url(), kLimit);
    EXPECT_EQ(platformCode(response.error()), net::URLErrorDataLengthExceedsMaximum);
    EXPECT_TRUE(!response.data() || response.data()->empty());
    // The server sends no body until the client hangs up: the client decided on the headers alone.
    ASSERT_TRUE(server.waitForFinished(1, 60));
    EXPECT_TRUE(server.peerClosedEarly());
  }
}

// The limit may come after the response did: it then applies to what is known at once.
TEST(BodyLimit, ALimitSetAfterTheResponseCameStopsTheTransferAtOnce) {
  BodyServer server(BodyServer::Kind::AnnouncedOnly, kLimit + 1);
  std::optional<pipeline::DataResponse<foundation::Data>> received;
  auto request = pipeline::request(server.url());
  request->responseData([&](const auto& response) { received = response; });
  ASSERT_TRUE(pumpMainUntil([&] { return request->dataDelegate()->expectedContentLength() == kLimit + 1; }, 60));
  EXPECT_FALSE(received.has_value());
  request->limitBody(kLimit);
  ASSERT_TRUE(pumpMainUntil([&] { return received.has_value(); }, 60));
  EXPECT_EQ(platformCode(received->error()), net::URLErrorDataLengthExceedsMaximum);
  ASSERT_TRUE(server.waitForFinished(1, 60));
  EXPECT_TRUE(server.peerClosedEarly());
}

TEST(BodyLimit, AnEndlessBodyStopsOnceTheLimitIsCrossedAndHoldsNoMoreThanTheLimit) {
  // The server ends the body after 256 MiB, so a client that never stops still finishes.
  constexpr std::int64_t kServerEnd = std::int64_t{256} << 20;
  BodyServer server(BodyServer::Kind::Endless, kServerEnd);
  auto request = pipeline::request(server.url());
  request->limitBody(kLimit);
  // The body held and the bytes taken in, looked at after chunks came (the reports may outlive
  // the test).
  auto peakHeld = std::make_shared<std::atomic<std::int64_t>>(0);
  auto peakTaken = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto raise = [](std::atomic<std::int64_t>& peak, std::int64_t value) {
    std::int64_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  };
  std::weak_ptr<pipeline::DataTaskDelegate> weak = request->dataDelegate();
  request->downloadProgress(
      [peakHeld, peakTaken, weak, raise](const std::shared_ptr<pipeline::Progress>& progress) {
        raise(*peakTaken, progress->completedUnitCount());
        if (const auto delegate = weak.lock()) raise(*peakHeld, static_cast<std::int64_t>(delegate->mutableData().size()));
      },
      dispatch::Queue::global(dispatch::QualityOfService::Utility));
  std::optional<pipeline::DataResponse<foundation::Data>> received;
  request->responseData([&](const auto& response) { received = response; });
  ASSERT_TRUE(pumpMainUntil([&] { return received.has_value(); }, 60));

  EXPECT_EQ(platformCode(received->error()), net::URLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(!received->data() || received->data()->empty()) << "what was received is freed";
  EXPECT_GT(peakTaken->load(), 0);
  EXPECT_LE(peakTaken->load(), kLimit);
  EXPECT_LE(peakHeld->load(), kLimit);
  EXPECT_LE(request->dataDelegate()->totalBytesReceived(), kLimit);
  // The client hung up long before the server's end of the body.
  ASSERT_TRUE(server.waitForFinished(1, 60));
  EXPECT_TRUE(server.peerClosedEarly());
  EXPECT_LT(server.bodyBytesSent(), kServerEnd / 4);
}

TEST(BodyLimit, ABodyOfExactlyTheLimitPassesAndOneByteMoreFails) {
  struct Case {
    BodyServer::Kind kind;
    std::int64_t length;
    std::optional<std::int64_t> limit;
    bool passes;
  };
  const Case cases[] = {
      {BodyServer::Kind::Sized, kLimit, kLimit, true},
      {BodyServer::Kind::Chunked, kLimit, kLimit, true},
      {BodyServer::Kind::Sized, kLimit + 1, kLimit, false},
      {BodyServer::Kind::Chunked, kLimit + 1, kLimit, false},
      // Off by default.
      {BodyServer::Kind::Chunked, 3 * kLimit, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chunked " << (c.kind == BodyServer::Kind::Chunked) << ", length "
                                    << c.length << ", limit " << c.limit.value_or(-1));
    BodyServer server(c.kind, c.length);
    const auto response = fetch(server.url(), c.limit);
    if (c.passes) {
      ASSERT_TRUE(response.result().isSuccess()) << response.result().debugDescription();
      ASSERT_TRUE(response.data());
      EXPECT_EQ(std::string(response.data()->begin(), response.data()->end()), BodyServer::bodyText(c.length));
    } else {
      EXPECT_EQ(platformCode(response.error()), net::URLErrorDataLengthExceedsMaximum);
      EXPECT_TRUE(!response.data() || response.data()->empty());
    }
  }
}

// The limit counts the body as it comes out of the decoder, whatever it took on the wire: a body
// of exactly the limit passes, one byte less fails, and so does a bomb sent at full speed, every
// time, by the client's own count rather than a failure of the transport's.
TEST(BodyLimit, ACompressedBodyIsCountedDecoded) {
  const std::int64_t exact = test::inflatedSizeOf(kLimit);
  const auto smallBody = std::make_shared<const std::string>(test::gzipBomb(kLimit));
  const auto bomb = std::make_shared<const std::string>(test::gzipBomb(std::int64_t{2} << 30));
  test::LoopbackServer server;
  server.routes().Get("/small", [&](const httplib::Request&, httplib::Response& response) {
    test::sendGzip(response, smallBody);
  });
  server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& response) { test::sendGzip(response, bomb); });
  server.start();

  const auto passing = fetch(server.url("/small"), exact);
  ASSERT_TRUE(passing.result().isSuccess()) << passing.result().debugDescription();
  EXPECT_EQ(static_cast<std::int64_t>(passing.data()->size()), exact);
  const auto failing = fetch(server.url("/small"), exact - 1);
  EXPECT_EQ(platformCode(failing.error()), net::URLErrorDataLengthExceedsMaximum);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const auto response = fetch(server.url("/bomb"), kLimit);
    ASSERT_EQ(platformCode(response.error()), net::URLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(response.error()->as<foundation::Error>()->underlyingError(), nullptr);
    EXPECT_TRUE(!response.data() || response.data()->empty());
  }
}

}  // namespace
