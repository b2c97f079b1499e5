#pragma once
// A launched application for tests: the stand-in hostfile model, the hosts path in a temporary
// folder, a fake alert presenter, a recorder of analytics events, and launch / quit / relaunch of
// the application delegate as the application object would drive them.
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QToolBar>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/DefaultContextSaver.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/MainWindowController.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "app/TelemetrySeam.h"
#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/FakeAlertPresenter.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TempDir.h"

namespace test {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApplication();
    // Each test starts with no store and no defaults of an earlier test in this process.
    ::setenv("XDG_DATA_HOME", dataDir_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dataDir_.path().c_str(), 1);
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    // The first window load would ask to import first-version hostfiles; only the import tests
    // are about that question, and they clear this again.
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    foundation::UserDefaults::standardUserDefaults().synchronize();
    registerHostGroupModel();
    const std::string hosts = hostsDir_.path() + "/hosts";
    ASSERT_TRUE(writeFile(hosts, "127.0.0.1 localhost\n"));
    foundation::SystemPaths::setHostsFilePathForTesting(hosts);
    alerts_ = std::make_shared<appkit::FakeAlertPresenter>();
    appkit::AlertPresenter::setShared(alerts_);
    app::setTrackEventObserver([this](const std::string& name) { events_.push_back(name); });
  }

  void TearDown() override {
    quit();
    app::setTrackEventObserver({});
    appkit::AlertPresenter::setShared(nullptr);
    foundation::SystemPaths::setHostsFilePathForTesting(std::nullopt);
  }

  void launch() {
    delegate_ = std::make_shared<app::AppDelegate>();
    delegate_->applicationDidFinishLaunching();
  }

  // Quits as the application would: termination, then the windows go.
  void quit() {
    if (!delegate_) return;
    delegate_->applicationWillTerminate();
    delegate_.reset();
  }

  // A new run: the defaults are read afresh from disk, as a new process would.
  void relaunch() {
    quit();
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    ChangeTracker::resetSharedInstanceForTesting();
    launch();
  }

  app::MainWindowController& window() { return delegate_->mainWindowController(); }
  app::HostfileListModel& list() { return *window().listModel(); }

  std::size_t dirtyCount() { return ChangeTracker::sharedInstance().dirtyGUIDs().size(); }

  std::vector<std::string> titles() {
    std::vector<std::string> result;
    for (const auto& record : list().arrangedObjects()) result.push_back(app::HostGroupFields::title(*record));
    return result;
  }

  std::string selectedTitle() {
    const auto selected = window().selectedHostGroup();
    return selected ? app::HostGroupFields::title(*selected) : std::string("(none)");
  }

  // The item `title` of the window's menu bar (of its menu `menuTitle` alone, when one is named),
  // titles compared without their mnemonic marks, as an exported menu reaches it. When there is
  // none, the test fails and an action of no menu stands in, so that the caller's checks go on.
  QAction* menuItem(const QString& title, const QString& menuTitle = {}) {
    for (QAction* menu : static_cast<QMainWindow*>(window().window())->menuBar()->actions()) {
      if (!menu->menu() || (!menuTitle.isEmpty() && titleOf(menu) != menuTitle)) continue;
      for (QAction* item : menu->menu()->actions()) {
        if (titleOf(item) == title) return item;
      }
    }
    ADD_FAILURE() << "no menu item " << title.toStdString();
    if (!noMenuItem_) noMenuItem_ = std::make_unique<QAction>();
    return noMenuItem_.get();
  }

  // Chooses an item of the window's menu bar as the user does, with the window shown: a click on
  // the menu's title opens it, a click on the item chooses it. False, with the test failed, when
  // the menu does not open or holds no such item.
  bool chooseFromMenu(const QString& menuTitle, const QString& itemTitle) {
    auto* main = static_cast<QMainWindow*>(window().window());
    main->show();
    QMenuBar* bar = main->menuBar();
    for (QAction* menuAction : bar->actions()) {
      if (titleOf(menuAction) != menuTitle) continue;
      QMenu* menu = menuAction->menu();
      QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menuAction).center());
      if (!pumpUntil([&] { return menu->isVisible(); })) {
        ADD_FAILURE() << "the menu " << menuTitle.toStdString() << " did not open";
        return false;
      }
      // The window system's news of the open menu (its activation) reaches the application before
      // the user can click in it; handled after the click, it would take the focus from whatever
      // the item gave it to.
      QCoreApplication::processEvents();
      for (QAction* item : menu->actions()) {
        if (titleOf(item) != itemTitle) continue;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        return true;
      }
    }
    ADD_FAILURE() << "no menu item " << menuTitle.toStdString() << " > " << itemTitle.toStdString();
    return false;
  }

  // The button of the window's toolbar item `title`, which the user clicks; the toolbar itself, with
  // the test failed, when there is no such item.
  QWidget* toolbarButton(const QString& title) {
    auto* toolbar = window().window()->findChild<QToolBar*>("hostfiles");
    for (QAction* action : toolbar->actions()) {
      if (action->text() == title) return toolbar->widgetForAction(action);
    }
    ADD_FAILURE() << "no toolbar item " << title.toStdString();
    return toolbar;
  }

  // Adds a local hostfile and waits until it is selected and its save is done.
  void addLocalAndWait() {
    const std::size_t before = list().arrangedObjects().size();
    window().addHosts();
    const app::DefaultContextSaver* saver = delegate_->contextSaver();
    ASSERT_TRUE(pumpUntil([&] {
      return list().arrangedObjects().size() == before + 1 && window().selectedHostGroup() &&
             (!saver || !saver->isSavePending());
    }));
  }

  // The row listing the hostfile titled `title`, or -1.
  int rowOf(const std::string& title) {
    const auto found = titles();
    const auto at = std::find(found.begin(), found.end(), title);
    return at == found.end() ? -1 : static_cast<int>(at - found.begin());
  }

  // Picks the row of `title` by a click, as the user does (a click on the selected row would
  // start renaming it).
  void clickRow(const std::string& title) {
    if (selectedTitle() == title) return;
    app::QMTableView* table = window().tableView();
    const int row = rowOf(title);
    ASSERT_GE(row, 0) << title;
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(row)).center());
    ASSERT_EQ(selectedTitle(), title);
  }

  // Types `text` as the window system delivers keys: to the focused widget of the active window,
  // or to whatever blocks it (a line end is Return).
  static void typeKeys(QWidget* window, const std::string& text) {
    QWindow* handle = window->window()->windowHandle();
    for (const char c : text) {
      if (c == '\n') {
        QTest::keyClick(handle, Qt::Key_Return);
      } else {
        QTest::keyClick(handle, c);
      }
    }
  }

  // Shows the main window, active, so that the keys sent to it go where its focus is.
  void showActive() {
    QWidget* main = window().window();
    main->show();
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
  }

  // Shows the main window, active, with the keys going to the editor, as a click into it leaves it.
  void focusEditor() {
    QWidget* main = window().window();
    ASSERT_NO_FATAL_FAILURE(showActive());
    QTest::mouseClick(window().codeView()->viewport(), Qt::LeftButton);
    ASSERT_TRUE(window().codeView()->hasFocus());
    QTest::keyClick(main->windowHandle(), Qt::Key_End, Qt::ControlModifier);  // typing goes on at the end
  }

  // How many alerts shown so far carry `message` as their message.
  std::size_t alertsWith(const std::string& message) const {
    std::size_t count = 0;
    for (const auto& shown : alerts_->presentations()) count += shown.alert.messageText() == message;
    return count;
  }

  // Runs the loop a little, so that what must not happen (an alert, a save) would have.
  static void settle() { pumpUntil([] { return false; }, 0.3); }

  TempDir hostsDir_{"qm-app-hosts"};
  TempDir dataDir_{"qm-app-data"};
  std::shared_ptr<appkit::FakeAlertPresenter> alerts_;
  std::vector<std::string> events_;
  std::shared_ptr<app::AppDelegate> delegate_;
  // What menuItem() gives when the menu has no such item; the test's, gone before the application.
  std::unique_ptr<QAction> noMenuItem_;
};

}  // namespace test
