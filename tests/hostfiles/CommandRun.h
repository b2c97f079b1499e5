#pragma once
// A shell command started by a test as the privileged runner starts it, in a process group of its
// own, that the test can reach while it runs: its standard input is a socket the test writes to
// and may hold open (or a file), its standard error is gathered, and its children can be found and
// signalled, so that a signal lands at a chosen point of its run.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ShellRunner.h"

namespace hftest {

class CommandRun {
 public:
  // Starts `argv` (its first element a path) with the default disposition of every signal; its
  // standard input is the file at `inputPath`, or a socket when that is empty.
  explicit CommandRun(const std::vector<std::string>& argv, const std::string& inputPath = {});
  // Ends the whole group with SIGKILL if it still runs, and reaps it.
  ~CommandRun();
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

  // Whether it started; its process id, which is also its group's.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `part` to its standard input socket; what it no longer reads is dropped, without a SIGPIPE.
  void send(std::string_view part);
  void closeInput();

  // Sends `signal` to its whole group, as the system does at shutdown, or to its first process alone.
  void signalGroup(int signal) const;
  void signalShell(int signal) const;

  // Whether it has ended (it is not reaped).
  bool ended() const;

  // Waits for its end, at most `deadline` while its input is still open (then the input is closed,
  // and *inputHeldTooLong set when given), then a while more (past that, the test fails and the
  // group is killed), and returns its status (128 plus the signal's number for one that ended it)
  // and its standard error.
  foundation::ShellRunner::Result finish(std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                         bool* inputHeldTooLong = nullptr);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int errors_ = -1;
  bool reaped_ = false;
};

// The process ids of the children of `parent`, as /proc lists them.
std::vector<pid_t> childrenOf(pid_t parent);

// How many bytes the process `pid` has written so far (/proc/PID/io), or nothing once it is gone.
std::optional<std::uint64_t> bytesWritten(pid_t pid);

}  // namespace hftest
