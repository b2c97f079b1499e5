#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/appkit/SingleInstance.h"
#include "tests/platform/appkit/QtTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using appkit::SingleInstance;
using Role = SingleInstance::Role;

constexpr const char* kName = "org.quillmere.Test";

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApplication(); }

  // A first instance of our own making: it holds the lock and listens on the socket with a queue
  // of `backlog`, and accepts nothing until the test does.
  void standInFirst(int backlog, int& lock, int& listener, sockaddr_un& address) {
    lock = ::open(runtime.file(std::string(kName) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const std::string path = runtime.file(std::string(kName) + ".socket");
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, backlog), 0);
  }

  // Sends `text` to the socket as another process would, and waits until it is written.
  void send(const SingleInstance& to, const char* text) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(to.socketPath()));
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write(text);
    socket.flush();
    socket.disconnectFromServer();
  }

  test::TempDir runtime{"qm-runtime"};
};

TEST_F(SingleInstanceTest, EveryLaterStartHandsOverToTheFirstAndIsToldToExit) {
  SingleInstance first(kName, runtime.path());
  int activations = 0;
  first.setActivationHandler([&] { ++activations; });
  ASSERT_EQ(first.acquire(), Role::Primary);
  EXPECT_EQ(first.lockPath(), runtime.file(std::string(kName) + ".lock"));

  for (int start = 1; start <= 2; ++start) {
    SingleInstance later(kName, runtime.path());
    EXPECT_EQ(later.acquire(), Role::Secondary);
    EXPECT_TRUE(later.handedOver());
    ASSERT_TRUE(QTest::qWaitFor([&] { return activations == start; }));
  }

  // Anything but the request is ignored. Lines of one connection are served in order, so once
  // the request after it has counted, the other line had its turn.
  send(first, "hello\nactivate \n\nactivate\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return activations >= 3; }));
  EXPECT_EQ(activations, 3);
}

TEST_F(SingleInstanceTest, AFirstProcessThatCrashedLeavesNothingThatBlocksTheNextStart) {
  const std::string lock = runtime.file(std::string(kName) + ".lock");
  const std::string socket = runtime.file(std::string(kName) + ".socket");
  // A real process takes the lock, leaves a socket file behind and crashes while holding both.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::close(::open(socket.c_str(), O_WRONLY | O_CREAT, 0600));
    ::abort();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0);

  SingleInstance next(kName, runtime.path());
  int activations = 0;
  next.setActivationHandler([&] { ++activations; });
  ASSERT_EQ(next.acquire(), Role::Primary);
  SingleInstance later(kName, runtime.path());
  EXPECT_EQ(later.acquire(), Role::Secondary);
  EXPECT_TRUE(QTest::qWaitFor([&] { return activations == 1; }));
}

TEST_F(SingleInstanceTest, TheLockGoesWithTheFirstInstance) {
  {
    SingleInstance first(kName, runtime.path());
    ASSERT_EQ(first.acquire(), Role::Primary);
  }
  SingleInstance next(kName, runtime.path());
  EXPECT_EQ(next.acquire(), Role::Primary);
}

TEST_F(SingleInstanceTest, WithoutAUsableFolderTheApplicationRunsUnguarded) {
  SingleInstance nowhere(kName, runtime.file("missing"));
  EXPECT_EQ(nowhere.acquire(), Role::Unguarded);

  // The runtime folder is the user's one.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(SingleInstance::runtimeFolder(), runtime.path());
  SingleInstance defaulted(kName);
  EXPECT_EQ(defaulted.socketPath(), runtime.file(std::string(kName) + ".socket"));
  ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

// A first instance that is stopped or hung: the kernel takes the connection and the request, but
// nobody reads them. The later start is not fooled into taking that for a hand-over.
TEST_F(SingleInstanceTest, AFirstThatTakesTheRequestButNeverAnswersIsNotHandedOver) {
  int lock = -1, listener = -1;
  sockaddr_un address{};
  ASSERT_NO_FATAL_FAILURE(standInFirst(8, lock, listener, address));

  SingleInstance later(kName, runtime.path());
  EXPECT_EQ(later.acquire(), Role::Secondary);
  EXPECT_FALSE(later.handedOver());
  ::close(listener);
  ::close(lock);
}

// A first instance that is busy and lets connections queue up until its queue is full: a later
// start tries again with a new connection each time (a socket still connecting must never be asked
// to connect again, which Qt refuses with a warning), and gets through once the first accepts.
TEST_F(SingleInstanceTest, ALaterStartRetriesWithNewConnectionsUntilABusyFirstAccepts) {
  // The running first instance: it holds the lock and listens, with the shortest queue, and does
  // not accept yet.
  int lock = -1, listener = -1;
  sockaddr_un address{};
  ASSERT_NO_FATAL_FAILURE(standInFirst(0, lock, listener, address));
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(waiting);
      break;
    }
    queued.push_back(waiting);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";

  // A second later the first instance accepts what waits, and reads every request.
  std::atomic<bool> activated{false};
  std::thread first([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!activated && std::chrono::steady_clock::now() < until) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      char request[64] = {};
      timeval wait{2, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (::read(client, request, sizeof request - 1) > 0 && std::string(request) == "activate\n") {
        activated = ::write(client, "activated\n", 10) == 10;
      }
      ::close(client);
    }
  });
  static std::vector<std::string> warnings;
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
    warnings.push_back(text.toStdString());
  });
  SingleInstance later(kName, runtime.path());
  const Role role = later.acquire();
  qInstallMessageHandler(previous);
  first.join();
  for (const int waiting : queued) ::close(waiting);
  ::close(listener);
  ::close(lock);

  EXPECT_EQ(role, Role::Secondary);
  EXPECT_TRUE(later.handedOver());
  EXPECT_TRUE(activated);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

}  // namespace
