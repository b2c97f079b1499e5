#include "platform/foundation/ShellRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace foundation {
namespace {

constexpr const char* kShell = "/bin/sh";
// Printed by the elevated shell before it runs the command, so that a 126 or 127 from the
// command itself ("not executable", "not found") is never taken for a refused authorization.
// It is printed from a subshell and its failure ignored: should this process be gone, a write to
// its pipe kills only the subshell, and whether the authorized command runs is never up to its
// standard error.
constexpr std::string_view kAuthorizedMarker = "quillmere: authorized\n";
constexpr const char* kElevatedScript =
    "(printf 'quillmere: authorized\\n' >&2); exec /bin/sh -c \"$1\"";

using Result = ShellRunner::Result;

// What the caller learns of a run as it goes: its process and the read end of its standard error
// once started, the standard error read so far, and its exit, told before the process is reaped
// (its id stays its own until then) and the pipe closed.
struct RunEvents {
  std::function<void(pid_t, int standardError)> started;
  std::function<void(const std::string& standardError)> readError;
  std::function<void()> exited;
};

Result launchFailed(std::string reason) {
  Result result;
  result.outcome = Result::Outcome::LaunchFailed;
  result.status = -1;
  result.standardError = std::move(reason);
  return result;
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Reads both pipes to their ends without letting either fill up and stall the child.
void drain(Pipe& out, Pipe& err, std::string& outText, std::string& errText, const RunEvents& events) {
  std::array<pollfd, 2> fds{{{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&outText, &errText};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        if (i == 1 && events.readError) events.readError(errText);
        continue;
      }
      fds[i].fd = -1;
      --open;
    }
  }
}

int waitForExit(pid_t pid, const RunEvents& events) {
  siginfo_t exit{};
  while (waitid(P_PID, pid, &exit, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (events.exited) events.exited();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Opens the file a command is to read on its standard input, or says why it may not: it must be
// a regular file of this process's user, and a symbolic link at its path is not followed. The
// open does not wait (a FIFO put there would otherwise hold it) and has no effect on a device.
int openStandardInput(const std::string& path, std::string& refusal) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const std::string reason = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
    refusal = "The command's input " + path + " could not be opened (" + reason + "); nothing was run.";
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    refusal = "The command's input " + path + " is not a regular file owned by this user; nothing was run.";
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Starts the program with `input` (or /dev/null when negative) as its standard input and
// `environment` as its environment, and collects its output, telling `events` as it goes. Closes
// `input` once the program has it, or could not be started.
Result spawnAndCollect(const std::vector<std::string>& arguments, bool searchPath, int input,
                       char* const* environment, const RunEvents& events) {
  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    if (input >= 0) close(input);
    return launchFailed(std::string("pipe: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);

  // A session of its own: a signal meant for this process or its terminal (Ctrl+C sends SIGINT to
  // the whole foreground process group, closing the terminal SIGHUP) never reaches the command,
  // which could otherwise be cut between two of its steps. Without a terminal, an elevator that
  // would ask for the password there fails at once instead of waiting on a terminal it may not read.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environment)
                      : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (input >= 0) close(input);
  if (rc != 0) return launchFailed(arguments[0] + ": " + std::strerror(rc));
  if (events.started) events.started(pid, err.readEnd());

  out.closeWrite();
  err.closeWrite();
  Result result;
  drain(out, err, result.standardOutput, result.standardError, events);
  result.status = waitForExit(pid, events);
  return result;
}

// Whether pkexec's message says it could not put its question to polkit at all: it got no
// authority (no system message bus to reach it on: "Error getting authority: Error initializing
// authority: Could not connect: ..."), or the bus could not hand the question on (no polkit
// service to start: "Error checking for authorization <action>:
// GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: ..."). An answer from polkit itself
// names its own errors, not the bus's.
bool saysAuthorityUnreachable(std::string_view message) {
  constexpr std::string_view kNoAuthority = "Error getting authority:";
  constexpr std::string_view kCheckFailed = "Error checking for authorization";
  constexpr std::string_view kBusError = "org.freedesktop.DBus.Error.";
  return message.find(kNoAuthority) != message.npos ||
         (message.find(kCheckFailed) != message.npos && message.find(kBusError) != message.npos);
}

// Whether pkexec's message says that no authentication agent could ask for the password. With
// none registered for the session, pkexec tries a text agent of its own on its controlling
// terminal, and it is never given one ("Error creating textual authentication agent: Error
// opening current controlling terminal for the process (`/dev/tty'): No such device or
// address"); without that attempt (--disable-internal-agent) it says so plainly.
bool saysNoAuthenticationAgent(std::string_view message) {
  constexpr std::string_view kNoTextAgent = "Error creating textual authentication agent:";
  constexpr std::string_view kNoAgent = "No authentication agent found.";
  return message.find(kNoTextAgent) != message.npos || message.find(kNoAgent) != message.npos;
}

// The message of a line that a library logged on standard error: GLib's "** (process:N):
// WARNING **: 18:05:55.734: message" and its kin ("(pkexec:N): GLib-GIO-CRITICAL **: ...",
// "** Message: ..."), without that prefix and the time; nothing for any other line.
std::optional<std::string_view> libraryLogMessage(std::string_view line) {
  const bool starred = line.starts_with("** ");
  if (starred) line.remove_prefix(3);
  bool process = false;
  if (line.starts_with('(')) {
    const std::size_t close = line.find("): ");
    if (close == line.npos) return std::nullopt;
    const std::string_view name = line.substr(1, close - 1);
    const std::size_t colon = name.rfind(':');
    if (colon == name.npos || colon + 1 == name.size() ||
        !std::all_of(name.begin() + colon + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    line.remove_prefix(close + 3);
    process = true;
  }
  if (!starred && !process) return std::nullopt;
  const std::size_t levelEnd = line.find(": ");
  if (levelEnd == line.npos) return std::nullopt;
  std::string_view level = line.substr(0, levelEnd);
  if (level.ends_with(" **")) level.remove_suffix(3);
  if (const std::size_t dash = level.rfind('-'); dash != level.npos) level.remove_prefix(dash + 1);
  constexpr std::array<std::string_view, 6> kLevels{"ERROR", "CRITICAL", "WARNING", "Message", "INFO", "DEBUG"};
  if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) return std::nullopt;
  line.remove_prefix(levelEnd + 2);
  // The time, "HH:MM:SS.mmm: ".
  constexpr std::size_t kTimeLength = 14;
  if (line.size() >= kTimeLength && line[2] == ':' && line[5] == ':' && line[8] == '.' &&
      line.substr(12, 2) == ": ") {
    line.remove_prefix(kTimeLength);
  }
  return line;
}

// The elevator's message without its libraries' log lines, which are not its reason: polkit's
// client library warns "Error enumerating actions: ..." before pkexec says why it stops. The
// blank lines they leave at either end go too. Only log lines: their messages, one a line.
std::string withoutLibraryLogLines(const std::string& message) {
  std::vector<std::string_view> kept, logged;
  std::string_view rest = message;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == rest.npos ? rest.size() : end + 1);
    if (const auto logMessage = libraryLogMessage(line)) {
      logged.push_back(*logMessage);
    } else {
      kept.push_back(line);
    }
  }
  if (logged.empty()) return message;
  const auto blank = [](std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
  };
  while (!kept.empty() && blank(kept.front())) kept.erase(kept.begin());
  while (!kept.empty() && blank(kept.back())) kept.pop_back();
  std::string text;
  for (const std::string_view line : kept.empty() ? logged : kept) text.append(line).append("\n");
  return text;
}

// Sorts out what the elevator's exit means: with the marker the command ran and its status
// stands; without it the command never started, or the marker could not be written, and then
// what happened cannot be told: it is reported as a failure, never as success.
Result interpretElevated(Result result, const std::string& elevator) {
  if (result.outcome != Result::Outcome::Ran) return result;
  if (result.standardError.starts_with(kAuthorizedMarker)) {
    result.standardError.erase(0, kAuthorizedMarker.size());
    return result;
  }
  // pkexec's own codes: 126 when the user dismissed its dialog, 127 when no rights could be had
  // at all (no agent, no polkit, not allowed), which the user must hear as such, not as a cancel;
  // a polkit that cannot be reached, and a session with no agent, are told apart, as the user
  // must start what is missing.
  const std::string said = result.standardError;
  result.standardError = withoutLibraryLogLines(said);
  if (result.status == 126) {
    result.outcome = Result::Outcome::AuthorizationRefused;
    return result;
  }
  if (result.status == 127) {
    if (saysAuthorityUnreachable(said)) {
      result.outcome = Result::Outcome::AuthorizationServiceUnreachable;
    } else if (saysNoAuthenticationAgent(said)) {
      result.outcome = Result::Outcome::NoAuthenticationAgent;
    } else {
      result.outcome = Result::Outcome::AuthorizationUnavailable;
    }
    return result;
  }
  std::string reason = result.standardError.empty()
                           ? elevator + " failed with status " + std::to_string(result.status)
                           : result.standardError;
  return launchFailed(std::move(reason));
}

// The login shells `shellsFile` lists, each line as it stands, as pkexec compares them; none when
// it cannot be read.
std::vector<std::string> listedShells(const std::string& shellsFile) {
  std::vector<std::string> shells;
  std::ifstream file(shellsFile);
  for (std::string line; std::getline(file, line);) shells.push_back(std::move(line));
  return shells;
}

// The variables pkexec passes on to the program and therefore checks first, refusing to run
// anything when one holds "/", "%" or ".." ("The value for environment variable LANG contains
// suspicious content"); XAUTHORITY, a path, may hold "/". SHELL is checked against the list of
// login shells instead.
constexpr std::array<std::string_view, 13> kElevatorCheckedVariables{
    "LANG", "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES", "LC_MONETARY",
    "LC_NUMERIC", "LC_TIME", "LC_ALL", "TERM", "COLORTERM", "DISPLAY"};
constexpr std::string_view kXAuthorityVariable = "XAUTHORITY";

// Whether pkexec would refuse `entry` ("NAME=value") as suspicious.
bool refusedByElevator(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == entry.npos) return false;
  const std::string_view name = entry.substr(0, equals), value = entry.substr(equals + 1);
  const bool checked = name == kXAuthorityVariable ||
                       std::find(kElevatorCheckedVariables.begin(), kElevatorCheckedVariables.end(), name) !=
                           kElevatorCheckedVariables.end();
  if (!checked) return false;
  return (name != kXAuthorityVariable && value.find('/') != value.npos) || value.find('%') != value.npos ||
         value.find("..") != value.npos;
}

// The environment the elevator is given: this process's, with a SHELL that `shellsFile` lists.
// pkexec refuses to run anything for a SHELL it does not list ("The value for the SHELL variable
// was not found in the /etc/shells file"), and a shell installed by hand often is not; the
// elevated command is run by /bin/sh whatever SHELL says. This user's own is kept when listed,
// else /bin/sh, else the first absolute path listed; with none, SHELL is left out, which pkexec
// accepts. A locale, terminal or display variable that pkexec would refuse is left out as well:
// the elevated command is ours and needs none of them, and each would stop every Apply.
std::vector<std::string> elevatorEnvironment(const std::string& shellsFile) {
  constexpr std::string_view kShellVariable = "SHELL=";
  std::vector<std::string> environment;
  std::optional<std::string> shell;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view variable(*entry);
    if (variable.starts_with(kShellVariable)) {
      if (!shell) shell = std::string(variable.substr(kShellVariable.size()));
    } else if (!refusedByElevator(variable)) {
      environment.emplace_back(variable);
    }
  }
  if (!shell) return environment;
  const std::vector<std::string> shells = listedShells(shellsFile);
  const auto listed = [&](std::string_view path) {
    return std::find(shells.begin(), shells.end(), path) != shells.end();
  };
  if (!listed(*shell)) {
    const auto absolute =
        std::find_if(shells.begin(), shells.end(), [](const std::string& line) { return line.starts_with('/'); });
    if (listed(kShell)) {
      shell = kShell;
    } else if (absolute != shells.end()) {
      shell = *absolute;
    } else {
      return environment;
    }
  }
  environment.push_back(std::string(kShellVariable) + *shell);
  return environment;
}

// A program's environment block over `variables`, which must outlive it.
std::vector<char*> environmentBlock(const std::vector<std::string>& variables) {
  std::vector<char*> block;
  for (const auto& variable : variables) block.push_back(const_cast<char*>(variable.c_str()));
  block.push_back(nullptr);
  return block;
}

}  // namespace

// The runs under way, for endRunsAwaitingAuthorization(). A run's process is signalled only while
// it has not exited: it is not reaped before `ended` is set, so its id cannot belong to another
// process by then.
struct SystemShellRunner::Runs {
  struct Run {
    pid_t pid = 0;            // 0 until started
    int standardError = -1;   // the read end of its standard error, open until it has ended
    bool decided = false;     // whether it is authorized is known from its standard error
    bool authorized = false;  // the command may have started: never signalled
    bool ended = false;       // exited, or never started
    bool terminated = false;  // SIGTERM sent
    bool killed = false;      // SIGKILL sent
    std::chrono::steady_clock::time_point terminatedAt;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<Run>> underWay;

  std::shared_ptr<Run> add(bool authorized) {
    auto run = std::make_shared<Run>();
    run->authorized = authorized;
    std::lock_guard lock(mutex);
    underWay.push_back(run);
    return run;
  }

  void update(const std::shared_ptr<Run>& run, const std::function<void(Run&)>& change) {
    {
      std::lock_guard lock(mutex);
      change(*run);
    }
    changed.notify_all();
  }

  void remove(const std::shared_ptr<Run>& run) {
    update(run, [](Run& r) { r.ended = true; });
    std::lock_guard lock(mutex);
    underWay.remove(run);
  }

  // Signals the run's process group; a group that may no longer be signalled runs as root by
  // now: its rights were granted. Called with the lock held.
  static void signal(Run& run, int number) {
    if (::kill(-run.pid, number) != 0 && errno == EPERM) run.authorized = true;
  }

  // Whether the run may have said it is authorized in what is still unread: the elevated shell
  // writes that before its command starts, so it must be read before the run is taken to wait.
  static bool mayHaveSaidSo(const Run& run) {
    int unread = 0;
    return !run.decided && ::ioctl(run.standardError, FIONREAD, &unread) == 0 && unread > 0;
  }

  bool endAwaitingAuthorization() {
    using Clock = std::chrono::steady_clock;
    const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kEndGraceSeconds));
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kEndDeadlineSeconds));
    std::unique_lock lock(mutex);
    const std::vector<std::shared_ptr<Run>> watched(underWay.begin(), underWay.end());
    while (true) {
      const auto now = Clock::now();
      auto wake = deadline;
      bool waiting = false;
      for (const auto& run : watched) {
        if (run->ended || run->authorized) continue;
        waiting = true;
        // Being started, or its standard error not read yet: looked at again in a moment.
        if (run->pid <= 0 || mayHaveSaidSo(*run)) {
          wake = std::min(wake, now + std::chrono::milliseconds(10));
          continue;
        }
        if (!run->terminated) {
          run->terminated = true;
          run->terminatedAt = now;
          signal(*run, SIGTERM);
        } else if (!run->killed && now >= run->terminatedAt + grace) {
          run->killed = true;
          signal(*run, SIGKILL);
        }
        if (!run->killed) wake = std::min(wake, run->terminatedAt + grace);
      }
      if (!waiting || now >= deadline) break;
      changed.wait_until(lock, wake);
    }
    return std::all_of(watched.begin(), watched.end(), [](const auto& run) { return run->ended && !run->authorized; });
  }
};

