#pragma once
// SharedBody is a collected response body as the requests hand it on (CollectedBody): shared by
// the task delegate, the response values and the completion notification, so that a large body
// is neither copied nor joined for each of them. Never null; copies may be read from any thread.
#include <memory>
#include <optional>

#include "net/pipeline/CollectedBody.h"
#include "platform/foundation/Value.h"

namespace pipeline {

using SharedBody = std::shared_ptr<const CollectedBody>;

inline SharedBody shareBody(std::optional<foundation::Data> body) {
  return std::make_shared<const CollectedBody>(std::move(body));
}

// The body's bytes as a data Value sharing them (joining them first); null for no body.
inline foundation::Value bodyValue(const SharedBody& body) {
  if (!body || !body->exists()) return foundation::Value();
  const auto& bytes = body->data();
  return foundation::Value(std::shared_ptr<const foundation::Data>(body, &*bytes));
}

}  // namespace pipeline
