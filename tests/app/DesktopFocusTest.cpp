// Keys and focus as on a desktop: the real application on an X server of its own with a window
// manager, keys sent through the server to wherever the focus is, as a keyboard's are. Offscreen,
// a window that opens never takes the keyboard; here it can, as on the user's desktop. Each case
// is what a user does while an alert nobody asked for comes up (the store locked by another
// program, the settings unwritable, a service failing): everything typed reaches the window the
// user types in and the store, no key lands in the alert, the alert stays up to be read, and once
// the user has turned to it and closed it the keys go back where they were going. The user turns
// to it through the window manager, or by keys alone, with a window manager or on an X server
// without any.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/app/DesktopSession.h"
#include "tests/app/EndpointTestSupport.h"
#include "tests/app/TestSessionManager.h"
#include "tests/support/BodyServer.h"
#include "tests/support/SQLiteLockHolder.h"

namespace {

using test::DesktopSession;

// The user's pace: a key every 25 ms is a quick typist's, 80 ms an unhurried one's.
constexpr int kQuickKeyMilliseconds = 25;
constexpr int kSteadyKeyMilliseconds = 80;
// The user's pauses in the cases: as long as a glance at what was typed, and a longer look.
constexpr double kShortPauseSeconds = 1.5;
constexpr double kLongPauseSeconds = 2.5;
// How long a service takes to answer the newsletter's and the feedback's requests: the user is
// back at the main window by then.
constexpr auto kServiceDelay = std::chrono::milliseconds(3000);
// How long an alert that waited behind a question would take at most to open once the question
// is answered (it opens at once): one that has not opened by then was dropped.
constexpr double kHeldAlertSeconds = 5;

// A hostfile as the store holds it.
struct Stored {
  std::string title;
  std::string contents;
  std::string remoteURL;
};

std::string column(sqlite3_stmt* statement, int index) {
  const unsigned char* text = sqlite3_column_text(statement, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, index)))
              : std::string();
}

// The rows as words, for failure messages.
std::string describe(const std::vector<Stored>& rows) {
  std::string text = std::to_string(rows.size()) + " hostfile(s) stored:";
  for (const Stored& row : rows) text += "\n  \"" + row.title + "\" " + row.remoteURL + ": \"" + row.contents + "\"";
  return text;
}

class DesktopFocusTest;

// One row of the table: what is set up, what the user does and what must hold, in one function;
// on a desktop with a window manager (`windowManager`, openbox unless named), or on one without
// any.
struct Case {
  std::string name;
  std::function<void(DesktopFocusTest&)> run;
  bool withWindowManager = true;
  DesktopSession::WindowManager windowManager = DesktopSession::WindowManager::Openbox;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopFocusTest : public ::testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    std::string why;
    const Case& c = GetParam();
    ASSERT_TRUE(desktop.startDesktop(&why, c.withWindowManager ? c.windowManager : DesktopSession::WindowManager::None))
        << why;
  }

  // Starts the application and waits for its main window to have the focus.
  void launch(const DesktopSession::Environment& changes = {}) {
    const std::string executable = foundation::SystemPaths::executableDirectory() + "/../app/quillmere";
    ASSERT_EQ(::access(executable.c_str(), X_OK), 0) << "build the quillmere target first: " << executable;
    ASSERT_TRUE(desktop.launch(executable, changes))
        << "the main window did not get the focus (the application " << (desktop.application().running() ? "runs" : "ended")
        << ", " << desktop.shownWindows().size() << " window(s) shown, the focus on " << desktop.activeWindow()
        << "); its log:\n"
        << desktop.applicationLog();
  }

  // Another program takes the store and writes it, until release().
  void lockStore() {
    lock_.emplace(desktop.storePath(), test::SQLiteLockHolder::Lock::Writing);
    ASSERT_TRUE(lock_->held());
  }
  void releaseStore() { lock_.reset(); }

  // The hostfiles the store holds, the preview of the hosts file left out.
  std::vector<Stored> stored() const {
    std::vector<Stored> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(desktop.storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db,
                             "SELECT title, contents, remoteURL FROM \"E_HostGroup\" "
                             "WHERE NOT coalesce(isEtcHostsPreview, 0) ORDER BY sortOrder",
                             -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
          rows.push_back({column(statement, 0), column(statement, 1), column(statement, 2)});
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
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
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  }

  // The one hostfile the user made, as stored once the application has ended.
  Stored quitAndReadTheNewHostfile() {
    quit();
    const auto rows = stored();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Stored{} : rows.front();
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

  DesktopSession desktop;

 private:
  std::optional<test::SQLiteLockHolder> lock_;
};

TEST_P(DesktopFocusTest, KeysTypedForTheWindowStayThere) { GetParam().run(*this); }

// --- the cases ------------------------------------------------------------------------------

// Ctrl+N and a line typed at once while another program writes the store.
void newHostfileTypedAtOnce(DesktopFocusTest& t, bool locked) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  if (locked) {
    ASSERT_NO_FATAL_FAILURE(t.lockStore());
  }
  const std::string line = "127.0.0.1 first.example";
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type(line, kQuickKeyMilliseconds));
  if (locked) {
    t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
    t.releaseStore();
  } else {
    t.desktop.pause(kShortPauseSeconds);
    EXPECT_TRUE(t.desktop.seen().dialogs.empty());
    EXPECT_EQ(t.desktop.activeWindow(), t.desktop.mainWindow());
  }
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, line);
}

