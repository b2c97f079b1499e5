/*
 * Holds a response body as one buffer or as collected pieces, hands it out piece by piece, and
 * joins it at most once under the body's own lock.
 */
#include "net/pipeline/CollectedBody.h"

#include <utility>

namespace pipeline {

CollectedBody::CollectedBody(std::optional<foundation::Data> body)
    : joined_(std::move(body)), isJoined_(true), size_(joined_ ? joined_->size() : 0), exists_(joined_.has_value()) {}

CollectedBody::CollectedBody(foundation::PieceBuffer pieces)
    : pieces_(std::move(pieces)), size_(pieces_.size()), exists_(true) {}

void CollectedBody::readPieces(const std::function<void(const Pieces&)>& read) const {
  std::lock_guard lock(mutex_);
  Pieces pieces;
  if (!isJoined_) {
    pieces_.forEachPiece([&](const std::uint8_t* bytes, std::size_t n) { pieces.emplace_back(bytes, n); });
  } else if (joined_ && !joined_->empty()) {
    pieces.emplace_back(joined_->data(), joined_->size());
  }
  read(pieces);
}

const std::optional<foundation::Data>& CollectedBody::data() const {
  std::lock_guard lock(mutex_);
  if (!isJoined_) {
    // After the join, later readPieces calls see the single joined buffer instead of the pieces.
    joined_ = pieces_.join();
    isJoined_ = true;
  }
  return joined_;
}

}  // namespace pipeline
