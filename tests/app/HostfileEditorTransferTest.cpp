// Text moving in and out of the hostfile editor by the mouse: the primary selection and the
// middle click, drag and drop within the view and from other programs, and scrolling while the
// mouse is held past an edge. On the offscreen platform, with the real widget.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/QMTextView.h"
#include "app/QMTextViewPrimarySelection.h"
#include "tests/app/TextViewTestSupport.h"
#include "tests/app/WindowDragEvents.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

using test::pointAt;

class HostfileEditorTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApplication();
    QApplication::clipboard()->clear(QClipboard::Clipboard);
    view = std::make_unique<app::QMTextView>();
    view->resize(600, 400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->setFocus();
  }

  void mouse(QEvent::Type type, const QPoint& point, Qt::MouseButton button, Qt::MouseButtons held,
             Qt::KeyboardModifiers modifiers = {}) {
    QMouseEvent event(type, point, view->viewport()->mapToGlobal(point), button, held, modifiers);
    QApplication::sendEvent(view->viewport(), &event);
  }
  void press(const QPoint& point, Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers modifiers = {}) {
    mouse(QEvent::MouseButtonPress, point, button, button, modifiers);
  }
  void moveHeld(const QPoint& point) { mouse(QEvent::MouseMove, point, Qt::NoButton, Qt::LeftButton); }
  void release(const QPoint& point, Qt::MouseButton button = Qt::LeftButton) {
    mouse(QEvent::MouseButtonRelease, point, button, Qt::NoButton);
  }
  // Presses at `grab` and moves the mouse far enough to start a drag, which the drag loop runs.
  void startDragAt(const QPoint& grab) {
    press(grab);
    moveHeld(grab + QPoint(0, QApplication::startDragDistance() + 4));
    release(grab);
  }
  // The point of byte `position`.
  QPoint pointOf(std::size_t position) {
    const std::size_t line = view->lines().lineOf(position);
    return pointAt(*view, line, position - view->lines().lineStart(line));
  }
  // Drags with the mouse from `from` to `to`: press, move, release.
  void sweep(const QPoint& from, const QPoint& to) {
    press(from);
    moveHeld(to);
    release(to);
  }

  void select(std::size_t from, std::size_t to) {
    view->setCursorPosition(from);
    view->setCursorPosition(to, true);
  }

  // Selecting with the mouse (a sweep, a double click) and with the keys offers the text in `mode`,
  // a click that only places the cursor keeps what was offered, and a middle click pastes it at
  // the click as one edit.
  void selectAndPasteWithTheMiddleButton(QClipboard::Mode mode) {
    app::QMTextView& editor = *view;
    QClipboard* clipboard = QApplication::clipboard();
    editor.showText("127.0.0.1 localhost\n10.0.0.2 ads.example.com\n", true);
    sweep(pointAt(editor, 0, 0), pointAt(editor, 0, 9));
    EXPECT_EQ(clipboard->text(mode).toStdString(), "127.0.0.1");
    QTest::mouseDClick(editor.viewport(), Qt::LeftButton, {}, pointAt(editor, 1, 12));
    EXPECT_EQ(clipboard->text(mode).toStdString(), "ads.example.com");
    sweep(pointAt(editor, 1, 0), pointAt(editor, 1, 0));
    QTest::keyClick(&editor, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_EQ(clipboard->text(mode).toStdString(), "10.0.0.2 ads.example.com");
    QTest::keyClick(&editor, Qt::Key_Home);
    EXPECT_EQ(clipboard->text(mode).toStdString(), "10.0.0.2 ads.example.com") << "a collapsed selection keeps it";

    const std::uint64_t edits = editor.editCount();
    press(pointAt(editor, 0, 19), Qt::MiddleButton);
    release(pointAt(editor, 0, 19), Qt::MiddleButton);
    EXPECT_EQ(editor.text(), "127.0.0.1 localhost10.0.0.2 ads.example.com\n10.0.0.2 ads.example.com\n");
    EXPECT_EQ(editor.editCount(), edits + 1);
    QTest::keyClick(&editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor.text(), "127.0.0.1 localhost\n10.0.0.2 ads.example.com\n");

    // Read-only: selecting still offers the text, but a middle click changes nothing.
    editor.showText("0.0.0.0 remote.example", false);
    sweep(pointAt(editor, 0, 8), pointAt(editor, 0, 14));
    EXPECT_EQ(clipboard->text(mode).toStdString(), "remote");
    press(pointAt(editor, 0, 0), Qt::MiddleButton);
    EXPECT_EQ(editor.text(), "0.0.0.0 remote.example");
  }

  // Puts the view into a window as the main window lays it out, and shows it there: a list beside
  // it, an address field above it and a status line below it.
  void showInAWindow() {
    frame = std::make_unique<QWidget>();
    auto* columns = new QHBoxLayout(frame.get());
    list = new QListWidget(frame.get());
    columns->addWidget(list);
    auto* editorSide = new QVBoxLayout;
    columns->addLayout(editorSide, 1);
    addressField = new QLineEdit(frame.get());
    editorSide->addWidget(addressField);
    editorSide->addWidget(view.get(), 1);
    statusLine = new QLabel(QStringLiteral("status line"), frame.get());
    editorSide->addWidget(statusLine);
    frame->resize(800, 400);
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    view->setFocus();
  }
  // A drag event over the window at `point` in the viewport's coordinates: whether the widget
  // under it took it.
  bool dragOverWindow(QEvent::Type type, const QPoint& point, const QMimeData* data,
                      Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction, Qt::DropAction* taken = nullptr) {
    const Qt::DropAction action = test::dragOverWindow(*view->viewport(), type, point, data, actions);
    if (taken) *taken = action;
    return action != Qt::IgnoreAction;
  }
  // The pointer leaves the window `below` pixels below the view and stays there.
  void leaveTheWindowBelow(int below) {
    QWidget* viewport = view->viewport();
    test::dragLeavesWindowFor(*viewport, QPoint(viewport->width() / 2, viewport->height() + below));
  }
  // The middle of the status line just below the view, and of the address field above it, in the
  // viewport's coordinates.
  QPoint overTheStatusLine() const { return view->viewport()->mapFrom(frame.get(), statusLine->geometry().center()); }
  QPoint overTheAddressField() const {
    return view->viewport()->mapFrom(frame.get(), addressField->geometry().center());
  }
  // The point of the list beside the view, as low as the status line.
  QPoint besideTheStatusLine() const {
    const QPoint inFrame(list->geometry().center().x(), statusLine->geometry().center().y());
    return view->viewport()->mapFrom(frame.get(), inFrame);
  }
  // Lines scrolled a second while the drag is held where it is, measured over `ms` milliseconds.
  double linesPerSecondHeld(int ms) {
    const int before = view->verticalScrollBar()->value();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(ms);
    const double lines = (view->verticalScrollBar()->value() - before) / test::lineSpacing(*view);
    return lines * 1000.0 / static_cast<double>(clock.elapsed());
  }
  // Counts the drag leaves the view is given.
  struct LeaveCounter : QObject {
    int leaves = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::DragLeave) ++leaves;
      return false;
    }
  };

  // The user's own drag, grabbed at `grab`: held below the view, over the status line and then well
  // below the window, until the view shows the end of its text, where the user comes back in and
  // lets go. The action the drop took.
  Qt::DropAction holdBelowToTheEnd(const QMimeData& data, Qt::DropActions actions, const QPoint& grab) {
    QScrollBar* vertical = view->verticalScrollBar();
    LeaveCounter counter;
    view->viewport()->installEventFilter(&counter);
    EXPECT_TRUE(dragOverWindow(QEvent::DragEnter, grab, &data, actions));
    EXPECT_FALSE(dragOverWindow(QEvent::DragMove, overTheStatusLine(), &data, actions)) << "the status line refuses it";
    EXPECT_EQ(counter.leaves, 1) << "the drag left the view";
    const int left = vertical->value();
    EXPECT_TRUE(QTest::qWaitFor([&] { return vertical->value() > left + 3 * vertical->singleStep(); }, kDeadlineMs))
        << "over the status line the view scrolls on";
    leaveTheWindowBelow(kWellBelow);
    EXPECT_TRUE(QTest::qWaitFor([&] { return vertical->value() == vertical->maximum(); }, kDeadlineMs))
        << "held well below the window, the view reaches the end; at " << vertical->value() << " of "
        << vertical->maximum();
    view->viewport()->removeEventFilter(&counter);
    const QPoint end = pointOf(view->text().size());
    Qt::DropAction taken = Qt::IgnoreAction;
    EXPECT_TRUE(dragOverWindow(QEvent::DragMove, end, &data, actions));
    dragOverWindow(QEvent::Drop, end, &data, actions, &taken);
    return taken;
  }
  // How far below the view the user holds a drag to go far, and how long a test waits for it.
  static constexpr int kWellBelow = 200;
  static constexpr int kDeadlineMs = 60000;

  // Made in SetUp: a widget needs the application first. The frame, when there is one, is
  // destroyed after the view it holds.
  std::unique_ptr<QWidget> frame;
  std::unique_ptr<app::QMTextView> view;
  QListWidget* list = nullptr;
  QLineEdit* addressField = nullptr;
  QLabel* statusLine = nullptr;
};

