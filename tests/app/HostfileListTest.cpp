// The hostfile list as it changes under the user: records landing together go in by runs, a row
// renamed in place moves alone, and the selection stays with its hostfile throughout. A model
// tester checks every signal against the model's state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/QMTableView.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/HostGroup.h"
#include "platform/appkit/Application.h"
#include "platform/dispatch/WorkerPool.h"
#include "tests/app/AppFixture.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

// Collects what a model tester reports: it reports through Qt's warnings.
class TesterWarnings {
 public:
  TesterWarnings() {
    collected().clear();
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type == QtWarningMsg && text.contains("FAIL")) collected().push_back(text.toStdString());
    });
  }
  ~TesterWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& collected() {
    static std::vector<std::string> warnings;
    return warnings;
  }

 private:
  QtMessageHandler previous_;
};

class HostfileListTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
  }

  // Stores local hostfiles with these titles in one save, and lists them.
  void storeHostfiles(const std::vector<std::string>& titles) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (const auto& title : titles) HostGroup::insertLocalHostfile(local, title, "10.0.0.1 a\n");
    });
    list().refresh();
  }

  coredata::ManagedObjectPtr row(const std::string& title) {
    for (const auto& record : list().arrangedObjects()) {
      if (app::HostGroupFields::title(*record) == title) return record;
    }
    return nullptr;
  }
};

TEST_F(HostfileListTest, AnImportLandsInItsSortedPlacesByRunsAndTheSelectionStays) {
  storeHostfiles({"F", "B", "D"});
  const auto selected = row("D");
  window().selectHostGroup(selected);
  const std::string folder = ApplicationExtras::v1HostsPath();
  std::filesystem::create_directories(folder);
  for (const char* name : {"G", "D", "A", "E", "C"}) ASSERT_TRUE(test::writeFile(folder + "/" + name, "10.0.0.2 b\n"));
  TesterWarnings warnings;
  QAbstractItemModelTester tester(&list(), QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy inserted(&list(), &QAbstractItemModel::rowsInserted);

  // Through the File menu, as the user imports; the question is answered "Yes".
  ASSERT_TRUE(chooseFromMenu("File", "Import from Quillmere 1.0…"));
  ASSERT_TRUE(pumpUntil([&] { return list().rowCount() == 9; }, 60));

  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "A", "B", "C", "D", "D", "E", "F", "G"}));
  EXPECT_EQ(list().hostGroupAt(4), selected);  // the hostfile listed first stays first of its title
  // A before B, C before D, the second D and E before F, G at the end: four runs, one insert each.
  EXPECT_EQ(inserted.count(), 4);
  EXPECT_EQ(window().selectedHostGroup(), selected);
  EXPECT_TRUE(TesterWarnings::collected().empty()) << TesterWarnings::collected().front();
}

// Renamed as the user renames: F2 on the selected row, the new title typed, Return.
TEST_F(HostfileListTest, ARowRenamedInPlaceMovesAloneAndStaysSelected) {
  storeHostfiles({"Alpha", "Bravo", "Charlie"});
  const auto renamed = row("Alpha");
  window().window()->show();
  window().selectHostGroup(renamed);
  TesterWarnings warnings;
  QAbstractItemModelTester tester(&list(), QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy moved(&list(), &QAbstractItemModel::rowsMoved);
  QSignalSpy relaidOut(&list(), &QAbstractItemModel::layoutChanged);
  bool announced = false;
  const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      HostGroup::kHostNameChangedNotification, nullptr, nullptr,
      [&](const foundation::Notification&) { announced = true; });

  app::QMTableView* view = window().tableView();
  view->setFocus();
  QTest::keyClick(view, Qt::Key_F2);
  QLineEdit* editor = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (editor = view->findChild<QLineEdit*>()) && editor->isVisible(); }));
  editor->selectAll();
  QTest::keyClicks(editor, "Delta");
  QTest::keyClick(editor, Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return announced; }, 30));
  foundation::NotificationCenter::defaultCenter().removeObserver(token);

  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Bravo", "Charlie", "Delta"}));
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(relaidOut.count(), 0);
  EXPECT_EQ(window().selectedHostGroup(), renamed);
  EXPECT_TRUE(TesterWarnings::collected().empty()) << TesterWarnings::collected().front();
}

