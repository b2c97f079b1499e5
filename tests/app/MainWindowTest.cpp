#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/MainSplitView.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/HostGroup.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "tests/app/AppFixture.h"
#include "tests/platform/appkit/PlainTextCheck.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using app::HostGroupFields;
using app::HostfileListModel;
using app::MainWindowController;
using app::QMTableView;
using test::AppFixture;
using test::pumpUntil;

class MainWindowTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
  }

  void addRemoteAndWait() {
    const std::size_t before = list().arrangedObjects().size();
    window().addRemoteHosts();
    ASSERT_TRUE(pumpUntil([&] { return list().arrangedObjects().size() == before + 1; }));
  }

  void renameRow(int row, const std::string& title) {
    bool renamed = false;
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        "NOTE_HOST_NAME_CHANGED", nullptr, nullptr, [&](const foundation::Notification&) { renamed = true; });
    list().setData(list().index(row), QString::fromStdString(title), Qt::EditRole);
    EXPECT_TRUE(pumpUntil([&] { return renamed; }));
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
  }

  std::size_t storedCount() {
    return DSManagedObject::DS_countOfEntities("HostGroup", DSManagedObjectContext::DS_context());
  }
};

TEST_F(MainWindowTest, AddingALocalHostfileListsItAfterThePreviewAndSelectsIt) {
  EXPECT_EQ(selectedTitle(), "/etc/hosts");
  addLocalAndWait();
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  EXPECT_EQ(selectedTitle(), "New Hosts");
  EXPECT_EQ(events_, std::vector<std::string>{"addHost"});
  EXPECT_FALSE(window().codeView()->isReadOnly());
  EXPECT_FALSE(window().remoteURLField()->isVisibleTo(window().window()));
}

// Two adds in a row, before any save: each selects its own hostfile, and both are stored.
TEST_F(MainWindowTest, TwoQuickAddsEachSelectTheirOwnHostfile) {
  std::set<std::string> selected;
  QObject::connect(window().tableView()->selectionModel(), &QItemSelectionModel::selectionChanged,
                   window().tableView(), [&] { selected.insert(selectedTitle()); });
  window().addHosts();
  window().addRemoteHosts();
  EXPECT_TRUE(pumpUntil([&] { return selected.count("New Hosts") && selected.count("New Remote Hosts"); }))
      << "selected: " << testing::PrintToString(selected);
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts", "New Remote Hosts"}));
  EXPECT_TRUE(pumpUntil([&] { return storedCount() == 3u; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"addHost", "addRemoteHost"}));
}

TEST_F(MainWindowTest, ARemoteHostfileShowsItsIconAndAddressAndIsNotTypedIn) {
  addRemoteAndWait();
  ASSERT_EQ(selectedTitle(), "New Remote Hosts");
  const QModelIndex row = list().index(1);
  EXPECT_FALSE(list().data(row, Qt::DecorationRole).isNull());
  EXPECT_TRUE(list().data(list().index(0), Qt::DecorationRole).isNull());
  EXPECT_TRUE(window().codeView()->isReadOnly());
  EXPECT_TRUE(window().remoteURLField()->isVisibleTo(window().window()));
  EXPECT_EQ(window().remoteURLField()->text().toStdString(), HostGroup::kPlaceholderRemoteURL);
  EXPECT_EQ(events_, std::vector<std::string>{"addRemoteHost"});

  // The address is saved like a title.
  window().remoteURLField()->setText("https://lists.example.net/hosts");
  emit window().remoteURLField()->editingFinished();
  ASSERT_TRUE(pumpUntil([&] {
    return HostGroupFields::remoteURL(*list().hostGroupAt(1)) == "https://lists.example.net/hosts";
  }));
}

