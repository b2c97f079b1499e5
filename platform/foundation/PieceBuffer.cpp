/*
 * first_ is filled only while no piece exists, and only within its capacity, so it never
 * reallocates. Everything after that goes into MappedBytes pieces whose sizes double from
 * kFirstPieceBytes. size_ counts the bytes in both. join and clear give the memory back rather
 * than just emptying the buffers.
 */
#include "platform/foundation/PieceBuffer.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/ReserveData.h"

namespace foundation {

PieceBuffer::PieceBuffer(PieceBuffer&& other) noexcept
    : first_(std::exchange(other.first_, {})),
      pieces_(std::exchange(other.pieces_, {})),
      size_(std::exchange(other.size_, 0)) {}

PieceBuffer& PieceBuffer::operator=(PieceBuffer&& other) noexcept {
  if (this == &other) return *this;
  first_ = std::exchange(other.first_, {});
  pieces_ = std::exchange(other.pieces_, {});
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void PieceBuffer::reserve(std::size_t bytes) {
  // Once a byte has arrived, growing first_ could move what it holds, so any later call is
  // ignored.
  if (size_ == 0 && pieces_.empty()) reserveData(first_, bytes);
}

void PieceBuffer::append(const std::uint8_t* data, std::size_t n) {
  size_ += n;
  if (pieces_.empty()) {
    const std::size_t part = std::min(n, first_.capacity() - first_.size());
    first_.insert(first_.end(), data, data + part);
    data += part;
    n -= part;
  }
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().full()) {
      // Piece sizes run 64, 128, 256 KiB and so on up to 4 MiB, and every piece from the seventh
      // on is 4 MiB. Without a reservation, a 1 MiB body fills pieces of 64 to 512 KiB and then
      // puts its last 64 KiB in a 1 MiB piece.
      const std::size_t next = pieces_.empty() ? kFirstPieceBytes
                                               : std::min(pieces_.back().capacity() * 2, kLargestPieceBytes);
      pieces_.emplace_back(next);
    }
    const std::size_t part = pieces_.back().append(data, n);
    data += part;
    n -= part;
  }
}

std::size_t PieceBuffer::capacity() const {
  std::size_t room = first_.capacity();
  for (const auto& piece : pieces_) room += piece.capacity();
  return room;
}

void PieceBuffer::forEachPiece(const std::function<void(const std::uint8_t*, std::size_t)>& read) const {
  if (!first_.empty()) read(first_.data(), first_.size());
  for (const auto& piece : pieces_) {
    if (piece.size() > 0) read(piece.data(), piece.size());
  }
}

Data PieceBuffer::join() {
  const std::size_t total = std::exchange(size_, 0);
  if (pieces_.empty()) return std::exchange(first_, {});
  Data whole;
  reserveData(whole, total);
  whole.insert(whole.end(), first_.begin(), first_.end());
  // Swapping with a fresh Data gives first_'s memory back now, before the pieces are copied.
  Data().swap(first_);
  for (auto& piece : pieces_) {
    whole.insert(whole.end(), piece.begin(), piece.end());
    // Assigning an empty MappedBytes unmaps the piece at once, so the joined copy and the pieces
    // overlap by at most one piece.
    piece = MappedBytes();
  }
  pieces_.clear();
  return whole;
}

void PieceBuffer::clear() {
  Data().swap(first_);
  pieces_.clear();
  size_ = 0;
}

}  // namespace foundation
