// The question at quit on a desktop: the real application on an X server of its own, under
// openbox, metacity, xfwm4 or no window manager, keys and clicks sent through the server as a
// keyboard's and a mouse's are. A line is typed while another program writes the store, which
// does not take it; the question that asks what to do with it is the user's once any act of
// theirs has touched it, and until then it takes nothing. The user's question has the keyboard
// and holds the main window, shown: nothing the user types, in it or after a click in the window
// it holds, reaches the hostfile. Where the keys went is judged by what the store holds once the
// application has ended, not by what the window manager says is active.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "tests/app/DesktopApplication.h"
#include "tests/app/DesktopSession.h"
#include "tests/app/TestSessionManager.h"

namespace {

using test::DesktopSession;
using WindowManager = DesktopSession::WindowManager;

constexpr int kQuickKeyMilliseconds = test::DesktopApplication::kQuickKeyMilliseconds;

class DesktopQuitTest;

// One row: what the user and the session do and what must hold, in one function, on a desktop
// with the window manager `manager` or without any.
struct Case {
  std::string name;
  std::function<void(DesktopQuitTest&)> run;
  WindowManager manager = WindowManager::Openbox;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DesktopQuitTest : public ::testing::TestWithParam<Case>, public test::DesktopApplication {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(desktop.startDesktop(&why, GetParam().manager)) << why;
  }
};

TEST_P(DesktopQuitTest, TheQuestionIsTheUsersOnceTheyActOnIt) { GetParam().run(*this); }

// --- the user's Quit, then Try Again, a click, the session's requests ---

// A change the store cannot take, then the user's Ctrl+Q, whose question gets the keyboard: what
// was typed, and the question (0, the test failed, when none got the keyboard).
struct AskedAtQuit {
  std::string typed;
  xcb_window_t question = 0;
};
AskedAtQuit usersQuitWithAChangeTheStoreCannotTake(DesktopQuitTest& t, const DesktopSession::Environment& changes = {}) {
  AskedAtQuit asked{t.typeAChangeTheStoreCannotTake(changes)};
  if (::testing::Test::HasFailure()) return asked;
  EXPECT_TRUE(t.desktop.key("ctrl+q"));
  asked.question = t.dialogWithTheKeyboard();
  EXPECT_NE(asked.question, 0u) << "the question at quit did not get the keyboard";
  return asked;
}

// Ctrl+Q asks, and the question has the keyboard; Return (Try Again) fails while the other program
// still writes, and the question asked again answers the user's Try Again as the first answered
// their Quit: it has the keyboard too. The other program lets go; the user's next Return is that
// question's (Try Again: saved, and the application ends), never the editor's.
void tryAgainThatFailsAsksWithTheKeyboard(DesktopQuitTest& t) {
  const AskedAtQuit asked = usersQuitWithAChangeTheStoreCannotTake(t);
  ASSERT_NE(asked.question, 0u);
  ASSERT_TRUE(t.desktop.key("Return"));  // Try Again, still locked
  const xcb_window_t again = t.dialogWithTheKeyboard(asked.question);
  ASSERT_NE(again, 0u) << "the question asked again after Try Again did not get the keyboard; it is with "
                       << t.desktop.activeWindow() << "; the log:\n"
                       << t.desktop.applicationLog();
  t.releaseStore();
  ASSERT_TRUE(t.desktop.key("Return"));  // Try Again, now taken
  t.expectEndedHavingStored(asked.typed);
}

// Ctrl+Q asks; the other program lets go, and the store takes the change by itself (the saver's
// retry): the question closes, and the quit the user asked for goes on.
void theQuitGoesOnOnceTheStoreTookTheChange(DesktopQuitTest& t) {
  const AskedAtQuit asked = usersQuitWithAChangeTheStoreCannotTake(t);
  ASSERT_NE(asked.question, 0u);
  t.releaseStore();
  t.expectEndedHavingStored(asked.typed);
}

// How the question at quit came to the user, with the keyboard.
enum class QuestionCame {
  // The session asked to end (SIGTERM): it came by itself, and the user turned to it by F6.
  BySessionThenF6,
  // The user quit (Ctrl+Q): it answered them.
  ByUsersQuit,
};

// The store's alert has come by itself in the user's pause, and the question at quit comes to
// them with the keyboard (`how`); they answer Try Again by `answerKey` (Return, or Escape, which
// answers it too), which fails while the other program still writes. The question asked again
// answers that act of theirs: it has the keyboard and holds the main window, so "zz" typed next is
// the question's, never the hostfile's. The other program lets go, the store takes the change by
// itself, and the quit goes on.
void tryAgainThatFailsKeepsTheKeyboard(DesktopQuitTest& t, QuestionCame how, const char* answerKey) {
  const std::string typed = t.typeAChangeTheStoreCannotTake();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);
  xcb_window_t question = 0;
  if (how == QuestionCame::BySessionThenF6) {
    t.desktop.application().signal(SIGTERM);
    // It tells what the store's alert told, which goes as it opens.
    question = t.dialogOtherThan(alert);
    ASSERT_NE(question, 0u) << "the question at quit did not open; the log:\n" << t.desktop.applicationLog();
    EXPECT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(alert); }))
        << "the store's alert stayed up beside the question that says the same";
    EXPECT_EQ(t.desktop.activeWindow(), t.desktop.mainWindow()) << "the question that came by itself took the keyboard";
    ASSERT_TRUE(t.desktop.key("F6"));
    // Turned to, it is shown anew as the user's.
    question = t.dialogWithTheKeyboard();
    ASSERT_NE(question, 0u) << "F6 did not give the question the keyboard; it is with " << t.desktop.activeWindow();
  } else {
    ASSERT_TRUE(t.desktop.key("ctrl+q"));
    question = t.dialogWithTheKeyboard(alert);
    ASSERT_NE(question, 0u) << "the question at quit did not get the keyboard";
  }
  ASSERT_TRUE(t.desktop.key(answerKey));  // Try Again, still locked
  const xcb_window_t again = t.dialogOtherThan(question);
  ASSERT_NE(again, 0u) << "the question was not asked again; the application "
                       << (t.desktop.application().running() ? "runs" : "ended") << "; the log:\n"
                       << t.desktop.applicationLog();
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == again; }))
      << "the question asked again did not get the keyboard; it is with " << t.desktop.activeWindow()
      << " (the main window is " << t.desktop.mainWindow() << ")";
  EXPECT_TRUE(t.desktop.isModal(again)) << "the question asked again does not hold the main window";
  ASSERT_TRUE(t.desktop.type("zz", kQuickKeyMilliseconds));
  t.releaseStore();
  t.expectEndedHavingStored(typed);
}

