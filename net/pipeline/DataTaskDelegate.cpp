/*
 * Collects the body of a data or upload task and enforces the optional body limit. The session
 * calls didReceiveResponse, then didReceiveData for each chunk, then didCompleteWithError. Body,
 * byte count, expected length, limit and refusal flag are guarded by stateMutex_, and the progress
 * by progressMutex_. Where both are needed, the state lock is taken first. sharedData hands the
 * collected body on as a shared, immutable CollectedBody; a chunk that arrives later makes append
 * copy it back into body_. Once refuseOverLimit refuses the body, bodyRefused_ stays set until
 * reset(), so later chunks are dropped.
 */
#include "net/pipeline/DataTaskDelegate.h"

#include <utility>

#include "platform/net/URLError.h"

namespace pipeline {

namespace {

// An announced length beyond any sane body is not trusted with memory up front.
constexpr std::int64_t kLargestReservedBody = std::int64_t{1} << 30;

}  // namespace

// The progress starts with a total of zero units; didReceiveData sets the real total from the
// response with each chunk.
DataTaskDelegate::DataTaskDelegate(net::TaskPtr task) : TaskDelegate(std::move(task)), progress_(Progress::create(0)) {}

std::shared_ptr<Progress> DataTaskDelegate::progress() const {
  std::lock_guard lock(progressMutex_);
  return progress_;
}

std::int64_t DataTaskDelegate::totalBytesReceived() const {
  std::lock_guard lock(stateMutex_);
  return totalBytesReceived_;
}

// Once the body was handed on, body_ was moved into shared_, so the copy is taken from shared_;
// otherwise the pieces of body_ are joined into one buffer reserved to their size.
foundation::Data DataTaskDelegate::mutableData() const {
  std::lock_guard lock(stateMutex_);
  foundation::Data whole;
  whole.reserve(shared_ ? shared_->size() : body_.size());
  if (shared_) {
    shared_->appendTo(whole);
    return whole;
  }
  body_.forEachPiece([&](const std::uint8_t* bytes, std::size_t n) { whole.insert(whole.end(), bytes, bytes + n); });
  return whole;
}

std::optional<std::int64_t> DataTaskDelegate::expectedContentLength() const {
  std::lock_guard lock(stateMutex_);
  return expectedContentLength_;
}

// While a stream callback is set the chunks were never collected, so there is no body to copy.
std::optional<foundation::Data> DataTaskDelegate::data() const {
  if (dataStream.get()) return std::nullopt;
  return mutableData();
}

SharedBody DataTaskDelegate::sharedData() const {
  if (dataStream.get()) return shareBody(std::nullopt);
  std::lock_guard lock(stateMutex_);
  // The first call moves body_ into the shared body; later calls return that same object until
  // append turns it back into body_.
  if (!shared_) shared_ = std::make_shared<const CollectedBody>(std::move(body_));
  return shared_;
}

// The two locks are taken one after the other, never nested. The limit is read under the state
// lock and applied to the new task outside it.
void DataTaskDelegate::reset() {
  TaskDelegate::reset();
  std::optional<std::int64_t> limit;
  {
    std::lock_guard lock(progressMutex_);
    progress_ = Progress::create(0);
  }
  {
    std::lock_guard lock(stateMutex_);
    totalBytesReceived_ = 0;
    body_.clear();
    shared_.reset();
    expectedContentLength_.reset();
    bodyRefused_ = false;
    limit = bodyLimit_;
  }
  // A retry's new task is held to the same limit.
  if (const auto task = this->task(); task && limit) task->setLargestBody(limit);
}

std::optional<std::int64_t> DataTaskDelegate::bodyLimit() const {
  std::lock_guard lock(stateMutex_);
  return bodyLimit_;
}

// The check runs with zero more bytes, so a limit set late judges at once what was already
// announced or received. For example, a limit of 100 set after 150 bytes came refuses the body,
// records the error and cancels the task. A body already refused is not refused or cancelled a
// second time.
void DataTaskDelegate::setBodyLimit(std::optional<std::int64_t> bytes) {
  const auto task = this->task();
  // The session itself stops a body that grows past the limit, as the bytes come out of the
  // decoder: whatever the body's compression, no more than the limit is ever taken in.
  if (task) task->setLargestBody(bytes);
  bool refused = false;
  {
    std::lock_guard lock(stateMutex_);
    bodyLimit_ = bytes;
    refused = !bodyRefused_ && refuseOverLimit(0);
  }
  if (!refused) return;
  recordOverLimit(task);
  if (task) task->cancel();
}

// Passes only when no announced length exceeds the limit and the bytes so far plus `more` stay
// within it; reaching the limit exactly still passes. With a limit of 1000 and 900 received, a
// 100-byte chunk passes (1000) and a 200-byte chunk is refused (1100).
bool DataTaskDelegate::refuseOverLimit(std::int64_t more) {
  if (!bodyLimit_) return false;
  const bool announcedOver = expectedContentLength_ && *expectedContentLength_ > *bodyLimit_;
  if (!announcedOver && totalBytesReceived_ + more <= *bodyLimit_) return false;
  dropBody();
  return true;
}

void DataTaskDelegate::dropBody() {
  bodyRefused_ = true;
  body_.clear();
  shared_.reset();
}

// The first recorded error wins, so a failure recorded earlier is not replaced by the limit error;
// the URL comes from the task's current request when there is one.
void DataTaskDelegate::recordOverLimit(const net::TaskPtr& task) {
  if (error()) return;
  std::optional<net::URL> url;
  if (task) {
    if (const auto request = task->currentRequest()) url = request->url();
  }
  setError(AnyError(net::makeURLError(net::URLErrorDataLengthExceedsMaximum, url)));
}

void DataTaskDelegate::didReceiveResponse(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                          const std::shared_ptr<const net::URLResponse>& response,
                                          const net::ResponseCompletion& completion) {
  bool refused = false;
  {
    std::lock_guard lock(stateMutex_);
    // Without a response the unknown-length value is recorded, which refuseOverLimit does not
    // count as announced over the limit.
    expectedContentLength_ = response ? response->expectedContentLength() : net::kURLResponseUnknownLength;
    refused = !bodyRefused_ && refuseOverLimit(0);
  }
  if (refused) {
    recordOverLimit(task);
    return completion(net::URLSessionResponseDisposition::Cancel);
  }
  auto disposition = net::URLSessionResponseDisposition::Allow;
  // The override is asked only for a response within the limit; a refused one is cancelled without
  // it.
  if (auto override = dataTaskDidReceiveResponse.get()) disposition = override(session, task, response);
  completion(disposition);
}

void DataTaskDelegate::didBecomeDownloadTask(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                             const net::DownloadTaskPtr& downloadTask) {
  if (auto override = dataTaskDidBecomeDownloadTask.get()) override(session, task, downloadTask);
}

void DataTaskDelegate::didReceiveData(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                      const foundation::Data& data) {
  // Marked before the override returns, so the timeline gets an initial response time even when
  // the override takes the chunk.
  markInitialResponse();
  if (auto override = dataTaskDidReceiveData.get()) {
    override(session, task, data);
    return;
  }
  // The callback is read once per chunk, so the choice between collecting and streaming and the
  // call that follows agree even if the slot changes meanwhile.
  auto stream = dataStream.get();
  const auto response = task ? task->response() : nullptr;
  std::shared_ptr<Progress> progress;
  bool refused = false;
  {
    std::lock_guard lock(stateMutex_);
    // Chunks already on their way when the limit was crossed are dropped with it.
    if (bodyRefused_) return;
    refused = refuseOverLimit(static_cast<std::int64_t>(data.size()));
    if (!refused) {
      // A streamed chunk is not collected but is still counted, so the limit and the progress
      // apply to streams too.
      if (!stream) append(data, response ? response->expectedContentLength() : net::kURLResponseUnknownLength);
      totalBytesReceived_ += static_cast<std::int64_t>(data.size());
      progress = this->progress();
      progress->setTotalUnitCount(response ? response->expectedContentLength() : net::kURLSessionTransferSizeUnknown);
      progress->setCompletedUnitCount(totalBytesReceived_);
    }
  }
  if (refused) {
    // Stops the transfer where it is: nothing more is read for a body that is thrown away.
    recordOverLimit(task);
    if (task) task->cancel();
    return;
  }
  // The stream callback and the progress report run outside the state lock.
  if (stream) stream(data);
  scheduleProgress(progressHandler.get(), [](const TaskDelegate& self) {
    return static_cast<const DataTaskDelegate&>(self).progress();
  });
}

// Reserves only for a positive announced length up to 1 << 30 bytes; a larger announcement is not
// reserved up front.
void DataTaskDelegate::append(const foundation::Data& data, std::int64_t expected) {
  // Room for the announced length at once: a body that keeps its word is one buffer, never copied.
  if (expected > 0 && expected <= kLargestReservedBody) body_.reserve(static_cast<std::size_t>(expected));
  // The shared body may still be read by whoever holds it, so its pieces are copied into body_
  // rather than changed.
  if (shared_) {
    // The body handed on stays as it was; it and what comes now go on in a copy.
    shared_->readPieces([&](const CollectedBody::Pieces& pieces) {
      for (const auto& piece : pieces) body_.append(piece.data(), piece.size());
    });
    shared_.reset();
  }
  body_.append(data.data(), data.size());
}

void DataTaskDelegate::didCompleteWithError(const net::URLSessionPtr& session, const net::TaskPtr& task,
                                            const std::optional<AnyError>& error) {
  // Only the URL error for a length over the maximum frees the body here; any other error leaves
  // what was collected.
  const auto* platform = error ? error->as<foundation::Error>() : nullptr;
  if (platform && platform->domain() == foundation::kURLErrorDomain &&
      platform->code() == net::URLErrorDataLengthExceedsMaximum) {
    std::lock_guard lock(stateMutex_);
    // This covers a body the session itself stopped through setLargestBody, where didReceiveData
    // never saw the limit crossed.
    dropBody();
  }
  // The base completion runs after the body is dropped, so nothing after it sees the over-limit
  // bytes.
  TaskDelegate::didCompleteWithError(session, task, error);
}

void DataTaskDelegate::willCacheResponse(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                         const std::shared_ptr<const net::CachedURLResponse>& proposed,
                                         const net::CacheCompletion& completion) {
  // Without an override the proposed response is passed through unchanged.
  auto override = dataTaskWillCacheResponse.get();
  completion(override ? override(session, task, proposed) : proposed);
}

}  // namespace pipeline
