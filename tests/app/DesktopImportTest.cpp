// The import of first-version hostfiles cut short as a user's desktop cuts it: the real application
// on an X server of its own with a window manager, answered and quit by keys sent through the
// server, or killed. However the import ended, the next start offers to finish it, and once the
// user has said Yes every file is stored once: never part of the files without a word, never a
// file twice. Each case starts from a fresh profile. So it is when the settings cannot be
// written: a read-only settings folder, or a home folder on a full disk. A close of the question
// to import, or to finish, by the window manager or Escape answers No, and what the user types on
// in a hostfile stays theirs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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
#include "tests/app/DesktopSession.h"
#include "tests/support/SQLiteLockHolder.h"

namespace {

using test::DesktopSession;
using WindowManager = DesktopSession::WindowManager;

// How many first-version files each case imports: enough that the import takes several of its
// saves, and a cut lands in the middle of it. QM_TEST_IMPORT_FILES gives another count (the
// issue's 20,000, by hand).
constexpr int kDefaultFiles = 6000;
// How many times a user presses a key on a question that came as its window opened while the key
// reaches the window under it (DesktopImport::answer).
constexpr int kDroppedKeyTries = 3;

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

// What the store holds of the imported hostfiles: rows, and distinct titles and guids among them.
struct Stored {
  long rows = -1;
  long titles = -1;
  long guids = -1;
};

// Mounts of this test's own, in a mount namespace that this process (its main thread, and the
// children it starts) enters once: no other process sees them, and they go with the process
// however it ends. Unmounted when this goes. Needs root, as the tests run.
class PrivateMounts {
 public:
  PrivateMounts() = default;
  ~PrivateMounts() {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) ::umount2(at->c_str(), MNT_DETACH);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // A file system of its own of `bytes` at `folder` (which must exist), empty.
  bool fileSystem(const std::string& folder, long long bytes, std::string* why) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return enter(why) && done(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), folder, why);
  }
  // `folder` as it is, but read-only: every write in it fails (EROFS), root's too.
  bool readOnly(const std::string& folder, std::string* why) {
    if (!enter(why) || !done(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), folder, why)) {
      return false;
    }
    return ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ||
           failed("read-only " + folder, why);
  }

 private:
  static bool enter(std::string* why) {
    static const std::string failure = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      // Nothing mounted here may reach the mounts of the namespace left.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
      return std::string();
    }();
    if (!failure.empty()) *why = "no mount namespace of the test's own (" + failure + "; the test needs root)";
    return failure.empty();
  }
  bool done(int result, const std::string& folder, std::string* why) {
    if (result != 0) return failed("mount " + folder, why);
    mounted_.push_back(folder);
    return true;
  }
  static bool failed(const std::string& what, std::string* why) {
    *why = what + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> mounted_;
};

