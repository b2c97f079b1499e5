#pragma once
// DesktopApplication is the real application on a desktop of its own (DesktopSession) with the
// store it writes, for the tests of keys and focus: it launches the application, lets another
// program take the store, reads back the hostfiles stored, and answers the session's request to
// quit as a user would. Header-only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/DesktopSession.h"
#include "tests/support/SQLiteLockHolder.h"

namespace test {

// A hostfile as the store holds it.
struct StoredHostfile {
  std::string title;
  std::string contents;
  std::string remoteURL;
};

// The rows as words, for failure messages.
inline std::string describe(const std::vector<StoredHostfile>& rows) {
  std::string text = std::to_string(rows.size()) + " hostfile(s) stored:";
  for (const StoredHostfile& row : rows) text += "\n  \"" + row.title + "\" " + row.remoteURL + ": \"" + row.contents + "\"";
  return text;
}

class DesktopApplication {
 public:
  // Starts the application and waits for its main window to have the focus.
  void launch(const DesktopSession::Environment& changes = {}) {
    const std::string executable = DesktopSession::applicationExecutable();
    ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
    ASSERT_TRUE(desktop.launch(executable, changes))
        << "the main window did not get the focus (the application " << (desktop.application().running() ? "runs" : "ended")
        << ", " << desktop.shownWindows().size() << " window(s) shown, the focus on " << desktop.activeWindow()
        << "); its log:\n"
        << desktop.applicationLog();
  }

