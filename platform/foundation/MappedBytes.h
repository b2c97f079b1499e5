#pragma once
// MappedBytes is a byte buffer of fixed capacity in pages of its own, mapped when it is made and
// handed back to the system when it is destroyed, whatever the allocator would keep: for large
// buffers filled once and freed one by one, such as the pieces a body is collected in, which the
// allocator would otherwise serve from its heap once its threshold for mapping has risen, and
// keep when they are freed. A buffer of a huge page or more lies on huge-page bounds and asks for
// huge pages, so that filling it costs a page fault per 2 MiB rather than per 4 KiB where the
// kernel has them. Move-only; not thread-safe.
#include <cstddef>
#include <cstdint>

namespace foundation {

class MappedBytes {
 public:
  // The size of a huge page: capacities of this much or more are mapped on its bounds.
  static constexpr std::size_t kHugePageBytes = 2 << 20;

  MappedBytes() = default;
  // Room for `capacity` bytes, no byte written yet. Throws std::bad_alloc when the system has no
  // memory to map.
  explicit MappedBytes(std::size_t capacity);
  ~MappedBytes();
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;

  // Appends as much of `data` as there is room for; returns the count appended.
  std::size_t append(const std::uint8_t* data, std::size_t n);

  const std::uint8_t* data() const { return bytes_; }
  const std::uint8_t* begin() const { return bytes_; }
  const std::uint8_t* end() const { return bytes_ + size_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool full() const { return size_ == capacity_; }

 private:
  void release();

  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace foundation
