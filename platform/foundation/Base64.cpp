/*
 * Converts bytes to and from standard padded Base64 by driving OpenSSL's EVP_EncodeBlock and
 * EVP_DecodeBlock slice by slice. Encoding sizes each slice's output up front and trims it to the
 * length the coder reports. Decoding first filters out unknown characters in the lenient mode,
 * then validates the whole text with wellFormed, decodes it and drops the zero bytes that the
 * padding produced.
 */
#include "platform/foundation/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace foundation {

namespace {

// The coder takes int counts; larger inputs go through in slices of whole groups.
constexpr std::size_t kEncodeSlice = std::size_t{3} << 26;
// Both slices are whole groups (3 bytes in, 4 characters out), so only the last slice can carry
// padding, and 4 << 26 characters still fits the coder's int count.
constexpr std::size_t kDecodeSlice = std::size_t{4} << 26;

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four, alphabet characters only, and one or two "=" only at the very end.
bool wellFormed(std::string_view text, std::size_t& padding) {
  if (text.size() % 4 != 0) return false;
  padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), inAlphabet);
}

}  // namespace

std::string base64EncodedString(std::string_view bytes) {
  std::string text;
  text.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t at = 0; at < bytes.size(); at += kEncodeSlice) {
    const std::size_t count = std::min(kEncodeSlice, bytes.size() - at);
    const std::size_t start = text.size();
    // Five bytes, for instance, take 4 * ((5 + 2) / 3) = 8 characters, the last two of them "=".
    text.resize(start + 4 * ((count + 2) / 3));
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                       reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(count));
    text.resize(start + static_cast<std::size_t>(length));
  }
  return text;
}

std::string base64EncodedString(const Data& bytes) {
  return base64EncodedString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Data> dataFromBase64(std::string_view text, Base64DecodingOptions options) {
  std::string kept;
  if (options == Base64DecodingOptions::IgnoreUnknownCharacters) {
    kept.reserve(text.size());
    for (char c : text) {
      if (inAlphabet(c) || c == '=') kept.push_back(c);
    }
    text = kept;
  }
  std::size_t padding = 0;
  if (!wellFormed(text, padding)) return std::nullopt;
  Data bytes(text.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += kDecodeSlice) {
    const std::size_t count = std::min(kDecodeSlice, text.size() - at);
    const int length = EVP_DecodeBlock(bytes.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                       static_cast<int>(count));
    if (length < 0) return std::nullopt;
    written += static_cast<std::size_t>(length);
  }
  // The coder counts the padding as zero bytes.
  bytes.resize(written - padding);
  return bytes;
}

}  // namespace foundation
