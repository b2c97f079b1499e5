#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/AppleScript.h"
#include "platform/foundation/ShellQuoting.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"

namespace {

using foundation::AppleScript;
using foundation::Dictionary;
using foundation::ShellRunner;
using foundation::SystemShellRunner;
using Outcome = ShellRunner::Result::Outcome;

// Records every run and answers with a preset result.
class RecordingRunner : public ShellRunner {
 public:
  struct Call {
    std::string command;
    bool privileged;
    std::string standardInputPath;
  };
  explicit RecordingRunner(Result answer = {}) : answer_(std::move(answer)) {}
  Result run(const std::string& command, bool privileged, const std::string& standardInputPath) override {
    calls.push_back({command, privileged, standardInputPath});
    return answer_;
  }
  std::vector<Call> calls;

 private:
  Result answer_;
};

class AppleScriptTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingRunner> install(ShellRunner::Result answer = {}) {
    auto runner = std::make_shared<RecordingRunner>(std::move(answer));
    AppleScript::setRunnerForTesting(runner);
    return runner;
  }
  void TearDown() override { AppleScript::setRunnerForTesting(nullptr); }
};

foundation::Range errorRange(const Dictionary& info) {
  auto range = info.get(foundation::kAppleScriptErrorRange).objectAs<foundation::AppleScriptErrorRange>();
  return range ? range->range() : foundation::kNotFoundRange;
}

TEST_F(AppleScriptTest, AcceptedSourcesPassTheUnescapedCommandToTheRunner) {
  struct Case {
    std::string source;
    std::string command;
    bool privileged;
  } cases[] = {
      {"do shell script \"ls\" with administrator privileges", "ls", true},
      {"do shell script \"ls\"", "ls", false},
      {"DO Shell SCRIPT \"ls\" WITH Administrator PRIVILEGES", "ls", true},
      {"\n  do\tshell  script   \"a b\"   with  administrator\tprivileges \n", "a b", true},
      {"do shell script \"\"", "", false},
      {"do shell script \"echo \\\"q\\\" \\\\ end\"", "echo \"q\" \\ end", false},
      {"do shell script \"a\\nb\\tc\\rd\"", "a\nb\tc\rd", false},
      {"do shell script \"multi\nline\"", "multi\nline", false},
  };
  for (const auto& c : cases) {
    auto runner = install();
    AppleScript script(c.source);
    Dictionary info;
    EXPECT_TRUE(script.executeAndReturnError(&info).has_value()) << c.source;
    EXPECT_TRUE(info.empty()) << c.source;
    ASSERT_EQ(runner->calls.size(), 1u) << c.source;
    EXPECT_EQ(runner->calls[0].command, c.command) << c.source;
    EXPECT_EQ(runner->calls[0].privileged, c.privileged) << c.source;
  }
}

TEST_F(AppleScriptTest, OtherSourcesAreSyntaxErrorsAndRunNothing) {
  struct Case {
    std::string source;
    std::string message;
    foundation::Range range;  // UTF-16 units of the source
  } cases[] = {
      {"", "Expected \u201cdo\u201d but found end of script.", {0, 0}},
      {"display dialog \"hi\"", "Expected \u201cdo\u201d but found \u201cdisplay\u201d.", {0, 7}},
      {"do shellscript \"ls\"", "Expected \u201cshell\u201d but found \u201cshellscript\u201d.", {3, 11}},
      {"do shell script ls", "Expected a string but found \u201cls\u201d.", {16, 2}},
      {"do shell script \"ls", "Expected \u201c\"\u201d but found end of script.", {16, 3}},
      {"do shell script \"ends in \\\"", "Expected \u201c\"\u201d but found end of script.", {16, 11}},
      {"do shell script \"a\\qb\"", "Unknown escape \u201c\\q\u201d in a string.", {18, 2}},
      {"do shell script \"ls\" with administrator", "Expected \u201cprivileges\u201d but found end of script.",
       {39, 0}},
      {"do shell script \"ls\" with sudo privileges",
       "Expected \u201cadministrator\u201d but found \u201csudo\u201d.", {26, 4}},
      {"do shell script \"ls\" \"again\"", "Expected \u201cwith\u201d but found \u201c\"again\"\u201d.", {21, 7}},
      {"do shell script \"ls\"\nbeep", "Expected end of line but found \u201cbeep\u201d.", {21, 4}},
      // Ranges count UTF-16 units: the emoji before the error takes two.
      {"do shell script \"\xf0\x9f\x98\x80\" x", "Expected \u201cwith\u201d but found \u201cx\u201d.", {21, 1}},
  };
  for (const auto& c : cases) {
    auto runner = install();
    AppleScript script(c.source);
    Dictionary info;
    EXPECT_FALSE(script.executeAndReturnError(&info).has_value()) << c.source;
    EXPECT_FALSE(script.isCompiled());
    EXPECT_TRUE(runner->calls.empty()) << c.source;
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorNumber).intValue(), foundation::kAppleScriptSyntaxError);
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorMessage).stringValue(), c.message) << c.source;
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorBriefMessage).stringValue(), c.message) << c.source;
    EXPECT_EQ(errorRange(info), c.range) << c.source;
  }
}

