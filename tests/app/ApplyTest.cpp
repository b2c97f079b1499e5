#include <gtest/gtest.h>

#include <signal.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "app/AdministratorRun.h"
#include "app/ApplyActions.h"
#include "app/QMTableView.h"
#include "app/QuitWaitNotice.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/Compiler.h"
#include "hostfiles/HostGroup.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/security/Crypto.h"
#include "tests/app/AppFixture.h"
#include "tests/platform/appkit/PlainTextCheck.h"
#include "tests/support/RecordingShellRunner.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UnprivilegedRun.h"

namespace {

using app::ApplyActions;
using app::HostGroupFields;
using app::HostfileListModel;
using foundation::ShellRunner;
using test::AppFixture;

using RecordingRunner = test::RecordingShellRunner;

class ApplyTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The spelled-out count follows the locale; the expected texts are English.
    const char* saved = std::getenv("LC_ALL");
    savedLocale_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("flush-for-test"));
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(hostsDir_.file("quillmere.log"));
    foundation::AppleScript::setRunnerForTesting(runner_);
    launch();
    window().setBeforeApply([this] { ++savesBeforeApply_; });
  }

  void TearDown() override {
    AppFixture::TearDown();
    foundation::AppleScript::setRunnerForTesting(nullptr);
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::nullopt);
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    if (savedLocale_) {
      ::setenv("LC_ALL", savedLocale_->c_str(), 1);
    } else {
      ::unsetenv("LC_ALL");
    }
  }

  // Adds a local hostfile with this title and text; returns it.
  coredata::ManagedObjectPtr hostfile(const std::string& title, const std::string& contents, bool enabled = true) {
    addLocalAndWait();
    auto record = window().selectedHostGroup();
    HostGroupFields::setTitle(*record, title);
    HostGroupFields::setContentsProxy(*record, contents);
    HostGroupFields::setEnabled(*record, enabled);
    list().rearrangeObjects();
    return record;
  }

  // Earlier cases' hostfiles are left out of the next check and apply.
  void disableAll() {
    for (const auto& record : list().arrangedObjects()) {
      if (!HostGroupFields::isEtcHostsPreview(*record)) HostGroupFields::setEnabled(*record, false);
    }
  }

  // Clicks the toolbar item, in the shown window, as the user does.
  void click(const QString& toolbarTitle) {
    window().window()->show();
    QTest::mouseClick(toolbarButton(toolbarTitle), Qt::LeftButton);
  }


  std::string hostsText() { return test::readFile(foundation::SystemPaths::hostsFilePath()); }

  // The privileged run goes on in the background; this waits until its outcome has been handled.
  static void waitForTheRun() {
    ASSERT_TRUE(test::pumpUntil([] { return !app::AdministratorRun::isRunning(); }));
  }

  // Shows the window, adds an enabled hostfile and clicks Apply; returns once the run waits in
  // the runner, which then answers "copied for <name>".
  void startHeldApply(const std::string& name) {
    window().showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
    hostfile(name, "10.0.0.1 office\n");
    ASSERT_TRUE(anyRowDirty());
    runner_->next = {};
    runner_->next.standardOutput = "copied for " + name + "\n";
    runner_->calls.clear();
    runner_->hold();
    QTest::mouseClick(toolbarButton("Apply"), Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return runner_->isWaiting(); }));
  }

  // Shows the window, adds an enabled hostfile and clicks Apply, which must stop before anything
  // runs with the one failure alert saying `told`; then clicks the preview row, which must say
  // the same.
  void expectApplyStoppedBeforeTheRun(const std::string& told) {
    window().showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
    hostfile("Office", "10.0.0.1 office");
    runner_->calls.clear();
    const std::size_t alertsBefore = alerts_->presentations().size();

    QTest::mouseClick(toolbarButton("Apply"), Qt::LeftButton);
    waitForTheRun();

    EXPECT_TRUE(runner_->calls.empty());
    ASSERT_EQ(alerts_->presentations().size(), alertsBefore + 1);
    EXPECT_EQ(alerts_->presentations().back().alert.messageText(), ApplyActions::kApplyFailedMessage);
    EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), told);
    EXPECT_TRUE(anyRowDirty());
    QListView* table = window().tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(0)).center());
    ASSERT_TRUE(HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
    EXPECT_EQ(window().codeView()->text(), told);
  }

  // As the window manager's close reaches a window: through its platform window.
  void closeFromTheWindowManager() {
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
        window().window()->windowHandle());
  }

  void pressCtrlQ() {
    window().window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window().window()));
    QTest::keyClick(window().window(), Qt::Key_Q, Qt::ControlModifier);
  }

  // Raises `signo` and waits until the loop has made the request it stands for.
  static void sendSignal(int signo, appkit::Application& application) {
    const bool pendingBefore = application.isTerminationPending();
    ::raise(signo);
    test::pumpUntil(
        [&] { return application.isTerminating() || application.isTerminationPending() != pendingBefore; });
  }

  // The main window's notice of a quit waiting for the run, when one was shown.
  app::QuitWaitNotice* quitNotice() { return window().window()->findChild<app::QuitWaitNotice*>(); }

  bool anyRowDirty() {
    for (int row = 0; row < list().rowCount(); ++row) {
      if (list().data(list().index(row), HostfileListModel::IsDirtyRole).toBool()) return true;
    }
    return false;
  }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  int savesBeforeApply_ = 0;
  std::optional<std::string> savedLocale_;
};

constexpr const char* kMalformed = "not an address line";

