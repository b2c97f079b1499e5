#include "tests/support/BodyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace test {

namespace {

constexpr int kPeerCloseWaitMs = 30000;
constexpr std::size_t kChunkBytes = 16 << 10;

}  // namespace

BodyServer::BodyServer(Kind kind, std::int64_t length) : kind_(kind), length_(length) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("could not listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

BodyServer::~BodyServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string BodyServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hosts"; }

std::string BodyServer::bodyText(std::int64_t length) {
  std::string text;
  text.reserve(static_cast<std::size_t>(length));
  for (int line = 0; static_cast<std::int64_t>(text.size()) < length; ++line) {
    text += "0.0.0.0 host" + std::to_string(line) + ".test\n";
  }
  text.resize(static_cast<std::size_t>(length));
  return text;
}

int BodyServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int BodyServer::finishedConnections() const {
  std::lock_guard lock(mutex_);
  return finishedConnections_;
}

bool BodyServer::waitForFinished(int count, double seconds) const {
  std::unique_lock lock(mutex_);
  return finished_.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return finishedConnections_ >= count; });
}

std::int64_t BodyServer::bodyBytesSent() const {
  std::lock_guard lock(mutex_);
  return bodyBytesSent_;
}

bool BodyServer::peerClosedEarly() const {
  std::lock_guard lock(mutex_);
  return peerClosedEarly_;
}

void BodyServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    answer(connection);
    ::close(connection);
  }
}

void BodyServer::answer(int connection) {
  // The request's head; its body, if any, is not wanted.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) return finish(0, false);
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return finish(0, true);
    if (count > 0) head.append(buffer, static_cast<std::size_t>(count));
  }
  const bool chunked = kind_ == Kind::Chunked || kind_ == Kind::Endless;
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  reply += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(length_) + "\r\n";
  reply += "\r\n";
  if (!sendAll(connection, reply.data(), reply.size())) return finish(0, true);
  if (kind_ == Kind::AnnouncedOnly) return finish(0, awaitPeerClose(connection));

  // An endless body repeats its first 4 MiB.
  const std::string body = bodyText(kind_ == Kind::Endless ? std::min<std::int64_t>(length_, 4 << 20) : length_);
  std::int64_t sent = 0;
  while (sent < length_) {
    const std::size_t offset = static_cast<std::size_t>(sent) % body.size();
    const std::size_t part = std::min({kChunkBytes, body.size() - offset, static_cast<std::size_t>(length_ - sent)});
    bool ok = true;
    if (chunked) {
      char size[32];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", part);
      ok = sendAll(connection, size, static_cast<std::size_t>(n));
    }
    ok = ok && sendAll(connection, body.data() + offset, part) && (!chunked || sendAll(connection, "\r\n", 2));
    if (!ok) return finish(sent, true);
    sent += static_cast<std::int64_t>(part);
  }
  if (chunked && !sendAll(connection, "0\r\n\r\n", 5)) return finish(sent, true);
  ::shutdown(connection, SHUT_WR);
  finish(sent, false);
}

bool BodyServer::sendAll(int connection, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::send(connection, bytes, size, MSG_NOSIGNAL);
    if (count > 0) {
      bytes += count;
      size -= static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The peer is not reading: wait until it reads again, closes, or the server stops.
    pollfd fds[2] = {{connection, POLLOUT, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

bool BodyServer::awaitPeerClose(int connection) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{connection, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, kPeerCloseWaitMs);
    if (ready == 0 || (ready > 0 && fds[1].revents)) return false;
    if (ready < 0) continue;
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

void BodyServer::finish(std::int64_t sent, bool closedEarly) {
  std::lock_guard lock(mutex_);
  ++finishedConnections_;
  bodyBytesSent_ = sent;
  peerClosedEarly_ = closedEarly;
  finished_.notify_all();
}

}  // namespace test
