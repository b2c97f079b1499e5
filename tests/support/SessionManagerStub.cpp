// A session manager for tests, speaking the X session management protocol (XSMP) through libSM:
// it takes one client, ends the session as a logout does once a trigger file appears (a
// "save yourself" with shutdown, and the interaction style asked for), grants the client's
// request to interact, and tells the client to die once it has saved. Each step it sees or takes
// is printed on standard output as soon as it happens, one line each: the time (seconds since the
// epoch, as `date +%s.%N` gives them) and the step.
//
// A client may leave at any moment, between two of the stub's messages too: the stub then notes
// it and goes on ("die unsent" where the client had gone before its Die could be written) rather
// than being ended by the broken pipe or by libICE's default handlers, which exit.
//
//   qm_test_session_manager ADDRESS_FILE TRIGGER_FILE any|none
//
// ADDRESS_FILE receives the value for the client's SESSION_MANAGER variable (its unix-socket
// addresses only). The stub ends when the client has gone, or after kLifetimeSeconds. libICE
// listens on TCP as well, on every address: run the stub in a network namespace of its own, where
// that listener reaches nothing, and the client connects through the socket file.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kLifetimeSeconds = 120;

struct Session {
  std::vector<IceListenObj> listeners;
  std::vector<IceConn> connections;
  // Connections a read or write has failed on.
  std::vector<IceConn> broken;
  SmsConn client = nullptr;
  bool registered = false;
  bool logoutStarted = false;
  bool clientGone = false;
  int interactStyle = SmInteractStyleAny;
};

Session session;

void say(const char* what) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld.%09ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec, what);
  std::fflush(stdout);
}

Status registerClient(SmsConn connection, SmPointer, char*) {
  char* id = SmsGenerateClientID(connection);
  const Status status = SmsRegisterClientReply(connection, id);
  std::free(id);
  session.registered = true;
  say("registered");
  return status;
}

void interactRequest(SmsConn connection, SmPointer, int) {
  say("interact-request");
  SmsInteract(connection);
}

void interactDone(SmsConn, SmPointer, Bool cancelShutdown) {
  say(cancelShutdown ? "interact-done cancel" : "interact-done");
}

void saveYourselfRequest(SmsConn, SmPointer, int, Bool, int, Bool, Bool) { say("save-yourself-request"); }

void phase2Request(SmsConn connection, SmPointer) { SmsSaveYourselfPhase2(connection); }

void saveYourselfDone(SmsConn connection, SmPointer, Bool success) {
  say(success ? "save-yourself-done" : "save-yourself-done failure");
  SmsDie(connection);
  // A client that left first makes the write fail (now, or on an earlier write).
  say(std::count(session.broken.begin(), session.broken.end(), SmsGetIceConnection(connection)) ? "die unsent" : "die");
}

// libICE's and libSM's own handlers exit the process on a broken connection or a bad message;
// these note it and return, and the connection's end is handled in the loop.
void ioError(IceConn connection) {
  session.broken.push_back(connection);
  say("io-error");
}

void iceError(IceConn, Bool, int, unsigned long, int, int, IcePointer) { say("ice-error"); }

void smsError(SmsConn, Bool, int, unsigned long, int, int, SmPointer) { say("sm-error"); }

void closeConnection(SmsConn connection, SmPointer, int count, char** reasons) {
  SmFreeReasons(count, reasons);
  SmsCleanUp(connection);
  session.client = nullptr;
  session.clientGone = true;
  say("closed");
}

void setProperties(SmsConn, SmPointer, int count, SmProp** properties) {
  for (int i = 0; i < count; ++i) SmFreeProperty(properties[i]);
  std::free(properties);
}

