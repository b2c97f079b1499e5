// The editor's place while the list changes beside the user: rows listed above or below the shown
// hostfile, its row moved by a sort, another hostfile deleted or renamed, another one's refresh
// landing, each crossed with where the user is in the text (typing at its end, in its middle, a
// selection held, the view scrolled); and the preview's text re-read under the user as the hosts
// file changes on disk, crossed with the same places. The changes are made in this process, on
// the roads the application's own jobs take (the importer, the refresher, the list's model, a
// save block, the hosts file's watch); the user clicks a row and the text, goes to their place
// and types, before the change and after each piece of it that lands. The store is read as
// another program reads it: it holds the text as typed, in the places typed. The preview keeps
// the cursor, the selection and the scroll, and Ctrl+C copies what the user selected.
//
// The table runs on two roads of the user's hand. On the offscreen platform, QTest hands each
// click and key to the window's QWindow, where Qt's platform plugin hands those of a window
// system. Through the X server, each cell in a child process of its own, whose application is on
// an Xvfb display with openbox: the clicks and keys go from xdotool through the server (XTest) to
// wherever the window manager put the focus, as a mouse's and a keyboard's do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "tests/app/ChildProgram.h"
#include "tests/app/DesktopSession.h"
#include "tests/support/BodyServer.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

// The shown hostfile's text: enough lines that the view scrolls.
constexpr int kShownLines = 120;
// First-version files an import lists: a few of its saves, so that rows land in several turns.
constexpr int kImportedFiles = 3 * static_cast<int>(app::FirstVersionImporter::kImportedPerSave) + 10;
// How long an import or a refresh may take to land on a busy machine, or a click or key to arrive.
constexpr double kLandingSeconds = 60;
// How long one cell's child may run on a busy machine: its application, the change, the keys.
constexpr double kCellSeconds = 240;
// Set in a child process of this test: its cell runs on the X display it was given.
constexpr const char* kOnXVariable = "QM_TEST_EDITOR_PLACE_ON_X";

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

const auto kChanges = ::testing::Values(Change::RowsListedAbove, Change::RowsListedBelow, Change::ShownRowMovedBySort,
                                        Change::AnotherDeleted, Change::AnotherRenamed, Change::AnotherRefreshed);
const auto kPlaces = ::testing::Values(Place::AtTheEnd, Place::InTheMiddle, Place::SelectionHeld, Place::Scrolled);

std::string cellName(const ::testing::TestParamInfo<std::tuple<Change, Place>>& info) {
  return std::string(nameOf(std::get<0>(info.param))) + "_" + nameOf(std::get<1>(info.param));
}
std::string placeName(const ::testing::TestParamInfo<Place>& info) { return nameOf(info.param); }

// A key as the user presses it, in Qt's words and in xdotool's.
struct Key {
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  const char* x;
};
const Key kDocumentStart{Qt::Key_Home, Qt::ControlModifier, "ctrl+Home"};
const Key kDocumentEnd{Qt::Key_End, Qt::ControlModifier, "ctrl+End"};
const Key kDown{Qt::Key_Down, Qt::NoModifier, "Down"};
const Key kRight{Qt::Key_Right, Qt::NoModifier, "Right"};
const Key kSelectDown{Qt::Key_Down, Qt::ShiftModifier, "shift+Down"};
const Key kCopy{Qt::Key_C, Qt::ControlModifier, "ctrl+c"};

// The user's hand on one road of clicks and keys. Each act returns once what it sent has reached
// the window, seen by `arrived`; false, with the test failed, when it does not.
class Hand {
 public:
  virtual ~Hand() = default;
  // Presses `key` `times` times.
  virtual bool press(const Key& key, int times, const std::function<bool()>& arrived) = 0;
  // Types `text`, a key for each character.
  virtual bool type(const std::string& text, const std::function<bool()>& arrived) = 0;
  // Clicks the first button at `point` of `widget`.
  virtual bool click(QWidget* widget, QPoint point, const std::function<bool()>& arrived) = 0;

 protected:
  static bool waitFor(const std::function<bool()>& arrived, const std::string& what) {
    if (pumpUntil(arrived, kLandingSeconds)) return true;
    ADD_FAILURE() << what << " did not reach the window";
    return false;
  }
};