// A long text written elsewhere, as a refresh writes it, is split into lines off the main thread;
// if the editor showed another hostfile meanwhile, it keeps showing that one.
TEST_F(MainWindowTest, ALongTextChangedElsewhereIsShownUnlessTheEditorMovedOn) {
  addLocalAndWait();
  const auto local = window().selectedHostGroup();
  addRemoteAndWait();
  const auto remote = window().selectedHostGroup();
  const auto blocklist = [](const std::string& name) {
    std::string text;
    while (text.size() < (std::size_t{2} << 20)) text += "0.0.0.0 " + name + std::to_string(text.size()) + ".example\n";
    return text;
  };
  const std::string first = blocklist("first");
  HostGroupFields::setContentsProxy(*remote, std::string(first));
  window().shownContentsMayHaveChanged();
  ASSERT_TRUE(pumpUntil([&] { return window().codeView()->text() == first; }));
  const auto lineEnds = static_cast<std::size_t>(std::count(first.begin(), first.end(), '\n'));
  EXPECT_EQ(window().codeView()->lines().lineCount(), lineEnds + 1);

  HostGroupFields::setContentsProxy(*remote, blocklist("second"));
  window().shownContentsMayHaveChanged();
  QCoreApplication::processEvents();  // the look, which hands the text to a global queue
  window().selectHostGroup(local);
  const std::string shown = window().codeView()->text();
  ASSERT_NE(shown.substr(0, 20), first.substr(0, 20));
  pumpUntil([] { return false; }, 0.3);
  EXPECT_EQ(window().codeView()->text(), shown);
}

TEST_F(MainWindowTest, RenamingReSortsAndTheSelectionFollowsTheHostfile) {
  addLocalAndWait();
  renameRow(1, "Zeta");
  addLocalAndWait();
  ASSERT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts", "Zeta"}));
  const auto selected = window().selectedHostGroup();
  renameRow(1, "Alpha");
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "Alpha", "Zeta"}));
  EXPECT_EQ(window().selectedHostGroup(), selected);
}

// A screen reader hears the list as the hostfiles and the editor named after the hostfile it
// shows, under its new title once the user renames it in place.
TEST_F(MainWindowTest, AssistiveTechnologiesHearTheListAndTheEditorByTheirNames) {
  const auto heard = [](QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).toStdString();
  };
  QMTableView* table = window().tableView();
  EXPECT_EQ(heard(table), "Hostfiles");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(table)->role(), QAccessible::List);
  auto* toolbar = window().window()->findChild<QToolBar*>("hostfiles");
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(heard(toolbar), "Hostfile Actions") << "not the list's name";
  EXPECT_EQ(QAccessible::queryAccessibleInterface(toolbar)->role(), QAccessible::ToolBar);
  app::QMTextView* editor = window().codeView();
  EXPECT_EQ(heard(editor), "Hostfile text: " + hostsDir_.path() + "/hosts");
  addLocalAndWait();
  EXPECT_EQ(heard(editor), "Hostfile text: New Hosts");

  window().window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  table->setFocus();
  QTest::keyClick(table, Qt::Key_F2);
  QWidget* field = QApplication::focusWidget();
  ASSERT_TRUE(qobject_cast<QLineEdit*>(field)) << "the rename starts in place";
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, QStringLiteral("Office"));
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(pumpUntil([&] { return heard(editor) == "Hostfile text: Office"; })) << heard(editor);
}

// The preview row, its status line and the editor's name say which hosts file Apply writes: the
// one QM_HOSTS_PATH names, not a fixed /etc/hosts, and by its path as it is, tags and all.
TEST_F(MainWindowTest, ThePreviewNamesTheHostsFileInUse) {
  std::vector<std::string> folders = {"named by the environment"};
  for (const std::string& markup : test::markupTexts()) folders.push_back(markup);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string hosts = hostsDir_.path() + "/" + folder + "/hosts";
    std::filesystem::create_directories(std::filesystem::path(hosts).parent_path());
    ASSERT_TRUE(test::writeFile(hosts, "127.0.0.1 localhost\n"));
    test::ScopedEnvironment hostsPath("QM_HOSTS_PATH", hosts);
    foundation::SystemPaths::setHostsFilePathForTesting(std::nullopt);
    relaunch();
    window().window()->show();
    window().selectHostGroup(list().hostGroupAt(0));
    EXPECT_EQ(list().data(list().index(0), Qt::DisplayRole).toString().toStdString(), hosts);
    EXPECT_TRUE(test::showsLiterally(
        window().statusLine(),
        QString::fromStdString("This is a preview of what your " + hosts +
                               " file will look like when you apply your changes.")));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window().codeView())->text(QAccessible::Name).toStdString(),
              "Hostfile text: " + hosts);
  }
}