TEST_F(AppleScriptTest, RunOutcomesBecomeResultsOrErrorInformation) {
  struct Case {
    const char* name;
    ShellRunner::Result answer;
    std::optional<std::string> result;
    long number;  // checked when there is no result
    std::string message;
  } cases[] = {
      {"output loses one line feed", {Outcome::Ran, 0, "a\n\n", "ignored"}, "a\n", 0, ""},
      {"no output", {Outcome::Ran, 0, "", ""}, "", 0, ""},
      {"failure gives stderr and status", {Outcome::Ran, 3, "partial", "cp: denied\n"}, std::nullopt, 3,
       "cp: denied"},
      {"silent failure", {Outcome::Ran, 1, "", ""}, std::nullopt, 1, "The command exited with a non-zero status."},
      {"dismissed dialog", {Outcome::AuthorizationRefused, 126, "", "dismissed"}, std::nullopt, -128,
       "User canceled."},
      {"no elevator", {Outcome::LaunchFailed, -1, "", "pkexec missing\n"}, std::nullopt, -10004, "pkexec missing"},
      {"no rights, with the elevator's reason",
       {Outcome::AuthorizationUnavailable, 127, "", "Error executing command as another user: Not authorized\n\n"},
       std::nullopt, -10004,
       "Administrator rights could not be obtained: Error executing command as another user: Not authorized"},
      {"no rights, silently", {Outcome::AuthorizationUnavailable, 127, "", ""}, std::nullopt, -10004,
       "Administrator rights could not be obtained."},
      // pkexec's words speak of a terminal it was never given; the user is told what is missing.
      {"no authentication agent",
       {Outcome::NoAuthenticationAgent, 127, "", "Error creating textual authentication agent: no /dev/tty\n"},
       std::nullopt, -10004, foundation::kNoAuthenticationAgentMessage},
      {"no authorization service",
       {Outcome::AuthorizationServiceUnreachable, 127, "", "Error getting authority: Could not connect\n"},
       std::nullopt, -10004,
       std::string("Administrator rights could not be obtained: Error getting authority: Could not connect\n\n") +
           foundation::kAuthorizationServiceUnreachableAdvice},
  };
  for (const auto& c : cases) {
    install(c.answer);
    AppleScript script("do shell script \"x\" with administrator privileges");
    Dictionary info;
    auto result = script.executeAndReturnError(&info);
    EXPECT_EQ(result, c.result) << c.name;
    if (c.result) {
      EXPECT_TRUE(info.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorNumber).intValue(), c.number) << c.name;
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorMessage).stringValue(), c.message) << c.name;
    EXPECT_EQ(info.get(foundation::kAppleScriptErrorBriefMessage).stringValue(), c.message) << c.name;
  }
}

TEST_F(AppleScriptTest, ErrorInformationIsOptional) {
  install({Outcome::Ran, 2, "", "bad"});
  EXPECT_FALSE(AppleScript("do shell script \"x\"").executeAndReturnError(nullptr).has_value());
  EXPECT_FALSE(AppleScript("nonsense").executeAndReturnError(nullptr).has_value());
}