// --- Primary selection ---------------------------------------------------------------------------

TEST_F(HostfileEditorTransferTest, SelectingFillsThePlatformsSelectionAndAMiddleClickPastesIt) {
  if (!QApplication::clipboard()->supportsSelection()) {
    GTEST_SKIP() << "the " << QGuiApplication::platformName().toStdString()
                 << " platform has no primary selection; the next test runs the same steps on the clipboard";
  }
  selectAndPasteWithTheMiddleButton(QClipboard::Selection);
}

// The offscreen platform has no primary selection, so the view is pointed at the clipboard, which
// it has: the same gestures, the same QClipboard calls, another mode.
TEST_F(HostfileEditorTransferTest, SelectingAndTheMiddleClickWorkThroughTheModeTheViewIsGiven) {
  view->setPrimarySelectionMode(QClipboard::Clipboard);
  selectAndPasteWithTheMiddleButton(QClipboard::Clipboard);
}

// Selecting offers the text without making it: the clipboard is given an offer once, and a
// program that reads it gets the text selected then; once the selection is gone, edited or
// replaced, the text last selected.
TEST_F(HostfileEditorTransferTest, TheSelectionIsOfferedAndItsTextMadeOnlyWhenAProgramReadsIt) {
  view->setPrimarySelectionMode(QClipboard::Clipboard);
  QClipboard* clipboard = QApplication::clipboard();
  std::string shown;
  for (int i = 0; i < 200000; ++i) shown += "0.0.0.0 ads" + std::to_string(i) + ".example.com\n";
  view->showText(shown, true);
  QTest::keyClick(view.get(), Qt::Key_End, Qt::ControlModifier);
  QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_EQ(view->selection(), std::make_pair(std::size_t{0}, shown.size()));
  const QMimeData* offered = clipboard->mimeData(QClipboard::Clipboard);
  int claims = 0;
  QObject watching;
  QObject::connect(clipboard, &QClipboard::changed, &watching, [&] { ++claims; });
  const std::uint64_t copies = app::QMTextViewPrimarySelection::copiesMade();
  for (int i = 0; i < 3; ++i) QTest::keyClick(view.get(), Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(app::QMTextViewPrimarySelection::copiesMade(), copies) << "extending the selection copied it";
  EXPECT_EQ(claims, 0);
  EXPECT_EQ(clipboard->mimeData(QClipboard::Clipboard), offered);

  const std::string selected = shown.substr(view->lines().lineStart(3));
  EXPECT_EQ(clipboard->text(QClipboard::Clipboard).toStdString(), selected);
  EXPECT_EQ(app::QMTextViewPrimarySelection::copiesMade(), copies + 1) << "one copy, for the program that read it";

  // A click, an edit, another text, and the view gone: the text last selected stays offered.
  const std::pair<const char*, std::function<void()>> afterwards[] = {
      {"a move of the cursor", [&] { QTest::keyClick(view.get(), Qt::Key_Down); }},
      {"typing", [&] { QTest::keyClicks(view.get(), QStringLiteral("x")); }},
      {"another text", [&] { view->showText("10.0.0.1 other\n", true); }},
      {"the view gone", [&] { view.reset(); }},
  };
  for (const auto& [what, step] : afterwards) {
    step();
    EXPECT_EQ(clipboard->text(QClipboard::Clipboard).toStdString(), selected) << "after " << what;
  }
  EXPECT_EQ(claims, 0);
}

TEST_F(HostfileEditorTransferTest, WithoutAPrimarySelectionSelectingLeavesTheClipboardAlone) {
  if (QApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "this platform has a primary selection";
  QApplication::clipboard()->setText(QStringLiteral("copied before"));
  view->showText("127.0.0.1 localhost\n", true);
  sweep(pointAt(*view, 0, 0), pointAt(*view, 0, 9));
  QTest::keyClick(view.get(), Qt::Key_End, Qt::ShiftModifier);
  QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
  press(pointAt(*view, 0, 0), Qt::MiddleButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "copied before");
  EXPECT_EQ(view->text(), "127.0.0.1 localhost\n");
}

// --- Drag and drop -------------------------------------------------------------------------------

// Stands in for the platform's drag loop, which blocks until the user lets go: the user lets go
// over `target` at `point` with `modifiers` held, and the drag's result is the action the drop
// took. Without a target the drop lands in another program, which takes `elsewhere`.
struct LetGo {
  QWidget* target = nullptr;
  QPoint point;
  Qt::KeyboardModifiers modifiers;
  Qt::DropAction elsewhere = Qt::IgnoreAction;
  Qt::DropActions* offered = nullptr;

  Qt::DropAction operator()(std::unique_ptr<QMimeData> data, Qt::DropActions actions) const {
    if (offered) *offered = actions;
    if (!target) return elsewhere;
    QDragEnterEvent enter(point, actions, data.get(), Qt::LeftButton, modifiers);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return Qt::IgnoreAction;
    QDropEvent drop(point, actions, data.get(), Qt::LeftButton, modifiers);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
  }
};

TEST_F(HostfileEditorTransferTest, DraggingTheSelectionMovesItOrCopiesItWithCtrl) {
  struct Case {
    const char* what;
    std::string shown;
    std::size_t from, to;  // the selection dragged
    std::size_t line, column;  // where it is let go
    Qt::KeyboardModifiers modifiers;
    bool intoView;
    Qt::DropAction elsewhere;
    std::string expected;
    const char* selectedAfter;
  };
  const std::string two = "127.0.0.1 one\n10.0.0.2 two\n";
  const Case cases[] = {
      {"a move down", two, 0, 10, 1, 9, {}, true, {}, "one\n10.0.0.2 127.0.0.1 two\n", "127.0.0.1 "},
      {"a move up", two, 23, 26, 0, 0, {}, true, {}, "two127.0.0.1 one\n10.0.0.2 \n", "two"},
      {"a copy with Ctrl", two, 0, 10, 1, 9, Qt::ControlModifier, true, {}, "127.0.0.1 one\n10.0.0.2 127.0.0.1 two\n",
       "127.0.0.1 "},
      {"onto itself", two, 0, 10, 0, 4, {}, true, {}, two, "127.0.0.1 "},
      {"lines with CR LF keep their bytes", "a\r\nb\r\nc\r\n", 0, 3, 2, 1, {}, true, {}, "b\r\nca\r\n\r\n", "a\r\n"},
      {"moved into another program", two, 0, 10, 0, 0, {}, false, Qt::MoveAction, "one\n10.0.0.2 two\n", ""},
      {"copied into another program", two, 0, 10, 0, 0, {}, false, Qt::CopyAction, two, "127.0.0.1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->showText(c.shown, true);
    select(c.from, c.to);
    view->setDragLoop(LetGo{c.intoView ? view->viewport() : nullptr, pointAt(*view, c.line, c.column), c.modifiers,
                            c.elsewhere});
    const std::size_t grabbedLine = view->lines().lineOf(c.from);
    const QPoint grab = pointAt(*view, grabbedLine, c.from - view->lines().lineStart(grabbedLine));
    const std::uint64_t before = view->editCount();
    press(grab);
    moveHeld(grab + QPoint(0, QApplication::startDragDistance() + 4));
    release(grab);
    EXPECT_EQ(view->text(), c.expected);
    EXPECT_EQ(view->selectedText().toStdString(), c.selectedAfter);
    const bool changed = c.expected != c.shown;
    EXPECT_EQ(view->editCount() - before, changed ? 1u : 0u) << "one edit";
    const auto selectedThen = view->selection();
    QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->text(), c.shown) << "one undo takes it back";
    EXPECT_EQ(view->selection(), std::make_pair(c.from, c.to)) << "with the selection it had";
    if (!changed) continue;
    QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view->text(), c.expected) << "one redo makes it again";
    EXPECT_EQ(view->selection(), selectedThen) << "with the selection it made";
  }
}

// A move is the moved text's removal and insertion, however far it goes: in a text of several
// megabytes, a line dragged from the top to the bottom costs the history twice the line, and the
// edits before it can still be undone.
TEST_F(HostfileEditorTransferTest, AMoveKeepsTheMovedTextAloneInTheHistory) {
  showInAWindow();
  std::string shown;
  for (int i = 0; i < 150000; ++i) shown += "0.0.0.0 ads" + std::to_string(i) + ".example.com\n";
  view->showText(shown, true);
  const std::string first = "0.0.0.0 ads0.example.com\n";
  view->setCursorPosition(first.size() + 1);
  QTest::keyClicks(view.get(), QStringLiteral("#"));  // the edit before the move
  const std::string edited = view->text();
  select(0, first.size());
  const std::size_t historyBefore = view->history().bytes();
  view->setDragLoop([&](std::unique_ptr<QMimeData> data, Qt::DropActions actions) {
    return holdBelowToTheEnd(*data, actions, pointOf(0));
  });
  const std::uint64_t edits = view->editCount();
  startDragAt(pointOf(0));

  const std::string moved = edited.substr(first.size()) + first;
  ASSERT_EQ(view->text(), moved);
  EXPECT_EQ(view->editCount(), edits + 1);
  EXPECT_EQ(view->history().bytes() - historyBefore, 2 * first.size());
  EXPECT_EQ(view->selection(), std::make_pair(edited.size() - first.size(), edited.size()));
  QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(view->text(), edited);
  EXPECT_EQ(view->selection(), std::make_pair(std::size_t{0}, first.size()));
  QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(view->text(), moved);
  QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
  QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(view->text(), shown) << "the edit before the move is undone too";
}

// A refresh of a remote hostfile, or a row switch, can replace the text while the user drags from
// it, even with one that holds the same bytes at the same place (a common header): the move then
// takes nothing out of the new text. Dropped into it, the dragged text is a copy.
TEST_F(HostfileEditorTransferTest, ATextReplacedDuringTheDragIsLeftAsItIs) {
  const std::string shown = "127.0.0.1 one\n10.0.0.2 two\n";
  struct Case {
    const char* what;
    std::function<void(app::QMTextView&)> replace;
    bool droppedHere;
    std::string expected;
  };
  const Case cases[] = {
      {"a refresh, shorter", [](app::QMTextView& v) { v.replaceShownText("short"); }, false, "short"},
      {"a refresh, other bytes", [](app::QMTextView& v) { v.replaceShownText("0.0.0.0 changed one\n"); }, false,
       "0.0.0.0 changed one\n"},
      {"a refresh, the same bytes", [&](app::QMTextView& v) { v.replaceShownText(shown); }, false, shown},
      {"another hostfile, the same bytes", [&](app::QMTextView& v) { v.showText(shown, true); }, false, shown},
      {"another hostfile, dropped into it", [&](app::QMTextView& v) { v.showText(shown, true); }, true,
       "127.0.0.1 one\n10.0.0.2 two\n10.0.0.2 two\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->showText(shown, true);
    select(14, 27);  // the second line
    view->setDragLoop([&](std::unique_ptr<QMimeData> data, Qt::DropActions actions) {
      c.replace(*view);
      if (!c.droppedHere) return Qt::MoveAction;
      return LetGo{view->viewport(), pointAt(*view, 2, 0), {}}(std::move(data), actions);
    });
    startDragAt(pointAt(*view, 1, 2));
    EXPECT_EQ(view->text(), c.expected);
  }
}

TEST_F(HostfileEditorTransferTest, APressInTheSelectionWithoutADragPlacesTheCursor) {
  view->showText("127.0.0.1 localhost\n", true);
  select(0, 19);
  bool dragged = false;
  view->setDragLoop([&](std::unique_ptr<QMimeData>, Qt::DropActions) {
    dragged = true;
    return Qt::IgnoreAction;
  });
  press(pointAt(*view, 0, 4));
  moveHeld(pointAt(*view, 0, 4) + QPoint(1, 0));
  release(pointAt(*view, 0, 4));
  EXPECT_FALSE(dragged);
  EXPECT_EQ(view->selection(), std::make_pair(std::size_t{4}, std::size_t{4}));
}

TEST_F(HostfileEditorTransferTest, AReadOnlyViewOffersItsTextToCopyAndTakesNoDrop) {
  view->showText("0.0.0.0 remote.example\n", false);
  select(8, 14);
  Qt::DropActions offered;
  view->setDragLoop(LetGo{nullptr, {}, {}, Qt::MoveAction, &offered});
  press(pointAt(*view, 0, 9));
  moveHeld(pointAt(*view, 0, 9) + QPoint(0, QApplication::startDragDistance() + 4));
  EXPECT_EQ(offered, Qt::DropActions(Qt::CopyAction));
  EXPECT_EQ(view->text(), "0.0.0.0 remote.example\n");

  QMimeData data;
  data.setText(QStringLiteral("10.0.0.9 dropped"));
  QDragEnterEvent enter(pointAt(*view, 0, 0), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(view->viewport(), &enter);
  EXPECT_FALSE(enter.isAccepted());
}

TEST_F(HostfileEditorTransferTest, TextFromAnotherProgramIsInsertedAtTheDropAsOneEditWithTheTextsLineEnds) {
  struct Case {
    const char* what;
    std::string shown;
    QString dropped;
    std::size_t line, column;
    std::string expected;
  };
  const Case cases[] = {
      {"into CR LF lines", "a\r\nb\r\n", QStringLiteral("x\ny\r\n"), 1, 1, "a\r\nbx\r\ny\r\n\r\n"},
      {"into LF lines", "127.0.0.1 one\n", QStringLiteral("# note\r\n"), 0, 0, "# note\n127.0.0.1 one\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->showText(c.shown, true);
    QMimeData data;
    data.setText(c.dropped);
    const QPoint at = pointAt(*view, c.line, c.column);
    const std::uint64_t before = view->editCount();
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDragMoveEvent over(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &over);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(view->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(view->text(), c.expected);
    EXPECT_EQ(view->editCount() - before, 1u);
    QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(view->text(), c.shown);
  }

  // A drag that holds no text is refused.
  QMimeData image;
  image.setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
  QDragEnterEvent enter(pointAt(*view, 0, 0), Qt::CopyAction, &image, Qt::LeftButton, {});
  QApplication::sendEvent(view->viewport(), &enter);
  EXPECT_FALSE(enter.isAccepted());
}

// --- Scrolling at the edges ----------------------------------------------------------------------

std::string manyLines(int count = 2000) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "0.0.0.0 ads" + std::to_string(i) + ".example.com\n";
  return text;
}

TEST_F(HostfileEditorTransferTest, HoldingTheMouseBelowTheViewWhileSelectingScrollsUntilReleased) {
  view->showText(manyLines(), true);
  QScrollBar* vertical = view->verticalScrollBar();
  const std::size_t lastInSight = view->visibleLines().second;
  press(pointAt(*view, 1, 0));
  const QPoint below(40, view->viewport()->height() + 30);
  moveHeld(below);
  ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->value() > 5 * vertical->singleStep(); }));
  release(below);
  const int released = vertical->value();
  EXPECT_EQ(view->selection().first, view->lines().lineStart(1)) << "the selection starts where the press was";
  EXPECT_GE(view->lines().lineOf(view->cursorPosition()), lastInSight + 5) << "and reaches the lines scrolled to";
  EXPECT_TRUE(test::caretInSight(*view));
  QTest::qWait(300);
  EXPECT_EQ(vertical->value(), released) << "the release stops the scrolling";

  // Above the top it scrolls back up.
  view->setCursorPosition(view->lines().lineStart(view->visibleLines().first + 2));
  press(pointAt(*view, view->visibleLines().first + 2, 0));
  moveHeld(QPoint(40, -30));
  ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->value() < released - 3 * vertical->singleStep(); }));
  release(QPoint(40, -30));
}

