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
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/MainWindowController.h"
#include "hostfiles/Compiler.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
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
  // `tenths` tenths of a second (a negative count: for ever), then runs the command.
  explicit Sandbox(int tenths) {
    test::writeFile(hosts(), "127.0.0.1 localhost\n");
    const std::string count = tenths < 0 ? std::string("1000000000") : std::to_string(tenths);
    test::writeFile(elevator(), "#!/bin/sh\necho $$ > " + quoted("elevator.pid") +
                                    "\nfor s in TERM INT HUP; do trap \"echo $s >> " + quoted("signals") +
                                    "\" $s; done\ni=0\nwhile [ $i -lt " + count +
                                    " ]; do sleep 0.1; i=$((i + 1)); done\nexec \"$@\"\n");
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
  bool elevatorAlive() const {
    const std::string pid = test::readFile(dir_.file("elevator.pid"));
    return !pid.empty() && ::kill(static_cast<pid_t>(std::atol(pid.c_str())), 0) == 0;
  }

  test::ChildProgram start() const {
    return test::ChildProgram({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=QuitDuringRunChild.DISABLED_AppliesAndRunsUntilItEnds"},
                              {{"QT_QPA_PLATFORM", std::string("offscreen")},
                               {kElevatorVariable, elevator()},
                               {"QM_HOSTS_PATH", hosts()},
                               {"QM_LOG_PATH", log()},
                               {"QM_FLUSH_COMMAND", std::string("true")},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}},
                              /*ownProcessGroup=*/true);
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

// --- the application run, started by the tests above ----------------------------------------------

TEST(QuitDuringRunChild, DISABLED_AppliesAndRunsUntilItEnds) {
  const char* elevator = std::getenv(kElevatorVariable);
  if (!elevator) GTEST_SKIP() << "started by QuitDuringRunTest";
  test::qtApplication();
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  foundation::SystemShellRunner::Options options;
  options.elevator = elevator;
  options.runningAsRoot = false;
  foundation::AppleScript::setRunnerForTesting(std::make_shared<foundation::SystemShellRunner>(options));
  static int argc = 1;
  static char name[] = "quillmere";
  static char* argv[] = {name, nullptr};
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