// A line, a pause in which the alert comes up, and a second line.
void secondLineAfterAPause(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.0.2 one.example\n", kQuickKeyMilliseconds));
  t.desktop.pause(kLongPauseSeconds);
  ASSERT_TRUE(t.desktop.type("10.0.0.3 two.example\n", kQuickKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.releaseStore();
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.0.2 one.example\n10.0.0.3 two.example\n");
}

// A new hostfile renamed at once: the name typed is kept whole, not committed as the alert comes.
void renameAtOnce(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+f", "m"));  // Rename
  ASSERT_TRUE(t.desktop.key("ctrl+a"));
  ASSERT_TRUE(t.desktop.type("Renamed-under-lock\n", kSteadyKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.releaseStore();
  EXPECT_EQ(t.quitAndReadTheNewHostfile().title, "Renamed-under-lock");
}

// The user opens the File menu and looks at it while the store's alert comes: the menu stays open
// for them, and Rename, chosen from it, takes the name typed.
void menuOpenAsTheAlertComes(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.key("alt+f"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.shownMenus().empty(); })) << "the menu did not open";
  t.desktop.pause(kLongPauseSeconds);
  ASSERT_FALSE(t.desktop.shownMenus().empty()) << "the menu closed by itself while the user looked at it";
  ASSERT_TRUE(t.desktop.key("m"));  // Rename
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.shownMenus().empty(); }));
  ASSERT_TRUE(t.desktop.key("ctrl+a"));
  ASSERT_TRUE(t.desktop.type("Renamed-from-the-menu\n", kSteadyKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.releaseStore();
  EXPECT_EQ(t.quitAndReadTheNewHostfile().title, "Renamed-from-the-menu");
}

// New Remote Hostfile and its address typed at once, ended by Return.
void newRemoteAddress(DesktopFocusTest& t) {
  test::BodyServer server(test::BodyServer::Kind::Sized, 64);
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+f", "r"));  // New Remote Hostfile
  ASSERT_TRUE(t.desktop.type(server.url() + "\n", kQuickKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.releaseStore();
  EXPECT_EQ(t.quitAndReadTheNewHostfile().remoteURL, server.url());
}

// The settings cannot be written (a folder stands where their file goes, which refuses even root):
// marking the new hostfile unapplied fails, and that is said in the user's first pause.
void settingsUnwritable(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  const std::string settings = t.desktop.defaultsPath(foundation::kApplicationBundleIdentifier);
  // The launch writes the settings (its counter) as its last step.
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return std::filesystem::exists(settings); }));
  std::filesystem::remove(settings);
  ASSERT_TRUE(std::filesystem::create_directory(settings));
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.5.1 one.example", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" two.example", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" three.example\n", kQuickKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  std::filesystem::remove(settings);
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.5.1 one.example two.example three.example\n");
}

// The store's alert waits behind the question the user asked for (Delete) at once after an edit
// the store could not take; by the time they answer it the store has taken the change, and no
// alert then says it could not.
void alertHeldBehindAQuestion(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.8.1 held.example", kQuickKeyMilliseconds));
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().contents == "10.0.8.1 held.example";
  })) << describe(t.stored());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.type("\n10.0.8.2 more.example", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+f", "d"));  // Delete, which asks
  xcb_window_t question = 0;
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const xcb_window_t active = t.desktop.activeWindow();
    if (active && t.desktop.isDialog(active)) question = active;
    return question != 0;
  })) << "the question the user asked for did not get the focus";
  // The save of the edit fails behind the question; then the other program lets go, and the
  // store takes it.
  ASSERT_TRUE(DesktopSession::waitUntil(
      [&] { return t.desktop.applicationLog().find("could not be written") != std::string::npos; }));
  t.releaseStore();
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().contents == "10.0.8.1 held.example\n10.0.8.2 more.example";
  })) << "the store did not take the change once the other program let go; " << describe(t.stored());
  ASSERT_EQ(t.desktop.activeWindow(), question);
  ASSERT_TRUE(t.desktop.key("Escape"));  // No
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(question); }));
  // The alert held behind the question would open now: what it had to say is over, and it does
  // not. (No other alert can come here.)
  xcb_window_t alert = 0;
  DesktopSession::waitUntil(
      [&] {
        const auto dialogs = t.desktop.shownDialogs();
        if (!dialogs.empty()) alert = dialogs.front();
        return alert != 0;
      },
      kHeldAlertSeconds);
  EXPECT_EQ(alert, 0u) << "an alert opened after the store had taken the change it said the store could not take";
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.8.1 held.example\n10.0.8.2 more.example");
}

