#include "platform/appkit/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/foundation/Log.h"

namespace appkit {

namespace {

// The one request there is, and the first instance's answer once it has come to the front.
// Anything else on the socket is ignored.
constexpr char kActivateRequest[] = "activate\n";
constexpr char kActivatedAnswer[] = "activated\n";
// A client that sends this much without a line end is not one of ours.
constexpr qint64 kLongestRequest = 256;
// How long one try to reach the first instance waits to connect, and the pause between tries.
constexpr int kConnectWaitMilliseconds = 1000;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

bool isFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

SingleInstance::SingleInstance(std::string name, std::string folder) {
  if (folder.empty()) folder = runtimeFolder();
  if (folder.empty()) return;
  lockPath_ = folder + "/" + name + ".lock";
  socketPath_ = folder + "/" + name + ".socket";
}

SingleInstance::~SingleInstance() {
  server_.reset();  // closes the socket, and removes its file, while the lock is still held
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string SingleInstance::runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && isFolder(runtime)) return runtime;
  const std::string fallback = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
  return isFolder(fallback) ? fallback : std::string();
}

SingleInstance::Role SingleInstance::acquire() {
  if (lockPath_.empty()) {
    foundation::logMessage("No runtime folder: a second start of the application would not be noticed.");
    return Role::Unguarded;
  }
  // Closed on exec, so that no child (the privileged shell, say) keeps the lock after we are gone.
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    foundation::logMessage("Could not open " + lockPath_ + ": a second start of the application would not be noticed.");
    return Role::Unguarded;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    listen();
    return Role::Primary;
  }
  const int error = errno;
  ::close(lockFd_);
  lockFd_ = -1;
  if (error != EWOULDBLOCK) {
    foundation::logMessage("Could not lock " + lockPath_ + ": a second start of the application would not be noticed.");
    return Role::Unguarded;
  }
  handedOver_ = handOver();
  return Role::Secondary;
}

// Only the lock holder gets here, so a socket file left by a process that crashed can go.
bool SingleInstance::listen() {
  QLocalServer::removeServer(QString::fromStdString(socketPath_));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] { serve(client); });
      QObject::connect(client, &QLocalSocket::disconnected, client, [this, client] {
        serve(client);
        client->deleteLater();
      });
      serve(client);
    }
  });
  if (server_->listen(QString::fromStdString(socketPath_))) return true;
  foundation::logMessage("Could not listen on " + socketPath_ + ": " + server_->errorString().toStdString());
  server_.reset();
  return false;
}

void SingleInstance::serve(QLocalSocket* client) {
  while (client->canReadLine()) {
    if (client->readLine(kLongestRequest) != kActivateRequest) continue;
    if (activationHandler_) activationHandler_();
    // A client that has gone (this is its last read) hears nothing.
    if (client->state() != QLocalSocket::ConnectedState) continue;
    client->write(kActivatedAnswer);
    client->flush();
  }
  if (client->bytesAvailable() > kLongestRequest) client->abort();
}

bool SingleInstance::handOver() {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kHandOverDeadline;
  const auto remainingMilliseconds = [&] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  std::unique_ptr<QLocalSocket> socket;
  while (true) {
    // A new socket for every try: one still connecting cannot be asked to connect again.
    socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(QString::fromStdString(socketPath_));
    if (socket->waitForConnected(std::max(1, std::min(kConnectWaitMilliseconds, remainingMilliseconds())))) break;
    socket->abort();
    if (remainingMilliseconds() <= 0) return false;
    std::this_thread::sleep_for(kConnectPause);
  }
  socket->write(kActivateRequest);
  socket->flush();
  // Connected and written is not yet delivered: the kernel takes the connection and the request
  // of a first instance that is stopped or hung, which never reads them. Its answer says it came
  // to the front. A connection made at the deadline still gets a try's time for the answer.
  const bool answered = awaitAnswer(*socket, std::max(kConnectWaitMilliseconds, remainingMilliseconds()));
  socket->disconnectFromServer();
  return answered;
}

// Runs the event loop meanwhile, so that a first instance in this same process (as in tests) is
// served while it is waited for; before launching there is nothing else for the loop to do.
bool SingleInstance::awaitAnswer(QLocalSocket& socket, int milliseconds) {
  if (!socket.canReadLine()) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QLocalSocket::readyRead, &loop, [&] {
      if (socket.canReadLine()) loop.quit();
    });
    QObject::connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    deadline.start(milliseconds);
    loop.exec();
  }
  return socket.canReadLine() && socket.readLine(kLongestRequest) == kActivatedAnswer;
}

}  // namespace appkit
