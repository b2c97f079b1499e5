#pragma once
// PieceBuffer collects bytes as they arrive, such as a response body, without ever moving what it
// holds: into one buffer of the announced length when one is reserved, then into pieces mapped
// on their own (MappedBytes), each twice the one before up to kLargestPieceBytes. So a body grows
// at the cost of filling it, is held once while it grows (its room passes what it holds by at
// most one piece), and goes back to the system when it is freed, piece by piece, however the
// allocator was left by earlier bodies. It is read a piece at a time, or joined into one buffer,
// each piece going back to the system as soon as it is copied: about once (one piece more) while
// it is joined, and not at all for bytes that all fit the reserved buffer, which is handed on.
// Move-only; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/foundation/MappedBytes.h"
#include "platform/foundation/Value.h"

namespace foundation {

class PieceBuffer {
 public:
  static constexpr std::size_t kFirstPieceBytes = 64 << 10;
  static constexpr std::size_t kLargestPieceBytes = 4 << 20;

  PieceBuffer() = default;
  PieceBuffer(PieceBuffer&& other) noexcept;
  PieceBuffer& operator=(PieceBuffer&& other) noexcept;
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  // Makes room for `bytes` in one buffer at once, for bytes of announced length. Only while the
  // buffer is empty; ignored after. Throws std::bad_alloc when there is no memory for it.
  void reserve(std::size_t bytes);
  // Appends `n` bytes. Throws std::bad_alloc when no piece can be mapped.
  void append(const std::uint8_t* data, std::size_t n);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The room made so far: the reserved buffer and every piece, filled or not.
  std::size_t capacity() const;

  // Calls `read` with each stretch of bytes, in order; stretches are never empty.
  void forEachPiece(const std::function<void(const std::uint8_t*, std::size_t)>& read) const;
  // Every byte in one buffer, leaving this empty. Bytes that fit the reserved buffer come in it,
  // uncopied; otherwise each piece goes back to the system as soon as it is copied.
  Data join();
  // Frees everything.
  void clear();

 private:
  Data first_;  // the reserved buffer, filled before any piece
  std::vector<MappedBytes> pieces_;
  std::size_t size_ = 0;
};

}  // namespace foundation