TEST_F(ApplyTest, ApplyWritesTheStagingFileRunsTheCopyAndLeavesEveryRowClean) {
  hostfile("Office", "10.0.0.1 office\n# a comment\n");
  ASSERT_TRUE(anyRowDirty());
  events_.clear();

  click("Apply");
  waitForTheRun();

  const std::string staging = ApplicationExtras::tmpEtcHostsPath();
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].first, Compiler::copyCommand(foundation::SystemPaths::hostsFilePath(),
                                                           security::sha256Hex("127.0.0.1 localhost\n")));
  EXPECT_EQ(runner_->standardInputs[0], staging);
  EXPECT_TRUE(runner_->calls[0].second);
  EXPECT_EQ(test::readFile(staging),
            "127.0.0.1 localhost\n\n# QUILLMERE START\n10.0.0.1 office\n# a comment\n\n# QUILLMERE STOP\n");
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_EQ(events_, std::vector<std::string>{"applyChanges"});
  EXPECT_EQ(savesBeforeApply_, 1);
  EXPECT_EQ(dirtyCount(), 0u);
  EXPECT_FALSE(anyRowDirty());
}

// Every hostfile the alert counts, it names: one without a title (stored by an earlier version, or
// blank) as "Untitled", or a remote one by its address.
TEST_F(ApplyTest, TheCheckNamesTheInvalidHostfilesWithTheSpelledOutCount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> hostfiles;  // title, valid
    std::string informative;
    std::string selects;  // "OK" selects the last invalid hostfile in list order
  };
  const std::vector<Case> cases = {
      {"one", {{"Office", false}, {"Home", true}}, "Your hostfile \"Office\" appears to be formatted incorrectly.",
       "Office"},
      {"one untitled", {{"", false}}, "Your hostfile \"Untitled\" appears to be formatted incorrectly.", ""},
      {"two, one of them blank", {{"Office", false}, {" \t", false}},
       "Two of your hostfiles appear to be formatted incorrectly.\n\n\u2022 Untitled\n\u2022 Office\n", "Office"},
      {"three, one untitled",
       {{"Beta", false}, {"", false}, {"Alpha", false}, {"Good", true}},
       "Three of your hostfiles appear to be formatted incorrectly.\n\n\u2022 Untitled\n\u2022 Alpha\n\u2022 Beta\n",
       "Beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disableAll();
    for (const auto& [title, valid] : c.hostfiles) hostfile(title, valid ? "10.0.0.1 ok" : kMalformed);
    window().selectHostGroup(list().hostGroupAt(0));
    events_.clear();
    const std::size_t before = alerts_->presentations().size();

    window().checkSyntaxAction();

    ASSERT_EQ(alerts_->presentations().size(), before + 1);
    const auto& shown = alerts_->presentations().back();
    EXPECT_TRUE(shown.asSheet);
    EXPECT_EQ(shown.window, window().window());
    EXPECT_EQ(shown.alert.messageText(), "Invalid Hostfile Format");
    EXPECT_EQ(shown.alert.informativeText(), c.informative);
    EXPECT_EQ(shown.alert.buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_EQ(events_, std::vector<std::string>{"checkSyntax"});
    EXPECT_TRUE(runner_->calls.empty());
    EXPECT_EQ(selectedTitle(), c.selects);
  }
}

// A hostfile's name is the user's text, tags and ampersands and all: the alert of Check Syntax (its
// toolbar item) and the question of Apply (its shortcut) name it as it is, never as markup.
TEST_F(ApplyTest, TheCheckAndTheApplyQuestionShowAHostfilesNameAsItIs) {
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  QWidget* main = window().window();
  main->show();
  for (const std::string& name : test::markupTexts()) {
    for (const bool byApply : {false, true}) {
      SCOPED_TRACE(name + (byApply ? ", Apply" : ", Check Syntax"));
      disableAll();
      hostfile(name, kMalformed);
      if (byApply) {
        main->activateWindow();  // as the window system gives it back its keys once a sheet closed
        ASSERT_TRUE(QTest::qWaitForWindowActive(main));
        QTest::keyClick(main->windowHandle(), Qt::Key_Return, Qt::ControlModifier);
      } else {
        click("Check Syntax");
      }
      QMessageBox* box = nullptr;
      ASSERT_TRUE(test::pumpUntil([&] {
        box = main->findChild<QMessageBox*>();
        return box && box->isVisible();
      }));
      const QString named =
          QString::fromStdString("Your hostfile \"" + name + "\" appears to be formatted incorrectly.");
      EXPECT_TRUE(test::showsLiterally(test::labelShowing(*box, named), named));
      EXPECT_EQ(box->buttons().size(), byApply ? 2 : 1);
      QTest::mouseClick(box->defaultButton(), Qt::LeftButton);  // OK, or Take Another Look
      ASSERT_TRUE(test::pumpUntil([&] { return !main->findChild<QMessageBox*>(); }));
    }
  }
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ApplyTest, CountsAreSpelledOutInTheLocaleWithEachWordCapitalised) {
  struct Case {
    std::size_t count;
    const char* locale;
    const char* start;
  };
  for (const Case& c : {Case{2, "en_US", "Two of"}, Case{21, "en_US", "Twenty-One of"},
                        Case{3, "de_DE", "Drei of"}}) {
    const std::vector<std::string> titles(c.count, "x");
    EXPECT_EQ(ApplyActions::invalidFormatText(titles, c.locale).rfind(c.start, 0), 0u) << c.count << " " << c.locale;
  }
}

TEST_F(ApplyTest, BeyondTheFirstNamesTheTextCountsTheRest) {
  std::vector<std::string> names;
  for (int i = 1; i <= 25; ++i) names.push_back("H" + std::to_string(i));
  std::string expected = "Twenty-Five of your hostfiles appear to be formatted incorrectly.\n\n";
  for (int i = 1; i <= 10; ++i) expected += "\u2022 H" + std::to_string(i) + "\n";
  expected += "and 15 more\n";
  EXPECT_EQ(ApplyActions::invalidFormatText(names, "en_US"), expected);

  names.resize(10);  // as many as are listed: nothing more
  EXPECT_EQ(ApplyActions::invalidFormatText(names, "en_US").find("more"), std::string::npos);
}

// Hundreds of invalid hostfiles: the real box stays within the screen, its button on it.
TEST_F(ApplyTest, TheInvalidFormatAlertOfHundredsOfHostfilesFitsTheScreen) {
  DataStack::saveWithBlockAndWait([](const coredata::ManagedObjectContextPtr& local) {
    for (int i = 0; i < 301; ++i) {
      HostGroup::insertLocalHostfile(local, "Invalid hostfile number " + std::to_string(i), kMalformed);
    }
  });
  list().refresh();
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  window().window()->show();
  click("Check Syntax");
  QMessageBox* box = nullptr;
  ASSERT_TRUE(test::pumpUntil([&] {
    box = window().window()->findChild<QMessageBox*>();
    return box && box->isVisible();
  }));
  const QRect screen = box->screen()->availableGeometry();
  EXPECT_LE(box->frameGeometry().height(), screen.height());
  QAbstractButton* ok = box->buttons().value(0);
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())));
  EXPECT_NE(box->informativeText().indexOf("and 291 more"), -1);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(test::pumpUntil([&] { return !window().window()->findChild<QMessageBox*>(); }));
}

