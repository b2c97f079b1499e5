/*
 * Tests drive the telemetry ingestion's send path against local fake HTTP peers and check what
 * reaches the wire and what reaches the caller. The fixture builds an ingestion aimed at a fake
 * server, with near-instant retries, an app secret and a recording delegate. Each test sends
 * containers through sendAsync, waits on a completion recorder, then inspects the recorded
 * requests, the single outcome handed to the handler, the delegate's counters and the enabled and
 * paused flags. The cases cover headers, the gzip threshold, status-code handling, retry timing,
 * refused containers, network-driven pause and resume, disabling, redirects and response size
 * limits, base URL updates, masked logging and two threaded stress runs on retry timers.
 */
#include "telemetry/core/Internals/Ingestion/TLTelemetryIngestion.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "telemetry/core/Internals/Ingestion/TLIngestionCall.h"
#include "tests/support/FakeIngestionServer.h"
#include "tests/support/RawHttpResponder.h"
#include "tests/telemetry/support/TLIngestionFixtures.h"
#include "tests/telemetry/support/TLLogRecorder.h"

namespace {

using test::ScriptedResponse;

const std::string kInstallId = "1C5DB1A4-3E3F-4D2B-8F73-2B6D8E0E4B10";
const std::string kSecret = "5d3c1a0e-7b1f-4c1e-9d4a-SECRETS-END8";
// Each retry waits between half the interval and one second less than it, in whole seconds, so an
// interval of 1 gives a range of 0 to 0. That is why the retry warnings below read "0 ms".
const std::vector<double> kQuickRetries = {1, 1, 1};               // three retries, each at once

// The serialized JSON is both the expected request body and the length measured against the gzip
// threshold. An empty string stands in when serialization yields nothing.
std::string bodyOf(const TLLogContainer& container) { return container.serializeLog().value_or(""); }

class TLTelemetryIngestionTest : public testing::Test {
 protected:
  // A test can pass its own retry table, and its own base URL to aim at another peer. Each
  // ingestion gets the fixture's shared delegate.
  std::shared_ptr<TLTelemetryIngestion> make(std::vector<double> retryIntervals = kQuickRetries,
                                             std::optional<std::string> baseURL = std::nullopt) {
    auto ingestion = TLTelemetryIngestion::create(baseURL ? *baseURL : server.baseURL(), kInstallId,
                                                  std::move(retryIntervals));
    // The secret is set right after creation because an ingestion without one queues calls instead
    // of sending them (see WithoutAnAppSecret below).
    ingestion->setAppSecret(kSecret);
    // The delegate is shared by every ingestion a test makes, so its counters accumulate.
    // Table-driven tests therefore compare differences against a value read before each case.
    ingestion->addDelegate(delegate);
    return ingestion;
  }

