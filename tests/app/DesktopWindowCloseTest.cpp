// The keyboard after a window of the application closes: the real application on an X server of
// its own, with a window manager or without any, keys sent through the server as a keyboard's are.
// The user types in a new hostfile, opens one of the other windows (Preferences, About, the
// newsletter's, the feedback's) by keys, and closes it by one of its ways: Ctrl+W, Escape, its own
// button, the window manager's close button, or the answer to what it sent. The keyboard is then
// the window's the user was in before (the main window), what they type reaches the editor, and
// Ctrl+Q ends the application with it stored. Without a window manager nothing but the
// application gives the keyboard back: were the focus left on the root window, no key would reach
// it (the pointer is kept off the windows, where it would lead keys to the window under it).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/app/DesktopSession.h"
#include "tests/app/EndpointTestSupport.h"

namespace {

using test::DesktopSession;

constexpr int kKeyMilliseconds = 25;
// Where the About window's Close button is clicked, from the window's bottom right corner: past
// the layout's margin, inside the button the row ends with.
constexpr int kCornerButtonInset = 20;

const std::string kBefore = "10.0.11.1 before.example";
const std::string kAfter = " after.example";

class DesktopWindowCloseTest;

using WindowManager = DesktopSession::WindowManager;

// One row: a window, how it is opened and how it is closed, on a desktop with a window manager or
// without any.
struct Case {
  std::string name;
  std::function<void(DesktopWindowCloseTest&)> run;
  WindowManager manager = WindowManager::None;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopWindowCloseTest : public ::testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desktop.startDesktop(&why, GetParam().manager)) << why;
  }

  // Starts the application, keeps the pointer off its windows and types a line in a new hostfile.
  void launchAndType(const DesktopSession::Environment& changes = {}) {
    const std::string executable = DesktopSession::applicationExecutable();
    ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
    ASSERT_TRUE(desktop.launch(executable, changes)) << "the main window did not get the focus; its log:\n"
                                                     << desktop.applicationLog();
    ASSERT_TRUE(desktop.movePointerOffWindows()) << "no corner of the screen is free of the application's windows";
    ASSERT_TRUE(desktop.key("ctrl+n"));
    ASSERT_TRUE(desktop.type(kBefore, kKeyMilliseconds));
  }

  // Opens a window by `open` (keys) and returns it once it has the keyboard: a window shown that
  // was not before.
  xcb_window_t openWindow(const std::function<bool()>& open) {
    const std::vector<xcb_window_t> before = desktop.shownOtherWindows();
    EXPECT_TRUE(open());
    xcb_window_t opened = 0;
    DesktopSession::waitUntil([&] {
      const xcb_window_t active = desktop.activeWindow();
      const auto shown = desktop.shownOtherWindows();
      if (active && std::find(before.begin(), before.end(), active) == before.end() &&
          std::find(shown.begin(), shown.end(), active) != shown.end())
        opened = active;
      return opened != 0;
    });
    EXPECT_NE(opened, 0u) << "the window opened did not get the keyboard; it is with " << desktop.activeWindow();
    return opened;
  }

  // `window` is closed by `close`, and the keyboard is then `back`'s.
  void closeAndExpectTheKeyboardAt(xcb_window_t window, const std::function<bool()>& close, xcb_window_t back) {
    ASSERT_TRUE(close());
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return !desktop.isViewable(window); })) << "the window did not close";
    EXPECT_TRUE(DesktopSession::waitUntil([&] { return desktop.activeWindow() == back; }))
        << "the keyboard did not come back to " << back << " (\"" << desktop.title(back) << "\"); it is with "
        << desktop.activeWindow() << "; the log:\n"
        << desktop.applicationLog();
  }

  // What the user types next reaches the editor, and Ctrl+Q ends the application, which has stored
  // the line whole.
  void typeOnAndQuit() {
    ASSERT_TRUE(desktop.movePointerOffWindows());
    ASSERT_TRUE(desktop.type(kAfter, kKeyMilliseconds));
    ASSERT_TRUE(desktop.key("ctrl+q"));
    const auto status = desktop.application().waitFor(DesktopSession::kConditionSeconds);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "Ctrl+Q did not end the application: " << test::describeStatus(status);
    EXPECT_EQ(storedContents(), std::vector<std::string>{kBefore + kAfter});
  }

  // The texts of the hostfiles the store holds, the preview of the hosts file left out.
  std::vector<std::string> storedContents() const {
    std::vector<std::string> texts;
    desktop.readStore("SELECT contents FROM \"E_HostGroup\" WHERE NOT coalesce(isEtcHostsPreview, 0)",
                      [&](sqlite3_stmt* row) {
                        const unsigned char* text = sqlite3_column_text(row, 0);
                        texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
                      });
    return texts;
  }

  DesktopSession desktop;
};

