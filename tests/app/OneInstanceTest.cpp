// One application process per user: a later start hands over to the running one, whose main
// window comes to the front, and ends before it touches the store or shows a window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include "platform/appkit/Application.h"
#include "platform/appkit/SingleInstance.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/app/AppFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using appkit::SingleInstance;
using test::AppFixture;
using test::pumpUntil;

class OneInstanceTest : public AppFixture {
 protected:
  // Launches as the application object does: will finish launching, then did finish.
  void launchFirst() {
    delegate_ = std::make_shared<app::AppDelegate>();
    delegate_->applicationWillFinishLaunching();
    delegate_->applicationDidFinishLaunching();
  }

  std::int64_t launchCount() {
    return foundation::UserDefaults::standardUserDefaults().integerForKey("launchCount");
  }
};

TEST_F(OneInstanceTest, ALaterStartBringsTheRunningMainWindowToTheFront) {
  launchFirst();
  QWidget* main = window().window();
  main->showMinimized();
  ASSERT_TRUE(pumpUntil([&] { return main->isMinimized(); }));

  SingleInstance later(foundation::kApplicationBundleIdentifier);
  EXPECT_EQ(later.acquire(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(later.handedOver());
  EXPECT_TRUE(pumpUntil([&] { return main->isVisible() && !main->isMinimized() && QApplication::activeWindow() == main; }));
}

TEST_F(OneInstanceTest, TheLaterApplicationEndsBeforeItLaunches) {
  launchFirst();
  QWidget* main = window().window();
  main->hide();
  ASSERT_EQ(launchCount(), 1);

  // The later start, through the application object, as main() runs it.
  int argc = 1;
  char name[] = "quillmere";
  char* argv[] = {name, nullptr};
  auto later = std::make_shared<app::AppDelegate>();
  {
    appkit::Application application(argc, argv);
    application.setDelegate(later);
    EXPECT_EQ(application.run(), 0);
    EXPECT_TRUE(application.isTerminating());
  }
  EXPECT_FALSE(later->mainWindowController().isWindowLoaded());
  EXPECT_EQ(later->contextSaver(), nullptr);  // the store was never set up by it
  later.reset();

  ASSERT_TRUE(pumpUntil([&] { return main->isVisible(); }));
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  EXPECT_EQ(launchCount(), 1);
}

// A first instance that holds the lock but never answers (stopped, hung, or unable to listen):
// the later start gives up after the deadline, says why on standard error and in an alert, and
// ends with a failure status, having touched nothing.
TEST_F(OneInstanceTest, ALaterStartWhoseFirstDoesNotAnswerSaysWhyAndFails) {
  SingleInstance probe(foundation::kApplicationBundleIdentifier);
  const int held = ::open(probe.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  int argc = 1;
  char name[] = "quillmere";
  char* argv[] = {name, nullptr};
  auto later = std::make_shared<app::AppDelegate>();
  test::LogCapture log;
  int status = 0;
  {
    appkit::Application application(argc, argv);
    application.setDelegate(later);
    status = application.run();
  }
  ::close(held);
  EXPECT_EQ(status, EXIT_FAILURE);
  EXPECT_TRUE(log.contains("Quillmere is already running (it holds " + probe.lockPath() + ") but did not answer at " +
                           probe.socketPath() + " within 5 seconds; this start ends without running."));
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  const auto& shown = alerts_->presentations()[0];
  EXPECT_FALSE(shown.asSheet);
  EXPECT_EQ(shown.alert.messageText(), app::AppDelegate::kNoAnswerMessage);
  EXPECT_EQ(shown.alert.informativeText(), app::AppDelegate::kNoAnswerInformative);
  EXPECT_FALSE(later->mainWindowController().isWindowLoaded());
  EXPECT_EQ(later->contextSaver(), nullptr);
  EXPECT_EQ(launchCount(), 0);
}

}  // namespace