// A disk that the test fills to the last byte and frees again: a file taking all its space.
class Filler {
 public:
  explicit Filler(std::string path) : path_(std::move(path)) {}
  ~Filler() { free(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

  // Writes until the disk refuses for want of space; false if it refused for another reason.
  bool fill() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Large pieces first, then the last pages.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
      const std::vector<char> bytes(piece, '\0');
      while (::write(fd, bytes.data(), bytes.size()) > 0) {
      }
      if (errno != ENOSPC) {
        ::close(fd);
        return false;
      }
    }
    ::close(fd);
    return true;
  }
  void free() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

class DesktopImport : public ::testing::Test {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desktop.startDesktop(&why, windowManager())) << why;
  }
  // The window manager of the desktop; a table of several says which.
  virtual WindowManager windowManager() const { return WindowManager::Openbox; }

  // The first-version files, each a small hostfile.
  void writeFirstVersionFiles() { ASSERT_TRUE(desktop.writeFirstVersionFiles(files)); }

  void launch(const DesktopSession::Environment& changes = {}) {
    const std::string executable = DesktopSession::applicationExecutable();
    ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
    ASSERT_TRUE(desktop.launch(executable, changes)) << "the application did not open its window; its log:\n"
                                                     << desktop.applicationLog();
  }

  // The question the application puts as it opens gets Return (Yes), as the user gives it, once
  // it has the keyboard; `beforeYes` runs while it is up.
  void answerTheQuestionYes(const char* which, const std::function<void()>& beforeYes = {}) {
    xcb_window_t question = 0;
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return (question = desktop.dialogWithTheKeyboard()) != 0; }))
        << "no question " << which << "; its log:\n"
        << desktop.applicationLog();
    if (beforeYes) {
      ASSERT_NO_FATAL_FAILURE(beforeYes());
    }
    ASSERT_NO_FATAL_FAILURE(answer(question, "Return"));
    answered = std::chrono::steady_clock::now();
  }

  // The user presses `key` on `question`, which has the keyboard, and sees it go. A question that
  // opens as its window first opens may be given the keyboard by the window manager a moment
  // before the application has moved it there from the window: a key that comes then reaches the
  // window the question holds (which says it took a key), and is dropped; the user, who sees the
  // question stay, presses the key again.
  void answer(xcb_window_t question, const char* key) {
    for (int tries = 0;; ++tries) {
      const std::uint32_t heldWindowsKey = desktop.userTime(desktop.mainWindow());
      ASSERT_TRUE(desktop.key(key));
      bool dropped = false;
      ASSERT_TRUE(DesktopSession::waitUntil([&] {
        dropped = desktop.isViewable(question) && desktop.userTime(desktop.mainWindow()) != heldWindowsKey;
        return dropped || !desktop.isViewable(question);
      })) << key << " did not answer the question";
      if (!dropped) return;
      ASSERT_LT(tries + 1, kDroppedKeyTries) << key << " reached the window the question holds every time";
    }
  }

  Stored stored() const {
    Stored result;
    desktop.readStore(
        "SELECT count(*), count(DISTINCT title), count(DISTINCT guid) FROM \"E_HostGroup\" "
        "WHERE NOT coalesce(isEtcHostsPreview, 0)",
        [&](sqlite3_stmt* row) {
          result = {sqlite3_column_int(row, 0), sqlite3_column_int(row, 1), sqlite3_column_int(row, 2)};
        });
    return result;
  }

  // The value of the store's metadata key `key`, read as another program reads it; empty when the
  // store holds none.
  std::string storedKey(const std::string& key) const {
    std::string value;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(desktop.storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      const char* query = "SELECT Z_VALUE FROM Z_METADATA WHERE Z_KEY = ?";
      if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
  }

  // The settings as their file holds them; empty when there is none.
  foundation::Dictionary settings() const {
    const std::string bytes = test::readFile(desktop.defaultsPath(foundation::kApplicationBundleIdentifier));
    const auto read =
        foundation::PropertyListSerialization::propertyListWithData(foundation::Data(bytes.begin(), bytes.end()));
    return read && read->isDictionary() ? read->dictionaryValue() : foundation::Dictionary();
  }

  // Whether a run is unfinished, as the application tells it: the store's, or the settings' while
  // the store has not begun it. A start looks at it before it asks to finish it, or finishes it
  // without a question.
  bool unfinishedRunLeft() const {
    const foundation::Value& kept = settings().get("unfinishedImportV1");
    return !storedKey("unfinishedImportV1").empty() ||
           (kept.isString() && kept.stringValue() != storedKey("importedV1"));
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
    DesktopSession::waitUntil([&] { return (dialog = desktop.dialogWithTheKeyboard()) != 0; });
    return dialog;
  }

  // Answers Yes to every question the application puts as it starts, as the user who says Yes to
  // anything does, until the main window takes the keyboard: its File menu opens once no question
  // holds the window. Then, when no question was put and the store lacks files, the user chooses
  // the menu's import (and says Yes); otherwise the menu is closed again.
  void answerEveryQuestionYes() {
    const std::size_t before = questions.size();
    for (;;) {
      // An unfinished run is looked at before it is offered: its question, which takes the
      // keyboard, or its end comes first.
      ASSERT_TRUE(DesktopSession::waitUntil(
          [&] { return desktop.dialogWithTheKeyboard() != 0 || !unfinishedRunLeft(); },
          4 * DesktopSession::kConditionSeconds))
          << "an unfinished import was neither offered nor finished; the log:\n"
          << desktop.applicationLog();
      xcb_window_t question = 0;
      ASSERT_TRUE(desktop.key("alt+f"));
      ASSERT_TRUE(DesktopSession::waitUntil([&] {
        question = desktop.dialogWithTheKeyboard();
        return question != 0 || !desktop.shownMenus().empty();
      })) << "neither a question nor the File menu; the log:\n"
          << desktop.applicationLog();
      if (question != 0) {
        questions.push_back(desktop.title(question));
        ASSERT_NO_FATAL_FAILURE(answer(question, "Return"));
        continue;
      }
      const bool importFromTheMenu = questions.size() == before && stored().rows < files;
      ASSERT_TRUE(desktop.key(importFromTheMenu ? "i" : "Escape"));
      ASSERT_TRUE(DesktopSession::waitUntil([&] { return desktop.shownMenus().empty(); }));
      if (importFromTheMenu) {
        ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("from the menu"));
      }
      return;
    }
  }

  // Waits until the store holds a row for every file (an import of thousands takes a while).
  void waitForEveryFile() {
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return stored().rows >= files; }, 4 * DesktopSession::kConditionSeconds))
        << stored().rows << " of " << files << " files stored; the log:\n"
        << desktop.applicationLog();
  }

  // A relaunch, Yes to every question and the menu's import as above; then every file is awaited,
  // and the application asked to end.
  void relaunchAndImportWhatIsMissing() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(answerEveryQuestionYes());
    ASSERT_NO_FATAL_FAILURE(waitForEveryFile());
    quitAndWait();
  }

  void expectEveryFileOnce(const char* when) {
    const Stored end = stored();
    RecordProperty(when, std::to_string(end.rows) + " rows, " + std::to_string(end.titles) + " titles, " +
                             std::to_string(end.guids) + " guids, of " + std::to_string(files) + " files");
    EXPECT_EQ(end.rows, files) << when;
    EXPECT_EQ(end.titles, files) << when;
    EXPECT_EQ(end.guids, files) << when;
  }

  DesktopSession desktop;
  const int files = fileCount();
  // When the last question was answered.
  std::chrono::steady_clock::time_point answered;
  // Another program writing the store.
  std::optional<test::SQLiteLockHolder> lock;
  // The titles of the questions answerEveryQuestionYes() answered.
  std::vector<std::string> questions;
  // Gone before the session's folders, which it may be mounted on.
  PrivateMounts mounts;
};

