#include "net/pipeline/DataTaskDelegate.h"

#include <algorithm>

#include "platform/foundation/ReserveData.h"
#include "platform/net/URLError.h"

namespace pipeline {

namespace {

// An announced length beyond any sane body is not trusted with memory up front.
constexpr std::int64_t kLargestReservedBody = std::int64_t{1} << 30;
// The pieces a body of unknown length is collected in.
constexpr std::size_t kPieceBytes = 1 << 20;

std::shared_ptr<std::optional<foundation::Data>> emptyBody() {
  return std::make_shared<std::optional<foundation::Data>>(foundation::Data());
}

}  // namespace

DataTaskDelegate::DataTaskDelegate(net::TaskPtr task)
    : TaskDelegate(std::move(task)), progress_(Progress::create(0)), body_(emptyBody()) {}

std::shared_ptr<Progress> DataTaskDelegate::progress() const {
  std::lock_guard lock(stateMutex_);
  return progress_;
}

std::int64_t DataTaskDelegate::totalBytesReceived() const {
  std::lock_guard lock(stateMutex_);
  return totalBytesReceived_;
}

foundation::Data DataTaskDelegate::mutableData() const {
  std::lock_guard lock(stateMutex_);
  std::size_t total = (**body_).size();
  for (const auto& piece : pieces_) total += piece.size();
  foundation::Data whole;
  whole.reserve(total);
  whole.insert(whole.end(), (**body_).begin(), (**body_).end());
  for (const auto& piece : pieces_) whole.insert(whole.end(), piece.begin(), piece.end());
  return whole;
}

std::optional<std::int64_t> DataTaskDelegate::expectedContentLength() const {
  std::lock_guard lock(stateMutex_);
  return expectedContentLength_;
}

std::optional<foundation::Data> DataTaskDelegate::data() const {
  if (dataStream.get()) return std::nullopt;
  return mutableData();
}

SharedBody DataTaskDelegate::sharedData() const {
  if (dataStream.get()) return shareBody(std::nullopt);
  std::lock_guard lock(stateMutex_);
  join();
  bodyShared_ = true;
  return body_;
}

void DataTaskDelegate::join() const {
  if (pieces_.empty()) return;
  std::size_t total = (**body_).size();
  for (const auto& piece : pieces_) total += piece.size();
  foundation::Data whole;
  foundation::reserveData(whole, total);
  whole.insert(whole.end(), (**body_).begin(), (**body_).end());
  // Each piece goes back to the system as soon as it is copied: the joined body grows as the
  // pieces go, and the body is held about once while it is joined.
  for (auto& piece : pieces_) {
    whole.insert(whole.end(), piece.begin(), piece.end());
    piece = foundation::MappedBytes();
  }
  pieces_.clear();
  body_ = std::make_shared<std::optional<foundation::Data>>(std::move(whole));
  bodyShared_ = false;
}

void DataTaskDelegate::reset() {
  TaskDelegate::reset();
  std::optional<std::int64_t> limit;
  {
    std::lock_guard lock(stateMutex_);
    progress_ = Progress::create(0);
    totalBytesReceived_ = 0;
    body_ = emptyBody();
    pieces_.clear();
    bodyShared_ = false;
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

bool DataTaskDelegate::refuseOverLimit(std::int64_t more) {
  if (!bodyLimit_) return false;
  const bool announcedOver = expectedContentLength_ && *expectedContentLength_ > *bodyLimit_;
  if (!announcedOver && totalBytesReceived_ + more <= *bodyLimit_) return false;
  dropBody();
  return true;
}

void DataTaskDelegate::dropBody() {
  bodyRefused_ = true;
  body_ = emptyBody();
  pieces_.clear();
  bodyShared_ = false;
}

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
    expectedContentLength_ = response ? response->expectedContentLength() : net::kURLResponseUnknownLength;
    refused = !bodyRefused_ && refuseOverLimit(0);
  }
  if (refused) {
    recordOverLimit(task);
    return completion(net::URLSessionResponseDisposition::Cancel);
  }
  auto disposition = net::URLSessionResponseDisposition::Allow;
  if (auto override = dataTaskDidReceiveResponse.get()) disposition = override(session, task, response);
  completion(disposition);
}

void DataTaskDelegate::didBecomeDownloadTask(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                             const net::DownloadTaskPtr& downloadTask) {
  if (auto override = dataTaskDidBecomeDownloadTask.get()) override(session, task, downloadTask);
}

void DataTaskDelegate::didReceiveData(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                      const foundation::Data& data) {
  markInitialResponse();
  if (auto override = dataTaskDidReceiveData.get()) {
    override(session, task, data);
    return;
  }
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
      if (!stream) append(data, response ? response->expectedContentLength() : net::kURLResponseUnknownLength);
      totalBytesReceived_ += static_cast<std::int64_t>(data.size());
      progress = progress_;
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
  if (stream) stream(data);
  scheduleProgress(progressHandler.get(), [](const TaskDelegate& self) {
    return static_cast<const DataTaskDelegate&>(self).progress();
  });
}

void DataTaskDelegate::append(const foundation::Data& data, std::int64_t expected) {
  // A body of announced length goes straight into the body, with room for all of it made at once:
  // one that keeps its word is never copied. Not once it was handed on, nor past its word.
  auto& body = **body_;
  if (pieces_.empty() && !bodyShared_) {
    if (body.empty() && expected > 0 && expected <= kLargestReservedBody) {
      foundation::reserveData(body, static_cast<std::size_t>(expected));
    }
    if (body.size() + data.size() <= body.capacity()) {
      body.insert(body.end(), data.begin(), data.end());
      return;
    }
  }
  for (std::size_t from = 0; from < data.size();) {
    if (pieces_.empty() || pieces_.back().full()) pieces_.emplace_back(kPieceBytes);
    from += pieces_.back().append(data.data() + from, data.size() - from);
  }
}

void DataTaskDelegate::didCompleteWithError(const net::URLSessionPtr& session, const net::TaskPtr& task,
                                            const std::optional<AnyError>& error) {
  const auto* platform = error ? error->as<foundation::Error>() : nullptr;
  if (platform && platform->domain() == foundation::kURLErrorDomain &&
      platform->code() == net::URLErrorDataLengthExceedsMaximum) {
    std::lock_guard lock(stateMutex_);
    dropBody();
  }
  TaskDelegate::didCompleteWithError(session, task, error);
}

void DataTaskDelegate::willCacheResponse(const net::URLSessionPtr& session, const net::DataTaskPtr& task,
                                         const std::shared_ptr<const net::CachedURLResponse>& proposed,
                                         const net::CacheCompletion& completion) {
  auto override = dataTaskWillCacheResponse.get();
  completion(override ? override(session, task, proposed) : proposed);
}

}  // namespace pipeline
