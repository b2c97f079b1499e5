// Alerts and the keyboard as on a desktop: the presenter's boxes on an X server (Xvfb) with a window
// manager (openbox), the keys and clicks sent through the X server (xdotool), so that they go
// where the window system's focus is, as a keyboard's do. The test runs itself again in a child
// process on that display, where the Qt application is on the xcb platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "tests/app/ChildProgram.h"

namespace {

constexpr const char* kChildFilter = "--gtest_filter=AlertFocusChild.DISABLED_*";
// How long a child run may take, and how long the window manager may take to come up.
constexpr double kChildSeconds = 120;
constexpr double kWindowManagerSeconds = 20;
// How long a condition in the child may take to come true on a busy machine.
constexpr int kConditionMilliseconds = 20000;

// The output of `argv`, run to its end.
std::string outputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

TEST(AlertFocusTest, AlertsThatComeByThemselvesTakeNoKeysAndTheKeyboardComesBackWhereTheUserWas) {
  const std::string openbox = test::findInPath("openbox");
  const std::string xdotool = test::findInPath("xdotool");
  if (openbox.empty() || xdotool.empty() || test::findInPath("xprop").empty()) {
    GTEST_SKIP() << "openbox, xdotool and xprop are needed (scripts/setup installs them)";
  }
  std::string why;
  const auto display = test::XDisplay::start(&why);
  if (!display) GTEST_SKIP() << "no X display: " << why;
  std::unique_ptr<test::ChildProgram> manager;
  QElapsedTimer waited;
  waited.start();
  const std::string check = "DISPLAY=" + display->name() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
  while (outputOf(check).find("window id") == std::string::npos && waited.elapsed() < kWindowManagerSeconds * 1000) {
    // Started again when it ended: a server just up may not take its first connection yet.
    if (!manager || !manager->running()) {
      manager = std::make_unique<test::ChildProgram>(std::vector<std::string>{openbox, "--sm-disable"},
                                                     std::map<std::string, std::optional<std::string>>{
                                                         {"DISPLAY", display->name()}});
    }
    test::sleepFor(0.05);
  }
  ASSERT_NE(outputOf(check).find("window id"), std::string::npos) << "openbox did not come up";

  test::ChildProgram child({"/proc/self/exe", "--gtest_also_run_disabled_tests", kChildFilter},
                           {{"DISPLAY", display->name()}, {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_TRUE(child.started());
  const auto status = child.waitFor(kChildSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the run on the display failed (its output above): " << test::describeStatus(status);
}

// ---- In the child, on the display.

QApplication& xcbApplication() {
  static int argc = 1;
  static char name[] = "alertfocus";
  static char* argv[] = {name, nullptr};
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

bool pumpUntil(const std::function<bool()>& condition) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > kConditionMilliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs xdotool with `arguments` to its end, the application answering meanwhile.
void xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{test::findInPath("xdotool")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::ChildProgram tool(argv, {});
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(pumpUntil([&] { return !tool.running(); }));
}

// Types `text` at 40 ms a key into whatever has the X focus.
void type(const std::string& text) { xdotool({"type", "--delay", "40", text}); }

// A top-level window with a line the user types into.
struct TypingWindow {
  explicit TypingWindow(const char* title) {
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    line = new QLineEdit(&window);
    layout->addWidget(line);
    window.resize(400, 200);
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] { ++returns; });
  }
  // Shows the window and waits until the window manager has given it the keyboard.
  bool showActive() {
    window.show();
    window.activateWindow();
    line->setFocus();
    return pumpUntil([&] { return QApplication::activeWindow() == &window; });
  }
  QWidget window;
  QLineEdit* line = nullptr;
  int returns = 0;
};

appkit::Alert notice(const char* message) {
  appkit::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText("Nothing anyone typed asked for this.");
  return alert;
}

QMessageBox* boxSaying(const char* message) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible() && box->text() == message) return box;
  }
  return nullptr;
}

// Begins `alert` on `window` from the event loop, as a failure reported by a timer or a download
// is: no key or click of the user's is being handled.
void beginByItself(appkit::MessageBoxAlertPresenter& presenter, const appkit::Alert& alert, QWidget* window,
                   std::vector<long>* codes) {
  QTimer::singleShot(0, [&presenter, alert, window, codes] {
    presenter.beginSheetModal(alert, window, [codes](long code) { codes->push_back(code); });
  });
}

// Where `window` is in the window manager's stacking order, bottom first; -1 when it is not listed.
long stackingPlace(const QWidget& window) {
  const std::string listed = outputOf("xprop -root _NET_CLIENT_LIST_STACKING");
  const std::string id = QStringLiteral("0x%1").arg(window.winId(), 0, 16).toStdString();
  long place = 0;
  for (std::size_t at = listed.find("0x"); at != std::string::npos; at = listed.find("0x", at + 1), ++place) {
    const std::size_t end = listed.find_first_of(", \n", at);
    if (listed.substr(at, end - at) == id) return place;
  }
  return -1;
}

// Clicks the middle of `box`'s message, away from its buttons: the user turns to it.
void clickOn(QMessageBox& box) {
  QLabel* label = nullptr;
  for (QLabel* candidate : box.findChildren<QLabel*>()) {
    if (candidate->text() == box.text()) label = candidate;
  }
  ASSERT_NE(label, nullptr);
  const QPoint at = label->mapToGlobal(label->rect().center());
  xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
}

// An alert that comes while the user types on shows over its window at once, takes none of the
// keys, Return among them, and holds nothing: every key reaches the line. Turned to, it takes the
// keys, Return answers it, and the keyboard goes back to the window the user was in, not to the
// window the box belongs to (another of the application's, behind theirs), which opening the box
// neither raised nor activated.
TEST(AlertFocusChild, DISABLED_AnUnbiddenAlertTakesNoKeysAndTheKeyboardReturnsToTheUsersWindow) {
  xcbApplication();
  appkit::MessageBoxAlertPresenter presenter;
  for (const bool onAnotherWindow : {false, true}) {
    SCOPED_TRACE(onAnotherWindow ? "on another window of the application" : "on the window the user types in");
    TypingWindow behind("behind");
    if (onAnotherWindow) {
      ASSERT_TRUE(behind.showActive());
    }
    TypingWindow user("user");
    ASSERT_TRUE(user.showActive());
    QWidget* on = onAnotherWindow ? &behind.window : &user.window;
    type("one ");

    std::vector<long> codes;
    beginByItself(presenter, notice("Something went wrong."), on, &codes);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
      return (box = boxSaying("Something went wrong.")) && box->windowHandle()->isExposed();
    }));
    EXPECT_EQ(box->parentWidget(), on);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_TRUE(box->testAttribute(Qt::WA_ShowWithoutActivating));
    type("two three");
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return user.line->text() == "one two three" && user.returns == 1; }))
        << user.line->text().toStdString() << ", Returns: " << user.returns;
    EXPECT_EQ(QApplication::activeWindow(), &user.window);
    EXPECT_EQ(QApplication::focusWidget(), user.line);
    EXPECT_TRUE(box->isVisible()) << "a typed Return closed it unread";
    EXPECT_TRUE(codes.empty());
    if (onAnotherWindow) {
      const long behindPlace = stackingPlace(behind.window);
      EXPECT_GE(behindPlace, 0) << "not in the stacking list";
      EXPECT_LT(behindPlace, stackingPlace(user.window)) << "the window behind was raised";
    }

    ASSERT_NO_FATAL_FAILURE(clickOn(*box));
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == box; }));
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return !codes.empty(); }));
    EXPECT_EQ(codes, std::vector<long>{appkit::kAlertFirstButtonReturn});
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &user.window; }))
        << "the keyboard went to "
        << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none");
    type("four");
    ASSERT_TRUE(pumpUntil([&] { return user.line->text() == "one two threefour"; })) << user.line->text().toStdString();
    EXPECT_EQ(behind.line->text(), "");
  }
}

