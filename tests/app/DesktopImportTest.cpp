// The import of first-version hostfiles cut short as a user's desktop cuts it: the real application
// on an X server of its own with a window manager, answered and quit by keys sent through the
// server, or killed. However the import ended, the next start offers to finish it, and once the
// user has said Yes every file is stored once: never part of the files without a word, never a
// file twice. Each case starts from a fresh profile.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/app/DesktopSession.h"
#include "tests/support/SQLiteLockHolder.h"

namespace {

using test::DesktopSession;

// How many first-version files each case imports: enough that the import takes several of its
// saves, and a cut lands in the middle of it. QM_TEST_IMPORT_FILES gives another count (the
// issue's 20,000, by hand).
constexpr int kDefaultFiles = 6000;

int fileCount() {
  const char* given = std::getenv("QM_TEST_IMPORT_FILES");
  const int count = given ? std::atoi(given) : 0;
  return count > 0 ? count : kDefaultFiles;
}

// By hand, QM_TEST_IMPORT_CUT_SECONDS puts the cut that long after Yes, as the check put
// it (0.5 s for Ctrl+Q, 0.4 s for a kill); by default it comes once the store is seen to hold
// part of the import, wherever that is.
std::optional<double> cutSeconds() {
  const char* given = std::getenv("QM_TEST_IMPORT_CUT_SECONDS");
  return given ? std::optional<double>(std::atof(given)) : std::nullopt;
}

// What the store holds of the imported hostfiles: rows, and distinct titles among them.
struct Stored {
  long rows = -1;
  long titles = -1;
};

class DesktopImportTest;

// One row of the table: how the user (or the system) ends the running import.
struct Case {
  std::string name;
  std::function<void(DesktopImportTest&)> cut;
  // Whether the cut leaves part of the import for the next start.
  bool cutsShort;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopImportTest : public ::testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desktop.startDesktop(&why)) << why;
    const std::string folder = desktop.home() + "/data/Quillmere/HostFiles";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Imported %05d", i);
      std::ofstream(folder + "/" + name) << "10.0." << i / 250 << "." << i % 250 << " host" << i << ".example\n";
    }
  }

  void launch() {
    const std::string executable = foundation::SystemPaths::executableDirectory() + "/../app/quillmere";
    ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
    ASSERT_TRUE(desktop.launch(executable)) << "the application did not open its window; its log:\n"
                                            << desktop.applicationLog();
  }

  // The question the application puts as it opens gets Return (Yes), as the user gives it.
  void answerTheQuestionYes(const char* which) {
    xcb_window_t question = 0;
    ASSERT_TRUE(DesktopSession::waitUntil([&] {
      const xcb_window_t active = desktop.activeWindow();
      if (active && desktop.isDialog(active)) question = active;
      return question != 0;
    })) << "no question " << which << "; its log:\n"
        << desktop.applicationLog();
    ASSERT_TRUE(desktop.key("Return"));
    answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return !desktop.isViewable(question); }));
  }

  Stored stored() const {
    Stored result;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(desktop.storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT count(*), count(DISTINCT title) FROM \"E_HostGroup\" "
                             "WHERE NOT coalesce(isEtcHostsPreview, 0)",
                             -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        result = {sqlite3_column_int(statement, 0), sqlite3_column_int(statement, 1)};
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
  }

  // Waits until the store holds some of the files but not all: the import is under way.
  void waitForPartOfTheImport() {
    if (const auto seconds = cutSeconds()) {
      std::this_thread::sleep_until(answered + std::chrono::duration<double>(*seconds));
      return;
    }
    Stored now;
    ASSERT_TRUE(DesktopSession::waitUntil(
        [&] {
          now = stored();
          return now.rows > 0;
        },
        DesktopSession::kConditionSeconds))
        << "nothing was imported";
    ASSERT_LT(now.rows, files) << "the import was over before the test could see it under way";
  }

  void waitForTheEnd(bool killed) {
    const auto status = desktop.application().waitFor(DesktopSession::kConditionSeconds);
    if (killed) {
      EXPECT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << test::describeStatus(status);
    } else {
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
    }
  }

  // The system's request to end (SIGTERM, as at a log-out); nothing may be asked then.
  void quitAndWait() {
    desktop.application().signal(SIGTERM);
    waitForTheEnd(false);
  }

  // A dialog that comes up and takes the focus (a question the user asked for, as by quitting).
  xcb_window_t waitForAFocusedDialog() {
    xcb_window_t dialog = 0;
    DesktopSession::waitUntil([&] {
      const xcb_window_t active = desktop.activeWindow();
      if (active && desktop.isDialog(active)) dialog = active;
      return dialog != 0;
    });
    return dialog;
  }

  DesktopSession desktop;
  const int files = fileCount();
  // When the last question was answered.
  std::chrono::steady_clock::time_point answered;
  // Another program writing the store.
  std::optional<test::SQLiteLockHolder> lock;
};