  // Drives the reachability that the ingestion's network watcher reports; setReachable flips it
  // during a test.
  test::ScriptedNetwork network;
  test::FakeIngestionServer server;
  test::CompletionRecorder completions;
  std::shared_ptr<test::RecordingIngestionDelegate> delegate = std::make_shared<test::RecordingIngestionDelegate>();
};

// Covers three token shapes: absent, empty and present. Only a non-empty token produces an
// Authorization header.
TEST_F(TLTelemetryIngestionTest, PostsTheContainerToTheLogEndpointWithItsHeaders) {
  auto ingestion = make();
  const struct {
    const char* batchId;
    std::optional<std::string> token;
    std::optional<std::string> authorization;
  } cases[] = {
      {"B-none", std::nullopt, std::nullopt},
      {"B-empty", "", std::nullopt},
      {"B-token", "t0k3n", "Bearer t0k3n"},
  };
  for (const auto& c : cases) {
    auto batch = test::container(c.batchId);
    // Snapshot of answers so far, so each case waits for exactly one more completion rather than a
    // running total.
    const std::size_t answered = completions.count();
    ingestion->sendAsync(batch, c.token, completions.handler());
    ASSERT_TRUE(completions.waitFor(answered + 1)) << c.batchId;
    // back() is the request this case just caused, since each case waits for its own answer first.
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/logs");
    EXPECT_EQ(request.query, "api-version=1.0.0");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Install-ID"), kInstallId);
    EXPECT_EQ(request.header("App-Secret"), kSecret);
    EXPECT_EQ(request.header("Authorization"), c.authorization) << c.batchId;
    // The ingestion adds no cookies of its own.
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
    EXPECT_EQ(request.body, bodyOf(*batch));
    const auto outcome = completions.outcomes().back();
    EXPECT_EQ(outcome.callId, c.batchId);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_FALSE(outcome.error);
  }
  // A call answered with 200 leaves the pending map, so after all three cases nothing is left.
  EXPECT_TRUE(ingestion->pendingCalls().empty());
  EXPECT_TRUE(ingestion->isEnabled());
}

// The boundary is checked on both sides: 1399 bytes go plain, 1400 go gzipped.
TEST_F(TLTelemetryIngestionTest, BodiesFrom1400BytesOnAreGzipped) {
  auto ingestion = make();
  for (const std::size_t length : {1399u, 1400u}) {
    // The measuring lambda lets the helper size the batch so its serialized body is exactly the
    // given length.
    auto batch = test::containerWithBodyLength("B" + std::to_string(length), length,
                                               [](const TLLogContainer& c) { return bodyOf(c).size(); });
    ingestion->sendAsync(batch, std::nullopt, completions.handler());
    // Request counts are cumulative over the loop, so the second length waits for two requests.
    ASSERT_TRUE(server.waitForRequests(length == 1399 ? 1 : 2));
    const auto request = server.requests().back();
    const bool compressed = length == 1400;
    EXPECT_EQ(request.gzipped, compressed) << length;
    EXPECT_EQ(request.header("Content-Encoding"), compressed ? std::optional<std::string>("gzip") : std::nullopt);
    // The fake server decompresses before recording, so the body matches the uncompressed
    // serialization either way.
    EXPECT_EQ(request.body, bodyOf(*batch)) << length;
    if (compressed) {
      // Checks that compression actually shrank the payload on the wire.
      EXPECT_LT(request.wireLength, length);
    }
  }
  ASSERT_TRUE(completions.waitFor(2));
}

// A body that cannot be compressed is sent as it is.
class UncompressibleIngestion : public TLTelemetryIngestion {
 public:
  // Builds the subclass through makeIngestion, so it is set up the way
  // TLTelemetryIngestion::create sets up the base class.
  static std::shared_ptr<UncompressibleIngestion> create(const std::string& baseURL) {
    return makeIngestion<UncompressibleIngestion>(baseURL);
  }

