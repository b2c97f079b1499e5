#pragma once
// BodyServer is a TCP server on 127.0.0.1 for tests of how much of a body a client takes in: it
// answers every request with status 200 and a body of one kind (an announced length and no body,
// an exact length, a chunked body, an endless chunked body), and notes what the peer did, above
// all whether it closed the connection before the body was all sent. The body is hostfile text.
// Connections are served one at a time on the server's thread. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace test {

class BodyServer {
 public:
  enum class Kind {
    // Announces `length` bytes, then sends none: it waits for the peer to close (at most half a
    // minute, then it closes the connection itself).
    AnnouncedOnly,
    // Announces `length` bytes and sends them.
    Sized,
    // Sends `length` bytes in chunks, with no length announced.
    Chunked,
    // Sends chunks until the peer closes; ends the body properly after `length` bytes, so that a
    // client that never stops still finishes. Its text repeats every 4 MiB.
    Endless,
  };

  // Starts serving; throws when no port can be bound.
  BodyServer(Kind kind, std::int64_t length);
  // Stops serving (a connection being served is dropped) and joins the thread.
  ~BodyServer();
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  // "http://127.0.0.1:PORT/hosts".
  std::string url() const;
  // The body of `length` bytes: lines "0.0.0.0 host<N>.test\n", the last one cut to fit.
  static std::string bodyText(std::int64_t length);

  // Connections accepted, and served to their end, so far.
  int connections() const;
  int finishedConnections() const;
  // Waits until `count` connections have been served to their end, at most `seconds`.
  bool waitForFinished(int count, double seconds) const;
  // Of the last connection served to its end: body bytes sent (chunk framing not counted), and
  // whether the peer closed before the whole body was sent.
  std::int64_t bodyBytesSent() const;
  bool peerClosedEarly() const;

 private:
  void serve();
  void answer(int connection);
  // Writes all of `bytes`; false once the peer is gone or the server stops.
  bool sendAll(int connection, const char* bytes, std::size_t size);
  // Waits for the peer to close, at most half a minute; false when it did not.
  bool awaitPeerClose(int connection);
  void finish(std::int64_t sent, bool closedEarly);

  const Kind kind_;
  const std::int64_t length_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  int connections_ = 0;
  int finishedConnections_ = 0;
  std::int64_t bodyBytesSent_ = 0;
  bool peerClosedEarly_ = false;
  std::thread thread_;
};

}  // namespace test