// The real runner, as the current user, and through a stand-in elevator so that the elevated path
// runs for real without a password. None of it writes outside a temporary folder.
class SystemShellRunnerTest : public testing::Test {
 protected:
  std::string writeElevator(const std::string& body) {
    std::string path = dir.file("elevator");
    EXPECT_TRUE(test::writeFile(path, "#!/bin/sh\n" + body + "\n"));
    chmod(path.c_str(), 0755);
    return path;
  }
  SystemShellRunner elevated(std::string elevator) {
    return SystemShellRunner({std::move(elevator), /*runningAsRoot=*/false});
  }
  void TearDown() override { AppleScript::setRunnerForTesting(nullptr); }
  test::TempDir dir{"qm-shell"};
};

TEST_F(SystemShellRunnerTest, RunsTheCommandAndCollectsItsOutputAndStatus) {
  SystemShellRunner runner;
  auto result = runner.run("printf out; printf err >&2; exit 4", false);
  EXPECT_EQ(result.outcome, Outcome::Ran);
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.standardOutput, "out");
  EXPECT_EQ(result.standardError, "err");

  // More output than a pipe holds must not stall the child.
  result = runner.run("head -c 300000 /dev/zero | tr '\\0' x; head -c 200000 /dev/zero | tr '\\0' y >&2", false);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, std::string(300000, 'x'));
  EXPECT_EQ(result.standardError, std::string(200000, 'y'));

  result = runner.run("kill -TERM $$", false);
  EXPECT_EQ(result.status, 128 + 15);
}

// No signal meant for this process's group or terminal (Ctrl+C, a hang-up) may reach a command,
// elevated or not: each one leads a session of its own.
TEST_F(SystemShellRunnerTest, EachCommandLeadsASessionOfItsOwn) {
  // The shell's process id, then its session and process group, from its /proc entry.
  const std::string command = "set -- $(cat /proc/$$/stat); printf '%s %s %s' $$ $6 $5";
  struct Case {
    const char* name;
    SystemShellRunner runner;
    bool privileged;
  };
  Case cases[] = {
      {"plain", SystemShellRunner(), false},
      {"elevated", elevated(writeElevator("exec \"$@\"")), true},
      {"privileged as root", SystemShellRunner({"/nonexistent/elevator", /*runningAsRoot=*/true}), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.runner.run(command, c.privileged);
    ASSERT_EQ(result.status, 0) << result.standardError;
    long pid = 0, session = 0, group = 0;
    ASSERT_EQ(std::sscanf(result.standardOutput.c_str(), "%ld %ld %ld", &pid, &session, &group), 3)
        << result.standardOutput;
    EXPECT_EQ(session, pid);
    EXPECT_EQ(group, pid);
    EXPECT_NE(session, static_cast<long>(getsid(0)));
  }
}

TEST_F(SystemShellRunnerTest, RootRunsPrivilegedCommandsDirectly) {
  // A missing elevator shows that it was not needed.
  SystemShellRunner runner({"/nonexistent/elevator", /*runningAsRoot=*/true});
  auto result = runner.run("printf ok", true);
  EXPECT_EQ(result.outcome, Outcome::Ran);
  EXPECT_EQ(result.standardOutput, "ok");
}

TEST_F(SystemShellRunnerTest, TheElevatedCommandKeepsItsOwnStatusEvenWhenItLooksLikeARefusal) {
  auto runner = elevated(writeElevator("exec \"$@\""));
  auto result = runner.run("printf 'a b'; printf warn >&2", true);
  EXPECT_EQ(result.outcome, Outcome::Ran);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "a b");
  EXPECT_EQ(result.standardError, "warn");

  // 127 is what the shell says for a missing command; it must not read as a refusal.
  result = runner.run("no-such-command-anywhere", true);
  EXPECT_EQ(result.outcome, Outcome::Ran);
  EXPECT_EQ(result.status, 127);
  EXPECT_NE(result.standardError.find("not found"), std::string::npos) << result.standardError;
}

