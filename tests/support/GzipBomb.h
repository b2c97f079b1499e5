#pragma once
// gzipBomb makes a gzip body that inflates some 400-fold, as a hostile server would
// send one: a line of hostfile text repeated, compressed once and the compressed block repeated,
// so that even a body of gigabytes takes milliseconds to make.
#include <cstdint>
#include <string>

namespace test {

// A complete gzip stream (header, deflate data, trailer) of "0.0.0.0 bomb.test\n" repeated to at
// least `inflatedBytes` bytes; the exact inflated size is inflatedSizeOf(inflatedBytes).
std::string gzipBomb(std::int64_t inflatedBytes);
std::int64_t inflatedSizeOf(std::int64_t inflatedBytes);

}  // namespace test
