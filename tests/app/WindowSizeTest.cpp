// Windows open within the screen: at twice the scale on a 1600 x 1000 screen (800 x 500 in the
// windows' own units), as on the common screens their sizes were made for. Each window is opened
// as the user opens it, in a process of its own that has that screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/AboutWindowController.h"
#include "app/NewsletterWindowController.h"
#include "app/PreferencesWindowController.h"
#include "tests/app/AppFixture.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

// Where a window stands against the available area of its screen, for failure messages.
std::string placement(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect available = window.screen()->availableGeometry();
  std::ostringstream text;
  text << window.windowTitle().toStdString() << ": " << frame.width() << "x" << frame.height() << " at "
       << frame.x() << "," << frame.y() << " on " << available.width() << "x" << available.height() << " at "
       << available.x() << "," << available.y() << " (scale " << window.devicePixelRatioF() << ")";
  return text.str();
}

// Run by WindowSizeTest below, in a process with a small screen at twice the scale.
class WindowSizeChild : public AppFixture {};

TEST_F(WindowSizeChild, DISABLED_EveryWindowOpensWithinTheScreen) {
  ASSERT_EQ(qApp->primaryScreen()->geometry().size(), QSize(800, 500)) << "the screen asked for";
  launch();
  QWidget* main = window().window();
  ASSERT_TRUE(pumpUntil([&] { return main->isVisible(); }));
  struct Opened {
    const char* menu;
    const char* item;
    std::function<QWidget*()> window;
  };
  const Opened opened[] = {
      {"Help", "Report a Bug…", [] { return QApplication::activeWindow(); }},
      {"Help", "Request a Feature…", [] { return QApplication::activeWindow(); }},
      {"Quillmere", "About Quillmere", [this] { return delegate_->aboutWindowController().window(); }},
      {"Quillmere", "Preferences…", [this] { return delegate_->preferencesWindowController().window(); }},
      {"Quillmere", "Join the Newsletter…", [this] { return delegate_->newsletterWindowController().window(); }},
  };
  const QRect available = main->screen()->availableGeometry();
  EXPECT_TRUE(available.contains(main->frameGeometry())) << placement(*main);
  for (const Opened& o : opened) {
    SCOPED_TRACE(o.item);
    ASSERT_TRUE(chooseFromMenu(o.menu, o.item));
    QWidget* shown = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
      shown = o.window();
      return shown && shown != main && shown->isVisible();
    }));
    EXPECT_TRUE(available.contains(shown->frameGeometry())) << placement(*shown);
    shown->close();
  }
}

TEST(WindowSizeTest, AtTwiceTheScaleEveryWindowOpensWithinASmallScreen) {
  test::TempDir dir("qm-screen");
  const std::string config = dir.file("screen.json");
  std::ofstream(config) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1600, "height": 1000,)"
                        << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  test::ChildProgram child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                            "--gtest_filter=WindowSizeChild.DISABLED_EveryWindowOpensWithinTheScreen"},
                           {{"QT_QPA_PLATFORM", "offscreen:configfile=" + config},
                            {"QT_SCALE_FACTOR", std::string("2")}});
  ASSERT_TRUE(child.started());
  const auto status = child.waitFor(120);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the windows did not all fit (see the output above): " << test::describeStatus(status);
}

}  // namespace