TEST_P(DesktopWindowCloseTest, TheKeyboardComesBackToTheWindowTheUserWasIn) { GetParam().run(*this); }

// --- the windows, and how the user opens them ---

enum class Window { Preferences, About, Newsletter, Feedback };

bool open(DesktopWindowCloseTest& t, Window window) {
  switch (window) {
    case Window::Preferences: return t.desktop.key("ctrl+comma");
    case Window::About: return t.desktop.chooseFromMenu("alt+q", "a");
    case Window::Newsletter: return t.desktop.chooseFromMenu("alt+q", "n");
    case Window::Feedback: return t.desktop.chooseFromMenu("alt+h", "a");  // Ask a Question
  }
  return false;
}

// --- the cases ---

// `window` opened from the main window and closed by `close`, given the window.
void openedAndClosed(DesktopWindowCloseTest& t, Window window, const std::function<bool(xcb_window_t)>& close) {
  ASSERT_NO_FATAL_FAILURE(t.launchAndType());
  const xcb_window_t opened = t.openWindow([&] { return open(t, window); });
  ASSERT_NE(opened, 0u);
  ASSERT_NO_FATAL_FAILURE(t.closeAndExpectTheKeyboardAt(opened, [&] { return close(opened); }, t.desktop.mainWindow()));
  t.typeOnAndQuit();
}

// Closed by `keys`, pressed one after the other.
Case byKeys(std::string name, Window window, std::vector<std::string> keys, WindowManager manager = WindowManager::None) {
  return {std::move(name),
          [window, keys](DesktopWindowCloseTest& t) {
            openedAndClosed(t, window, [&t, &keys](xcb_window_t) {
              return std::all_of(keys.begin(), keys.end(), [&t](const std::string& key) { return t.desktop.key(key); });
            });
          },
          manager};
}

// The preferences opened from the newsletter window: closing them gives the keyboard to the
// newsletter window, and closing that to the main window.
void preferencesOverTheNewsletter(DesktopWindowCloseTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launchAndType());
  const xcb_window_t newsletter = t.openWindow([&] { return open(t, Window::Newsletter); });
  ASSERT_NE(newsletter, 0u);
  const xcb_window_t preferences = t.openWindow([&] { return open(t, Window::Preferences); });
  ASSERT_NE(preferences, 0u);
  ASSERT_NO_FATAL_FAILURE(t.closeAndExpectTheKeyboardAt(preferences, [&] { return t.desktop.key("ctrl+w"); }, newsletter));
  ASSERT_NO_FATAL_FAILURE(
      t.closeAndExpectTheKeyboardAt(newsletter, [&] { return t.desktop.key("Escape"); }, t.desktop.mainWindow()));
  t.typeOnAndQuit();
}

// A question sent from the feedback window: the service takes it, the alert saying so comes by
// itself, the user reaches it by F6 and answers it with Return, the keyboard goes back to the
// feedback window, which then closes, and the keyboard is the main window's (not the alert's,
// which is gone, nor the feedback window's).
void feedbackSent(DesktopWindowCloseTest& t) {
  test::EndpointServer service;
  const std::string info = t.desktop.file("Info.plist");
  foundation::Dictionary changes;
  changes.set("QMSubmitFeedbackURL", service.url("/feedback"));
  ASSERT_NO_FATAL_FAILURE(test::writeInfo(info, changes));
  ASSERT_NO_FATAL_FAILURE(t.launchAndType({{"QM_BUNDLE_PATH", info}}));
  const xcb_window_t feedback = t.openWindow([&] { return open(t, Window::Feedback); });
  ASSERT_NE(feedback, 0u);
  // The question, Tab to the address, Tab to Send, and Space presses it.
  ASSERT_TRUE(t.desktop.type("Where are my hostfiles kept?\tsomeone@example.org\t ", kKeyMilliseconds));
  xcb_window_t alert = 0;
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto dialogs = t.desktop.shownDialogs();
    if (!dialogs.empty()) alert = dialogs.front();
    return alert != 0;
  })) << "no alert said how the sending ended";
  ASSERT_EQ(service.requests().size(), 1u);
  ASSERT_TRUE(t.desktop.key("F6"));
  // Turned to, it is shown anew as the user's.
  xcb_window_t turnedTo = 0;
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    turnedTo = t.desktop.activeWindow();
    return turnedTo && t.desktop.isDialog(turnedTo);
  }));
  ASSERT_NO_FATAL_FAILURE(t.closeAndExpectTheKeyboardAt(feedback, [&] { return t.desktop.key("Return"); },
                                                        t.desktop.mainWindow()));
  EXPECT_FALSE(t.desktop.isViewable(alert));
  EXPECT_FALSE(t.desktop.isViewable(turnedTo));
  t.typeOnAndQuit();
}

