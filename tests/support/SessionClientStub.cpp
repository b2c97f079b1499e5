// A session client for tests that leaves at the worst moment for its session manager: it
// registers with the manager its SESSION_MANAGER variable names, and on the first "save yourself"
// stops reading its connection, says it is done and exits at once, so that the manager's next
// message (its Die) always finds the client gone. Exits 0 once it has done so, 1 when it could
// not connect, 3 when the connection ended, or no "save yourself" came within kLifetimeSeconds.
//
//   SESSION_MANAGER=ADDRESS qm_test_session_client
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kLifetimeSeconds = 120;

void saveYourself(SmcConn connection, SmPointer, int, Bool, int, Bool) {
  IceConn ice = SmcGetIceConnection(connection);
  // Nothing more is read: a write to this client now fails as one to a closed connection does.
  ::shutdown(IceConnectionNumber(ice), SHUT_RD);
  SmcSaveYourselfDone(connection, True);
  IceFlush(ice);
  std::_Exit(0);
}

void die(SmcConn, SmPointer) {}
void saveComplete(SmcConn, SmPointer) {}
void shutdownCancelled(SmcConn, SmPointer) {}

}  // namespace

int main() {
  SmcCallbacks callbacks {};
  callbacks.save_yourself.callback = saveYourself;
  callbacks.die.callback = die;
  callbacks.save_complete.callback = saveComplete;
  callbacks.shutdown_cancelled.callback = shutdownCancelled;
  char* clientId = nullptr;
  char error[256] = "";
  SmcConn connection = SmcOpenConnection(nullptr, nullptr, SmProtoMajor, SmProtoMinor,
                                         SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask |
                                             SmcShutdownCancelledProcMask,
                                         &callbacks, nullptr, &clientId, sizeof error, error);
  if (!connection) {
    std::fprintf(stderr, "SmcOpenConnection: %s\n", error);
    return 1;
  }
  std::free(clientId);
  IceConn ice = SmcGetIceConnection(connection);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLifetimeSeconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd fd {IceConnectionNumber(ice), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    if (IceProcessMessages(ice, nullptr, nullptr) != IceProcessMessagesSuccess) return 3;
  }
  return 3;
}
