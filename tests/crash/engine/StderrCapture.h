#pragma once
// Captures what is written to file descriptor 2 while it lives, where the crash-path diagnostic
// lines go. The engine writes them only at its debug level, so a capture raises the level to it
// for its lifetime unless told to keep the level as it is.
#include <string>

#include "crash/engine/CrashAsync.h"
#include "tests/support/StandardErrorCapture.h"

namespace test {

class StderrCapture {
 public:
  enum class Level { Debug, Unchanged };
  explicit StderrCapture(Level level = Level::Debug) : savedLevel_(crash_async_log_get_level()) {
    if (level == Level::Debug) crash_async_log_set_level(CRASH_ASYNC_LOG_DEBUG);
  }
  ~StderrCapture() { crash_async_log_set_level(savedLevel_); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far; ends the capture.
  std::string text() {
    crash_async_log_set_level(savedLevel_);
    return capture_.text();
  }

 private:
  crash_async_log_level savedLevel_;
  StandardErrorCapture capture_;
};

}  // namespace test
