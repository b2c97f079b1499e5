/*
 * Tests UserNotificationCenter against the fake server on a private dbus-daemon that the whole
 * suite shares, each test starting its own server and a centre aimed at the bus address. The
 * centre's replies and the server's signals are handled on the main thread only while
 * QTest::qWaitFor or qWait spin its event loop, so every check waits that way. RecordingDelegate
 * records what the centre reports; to show something did not happen, tests deliver or activate a
 * later notice as a marker, relying on in-order delivery from one sender. One test reruns this
 * binary as a child to check withdrawal at an abrupt exit.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/UserNotificationCenter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/platform/appkit/FakeNotificationServer.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/appkit/QtTestSupport.h"

// The process's environment, copied into the spawned child's so it runs under the same settings.
extern char** environ;

namespace {

using appkit::UserNotification;
using appkit::UserNotificationActivationType;
using appkit::UserNotificationCenter;

// Records what the centre tells it; answers shouldPresent with `present`.
class RecordingDelegate : public appkit::UserNotificationCenterDelegate {
 public:
  // Read each time the centre asks, so a test can flip it between deliveries.
  bool present = true;
  std::vector<std::shared_ptr<UserNotification>> deliveredOnes;
  // The type is copied at the call, because later activations overwrite the notice's own
  // activationType.
  std::vector<std::pair<std::shared_ptr<UserNotification>, UserNotificationActivationType>> activations;

  bool shouldPresentNotification(UserNotificationCenter&, const std::shared_ptr<UserNotification>&) override {
    return present;
  }
  void didDeliverNotification(UserNotificationCenter&, const std::shared_ptr<UserNotification>& n) override {
    deliveredOnes.push_back(n);
  }
  void didActivateNotification(UserNotificationCenter&, const std::shared_ptr<UserNotification>& n) override {
    activations.emplace_back(n, n->activationType);
  }
};

using test::LogCapture;

// Each call makes a new object with the same identifier, so tests tell notices apart by pointer.
std::shared_ptr<UserNotification> refreshNotice() {
  auto n = std::make_shared<UserNotification>();
  n->identifier = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  n->title = "Remote Hostfiles Updated";
  n->subtitle = "One remote hostfile updated.";
  n->informativeText = "Apply your changes now.";
  n->hasActionButton = true;
  n->actionButtonTitle = "Apply";
  return n;
}

// Without "body-markup" the body goes out unescaped; a server lacking "actions" gets no actions at
// all.
const QStringList kFullCapabilities{"actions", "body"};

class UserNotificationCenterTest : public ::testing::Test {
 protected:
  // Runs once per suite: one daemon serves every test.
  static void SetUpTestSuite() {
    test::qtApplication();
    bus_ = new test::PrivateBus();
    // Before any use of the session bus in this process, so the default centre talks to ours.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus_->address()));
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  // An empty address means the daemon did not start, so each test stops here instead of timing out
  // on D-Bus calls.
  void SetUp() override { ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start"; }

  static const std::string& address() { return bus_->address(); }

  // Delivers `n` and waits until the server has it and the centre has its id.
  static void deliverAndWait(UserNotificationCenter& center, test::FakeNotificationServer& server,
                             const std::shared_ptr<UserNotification>& n) {
    // Taking the count first makes the wait look for exactly one new Notify, even after earlier
    // cases already added some.
    const size_t before = server.notifyCalls().size();
    center.deliverNotification(n);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.notifyCalls().size() == before + 1 && n->delivered; }, 5000));
  }

  static test::PrivateBus* bus_;
};

test::PrivateBus* UserNotificationCenterTest::bus_ = nullptr;

TEST_F(UserNotificationCenterTest, TheDefaultCentreShowsTheNoticeOnTheSessionBusWithItsTextsAndActions) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  auto delegate = std::make_shared<RecordingDelegate>();
  // The default centre takes its bus from DBUS_SESSION_BUS_ADDRESS, set in SetUpTestSuite, so it
  // reaches this test's server.
  UserNotificationCenter& center = UserNotificationCenter::defaultUserNotificationCenter();
  center.setDelegate(delegate);
  auto n = refreshNotice();

  deliverAndWait(center, server, n);

  const auto call = server.notifyCalls().back();
  EXPECT_EQ(call.appName, "Quillmere");
  EXPECT_EQ(call.replacesId, 0u);
  EXPECT_EQ(call.summary, "Remote Hostfiles Updated");
  // Subtitle and informative text are joined by a newline; the title goes to the summary alone.
  EXPECT_EQ(call.body, "One remote hostfile updated.\nApply your changes now.");
  // Keys and labels alternate: "default" with an empty label for clicking the notice, then "apply"
  // labelled with actionButtonTitle.
  EXPECT_EQ(call.actions, (QStringList{"default", "", "apply", "Apply"}));
  ASSERT_EQ(delegate->deliveredOnes.size(), 1u);
  EXPECT_EQ(delegate->deliveredOnes[0], n);
  const auto listed = center.deliveredNotifications();
  EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end());

  // The action button reaches the delegate on the main thread with the platform's type 2.
  server.emitActionInvoked(call.id, "apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate->activations.empty(); }, 5000));
  EXPECT_EQ(delegate->activations[0].first, n);
  EXPECT_EQ(int(delegate->activations[0].second), 2);
  // The default centre outlives this test, so the notice and delegate are dropped to keep them out
  // of later tests.
  center.removeDeliveredNotification(n);
  center.setDelegate({});
}

TEST_F(UserNotificationCenterTest, BodyJoinsOnlyTheTextsThatAreSetAndNoActionButtonMeansOnlyTheBodyAction) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  UserNotificationCenter center(address());
  struct Case {
    std::string subtitle, informative;
    QString body;
  };
  // Each set text alone becomes the body and both empty give an empty body; hasActionButton stays
  // false, so only "default" is offered.
  const Case cases[] = {{"Sub", "", "Sub"}, {"", "Info", "Info"}, {"", "", ""}};
  for (const Case& c : cases) {
    auto n = std::make_shared<UserNotification>();
    n->title = "T";
    n->subtitle = c.subtitle;
    n->informativeText = c.informative;
    deliverAndWait(center, server, n);
    EXPECT_EQ(server.notifyCalls().back().body, c.body) << c.subtitle << "|" << c.informative;
    EXPECT_EQ(server.notifyCalls().back().actions, (QStringList{"default", ""}));
  }
}

// A notice's texts are plain text: a server that reads the body as markup gets it escaped, so that
// it shows what a server without markup shows as it is.
TEST_F(UserNotificationCenterTest, TheBodyIsEscapedForAServerThatTakesMarkup) {
  const std::string text = "<b>x</b> & <a href='http://x'>link</a> <i unclosed";
  struct Case {
    QStringList capabilities;
    QString body;
  };
  // Only the body is escaped for a body-markup server, with &, < and > turned into entities and
  // quotes left alone; the summary stays as given.
  const Case cases[] = {
      {kFullCapabilities, QString::fromStdString(text)},
      {kFullCapabilities + QStringList{"body-markup"},
       "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href='http://x'&gt;link&lt;/a&gt; &lt;i unclosed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities.join(' ').toStdString());
    test::FakeNotificationServer server(address(), c.capabilities);
    ASSERT_TRUE(server.registered());
    UserNotificationCenter center(address());
    auto n = std::make_shared<UserNotification>();
    n->title = text;
    n->subtitle = text;
    deliverAndWait(center, server, n);
    EXPECT_EQ(server.notifyCalls().back().body.toStdString(), c.body.toStdString());
    EXPECT_EQ(server.notifyCalls().back().summary.toStdString(), text);  // always plain text
  }
}

TEST_F(UserNotificationCenterTest, SignalsMapToActivationTypesOnlyForIdsThisCentreSent) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  UserNotificationCenter center(address());
  auto delegate = std::make_shared<RecordingDelegate>();
  center.setDelegate(delegate);
  auto n = refreshNotice();
  deliverAndWait(center, server, n);
  // On this fresh server the id is 1; the centre must match signals against it.
  const uint id = server.notifyCalls().back().id;

  // Signals from one sender arrive in order, so once the last (marker) activation is seen, the
  // ones before it were either reported or ignored.
  server.emitActionInvoked(id + 100, "apply");  // another application's notice
  server.emitActionInvoked(id, "reply");         // a key we never offered
  server.emitActionInvoked(id, "default");
  server.emitActionInvoked(id, "apply");
  // Only the default and apply signals for our id count; the short qWait after lets any extra
  // report show up as a third before the count is checked.
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->activations.size() >= 2; }, 5000));
  QTest::qWait(50);
  ASSERT_EQ(delegate->activations.size(), 2u);
  // "default" maps to ContentsClicked and "apply", the action button's key, to
  // ActionButtonClicked; the notice keeps the last type.
  EXPECT_EQ(delegate->activations[0].second, UserNotificationActivationType::ContentsClicked);
  EXPECT_EQ(delegate->activations[1].second, UserNotificationActivationType::ActionButtonClicked);
  EXPECT_EQ(n->activationType, UserNotificationActivationType::ActionButtonClicked);

  // Closed by the desktop: it leaves the list and later signals for it are ignored.
  server.emitNotificationClosed(id, 2);
  // No call from the test removes it: the closed signal alone empties the centre's list.
  ASSERT_TRUE(QTest::qWaitFor([&] { return center.deliveredNotifications().empty(); }, 5000));
  auto marker = refreshNotice();
  deliverAndWait(center, server, marker);
  // The old id's signal precedes the marker's, so when the marker's activation is the third, the
  // old one was ignored.
  server.emitActionInvoked(id, "apply");
  server.emitActionInvoked(server.notifyCalls().back().id, "default");
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->activations.size() >= 3; }, 5000));
  QTest::qWait(50);
  ASSERT_EQ(delegate->activations.size(), 3u);
  EXPECT_EQ(delegate->activations[2].first, marker);
}

TEST_F(UserNotificationCenterTest, RemovingANoticeClosesItOnTheDesktopAndAReleasedDelegateIsNotCalled) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  UserNotificationCenter center(address());
  auto delegate = std::make_shared<RecordingDelegate>();
  center.setDelegate(delegate);
  auto kept = refreshNotice();
  auto removed = refreshNotice();
  deliverAndWait(center, server, kept);
  deliverAndWait(center, server, removed);
  // On a fresh server ids follow call order: index 0 is kept's, index 1 removed's.
  const uint keptId = server.notifyCalls()[0].id;
  const uint removedId = server.notifyCalls()[1].id;

  // The list changes at once, while CloseNotification reaches the server asynchronously and is
  // waited for.
  center.removeDeliveredNotification(removed);
  EXPECT_EQ(center.deliveredNotifications(), (std::vector{kept}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !server.closeCalls().empty(); }, 5000));
  EXPECT_EQ(server.closeCalls(), (std::vector<uint>{removedId}));

  // Expiry proves the centre holds no strong reference to its delegate.
  std::weak_ptr<RecordingDelegate> gone = delegate;
  delegate.reset();
  ASSERT_TRUE(gone.expired());
  // The signal is still handled, setting kept's activationType, though no delegate is left to
  // call.
  server.emitActionInvoked(keptId, "apply");
  ASSERT_TRUE(QTest::qWaitFor([&] { return kept->activationType == UserNotificationActivationType::ActionButtonClicked; }, 5000));
}

TEST_F(UserNotificationCenterTest, ADeclinedNoticeIsDeliveredWithoutBeingShown) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  UserNotificationCenter center(address());
  auto delegate = std::make_shared<RecordingDelegate>();
  center.setDelegate(delegate);
  auto declined = refreshNotice();
  // A declined notice is marked delivered and reported to the delegate synchronously, with no call
  // to the server.
  delegate->present = false;
  center.deliverNotification(declined);
  EXPECT_TRUE(declined->delivered);
  EXPECT_EQ(delegate->deliveredOnes, (std::vector{declined}));

  delegate->present = true;
  auto shown = refreshNotice();
  deliverAndWait(center, server, shown);
  // One Notify shows the declined notice never reached the server, yet the centre lists both in
  // delivery order.
  EXPECT_EQ(server.notifyCalls().size(), 1u);  // only the second reached the desktop
  EXPECT_EQ(center.deliveredNotifications(), (std::vector{declined, shown}));
}

TEST_F(UserNotificationCenterTest, AServerWithoutActionsGetsNoneAndOneLineIsLogged) {
  // Lacking "actions", the server gets an empty action list even for a notice with an action
  // button.
  test::FakeNotificationServer server(address(), {"body"});
  ASSERT_TRUE(server.registered());
  UserNotificationCenter center(address());
  LogCapture log;
  auto n = refreshNotice();
  deliverAndWait(center, server, n);
  EXPECT_TRUE(server.notifyCalls().back().actions.isEmpty());
  EXPECT_EQ(server.notifyCalls().back().summary, "Remote Hostfiles Updated");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("shows no actions"), std::string::npos) << lines[0];
}

TEST_F(UserNotificationCenterTest, WithoutABusOrWithoutTheServiceItLogsAndDeliversNothing) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string address;
  };
  // One address has no socket at all; the other is the live bus, where this test starts no server,
  // so the service name is unowned.
  const Case cases[] = {
      {"dead socket", "unix:path=" + dir.file("no-bus-here")},
      {"bus without the service", address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto delegate = std::make_shared<RecordingDelegate>();
    UserNotificationCenter center(c.address);
    center.setDelegate(delegate);
    auto n = refreshNotice();
    const auto start = std::chrono::steady_clock::now();
    center.deliverNotification(n);
    // The call itself returns at once; the failure is reported within the D-Bus timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The failure line arrives asynchronously; the qWait after it lets any second line appear
    // before the count is checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.lines().empty(); }, 5000));
    QTest::qWait(50);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("\"Remote Hostfiles Updated\" not shown"), std::string::npos) << log.lines()[0];
    // Failure leaves the notice undelivered, unlisted and unreported to the delegate.
    EXPECT_FALSE(n->delivered);
    EXPECT_TRUE(center.deliveredNotifications().empty());
    EXPECT_TRUE(delegate->deliveredOnes.empty());
  }
}

TEST_F(UserNotificationCenterTest, ACentreDestroyedWhileDeliveringIsNotCalledBack) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto n = refreshNotice();
  {
    UserNotificationCenter center(address());
    center.setDelegate(delegate);
    // The centre is destroyed right after sending the asynchronous Notify, before its reply can be
    // handled.
    center.deliverNotification(n);
  }
  // A second centre's delivery serves as the marker that the server has answered the first.
  UserNotificationCenter other(address());
  deliverAndWait(other, server, refreshNotice());
  QTest::qWait(50);
  // Had the destroyed centre handled the reply, n would be delivered and the delegate told.
  EXPECT_FALSE(n->delivered);
  EXPECT_TRUE(delegate->deliveredOnes.empty());
}

// The child of the test below: a program that shows two notices, withdraws them all and ends at
// once, without any of Qt's orderly shutdown. Started only by its parent.
TEST(UserNotificationCenterChild, DISABLED_ShowsTwoNoticesWithdrawsThemAndEnds) {
  test::qtApplication();
  UserNotificationCenter center(qgetenv("QM_NOTICES_BUS").toStdString());
  auto first = refreshNotice(), second = refreshNotice();
  center.deliverNotification(first);
  center.deliverNotification(second);
  // Exit status 2 means the replies did not come in time, 3 that the list was not emptied; _exit
  // skips destructors and Qt's shutdown.
  if (!QTest::qWaitFor([&] { return first->delivered && second->delivered; }, 10000)) ::_exit(2);
  center.removeAllDeliveredNotifications();
  ::_exit(center.deliveredNotifications().empty() ? 0 : 3);
}

// A program that withdraws its notices as it ends leaves none on the desktop: the calls reach the
// desktop before the process is gone, however abruptly it goes.
TEST_F(UserNotificationCenterTest, NoticesRemovedRightBeforeTheProgramEndsLeaveTheDesktop) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  // QM_NOTICES_BUS comes first, then this process's own environment, so the child finds the bus
  // and runs under the same settings.
  std::vector<std::string> environment{"QM_NOTICES_BUS=" + address()};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // /proc/self/exe reruns this test binary; the two flags make it run only the disabled child
  // test.
  char executable[] = "/proc/self/exe";
  char disabled[] = "--gtest_also_run_disabled_tests";
  char filter[] = "--gtest_filter=UserNotificationCenterChild.DISABLED_ShowsTwoNoticesWithdrawsThemAndEnds";
  char* argv[] = {executable, disabled, filter, nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, executable, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  // Polled with WNOHANG inside qWaitFor, allowing the child up to a minute.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60000));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Two Notify calls with both ids closed show the removals reached the server before the child
  // ended; sorting makes the close order irrelevant.
  ASSERT_EQ(server.notifyCalls().size(), 2u);
  auto closed = server.closeCalls();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<uint>{server.notifyCalls()[0].id, server.notifyCalls()[1].id}));
}

// A run that ended without withdrawing its notice: the next run is told when the user chooses it,
// acts on nothing, and says so in the log; another program's notice stays unremarked.
TEST_F(UserNotificationCenterTest, ANoticeLeftByAnEarlierRunIsLoggedWhenChosenAndNotActedOn) {
  test::FakeNotificationServer server(address(), kFullCapabilities);
  ASSERT_TRUE(server.registered());
  {
    UserNotificationCenter earlier(address());
    deliverAndWait(earlier, server, refreshNotice());
  }
  // The earlier centre is gone, but its notice keeps this id on the server, which the signals
  // below refer to.
  const uint left = server.notifyCalls().back().id;
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();  // read afresh, as a new process would

  LogCapture log;
  UserNotificationCenter center(address());
  auto delegate = std::make_shared<RecordingDelegate>();
  center.setDelegate(delegate);
  server.emitActionInvoked(left + 100, "apply");  // another program's
  server.emitActionInvoked(left, "apply");
  // A notice of this run serves as the marker that the signals before it have been handled.
  auto marker = refreshNotice();
  deliverAndWait(center, server, marker);
  server.emitActionInvoked(server.notifyCalls().back().id, "default");
  // Only the marker reaches the delegate; the earlier run's notice is logged, not reported.
  ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->activations.size() == 1; }, 5000));
  EXPECT_EQ(delegate->activations[0].first, marker);
  // With a fresh server left is 1, so the other program's id is 101, which produces no line.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("notice " + std::to_string(left) + " was left by an earlier run; its \"apply\" cannot "
                                "be acted on now."),
            std::string::npos)
      << log.lines()[0];
}

}  // namespace
