#pragma once
// A program started by a test in a child process (fork and execve), with the test's environment
// changed as asked, and ended (SIGTERM, then SIGKILL) when dropped; and an X display of its own
// (Xvfb) for such a program. Header-only, for the tests that run the application, or this test
// executable again, in a process of its own.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test {

inline void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

class ChildProgram {
 public:
  // Starts `argv` with the current environment changed by `changes` (a null value unsets). With
  // `ownProcessGroup` the child leads a process group of its own, as a shell starts a job, so
  // that signalling the group reaches it and not the test.
  ChildProgram(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& changes,
               bool ownProcessGroup = false) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      if (!changes.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : changes) {
      if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<char*> args, env;
    for (const auto& text : argv) args.push_back(const_cast<char*>(text.c_str()));
    for (const auto& text : environment) env.push_back(const_cast<char*>(text.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);
    // Everything is prepared before the fork: the child only calls setpgid and execve.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ownProcessGroup) ::setpgid(0, 0);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    // Set from both sides, so that the group exists whichever runs first.
    if (pid_ > 0 && ownProcessGroup) ::setpgid(pid_, pid_);
  }
  ~ChildProgram() { terminate(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (!started() || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The wait status once it ended within `seconds`, else nothing.
  std::optional<int> waitFor(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running() && std::chrono::steady_clock::now() < deadline) sleepFor(0.05);
    return running() ? std::nullopt : status_;
  }
  void signal(int number) {
    if (running()) ::kill(pid_, number);
  }
  void terminate() {
    signal(SIGTERM);
    if (!waitFor(5)) {
      signal(SIGKILL);
      waitFor(5);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's path from PATH, or empty.
inline std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

// An Xvfb server on a display number that nobody else uses, ended when dropped.
class XDisplay {
 public:
  // How long the server may take to start and say which display it took, on a busy machine.
  static constexpr int kStartMilliseconds = 30000;

  // Starts the server; nothing, with *why set, when it cannot be started. The server picks a free
  // display itself and names it on a pipe (-displayfd): a number picked here could be taken by
  // another test's server at the same moment, whose display this test would then use unknowing.
  static std::unique_ptr<XDisplay> start(std::string* why) {
    const std::string xvfb = findInPath("Xvfb");
    if (xvfb.empty()) {
      *why = "Xvfb is not installed";
      return nullptr;
    }
    int named[2];
    if (::pipe(named) != 0) {
      *why = "no pipe for Xvfb's display number";
      return nullptr;
    }
    auto server = std::make_unique<ChildProgram>(
        std::vector<std::string>{xvfb, "-displayfd", std::to_string(named[1]), "-screen", "0", "1280x800x24", "-nolisten",
                                 "tcp"},
        std::map<std::string, std::optional<std::string>>{});
    ::close(named[1]);
    std::string number;
    pollfd wait{named[0], POLLIN, 0};
    char byte = 0;
    while (number.find('\n') == std::string::npos && ::poll(&wait, 1, kStartMilliseconds) == 1 &&
           ::read(named[0], &byte, 1) == 1)
      number += byte;
    ::close(named[0]);
    if (!server->running() || number.empty() || number.back() != '\n') {
      *why = "Xvfb did not start on any free display";
      return nullptr;
    }
    auto display = std::unique_ptr<XDisplay>(new XDisplay(std::stoi(number)));
    display->server_ = std::move(server);
    return display;
  }

  std::string name() const { return ":" + std::to_string(number_); }

 private:
  explicit XDisplay(int number) : number_(number) {}
  int number_;
  std::unique_ptr<ChildProgram> server_;
};

// A wait status as words, for failure messages.
inline std::string describeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

}  // namespace test
