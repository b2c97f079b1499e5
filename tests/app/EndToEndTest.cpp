// End to end on a real X display: each test starts its own Xvfb server and runs the application
// in a child process on it, with the hosts file, flush command, log and user folders all in a
// temporary folder. Qt picks its platform once per process and the other application tests run
// offscreen, so the window that applies runs in a child re-run of this executable (the
// EndToEndChild test, disabled so that only its parent starts it); the real executable is
// started as well, to see it launch and end orderly on the display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QToolBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/AdministratorRun.h"
#include "app/AppDelegate.h"
#include "app/HostGroupFields.h"
#include "app/MainWindowController.h"
#include "app/QMTextView.h"
#include "hostfiles/Compiler.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

// Where the parent asks the child to write its screenshot; unset outside such a run.
constexpr const char* kScreenshotVariable = "QM_E2E_SCREENSHOT";
constexpr const char* kTypedLine = "10.1.2.3 e2e.example";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

using Child = test::ChildProgram;
using test::sleepFor;
using test::XDisplay;

// The folders and files one child run uses, and the environment that points it at them.
class Sandbox {
 public:
  Sandbox() {
    test::writeFile(hosts(), "127.0.0.1 localhost\n");
    ::mkdir(dir_.file("runtime").c_str(), 0700);
  }

  std::string hosts() const { return dir_.file("hosts"); }
  std::string flushed() const { return dir_.file("flushed"); }
  std::string home() const { return dir_.file("home"); }
  std::string screenshot() const { return dir_.file("main-window.png"); }

  std::map<std::string, std::optional<std::string>> environment(const std::string& display) const {
    return {
        {"DISPLAY", display},
        {"QT_QPA_PLATFORM", std::string("xcb")},
        {"HOME", home()},
        {"XDG_DATA_HOME", home() + "/data"},
        {"XDG_CONFIG_HOME", home() + "/config"},
        {"XDG_CACHE_HOME", home() + "/cache"},
        {"XDG_RUNTIME_DIR", dir_.file("runtime")},
        // No session bus: nothing may start one that outlives the test.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")},
        {"QM_HOSTS_PATH", hosts()},
        {"QM_LOG_PATH", dir_.file("quillmere.log")},
        {"QM_FLUSH_COMMAND", "echo flushed > " + foundation::shellQuoted(flushed())},
    };
  }

 private:
  test::TempDir dir_{"qm-e2e"};
};

std::string describe(const std::optional<int>& status) { return test::describeStatus(status); }

std::string buildFolder() { return foundation::SystemPaths::executableDirectory() + "/.."; }

// The class parts of the WM_CLASS ("instance\0class\0") of the top-level windows on `display`.
std::vector<std::string> windowClasses(const std::string& display) {
  std::vector<std::string> classes;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return classes;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr)) {
    const xcb_window_t* windows = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const auto cookie = xcb_get_property(connection, 0, windows[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
      if (xcb_get_property_reply_t* property = xcb_get_property_reply(connection, cookie, nullptr)) {
        const std::string value(static_cast<const char*>(xcb_get_property_value(property)),
                                static_cast<std::size_t>(xcb_get_property_value_length(property)));
        const std::size_t end = value.find('\0');
        if (end != std::string::npos) classes.push_back(value.substr(end + 1, value.find('\0', end + 1) - end - 1));
        std::free(property);
      }
    }
    std::free(tree);
  }
  xcb_disconnect(connection);
  return classes;
}

