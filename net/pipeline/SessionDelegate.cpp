/*
 * Implements SessionDelegate's callback routing for a URL session. Most callbacks follow the same
 * chain: the completion-taking override slot, then the answer-returning slot (whose result is
 * handed to the completion), then the request registered under the task's identifier, narrowed by
 * dynamic cast to the task delegate kind that handles that callback, and finally a fixed default
 * answer. Completion runs through didCompleteWithError, which wraps the error; then didComplete,
 * which runs validations and consults the retrier; then completeTask, which notifies and
 * unregisters. The only state these paths share is the requests_ table, keyed by task identifier
 * and read and written only through request and setRequest.
 */
#include "net/pipeline/SessionDelegate.h"

#include "net/pipeline/DataTaskDelegate.h"
#include "net/pipeline/DispatchQueueExtensions.h"
#include "net/pipeline/DownloadTaskDelegate.h"
#include "net/pipeline/Notifications.h"
#include "net/pipeline/Request.h"
#include "net/pipeline/SessionManager.h"
#include "net/pipeline/UploadTaskDelegate.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/URLSession.h"

namespace pipeline {

using Callback = net::URLSessionCallback;

// Destroying the delegate drops the table's shared ownership of every request still registered in
// it.
SessionDelegate::~SessionDelegate() = default;

// The lookup is by taskIdentifier, not by task pointer, so any task object with the same
// identifier finds the same request. A null task returns null without taking the lock. The
// shared_ptr returned keeps the request alive after the lock is released.
std::shared_ptr<Request> SessionDelegate::request(const TaskPtr& task) const {
  if (!task) return nullptr;
  std::lock_guard guard(lock_);
  auto found = requests_.find(task->taskIdentifier());
  return found == requests_.end() ? nullptr : found->second;
}

// Erasing an identifier that is absent does nothing, so completeTask and didBecomeDownloadTask can
// unregister without checking first. A null task is ignored entirely.
void SessionDelegate::setRequest(const std::shared_ptr<Request>& request, const TaskPtr& task) {
  if (!task) return;
  std::lock_guard guard(lock_);
  if (request) {
    requests_[task->taskIdentifier()] = request;
  } else {
    requests_.erase(task->taskIdentifier());
  }
}

// Stream, invalidation, challenge and redirection callbacks report whether one of their slots is
// set. Background-session events always report false. Every other callback reports true, because
// those methods fall back to the request's task delegate or a default answer.
bool SessionDelegate::respondsTo(Callback callback) const {
  switch (callback) {
    // A slot counts as set when the value its get() returns converts to true.
    case Callback::StreamTaskReadClosed: return static_cast<bool>(streamTaskReadClosed.get());
    case Callback::StreamTaskWriteClosed: return static_cast<bool>(streamTaskWriteClosed.get());
    case Callback::StreamTaskBetterRouteDiscovered: return static_cast<bool>(streamTaskBetterRouteDiscovered.get());
    case Callback::StreamTaskDidBecomeStreams: return static_cast<bool>(streamTaskDidBecomeInputAndOutputStreams.get());
    case Callback::DidBecomeInvalid: return static_cast<bool>(sessionDidBecomeInvalidWithError.get());
    case Callback::DidReceiveChallenge:
      return sessionDidReceiveChallenge.get() || sessionDidReceiveChallengeWithCompletion.get();
    case Callback::TaskWillPerformHTTPRedirection:
      return taskWillPerformHTTPRedirection.get() || taskWillPerformHTTPRedirectionWithCompletion.get();
    case Callback::DidFinishEventsForBackgroundSession: return false;
    default: return true;
  }
}

// Without the override this does nothing, and respondsTo reports the callback as unhandled.
void SessionDelegate::didBecomeInvalid(const URLSessionPtr& session, const std::optional<foundation::Error>& error) {
  if (auto override = sessionDidBecomeInvalidWithError.get()) override(session, error);
}

// The completion-taking slot owns the completion outright. Every other path calls completion
// exactly once here.
void SessionDelegate::didReceiveChallenge(const URLSessionPtr& session, const Challenge& challenge,
                                          net::ChallengeCompletion completion) {
  if (auto override = sessionDidReceiveChallengeWithCompletion.get()) return override(session, challenge, completion);
  if (auto override = sessionDidReceiveChallenge.get()) {
    auto [disposition, credential] = override(session, challenge);
    return completion(disposition, credential);
  }
  // Only server-trust challenges are evaluated locally. A challenge with any other authentication
  // method and no override gets PerformDefaultHandling with a null credential.
  if (challenge.protectionSpace().authenticationMethod() == net::kURLAuthenticationMethodServerTrust) {
    auto [disposition, credential] = evaluateServerTrust(*session, challenge);
    return completion(disposition, credential);
  }
  completion(net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
}

// The answer-returning slot's optional result is passed to the completion unchanged, empty or not.
// With neither slot set, the redirect proceeds with newRequest as proposed.
void SessionDelegate::willPerformHTTPRedirection(const URLSessionPtr& session, const TaskPtr& task,
                                                 const HTTPResponsePtr& response, const net::URLRequest& newRequest,
                                                 net::RedirectCompletion completion) {
  if (auto override = taskWillPerformHTTPRedirectionWithCompletion.get()) {
    return override(session, task, response, newRequest, completion);
  }
  if (auto override = taskWillPerformHTTPRedirection.get()) return completion(override(session, task, response, newRequest));
  completion(newRequest);
}

// Task-level slots come first, then the request's own delegate, of any kind. Only an unregistered
// task with no task-level slot falls through to the session-level chain, including its
// server-trust evaluation.
void SessionDelegate::taskDidReceiveChallenge(const URLSessionPtr& session, const TaskPtr& task,
                                              const Challenge& challenge, net::ChallengeCompletion completion) {
  if (auto override = taskDidReceiveChallengeWithCompletion.get()) return override(session, task, challenge, completion);
  if (auto override = taskDidReceiveChallengeCallback.get()) {
    auto [disposition, credential] = override(session, task, challenge);
    return completion(disposition, credential);
  }
  if (auto owner = request(task)) return owner->delegate()->didReceiveChallenge(session, task, challenge, completion);
  didReceiveChallenge(session, challenge, std::move(completion));
}

// Same priority as task challenges: the completion slot, the returning slot, then the request's
// delegate.
void SessionDelegate::needNewBodyStream(const URLSessionPtr& session, const TaskPtr& task,
                                        net::BodyStreamCompletion completion) {
  if (auto override = taskNeedNewBodyStreamWithCompletion.get()) return override(session, task, completion);
  if (auto override = taskNeedNewBodyStream.get()) return completion(override(session, task));
  if (auto owner = request(task)) return owner->delegate()->needNewBodyStream(session, task, completion);
  // Nobody can supply the body again: answering none fails the task instead of leaving it waiting.
  completion(nullptr);
}

// Progress reaches the request only when its delegate is an UploadTaskDelegate; data or download
// delegates never see it.
void SessionDelegate::didSendBodyData(const URLSessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                                      std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  if (auto override = taskDidSendBodyData.get()) {
    return override(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  }
  auto owner = request(task);
  if (!owner) return;
  if (auto upload = std::dynamic_pointer_cast<UploadTaskDelegate>(owner->delegate())) {
    upload->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  }
}

// There is no override slot for this callback. Metrics land on the registered request's delegate;
// for unregistered tasks they are dropped.
void SessionDelegate::didFinishCollectingMetrics(const URLSessionPtr&, const TaskPtr& task,
                                                 const std::shared_ptr<const net::URLSessionTaskMetrics>& metrics) {
  if (auto owner = request(task)) owner->delegate()->setMetrics(metrics);
}

// Converting to AnyError lets didComplete also be entered with errors that did not come from the
// platform.
void SessionDelegate::didCompleteWithError(const URLSessionPtr& session, const TaskPtr& task,
                                           const std::optional<foundation::Error>& error) {
  std::optional<AnyError> reported;
  if (error) reported = AnyError(*error);
  didComplete(session, task, reported);
}

// If the retrier declines, the retry fails, or the delegate is gone, the task completes with the
// chosen error.
void SessionDelegate::didComplete(const URLSessionPtr& session, const TaskPtr& task,
                                  const std::optional<AnyError>& reported) {
  auto owner = request(task);
  auto manager = sessionManager();
  // With no registered request, or a session manager that has expired, validations and the retrier
  // are skipped and the session's error is used as is.
  if (!owner || !manager) return completeTask(session, task, reported);

  // Validations run for their side effects, before the delegate's error is read on the next line.
  for (const auto& validation : owner->validations()) validation();
  std::optional<AnyError> error = owner->delegate()->error();
  // The delegate's error wins. For example, if the delegate holds an error and the session
  // reported another, only the delegate's error goes on. The session's error is used only when the
  // delegate has none.
  if (!error) error = reported;

  auto retrier = this->retrier();
  // A successful task, or one with no retrier, completes immediately.
  if (!retrier || !error) return completeTask(session, task, error);

  // The delegate and manager are captured weakly, so a pending retry does not keep them alive. If
  // the delegate is gone when the retrier answers, nothing completes the task here. Owner, session
  // and task are held strongly until then.
  std::weak_ptr<SessionDelegate> weakSelf = weak_from_this();
  std::weak_ptr<SessionManager> weakManager = manager;
  retrier->shouldRetry(manager, owner, *error,
                       [weakSelf, weakManager, owner, session, task, error](bool shouldRetry, double timeDelay) {
                         if (!shouldRetry) {
                           if (auto self = weakSelf.lock()) self->completeTask(session, task, error);
                           return;
                         }
                         // The delay runs on the global utility-quality queue, not on the
                         // session's callback thread.
                         after(*dispatch::Queue::global(dispatch::QualityOfService::Utility), timeDelay,
                               [weakSelf, weakManager, owner, session, task, error] {
                                 auto self = weakSelf.lock();
                                 if (!self) return;
                                 auto manager = weakManager.lock();
                                 // The retry counts only if the manager still exists, retry(owner)
                                 // returns true and the owner has a task afterwards. Otherwise the
                                 // task completes with the error it failed with.
                                 if (manager && manager->retry(owner) && owner->task()) return;
                                 self->completeTask(session, task, error);
                               });
                       });
}

// Unregistration comes last, so the override, the delegate's completion and the notification
// observers can all still look up the request.
void SessionDelegate::completeTask(const URLSessionPtr& session, const TaskPtr& task,
                                   const std::optional<AnyError>& error) {
  if (auto override = taskDidComplete.get()) override(session, task, error);
  auto owner = request(task);
  if (owner) owner->delegate()->didCompleteWithError(session, task, error);

  auto& center = foundation::NotificationCenter::defaultCenter();
  // The same sender is used both for the observer check and for the post, so only observers
  // registered for this delegate (or for any sender, if the center counts those) trigger joining
  // the body.
  const auto sender = std::static_pointer_cast<foundation::Object>(shared_from_this());
  foundation::Dictionary userInfo;
  // The task is always included; the response data key is optional.
  userInfo.set(Notification::Key::Task, foundation::Value(std::static_pointer_cast<foundation::Object>(task)));
  // The body goes in one buffer, joined here, only for a notification someone receives: joined
  // for nobody, it would cost a copy of every body.
  const auto stillOwner = request(task);
  // Looked up again because the callbacks above may have changed the table. Only a request still
  // registered, with a DataTaskDelegate, contributes a body.
  const auto data = stillOwner ? std::dynamic_pointer_cast<DataTaskDelegate>(stillOwner->delegate()) : nullptr;
  if (data && center.hasObservers(Notification::Name::Task::DidComplete, sender.get())) {
    // An empty shared buffer (exists() false) leaves the ResponseData key out rather than posting
    // an empty value.
    if (auto body = data->sharedData(); body->exists()) userInfo.set(Notification::Key::ResponseData, bodyValue(body));
  }
  center.post(Notification::Name::Task::DidComplete, sender, std::move(userInfo));
  setRequest(nullptr, task);
}

void SessionDelegate::didReceiveResponse(const URLSessionPtr& session, const net::DataTaskPtr& task,
                                         const std::shared_ptr<const net::URLResponse>& response,
                                         net::ResponseCompletion completion) {
  if (auto override = dataTaskDidReceiveResponseWithCompletion.get()) return override(session, task, response, completion);
  if (auto override = dataTaskDidReceiveResponse.get()) return completion(override(session, task, response));
  // The request's delegate decides: it refuses a body announced over the request's limit.
  if (auto owner = request(task)) {
    if (auto delegate = std::dynamic_pointer_cast<DataTaskDelegate>(owner->delegate())) {
      return delegate->didReceiveResponse(session, task, response, completion);
    }
  }
  // An unregistered task, or a request whose delegate is not a DataTaskDelegate, is allowed
  // through.
  completion(net::URLSessionResponseDisposition::Allow);
}

void SessionDelegate::didBecomeDownloadTask(const URLSessionPtr& session, const net::DataTaskPtr& dataTask,
                                            const net::DownloadTaskPtr& downloadTask) {
  if (auto override = dataTaskDidBecomeDownloadTask.get()) return override(session, dataTask, downloadTask);
  // The request is known under its data task; from now on the download task reports for it, and
  // the data task never completes, so its entry would only keep the request alive.
  auto owner = request(dataTask);
  if (!owner) return;
  // The new DownloadTaskDelegate replaces the data delegate, so later download callbacks pass
  // their dynamic casts.
  owner->setDelegate(std::make_shared<DownloadTaskDelegate>(downloadTask));
  setRequest(nullptr, dataTask);
  setRequest(owner, downloadTask);
}

// A set dataTaskDidReceiveData slot consumes every chunk, so the request's data delegate, and the
// DidComplete body, receive none of it.
void SessionDelegate::didReceiveData(const URLSessionPtr& session, const net::DataTaskPtr& task,
                                     const foundation::Data& data) {
  if (auto override = dataTaskDidReceiveData.get()) return override(session, task, data);
  auto owner = request(task);
  if (!owner) return;
  if (auto delegate = std::dynamic_pointer_cast<DataTaskDelegate>(owner->delegate())) {
    delegate->didReceiveData(session, task, data);
  }
}

// Without overrides or a data delegate, the proposed response is cached unchanged.
void SessionDelegate::willCacheResponse(const URLSessionPtr& session, const net::DataTaskPtr& task,
                                        const std::shared_ptr<const net::CachedURLResponse>& proposed,
                                        net::CacheCompletion completion) {
  if (auto override = dataTaskWillCacheResponseWithCompletion.get()) return override(session, task, proposed, completion);
  if (auto override = dataTaskWillCacheResponse.get()) return completion(override(session, task, proposed));
  if (auto owner = request(task)) {
    if (auto delegate = std::dynamic_pointer_cast<DataTaskDelegate>(owner->delegate())) {
      return delegate->willCacheResponse(session, task, proposed, completion);
    }
  }
  completion(proposed);
}

// The finished file reaches the request only through a DownloadTaskDelegate; other registered
// delegates ignore it.
void SessionDelegate::didFinishDownloadingToURL(const URLSessionPtr& session, const net::DownloadTaskPtr& task,
                                                const net::URL& location) {
  if (auto override = downloadTaskDidFinishDownloadingToURL.get()) return override(session, task, location);
  auto owner = request(task);
  if (!owner) return;
  if (auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(owner->delegate())) {
    delegate->didFinishDownloadingToURL(session, task, location);
  }
}

// Write progress goes only to a DownloadTaskDelegate; an unregistered task drops it.
void SessionDelegate::didWriteData(const URLSessionPtr& session, const net::DownloadTaskPtr& task,
                                   std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
  if (auto override = downloadTaskDidWriteData.get()) {
    return override(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  }
  auto owner = request(task);
  if (!owner) return;
  if (auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(owner->delegate())) {
    delegate->didWriteData(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  }
}

// Resume offsets likewise reach only a DownloadTaskDelegate.
void SessionDelegate::didResumeAtOffset(const URLSessionPtr& session, const net::DownloadTaskPtr& task,
                                        std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  if (auto override = downloadTaskDidResumeAtOffset.get()) return override(session, task, fileOffset, expectedTotalBytes);
  auto owner = request(task);
  if (!owner) return;
  if (auto delegate = std::dynamic_pointer_cast<DownloadTaskDelegate>(owner->delegate())) {
    delegate->didResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
  }
}

// Stream-task callbacks never consult the request table: only their override slots see them.
void SessionDelegate::readClosed(const URLSessionPtr& session, const net::StreamTaskPtr& task) {
  if (auto override = streamTaskReadClosed.get()) override(session, task);
}

void SessionDelegate::writeClosed(const URLSessionPtr& session, const net::StreamTaskPtr& task) {
  if (auto override = streamTaskWriteClosed.get()) override(session, task);
}

void SessionDelegate::betterRouteDiscovered(const URLSessionPtr& session, const net::StreamTaskPtr& task) {
  if (auto override = streamTaskBetterRouteDiscovered.get()) override(session, task);
}

void SessionDelegate::didBecomeInputAndOutputStreams(const URLSessionPtr& session, const net::StreamTaskPtr& task,
                                                     const std::shared_ptr<net::InputStream>& input,
                                                     const std::shared_ptr<foundation::Object>& output) {
  if (auto override = streamTaskDidBecomeInputAndOutputStreams.get()) override(session, task, input, output);
}

}  // namespace pipeline