TEST_F(SystemShellRunnerTest, RefusalsAndMissingElevatorsAreReportedNeverSuccess) {
  const std::string kNoAuthority =
      "Error getting authority: Error initializing authority: Could not connect: No such file or directory";
  const std::string kNoPolkitService =
      "** (process:42): WARNING **: 11:03:22.963: Error enumerating actions: "
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by "
      "any .service files\nError checking for authorization org.freedesktop.policykit.exec: "
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by "
      "any .service files";
  const std::string kPolkitFailed =
      "Error checking for authorization org.freedesktop.policykit.exec: "
      "GDBus.Error:org.freedesktop.PolicyKit1.Error.Failed: Action org.freedesktop.policykit.exec is not registered";
  struct Case {
    const char* name;
    std::string elevatorBody;  // empty: no elevator at all
    Outcome outcome;
    std::string standardError;  // checked where the elevator's own words are kept
  } cases[] = {
      {"dismissed", "echo 'Request dismissed' >&2; exit 126", Outcome::AuthorizationRefused, "Request dismissed\n"},
      {"not authorized", "echo 'Not authorized' >&2; exit 127", Outcome::AuthorizationUnavailable,
       "Not authorized\n"},
      // pkexec's words without a system message bus, and with one but no polkit service on it.
      {"no authority", "echo '" + kNoAuthority + "' >&2; exit 127", Outcome::AuthorizationServiceUnreachable,
       kNoAuthority + "\n"},
      {"no polkit service", "printf '%s\\n' '" + kNoPolkitService + "' >&2; exit 127",
       Outcome::AuthorizationServiceUnreachable, kNoPolkitService.substr(kNoPolkitService.find('\n') + 1) + "\n"},
      // An error of polkit's own comes from a running service.
      {"polkit failed", "echo '" + kPolkitFailed + "' >&2; exit 127", Outcome::AuthorizationUnavailable,
       kPolkitFailed + "\n"},
      {"elevator broke", "echo 'strange failure' >&2; exit 1", Outcome::LaunchFailed, ""},
      {"elevator missing", "", Outcome::LaunchFailed, ""},
  };
  for (const auto& c : cases) {
    std::string marker = dir.file("ran");
    std::string elevator = c.elevatorBody.empty() ? dir.file("missing-elevator") : writeElevator(c.elevatorBody);
    auto result = elevated(elevator).run("touch " + foundation::shellQuoted(marker), true);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_NE(result.status, 0) << c.name;
    EXPECT_TRUE(test::readFile(marker).empty() && access(marker.c_str(), F_OK) != 0) << c.name;
    if (!c.standardError.empty()) {
      EXPECT_EQ(result.standardError, c.standardError) << c.name;
    }
  }
  auto viaPath = elevated("quillmere-no-such-elevator").run("true", true);
  EXPECT_EQ(viaPath.outcome, Outcome::LaunchFailed);
  EXPECT_NE(viaPath.standardError.find("quillmere-no-such-elevator"), std::string::npos);
}

// Each way pkexec refuses is told as what is missing, in the words the user reads, through a
// stand-in that says what Debian's pkexec says then and exits as it does: no authentication agent
// in the session (pkexec's words speak of a terminal it was never given, or say so plainly), no
// polkit (its client library's warning line is not the reason; the line after it is).
TEST_F(SystemShellRunnerTest, PkexecsRefusalsAreToldAsWhatIsMissing) {
  const std::string noPolkitService =
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by "
      "any .service files";
  const std::string notObtained = "Administrator rights could not be obtained: ";
  const std::string startPolkit = std::string("\n\n") + foundation::kAuthorizationServiceUnreachableAdvice;
  struct Case {
    const char* answer;  // what the stand-in says (StandInPkexec.sh)
    Outcome outcome;
    std::string told;  // the error message, as the alert shows it
  };
  const Case cases[] = {
      {"dismissed", Outcome::AuthorizationRefused, "User canceled."},
      {"not-authorized", Outcome::AuthorizationUnavailable,
       notObtained + "Error executing command as another user: Not authorized\n\nThis incident has been reported."},
      {"no-agent", Outcome::NoAuthenticationAgent, foundation::kNoAuthenticationAgentMessage},
      {"no-agent-said", Outcome::NoAuthenticationAgent, foundation::kNoAuthenticationAgentMessage},
      {"no-system-bus", Outcome::AuthorizationServiceUnreachable,
       notObtained +
           "Error getting authority: Error initializing authority: Could not connect: No such file or directory" +
           startPolkit},
      {"no-polkit-service", Outcome::AuthorizationServiceUnreachable,
       notObtained + "Error checking for authorization org.freedesktop.policykit.exec: " + noPolkitService +
           startPolkit},
  };
  const SystemShellRunner::Options standIn{QM_STAND_IN_PKEXEC, /*runningAsRoot=*/false};
  AppleScript::setRunnerForTesting(std::make_shared<SystemShellRunner>(standIn));
  const std::string marker = dir.file("ran");
  const std::string command = "touch " + foundation::shellQuoted(marker);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    test::ScopedEnvironment answer("QM_PKEXEC_CASE", c.answer);
    ShellRunner::Result result = SystemShellRunner(standIn).run(command, true);
    EXPECT_EQ(result.outcome, c.outcome) << result.standardError;

    AppleScript script("do shell script \"" + foundation::escapedForScriptStringLiteral(command) +
                       "\" with administrator privileges");
    Dictionary info;
    EXPECT_FALSE(script.executeAndReturnError(&info).has_value());
    const std::string told = info.get(foundation::kAppleScriptErrorMessage).stringValue();
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(told.find("WARNING"), std::string::npos);
    EXPECT_EQ(told.find("terminal"), std::string::npos);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing ran";
  }
  // The words the user reads name what starts an agent, for a desktop and a bare window manager.
  const std::string noAgent = foundation::kNoAuthenticationAgentMessage;
  for (const char* words : {"polkit authentication agent", "desktop", "window manager"}) {
    EXPECT_NE(noAgent.find(words), std::string::npos) << words;
  }
}