TEST(EndToEndTest, AHostfileTypedIntoTheRealWindowIsAppliedToTheHostsFile) {
  std::string why;
  const auto display = XDisplay::start(&why);
  if (!display) GTEST_SKIP() << "no X display for the end-to-end run: " << why;
  Sandbox sandbox;
  const std::string folder = foundation::SystemPaths::executableDirectory() + "/screenshots";
  ASSERT_TRUE(foundation::FileManager::defaultManager().createDirectoryAtPath(folder, true));
  const std::string screenshot = folder + "/main-window.png";
  // Taken into the sandbox and moved into place whole once judged, so that another run of this
  // test at the same moment (two suites in one build folder) neither removes nor half-writes it.
  const std::string taken = sandbox.screenshot();

  auto environment = sandbox.environment(display->name());
  environment[kScreenshotVariable] = taken;
  Child child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
               "--gtest_filter=EndToEndChild.DISABLED_AppliesThroughTheShownWindow"},
              environment);
  ASSERT_TRUE(child.started());
  const auto status = child.waitFor(90);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the window run ended: " << describe(status);

  EXPECT_EQ(test::readFile(sandbox.hosts()),
            std::string("127.0.0.1 localhost\n\n# QUILLMERE START\n") + kTypedLine + "\n# QUILLMERE STOP\n");
  EXPECT_EQ(test::readFile(sandbox.flushed()), "flushed\n");
  struct stat info {};
  ASSERT_EQ(::stat(taken.c_str(), &info), 0) << taken;
  EXPECT_GT(info.st_size, 0);
  // Copied beside its place first: the sandbox may lie on another file system.
  const std::string copy = screenshot + "." + std::to_string(::getpid());
  ASSERT_TRUE(test::writeFile(copy, test::readFile(taken))) << copy;
  ASSERT_EQ(std::rename(copy.c_str(), screenshot.c_str()), 0) << screenshot;
  std::cout << "Screenshot of the main window: " << screenshot << std::endl;
}

TEST(EndToEndTest, TheApplicationLaunchesOnTheDisplayAndEndsOrderlyOnSigterm) {
  const std::string executable = buildFolder() + "/app/quillmere";
  ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
  std::string why;
  const auto display = XDisplay::start(&why);
  if (!display) GTEST_SKIP() << "no X display for the end-to-end run: " << why;
  Sandbox sandbox;
  const std::string defaultsFile =
      sandbox.home() + "/config/" + foundation::kApplicationBundleIdentifier + ".plist";
  auto readDefaults = [&]() -> foundation::Dictionary {
    const auto data = foundation::FileManager::defaultManager().contentsAtPath(defaultsFile);
    if (!data) return {};
    const auto value = foundation::PropertyListSerialization::propertyListWithData(*data);
    return value && value->isDictionary() ? value->dictionaryValue() : foundation::Dictionary();
  };

  Child application({executable}, sandbox.environment(display->name()));
  ASSERT_TRUE(application.started());
  // The launch counter is the last start-up step and is written to disk at once.
  bool launched = false;
  for (int i = 0; i < 600 && !launched && application.running(); ++i) {
    const foundation::Dictionary defaults = readDefaults();
    const foundation::Value* count = defaults.find("launchCount");
    launched = count && count->isNumber() && count->intValue() == 1;
    if (!launched) sleepFor(0.05);
  }
  ASSERT_TRUE(launched) << "the application did not finish launching: " << describe(application.waitFor(0));
  // The desktop entry's StartupWMClass is the bundle name: the main window must carry it as its class.
  const auto bundle = foundation::Bundle::bundleWithPath(buildFolder() + "/app");
  ASSERT_TRUE(bundle && bundle->infoDictionary());
  const std::string name = bundle->objectForInfoDictionaryKey(foundation::kCFBundleNameKey).stringValue();
  ASSERT_FALSE(name.empty());
  std::vector<std::string> classes;
  auto shown = [&] {
    classes = windowClasses(display->name());
    return std::find(classes.begin(), classes.end(), name) != classes.end();
  };
  for (int i = 0; i < 100 && !shown(); ++i) sleepFor(0.05);
  EXPECT_THAT(classes, testing::Contains(name));

  application.signal(SIGTERM);
  const auto status = application.waitFor(20);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
  const foundation::Dictionary defaults = readDefaults();
  EXPECT_EQ(defaults.find("askedToImportV1"), nullptr) << "with no first-version files nothing is asked";
  EXPECT_TRUE(exists(sandbox.home() + "/data/Quillmere/" + app::AppDelegate::kStoreName));
  EXPECT_EQ(test::readFile(sandbox.hosts()), "127.0.0.1 localhost\n");  // nothing was applied
}