// A selection held at an edge the view cuts through a line: on that line, inside the view, the
// text stays still however often the mouse reports it there, and the selection reaches it; one
// pixel past the edge the view creeps at the slowest speed, no step scrolling a line more to show
// the cut line whole.
TEST_F(HostfileEditorTransferTest, ASelectionHeldAtAnEdgeCreepsAtTheSlowestSpeed) {
  view->showText(manyLines(), true);
  QScrollBar* vertical = view->verticalScrollBar();
  const qreal spacing = test::lineSpacing(*view);
  // The bottom edge cuts the last line in sight about in half.
  for (int extra = 0; extra < 2 * spacing; ++extra) {
    const qreal below = view->viewport()->height() - app::QMTextView::kInset;
    const qreal cut = below - std::floor(below / spacing) * spacing;
    if (cut > spacing / 3 && cut < 2 * spacing / 3) break;
    view->resize(view->width(), view->height() + 1);
  }
  const int height = view->viewport()->height();
  const int middle = 500 * static_cast<int>(std::ceil(spacing));
  struct Case {
    const char* edge;
    int scrolledTo;  // with the top cut through a line too
    int inside, outside;
    int direction;
  };
  const Case cases[] = {{"bottom", 0, height - 2, height, +1},
                        {"top", middle + static_cast<int>(spacing / 2), 1, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    vertical->setValue(c.scrolledTo);
    const std::size_t pressed = view->visibleLines().first + 3;
    press(pointAt(*view, pressed, 0));
    const QPoint inside(40, c.inside);
    const std::size_t cutLine = c.direction > 0 ? view->visibleLines().second : view->visibleLines().first;
    for (int report = 0; report < 40; ++report) {
      moveHeld(inside);
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(vertical->value(), c.scrolledTo) << "held inside the view, on the line the edge cuts";
    EXPECT_EQ(view->lines().lineOf(view->cursorPosition()), cutLine);

    const int before = vertical->value();
    QElapsedTimer clock;
    clock.start();
    moveHeld(QPoint(40, c.outside));
    QTest::qWait(800);
    const double seconds = static_cast<double>(clock.elapsed()) / 1000;
    const double lines = (vertical->value() - before) * c.direction / spacing;
    release(QPoint(40, c.outside));
    // Steps never scroll for longer than the time gone by, so this holds however loaded the machine.
    EXPECT_LE(lines, app::QMTextView::kEdgeScrollSlowestLinesPerSecond * seconds + 0.5) << "over " << seconds << " s";
    EXPECT_GT(lines, 0);
    EXPECT_TRUE(test::caretInSight(*view));
  }
}

TEST_F(HostfileEditorTransferTest, ADragHeldAtTheBottomEdgeScrollsAndDropsWhereTheMouseIsThen) {
  view->showText(manyLines(), true);
  QScrollBar* vertical = view->verticalScrollBar();
  const std::size_t lastInSight = view->visibleLines().second;
  QMimeData data;
  data.setText(QStringLiteral("# dropped\n"));
  const QPoint edge(app::QMTextView::kInset + 1, view->viewport()->height() - 2);
  QDragEnterEvent enter(edge, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(view->viewport(), &enter);
  ASSERT_TRUE(enter.isAccepted());
  ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->value() > 5 * vertical->singleStep(); }));
  QDropEvent drop(edge, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(view->viewport(), &drop);
  const int dropped = vertical->value();
  const std::size_t line = view->lines().lineOf(view->selection().first);
  EXPECT_EQ(view->lines().content(line), "# dropped");
  EXPECT_GT(line, lastInSight) << "dropped on a line the scrolling brought into sight";
  QTest::qWait(300);
  EXPECT_EQ(vertical->value(), dropped) << "the drop stops the scrolling";

  // Leaving the view stops it too.
  QDragEnterEvent again(edge, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(view->viewport(), &again);
  ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->value() > dropped; }));
  QDragLeaveEvent leave;
  QApplication::sendEvent(view->viewport(), &leave);
  const int left = vertical->value();
  QTest::qWait(300);
  EXPECT_EQ(vertical->value(), left);
}