// One row of the table: how the user (or the system) ends the running import.
struct Case {
  std::string name;
  std::function<void(DesktopImport&)> cut;
  // Whether the cut leaves part of the import for the next start.
  bool cutsShort;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopImportTest : public DesktopImport, public ::testing::WithParamInterface<Case> {};

TEST_P(DesktopImportTest, EveryFileEndsUpStoredOnce) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles());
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
  ASSERT_NO_FATAL_FAILURE(waitForEveryFile());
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
     [](DesktopImport& t) {
       ASSERT_TRUE(t.desktop.key("ctrl+q"));
       t.waitForTheEnd(false);
       EXPECT_NE(t.desktop.applicationLog().find("Import from Quillmere 1.0: stopped with"), std::string::npos)
           << t.desktop.applicationLog();
     },
     true},
    // Another program takes the store: the import's next save waits for it, and so does the quit,
    // which asks what to do; the other program lets go, and the user chooses Try Again.
    {"QuitUnderALockThenTryAgain",
     [](DesktopImport& t) {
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
     [](DesktopImport& t) {
       t.desktop.application().signal(SIGKILL);
       t.waitForTheEnd(true);
     },
     true},
    {"NotCut", [](DesktopImport&) {}, false},
};

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopImportTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A settings folder that cannot be written (read-only, as on a read-only disk): the import runs
// and finishes all the same, and the next start neither offers it anew nor doubles a file, whatever
// the user says Yes to.
TEST_F(DesktopImport, AReadOnlySettingsFolderNeitherStopsTheImportNorDoublesIt) {
  ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles());
  const std::string settings = desktop.home() + "/config";
  std::filesystem::create_directories(settings);
  std::string why;
  ASSERT_TRUE(mounts.readOnly(settings, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to import"));
  ASSERT_NO_FATAL_FAILURE(waitForEveryFile());
  quitAndWait();
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(answerEveryQuestionYes());
  quitAndWait();
  expectEveryFileOnce("storedAfterARelaunch");
  EXPECT_TRUE(questions.empty()) << "asked at the relaunch: " << questions.front();
  EXPECT_FALSE(std::filesystem::exists(desktop.defaultsPath(foundation::kApplicationBundleIdentifier)));
}

// How long after Yes the full disk is freed, as the check freed it.
constexpr double kFreedAfterSeconds = 3;

// The home folder on a disk of its own, settings and store on it, full as the user says Yes (or,
// the control, never full): the import waits for space, which comes a few seconds later, and is
// killed once part of it is stored. The next start, with Yes to every question, and the menu's
// import should the store lack files, ends with every file once. Killed while the disk is still
// full, before anything could be kept, the Yes is not lost in silence: the next start asks again.
enum class Disk { FullAtYesThenFreed, FullUntilTheKill, NeverFull };
void PrintTo(Disk disk, std::ostream* out) { *out << static_cast<int>(disk); }

class DesktopImportOnADisk : public DesktopImport, public ::testing::WithParamInterface<Disk> {};

TEST_P(DesktopImportOnADisk, AKillAfterAFullDiskAtYesLeavesEveryFileOnce) {
  const Disk disk = GetParam();
  // Room for the files (a page each), the store and the settings.
  const long long bytes = static_cast<long long>(files) * (8 << 10) + (64LL << 20);
  std::string why;
  ASSERT_TRUE(mounts.fileSystem(desktop.home(), bytes, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles());
  Filler filler(desktop.home() + "/filler");
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to import", [&] {
    if (disk != Disk::NeverFull) {
      ASSERT_TRUE(filler.fill()) << std::strerror(errno);
    }
  }));
  if (disk == Disk::FullAtYesThenFreed) {
    std::this_thread::sleep_until(answered + std::chrono::duration<double>(kFreedAfterSeconds));
    filler.free();
  }
  if (disk == Disk::FullUntilTheKill) {
    // Once the application has said that the store could not be written.
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return !desktop.shownDialogs().empty(); }))
        << "the full disk was not said; the log:\n"
        << desktop.applicationLog();
  } else {
    ASSERT_NO_FATAL_FAILURE(waitForPartOfTheImport());
  }
  desktop.application().signal(SIGKILL);
  waitForTheEnd(true);
  filler.free();
  const Stored left = stored();
  RecordProperty("storedRightAfterTheKill", std::to_string(left.rows) + " rows, " + std::to_string(left.titles) +
                                                " titles, of " + std::to_string(files));
  ASSERT_NO_FATAL_FAILURE(relaunchAndImportWhatIsMissing());
  expectEveryFileOnce("storedOnceFinished");
  if (disk == Disk::FullUntilTheKill) {
    EXPECT_EQ(left.rows, 0);
    EXPECT_FALSE(questions.empty()) << "the Yes was lost without a word";
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopImportOnADisk,
                         ::testing::Values(Disk::FullAtYesThenFreed, Disk::FullUntilTheKill, Disk::NeverFull),
                         [](const ::testing::TestParamInfo<Disk>& info) {
                           switch (info.param) {
                             case Disk::FullAtYesThenFreed: return std::string("FullAtYesThenFreed");
                             case Disk::FullUntilTheKill: return std::string("FullUntilTheKill");
                             case Disk::NeverFull: break;
                           }
                           return std::string("NeverFull");
                         });