// Two real processes of the application for one user: the second hands over to the first and
// ends at once, without launching (the launch counter, the last start-up step, stays at one);
// the first runs on. No display is needed for that, so both run on the offscreen platform.
TEST(EndToEndTest, ASecondStartHandsOverToTheRunningApplicationAndEnds) {
  const std::string executable = buildFolder() + "/app/quillmere";
  ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
  Sandbox sandbox;
  auto environment = sandbox.environment("");
  environment["QT_QPA_PLATFORM"] = std::string("offscreen");
  const std::string defaultsFile = sandbox.home() + "/config/" + foundation::kApplicationBundleIdentifier + ".plist";
  auto launchCount = [&]() -> std::int64_t {
    const auto data = foundation::FileManager::defaultManager().contentsAtPath(defaultsFile);
    const auto value = data ? foundation::PropertyListSerialization::propertyListWithData(*data) : std::nullopt;
    const foundation::Value* count = value && value->isDictionary() ? value->dictionaryValue().find("launchCount") : nullptr;
    return count && count->isNumber() ? count->intValue() : 0;
  };

  Child first({executable}, environment);
  ASSERT_TRUE(first.started());
  for (int i = 0; i < 600 && launchCount() == 0 && first.running(); ++i) sleepFor(0.05);
  ASSERT_EQ(launchCount(), 1) << "the first start did not finish launching: " << describe(first.waitFor(0));

  Child second({executable}, environment);
  ASSERT_TRUE(second.started());
  const auto status = second.waitFor(30);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status);
  EXPECT_EQ(launchCount(), 1);
  EXPECT_TRUE(first.running());

  first.signal(SIGTERM);
  const auto firstStatus = first.waitFor(20);
  ASSERT_TRUE(firstStatus && WIFEXITED(*firstStatus) && WEXITSTATUS(*firstStatus) == 0) << describe(firstStatus);
}

// --- the window run, started by the first test above -------------------------------------------

void triggerToolbarItem(app::MainWindowController& controller, const QString& title) {
  for (QAction* action : controller.window()->findChild<QToolBar*>("hostfiles")->actions()) {
    if (action->text() == title) return action->trigger();
  }
  ADD_FAILURE() << "no toolbar item " << title.toStdString();
}

TEST(EndToEndChild, DISABLED_AppliesThroughTheShownWindow) {
  const char* screenshot = std::getenv(kScreenshotVariable);
  if (!screenshot) GTEST_SKIP() << "started by EndToEndTest on an X display";
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  // The question has tests of its own; here it would only cover the window in the picture.
  foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
  // The real shell runs the copy; a test that is not root is told it is, so no password is asked.
  foundation::SystemShellRunner::Options options;
  if (::geteuid() != 0) options.runningAsRoot = true;
  foundation::AppleScript::setRunnerForTesting(std::make_shared<foundation::SystemShellRunner>(options));

  {
    app::AppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    app::MainWindowController& controller = delegate.mainWindowController();
    QWidget* window = controller.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));

    triggerToolbarItem(controller, "Add");
    ASSERT_TRUE(test::pumpUntil([&] {
      const auto selected = controller.selectedHostGroup();
      return selected && app::HostGroupFields::title(*selected) == "New Hosts";
    }));
    controller.codeView()->setFocus();
    QTest::keyClicks(controller.codeView(), kTypedLine);
    const auto record = controller.selectedHostGroup();
    // Apply at once, before the pause after typing would hand the text over: Apply takes it.
    ASSERT_TRUE(controller.hasPendingEdits());
    triggerToolbarItem(controller, "Apply");
    ASSERT_TRUE(test::pumpUntil([] { return !app::AdministratorRun::isRunning(); }, 10));
    EXPECT_EQ(app::HostGroupFields::contentsProxy(*record), kTypedLine);
    EXPECT_FALSE(app::HostGroupFields::isDirty(*record));
    EXPECT_NE(test::readFile(foundation::SystemPaths::hostsFilePath()).find(kTypedLine), std::string::npos);

    // Let the list redraw its rows as clean before the picture is taken.
    test::pumpUntil([] { return false; }, 0.5);
    QPixmap picture = window->screen()->grabWindow(window->winId());
    if (picture.isNull()) picture = window->grab();
    EXPECT_TRUE(picture.save(QString::fromUtf8(screenshot), "PNG")) << screenshot;
    delegate.applicationWillTerminate();
  }
  foundation::AppleScript::setRunnerForTesting(nullptr);
}

}  // namespace