TEST_F(ApplyTest, WhenAllIsValidTheCheckSaysSoAndOkKeepsTheSelection) {
  hostfile("Office", "10.0.0.1 office");
  // The lines every standard hosts file carries, which the editor shows as valid.
  hostfile("Standard", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\nfe80::1%lo0 localhost\n"
                       "ff02::1 ip6-allnodes\n");
  hostfile("Off", kMalformed, false);  // disabled hostfiles are never tested
  const auto selected = window().selectedHostGroup();
  events_.clear();

  click("Check Syntax");

  ASSERT_EQ(alerts_->presentations().size(), 1u);
  const auto& alert = alerts_->presentations()[0].alert;
  EXPECT_EQ(alert.messageText(), "Hostfile Format Appears Correct");
  EXPECT_EQ(alert.informativeText(),
            "Quillmere has checked all your enabled hostfiles and each one appears to be formatted correctly. It is "
            "safe to apply your changes.");
  EXPECT_EQ(alert.buttonTitles(), std::vector<std::string>{"OK"});
  EXPECT_EQ(window().selectedHostGroup(), selected);
  EXPECT_EQ(events_, std::vector<std::string>{"checkSyntax"});
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(ApplyTest, AnInvalidHostfileHoldsTheApplyUntilTheUserChooses) {
  hostfile("Alpha", kMalformed);
  hostfile("Beta", kMalformed);
  hostfile("Gamma", "10.0.0.3 fine");
  window().selectHostGroup(list().hostGroupAt(0));
  alerts_->holdSheets(true);
  events_.clear();

  // "Take Another Look": the lower invalid row is selected and nothing is applied.
  window().applyChanges();
  ASSERT_EQ(alerts_->pendingSheetCount(), 1u);
  const auto& alert = alerts_->presentations().back().alert;
  EXPECT_EQ(alert.buttonTitles(), (std::vector<std::string>{"Take Another Look", "Apply Changes Anyway"}));
  EXPECT_EQ(events_, std::vector<std::string>{"applyChanges"});  // sent while the sheet is up
  ASSERT_TRUE(alerts_->endSheet(appkit::kAlertFirstButtonReturn));
  EXPECT_EQ(selectedTitle(), "Beta");
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_EQ(savesBeforeApply_, 0);

  // "Apply Changes Anyway" applies the malformed text as it is.
  window().applyChanges();
  ASSERT_TRUE(alerts_->endSheet(appkit::kAlertSecondButtonReturn));
  waitForTheRun();
  EXPECT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(savesBeforeApply_, 1);
  EXPECT_EQ(dirtyCount(), 0u);
  EXPECT_EQ(alerts_->presentations().size(), 2u);
}

TEST_F(ApplyTest, ApplyRunsAtOnceWithoutTheCheckOrPastADisabledMalformedHostfile) {
  struct Case {
    const char* name;
    bool checkSyntax;
    bool malformedEnabled;
  };
  for (const Case& c : {Case{"check off, malformed enabled", false, true},
                        Case{"check on, malformed disabled", true, false}}) {
    SCOPED_TRACE(c.name);
    disableAll();
    runner_->calls.clear();
    foundation::UserDefaults::standardUserDefaults().set(c.checkSyntax, "checkSyntax");
    hostfile("Broken", kMalformed, c.malformedEnabled);
    hostfile("Fine", "10.0.0.4 fine");
    events_.clear();
    const std::size_t alertsBefore = alerts_->presentations().size();

    window().applyChanges();
    waitForTheRun();

    EXPECT_EQ(alerts_->presentations().size(), alertsBefore);
    EXPECT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(events_, std::vector<std::string>{"applyChanges"});
    EXPECT_EQ(dirtyCount(), 0u);
  }
}

TEST_F(ApplyTest, AFailedApplyIsShownAndTheRowsStayDirty) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::size_t runs;
    std::string informative;
  };
  const std::string missing = hostsDir_.file("missing/hosts");
  const std::vector<Case> cases = {
      {"password refused",
       [&] { runner_->next = {ShellRunner::Result::Outcome::AuthorizationRefused, 126, "", ""}; }, 1,
       "User canceled."},
      {"copy failed", [&] { runner_->next = {ShellRunner::Result::Outcome::Ran, 1, "", "cp: denied"}; }, 1,
       "cp: denied"},
      {"no polkit agent",
       [&] {
         runner_->next = {ShellRunner::Result::Outcome::NoAuthenticationAgent, 127, "",
                          "Error executing command as another user: No authentication agent found.\n"};
       },
       1, foundation::kNoAuthenticationAgentMessage},
      {"hosts file unreadable", [&] { foundation::SystemPaths::setHostsFilePathForTesting(missing); }, 0,
       "The hosts file " + missing + " could not be read: No such file or directory."},
  };
  hostfile("Office", "10.0.0.1 office");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->calls.clear();
    c.breakIt();
    const std::size_t before = alerts_->presentations().size();

    window().applyChanges();
    waitForTheRun();

    EXPECT_EQ(runner_->calls.size(), c.runs);
    ASSERT_EQ(alerts_->presentations().size(), before + 1);
    const auto& shown = alerts_->presentations().back();
    EXPECT_EQ(shown.alert.messageText(), ApplyActions::kApplyFailedMessage);
    EXPECT_EQ(shown.alert.informativeText(), c.informative);
    EXPECT_EQ(shown.window, window().window());
    EXPECT_EQ(dirtyCount(), 1u);
    EXPECT_TRUE(anyRowDirty());
    runner_->next = {};
    foundation::SystemPaths::setHostsFilePathForTesting(hostsDir_.file("hosts"));
  }
}