// Another program that kills the running application (SIGKILL) the instant any of its threads
// opens `path`: strace, attached to it. The kill comes at a point of the application's own work,
// whatever the machine's speed.
class KillAtOpen {
 public:
  KillAtOpen(pid_t pid, const std::string& path)
      : tracer_({test::findInPath("strace"), "-f", "-qq", "-o", "/dev/null", "-p", std::to_string(pid), "-P", path,
                 "-e", "trace=openat", "-e", "inject=openat:signal=SIGKILL:when=1"},
                {}) {}

  // Whether every thread of the process `pid` is traced now.
  static bool traces(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line) && line.rfind("TracerPid:", 0) != 0) {
      }
      if (std::atoi(line.c_str() + std::strlen("TracerPid:")) == 0) return false;
      any = true;
    }
    return any && !error;
  }

 private:
  test::ChildProgram tracer_;
};

// Where the user says the Yes that the settings cannot keep (their folder read-only): to the
// question at the first start, or, the question at the first start answered and kept before the
// settings became read-only, from the File menu.
enum class Yes { AtTheStart, FromTheMenu };
void PrintTo(Yes yes, std::ostream* out) { *out << (yes == Yes::AtTheStart ? "AtTheStart" : "FromTheMenu"); }

class DesktopImportYesKept : public DesktopImport, public ::testing::WithParamInterface<Yes> {};

