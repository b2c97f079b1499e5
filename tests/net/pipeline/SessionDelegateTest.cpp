// The session delegate and task delegates driven directly, as a URL session would call them, over
// tasks that are never resumed: the completion gate's order, the first error, the override slots,
// a data task that becomes a download, and the built-in answers of the task delegates.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/pipeline/CollectedBody.h"
#include "net/pipeline/DataRequest.h"
#include "net/pipeline/DownloadTaskDelegate.h"
#include "net/pipeline/Notifications.h"
#include "net/pipeline/SessionDelegate.h"
#include "net/pipeline/SessionManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PieceBuffer.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/URLError.h"

namespace {

using foundation::pumpMainUntil;
using pipeline::AnyError;
using Disposition = net::URLSessionAuthChallengeDisposition;

// Bundles a manager over an ephemeral configuration with its delegate and session, so each test
// can call delegate callbacks by hand as the URL session would. Members initialize in declaration
// order, so `manager` must stay first: `delegate` and `session` are read from it.
struct FakeSession {
  std::shared_ptr<pipeline::SessionManager> manager = pipeline::SessionManager::create(
      net::URLSessionConfiguration::ephemeralSessionConfiguration());
  // The test keeps its own reference to the delegate, so overrides can still be set on it after
  // `manager` is reset in the destructor.
  std::shared_ptr<pipeline::SessionDelegate> delegate = manager->delegate();
  net::URLSessionPtr session = manager->session();

  // The manager's end invalidates the session, which cancels the never-resumed tasks through the
  // delegate queue. Waiting for the end of that keeps those callbacks inside the test, not racing
  // the process's exit.
  ~FakeSession() {
    // The flag is shared and captured by value, so the callback stays valid even if invalidation
    // is reported after this destructor has returned, for instance when the pump below gives up.
    auto invalid = std::make_shared<std::atomic<bool>>(false);
    // Set before the manager is dropped, so the invalidation cannot be reported before anything
    // listens for it.
    delegate->sessionDidBecomeInvalidWithError.set([invalid](const auto&, const auto&) { *invalid = true; });
    manager.reset();
    // A false result becomes a test failure here instead of a hang, because `pumpMainUntil`
    // reports whether its condition came true.
    EXPECT_TRUE(pumpMainUntil([&] { return invalid->load(); })) << "the session never became invalid";
  }