// A question the user's own key asks for is the answer to it: it opens at once, modal to its
// window, and takes the keyboard; answered, the keyboard is the window's again.
TEST(AlertFocusChild, DISABLED_AQuestionAKeyAsksForTakesTheKeyboard) {
  xcbApplication();
  appkit::MessageBoxAlertPresenter presenter;
  TypingWindow user("user");
  QAction ask(&user.window);
  ask.setShortcut(QKeySequence("Ctrl+G"));
  user.window.addAction(&ask);
  std::vector<long> codes;
  QObject::connect(&ask, &QAction::triggered, &ask, [&] {
    appkit::Alert question;
    question.setMessageText("Delete it?");
    question.addButtonWithTitle("Yes");
    question.addButtonWithTitle("No");
    presenter.beginSheetModal(question, &user.window, [&](long code) { codes.push_back(code); });
  });
  ASSERT_TRUE(user.showActive());
  type("ab");
  xdotool({"key", "ctrl+g"});
  QMessageBox* box = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (box = boxSaying("Delete it?")) && QApplication::activeWindow() == box; }));
  EXPECT_EQ(box->windowModality(), Qt::WindowModal);
  xdotool({"key", "Return"});
  ASSERT_TRUE(pumpUntil([&] { return !codes.empty(); }));
  EXPECT_EQ(codes, std::vector<long>{appkit::kAlertFirstButtonReturn});
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == &user.window; }));
  type("c");
  ASSERT_TRUE(pumpUntil([&] { return user.line->text() == "abc"; })) << user.line->text().toStdString();
}

}  // namespace
