#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <qpa/qwindowsysteminterface.h>

#include <memory>

#include "platform/appkit/WindowController.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

class CountingController : public appkit::WindowController {
 public:
  explicit CountingController(bool buildsWindow = true)
      : appkit::WindowController("Counting"), buildsWindow_(buildsWindow) {}
  int didLoadCount = 0;
  int makeCount = 0;
  QWidget* windowSeenAtLoad = nullptr;

 protected:
  std::unique_ptr<QWidget> makeWindow() override {
    ++makeCount;
    return buildsWindow_ ? std::make_unique<QWidget>() : nullptr;
  }
  void windowDidLoad() override {
    ++didLoadCount;
    windowSeenAtLoad = window();  // re-entry must not build a second window
  }

 private:
  bool buildsWindow_;
};

class WindowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApplication(); }
};

TEST_F(WindowControllerTest, BuildsItsWindowOnFirstUseAndLoadsItOnce) {
  CountingController controller;
  EXPECT_FALSE(controller.isWindowLoaded());
  EXPECT_EQ(controller.makeCount, 0);

  QWidget* window = controller.window();
  ASSERT_NE(window, nullptr);
  controller.showWindow();
  controller.close();
  controller.showWindow();

  EXPECT_EQ(controller.window(), window);
  EXPECT_EQ(controller.makeCount, 1);
  EXPECT_EQ(controller.didLoadCount, 1);
  EXPECT_EQ(controller.windowSeenAtLoad, window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), "Counting");

  controller.setWindowTitle("Renamed");
  EXPECT_EQ(window->windowTitle(), "Renamed");
  controller.close();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowControllerTest, WithoutAWindowNothingLoadsAndShowingIsHarmless) {
  CountingController controller(false);
  EXPECT_EQ(controller.window(), nullptr);
  controller.showWindow();
  controller.close();
  EXPECT_EQ(controller.window(), nullptr);
  EXPECT_EQ(controller.makeCount, 1);
  EXPECT_EQ(controller.didLoadCount, 0);
}

// A window built larger than its screen opens within the screen's available area, and where the
// window manager first places it sticking out, it is moved in; later the user's placing is left
// alone.
TEST_F(WindowControllerTest, TheFirstShowingFitsTheWindowIntoItsScreen) {
  CountingController controller;
  QWidget* window = controller.window();
  const QRect available = window->screen()->availableGeometry();
  window->resize(available.width() + 400, available.height() + 300);
  controller.showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_TRUE(available.contains(window->frameGeometry()));

  const QSize size = window->size();
  const auto placeAsTheWindowSystem = [&](const QPoint& at) {
    QWindowSystemInterface::handleGeometryChange<QWindowSystemInterface::SynchronousDelivery>(
        window->windowHandle(), QRect(at, size));
    QCoreApplication::processEvents();
  };
  const QPoint stickingOut(available.right() - size.width() / 2, available.bottom() - size.height() / 2);
  placeAsTheWindowSystem(stickingOut);
  EXPECT_TRUE(available.contains(window->frameGeometry())) << "placed by the window manager";

  QTest::qWait(appkit::WindowController::kFirstPlacementMilliseconds + 200);
  window->move(stickingOut);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->pos(), stickingOut) << "put there by the program";
  // A drag by the user reaches the window as the window system's news of its new place.
  const QPoint dragged = stickingOut + QPoint(-20, -10);
  placeAsTheWindowSystem(dragged);
  EXPECT_EQ(window->geometry().topLeft(), dragged) << "put there by the user";
  controller.close();
}

// A window that is hidden while it has the keyboard hands it to the last window the user was in
// before it that is still shown and not minimised; with none such, nothing is given it.
TEST_F(WindowControllerTest, AWindowHiddenWithTheKeyboardHandsItToTheLastShownWindowBeforeIt) {
  CountingController first;
  CountingController minimised;
  CountingController last;
  for (CountingController* controller : {&first, &minimised, &last}) {
    controller->showWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == controller->window(); }));
  }
  minimised.window()->showMinimized();
  last.window()->hide();
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == first.window(); }))
      << "the keyboard is with " << QApplication::activeWindow();
  first.close();
  QCoreApplication::processEvents();
  EXPECT_NE(QApplication::activeWindow(), minimised.window());
  EXPECT_TRUE(minimised.window()->isMinimized());
  minimised.close();
}

}  // namespace