// The row's run of tryAgainThatFailsKeepsTheKeyboard.
std::function<void(DesktopQuitTest&)> tryAgainBy(QuestionCame how, const char* answerKey) {
  return [how, answerKey](DesktopQuitTest& t) { tryAgainThatFailsKeepsTheKeyboard(t, how, answerKey); };
}

// The line the application logs when the session asks it to end while the question at quit is
// open, which it goes on asking.
constexpr const char* kSessionsFirstRequestLogged = "The session asked the application to quit while it asks";

// Ctrl+Q asks, with the keyboard; then the session asks the application to end (SIGTERM), once.
// The question stays as it is, with the keyboard, and the application runs on; the other program
// lets go, the store takes the change by itself, and the quit goes on with the line stored.
void sessionsRequestAfterTheUsersQuit(DesktopQuitTest& t) {
  const AskedAtQuit asked = usersQuitWithAChangeTheStoreCannotTake(t);
  ASSERT_NE(asked.question, 0u);
  t.desktop.application().signal(SIGTERM);
  ASSERT_TRUE(DesktopSession::waitUntil([&] {
    return t.desktop.applicationLog().find(kSessionsFirstRequestLogged) != std::string::npos ||
           !t.desktop.application().running();
  })) << "the signal was not taken; the log:\n" << t.desktop.applicationLog();
  ASSERT_TRUE(t.desktop.application().running())
      << "the session's first request ended the application without the change; the log:\n"
      << t.desktop.applicationLog();
  EXPECT_TRUE(t.desktop.isViewable(asked.question));
  EXPECT_EQ(t.desktop.activeWindow(), asked.question) << "the keyboard left the question";
  t.releaseStore();
  t.expectEndedHavingStored(asked.typed);
}

