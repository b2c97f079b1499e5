// Settings that cannot be saved are said, once per failure: the preferences window then shows what
// is stored, and a hostfile marked unapplied is not forgotten in silence. The defaults' file is
// made unwritable after launch by putting a folder where it lies, which refuses even root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/FirstVersionImporter.h"
#include "app/PreferencesWindowController.h"
#include "app/SettingsSaveAlert.h"
#include "app/StoreSaveAlert.h"
#include "coredata/StackCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "tests/app/AppFixture.h"
#include "tests/support/SQLiteLockHolder.h"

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

// The settings and the hostfile store both failing are told in one alert that names both,
// whichever failed first: a Yes to the import from the menu (which writes the run's name to the
// settings, then its record and files to the store) or typing in a hostfile (its unapplied mark to
// the settings, its text to the store). Once one of them can be written again, the alert tells of
// the other alone; once both can, no alert is up. What it names is judged by the boxes open.
TEST_F(SettingsSaveFailureTest, TwoSavesFailingAreToldInOneAlertNamingBoth) {
  enum class Road { ImportYes, Typing };
  struct Case {
    const char* name;
    Road road;
    bool storeWrittenFirst;
  };
  const Case cases[] = {
      {"the import's Yes, the store written first", Road::ImportYes, true},
      {"the import's Yes, the settings written first", Road::ImportYes, false},
      {"typing, the store written first", Road::Typing, true},
      {"typing, the settings written first", Road::Typing, false},
  };
  const std::string both = "Quillmere could not save your latest changes, nor its settings.";
  const std::string folder = ApplicationExtras::v1HostsPath();
  ASSERT_EQ(::mkdir((dataDir_.path() + "/Quillmere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(test::writeFile(folder + "/Office.txt", "10.0.0.1 office\n"));
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relaunch();
    file_ = foundation::UserDefaults::standardUserDefaults().filePath();
    if (c.road == Road::Typing) {
      addLocalAndWait();
      focusEditor();
    }
    blockTheFile();
    std::optional<test::SQLiteLockHolder> other(
        std::in_place, DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path(),
        test::SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(other->held());
    if (c.road == Road::ImportYes) {
      window().askToImportV1();
      QMessageBox* question = nullptr;
      ASSERT_TRUE(pumpUntil([&] {
        const auto boxes = openBoxes();
        question = boxes.empty() ? nullptr : boxes.front();
        return question && question->text().toStdString() == app::FirstVersionImporter::kQuestion;
      }));
      for (QAbstractButton* button : question->buttons()) {
        if (button->text() == "Yes") button->click();
      }
    } else {
      typeKeys(window().window(), "127.0.0.1 a");
    }
    EXPECT_TRUE(pumpUntil([&] { return openBoxTexts() == std::vector<std::string>{both}; }, 20))
        << testing::PrintToString(openBoxTexts());
    const auto writeTheSettings = [&] {
      unblockTheFile();
      EXPECT_TRUE(foundation::UserDefaults::standardUserDefaults().synchronize());
    };
    const auto writeTheStore = [&] {
      other.reset();
      EXPECT_TRUE(delegate_->contextSaver()->saveNow());
    };
    if (c.storeWrittenFirst) {
      writeTheStore();
      EXPECT_TRUE(pumpUntil([&] { return openBoxTexts() == std::vector<std::string>{SettingsSaveAlert::kMessage}; }))
          << testing::PrintToString(openBoxTexts());
      writeTheSettings();
    } else {
      writeTheSettings();
      EXPECT_TRUE(
          pumpUntil([&] { return openBoxTexts() == std::vector<std::string>{app::StoreSaveAlert::kMessage}; }))
          << testing::PrintToString(openBoxTexts());
      writeTheStore();
    }
    EXPECT_TRUE(pumpUntil([&] { return openBoxTexts().empty(); })) << testing::PrintToString(openBoxTexts());
    ASSERT_TRUE(pumpUntil([&] { return !window().importer().isImporting(); }));
  }
}

}  // namespace