// Renamed in place with keys sent to the window: a name emptied or left blank is refused and the
// old one stays; a pasted name keeps to one line.
TEST_F(HostfileListTest, ARenameNeverLeavesAHostfileWithoutAOneLineName) {
  storeHostfiles({"Alpha"});
  QMainWindow* main = static_cast<QMainWindow*>(window().window());
  main->show();
  QApplication::setActiveWindow(main);
  ASSERT_TRUE(QTest::qWaitForWindowActive(main));
  const auto renamed = row("Alpha");
  QWindow* keys = main->windowHandle();
  struct Case {
    const char* what;
    QString typed, pasted;
    std::string stored;
  };
  const Case cases[] = {
      {"emptied", {}, {}, "Alpha"},
      {"blank", QStringLiteral("   "), {}, "Alpha"},
      {"a blank line pasted", {}, QStringLiteral(" \n\t"), "Alpha"},
      {"two lines pasted", {}, QStringLiteral("line1\nline2"), "line1 line2"},
      {"a line end pasted around it", {}, QStringLiteral("\r\nOffice\r\n"), "Office"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool announced = false;
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        HostGroup::kHostNameChangedNotification, nullptr, nullptr,
        [&](const foundation::Notification&) { announced = true; });
    window().selectHostGroup(renamed);
    window().tableView()->setFocus();
    QTest::keyClick(keys, Qt::Key_F2);
    ASSERT_TRUE(pumpUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }));
    QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(keys, Qt::Key_Backspace);
    for (const QChar ch : c.typed) QTest::keyClick(keys, ch.toLatin1());
    if (!c.pasted.isEmpty()) {
      QApplication::clipboard()->setText(c.pasted);
      QTest::keyClick(keys, Qt::Key_V, Qt::ControlModifier);
    }
    const std::string before = app::HostGroupFields::title(*renamed);
    QTest::keyClick(keys, Qt::Key_Return);
    if (c.stored != before) {
      EXPECT_TRUE(pumpUntil([&] { return announced; }, 30));
    } else {
      settle();
      EXPECT_FALSE(announced) << "nothing was stored";
    }
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(app::HostGroupFields::title(*renamed), c.stored);
    const QString shown = list().data(list().index(list().rowOf(renamed)), Qt::DisplayRole).toString();
    EXPECT_EQ(shown.toStdString(), c.stored);
  }
}

// A name typed in the list and not confirmed yet is the user's, as a typed address is: Ctrl+Q,
// Ctrl+W and the window manager's close each commit it as Return does, before the window or the
// application goes, and the next launch lists it.
TEST_F(HostfileListTest, ANameBeingTypedIsKeptAtQuitAndAtClose) {
  storeHostfiles({"Alpha"});
  struct Case {
    const char* typed;
    std::function<void(QWindow*)> request;
  };
  const Case cases[] = {
      {"Quit by keys", [](QWindow* keys) { QTest::keyClick(keys, Qt::Key_Q, Qt::ControlModifier); }},
      {"Close by keys", [](QWindow* keys) { QTest::keyClick(keys, Qt::Key_W, Qt::ControlModifier); }},
      {"Closed by the window manager",
       [](QWindow* keys) {
         QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(keys);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    {
      int argc = 1;
      char name[] = "quillmere";
      char* argv[] = {name, nullptr};
      appkit::Application application(argc, argv);
      application.setDelegate(delegate_);
      QWidget* main = window().window();
      main->show();
      main->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(main));
      window().selectHostGroup(list().hostGroupAt(1));
      window().tableView()->setFocus();
      QWindow* keys = main->windowHandle();
      QTest::keyClick(keys, Qt::Key_F2);
      ASSERT_TRUE(pumpUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }));
      QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
      typeKeys(main, c.typed);
      const auto renamed = list().hostGroupAt(1);
      c.request(keys);
      // The window goes at once; the application ends after it as the loop runs (none runs here).
      ASSERT_TRUE(pumpUntil([&] { return application.isTerminating() || !main->isVisible(); }));
      EXPECT_EQ(app::HostGroupFields::title(*renamed), c.typed);
    }
    relaunch();
    EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", c.typed}));
  }
}

// "New Hostfile" pressed many times faster than the saves finish: every one is listed and stored,
// and the worker threads stay within their bound.
TEST_F(HostfileListTest, ABurstOfNewHostfilePressesListsEachOnBoundedThreads) {
  constexpr int kPresses = 300;
  QMainWindow* main = static_cast<QMainWindow*>(window().window());
  main->show();
  QApplication::setActiveWindow(main);
  ASSERT_TRUE(QTest::qWaitForWindowActive(main));
  std::size_t mostThreads = 0;
  for (int i = 0; i < kPresses; ++i) {
    QTest::keyClick(main, Qt::Key_N, Qt::ControlModifier);
    mostThreads = std::max(mostThreads, dispatch::WorkerPool::shared().threadCount());
  }
  ASSERT_TRUE(pumpUntil(
      [&] {
        mostThreads = std::max(mostThreads, dispatch::WorkerPool::shared().threadCount());
        return list().rowCount() == kPresses + 1;
      },
      120));
  EXPECT_LE(mostThreads, dispatch::WorkerPool::kMaxThreads);
  EXPECT_EQ(events_.size(), static_cast<std::size_t>(kPresses));
  EXPECT_TRUE(pumpUntil([] {
    return DSManagedObject::DS_countOfEntities("HostGroup", DSManagedObjectContext::DS_context()) ==
           static_cast<std::size_t>(kPresses + 1);
  }));
}

}  // namespace