// Ctrl+Q asks; then the session ends, its manager allowing no questions: it will not wait, and
// the application ends at once, the log naming the hostfile whose change is lost and why, and
// never saying that it goes on asking.
void sessionsEndWithoutQuestionsAfterTheUsersQuit(DesktopQuitTest& t) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  const std::string trigger = t.desktop.file("end-the-session");
  test::TestSessionManager manager(trigger, "none");
  ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";
  ASSERT_NE(usersQuitWithAChangeTheStoreCannotTake(t, {{"SESSION_MANAGER", manager.address()}}).question, 0u);
  ASSERT_TRUE(test::writeFile(trigger, ""));
  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << test::describeStatus(status) << "; the session manager saw: " << ::testing::PrintToString(manager.steps());
  const std::string log = t.desktop.applicationLog();
  EXPECT_NE(log.find("the session ended, allowing no questions, while it asked what to do. "
                     "Hostfiles whose changes are lost: \u201cNew Hosts\u201d"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kSessionsFirstRequestLogged), std::string::npos) << log;
}

// Ctrl+Q asks, with the keyboard; the user presses Ctrl+W in the question, then types "zz": the
// keys stay the question's, none reaches the hostfile. The other program lets go, the user
// answers Try Again, and the line is stored as typed.
void ctrlWInTheUsersQuestion(DesktopQuitTest& t) {
  const AskedAtQuit asked = usersQuitWithAChangeTheStoreCannotTake(t);
  ASSERT_NE(asked.question, 0u);
  ASSERT_TRUE(t.desktop.key("ctrl+w"));
  ASSERT_TRUE(t.desktop.type("zz", kQuickKeyMilliseconds));
  t.releaseStore();
  EXPECT_TRUE(t.desktop.key("F6"));
  EXPECT_TRUE(t.desktop.key("Return"));
  t.expectEndedHavingStored(asked.typed);
}

// The line the application logs when the session's request asks the question at quit.
constexpr const char* kSessionsQuestionLogged =
    "The session asked the application to quit; it asks what to do with the changes the hostfile store";

// The session asks the application to end (SIGTERM): the question comes by itself, and the log says
// that it goes on asking; the other program lets go, and the quit goes on with the line stored.
void sessionsRequestThatAsksIsLogged(DesktopQuitTest& t) {
  const std::string typed = t.typeAChangeTheStoreCannotTake();
  ASSERT_FALSE(::testing::Test::HasFailure());
  t.desktop.application().signal(SIGTERM);
  EXPECT_TRUE(DesktopSession::waitUntil(
      [&] { return t.desktop.applicationLog().find(kSessionsQuestionLogged) != std::string::npos; }))
      << t.desktop.applicationLog();
  EXPECT_TRUE(t.desktop.application().running());
  t.releaseStore();
  t.expectEndedHavingStored(typed);
}

// With nothing asked, the session ends, its manager allowing no questions: the application ends
// at once, the log naming the hostfile whose change is lost, and saying neither that it asked
// what to do before the session's end nor that it goes on asking.
void sessionsEndWithoutQuestionsWithNoQuestionOpen(DesktopQuitTest& t) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  const std::string trigger = t.desktop.file("end-the-session");
  test::TestSessionManager manager(trigger, "none");
  ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";
  t.typeAChangeTheStoreCannotTake({{"SESSION_MANAGER", manager.address()}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(test::writeFile(trigger, ""));
  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  const std::string log = t.desktop.applicationLog();
  EXPECT_NE(log.find("the session ended, allowing no questions. Hostfiles whose changes are lost: \u201cNew Hosts\u201d"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("while it asked what to do"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSessionsQuestionLogged), std::string::npos) << log;
}

// The session ends with nothing to ask (every change stored): the application ends without
// asking the session manager to let it interact, which would hold the logout for its turn.
void sessionsEndWithNothingToAskHoldsNothing(DesktopQuitTest& t) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  const std::string trigger = t.desktop.file("end-the-session");
  test::TestSessionManager manager(trigger, "any");
  ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";
  ASSERT_NO_FATAL_FAILURE(t.launch({{"SESSION_MANAGER", manager.address()}}));
  ASSERT_TRUE(test::writeFile(trigger, ""));
  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  ASSERT_TRUE(manager.waitFor(DesktopSession::kConditionSeconds)) << "the session manager did not end";
  const std::vector<std::string> steps = manager.steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "save-yourself-done"), steps.end()) << ::testing::PrintToString(steps);
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "interact-request"), steps.end()) << ::testing::PrintToString(steps);
}