  // A registered data request over a task that is never resumed.
  std::shared_ptr<pipeline::DataRequest> dataRequest() {
    // The task built from this request is never resumed, so nothing is ever sent to this address.
    auto urlRequest = net::URLRequest(*net::URL::fromString("http://127.0.0.1:9/never"));
    auto task = session->dataTask(urlRequest);
    auto request = pipeline::DataRequest::create(
        session, pipeline::RequestTask::data(std::make_shared<pipeline::DataRequest::Requestable>(urlRequest), task));
    // Registers the request against its task, so the session delegate forwards that task's
    // callbacks to the request's own task delegate. Tests below check this mapping through
    // `request(task)`.
    delegate->setRequest(request, task);
    return request;
  }
};

// Wraps a platform URL error code in the pipeline's error type, for APIs that take `AnyError`
// rather than a platform error.
AnyError urlError(long code) { return AnyError(net::makeURLError(code)); }

// Yields 0 when there is no error or when it is not a `foundation::Error`, so a wrong error kind
// shows up as a code mismatch rather than a crash.
long platformCode(const std::optional<AnyError>& error) {
  const auto* platform = error ? error->as<foundation::Error>() : nullptr;
  return platform ? platform->code() : 0;
}

// Response handlers queued before completion wait on the gate. Completion then releases them one
// at a time, in the order they were added, and a handler added after completion runs without any
// further completion call.
TEST(CompletionGate, HandlersWaitForCompletionThenRunInOrderAndLateOnesRunAtOnce) {
  FakeSession fake;
  auto request = fake.dataRequest();
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  // Each handler appends its id under the mutex, because handlers may run on a thread other than
  // the test's. The id is captured by value and the shared state by reference.
  auto handler = [&](int id) {
    return [&, id](const pipeline::DataResponse<foundation::Data>&) {
      std::lock_guard lock(mutex);
      order.push_back(id);
    };
  };
  // Serializers that note whether two ever run at once on the gate.
  auto slowSerializer = pipeline::DataResponseSerializer<foundation::Data>(
      [&](const auto&, const auto&, const auto& data, const auto&) {
        if (running.fetch_add(1) > 0) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running.fetch_sub(1);
        // The task is never resumed, so no body arrives; the empty `Data` stands in for the
        // missing value.
        return pipeline::Result<foundation::Data>::success(data.value_or(foundation::Data{}));
      });
  request->response(nullptr, slowSerializer, handler(1));
  request->response(nullptr, slowSerializer, handler(2));
  // For 0.2 s no handler may run, and the request has no end time yet: both show the gate is still
  // closed.
  EXPECT_FALSE(pumpMainUntil([&] { return !order.empty(); }, 0.2)) << "no handler runs before completion";
  EXPECT_FALSE(request->endTime());

  // Completion with no error opens the gate. Both serializer-and-handler pairs then run without
  // overlapping, in the order 1 then 2, and the end time is set.
  fake.delegate->didCompleteWithError(fake.session, request->task(), std::nullopt);
  ASSERT_TRUE(pumpMainUntil([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(request->endTime());

  // A handler added after the gate has opened still goes through its serializer, and it runs with
  // no further completion call.
  request->response(nullptr, slowSerializer, handler(3));
  ASSERT_TRUE(pumpMainUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order.back(), 3);
}

// An error recorded on the task delegate before completion is kept, and the timeout reported at
// completion does not replace it.
TEST(CompletionGate, FirstRecordedErrorWinsOverTheReportedOne) {
  FakeSession fake;
  auto request = fake.dataRequest();
  request->delegate()->setError(urlError(net::URLErrorCannotMoveFile));
  std::optional<pipeline::DefaultDataResponse> received;
  request->response([&](const auto& r) { received = r; });
  // The session reports a timeout, which differs from the error already recorded, so the test can
  // tell which of the two reached the response.
  fake.delegate->didCompleteWithError(fake.session, request->task(), net::makeURLError(net::URLErrorTimedOut));
  ASSERT_TRUE(pumpMainUntil([&] { return received.has_value(); }));
  EXPECT_EQ(platformCode(received->error()), net::URLErrorCannotMoveFile);
}

// When the task delegate's completion override is set, calling it replaces the normal completion
// path. The override runs, but the queued response handler stays held.
TEST(CompletionGate, CompletionOverrideOfTheTaskDelegateKeepsTheGateClosed) {
  FakeSession fake;
  auto request = fake.dataRequest();
  std::atomic<bool> overridden{false};
  request->delegate()->taskDidCompleteWithError.set([&](const auto&, const auto&, const auto&) { overridden = true; });
  bool ran = false;
  request->response([&](const auto&) { ran = true; });
  fake.delegate->didCompleteWithError(fake.session, request->task(), std::nullopt);
  EXPECT_TRUE(overridden.load());
  // After 0.2 s the handler has still not run, so the gate remains closed.
  EXPECT_FALSE(pumpMainUntil([&] { return ran; }, 0.2));
  // The override must not outlive this test's locals. Nothing will open the gate now: the session
  // has forgotten the request, so the cancellation at its end does not reach it. Opened here, the
  // held handler runs and lets go of the request it keeps alive.
  request->delegate()->taskDidCompleteWithError.set(nullptr);
  // The gate is the task delegate's queue, held suspended. Taking it out of suspension by hand
  // runs the handler that was waiting in it.
  request->delegate()->queue()->setSuspended(false);
  EXPECT_TRUE(pumpMainUntil([&] { return ran; }));
}

// Of the two challenge overrides, the one that takes a completion answers and the plain one is
// never called. Redirects work the same way: with no override the proposed request is followed,
// and an override that returns none stops the redirect.
TEST(SessionDelegateOverrides, CompletionTakingOverrideWins) {
  FakeSession fake;
  std::atomic<int> plainCalls{0};
  std::optional<Disposition> answered;
  fake.delegate->sessionDidReceiveChallenge.set([&](const auto&, const auto&) {
    ++plainCalls;
    return pipeline::ChallengeAnswer{Disposition::UseCredential, nullptr};
  });
  fake.delegate->sessionDidReceiveChallengeWithCompletion.set(
      [&](const auto&, const auto&, const net::ChallengeCompletion& completion) {
        completion(Disposition::RejectProtectionSpace, nullptr);
      });
  net::URLAuthenticationChallenge challenge(
      net::URLProtectionSpace("127.0.0.1", 80, "http", std::nullopt, std::string(net::kURLAuthenticationMethodHTTPBasic)),
      nullptr, 0, nullptr, std::nullopt);
  // The answer must arrive within this call, since the checks just below run without pumping the
  // main loop.
  fake.delegate->didReceiveChallenge(fake.session, challenge, [&](Disposition d, auto) { answered = d; });
  EXPECT_EQ(answered, Disposition::RejectProtectionSpace);
  EXPECT_EQ(plainCalls.load(), 0);

  auto request = fake.dataRequest();
  std::optional<std::optional<net::URLRequest>> redirect;
  const net::URLRequest proposed(*net::URL::fromString("http://127.0.0.1:9/next"));
  // No redirect override is set yet, so the delegate passes on the proposed request unchanged.
  fake.delegate->willPerformHTTPRedirection(fake.session, request->task(), nullptr, proposed,
                                            [&](std::optional<net::URLRequest> r) { redirect = r; });
  // The outer optional shows that the completion was called; the inner one shows that there is a
  // request to follow.
  ASSERT_TRUE(redirect && *redirect);
  EXPECT_EQ((*redirect)->url()->absoluteString(), "http://127.0.0.1:9/next");
  fake.delegate->taskWillPerformHTTPRedirection.set(
      [](const auto&, const auto&, const auto&, const auto&) -> std::optional<net::URLRequest> { return std::nullopt; });
  fake.delegate->willPerformHTTPRedirection(fake.session, request->task(), nullptr, proposed,
                                            [&](std::optional<net::URLRequest> r) { redirect = r; });
  EXPECT_FALSE(*redirect) << "the override's none means: do not follow";
}

// Optional callbacks are reported only while their override is set. Task completion, received data
// and received response are reported every time.
TEST(SessionDelegateOverrides, RespondsToOptionalCallbacksOnlyWhileSet) {
  FakeSession fake;
  using C = net::URLSessionCallback;
  EXPECT_FALSE(fake.delegate->respondsTo(C::DidBecomeInvalid));
  EXPECT_FALSE(fake.delegate->respondsTo(C::StreamTaskReadClosed));
  EXPECT_TRUE(fake.delegate->respondsTo(C::TaskDidComplete));
  EXPECT_TRUE(fake.delegate->respondsTo(C::DataTaskDidReceiveData));
  // Always delivered: a request's own delegate may refuse the response (its body limit).
  EXPECT_TRUE(fake.delegate->respondsTo(C::DataTaskDidReceiveResponse));
  // Setting the invalidation override is enough to make `respondsTo` report it.
  fake.delegate->sessionDidBecomeInvalidWithError.set([](const auto&, const auto&) {});
  EXPECT_TRUE(fake.delegate->respondsTo(C::DidBecomeInvalid));
}

// The task here is created by the session but never registered with `setRequest`. Its completion
// still runs the `taskDidComplete` override once and still posts `Task::DidComplete`.
TEST(SessionDelegateOverrides, TaskDidCompleteRunsInsideCompletionAndUnregisteredTasksStillPost) {
  FakeSession fake;
  auto task = fake.session->dataTask(net::URLRequest(*net::URL::fromString("http://127.0.0.1:9/x")));
  std::atomic<int> overrideCalls{0};
  fake.delegate->taskDidComplete.set([&](const auto&, const auto&, const auto&) { ++overrideCalls; });
  std::optional<foundation::Dictionary> userInfo;
  // The observer listens only for notifications sent by this delegate, which is passed as the
  // sender object.
  auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      pipeline::Notification::Name::Task::DidComplete, static_cast<const foundation::Object*>(fake.delegate.get()),
      nullptr, [&](const foundation::Notification& n) { userInfo = n.userInfo(); });
  // The override count and the notification are both checked right after this call without
  // pumping, so both must happen inside it.
  fake.delegate->didCompleteWithError(fake.session, task, std::nullopt);
  // The observer is removed first, so its lambda, which captures `userInfo` by reference, cannot
  // fire after this test's locals are gone.
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(overrideCalls.load(), 1);
  // Cleared because the teardown of `fake` cancels tasks through this delegate. `overrideCalls` is
  // declared after `fake`, so it is destroyed first and the override would otherwise touch it
  // after it is gone.
  fake.delegate->taskDidComplete.set(nullptr);
  ASSERT_TRUE(userInfo);
  // The notification's user info holds only the task key; no request entry appears, because this
  // task has no registered request.
  EXPECT_EQ(userInfo->keys(), std::vector<std::string>{pipeline::Notification::Key::Task});
}

// When a data task turns into a download task, its registration moves to the download task. The
// request's delegate is replaced by a `DownloadTaskDelegate` bound to the new task.
TEST(SessionDelegateForwarding, DataTaskThatBecomesADownloadMovesItsRequest) {
  FakeSession fake;
  auto request = fake.dataRequest();
  auto dataTask = std::static_pointer_cast<net::URLSessionDataTask>(request->task());
  auto downloadTask = fake.session->downloadTask(net::URLRequest(*net::URL::fromString("http://127.0.0.1:9/d")));
  fake.delegate->didBecomeDownloadTask(fake.session, dataTask, downloadTask);
  EXPECT_EQ(fake.delegate->request(downloadTask), request);
  EXPECT_FALSE(fake.delegate->request(dataTask));
  auto newDelegate = std::dynamic_pointer_cast<pipeline::DownloadTaskDelegate>(request->delegate());
  ASSERT_TRUE(newDelegate);
  EXPECT_EQ(newDelegate->task(), downloadTask);
}

// Data received while no stream handler is set is collected. With a stream handler set it is
// passed on instead, and the byte count and progress grow either way.
TEST(SessionDelegateForwarding, ReceivedDataIsCollectedOrStreamedAndCounted) {
  FakeSession fake;
  auto request = fake.dataRequest();
  auto task = std::static_pointer_cast<net::URLSessionDataTask>(request->task());
  const foundation::Data chunk{'a', 'b', 'c'};
  fake.delegate->didReceiveData(fake.session, task, chunk);
  EXPECT_EQ(request->dataDelegate()->data(), chunk);
  // The transfer size is still unknown, because no response has announced a length yet.
  EXPECT_EQ(request->progress()->totalUnitCount(), net::kURLSessionTransferSizeUnknown) << "no response yet";
  // The first data to arrive sets the initial response time.
  EXPECT_TRUE(request->delegate()->initialResponseTime());

  std::vector<foundation::Data> streamed;
  request->stream([&](const foundation::Data& d) { streamed.push_back(d); });
  fake.delegate->didReceiveData(fake.session, task, chunk);
  // While streaming, `data()` reports nothing, and `mutableData` still holds only the first 3
  // bytes.
  EXPECT_FALSE(request->dataDelegate()->data());
  EXPECT_EQ(request->dataDelegate()->mutableData(), chunk) << "streamed chunks are not collected";
  EXPECT_EQ(streamed.size(), 1u);
  // Both chunks are counted, streamed or not: 3 + 3 = 6 bytes, and the progress matches.
  EXPECT_EQ(request->dataDelegate()->totalBytesReceived(), 6);
  EXPECT_EQ(request->progress()->completedUnitCount(), 6);

  request->stream(nullptr);
  fake.delegate->didReceiveData(fake.session, task, chunk);
  // With the stream cleared, collection resumes on top of the 3 bytes collected before, so 3 + 3 =
  // 6 bytes. The streamed chunk is not part of it.
  EXPECT_EQ(request->dataDelegate()->data()->size(), 6u);
}

// Once `sharedData` has handed out a body, later chunks go into a new copy. The body already
// handed out keeps its bytes, "ab".
TEST(SessionDelegateForwarding, ABodyHandedOnKeepsItsBytesWhileLaterChunksGoToACopy) {
  FakeSession fake;
  auto request = fake.dataRequest();
  auto task = std::static_pointer_cast<net::URLSessionDataTask>(request->task());
  const auto delegate = request->dataDelegate();
  const foundation::Data ab{'a', 'b'}, abcd{'a', 'b', 'c', 'd'};
  fake.delegate->didReceiveData(fake.session, task, ab);
  const auto first = delegate->sharedData();
  EXPECT_EQ(delegate->sharedData(), first) << "asked twice, one body";

  // Appending "cd" leaves `first` as "ab", while a fresh `sharedData` and both accessors now
  // report "abcd".
  fake.delegate->didReceiveData(fake.session, task, foundation::Data{'c', 'd'});
  EXPECT_EQ(*first->data(), ab);
  EXPECT_EQ(*delegate->sharedData()->data(), abcd);
  EXPECT_EQ(delegate->data(), abcd);
  EXPECT_EQ(delegate->mutableData(), abcd);

  request->stream([](const foundation::Data&) {});
  // While streaming is on, `sharedData` returns a body that reports it does not exist.
  EXPECT_FALSE(delegate->sharedData()->exists()) << "no body while the chunks are streamed";
  request->stream(nullptr);
  // After the reset the current body is empty, but the body handed out earlier still holds "ab".
  delegate->reset();
  EXPECT_EQ(*delegate->sharedData()->data(), foundation::Data());
  EXPECT_EQ(*first->data(), ab);
}

// Counts what a container allocates, so that a copy made on the way shows.
template <typename T>
struct CountingAllocator {
  using value_type = T;
  // Being static inline, there is one counter per element type, so the `char` and `uint8_t`
  // containers below are counted apart.
  static inline std::size_t allocations = 0;
  CountingAllocator() = default;
  // This converting constructor lets a container rebind the allocator to another type; it carries
  // no state.
  template <typename U>
  CountingAllocator(const CountingAllocator<U>&) {}
  // Counts every allocation, then passes the work on to `std::allocator`.
  T* allocate(std::size_t n) {
    ++allocations;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // The allocator has no state, so any two instances compare equal and memory from one may be
  // freed by another.
  template <typename U>
  bool operator==(const CountingAllocator<U>&) const { return true; }
};

// A body of hundreds of megabytes becomes a hostfile's text: appended piece by piece into room
// made for it, it is copied once, with no temporary copy of a piece on the way, into a text as
// into bytes.
TEST(SessionDelegateForwarding, ABodyAppendedIntoRoomMadeForItIsCopiedOnceWithNothingAllocated) {
  foundation::PieceBuffer pieces;
  pieces.reserve(100000);  // the announced length, which the rest then overruns into pieces
  std::string expected;
  // Lines run from 22 to 25 bytes. With 10 lines of 22, 90 of 23, 900 of 24 and 9000 of 25, the
  // total is 248890 bytes, well past the 100000 reserved.
  for (int i = 0; i < 10000; ++i) expected += "0.0.0.0 host" + std::to_string(i) + ".example\n";
  pieces.append(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size());
  // A capacity above the reservation shows that the overflow went into further pieces.
  ASSERT_GT(pieces.capacity(), 100000u) << "the body should lie in pieces beyond the reserved buffer";
  const pipeline::CollectedBody body(std::move(pieces));

  std::basic_string<char, std::char_traits<char>, CountingAllocator<char>> text;
  // Both containers are sized for the whole body before the counters are reset, so these
  // reservations themselves are not counted.
  text.reserve(body.size());
  std::vector<std::uint8_t, CountingAllocator<std::uint8_t>> bytes;
  bytes.reserve(body.size());
  CountingAllocator<char>::allocations = CountingAllocator<std::uint8_t>::allocations = 0;
  // Zero allocations during the appends show that neither container had to grow and that no
  // temporary copy was made.
  body.appendTo(text);
  body.appendTo(bytes);
  EXPECT_EQ(CountingAllocator<char>::allocations, 0u);
  EXPECT_EQ(CountingAllocator<std::uint8_t>::allocations, 0u);
  EXPECT_EQ(std::string_view(text.data(), text.size()), expected);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
}

// A body handed on is read (turned into text, say) or joined under a lock of its own: the download
// progress reported on the main queue meanwhile neither waits for it nor is held up.
TEST(SessionDelegateForwarding, AProgressReportNeverWaitsForTheBodyBeingRead) {
  // A reader thread holds the body's lock inside `readPieces`, and meanwhile the progress for the
  // same bytes must still reach the main queue.
  FakeSession fake;
  auto request = fake.dataRequest();
  auto task = std::static_pointer_cast<net::URLSessionDataTask>(request->task());
  std::atomic<std::int64_t> reported{0};
  request->downloadProgress([&](const std::shared_ptr<pipeline::Progress>& progress) {
    reported = progress->completedUnitCount();
  });
  // 1000 bytes arrive, which the progress handler should later report.
  fake.delegate->didReceiveData(fake.session, task, foundation::Data(1000, 'a'));
  const auto body = request->dataDelegate()->sharedData();
  std::promise<void> reading, release;
  std::atomic<bool> held{false};
  // The reader stays inside `readPieces`, holding whatever lock the body uses, until the test
  // fulfils `release`.
  std::thread reader([&, released = release.get_future()] {
    body->readPieces([&](const pipeline::CollectedBody::Pieces&) {
      held = true;
      reading.set_value();
      released.wait_for(std::chrono::seconds(10));  // a bound, so that a test that fails still ends
      held = false;
    });
  });
  // Waits until the reader is really inside `readPieces`, so the progress check below runs while
  // the body is held.
  reading.get_future().wait();
  EXPECT_TRUE(pumpMainUntil([&] { return reported == 1000; }));
  EXPECT_EQ(request->progress()->completedUnitCount(), 1000);
  // `held` is still true here, so the reader was still inside `readPieces` when the progress of
  // 1000 arrived.
  EXPECT_TRUE(held) << "the progress waited for the body";
  release.set_value();
  reader.join();
  // After the reader lets go, the body still holds all 1000 bytes.
  EXPECT_EQ(body->data()->size(), 1000u);
}

// The task delegate's own challenge answers are checked case by case. A failed download's resume
// data is then read out of its error.
TEST(TaskDelegateAnswers, ChallengesAndResumeDataWithoutAServer) {
  FakeSession fake;
  auto request = fake.dataRequest();
  auto taskDelegate = request->delegate();
  // Credentials stored on the request, which the first basic challenge below uses.
  request->authenticate("user", "secret");
  // Builds a basic-auth challenge for the loopback host with the given count of earlier failures.
  auto basic = [](long failures) {
    return net::URLAuthenticationChallenge(net::URLProtectionSpace("127.0.0.1", 9, "http", std::string("realm"),
                                                                   std::string(net::kURLAuthenticationMethodHTTPBasic)),
                                           nullptr, failures, nullptr, std::nullopt);
  };
  struct Case {
    net::URLAuthenticationChallenge challenge;
    Disposition expected;
  };
  // With no earlier failure the stored credential is used. After one failure the protection space
  // is rejected rather than the same credential being sent again. A server-trust challenge gets
  // default handling.
  const std::vector<Case> cases = {
      {basic(0), Disposition::UseCredential},
      {basic(1), Disposition::RejectProtectionSpace},
      {net::URLAuthenticationChallenge(net::URLProtectionSpace::serverTrustSpace("127.0.0.1", 443, nullptr), nullptr, 0,
                                       nullptr, std::nullopt),
       Disposition::PerformDefaultHandling},
  };
  for (const auto& c : cases) {
    std::optional<Disposition> answered;
    std::shared_ptr<const net::URLCredential> credential;
    // The answer is read right after this call, so it must arrive within the call.
    fake.delegate->taskDidReceiveChallenge(fake.session, request->task(), c.challenge, [&](Disposition d, auto cred) {
      answered = d;
      credential = cred;
    });
    EXPECT_EQ(answered, c.expected);
    if (c.expected == Disposition::UseCredential) {
      // The credential handed back carries the user name given to `authenticate`.
      EXPECT_EQ(credential->user(), "user");
    }
  }

  // A failed download whose error carries resume data keeps it.
  auto download = std::make_shared<pipeline::DownloadTaskDelegate>(nullptr);
  // The error's user info carries resume data under the resume-data key.
  foundation::Error error(foundation::kURLErrorDomain, net::URLErrorNetworkConnectionLost,
                          foundation::Dictionary{{net::kURLSessionDownloadTaskResumeData, foundation::Data{1, 2}}});
  // The download delegate stores that resume data as its data, here the two bytes 1, 2.
  download->didCompleteWithError(fake.session, nullptr, AnyError(error));
  EXPECT_EQ(download->data(), (foundation::Data{1, 2}));
}

}  // namespace
