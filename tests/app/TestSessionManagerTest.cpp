// The tests' session manager outlives a client that leaves before its last message: the tests of
// the session's end judge the application by what the manager saw, so the manager must not end
// with the client.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/app/ChildProgram.h"
#include "tests/app/TestSessionManager.h"
#include "tests/support/TempDir.h"

namespace {

TEST(TestSessionManagerTest, AClientThatLeavesBeforeItsDieLeavesTheManagerRunningToTheEnd) {
  if (!test::TestSessionManager::canRun()) GTEST_SKIP() << "no network namespace can be made here for the session manager";
  test::TempDir dir("qm-session-client");
  // The logout starts as soon as the client has registered.
  test::writeFile(dir.file("trigger"), "");
  test::TestSessionManager manager(dir.file("trigger"), "any");
  ASSERT_FALSE(manager.address().empty()) << "the session manager did not start";

  test::ChildProgram client({QM_TEST_SESSION_CLIENT}, {{"SESSION_MANAGER", manager.address()}});
  const auto clientStatus = client.waitFor(60);
  ASSERT_TRUE(clientStatus && WIFEXITED(*clientStatus) && WEXITSTATUS(*clientStatus) == 0)
      << test::describeStatus(clientStatus);

  const auto status = manager.waitFor(30);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describeStatus(status);
  const std::vector<std::string> steps = manager.steps();
  const std::vector<std::string> expected = {"registered", "save-yourself", "save-yourself-done", "io-error", "die unsent",
                                             "closed"};
  EXPECT_EQ(steps, expected);
}

}  // namespace
