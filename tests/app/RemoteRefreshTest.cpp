// Remote hostfile refresh against a real HTTP server on 127.0.0.1, with the refresh notification
// going to a fake notification server on a private session bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QProgressBar>
#include <QToolBar>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AdministratorRun.h"
#include "app/PreferencesWindowController.h"
#include "app/QMTableView.h"
#include "app/RefreshNotifier.h"
#include "app/RemoteRefresher.h"
#include "app/UTF8Text.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/appkit/UserNotificationCenter.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Timer.h"
#include "platform/foundation/UUID.h"
#include "platform/net/URLSession.h"
#include "tests/app/AppFixture.h"
#include "tests/support/RecordingShellRunner.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/appkit/FakeNotificationServer.h"
#include "tests/platform/appkit/PlainTextCheck.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/ServedBodies.h"
#include "tests/support/BodyServer.h"
#include "tests/support/GzipBomb.h"
#include "tests/support/RawHttpResponder.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/ResidentPeak.h"

namespace {

using app::HostGroupFields;
using app::RefreshNotifier;
using app::RemoteRefresher;

// Serves /h/<name> with the status and body set for that name (404 for unknown names), counts the
// requests per name, and can hold a name's answer until it is released.
class HostfileServer {
 public:
  HostfileServer() {
    auto& routes = server_.routes();
    routes.set_keep_alive_max_count(1);
    routes.Get(R"(/h/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string name = request.matches[1];
      std::unique_lock lock(mutex_);
      ++hits_[name];
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_.contains(name); });
      response.set_header("Cache-Control", "no-store");
      const auto found = answers_.find(name);
      if (found == answers_.end()) {
        response.status = 404;
        return;
      }
      response.status = found->second.first;
      response.set_content(found->second.second, "text/plain");
    });
    server_.start();
  }
  ~HostfileServer() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }

  void answer(const std::string& name, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    answers_[name] = {status, body};
  }
  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }
  int hits(const std::string& name) {
    std::lock_guard lock(mutex_);
    return hits_[name];
  }
  int totalHits() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : hits_) total += count;
    return total;
  }
  std::string url(const std::string& name) const { return server_.url("/h/" + name); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> hits_;
  std::set<std::string> held_;
  test::LoopbackServer server_;  // last: stopped first, after held answers were let go
};

// An address on 127.0.0.1 where a connection is refused.
std::string refusedURL() { return test::refusingPortURL("/h/refused"); }

// The security stand-in's certificate fixtures.
std::string securityFixture(const std::string& name) {
  const std::string here = QM_TEST_FIXTURES;  // .../tests/app/fixtures
  return here.substr(0, here.rfind("/app/fixtures")) + "/platform/security/fixtures/" + name;
}

using RecordingRunner = test::RecordingShellRunner;

using test::LogCapture;

class RemoteRefreshTest : public test::AppFixture {
 protected:
  static void SetUpTestSuite() { bus_ = new test::PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    AppFixture::SetUp();
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("flush-for-test"));
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(hostsDir_.file("quillmere.log"));
    foundation::AppleScript::setRunnerForTesting(runner_);
    ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start";
    desktop_ = std::make_unique<test::FakeNotificationServer>(bus_->address(), QStringList{"actions", "body"});
    ASSERT_TRUE(desktop_->registered());
    center_ = std::make_unique<appkit::UserNotificationCenter>(bus_->address());
  }

  void TearDown() override {
    AppFixture::TearDown();
    center_.reset();
    desktop_.reset();
    foundation::AppleScript::setRunnerForTesting(nullptr);
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::nullopt);
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
  }

  // Launches with refresh notifications going to the private bus.
  void launchApp() {
    delegate_ = std::make_unique<app::AppDelegate>(center_.get());
    delegate_->applicationDidFinishLaunching();
  }

  // A hostfile written through a save block, as the windows create them, then found again in the
  // default context. An absent `url` leaves the remote address unset.
  static coredata::ManagedObjectPtr addHostfile(app::HostGroupKind kind, const std::string& title,
                                                const std::optional<std::string>& url, const std::string& contents) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      auto record = HostGroupFields::insertNewRecord(kind, local);
      // Contents while the title is absent, as creation does, so the new record is not dirty.
      record->setValueForKey(foundation::Value(), "title");
      record->setValueForKey(contents, "contents");
      record->setValueForKey(title, "title");
      record->setValueForKey(url ? foundation::Value(*url) : foundation::Value(), "remoteURL");
    });
    return findHostfile(title);
  }
  static coredata::ManagedObjectPtr addRemote(const std::string& title, const std::optional<std::string>& url,
                                              const std::string& contents) {
    return addHostfile(app::HostGroupKind::Remote, title, url, contents);
  }
  static coredata::ManagedObjectPtr findHostfile(const std::string& title) {
    return DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "title", foundation::Value(title),
                                                     DSManagedObjectContext::DS_defaultContext());
  }
  static std::string contentsOf(const coredata::ManagedObjectPtr& record) {
    return HostGroupFields::contentsProxy(*record).value_or("(none)");
  }

  // Refreshes every remote hostfile and waits for the end; the number updated, or -1 on timeout.
  int refreshAllAndWait() {
    std::optional<int> updated;
    delegate_->remoteRefresher().refreshAll([&](int count) { updated = count; });
    EXPECT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));
    return updated.value_or(-1);
  }
  int refreshOneAndWait(const coredata::ManagedObjectPtr& record) {
    std::optional<int> updated;
    EXPECT_TRUE(delegate_->remoteRefresher().refreshOne(record, [&](int count) { updated = count; }));
    EXPECT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));
    return updated.value_or(-1);
  }

  static test::PrivateBus* bus_;
  HostfileServer server_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::unique_ptr<test::FakeNotificationServer> desktop_;
  std::unique_ptr<appkit::UserNotificationCenter> center_;
};

test::PrivateBus* RemoteRefreshTest::bus_ = nullptr;

TEST_F(RemoteRefreshTest, RefreshOfAllNotifiesOfTheOneUpdatedHostfileAndKeepsWhatFailed) {
  launchApp();
  // Plain text, not JSON: taken as it is.
  server_.answer("new", 200, "10.0.0.2 fresh.test\n# not { json");
  server_.answer("same", 200, "10.0.0.3 same.test");
  const auto fresh = addRemote("Fresh", server_.url("new"), "10.0.0.1 old.test");
  const auto same = addRemote("Same", server_.url("same"), "10.0.0.3 same.test");
  const auto missing = addRemote("Missing", server_.url("missing"), "10.0.0.4 kept.test");
  const auto noAddress = addRemote("No address", std::nullopt, "10.0.0.5 untouched.test");
  const auto local = addHostfile(app::HostGroupKind::Local, "Local", server_.url("local"), "10.0.0.6 local.test");

  EXPECT_EQ(refreshAllAndWait(), 1);
  EXPECT_EQ(contentsOf(fresh), "10.0.0.2 fresh.test\n# not { json");
  EXPECT_TRUE(HostGroupFields::isDirty(*fresh));
  EXPECT_EQ(contentsOf(same), "10.0.0.3 same.test");
  EXPECT_FALSE(HostGroupFields::isDirty(*same));
  EXPECT_EQ(contentsOf(missing), "10.0.0.4 kept.test");
  EXPECT_FALSE(HostGroupFields::isDirty(*missing));
  EXPECT_EQ(contentsOf(noAddress), "10.0.0.5 untouched.test");
  EXPECT_EQ(server_.hits("local"), 0);
  EXPECT_EQ(server_.totalHits(), 3);
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_TRUE(events_.empty());

  ASSERT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 1; }));
  const auto call = desktop_->notifyCalls()[0];
  EXPECT_EQ(call.summary, "Remote Hostfiles Updated");
  EXPECT_EQ(call.body, "One remote hostfile updated.\nApply your changes now.");
  EXPECT_EQ(call.actions, (QStringList{"default", "", "apply", "Apply"}));
}

// Whether a long text came back unchanged is found off the main thread, against the hostfile's text
// as the download began; a hostfile whose text changed while it ran is compared with what it holds
// when the answer comes.
TEST_F(RemoteRefreshTest, ALongTextIsComparedWithWhatTheHostfileHoldsWhenTheAnswerComes) {
  launchApp();
  std::string served;
  for (int n = 0; served.size() < (256u << 10); ++n) served += "0.0.0.0 ads" + std::to_string(n) + ".test\n";
  server_.answer("long", 200, served);
  const auto record = addRemote("Long", server_.url("long"), served);

  EXPECT_EQ(refreshAllAndWait(), 0) << "the same text";
  EXPECT_FALSE(HostGroupFields::isDirty(*record));

  struct Case {
    const char* title;
    std::string meanwhile;  // the text the hostfile gets while the download runs
    int updated;
  };
  const Case cases[] = {
      {"changed meanwhile to another text", "10.0.0.9 edited.test", 1},
      {"changed meanwhile to the text served", served, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    server_.hold("long");
    const int hits = server_.hits("long");
    std::optional<int> updated;
    delegate_->remoteRefresher().refreshAll([&](int count) { updated = count; });
    ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("long") > hits; }));
    HostGroupFields::setContentsProxy(*record, std::string(c.meanwhile));
    server_.release("long");
    ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));
    EXPECT_EQ(*updated, c.updated);
    EXPECT_TRUE(contentsOf(record) == served);
  }
}

TEST_F(RemoteRefreshTest, SubtitleCountsInWordsOnlyForOne) {
  const std::pair<int, std::string> cases[] = {
      {1, "One remote hostfile updated."}, {2, "2 remote hostfiles updated."}, {12, "12 remote hostfiles updated."}};
  for (const auto& [count, subtitle] : cases) EXPECT_EQ(RefreshNotifier::subtitleFor(count), subtitle) << count;
  const auto notice = RefreshNotifier::makeNotification(2);
  EXPECT_EQ(notice->subtitle, "2 remote hostfiles updated.");
  EXPECT_EQ(notice->informativeText, "Apply your changes now.");
  EXPECT_TRUE(notice->hasActionButton);
  EXPECT_EQ(notice->actionButtonTitle, "Apply");
  EXPECT_TRUE(foundation::UUID::fromString(notice->identifier).has_value());
  EXPECT_NE(RefreshNotifier::makeNotification(2)->identifier, notice->identifier);
}

