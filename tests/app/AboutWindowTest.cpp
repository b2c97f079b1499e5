/*
 * Tests the about window controller against a main bundle whose info dictionary each test picks,
 * and a recording workspace that captures URL opens instead of performing them. SetUp installs the
 * recorder as the shared workspace, and TearDown removes it along with the test bundle, so no test
 * sees another's. The tests cover when the version field is built, how it survives close and
 * reopen, literal display of markup-like text, a missing version key, and the link buttons.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/AboutWindowController.h"
#include "platform/appkit/RecordingWorkspace.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Bundle.h"
#include "tests/platform/appkit/PlainTextCheck.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

class AboutWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Qt application must exist before any widget is built.
    test::qtApplication();
    appkit::Workspace::setSharedWorkspace(recorder);
  }
  void TearDown() override {
    appkit::Workspace::setSharedWorkspace(nullptr);
    foundation::Bundle::setMainBundleForTesting(nullptr);
  }

  static void useBundleInfo(foundation::Dictionary info) {
    // The directories do not exist on disk, and the tests rely only on the info dictionary passed
    // in.
    foundation::Bundle::setMainBundleForTesting(
        std::make_shared<foundation::Bundle>("/nonexistent", "/nonexistent/Resources", std::move(info)));
  }

  // gtest builds a new fixture for every test, so each test starts with an empty recorder.
  std::shared_ptr<appkit::RecordingWorkspace> recorder = std::make_shared<appkit::RecordingWorkspace>();
};

TEST_F(AboutWindowTest, ShowsTheVersionAndKeepsItAcrossCloseAndShow) {
  useBundleInfo({{"CFBundleShortVersionString", "2.0.1"}});
  app::AboutWindowController controller;
  // The field is not built until the window is first needed.
  EXPECT_EQ(controller.versionTextField(), nullptr);
  controller.showWindow();
  QWidget* window = controller.window();
  ASSERT_NE(controller.versionTextField(), nullptr);
  EXPECT_EQ(controller.versionTextField()->text(), "Version 2.0.1");
  EXPECT_TRUE(window->isVisible());

  QTest::mouseClick(controller.closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
  controller.showWindow();
  // Reopening must reuse the same window object, and the version text must survive the close.
  EXPECT_EQ(controller.window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(controller.versionTextField()->text(), "Version 2.0.1");
}

// The version is read from a file: whatever it holds is shown as it is, not as markup.
TEST_F(AboutWindowTest, TheVersionIsShownAsItIs) {
  useBundleInfo({{"CFBundleShortVersionString", "2.0 <b>beta</b> & <a href='http://x'>more</a>"}});
  app::AboutWindowController controller;
  controller.showWindow();
  EXPECT_TRUE(test::showsLiterally(controller.versionTextField(),
                                   "Version 2.0 <b>beta</b> & <a href='http://x'>more</a>"));
}

TEST_F(AboutWindowTest, WithoutAVersionTheFieldStaysEmpty) {
  useBundleInfo({});
  app::AboutWindowController controller;
  // Asking for the window alone builds the field without showing it; with no version key, the
  // label must be blank rather than carry a bare prefix.
  controller.window();
  ASSERT_NE(controller.versionTextField(), nullptr);
  EXPECT_EQ(controller.versionTextField()->text(), "");
}

TEST_F(AboutWindowTest, TheLinksOpenTheMakersPagesAndAFailedOpenIsIgnored) {
  useBundleInfo({{"CFBundleShortVersionString", "2.0.1"}});
  app::AboutWindowController controller;
  controller.showWindow();
  QTest::mouseClick(controller.supportButton(), Qt::LeftButton);
  // Only the second open fails, yet both URLs are recorded in click order and the window stays
  // visible.
  recorder->setResult(false);
  QTest::mouseClick(controller.acknowledgementsButton(), Qt::LeftButton);
  EXPECT_EQ(recorder->openedURLs(), (std::vector<std::string>{
                                        "https://quillmere.org/about/",
                                        "https://quillmere.org/quillmere/acknowledgments/"}));
  EXPECT_TRUE(controller.window()->isVisible());
}

}  // namespace
