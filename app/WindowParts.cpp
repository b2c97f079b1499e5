/*
 * Builds the pieces that windows posting to a web service share. It reads the service address from
 * the main bundle, sends a single POST through a session manager whose session ends after that
 * request, and makes a hidden busy bar and a hidden bold notice label. It also shows a notice
 * sheet whose callback is dropped once its owner has gone.
 */
#include "app/WindowParts.h"

#include <QLabel>
#include <QProgressBar>

#include "platform/appkit/Alert.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/String.h"

namespace app {

std::string configuredEndpoint(const char* key) {
  const foundation::Value value = foundation::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  // A value that is missing or is not text gives "", as does text that is only blanks once
  // trimmed, so callers need only check for empty.
  return value.isString() ? foundation::trim(value.stringValue()) : std::string();
}

void postToService(const std::shared_ptr<RLHTTPSessionManager>& manager, const std::string& url,
                   const foundation::Value& parameters, std::int64_t largestReply,
                   RLHTTPSessionManager::SuccessBlock success, RLHTTPSessionManager::FailureBlock failure) {
  // `failure` is copied rather than moved because it is also handed to the task below, for
  // transport errors.
  auto answered = [success = std::move(success), failure](const RLHTTPSessionManager::DataTaskPtr& task,
                                                          const foundation::Value& reply) {
    const auto current = task ? task->currentRequest() : std::nullopt;
    // A redirect that turned the POST into another method fails here instead of reaching
    // `success`. When there is no task or no current request, the answer goes to `success`.
    if (current && current->httpMethod() != "POST") {
      return failure(task, foundation::Error::withDescription(
                               kServicePostErrorDomain, kServicePostRedirectedWithoutBodyError,
                               "The request was redirected without its body; the service did not receive it."));
    }
    success(task, reply);
  };
  const auto task = manager->dataTaskWithHTTPMethod("POST", url, parameters, nullptr, nullptr, std::move(answered),
                                                    std::move(failure));
  // When no task is made, nothing is resumed, but the session is still invalidated below.
  if (task) {
    task->setLargestBody(largestReply);
    task->resume();
  }
  // One request per manager: its session ends once the request has, and lets the manager go.
  manager->invalidateSessionCancelingTasks(false);
}

QProgressBar* makeBusyIndicator() {
  auto* indicator = new QProgressBar();
  // A range of 0 to 0 makes the bar indeterminate.
  indicator->setRange(0, 0);
  indicator->setTextVisible(false);
  indicator->setMaximumWidth(80);
  indicator->hide();
  return indicator;
}

QLabel* makeNotSetUpNotice(const char* text) {
  auto* notice = new QLabel(QString::fromUtf8(text));
  notice->setWordWrap(true);
  // font() returns a copy, so it is made bold and set back.
  QFont font = notice->font();
  font.setBold(true);
  notice->setFont(font);
  notice->hide();
  return notice;
}

void showNoticeSheet(QWidget* window, const std::string& message, const std::string& informative,
                     std::weak_ptr<const void> owner, std::function<void()> dismissed) {
  appkit::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText(informative);
  alert.beginSheetModalForWindow(window, [owner = std::move(owner), dismissed = std::move(dismissed)](long) {
    // The sheet's answer is dropped once `owner` has expired, and an empty `dismissed` is skipped.
    if (owner.lock() && dismissed) dismissed();
  });
}

}  // namespace app
