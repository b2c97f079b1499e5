// A quit during an Apply, in a process of its own as the user runs it: the application object,
// its signal handlers and the real shell runner, with a stand-in elevator that takes as long as
// the case needs (or never ends) and writes down every signal it gets. The application runs in a
// child re-run of this executable (the QuitDuringRunChild test, disabled so that only its parent
// starts it), leading its own process group as a shell job does, so that the parent can send
// the group what the terminal's Ctrl+C sends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/MainWindowController.h"
#include "hostfiles/Compiler.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/ChildProgram.h"
#include "tests/app/TestSessionManager.h"
#include "tests/support/TempDir.h"

namespace {

// Where the parent tells the child its stand-in elevator is; unset outside such a run.
constexpr const char* kElevatorVariable = "QM_QUIT_TEST_ELEVATOR";
// The line the child applies, when not kHostfileLine.
constexpr const char* kLineVariable = "QM_QUIT_TEST_LINE";
constexpr const char* kHostfileLine = "10.9.8.7 quit.example";
// How soon a second request must end the application while the run never ends.
constexpr double kSecondRequestDeadlineSeconds = 2.0;

// The files of one run: the hosts file, the log, and what the stand-in elevator writes down.
class Sandbox {
 public:
  // An elevator that notes its process id, writes down each termination signal it gets, waits
  // `tenths` tenths of a second (a negative count: for ever), then runs the command and notes
  // when it has ended.
  explicit Sandbox(int tenths) {
    test::writeFile(hosts(), "127.0.0.1 localhost\n");
    const std::string count = tenths < 0 ? std::string("1000000000") : std::to_string(tenths);
    test::writeFile(elevator(), "#!/bin/sh\necho $$ > " + quoted("elevator.pid") +
                                    "\nfor s in TERM INT HUP; do trap \"echo $s >> " + quoted("signals") +
                                    "\" $s; done\ni=0\nwhile [ $i -lt " + count +
                                    " ]; do sleep 0.1; i=$((i + 1)); done\n\"$@\"; status=$?\ndate +%s.%N > " + quoted("elevator.end") +
                                    "\nexit $status\n");
    ::chmod(elevator().c_str(), 0755);
  }
  ~Sandbox() {
    // A run that never ends is the test's to end, once it has looked.
    const std::string pid = test::readFile(dir_.file("elevator.pid"));
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::atol(pid.c_str())), SIGKILL);
  }

  std::string hosts() const { return dir_.file("hosts"); }
  std::string log() const { return dir_.file("quillmere.log"); }
  std::string elevator() const { return dir_.file("elevator"); }
  std::string signalsReceived() const { return test::readFile(dir_.file("signals")); }
  // Replaces the stand-in elevator with a script of this body.
  void writeElevator(const std::string& body) const {
    test::writeFile(elevator(), "#!/bin/sh\n" + body + "\n");
    ::chmod(elevator().c_str(), 0755);
  }
  std::string quoted(const char* name) const { return foundation::shellQuoted(dir_.file(name)); }
  bool elevatorStarted() const { return !test::readFile(dir_.file("elevator.pid")).empty(); }
  // When the command had ended (seconds since the epoch); 0 while it has not.
  double elevatorEnd() const { return std::atof(test::readFile(dir_.file("elevator.end")).c_str()); }
  std::string file(const char* name) const { return dir_.file(name); }
  // Whether the elevator runs still: a process that has ended but is not reaped yet does not.
  bool elevatorAlive() const {
    const std::string pid = test::readFile(dir_.file("elevator.pid"));
    if (pid.empty()) return false;
    const std::string stat = test::readFile("/proc/" + std::to_string(std::atol(pid.c_str())) + "/stat");
    const std::size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
  }

  // The application, offscreen unless `changes` say otherwise.
  test::ChildProgram start(std::map<std::string, std::optional<std::string>> changes = {}) const {
    changes.insert({{"QT_QPA_PLATFORM", std::string("offscreen")},
                    {kElevatorVariable, elevator()},
                    {"QM_HOSTS_PATH", hosts()},
                    {"QM_LOG_PATH", log()},
                    {"QM_FLUSH_COMMAND", std::string("true")},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}});
    return test::ChildProgram({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=QuitDuringRunChild.DISABLED_AppliesAndRunsUntilItEnds"},
                              changes, /*ownProcessGroup=*/true);
  }

 private:
  test::TempDir dir_{"qm-quit"};
};

