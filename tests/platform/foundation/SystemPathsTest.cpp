/*
 * Tests how SystemPaths finds its paths and how the installed DNS flush helper behaves. Each path
 * getter should prefer a test override, then a non-empty environment variable, then a system
 * default. The fixture clears all four variables and overrides before and after every test, so no
 * case leaks into the next. The flush helper tests place fake systemctl, pidof, resolvectl and
 * nscd scripts first in PATH, run the helper through the shell runner, and compare the lines the
 * fakes appended to a log.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/ShellRunner.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/support/TempDir.h"

namespace {

using foundation::SystemPaths;

class SystemPathsTest : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Both layers are reset: clearing only the environment would leave an override in place, and an
  // override wins over any variable.
  static void clear() {
    for (const char* name : {"QM_HOSTS_PATH", "QM_FLUSH_COMMAND", "QM_LOG_PATH", "QM_MACHINE_ID_PATH"}) unsetenv(name);
    SystemPaths::setHostsFilePathForTesting(std::nullopt);
    SystemPaths::setFlushCacheCommandForTesting(std::nullopt);
    SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    SystemPaths::setMachineIdPathForTesting(std::nullopt);
  }
};

TEST_F(SystemPathsTest, EachPathFallsBackFromOverrideToEnvironmentToTheSystemDefault) {
  struct Case {
    const char* variable;
    std::string (*get)();
    void (*set)(std::optional<std::string>);
    std::string systemDefault;
  } cases[] = {
      {"QM_HOSTS_PATH", SystemPaths::hostsFilePath, SystemPaths::setHostsFilePathForTesting, "/etc/hosts"},
      {"QM_LOG_PATH", SystemPaths::privilegedRunLogPath, SystemPaths::setPrivilegedRunLogPathForTesting,
       SystemPaths::defaultPrivilegedRunLogPath()},
      {"QM_MACHINE_ID_PATH", SystemPaths::machineIdPath, SystemPaths::setMachineIdPathForTesting, "/etc/machine-id"},
      {"QM_FLUSH_COMMAND", SystemPaths::flushCacheCommand, SystemPaths::setFlushCacheCommandForTesting,
       foundation::shellQuoted(SystemPaths::flushHelperPath())},
  };
  // Each case runs the same order of steps. The last step sets no value, so it shows that dropping
  // the override falls back to the variable set two steps earlier, not to the default.
  for (const auto& c : cases) {
    EXPECT_EQ(c.get(), c.systemDefault) << c.variable;
    setenv(c.variable, "", 1);  // empty counts as unset
    EXPECT_EQ(c.get(), c.systemDefault) << c.variable;
    setenv(c.variable, "/from/environment", 1);
    EXPECT_EQ(c.get(), "/from/environment") << c.variable;
    c.set("/from/test");
    EXPECT_EQ(c.get(), "/from/test") << c.variable;
    c.set(std::nullopt);
    EXPECT_EQ(c.get(), "/from/environment") << c.variable;
  }
}

// A hosts file named relative to the folder the application runs in is given from the root: the
// privileged command that writes it runs in another folder.
TEST_F(SystemPathsTest, ARelativeHostsPathIsGivenFromTheRoot) {
  test::TempDir dir("qm-relative-hosts");
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory is changed only around the lookup, so the relative value is resolved
  // against the temporary folder and the process returns to its own folder before the comparison.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  setenv("QM_HOSTS_PATH", "etc/hosts", 1);
  const std::string path = SystemPaths::hostsFilePath();
  ASSERT_EQ(::chdir(saved), 0);
  char resolved[PATH_MAX];
  // The expected folder goes through realpath because a temporary folder reached through a
  // symbolic link would otherwise not match the resolved form of the working directory.
  ASSERT_NE(::realpath(dir.path().c_str(), resolved), nullptr);
  EXPECT_EQ(path, std::string(resolved) + "/etc/hosts");
}

// The log is the user's own, in their state folder: never in a folder other accounts share.
TEST_F(SystemPathsTest, TheDefaultLogIsInTheUsersStateFolder) {
  // The value is copied at once because a later setenv may invalidate the pointer from getenv.
  // After that, the pointer is only tested for null.
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string savedState = saved ? saved : "";
  const std::string home = std::getenv("HOME");
  struct Case {
    const char* state;  // null: unset
    std::string log;
  } cases[] = {
      {"/somewhere/state", "/somewhere/state/Quillmere/quillmere.log"},
      {"/somewhere/state/", "/somewhere/state/Quillmere/quillmere.log"},
      {"relative/state", home + "/.local/state/Quillmere/quillmere.log"},  // relative values are ignored
      {"", home + "/.local/state/Quillmere/quillmere.log"},
      {nullptr, home + "/.local/state/Quillmere/quillmere.log"},
  };
  for (const auto& c : cases) {
    if (c.state) {
      setenv("XDG_STATE_HOME", c.state, 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    EXPECT_EQ(SystemPaths::defaultPrivilegedRunLogPath(), c.log) << (c.state ? c.state : "(unset)");
    // With no variable or override set for the log, the effective path must equal the computed
    // default.
    EXPECT_EQ(SystemPaths::privilegedRunLogPath(), c.log);
  }
  if (saved) {
    setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
}

TEST_F(SystemPathsTest, TheFlushHelperIsInstalledBesideTheExecutable) {
  std::string helper = SystemPaths::flushHelperPath();
  EXPECT_EQ(helper, SystemPaths::executableDirectory() + "/quillmere-flush-dns");
  // The helper must exist and be executable by the current user, not just be named correctly.
  EXPECT_EQ(access(helper.c_str(), X_OK), 0) << helper;
}

// The helper runs against stand-ins for the service manager and the two caches, found first in
// PATH, so the test sees what it would flush without touching the real caches.
class FlushHelperTest : public testing::Test {
 protected:
  // Each fake is a small sh script made executable, so a lookup through PATH finds it before any
  // real tool.
  void fake(const std::string& name, const std::string& body) {
    std::string path = bin.file(name);
    ASSERT_TRUE(test::writeFile(path, "#!/bin/sh\n" + body + "\n"));
    chmod(path.c_str(), 0755);
  }
  // `active` lists the services the fake service manager reports as running.
  foundation::ShellRunner::Result runHelper(const std::string& active) {
    // The fake service manager exits 0 when its third argument appears as a whole word in
    // `active`, and 3 otherwise. Padding both sides with spaces means "nscd.service" matches "
    // nscd.service " but not part of a longer name.
    fake("systemctl", "case \" " + active + " \" in *\" $3 \"*) exit 0;; esac; exit 3");
    // The fake pidof always fails, so no process is reported as running.
    fake("pidof", "exit 1");
    // Fakes come first in PATH; /usr/bin and /bin stay after them so the helper can still use
    // ordinary tools.
    std::string command = "PATH=" + foundation::shellQuoted(bin.path() + ":/usr/bin:/bin") + " " +
                          foundation::shellQuoted(SystemPaths::flushHelperPath());
    return foundation::SystemShellRunner().run(command, false);
  }
  std::string calls() { return test::readFile(log); }

  test::TempDir bin{"qm-flush"};
  // The resolvectl and nscd fakes append one line per call here, recording their name and
  // arguments.
  std::string log = bin.file("calls");
};

TEST_F(FlushHelperTest, FlushesOnlyTheCachesThatRunAndSucceedsWhenNoneDoes) {
  struct Case {
    std::string active;
    std::string calls;
  } cases[] = {
      {"", ""},
      {"systemd-resolved.service", "resolvectl flush-caches\n"},
      {"nscd.service", "nscd -i hosts\n"},
      {"systemd-resolved.service nscd.service", "resolvectl flush-caches\nnscd -i hosts\n"},
  };
  for (const auto& c : cases) {
    // The log is removed before each case so calls from earlier cases do not build up.
    unlink(log.c_str());
    fake("resolvectl", "echo \"resolvectl $*\" >> " + foundation::shellQuoted(log));
    fake("nscd", "echo \"nscd $*\" >> " + foundation::shellQuoted(log));
    auto result = runHelper(c.active);
    EXPECT_EQ(result.status, 0) << c.active << ": " << result.standardError;
    EXPECT_EQ(calls(), c.calls) << c.active;
  }
}

TEST_F(FlushHelperTest, AFlushThatFailsMakesTheHelperFail) {
  // Only resolvectl fails. The helper must report failure with status 1 and name the failed flush
  // in its error output.
  fake("resolvectl", "exit 1");
  fake("nscd", "echo \"nscd $*\" >> " + foundation::shellQuoted(log));
  auto result = runHelper("systemd-resolved.service nscd.service");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.standardError.find("resolvectl flush-caches failed"), std::string::npos);
  EXPECT_EQ(calls(), "nscd -i hosts\n");  // the other cache is still flushed
}

}  // namespace
