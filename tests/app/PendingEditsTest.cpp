// What the editor holds and the window shows, against what the records and the store hold:
// typing is handed over coalesced yet before anything reads it, and the preview follows what it
// compiles while it is shown.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QTest>

#include <QTimer>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/AdministratorRun.h"
#include "app/FirstVersionImporter.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/Compiler.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/AppleScript.h"
#include "tests/app/AppFixture.h"
#include "tests/support/RecordingShellRunner.h"

namespace {

using app::HostGroupFields;
using test::pumpUntil;

class PendingEditsTest : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("flush-for-test"));
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(hostsDir_.file("quillmere.log"));
    foundation::AppleScript::setRunnerForTesting(runner_);
    launch();
  }
  void TearDown() override {
    AppFixture::TearDown();
    foundation::AppleScript::setRunnerForTesting(nullptr);
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::nullopt);
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
  }

  // A new local hostfile, selected, with `text` typed into the editor and not handed over yet.
  coredata::ManagedObjectPtr typeIntoNewHostfile(const std::string& text) {
    addLocalAndWait();
    const auto record = window().selectedHostGroup();
    window().codeView()->setFocus();
    QTest::keyClicks(window().codeView(), QString::fromStdString(text));
    EXPECT_TRUE(window().hasPendingEdits());
    EXPECT_EQ(HostGroupFields::contentsProxy(*record).value_or(""), "");
    return record;
  }

  // A hostfile stored through a save block, as another window or a background task writes one.
  void storeHostfile(const std::string& title, const std::string& contents) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      auto record = HostGroupFields::insertNewRecord(app::HostGroupKind::Local, local);
      record->setValueForKey(contents, "contents");
      record->setValueForKey(title, "title");
    });
  }

  std::string stored(const std::string& title) {
    const auto record = DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title", title,
                                                                 DSManagedObjectContext::DS_defaultContext());
    return record ? HostGroupFields::contentsProxy(*record).value_or("") : "(missing)";
  }

  std::string preview() { return window().codeView()->text(); }

  // What Apply would write now, as the preview shows it.
  static std::string compiledNow() {
    foundation::Error error;
    auto compiled = Compiler::compile(&error);
    return HostGroup::previewText(std::move(compiled), error);
  }

  QTimer* previewRefreshTimer() { return window().window()->findChild<QTimer*>("previewRefresh"); }

  // Returns once every compile in the background asked for so far has come back to the main queue
  // (none reads more hostfiles than this one, which is asked last, so they end first, and each
  // hands its text to the main queue as it ends).
  static void waitForBackgroundCompiles() {
    auto back = std::make_shared<bool>(false);
    Compiler::compileInBackground([] { return true; }, [back](std::optional<std::string>, const foundation::Error&) {
      dispatch::Queue::main()->async([back] { *back = true; });
    });
    ASSERT_TRUE(pumpUntil([back] { return *back; }));
  }

  // Returns once every compile in the background asked for so far that reads no more than one
  // turn's slice of hostfiles has ended its reads: the lists are read in the order asked, and
  // this one's is the last, which it gives up at once.
  static void waitForBackgroundReads() {
    auto listed = std::make_shared<bool>(false);
    Compiler::compileInBackground(
        [listed] {
          *listed = true;
          return false;
        },
        [](std::optional<std::string>, const foundation::Error&) {});
    ASSERT_TRUE(pumpUntil([listed] { return *listed; }));
  }

  // Holds every compile in the background asked for after it until it is opened or destroyed.
  class CompileGate {
   public:
    CompileGate() {
      Compiler::compileInBackground(
          [] { return true; }, [opened = opened_.get_future().share()](std::optional<std::string>, const foundation::Error&) {
            opened.wait();
          });
    }
    ~CompileGate() { open(); }
    void open() {
      if (!open_) opened_.set_value();
      open_ = true;
    }

   private:
    std::promise<void> opened_;
    bool open_ = false;
  };

  std::shared_ptr<test::RecordingShellRunner> runner_ = std::make_shared<test::RecordingShellRunner>();
};