// A download that fails, or brings nothing readable, must never wipe the hostfile.
TEST_F(RemoteRefreshTest, FailedOrUnreadableDownloadsKeepTheLastGoodContents) {
  const std::string forgedLine = "2026-12-13 10:00:00.000 quillmere[1:1] Remote hostfile forged";
  launchApp();
  server_.answer("server-error", 500, "oops");
  server_.answer("empty", 200, "");
  server_.answer("blank", 200, " \r\n\t\n");
  server_.answer("not-utf8", 200, std::string("10.0.0.1 \xff\xfe bad", 15));
  // Status 200, then the connection ends halfway through the body it announced.
  test::RawHttpResponder cutShort("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n10.0.0.1 half.test\n");
  struct Case {
    std::string title, url;
  };
  const Case cases[] = {{"404", server_.url("missing")},    {"500", server_.url("server-error")},
                        {"refused", refusedURL()},          {"unparsable", "http://[::1"},
                        {"empty address", ""},              {"empty body", server_.url("empty")},
                        {"blank body", server_.url("blank")},   {"not UTF-8", server_.url("not-utf8")},
                        {"cut short", cutShort.baseURL() + "/h"},
                        // Kept by an older version, which took a pasted line break into the address.
                        {"line break", server_.url("missing") + "\n" + forgedLine}};
  std::vector<coredata::ManagedObjectPtr> records;
  for (const auto& c : cases) records.push_back(addRemote(c.title, c.url, "10.9.9.9 " + c.title));

  LogCapture log;
  EXPECT_EQ(refreshAllAndWait(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(contentsOf(records[i]), "10.9.9.9 " + cases[i].title) << cases[i].title;
    EXPECT_FALSE(HostGroupFields::isDirty(*records[i])) << cases[i].title;
  }
  // A body that is not text, or holds nothing, fails as a failed transfer does: logged, nothing else.
  EXPECT_TRUE(log.contains(server_.url("not-utf8") + ": the body is not UTF-8 text; its contents are kept."));
  for (const char* name : {"empty", "blank"}) {
    EXPECT_TRUE(log.contains(server_.url(name) + ": the answer is empty; its contents are kept.")) << name;
  }
  // The address's line break is shown, not written: it cannot make a line of its own.
  EXPECT_TRUE(log.contains(server_.url("missing") + "\\n" + forgedLine));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  settle();
  EXPECT_TRUE(desktop_->notifyCalls().empty());
}

// A body over the limit, announced or endless, takes the road of every failed download. Its
// transfer ends where the limit is crossed, or before the body when its length says so.
TEST_F(RemoteRefreshTest, ABodyOverTheLimitFailsLikeAnyFailedDownloadAndExactlyTheLimitPasses) {
  constexpr std::int64_t kLimit = 1 << 20;
  constexpr std::int64_t kEndlessCap = std::int64_t{256} << 20;
  launchApp();
  delegate_->remoteRefresher().setLargestBodyForTesting(kLimit);
  using Kind = test::BodyServer::Kind;
  struct Case {
    const char* title;
    Kind kind;
    std::int64_t length;
    bool passes;
    bool hangsUpEarly;  // the server can tell: it had more to send when the client went
  };
  const Case cases[] = {{"announced over", Kind::AnnouncedOnly, kLimit + 1, false, true},
                        {"endless", Kind::Endless, kEndlessCap, false, true},
                        {"chunked over", Kind::Chunked, kLimit + 1, false, false},
                        {"exactly the limit", Kind::Sized, kLimit, true, false},
                        {"chunked, exactly the limit", Kind::Chunked, kLimit, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    test::BodyServer body(c.kind, c.length);
    const auto record = addRemote(c.title, body.url(), "10.0.10.1 kept.test");
    const std::size_t alertsBefore = alerts_->presentations().size();
    LogCapture log;

    // The timed refresh: no alert; then the single refresh: the alert says why.
    EXPECT_EQ(refreshAllAndWait(), c.passes ? 1 : 0);
    if (c.passes) {
      EXPECT_EQ(contentsOf(record), test::BodyServer::bodyText(c.length));
      continue;
    }
    EXPECT_EQ(alerts_->presentations().size(), alertsBefore);
    list().refresh();
    window().selectHostGroup(record);  // as the window's Refresh refreshes it
    EXPECT_EQ(refreshOneAndWait(record), 0);
    EXPECT_EQ(contentsOf(record), "10.0.10.1 kept.test");
    EXPECT_FALSE(HostGroupFields::isDirty(*record));
    EXPECT_TRUE(log.contains(body.url() + ": larger than 1 MiB; its contents are kept."));
    ASSERT_EQ(alerts_->presentations().size(), alertsBefore + 1);
    const auto& shown = alerts_->presentations().back().alert;
    EXPECT_EQ(shown.messageText(), "An error occurred while retrieving this hosts file.");
    // Trying again would fetch the same body: the alert does not ask for it.
    EXPECT_EQ(shown.informativeText(), "We were unable to update this hosts file's contents from the network.");
    EXPECT_EQ(shown.detailText(), "This hosts file is larger than 1 MiB, the most a remote hosts file may hold.");
    if (!c.hangsUpEarly) continue;
    // Both downloads hung up long before the server was done.
    ASSERT_TRUE(body.waitForFinished(2, 60));
    EXPECT_TRUE(body.peerClosedEarly());
    EXPECT_LT(body.bodyBytesSent(), kEndlessCap / 4);
  }
  // One notice for each body that passed.
  EXPECT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 2; }));
  settle();
  EXPECT_EQ(desktop_->notifyCalls().size(), 2u);
}

// The limit in force without a test's own: 256 MiB, refused by its announced length alone.
TEST_F(RemoteRefreshTest, TheLargestBodyIs256MiBAndALongerAnnouncedBodyIsNeverSent) {
  EXPECT_EQ(RemoteRefresher::kLargestBody, 256 * 1024 * 1024);
  EXPECT_EQ(RemoteRefresher::tooLargeText(RemoteRefresher::kLargestBody),
            "This hosts file is larger than 256 MiB, the most a remote hosts file may hold.");
  // Sizes in the binary units they are counted in, with decimals where they are not whole.
  EXPECT_EQ(RemoteRefresher::tooLargeText(1536 * 1024),
            "This hosts file is larger than 1.50 MiB, the most a remote hosts file may hold.");
  launchApp();
  test::BodyServer body(test::BodyServer::Kind::AnnouncedOnly, RemoteRefresher::kLargestBody + 1);
  const auto record = addRemote("Huge", body.url(), "10.0.11.1 kept.test");
  EXPECT_EQ(refreshOneAndWait(record), 0);
  EXPECT_EQ(contentsOf(record), "10.0.11.1 kept.test");
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.detailText(),
            RemoteRefresher::tooLargeText(RemoteRefresher::kLargestBody));
  ASSERT_TRUE(body.waitForFinished(1, 60));
  EXPECT_TRUE(body.peerClosedEarly());
}

// A server that answers slowly gets one download per hostfile, however often the timer fires.
TEST_F(RemoteRefreshTest, ATimedRefreshStartsNothingForAHostfileStillDownloading) {
  launchApp();
  server_.answer("slow", 200, "10.0.12.2 slow.test");
  server_.answer("quick", 200, "10.0.12.3 quick.test");
  server_.hold("slow");
  const auto slow = addRemote("Slow", server_.url("slow"), "10.0.12.0 slow-old.test");
  const auto quick = addRemote("Quick", server_.url("quick"), "10.0.12.1 quick-old.test");
  auto& refresher = delegate_->remoteRefresher();

  std::optional<int> first;
  EXPECT_EQ(refresher.refreshAll([&](int count) { first = count; }), 2);
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("slow") == 1 && refresher.progress().downloads == 1; }));
  // The second firing: only the quick one starts again.
  EXPECT_EQ(refreshAllAndWait(), 0);
  EXPECT_EQ(server_.hits("slow"), 1);
  EXPECT_EQ(server_.hits("quick"), 2);
  EXPECT_FALSE(first.has_value());

  server_.release("slow");
  ASSERT_TRUE(test::pumpUntil([&] { return first.has_value(); }, 10));
  EXPECT_EQ(*first, 2);
  EXPECT_EQ(contentsOf(slow), "10.0.12.2 slow.test");
  EXPECT_EQ(contentsOf(quick), "10.0.12.3 quick.test");
  // Once it ended, the next firing downloads it again.
  EXPECT_EQ(refresher.refreshAll(), 2);
  ASSERT_TRUE(test::pumpUntil([&] { return refresher.progress().downloads == 0; }, 10));
  EXPECT_EQ(server_.hits("slow"), 2);
}