// Clicks and keys handed by QTest to the window, on the offscreen platform.
class QtHand : public Hand {
 public:
  explicit QtHand(QWidget* window) : window_(window) {}
  bool press(const Key& key, int times, const std::function<bool()>& arrived) override {
    for (int i = 0; i < times; ++i) QTest::keyClick(window_->windowHandle(), key.key, key.modifiers);
    return waitFor(arrived, key.x);
  }
  bool type(const std::string& text, const std::function<bool()>& arrived) override {
    for (const char c : text) QTest::keyClick(window_->windowHandle(), c);
    return waitFor(arrived, "\"" + text + "\"");
  }
  bool click(QWidget* widget, QPoint point, const std::function<bool()>& arrived) override {
    QTest::mouseClick(widget, Qt::LeftButton, {}, point);
    return waitFor(arrived, "a click");
  }

 private:
  QWidget* window_;
};

// Clicks and keys sent through the X server by xdotool, to where the pointer is and the window
// manager put the focus; the application's loop runs while xdotool does.
class XHand : public Hand {
 public:
  // How long one xdotool run may take on a busy machine.
  static constexpr double kToolSeconds = 30;
  // Between two keys, as a quick hand types.
  static constexpr int kKeyDelayMilliseconds = 5;

  bool press(const Key& key, int times, const std::function<bool()>& arrived) override {
    std::vector<std::string> arguments = {"key", "--delay", std::to_string(kKeyDelayMilliseconds)};
    for (int i = 0; i < times; ++i) arguments.push_back(key.x);
    return xdotool(arguments) && waitFor(arrived, key.x);
  }
  bool type(const std::string& text, const std::function<bool()>& arrived) override {
    return xdotool({"type", "--delay", std::to_string(kKeyDelayMilliseconds), text}) &&
           waitFor(arrived, "\"" + text + "\"");
  }
  bool click(QWidget* widget, QPoint point, const std::function<bool()>& arrived) override {
    QWidget* window = widget->window();
    const QPoint at = widget->mapTo(window, point);
    return xdotool({"mousemove", "--window", std::to_string(window->winId()), std::to_string(at.x()),
                    std::to_string(at.y()), "click", "1"}) &&
           waitFor(arrived, "a click");
  }

 private:
  static bool xdotool(std::vector<std::string> arguments) {
    const std::string tool = test::findInPath("xdotool");
    if (tool.empty()) {
      ADD_FAILURE() << "xdotool is not installed (scripts/setup installs it)";
      return false;
    }
    arguments.insert(arguments.begin(), tool);
    test::ChildProgram run(arguments, {});
    pumpUntil([&] { return !run.running(); }, kToolSeconds);
    const auto status = run.waitFor(0);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    ADD_FAILURE() << "xdotool " << arguments[1] << " ended: " << test::describeStatus(status);
    return false;
  }
};

class EditorPlace : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
    window().window()->show();
    if (!hand_) hand_ = std::make_unique<QtHand>(window().window());
  }

  app::QMTextView& editor() { return *window().codeView(); }
  Hand& hand() { return *hand_; }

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

  // The user shows the hostfile of row `row` and clicks into its text, the window active.
  void clickRowThenText(const coredata::ManagedObjectPtr& record) {
    QWidget* main = window().window();
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));
    app::QMTableView* table = window().tableView();
    const QPoint row = table->visualRect(list().index(list().rowOf(record))).center();
    ASSERT_TRUE(hand().click(table->viewport(), row, [&] { return window().selectedHostGroup() == record; }));
    ASSERT_TRUE(hand().click(editor().viewport(), QPoint(20, 10), [&] { return editor().hasFocus(); }));
  }

  // Goes to `place` in the text shown, by keys; the text's end for AtTheEnd.
  void goTo(Place place) {
    const std::string& text = editor().text();
    const auto at = [&](std::size_t position) { return [this, position] { return editor().cursorPosition() == position; }; };
    switch (place) {
      case Place::AtTheEnd:
        ASSERT_TRUE(hand().press(kDocumentEnd, 1, at(text.size())));
        break;
      case Place::InTheMiddle:  // "10.0.0.6|" in the typed table, "# the sy|" in the preview's
        ASSERT_TRUE(hand().press(kDocumentStart, 1, at(0)));
        ASSERT_TRUE(hand().press(kDown, 5, at(lineStart(text, 5))));
        ASSERT_TRUE(hand().press(kRight, 8, at(lineStart(text, 5) + 8)));
        break;
      case Place::SelectionHeld: {  // from the third character of a line to that of two lines below
        ASSERT_TRUE(hand().press(kDocumentStart, 1, at(0)));
        ASSERT_TRUE(hand().press(kDown, 3, at(lineStart(text, 3))));
        ASSERT_TRUE(hand().press(kRight, 2, at(lineStart(text, 3) + 2)));
        const std::pair<std::size_t, std::size_t> selected{lineStart(text, 3) + 2, lineStart(text, 5) + 2};
        ASSERT_TRUE(hand().press(kSelectDown, 2, [&] { return editor().selection() == selected; }));
        break;
      }
      case Place::Scrolled:
        ASSERT_TRUE(hand().press(kDocumentStart, 1, at(0)));
        ASSERT_TRUE(hand().press(kDown, 90, at(lineStart(text, 90))));
        ASSERT_GT(editor().verticalScrollBar()->value(), 0);
        break;
    }
  }

  // Types `text` at the cursor: each character an edit of the editor's.
  void typeHere(const std::string& text) {
    const std::uint64_t before = editor().editCount();
    ASSERT_TRUE(hand().type(text, [&] { return editor().editCount() == before + text.size(); }));
  }

  void typeWhileTheListChanges(Change change, Place place);
  void keepThePlaceInThePreview(Place place);

  std::unique_ptr<Hand> hand_;
};

