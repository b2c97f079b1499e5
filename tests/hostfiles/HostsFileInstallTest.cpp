// The privileged command that installs the hosts file, run for real through Apply: where it writes
// the hosts file in place and the write cannot be completed (a full disk), and where another
// account may change the folders it writes in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "hostfiles/Compiler.h"
#include "platform/foundation/ShellQuoting.h"
#include "tests/hostfiles/HostfilesFixture.h"

extern char** environ;

namespace {

using foundation::ShellRunner;

// How long a command may take to make its temporary file before the test stops waiting for it.
constexpr auto kTemporaryFileDeadline = std::chrono::seconds(20);
// The account that plays the other user ("nobody").
constexpr uid_t kOtherAccount = 65534;

class HostsFileInstallTest : public hftest::HostfilesTest {
 protected:
  void SetUp() override {
    HostfilesTest::SetUp();
    setUpStack();
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
  }

  // Points Apply at the hosts file `path`, holding `hostsText`, and gives the one hostfile the
  // edited text `contents`, which Apply then has to write.
  void prepare(const std::string& path, const std::string& hostsText, const std::string& contents) {
    foundation::SystemPaths::setHostsFilePathForTesting(path);
    ASSERT_TRUE(test::writeFile(path, hostsText));
    auto record = HostGroup::insertLocalHostfile(context());
    save();
    record->setContents(contents);
    save();
    ASSERT_TRUE(ChangeTracker::sharedInstance().isDirty());
  }