// Only the newest download for the hostfile's present address may write it: a download of an
// address the hostfile no longer has is cancelled once another starts, and an answer for an old
// address that comes all the same is dropped.
TEST_F(RemoteRefreshTest, AnAnswerForAnOldAddressIsDropped) {
  launchApp();
  server_.answer("a", 200, "10.0.13.1 a.test");
  server_.answer("b", 200, "10.0.13.2 b.test");
  server_.answer("c", 200, "10.0.13.3 c.test");
  server_.hold("a");
  const auto record = addRemote("Moved", server_.url("a"), "10.0.13.0 old.test");
  const auto setAddress = [&](const std::string& name) {
    record->setValueForKey(foundation::Value(server_.url(name)), HostGroup::kRemoteURLKey);
  };
  LogCapture log;

  // Refresh of A; the address becomes B; Refresh again: A is cancelled, B's text is taken.
  std::optional<int> first;
  ASSERT_TRUE(delegate_->remoteRefresher().refreshOne(record, [&](int count) { first = count; }));
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("a") == 1; }));
  setAddress("b");
  EXPECT_EQ(refreshOneAndWait(record), 1);
  EXPECT_EQ(contentsOf(record), "10.0.13.2 b.test");
  ASSERT_TRUE(test::pumpUntil([&] { return first.has_value(); }));
  EXPECT_EQ(*first, 0);
  server_.release("a");
  settle();
  EXPECT_EQ(contentsOf(record), "10.0.13.2 b.test");
  EXPECT_TRUE(log.contains(server_.url("a") + ": a newer download of it was started; this answer is dropped."));

  // A timed refresh of A; the address becomes C with no refresh; A's answer comes and is dropped.
  setAddress("a");
  server_.hold("a");
  std::optional<int> updated;
  delegate_->remoteRefresher().refreshAll([&](int count) { updated = count; });
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("a") == 2; }));
  setAddress("c");
  server_.release("a");
  ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));
  EXPECT_EQ(*updated, 0);
  EXPECT_EQ(contentsOf(record), "10.0.13.2 b.test");
  EXPECT_TRUE(log.contains(server_.url("a") + ": its address changed while it downloaded; the answer is dropped."));
  EXPECT_TRUE(alerts_->presentations().empty());
  EXPECT_EQ(server_.hits("c"), 0);
}

// However often Refresh is pressed while the download runs, the server sees one request and the
// hostfile is written once; every press hears how it ended.
TEST_F(RemoteRefreshTest, RefreshPressedAgainWhileDownloadingStartsNothingMore) {
  launchApp();
  int writes = 0;
  RemoteRefresher::Hooks hooks;
  hooks.contentsChanged = [&](const coredata::ManagedObjectPtr&) { ++writes; };
  const auto refresher = RemoteRefresher::create(std::move(hooks));
  server_.answer("slow", 200, "10.0.14.1 slow.test");
  server_.hold("slow");
  const auto record = addRemote("Slow", server_.url("slow"), "10.0.14.0 old.test");
  std::vector<int> completions;
  for (int press = 0; press < 3; ++press) {
    ASSERT_TRUE(refresher->refreshOne(record, [&](int count) { completions.push_back(count); }));
  }
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("slow") == 1; }));
  // A timed refresh meanwhile starts nothing either.
  EXPECT_EQ(refresher->refreshAll(), 0);
  settle();
  EXPECT_EQ(refresher->progress().downloads, 1);
  server_.release("slow");
  ASSERT_TRUE(test::pumpUntil([&] { return completions.size() == 3; }, 10));
  EXPECT_EQ(completions, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(contentsOf(record), "10.0.14.1 slow.test");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(server_.hits("slow"), 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"refreshRemote", "refreshRemote", "refreshRemote"}));
}

// A hostfile made in the window is refreshed before its first save; the save gives it its
// permanent ID while the download runs. It is still the same hostfile: pressed again, Refresh
// joins the download under way, and its answer is written once.
TEST_F(RemoteRefreshTest, RefreshPressedAgainAfterTheFirstSaveJoinsTheDownloadUnderWay) {
  launchApp();
  int writes = 0;
  RemoteRefresher::Hooks hooks;
  hooks.contentsChanged = [&](const coredata::ManagedObjectPtr&) { ++writes; };
  const auto refresher = RemoteRefresher::create(std::move(hooks));
  server_.answer("renamed", 200, "10.0.14.9 renamed.test");
  server_.hold("renamed");
  const auto context = DSManagedObjectContext::DS_defaultContext();
  const auto record = HostGroupFields::insertNewRecord(app::HostGroupKind::Remote, context);
  record->setValueForKey(server_.url("renamed"), "remoteURL");
  ASSERT_TRUE(record->objectID()->isTemporaryID());
  std::vector<int> completions;
  ASSERT_TRUE(refresher->refreshOne(record, [&](int count) { completions.push_back(count); }));
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("renamed") == 1; }));
  DSManagedObjectContext::DS_saveToPersistentStoreAndWait(context);
  // Looked up again, as the window does for the selected row.
  const auto found = findHostfile("New Remote Hosts");
  ASSERT_EQ(found, record);
  ASSERT_TRUE(test::pumpUntil([&] { return !record->objectID()->isTemporaryID(); }));
  ASSERT_TRUE(refresher->refreshOne(found, [&](int count) { completions.push_back(count); }));
  EXPECT_EQ(refresher->refreshAll(), 0);
  settle();
  EXPECT_EQ(refresher->progress().downloads, 1);
  server_.release("renamed");
  ASSERT_TRUE(test::pumpUntil([&] { return completions.size() == 2; }, 10));
  EXPECT_EQ(completions, (std::vector<int>{1, 1}));
  EXPECT_EQ(contentsOf(record), "10.0.14.9 renamed.test");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(server_.hits("renamed"), 1);
}

// The same in the window: a remote hostfile made with Add Remote, its address typed, then Refresh
// clicked before its first save and again after it, while the download runs.
TEST_F(RemoteRefreshTest, RefreshClickedAgainAfterTheFirstSaveStartsNoSecondDownload) {
  launchApp();
  server_.answer("clicked", 200, "10.0.14.8 clicked.test");
  server_.hold("clicked");
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  QTest::mouseClick(toolbarButton("Add Remote"), Qt::LeftButton);
  ASSERT_TRUE(test::pumpUntil([&] {
    const auto selected = window().selectedHostGroup();
    return selected && HostGroupFields::title(*selected) == "New Remote Hosts";
  }));
  const auto record = window().selectedHostGroup();
  QLineEdit* field = window().remoteURLField();
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, QString::fromStdString(server_.url("clicked")));
  QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("clicked") == 1; }));
  ASSERT_TRUE(test::pumpUntil([&] { return !delegate_->contextSaver()->isSavePending(); }));
  ASSERT_TRUE(test::pumpUntil([&] { return !record->objectID()->isTemporaryID(); }));
  QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);
  // A download is counted as it starts, before the click returns.
  EXPECT_EQ(delegate_->remoteRefresher().progress().downloads, 1);
  server_.release("clicked");
  ASSERT_TRUE(test::pumpUntil([&] { return contentsOf(record) == "10.0.14.8 clicked.test"; }));
  EXPECT_EQ(server_.hits("clicked"), 1);
  EXPECT_EQ(delegate_->remoteRefresher().progress().downloads, 0);
}

// However often Refresh is pressed while a download that fails runs, the user sees one alert for
// it; every refresh that joined it still hears how it ended.
TEST_F(RemoteRefreshTest, PressesJoiningAFailingDownloadGiveOneAlert) {
  launchApp();
  server_.answer("failing", 500, "oops");
  server_.hold("failing");
  const auto record = addRemote("Failing", server_.url("failing"), "10.0.18.0 kept.test");
  list().refresh();
  window().showWindow();
  window().selectHostGroup(record);
  QWidget* refreshButton = toolbarButton("Refresh");
  ASSERT_TRUE(refreshButton->isEnabled());

  for (int press = 0; press < 8; ++press) QTest::mouseClick(refreshButton, Qt::LeftButton);
  std::vector<int> completions;
  for (int press = 0; press < 2; ++press) {
    ASSERT_TRUE(delegate_->remoteRefresher().refreshOne(record, [&](int count) { completions.push_back(count); }));
  }
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("failing") == 1; }));
  server_.release("failing");
  ASSERT_TRUE(test::pumpUntil([&] { return completions.size() == 2; }, 10));
  settle();
  EXPECT_EQ(completions, (std::vector<int>{0, 0}));
  EXPECT_EQ(server_.hits("failing"), 1);
  EXPECT_EQ(events_, std::vector<std::string>(10, "refreshRemote"));
  EXPECT_EQ(contentsOf(record), "10.0.18.0 kept.test");
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.detailText(), "The server answered 500 Internal Server Error.");
}

// Three refreshes in a row that each take in a body of 200 MiB, of announced length or not, sent
// as it is and gzip-compressed: the third, with the allocator as the first two left it, holds the body at
// most once while it comes and once more as the hostfile's new text. The refresher is one of its
// own over the store, with no window and no saves, so that only the download and the write count.
TEST_F(RemoteRefreshTest, ThreeAcceptedBodiesOf200MiBInARowAreHeldAtMostTwice) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator and shadow memory are not the process's own";
#endif
  constexpr std::int64_t kBody = std::int64_t{200} << 20;
  const auto piece = std::make_shared<const std::string>(test::BodyServer::bodyText(1 << 20));
  const auto bomb = std::make_shared<const std::string>(test::gzipBomb(kBody));
  test::LoopbackServer server;
  server.routes().Get("/plain", [piece](const httplib::Request&, httplib::Response& response) {
    // Chunked, and of a type the server sends as it is.
    response.set_chunked_content_provider("application/octet-stream", [piece](std::size_t offset,
                                                                               httplib::DataSink& sink) {
      if (offset >= static_cast<std::size_t>(kBody)) {
        sink.done();
        return true;
      }
      return sink.write(piece->data(), std::min(piece->size(), static_cast<std::size_t>(kBody) - offset));
    });
  });
  server.routes().Get("/gzip", [bomb](const httplib::Request&, httplib::Response& response) {
    test::sendGzip(response, bomb);
  });
  // With its length announced, so that the body arrives in one buffer made for it.
  server.routes().Get("/sized", [piece](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(static_cast<std::size_t>(kBody), "application/octet-stream",
                                  [piece](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                    return sink.write(piece->data(), std::min(piece->size(), length));
                                  });
  });
  server.start();
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
  const auto refresher = RemoteRefresher::create({});

  struct Case {
    const char* path;
    std::int64_t body;
  };
  for (const Case& c : {Case{"/plain", kBody}, Case{"/gzip", test::inflatedSizeOf(kBody)}, Case{"/sized", kBody}}) {
    SCOPED_TRACE(c.path);
    const auto record = addRemote(c.path, server.url(c.path), "10.0.20.0 old.test");
    std::optional<test::ResidentPeak> peak;
    for (int run = 1; run <= 3; ++run) {
      // The text the last run replaced may still be going back to the system, which a mark
      // reset meanwhile would count as the start: the mark is reset again until it holds.
      if (run == 3) test::pumpUntil([&] { return peak.emplace().available(); }, 5);
      std::optional<int> updated;
      ASSERT_TRUE(refresher->refreshOne(record, [&](int count) { updated = count; }));
      ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 120)) << "run " << run;
      ASSERT_EQ(*updated, 1) << "run " << run;
    }
    const std::int64_t overStart = peak->overStart();
    EXPECT_EQ(static_cast<std::int64_t>(contentsOf(record).size()), c.body);
    if (!peak->available()) GTEST_SKIP() << "the kernel does not reset the peak resident memory";
    EXPECT_LE(overStart, c.body * 9 / 4) << "peak over start: " << (overStart >> 20) << " MiB";
  }
  DataStack::cleanUp();
}