// Ctrl+Q asks, with the keyboard, holding the main window; the user clicks in the main window,
// which some window managers (and no window manager) then give the focus. The keys still reach
// the question, none lost into the window it holds: F6 from there turns to it, and Escape (Try
// Again, still locked) answers it, which asks again with the keyboard. The other program lets go,
// and the quit goes on with the line stored.
void clickInTheWindowTheQuestionHolds(DesktopQuitTest& t) {
  const AskedAtQuit asked = usersQuitWithAChangeTheStoreCannotTake(t);
  ASSERT_NE(asked.question, 0u);
  // Near the window's lower left corner, away from the question centred over it.
  ASSERT_TRUE(t.desktop.click(t.desktop.mainWindow(), 0.1, 0.9));
  ASSERT_TRUE(t.desktop.type("zz", kQuickKeyMilliseconds));
  ASSERT_TRUE(t.desktop.key("F6"));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == asked.question; }))
      << "F6 did not bring the keyboard back to the question; it is with " << t.desktop.activeWindow()
      << " (the main window is " << t.desktop.mainWindow() << ")";
  ASSERT_TRUE(t.desktop.key("Escape"));  // Try Again, still locked
  const xcb_window_t again = t.dialogOtherThan(asked.question);
  ASSERT_NE(again, 0u) << "Escape did not answer the question; the log:\n" << t.desktop.applicationLog();
  EXPECT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == again; }))
      << "the question asked again did not get the keyboard; it is with " << t.desktop.activeWindow();
  t.releaseStore();
  t.expectEndedHavingStored(asked.typed);
}

// --- who asked first, by which road the user asks, and what they do next ---

// Who asked the application to quit first.
enum class First {
  // The session (SIGTERM): the question came by itself, and the user then asks by the road.
  Session,
  // The user, by the road: their request asks the question.
  User,
};

// What the user does: a request to quit by one of its roads, made in the main window; their
// turning to the question by F6; or a close of the question's own window, which answers it.
struct Road {
  const char* name;
  // Alt+F4 and a window's close button are the window manager's: without one, they are not there.
  bool byTheWindowManager;
  // Done with the question that is up (a close of it is the question's window's).
  std::function<bool(DesktopQuitTest&, xcb_window_t question)> ask;
  // Done to the question: when the user asks first, they ask by Ctrl+Q, then do it.
  bool onTheQuestion = false;
  // Done in whichever window has the keyboard, or to the question: there while the main window is
  // closed or minimised too.
  bool whileTheMainWindowIsAway = false;
  // A turn to a question that came by itself: only the session asks first.
  bool sessionFirstOnly = false;
  // Done to the question with the keyboard (a key): one that came by itself is turned to by F6
  // first.
  bool needsTheQuestionsKeyboard = false;
  // A click on the question's frame: a question minimised with the main window is not there.
  bool clicksTheQuestion = false;
};
const Road kCtrlQ{.name = "CtrlQ",
                  .byTheWindowManager = false,
                  .ask = [](DesktopQuitTest& t, xcb_window_t) { return t.desktop.key("ctrl+q"); },
                  .whileTheMainWindowIsAway = true};
const Road kMenuQuit{.name = "MenuQuit",
                     .byTheWindowManager = false,
                     .ask = [](DesktopQuitTest& t, xcb_window_t) {
                       return t.desktop.chooseFromMenu("alt+q", "q");  // Quit Quillmere
                     }};