  // Applies as the application does and waits for the outcome on the main queue.
  static std::optional<foundation::Error> applied() {
    std::optional<std::optional<foundation::Error>> outcome;
    Compiler::apply([&](std::optional<foundation::Error> failure) { outcome.emplace(std::move(failure)); });
    if (!foundation::pumpMainUntil([&] { return outcome.has_value(); }, 60)) {
      return foundation::Error("test", 0, {{foundation::kLocalizedDescriptionKey, foundation::Value("no outcome")}});
    }
    return *outcome;
  }
};

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// --- a full disk ----------------------------------------------------------------------------------

// A container's hosts file is bind-mounted, so the command writes it in place. Here it lies on a
// small file system that is full but for the room the old text takes: the new, longer text cannot
// fit. The hosts file must come back with its old bytes, the lines after the block among them, and
// the alert must give the system's words. Where the old bytes cannot even be copied aside (the
// temporary files' folder is just as full), or the file cannot be written at all (mounted
// read-only), the hosts file is not touched, and nothing is said to have been put back.
TEST_F(HostsFileInstallTest, AHostsFileWrittenInPlaceThatCannotTakeTheTextKeepsItsOldBytes) {
  std::string old = "127.0.0.1 localhost\n";
  for (int i = 0; i < 200; ++i) old += "10.1.0." + std::to_string(i % 250) + " user-before-" + std::to_string(i) + "\n";
  old += "\n# QUILLMERE START\n10.9.9.9 old\n# QUILLMERE STOP\n";
  for (int i = 0; i < 100; ++i) old += "10.3.0." + std::to_string(i % 250) + " user-after-" + std::to_string(i) + "\n";
  std::string big;
  for (int i = 0; i < 4000; ++i) {
    big += "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " big-" + std::to_string(i) + "\n";
  }
  prepare(hostsPath(), old, big);
  const std::string small = dir.file("small");
  const std::string temporaries = dir.file("tmp");
  const std::string result = dir.file("result");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  // In a private mount namespace: a 64 KiB file system at `small` holding a copy of the hosts file
  // and filled up, that copy bound over the hosts file's path (read-only when `readOnly`), then
  // the command, with $TMPDIR as given; the copy's bytes are kept in `result` when the namespace
  // ends.
  const auto inFullNamespace = [&](const std::string& tmpdir, bool readOnly = false) {
    return [&, tmpdir, readOnly](const std::string& command, const std::string& input) {
      const std::string wrapper =
          "LC_ALL=C; export LC_ALL; mount -t tmpfs -o size=64k tmpfs \"$1\" && /bin/cp -- \"$2\" \"$1/hosts\" && "
          "{ /bin/dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; :; } && mount --bind \"$1/hosts\" \"$2\" && "
          "{ [ -z \"$6\" ] || mount -o remount,bind,ro \"$2\"; } && "
          "{ TMPDIR=$5; export TMPDIR; /bin/sh -c \"$4\"; s=$?; /bin/cat \"$1/hosts\" >\"$3\"; exit $s; }";
      return foundation::SystemShellRunner().run(
          "unshare --user --map-root-user --mount /bin/sh -c " + foundation::shellQuoted(wrapper) + " sh " +
              foundation::shellQuoted(small) + " " + foundation::shellQuoted(hostsPath()) + " " +
              foundation::shellQuoted(result) + " " + foundation::shellQuoted(command) + " " +
              foundation::shellQuoted(tmpdir) + (readOnly ? " ro" : ""),
          false, input);
    };
  };
  // The command refuses folders that are not root's, so the namespace's root must be the owner
  // of the folders above the hosts file, as it is when the tests run as root.
  const auto probe = inFullNamespace(temporaries)("[ \"$(stat -c %u /)\" = 0 ]", {});
  if (probe.outcome != ShellRunner::Result::Outcome::Ran || probe.status != 0) {
    GTEST_SKIP() << "no private mount namespace with root's folders here: " << probe.standardError;
  }
  struct Case {
    const char* name;
    std::string tmpdir;   // where the command keeps its temporary files
    bool readOnly;
    const char* systemWords;
    bool putBack;         // the old text was written over, then put back
  };
  const std::vector<Case> cases = {
      {"the disk fills during the write", temporaries, false, "No space left on device", true},
      {"no room to keep the old text aside", small, false, "No space left on device", false},
      {"a hosts file mounted read-only", temporaries, true, "Read-only file system", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(result.c_str());
    runner->perform = inFullNamespace(c.tmpdir, c.readOnly);

    const auto failure = applied();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Compiler::kPrivilegedRunFailed);
    const std::string said = failure->localizedDescription();
    EXPECT_NE(said.find(c.systemWords), std::string::npos) << said;
    EXPECT_EQ(said.find(Compiler::kHostsFileKeptText) != std::string::npos, c.putBack) << said;
    const std::string left = test::readFile(result);
    EXPECT_TRUE(left == old) << "the hosts file holds " << left.size() << " bytes, not its old " << old.size();
    EXPECT_TRUE(test::readFile(hostsPath()) == old);  // the file under the mount
    EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".etc-hosts.")) << name;
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// --- folders another account may change ------------------------------------------------------------

// Runs `command` with /bin/sh, as this process's user, feeding it `text` as standard input in two
// halves, with `between` called once the first half is sent: the command then still waits for
// the rest, as a privileged run waits for a large text.
ShellRunner::Result runWithInputHeld(const std::string& command, const std::string& text,
                                     const std::function<void(pid_t)>& between) {
  ShellRunner::Result result;
  int input[2], errors[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
    result.outcome = ShellRunner::Result::Outcome::LaunchFailed;
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[1]);
  ::close(errors[1]);
  if (spawned != 0) {
    ::close(input[0]);
    ::close(errors[0]);
    result.outcome = ShellRunner::Result::Outcome::LaunchFailed;
    return result;
  }
  // A command that has ended reads no more: what is left is not sent, without a SIGPIPE.
  const auto send = [&](std::string_view part) {
    while (!part.empty()) {
      const ssize_t sent = ::send(input[0], part.data(), part.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      part.remove_prefix(static_cast<std::size_t>(sent));
    }
  };
  send(std::string_view(text).substr(0, text.size() / 2));
  between(pid);
  send(std::string_view(text).substr(text.size() / 2));
  ::close(input[0]);
  char buffer[4096];
  for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;) result.standardError.append(buffer, got);
  ::close(errors[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Waits until `folder` holds a name not in `before` (the command's temporary file) and returns it,
// or nothing once the process `pid` has ended first.
std::optional<std::string> newNameIn(const std::string& folder, const std::set<std::string>& before, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kTemporaryFileDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : namesIn(folder)) {
      if (!before.count(name)) return folder + "/" + name;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the command made no temporary file in " << folder << " and did not end";
  return std::nullopt;
}

// The command writes in a folder, and the folders above it, only where no other account can
// swap a name in them: there, the command's names are opened again and again (its temporary
// file, the hosts file). Another account's process waits until the command has made its
// temporary file and still reads the text, then swaps a name for a link to a root-only file;
// where it could, Apply is refused before anything is written, saying why; where it could not
// (root's folders, a sticky folder and root's hosts file), Apply writes the hosts file. Either
// way the root-only file is untouched and the hosts file's path is no link.
TEST_F(HostsFileInstallTest, NoOtherAccountCanSwapANameTheRootCommandWritesThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folders and a root-only file need root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other account may reach what is in it
  const std::string secret = dir.file("root-only");
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0755), 0);
  const std::string other = std::to_string(kOtherAccount);
  const std::string linkToSecret = "/bin/ln -s " + foundation::shellQuoted(secret);
  // What the other account does, in shell words, with $1 the command's temporary file.
  const std::string swapTheTemporaryFile = "/bin/mv -- \"$1\" \"$1.moved\" && " + linkToSecret + " \"$1\"";
  struct Case {
    const char* name;
    std::string folder;  // the hosts file's folder
    std::vector<std::tuple<std::string, mode_t, uid_t>> folders;  // made in this order: mode, owner
    uid_t hostsOwner = 0;
    // The hosts path, where it is not the file in `folder`, and the link there that makes it lead
    // to that file (`link`, to `linkTarget`, owned by `linkOwner`).
    std::optional<std::string> path = std::nullopt;
    std::string link = {}, linkTarget = {};
    uid_t linkOwner = 0;
    std::string watched = {};  // where the command's temporary file is looked for
    std::string swap = {};     // by the other account, once that file is there
    const char* refusal = nullptr;  // the words of the refusal, or nothing where Apply writes
    std::string named = {};         // the path the refusal names
  };
  const std::string open = dir.file("open"), theirs = dir.file("theirs"), under = dir.file("under"),
                    sticky = dir.file("sticky"), safe = dir.file("safe"), stickyRoots = dir.file("sticky-roots"),
                    linkFolder = dir.file("links"), target = dir.file("open-target"),
                    theirPath = dir.file("their-path"), roots = dir.file("roots");
  const auto moveAndLink = [&](const std::string& path) {
    return "/bin/mv -- " + foundation::shellQuoted(path) + " " + foundation::shellQuoted(path + ".moved") + " && " +
           linkToSecret + " " + foundation::shellQuoted(path);
  };
  const std::vector<Case> cases = {
      {.name = "a folder everyone may write in", .folder = open, .folders = {{open, 0777, 0}}, .watched = open,
       .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderSharedText, .named = open},
      {.name = "a folder of another account's", .folder = theirs, .folders = {{theirs, 0755, kOtherAccount}},
       .watched = theirs, .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderNotRootsText,
       .named = theirs},
      {.name = "root's folder in one everyone may write in", .folder = under + "/etc",
       .folders = {{under, 0777, 0}, {under + "/etc", 0755, 0}}, .watched = under + "/etc",
       .swap = "/bin/mv -- " + foundation::shellQuoted(under + "/etc") + " " + foundation::shellQuoted(under + "/moved") +
               " && /bin/mkdir " + foundation::shellQuoted(under + "/etc") + " && " + linkToSecret + " \"$1\"",
       .refusal = Compiler::kHostsFolderSharedText, .named = under},
      {.name = "a sticky folder and another account's hosts file", .folder = sticky,
       .folders = {{sticky, 01777, 0}}, .hostsOwner = kOtherAccount, .watched = sticky,
       .swap = moveAndLink(sticky + "/hosts"), .refusal = Compiler::kHostsFileNotRootsText,
       .named = sticky + "/hosts"},
      {.name = "a link to a file in a folder everyone may write in", .folder = target,
       .folders = {{linkFolder, 0755, 0}, {target, 0777, 0}}, .path = linkFolder + "/hosts",
       .link = linkFolder + "/hosts", .linkTarget = target + "/hosts", .watched = temporaries,
       .swap = moveAndLink(target + "/hosts"), .refusal = Compiler::kHostsFolderSharedText, .named = target},
      {.name = "a path through a link in another account's folder", .folder = roots,
       .folders = {{theirPath, 0755, kOtherAccount}, {roots, 0755, 0}}, .path = theirPath + "/etc/hosts",
       .link = theirPath + "/etc", .linkTarget = roots, .linkOwner = kOtherAccount, .watched = roots,
       .swap = "/bin/mkdir " + foundation::shellQuoted(theirPath + "/evil") + " && " + linkToSecret + " " +
               foundation::shellQuoted(theirPath + "/evil/hosts") + " && /bin/ln -sfn " +
               foundation::shellQuoted(theirPath + "/evil") + " " + foundation::shellQuoted(theirPath + "/etc"),
       .refusal = Compiler::kHostsFolderNotRootsText, .named = theirPath},
      {.name = "root's folder, writable by root alone", .folder = safe, .folders = {{safe, 0755, 0}},
       .watched = safe, .swap = swapTheTemporaryFile},
      {.name = "a sticky folder and root's hosts file", .folder = stickyRoots, .folders = {{stickyRoots, 01777, 0}},
       .watched = stickyRoots, .swap = swapTheTemporaryFile},
  };
  const std::string old = "127.0.0.1 localhost\n10.0.0.9 user-after\n";
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(secret.c_str());
    ASSERT_TRUE(test::writeFile(secret, "root:only-root-may-read-this\n"));
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    for (const auto& [folder, mode, owner] : c.folders) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
      ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    }
    if (!c.link.empty()) {
      ASSERT_EQ(::symlink(c.linkTarget.c_str(), c.link.c_str()), 0);
      ASSERT_EQ(::lchown(c.link.c_str(), c.linkOwner, c.linkOwner), 0);
    }
    const std::string file = c.folder + "/hosts";
    prepare(c.path.value_or(file), old, "10.0.4." + std::to_string(++edits) + " mine");
    ASSERT_EQ(::chown(file.c_str(), c.hostsOwner, c.hostsOwner), 0);
    foundation::Error error;
    const auto expected = Compiler::compile(&error);
    ASSERT_TRUE(expected) << error.description();
    const auto before = namesIn(c.watched);
    bool swapped = false;
    runner->perform = [&](const std::string& command, const std::string& input) {
      return runWithInputHeld("TMPDIR=" + foundation::shellQuoted(temporaries) + "; export TMPDIR; " + command,
                              test::readFile(input), [&](pid_t pid) {
                                const auto temporary = newNameIn(c.watched, before, pid);
                                if (!temporary) return;
                                const auto swap = foundation::SystemShellRunner().run(
                                    "/usr/bin/setpriv --reuid=" + other + " --regid=" + other + " --clear-groups /bin/sh -c " +
                                        foundation::shellQuoted(c.swap) + " sh " + foundation::shellQuoted(*temporary),
                                    false);
                                swapped = swap.status == 0;
                              });
    };

    const auto failure = applied();

    EXPECT_EQ(test::readFile(secret), "root:only-root-may-read-this\n");
    struct stat info {};
    ASSERT_EQ(::lstat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_TRUE(::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode));
    EXPECT_FALSE(swapped);
    if (c.refusal) {
      const std::string words = c.refusal;
      EXPECT_EQ(failure.value_or(foundation::Error()).localizedDescription(),
                words.substr(0, words.find("%s")) + c.named + words.substr(words.find("%s") + 2));
      EXPECT_EQ(failure.value_or(foundation::Error()).code(), Compiler::kPrivilegedRunFailed);
      EXPECT_EQ(test::readFile(file), old);
      EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    } else {
      EXPECT_FALSE(failure) << failure->description();
      EXPECT_EQ(test::readFile(file), *expected);
    }
    EXPECT_EQ(namesIn(c.folder), std::set<std::string>{"hosts"});
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

}  // namespace
