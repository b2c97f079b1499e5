/*
 * Reserves a loopback port that refuses connections: a socket is bound but never listens, and its
 * descriptor stays open, so the port stays taken.
 */
#include "tests/support/RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test {

namespace {

int bindWithoutListening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("refusingPort: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("refusingPort: could not bind 127.0.0.1");
  }
  return ntohs(address.sin_port);  // the descriptor stays open, and the port taken, until exit
}

}  // namespace

int refusingPort() {
  // The function-local static binds once on first use; later calls return the same port, and after
  // a throw the next call tries again.
  static const int port = bindWithoutListening();
  return port;
}

std::string refusingPortURL(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(refusingPort()) + path;
}

}  // namespace test
