#pragma once
// ShellRunner is the seam through which the AppleScript runner starts shell commands: the real
// SystemShellRunner starts /bin/sh (elevated through pkexec where administrator rights are asked
// for and the process is not root yet), and tests install a recording fake instead so that no test
// ever needs a password or touches system files.
#include <memory>
#include <optional>
#include <string>

namespace foundation {

class ShellRunner {
 public:
  struct Result {
    enum class Outcome {
      Ran,                   // the command ran; `status` is its exit status
      AuthorizationRefused,  // the user dismissed the authorization dialog; nothing ran
      // Administrator rights could not be obtained (not allowed, or refused by the elevator for
      // another reason of its own); nothing ran, and `standardError` holds the elevator's own
      // message.
      AuthorizationUnavailable,
      // The same, because no authentication agent runs in the user's session to ask for the
      // password (a desktop starts one; a bare window manager must be given one); nothing ran,
      // and `standardError` holds the elevator's own message, which may speak of a terminal
      // instead: without an agent pkexec tries one of its own there, and is given none.
      NoAuthenticationAgent,
      // Not obtained either, because the system's authorization service could not be reached at all (polkit,
      // or the system message bus it answers on, is not running or not installed); nothing ran,
      // and `standardError` holds the elevator's own message.
      AuthorizationServiceUnreachable,
      LaunchFailed,  // the command could not be started; `standardError` says why
    };
    Outcome outcome = Outcome::Ran;
    // The exit status; 128 plus the signal number when a signal ended the command.
    int status = 0;
    std::string standardOutput;
    std::string standardError;
  };

  virtual ~ShellRunner() = default;

  // Runs `command` with /bin/sh -c, with administrator rights when `privileged`, waits for it and
  // returns its outcome and output. The command reads the file at `standardInputPath` as its
  // standard input, or nothing when the path is empty. Blocks the calling thread for the whole
  // run (including any password dialog). Implementations must be safe to call from any one
  // thread at a time.
  virtual Result run(const std::string& command, bool privileged, const std::string& standardInputPath) = 0;
  // The same with nothing on standard input.
  Result run(const std::string& command, bool privileged) { return run(command, privileged, std::string()); }

  // Ends the privileged runs under way whose elevator still waits for authorization, so that no
  // password dialog outlives the caller, and waits a little for them to end. Returns true when
  // every run that was under way has ended without its command having started; false when one
  // goes on or may have run (its rights granted, or it would not end in time). Any thread, also
  // while run() blocks on another. This runner cannot end anything: it returns false.
  virtual bool endRunsAwaitingAuthorization() { return false; }
};

// The runner that starts real processes.
class SystemShellRunner : public ShellRunner {
 public:
  struct Options {
    // The elevation program; a name without "/" is looked up in PATH.
    std::string elevator = "pkexec";
    // Whether the process counts as root; unset means "ask geteuid()". Tests set it to reach the
    // elevated path while running as root.
    std::optional<bool> runningAsRoot;
    // The list of login shells the elevator checks SHELL against, one path a line.
    std::string shellsFile = "/etc/shells";
  };

  SystemShellRunner();
  explicit SystemShellRunner(Options options);

  // Unprivileged, or privileged while root: /bin/sh -c command, directly. Privileged otherwise:
  // elevator /bin/sh -c ..., which runs the command once authorization succeeded, whether or not
  // the word that it did reaches this process; an elevator exit of 126 before the command started
  // is AuthorizationRefused, of 127 AuthorizationServiceUnreachable where the elevator's message
  // is pkexec's for an authority it could not reach, NoAuthenticationAgent where it is pkexec's
  // for no agent to ask the password, else AuthorizationUnavailable, of anything else
  // LaunchFailed, as is a missing elevator. The elevator's message is given without the log lines
  // of the libraries it uses ("** (process:N): WARNING **: ..."), which only repeat its reason
  // (unless nothing else is said). A command holding a NUL byte cannot be passed to a shell and
  // is LaunchFailed. The environment is inherited, save that the elevator is given a SHELL that
  // Options::shellsFile lists, as pkexec refuses to run anything otherwise: this user's own when
  // it is listed, else /bin/sh when that is, else the first absolute path listed; none when the
  // list holds no absolute path or cannot be read; and without the locale, terminal and display
  // variables whose values pkexec would refuse as suspicious (holding "/", "%" or ".."). The
  // command runs in a session of its own, so no signal sent to this process's group or terminal
  // (Ctrl+C, a hang-up) reaches it.
  //
  // Standard input is /dev/null, or the file at `standardInputPath`, opened here, by this process
  // and with its rights, and handed to the command open: an elevated command then reads only
  // what this user could read, and nothing can swap the file under it once it runs. The file
  // must be a regular file owned by this process's user, reached without a symbolic link at its
  // path; anything else is LaunchFailed, naming it, and nothing runs.
  Result run(const std::string& command, bool privileged, const std::string& standardInputPath) override;
  using ShellRunner::run;

  // How long an elevator is given to end after SIGTERM before it gets SIGKILL, and how long
  // endRunsAwaitingAuthorization() waits in all.
  static constexpr double kEndGraceSeconds = 0.3;
  static constexpr double kEndDeadlineSeconds = 1.0;

  // Until the elevated shell says it is authorized, the elevator runs as this user (pkexec waits
  // for the password so), and a signal reaches it: its process group gets SIGTERM, then SIGKILL
  // after kEndGraceSeconds, and the call waits up to kEndDeadlineSeconds for it to end. Once
  // authorized it runs as root and is left alone, as is a command run without an elevator.
  bool endRunsAwaitingAuthorization() override;

 private:
  struct Runs;

  Options options_;
  // The runs under way, shared with the threads that run them.
  std::shared_ptr<Runs> runs_;
};

}  // namespace foundation