// pkexec refuses to run anything for a SHELL that the list of login shells does not hold, and a
// shell installed by hand often is not listed: the elevator is given the user's own when listed,
// else one that is, else none; the rest of the environment as it is. The stand-in checks SHELL
// as pkexec does, against the list the runner reads, and records the one it was given.
TEST_F(SystemShellRunnerTest, TheElevatorIsGivenAShellTheListOfLoginShellsHolds) {
  const std::string record = dir.file("shell-given");
  const std::string shells = dir.file("shells");
  const std::string ownShell = "/opt/quillmere-test/bin/fish";
  struct Case {
    const char* name;
    std::optional<std::string> listed;  // the list's text; nothing: no list there
    std::optional<std::string> shell;    // the user's SHELL; nothing: unset
    std::string given;                   // as the stand-in records it
  };
  const Case cases[] = {
      {"the user's own, listed", "/bin/sh\n" + ownShell + "\n", ownShell, "SHELL=" + ownShell},
      {"the user's own, not listed", "/bin/bash\n/bin/sh\n", ownShell, "SHELL=/bin/sh"},
      {"neither it nor /bin/sh listed", "# login shells\n/bin/bash\n/usr/bin/zsh\n", ownShell, "SHELL=/bin/bash"},
      {"a list of none", "# login shells\n", ownShell, "unset"},
      {"no list", std::nullopt, ownShell, "unset"},
      {"no SHELL", "/bin/sh\n", std::nullopt, "unset"},
  };
  test::ScopedEnvironment recordTo("QM_PKEXEC_RECORD", record);
  test::ScopedEnvironment passedOn("QM_PASSED_ON", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(shells.c_str());
    ::unlink(record.c_str());
    if (c.listed) {
      ASSERT_TRUE(test::writeFile(shells, *c.listed));
    }
    test::ScopedEnvironment listFor("QM_PKEXEC_SHELLS", shells);
    test::ScopedEnvironment shell("SHELL", c.shell);
    SystemShellRunner runner({QM_STAND_IN_PKEXEC, /*runningAsRoot=*/false, shells});
    const auto result = runner.run("printf '%s' \"$QM_PASSED_ON\"", true);
    EXPECT_EQ(result.outcome, Outcome::Ran) << result.standardError;
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "kept");
    EXPECT_EQ(test::readFile(record), c.given + "\n");
  }
  // By default the system's own list is read, as pkexec reads it.
  test::ScopedEnvironment shell("SHELL", ownShell);
  const auto result = SystemShellRunner({QM_STAND_IN_PKEXEC, /*runningAsRoot=*/false}).run("true", true);
  EXPECT_EQ(result.outcome, Outcome::Ran) << result.standardError;
  const std::string given = test::readFile(record);
  ASSERT_TRUE(given.starts_with("SHELL=/")) << given;
  const std::string systemList = "\n" + test::readFile("/etc/shells");
  EXPECT_NE(systemList.find("\n" + given.substr(6)), std::string::npos) << given;
}