// The Yes is followed at once by a kill: as the import opens the first of the files, before any
// of them is read, let alone saved. The store has the run all the same, in a write of its own as
// the import began, and the next start offers to finish it; Yes then stores every file once.
TEST_P(DesktopImportYesKept, AKillAsTheFirstFileIsOpenedLeavesTheRunInTheStore) {
  ASSERT_FALSE(test::findInPath("strace").empty()) << "strace is not installed (scripts/setup installs it)";
  ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles());
  const std::string folder = desktop.home() + "/config";
  std::filesystem::create_directories(folder);
  if (GetParam() == Yes::FromTheMenu) {
    ASSERT_TRUE(desktop.writeAnsweredImportSettings());
  }
  std::string why;
  ASSERT_TRUE(mounts.readOnly(folder, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto killer = [&] {
    auto tracer = std::make_unique<KillAtOpen>(desktop.application().pid(),
                                               desktop.home() + "/data/Quillmere/HostFiles/Imported 00000");
    EXPECT_TRUE(DesktopSession::waitUntil([&] { return KillAtOpen::traces(desktop.application().pid()); }))
        << "strace did not attach";
    return tracer;
  };
  std::unique_ptr<KillAtOpen> tracer;
  if (GetParam() == Yes::AtTheStart) {
    ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to import", [&] { tracer = killer(); }));
  } else {
    tracer = killer();
    ASSERT_TRUE(desktop.chooseFromMenu("alt+f", "i"));
    ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("from the menu"));
  }
  waitForTheEnd(true);
  tracer.reset();
  const Stored left = stored();
  EXPECT_EQ(left.rows, 0) << "the kill came after the import had saved";
  const std::string run = storedKey("unfinishedImportV1");
  EXPECT_FALSE(run.empty()) << "the store does not hold the run";
  EXPECT_EQ(storedKey("importedV1"), run);
  ASSERT_NO_FATAL_FAILURE(relaunchAndImportWhatIsMissing());
  expectEveryFileOnce("storedOnceFinished");
  EXPECT_FALSE(questions.empty()) << "the Yes was lost without a word";
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopImportYesKept, ::testing::Values(Yes::AtTheStart, Yes::FromTheMenu),
                         [](const ::testing::TestParamInfo<Yes>& info) {
                           return std::string(info.param == Yes::AtTheStart ? "AtTheStart" : "FromTheMenu");
                         });

// --- the question to finish a cut import, and the user's typing ---

// How long each read of the first version's folder is held on a slow home.
constexpr int kSlowFolderMilliseconds = 150;
// A quick typist's pace.
constexpr int kKeyMilliseconds = 25;

class DesktopFinishQuestion : public DesktopImport {
 public:
  // An import the user said Yes to at the first start and cut by Ctrl+Q, part of it stored:
  // what the store holds then.
  Stored cutAnImport() {
    writeFirstVersionFiles();
    if (HasFatalFailure()) return {};
    launch();
    if (HasFatalFailure()) return {};
    answerTheQuestionYes("to import");
    if (HasFatalFailure()) return {};
    waitForPartOfTheImport();
    if (HasFatalFailure()) return {};
    EXPECT_TRUE(desktop.key("ctrl+q"));
    waitForTheEnd(false);
    const Stored left = stored();
    EXPECT_GT(left.rows, 0);
    EXPECT_LT(left.rows, files) << "the import was over before it was cut";
    return left;
  }