// The store's file is moved away while the application runs; the user types on with pauses, the
// alert says so in the first, and once the file is back the store takes all that was typed.
void storeMovedAway(DesktopFocusTest& t) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  const std::string store = t.desktop.storePath();
  const std::string aside = t.desktop.file("moved-store");
  ASSERT_EQ(::rename(store.c_str(), aside.c_str()), 0);
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.4.1 one.example", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" two.example", kQuickKeyMilliseconds));
  t.desktop.pause(2 * kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" three.example\n", kQuickKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_EQ(::rename(aside.c_str(), store.c_str()), 0);
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.4.1 one.example two.example three.example\n");
}

// A window of the user's own (the newsletter's, the feedback's) sends a request and the user goes
// back to the main window to type; the service's failure is said while they type there. Once
// they turn to the alert and close it, the keys go to the main window again, not to the window
// whose request failed (where a Return would send again). `openAndSend` opens that window and
// sends from it.
void failureOfAWindowsRequest(DesktopFocusTest& t, const char* urlKey, const std::function<void()>& openAndSend) {
  test::EndpointServer service;
  service.reply(500, "Internal Server Error");
  service.delayAnswers(kServiceDelay);
  const std::string info = t.desktop.file("Info.plist");
  foundation::Dictionary changes;
  changes.set(urlKey, service.url("/service/"));
  ASSERT_NO_FATAL_FAILURE(test::writeInfo(info, changes));
  ASSERT_NO_FATAL_FAILURE(t.launch({{"QM_BUNDLE_PATH", info}}));
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.9.1 first.example\n", kQuickKeyMilliseconds));

  openAndSend();
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return service.requests().size() == 1; })) << "nothing was sent";
  ASSERT_TRUE(t.desktop.activate(t.desktop.mainWindow()));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == t.desktop.mainWindow(); }));
  t.desktop.forget();
  ASSERT_TRUE(t.desktop.type("10.0.9.2 second.example\n", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type("10.0.9.3 third.example\n", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type("10.0.9.4 fourth.example\n", kQuickKeyMilliseconds));
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);

  EXPECT_EQ(t.turnToAndClose(alert), t.desktop.mainWindow()) << "closing the alert sent the focus elsewhere";
  ASSERT_TRUE(t.desktop.type("10.0.9.5 fifth.example\n", kQuickKeyMilliseconds));
  EXPECT_EQ(service.requests().size(), 1u) << "keys sent the request again";
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents,
            "10.0.9.1 first.example\n10.0.9.2 second.example\n10.0.9.3 third.example\n10.0.9.4 fourth.example\n"
            "10.0.9.5 fifth.example\n");
}

// The window the user opened gets the focus: the one that is neither the main window nor an alert.
void waitForOwnWindow(DesktopFocusTest& t) {
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto others = t.desktop.shownOtherWindows();
    return others.size() == 1 && t.desktop.activeWindow() == others.front();
  })) << "the window the user opened did not get the focus";
}

void newsletterFailure(DesktopFocusTest& t) {
  failureOfAWindowsRequest(t, "QMNewsletterURL", [&] {
    ASSERT_TRUE(t.desktop.chooseFromMenu("alt+q", "n"));  // Join the Newsletter
    waitForOwnWindow(t);
    // The window opens with the address field focused: the address is typed at once.
    ASSERT_TRUE(t.desktop.type("someone@example.org\n", kQuickKeyMilliseconds));
  });
}

void feedbackFailure(DesktopFocusTest& t) {
  failureOfAWindowsRequest(t, "QMSubmitFeedbackURL", [&] {
    ASSERT_TRUE(t.desktop.chooseFromMenu("alt+h", "a"));  // Ask a Question
    waitForOwnWindow(t);
    // The question, Tab to the address, Tab to Send, and Space presses it.
    ASSERT_TRUE(t.desktop.type("Where are my hostfiles kept?\tsomeone@example.org\t ", kQuickKeyMilliseconds));
  });
}

