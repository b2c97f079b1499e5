/*
 * Tests how appkit::Application launches, ends and names itself under Qt. RecordingDelegate logs
 * each delegate callback by name, and each fixture test sets afterLaunch to queue work on the main
 * queue or on Qt timers. The test then calls run() and compares the logged sequence. The cases
 * cover launch order, ending only once, leaving nested loops, the Cancel, Later and Now replies,
 * SIGTERM, closing the last window, and Qt names taken from the main bundle.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/WindowController.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

// Records the calls it gets and runs a chosen step once launching has finished.
class RecordingDelegate : public appkit::ApplicationDelegate {
 public:
  // Callback names in the order they arrived. applicationShouldTerminate is only counted, so it
  // never shows up here.
  std::vector<std::string> calls;
  std::function<void()> afterLaunch;
  // Answer given when the last window closes; false makes the test end the application itself.
  bool terminateAfterLastWindow = true;
  // Answer returned to every termination request; tests change it between requests.
  TerminateReply terminateReply = TerminateReply::Now;
  // Counts every request, including those made while a Later answer is still pending.
  int shouldTerminateAsked = 0;

  void applicationWillFinishLaunching() override { calls.push_back("willFinishLaunching"); }
  void applicationDidFinishLaunching() override {
    calls.push_back("didFinishLaunching");
    // The step runs inside didFinishLaunching, so any work it queues runs only after launch is
    // done.
    if (afterLaunch) afterLaunch();
  }
  bool applicationShouldTerminateAfterLastWindowClosed() override {
    calls.push_back("shouldTerminateAfterLastWindowClosed");
    return terminateAfterLastWindow;
  }
  void applicationWillTerminate() override { calls.push_back("willTerminate"); }
  TerminateReply applicationShouldTerminate() override {
    ++shouldTerminateAsked;
    return terminateReply;
  }
};

using Calls = std::vector<std::string>;

// Each test gets a new Application with a RecordingDelegate already set, built after the Qt
// application exists.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApplication();
    application = std::make_unique<appkit::Application>(argc, argv);
    delegate = std::make_shared<RecordingDelegate>();
    application->setDelegate(delegate);
    // A hung loop fails the test instead of hanging it.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
  }

  // argv must live as long as the Application; name is a writable array because argv holds
  // non-const char*, and argv ends with nullptr.
  int argc = 1;
  char name[5] = "test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<appkit::Application> application;
  std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(ApplicationTest, LaunchesInOrderRunsTheMainQueueAndTerminatesOnce) {
  delegate->afterLaunch = [this] {
    dispatch::mainQueue()->async([this] {
      delegate->calls.push_back(dispatch::Queue::isMainThread() ? "block on main" : "block elsewhere");
      // The second call must not repeat termination: the expected calls hold exactly one
      // willTerminate.
      application->terminate();
      application->terminate();
    });
  };
  EXPECT_EQ(appkit::Application::shared(), application.get());
  EXPECT_EQ(application->run(), 0);
  EXPECT_EQ(delegate->calls,
            (Calls{"willFinishLaunching", "didFinishLaunching", "block on main", "willTerminate"}));
  EXPECT_TRUE(application->isTerminating());
  // run() on an ended application returns 0 at once.
  EXPECT_EQ(application->run(), 0) << "an ended application does not start again";
}

TEST_F(ApplicationTest, TerminateFromInsideANestedLoopLeavesEveryLoop) {
  delegate->afterLaunch = [this] {
    dispatch::mainQueue()->async([this] {
      QEventLoop nested;  // as a modal alert would run
      // The timer fires inside the nested loop, so terminate() is called while that loop is
      // running.
      QTimer::singleShot(0, [this] { application->terminate(); });
      nested.exec();
      delegate->calls.push_back("nested loop left");
    });
  };
  EXPECT_EQ(application->run(), 0);
  // willTerminate comes before "nested loop left", so terminate() ends the application first and
  // nested.exec() returns afterwards.
  EXPECT_EQ(delegate->calls, (Calls{"willFinishLaunching", "didFinishLaunching", "willTerminate", "nested loop left"}));
}

// The delegate may keep the application (Cancel), or answer later (Later, then a reply). While a
// later answer is awaited, each further request is put to it again: Later or Cancel leave the
// first one waiting, Now ends the application at once, without the reply.
TEST_F(ApplicationTest, TheDelegateMayKeepTheApplicationAnswerLaterOrEndItOnASecondRequest) {
  using Reply = appkit::ApplicationDelegate::TerminateReply;
  delegate->afterLaunch = [this] {
    dispatch::mainQueue()->async([this] {
      delegate->terminateReply = Reply::Cancel;
      application->terminate();
      // Cancel leaves the application neither terminating nor waiting on a reply.
      EXPECT_FALSE(application->isTerminating() || application->isTerminationPending());

      delegate->terminateReply = Reply::Later;
      // This Later starts the wait. The Later and Cancel requests after it are still asked but
      // keep the same wait: 1 + 3 requests make the 4 checked below.
      application->terminate();
      application->terminate();
      delegate->terminateReply = Reply::Cancel;
      application->terminate();
      EXPECT_EQ(delegate->shouldTerminateAsked, 4);
      EXPECT_TRUE(application->isTerminationPending());
      // A false reply ends the wait and the application keeps running.
      application->replyToApplicationShouldTerminate(false);
      EXPECT_FALSE(application->isTerminating() || application->isTerminationPending());

      delegate->terminateReply = Reply::Later;
      application->terminate();
      // Runs on a later pass of the main queue while the Later request is still pending.
      dispatch::mainQueue()->async([this] {
        EXPECT_TRUE(application->isTerminationPending());
        delegate->calls.push_back("asking again");
        delegate->terminateReply = Reply::Now;
        application->terminate();
        EXPECT_TRUE(application->isTerminating());
        EXPECT_FALSE(application->isTerminationPending());
        // willTerminate appears only once in the expected calls, so this reply has no effect.
        application->replyToApplicationShouldTerminate(true);  // too late: changes nothing
      });
    });
  };
  EXPECT_EQ(application->run(), 0);
  EXPECT_EQ(delegate->calls, (Calls{"willFinishLaunching", "didFinishLaunching", "asking again", "willTerminate"}));
}

TEST_F(ApplicationTest, SigtermEndsTheApplicationThroughTerminate) {
  // raise() delivers the signal to the handler the Application installed, which leads to
  // willTerminate as in a normal terminate().
  delegate->afterLaunch = [] { ::raise(SIGTERM); };
  EXPECT_EQ(application->run(), 0);
  EXPECT_EQ(delegate->calls, (Calls{"willFinishLaunching", "didFinishLaunching", "willTerminate"}));

  // Destroying the Application should restore the SIGTERM handler that was in place before it.
  application.reset();
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL) << "the earlier handler is put back";
}

TEST_F(ApplicationTest, ClosingTheLastWindowAsksTheDelegate) {
  const struct {
    bool terminates;
    Calls expected;
  } cases[] = {
      {true, {"shouldTerminateAfterLastWindowClosed", "willTerminate"}},
      {false, {"shouldTerminateAfterLastWindowClosed", "terminated by hand", "willTerminate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminates);
    // The first case uses the fixture's application. Later cases build a new one, since each case
    // resets it, and reuse the same delegate.
    if (!application) {
      application = std::make_unique<appkit::Application>(argc, argv);
      application->setDelegate(delegate);
    }
    delegate->calls.clear();
    delegate->terminateAfterLastWindow = c.terminates;
    // The lambdas capture controller by reference; this holds because run() returns before the
    // controller goes out of scope.
    appkit::WindowController controller("Main");
    delegate->afterLaunch = [&] {
      // Clears the launch callbacks so only the calls from closing the window are compared.
      delegate->calls.clear();
      controller.showWindow();
      // Closes the window on the next loop pass, after it has been shown.
      QTimer::singleShot(0, [&] { controller.close(); });
      // Backstop: if the delegate kept the application alive, end it here so run() returns. If it
      // is already terminating, record nothing.
      QTimer::singleShot(300, [&] {
        if (application->isTerminating()) return;
        delegate->calls.push_back("terminated by hand");
        application->terminate();
      });
    };
    EXPECT_EQ(application->run(), 0);
    EXPECT_EQ(delegate->calls, c.expected);
    application.reset();
  }
}

// The desktop matches windows with the installed entry by the X11 class (Qt's application name)
// and the Wayland app id (Qt's desktop file name); both follow the bundle, as the entry does. A
// bundle without the keys leaves Qt's own names alone.
TEST(ApplicationNamingTest, NamesQtAfterTheMainBundle) {
  test::qtApplication();
  // The Application changes these process-wide names, so they are saved here and restored after
  // each case.
  const std::string qtName = QCoreApplication::applicationName().toStdString();
  const std::string qtDesktopFileName = QGuiApplication::desktopFileName().toStdString();
  struct Case {
    std::optional<foundation::Dictionary> info;
    std::string name, desktopFileName;
  };
  // Expected names: an empty name with a non-string identifier, or no info dictionary at all,
  // leaves Qt's names as they were.
  const Case cases[] = {
      {foundation::Dictionary{{"CFBundleName", "Sample"}, {"CFBundleIdentifier", "org.example.Sample"}}, "Sample",
       "org.example.Sample"},
      {foundation::Dictionary{{"CFBundleName", ""}, {"CFBundleIdentifier", 7}}, qtName, qtDesktopFileName},
      {std::nullopt, qtName, qtDesktopFileName},
  };
  for (const Case& c : cases) {
    foundation::Bundle::setMainBundleForTesting(std::make_shared<foundation::Bundle>("/b", "/b/Resources", c.info));
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    { appkit::Application application(argc, argv); }
    EXPECT_EQ(QCoreApplication::applicationName().toStdString(), c.name);
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), c.desktopFileName);
    QCoreApplication::setApplicationName(QString::fromStdString(qtName));
    QGuiApplication::setDesktopFileName(QString::fromStdString(qtDesktopFileName));
  }
  // Removes the test bundle so later tests see the real main bundle.
  foundation::Bundle::setMainBundleForTesting(nullptr);
}

}  // namespace
