// The editor's place while the list changes beside the user: rows listed above or below the shown
// hostfile, its row moved by a sort, another hostfile deleted or renamed, another one's refresh
// landing, each crossed with where the user is in the text (typing at its end, in its middle, a
// selection held, the view scrolled). The keys go to the window as the window system delivers
// them, before the change and after it, and the store is read as another program reads it: it
// holds the text as typed, in the places typed. The preview's text, re-read under the user when
// the hosts file changes, keeps their cursor and their selection, which Ctrl+C then copies.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/FirstVersionImporter.h"
#include "app/RemoteRefresher.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/HostGroup.h"
#include "platform/coredata/SQLiteConnection.h"
#include "tests/app/AppFixture.h"
#include "tests/support/BodyServer.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

// The shown hostfile's text: enough lines that the view scrolls.
constexpr int kShownLines = 120;
// First-version files an import lists: a few of its saves, so that rows land in several turns.
constexpr int kImportedFiles = 3 * static_cast<int>(app::FirstVersionImporter::kImportedPerSave) + 10;
// How long an import or a refresh may take to land on a busy machine.
constexpr double kLandingSeconds = 60;

std::string shownText() {
  std::string text;
  for (int line = 1; line <= kShownLines; ++line)
    text += "10.0." + std::to_string(line / 250) + "." + std::to_string(line % 250) + " host" + std::to_string(line) +
            ".example\n";
  return text;
}

// Where line `line` (from 0) of `text` starts.
std::size_t lineStart(const std::string& text, int line) {
  std::size_t at = 0;
  for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
  return at;
}

// Whether `stored` is `expected`; else where they part, with a few bytes around it.
::testing::AssertionResult sameText(const std::optional<std::string>& stored, const std::string& expected) {
  if (!stored) return ::testing::AssertionFailure() << "the store holds no such hostfile";
  if (*stored == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < stored->size() && at < expected.size() && (*stored)[at] == expected[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << "they part at byte " << at << ": the store holds \""
                                       << stored->substr(from, 100) << "\"; typed was \"" << expected.substr(from, 100)
                                       << "\"";
}

// What changes in the list while the user types.
enum class Change { RowsListedAbove, RowsListedBelow, ShownRowMovedBySort, AnotherDeleted, AnotherRenamed, AnotherRefreshed };
// Where the user is in the text.
enum class Place { AtTheEnd, InTheMiddle, SelectionHeld, Scrolled };

const char* nameOf(Change change) {
  switch (change) {
    case Change::RowsListedAbove: return "RowsListedAbove";
    case Change::RowsListedBelow: return "RowsListedBelow";
    case Change::ShownRowMovedBySort: return "ShownRowMovedBySort";
    case Change::AnotherDeleted: return "AnotherDeleted";
    case Change::AnotherRenamed: return "AnotherRenamed";
    case Change::AnotherRefreshed: return "AnotherRefreshed";
  }
  return "?";
}
const char* nameOf(Place place) {
  switch (place) {
    case Place::AtTheEnd: return "AtTheEnd";
    case Place::InTheMiddle: return "InTheMiddle";
    case Place::SelectionHeld: return "SelectionHeld";
    case Place::Scrolled: return "Scrolled";
  }
  return "?";
}

class EditorPlace : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
  }

  app::QMTextView& editor() { return *window().codeView(); }
  QWindow* handle() { return window().window()->windowHandle(); }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int times = 1) {
    for (int i = 0; i < times; ++i) QTest::keyClick(handle(), key, modifiers);
  }

  static coredata::ManagedObjectPtr find(const std::string& title) {
    return DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title", foundation::Value(title),
                                                     DSManagedObjectContext::DS_defaultContext());
  }

  // The hostfile's contents as the store file holds them, read as another program reads it.
  std::optional<std::string> stored(const std::string& title) {
    std::string store;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir_.path()))
      if (entry.path().filename() == app::AppDelegate::kStoreName) store = entry.path().string();
    foundation::Error error;
    auto connection = coredata::SQLiteConnection::open(store, true, &error);
    auto statement =
        connection ? connection->prepare("SELECT contents FROM \"E_HostGroup\" WHERE title = ?", &error) : nullptr;
    if (!statement) return std::nullopt;
    statement->bind(1, foundation::Value(title));
    bool failed = false;
    if (!statement->step(&error, &failed) || statement->isNull(0)) return std::nullopt;
    return statement->textColumn(0);
  }

  // Everything typed handed to the record, and the save after it done.
  void handOverAndSave() {
    window().commitPendingEdits();
    const app::DefaultContextSaver* saver = delegate_->contextSaver();
    ASSERT_TRUE(pumpUntil([&] { return !saver->isSavePending(); }, kLandingSeconds));
  }

  // First-version files for an import, each a one-line hostfile.
  static void writeFirstVersionFiles(const std::string& prefix) {
    const std::string folder = ApplicationExtras::v1HostsPath();
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kImportedFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s %05d", prefix.c_str(), i);
      ASSERT_TRUE(test::writeFile(folder + "/" + name, "10.9.0.1 imported" + std::to_string(i) + ".example\n"));
    }
  }
};

