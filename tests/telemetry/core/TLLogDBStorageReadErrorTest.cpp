// The log store when reading its file fails partway: a batch is handed out whole or not at all.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/core/Internals/Model/TLStartServiceLog.h"
#include "telemetry/core/Internals/Storage/TLLogDBStorage.h"
#include "tests/telemetry/support/TLLogRecorder.h"
#include "tests/telemetry/support/TLModelFixtures.h"
#include "tests/telemetry/support/TLRowInterrupter.h"

namespace {

// The group every log is saved to and loaded from; the expected error message names it.
constexpr const char* kGroup = "Analytics";

std::shared_ptr<TLStartServiceLog> makeLog(const std::string& sid) {
  auto log = std::make_shared<TLStartServiceLog>();
  log->setSid(sid);
  log->setTimestamp(foundation::Date::fromTimeIntervalSince1970(1700000000));
  log->setDevice(test::minimalDevice());
  log->setServices(std::vector<std::string>{"Analytics"});
  return log;
}

struct Loaded {
  std::vector<std::string> sids;
  std::optional<std::string> batchId;
};

// No limit, no excluded keys and no date bounds. If the handler never runs, both fields stay
// empty.
Loaded load(TLLogDBStorage& store) {
  Loaded loaded;
  store.loadLogsWithGroupId(kGroup, std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt,
                            std::nullopt, [&](const auto& logs, const auto& batchId) {
                              for (const auto& log : logs) loaded.sids.push_back(log->sid().value_or("?"));
                              loaded.batchId = batchId;
                            });
  return loaded;
}

TEST(TLLogDBStorageReadErrorTest, ALoadThatFailsHalfwayHandsOutNoBatchAndTheLogsStayForTheNextLoad) {
  test::TLLogRecorder recorder;
  TLLogDBStorage store;
  const std::vector<std::string> all = {"s0", "s1", "s2", "s3", "s4", "s5"};
  for (const std::string& sid : all) ASSERT_TRUE(store.saveLog(makeLog(sid), kGroup, TLFlagsNormal));
  sqlite3* db = test::connectionOf(store);
  ASSERT_NE(db, nullptr);

  {
    // The interrupter lives only inside this block, so the second load below reads without
    // interference.
    test::TLRowInterrupter interrupter(db, "SELECT * FROM \"logs\"", 3);
    const Loaded failed = load(store);
    ASSERT_TRUE(interrupter.fired());
    // An interrupted read must hand out no logs and no batch id, not the rows read before the
    // failure.
    EXPECT_TRUE(failed.sids.empty()) << failed.sids.size() << " logs handed out as a whole batch";
    EXPECT_FALSE(failed.batchId.has_value());
  }
  const auto errors = recorder.messages(TLLogLevelError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Could not read the logs of group Analytics (error 9); no batch is handed out.");

  // Nothing was marked pending: the next load has every log, and the file still holds them.
  const Loaded whole = load(store);
  // All logs have the same priority, so they come back in the order they were saved.
  EXPECT_EQ(whole.sids, all);
  EXPECT_TRUE(whole.batchId.has_value());
  EXPECT_EQ(store.countLogs(), all.size());
}

}  // namespace