// A single Refresh of a remote hostfile, which the server answers with a failure a moment later,
// while the user has gone on to type in a new local one.
void refreshFailure(DesktopFocusTest& t) {
  test::EndpointServer server;
  const std::string remoteText = "10.0.2.1 remote.example\n";
  server.reply(200, remoteText);
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+f", "r"));  // New Remote Hostfile
  ASSERT_TRUE(t.desktop.type(server.url("/hosts") + "\n", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.key("alt+o"));
  ASSERT_TRUE(t.desktop.key("f"));  // Refresh
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().contents == remoteText;
  })) << "the remote hostfile was not downloaded; " << describe(t.stored());

  server.reply(500, "Internal Server Error");
  server.delayAnswers(kServiceDelay);
  const std::size_t requested = server.requests().size();
  ASSERT_TRUE(t.desktop.key("alt+o"));
  ASSERT_TRUE(t.desktop.key("f"));  // Refresh
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return server.requests().size() > requested; }));
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.2.2 one.example", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" two.example", kQuickKeyMilliseconds));
  t.desktop.pause(kLongPauseSeconds);
  ASSERT_TRUE(t.desktop.type(" three.example\n", kQuickKeyMilliseconds));
  t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.quit();
  std::string local;
  for (const Stored& row : t.stored())
    if (row.remoteURL.empty()) local = row.contents;
  EXPECT_EQ(local, "10.0.2.2 one.example two.example three.example\n");
}

// A new remote hostfile made and refreshed while another program writes the store, which lets go
// before the server answers: the store takes the hostfile then, which gives it its permanent ID,
// and the window hears of that ID (the store's alert goes) before the answer comes. The download
// lands in the hostfile and the store, no alert comes back, and a local hostfile the user then
// makes and types into is stored too: once the application has ended, the store holds the download
// and the line, each once.
void refreshAcrossTheEndOfALock(DesktopFocusTest& t) {
  test::EndpointServer server;
  const std::string remoteText = "10.0.3.1 remote.example\n";
  const std::string line = "10.0.3.2 typed.example";
  server.reply(200, remoteText);
  server.holdAnswers();
  const std::string url = server.url("/hosts");
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+f", "r"));  // New Remote Hostfile
  ASSERT_TRUE(t.desktop.type(url + "\n", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.chooseFromMenu("alt+o", "f"));  // Refresh
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return server.requests().size() == 1; })) << "nothing was downloaded";
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  t.releaseStore();
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().remoteURL == url;
  })) << "the store did not take the hostfile once the other program let go; " << describe(t.stored());
  // The alert goes once the save that reached the store is told back, which comes after the
  // window has taken in what that save did.
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(alert); }))
      << "the store's alert stayed up after the store took the change";
  t.desktop.forget();
  server.releaseAnswers();
  const auto seeing = [&](const std::function<bool()>& condition) {
    return [&t, condition] {
      t.desktop.observe();
      return condition();
    };
  };
  ASSERT_TRUE(DesktopSession::waitUntil(seeing([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().contents == remoteText;
  }))) << "the download did not reach the store; " << describe(t.stored()) << "\nthe log:\n"
       << t.desktop.applicationLog();
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type(line, kQuickKeyMilliseconds));
  ASSERT_TRUE(DesktopSession::waitUntil(seeing([&] {
    const auto rows = t.stored();
    return rows.size() == 2 &&
           std::any_of(rows.begin(), rows.end(), [&](const Stored& row) { return row.remoteURL.empty() && row.contents == line; });
  }))) << "the typed line did not reach the store; " << describe(t.stored()) << "\nthe log:\n"
       << t.desktop.applicationLog();
  EXPECT_TRUE(t.desktop.seen().dialogs.empty()) << "an alert came up after the store had taken every change";
  t.quit();
  const auto rows = t.stored();
  const auto holding = [&](const std::string& contents) {
    return std::count_if(rows.begin(), rows.end(), [&](const Stored& row) { return row.contents == contents; });
  };
  EXPECT_EQ(rows.size(), 2u) << describe(rows);
  EXPECT_EQ(holding(remoteText), 1) << describe(rows);
  EXPECT_EQ(holding(line), 1) << describe(rows);
}