class EditorPlaceTest : public EditorPlace, public ::testing::WithParamInterface<std::tuple<Change, Place>> {};

TEST_P(EditorPlaceTest, WhatIsTypedLandsWhereItIsTypedWhateverTheListDoes) {
  // Not a structured binding: the lambdas below take `place`, which clang 14 cannot capture so.
  const Change change = std::get<0>(GetParam());
  const Place place = std::get<1>(GetParam());
  test::BodyServer server(test::BodyServer::Kind::Sized, 200);
  // "Mid" is typed in; "Before" sorts above it, "Later" below, and the remote "Remote" above.
  DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
    HostGroup::insertLocalHostfile(local, "Mid", shownText());
    HostGroup::insertLocalHostfile(local, "Before", "10.1.0.1 before.example\n");
    HostGroup::insertLocalHostfile(local, "Later", "10.1.0.2 later.example\n");
    auto remote = HostGroup::insertRemoteHostfile(local);
    remote->setValueForKey(foundation::Value("Remote"), "title");
    remote->setValueForKey(foundation::Value(server.url()), "remoteURL");
  });
  list().refresh();
  if (change == Change::RowsListedAbove || change == Change::RowsListedBelow) {
    ASSERT_NO_FATAL_FAILURE(writeFirstVersionFiles(change == Change::RowsListedAbove ? "Imported" : "Zimported"));
  }
  const auto mid = find("Mid");
  ASSERT_TRUE(mid);
  window().selectHostGroup(mid);
  ASSERT_NO_FATAL_FAILURE(focusEditor());

  // The user goes to their place in the text, and types there, or holds a selection.
  std::string expected = shownText();
  std::size_t at = expected.size();
  switch (place) {
    case Place::AtTheEnd: break;
    case Place::InTheMiddle:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 5);
      key(Qt::Key_Right, Qt::NoModifier, 8);  // "10.0.0.6|"
      at = lineStart(expected, 5) + 8;
      break;
    case Place::SelectionHeld:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 3);
      key(Qt::Key_Down, Qt::ShiftModifier, 2);
      break;
    case Place::Scrolled:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 90);
      at = lineStart(expected, 90);
      break;
  }
  const auto selectionBefore = editor().selection();
  const std::string selectedBefore = editor().selectedText().toStdString();
  const int scrolledBefore = editor().verticalScrollBar()->value();
  if (place == Place::Scrolled) {
    ASSERT_GT(scrolledBefore, 0);
  }
  if (place != Place::SelectionHeld) {
    typeKeys(window().window(), "ab");
    expected.insert(at, "ab");
    at += 2;
  }

  // The change, and a key typed after each piece of it that lands.
  std::string typedMeanwhile;
  const auto typeOne = [&] {
    if (place == Place::SelectionHeld) return;  // the selection is looked at once the change is done
    const std::string one(1, static_cast<char>('c' + typedMeanwhile.size() % 20));
    typeKeys(window().window(), one);
    typedMeanwhile += one;
  };
  const int rowsBefore = list().rowCount();
  switch (change) {
    case Change::RowsListedAbove:
    case Change::RowsListedBelow: {
      window().importer().importV1HostFiles();
      int listed = rowsBefore;
      ASSERT_TRUE(pumpUntil(
          [&] {
            if (list().rowCount() != listed) {
              listed = list().rowCount();
              typeOne();
            }
            return listed == rowsBefore + kImportedFiles && !window().importer().isImporting();
          },
          kLandingSeconds))
          << list().rowCount() - rowsBefore << " of " << kImportedFiles << " listed";
      break;
    }
    case Change::ShownRowMovedBySort: {
      // Renamed as its title editor renames it: it moves below "Later".
      const int from = list().rowOf(mid);
      ASSERT_TRUE(list().setData(list().index(from), QString("Zz Mid"), Qt::EditRole));
      ASSERT_TRUE(pumpUntil([&] { return list().rowOf(mid) != from; }));
      typeOne();
      break;
    }
    case Change::AnotherDeleted: {
      // Deleted through a save of its own, which the window's records take in.
      DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
        local->deleteObject(DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title",
                                                                     foundation::Value("Before"), local));
      });
      ASSERT_TRUE(pumpUntil([&] { return list().rowCount() == rowsBefore - 1; }));
      typeOne();
      break;
    }
    case Change::AnotherRenamed: {
      // "Before" moves below "Mid", whose row goes up by one.
      const int midRow = list().rowOf(mid);
      ASSERT_TRUE(list().setData(list().index(list().rowOf(find("Before"))), QString("Zz Before"), Qt::EditRole));
      ASSERT_TRUE(pumpUntil([&] { return list().rowOf(mid) == midRow - 1; }));
      typeOne();
      break;
    }
    case Change::AnotherRefreshed: {
      std::optional<int> updated;
      ASSERT_TRUE(delegate_->remoteRefresher().refreshOne(find("Remote"), [&](int count) { updated = count; }));
      ASSERT_TRUE(pumpUntil([&] { return updated.has_value(); }, kLandingSeconds));
      ASSERT_EQ(*updated, 1);
      typeOne();
      break;
    }
  }
  settle();
  EXPECT_TRUE(editor().hasFocus()) << "the keyboard left the editor";
  EXPECT_EQ(editor().verticalScrollBar()->value(), scrolledBefore) << "the view scrolled away";
  EXPECT_TRUE(editor().canUndo() || place == Place::SelectionHeld) << "the undo history was dropped";
  if (place == Place::SelectionHeld) {
    EXPECT_EQ(editor().selection(), selectionBefore);
    EXPECT_EQ(editor().selectedText().toStdString(), selectedBefore);
    // What is typed now takes the place of the selection.
    expected.replace(selectionBefore.first, selectionBefore.second - selectionBefore.first, "");
    at = selectionBefore.first;
    typeKeys(window().window(), "zz");
    typedMeanwhile = "zz";
  } else {
    typeKeys(window().window(), "!");
    typedMeanwhile += "!";
  }
  expected.insert(at, typedMeanwhile);

  ASSERT_NO_FATAL_FAILURE(handOverAndSave());
  const std::string title = change == Change::ShownRowMovedBySort ? "Zz Mid" : "Mid";
  EXPECT_TRUE(sameText(stored(title), expected));
  EXPECT_EQ(window().selectedHostGroup(), mid);
}