void EditorPlace::typeWhileTheListChanges(Change change, Place place) {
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
  ASSERT_NO_FATAL_FAILURE(clickRowThenText(mid));

  // The user goes to their place in the text, and types there, or holds a selection.
  std::string expected = shownText();
  ASSERT_EQ(editor().text(), expected);
  ASSERT_NO_FATAL_FAILURE(goTo(place));
  std::size_t at = editor().cursorPosition();
  const auto selectionBefore = editor().selection();
  const std::string selectedBefore = editor().selectedText().toStdString();
  const int scrolledBefore = editor().verticalScrollBar()->value();
  if (place != Place::SelectionHeld) {
    ASSERT_NO_FATAL_FAILURE(typeHere("ab"));
    expected.insert(at, "ab");
    at += 2;
  }

  // The change, and a key typed after each piece of it that lands.
  std::string typedMeanwhile;
  const auto typeOne = [&] {
    if (place == Place::SelectionHeld) return;  // the selection is looked at once the change is done
    const std::string one(1, static_cast<char>('c' + typedMeanwhile.size() % 20));
    typeHere(one);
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
      // Rows were listed in more than one turn, a key typed after each.
      if (place != Place::SelectionHeld) {
        EXPECT_GE(typedMeanwhile.size(), 2u);
      }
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
  ASSERT_FALSE(HasFatalFailure());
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
    ASSERT_NO_FATAL_FAILURE(typeHere("zz"));
    typedMeanwhile = "zz";
  } else {
    ASSERT_NO_FATAL_FAILURE(typeHere("!"));
    typedMeanwhile += "!";
  }
  expected.insert(at, typedMeanwhile);

  ASSERT_NO_FATAL_FAILURE(handOverAndSave());
  const std::string title = change == Change::ShownRowMovedBySort ? "Zz Mid" : "Mid";
  EXPECT_TRUE(sameText(stored(title), expected));
  EXPECT_EQ(window().selectedHostGroup(), mid);
}

