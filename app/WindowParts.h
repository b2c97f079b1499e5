#pragma once
// Small pieces that the windows posting to a web service share: where the service is, the post
// itself, a busy indicator, the line saying that no service is set up, and the notice sheet that
// tells how a request ended.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/callbacks/RLHTTPSessionManager.h"

class QLabel;
class QProgressBar;
class QWidget;

namespace app {

// The address under the information key `key` of the main bundle, trimmed of blanks; "" when
// the key is missing, not text or blank, which means that no service is configured.
std::string configuredEndpoint(const char* key);

// The error a service post fails with when a redirect turned it into a request without its body
// (a POST made a GET): whatever that request was answered, the service never had the body.
inline constexpr const char* kServicePostErrorDomain = "org.quillmere.ServicePost";
inline constexpr long kServicePostRedirectedWithoutBodyError = 1;

// Posts `parameters` to `url` through `manager`, with its serializers, and lets the manager go
// once the request has ended. Exactly one of `success` and `failure` runs, on the main queue.
// Only an answer to the post itself can succeed: an answer to a request that a redirect stripped
// of the body fails with kServicePostRedirectedWithoutBodyError, and one longer than `largestReply`
// bytes is not read on and fails with URLErrorDataLengthExceedsMaximum.
void postToService(const std::shared_ptr<RLHTTPSessionManager>& manager, const std::string& url,
                   const foundation::Value& parameters, std::int64_t largestReply,
                   RLHTTPSessionManager::SuccessBlock success, RLHTTPSessionManager::FailureBlock failure);

// A busy indicator (no known end), hidden until shown. The caller's layout takes ownership.
QProgressBar* makeBusyIndicator();

// A line telling that the window's service is not set up, hidden until shown. The caller's
// layout takes ownership.
QLabel* makeNotSetUpNotice(const char* text);

// Shows an alert with `message`, `informative` and the single button "OK" as a sheet on `window`;
// `dismissed` runs once it has been answered, unless `owner` has expired by then.
void showNoticeSheet(QWidget* window, const std::string& message, const std::string& informative,
                     std::weak_ptr<const void> owner, std::function<void()> dismissed = {});

}  // namespace app
