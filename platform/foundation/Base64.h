#pragma once
// Base64 text of bytes with the standard alphabet and "=" padding (RFC 4648, section 4), over
// OpenSSL's block coder: written without line breaks; read strictly (any character outside the
// alphabet, a line break included, fails) or leniently (characters outside the alphabet are
// skipped first). The one Base64 of the program, for the property lists' data elements and for
// every layer above. Every function is pure and safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace foundation {

enum class Base64DecodingOptions {
  Strict,
  IgnoreUnknownCharacters,
};

// The Base64 text of the bytes, padded, on one line.
std::string base64EncodedString(const Data& bytes);
std::string base64EncodedString(std::string_view bytes);

// The bytes of Base64 `text`; nothing when the text (after skipping, in the lenient mode) is not
// whole groups of four characters with padding only at its end. Empty text gives empty bytes.
std::optional<Data> dataFromBase64(std::string_view text,
                                   Base64DecodingOptions options = Base64DecodingOptions::Strict);

}  // namespace foundation