// Apply, and more typing: Apply's run fails (its flush, after the hosts file is written), which
// is said as the run ends; the user types on once it has ended (while it runs, the window takes
// no input), with pauses. The alert is closed before the quit, which waits for the user to have
// read how Apply ended.
void applyFailure(DesktopFocusTest& t) {
  // A user who is not root is elevated by a stand-in for pkexec that lets the run through.
  const std::string bin = t.desktop.file("bin");
  ASSERT_TRUE(std::filesystem::create_directory(bin));
  std::filesystem::create_symlink(QM_STAND_IN_PKEXEC, bin + "/pkexec");
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(t.launch({{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
                                    {"SHELL", std::string("/bin/sh")},
                                    {"QM_PKEXEC_CASE", std::string("authorized")},
                                    {"QM_FLUSH_COMMAND", std::string("exit 1")}}));
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.6.1 one.example\n", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.key("ctrl+Return"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    t.desktop.observe();
    return !t.desktop.seen().dialogs.empty();
  })) << "Apply's failure was not said";
  ASSERT_NE(test::readFile(t.desktop.hosts()).find("10.0.6.1 one.example"), std::string::npos);
  ASSERT_TRUE(t.desktop.type("10.0.6.2 two.example\n", kQuickKeyMilliseconds));
  t.desktop.pause(kShortPauseSeconds);
  ASSERT_TRUE(t.desktop.type("10.0.6.3 three.example\n", kQuickKeyMilliseconds));
  t.desktop.pause(kLongPauseSeconds);
  ASSERT_TRUE(t.desktop.type("10.0.6.4 four.example\n", kQuickKeyMilliseconds));
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);
  EXPECT_EQ(t.turnToAndClose(alert), t.desktop.mainWindow());
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents,
            "10.0.6.1 one.example\n10.0.6.2 two.example\n10.0.6.3 three.example\n10.0.6.4 four.example\n");
}

// An alert comes by itself while the user types (another program writes the store). The user
// reaches it by keys alone, wherever the window manager's own switching does not: by the key the
// Window menu names (F6), or through that menu. Return answers it, the keyboard is the main
// window's again, and what they type on is the hostfile's.
void reachAnAlertByKeys(DesktopFocusTest& t, bool throughTheMenu) {
  ASSERT_NO_FATAL_FAILURE(t.launch());
  ASSERT_NO_FATAL_FAILURE(t.lockStore());
  ASSERT_TRUE(t.desktop.key("ctrl+n"));
  ASSERT_TRUE(t.desktop.type("10.0.10.1 one.example\n", kQuickKeyMilliseconds));
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);
  if (throughTheMenu) {
    ASSERT_TRUE(t.desktop.chooseFromMenu("alt+w", "a"));  // Go to Alert
  } else {
    ASSERT_TRUE(t.desktop.key("F6"));
  }
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == alert; }))
      << "the alert did not get the keyboard; it is with " << t.desktop.activeWindow();
  ASSERT_TRUE(t.desktop.key("Return"));
  ASSERT_TRUE(DesktopSession::waitUntil(
      [&] { return !t.desktop.isViewable(alert) && t.desktop.activeWindow() == t.desktop.mainWindow(); }))
      << "the keyboard did not come back to the main window once the alert closed; it is with "
      << t.desktop.activeWindow() << "; the log:\n"
      << t.desktop.applicationLog();
  t.releaseStore();
  ASSERT_TRUE(t.desktop.type("10.0.10.2 two.example\n", kQuickKeyMilliseconds));
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.10.1 one.example\n10.0.10.2 two.example\n");
}

// --- the question at quit, with a change the store cannot take ---

// A new hostfile with a line the store holds, and a second line typed once another program has
// taken the store, which it does not: what the user has typed in all.
std::string aChangeTheStoreCannotTake(DesktopFocusTest& t, const DesktopSession::Environment& changes = {}) {
  const std::string first = "10.1.1.1 pending.example";
  t.launch(changes);
  if (::testing::Test::HasFatalFailure()) return {};
  EXPECT_TRUE(t.desktop.key("ctrl+n"));
  EXPECT_TRUE(t.desktop.type(first, kQuickKeyMilliseconds));
  EXPECT_TRUE(DesktopSession::waitUntil([&] {
    const auto rows = t.stored();
    return rows.size() == 1 && rows.front().contents == first;
  })) << describe(t.stored());
  t.lockStore();
  const std::string more = "\n10.1.1.2 more.example";
  EXPECT_TRUE(t.desktop.type(more, kQuickKeyMilliseconds));
  return first + more;
}

// The dialog that has the keyboard once one other than `other` has it; 0 when none gets it.
xcb_window_t questionWithTheKeyboard(DesktopFocusTest& t, xcb_window_t other = 0) {
  xcb_window_t question = 0;
  DesktopSession::waitUntil([&] {
    const xcb_window_t active = t.desktop.activeWindow();
    if (active && active != other && t.desktop.isDialog(active)) question = active;
    return question != 0;
  });
  return question;
}