// The user's road to the end of a long hostfile: the first line grabbed, held below the view (over
// the status line, then outside the window, where Qt gives the view no more drag events) until
// the view has scrolled to the end, and let go there.
TEST_F(HostfileEditorTransferTest, ADragHeldBelowTheViewScrollsOnToTheEndOfALongTextAndDropsThere) {
  showInAWindow();
  const std::string shown = manyLines(200000);
  view->showText(shown, true);
  const std::string first = shown.substr(0, shown.find('\n') + 1);
  select(0, first.size());
  view->setDragLoop([&](std::unique_ptr<QMimeData> data, Qt::DropActions actions) {
    return holdBelowToTheEnd(*data, actions, pointOf(0));
  });
  startDragAt(pointOf(0));
  EXPECT_EQ(view->text(), shown.substr(first.size()) + first);
  EXPECT_EQ(view->selectedText().toStdString(), first);
}

// Another program's drag is followed over the whole window (the address field above the view, the
// status line below it), and ends with it; this view's own drag goes on beyond the window until it
// ends.
TEST_F(HostfileEditorTransferTest, ADragBeyondTheViewScrollsWhileAboveOrBelowItAndStopsWhenItEnds) {
  showInAWindow();
  view->showText(manyLines(), true);
  QScrollBar* vertical = view->verticalScrollBar();
  const auto scrollsOn = [&](int direction) {
    const int from = vertical->value();
    return QTest::qWaitFor([&] { return (vertical->value() - from) * direction > 2 * vertical->singleStep(); },
                           kDeadlineMs);
  };
  const auto staysStill = [&] {
    const int from = vertical->value();
    QTest::qWait(300);
    return vertical->value() == from;
  };
  QMimeData data;
  data.setText(QStringLiteral("dropped"));
  const QPoint middle(view->viewport()->width() / 2, view->viewport()->height() / 2);

  ASSERT_TRUE(dragOverWindow(QEvent::DragEnter, middle, &data));
  EXPECT_TRUE(staysStill()) << "in the middle of the view";
  dragOverWindow(QEvent::DragMove, overTheStatusLine(), &data);
  EXPECT_TRUE(scrollsOn(+1)) << "over the status line";
  dragOverWindow(QEvent::DragMove, middle, &data);
  EXPECT_TRUE(staysStill()) << "back in the middle";
  dragOverWindow(QEvent::DragMove, besideTheStatusLine(), &data);
  EXPECT_TRUE(staysStill()) << "over the list beside the view, lower than the view";
  EXPECT_TRUE(dragOverWindow(QEvent::DragMove, overTheAddressField(), &data)) << "the field takes the drop";
  EXPECT_TRUE(scrollsOn(-1)) << "over the address field above the view";
  dragOverWindow(QEvent::Drop, overTheAddressField(), &data);
  EXPECT_EQ(addressField->text(), QStringLiteral("dropped"));
  EXPECT_TRUE(staysStill()) << "dropped there";

  dragOverWindow(QEvent::DragEnter, middle, &data);
  dragOverWindow(QEvent::DragMove, overTheStatusLine(), &data);
  ASSERT_TRUE(scrollsOn(+1));
  QDragLeaveEvent leave;
  QApplication::sendEvent(view->window()->windowHandle(), &leave);
  EXPECT_TRUE(staysStill()) << "another program's drag that left the window";

  // This view's own drag, given up outside the window.
  view->setCursorPosition(view->lines().lineStart(view->visibleLines().first + 1));
  view->setCursorPosition(view->lines().lineStart(view->visibleLines().first + 2), true);
  bool scrolledBeyond = false;
  view->setDragLoop([&](std::unique_ptr<QMimeData> carried, Qt::DropActions actions) {
    dragOverWindow(QEvent::DragEnter, pointOf(view->selection().first), carried.get(), actions);
    dragOverWindow(QEvent::DragMove, overTheStatusLine(), carried.get(), actions);
    leaveTheWindowBelow(40);
    scrolledBeyond = scrollsOn(+1);
    return Qt::IgnoreAction;
  });
  const std::string before = view->text();
  startDragAt(pointOf(view->selection().first));
  EXPECT_TRUE(scrolledBeyond) << "held below the window";
  EXPECT_TRUE(staysStill()) << "once the drag ended";
  EXPECT_EQ(view->text(), before);
}

