// Quit, Close and Preferences answer their shortcuts from every window of the application, not
// only from the main window whose menus hold them; Escape closes every window but the main one.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>

#include <set>
#include <string>
#include <vector>

#include "app/AboutWindowController.h"
#include "app/FeedbackPanel.h"
#include "app/FeedbackWindowController.h"
#include "app/NewsletterWindowController.h"
#include "app/PreferencesWindowController.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "tests/app/AppFixture.h"

namespace {

using test::AppFixture;

class ApplicationShortcutsTest : public AppFixture {
 protected:
  // Brings `shown` to the front with the focus, as a click on it would.
  static bool activate(QWidget* shown) {
    shown->show();
    shown->activateWindow();
    return QTest::qWaitForWindowActive(shown);
  }

  static void press(QWidget* in, Qt::Key key) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus && focus->window() == in ? focus : in, key, Qt::ControlModifier);
  }

  // A window of the application, named for the trace of a failure.
  struct NamedWindow {
    const char* name;
    QWidget* window;
  };
};

TEST_F(ApplicationShortcutsTest, QuitAndPreferencesAnswerFromEveryWindow) {
  launch();
  QSignalSpy quit(menuItem("Quit Quillmere"), &QAction::triggered);
  QSignalSpy preferences(menuItem("Preferences…"), &QAction::triggered);
  const NamedWindow windows[] = {
      {"preferences", delegate_->preferencesWindowController().window()},
      {"about", delegate_->aboutWindowController().window()},
      {"main", window().window()},
  };
  int expected = 0;
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(activate(w.window));
    ++expected;
    press(w.window, Qt::Key_Q);
    EXPECT_EQ(quit.count(), expected);
    ASSERT_TRUE(activate(w.window));
    press(w.window, Qt::Key_Comma);
    EXPECT_EQ(preferences.count(), expected);
  }
  EXPECT_TRUE(delegate_->preferencesWindowController().window()->isVisible());
}

TEST_F(ApplicationShortcutsTest, CloseClosesTheWindowThatHasTheFocus) {
  launch();
  QWidget* main = window().window();
  QWidget* about = delegate_->aboutWindowController().window();
  ASSERT_TRUE(activate(about));
  press(about, Qt::Key_W);
  EXPECT_FALSE(about->isVisible());
  EXPECT_TRUE(main->isVisible());

  QWidget* preferences = delegate_->preferencesWindowController().window();
  ASSERT_TRUE(activate(preferences));
  press(preferences, Qt::Key_W);
  EXPECT_FALSE(preferences->isVisible());
  EXPECT_TRUE(main->isVisible());
}

// Escape, as the window system sends it to the active window, closes each window of the
// application's own, wherever its focus is; the main window, whose closing would quit, stays, as
// does what the editor holds.
TEST_F(ApplicationShortcutsTest, EscapeClosesEveryWindowButTheMainWindow) {
  launch();
  delegate_->feedbackPanel().presentFeedbackPanelForSupport();
  delegate_->newsletterWindowController().showWindow();
  const NamedWindow windows[] = {
      {"preferences", delegate_->preferencesWindowController().window()},
      {"about", delegate_->aboutWindowController().window()},
      {"newsletter", delegate_->newsletterWindowController().window()},
      {"feedback", delegate_->feedbackPanel().windowController().window()},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(activate(w.window));
    QTest::keyClick(w.window->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(w.window->isVisible());
  }
  QWidget* main = window().window();
  ASSERT_TRUE(activate(main));
  addLocalAndWait();
  window().codeView()->setFocus();
  QTest::keyClicks(window().codeView(), "10.0.0.1 kept.example");
  QTest::keyClick(main->windowHandle(), Qt::Key_Escape);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(window().codeView()->text(), "10.0.0.1 kept.example");
}

// Alt and a menu's letter open it, from the editor or the list, and a letter then chooses an
// item: File, then N, adds a hostfile. Every menu of the window and every item in one has a letter
// of its own.
TEST_F(ApplicationShortcutsTest, AltAndALetterOpenEachMenuAndALetterChoosesAnItem) {
  launch();
  auto* main = static_cast<QMainWindow*>(window().window());
  ASSERT_TRUE(activate(main));
  QMenuBar* bar = main->menuBar();
  const struct {
    Qt::Key letter;
    const char* menu;
  } menus[] = {{Qt::Key_Q, "Quillmere"}, {Qt::Key_F, "File"}, {Qt::Key_O, "Hosts"}, {Qt::Key_H, "Help"}};
  for (QWidget* focus : {static_cast<QWidget*>(window().codeView()), static_cast<QWidget*>(window().tableView())}) {
    for (const auto& m : menus) {
      SCOPED_TRACE(std::string(m.menu) + " from " + focus->metaObject()->className());
      focus->setFocus();
      ASSERT_TRUE(test::pumpUntil([&] { return QApplication::focusWidget() == focus; }));
      QTest::keyClick(focus, m.letter, Qt::AltModifier);
      QMenu* open = nullptr;
      EXPECT_TRUE(test::pumpUntil([&] { return (open = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
      if (!open) continue;
      EXPECT_EQ(test::titleOf(open->menuAction()), m.menu);
      QTest::keyClick(open, Qt::Key_Escape);
      ASSERT_TRUE(test::pumpUntil([] { return !QApplication::activePopupWidget(); }));
    }
  }

  const std::size_t before = list().arrangedObjects().size();
  QTest::keyClick(window().codeView(), Qt::Key_F, Qt::AltModifier);
  ASSERT_TRUE(test::pumpUntil([] { return QApplication::activePopupWidget(); }));
  QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_N);
  EXPECT_TRUE(test::pumpUntil([&] { return list().arrangedObjects().size() == before + 1; }));

  std::vector<QMenu*> all{window().menuForGroup(), window().menuForBlank()};
  for (QAction* menu : bar->actions()) all.push_back(menu->menu());
  for (QMenu* menu : all) {
    std::set<int> letters;
    for (QAction* item : menu->actions()) {
      if (item->isSeparator()) continue;
      const QKeySequence letter = QKeySequence::mnemonic(item->text());
      EXPECT_FALSE(letter.isEmpty()) << test::titleOf(item).toStdString() << " has no letter";
      EXPECT_TRUE(letters.insert(letter[0].toCombined()).second)
          << test::titleOf(item).toStdString() << " shares its letter in "
          << test::titleOf(menu->menuAction()).toStdString();
    }
  }
}

}  // namespace