// The user waits for the application to end by itself, and reads the hostfile stored.
void expectEndedHavingStored(DesktopFocusTest& t, const std::string& typed) {
  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  const auto rows = t.stored();
  ASSERT_EQ(rows.size(), 1u) << describe(rows);
  EXPECT_EQ(rows.front().contents, typed);
  EXPECT_EQ(t.desktop.applicationLog().find("changes are lost"), std::string::npos) << t.desktop.applicationLog();
}

// Ctrl+Q asks, and the question has the keyboard; Return (Try Again) fails while the other program
// still writes, and the question asked again answers the user's Try Again as the first answered
// their Quit: it has the keyboard too. The other program lets go; the user's next Return is that
// question's (Try Again: saved, and the application ends), never the editor's.
void tryAgainThatFailsAsksWithTheKeyboard(DesktopFocusTest& t) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  const xcb_window_t first = questionWithTheKeyboard(t);
  ASSERT_NE(first, 0u) << "the question at quit did not get the keyboard";
  ASSERT_TRUE(t.desktop.key("Return"));  // Try Again, still locked
  const xcb_window_t again = questionWithTheKeyboard(t, first);
  ASSERT_NE(again, 0u) << "the question asked again after Try Again did not get the keyboard; it is with "
                       << t.desktop.activeWindow() << "; the log:\n"
                       << t.desktop.applicationLog();
  t.releaseStore();
  ASSERT_TRUE(t.desktop.key("Return"));  // Try Again, now taken
  expectEndedHavingStored(t, typed);
}

// The session asks the application to end (SIGTERM) while the store cannot take a change: the
// question comes by itself, without the keyboard. The user then quits too (Ctrl+Q in the main
// window): that brings the question to them, with the keyboard, and ends nothing. The other
// program lets go, and Return (Try Again) saves and ends.
void usersQuitWhileTheSessionsQuestionIsOpen(DesktopFocusTest& t) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  t.desktop.forget();
  t.desktop.application().signal(SIGTERM);
  const xcb_window_t question = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(question, 0u);
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == question; }))
      << "the user's Quit did not bring the question to them; the application "
      << (t.desktop.application().running() ? "runs" : "ended") << "; the log:\n"
      << t.desktop.applicationLog();
  t.releaseStore();
  ASSERT_TRUE(t.desktop.key("Return"));  // Try Again
  expectEndedHavingStored(t, typed);
}

// Ctrl+Q asks; the other program lets go, and the store takes the change by itself (the saver's
// retry): the question closes, and the quit the user asked for goes on.
void theQuitGoesOnOnceTheStoreTookTheChange(DesktopFocusTest& t) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  ASSERT_NE(questionWithTheKeyboard(t), 0u) << "the question at quit did not get the keyboard";
  t.releaseStore();
  expectEndedHavingStored(t, typed);
}

// How the question at quit came to the user, with the keyboard.
enum class QuestionCame {
  // The session asked to end (SIGTERM): it came by itself, and the user turned to it by F6.
  BySessionThenF6,
  // The user quit (Ctrl+Q): it answered them.
  ByUsersQuit,
};

// The dialog shown other than `other` once there is one; 0 when none shows.
xcb_window_t dialogOtherThan(DesktopFocusTest& t, xcb_window_t other) {
  xcb_window_t shown = 0;
  DesktopSession::waitUntil([&] {
    for (const xcb_window_t dialog : t.desktop.shownDialogs())
      if (dialog != other) shown = dialog;
    return shown != 0;
  });
  return shown;
}

