#pragma once
// BodyDecoder undoes the content codings of a response body (gzip, deflate, or a chain of them) a
// bounded step at a time, so that the session can stop between steps (a few kilobytes of a
// compressed body may stand for gigabytes) and a compressed transfer can wait for its delegate as
// a plain one does. Internal to the URL loading layer; only the session's engine thread uses one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace net::detail {

class BodyDecoder {
 public:
  // The decoder for a Content-Encoding value; null when the body comes as it is (no coding, or
  // "identity"). A coding other than gzip or deflate, or a chain of more than kLongestChain, gives
  // a decoder whose first step fails.
  static std::unique_ptr<BodyDecoder> forContentEncoding(const std::string& value);
  static constexpr std::size_t kLongestChain = 4;
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes a copy of `n` more coded bytes, after those not yet decoded.
  void feed(const std::uint8_t* data, std::size_t n);
  // Whether a step has anything to do: coded bytes wait, or a step filled its room.
  bool hasWork() const;
  // Decodes into `out`, at most `room` bytes. The count made (0 when more coded bytes are needed),
  // or none when the bytes are not of the coding.
  std::optional<std::size_t> step(std::uint8_t* out, std::size_t room);
  // Whether what was fed is a whole coded body: nothing at all, or up to its end.
  bool isComplete() const;
  // The coding this decoder does not read, when that is why its steps fail: the first unknown
  // coding, or the whole value for too long a chain; empty when it reads every one.
  const std::string& unsupportedCoding() const { return unsupported_; }

 private:
  class Layer;
  BodyDecoder() = default;

  // In the order of decoding: the coding applied last comes first. Empty when a coding is unknown.
  std::vector<std::unique_ptr<Layer>> layers_;
  std::vector<std::uint8_t> between_;  // one layer's output on its way to the next
  bool fed_ = false;                    // any bytes came
  std::string unsupported_;
};

}  // namespace net::detail
