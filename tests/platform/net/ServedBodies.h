#pragma once
// Bodies a LoopbackServer route can serve for tests of what a client takes in: a gzip body sent
// as it is (its length announced, at full speed), and a body that never ends, paced so that the
// bytes it counts are those the peer read rather than those the sockets' buffers took, with the
// bound on what such a body may send before a client that holds it stops reading.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/platform/net/LoopbackServer.h"

namespace test {

// Answers with `gzip`, marked as gzip-encoded, in pieces of 64 KiB; adds what the peer took to
// `sent` when given.
inline void sendGzip(httplib::Response& response, std::shared_ptr<const std::string> gzip,
                     std::shared_ptr<std::atomic<std::int64_t>> sent = nullptr) {
  response.set_header("Content-Encoding", "gzip");
  response.set_content_provider(gzip->size(), "text/plain",
                                [gzip, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                  const std::size_t part = std::min<std::size_t>(length, 64 << 10);
                                  if (!sink.write(gzip->data() + offset, part)) return false;
                                  if (sent) *sent += static_cast<std::int64_t>(part);
                                  return true;
                                });
}

// The most a sendEndless body of a redirect or a 401 may have sent when the client holds 1 MiB of
// such a body and reads no further: that MiB, and what the sockets' buffers may take besides when
// the client falls behind the server's pace on a loaded machine.
constexpr std::int64_t kMostSentOfAHeldBody = (1 << 20) + (4 << 20);

// Answers with a chunked body that goes on, 16 KiB a millisecond, until the peer stops taking
// it; adds what the peer took to `sent`. Not compressible, so that the server sends it as it is.
inline void sendEndless(httplib::Response& response, std::shared_ptr<std::atomic<std::int64_t>> sent) {
  response.set_chunked_content_provider(
      "application/octet-stream", [sent, piece = std::string(16 << 10, 'x')](std::size_t, httplib::DataSink& sink) {
        if (!sink.write(piece.data(), piece.size())) return false;
        *sent += static_cast<std::int64_t>(piece.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
      });
}

}  // namespace test
