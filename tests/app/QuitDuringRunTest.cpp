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

#include <chrono>
#include <cstdlib>
#include <memory>
#include <map>
#include <optional>
#include <sstream>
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
#include "tests/support/TempDir.h"

namespace {

// Where the parent tells the child its stand-in elevator is; unset outside such a run.
constexpr const char* kElevatorVariable = "QM_QUIT_TEST_ELEVATOR";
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
  bool elevatorStarted() const { return !test::readFile(dir_.file("elevator.pid")).empty(); }
  // When the command had ended (seconds since the epoch); 0 while it has not.
  double elevatorEnd() const { return std::atof(test::readFile(dir_.file("elevator.end")).c_str()); }
  std::string file(const char* name) const { return dir_.file(name); }
  bool elevatorAlive() const {
    const std::string pid = test::readFile(dir_.file("elevator.pid"));
    return !pid.empty() && ::kill(static_cast<pid_t>(std::atol(pid.c_str())), 0) == 0;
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
  std::string quoted(const char* name) const { return foundation::shellQuoted(dir_.file(name)); }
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
// once, with the log saying why; the elevated command is neither signalled nor waited for.
TEST(QuitDuringRunTest, TwoSigtermsEndARunThatNeverEndsAndLeaveTheElevatedCommandAlone) {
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
  EXPECT_EQ(test::readFile(sandbox.log()), Compiler::kAbandonedRunLogText);
  EXPECT_TRUE(sandbox.elevatorAlive());
  EXPECT_EQ(sandbox.signalsReceived(), "");
  EXPECT_EQ(test::readFile(sandbox.hosts()), "127.0.0.1 localhost\n");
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
  const std::string manager = QM_TEST_SESSION_MANAGER;
  if (std::system("unshare -n true 2>/dev/null") != 0) {
    // The stub's libICE listens on TCP on every address too; only a network namespace of its own
    // keeps that listener away from every network.
    GTEST_SKIP() << "no network namespace can be made here for the session manager";
  }
  std::string why;
  const auto display = test::XDisplay::start(&why);
  if (!display) GTEST_SKIP() << "no X display for the session: " << why;
  struct Case {
    const char* name;
    const char* interaction;
    int tenths;
    std::vector<std::string> steps;
    bool written;
  };
  const Case cases[] = {
      {"interaction allowed", "any", 20,
       {"save-yourself", "interact-request", "interact-done", "save-yourself-done", "die"}, true},
      {"no interaction", "none", -1, {"save-yourself", "save-yourself-done", "die"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox(c.tenths);
    const std::string address = sandbox.file("session-manager"), steps = sandbox.file("steps");
    // The logout begins once the run has.
    test::ChildProgram stub({"/bin/sh", "-c",
                             "exec unshare -n " + foundation::shellQuoted(manager) + " " +
                                 foundation::shellQuoted(address) + " " + foundation::shellQuoted(sandbox.file("elevator.pid")) +
                                 " " + c.interaction + " > " + foundation::shellQuoted(steps)},
                            {});
    ASSERT_TRUE(waitUntil([&] { return !test::readFile(address).empty() || !stub.running(); }, 10));
    std::string managerAddress = test::readFile(address);
    managerAddress.erase(managerAddress.find_last_not_of('\n') + 1);
    ASSERT_FALSE(managerAddress.empty()) << "the session manager did not start";

    auto application = sandbox.start({{"QT_QPA_PLATFORM", std::string("xcb")},
                                      {"DISPLAY", display->name()},
                                      {"SESSION_MANAGER", managerAddress}});
    ASSERT_TRUE(application.started());
    const auto status = application.waitFor(60);
    ASSERT_TRUE(exitedCleanly(status)) << test::describeStatus(status);
    EXPECT_TRUE(stub.waitFor(10));

    // The steps of the logout, in order, and when the client said it was done interacting.
    std::vector<std::string> seen;
    double interactionDone = 0;
    std::istringstream lines(test::readFile(steps));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      const std::string step = line.substr(space + 1);
      if (step == "registered" || step == "save-yourself-request" || step == "closed") continue;
      seen.push_back(step);
      if (step == "interact-done") interactionDone = std::atof(line.substr(0, space).c_str());
    }
    EXPECT_EQ(seen, c.steps);
    if (c.written) {
      EXPECT_GE(interactionDone, sandbox.elevatorEnd()) << "the session waited for the run";
      EXPECT_EQ(test::readFile(sandbox.hosts()),
                std::string("127.0.0.1 localhost\n\n# QUILLMERE START\n") + kHostfileLine + "\n# QUILLMERE STOP\n");
      EXPECT_EQ(test::readFile(sandbox.log()), "");
    } else {
      EXPECT_EQ(test::readFile(sandbox.hosts()), "127.0.0.1 localhost\n");
      EXPECT_EQ(test::readFile(sandbox.log()), Compiler::kAbandonedRunLogText);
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
      app::HostGroupFields::setContentsProxy(*record, kHostfileLine);
      app::HostGroupFields::setEnabled(*record, true);
      window.applyChanges();
    });
    poll->start(10);
  });
  EXPECT_EQ(application.run(), 0);
  foundation::AppleScript::setRunnerForTesting(nullptr);
}

}  // namespace
