/*
 * Tests the preferences window controller against a named defaults suite that SetUp clears and
 * then gives a registered true for the check-syntax key. Each test builds a controller on that
 * suite, calls showWindow, and reads the two check boxes. The tests check that the boxes show the
 * stored or registered values, that clicks write those values back, that a later showWindow
 * re-reads them, and that Escape hides the window without changing a setting.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <QWindow>

#include "app/PreferencesWindowController.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

using app::PreferencesWindowController;

class PreferencesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApplication();
    // The suite is shared by every test of the process; each starts with nothing stored.
    defaults.removeObjectForKey(PreferencesWindowController::kCheckSyntaxKey);
    defaults.removeObjectForKey(PreferencesWindowController::kRefreshOnLaunchKey);
    // As the application registers it at launch.
    defaults.registerDefaults({{PreferencesWindowController::kCheckSyntaxKey, true}});
  }

  // One named suite per fixture; every controller in a test reads and writes through it.
  foundation::UserDefaults defaults{"org.quillmere.tests.preferences"};
};

TEST_F(PreferencesWindowTest, CheckBoxesShowTheDefaultsAndWriteThemWhenToggled) {
  PreferencesWindowController controller(defaults);
  controller.showWindow();
  QCheckBox* checkSyntax = controller.checkSyntaxBox();
  QCheckBox* refresh = controller.refreshOnLaunchBox();
  ASSERT_NE(checkSyntax, nullptr);
  ASSERT_NE(refresh, nullptr);
  EXPECT_TRUE(checkSyntax->isChecked());  // the registered YES
  EXPECT_FALSE(refresh->isChecked());     // nothing stored

  QTest::mouseClick(checkSyntax, Qt::LeftButton);
  QTest::mouseClick(refresh, Qt::LeftButton);
  EXPECT_FALSE(defaults.boolForKey(PreferencesWindowController::kCheckSyntaxKey));
  EXPECT_TRUE(defaults.boolForKey(PreferencesWindowController::kRefreshOnLaunchKey));
  // The false read above was written into the persistent domain, which now holds the key even
  // though the registered default is true.
  EXPECT_TRUE(defaults.persistentDomain().contains(PreferencesWindowController::kCheckSyntaxKey));

  // The one pane's action changes nothing.
  controller.showGeneral();
  EXPECT_FALSE(checkSyntax->isChecked());
  EXPECT_TRUE(refresh->isChecked());
}

TEST_F(PreferencesWindowTest, ShowingTheWindowAgainFollowsDefaultsChangedMeanwhile) {
  defaults.set(foundation::Value(true), PreferencesWindowController::kRefreshOnLaunchKey);
  PreferencesWindowController controller(defaults);
  controller.showWindow();
  EXPECT_TRUE(controller.refreshOnLaunchBox()->isChecked());

  controller.close();
  defaults.set(foundation::Value(false), PreferencesWindowController::kRefreshOnLaunchKey);
  defaults.set(foundation::Value(false), PreferencesWindowController::kCheckSyntaxKey);
  // Reopening re-reads the defaults, so check syntax shows the stored false over its registered
  // true.
  controller.showWindow();
  EXPECT_FALSE(controller.refreshOnLaunchBox()->isChecked());
  EXPECT_FALSE(controller.checkSyntaxBox()->isChecked());
}

// Escape, as the window system sends it to the active window, closes it: with the focus on a box,
// and on the window itself.
TEST_F(PreferencesWindowTest, EscapeClosesTheWindow) {
  PreferencesWindowController controller(defaults);
  // The same controller serves both passes: Escape closes the window and the next showWindow
  // reopens it.
  for (const bool onABox : {true, false}) {
    SCOPED_TRACE(onABox ? "focus on a box" : "focus on the window");
    controller.showWindow();
    QWidget* window = controller.window();
    QApplication::setActiveWindow(window);
    // The key below goes to the active window, so the test waits until this one is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    if (onABox) {
      controller.refreshOnLaunchBox()->setFocus();
    } else {
      window->setFocus();
    }
    // The key is sent to the QWindow, not a widget, so it reaches whichever widget has the focus.
    QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(controller.refreshOnLaunchBox()->isChecked()) << "the key changed no setting";
  }
}

}  // namespace