  // The first-version files the store holds, and the one hostfile the user made (its text).
  long importedRows() const {
    long rows = -1;
    desktop.readStore("SELECT count(*) FROM \"E_HostGroup\" WHERE NOT coalesce(isEtcHostsPreview, 0) "
                      "AND title LIKE 'Imported %'",
                      [&](sqlite3_stmt* row) { rows = sqlite3_column_int(row, 0); });
    return rows;
  }
  std::string madeHostfile() const {
    std::string contents;
    desktop.readStore("SELECT contents FROM \"E_HostGroup\" WHERE NOT coalesce(isEtcHostsPreview, 0) "
                      "AND title NOT LIKE 'Imported %'",
                      [&](sqlite3_stmt* row) {
                        const unsigned char* text = sqlite3_column_text(row, 0);
                        contents = text ? reinterpret_cast<const char*>(text) : "";
                      });
    return contents;
  }

  // A start on a slow home: each read of the first version's folder held.
  void launchOnASlowHome() {
    launch({{"LD_PRELOAD", std::string(QM_TEST_SLOW_FOLDER_LIBRARY)},
            {"QM_TEST_SLOW_FOLDER", desktop.home() + "/data/Quillmere/HostFiles"},
            {"QM_TEST_SLOW_FOLDER_MILLISECONDS", std::to_string(kSlowFolderMilliseconds)},
            // The library comes before a sanitizer's runtime in their builds.
            {"ASAN_OPTIONS", std::string("verify_asan_link_order=0")}});
  }

  // The user, in the window as it opened, makes a new hostfile and types words in it, a line's
  // end after every fifth, each key as quick as a typist's, until a question has come and
  // `wordsAfter` words more: what they typed. The question, seen meanwhile, is the first of
  // desktop.seen().dialogs.
  std::string typeUntilAQuestionComes(int wordsAfter) {
    desktop.forget();
    EXPECT_TRUE(desktop.key("ctrl+n"));
    std::string typed;
    int words = 0;
    for (int afterIt = 0; afterIt < wordsAfter && words < 1000; ++words) {
      const std::string word = "w" + std::to_string(words) + (words % 5 == 4 ? "\n" : " ");
      if (!desktop.type(word, kKeyMilliseconds)) {
        ADD_FAILURE() << "xdotool could not type";
        return typed;
      }
      typed += word;
      if (!desktop.seen().dialogs.empty()) ++afterIt;
    }
    EXPECT_FALSE(desktop.seen().dialogs.empty()) << "no question came while the user typed; the log:\n"
                                                 << desktop.applicationLog();
    return typed;
  }
};

// The next start looks at the cut run before it asks to finish it, reading the first version's
// folder, which on a slow home takes seconds: the user, who starts typing in a new hostfile as
// soon as the window shows, is typing when the question comes. Coming after their keys, it comes
// by itself: it takes no key, and neither a space nor a Return they type for the hostfile answers
// it (Yes would go on importing). The hostfile holds exactly what they typed, the store no file
// more than the cut left; F6 reaches the question.
TEST_F(DesktopFinishQuestion, AQuestionThatComesAfterTheUsersKeysTakesNone) {
  const Stored left = cutAnImport();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(launchOnASlowHome());
  ASSERT_EQ(desktop.dialogWithTheKeyboard(), 0u) << "the question came before the window; the case was not tried";
  // Until the question has come and two lines after it.
  const std::string typed = typeUntilAQuestionComes(10);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(desktop.seen().focusedDialogs.empty()) << "the question took the keyboard from the hostfile";
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return madeHostfile() == typed; }))
      << "the hostfile holds \"" << madeHostfile() << "\", typed \"" << typed << "\"";
  ASSERT_TRUE(desktop.key("F6"));
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return desktop.dialogWithTheKeyboard() != 0; }))
      << "F6 did not reach the question";
  quitAndWait();
  EXPECT_EQ(madeHostfile(), typed);
  EXPECT_EQ(importedRows(), left.rows) << "the import went on: a key answered Yes";
}