// While the hosts file cannot be read the preview says why, and its status line says that there is
// no preview rather than that it shows the file Apply writes; once the file is there, both show it.
TEST_F(MainWindowTest, ThePreviewsStatusLineSaysWhenThereIsNoPreview) {
  const std::string hosts = hostsDir_.path() + "/missing/hosts";
  test::ScopedEnvironment hostsPath("QM_HOSTS_PATH", hosts);
  foundation::SystemPaths::setHostsFilePathForTesting(std::nullopt);
  relaunch();
  window().window()->show();
  window().selectHostGroup(list().hostGroupAt(0));
  const auto status = [&] { return window().statusLine()->text().toStdString(); };
  EXPECT_EQ(status(), HostGroup::previewUnavailableStatusMessage(hosts));
  EXPECT_FALSE(window().codeView()->paintsHostsLines());

  std::filesystem::create_directories(hostsDir_.path() + "/missing");
  ASSERT_TRUE(test::writeFile(hosts, "127.0.0.1 localhost\n"));
  EXPECT_TRUE(pumpUntil([&] { return status() == HostGroup::previewStatusMessage(hosts); }, 30)) << status();
  EXPECT_TRUE(pumpUntil([&] { return window().codeView()->text().find("127.0.0.1 localhost") != std::string::npos; }));

  // Gone again, while shown: the words come back.
  ASSERT_TRUE(std::filesystem::remove(hosts));
  EXPECT_TRUE(pumpUntil([&] { return status() == HostGroup::previewUnavailableStatusMessage(hosts); }, 30))
      << status();
}

TEST_F(MainWindowTest, ThePreviewRowIsNeitherRenamedNorChecked) {
  const QModelIndex preview = list().index(0);
  EXPECT_FALSE(list().flags(preview) & Qt::ItemIsEditable);
  EXPECT_FALSE(list().flags(preview) & Qt::ItemIsUserCheckable);
  EXPECT_FALSE(list().setData(preview, QString("other"), Qt::EditRole));
  EXPECT_TRUE(list().data(preview, Qt::FontRole).value<QFont>().bold());
  EXPECT_TRUE(list().data(preview, Qt::CheckStateRole).isNull());
  window().rename();
  EXPECT_FALSE(window().tableView()->isPersistentEditorOpen(preview));
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
}

