// Times the privileged command that installs the hosts file (Compiler::copyCommand), run for real
// with /bin/sh as the runner runs it, on a small text and a hosts file four folders deep
// ($TMPDIR/qm-bench-install-XXXXXX/b/c/hosts, or in /tmp, each folder its owner's alone; the
// command refuses a TMPDIR that another account could change), beside two anchors in
// the same run: `/bin/sh -c true` and `/bin/cp` of the same text over a file. The command is given
// the bytes the hosts file already holds, so that every run finds the digest it expects and
// replaces the file; its flush command is `true`. Each round runs each of the three `runs` times
// in turn; prints each round's medians and the command's ratio to each anchor. Where an
// append-only folder can be made (root, on a file system that has them), the command is also
// timed writing a hosts file in such a folder, which it must write in place, beside the same
// anchors. Exits 1 when a run of the command fails.
//
//   bench_install_command [runs] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ScratchFolder.h"
#include "hostfiles/Compiler.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/security/Crypto.h"
#include "tests/support/AppendOnly.h"

extern char** environ;

namespace {

// Runs `argv` with standard input from `inputPath` (or /dev/null), waits for it, and returns its
// exit status (-1 when it did not end normally) and the wall time it took in milliseconds.
std::pair<int, double> timedRun(const std::vector<std::string>& argv, const std::string& inputPath) {
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.empty() ? "/dev/null" : inputPath.c_str(),
                                   O_RDONLY, 0);
  std::vector<char*> arguments;
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ran = spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return {ran ? WEXITSTATUS(status) : -1, ms};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  if (runs <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_install_command [runs > 0] [rounds > 0]\n");
    return 2;
  }
  const std::string top = bench::makeScratchFolder("qm-bench-install");
  if (top.empty()) return 1;
  const std::string hostsFolder = top + "/b/c";
  if (mkdir((top + "/b").c_str(), 0700) != 0 || mkdir(hostsFolder.c_str(), 0700) != 0) return 1;
  const std::string hostsPath = hostsFolder + "/hosts";
  const std::string inPlaceFolder = top + "/b/d", inPlacePath = inPlaceFolder + "/hosts";
  const std::string textPath = top + "/text";
  const std::string copyPath = top + "/copy";
  const std::string text =
      "127.0.0.1 localhost\n::1 localhost\n\n# QUILLMERE START\n10.0.0.1 office\n10.0.0.2 printer\n# QUILLMERE STOP\n";
  auto& files = foundation::FileManager::defaultManager();
  if (!files.writeText(text, hostsPath) || !files.writeText(text, textPath)) return 1;
  if (mkdir(inPlaceFolder.c_str(), 0700) != 0 || !files.writeText(text, inPlacePath)) return 1;
  const bool inPlace = test::setAppendOnly(inPlaceFolder, true);
  foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
  const std::string command = Compiler::copyCommand(hostsPath, security::sha256Hex(text));
  const std::string inPlaceCommand = Compiler::copyCommand(inPlacePath, security::sha256Hex(text));

  std::printf("hosts file %s (%zu bytes); %d runs a round\n", hostsPath.c_str(), text.size(), runs);
  if (!inPlace) std::printf("no append-only folder here (root and a file system that has them): no in-place runs\n");
  int failed = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<double> commandMs, inPlaceMs, shellMs, copyMs;
    for (int run = 0; run < runs; ++run) {
      const auto [status, ms] = timedRun({"/bin/sh", "-c", command}, textPath);
      failed += status != 0;
      commandMs.push_back(ms);
      if (inPlace) {
        const auto [inPlaceStatus, inPlaceRunMs] = timedRun({"/bin/sh", "-c", inPlaceCommand}, textPath);
        failed += inPlaceStatus != 0;
        inPlaceMs.push_back(inPlaceRunMs);
      }
      shellMs.push_back(timedRun({"/bin/sh", "-c", "true"}, {}).second);
      copyMs.push_back(timedRun({"/bin/cp", "--", textPath, copyPath}, {}).second);
    }
    const double command = median(commandMs), shell = median(shellMs), copy = median(copyMs);
    std::printf("round %d: command %.2f ms, sh -c true %.2f ms (command %.1fx), cp %.2f ms (command %.1fx)\n", round,
                command, shell, command / shell, copy, command / copy);
    if (inPlace) {
      const double written = median(inPlaceMs);
      std::printf("round %d: in place %.2f ms (%.1fx sh -c true, %.1fx cp)\n", round, written, written / shell,
                  written / copy);
    }
  }
  bool intact = true;
  for (const auto& path : {hostsPath, inPlacePath}) {
    const auto left = files.contentsAtPath(path);
    intact = intact && left && std::string(left->begin(), left->end()) == text;
  }
  std::printf("%d failed runs; the hosts files %s\n", failed, intact ? "hold the text" : "do not hold the text");
  if (inPlace) test::setAppendOnly(inPlaceFolder, false);
  std::filesystem::remove_all(top);
  return failed == 0 && intact ? 0 : 1;
}
