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
#include "tests/app/DesktopApplication.h"
#include "tests/app/DesktopSession.h"
#include "tests/app/EndpointTestSupport.h"
#include "tests/support/BodyServer.h"

namespace {

using test::DesktopSession;

// The user's pace: a key every 25 ms is a quick typist's, 80 ms an unhurried one's.
constexpr int kQuickKeyMilliseconds = test::DesktopApplication::kQuickKeyMilliseconds;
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

using Stored = test::StoredHostfile;
using test::describe;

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

class DesktopFocusTest : public ::testing::TestWithParam<Case>, public test::DesktopApplication {
 public:
  void SetUp() override {
    std::string why;
    const Case& c = GetParam();
    ASSERT_TRUE(desktop.startDesktop(&why, c.withWindowManager ? c.windowManager : DesktopSession::WindowManager::None))
        << why;
  }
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
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return (question = t.desktop.dialogWithTheKeyboard()) != 0; }))
      << "the question the user asked for did not get the focus";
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
  // Turned to, it is shown anew as the user's.
  const xcb_window_t turnedTo = t.dialogWithTheKeyboard();
  ASSERT_NE(turnedTo, 0u) << "the alert did not get the keyboard; it is with " << t.desktop.activeWindow();
  ASSERT_TRUE(t.desktop.key("Return"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    return !t.desktop.isViewable(alert) && !t.desktop.isViewable(turnedTo) &&
           t.desktop.activeWindow() == t.desktop.mainWindow();
  }))
      << "the keyboard did not come back to the main window once the alert closed; it is with "
      << t.desktop.activeWindow() << "; the log:\n"
      << t.desktop.applicationLog();
  t.releaseStore();
  ASSERT_TRUE(t.desktop.type("10.0.10.2 two.example\n", kQuickKeyMilliseconds));
  EXPECT_EQ(t.quitAndReadTheNewHostfile().contents, "10.0.10.1 one.example\n10.0.10.2 two.example\n");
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
};

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopFocusTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