TEST_F(MainWindowTest, UncheckingShowsAtOnceAndReachesTheStoreSoon) {
  addLocalAndWait();
  const QModelIndex row = list().index(1);
  EXPECT_EQ(list().data(row, Qt::CheckStateRole).toInt(), Qt::Checked);
  ASSERT_TRUE(list().setData(row, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(list().data(row, Qt::CheckStateRole).toInt(), Qt::Unchecked);
  const auto storedEnabled = [] {
    const auto stored = DSManagedObject::DS_findFirstByAttribute("HostGroup", "title", std::string("New Hosts"),
                                                                 DSManagedObjectContext::DS_context());
    return stored && HostGroupFields::isEnabled(*stored);
  };
  EXPECT_TRUE(pumpUntil([&] { return !storedEnabled(); }));
  EXPECT_EQ(dirtyCount(), 0u);
}

TEST_F(MainWindowTest, TypingIsHandedToTheRecordOnceAfterAPauseAndMarksTheRowBold) {
  addLocalAndWait();
  const QModelIndex row = list().index(1);
  EXPECT_FALSE(list().data(row, Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(window().statusLine()->text().toStdString(), "You have no unapplied changes.");
  int changes = 0;
  const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
      "NOTE_CHANGE", nullptr, nullptr, [&](const foundation::Notification&) { ++changes; });
  QTest::keyClicks(window().codeView(), "127.0.0.1 a");
  // No key wrote the text into the record; the pause hands it over, all of it at once.
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(1)).value_or(""), "");
  EXPECT_TRUE(window().hasPendingEdits());
  ASSERT_TRUE(test::pumpUntil([&] { return !window().hasPendingEdits(); }));
  foundation::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(list().data(row, Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(window().statusLine()->text().toStdString(), "One hostfile has an unapplied change.");
  EXPECT_EQ(HostGroupFields::contentsProxy(*list().hostGroupAt(1)).value_or(""), "127.0.0.1 a");
}

TEST_F(MainWindowTest, ShowingAHostfileWritesNothingIntoIt) {
  addLocalAndWait();
  window().selectHostGroup(list().hostGroupAt(0));
  window().selectHostGroup(list().hostGroupAt(1));
  EXPECT_EQ(dirtyCount(), 0u);
}

TEST_F(MainWindowTest, DeletingThePreviewDoesNothing) {
  window().deleteHosts();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
}

// The question as the user answers it, on the real message box: it is a sheet of the window
// naming the hosts file in use; Escape answers No and Return answers Yes, and only a confirmed
// delete is reported.
TEST_F(MainWindowTest, DeleteAsksEscapeKeepsTheHostfileAndReturnDeletesIt) {
  addLocalAndWait();
  events_.clear();
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  QWidget* main = window().window();
  main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  QWidget* deleteButton = toolbarButton("Delete");
  ASSERT_TRUE(deleteButton->isEnabled());
  const auto askAndAnswer = [&](Qt::Key key) {
    QTest::mouseClick(deleteButton, Qt::LeftButton);
    QPointer<QMessageBox> box;
    if (!pumpUntil([&] {
          box = main->findChild<QMessageBox*>();
          return box && box->isVisible();
        })) {
      ADD_FAILURE() << "no question";
      return;
    }
    EXPECT_EQ(box->text().toStdString(), "Are you sure you want to delete this hostfile?");
    EXPECT_EQ(box->informativeText().toStdString(), "The contents of this hostfile will remain in your " +
                                                        hostsDir_.path() + "/hosts file until you apply your changes.");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    QTest::keyClick(box, key);
    EXPECT_TRUE(pumpUntil([&] { return !box || !box->isVisible(); }));
  };

  askAndAnswer(Qt::Key_Escape);
  pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(titles().size(), 2u);
  EXPECT_EQ(storedCount(), 2u);
  EXPECT_TRUE(events_.empty());

  askAndAnswer(Qt::Key_Return);
  EXPECT_EQ(titles().size(), 1u);
  EXPECT_TRUE(pumpUntil([&] { return storedCount() == 1u; }));
  EXPECT_EQ(events_, std::vector<std::string>{"deleteHost"});
}

// A deleted hostfile's unapplied changes leave the count at once: they are nobody's any more.
TEST_F(MainWindowTest, ADeletedHostfileLeavesTheCountOfUnappliedChanges) {
  for (const char* line : {"10.0.7.1 one.example", "10.0.7.2 two.example"}) {
    addLocalAndWait();
    window().codeView()->setFocus();
    QTest::keyClicks(window().codeView(), line);
    // Handed over after the pause in the typing, as the user's is.
    ASSERT_TRUE(pumpUntil([&] { return !window().hasPendingEdits(); }));
  }
  ASSERT_EQ(dirtyCount(), 2u);
  ASSERT_EQ(window().statusLine()->text().toStdString(), "2 hostfiles have unapplied changes.");
  window().window()->show();
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);  // answered Yes
  EXPECT_EQ(titles().size(), 2u);
  EXPECT_EQ(dirtyCount(), 1u);
  EXPECT_EQ(window().statusLine()->text().toStdString(), "One hostfile has an unapplied change.");
  // The one left is still marked, and its row bold.
  const auto left = list().hostGroupAt(1);
  EXPECT_TRUE(HostGroupFields::isDirty(*left));
  EXPECT_TRUE(list().data(list().index(1), Qt::FontRole).value<QFont>().bold());
}

TEST_F(MainWindowTest, YesDeletesTheHostfileSelectedWhenTheQuestionWasPut) {
  addLocalAndWait();
  renameRow(1, "First");
  addLocalAndWait();
  window().selectHostGroup(list().hostGroupAt(1));
  ASSERT_EQ(selectedTitle(), "First");
  alerts_->holdSheets(true);
  window().deleteHosts();
  window().selectHostGroup(list().hostGroupAt(2));
  ASSERT_TRUE(alerts_->endSheet(appkit::kAlertFirstButtonReturn));
  EXPECT_EQ(titles(), (std::vector<std::string>{"/etc/hosts", "New Hosts"}));
  EXPECT_TRUE(pumpUntil([&] { return storedCount() == 2u; }));
}

TEST_F(MainWindowTest, EnablingFollowsTheSelectionAndTheTag) {
  addLocalAndWait();
  addRemoteAndWait();
  const auto preview = list().hostGroupAt(0);
  const auto local = list().hostGroupAt(1);
  const auto remote = list().hostGroupAt(2);
  ASSERT_EQ(HostGroupFields::title(*remote), "New Remote Hosts");
  struct Case {
    coredata::ManagedObjectPtr selection;
    int tag;
    bool toolbar;
    bool menu;
  };
  const Case cases[] = {
      {nullptr, 1, false, false}, {preview, 1, false, false}, {local, 1, true, true},  {remote, 1, true, true},
      {nullptr, 2, false, false}, {preview, 2, false, false}, {local, 2, false, false}, {remote, 2, true, true},
      {nullptr, 0, true, true},  {preview, 7, true, true},
  };
  for (const auto& c : cases) {
    window().selectHostGroup(c.selection);
    const std::string what = (c.selection ? HostGroupFields::title(*c.selection) : "none") + " tag " +
                             std::to_string(c.tag);
    EXPECT_EQ(window().validateToolbarItem(c.tag), c.toolbar) << what;
    EXPECT_EQ(window().validateMenuItem(c.tag), c.menu) << what;
    if (c.tag == MainWindowController::kTagRemoteHostfile) {
      EXPECT_EQ(toolbarButton("Refresh")->isEnabled(), c.toolbar) << what;
    }
  }
}

// The keys go where the user types next, sent to the window as the window system sends them.
class MainWindowKeysTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    main_ = window().window();
    main_->show();
    QApplication::setActiveWindow(main_);
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_));
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(main_->windowHandle(), key, modifiers);
  }
  void type(const std::string& text) {
    for (const char c : text) QTest::keyClick(main_->windowHandle(), c);
  }
  void clickRow(int row) {
    QMTableView* table = window().tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(row)).center());
  }

  QWidget* main_ = nullptr;
};

