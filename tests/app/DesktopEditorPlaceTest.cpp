// Typing in a hostfile while an import of the first version's files lands, as a user does on a
// desktop: the real application on an X server of its own with a window manager, keys sent
// through the server. The imported files are named to sort above the hostfile typed in, so each
// of the import's saves lists rows above it. The user types a word at a time for as long as the
// import runs, at the end of the text or in its middle; the store then holds the text exactly as
// typed, and every file once. A control types the same with no import.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/DesktopApplication.h"
#include "tests/app/DesktopSession.h"

namespace {

using test::DesktopSession;

// How many first-version files the import lists: the 20,000, or QM_TEST_IMPORT_FILES.
constexpr int kDefaultFiles = 20000;

int fileCount() {
  const char* given = std::getenv("QM_TEST_IMPORT_FILES");
  const int count = given ? std::atoi(given) : 0;
  return count > 0 ? count : kDefaultFiles;
}

// The line the hostfile holds before the import, and the user's words after it.
const std::string kFirstLine = "10.1.1.1 a.example";
// Where the words go in the middle case: after the address.
constexpr int kMiddle = 8;
// Words typed after the import ended, so that the last of its rows has landed under the keys too.
constexpr int kWordsAfterTheImport = 3;

enum class Case { AtTheEnd, InTheMiddle, NoImportControl };
void PrintTo(Case c, std::ostream* out) { *out << static_cast<int>(c); }

class DesktopEditorPlaceTest : public ::testing::TestWithParam<Case>, public test::DesktopApplication {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desktop.startDesktop(&why)) << why;
  }

  // The first-version files.
  void writeFirstVersionFiles() { ASSERT_TRUE(desktop.writeFirstVersionFiles(files)); }

  // Imported rows in the store, and distinct titles among them.
  std::pair<long, long> imported() const {
    std::pair<long, long> counts{-1, -1};
    desktop.readStore(
        "SELECT count(*), count(DISTINCT title) FROM \"E_HostGroup\" WHERE title LIKE 'Imported %'",
        [&](sqlite3_stmt* row) { counts = {sqlite3_column_int(row, 0), sqlite3_column_int(row, 1)}; });
    return counts;
  }

  const int files = fileCount();
};

TEST_P(DesktopEditorPlaceTest, TheStoreHoldsTheTextAsTypedWhileAnImportListsRowsAboveIt) {
  const Case c = GetParam();
  const bool importing = c != Case::NoImportControl;
  ASSERT_TRUE(desktop.writeAnsweredImportSettings());
  if (importing) {
    ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles());
  }
  ASSERT_NO_FATAL_FAILURE(launch());

  // A new hostfile with its first line, stored.
  ASSERT_TRUE(desktop.key("ctrl+n"));
  ASSERT_TRUE(desktop.type(kFirstLine, kQuickKeyMilliseconds));
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = stored();
    return rows.size() == 1 && rows.front().contents == kFirstLine;
  })) << describe(stored());
  std::string expected = kFirstLine;
  std::size_t at = expected.size();
  if (c == Case::InTheMiddle) {
    ASSERT_TRUE(desktop.key("Home"));
    for (int i = 0; i < kMiddle; ++i) ASSERT_TRUE(desktop.key("Right"));
    at = kMiddle;
  }

  if (importing) {
    ASSERT_TRUE(desktop.chooseFromMenu("alt+f", "i"));
    xcb_window_t question = 0;
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return (question = desktop.dialogWithTheKeyboard()) != 0; }))
        << "no question to import; the log:\n"
        << desktop.applicationLog();
    ASSERT_TRUE(desktop.key("Return"));
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return desktop.activeWindow() == desktop.mainWindow(); }));
  }

  // A word at a time while the import runs, and a few after it.
  std::string typed;
  int afterTheImport = 0;
  long rowsWhileTyping = -1;
  for (int word = 0; afterTheImport < kWordsAfterTheImport; ++word) {
    const std::string next = " w" + std::to_string(word);
    ASSERT_TRUE(desktop.type(next, kQuickKeyMilliseconds));
    typed += next;
    const long rows = importing ? imported().first : files;
    if (word == 0) rowsWhileTyping = rows;
    if (rows >= files) ++afterTheImport;
    ASSERT_LT(word, 100000) << "the import did not end";
  }
  ASSERT_TRUE(desktop.type(" end", kQuickKeyMilliseconds));
  typed += " end";
  expected.insert(at, typed);
  if (importing) {
    // The import was under way as the typing began: rows were listed under the keys.
    EXPECT_LT(rowsWhileTyping, files);
  }
  RecordProperty("importedRowsAtTheFirstWord", std::to_string(rowsWhileTyping));

  quit();
  const auto rows = stored();
  std::string contents = "(the hostfile is not stored)";
  for (const auto& row : rows)
    if (row.title == "New Hosts") contents = row.contents;
  EXPECT_EQ(contents, expected);
  if (importing) {
    EXPECT_EQ(imported(), std::make_pair(static_cast<long>(files), static_cast<long>(files)));
  }
}

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopEditorPlaceTest,
                         ::testing::Values(Case::AtTheEnd, Case::InTheMiddle, Case::NoImportControl),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           switch (info.param) {
                             case Case::AtTheEnd: return std::string("AtTheEnd");
                             case Case::InTheMiddle: return std::string("InTheMiddle");
                             case Case::NoImportControl: break;
                           }
                           return std::string("NoImportControl");
                         });

}  // namespace
