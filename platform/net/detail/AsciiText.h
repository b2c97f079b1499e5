#pragma once
// Byte-wise text helpers for what the protocols spell in ASCII (header values and parameters,
// content codings, cookie attributes, schemes, hosts, file extensions): trimming white space and
// lower-casing. Bytes outside ASCII, UTF-8 ones among them, are left as they are. Internal to the
// URL loading layer. Pure and safe from any thread.
#include <cctype>
#include <string>
#include <string_view>

namespace net::detail {

// `s` without its leading and trailing ASCII white space.
inline std::string trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(begin, end - begin));
}

// `s` with its ASCII letters in lower case.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace net::detail
