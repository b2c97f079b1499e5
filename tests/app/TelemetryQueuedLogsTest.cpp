// TELEMETRY_DISABLE as a user sets it, against the logs an earlier launch left queued in the
// SDK's log store. The real application runs in child processes, each user with folders of its
// own and an Info.plist naming the telemetry service: one earlier launch, whose ingestion refuses
// every connection, leaves its logs in the store; each case then launches from a copy of that
// user's folders, with a recording ingestion server on 127.0.0.1, all cases at once.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/TelemetrySeam.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/SystemPaths.h"
#include "telemetry/analytics/TLAnalytics.h"
#include "telemetry/core/Internals/Channel/TLChannelUnitConfiguration.h"
#include "telemetry/core/Internals/Context/Device/TLDeviceTracker.h"
#include "telemetry/core/Internals/Context/Session/TLSessionContext.h"
#include "telemetry/core/Internals/Context/UserId/TLUserIdContext.h"
#include "telemetry/core/Internals/Util/TLUtility.h"
#include "telemetry/core/TLTelemetry.h"
#include "telemetry/crashes/TLCrashes.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/FakeIngestionServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"

namespace {

using foundation::Value;

constexpr const char* kSecret = "0b6f2c44-9e1d-4a7b-8c35-d2e4f6a81b90";
// The SDK's folder in the application's data folder, and its log store there.
constexpr const char* kTelemetryFolderName = "com.telemetry.sdk";
constexpr const char* kLogStoreName = "Logs.sqlite";

// How long a launch may take to finish starting (the launch counter is its last step), the
// earlier launch to store its logs, a launch to send the logs it found queued, and a launch to
// end after SIGTERM.
constexpr double kLaunchDeadlineSeconds = 30;
constexpr double kQueueDeadlineSeconds = 20;
constexpr double kSendDeadlineSeconds = 20;
constexpr double kEndDeadlineSeconds = 20;
// How much longer than the sending launches took the others are watched for a request: one more
// flush interval of the channels, and a second.
constexpr double kQuietMarginSeconds = TLChannelUnitConfiguration::kDefaultFlushInterval + 1.0;
constexpr double kPollSeconds = 0.05;

// The settings the SDK keeps in the application's defaults.
const char* const kSDKSettingsKeys[] = {
    TLTelemetry::kTLInstallIdKey,          TLTelemetry::kTLTelemetryIsEnabledKey,
    TLSessionContext::kSessionIdHistoryKey, TLUserIdContext::kUserIdHistoryKey,
    TLDeviceTracker::kPastDevicesKey,       TLCrashes::kTLAppDidReceiveMemoryWarningKey,
};

bool waitUntil(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    test::sleepFor(kPollSeconds);
  }
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool endsCleanly(test::ChildProgram& child) {
  child.signal(SIGTERM);
  const auto status = child.waitFor(kEndDeadlineSeconds);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Every file below `folder`, by its path from there, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) files[std::filesystem::relative(it->path(), folder).string()] = test::readFile(it->path());
  }
  return files;
}

// The keys whose values differ between `a` and `b`, or that only one of them has.
template <class Map>
std::vector<std::string> differingKeys(const Map& a, const Map& b) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : a) {
    const auto other = b.find(key);
    if (other == b.end() || !(other->second == value)) keys.push_back(key);
  }
  for (const auto& entry : b) {
    if (!a.count(entry.first)) keys.push_back(entry.first);
  }
  return keys;
}

// A log of the store: its row id and its channel group.
using StoredLog = std::pair<std::int64_t, std::string>;

// The logs of the store at `path`, read from a copy of its file and write-ahead log, so that the
// store itself is not touched and a store in use is read as it is; nothing when it cannot be read.
std::optional<std::vector<StoredLog>> storedLogs(const std::string& path) {
  test::TempDir copy("qm-logs-copy");
  const std::string copied = copy.file(kLogStoreName);
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    std::filesystem::copy_file(path + suffix, copied + suffix, error);
    if (error && *suffix == '\0') return std::nullopt;
  }
  sqlite3* db = nullptr;
  std::optional<std::vector<StoredLog>> logs;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(copied.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT id, groupId FROM logs ORDER BY id", -1, &statement, nullptr) == SQLITE_OK) {
    logs.emplace();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* group = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      logs->emplace_back(sqlite3_column_int64(statement, 0), group ? group : "");
    }
    if (step != SQLITE_DONE) logs.reset();
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return logs;
}