// A redirect whose body never ends is followed without reading that body on.
TEST_F(RemoteRefreshTest, AnEndlessRedirectBodyIsNotReadAndTheTargetIsFetched) {
  auto sent = std::make_shared<std::atomic<std::int64_t>>(0);
  test::LoopbackServer server;
  server.routes().set_keep_alive_max_count(1);
  server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& response) {
    response.status = 302;
    response.set_header("Location", "/hosts");
    test::sendEndless(response, sent);
  });
  server.routes().Get("/hosts", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("10.0.15.1 target.test", "text/plain");
  });
  server.start();
  launchApp();
  const auto record = addRemote("Moved", server.url("/moved"), "10.0.15.0 old.test");
  EXPECT_EQ(refreshOneAndWait(record), 1);
  EXPECT_EQ(contentsOf(record), "10.0.15.1 target.test");
  EXPECT_GT(sent->load(), 0);
  EXPECT_LT(sent->load(), test::kMostSentOfAHeldBody);
}

// A server that drips its body out is given up at the deadline, and the next timed refresh
// downloads afresh.
TEST_F(RemoteRefreshTest, ADripFailsAtTheDeadlineAndTheNextRefreshStartsAfresh) {
  std::atomic<int> connections{0};
  test::LoopbackServer server;
  server.routes().Get("/drip", [&](const httplib::Request&, httplib::Response& response) {
    ++connections;
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write("0", 1);
    });
  });
  server.start();
  launchApp();
  auto& refresher = delegate_->remoteRefresher();
  refresher.setDeadlineForTesting(1);
  const auto record = addRemote("Drip", server.url("/drip"), "10.0.16.0 kept.test");
  LogCapture log;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(refreshAllAndWait(), 0);
    EXPECT_EQ(connections.load(), round);
    EXPECT_TRUE(log.contains(server.url("/drip") + ": not done within 1 second; its contents are kept."));
  }
  EXPECT_EQ(refreshOneAndWait(record), 0);
  EXPECT_EQ(contentsOf(record), "10.0.16.0 kept.test");
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.detailText(), "The download did not finish within 1 second.");
  EXPECT_EQ(alerts_->presentations()[0].alert.informativeText(),
            "We were unable to update this hosts file's contents from the network. Please try again.");
}

// The refresher the application made bounds its downloads by the deadline: they run on its own
// session, whose whole-task timeout is kDownloadDeadline.
TEST_F(RemoteRefreshTest, TheRefreshersOwnSessionCarriesTheDeadline) {
  EXPECT_EQ(RemoteRefresher::kDownloadDeadline, 15 * 60);
  launchApp();
  server_.answer("held", 200, "10.0.19.1 held.test");
  server_.hold("held");
  const auto record = addRemote("Held", server_.url("held"), "10.0.19.0 old.test");
  auto& refresher = delegate_->remoteRefresher();
  std::optional<int> updated;
  refresher.refreshAll([&](int count) { updated = count; });
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("held") == 1; }));

  const auto& session = refresher.session();
  EXPECT_EQ(session->configuration().timeoutIntervalForResource, RemoteRefresher::kDownloadDeadline);
  const auto tasks = session->allTasks();
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(tasks[0]->currentRequest());
  EXPECT_EQ(tasks[0]->currentRequest()->url()->absoluteString(), server_.url("held"));
  server_.release("held");
  ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));
  EXPECT_EQ(contentsOf(record), "10.0.19.1 held.test");
}

// A gzip body that inflates far past the limit, sent at full speed, fails as too large every time.
TEST_F(RemoteRefreshTest, ACompressedBombFailsAsTooLargeEveryTime) {
  const auto bomb = std::make_shared<const std::string>(test::gzipBomb(std::int64_t{2} << 30));
  test::LoopbackServer server;
  server.routes().Get("/bomb", [&](const httplib::Request&, httplib::Response& response) {
    test::sendGzip(response, bomb);
  });
  server.start();
  launchApp();
  delegate_->remoteRefresher().setLargestBodyForTesting(1 << 20);
  const auto record = addRemote("Bomb", server.url("/bomb"), "10.0.17.0 kept.test");
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(refreshOneAndWait(record), 0);
    ASSERT_EQ(alerts_->presentations().size(), static_cast<std::size_t>(run));
    EXPECT_EQ(alerts_->presentations().back().alert.detailText(), RemoteRefresher::tooLargeText(1 << 20));
  }
  EXPECT_EQ(contentsOf(record), "10.0.17.0 kept.test");
}

TEST_F(RemoteRefreshTest, WithoutRemoteHostfilesNothingIsRequestedOrNotified) {
  launchApp();
  addHostfile(app::HostGroupKind::Local, "Local", server_.url("local"), "10.0.0.6 local.test");
  EXPECT_EQ(delegate_->remoteRefresher().refreshAll(), 0);
  EXPECT_EQ(refreshAllAndWait(), 0);
  settle();
  EXPECT_EQ(server_.totalHits(), 0);
  EXPECT_TRUE(desktop_->notifyCalls().empty());
}

TEST_F(RemoteRefreshTest, AHostfileDeletedWhileDownloadingIsLeftAlone) {
  launchApp();
  server_.answer("gone", 200, "10.0.0.7 new.test");
  server_.hold("gone");
  const auto doomed = addRemote("Gone", server_.url("gone"), "10.0.0.7 old.test");
  const std::size_t dirtyBefore = dirtyCount();

  std::optional<int> updated;
  delegate_->remoteRefresher().refreshAll([&](int count) { updated = count; });
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("gone") == 1; }));
  DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
    DSManagedObject::DS_deleteEntityInContext(DSManagedObject::DS_inContext(doomed, local), local);
  });
  server_.release("gone");
  ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, 10));

  EXPECT_EQ(*updated, 0);
  EXPECT_EQ(dirtyCount(), dirtyBefore);
  EXPECT_EQ(findHostfile("Gone"), nullptr);
  settle();
  EXPECT_TRUE(desktop_->notifyCalls().empty());
}

