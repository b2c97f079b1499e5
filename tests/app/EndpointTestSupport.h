#pragma once
// What the newsletter and feedback window tests share: a loopback server standing in for the
// newsletter and feedback services, and a main bundle whose information dictionary names them, in
// the test's process or, written to a file, for the real application.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"

namespace test {

// Records every POST and GET it receives (method, path, content type, body) and answers each
// with the status, body, content type and "Location" set last (200, empty, "text/plain", none at
// first), after the delay set last (none at first), and not while its answers are held.
// Thread-safe.
class EndpointServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
  };

  EndpointServer() {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      std::chrono::milliseconds delay;
      {
        std::unique_lock lock(mutex_);
        requests_.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body});
        released_.wait(lock, [&] { return !held_; });
        response.status = status_;
        response.set_content(body_, contentType_);
        if (!location_.empty()) response.set_header("Location", location_);
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
    };
    server_.routes().Post(".*", handle);
    server_.routes().Get(".*", handle);
    server_.start();
  }
  // Lets held answers go, and stops the server before the answers' fields go.
  ~EndpointServer() {
    releaseAnswers();
    server_.stop();
  }
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  void reply(int status, std::string body, std::string contentType = "text/plain", std::string location = {}) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
    location_ = std::move(location);
  }
  // How long each answer is held back, so that a test can act while a request is on its way.
  void delayAnswers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
  }
  // Holds every answer back from now until releaseAnswers(), so that a test can act, for as long
  // as it needs, while a request waits for its answer.
  void holdAnswers() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void releaseAnswers() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  // The same with "localhost" as host: another origin than url()'s.
  std::string localhostURL(const std::string& path = "/") const { return server_.localhostURL(path); }

 private:
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<Request> requests_;
  int status_ = 200;
  std::string body_;
  std::string contentType_ = "text/plain";
  std::string location_;
  std::chrono::milliseconds delay_{0};
};

// Makes the main bundle one with `info` as its information dictionary, in the same folders and
// with the same identifier (so the same user defaults) as the real one, until destroyed.
class ScopedMainBundle {
 public:
  explicit ScopedMainBundle(foundation::Dictionary info) {
    const auto real = foundation::Bundle::mainBundle();
    foundation::Bundle::setMainBundleForTesting(std::make_shared<foundation::Bundle>(
        real->bundlePath(), real->resourcePath(), std::move(info), real->executablePath(), real->bundleIdentifier()));
  }
  ~ScopedMainBundle() { foundation::Bundle::setMainBundleForTesting(nullptr); }
  ScopedMainBundle(const ScopedMainBundle&) = delete;
  ScopedMainBundle& operator=(const ScopedMainBundle&) = delete;
};

// Writes an information dictionary like the built application's with `changes` to `path`, for the
// executable to start with (QM_BUNDLE_PATH); a fatal failure when that cannot be done.
inline void writeInfo(const std::string& path, const foundation::Dictionary& changes) {
  const auto bundle = foundation::Bundle::bundleWithPath(foundation::SystemPaths::executableDirectory() + "/../app");
  ASSERT_TRUE(bundle && bundle->infoDictionary());
  foundation::Dictionary info = *bundle->infoDictionary();
  for (const auto& [key, value] : changes) info.set(key, value);
  const auto data =
      foundation::PropertyListSerialization::dataWithPropertyList(foundation::Value(info), foundation::PropertyListFormat::XML);
  ASSERT_TRUE(data);
  ASSERT_TRUE(writeFile(path, std::string(data->begin(), data->end())));
}

}  // namespace test