// The store's alert has come by itself in the user's pause, and the question at quit comes to
// them with the keyboard (`how`); they answer Try Again by `answerKey` (Return, or Escape, which
// answers it too), which fails while the other program still writes. The question asked again
// answers that act of theirs: it has the keyboard and holds the main window, so "zz" typed next is
// the question's, never the hostfile's. The other program lets go, the store takes the change by
// itself, and the quit goes on.
void tryAgainThatFailsKeepsTheKeyboard(DesktopFocusTest& t, QuestionCame how, const char* answerKey) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);
  xcb_window_t question = 0;
  if (how == QuestionCame::BySessionThenF6) {
    t.desktop.application().signal(SIGTERM);
    // It tells what the store's alert told, which goes as it opens.
    question = dialogOtherThan(t, alert);
    ASSERT_NE(question, 0u) << "the question at quit did not open; the log:\n" << t.desktop.applicationLog();
    EXPECT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(alert); }))
        << "the store's alert stayed up beside the question that says the same";
    EXPECT_EQ(t.desktop.activeWindow(), t.desktop.mainWindow()) << "the question that came by itself took the keyboard";
    ASSERT_TRUE(t.desktop.key("F6"));
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == question; }))
        << "F6 did not give the question the keyboard; it is with " << t.desktop.activeWindow();
  } else {
    ASSERT_TRUE(t.desktop.key("ctrl+q"));
    question = questionWithTheKeyboard(t, alert);
    ASSERT_NE(question, 0u) << "the question at quit did not get the keyboard";
  }
  ASSERT_TRUE(t.desktop.key(answerKey));  // Try Again, still locked
  const xcb_window_t again = dialogOtherThan(t, question);
  ASSERT_NE(again, 0u) << "the question was not asked again; the application "
                       << (t.desktop.application().running() ? "runs" : "ended") << "; the log:\n"
                       << t.desktop.applicationLog();
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == again; }))
      << "the question asked again did not get the keyboard; it is with " << t.desktop.activeWindow()
      << " (the main window is " << t.desktop.mainWindow() << ")";
  EXPECT_TRUE(t.desktop.isModal(again)) << "the question asked again does not hold the main window";
  ASSERT_TRUE(t.desktop.type("zz", kQuickKeyMilliseconds));
  t.releaseStore();
  expectEndedHavingStored(t, typed);
}

// The row's run of tryAgainThatFailsKeepsTheKeyboard.
std::function<void(DesktopFocusTest&)> tryAgainBy(QuestionCame how, const char* answerKey) {
  return [how, answerKey](DesktopFocusTest& t) { tryAgainThatFailsKeepsTheKeyboard(t, how, answerKey); };
}

// The line the application logs when the session asks it to end while the question at quit is
// open, which it goes on asking.
constexpr const char* kSessionsFirstRequestLogged = "The session asked the application to quit while it asks";

// Ctrl+Q asks, with the keyboard; then the session asks the application to end (SIGTERM), once.
// The question stays as it is, with the keyboard, and the application runs on; the other program
// lets go, the store takes the change by itself, and the quit goes on with the line stored.
void sessionsRequestAfterTheUsersQuit(DesktopFocusTest& t) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  const xcb_window_t question = questionWithTheKeyboard(t);
  ASSERT_NE(question, 0u) << "the question at quit did not get the keyboard";
  t.desktop.application().signal(SIGTERM);
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    return t.desktop.applicationLog().find(kSessionsFirstRequestLogged) != std::string::npos ||
           !t.desktop.application().running();
  })) << "the signal was not taken; the log:\n" << t.desktop.applicationLog();
  ASSERT_TRUE(t.desktop.application().running())
      << "the session's first request ended the application without the change; the log:\n"
      << t.desktop.applicationLog();
  EXPECT_TRUE(t.desktop.isViewable(question));
  EXPECT_EQ(t.desktop.activeWindow(), question) << "the keyboard left the question";
  t.releaseStore();
  expectEndedHavingStored(t, typed);
}

// Ctrl+Q asks; then the session ends, its manager allowing no questions: it will not wait, and
// the application ends at once, the log naming the hostfile whose change is lost.
void sessionsEndWithoutQuestionsAfterTheUsersQuit(DesktopFocusTest& t) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  const std::string trigger = t.desktop.file("end-the-session");
  test::TestSessionManager manager(trigger, "none");
  ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";
  aChangeTheStoreCannotTake(t, {{"SESSION_MANAGER", manager.address()}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  ASSERT_NE(questionWithTheKeyboard(t), 0u) << "the question at quit did not get the keyboard";
  ASSERT_TRUE(test::writeFile(trigger, ""));
  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describeStatus(status) << "; the session manager saw: " << ::testing::PrintToString(manager.steps());
  EXPECT_NE(t.desktop.applicationLog().find("Hostfiles whose changes are lost: \u201cNew Hosts\u201d"), std::string::npos)
      << t.desktop.applicationLog();
}

// Ctrl+Q asks, with the keyboard, holding the main window; the user clicks in the main window,
// which some window managers (and no window manager) then give the focus. The keys still reach
// the question, none lost into the window it holds: F6 from there turns to it, and Escape (Try
// Again, still locked) answers it, which asks again with the keyboard. The other program lets go,
// and the quit goes on with the line stored.
void clickInTheWindowTheQuestionHolds(DesktopFocusTest& t) {
  const std::string typed = aChangeTheStoreCannotTake(t);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(t.desktop.key("ctrl+q"));
  const xcb_window_t question = questionWithTheKeyboard(t);
  ASSERT_NE(question, 0u) << "the question at quit did not get the keyboard";
  // Near the window's lower left corner, away from the question centred over it.
  ASSERT_TRUE(t.desktop.click(t.desktop.mainWindow(), 0.1, 0.9));
  ASSERT_TRUE(t.desktop.type("zz", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.key("F6"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == question; }))
      << "F6 did not bring the keyboard back to the question; it is with " << t.desktop.activeWindow()
      << " (the main window is " << t.desktop.mainWindow() << ")";
  ASSERT_TRUE(t.desktop.key("Escape"));  // Try Again, still locked
  const xcb_window_t again = dialogOtherThan(t, question);
  ASSERT_NE(again, 0u) << "Escape did not answer the question; the log:\n" << t.desktop.applicationLog();
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == again; }))
      << "the question asked again did not get the keyboard; it is with " << t.desktop.activeWindow();
  t.releaseStore();
  expectEndedHavingStored(t, typed);
}