void deleteProperties(SmsConn, SmPointer, int count, char** names) {
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

void getProperties(SmsConn connection, SmPointer) { SmsReturnProperties(connection, 0, nullptr); }

Status newClient(SmsConn connection, SmPointer, unsigned long* mask, SmsCallbacks* callbacks, char**) {
  session.client = connection;
  *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
          SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
          SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
          SmsGetPropertiesProcMask;
  std::memset(callbacks, 0, sizeof *callbacks);
  callbacks->register_client.callback = registerClient;
  callbacks->interact_request.callback = interactRequest;
  callbacks->interact_done.callback = interactDone;
  callbacks->save_yourself_request.callback = saveYourselfRequest;
  callbacks->save_yourself_phase2_request.callback = phase2Request;
  callbacks->save_yourself_done.callback = saveYourselfDone;
  callbacks->close_connection.callback = closeConnection;
  callbacks->set_properties.callback = setProperties;
  callbacks->delete_properties.callback = deleteProperties;
  callbacks->get_properties.callback = getProperties;
  return 1;
}

Bool anyHost(char*) { return True; }

void watchConnection(IceConn connection, IcePointer, Bool opening, IcePointer*) {
  if (opening) {
    session.connections.push_back(connection);
    return;
  }
  std::erase(session.connections, connection);
  // Its address may be reused for a later connection.
  std::erase(session.broken, connection);
}

// The unix-socket addresses among the listeners', comma-separated.
std::string socketAddresses() {
  std::string list;
  for (IceListenObj listener : session.listeners) {
    char* address = IceGetListenConnectionString(listener);
    const std::string text = address;
    std::free(address);
    if (text.rfind("local/", 0) != 0 && text.rfind("unix/", 0) != 0) continue;
    list += (list.empty() ? "" : ",") + text;
  }
  return list;
}

bool fileExists(const char* path) { return ::access(path, F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS_FILE TRIGGER_FILE any|none\n", argv[0]);
    return 2;
  }
  session.interactStyle = std::strcmp(argv[3], "none") == 0 ? SmInteractStyleNone : SmInteractStyleAny;
  // A write to a client that has gone fails with EPIPE instead of ending the stub.
  ::signal(SIGPIPE, SIG_IGN);
  IceSetIOErrorHandler(ioError);
  IceSetErrorHandler(iceError);
  SmsSetErrorHandler(smsError);
  char error[256] = "";
  if (!SmsInitialize("quillmere-tests", "1", newClient, nullptr, anyHost, sizeof error, error)) {
    std::fprintf(stderr, "SmsInitialize: %s\n", error);
    return 1;
  }
  int count = 0;
  IceListenObj* listeners = nullptr;
  if (!IceListenForConnections(&count, &listeners, sizeof error, error)) {
    std::fprintf(stderr, "IceListenForConnections: %s\n", error);
    return 1;
  }
  session.listeners.assign(listeners, listeners + count);
  for (IceListenObj listener : session.listeners) IceSetHostBasedAuthProc(listener, anyHost);
  IceAddConnectionWatch(watchConnection, nullptr);
  std::ofstream(argv[1]) << socketAddresses() << "\n";

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kLifetimeSeconds);
  while (!session.clientGone && std::chrono::steady_clock::now() < end) {
    if (session.registered && !session.logoutStarted && fileExists(argv[2])) {
      session.logoutStarted = true;
      SmsSaveYourself(session.client, SmSaveBoth, True, session.interactStyle, False);
      say("save-yourself");
    }
    std::vector<pollfd> fds;
    for (IceListenObj listener : session.listeners) fds.push_back({IceGetListenConnectionNumber(listener), POLLIN, 0});
    const std::size_t firstConnection = fds.size();
    const std::vector<IceConn> connections = session.connections;
    for (IceConn connection : connections) fds.push_back({IceConnectionNumber(connection), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < firstConnection; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      IceAcceptStatus status;
      IceConn connection = IceAcceptConnection(session.listeners[i], &status);
      // The connection's set-up is read as messages arrive on it, below.
      if (!connection || status != IceAcceptSuccess) continue;
      if (std::find(session.connections.begin(), session.connections.end(), connection) == session.connections.end()) {
        session.connections.push_back(connection);
      }
    }
    for (std::size_t i = firstConnection; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      IceConn connection = connections[i - firstConnection];
      if (IceProcessMessages(connection, nullptr, nullptr) != IceProcessMessagesSuccess) {
        IceCloseConnection(connection);
        if (!session.client || session.logoutStarted) {
          session.clientGone = true;
          say("closed");
        }
      }
    }
  }
  IceFreeListenObjs(count, listeners);
  return session.clientGone ? 0 : 3;
}