TEST_F(RemoteRefreshTest, SingleRefreshSetsTheTextOrShowsTheErrorAndKeepsTheContents) {
  const std::string unaskableHost = std::string(64, 'a') + ".invalid";
  launchApp();
  server_.answer("new", 200, "10.0.1.2 new.test");
  server_.answer("same", 200, "10.0.1.3 same.test");
  server_.answer("json", 200, "{\"hosts\": [1, 2]}");
  server_.answer("broken", 500, "oops");
  server_.answer("empty", 200, "");
  server_.answer("blank", 200, "\n \n");
  std::string noise(4096, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251 + 3);
  ASSERT_FALSE(app::isWellFormedUTF8(noise));
  server_.answer("noise", 200, noise);
  // A certificate no root vouches for.
  test::LoopbackServer untrusted(securityFixture("selfsigned.pem"), securityFixture("selfsigned-key.pem"));
  untrusted.routes().Get("/h", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("10.0.1.9 secret.test", "text/plain");
  });
  untrusted.start();
  // Status 200, then the connection ends halfway through the body it announced.
  test::RawHttpResponder cutShort("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n10.0.1.10 half.test\n");
  // Compressed bodies that cannot be read: a gzip stream cut in half (all of it that was
  // announced), text claimed to be gzip, and a coding the session does not read.
  const auto coded = [](const std::string& coding, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string gzip = test::gzipBomb(64 << 10);
  test::RawHttpResponder gzipCutShort(coded("gzip", gzip.substr(0, gzip.size() / 2)));
  test::RawHttpResponder notGzip(coded("gzip", "10.0.1.14 plain.test\n"));
  test::RawHttpResponder brotli(coded("br", gzip));
  struct Case {
    std::string title, url, before, after;
    std::string detail;  // the alert's, empty when there is none
    bool tryAgain = false;  // the alert asks to try again: a retry may change the outcome
  };
  const Case cases[] = {
      {"new", server_.url("new"), "10.0.1.1 old.test", "10.0.1.2 new.test", ""},
      {"same", server_.url("same"), "10.0.1.3 same.test", "10.0.1.3 same.test", ""},
      {"json", server_.url("json"), "10.0.1.4 old.test", "{\"hosts\": [1, 2]}", ""},
      {"missing", server_.url("missing"), "10.0.1.5 kept.test", "10.0.1.5 kept.test",
       "The server answered 404 Not Found."},
      {"broken", server_.url("broken"), "10.0.1.6 kept.test", "10.0.1.6 kept.test",
       "The server answered 500 Internal Server Error.", true},
      {"refused", refusedURL(), "10.0.1.7 kept.test", "10.0.1.7 kept.test", "The server refused the connection.",
       true},
      {"4 KiB of random bytes", server_.url("noise"), "10.0.1.8 kept.test", "10.0.1.8 kept.test",
       "The file is not UTF-8 text."},
      {"empty", server_.url("empty"), "10.0.1.16 kept.test", "10.0.1.16 kept.test", "The server sent an empty file.",
       true},
      {"blank", server_.url("blank"), "10.0.1.17 kept.test", "10.0.1.17 kept.test", "The server sent an empty file.",
       true},
      {"untrusted", untrusted.url("/h"), "10.0.1.9 kept.test", "10.0.1.9 kept.test",
       "The server's certificate is not trusted."},
      // A name no lookup can send: a DNS label holds at most 63 octets, so the resolver fails
      // before any query leaves the machine, with or without a network.
      {"no such host", "http://" + unaskableHost + "/hosts", "10.0.1.10 kept.test", "10.0.1.10 kept.test",
       "No server named \u201c" + unaskableHost + "\u201d could be found.", true},
      {"cut short", cutShort.baseURL() + "/h", "10.0.1.11 kept.test", "10.0.1.11 kept.test",
       "The connection was lost before the whole file arrived.", true},
      {"not an address", "http://[::1", "10.0.1.12 kept.test", "10.0.1.12 kept.test",
       "The address is not one the hosts file can be downloaded from."},
      {"gzip cut short", gzipCutShort.baseURL() + "/h", "10.0.1.13 kept.test", "10.0.1.13 kept.test",
       "The file's compressed data stopped short, so the file arrived incomplete.", true},
      {"not gzip", notGzip.baseURL() + "/h", "10.0.1.14 kept.test", "10.0.1.14 kept.test",
       "The file's compressed data is damaged, so it could not be read."},
      {"a coding not read", brotli.baseURL() + "/h", "10.0.1.15 kept.test", "10.0.1.15 kept.test",
       "The server sent the file in the \u201cbr\u201d coding, which Quillmere cannot read."},
  };
  for (const auto& c : cases) {
    const auto record = addRemote(c.title, c.url, c.before);
    ASSERT_FALSE(HostGroupFields::isDirty(*record)) << c.title;
    list().refresh();
    window().selectHostGroup(record);  // as the window's Refresh refreshes it
    events_.clear();
    const std::size_t alertsBefore = alerts_->presentations().size();

    const bool alert = !c.detail.empty();
    EXPECT_EQ(refreshOneAndWait(record), alert ? 0 : 1) << c.title;
    EXPECT_EQ(contentsOf(record), c.after) << c.title;
    // A successful single refresh marks the hostfile even when the text did not change.
    EXPECT_EQ(HostGroupFields::isDirty(*record), !alert) << c.title;
    EXPECT_EQ(events_, std::vector<std::string>{"refreshRemote"}) << c.title;
    ASSERT_EQ(alerts_->presentations().size(), alertsBefore + (alert ? 1 : 0)) << c.title;
    if (!alert) continue;
    const auto& shown = alerts_->presentations().back();
    EXPECT_EQ(shown.alert.messageText(), "An error occurred while retrieving this hosts file.");
    EXPECT_EQ(shown.alert.informativeText(),
              std::string("We were unable to update this hosts file's contents from the network.") +
                  (c.tryAgain ? " Please try again." : ""))
        << c.title;
    EXPECT_EQ(shown.alert.detailText(), c.detail) << c.title;
    EXPECT_EQ(shown.alert.buttonTitles(), std::vector<std::string>{"OK"});
    EXPECT_TRUE(shown.asSheet);
    EXPECT_EQ(shown.window, window().window());
  }
  settle();
  EXPECT_TRUE(desktop_->notifyCalls().empty());
}

// An answer with no text in it fails as an empty one does, and one holding NUL bytes as one that is
// not text: what an editor saves for an empty file, or blanks of any script, would otherwise wipe
// the hostfile, and NULs would reach the hosts file. The text is kept, the row stays unmarked, the
// alert of the user's Refresh says which, and the timed refresh logs it.
TEST_F(RemoteRefreshTest, AnAnswerHoldingNoTextIsToldAndTheTextKept) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string empty = "The server sent an empty file.";
  const std::string binary = "The server sent a file that is not text.";
  const std::string notText = "the body holds NUL bytes, so it is not text";
  struct Case {
    std::string name, body;
    std::string detail;   // empty for a text that is taken
    std::string logged;   // what the timed refresh logs after the address
    std::string taken = {};  // the text taken, when it is not the body
  };
  const Case cases[] = {
      {"control", "10.0.8.1 good.test\n", "", ""},
      // The mark an editor puts first is no part of the text: kept, it would spoil the first entry.
      {"bom-then-text", bom + "10.0.8.3 bom.test\n", "", "", "10.0.8.3 bom.test\n"},
      {"lone-bom", bom, empty, "the answer is empty"},
      {"bom-and-line-ends", bom + "\r\n\n", empty, "the answer is empty"},
      {"no-break-spaces", "\xC2\xA0\xE2\x80\xAF\r\n\xC2\xA0", empty, "the answer is empty"},
      // U+200B, U+2060 and U+FEFF between blanks: zero-width and format characters that show nothing.
      {"zero-width", "\xE2\x80\x8B \xE2\x81\xA0\t\xEF\xBB\xBF\n", empty, "the answer is empty"},
      {"ideographic-space-and-line-separator", "\xE3\x80\x80\xE2\x80\xA8\xC2\x85", empty, "the answer is empty"},
      {"nul-in-text", std::string("10.0.8.2 nul.test\n\0\0\n", 21), binary, notText},
      {"lone-nul", std::string(1, '\0'), binary, notText},
      // A line end in UTF-16 after its byte order mark: not read as UTF-8, whatever it holds.
      {"utf-16", std::string("\xFF\xFE\n\0", 4), "The file is not UTF-8 text.", "the body is not UTF-8 text"},
  };
  launchApp();
  std::vector<coredata::ManagedObjectPtr> records;
  for (const auto& c : cases) {
    server_.answer(c.name, 200, c.body);
    records.push_back(addRemote(c.name, server_.url(c.name), "10.0.8.9 " + c.name + ".test"));
  }
  list().refresh();
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& record = records[i];
    clickRow(c.name);
    const auto bold = [&] { return list().data(list().index(rowOf(c.name)), Qt::FontRole).value<QFont>().bold(); };
    const std::size_t alertsBefore = alerts_->presentations().size();
    QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);
    if (c.detail.empty()) {
      const std::string taken = c.taken.empty() ? c.body : c.taken;
      ASSERT_TRUE(test::pumpUntil([&] { return contentsOf(record) == taken; }, 10));
      EXPECT_TRUE(HostGroupFields::isDirty(*record));
      EXPECT_TRUE(bold());
      continue;
    }
    ASSERT_TRUE(test::pumpUntil([&] { return alerts_->presentations().size() == alertsBefore + 1; }, 10));
    const auto& shown = alerts_->presentations().back().alert;
    EXPECT_EQ(shown.messageText(), RemoteRefresher::kErrorMessage);
    EXPECT_EQ(shown.detailText(), c.detail);
    EXPECT_EQ(contentsOf(record), "10.0.8.9 " + c.name + ".test");
    EXPECT_EQ(window().codeView()->text(), "10.0.8.9 " + c.name + ".test");
    EXPECT_FALSE(HostGroupFields::isDirty(*record));
    EXPECT_FALSE(bold());
  }

  LogCapture log;
  EXPECT_EQ(refreshAllAndWait(), 0);  // the texts taken are the same
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].detail.empty()) continue;
    EXPECT_TRUE(log.contains(server_.url(cases[i].name) + ": " + cases[i].logged + "; its contents are kept."))
        << cases[i].name;
    EXPECT_EQ(contentsOf(records[i]), "10.0.8.9 " + cases[i].name + ".test") << cases[i].name;
  }
}

TEST_F(RemoteRefreshTest, TheMainWindowsRefreshActionRefreshesTheSelectedHostfile) {
  launchApp();
  server_.answer("selected", 200, "10.0.5.2 selected.test");
  const auto record = addRemote("Selected", server_.url("selected"), "10.0.5.1 old.test");
  list().refresh();
  window().selectHostGroup(record);
  ASSERT_EQ(window().selectedHostGroup(), record);
  events_.clear();
  window().refreshRemote();
  ASSERT_TRUE(test::pumpUntil([&] { return contentsOf(record) == "10.0.5.2 selected.test"; }));
  // The editor follows.
  EXPECT_TRUE(test::pumpUntil([&] { return window().codeView()->text() == "10.0.5.2 selected.test"; }));
  EXPECT_EQ(events_, std::vector<std::string>{"refreshRemote"});
  EXPECT_EQ(server_.hits("selected"), 1);
}

// A long text in the editor follows each refresh: a new text replaces it, the same one leaves it,
// and one changed on the server again is shown again.
TEST_F(RemoteRefreshTest, TheEditorFollowsRefreshesOfALongText) {
  launchApp();
  const auto text = [](const std::string& name) {
    std::string out;
    for (int n = 0; out.size() < (3u << 20); ++n) out += "0.0.0.0 " + name + std::to_string(n) + ".test\n";
    return out;
  };
  const auto record = addRemote("Long", server_.url("long"), text("old"));
  list().refresh();
  window().selectHostGroup(record);
  ASSERT_TRUE(window().codeView()->text() == text("old"));
  for (const std::string& served : {text("new"), text("new"), text("newer")}) {
    server_.answer("long", 200, served);
    EXPECT_EQ(refreshOneAndWait(record), 1);
    // A remote hostfile is not the user's to type in: the editor reads the hostfile's own text,
    // even after a refresh that brought the text it had.
    const auto readsTheHostfilesText = [&] {
      return window().codeView()->text().data() == HostGroupFields::sharedContentsProxy(*record).stringValue().data();
    };
    EXPECT_TRUE(test::pumpUntil([&] { return window().codeView()->text() == served && readsTheHostfilesText(); }))
        << "the editor shows " << window().codeView()->text().substr(0, 40);
  }
  // So does it when the hostfile is picked again.
  window().selectHostGroup(nullptr);
  window().selectHostGroup(record);
  EXPECT_EQ(window().codeView()->text().data(), HostGroupFields::sharedContentsProxy(*record).stringValue().data());
}