// A start marker whose stop marker the user deleted: Apply runs nothing, leaves the hosts file as it
// was and says which line to mend, and the preview row, clicked, says the same.
TEST_F(ApplyTest, AStartMarkerWithoutAStopMarkerIsToldAndTheHostsFileLeftAsItWas) {
  const std::string hosts = "127.0.0.1 localhost\n# QUILLMERE START\n10.0.0.9 user-after\n# the user's\n";
  ASSERT_TRUE(test::writeFile(foundation::SystemPaths::hostsFilePath(), hosts));
  const std::string told =
      "the hosts file has a Quillmere start marker at line 2 with no end marker after it; remove or complete it, "
      "then apply again";
  expectApplyStoppedBeforeTheRun(told);
  EXPECT_EQ(hostsText(), hosts);
}

// A hosts file the user may not read (its owner's alone, as one Apply kept at mode 0600 may be)
// stops Apply before anything runs, with the system's reason and what would let Quillmere read it,
// and the preview row, clicked, says the same until the file is made readable. Run as a user
// whom the mode holds back, which root is not.
TEST(UnreadableHostsFileTest, TheAlertNamesTheReasonAndTheRemedy) {
  EXPECT_EQ(test::runTestsUnprivileged("UnreadableHostsFileChild.*"), 0);
}

class UnreadableHostsFileChild : public ApplyTest {};

