#pragma once
// A named pipe made at a path for a test, with no writer: a reader that opens it waits until one
// comes. So that a test of code that must never wait there fails rather than hangs, a guard
// thread lets such a reader go after kLetGoAfter (a writer opens the pipe and closes it, and the
// reader reads an empty file), and readerWasHeld() then tells the test so.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace test {

class NamedPipe {
 public:
  // How long a reader may wait in the pipe before the guard lets it go.
  static constexpr std::chrono::seconds kLetGoAfter{5};

  // Makes the pipe at `path` (made() says whether that worked) and starts the guard.
  explicit NamedPipe(std::string path);
  // Stops the guard; the pipe stays where it is.
  ~NamedPipe();
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  bool made() const { return made_; }
  // Whether a reader waited in the pipe until the guard let it go.
  bool readerWasHeld() const;

 private:
  void guard();

  const std::string path_;
  bool made_ = false;
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  bool held_ = false;
  std::thread thread_;
};

}  // namespace test