const Case kCases[] = {
    {"NewHostfileTypedAtOnceUnderALock", [](DesktopFocusTest& t) { newHostfileTypedAtOnce(t, true); }},
    {"NewHostfileTypedAtOnceWithoutALock", [](DesktopFocusTest& t) { newHostfileTypedAtOnce(t, false); }},
    {"SecondLineAfterAPauseUnderALock", secondLineAfterAPause},
    {"RenameAtOnceUnderALock", renameAtOnce},
    {"MenuOpenAsTheStoreAlertComes", menuOpenAsTheAlertComes},
    {"NewRemoteAddressUnderALock", newRemoteAddress},
    {"TypingWithPausesWhileTheSettingsCannotBeSaved", settingsUnwritable},
    {"StoreAlertHeldBehindAQuestionUntilTheStoreTookTheChange", alertHeldBehindAQuestion},
    {"TypingWithPausesWhileTheStoreIsMovedAway", storeMovedAway},
    {"RefreshFailureWhileTypingInALocalHostfile", refreshFailure},
    {"RefreshAcrossTheEndOfALockThenANewHostfile", refreshAcrossTheEndOfALock},
    {"NewsletterFailureWhileTypingInTheMainWindow", newsletterFailure},
    {"FeedbackFailureWhileTypingInTheMainWindow", feedbackFailure},
    {"ApplyFailureWhileTypingOn", applyFailure},
    {"AnAlertReachedByItsKey", [](DesktopFocusTest& t) { reachAnAlertByKeys(t, false); }},
    {"AnAlertReachedThroughTheMenu", [](DesktopFocusTest& t) { reachAnAlertByKeys(t, true); }},
    {"AnAlertReachedByItsKeyWithoutAWindowManager", [](DesktopFocusTest& t) { reachAnAlertByKeys(t, false); }, false},
    {"TryAgainThatFailsAsksAgainWithTheKeyboard", tryAgainThatFailsAsksWithTheKeyboard},
    {"UsersQuitWhileTheSessionsQuestionIsOpenBringsItToThem", usersQuitWhileTheSessionsQuestionIsOpen},
    {"TheQuitGoesOnOnceTheStoreTookTheChange", theQuitGoesOnOnceTheStoreTookTheChange},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboard", tryAgainBy(QuestionCame::BySessionThenF6, "Return")},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardUnderMetacity",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), true, DesktopSession::WindowManager::Metacity},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardUnderXfwm4",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), true, DesktopSession::WindowManager::Xfwm4},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardWithoutAWindowManager",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), false},
    {"SessionsQuestionTurnedToByF6ThenEscapeKeepsTheKeyboard", tryAgainBy(QuestionCame::BySessionThenF6, "Escape")},
    {"UsersQuestionThenReturnKeepsTheKeyboard", tryAgainBy(QuestionCame::ByUsersQuit, "Return")},
    {"SessionsFirstRequestAfterTheUsersQuitLeavesTheQuestion", sessionsRequestAfterTheUsersQuit},
    {"SessionsEndWithoutQuestionsAfterTheUsersQuitEndsAtOnce", sessionsEndWithoutQuestionsAfterTheUsersQuit},
    {"AClickInTheWindowTheQuestionHoldsLeavesTheKeysToItUnderMetacity", clickInTheWindowTheQuestionHolds, true,
     DesktopSession::WindowManager::Metacity},
    {"AClickInTheWindowTheQuestionHoldsLeavesTheKeysToItWithoutAWindowManager", clickInTheWindowTheQuestionHolds, false},
};

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopFocusTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