// The remedy names what blocks: the file, or a folder on the way to it that the user may not
// enter, which keeps a file readable by everyone from being read as well.
TEST_F(UnreadableHostsFileChild, DISABLED_TheAlertNamesTheReasonAndTheRemedy) {
  ASSERT_NE(::geteuid(), 0u);
  const std::string path = foundation::SystemPaths::hostsFilePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string denied =
      "The hosts file " + path + " could not be read: Permission denied. Quillmere reads it with your own rights, ";
  struct Case {
    const char* name;
    std::string closed;  // made so that the user may not read it, or not enter it
    mode_t closedMode, openMode;
    std::string remedy;
  };
  const std::vector<Case> cases = {
      {"the file", path, 0, 0644,
       "so it must be readable by you, as a hosts file normally is by every user (mode 644). Make it readable again "
       "(that takes an administrator), then try again."},
      // The folder may be listed, not entered; the file in it is mode 644.
      {"its folder", folder, 0600, 0700,
       "so every folder on the way to it must be open to you, as such folders normally are to every user (mode 755), "
       "and the folder " + folder + " is not. Open that folder to you (that takes an administrator), then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(c.closed.c_str(), c.closedMode), 0);
    expectApplyStoppedBeforeTheRun(denied + c.remedy);
    // Made readable again, the file is shown at once.
    ASSERT_EQ(::chmod(c.closed.c_str(), c.openMode), 0);
    EXPECT_TRUE(test::pumpUntil([&] { return window().codeView()->text().starts_with("127.0.0.1 localhost\n"); }))
        << window().codeView()->text();
  }
}

// While the password is asked for, the window lives on: its timers fire. What the user does to
// it meanwhile goes nowhere, and no second run can start; once the run has ended, the outcome is
// told as ever and the window answers again.
TEST_F(ApplyTest, WhileTheRunIsUnderWayTheWindowLivesOnAndTheUserChangesNothing) {
  struct Case {
    const char* name;
    ShellRunner::Result result;
    std::string informative;  // of the failure's alert; empty for a success
  };
  const std::vector<Case> cases = {
      {"success", {}, ""},
      {"copy failed", {ShellRunner::Result::Outcome::Ran, 1, "", "cp: denied"}, "cp: denied"},
      {"password dialog dismissed", {ShellRunner::Result::Outcome::AuthorizationRefused, 126, "", ""},
       "User canceled."},
  };
  window().showWindow();
  const auto record = hostfile("Office", "10.0.0.1 office\n");
  app::QMTextView* editor = window().codeView();
  QWidget* applyButton = toolbarButton("Apply");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window().selectHostGroup(nullptr);
    HostGroupFields::setContentsProxy(*record, std::string("10.0.0.1 office\n# ") + c.name + "\n");
    window().selectHostGroup(record);
    ASSERT_TRUE(anyRowDirty());
    runner_->calls.clear();
    runner_->next = c.result;
    runner_->hold();
    events_.clear();
    const std::size_t alertsBefore = alerts_->presentations().size();
    QAccessibleEditableTextInterface* keptEditing =
        QAccessible::queryAccessibleInterface(editor)->editableTextInterface();
    ASSERT_TRUE(keptEditing);

    QTest::mouseClick(applyButton, Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return runner_->isWaiting(); }));
    bool firedDuringTheRun = false;
    QTimer::singleShot(1, [&] { firedDuringTheRun = runner_->isWaiting(); });
    EXPECT_TRUE(test::pumpUntil([&] { return firedDuringTheRun; }));

    const std::string shown = editor->text();
    const int rows = list().rowCount();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_X);
    QTest::mouseClick(applyButton, Qt::LeftButton);
    window().applyChanges();
    window().flushCache();
    // Items reached without an input event, as from an exported menu or a shortcut: each one that
    // changes the records or starts a run is disabled, so triggering it does nothing.
    for (const char* title : {"New Hostfile", "Delete", "Apply Changes", "Flush DNS Cache"}) {
      EXPECT_FALSE(menuItem(title)->isEnabled()) << title;
      menuItem(title)->trigger();
    }
    for (QAction* action : window().window()->findChild<QToolBar*>("hostfiles")->actions()) {
      if (action->text() == "Add" || action->text() == "Delete" || action->text() == "Apply") action->trigger();
    }
    // Assistive technologies get no further: the editor is read-only to them and offers no
    // editing, so an insert fails where it is asked for; one through an interface kept from
    // before changes nothing. Import is disabled.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
    ASSERT_TRUE(accessible);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_EQ(accessible->editableTextInterface(), nullptr);
    keptEditing->insertText(0, "inserted ");
    EXPECT_FALSE(menuItem("Import from Quillmere 1.0…")->isEnabled());
    test::pumpUntil([] { return false; }, 0.1);
    EXPECT_EQ(list().rowCount(), rows);
    EXPECT_EQ(editor->text(), shown);
    EXPECT_FALSE(window().hasPendingEdits());
    EXPECT_EQ(runner_->calls.size(), 1u);
    EXPECT_EQ(events_, std::vector<std::string>{"applyChanges"});
    EXPECT_EQ(alerts_->presentations().size(), alertsBefore);
    EXPECT_TRUE(anyRowDirty());

    runner_->release();
    waitForTheRun();
    EXPECT_EQ(runner_->calls.size(), 1u);
    if (c.informative.empty()) {
      EXPECT_EQ(alerts_->presentations().size(), alertsBefore);
      EXPECT_EQ(dirtyCount(), 0u);
      EXPECT_FALSE(anyRowDirty());
    } else {
      ASSERT_EQ(alerts_->presentations().size(), alertsBefore + 1);
      EXPECT_EQ(alerts_->presentations().back().alert.messageText(), ApplyActions::kApplyFailedMessage);
      EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), c.informative);
      EXPECT_EQ(dirtyCount(), 1u);
    }
    // The user's input reaches the window again, and its items are enabled.
    EXPECT_FALSE(accessible->state().readOnly);
    ASSERT_NE(accessible->editableTextInterface(), nullptr);
    accessible->editableTextInterface()->insertText(0, "#");
    EXPECT_EQ(editor->text(), "#" + shown);
    QTest::keyClick(editor, Qt::Key_Y);
    EXPECT_NE(editor->text(), "#" + shown);
    EXPECT_TRUE(menuItem("New Hostfile")->isEnabled());
    EXPECT_TRUE(menuItem("Delete")->isEnabled());
  }
}

// An application object over the fixture's delegate, and what was recorded when its termination
// began: the hostfiles still marked, and the log once the delegate had ended.
class QuitDuringRun {
 public:
  QuitDuringRun(const std::shared_ptr<app::AppDelegate>& delegate, std::string log) : log_(std::move(log)) {
    application_.setDelegate(delegate);
    willTerminate_ = delegate->replaceMethod(
        appkit::ApplicationDelegate::kWillTerminate,
        [this](appkit::ApplicationDelegate& self, const foundation::Array& arguments) {
          dirtyWhenTerminating = ChangeTracker::sharedInstance().dirtyGUIDs().size();
          const foundation::Value result = willTerminate_(self, arguments);
          logWhenTerminating = test::readFile(log_);
          return result;
        });
  }

  appkit::Application& application() { return application_; }

  std::optional<std::size_t> dirtyWhenTerminating;
  std::string logWhenTerminating;

 private:
  int argc_ = 1;
  char name_[10] = "quillmere";
  char* argv_[2] = {name_, nullptr};
  std::string log_;
  appkit::Application application_{argc_, argv_};
  appkit::DelegateMethod willTerminate_;
};

// A way a user or the system asks the application to quit, by the road it takes.
using QuitRequest = std::function<void(appkit::Application&)>;