  // Another program takes the store and writes it, until release().
  void lockStore() {
    lock_.emplace(desktop.storePath(), SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(lock_->held());
  }
  void releaseStore() { lock_.reset(); }

  // The hostfiles the store holds, the preview of the hosts file left out.
  std::vector<StoredHostfile> stored() const {
    std::vector<StoredHostfile> rows;
    desktop.readStore(
        "SELECT title, contents, remoteURL FROM \"E_HostGroup\" WHERE NOT coalesce(isEtcHostsPreview, 0) ORDER BY sortOrder",
        [&](sqlite3_stmt* row) { rows.push_back({column(row, 0), column(row, 1), column(row, 2)}); });
    return rows;
  }

  // The user quits (the system's request to end, as at a log-out); the application saves what it
  // has on its way out. A question or alert that comes up then gets Return, as the user would
  // give it (for the question at quit, Try Again).
  void quit() {
    std::vector<xcb_window_t> answered = desktop.shownDialogs();
    desktop.application().signal(SIGTERM);
    const bool ended = DesktopSession::waitUntil([&] {
      for (const xcb_window_t dialog : desktop.shownDialogs()) {
        if (std::find(answered.begin(), answered.end(), dialog) != answered.end()) continue;
        answered.push_back(dialog);
        desktop.activate(dialog);
        DesktopSession::waitUntil([&] { return desktop.activeWindow() == dialog; });
        desktop.key("Return");
      }
      return !desktop.application().running();
    });
    if (!ended) {
      ADD_FAILURE() << "the application did not end; " << describe(stored()) << "\nits log:\n"
                    << desktop.applicationLog();
      desktop.application().signal(SIGTERM);  // a second request while it asks ends it at once
    }
    const auto status = desktop.application().waitFor(DesktopSession::kConditionSeconds);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(status);
  }

  // The one hostfile the user made, as stored once the application has ended.
  StoredHostfile quitAndReadTheNewHostfile() {
    quit();
    const auto rows = stored();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? StoredHostfile{} : rows.front();
  }

  // An alert that came up by itself while the user typed: it is shown (waiting for it if it comes
  // at the end of the typing), it never had the focus, it is still up to be read (no typed space
  // or Return closed it), and the window the user types in still has the focus. Returns it.
  xcb_window_t expectAnAlertShownWithoutTheKeys(xcb_window_t typedIn) {
    xcb_window_t alert = 0;
    const bool shown = DesktopSession::waitUntil([&] {
      desktop.observe();
      if (!desktop.seen().dialogs.empty()) alert = desktop.seen().dialogs.front();
      return alert != 0;
    });
    EXPECT_TRUE(shown) << "no alert came up";
    EXPECT_TRUE(desktop.seen().focusedDialogs.empty()) << "an alert that opened by itself took the focus; "
                                                       << describe(stored()) << "\nthe log:\n"
                                                       << desktop.applicationLog();
    EXPECT_TRUE(alert && desktop.isViewable(alert)) << "the alert was closed before the user turned to it";
    EXPECT_EQ(desktop.activeWindow(), typedIn) << "the focus left the window the user types in";
    return alert;
  }

  // The user turns to `alert` and closes it with Return; returns the window that has the focus
  // once the window manager has given it to one.
  xcb_window_t turnToAndClose(xcb_window_t alert) {
    EXPECT_TRUE(desktop.activate(alert));
    EXPECT_TRUE(DesktopSession::waitUntil([&] { return desktop.activeWindow() == alert; }));
    EXPECT_TRUE(desktop.key("Return"));
    EXPECT_TRUE(DesktopSession::waitUntil([&] {
      const xcb_window_t active = desktop.activeWindow();
      return !desktop.isViewable(alert) && active != 0 && active != alert;
    }));
    return desktop.activeWindow();
  }

  // A new hostfile with a line the store holds, and a second line typed once another program has
  // taken the store, which it does not: what the user has typed in all. A failure is the test's.
  std::string typeAChangeTheStoreCannotTake(const DesktopSession::Environment& changes = {}) {
    const std::string first = "10.1.1.1 pending.example";
    launch(changes);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_TRUE(desktop.key("ctrl+n"));
    EXPECT_TRUE(desktop.type(first, kQuickKeyMilliseconds));
    EXPECT_TRUE(DesktopSession::waitUntil([&] {
      const auto rows = stored();
      return rows.size() == 1 && rows.front().contents == first;
    })) << describe(stored());
    lockStore();
    const std::string more = "\n10.1.1.2 more.example";
    EXPECT_TRUE(desktop.type(more, kQuickKeyMilliseconds));
    return first + more;
  }

  // The dialog that has the keyboard (DesktopSession::dialogWithTheKeyboard) once one other than
  // `other` has it; 0 when none gets it. A dialog that came by itself, turned to, is shown anew in
  // a window of its own: this finds it.
  xcb_window_t dialogWithTheKeyboard(xcb_window_t other = 0) {
    xcb_window_t question = 0;
    DesktopSession::waitUntil([&] {
      const xcb_window_t dialog = desktop.dialogWithTheKeyboard();
      if (dialog != other) question = dialog;
      return question != 0;
    });
    return question;
  }

  // The dialog shown other than `other` once there is one; 0 when none shows.
  xcb_window_t dialogOtherThan(xcb_window_t other) {
    xcb_window_t shown = 0;
    DesktopSession::waitUntil([&] {
      for (const xcb_window_t dialog : desktop.shownDialogs())
        if (dialog != other) shown = dialog;
      return shown != 0;
    });
    return shown;
  }

  // The user waits for the application to end by itself, and reads the hostfile stored: `typed`,
  // every change kept.
  void expectEndedHavingStored(const std::string& typed) {
    const auto status = desktop.application().waitFor(DesktopSession::kConditionSeconds);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeStatus(status);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u) << describe(rows);
    EXPECT_EQ(rows.front().contents, typed);
    EXPECT_EQ(desktop.applicationLog().find("changes are lost"), std::string::npos) << desktop.applicationLog();
  }

  // A quick typist's pace: a key every 25 ms.
  static constexpr int kQuickKeyMilliseconds = 25;

  DesktopSession desktop;

 private:
  static std::string column(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, index)))
                : std::string();
  }

  std::optional<SQLiteLockHolder> lock_;
};

}  // namespace test
