/*
 * Connects a data task to the request pipeline. Requestable adapts the stored request and creates
 * the task on a given queue, and create installs the end-time operation on each new request. The
 * chaining methods either configure the DataTaskDelegate (body limit, stream, progress) or add
 * response handlers to the delegate's operation queue, and each handler then moves to the caller's
 * queue or the main queue. The data and JSON handlers hand the serializer the body as a
 * CollectedBody.
 */
#include "net/pipeline/DataRequest.h"

namespace pipeline {

net::TaskPtr DataRequest::Requestable::createTask(const net::URLSessionPtr& session,
                                                  const std::shared_ptr<RequestAdapter>& adapter,
                                                  dispatch::Queue& queue) const {
  // The adapter changes the request before the session makes the task, which is created on
  // `queue`.
  const net::URLRequest request = adapted(urlRequest_, adapter);
  return onQueue(queue, [&] { return session->dataTask(request); });
}

std::shared_ptr<DataRequest> DataRequest::create(net::URLSessionPtr session, RequestTask requestTask,
                                                 std::optional<AnyError> error) {
  std::shared_ptr<DataRequest> request(new DataRequest(std::move(session), std::move(requestTask), std::move(error)));
  // Every request the factory returns already has its end-time operation installed.
  request->installEndTimeOperation();
  return request;
}

std::optional<net::URLRequest> DataRequest::request() const {
  // When the base class has no request, the one stored in the original Requestable task is
  // returned instead.
  if (auto base = Request::request()) return base;
  if (auto requestable = std::dynamic_pointer_cast<const Requestable>(originalTask())) return requestable->urlRequest();
  return std::nullopt;
}

std::shared_ptr<DataTaskDelegate> DataRequest::dataDelegate() const {
  // Assumes the delegate is a DataTaskDelegate; progress, limitBody, stream and downloadProgress
  // all rely on it.
  return std::static_pointer_cast<DataTaskDelegate>(delegate());
}

std::shared_ptr<Progress> DataRequest::progress() const { return dataDelegate()->progress(); }

DataRequest& DataRequest::limitBody(std::int64_t bytes) {
  dataDelegate()->setBodyLimit(bytes);
  return *this;
}

DataRequest& DataRequest::stream(std::function<void(const foundation::Data&)> closure) {
  dataDelegate()->dataStream.set(std::move(closure));
  return *this;
}

DataRequest& DataRequest::downloadProgress(std::function<void(const std::shared_ptr<Progress>&)> closure,
                                           QueuePtr queue) {
  // Progress reports go to the main queue when no queue is given.
  dataDelegate()->progressHandler.set(ProgressHandler{std::move(closure), queue ? queue : dispatch::Queue::main()});
  return *this;
}

DataRequest& DataRequest::response(QueuePtr queue, std::function<void(const DefaultDataResponse&)> completionHandler) {
  auto self = sharedDataRequest();
  auto taskDelegate = delegate();
  taskDelegate->queue()->addOperation(
      [self, taskDelegate, queue = std::move(queue), completion = std::move(completionHandler)] {
        auto target = queue ? queue : dispatch::Queue::main();
        target->async([self, taskDelegate, completion] {
          // The response is built on the target queue from the delegate's data, error and timeline
          // as they stand at that moment, and metrics are attached before the completion is
          // called.
          DefaultDataResponse value(self->request(), self->response(), taskDelegate->sharedData(),
                                    taskDelegate->error(), self->captureTimeline());
          value.attachMetrics(taskDelegate->metrics());
          completion(value);
        });
      });
  return *this;
}

// The data and JSON handlers run their rules over the body in its pieces (see Request.h); the
// others, like a caller's serializer, over the body in one buffer.
DataRequest& DataRequest::responseData(QueuePtr queue,
                                       std::function<void(const DataResponse<foundation::Data>&)> completion) {
  return serialize<foundation::Data>(
      std::move(queue),
      [](const auto&, const auto& response, const CollectedBody& body, const auto& error) {
        // The body is passed as a CollectedBody, so the data rules can read it in pieces without
        // joining them.
        return Request::serializeResponseData(response, body, error);
      },
      std::move(completion));
}

DataRequest& DataRequest::responseString(QueuePtr queue, std::optional<foundation::StringEncoding> encoding,
                                         std::function<void(const DataResponse<std::string>&)> completion) {
  return response(std::move(queue), stringResponseSerializer(encoding), std::move(completion));
}

DataRequest& DataRequest::responseJSON(QueuePtr queue, unsigned options,
                                       std::function<void(const DataResponse<foundation::Value>&)> completion) {
  return serialize<foundation::Value>(
      std::move(queue),
      [options](const auto&, const auto& response, const CollectedBody& body, const auto& error) {
        return Request::serializeResponseJSON(options, response, body, error);
      },
      std::move(completion));
}

DataRequest& DataRequest::responsePropertyList(QueuePtr queue, unsigned options,
                                               std::function<void(const DataResponse<foundation::Value>&)> completion) {
  return response(std::move(queue), propertyListResponseSerializer(options), std::move(completion));
}

}  // namespace pipeline