// The address field as the user left it is the address fetched: typed and never confirmed, or
// confirmed with Return a moment before Refresh while the store is busy saving.
TEST_F(RemoteRefreshTest, RefreshFetchesTheAddressTheFieldShows) {
  launchApp();
  server_.answer("old", 200, "10.0.7.1 old.test");
  server_.answer("typed", 200, "10.0.7.2 typed.test");
  server_.answer("returned", 200, "10.0.7.3 returned.test");
  const auto record = addRemote("Field", server_.url("old"), "10.0.7.0 before.test");
  list().refresh();
  window().selectHostGroup(record);
  QLineEdit* field = window().remoteURLField();
  ASSERT_TRUE(field->isVisibleTo(window().window()));

  field->setFocus();
  field->selectAll();
  QTest::keyClicks(field, QString::fromStdString(server_.url("typed")));
  window().refreshRemote();
  ASSERT_TRUE(test::pumpUntil([&] { return contentsOf(record) == "10.0.7.2 typed.test"; }));
  EXPECT_EQ(HostGroupFields::remoteURL(*record), server_.url("typed"));

  field->selectAll();
  QTest::keyClicks(field, QString::fromStdString(server_.url("returned")));
  QTest::keyClick(field, Qt::Key_Return);
  window().refreshRemote();
  ASSERT_TRUE(test::pumpUntil([&] { return contentsOf(record) == "10.0.7.3 returned.test"; }));
  EXPECT_EQ(server_.hits("old"), 0);
  EXPECT_EQ(server_.hits("typed"), 1);
  EXPECT_EQ(server_.hits("returned"), 1);
  // The address is saved with the other edits of the window.
  ASSERT_TRUE(test::pumpUntil([&] { return !delegate_->contextSaver()->isSavePending(); }));
  relaunch();
  EXPECT_EQ(HostGroupFields::remoteURL(*findHostfile("Field")), server_.url("returned"));
}

// The user types a new address whose server answers 200 with nothing, and clicks Refresh: the
// alert says so, and the editor keeps the old address's text, which the hostfile keeps too.
TEST_F(RemoteRefreshTest, AnEmptyAnswerForANewAddressIsToldAndTheTextKept) {
  launchApp();
  server_.answer("empty", 200, "");
  const auto record = addRemote("Moved", server_.url("full"), "10.0.7.8 full.test");
  list().refresh();
  window().selectHostGroup(record);
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  QLineEdit* field = window().remoteURLField();
  QTest::mouseClick(field, Qt::LeftButton);
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(field, QString::fromStdString(server_.url("empty")));
  QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);

  ASSERT_TRUE(test::pumpUntil([&] { return alerts_->presentations().size() == 1; }, 5));
  const auto& shown = alerts_->presentations()[0].alert;
  EXPECT_EQ(shown.messageText(), RemoteRefresher::kErrorMessage);
  EXPECT_EQ(shown.detailText(), "The server sent an empty file.");
  EXPECT_EQ(server_.hits("empty"), 1);
  EXPECT_EQ(HostGroupFields::remoteURL(*record), server_.url("empty"));
  EXPECT_EQ(contentsOf(record), "10.0.7.8 full.test");
  EXPECT_EQ(window().codeView()->text(), "10.0.7.8 full.test");
}

// A body sent in two halves, the second only once released; with or without its length.
class HalvesServer {
 public:
  explicit HalvesServer(std::string body) : body_(std::move(body)) {
    server_.routes().Get("/known", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(body_.size(), "text/plain",
                                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      return send(offset, sink);
                                    });
    });
    server_.routes().Get("/unknown", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body_.size()) {
          sink.done();
          return true;
        }
        return send(offset, sink);
      });
    });
    server_.start();
  }
  ~HalvesServer() { release(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  bool send(std::size_t offset, httplib::DataSink& sink) {
    const std::size_t half = body_.size() / 2;
    if (offset >= half) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
    }
    const std::size_t end = offset < half ? half : body_.size();
    return sink.write(body_.data() + offset, end - offset);
  }

  std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  test::LoopbackServer server_;  // last: stopped first
};

TEST_F(RemoteRefreshTest, ARefreshShowsItsProgressInTheWindow) {
  std::string body;
  while (body.size() < (1u << 20)) body += "0.0.0.0 ads" + std::to_string(body.size()) + ".example\n";
  HalvesServer halves(body);
  // How long each half of the transfer may take: on a busy machine a download of 10 ms has been
  // seen to take more than 10 s to show its first half.
  constexpr double kTransferSeconds = 30;
  launchApp();
  QProgressBar* bar = window().refreshProgressBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isVisibleTo(window().window()));

  struct Case {
    const char* path;
    bool lengthKnown;
  };
  for (const Case& c : {Case{"/known", true}, Case{"/unknown", false}}) {
    SCOPED_TRACE(c.path);
    halves.hold();
    const auto record = addRemote(c.path, halves.url(c.path), "10.0.8.1 old.test");
    std::optional<int> updated;
    ASSERT_TRUE(delegate_->remoteRefresher().refreshOne(record, [&](int count) { updated = count; }));
    // Half the body has come: a share of the bar when the length is known, its busy sign if not.
    // (The server compresses a body of unknown length, so less than half may have come through.)
    const std::int64_t due = c.lengthKnown ? std::int64_t(body.size() / 2) : 1;
    // As long as the rest is given: a machine under load may take seconds to start the transfer.
    ASSERT_TRUE(test::pumpUntil([&] { return delegate_->remoteRefresher().progress().received >= due; },
                                kTransferSeconds));
    EXPECT_TRUE(bar->isVisibleTo(window().window()));
    if (c.lengthKnown) {
      EXPECT_GT(bar->maximum(), 0);
      EXPECT_GE(bar->value(), bar->maximum() / 2 - 1);
      EXPECT_LT(bar->value(), bar->maximum());
    } else {
      EXPECT_EQ(bar->maximum(), 0);
    }
    halves.release();
    ASSERT_TRUE(test::pumpUntil([&] { return updated.has_value(); }, kTransferSeconds));
    EXPECT_EQ(*updated, 1);
    EXPECT_EQ(contentsOf(record), body);
    EXPECT_FALSE(bar->isVisibleTo(window().window()));
  }
}

TEST_F(RemoteRefreshTest, AShownPreviewFollowsARefresh) {
  launchApp();
  server_.answer("listed", 200, "10.0.9.2 refreshed.test");
  addRemote("Listed", server_.url("listed"), "10.0.9.1 before.test");
  list().refresh();
  window().selectHostGroup(list().hostGroupAt(0));
  ASSERT_TRUE(test::pumpUntil(
      [&] { return window().codeView()->text().find("10.0.9.1 before.test") != std::string::npos; }));
  EXPECT_EQ(refreshAllAndWait(), 1);
  EXPECT_TRUE(test::pumpUntil(
      [&] { return window().codeView()->text().find("10.0.9.2 refreshed.test") != std::string::npos; }));
  EXPECT_EQ(window().codeView()->text().find("10.0.9.1 before.test"), std::string::npos);
}

// File > Rename is open on a remote hostfile when its refresh lands: the new contents change the
// row, not its title, and the name typed so far stays; Return saves it.
TEST_F(RemoteRefreshTest, ARefreshLandingDuringARenameLeavesTheTypedName) {
  launchApp();
  server_.answer("renamed", 200, "10.0.9.4 refreshed.test");
  server_.hold("renamed");
  const auto record = addRemote("Before", server_.url("renamed"), "10.0.9.3 before.test");
  list().refresh();
  window().selectHostGroup(record);
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  ASSERT_TRUE(chooseFromMenu("Hosts", "Refresh"));
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("renamed") == 1; }));

  ASSERT_TRUE(chooseFromMenu("File", "Rename"));
  ASSERT_TRUE(test::pumpUntil([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); }))
      << "the rename starts in place";
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, QStringLiteral("Office"));
  server_.release("renamed");
  ASSERT_TRUE(test::pumpUntil([&] { return window().codeView()->text() == "10.0.9.4 refreshed.test"; }));
  settle();
  ASSERT_EQ(QApplication::focusWidget(), editor);
  EXPECT_EQ(editor->text(), QStringLiteral("Office"));

  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_TRUE(test::pumpUntil([&] { return HostGroupFields::title(*record) == "Office"; }))
      << HostGroupFields::title(*record);
}

// The user goes on to another row while a refresh runs: its failure alert names the hostfile it
// is about (by its address when it has no title); on the same row it is "this hosts file".
TEST_F(RemoteRefreshTest, AFailureAlertShownOverAnotherRowNamesItsHostfile) {
  launchApp();
  server_.answer("failing", 500, "oops");
  const auto other = addRemote("Other", server_.url("other"), "10.0.9.7 other.test");
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  struct Case {
    const char* title;
    bool movesOn;
    std::string message;
  };
  const Case cases[] = {
      {"Office", false, RemoteRefresher::kErrorMessage},
      {"Office", true, "An error occurred while retrieving the hostfile \u201cOffice\u201d."},
      {"", true, "An error occurred while retrieving the hostfile \u201c" + server_.url("failing") + "\u201d."},
      {" ", true, "An error occurred while retrieving the hostfile \u201c" + server_.url("failing") + "\u201d."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.movesOn ? ", moved on" : ", stayed"));
    const auto failing = addRemote(c.title, server_.url("failing"), "10.0.9.8 kept.test");
    list().refresh();
    window().selectHostGroup(failing);
    server_.hold("failing");
    const int hits = server_.hits("failing");
    const std::size_t alertsBefore = alerts_->presentations().size();
    ASSERT_TRUE(chooseFromMenu("Hosts", "Refresh"));
    ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("failing") == hits + 1; }));
    if (c.movesOn) {
      app::QMTableView* table = window().tableView();
      QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                        table->visualRect(list().index(list().rowOf(other))).center());
      ASSERT_EQ(window().selectedHostGroup(), other);
    }
    server_.release("failing");
    ASSERT_TRUE(test::pumpUntil([&] { return alerts_->presentations().size() == alertsBefore + 1; }, 10));
    EXPECT_EQ(alerts_->presentations().back().alert.messageText(), c.message);
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      DSManagedObject::DS_deleteEntityInContext(failing, local);
    });
  }
}

