/*
 * Starts a command with posix_spawn as the leader of its own process group. Its standard input is
 * one end of a socket pair or a file opened read-only, and its standard error is a pipe; the test
 * keeps the other ends. ended() looks at the exit without reaping, so finish() can poll it, close
 * the input, read standard error and only then reap. The destructor kills and reaps only what
 * finish() did not. childrenOf and bytesWritten read /proc for a process still running.
 */
#include "tests/hostfiles/CommandRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

// The command gets the test's own environment.
extern char** environ;

namespace hftest {

namespace {
// How long a command may take to end once its input has ended or was closed, before the test
// fails and kills it: a test never hangs on a command that cannot end.
constexpr auto kEndDeadline = std::chrono::seconds(60);
}  // namespace

CommandRun::CommandRun(const std::vector<std::string>& argv, const std::string& inputPath) {
  int input[2] = {-1, -1};
  int errors[2];
  // Every early return leaves pid_ at -1, so started() is false and finish() reports LaunchFailed.
  if (::pipe2(errors, O_CLOEXEC) != 0) return;
  if (inputPath.empty()) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return;
  } else {
    // With a file, input[0] stays -1, so input_ is -1 and send() writes nothing.
    input[1] = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input[1] < 0) return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal goes back to its default disposition and none stays blocked, so a signal the test
  // process ignores or blocks still reaches the command.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group id 0 makes the child its own group's leader, so -pid_ reaches the command and everything
  // it starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[1]);
  ::close(errors[1]);
  // The child's ends are closed in this process, so closing input_ later ends the command's input.
  input_ = input[0];
  errors_ = errors[0];
  if (spawned == 0) pid_ = pid;
}

CommandRun::~CommandRun() {
  // Once reaped, the pid is no longer this command's, so it is not signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(-pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (errors_ >= 0) ::close(errors_);
}

void CommandRun::send(std::string_view part) {
  while (input_ >= 0 && !part.empty()) {
    // MSG_NOSIGNAL turns a peer that closed its end into an error instead of a SIGPIPE; a partial
    // send loops on the rest.
    const ssize_t sent = ::send(input_, part.data(), part.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    part.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void CommandRun::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void CommandRun::signalGroup(int signal) const { ::kill(-pid_, signal); }
void CommandRun::signalShell(int signal) const { ::kill(pid_, signal); }

bool CommandRun::ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped so finish() can still take its status. With WNOHANG a child
  // still running returns 0 with si_pid left at 0, hence the zeroed info and the pid check.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

foundation::ShellRunner::Result CommandRun::finish(std::chrono::milliseconds deadline, bool* inputHeldTooLong) {
  foundation::ShellRunner::Result result;
  if (pid_ <= 0) {
    result.outcome = foundation::ShellRunner::Result::Outcome::LaunchFailed;
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Polls every 2 ms, and stops early if the input was already closed.
  while (input_ >= 0 && !ended() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (input_ >= 0 && !ended() && inputHeldTooLong) *inputHeldTooLong = true;
  closeInput();
  const auto endBy = std::chrono::steady_clock::now() + kEndDeadline;
  while (!ended() && std::chrono::steady_clock::now() < endBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!ended()) {
    ADD_FAILURE() << "the command did not end within " << kEndDeadline.count()
                  << " s of its input's end; it was killed";
    ::kill(-pid_, SIGKILL);
    ::kill(-pid_, SIGCONT);
  }
  char buffer[4096];
  // The loop ends at end of file, which comes once every writer of the pipe has closed it.
  for (ssize_t got; (got = ::read(errors_, buffer, sizeof buffer)) > 0;) result.standardError.append(buffer, got);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  // For example, a command killed by SIGKILL (9) gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  // The kernel lists each thread's children; a shell has one thread.
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> found;
  for (pid_t child = 0; children >> child;) found.push_back(child);
  return found;
}

std::optional<std::uint64_t> bytesWritten(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    // "wchar: " is 7 characters; rfind at position 0 tests for that prefix.
    if (line.rfind("wchar: ", 0) == 0) return std::stoull(line.substr(7));
  }
  return std::nullopt;
}

}  // namespace hftest
