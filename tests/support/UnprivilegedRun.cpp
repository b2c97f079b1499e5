#include "tests/support/UnprivilegedRun.h"

#include <grp.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tests/support/TempDir.h"

extern char** environ;

namespace test {

int runTestsUnprivileged(const std::string& filter) {
  // Everything is prepared before the fork. The executable's path is read here: a process that
  // gave up root may no longer read its own /proc entry.
  char path[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return -1;
  const bool root = ::geteuid() == 0;
  // The child reports what it ran, so that a filter that names no test cannot pass for a success.
  TempDir report("qm-unprivileged");
  if (root && ::chown(report.path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return -1;
  const std::string reportFile = report.file("report.json");
  const std::string filterArgument = "--gtest_filter=" + filter;
  const std::string outputArgument = "--gtest_output=json:" + reportFile;
  std::vector<char*> argv = {path, const_cast<char*>("--gtest_also_run_disabled_tests"),
                             const_cast<char*>(filterArgument.c_str()), const_cast<char*>(outputArgument.c_str()),
                             nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)) {
      ::_exit(126);
    }
    ::execve(path, argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return -1;
  const std::string ran = readFile(reportFile);
  const auto count = ran.find("\"tests\": ");
  if (count == std::string::npos || std::atoi(ran.c_str() + count + 9) == 0) return -1;
  return WEXITSTATUS(status);
}

}  // namespace test