const Road kCtrlW{.name = "CtrlW",
                  .byTheWindowManager = false,
                  .ask = [](DesktopQuitTest& t, xcb_window_t) { return t.desktop.key("ctrl+w"); }};
const Road kAltF4{.name = "AltF4",
                  .byTheWindowManager = true,
                  .ask = [](DesktopQuitTest& t, xcb_window_t) { return t.desktop.key("alt+F4"); }};
const Road kWindowManagersClose{.name = "WindowManagersClose",
                                .byTheWindowManager = true,
                                .ask = [](DesktopQuitTest& t, xcb_window_t) {
                                  t.desktop.closeThroughTheWindowManager(t.desktop.mainWindow());
                                  return true;
                                }};
const Road kF6{.name = "F6",
               .byTheWindowManager = false,
               .ask = [](DesktopQuitTest& t, xcb_window_t) { return t.desktop.key("F6"); },
               .whileTheMainWindowIsAway = true,
               .sessionFirstOnly = true};
const Road kQuestionClosedByTheWindowManager{.name = "QuestionClosedByTheWindowManager",
                                             .byTheWindowManager = true,
                                             .ask = [](DesktopQuitTest& t, xcb_window_t question) {
                                               t.desktop.closeThroughTheWindowManager(question);
                                               return true;
                                             },
                                             .onTheQuestion = true,
                                             .whileTheMainWindowIsAway = true};
const Road kAltF4OnTheQuestion{.name = "AltF4OnTheQuestion",
                               .byTheWindowManager = true,
                               .ask = [](DesktopQuitTest& t, xcb_window_t) { return t.desktop.key("alt+F4"); },
                               .onTheQuestion = true,
                               .whileTheMainWindowIsAway = true,
                               .needsTheQuestionsKeyboard = true};
const Road kQuestionsFrameClose{.name = "QuestionsFrameCloseClicked",
                                .byTheWindowManager = true,
                                .ask = [](DesktopQuitTest& t, xcb_window_t question) {
                                  return t.desktop.clickTheFramesCloseButton(question);
                                },
                                .onTheQuestion = true,
                                .whileTheMainWindowIsAway = true,
                                .clicksTheQuestion = true};

// Where the main window is when the user acts.
enum class MainWindow {
  Shown,
  // Closed by Ctrl+W with Preferences open, so that the close does not quit.
  Closed,
  // Minimised, Preferences open.
  Minimised,
};

// What the user does once they have asked: a click in the main window (where, as parts of its
// width and height) or none, a key or none, then keys that leave a mark of their own (a "z" and a
// letter) in the store should they reach a hostfile.
struct FollowUp {
  const char* name;
  std::optional<std::pair<double, double>> click;
  const char* key;
  const char* mark;
};
const FollowUp kTyping{"typing", std::nullopt, nullptr, "zk"};
// The editor fills the right of the window, the list its left; Ctrl+N in the list would make a
// hostfile, and the mark go into it.
const FollowUp kClickInTheEditor{"a click in the editor", std::pair{0.7, 0.6}, nullptr, "ze"};
const FollowUp kClickInTheList{"a click in the list", std::pair{0.05, 0.9}, "ctrl+n", "zl"};

// One crossing: who asked first, the road, what the user does next, and the key that answers the
// question once the other program has let go of the store (Return or Escape: Try Again), and
// where the main window is as they act.
struct Crossing {
  First first;
  Road road;
  std::vector<FollowUp> followUps;
  const char* answerKey = "Return";
  MainWindow mainWindow = MainWindow::Shown;
};

// What the user types in the main window while the session's question is up by itself: theirs,
// the hostfile's.
constexpr const char* kTypedWhileItAsksByItself = " ok";

// Opens Preferences from the main window; the window, 0 when it did not get the keyboard.
xcb_window_t openPreferences(DesktopQuitTest& t) {
  if (!t.desktop.key("ctrl+comma")) return 0;
  xcb_window_t opened = 0;
  DesktopSession::waitUntil([&] {
    for (const xcb_window_t window : t.desktop.shownOtherWindows())
      if (t.desktop.activeWindow() == window) opened = window;
    return opened != 0;
  });
  return opened;
}