// pkexec refuses to run anything when a locale, terminal or display variable it passes on holds
// "/", "%" or ".." (XAUTHORITY, a path, may hold "/"): such a variable is left out of the
// elevator's environment, and the others, suspicious or not, stay.
TEST_F(SystemShellRunnerTest, TheElevatorIsNotGivenAVariableItWouldRefuse) {
  struct Case {
    const char* name;
    const char* value;
    bool kept;
  };
  const Case cases[] = {
      {"LANG", "/usr/lib/locale/custom", false},
      {"LC_ALL", "C%", false},
      {"LANGUAGE", "de:..", false},
      {"DISPLAY", "/tmp/display:0", false},
      {"XAUTHORITY", "/run/user/1000/../x", false},
      {"XAUTHORITY", "/run/user/1000/xauth", true},
      {"TERM", "xterm-256color", true},
      {"LC_PAPER", "/usr/lib/locale/custom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    test::ScopedEnvironment variable(c.name, c.value);
    test::ScopedEnvironment shell("SHELL", std::string("/bin/sh"));
    const auto result = SystemShellRunner({QM_STAND_IN_PKEXEC, /*runningAsRoot=*/false})
                            .run(std::string("printf '%s' \"${") + c.name + "-unset}\"", true);
    EXPECT_EQ(result.outcome, Outcome::Ran) << result.standardError;
    EXPECT_EQ(result.standardOutput, c.kept ? c.value : "unset");
  }
}

// Once authorized, the command runs whether or not the word that it was can reach this process:
// the elevated shell's standard error closed, or a pipe whose reader is gone (as when the
// application has ended) must not decide it.
TEST_F(SystemShellRunnerTest, AStandardErrorThatCannotBeWrittenDoesNotStopTheAuthorizedCommand) {
  const std::string fifo = dir.file("fifo");
  struct Case {
    const char* name;
    std::string elevatorBody;
  } cases[] = {
      {"closed", "exec \"$@\" 2>&-"},
      {"no reader", "mkfifo " + foundation::shellQuoted(fifo) + "\n{ exec 4<" + foundation::shellQuoted(fifo) +
                        "; } &\nexec 3>" + foundation::shellQuoted(fifo) + "\nwait $!\nexec \"$@\" 2>&3 3>&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = dir.file(std::string("ran-") + c.name);
    elevated(writeElevator(c.elevatorBody)).run("touch " + foundation::shellQuoted(marker), true);
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    ::unlink(fifo.c_str());
  }
}

// The command reads the file it was handed as its standard input, elevated as well; anything but
// a regular file of this user's, reached without a link, is refused before anything runs, and
// without waiting on a FIFO.
TEST_F(SystemShellRunnerTest, TheCommandReadsOnlyARegularFileOfTheUsersAsItsInput) {
  const std::string text = dir.file("text");
  ASSERT_TRUE(test::writeFile(text, "the user's text\n"));
  auto runner = elevated(writeElevator("exec \"$@\""));
  auto result = runner.run("cat", true, text);
  EXPECT_EQ(result.outcome, Outcome::Ran);
  EXPECT_EQ(result.standardOutput, "the user's text\n");

  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& input : {link, fifo, dir.file("missing")}) {
    SCOPED_TRACE(input);
    const std::string marker = dir.file("ran");
    result = runner.run("touch " + foundation::shellQuoted(marker), true, input);
    EXPECT_EQ(result.outcome, Outcome::LaunchFailed);
    EXPECT_NE(result.standardError.find(input), std::string::npos) << result.standardError;
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
  }
}

// A run still waiting for authorization (pkexec waits for the password as this user, and keeps
// its signals' default actions) is ended, so that no password dialog outlives the application;
// one deaf to SIGTERM gets SIGKILL after the grace. A run whose rights were granted is left to
// finish: it is root by then, out of reach.
TEST_F(SystemShellRunnerTest, EndingRunsStopsOnlyElevatorsThatStillWaitForAuthorization) {
  const std::string pidFile = dir.file("elevator.pid"), started = dir.file("started"), ran = dir.file("ran");
  const std::string waitForever = "echo $$ > " + foundation::shellQuoted(pidFile) +
                                  "\nwhile :; do sleep 0.05; done\nexec \"$@\"";
  struct Case {
    const char* name;
    std::string elevatorBody;
    bool ended;       // what endRunsAwaitingAuthorization() answers
    bool killNeeded;  // SIGTERM alone does not end it
  };
  const Case cases[] = {
      {"waiting, default signal actions", waitForever, true, false},
      {"waiting, deaf to SIGTERM", "trap '' TERM\n" + waitForever, true, true},
      {"authorized, its command slow", "echo $$ > " + foundation::shellQuoted(pidFile) + "\nexec \"$@\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : {pidFile, started, ran}) ::unlink(file.c_str());
    auto runner = elevated(writeElevator(c.elevatorBody));
    ShellRunner::Result result;
    std::thread run([&] {
      result = runner.run(
          "touch " + foundation::shellQuoted(started) + "; sleep 0.5; touch " + foundation::shellQuoted(ran), true);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test::readFile(pidFile).empty() || (!c.ended && ::access(started.c_str(), F_OK) != 0)) {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t elevator = static_cast<pid_t>(std::atol(test::readFile(pidFile).c_str()));
    ASSERT_GT(elevator, 0);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.endRunsAwaitingAuthorization(), c.ended);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    run.join();

    if (c.ended) {
      EXPECT_EQ(result.outcome, Outcome::LaunchFailed);
      EXPECT_NE(::access(started.c_str(), F_OK), 0) << "the command never started";
      EXPECT_NE(::kill(elevator, 0), 0) << "the elevator is gone";
      EXPECT_EQ(seconds >= SystemShellRunner::kEndGraceSeconds, c.killNeeded) << seconds;
    } else {
      EXPECT_LT(seconds, SystemShellRunner::kEndGraceSeconds) << "nothing to wait for";
      EXPECT_EQ(result.outcome, Outcome::Ran);
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(::access(ran.c_str(), F_OK), 0) << "the authorized command went on to its end";
    }
  }
  // With no run under way there is nothing to end.
  EXPECT_TRUE(elevated(writeElevator("exec \"$@\"")).endRunsAwaitingAuthorization());
}

TEST_F(SystemShellRunnerTest, ACommandWithANulByteIsRefused) {
  SystemShellRunner runner;
  auto result = runner.run(std::string("true\0rm -rf /", 13), false);
  EXPECT_EQ(result.outcome, Outcome::LaunchFailed);
}

// The road the compiler takes: a path with every awkward character, quoted for the shell and
// escaped into the script, must be copied as itself and run nothing else.
TEST_F(SystemShellRunnerTest, AwkwardPathsCrossBothQuotingLayersIntact) {
  std::string folder = dir.file("it's \"quoted\" \\ $(touch injected) `touch injected2`");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::string staging = folder + "/hosts";
  std::string target = dir.file("etc-hosts");
  ASSERT_TRUE(test::writeFile(staging, "127.0.0.1 localhost\n"));
  AppleScript::setRunnerForTesting(
      std::make_shared<SystemShellRunner>(SystemShellRunner::Options{writeElevator("exec \"$@\""), false}));

  std::string command = "/bin/cp " + foundation::shellQuoted(staging) + " " + foundation::shellQuoted(target) +
                        " && printf done";
  AppleScript script("do shell script \"" + foundation::escapedForScriptStringLiteral(command) +
                     "\" with administrator privileges");
  Dictionary info;
  auto result = script.executeAndReturnError(&info);
  ASSERT_TRUE(result.has_value()) << info.get(foundation::kAppleScriptErrorMessage).stringValue();
  EXPECT_EQ(*result, "done");
  EXPECT_EQ(test::readFile(target), "127.0.0.1 localhost\n");
  EXPECT_NE(access("injected", F_OK), 0);
  EXPECT_NE(access(dir.file("injected").c_str(), F_OK), 0);
  EXPECT_NE(access("injected2", F_OK), 0);
}

TEST_F(SystemShellRunnerTest, AFailingCommandReportsItsStandardErrorThroughTheScript) {
  AppleScript script("do shell script \"/bin/cp /nonexistent/source " + dir.file("x") + "\"");
  Dictionary info;
  EXPECT_FALSE(script.executeAndReturnError(&info).has_value());
  EXPECT_EQ(info.get(foundation::kAppleScriptErrorNumber).intValue(), 1);
  EXPECT_NE(info.get(foundation::kAppleScriptErrorMessage).stringValue().find("/nonexistent/source"),
            std::string::npos);
}

}  // namespace