TEST_F(ApplyTest, AQuitAskedDuringTheRunIsShownAtOnceAndHonouredOnceTheOutcomeIsRecorded) {
  struct Case {
    const char* name;
    QuitRequest request;
  };
  const std::vector<Case> cases = {
      {"the window manager closes the window", [this](appkit::Application&) { closeFromTheWindowManager(); }},
      {"Ctrl+Q", [this](appkit::Application&) { pressCtrlQ(); }},
      {"the Quit menu, by mouse",
       [this](appkit::Application&) { ASSERT_TRUE(chooseFromMenu("Quillmere", "Quit Quillmere")); }},
      {"an exported menu's Quit", [this](appkit::Application&) { menuItem("Quit Quillmere")->trigger(); }},
      {"SIGTERM", [](appkit::Application& application) { sendSignal(SIGTERM, application); }},
      {"SIGINT (Ctrl+C in the terminal)", [](appkit::Application& application) { sendSignal(SIGINT, application); }},
  };
  const std::string log = hostsDir_.file("quillmere.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaunch();
    QuitDuringRun quit(delegate_, log);
    startHeldApply(c.name);

    c.request(quit.application());
    test::pumpUntil([] { return false; }, 0.1);
    EXPECT_TRUE(quit.application().isTerminationPending());
    EXPECT_FALSE(quit.application().isTerminating());
    EXPECT_TRUE(window().window()->isVisible());
    // The window says why it stays, at once; the way out comes later.
    const app::QuitWaitNotice* notice = quitNotice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->label()->text().toStdString(), app::QuitWaitNotice::kApplyText);
    EXPECT_FALSE(notice->quitNowButton()->isVisible());

    runner_->release();
    waitForTheRun();
    ASSERT_TRUE(test::pumpUntil([&] { return quit.application().isTerminating(); }));
    EXPECT_EQ(quit.dirtyWhenTerminating, std::optional<std::size_t>(0));
    EXPECT_EQ(quit.logWhenTerminating, std::string("copied for ") + c.name);
    EXPECT_EQ(runner_->calls.size(), 1u);
  }
  // The next launch shows what was applied as applied.
  relaunch();
  EXPECT_FALSE(anyRowDirty());
}

// A run that never ends can always be left: a second request ends the application at once, with
// the run recorded as abandoned and the hostfiles still marked. The privileged command still
// waits for authorization here (a stand-in elevator that waits as pkexec does for the password,
// its signals at their default actions): it is ended with the application, and the hosts file
// is not written.
TEST_F(ApplyTest, ASecondRequestEndsTheApplicationAndTheCommandThatStillWaitsForAuthorization) {
  struct Case {
    const char* name;
    QuitRequest second;
  };
  const std::vector<Case> cases = {
      {"a second SIGTERM", [](appkit::Application& application) { sendSignal(SIGTERM, application); }},
      {"a second close from the window manager", [this](appkit::Application&) { closeFromTheWindowManager(); }},
      {"a second Ctrl+Q", [this](appkit::Application&) { pressCtrlQ(); }},
      {"the notice's Quit Now",
       [this](appkit::Application&) {
         QPushButton* button = quitNotice()->quitNowButton();
         ASSERT_TRUE(test::pumpUntil([&] { return button->isVisible(); },
                                     app::QuitWaitNotice::kQuitNowDelayMilliseconds / 1000.0 + 10));
         // What may still happen is said beside the button.
         EXPECT_TRUE(quitNotice()->quitNowLabel()->isVisible());
         EXPECT_EQ(quitNotice()->quitNowLabel()->text().toStdString(), app::QuitWaitNotice::kQuitNowApplyText);
         QTest::mouseClick(button, Qt::LeftButton);
       }},
  };
  const std::string log = hostsDir_.file("quillmere.log");
  const std::string pidFile = hostsDir_.file("elevator.pid");
  const std::string elevator = hostsDir_.file("elevator");
  ASSERT_TRUE(test::writeFile(elevator, "#!/bin/sh\necho $$ > " + foundation::shellQuoted(pidFile) +
                                            "\nwhile :; do sleep 0.05; done\nexec \"$@\"\n"));
  ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);
  foundation::AppleScript::setRunnerForTesting(
      std::make_shared<foundation::SystemShellRunner>(foundation::SystemShellRunner::Options{elevator, false}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relaunch();
    QuitDuringRun quit(delegate_, log);
    ::unlink(pidFile.c_str());
    window().showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
    hostfile(c.name, "10.0.0.1 office\n");
    QTest::mouseClick(toolbarButton("Apply"), Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return !test::readFile(pidFile).empty(); }, 20));
    const pid_t waiting = static_cast<pid_t>(std::atol(test::readFile(pidFile).c_str()));
    const std::size_t marked = dirtyCount();

    sendSignal(SIGTERM, quit.application());
    ASSERT_TRUE(quit.application().isTerminationPending());
    c.second(quit.application());
    ASSERT_TRUE(test::pumpUntil([&] { return quit.application().isTerminating(); }, 2.0));
    EXPECT_EQ(quit.dirtyWhenTerminating, std::optional<std::size_t>(marked));
    EXPECT_EQ(quit.logWhenTerminating, Compiler::kEndedRunLogText);
    EXPECT_NE(::kill(waiting, 0), 0) << "the elevator is ended";

    waitForTheRun();
    EXPECT_EQ(hostsText(), "127.0.0.1 localhost\n");
    EXPECT_EQ(test::readFile(log), Compiler::kEndedRunLogText);
  }
}