 protected:
  explicit UncompressibleIngestion(const std::string& baseURL)
      : TLTelemetryIngestion(baseURL, kInstallId, kQuickRetries) {}
  // Grants TLHttpIngestion access to the protected constructor and to the override below.
  friend class TLHttpIngestion;
  // Always reports failure, so every body, however large, takes the uncompressed path.
  std::optional<foundation::Data> compressBody(const foundation::Data&) const override { return std::nullopt; }
};

TEST_F(TLTelemetryIngestionTest, ABodyThatFailsToGzipIsSentPlain) {
  auto ingestion = UncompressibleIngestion::create(server.baseURL());
  ingestion->setAppSecret(kSecret);
  // At 3000 bytes this body is well past the 1400-byte threshold and would otherwise be gzipped.
  auto batch = test::container("B1", std::string(3000, 'x'));
  ingestion->sendAsync(batch, std::nullopt, completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  const auto request = server.requests().at(0);
  EXPECT_FALSE(request.gzipped);
  EXPECT_EQ(request.header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(request.body, bodyOf(*batch));
  EXPECT_EQ(completions.outcomes().at(0).status, 200);
}

// Only 200 counts as success. 204 and 404 end the call at once as fatal. 408, 429 and 503 are
// retried: 1 attempt plus 3 retries gives 4 requests. Running out of retries disables the
// ingestion but is not reported as fatal.
TEST_F(TLTelemetryIngestionTest, StatusCodesReachTheHandlerOnceWithTheirOutcome) {
  const struct {
    int status;
    std::size_t attempts;  // with three quick retries
    bool error;            // code 101 carrying the status
    bool fatal;            // disabled with deletion, delegates told
    bool enabledAfter;
  } cases[] = {
      {200, 1, false, false, true}, {204, 1, true, true, false}, {404, 1, true, true, false},
      {408, 4, true, false, false}, {429, 4, true, false, false}, {503, 4, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server per case keeps request counts and the default response apart.
    test::FakeIngestionServer statusServer;
    // A 204 answer carries no body.
    statusServer.setDefaultResponse({c.status, {}, c.status == 204 ? "" : R"({"status":"x"})"});
    auto ingestion = make(kQuickRetries, statusServer.baseURL());
    const int fatalBefore = delegate->fatalErrors;
    test::CompletionRecorder recorder;
    ingestion->sendAsync(test::container("B1"), std::nullopt, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(1));
    // Keeps the loop running briefly so that any stray extra attempt or second answer would be
    // caught.
    test::pumpFor(0.1);  // no further attempt, no second answer
    EXPECT_EQ(statusServer.requestCount(), c.attempts);
    ASSERT_EQ(recorder.count(), 1u);
    const auto outcome = recorder.outcomes().at(0);
    EXPECT_EQ(outcome.callId, "B1");
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error.has_value(), c.error);
    if (c.error) {
      EXPECT_EQ(outcome.error->domain(), kTLErrorDomain);
      EXPECT_EQ(outcome.error->code(), TLConnectionHttpErrorCode);
      EXPECT_EQ(outcome.error->userInfo().get(kTLConnectionHttpCodeErrorKey).intValue(), c.status);
      EXPECT_EQ(outcome.error->localizedDescription(), "An HTTP error occured.");
    }
    EXPECT_EQ(delegate->fatalErrors - fatalBefore, c.fatal ? 1 : 0);
    EXPECT_EQ(ingestion->isEnabled(), c.enabledAfter);
    EXPECT_TRUE(ingestion->pendingCalls().empty());
  }
}

TEST_F(TLTelemetryIngestionTest, ARecoverableFailureIsRetriedUntilItSucceeds) {
  test::TLLogRecorder log;
  // Two recoverable failures and then success: three requests, one answer, and the ingestion stays
  // enabled.
  server.enqueue({{503}, {500}, {200}});
  auto ingestion = make();
  ingestion->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(completions.outcomes().at(0).status, 200);
  EXPECT_FALSE(completions.outcomes().at(0).error);
  EXPECT_TRUE(ingestion->isEnabled());
  const auto warnings = log.messages(TLLogLevelWarning);
  ASSERT_EQ(warnings.size(), 2u);
  // Attempts are numbered from 0 in the warnings. The final successful attempt logs no warning.
  EXPECT_EQ(warnings[0], "Call attempt #0 failed with status code: 503, it will be retried in 0 ms.");
  EXPECT_EQ(warnings[1], "Call attempt #1 failed with status code: 500, it will be retried in 0 ms.");
}

TEST(TLIngestionCallTest, RetryDelaysAreHalfToAllOfEachIntervalInWholeSeconds) {
  // Five intervals, the last two being 1 and 0, so that the zero-delay edge can be checked both
  // inside and past the table.
  TLIngestionCall call({10, 300, 1200, 1, 0});
  // Delays are random within their range, so many rounds are drawn to cover the spread. For 10 the
  // range is 5 to 9.
  for (int round = 0; round < 50; ++round) {
    const auto first = call.delayForRetryCount(0);
    EXPECT_TRUE(first >= 5 && first <= 9) << first;
    const auto second = call.delayForRetryCount(1);
    EXPECT_TRUE(second >= 150 && second <= 299) << second;
    const auto third = call.delayForRetryCount(2);
    EXPECT_TRUE(third >= 600 && third <= 1199) << third;
  }
  // Index 3 holds interval 1: half of 1 rounds to 0 and so does 1 less 1.
  EXPECT_EQ(call.delayForRetryCount(3), 0u);
  // Index 4 holds interval 0, which gives 0.
  EXPECT_EQ(call.delayForRetryCount(4), 0u);
  // Index 5 lies past the table, which also yields 0 rather than failing.
  EXPECT_EQ(call.delayForRetryCount(5), 0u);
  // Asking for a delay does not advance the call's retry count, so a five-entry table is not
  // exhausted here.
  EXPECT_FALSE(call.hasReachedMaxRetries());
  // With no intervals, the very first failure already leaves no retries.
  EXPECT_TRUE(TLIngestionCall({}).hasReachedMaxRetries());
}

// With no retries allowed, a single 503 ends the call and disables the ingestion. It is still not
// reported as fatal.
TEST_F(TLTelemetryIngestionTest, AnEmptyRetryTableEndsTheFirstRecoverableFailure) {
  server.setDefaultResponse({503});
  auto ingestion = make({});
  ingestion->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(completions.outcomes().at(0).status, 503);
  EXPECT_FALSE(ingestion->isEnabled());
  EXPECT_EQ(delegate->fatalErrors, 0);
}

TEST_F(TLTelemetryIngestionTest, InvalidContainersAreRefusedAtOnce) {
  test::TLLogRecorder log;
  auto ingestion = make();
  // A start-service log with no device fails validation, which makes the whole container invalid.
  auto invalidLog = test::startServiceLog();
  invalidLog->setDevice(nullptr);
  const struct {
    const char* name;
    std::shared_ptr<TLLogContainer> container;
    std::string callId;
  } cases[] = {
      {"missing", nullptr, ""},
      {"no logs", test::containerOf("B-empty", {}), "B-empty"},
      {"invalid log", test::containerOf("B-invalid", {invalidLog}), "B-invalid"},
      {"no batch id", std::make_shared<TLLogContainer>(std::nullopt, std::vector<std::shared_ptr<TLLog>>{test::startServiceLog()}), ""},
  };
  for (const auto& c : cases) {
    ingestion->sendAsync(c.container, std::nullopt, completions.handler());
    // The case's index plus one. Each refusal must be answered before sendAsync returns, without
    // waiting on the loop.
    ASSERT_EQ(completions.count(), static_cast<std::size_t>(&c - cases + 1)) << c.name << ": answered synchronously";
    const auto outcome = completions.outcomes().back();
    EXPECT_EQ(outcome.callId, c.callId) << c.name;
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_EQ(outcome.error->domain(), kTLErrorDomain);
    EXPECT_EQ(outcome.error->code(), TLLogInvalidContainerErrorCode);
    EXPECT_EQ(outcome.error->localizedDescription(), "Invalid log container.");
  }
  // Each refusal logs one error.
  EXPECT_EQ(log.messages(TLLogLevelError).size(), 4u);
  test::pumpFor(0.1);
  // Refused containers never reach the network and never enter the pending map.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(ingestion->pendingCalls().empty());
}

TEST_F(TLTelemetryIngestionTest, WithoutAnAppSecretNothingIsSentUntilTheNextResume) {
  test::TLLogRecorder log;
  // Created directly rather than through make, so no app secret is set.
  auto ingestion = TLTelemetryIngestion::create(server.baseURL(), kInstallId, kQuickRetries);
  EXPECT_FALSE(ingestion->isReadyToSend());
  ingestion->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  test::pumpFor(0.1);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(log.messages(TLLogLevelError), std::vector<std::string>{"Telemetry ingestion is used without app secret."});
  // The call is held as pending rather than dropped, so it can be sent later.
  EXPECT_EQ(ingestion->pendingCalls().size(), 1u);

  // Setting the secret alone sends nothing; the queued call waits for a resume.
  ingestion->setAppSecret(kSecret);
  EXPECT_TRUE(ingestion->isReadyToSend());
  // Resume acts only on a change of state, so the ingestion is paused first to make the resume
  // take effect.
  ingestion->pause();
  ingestion->resume();
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(server.requests().at(0).header("App-Secret"), kSecret);
}

TEST_F(TLTelemetryIngestionTest, WaitsForTheNetworkAndSendsWhenItReturns) {
  // Unreachable before creation, so the watcher's first notice already finds no network.
  network.setReachable(false);
  auto ingestion = make();
  EXPECT_TRUE(ingestion->isPaused()) << "the watcher's first notice, at creation, pauses";

  ingestion->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  // While paused the call stays queued and no request is made.
  test::pumpFor(0.2);
  EXPECT_EQ(server.requestCount(), 0u);

  // The return of the network resumes the ingestion and flushes the queued call, which counts as
  // exactly one resume for the delegate.
  network.setReachable(true);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_FALSE(ingestion->isPaused());
  EXPECT_EQ(delegate->resumes, 1);
  EXPECT_EQ(completions.outcomes().at(0).status, 200);

  network.setReachable(false);
  // The watcher's notice arrives on the main loop, so the test pumps it until the pause shows.
  ASSERT_TRUE(foundation::pumpMainUntil([&] { return ingestion->isPaused(); }));
  EXPECT_EQ(delegate->pauses, 1);
}

TEST_F(TLTelemetryIngestionTest, PauseAndResumeActOnlyOnChangeAndNotWhileDisabled) {
  test::TLLogRecorder log;
  auto ingestion = make();
  ingestion->pause();
  // A second pause is a no-op: one log line and one delegate notice.
  ingestion->pause();
  const auto info = log.messages(TLLogLevelInfo);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Pause ingestion."), 1);
  EXPECT_EQ(delegate->pauses, 1);
  // Disabled without deleting data; while disabled, resume leaves the ingestion paused.
  ingestion->setEnabled(false, false);
  ingestion->resume();
  EXPECT_TRUE(ingestion->isPaused());
  EXPECT_EQ(delegate->resumes, 0);
  ingestion->setEnabled(true, false);  // the watcher's notice resumes
  EXPECT_FALSE(ingestion->isPaused());
  EXPECT_EQ(delegate->resumes, 1);
}

// A batch id already pending blocks a second send under the same id. Its container, its token and
// its handler are all ignored.
TEST_F(TLTelemetryIngestionTest, ASecondSendUnderAPendingBatchIdSendsTheFirstCallOnce) {
  auto ingestion = make();
  ingestion->pause();
  auto first = test::container("B1", "first");
  test::CompletionRecorder second;
  ingestion->sendAsync(first, std::nullopt, completions.handler());
  // A different body and a token, so that the test can tell which of the two calls reached the
  // wire.
  ingestion->sendAsync(test::container("B1", "second"), "other-token", second.handler());
  EXPECT_EQ(ingestion->pendingCalls().size(), 1u);

  ingestion->resume();
  ASSERT_TRUE(completions.waitFor(1));
  test::pumpFor(0.1);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests().at(0).body, bodyOf(*first));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);
  // The second handler is never called, not even with an error.
  EXPECT_EQ(second.count(), 0u);
}

TEST_F(TLTelemetryIngestionTest, DisablingWithDeletionDropsCallsSilentlyAndStartsAfresh) {
  // A 300 ms delay keeps the first call in flight while the ingestion is disabled.
  server.enqueue({{200, {}, "", std::chrono::milliseconds(300)}});
  auto ingestion = make();
  ingestion->sendAsync(test::container("B-running"), std::nullopt, completions.handler());
  ASSERT_TRUE(server.waitForRequests(1));
  // Held so the test can show that re-enabling after deletion builds a fresh session.
  const auto oldSession = ingestion->session();

  // Disabling with deletion clears pending calls, and the in-flight answer that arrives later
  // never reaches a handler.
  ingestion->setEnabled(false, true);
  EXPECT_TRUE(ingestion->pendingCalls().empty());
  test::pumpFor(0.5);
  EXPECT_EQ(completions.count(), 0u) << "a dropped call's handler is never called";
  EXPECT_EQ(server.requestCount(), 1u);

  ingestion->setEnabled(true, false);
  ingestion->sendAsync(test::container("B-next"), std::nullopt, completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(completions.outcomes().at(0).callId, "B-next");
  // A new session object after deletion, so nothing from the old session can answer the new call.
  EXPECT_NE(ingestion->session(), oldSession);
}

TEST_F(TLTelemetryIngestionTest, NothingIsRetriedAfterDisabling) {
  server.setDefaultResponse({503});
  auto ingestion = make({2});  // one retry, after one second
  ingestion->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  ASSERT_TRUE(server.waitForRequests(1));
  // Waits until the first failure has armed the retry, shown by a retry count of 1.
  ASSERT_TRUE(foundation::pumpMainUntil([&] {
    const auto calls = ingestion->pendingCalls();
    return calls.size() == 1 && calls.begin()->second->retryCount() == 1;
  }));
  ingestion->setEnabled(false, false);
  // Runs past the one-second retry timer to prove that disabling cancelled it.
  test::pumpFor(1.3);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(completions.count(), 0u);
  EXPECT_EQ(ingestion->pendingCalls().size(), 1u) << "kept for when the ingestion is enabled again";
}

TEST_F(TLTelemetryIngestionTest, BrokenPeersAndAddressesEndTheCallOnceWithTheirOutcome) {
  // Sends bytes that are not an HTTP response at all.
  test::RawHttpResponder garbage("this is no HTTP at all\r\n\r\n");
  // Announces 100 bytes of body but sends only five before the connection ends.
  test::RawHttpResponder cutShort("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nshort");
  test::FakeIngestionServer moved;
  moved.setDefaultResponse({301});
  const struct {
    const char* name;
    std::string baseURL;
    // Reads the request count of the peer the case targets. A URL that never parses has no peer,
    // so the count is fixed at 0.
    std::function<std::size_t()> requests;
    std::size_t attempts;
    int status;
    bool httpError;  // code 101, else the transport's error
    bool fatal;
  } cases[] = {
      {"malformed base URL", "http://bad host", [] { return std::size_t(0); }, 0, 0, false, false},
      {"garbage answer", garbage.baseURL(), [&] { return garbage.requestCount(); }, 4, 0, false, false},
      // The head arrived, the body did not: no usable answer, so retried like no response.
      {"closed mid-body", cutShort.baseURL(), [&] { return cutShort.requestCount(); }, 4, 0, false, false},
      {"301 without location", moved.baseURL(), [&] { return moved.requestCount(); }, 1, 301, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ingestion = make(kQuickRetries, c.baseURL);
    const int fatalBefore = delegate->fatalErrors;
    test::CompletionRecorder recorder;
    ingestion->sendAsync(test::container("B1"), std::nullopt, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(1));
    test::pumpFor(0.1);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(c.requests(), c.attempts);
    const auto outcome = recorder.outcomes().at(0);
    EXPECT_EQ(outcome.status, c.status);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), c.httpError ? kTLErrorDomain : foundation::kURLErrorDomain);
    EXPECT_EQ(delegate->fatalErrors - fatalBefore, c.fatal ? 1 : 0);
    // Whether retries ran out or the error was fatal, every case here ends disabled.
    EXPECT_FALSE(ingestion->isEnabled()) << "exhausted or fatal, the ingestion stops";
  }
}

// An answer over the bound, and any answer to a request a redirect stripped of the logs (a POST
// made a GET), are no delivery: each attempt fails as one without a response and is retried, and
// the batch is never reported sent. A redirect that keeps the logs delivers them, but never the
// secret or the installation id, to another origin ("localhost" in place of 127.0.0.1).
TEST_F(TLTelemetryIngestionTest, OnlyABoundedAnswerToTheLogsThemselvesCountsAsDelivery) {
  // The largest response body accepted. A body of exactly this size is delivery; one more byte
  // fails with the transport's data-length error.
  constexpr std::int64_t kBound = TLHttpIngestion::kLargestResponseBody;
  test::FakeIngestionServer landing;
  // Closing after each answer keeps connections to the landing server from being reused across
  // cases.
  landing.setDefaultResponse({200, {{"Connection", "close"}}});
  // Same port, but the host name differs from the first server's, so this counts as another
  // origin.
  const std::string elsewhere = "http://localhost:" + std::to_string(landing.port()) + "/landing";
  const struct {
    const char* name;
    ScriptedResponse answer;
    std::size_t attempts;
    std::size_t landed;  // requests that reached the landing
    int status;
    // Holds the error's domain and code, or nothing when the call succeeds.
    std::optional<std::pair<std::string, long>> error;  // domain and code
  } cases[] = {
      {"an answer at the bound", {200, {}, std::string(kBound, 'x')}, 1, 0, 200, std::nullopt},
      {"one byte over the bound", {200, {}, std::string(kBound + 1, 'x')}, 4, 0, 0,
       std::pair<std::string, long>(foundation::kURLErrorDomain, net::URLErrorDataLengthExceedsMaximum)},
      {"302 to another origin", {302, {{"Location", elsewhere}}}, 4, 4, 0,
       std::pair<std::string, long>(kTLErrorDomain, TLConnectionRedirectedErrorCode)},
      {"303 within the origin", {303, {{"Location", "/landing"}}}, 8, 0, 0,
       std::pair<std::string, long>(kTLErrorDomain, TLConnectionRedirectedErrorCode)},
      {"307 to another origin", {307, {{"Location", elsewhere}}}, 1, 1, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeIngestionServer first;
    // Requests to /landing on the first server itself are answered with 200; every other request
    // gets the case's scripted answer.
    first.setResponder([&](const test::RecordedRequest& request, std::size_t) {
      return request.path == "/landing" ? ScriptedResponse(200) : c.answer;
    });
    const std::size_t landedBefore = landing.requestCount();
    auto ingestion = make(kQuickRetries, first.baseURL());
    test::CompletionRecorder recorder;
    ingestion->sendAsync(test::container("B1"), std::nullopt, recorder.handler());
    ASSERT_TRUE(recorder.waitFor(1));
    test::pumpFor(0.1);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(first.requestCount(), c.attempts);
    EXPECT_EQ(landing.requestCount() - landedBefore, c.landed);
    const auto outcome = recorder.outcomes().at(0);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.error.has_value(), c.error.has_value());
    if (outcome.error && c.error) {
      EXPECT_EQ(outcome.error->domain(), c.error->first);
      EXPECT_EQ(outcome.error->code(), c.error->second);
    }
    EXPECT_EQ(ingestion->isEnabled(), !c.error) << "exhausted retries stop the ingestion";
    EXPECT_EQ(delegate->fatalErrors, 0);
  }
  // Checks every request that reached the landing, over all cases, including the GETs made by 302
  // redirects.
  for (const auto& request : landing.requests()) {
    EXPECT_FALSE(request.header("App-Secret")) << request.method;
    EXPECT_FALSE(request.header("Install-ID")) << request.method;
  }
}

TEST_F(TLTelemetryIngestionTest, TheBaseUrlCanBeChangedAndKeepsTheQuery) {
  test::TLLogRecorder log;
  auto ingestion = make(kQuickRetries, "http://127.0.0.1:1/old");
  // The ingestion appends the path /logs and the api-version query to the base URL.
  EXPECT_EQ(ingestion->sendURL()->absoluteString(), "http://127.0.0.1:1/old/logs?api-version=1.0.0");
  // An unparsable replacement is rejected: the old URL is kept and an info message is logged.
  ingestion->setBaseURL("not a url");
  EXPECT_EQ(ingestion->sendURL()->absoluteString(), "http://127.0.0.1:1/old/logs?api-version=1.0.0");
  EXPECT_EQ(log.messages(TLLogLevelInfo).back(),
            "Failed to update HTTP URL http://127.0.0.1:1/old/logs?api-version=1.0.0 with not a url");
  ingestion->setBaseURL(server.baseURL());
  EXPECT_EQ(ingestion->sendURL()->absoluteString(), server.baseURL() + "/logs?api-version=1.0.0");

  // One made with a base URL that never parsed gets its query back with a good one.
  auto unparsed = make(kQuickRetries, "http://bad host");
  // A base URL that never parsed leaves the send URL empty until a valid one is set.
  EXPECT_FALSE(unparsed->sendURL());
  unparsed->setBaseURL(server.baseURL());
  EXPECT_EQ(unparsed->sendURL()->absoluteString(), server.baseURL() + "/logs?api-version=1.0.0");
  unparsed->sendAsync(test::container("B1"), std::nullopt, completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  // The query survives the later update, so requests still carry the api version.
  EXPECT_EQ(server.requests().at(0).query, "api-version=1.0.0");
}

TEST_F(TLTelemetryIngestionTest, VerboseLogsMaskTheSecretTheTokenAndTheResponsesTokens) {
  // Verbose level is needed for the header and response lines to be logged at all.
  test::LogLevelScope verbose(TLLogLevelVerbose);
  test::TLLogRecorder log;
  server.setDefaultResponse({200, {{"Content-Type", "application/json"}}, R"({"token":"server-t0k3n"})"});
  auto ingestion = make();
  ingestion->sendAsync(test::container("B1"), "user-t0k3n", completions.handler());
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer user-t0k3n");

  std::string headersLine;
  std::string responseLine;
  for (const auto& entry : log.entries()) {
    EXPECT_EQ(entry.message.find(kSecret), std::string::npos) << entry.message;
    // Neither the caller's token nor the server's token may appear anywhere in the log.
    EXPECT_EQ(entry.message.find("t0k3n"), std::string::npos) << entry.message;
    if (entry.message.rfind("Headers: ", 0) == 0) headersLine = entry.message;
    if (entry.message.rfind("HTTP response received", 0) == 0) responseLine = entry.message;
  }
  // All characters but the last 8 are starred: a 36-character secret shows 28 stars followed by
  // its last 8 characters.
  const std::string maskedSecret = std::string(kSecret.size() - 8, '*') + kSecret.substr(kSecret.size() - 8);
  EXPECT_NE(headersLine.find("App-Secret = " + maskedSecret), std::string::npos) << headersLine;
  EXPECT_NE(headersLine.find("Authorization = Bearer ***"), std::string::npos) << headersLine;
  // The installation id is logged unmasked.
  EXPECT_NE(headersLine.find("Install-ID = " + kInstallId), std::string::npos) << headersLine;
  EXPECT_NE(responseLine.find("status code: 200, payload:\n"), std::string::npos) << responseLine;
  // Token values inside a JSON response payload are masked as well.
  EXPECT_NE(responseLine.find(R"("token" : "***")"), std::string::npos) << responseLine;
}

// A peer that closes every connection at once makes each attempt fail moments after it starts,
// while another thread keeps taking the ingestion's lock. Every call must still make its four
// attempts and end: a retry timer reset after the re-send it fired would now and then cancel the
// timer that the re-send's failure had just armed, and leave the call waiting for ever.
TEST_F(TLTelemetryIngestionTest, ARetryTimerIsNeverLostToAnAttemptThatFailsAtOnce) {
  // An empty answer, so each connection closes before any response is sent.
  test::RawHttpResponder closer("");
  auto ingestion = make(kQuickRetries, closer.baseURL());
  std::atomic<bool> stop{false};
  // Calls pendingCalls in a loop so that it keeps competing with the retry path for the
  // ingestion's lock.
  std::thread contender([&] {
    while (!stop) {
      ingestion->pendingCalls();
      std::this_thread::yield();
    }
  });
  constexpr int kCalls = 600;
  int stalled = 0;
  for (int i = 0; i < kCalls; ++i) {
    ingestion->sendAsync(test::container("B" + std::to_string(i)), std::nullopt, completions.handler());
    // Waits one second per call. A call still unanswered after that is counted as stalled, so the
    // loop can go on and report a count instead of hanging.
    if (!completions.waitFor(static_cast<std::size_t>(i + 1 - stalled), 1)) {
      ++stalled;
      // Drops the stuck call with deletion, so the next call starts from a clean state.
      ingestion->setEnabled(false, true);
    }
    ingestion->setEnabled(true, false);  // retries exhausted disable it
  }
  stop = true;
  contender.join();
  EXPECT_EQ(stalled, 0);
  // Each call that ended made 4 attempts: the first plus three retries.
  EXPECT_EQ(closer.requestCount(), static_cast<std::size_t>(4 * (kCalls - stalled)));
}

// Many calls fail twice and then succeed, each retried at once, while (in the second run)
// another thread pauses and resumes the ingestion as fast as it can. Every call must end (a retry
// timer cancelled by its own late reset would leave it waiting for ever), and every call must be
// attempted exactly three times and answered once (a timer that survives a re-send would send it
// again, and the second answer would reach the handler a second time).
TEST_F(TLTelemetryIngestionTest, RetriesNeitherStallNorDoubleUnderPauseAndResume) {
  for (const bool toggle : {false, true}) {
    SCOPED_TRACE(toggle ? "pausing and resuming" : "undisturbed");
    constexpr int kCalls = 250;
    test::FakeIngestionServer stressServer;
    // Keyed by Authorization because each call sends its own token, "call-" plus its index, so
    // attempts can be counted per call.
    std::map<std::string, int> attempts;  // by Authorization, under the server's lock
    stressServer.setResponder([&](const test::RecordedRequest& request, std::size_t) {
      const int attempt = ++attempts[request.header("Authorization").value_or("")];
      // Each call fails twice and then succeeds on its third attempt.
      return ScriptedResponse{attempt <= 2 ? 503 : 200};
    });
    auto ingestion = make(kQuickRetries, stressServer.baseURL());
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
      // A fixed seed makes the toggler's yields and sleep lengths repeat from run to run.
      std::mt19937 random(42);
      while (toggle && !stop) {
        ingestion->pause();
        if (random() % 2) std::this_thread::yield();
        ingestion->resume();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      }
    });
    test::CompletionRecorder recorder;
    for (int i = 0; i < kCalls; ++i) {
      ingestion->sendAsync(test::container("B" + std::to_string(i)), "call-" + std::to_string(i), recorder.handler());
    }
    // Up to 20 seconds for all calls. The toggler is stopped before the assertion so that the
    // thread is always joined.
    const bool allAnswered = recorder.waitFor(kCalls, 20);
    stop = true;
    toggler.join();
    // The toggler may have stopped between its pause and its resume, so the ingestion is resumed
    // explicitly.
    ingestion->resume();
    ASSERT_TRUE(allAnswered) << recorder.count() << " of " << kCalls << " calls answered";
    test::pumpFor(0.1);
    EXPECT_EQ(recorder.count(), static_cast<std::size_t>(kCalls));
    std::map<std::string, int> answers;
    for (const auto& outcome : recorder.outcomes()) {
      ++answers[outcome.callId];
      EXPECT_EQ(outcome.status, 200) << outcome.callId;
    }
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(stressServer.requestCount(), static_cast<std::size_t>(3 * kCalls));
    int overAttempted = 0;
    // Counts calls attempted any number of times other than three; a double send or a lost retry
    // shows up here.
    for (const auto& [token, count] : attempts) overAttempted += count != 3;
    EXPECT_EQ(overAttempted, 0);
    EXPECT_TRUE(ingestion->pendingCalls().empty());
    EXPECT_TRUE(ingestion->isEnabled());
  }
}

}  // namespace