// The alert of a failed refresh names the hostfile as the user named it, tags and all, on the box
// the user reads: the name is never taken as markup.
TEST_F(RemoteRefreshTest, AFailureAlertShowsTheHostfilesNameAsItIs) {
  launchApp();
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  server_.answer("failing", 500, "oops");
  const auto other = addRemote("Other", server_.url("other"), "10.0.9.7 other.test");
  QWidget* main = window().window();
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
  for (const std::string& name : test::markupTexts()) {
    SCOPED_TRACE(name);
    const auto failing = addRemote(name, server_.url("failing"), "10.0.9.8 kept.test");
    list().refresh();
    window().selectHostGroup(failing);
    server_.hold("failing");
    const int hits = server_.hits("failing");
    ASSERT_TRUE(chooseFromMenu("Hosts", "Refresh"));
    ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("failing") == hits + 1; }));
    // On another row, the alert names the hostfile that failed.
    app::QMTableView* table = window().tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(list().index(list().rowOf(other))).center());
    ASSERT_EQ(window().selectedHostGroup(), other);
    server_.release("failing");
    QMessageBox* box = nullptr;
    ASSERT_TRUE(test::pumpUntil(
        [&] {
          box = main->findChild<QMessageBox*>();
          return box && box->isVisible();
        },
        10));
    const QString message = QString::fromStdString(RemoteRefresher::errorMessageNaming(name));
    EXPECT_TRUE(test::showsLiterally(test::labelShowing(*box, message), message));
    QTest::mouseClick(box->defaultButton(), Qt::LeftButton);
    ASSERT_TRUE(test::pumpUntil([&] { return !main->findChild<QMessageBox*>(); }));
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      DSManagedObject::DS_deleteEntityInContext(failing, local);
    });
  }
}

// The address field takes a pasted address whole, however long (its own limit would cut one past
// 32,767 characters), and without the blanks around it; the refresh asks for what it keeps.
TEST_F(RemoteRefreshTest, TheAddressFieldTakesAPastedAddressWholeWithoutBlanksAround) {
  const std::string body = "10.0.9.9 pasted.test\n";
  test::RawHttpResponder responder("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  launchApp();
  const auto record = addRemote("Pasted", server_.url("before"), "10.0.9.8 before.test");
  list().refresh();
  window().selectHostGroup(record);
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  QLineEdit* field = window().remoteURLField();
  const std::string longPath = "/" + std::string(100000, 'a');
  struct Case {
    const char* what;
    std::string pasted, kept, path;
  };
  const Case cases[] = {
      {"100,000 characters", responder.baseURL() + longPath, responder.baseURL() + longPath, longPath},
      {"blanks around", " \t" + responder.baseURL() + "/trimmed\n ", responder.baseURL() + "/trimmed", "/trimmed"},
      // A URL holds no line break or tab: one wrapped by a mail or a terminal is put back together.
      {"line breaks inside", responder.baseURL() + "/wrapped\n/across\r\nlines\t/and\u2028\u0085pieces\n",
       responder.baseURL() + "/wrapped/acrosslines/andpieces", "/wrapped/acrosslines/andpieces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QApplication::clipboard()->setText(QString::fromStdString(c.pasted));
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Return);
    // Compared whole, reported by size: a failure must not print 100,000 characters.
    const std::string kept = HostGroupFields::remoteURL(*record), shown = field->text().toStdString();
    EXPECT_TRUE(kept == c.kept) << kept.size() << " characters kept of " << c.kept.size();
    EXPECT_TRUE(shown == c.kept) << shown.size() << " characters shown of " << c.kept.size();
    const std::size_t requests = responder.requestCount();
    ASSERT_TRUE(chooseFromMenu("Hosts", "Refresh"));
    ASSERT_TRUE(test::pumpUntil([&] { return responder.requestCount() == requests + 1; }, 10));
    const std::string request = responder.requests().back();
    const std::string asked = request.substr(0, request.find("\r\n"));
    EXPECT_TRUE(asked == "GET " + c.path + " HTTP/1.1")
        << asked.substr(0, 80) << "…, " << asked.size() << " characters";
    EXPECT_TRUE(test::pumpUntil([&] { return contentsOf(record) == body; }));
  }
  EXPECT_TRUE(alerts_->presentations().empty());
}

TEST_F(RemoteRefreshTest, SingleRefreshOfALocalHostfileOrOneWithoutAddressDoesNothing) {
  launchApp();
  const coredata::ManagedObjectPtr cases[] = {
      addHostfile(app::HostGroupKind::Local, "Local", server_.url("local"), "10.0.2.1 local.test"),
      addRemote("No address", std::nullopt, "10.0.2.2 remote.test"),
      nullptr,
  };
  for (const auto& record : cases) EXPECT_FALSE(delegate_->remoteRefresher().refreshOne(record));
  settle();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.totalHits(), 0);
  EXPECT_TRUE(alerts_->presentations().empty());
}

TEST_F(RemoteRefreshTest, TheApplyButtonAppliesWithoutACheckAndTheBodyDoesNot) {
  launchApp();
  // Not a valid hostfile line, and "checkSyntax" is on: the button applies all the same.
  server_.answer("bad", 200, "not-an-address bad.test");
  const auto record = addRemote("Bad", server_.url("bad"), "10.0.3.1 old.test");
  ASSERT_EQ(refreshAllAndWait(), 1);
  ASSERT_FALSE(record->valueForKey("isValidSyntax").boolValue());
  ASSERT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 1 && !center_->deliveredNotifications().empty(); }));
  const uint id = desktop_->notifyCalls()[0].id;
  events_.clear();

  // A refused password: the failure is shown, the mark stays.
  runner_->next.outcome = foundation::ShellRunner::Result::Outcome::AuthorizationRefused;
  desktop_->emitActionInvoked(id, "apply");
  // The run's outcome is in once no run is under way; only then may its calls be read.
  const auto ran = [&](std::size_t calls) {
    return !app::AdministratorRun::isRunning() && runner_->calls.size() >= calls;
  };
  ASSERT_TRUE(test::pumpUntil([&] { return ran(1); }));
  ASSERT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_EQ(alerts_->presentations()[0].alert.messageText(), RefreshNotifier::kApplyFailedMessage);
  EXPECT_FALSE(alerts_->presentations()[0].alert.informativeText().empty());
  EXPECT_TRUE(HostGroupFields::isDirty(*record));

  // Signals from one sender arrive in order: once the second apply is seen, the body click
  // before it has been handled, and it ran nothing.
  runner_->next = {};
  desktop_->emitActionInvoked(id, "default");
  desktop_->emitActionInvoked(id, "apply");
  ASSERT_TRUE(test::pumpUntil([&] { return ran(2); }));
  settle();
  EXPECT_EQ(runner_->calls.size(), 2u);
  EXPECT_TRUE(runner_->calls[1].second);
  EXPECT_NE(test::readFile(ApplicationExtras::tmpEtcHostsPath()).find("not-an-address bad.test"), std::string::npos);
  EXPECT_FALSE(HostGroupFields::isDirty(*record));
  EXPECT_EQ(alerts_->presentations().size(), 1u);
  EXPECT_TRUE(events_.empty());

  // A notice the notifier did not send is never acted on, whatever its button.
  auto foreign = RefreshNotifier::makeNotification(1);
  foreign->activationType = appkit::UserNotificationActivationType::ActionButtonClicked;
  delegate_->refreshNotifier()->didActivateNotification(*center_, foreign);
  EXPECT_EQ(runner_->calls.size(), 2u);
}

// Quitting takes the notice off the desktop. A notice left by a run that ended without doing so
// (killed) cannot be acted on by the next run: its "Apply" applies nothing, and the log says so.
TEST_F(RemoteRefreshTest, QuittingWithdrawsTheNoticeAndAnEarlierRunsNoticeAppliesNothing) {
  launchApp();
  server_.answer("new", 200, "10.0.7.1 new.test");
  addRemote("Remote", server_.url("new"), "10.0.7.0 old.test");
  ASSERT_EQ(refreshAllAndWait(), 1);
  ASSERT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 1 && !center_->deliveredNotifications().empty(); }));
  const uint withdrawn = desktop_->notifyCalls()[0].id;
  quit();
  EXPECT_EQ(desktop_->closeCalls(), std::vector<uint>{withdrawn});  // before the quit was over

  {
    appkit::UserNotificationCenter killedRun(bus_->address());
    auto left = RefreshNotifier::makeNotification(1);
    killedRun.deliverNotification(left);
    ASSERT_TRUE(test::pumpUntil([&] { return left->delivered; }));
  }
  const uint left = desktop_->notifyCalls().back().id;
  // The next run, as a new process: its defaults read afresh, a centre of its own.
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  ChangeTracker::resetSharedInstanceForTesting();
  center_ = std::make_unique<appkit::UserNotificationCenter>(bus_->address());
  launchApp();
  LogCapture log;
  desktop_->emitActionInvoked(left, "apply");
  ASSERT_TRUE(test::pumpUntil([&] { return log.contains("notice " + std::to_string(left) + " was left by an earlier run"); }));
  settle();
  EXPECT_TRUE(runner_->calls.empty());
  EXPECT_TRUE(alerts_->presentations().empty());
}