// A failure must be read before the application goes: the alert comes up as ever, and the quit
// that waited for the run goes on once the user has closed it.
TEST_F(ApplyTest, AFailedRunWithAWaitingQuitShowsItsAlertAndQuitsOnceItIsClosed) {
  QuitDuringRun quit(delegate_, hostsDir_.file("quillmere.log"));
  alerts_->holdSheets(true);
  startHeldApply("refused");
  runner_->next = {ShellRunner::Result::Outcome::AuthorizationRefused, 126, "", ""};
  sendSignal(SIGTERM, quit.application());

  runner_->release();
  waitForTheRun();
  ASSERT_EQ(alerts_->pendingSheetCount(), 1u);
  EXPECT_EQ(alerts_->presentations().back().alert.messageText(), ApplyActions::kApplyFailedMessage);
  EXPECT_EQ(alerts_->presentations().back().alert.informativeText(),
            std::string("User canceled.\n\n") + app::AdministratorRun::kQuitsWhenClosedText);
  test::pumpUntil([] { return false; }, 0.1);
  EXPECT_FALSE(quit.application().isTerminating());
  EXPECT_TRUE(quit.application().isTerminationPending());

  ASSERT_TRUE(alerts_->endSheet(appkit::kAlertFirstButtonReturn));
  ASSERT_TRUE(test::pumpUntil([&] { return quit.application().isTerminating(); }));
  EXPECT_EQ(quit.dirtyWhenTerminating, std::optional<std::size_t>(1));
}

// The alert says whether the hosts file was written, in one alert either way: a hosts file that
// another program changed after Apply began is left as it is, with the rows unapplied; a flush that
// fails after the write leaves the rows applied and says why the cache was not flushed. The
// command runs for real on the scratch hosts file.
TEST_F(ApplyTest, TheAlertSaysWhetherTheHostsFileWasWrittenAndWhy) {
  struct Case {
    const char* name;
    std::string flush;
    std::string theirs;  // written by another program while the password is asked for; empty: none
    const char* message;
    std::string informative;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"the hosts file changed", "true", "127.0.0.1 localhost\n10.9.9.9 theirs\n", ApplyActions::kApplyFailedMessage,
       Compiler::kHostsFileChangedText, false},
      {"the flush failed", "echo 'the resolver refused' >&2; exit 1", "",
       ApplyActions::kAppliedButNotFlushedMessage,
       std::string("the resolver refused\nThe flush command ended with status 1.\n\n") +
           ApplyActions::kAppliedButNotFlushedAdvice,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::writeFile(foundation::SystemPaths::hostsFilePath(), "127.0.0.1 localhost\n"));
    foundation::SystemPaths::setFlushCacheCommandForTesting(c.flush);
    runner_->perform = [&](const std::string& command, const std::string& input) {
      if (!c.theirs.empty()) test::writeFile(foundation::SystemPaths::hostsFilePath(), c.theirs);
      return foundation::SystemShellRunner().run(command, false, input);
    };
    hostfile(c.name, "10.0.0.1 office\n");
    const std::size_t before = alerts_->presentations().size();

    ASSERT_TRUE(chooseFromMenu("Hosts", "Apply Changes"));
    waitForTheRun();

    ASSERT_EQ(alerts_->presentations().size(), before + 1);
    EXPECT_EQ(alerts_->presentations().back().alert.messageText(), c.message);
    EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), c.informative);
    EXPECT_EQ(anyRowDirty(), !c.applied);
    if (c.applied) {
      EXPECT_NE(hostsText().find("10.0.0.1 office"), std::string::npos);
    } else {
      EXPECT_EQ(hostsText(), c.theirs);
    }
  }
  runner_->perform = nullptr;
}

// A hosts file in a folder that other accounts may change is not written, and the one alert says
// why, naming the folder, with the rows left unapplied. The command runs for real; the folder is
// the scratch hosts file's own, opened to everyone, then given to another account.
TEST_F(ApplyTest, AHostsFolderAnotherAccountCouldChangeIsRefusedWithWhy) {
  const std::string hosts = foundation::SystemPaths::hostsFilePath();
  const std::string folder = hosts.substr(0, hosts.rfind('/'));
  const auto named = [&](std::string words) { return words.replace(words.find("%s"), 2, folder); };
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;  // the folder given to "nobody": root only
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"writable by everyone", 0777, false, Compiler::kHostsFolderSharedText},
      // In /tmp, which everyone may write in, a folder of another account's could be swapped whole.
      {"another account's", 0755, true, Compiler::kHostsFileNotRootsText},
  };
  // The run's log is kept where it is in use, in a folder of the user's own, not beside the hosts file.
  test::TempDir logs("qm-app-run-log");
  foundation::SystemPaths::setPrivilegedRunLogPathForTesting(logs.file("quillmere.log"));
  runner_->perform = [](const std::string& command, const std::string& input) {
    return foundation::SystemShellRunner().run(command, false, input);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;
    ASSERT_TRUE(test::writeFile(hosts, "127.0.0.1 localhost\n"));
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    hostfile(c.name, "10.0.0.1 office\n");
    const std::size_t before = alerts_->presentations().size();

    click("Apply");
    waitForTheRun();

    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(alerts_->presentations().size(), before + 1);
    EXPECT_EQ(alerts_->presentations().back().alert.messageText(), ApplyActions::kApplyFailedMessage);
    EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), named(c.refusal));
    EXPECT_EQ(hostsText(), "127.0.0.1 localhost\n");
    EXPECT_TRUE(anyRowDirty());
  }
  runner_->perform = nullptr;
}

