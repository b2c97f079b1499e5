#pragma once
// DataTaskDelegate is the task delegate of data and upload requests: it collects the received
// body (or hands each chunk to a stream callback instead), counts the bytes and keeps the
// download progress, reported to an optional progress callback on its queue. The body is
// collected in a foundation::PieceBuffer: in one buffer of the announced length, made at once,
// then (no length announced, or more than announced) in pieces mapped on their own; it grows
// without being copied and goes back to the system when freed, on every download, however the
// allocator was left by the ones before. It is handed on as it is, in its pieces, never joined
// or copied here (CollectedBody joins it for whoever asks for one buffer, under a lock of its
// own): chunks that arrive after a body was handed on go to a copy of it. The progress has a
// lock of its own, so a progress callback never waits for the body.
//
// A body limit, off unless set, bounds what one request takes in: a response whose announced
// length is over it is cancelled at the response decision, before any body byte is read; a body
// that grows past it (no length announced, or more than announced, counted after decoding) is
// stopped there by the session (URLSessionTask::setLargestBody) and what was collected is freed.
// Either way the request fails with the URL error "data length exceeds maximum"
// (URLErrorDataLengthExceedsMaximum).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/pipeline/Progress.h"
#include "net/pipeline/SharedBody.h"
#include "net/pipeline/TaskDelegate.h"
#include "platform/foundation/PieceBuffer.h"
#include "platform/dispatch/Queue.h"

namespace pipeline {

class DataTaskDelegate : public TaskDelegate {
 public:
  explicit DataTaskDelegate(net::TaskPtr task);

  // The progress of the received body; replaced by reset(). Thread-safe.
  std::shared_ptr<Progress> progress() const;
  std::int64_t totalBytesReceived() const;
  // A copy of the collected body. Thread-safe.
  foundation::Data mutableData() const;
  std::optional<std::int64_t> expectedContentLength() const;
  // A copy of the collected body, or none while a stream callback takes the chunks.
  std::optional<foundation::Data> data() const override;
  // The same as it was collected, in its pieces: neither copied nor joined. Thread-safe.
  SharedBody sharedData() const override;
  void reset() override;

  // The most body bytes the request may take in; none (the default) for no limit. Setting it
  // after the response or some of the body came applies it to what came at once. Thread-safe.
  std::optional<std::int64_t> bodyLimit() const;
  void setBodyLimit(std::optional<std::int64_t> bytes);

  // Settings; each may be changed at any time and applies from the next callback on.
  Locked<std::optional<ProgressHandler>> progressHandler;
  CallbackSlot<void(const foundation::Data&)> dataStream;

  // Override slots.
  CallbackSlot<net::URLSessionResponseDisposition(const net::URLSessionPtr&, const net::DataTaskPtr&,
                                                  const std::shared_ptr<const net::URLResponse>&)>
      dataTaskDidReceiveResponse;
  CallbackSlot<void(const net::URLSessionPtr&, const net::DataTaskPtr&, const net::DownloadTaskPtr&)>
      dataTaskDidBecomeDownloadTask;
  CallbackSlot<void(const net::URLSessionPtr&, const net::DataTaskPtr&, const foundation::Data&)> dataTaskDidReceiveData;
  CallbackSlot<std::shared_ptr<const net::CachedURLResponse>(const net::URLSessionPtr&, const net::DataTaskPtr&,
                                                             const std::shared_ptr<const net::CachedURLResponse>&)>
      dataTaskWillCacheResponse;

  // Records the expected length and answers allow, or what the override answers; cancel, with
  // the error recorded, when the announced length is over the body limit.
  void didReceiveResponse(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                          const std::shared_ptr<const net::URLResponse>& response,
                          const net::ResponseCompletion& completion);
  void didBecomeDownloadTask(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                             const net::DownloadTaskPtr& downloadTask);
  // Collects or streams the chunk, counts it and updates the progress; drops it and every later
  // one once the body limit is crossed. An override of this step takes the chunk, limit and all.
  void didReceiveData(const net::URLSessionPtr& session, const net::DataTaskPtr& task, const foundation::Data& data);
  // Also frees what was collected of a body the session stopped at the limit.
  void didCompleteWithError(const net::URLSessionPtr& session, const net::TaskPtr& task,
                            const std::optional<AnyError>& error) override;
  // Answers the proposed response, or what the override answers.
  void willCacheResponse(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                         const std::shared_ptr<const net::CachedURLResponse>& proposed,
                         const net::CacheCompletion& completion);

 private:
  // Appends a chunk to the body, under the state lock.
  void append(const foundation::Data& data, std::int64_t expected);
  // Under the state lock: frees the body and drops what comes of it from now on.
  void dropBody();
  // Under the state lock: whether the body limit forbids what is known of the body with `more`
  // bytes taken in; when it does, marks the body refused and frees what was collected.
  bool refuseOverLimit(std::int64_t more);
  // Records the over-limit error unless an error is recorded already.
  void recordOverLimit(const net::TaskPtr& task);

  mutable std::mutex progressMutex_;  // guards progress_ alone
  std::shared_ptr<Progress> progress_;
  std::int64_t totalBytesReceived_ = 0;
  // The body being collected; empty once it was handed on.
  mutable foundation::PieceBuffer body_;
  // The body as handed on, until a later chunk makes a copy of it the body being collected.
  mutable SharedBody shared_;
  std::optional<std::int64_t> expectedContentLength_;
  std::optional<std::int64_t> bodyLimit_;
  bool bodyRefused_ = false;  // the limit was crossed: later chunks are dropped
};

}  // namespace pipeline