INSTANTIATE_TEST_SUITE_P(
    Crossed, EditorPlaceTest,
    ::testing::Combine(::testing::Values(Change::RowsListedAbove, Change::RowsListedBelow, Change::ShownRowMovedBySort,
                                         Change::AnotherDeleted, Change::AnotherRenamed, Change::AnotherRefreshed),
                       ::testing::Values(Place::AtTheEnd, Place::InTheMiddle, Place::SelectionHeld, Place::Scrolled)),
    [](const ::testing::TestParamInfo<std::tuple<Change, Place>>& info) {
      return std::string(nameOf(std::get<0>(info.param))) + "_" + nameOf(std::get<1>(info.param));
    });

// The preview is re-read when the hosts file changes on disk: the cursor and the selection keep
// their lines and columns, the view its scroll, and Ctrl+C copies what the user selected.
class PreviewPlaceTest : public EditorPlace, public ::testing::WithParamInterface<Place> {};

TEST_P(PreviewPlaceTest, TheUsersPlaceInThePreviewOutlastsAChangeOfTheHostsFile) {
  const Place place = GetParam();
  std::string hosts = "127.0.0.1 localhost\n";
  for (int line = 1; line <= kShownLines; ++line) hosts += "# the system's own line " + std::to_string(line) + "\n";
  const std::string path = foundation::SystemPaths::hostsFilePath();
  ASSERT_TRUE(test::writeFile(path, hosts));
  window().selectHostGroup(list().hostGroupAt(0));
  ASSERT_NO_FATAL_FAILURE(focusEditor());
  ASSERT_TRUE(pumpUntil([&] { return editor().text().find("line 120") != std::string::npos; }));
  switch (place) {
    case Place::AtTheEnd: key(Qt::Key_End, Qt::ControlModifier); break;
    case Place::InTheMiddle:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 7);
      key(Qt::Key_Right, Qt::NoModifier, 6);
      break;
    case Place::SelectionHeld:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 2);
      key(Qt::Key_Right, Qt::NoModifier, 2);
      key(Qt::Key_Down, Qt::ShiftModifier, 3);
      break;
    case Place::Scrolled:
      key(Qt::Key_Home, Qt::ControlModifier);
      key(Qt::Key_Down, Qt::NoModifier, 90);
      break;
  }
  // The cursor and each end of the selection, as a line and a column.
  const auto where = [&] {
    const auto lineAndColumn = [&](std::size_t position) {
      const std::size_t line = editor().lines().lineOf(position);
      return std::pair(line, position - editor().lines().lineStart(line));
    };
    const auto [first, second] = editor().selection();
    return std::vector{lineAndColumn(editor().cursorPosition()), lineAndColumn(first), lineAndColumn(second)};
  };
  const auto before = where();
  const std::string selected = editor().selectedText().toStdString();
  const int scrolled = editor().verticalScrollBar()->value();

  // Another program adds a line at the file's end; the preview shows it.
  ASSERT_TRUE(test::writeFile(path, hosts + "10.7.7.7 added.example\n"));
  ASSERT_TRUE(pumpUntil([&] { return editor().text().find("added.example") != std::string::npos; }, kLandingSeconds));

  EXPECT_EQ(where(), before);
  EXPECT_EQ(editor().selectedText().toStdString(), selected);
  EXPECT_EQ(editor().verticalScrollBar()->value(), scrolled);
  if (place == Place::SelectionHeld) {
    ASSERT_FALSE(selected.empty());
    QApplication::clipboard()->clear();
    key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), selected);
  }
}

INSTANTIATE_TEST_SUITE_P(Places, PreviewPlaceTest,
                         ::testing::Values(Place::AtTheEnd, Place::InTheMiddle, Place::SelectionHeld, Place::Scrolled),
                         [](const ::testing::TestParamInfo<Place>& info) { return std::string(nameOf(info.param)); });

}  // namespace
