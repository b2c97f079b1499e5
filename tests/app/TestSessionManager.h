#pragma once
// The tests' session manager (qm_test_session_manager) run in a network namespace of its own, with
// the steps it printed read back. Header-only, for the tests of the session's end.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/ShellQuoting.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace test {

class TestSessionManager {
 public:
  // How long the manager may take to listen once started.
  static constexpr double kStartSeconds = 30;

  // Whether a network namespace can be made here: libICE listens on TCP on every address too, and
  // only a namespace of its own keeps that listener away from every network.
  static bool canRun() { return std::system("unshare -n true 2>/dev/null") == 0; }

  // Starts the manager, which ends the session once `trigger` exists, allowing the interaction
  // `style` ("any" or "none"); address() is empty when it did not start listening.
  TestSessionManager(const std::string& trigger, const char* style) {
    process_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec unshare -n " + foundation::shellQuoted(QM_TEST_SESSION_MANAGER) + " " +
                                     foundation::shellQuoted(dir_.file("address")) + " " +
                                     foundation::shellQuoted(trigger) + " " + style + " > " +
                                     foundation::shellQuoted(dir_.file("steps"))},
        std::map<std::string, std::optional<std::string>>{});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kStartSeconds);
    while (readFile(dir_.file("address")).empty() && process_->running() && std::chrono::steady_clock::now() < deadline) {
      sleepFor(0.02);
    }
    address_ = readFile(dir_.file("address"));
    address_.erase(address_.find_last_not_of('\n') + 1);
  }

  // The value for a client's SESSION_MANAGER variable.
  const std::string& address() const { return address_; }
  // The manager's wait status once it ended within `seconds`.
  std::optional<int> waitFor(double seconds) { return process_->waitFor(seconds); }
  // The steps printed so far, without their times.
  std::vector<std::string> steps() const {
    std::vector<std::string> seen;
    std::istringstream lines(readFile(dir_.file("steps")));
    for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(' ') + 1));
    return seen;
  }
  // The time (seconds since the epoch) the manager printed with `step`; 0 when it did not.
  double timeOf(const std::string& step) const {
    std::istringstream lines(readFile(dir_.file("steps")));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (line.substr(space + 1) == step) return std::atof(line.substr(0, space).c_str());
    }
    return 0;
  }

 private:
  TempDir dir_{"qm-session"};
  std::unique_ptr<ChildProgram> process_;
  std::string address_;
};

}  // namespace test