TEST_P(DesktopImportTest, EveryFileEndsUpStoredOnce) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to import"));
  ASSERT_NO_FATAL_FAILURE(waitForPartOfTheImport());
  ASSERT_NO_FATAL_FAILURE(c.cut(*this));
  const Stored left = stored();
  RecordProperty("storedRightAfterTheCut", std::to_string(left.rows) + " rows, " + std::to_string(left.titles) + " titles, of " +
                                       std::to_string(files) + " files");
  if (c.cutsShort) {
    EXPECT_GT(left.rows, 0) << "the cut came before the import had stored anything";
    ASSERT_LT(left.rows, files) << "the cut came after the import had ended: nothing was cut";
    EXPECT_EQ(left.titles, left.rows) << "a file was stored twice before the cut";
    // The next start says so, and Yes finishes it.
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to finish the import"));
  }
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return stored().rows >= files; }, 4 * DesktopSession::kConditionSeconds))
      << stored().rows << " of " << files << " files stored; the log:\n"
      << desktop.applicationLog();
  quitAndWait();
  const Stored end = stored();
  RecordProperty("storedOnceFinished", std::to_string(end.rows) + " rows, " + std::to_string(end.titles) + " titles");
  EXPECT_EQ(end.rows, files);
  EXPECT_EQ(end.titles, files);
  // Nothing is left for a later start to offer.
  const std::string bytes = test::readFile(desktop.defaultsPath(foundation::kApplicationBundleIdentifier));
  const auto settings =
      foundation::PropertyListSerialization::propertyListWithData(foundation::Data(bytes.begin(), bytes.end()));
  ASSERT_TRUE(settings && settings->isDictionary());
  EXPECT_TRUE(settings->dictionaryValue().get("askedToImportV1").boolValue());
  EXPECT_FALSE(settings->dictionaryValue().contains("unfinishedImportV1"));
}

const Case kCases[] = {
    {"QuitWithCtrlQ",
     [](DesktopImportTest& t) {
       ASSERT_TRUE(t.desktop.key("ctrl+q"));
       t.waitForTheEnd(false);
       EXPECT_NE(t.desktop.applicationLog().find("Import from Quillmere 1.0: stopped with"), std::string::npos)
           << t.desktop.applicationLog();
     },
     true},
    // Another program takes the store: the import's next save waits for it, and so does the quit,
    // which asks what to do; the other program lets go, and the user chooses Try Again.
    {"QuitUnderALockThenTryAgain",
     [](DesktopImportTest& t) {
       // Taken between two of the import's saves: while one is written, the store cannot be.
       ASSERT_TRUE(DesktopSession::waitUntil([&] {
         t.lock.emplace(t.desktop.storePath(), test::SQLiteLockHolder::Lock::Writing);
         return t.lock->held();
       }));
       ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.shownDialogs().empty(); }))
           << "the store's failure was not said; the log:\n"
           << t.desktop.applicationLog();
       ASSERT_TRUE(t.desktop.key("ctrl+q"));
       const xcb_window_t question = t.waitForAFocusedDialog();
       ASSERT_NE(question, 0u) << "the quit asked nothing; the log:\n" << t.desktop.applicationLog();
       t.lock.reset();
       ASSERT_TRUE(t.desktop.key("Return"));  // Try Again
       t.waitForTheEnd(false);
     },
     true},
    {"KilledWithSigkill",
     [](DesktopImportTest& t) {
       t.desktop.application().signal(SIGKILL);
       t.waitForTheEnd(true);
     },
     true},
    {"NotCut", [](DesktopImportTest&) {}, false},
};

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopImportTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