// Puts the main window `where`, Preferences open (`preferences`), and leaves the keyboard with
// Preferences.
void putTheMainWindowAway(DesktopQuitTest& t, MainWindow where, xcb_window_t preferences) {
  const xcb_window_t main = t.desktop.mainWindow();
  if (where == MainWindow::Closed) {
    ASSERT_TRUE(t.desktop.activate(main));
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == main; }));
    ASSERT_TRUE(t.desktop.key("ctrl+w"));
  } else {
    ASSERT_TRUE(t.desktop.minimize(main));
  }
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(main); }))
      << "the main window is still shown; the application " << (t.desktop.application().running() ? "runs" : "ended");
  ASSERT_TRUE(t.desktop.application().running()) << "closing the main window with Preferences open quit";
  ASSERT_TRUE(t.desktop.activate(preferences));
  ASSERT_TRUE(DesktopSession::waitUntil([&] { return t.desktop.activeWindow() == preferences; }))
      << "Preferences did not get the keyboard; it is with " << t.desktop.activeWindow();
}

// Does `followUp` as the user would, right away.
bool follow(DesktopQuitTest& t, const FollowUp& followUp) {
  if (followUp.click && !t.desktop.click(t.desktop.mainWindow(), followUp.click->first, followUp.click->second))
    return false;
  if (followUp.key && !t.desktop.key(followUp.key)) return false;
  return t.desktop.type(followUp.mark, kQuickKeyMilliseconds);
}

// A line typed the store does not take, and the store's alert up by itself. The session asks to
// quit first, the question coming by itself and taking nothing (what the user types meanwhile is
// the hostfile's), then the user by the road; or the user asks first, by the road. Either way
// the question is theirs now: it has the keyboard and holds the main window, shown, and what they
// do next reaches nothing of the hostfile. The other program lets go, the user answers Try Again,
// and the application ends with the line stored, without a mark of what came after their request.
void crossed(DesktopQuitTest& t, const Crossing& c) {
  std::string expected = t.typeAChangeTheStoreCannotTake();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const xcb_window_t alert = t.expectAnAlertShownWithoutTheKeys(t.desktop.mainWindow());
  ASSERT_NE(alert, 0u);
  const bool away = c.mainWindow != MainWindow::Shown;
  const xcb_window_t preferences = away ? openPreferences(t) : 0;
  ASSERT_TRUE(!away || preferences != 0) << "Preferences did not open with the keyboard";
  xcb_window_t question = 0;
  if (c.first == First::Session) {
    t.desktop.application().signal(SIGTERM);
    question = t.dialogOtherThan(alert);
    ASSERT_NE(question, 0u) << "the question at quit did not open; the log:\n" << t.desktop.applicationLog();
    if (!away) {
      ASSERT_TRUE(t.desktop.type(kTypedWhileItAsksByItself, kQuickKeyMilliseconds));
      expected += kTypedWhileItAsksByItself;
    }
  }
  if (away) {
    ASSERT_NO_FATAL_FAILURE(putTheMainWindowAway(t, c.mainWindow, preferences));
  }
  if (c.first == First::User && c.road.onTheQuestion) {
    ASSERT_TRUE(t.desktop.key("ctrl+q"));
    question = t.dialogWithTheKeyboard(alert);
    ASSERT_NE(question, 0u) << "the question at quit did not get the keyboard";
  }
  if (c.road.needsTheQuestionsKeyboard && t.desktop.dialogWithTheKeyboard() != question) {
    ASSERT_TRUE(t.desktop.key("F6"));
    question = t.dialogWithTheKeyboard();  // shown anew as the user's
    ASSERT_NE(question, 0u) << "F6 did not give the question the keyboard";
  }
  ASSERT_TRUE(c.road.ask(t, question));
  if (c.road.onTheQuestion) {
    ASSERT_TRUE(DesktopSession::waitUntil([&] { return !t.desktop.isViewable(question); }))
        << c.road.name << " did not close the question";
  }
  // The main window, closed, comes back in a new window of the X server; the question, turned to
  // or asked again, too: whichever dialog has the keyboard is it.
  bool mainShown = false;
  xcb_window_t held = 0;
  EXPECT_TRUE(DesktopSession::waitUntil([&] {
    mainShown = t.desktop.takeTheMainWindow(preferences);
    for (const xcb_window_t dialog : t.desktop.shownDialogs()) {
      if (t.desktop.hasInputFocus(dialog) && t.desktop.isModal(dialog)) held = dialog;
    }
    return mainShown && held != 0;
  })) << "the question does not have the keyboard and hold the main window, shown (the main window "
      << (mainShown ? "shown" : "not shown") << ", the keyboard with " << t.desktop.activeWindow() << ")";
  for (const FollowUp& followUp : c.followUps) EXPECT_TRUE(follow(t, followUp)) << followUp.name;
  t.releaseStore();
  // The question may have closed by itself by now, the store having taken the line: the
  // application has then ended, and these reach nothing.
  EXPECT_TRUE(t.desktop.key("F6"));
  EXPECT_TRUE(t.desktop.key(c.answerKey));

  const auto status = t.desktop.application().waitFor(DesktopSession::kConditionSeconds);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  const auto rows = t.stored();
  for (const FollowUp& followUp : c.followUps) {
    for (const test::StoredHostfile& row : rows) {
      EXPECT_TRUE(row.contents.find(followUp.mark) == std::string::npos &&
                  row.title.find(followUp.mark) == std::string::npos)
          << "the keys after " << followUp.name << " reached a hostfile; " << test::describe(rows);
    }
  }
  ASSERT_EQ(rows.size(), 1u) << "Ctrl+N after a click in the list made a hostfile; " << test::describe(rows);
  EXPECT_EQ(rows.front().contents, expected);
  EXPECT_EQ(t.desktop.applicationLog().find("changes are lost"), std::string::npos) << t.desktop.applicationLog();
}

