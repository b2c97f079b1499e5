#include "tests/support/GzipBomb.h"

#include <zlib.h>

#include <stdexcept>

namespace test {

namespace {

constexpr const char kLine[] = "0.0.0.0 bomb.test\n";
constexpr std::int64_t kLineBytes = sizeof kLine - 1;
// Lines compressed into one block; the block is then repeated as often as needed.
constexpr std::int64_t kLinesPerBlock = 1 << 16;
constexpr std::int64_t kBlockBytes = kLineBytes * kLinesPerBlock;

std::int64_t blocksFor(std::int64_t inflatedBytes) {
  return inflatedBytes <= 0 ? 1 : (inflatedBytes + kBlockBytes - 1) / kBlockBytes;
}

}  // namespace

std::int64_t inflatedSizeOf(std::int64_t inflatedBytes) { return blocksFor(inflatedBytes) * kBlockBytes; }

std::string gzipBomb(std::int64_t inflatedBytes) {
  std::string block;
  block.reserve(static_cast<std::size_t>(kBlockBytes));
  for (std::int64_t i = 0; i < kLinesPerBlock; ++i) block += kLine;

  z_stream stream{};
  // 31: a gzip wrapper around the deflate data.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, block.size()) + 64, '\0');
  const auto run = [&](const char* input, std::size_t size, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream.avail_in = static_cast<uInt>(size);
    const std::size_t before = stream.total_out;
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    return std::string(out.data(), stream.total_out - before);
  };
  // The header and the first block; a full flush ends the block on a byte boundary with nothing
  // in it referring back, so its bytes may follow themselves any number of times.
  std::string first = run(block.data(), block.size(), Z_FULL_FLUSH);
  const std::string header = first.substr(0, 10);
  const std::string repeated = first.substr(10);
  // The final, empty block; the trailer is written below for the whole repeated text.
  std::string last = run(nullptr, 0, Z_FINISH);
  deflateEnd(&stream);
  last.resize(last.size() - 8);

  const std::int64_t blocks = blocksFor(inflatedBytes);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  uLong crc = 0;
  for (std::int64_t i = 0; i < blocks; ++i) crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlockBytes));
  const auto total = static_cast<std::uint32_t>(blocks * kBlockBytes);  // the size modulo 2^32

  std::string body = header;
  body.reserve(header.size() + repeated.size() * static_cast<std::size_t>(blocks) + last.size() + 8);
  for (std::int64_t i = 0; i < blocks; ++i) body += repeated;
  body += last;
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), total}) {
    for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((word >> shift) & 0xff);
  }
  return body;
}

}  // namespace test