// Every log the server received whose timestamp is before `before`.
std::vector<Value> logsSentFrom(const test::FakeIngestionServer& server, const foundation::Date& before) {
  std::vector<Value> logs;
  for (const auto& request : server.requests()) {
    const auto body =
        foundation::JSONSerialization::JSONObjectWithData(foundation::Data(request.body.begin(), request.body.end()));
    if (!body) continue;
    for (const Value& log : (*body)["logs"].arrayValue()) {
      const auto timestamp = TLUtility::dateFromISO8601(log["timestamp"].stringValue());
      if (timestamp && *timestamp < before) logs.push_back(log);
    }
  }
  return logs;
}

// One user of the application: a home with its data, settings and cache folders, a hosts file,
// and the Info.plist the application is started with.
class User {
 public:
  User() {
    test::writeFile(dir_.file("hosts"), "127.0.0.1 localhost\n");
    ::mkdir(dir_.file("runtime").c_str(), 0700);
  }

  std::string home() const { return dir_.file("home"); }
  std::string telemetryFolder() const {
    return home() + "/data/" + foundation::kApplicationBundleIdentifier + "/" + kTelemetryFolderName;
  }
  std::string logStore() const { return telemetryFolder() + "/" + kLogStoreName; }

  // This user's folders made a copy of `other`'s, as they are now.
  void copyFoldersOf(const User& other) const {
    std::filesystem::copy(other.home(), home(), std::filesystem::copy_options::recursive);
  }

  // The real application, its telemetry service at `ingestionURL`, with TELEMETRY_DISABLE set to
  // `disable` or not set at all.
  std::unique_ptr<test::ChildProgram> launch(const std::string& ingestionURL, const std::optional<std::string>& disable) const {
    writeInfo(ingestionURL);
    const std::string executable = foundation::SystemPaths::executableDirectory() + "/../app/quillmere";
    return std::make_unique<test::ChildProgram>(
        std::vector<std::string>{executable},
        std::map<std::string, std::optional<std::string>>{
            {"QT_QPA_PLATFORM", std::string("offscreen")},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home()},
            {"XDG_DATA_HOME", home() + "/data"},
            {"XDG_CONFIG_HOME", home() + "/config"},
            {"XDG_CACHE_HOME", home() + "/cache"},
            {"XDG_STATE_HOME", home() + "/state"},
            {"XDG_RUNTIME_DIR", dir_.file("runtime")},
            // No session bus: nothing may start one that outlives the test.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")},
            {"QM_BUNDLE_PATH", dir_.file("Info.plist")},
            {"QM_HOSTS_PATH", dir_.file("hosts")},
            {"QM_LOG_PATH", dir_.file("quillmere.log")},
            {"QM_FLUSH_COMMAND", std::string("true")},
            {TLTelemetry::kTLDisableVariable, disable},
        });
  }

  // The application's defaults, as its last write left them.
  foundation::Dictionary defaults() const {
    const auto data = foundation::FileManager::defaultManager().contentsAtPath(
        home() + "/config/" + foundation::kApplicationBundleIdentifier + ".plist");
    const auto value = data ? foundation::PropertyListSerialization::propertyListWithData(*data) : std::nullopt;
    return value && value->isDictionary() ? value->dictionaryValue() : foundation::Dictionary();
  }
  std::int64_t launchCount() const {
    // Held while the count is read: find() points into the dictionary.
    const foundation::Dictionary all = defaults();
    const Value* count = all.find("launchCount");
    return count && count->isNumber() ? count->intValue() : 0;
  }
  // What the SDK keeps in the defaults, by key; an absent setting is null.
  std::map<std::string, Value> sdkSettings() const {
    const foundation::Dictionary all = defaults();
    std::map<std::string, Value> settings;
    for (const char* key : kSDKSettingsKeys) settings[key] = all.get(key);
    return settings;
  }

 private:
  // The build's own information dictionary, naming the telemetry service at `ingestionURL`.
  void writeInfo(const std::string& ingestionURL) const {
    const auto bundle = foundation::Bundle::bundleWithPath(foundation::SystemPaths::executableDirectory() + "/../app");
    foundation::Dictionary info = bundle && bundle->infoDictionary() ? *bundle->infoDictionary() : foundation::Dictionary();
    info.set(app::kTelemetryIngestionURLKey, ingestionURL);
    info.set(app::kTelemetryAppSecretKey, kSecret);
    const auto data =
        foundation::PropertyListSerialization::dataWithPropertyList(Value(info), foundation::PropertyListFormat::XML);
    ASSERT_TRUE(data);
    ASSERT_TRUE(test::writeFile(dir_.file("Info.plist"), std::string(data->begin(), data->end())));
  }

  test::TempDir dir_{"qm-telemetry-user"};
};