// About, closed by the window manager as its close button on the window's frame does.
Case aboutByTheWindowManagersCloseButton(std::string name, WindowManager manager) {
  return {std::move(name),
          [](DesktopWindowCloseTest& t) {
            openedAndClosed(t, Window::About, [&t](xcb_window_t about) {
              t.desktop.closeThroughTheWindowManager(about);
              return true;
            });
          },
          manager};
}

// Every window closed by Escape, with no window manager and with one.
std::vector<Case> byEscape() {
  const struct {
    const char* name;
    Window window;
  } windows[] = {{"Preferences", Window::Preferences},
                 {"About", Window::About},
                 {"Newsletter", Window::Newsletter},
                 {"Feedback", Window::Feedback}};
  std::vector<Case> rows;
  for (const auto& w : windows) {
    rows.push_back(byKeys(std::string(w.name) + "ByEscape", w.window, {"Escape"}));
    rows.push_back(byKeys(std::string(w.name) + "ByEscapeWithAWindowManager", w.window, {"Escape"}, WindowManager::Openbox));
  }
  return rows;
}

const Case kCases[] = {
    byKeys("PreferencesByCtrlW", Window::Preferences, {"ctrl+w"}),
    byKeys("AboutByCtrlW", Window::About, {"ctrl+w"}),
    {"AboutByItsCloseButton",
     [](DesktopWindowCloseTest& t) {
       openedAndClosed(t, Window::About,
                       [&t](xcb_window_t about) { return t.desktop.clickIn(about, -kCornerButtonInset, -kCornerButtonInset); });
     }},
    byKeys("NewsletterByCtrlW", Window::Newsletter, {"ctrl+w"}),
    // The address field has the keyboard: Tab reaches Cancel (Subscribe is disabled, with no
    // service set up), and Space presses it.
    byKeys("NewsletterByItsCancelButton", Window::Newsletter, {"Tab", "space"}),
    byKeys("FeedbackByCtrlW", Window::Feedback, {"ctrl+w"}),
    {"FeedbackClosedOnceSent", feedbackSent},
    {"PreferencesOverTheNewsletter", preferencesOverTheNewsletter},
    // With a window manager, which gives the keyboard on by itself too.
    byKeys("PreferencesByCtrlWWithAWindowManager", Window::Preferences, {"ctrl+w"}, WindowManager::Openbox),
    byKeys("PreferencesByCtrlWUnderMetacity", Window::Preferences, {"ctrl+w"}, WindowManager::Metacity),
    byKeys("PreferencesByCtrlWUnderXfwm4", Window::Preferences, {"ctrl+w"}, WindowManager::Xfwm4),
    aboutByTheWindowManagersCloseButton("AboutByTheWindowManagersCloseButton", WindowManager::Openbox),
    aboutByTheWindowManagersCloseButton("AboutByTheWindowManagersCloseButtonUnderMetacity", WindowManager::Metacity),
    aboutByTheWindowManagersCloseButton("AboutByTheWindowManagersCloseButtonUnderXfwm4", WindowManager::Xfwm4),
    {"FeedbackClosedOnceSentWithAWindowManager", feedbackSent, WindowManager::Openbox},
};

const auto kName = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Escape, DesktopWindowCloseTest, ::testing::ValuesIn(byEscape()), kName);
INSTANTIATE_TEST_SUITE_P(Desktop, DesktopWindowCloseTest, ::testing::ValuesIn(kCases), kName);

}  // namespace