// Neither a server without buttons nor a missing bus may hold up or break a refresh; both are logged.
TEST_F(RemoteRefreshTest, NoticesWithoutButtonsOrWithoutABusAreLoggedAndTheRefreshGoesOn) {
  LogCapture log;
  auto logged = [&](const std::string& part) { return log.contains(part); };

  desktop_.reset();
  desktop_ = std::make_unique<test::FakeNotificationServer>(bus_->address(), QStringList{"body"});
  ASSERT_TRUE(desktop_->registered());
  launchApp();
  server_.answer("first", 200, "10.0.6.1 first.test");
  addRemote("First", server_.url("first"), "10.0.6.0 old.test");
  EXPECT_EQ(refreshAllAndWait(), 1);
  ASSERT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 1; }));
  EXPECT_TRUE(desktop_->notifyCalls()[0].actions.isEmpty());
  EXPECT_TRUE(test::pumpUntil([&] { return logged("shows no actions"); }));

  quit();
  appkit::UserNotificationCenter nowhere("unix:path=" + hostsDir_.file("no-bus-here"));
  delegate_ = std::make_unique<app::AppDelegate>(&nowhere);
  delegate_->applicationDidFinishLaunching();
  server_.answer("first", 200, "10.0.6.2 second.test");
  EXPECT_EQ(refreshAllAndWait(), 1);
  EXPECT_TRUE(test::pumpUntil([&] { return logged("\"Remote Hostfiles Updated\" not shown"); }));
  EXPECT_EQ(contentsOf(findHostfile("First")), "10.0.6.2 second.test");
  quit();
}

TEST_F(RemoteRefreshTest, RefreshOnLaunchRefreshesOnceAndTheTimerFirstFiresOneIntervalLater) {
  server_.answer("launch", 200, "10.0.4.2 launch.test");
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
  addRemote("Launch", server_.url("launch"), "10.0.4.1 old.test");
  DataStack::cleanUp();
  foundation::UserDefaults::standardUserDefaults().set(true, "refreshOnLaunch");

  const foundation::Date launched = foundation::Date::now();
  launchApp();
  const auto timer = delegate_->refreshTimer();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isValid());
  EXPECT_TRUE(timer->repeats());
  EXPECT_EQ(timer->timeInterval(), 1800.0);
  EXPECT_GE(timer->fireDate().timeIntervalSince(launched), 1800.0);
  // The launch refresh is the only one: once it is done and has told the user, the loop runs on
  // without a second fetch.
  ASSERT_TRUE(test::pumpUntil([&] { return desktop_->notifyCalls().size() == 1; }, 10));
  EXPECT_EQ(contentsOf(findHostfile("Launch")), "10.0.4.2 launch.test");
  settle();
  EXPECT_EQ(server_.hits("launch"), 1);

  quit();
  EXPECT_FALSE(timer->isValid());
}

// Each firing of the timer asks the preference: turned off in Preferences during the run, no timed
// download starts; turned on again, the timer the launch started downloads again. The firings are
// brought near by moving the timer's next fire date, as a short interval would.
TEST_F(RemoteRefreshTest, TheTimedRefreshDownloadsOnlyWhileItsPreferenceIsOn) {
  server_.answer("timed", 200, "10.0.4.4 timed.test");
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
  addRemote("Timed", server_.url("timed"), "10.0.4.3 old.test");
  DataStack::cleanUp();
  foundation::UserDefaults::standardUserDefaults().set(true, "refreshOnLaunch");
  launchApp();
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("timed") == 1 && delegate_->remoteRefresher().progress().downloads == 0; }));
  const auto timer = delegate_->refreshTimer();
  ASSERT_NE(timer, nullptr);
  // Fires the timer through the run loop and waits until that firing is over.
  const auto fireNow = [&] {
    timer->setFireDate(foundation::Date::now());
    EXPECT_TRUE(test::pumpUntil([&] { return timer->fireDate().timeIntervalSince(foundation::Date::now()) > 60; }));
    EXPECT_TRUE(test::pumpUntil([&] { return delegate_->remoteRefresher().progress().downloads == 0; }, 10));
    settle();
  };
  auto& preferences = delegate_->preferencesWindowController();
  preferences.showWindow();
  QCheckBox* box = preferences.refreshOnLaunchBox();
  ASSERT_TRUE(box->isChecked());

  fireNow();
  EXPECT_EQ(server_.hits("timed"), 2) << "on: the firing downloads";
  QTest::mouseClick(box, Qt::LeftButton);
  ASSERT_FALSE(foundation::UserDefaults::standardUserDefaults().boolForKey("refreshOnLaunch"));
  for (int firing = 0; firing < 2; ++firing) fireNow();
  EXPECT_EQ(server_.hits("timed"), 2) << "off: no firing downloads";
  QTest::mouseClick(box, Qt::LeftButton);
  fireNow();
  EXPECT_EQ(server_.hits("timed"), 3) << "on again";
  EXPECT_TRUE(timer->isValid());
}

TEST_F(RemoteRefreshTest, RefreshOnLaunchOffMeansNoRefreshAndNoTimer) {
  server_.answer("launch", 200, "10.0.4.2 launch.test");
  DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
  addRemote("Launch", server_.url("launch"), "10.0.4.1 old.test");
  DataStack::cleanUp();

  launchApp();
  settle();
  EXPECT_EQ(delegate_->refreshTimer(), nullptr);
  EXPECT_EQ(server_.totalHits(), 0);
}

}  // namespace

namespace {

// Steady typing, by keys from the window system, into a local hostfile while a refresh of a
// remote one lands: every key stays, in the editor, the record and the store, and undo still takes
// the typing back (its history was not replaced). The refresh is the user's own, of the remote row
// left for the local one, or the launch's.
class TypingDuringARefreshTest : public RemoteRefreshTest {
 protected:
  static constexpr const char* kLocalText = "10.0.9.1 local.test\n";

  // The remote hostfile "Slow", whose server holds its answer, and the local one "Typed", stored
  // before the launch.
  void storeHostfiles() {
    server_.answer("slow", 200, "10.0.9.2 refreshed.test\n");
    server_.hold("slow");
    DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreNamed(app::AppDelegate::kStoreName);
    addRemote("Slow", server_.url("slow"), "10.0.9.3 old.test\n");
    addHostfile(app::HostGroupKind::Local, "Typed", std::nullopt, kLocalText);
    DataStack::cleanUp();
  }

  // Types into "Typed" a token every few milliseconds, lets the held answer go after the tenth,
  // and goes on until the answer has landed and ten tokens more are typed.
  void typeWhileTheAnswerLands() {
    window().window()->show();
    clickRow("Typed");
    focusEditor();
    std::string typed;
    int landedAt = -1;
    for (int token = 0; token < 400 && (landedAt < 0 || token < landedAt + 10); ++token) {
      const std::string word = "t" + std::to_string(token) + " ";
      typeKeys(window().window(), word);
      typed += word;
      if (token == 10) server_.release("slow");
      // Shorter than the pause that hands typing over: the editor holds keys not handed over yet
      // all along.
      test::pumpUntil([] { return false; }, 0.03);
      if (landedAt < 0 && contentsOf(findHostfile("Slow")) == "10.0.9.2 refreshed.test\n") landedAt = token;
    }
    ASSERT_GE(landedAt, 0) << "the refresh did not land";
    const std::string expected = kLocalText + typed;
    EXPECT_EQ(window().codeView()->text(), expected);
    ASSERT_TRUE(test::pumpUntil([&] { return !window().hasPendingEdits(); }));
    EXPECT_EQ(contentsOf(findHostfile("Typed")), expected);
    ASSERT_TRUE(delegate_->contextSaver()->saveNow());
    DSManagedObjectContext::DS_defaultContext()->reset();
    EXPECT_EQ(contentsOf(findHostfile("Typed")), expected);

    QWindow* keys = window().window()->windowHandle();
    QTest::keyClick(keys, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(window().codeView()->text(), kLocalText) << "undo takes the typing back";
    QTest::keyClick(keys, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window().codeView()->text(), expected) << "and redo brings it again";
  }
};

TEST_F(TypingDuringARefreshTest, TheUsersRefreshOfAnotherRow) {
  storeHostfiles();
  launchApp();
  list().refresh();
  window().window()->show();
  clickRow("Slow");
  QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("slow") == 1; }));
  typeWhileTheAnswerLands();
  EXPECT_TRUE(alerts_->presentations().empty());
}

// The shown remote hostfile's own refresh landing while the user types a new address into its
// field: the text shows, and the address stays the user's until they are done with it.
TEST_F(TypingDuringARefreshTest, TheShownHostfilesOwnRefreshWhileItsAddressIsTyped) {
  storeHostfiles();
  launchApp();
  list().refresh();
  window().window()->show();
  window().window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window().window()));
  clickRow("Slow");
  const std::string address = server_.url("slow");
  QTest::mouseClick(toolbarButton("Refresh"), Qt::LeftButton);
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("slow") == 1; }));
  QLineEdit* field = window().remoteURLField();
  QTest::mouseClick(field, Qt::LeftButton);
  ASSERT_TRUE(field->hasFocus());
  QTest::keyClick(field->window()->windowHandle(), Qt::Key_End);
  typeKeys(window().window(), "-half");
  server_.release("slow");
  ASSERT_TRUE(test::pumpUntil([&] { return window().codeView()->text() == "10.0.9.2 refreshed.test\n"; }));
  EXPECT_EQ(HostGroupFields::remoteURL(*findHostfile("Slow")), address);
  EXPECT_EQ(field->text().toStdString(), address + "-half");
  EXPECT_TRUE(field->hasFocus());
  EXPECT_TRUE(alerts_->presentations().empty());
}

TEST_F(TypingDuringARefreshTest, TheLaunchRefresh) {
  storeHostfiles();
  foundation::UserDefaults::standardUserDefaults().set(true, "refreshOnLaunch");
  launchApp();
  ASSERT_TRUE(test::pumpUntil([&] { return server_.hits("slow") == 1; }));
  typeWhileTheAnswerLands();
}

}  // namespace