// With both services turned off, the launch sends nothing and leaves the SDK's files and settings
// as the earlier launch left them, its queued logs among them: a launch that starts the SDK
// from there (the control without the variable starts from the same) sends them. With one
// service off, the queued logs of the others go out and that service's stay in the store.
TEST(TelemetryQueuedLogsTest, TelemetryDisableKeepsTheQueuedLogsOfTheServicesItTurnsOff) {
  const std::string telemetryGroup = TLTelemetry::groupId();
  const std::string analyticsGroup = TLAnalytics::kTLAnalyticsGroupId;
  const struct {
    const char* name;
    std::optional<std::string> disable;
    std::set<std::string> sentGroups;  // the groups whose queued logs the launch sends
  } cases[] = {
      {"All", "All", {}},
      {"both by name", "Analytics, Crashes", {}},
      {"both with blanks around", " Crashes , Analytics ", {}},
      {"not set", std::nullopt, {telemetryGroup, analyticsGroup}},
      {"Analytics only", "Analytics", {telemetryGroup}},
  };

  // The earlier launch: its logs stay queued, as its ingestion refuses them.
  User earlier;
  std::vector<StoredLog> queued;
  {
    const auto application = earlier.launch(test::refusingPortURL(), std::nullopt);
    const auto stores = [&](const std::string& group) {
      for (const auto& log : queued) {
        if (log.second == group) return true;
      }
      return false;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
          queued = storedLogs(earlier.logStore()).value_or(std::vector<StoredLog>{});
          return stores(telemetryGroup) && stores(analyticsGroup);
        },
        kQueueDeadlineSeconds))
        << "the earlier launch stored " << queued.size() << " logs";
    ASSERT_TRUE(endsCleanly(*application));
  }
  const foundation::Date queuedBefore = foundation::Date::now();
  queued = storedLogs(earlier.logStore()).value_or(std::vector<StoredLog>{});
  const auto earlierFiles = filesBelow(earlier.telemetryFolder());
  const auto earlierSettings = earlier.sdkSettings();
  ASSERT_FALSE(earlierSettings.at(TLTelemetry::kTLInstallIdKey).isNull());

  struct Run {
    User user;
    test::FakeIngestionServer server;
    std::unique_ptr<test::ChildProgram> application;
    std::size_t queuedToSend = 0;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const auto& c : cases) {
    auto run = std::make_unique<Run>();
    run->server.setDefaultResponse(test::ScriptedResponse(200, {{"Connection", "close"}}));
    run->user.copyFoldersOf(earlier);
    for (const auto& log : queued) run->queuedToSend += c.sentGroups.count(log.second);
    run->application = run->user.launch(run->server.baseURL(), c.disable);
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return runs[i]->user.launchCount() == 2; }, kLaunchDeadlineSeconds))
        << cases[i].name << ": the launch did not finish starting";
  }
  // The launches that send have sent what was queued; the others had as long, and a margin.
  const auto launched = std::chrono::steady_clock::now();
  const bool sent = waitUntil(
      [&] {
        for (const auto& run : runs) {
          if (logsSentFrom(run->server, queuedBefore).size() < run->queuedToSend) return false;
        }
        return true;
      },
      kSendDeadlineSeconds);
  waitUntil([] { return false; }, kQuietMarginSeconds);
  const double watched = secondsSince(launched);

  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Run& run = *runs[i];
    const auto sentQueued = logsSentFrom(run.server, queuedBefore);
    EXPECT_EQ(sentQueued.size(), run.queuedToSend) << "queued logs sent within " << watched << " s";
    if (cases[i].sentGroups.empty()) {
      EXPECT_EQ(run.server.requestCount(), 0u) << "requests within " << watched << " s";
    } else {
      EXPECT_TRUE(sent);
      bool startService = false;
      for (const Value& log : sentQueued) startService = startService || log["type"].stringValue() == "startService";
      EXPECT_TRUE(startService) << "the earlier launch's start-service log is among them";
      for (const auto& request : run.server.requests()) {
        EXPECT_EQ(request.header("App-Secret"), std::optional<std::string>(kSecret));
      }
    }
    ASSERT_TRUE(endsCleanly(*run.application));

    // The queued logs of the groups turned off are still in the store, as they were.
    const auto stored = storedLogs(run.user.logStore());
    ASSERT_TRUE(stored);
    for (const auto& log : queued) {
      if (cases[i].sentGroups.count(log.second)) continue;
      EXPECT_NE(std::find(stored->begin(), stored->end(), log), stored->end())
          << "log " << log.first << " of " << log.second << " is gone";
    }
    if (cases[i].sentGroups.empty()) {
      EXPECT_EQ(differingKeys(filesBelow(run.user.telemetryFolder()), earlierFiles), std::vector<std::string>{})
          << "the SDK's files that changed";
      EXPECT_EQ(differingKeys(run.user.sdkSettings(), earlierSettings), std::vector<std::string>{})
          << "the SDK's settings that changed";
    }
  }
}

}  // namespace