// The control: with the folder read at its own pace, the question comes as the window opens,
// before any key, with the keyboard; the user's Yes (Return) finishes the import, every file once,
// and what they then type in a new hostfile is stored as typed.
TEST_F(DesktopFinishQuestion, AQuestionBeforeAnyKeyIsTheUsersToAnswer) {
  ASSERT_FALSE(cutAnImport().rows < 0 || HasFailure());
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(answerTheQuestionYes("to finish the import"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return importedRows() >= files; }, 4 * DesktopSession::kConditionSeconds))
      << importedRows() << " of " << files << " files stored";
  const std::string typed = "10.1.1.1 after.example";
  ASSERT_TRUE(desktop.key("ctrl+n"));
  ASSERT_TRUE(desktop.type(typed, kKeyMilliseconds));
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return madeHostfile() == typed; })) << madeHostfile();
  quitAndWait();
  EXPECT_EQ(importedRows(), files);
  EXPECT_EQ(stored().titles, files + 1) << "a file was stored twice";
  EXPECT_EQ(madeHostfile(), typed);
}

// --- a close of the import's questions ---

// Which question the user closes, and how it came to them.
enum class Asked {
  ImportAtTheFirstStart,     // the question at the first start, with the keyboard
  ImportFromTheMenu,         // File > Import, the first start's question answered at an earlier start
  FinishAtTheStart,          // a cut import's question at the next start, before any key, with the keyboard
  FinishAtTheStartByItself,  // the same on a slow home, come by itself while the user typed
  FinishFromTheMenu,         // File > Import, the start's question answered No
};
// How they close it: Alt+F4 and Escape on the question, which has the keyboard (one that came by
// itself is turned to by F6 first), or the window manager's close of it, as from its frame.
enum class Close { AltF4, Escape, WindowManagersClose };

struct QuestionClose {
  Asked asked;
  Close close;
  WindowManager manager;
};
std::string nameOf(const QuestionClose& c) {
  static const char* const asked[] = {"ImportAtTheFirstStart", "ImportFromTheMenu", "FinishAtTheStart",
                                      "FinishAtTheStartByItself", "FinishFromTheMenu"};
  static const char* const close[] = {"AltF4", "Escape", "WindowManagersClose"};
  static const char* const manager[] = {"UnderOpenbox", "UnderMetacity", "UnderXfwm4", "WithoutAWindowManager"};
  return std::string(asked[static_cast<int>(c.asked)]) + close[static_cast<int>(c.close)] +
         manager[static_cast<int>(c.manager)];
}
void PrintTo(const QuestionClose& c, std::ostream* out) { *out << nameOf(c); }

// How many first-version files the import question offers: any will do, none is to be imported.
constexpr int kFewFiles = 40;
// What the user types in a hostfile once the question has gone: a space and a line's end among it,
// either of which would answer a question that still had the keyboard (Yes is its default button).
constexpr const char* kTypedAfterTheClose = "10.1.1.9 after.example\n10.1.1.8 b";

class DesktopQuestionClose : public DesktopFinishQuestion, public ::testing::WithParamInterface<QuestionClose> {
 public:
  WindowManager windowManager() const override { return GetParam().manager; }
};

