/*
 * Makes and formats 16-byte UUIDs in three ways. Random ones come from getrandom with the version
 * and variant bits stamped over them. Name-based ones come from a SHA-1 digest of the namespace's
 * bytes followed by the name. Parsed ones come from hyphenated hexadecimal text, and UUIDString()
 * writes the same layout back in upper case.
 */
#include "platform/foundation/UUID.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace foundation {

namespace {

// Fills `out` from getrandom(2); should the kernel refuse (very old kernels, seccomp), falls back
// to std::random_device so that a UUID is always made.
void fillRandom(UUID::Bytes& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    // A signal interrupted the call, so it is retried and the bytes already filled are kept.
    if (n < 0 && errno == EINTR) continue;
    // Any other failure fills the remaining bytes from std::random_device, one low byte per draw,
    // and that ends the loop.
    std::random_device device;
    for (; filled < out.size(); ++filled) out[filled] = static_cast<std::uint8_t>(device());
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These are the hyphen offsets of the 8-4-4-4-12 layout; every other offset must hold a
// hexadecimal digit.
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID::UUID() {
  fillRandom(bytes_);
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

UUID UUID::nameBased(const UUID& nameSpace, std::string_view name) {
  std::string hashed(nameSpace.bytes_.begin(), nameSpace.bytes_.end());
  hashed.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-1 is what this version of UUID is defined by; it names, it does not protect.
  EVP_Digest(hashed.data(), hashed.size(), digest, &length, EVP_sha1(), nullptr);
  Bytes bytes{};
  // Only the first 16 of the SHA-1 digest's 20 bytes are kept, and the version and variant bits
  // then overwrite part of two of them.
  std::copy(digest, digest + bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hexValue(text[i]);
    if (v < 0) return std::nullopt;
    // Even nibbles fill the high half of a byte and odd ones the low half: "A5" first stores 0xA0,
    // then ORs in 0x05, giving 0xA5.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::UUIDString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which yields 8-4-4-4-12 hexadecimal groups from
    // the 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace foundation
