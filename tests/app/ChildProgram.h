#pragma once
// A program started by a test in a child process (fork and execve), with the test's environment
// changed as asked, and ended (SIGTERM, then SIGKILL) when dropped. Header-only, for the tests
// that run the application, or this test executable again, in a process of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// A wait status as words, for failure messages.
inline std::string describeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

}  // namespace test