bool waitUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    test::sleepFor(0.02);
  }
  return true;
}

bool exitedCleanly(const std::optional<int>& status) { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0; }

// A run that never ends can be left: the first SIGTERM waits, the second ends the application at
// once, with the log saying why. The elevator still waits for authorization, so it is ended with
// the application, and no password dialog is left behind: this one takes SIGTERM as a request of
// its own (it writes it down and goes on waiting), and so gets SIGKILL a moment later.
TEST(QuitDuringRunTest, TwoSigtermsEndARunThatNeverEndsAndTheElevatorThatWaitsForAuthorization) {
  Sandbox sandbox(-1);
  auto application = sandbox.start();
  ASSERT_TRUE(application.started());
  ASSERT_TRUE(waitUntil([&] { return sandbox.elevatorStarted() || !application.running(); }, 60))
      << "no run started: " << test::describeStatus(application.waitFor(0));

  application.signal(SIGTERM);
  EXPECT_FALSE(application.waitFor(1.0)) << "the first request waits for the run";
  const auto second = std::chrono::steady_clock::now();
  application.signal(SIGTERM);
  const auto status = application.waitFor(30);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
  ASSERT_TRUE(exitedCleanly(status)) << test::describeStatus(status);
  EXPECT_LT(seconds, kSecondRequestDeadlineSeconds);
  EXPECT_EQ(test::readFile(sandbox.log()), Compiler::kEndedRunLogText);
  EXPECT_TRUE(waitUntil([&] { return !sandbox.elevatorAlive(); }, 5));
  EXPECT_EQ(sandbox.signalsReceived(), "TERM\n");
  EXPECT_EQ(test::readFile(sandbox.hosts()), "127.0.0.1 localhost\n");
}

