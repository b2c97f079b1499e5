#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/PieceBuffer.h"

using foundation::Data;
using foundation::PieceBuffer;

namespace {

// `n` bytes of a pattern that shows any byte out of place.
Data pattern(std::size_t n, std::size_t from = 0) {
  Data bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 31 + ((from + i) >> 12));
  return bytes;
}

}  // namespace

// Bytes come back in order, read piece by piece and joined, whatever the sizes they were appended
// in, with or without a reservation and past it; bytes that fit the reservation are the reserved
// buffer itself, not a copy; and the room made never passes the bytes held by a piece or more.
TEST(PieceBuffer, KeepsTheBytesInOrderAndTheRoomWithinOnePiece) {
  struct Case {
    const char* title;
    std::size_t reserved, total, step;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 1},
      {"within the first piece", 0, 1000, 7},
      {"across growing pieces", 0, 13 << 20, 256 << 10},
      {"in odd sizes", 0, 9 << 20, 100003},
      {"filling the reservation", 5 << 20, 5 << 20, 256 << 10},
      {"past the reservation", 1 << 20, 7 << 20, 77777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const Data whole = pattern(c.total);
    PieceBuffer buffer;
    buffer.reserve(c.reserved);
    for (std::size_t at = 0; at < c.total; at += c.step) {
      buffer.append(whole.data() + at, std::min(c.step, c.total - at));
      EXPECT_LE(buffer.capacity(), std::max(c.reserved, buffer.size() + PieceBuffer::kLargestPieceBytes));
    }
    EXPECT_EQ(buffer.size(), c.total);
    Data read;
    const std::uint8_t* first = nullptr;
    buffer.forEachPiece([&](const std::uint8_t* bytes, std::size_t n) {
      EXPECT_GT(n, 0u);
      if (!first) first = bytes;
      read.insert(read.end(), bytes, bytes + n);
    });
    EXPECT_TRUE(read == whole);
    const Data joined = buffer.join();
    EXPECT_TRUE(joined == whole);
    if (c.reserved >= c.total && c.total > 0) {
      EXPECT_EQ(joined.data(), first) << "the reserved buffer, uncopied";
    }
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.capacity(), 0u) << "joined, nothing is held";
  }
}

namespace {

// This process's virtual size, in kB.
long virtualKilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  }
  return -1;
}

}  // namespace

// A buffer of a huge page or more lies on huge-page bounds; whatever its capacity, none of what was
// mapped for it is left behind once it is gone.
TEST(MappedBytes, LiesOnHugePageBoundsAndLeavesNothingMapped) {
  using foundation::MappedBytes;
  for (std::size_t capacity : {std::size_t{1}, std::size_t{4095}, std::size_t{64} << 10, MappedBytes::kHugePageBytes,
                               MappedBytes::kHugePageBytes + 1, (std::size_t{5} << 20) + 123}) {
    SCOPED_TRACE(capacity);
    const Data fill = pattern(capacity);
    const long before = virtualKilobytes();
    {
      MappedBytes bytes(capacity);
      EXPECT_EQ(bytes.append(fill.data(), fill.size()), capacity);
      EXPECT_TRUE(bytes.full());
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), fill.begin()));
      if (capacity >= MappedBytes::kHugePageBytes) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % MappedBytes::kHugePageBytes, 0u);
      }
    }
    EXPECT_EQ(virtualKilobytes(), before);
  }
}