// Held in the margin the view creeps; the further past the edge, the faster it goes.
TEST_F(HostfileEditorTransferTest, TheFurtherPastTheEdgeADragIsHeldTheFasterTheViewScrolls) {
  showInAWindow();
  const std::string shown = manyLines(200000);
  view->showText(shown, true);
  view->setCursorPosition(view->lines().lineStart(100000));
  select(view->lines().lineStart(100000), view->lines().lineStart(100001));
  double inTheMargin = 0, justBelow = 0, farBelow = 0;
  view->setDragLoop([&](std::unique_ptr<QMimeData> data, Qt::DropActions actions) {
    const QPoint grab = pointOf(view->selection().first);
    dragOverWindow(QEvent::DragEnter, grab, data.get(), actions);
    dragOverWindow(QEvent::DragMove, QPoint(grab.x(), view->viewport()->height() - 3), data.get(), actions);
    inTheMargin = linesPerSecondHeld(600);
    leaveTheWindowBelow(40);
    justBelow = linesPerSecondHeld(600);
    leaveTheWindowBelow(120);
    farBelow = linesPerSecondHeld(600);
    return Qt::IgnoreAction;
  });
  startDragAt(pointOf(view->selection().first));
  EXPECT_GT(inTheMargin, 0);
  EXPECT_GT(justBelow, 3 * inTheMargin);
  EXPECT_GT(farBelow, 3 * justBelow);
}

}  // namespace
