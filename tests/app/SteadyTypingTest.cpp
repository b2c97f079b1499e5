// Steady typing, then the process killed: what was typed more than a few seconds before the kill is
// in the store. The application runs in a child re-run of this executable (the SteadyTypingChild
// test, disabled so that only its parent starts it), typing lines into a new hostfile by keys
// from the window system at a steady pace that never pauses long enough for a save, and noting
// when each line was done; the parent kills it with SIGKILL a second after the last line and reads
// the store file as another program would.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/DefaultContextSaver.h"
#include "app/HostGroupFields.h"
#include "app/MainWindowController.h"
#include "app/QMTextView.h"
#include "platform/appkit/Application.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

// Where the parent asks the child to keep its folders and notes; unset outside such a run.
constexpr const char* kFolderVariable = "QM_STEADY_TYPING_FOLDER";
constexpr int kLines = 15;
// A key every 45 ms and a line of about twenty keys: a line every 0.9 s, with no pause between
// keys that the editor or the saver would wait for.
constexpr int kKeyMilliseconds = 45;
// The longest a line may take to reach the store once typed: the editor's longest wait, the
// saver's, and room for a loaded machine.
constexpr double kReachesTheStoreSeconds =
    (app::MainWindowController::kEditCommitLongestWaitMilliseconds + app::DefaultContextSaver::kLongestWaitMilliseconds) /
        1000.0 +
    3.0;

std::string lineText(int line) { return "10.0.8." + std::to_string(line) + " line" + std::to_string(line) + ".test"; }

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The contents of every hostfile in the store file under `folder`, read as another program reads it.
std::string storedContents(const std::string& folder) {
  std::string store;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == app::AppDelegate::kStoreName) store = entry.path().string();
  }
  if (store.empty()) return "(no store)";
  foundation::Error error;
  auto connection = coredata::SQLiteConnection::open(store, true, &error);
  auto statement = connection ? connection->prepare("SELECT contents FROM \"E_HostGroup\"", &error) : nullptr;
  if (!statement) return "(unreadable: " + error.description() + ")";
  std::string all;
  bool failed = false;
  while (statement->step(&error, &failed)) all += statement->isNull(0) ? "" : statement->textColumn(0);
  return all;
}

TEST(SteadyTypingTest, WhatWasTypedSecondsBeforeAKillIsInTheStore) {
  test::TempDir folder("qm-steady");
  test::ChildProgram child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=SteadyTypingChild.DISABLED_TypesLinesSteadily"},
                           {{"QT_QPA_PLATFORM", std::string("offscreen")},
                            {kFolderVariable, folder.path()},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.file("no-bus")}});
  ASSERT_TRUE(child.started());
  const std::string notes = folder.file("lines");
  const auto linesDone = [&] {
    std::ifstream in(notes);
    std::map<int, double> done;
    int line = 0;
    double at = 0;
    while (in >> line >> at) done[line] = at;
    return done;
  };
  const double deadline = monotonicSeconds() + 90;
  while (linesDone().size() < kLines && child.running() && monotonicSeconds() < deadline) test::sleepFor(0.05);
  ASSERT_EQ(linesDone().size(), static_cast<std::size_t>(kLines)) << test::describeStatus(child.waitFor(0));
  test::sleepFor(1.0);
  const double killedAt = monotonicSeconds();
  child.signal(SIGKILL);
  const auto status = child.waitFor(10);
  ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << test::describeStatus(status);

  const std::string stored = storedContents(folder.path());
  int kept = 0;
  for (const auto& [line, at] : linesDone()) {
    const bool inStore = stored.find(lineText(line) + "\n") != std::string::npos;
    kept += inStore;
    if (killedAt - at > kReachesTheStoreSeconds) {
      EXPECT_TRUE(inStore) << "line " << line << ", typed " << killedAt - at << " s before the kill";
    }
  }
  // What reached the store is what was typed, from its start (a save may take a line half typed):
  // a kill takes only the end.
  std::string typed;
  for (int line = 0; line < kLines; ++line) typed += lineText(line) + "\n";
  EXPECT_EQ(typed.substr(0, stored.size()), stored);
  std::cout << kept << " of " << kLines << " lines in the store after the kill" << std::endl;
}

// --- the application run, started by the test above -----------------------------------------------

TEST(SteadyTypingChild, DISABLED_TypesLinesSteadily) {
  const char* folder = std::getenv(kFolderVariable);
  if (!folder) GTEST_SKIP() << "started by SteadyTypingTest";
  ::setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  static int argc = 1;
  static char name[] = "quillmere";
  static char* argv[] = {name, nullptr};
  appkit::Application application(argc, argv);
  auto delegate = std::make_shared<app::AppDelegate>();
  application.setDelegate(delegate);

  std::string keys;
  for (int line = 0; line < kLines; ++line) keys += lineText(line) + "\n";
  std::size_t next = 0;
  int line = 0;
  std::ofstream notes(std::string(folder) + "/lines");
  QTimer::singleShot(0, [&] {
    app::MainWindowController& window = delegate->mainWindowController();
    window.addHosts();
    ASSERT_TRUE(test::pumpUntil([&] {
      const auto record = window.selectedHostGroup();
      return record && !app::HostGroupFields::isEtcHostsPreview(*record);
    }));
    QWidget* main = window.window();
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    QTest::mouseClick(window.codeView()->viewport(), Qt::LeftButton);
    auto* typist = new QTimer(main);
    QObject::connect(typist, &QTimer::timeout, typist, [&, typist, main] {
      if (next == keys.size()) {
        typist->stop();
        return;
      }
      const char key = keys[next++];
      if (key == '\n') {
        QTest::keyClick(main->windowHandle(), Qt::Key_Return);
        notes << line++ << ' ' << std::fixed << monotonicSeconds() << std::endl;
      } else {
        QTest::keyClick(main->windowHandle(), key);
      }
    });
    typist->start(kKeyMilliseconds);
  });
  application.run();  // until killed
}

}  // namespace
