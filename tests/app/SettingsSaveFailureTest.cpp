// Settings that cannot be saved are said, once per failure: the preferences window then shows what
// is stored, and a hostfile marked unapplied is not forgotten in silence. The defaults' file is
// made unwritable after launch by putting a folder where it lies, which refuses even root.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/PreferencesWindowController.h"
#include "app/SettingsSaveAlert.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "tests/app/AppFixture.h"

namespace {

using app::PreferencesWindowController;
using app::SettingsSaveAlert;
using test::AppFixture;
using test::pumpUntil;

class SettingsSaveFailureTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
    file_ = foundation::UserDefaults::standardUserDefaults().filePath();
  }

  // The file cannot be replaced any more: a folder stands in its place.
  void blockTheFile() {
    std::filesystem::remove(file_);
    ASSERT_TRUE(std::filesystem::create_directory(file_));
  }
  void unblockTheFile() { std::filesystem::remove(file_); }

  std::size_t settingsAlerts() const { return alertsWith(SettingsSaveAlert::kMessage); }

  std::string file_;
};

TEST_F(SettingsSaveFailureTest, APreferenceThatCannotBeSavedIsSaidOnceAndTheBoxShowsWhatIsStored) {
  delegate_->showPreferencesWindow();
  QCheckBox* checkSyntax = delegate_->preferencesWindowController().checkSyntaxBox();
  ASSERT_NE(checkSyntax, nullptr);
  ASSERT_TRUE(checkSyntax->isChecked());  // the registered default
  blockTheFile();

  QTest::mouseClick(checkSyntax, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return settingsAlerts() == 1; }));
  EXPECT_TRUE(checkSyntax->isChecked());
  EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults().boolForKey(PreferencesWindowController::kCheckSyntaxKey));
  const appkit::Alert alert = alerts_->presentations().back().alert;
  EXPECT_EQ(alert.informativeText(), SettingsSaveAlert::informativeText(file_, "Is a directory"));
  EXPECT_NE(alert.informativeText().find(file_), std::string::npos);
  EXPECT_TRUE(alert.stillHolds());

  // Every further click fails the same way: the box stays as stored, and nothing more is shown.
  for (int click = 0; click < 3; ++click) {
    QTest::mouseClick(checkSyntax, Qt::LeftButton);
    EXPECT_TRUE(checkSyntax->isChecked());
  }
  settle();
  EXPECT_EQ(settingsAlerts(), 1u);

  // Once the file can be written, a click is saved and kept across a relaunch.
  // The alert's words no longer hold then: not shown yet, it would not be; up, it closes.
  unblockTheFile();
  QTest::mouseClick(checkSyntax, Qt::LeftButton);
  EXPECT_FALSE(checkSyntax->isChecked());
  EXPECT_FALSE(alert.stillHolds());
  relaunch();
  delegate_->showPreferencesWindow();
  EXPECT_FALSE(delegate_->preferencesWindowController().checkSyntaxBox()->isChecked());
  EXPECT_EQ(settingsAlerts(), 1u);
}

TEST_F(SettingsSaveFailureTest, AnUnappliedMarkThatCannotBeSavedIsSaidOnce) {
  addLocalAndWait();
  blockTheFile();
  QTest::keyClicks(window().codeView(), "127.0.0.1 a");
  ASSERT_TRUE(pumpUntil([&] { return settingsAlerts() == 1; }));
  EXPECT_EQ(dirtyCount(), 1u);  // the mark holds for this run
  EXPECT_EQ(alerts_->presentations().back().alert.informativeText(),
            SettingsSaveAlert::informativeText(file_, "Is a directory"));

  // A second hostfile marked meets the same failure: nothing more is shown.
  addLocalAndWait();
  QTest::keyClicks(window().codeView(), "127.0.0.1 b");
  ASSERT_TRUE(pumpUntil([&] { return dirtyCount() == 2; }));
  settle();
  EXPECT_EQ(settingsAlerts(), 1u);
  unblockTheFile();
}

// The boxes open now, wherever they are.
std::vector<QMessageBox*> openBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) boxes.push_back(box);
  }
  return boxes;
}

std::vector<std::string> openBoxTexts() {
  std::vector<std::string> texts;
  for (QMessageBox* box : openBoxes()) texts.push_back(box->text().toStdString());
  return texts;
}

// The user types into a hostfile and clicks Delete at once: the hostfile's unapplied mark cannot be
// saved while the question is open, and the alert, which takes the active window (the question's
// box then), waits for the answer. Return answers the question (Yes); the alert opens after it, on
// the main window.
TEST_F(SettingsSaveFailureTest, AFailureWhileTheDeleteQuestionIsOpenIsSaidAfterItsAnswer) {
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  addLocalAndWait();
  focusEditor();
  blockTheFile();
  typeKeys(window().window(), "127.0.0.1 a");
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  const auto asking = [] { return qobject_cast<QMessageBox*>(QApplication::activeWindow()); };
  ASSERT_TRUE(pumpUntil([&] { return asking() != nullptr; }));
  // The alert asked for, open or waiting.
  ASSERT_TRUE(pumpUntil([] {
    const auto boxes = QApplication::topLevelWidgets();
    return std::any_of(boxes.begin(), boxes.end(), [](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      return box && box->text().toStdString() == SettingsSaveAlert::kMessage;
    });
  }));
  EXPECT_EQ(dirtyCount(), 1u);
  EXPECT_EQ(openBoxTexts(), std::vector<std::string>{"Are you sure you want to delete this hostfile?"});

  ASSERT_NE(asking(), nullptr);
  QTest::keyClick(asking()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(list().rowCount(), 1);
  ASSERT_TRUE(pumpUntil([] { return !openBoxes().empty(); }));
  EXPECT_EQ(openBoxTexts(), std::vector<std::string>{SettingsSaveAlert::kMessage});
  EXPECT_EQ(openBoxes().front()->parentWidget(), window().window());
  unblockTheFile();
}

}  // namespace