SystemShellRunner::SystemShellRunner() : SystemShellRunner(Options{}) {}

SystemShellRunner::SystemShellRunner(Options options)
    : options_(std::move(options)), runs_(std::make_shared<Runs>()) {}

bool SystemShellRunner::endRunsAwaitingAuthorization() { return runs_->endAwaitingAuthorization(); }

ShellRunner::Result SystemShellRunner::run(const std::string& command, bool privileged,
                                           const std::string& standardInputPath) {
  if (command.find('\0') != std::string::npos) {
    return launchFailed("The command holds a NUL character and cannot be passed to the shell.");
  }
  std::string refusal;
  const int input = standardInputPath.empty() ? -1 : openStandardInput(standardInputPath, refusal);
  if (!refusal.empty()) return launchFailed(std::move(refusal));
  const bool root = options_.runningAsRoot.value_or(geteuid() == 0);
  const bool elevated = privileged && !root;
  // A command started without an elevator counts as authorized from the start: it is never
  // ended from outside, as it may be half done.
  const auto run = runs_->add(!elevated);
  struct Removal {
    Runs& runs;
    const std::shared_ptr<Runs::Run>& run;
    ~Removal() { runs.remove(run); }
  } removal{*runs_, run};
  RunEvents events;
  events.started = [&](pid_t pid, int standardError) {
    runs_->update(run, [pid, standardError](Runs::Run& r) {
      r.pid = pid;
      r.standardError = standardError;
    });
  };
  events.exited = [&] { runs_->update(run, [](Runs::Run& r) { r.ended = true; }); };
  if (!elevated) return spawnAndCollect({kShell, "-c", command}, false, input, environ, events);

  bool markerDecided = false;
  events.readError = [&](const std::string& standardError) {
    if (markerDecided || (standardError.size() < kAuthorizedMarker.size() &&
                          kAuthorizedMarker.starts_with(standardError))) {
      return;
    }
    markerDecided = true;
    const bool authorized = standardError.starts_with(kAuthorizedMarker);
    runs_->update(run, [authorized](Runs::Run& r) {
      r.decided = true;
      r.authorized = authorized;
    });
  };
  const std::string& elevator = options_.elevator;
  bool searchPath = elevator.find('/') == std::string::npos;
  const std::vector<std::string> environment = elevatorEnvironment(options_.shellsFile);
  const std::vector<char*> block = environmentBlock(environment);
  Result result = spawnAndCollect({elevator, kShell, "-c", kElevatedScript, "quillmere", command}, searchPath, input,
                                  block.data(), events);
  if (result.outcome == Result::Outcome::LaunchFailed) {
    result.standardError = "Administrator rights need " + elevator + ", which could not be started (" +
                           result.standardError + ").";
  }
  return interpretElevated(std::move(result), elevator);
}

}  // namespace foundation
