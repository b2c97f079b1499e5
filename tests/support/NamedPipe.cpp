#include "tests/support/NamedPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

// How often the guard looks for a waiting reader once kLetGoAfter has passed.
constexpr std::chrono::milliseconds kLookEvery{20};

}  // namespace

NamedPipe::NamedPipe(std::string path) : path_(std::move(path)) {
  made_ = ::mkfifo(path_.c_str(), 0644) == 0;
  if (made_) thread_ = std::thread([this] { guard(); });
}

NamedPipe::~NamedPipe() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NamedPipe::readerWasHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

void NamedPipe::guard() {
  std::unique_lock lock(mutex_);
  if (stopping_.wait_for(lock, kLetGoAfter, [this] { return stop_; })) return;
  while (!stop_) {
    // Opening for writing without waiting succeeds only while a reader has the pipe open, which
    // after all this time means one waits in it.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      held_ = true;
    }
    stopping_.wait_for(lock, kLookEvery, [this] { return stop_; });
  }
}

}  // namespace test