// Ctrl+N, then typing: the text lands in the new hostfile, which stays enabled (a space in the
// list would have unticked it).
TEST_F(MainWindowKeysTest, AfterNewTheTypingGoesToTheNewHostfilesEditor) {
  press(Qt::Key_N, Qt::ControlModifier);
  ASSERT_TRUE(pumpUntil([&] { return selectedTitle() == "New Hosts"; }));
  const auto added = window().selectedHostGroup();
  type("10.5.5.5 new.test");
  EXPECT_EQ(window().codeView()->text(), "10.5.5.5 new.test");
  ASSERT_TRUE(pumpUntil([&] { return !window().hasPendingEdits(); }));
  EXPECT_EQ(HostGroupFields::contentsProxy(*added).value_or(""), "10.5.5.5 new.test");
  EXPECT_TRUE(HostGroupFields::isEnabled(*added));
}

// A click on the list's blank part leaves no row selected: Delete, by the menu, the toolbar or the
// Delete key, is disabled and asks nothing, as its Yes could delete nothing.
TEST_F(MainWindowKeysTest, WithNoRowSelectedDeleteIsDisabledAndAsksNothing) {
  addLocalAndWait();
  QMTableView* table = window().tableView();
  const QRect last = table->visualRect(list().index(static_cast<int>(list().arrangedObjects().size()) - 1));
  ASSERT_LT(last.bottom() + 10, table->viewport()->height()) << "the list has no blank part to click";
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(last.center().x(), last.bottom() + 10));
  ASSERT_TRUE(pumpUntil([&] { return window().selectedHostGroup() == nullptr; }));
  events_.clear();
  EXPECT_FALSE(toolbarButton("Delete")->isEnabled());
  QAction* deleteItem = menuItem("Delete", "File");
  EXPECT_FALSE(deleteItem->isEnabled());
  table->setFocus();
  press(Qt::Key_Delete);
  deleteItem->trigger();
  QTest::mouseClick(toolbarButton("Delete"), Qt::LeftButton);
  test::pumpUntil([] { return false; }, 0.2);  // nothing late either
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(storedCount(), 2u);
}

// Window > Go to Alert (F6) is enabled only while an alert is open, as Delete is only with a row
// selected: an alert that comes by itself enables it, and F6 then gives that alert the keyboard;
// once it is answered the item is disabled again, and F6 does nothing.
TEST_F(MainWindowKeysTest, GoToAlertIsEnabledOnlyWhileAnAlertIsOpen) {
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  QAction* goToAlert = menuItem("Go to Alert", "Window");
  EXPECT_FALSE(goToAlert->isEnabled());
  QPointer<QMessageBox> box;
  const auto openBox = [&] {
    box = main_->findChild<QMessageBox*>();
    return box && box->isVisible();
  };
  appkit::Alert alert;
  alert.setMessageText("The feed failed.");
  // From the loop, as a failure that comes while the user types.
  QTimer::singleShot(0, [&] { alert.beginSheetModalForWindow(main_, [](long) {}); });
  ASSERT_TRUE(pumpUntil(openBox));
  EXPECT_TRUE(goToAlert->isEnabled());
  QApplication::setActiveWindow(main_);
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == main_; }));
  press(Qt::Key_F6);
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == box; })) << "F6 did not reach the alert";
  QTest::keyClick(box->windowHandle(), Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return !openBox(); }));
  EXPECT_FALSE(goToAlert->isEnabled());
  press(Qt::Key_F6);
  EXPECT_EQ(QApplication::activeWindow(), main_);
}