// The table's name of what is crossed.
std::string nameOf(First first) { return first == First::Session ? "SessionFirst" : "UserFirst"; }
std::string nameOf(MainWindow where) {
  switch (where) {
    case MainWindow::Shown: return "";
    case MainWindow::Closed: return "MainWindowClosed";
    case MainWindow::Minimised: return "MainWindowMinimised";
  }
  return "";
}
std::string nameOf(WindowManager manager) {
  switch (manager) {
    case WindowManager::Openbox: return "UnderOpenbox";
    case WindowManager::Metacity: return "UnderMetacity";
    case WindowManager::Xfwm4: return "UnderXfwm4";
    case WindowManager::None: return "WithoutAWindowManager";
  }
  return "";
}

Case crossing(std::string name, const Crossing& c, WindowManager manager) {
  return {std::move(name), [c](DesktopQuitTest& t) { crossed(t, c); }, manager};
}

// {the session first, the user first} x every road x {the main window shown, closed, minimised}
// x every window manager, each run followed by typing, a click in the editor and a click in the
// list. Without a window manager there is none to take Alt+F4, to close a window from its frame
// or to minimise one: those are not there. While the main window is away, the roads made in it
// are not there either.
std::vector<Case> crossedTable() {
  std::vector<Case> rows;
  for (const WindowManager manager :
       {WindowManager::Openbox, WindowManager::Metacity, WindowManager::Xfwm4, WindowManager::None}) {
    for (const MainWindow where : {MainWindow::Shown, MainWindow::Closed, MainWindow::Minimised}) {
      if (manager == WindowManager::None && where == MainWindow::Minimised) continue;
      for (const First first : {First::Session, First::User}) {
        for (const Road& road : {kCtrlQ, kMenuQuit, kCtrlW, kAltF4, kWindowManagersClose, kF6,
                                 kQuestionClosedByTheWindowManager, kAltF4OnTheQuestion, kQuestionsFrameClose}) {
          if (manager == WindowManager::None && road.byTheWindowManager) continue;
          if (where != MainWindow::Shown && !road.whileTheMainWindowIsAway) continue;
          if (first == First::User && road.sessionFirstOnly) continue;
          // The window managers minimise the question that came by itself with the main window.
          if (first == First::Session && where == MainWindow::Minimised && road.clicksTheQuestion) continue;
          const Crossing c{first, road, {kTyping, kClickInTheEditor, kClickInTheList}, "Return", where};
          rows.push_back(crossing(nameOf(first) + road.name + nameOf(where) + nameOf(manager), c, manager));
        }
      }
    }
  }
  return rows;
}

