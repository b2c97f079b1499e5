/*
 * Each buffer is private anonymous memory, mapped when the buffer is made and unmapped on release,
 * so its pages never pass through the allocator. Capacities of a huge page or more go through
 * mapOnHugePageBounds. Moves hand the mapping over and leave the source empty with capacity 0.
 */
#include "platform/foundation/MappedBytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace foundation {

namespace {

// `capacity` bytes on huge-page bounds: a mapping one huge page longer, trimmed at both ends to
// whole pages.
void* mapOnHugePageBounds(std::size_t capacity) {
  constexpr std::size_t huge = MappedBytes::kHugePageBytes;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The mapping is one huge page longer than the rounded capacity so that a 2 MiB bound falls
  // inside it. Example, with 4 KiB pages and a capacity of 3 MiB + 1: kept is 3 MiB + 4 KiB and
  // length is 5 MiB + 4 KiB. A start 4 KiB past a bound trims 2 MiB − 4 KiB in front and 4 KiB
  // behind.
  const std::size_t kept = (capacity + page - 1) & ~(page - 1);
  const std::size_t length = kept + huge;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return MAP_FAILED;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + huge - 1) & ~(huge - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::size_t tail = start + length - (aligned + kept);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + kept), tail);
  // Only a hint: without huge pages the buffer works the same, a small page at a time.
  ::madvise(reinterpret_cast<void*>(aligned), capacity, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

MappedBytes::MappedBytes(std::size_t capacity) : capacity_(capacity) {
  // A zero capacity maps nothing and leaves bytes_ null, so append copies nothing and release
  // unmaps nothing.
  if (capacity == 0) return;
  void* mapped = capacity >= kHugePageBytes
                     ? mapOnHugePageBounds(capacity)
                     : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<std::uint8_t*>(mapped);
}

MappedBytes::~MappedBytes() { release(); }

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  // Without this check, release() would unmap the very buffer that is about to be taken back.
  if (this == &other) return *this;
  release();
  bytes_ = std::exchange(other.bytes_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

std::size_t MappedBytes::append(const std::uint8_t* data, std::size_t n) {
  // This cannot underflow, because size_ only grows by what fits. A default or moved-from buffer
  // has capacity 0, so nothing is copied through its null pointer.
  const std::size_t part = std::min(n, capacity_ - size_);
  if (part > 0) std::memcpy(bytes_ + size_, data, part);
  size_ += part;
  return part;
}

void MappedBytes::release() {
  if (bytes_) ::munmap(bytes_, capacity_);
  bytes_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace foundation