// The user closes the question to import or to finish an import, and types on in a hostfile. The
// close is their answer by the question's escape button, No, as Escape is: the question goes, no
// file is imported beyond what the store held, what they type reaches the hostfile exactly, and
// the No holds: the first start's question is not put at a start again, and a cut import is
// still offered to be finished.
TEST_P(DesktopQuestionClose, ACloseAnswersNoAndTheKeysStayTheUsers) {
  const QuestionClose c = GetParam();
  const bool finishing = c.asked >= Asked::FinishAtTheStart;
  long before = 0;
  if (finishing) {
    before = cutAnImport().rows;
    ASSERT_FALSE(HasFailure());
    RecordProperty("storedByTheCut", std::to_string(before) + " of " + std::to_string(files) + " files");
  } else {
    ASSERT_TRUE(desktop.writeFirstVersionFiles(kFewFiles));
  }
  if (c.asked == Asked::ImportFromTheMenu) {
    ASSERT_TRUE(desktop.writeAnsweredImportSettings());
  }
  std::string typed;
  const auto typeInANewHostfile = [&](const std::string& text) {
    ASSERT_TRUE(desktop.key("ctrl+n"));
    ASSERT_TRUE(desktop.type(text, kKeyMilliseconds));
    typed += text;
  };
  xcb_window_t question = 0;
  switch (c.asked) {
    case Asked::ImportAtTheFirstStart:
    case Asked::FinishAtTheStart:
      ASSERT_NO_FATAL_FAILURE(launch());
      question = waitForAFocusedDialog();
      break;
    case Asked::FinishAtTheStartByItself:
      ASSERT_NO_FATAL_FAILURE(launchOnASlowHome());
      ASSERT_EQ(desktop.dialogWithTheKeyboard(), 0u) << "the question came before the window; the case was not tried";
      typed = typeUntilAQuestionComes(2);
      ASSERT_FALSE(HasFailure());
      ASSERT_TRUE(desktop.seen().focusedDialogs.empty()) << "the question took the keyboard from the hostfile";
      question = desktop.seen().dialogs.front();
      if (c.close != Close::WindowManagersClose) {
        ASSERT_TRUE(desktop.key("F6"));
        // Turned to, it is shown anew, in a window of its own.
        question = waitForAFocusedDialog();
      }
      break;
    case Asked::ImportFromTheMenu:
    case Asked::FinishFromTheMenu:
      ASSERT_NO_FATAL_FAILURE(launch());
      if (finishing) {
        const xcb_window_t atTheStart = waitForAFocusedDialog();
        ASSERT_NE(atTheStart, 0u) << "the start did not offer to finish the import; the log:\n"
                                  << desktop.applicationLog();
        // No, by its button: Tab from Yes, and Space.
        ASSERT_TRUE(desktop.key("Tab"));
        ASSERT_TRUE(desktop.key("space"));
        ASSERT_TRUE(DesktopSession::waitUntil([&] { return !desktop.isViewable(atTheStart); }));
      }
      ASSERT_NO_FATAL_FAILURE(typeInANewHostfile("10.1.1.1 before.example\n"));
      ASSERT_TRUE(desktop.chooseFromMenu("alt+f", "i"));
      question = waitForAFocusedDialog();
      break;
  }
  ASSERT_NE(question, 0u) << "no question had the keyboard; the log:\n" << desktop.applicationLog();

  switch (c.close) {
    case Close::AltF4: ASSERT_TRUE(desktop.key("alt+F4")); break;
    case Close::Escape: ASSERT_NO_FATAL_FAILURE(answer(question, "Escape")); break;
    case Close::WindowManagersClose: desktop.closeThroughTheWindowManager(question); break;
  }
  // The user sees the question go and the window they were in take the keyboard back.
  EXPECT_TRUE(DesktopSession::waitUntil(
      [&] { return !desktop.isViewable(question) && desktop.hasInputFocus(desktop.mainWindow()); }))
      << "the close left the question open";
  // And types on; a user who took the close for an answer types on even when it was none.
  if (typed.empty()) {
    ASSERT_NO_FATAL_FAILURE(typeInANewHostfile(kTypedAfterTheClose));
  } else {
    ASSERT_TRUE(desktop.type(kTypedAfterTheClose, kKeyMilliseconds));
    typed += kTypedAfterTheClose;
  }
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return madeHostfile() == typed; }));
  quitAndWait();
  EXPECT_EQ(madeHostfile(), typed);
  EXPECT_EQ(importedRows(), before) << "a Yes was taken";
  if (finishing) {
    EXPECT_TRUE(unfinishedRunLeft()) << "the cut import is no longer offered to be finished";
  } else {
    EXPECT_TRUE(settings().get("askedToImportV1").boolValue()) << "the question is put at the next start again";
    EXPECT_FALSE(unfinishedRunLeft());
  }
}

std::vector<QuestionClose> questionCloses() {
  std::vector<QuestionClose> rows;
  for (const Asked asked : {Asked::ImportAtTheFirstStart, Asked::ImportFromTheMenu, Asked::FinishAtTheStart,
                            Asked::FinishAtTheStartByItself, Asked::FinishFromTheMenu}) {
    for (const WindowManager manager : {WindowManager::Openbox, WindowManager::Metacity, WindowManager::Xfwm4}) {
      rows.push_back({asked, Close::AltF4, manager});
      rows.push_back({asked, Close::WindowManagersClose, manager});
    }
    // Escape is the application's own: one window manager is enough.
    rows.push_back({asked, Close::Escape, WindowManager::Openbox});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopQuestionClose, ::testing::ValuesIn(questionCloses()),
                         [](const ::testing::TestParamInfo<QuestionClose>& info) { return nameOf(info.param); });

}  // namespace