TEST_F(PendingEditsTest, TypingReachesTheRecordBeforeAnythingReadsIt) {
  struct Case {
    const char* reader;
    std::string typed;
    std::function<void()> read;
    // What must hold once the reader ran, given the record typed into.
    std::function<void(const coredata::ManagedObjectPtr&, const std::string&)> check;
  };
  const auto recordHolds = [](const coredata::ManagedObjectPtr& record, const std::string& typed) {
    EXPECT_EQ(HostGroupFields::contentsProxy(*record).value_or(""), typed);
  };
  const auto storeHolds = [&](const coredata::ManagedObjectPtr& record, const std::string& typed) {
    recordHolds(record, typed);
    EXPECT_FALSE(DSManagedObjectContext::DS_defaultContext()->hasChanges());
  };
  const Case cases[] = {
      {"a row switch", "10.1.0.1 switched", [&] { window().selectHostGroup(list().hostGroupAt(0)); }, recordHolds},
      {"Apply", "10.1.0.2 applied",
       [&] {
         window().applyChanges();
         ASSERT_TRUE(pumpUntil([] { return !app::AdministratorRun::isRunning(); }));
       },
       [&](const coredata::ManagedObjectPtr& record, const std::string& typed) {
         storeHolds(record, typed);
         EXPECT_NE(test::readFile(ApplicationExtras::tmpEtcHostsPath()).find(typed), std::string::npos);
       }},
      {"Check Syntax", "not an address", [&] { window().checkSyntaxAction(); },
       [&](const coredata::ManagedObjectPtr& record, const std::string& typed) {
         recordHolds(record, typed);
         ASSERT_FALSE(alerts_->presentations().empty());
         EXPECT_EQ(alerts_->presentations().back().alert.messageText(), "Invalid Hostfile Format");
       }},
      {"a save", "10.1.0.4 saved", [&] { delegate_->contextSaver()->saveNow(); }, storeHolds},
      {"closing the window", "10.1.0.5 closed", [&] { window().window()->close(); }, recordHolds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    window().showWindow();
    const auto record = typeIntoNewHostfile(c.typed);
    c.read();
    EXPECT_FALSE(window().hasPendingEdits());
    c.check(record, c.typed);
    // The typed hostfile must not stop the next case's apply.
    HostGroupFields::setEnabled(*record, false);
  }

  // Quitting: what was typed a moment before comes back from the store at the next launch.
  typeIntoNewHostfile("10.1.0.6 quit");
  HostGroupFields::setTitle(*window().selectedHostGroup(), "Quit");
  relaunch();
  EXPECT_EQ(stored("Quit"), "10.1.0.6 quit");
}

TEST_F(PendingEditsTest, TypingAloneHandsTheTextOverOnceAfterThePause) {
  const auto record = typeIntoNewHostfile("10.2.0.1 paused");
  QTest::keyClicks(window().codeView(), QStringLiteral(" more"));
  ASSERT_TRUE(pumpUntil([&] { return !window().hasPendingEdits(); }));
  EXPECT_EQ(HostGroupFields::contentsProxy(*record).value_or(""), "10.2.0.1 paused more");
  EXPECT_TRUE(HostGroupFields::isDirty(*record));
  // The save that follows takes it to the store.
  ASSERT_TRUE(pumpUntil([&] { return !delegate_->contextSaver()->isSavePending(); }));
  EXPECT_FALSE(DSManagedObjectContext::DS_defaultContext()->hasChanges());
}

// Typing that never pauses long enough for the hand-over still reaches the record at the longest
// wait, over and over, while the keys keep coming.
TEST_F(PendingEditsTest, SteadyTypingReachesTheRecordAtTheLongestWait) {
  const auto record = typeIntoNewHostfile("s");
  std::string typed = "s";
  QElapsedTimer typing;
  typing.start();
  int handedOver = 0;
  std::string held = HostGroupFields::contentsProxy(*record).value_or("");
  while (typing.elapsed() < 3 * app::MainWindowController::kEditCommitLongestWaitMilliseconds) {
    // A key every tenth of a second, well inside the pause.
    QTest::keyClick(window().codeView(), Qt::Key_K);
    typed += 'k';
    pumpUntil([] { return false; }, app::MainWindowController::kEditCommitDelayMilliseconds / 2500.0);
    const std::string now = HostGroupFields::contentsProxy(*record).value_or("");
    if (now != held) {
      ++handedOver;
      EXPECT_EQ(typed.substr(0, now.size()), now) << "the record holds what was typed";
      held = now;
    }
  }
  EXPECT_GE(handedOver, 2) << "handed over only once the typing stopped";
  EXPECT_TRUE(window().hasPendingEdits() || held == typed);
}

TEST_F(PendingEditsTest, ThePreviewFollowsWhatItCompilesWhileShown) {
  storeHostfile("Shown", "10.3.0.1 shown.example");
  list().refresh();
  window().selectHostGroup(list().hostGroupAt(0));
  ASSERT_TRUE(HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
  const auto has = [&](const char* line) { return preview().find(line) != std::string::npos; };
  // Shown since the launch: the new hostfile comes in once the list has it.
  ASSERT_TRUE(pumpUntil([&] { return has("10.3.0.1 shown.example"); }));
  const QModelIndex shown = list().index(list().rowOf(DSManagedObject::DS_findFirstByAttribute(
      HostGroup::kEntityName, "title", std::string("Shown"), DSManagedObjectContext::DS_defaultContext())));

  ASSERT_TRUE(list().setData(shown, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_TRUE(pumpUntil([&] { return !has("10.3.0.1 shown.example"); }));
  ASSERT_TRUE(list().setData(shown, Qt::Checked, Qt::CheckStateRole));
  EXPECT_TRUE(pumpUntil([&] { return has("10.3.0.1 shown.example"); }));

  // Written elsewhere, by a background save: the list learns of it when the save is merged.
  storeHostfile("Elsewhere", "10.3.0.2 elsewhere.example");
  EXPECT_TRUE(pumpUntil([&] { return has("10.3.0.2 elsewhere.example"); }));

  // An import of the first version's files.
  const std::string folder = ApplicationExtras::v1HostsPath();
  ASSERT_EQ(::mkdir((dataDir_.path() + "/Quillmere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(test::writeFile(folder + "/Imported", "10.3.0.3 imported.example\n"));
  window().askToImportV1();  // answered "Yes"
  EXPECT_TRUE(pumpUntil([&] { return has("10.3.0.3 imported.example"); }));

  // The preview is never an edit, and nothing of it reaches a record.
  EXPECT_FALSE(window().hasPendingEdits());
  EXPECT_EQ(window().codeView()->editCount(), 0u);
}

// Hundreds of hostfiles imported in several saves while the preview is shown, and a change made
// in the default context, not saved, while those saves still come in and the preview compiles
// them: once it all has landed, the preview shows exactly what Apply would write.
TEST_F(PendingEditsTest, ThePreviewEndsExactAfterALargeImportAndAChangeMadeMeanwhile) {
  // More than one turn's slice of the preview's reading, and several of the import's saves.
  constexpr int kFiles = static_cast<int>(Compiler::kRecordsReadPerTurn * 3 / 2);
  storeHostfile("Local", "10.5.0.1 local.example");
  list().refresh();
  window().selectHostGroup(list().hostGroupAt(0));
  ASSERT_TRUE(HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
  const auto has = [&](const std::string& line) { return preview().find(line) != std::string::npos; };
  ASSERT_TRUE(pumpUntil([&] { return has("10.5.0.1 local.example"); }));

  const std::string folder = ApplicationExtras::v1HostsPath();
  ASSERT_EQ(::mkdir((dataDir_.path() + "/Quillmere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const auto line = [](int i) { return "10.5." + std::to_string(1 + i / 200) + "." + std::to_string(i % 200) +
                                       " imported-" + std::to_string(i) + ".example"; };
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(test::writeFile(folder + "/Imported-" + std::to_string(i), line(i)));
  window().askToImportV1();  // answered "Yes"
  ASSERT_TRUE(pumpUntil([&] { return preview().find(" imported-") != std::string::npos; }));

  const auto local = DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title", std::string("Local"),
                                                              DSManagedObjectContext::DS_defaultContext());
  ASSERT_TRUE(local);
  HostGroupFields::setContentsProxy(*local, std::string("10.5.0.2 changed.example"));

  // Every file stored: the import saves them in several saves, in an order of its own, so that
  // neither the first line nor the last is a sign that the others have landed.
  const auto importedLines = [&] {
    const std::string shown = preview();
    int count = 0;
    for (auto at = shown.find(" imported-"); at != std::string::npos; at = shown.find(" imported-", at + 1)) ++count;
    return count;
  };
  QTimer* refresh = previewRefreshTimer();
  ASSERT_TRUE(refresh);
  ASSERT_TRUE(pumpUntil([&] {
    return !refresh->isActive() && importedLines() == kFiles && preview() == compiledNow();
  }));
  EXPECT_TRUE(has(line(0)) && has(line(kFiles - 1)));
  EXPECT_TRUE(has("10.5.0.2 changed.example"));
  EXPECT_FALSE(has("10.5.0.1 local.example"));
  // No compile still under way may put an older text over it.
  waitForBackgroundCompiles();
  EXPECT_EQ(preview(), compiledNow());
  EXPECT_FALSE(window().hasPendingEdits());
}

// A compile of the preview still under way when its inputs change again or the user looks
// elsewhere is shown nowhere: not in another hostfile's editor, not over a preview shown again
// since, and not as the preview once the change it lacks is made (the newer text comes instead).
TEST_F(PendingEditsTest, APreviewCompiledForOlderInputsIsNotShown) {
  struct Case {
    const char* name;
    bool changedAgain;
    bool lookedElsewhere;
  };
  int index = 0;
  for (const Case& c : {Case{"another hostfile shown", false, true}, Case{"the preview shown again", true, true},
                        Case{"changed again while shown", true, false}}) {
    SCOPED_TRACE(c.name);
    ++index;
    const std::string first = "First" + std::to_string(index), second = "Second" + std::to_string(index);
    const std::string secondText = "10.6." + std::to_string(index) + ".2 second.example";
    const std::string before = "10.6." + std::to_string(index) + ".3 before.example";
    const std::string after = "10.6." + std::to_string(index) + ".4 after.example";
    storeHostfile(first, "10.6." + std::to_string(index) + ".1 first.example");
    storeHostfile(second, secondText);
    list().refresh();
    const auto find = [](const std::string& title) {
      return DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title", title,
                                                      DSManagedObjectContext::DS_defaultContext());
    };
    const auto firstRecord = find(first), secondRecord = find(second);
    ASSERT_TRUE(firstRecord && secondRecord);
    const auto previewRow = list().hostGroupAt(0);
    ASSERT_TRUE(HostGroupFields::isEtcHostsPreview(*previewRow));
    window().selectHostGroup(previewRow);
    ASSERT_TRUE(pumpUntil([&] { return preview() == compiledNow(); }));
    const auto has = [&](const std::string& line) { return preview().find(line) != std::string::npos; };

    // The change's compile is asked for, and held until the rest has happened.
    CompileGate gate;
    HostGroupFields::setContentsProxy(*firstRecord, before);
    QTimer* refresh = previewRefreshTimer();
    ASSERT_TRUE(refresh);
    ASSERT_TRUE(pumpUntil([&] { return refresh->isActive(); }));
    ASSERT_TRUE(pumpUntil([&] { return !refresh->isActive(); }));
    waitForBackgroundReads();  // it has read these few hostfiles: it waits behind the gate
    if (c.changedAgain) HostGroupFields::setContentsProxy(*firstRecord, after);
    if (c.lookedElsewhere) window().selectHostGroup(secondRecord);
    if (c.changedAgain && c.lookedElsewhere) window().selectHostGroup(previewRow);
    const std::string shown = preview();
    gate.open();
    waitForBackgroundCompiles();

    if (!c.changedAgain) {
      EXPECT_EQ(preview(), secondText);
      EXPECT_FALSE(window().hasPendingEdits());
      EXPECT_EQ(stored(second), secondText);
    } else if (c.lookedElsewhere) {
      EXPECT_EQ(shown, compiledNow());
      EXPECT_EQ(preview(), compiledNow());
    } else {
      EXPECT_FALSE(has(before));
      EXPECT_TRUE(pumpUntil([&] { return !refresh->isActive() && has(after); }));
      waitForBackgroundCompiles();
      EXPECT_EQ(preview(), compiledNow());
    }
  }
}

}  // namespace