// New Remote Hostfile, then typing: the address replaces the placeholder.
TEST_F(MainWindowKeysTest, AfterNewRemoteTheTypingReplacesThePlaceholderAddress) {
  ASSERT_TRUE(chooseFromMenu("File", "New Remote Hostfile"));
  ASSERT_TRUE(pumpUntil([&] { return selectedTitle() == "New Remote Hosts"; }));
  const auto added = window().selectedHostGroup();
  type("https://lists.example.net/hosts");
  press(Qt::Key_Return);
  EXPECT_EQ(HostGroupFields::remoteURL(*added), "https://lists.example.net/hosts");
  EXPECT_TRUE(HostGroupFields::isEnabled(*added));
}

// Delete in the list asks as File > Delete does, and answering Yes deletes; on the preview row,
// where File > Delete is disabled, it does nothing.
TEST_F(MainWindowKeysTest, DeleteInTheListAsksAsFileDeleteDoes) {
  addLocalAndWait();
  events_.clear();
  clickRow(1);
  ASSERT_EQ(QApplication::focusWidget(), window().tableView());
  press(Qt::Key_Delete);
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.messageText(), "Are you sure you want to delete this hostfile?");
  EXPECT_TRUE(pumpUntil([&] { return titles().size() == 1; }));
  EXPECT_EQ(events_, std::vector<std::string>{"deleteHost"});

  clickRow(0);
  press(Qt::Key_Delete);
  settle();
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(titles(), std::vector<std::string>{"/etc/hosts"});
}

TEST_F(MainWindowTest, ContextMenusDependOnWhereThePressLands) {
  addLocalAndWait();
  auto* view = window().tableView();
  window().window()->resize(900, 600);
  window().selectHostGroup(list().hostGroupAt(1));
  const QPoint blank(10, view->viewport()->height() - 5);
  ASSERT_FALSE(view->indexAt(blank).isValid());
  EXPECT_EQ(view->contextMenuAt(blank), window().menuForBlank());
  EXPECT_EQ(selectedTitle(), "New Hosts");  // the blank area leaves the selection alone

  const QPoint previewRow = view->visualRect(list().index(0)).center();
  EXPECT_EQ(view->contextMenuAt(previewRow), window().menuForBlank());
  EXPECT_EQ(selectedTitle(), "/etc/hosts");
  const QPoint hostfileRow = view->visualRect(list().index(1)).center();
  EXPECT_EQ(view->contextMenuAt(hostfileRow), window().menuForGroup());
  EXPECT_EQ(selectedTitle(), "New Hosts");

  // Control with another modifier is an ordinary press: no menu pops up.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier, blank);
  EXPECT_FALSE(window().menuForBlank()->isVisible());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, blank);
  EXPECT_TRUE(window().menuForBlank()->isVisible());
  window().menuForBlank()->hide();
}

TEST_F(MainWindowTest, TheListKeepsItsWidthBetweenItsLimits) {
  auto* split = qobject_cast<app::MainSplitView*>(window().window()->findChild<app::MainSplitView*>());
  ASSERT_NE(split, nullptr);
  window().window()->resize(900, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(split->widget(0)->maximumWidth(), app::MainSplitView::kMaximumListWidth);
  split->setSizes({1000, 100});
  QCoreApplication::processEvents();
  EXPECT_EQ(split->widget(0)->width(), app::MainSplitView::kMaximumListWidth);
  split->setSizes({10, 1000});
  QCoreApplication::processEvents();
  EXPECT_EQ(split->widget(0)->width(), app::MainSplitView::kMinimumListWidth);
  split->setSizes({200, 700});
  const int listWidth = split->widget(0)->width();
  window().window()->resize(1300, 600);
  QCoreApplication::processEvents();
  EXPECT_EQ(split->widget(0)->width(), listWidth);
}

}  // namespace
