#pragma once
// Small helpers for the tests of the callback client: bytes and text, reading a stream to its
// end, and where the TLS fixtures are.
#include <optional>
#include <string>

#include "platform/foundation/Stream.h"
#include "platform/foundation/Value.h"

namespace test {

// The TLS fixtures (test CA, leaves for localhost, another host, self-signed, same key) live
// with the security tests.
inline std::string securityFixture(const std::string& file) {
  const std::string own = QM_TEST_FIXTURES;
  const std::string suffix = "net/callbacks/fixtures";
  return own.substr(0, own.size() - suffix.size()) + "platform/security/fixtures/" + file;
}

inline foundation::Data bytes(const std::string& text) { return foundation::Data(text.begin(), text.end()); }
inline std::string text(const foundation::Data& data) { return std::string(data.begin(), data.end()); }

// Opens `stream` and reads it with `chunk`-byte reads until a read gives 0; nothing when a read
// fails (-1).
inline std::optional<std::string> readAll(foundation::InputStream& stream, std::size_t chunk = 4096) {
  stream.open();
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    const long count = stream.read(reinterpret_cast<std::uint8_t*>(buffer.data()), chunk);
    if (count < 0) return std::nullopt;
    if (count == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace test