// The preview is re-read when the hosts file changes on disk: the cursor and the selection keep
// their lines and columns, the view its scroll, and Ctrl+C copies what the user selected.
void EditorPlace::keepThePlaceInThePreview(Place place) {
  std::string hosts = "127.0.0.1 localhost\n";
  for (int line = 1; line <= kShownLines; ++line) hosts += "# the system's own line " + std::to_string(line) + "\n";
  const std::string path = foundation::SystemPaths::hostsFilePath();
  ASSERT_TRUE(test::writeFile(path, hosts));
  const auto preview = list().hostGroupAt(0);
  ASSERT_TRUE(preview && app::HostGroupFields::isEtcHostsPreview(*preview));
  ASSERT_NO_FATAL_FAILURE(clickRowThenText(preview));
  ASSERT_TRUE(pumpUntil([&] { return editor().text().find("line 120") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(goTo(place));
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
  EXPECT_TRUE(editor().hasFocus()) << "the keyboard left the preview";
  if (place == Place::SelectionHeld) {
    ASSERT_FALSE(selected.empty());
    QApplication::clipboard()->clear();
    EXPECT_TRUE(hand().press(kCopy, 1, [&] { return QApplication::clipboard()->text().toStdString() == selected; }))
        << "the clipboard holds \"" << QApplication::clipboard()->text().toStdString() << "\"";
  }
}

// --- on the offscreen platform ------------------------------------------------------------------

class EditorPlaceTest : public EditorPlace, public ::testing::WithParamInterface<std::tuple<Change, Place>> {};

TEST_P(EditorPlaceTest, WhatIsTypedLandsWhereItIsTypedWhateverTheListDoes) {
  typeWhileTheListChanges(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Crossed, EditorPlaceTest, ::testing::Combine(kChanges, kPlaces), cellName);

class PreviewPlaceTest : public EditorPlace, public ::testing::WithParamInterface<Place> {};

TEST_P(PreviewPlaceTest, TheUsersPlaceInThePreviewOutlastsAChangeOfTheHostsFile) { keepThePlaceInThePreview(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Places, PreviewPlaceTest, kPlaces, placeName);

// --- through the X server -----------------------------------------------------------------------

// Runs the test `name` of this executable (a cell of the children below) in a child process whose
// application is on a desktop of its own (Xvfb and openbox); passes when the child passed it.
void runOnADesktop(const std::string& name) {
  test::DesktopSession desktop;
  std::string why;
  ASSERT_TRUE(desktop.startDesktop(&why)) << why;
  const std::string output = desktop.file("child.log");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  test::ChildProgram child({"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$QM_TEST_CHILD_LOG\" 2>&1", self,
                            "--gtest_also_run_disabled_tests", "--gtest_filter=" + name},
                           {{"DISPLAY", desktop.displayName()},
                            {"QT_QPA_PLATFORM", std::string("xcb")},
                            {kOnXVariable, std::string("1")},
                            {"QM_TEST_CHILD_LOG", output},
                            // No session bus and no accessibility bus: nothing may start one that outlives the test.
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + desktop.file("no-bus")},
                            {"NO_AT_BRIDGE", std::string("1")}});
  ASSERT_TRUE(child.started());
  const auto status = child.waitFor(kCellSeconds);
  const std::string log = test::readFile(output);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the child ended: " << test::describeStatus(status) << "; its output:\n"
      << log;
  // A filter that matched nothing would pass too.
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

// The full name of the test of `suite` and `test` whose parameter is named as the running test's.
std::string sameCellOf(const std::string& suite, const std::string& test) {
  const std::string running = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return "OnX/" + suite + ".DISABLED_" + test + running.substr(running.find('/'));
}

// In a child, the application on the X display it was given: the keys and clicks go through it.
// `runner` names the test that runs the child.
class EditorPlaceOnX : public EditorPlace {
 protected:
  void setUpOnX(const char* runner) {
    if (!std::getenv(kOnXVariable)) GTEST_SKIP() << "run by " << runner << ", in a process on an X display";
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    hand_ = std::make_unique<XHand>();
    EditorPlace::SetUp();
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
  }
};

class EditorPlaceOnXChild : public EditorPlaceOnX, public ::testing::WithParamInterface<std::tuple<Change, Place>> {
 protected:
  void SetUp() override { setUpOnX("EditorPlaceOnXTest"); }
};

TEST_P(EditorPlaceOnXChild, DISABLED_WhatIsTypedLandsWhereItIsTypedWhateverTheListDoes) {
  typeWhileTheListChanges(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(OnX, EditorPlaceOnXChild, ::testing::Combine(kChanges, kPlaces), cellName);

class PreviewPlaceOnXChild : public EditorPlaceOnX, public ::testing::WithParamInterface<Place> {
 protected:
  void SetUp() override { setUpOnX("PreviewPlaceOnXTest"); }
};

TEST_P(PreviewPlaceOnXChild, DISABLED_TheUsersPlaceInThePreviewOutlastsAChangeOfTheHostsFile) {
  keepThePlaceInThePreview(GetParam());
}

INSTANTIATE_TEST_SUITE_P(OnX, PreviewPlaceOnXChild, kPlaces, placeName);

class EditorPlaceOnXTest : public ::testing::TestWithParam<std::tuple<Change, Place>> {};

TEST_P(EditorPlaceOnXTest, WhatIsTypedLandsWhereItIsTypedWhateverTheListDoes) {
  runOnADesktop(sameCellOf("EditorPlaceOnXChild", "WhatIsTypedLandsWhereItIsTypedWhateverTheListDoes"));
}

INSTANTIATE_TEST_SUITE_P(Crossed, EditorPlaceOnXTest, ::testing::Combine(kChanges, kPlaces), cellName);

class PreviewPlaceOnXTest : public ::testing::TestWithParam<Place> {};

TEST_P(PreviewPlaceOnXTest, TheUsersPlaceInThePreviewOutlastsAChangeOfTheHostsFile) {
  runOnADesktop(sameCellOf("PreviewPlaceOnXChild", "TheUsersPlaceInThePreviewOutlastsAChangeOfTheHostsFile"));
}

INSTANTIATE_TEST_SUITE_P(Places, PreviewPlaceOnXTest, kPlaces, placeName);

}  // namespace