// The user's acts one at a time, as a user tried them: a close or a Quit, keys or a click in the
// editor and keys, F6 and Try Again.
const Case kOneActAtATime[] = {
    crossing("SessionFirstCtrlWThenTypingUnderMetacity", {First::Session, kCtrlW, {kTyping}},
             WindowManager::Metacity),
    crossing("SessionFirstCtrlWThenTypingWithoutAWindowManager", {First::Session, kCtrlW, {kTyping}},
             WindowManager::None),
    crossing("SessionFirstWindowManagersCloseThenTypingUnderOpenbox",
             {First::Session, kWindowManagersClose, {kTyping}}, WindowManager::Openbox),
    crossing("SessionFirstCtrlQThenAClickInTheEditorAndEscapeUnderOpenbox",
             {First::Session, kCtrlQ, {kClickInTheEditor}, "Escape"}, WindowManager::Openbox),
    crossing("UserFirstCtrlWThenTypingUnderMetacity", {First::User, kCtrlW, {kTyping}},
             WindowManager::Metacity),
    crossing("UserFirstCtrlQThenAClickInTheEditorAndEscapeUnderOpenbox",
             {First::User, kCtrlQ, {kClickInTheEditor}, "Escape"}, WindowManager::Openbox),
};

const Case kCases[] = {
    {"TryAgainThatFailsAsksAgainWithTheKeyboard", tryAgainThatFailsAsksWithTheKeyboard},
    {"TheQuitGoesOnOnceTheStoreTookTheChange", theQuitGoesOnOnceTheStoreTookTheChange},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboard", tryAgainBy(QuestionCame::BySessionThenF6, "Return")},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardUnderMetacity",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), WindowManager::Metacity},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardUnderXfwm4",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), WindowManager::Xfwm4},
    {"SessionsQuestionTurnedToByF6ThenReturnKeepsTheKeyboardWithoutAWindowManager",
     tryAgainBy(QuestionCame::BySessionThenF6, "Return"), WindowManager::None},
    {"SessionsQuestionTurnedToByF6ThenEscapeKeepsTheKeyboard", tryAgainBy(QuestionCame::BySessionThenF6, "Escape")},
    {"UsersQuestionThenReturnKeepsTheKeyboard", tryAgainBy(QuestionCame::ByUsersQuit, "Return")},
    {"SessionsFirstRequestAfterTheUsersQuitLeavesTheQuestion", sessionsRequestAfterTheUsersQuit},
    {"SessionsEndWithoutQuestionsAfterTheUsersQuitEndsAtOnce", sessionsEndWithoutQuestionsAfterTheUsersQuit},
    {"SessionsEndWithNothingToAskHoldsNothing", sessionsEndWithNothingToAskHoldsNothing},
    {"SessionsRequestThatAsksIsLogged", sessionsRequestThatAsksIsLogged},
    {"CtrlWInTheUsersQuestionLeavesTheKeysToIt", ctrlWInTheUsersQuestion},
    {"SessionsEndWithoutQuestionsWithNoQuestionOpenEndsAtOnce", sessionsEndWithoutQuestionsWithNoQuestionOpen},
    {"AClickInTheWindowTheQuestionHoldsLeavesTheKeysToItUnderMetacity", clickInTheWindowTheQuestionHolds,
     WindowManager::Metacity},
    {"AClickInTheWindowTheQuestionHoldsLeavesTheKeysToItWithoutAWindowManager", clickInTheWindowTheQuestionHolds,
     WindowManager::None},
};

const auto kName = [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Desktop, DesktopQuitTest, ::testing::ValuesIn(kCases), kName);
INSTANTIATE_TEST_SUITE_P(Crossed, DesktopQuitTest, ::testing::ValuesIn(crossedTable()), kName);
INSTANTIATE_TEST_SUITE_P(OneActAtATime, DesktopQuitTest, ::testing::ValuesIn(kOneActAtATime), kName);

}  // namespace
