#pragma once
// CollectedBody is a response body as a data request collected it, frozen: the bytes in the pieces
// they arrived in (foundation::PieceBuffer), or none when a stream callback took them. It is read
// a piece at a time, as the built-in serializers and the application's text conversion read it,
// at no cost beyond their own; or as one buffer, joined at the first asking (each piece going
// back to the system as it is copied) and the same buffer from then on. Reading and joining
// exclude each other under a lock of the body's own, which nothing else takes: no task delegate
// state and no progress report waits for them. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/PieceBuffer.h"
#include "platform/foundation/Value.h"

namespace pipeline {

class CollectedBody {
 public:
  // No body.
  CollectedBody() = default;
  // The bytes of `body`, or none.
  explicit CollectedBody(std::optional<foundation::Data> body);
  // The bytes collected in `pieces`.
  explicit CollectedBody(foundation::PieceBuffer pieces);
  CollectedBody(const CollectedBody&) = delete;
  CollectedBody& operator=(const CollectedBody&) = delete;

  // Whether there is a body (it may be empty).
  bool exists() const { return exists_; }
  std::size_t size() const { return size_; }

  // The stretches the bytes lie in, in order; none is empty.
  using Pieces = std::vector<std::span<const std::uint8_t>>;
  // Calls `read` once with the stretches of the bytes, without joining them; they stay put until
  // it returns. No stretch for no body or an empty one.
  void readPieces(const std::function<void(const Pieces&)>& read) const;
  // Appends a copy of the bytes to `out` (a byte or character container), piece after piece,
  // without joining them. Each piece is handed over as a stretch of the container's own units: a
  // string given bytes of another type would first build a temporary copy of the whole piece.
  template <typename Bytes>
  void appendTo(Bytes& out) const {
    using Unit = typename Bytes::value_type;
    static_assert(sizeof(Unit) == 1);
    readPieces([&out](const Pieces& pieces) {
      for (const auto& piece : pieces) {
        const auto* units = reinterpret_cast<const Unit*>(piece.data());
        if constexpr (requires { out.append(units, piece.size()); })
          out.append(units, piece.size());
        else
          out.insert(out.end(), units, units + piece.size());
      }
    });
  }
  // The bytes in one buffer, none for no body. The first call joins them; the reference lives as
  // long as this body.
  const std::optional<foundation::Data>& data() const;

 private:
  mutable std::mutex mutex_;  // guards pieces_, joined_ and isJoined_
  mutable foundation::PieceBuffer pieces_;
  mutable std::optional<foundation::Data> joined_;
  mutable bool isJoined_ = false;
  std::size_t size_ = 0;
  bool exists_ = false;
};

}  // namespace pipeline