// A run left behind never writes over a newer Apply. Line A is applied in a run that takes 12 s;
// two SIGTERMs end the application; a relaunch applies line B in a run of 1 s. 15 s after the
// first run began, the hosts file holds B: the first run was ended while it still waited for the
// password (the stand-in keeps its signals' default actions, as pkexec does then) or, had its
// rights been granted and its command been slow, found the hosts file changed and wrote nothing.
TEST(QuitDuringRunTest, ARunLeftBehindNeverWritesOverANewerApply) {
  constexpr const char* kLineA = "10.1.1.1 a.example";
  constexpr const char* kLineB = "10.2.2.2 b.example";
  constexpr double kFirstRunSeconds = 12, kCheckedAfterSeconds = 15;
  const std::string firstRunTenths = std::to_string(static_cast<int>(kFirstRunSeconds * 10));
  struct Case {
    const char* name;
    // The stand-in's first run, after it wrote down its process id; for the slow command, it
    // writes the command's exit status to "first.status".
    std::function<std::string(const Sandbox&)> firstRun;
    bool slowCommand;
    const char* logText;  // the log once the application ended
  };
  const Case cases[] = {
      {"the password not given yet",
       [&](const Sandbox&) {
         return "i=0; while [ $i -lt " + firstRunTenths + " ]; do sleep 0.1; i=$((i + 1)); done; exec \"$@\"";
       },
       false, Compiler::kEndedRunLogText},
      // Authorized at once, as root out of reach of any signal; its command starts late.
      {"the password given, the command slow",
       [&](const Sandbox& sandbox) {
         return "exec \"$1\" \"$2\" \"$3\" \"$4\" \"sleep " + std::to_string(static_cast<int>(kFirstRunSeconds)) +
                "; ( $5 ) 2>/dev/null; echo \\$? > " + sandbox.quoted("first.status") + "\"";
       },
       true, Compiler::kAbandonedRunLogText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(0);
    sandbox.writeElevator("n=$(cat " + sandbox.quoted("runs") + " 2>/dev/null || echo 0)\necho $((n + 1)) > " +
                          sandbox.quoted("runs") + "\nif [ \"$n\" = 0 ]; then\n  echo $$ > " +
                          sandbox.quoted("elevator.pid") + "\n  " + c.firstRun(sandbox) + "\nfi\nsleep 1\nexec \"$@\"");

    auto first = sandbox.start({{kLineVariable, std::string(kLineA)}});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(waitUntil([&] { return sandbox.elevatorStarted() || !first.running(); }, 60))
        << "no run started: " << test::describeStatus(first.waitFor(0));
    const auto began = std::chrono::steady_clock::now();
    first.signal(SIGTERM);
    EXPECT_FALSE(first.waitFor(1.0)) << "the first request waits for the run";
    first.signal(SIGTERM);
    const auto firstStatus = first.waitFor(30);
    ASSERT_TRUE(exitedCleanly(firstStatus)) << test::describeStatus(firstStatus);
    EXPECT_EQ(test::readFile(sandbox.log()), c.logText);

    auto second = sandbox.start({{kLineVariable, std::string(kLineB)}});
    ASSERT_TRUE(second.started());
    const std::string withB =
        std::string("127.0.0.1 localhost\n\n# QUILLMERE START\n") + kLineB + "\n# QUILLMERE STOP\n";
    EXPECT_TRUE(waitUntil([&] { return test::readFile(sandbox.hosts()) == withB || !second.running(); }, 60));
    second.signal(SIGTERM);
    const auto secondStatus = second.waitFor(30);
    ASSERT_TRUE(exitedCleanly(secondStatus)) << test::describeStatus(secondStatus);
    EXPECT_EQ(test::readFile(sandbox.log()), "");

    const double left =
        kCheckedAfterSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_GT(left, 1) << "the relaunch came too late to show anything";
    test::sleepFor(left);
    EXPECT_EQ(test::readFile(sandbox.hosts()), withB);
    EXPECT_FALSE(sandbox.elevatorAlive());
    if (c.slowCommand) {
      EXPECT_EQ(test::readFile(sandbox.file("first.status")),
                std::to_string(Compiler::kHostsFileChangedExitStatus) + "\n");
    }
  }
}

// Ctrl+C in the terminal sends SIGINT to the application's whole process group: the elevated
// command, in a session of its own, never gets it; the application takes it as a quit, which
// waits for the run and the hosts file it writes.
TEST(QuitDuringRunTest, CtrlCReachesOnlyTheApplicationWhichQuitsOnceTheRunHasWrittenTheHostsFile) {
  Sandbox sandbox(20);
  auto application = sandbox.start();
  ASSERT_TRUE(application.started());
  ASSERT_TRUE(waitUntil([&] { return sandbox.elevatorStarted() || !application.running(); }, 60))
      << "no run started: " << test::describeStatus(application.waitFor(0));

  ASSERT_EQ(::kill(-application.pid(), SIGINT), 0);
  const auto status = application.waitFor(60);
  ASSERT_TRUE(exitedCleanly(status)) << test::describeStatus(status);
  EXPECT_EQ(sandbox.signalsReceived(), "");
  EXPECT_EQ(test::readFile(sandbox.hosts()),
            std::string("127.0.0.1 localhost\n\n# QUILLMERE START\n") + kHostfileLine + "\n# QUILLMERE STOP\n");
  EXPECT_EQ(test::readFile(sandbox.log()), "");
}

// The session's end during a run postpones the logout rather than cancelling it: the application
// asks the session manager to let it interact, which holds the session, and says it is done,
// without cancelling, once the run has written the hosts file. A session manager that lets no
// client interact will not wait: the application ends at once, as on a second request.
TEST(QuitDuringRunTest, TheSessionsEndWaitsForTheRunWhereTheSessionManagerAllowsItAndEndsItOtherwise) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  std::string why;
  const auto display = test::XDisplay::start(&why);
  if (!display) GTEST_SKIP() << "no X display for the session: " << why;
  struct Case {
    const char* name;
    const char* interaction;
    int tenths;
    // What the application says, after the manager's "save-yourself".
    std::vector<std::string> steps;
    bool written;
  };
  const Case cases[] = {
      {"interaction allowed", "any", 20, {"save-yourself", "interact-request", "interact-done", "save-yourself-done"}, true},
      {"no interaction", "none", -1, {"save-yourself", "save-yourself-done"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(c.tenths);
    // The logout begins once the run has.
    test::TestSessionManager manager(sandbox.file("elevator.pid"), c.interaction);
    ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";

    auto application = sandbox.start({{"QT_QPA_PLATFORM", std::string("xcb")},
                                      {"DISPLAY", display->name()},
                                      {"SESSION_MANAGER", manager.address()}});
    ASSERT_TRUE(application.started());
    const auto status = application.waitFor(60);
    ASSERT_TRUE(exitedCleanly(status)) << test::describeStatus(status);
    // The manager ends, and with success, once it has seen the application go.
    const auto managerStatus = manager.waitFor(30);
    EXPECT_TRUE(exitedCleanly(managerStatus)) << test::describeStatus(managerStatus);

    // The steps of the logout, in order. Once it has said it is done, the application that ends
    // itself may be gone before the manager's Die reaches it, or still there: either is right.
    const std::vector<std::string> ignored = {"registered", "save-yourself-request", "die", "die unsent", "io-error", "closed"};
    std::vector<std::string> seen;
    for (const std::string& step : manager.steps()) {
      if (std::find(ignored.begin(), ignored.end(), step) == ignored.end()) seen.push_back(step);
    }
    EXPECT_EQ(seen, c.steps);
    if (c.written) {
      EXPECT_GE(manager.timeOf("interact-done"), sandbox.elevatorEnd()) << "the session waited for the run";
      EXPECT_EQ(test::readFile(sandbox.hosts()),
                std::string("127.0.0.1 localhost\n\n# QUILLMERE START\n") + kHostfileLine + "\n# QUILLMERE STOP\n");
      EXPECT_EQ(test::readFile(sandbox.log()), "");
    } else {
      // The run still waited for authorization: it ended with the application.
      EXPECT_EQ(test::readFile(sandbox.hosts()), "127.0.0.1 localhost\n");
      EXPECT_EQ(test::readFile(sandbox.log()), Compiler::kEndedRunLogText);
      EXPECT_TRUE(waitUntil([&] { return !sandbox.elevatorAlive(); }, 5));
    }
  }
}

// --- the application run, started by the tests above ----------------------------------------------

TEST(QuitDuringRunChild, DISABLED_AppliesAndRunsUntilItEnds) {
  const char* elevator = std::getenv(kElevatorVariable);
  if (!elevator) GTEST_SKIP() << "started by QuitDuringRunTest";
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  foundation::SystemShellRunner::Options options;
  options.elevator = elevator;
  options.runningAsRoot = false;
  foundation::AppleScript::setRunnerForTesting(std::make_shared<foundation::SystemShellRunner>(options));
  static int argc = 1;
  static char name[] = "quillmere";
  static char* argv[] = {name, nullptr};
  // Makes the Qt application, on the platform the parent chose.
  appkit::Application application(argc, argv);
  auto delegate = std::make_shared<app::AppDelegate>();
  application.setDelegate(delegate);

  // Once launched: one enabled hostfile, then Apply.
  QTimer::singleShot(0, [&] {
    app::MainWindowController& window = delegate->mainWindowController();
    window.addHosts();
    auto* poll = new QTimer(window.window());
    QObject::connect(poll, &QTimer::timeout, poll, [&window, poll] {
      const auto record = window.selectedHostGroup();
      if (!record || app::HostGroupFields::isEtcHostsPreview(*record)) return;
      poll->stop();
      const char* line = std::getenv(kLineVariable);
      app::HostGroupFields::setContentsProxy(*record, line ? line : kHostfileLine);
      app::HostGroupFields::setEnabled(*record, true);
      window.applyChanges();
    });
    poll->start(10);
  });
  EXPECT_EQ(application.run(), 0);
  foundation::AppleScript::setRunnerForTesting(nullptr);
}

}  // namespace