// Where pkexec can ask for no password, Apply and Flush Cache say what is missing and what to do:
// no authentication agent in the session (pkexec's own words then speak of a terminal it was never
// given), or no polkit to ask (no system message bus, or no polkit service on it, where a warning
// line of its client library comes first and is not the reason). And a SHELL that the list of
// login shells does not hold, which pkexec refuses, never stops Apply. The elevator is a stand-in
// that says what pkexec says and checks SHELL as it does, through the real runner.
TEST_F(ApplyTest, TheElevationsFailuresSayWhatToDoAndTheUsersShellNeverStopsApply) {
  const std::string notObtained = "Administrator rights could not be obtained: ";
  const std::string startPolkit = std::string("\n\n") + foundation::kAuthorizationServiceUnreachableAdvice;
  struct Case {
    const char* answer;  // what the stand-in says (tests/support/StandInPkexec.sh)
    std::string told;
  };
  const std::vector<Case> cases = {
      {"no-agent", foundation::kNoAuthenticationAgentMessage},
      {"no-system-bus",
       notObtained +
           "Error getting authority: Error initializing authority: Could not connect: No such file or directory" +
           startPolkit},
      {"no-polkit-service",
       notObtained +
           "Error checking for authorization org.freedesktop.policykit.exec: GDBus.Error:org.freedesktop.DBus.Error."
           "ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by any .service files" +
           startPolkit},
  };
  const std::string shells = hostsDir_.file("shells");
  ASSERT_TRUE(test::writeFile(shells, "/bin/sh\n/bin/bash\n"));
  test::ScopedEnvironment listed("QM_PKEXEC_SHELLS", shells);
  runner_->perform = [&](const std::string& command, const std::string& input) {
    return foundation::SystemShellRunner({QM_STAND_IN_PKEXEC, /*runningAsRoot=*/false, shells})
        .run(command, true, input);
  };
  hostfile("Office", "10.0.0.1 office\n");
  for (const auto& c : cases) {
    test::ScopedEnvironment answer("QM_PKEXEC_CASE", c.answer);
    struct Item {
      const char* title;
      const char* message;
    };
    for (const Item& item : {Item{"Apply", ApplyActions::kApplyFailedMessage},
                             Item{"Flush Cache", ApplyActions::kFlushFailedMessage}}) {
      SCOPED_TRACE(std::string(c.answer) + ", " + item.title);
      const std::size_t before = alerts_->presentations().size();

      click(item.title);
      waitForTheRun();

      ASSERT_EQ(alerts_->presentations().size(), before + 1);
      EXPECT_EQ(alerts_->presentations().back().alert.messageText(), item.message);
      EXPECT_EQ(alerts_->presentations().back().alert.informativeText(), c.told);
    }
    EXPECT_EQ(hostsText(), "127.0.0.1 localhost\n");
    EXPECT_TRUE(anyRowDirty());
  }

  // Authorized, for a user whose shell was installed by hand, which the list does not hold:
  // applied and flushed, with no alert.
  test::ScopedEnvironment userShell("SHELL", "/opt/quillmere-test/bin/fish");
  test::ScopedEnvironment answer("QM_PKEXEC_CASE", "authorized");
  foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
  const std::size_t before = alerts_->presentations().size();
  click("Apply");
  waitForTheRun();
  ASSERT_EQ(alerts_->presentations().size(), before) << alerts_->presentations().back().alert.informativeText();
  EXPECT_NE(hostsText().find("10.0.0.1 office"), std::string::npos) << hostsText();
  EXPECT_FALSE(anyRowDirty());
  runner_->perform = nullptr;
}

// A flush applies nothing, so the rows keep their marks: clearing them would tell the user that
// edits are in the hosts file when they are not.
TEST_F(ApplyTest, FlushingRunsTheFlushCommandKeepsTheMarksAndAFailedFlushIsShown) {
  hostfile("Office", "10.0.0.1 office");
  runner_->next = {ShellRunner::Result::Outcome::Ran, 2, "", "no resolver"};
  events_.clear();
  click("Flush Cache");
  waitForTheRun();
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.messageText(), ApplyActions::kFlushFailedMessage);
  EXPECT_EQ(alerts_->presentations()[0].alert.informativeText(), "no resolver");
  EXPECT_TRUE(anyRowDirty());

  runner_->next = {};
  click("Flush Cache");
  waitForTheRun();
  ASSERT_EQ(runner_->calls.size(), 2u);
  EXPECT_EQ(runner_->calls[1], std::make_pair(std::string("flush-for-test"), true));
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(events_, (std::vector<std::string>{"flushCache", "flushCache"}));
  EXPECT_EQ(hostsText(), "127.0.0.1 localhost\n");
  EXPECT_EQ(dirtyCount(), 1u);
  EXPECT_TRUE(anyRowDirty());
}

TEST_F(ApplyTest, RefreshHandsOnlyARemoteSelectionToItsHandler) {
  std::vector<coredata::ManagedObjectPtr> refreshed;
  window().setRefreshRemoteHandler([&](const coredata::ManagedObjectPtr& record) { refreshed.push_back(record); });
  hostfile("Local", "");
  click("Refresh");
  EXPECT_FALSE(window().validateMenuItem(app::MainWindowController::kTagRemoteHostfile));
  window().addRemoteHosts();
  ASSERT_TRUE(test::pumpUntil([&] { return selectedTitle() == "New Remote Hosts"; }));
  EXPECT_TRUE(window().validateMenuItem(app::MainWindowController::kTagRemoteHostfile));
  click("Refresh");
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0], window().selectedHostGroup());
}

}  // namespace
