// The privileged command that installs the hosts file, run for real: where it writes the hosts
// file in place and the write cannot be completed (a disk that another process keeps full, a
// writer that dies), where a signal ends it at a chosen point of its run, and where another account
// may change the folders it writes in or keeps its temporary files in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "hostfiles/Compiler.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/security/Crypto.h"
#include "tests/hostfiles/CommandRun.h"
#include "tests/hostfiles/HostfilesFixture.h"
#include "tests/support/AppendOnly.h"

namespace {

using foundation::ShellRunner;
using foundation::shellQuoted;
using hftest::CommandRun;

// How long the command may take to reach a point of its run that a test waits for (its temporary
// file made, its writer started and writing) before the test stops waiting.
constexpr auto kCommandStepDeadline = std::chrono::seconds(20);
// How long a shell let go alone may take to act on a signal it was sent before the test counts it
// as not taken while its writer is held.
constexpr auto kSignalTakenDeadline = std::chrono::seconds(5);
// The account that plays the other user ("nobody").
constexpr uid_t kOtherAccount = 65534;
// The signals that end the command as a failure does.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};

class HostsFileInstallTest : public hftest::HostfilesTest {
 protected:
  void SetUp() override {
    HostfilesTest::SetUp();
    setUpStack();
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
  }

  // Points Apply at the hosts file `path`, holding `hostsText`, and gives a new hostfile the
  // edited text `contents`, which Apply then has to write. Returns that hostfile.
  std::shared_ptr<HostGroup> prepare(const std::string& path, const std::string& hostsText,
                                     const std::string& contents) {
    foundation::SystemPaths::setHostsFilePathForTesting(path);
    EXPECT_TRUE(test::writeFile(path, hostsText));
    auto record = HostGroup::insertLocalHostfile(context());
    save();
    record->setContents(contents);
    save();
    EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    return record;
  }

  // The shells the command is run under: dash, bash as /bin/sh (a link named sh, which bash
  // answers in its sh mode) and bash.
  std::vector<std::string> everyShell() {
    const std::string bashAsSh = dir.file("sh");
    if (::access(bashAsSh.c_str(), F_OK) != 0) {
      EXPECT_EQ(::symlink("/bin/bash", bashAsSh.c_str()), 0);
    }
    return {"/bin/dash", bashAsSh, "/bin/bash"};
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

// `words` with `values` in place of its "%s", in order (those past its last "%s" are dropped).
std::string filledIn(std::string words, std::initializer_list<std::string> values) {
  std::size_t at = 0;
  for (const auto& value : values) {
    at = words.find("%s", at);
    if (at == std::string::npos) break;
    words.replace(at, 2, value);
    at += value.size();
  }
  return words;
}

// Shell words that run the command with dash in the shell's place, so that the process the test
// started is the command's shell.
const std::string kExecTheCommand = "exec /bin/dash -c \"$command\"";

// The arguments that run the shell words `script` in a private mount namespace, inside a user
// namespace whose root is this process's user, with `command` as "$command" and `arguments` as
// "$1", "$2" and so on. Messages are in the C locale.
std::vector<std::string> inMountNamespace(const std::string& script, const std::string& command,
                                          const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                   "command=$1; shift; LC_ALL=C; export LC_ALL; " + script, "sh", command};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Shell words for inMountNamespace that bind "$1" over "$2", set TMPDIR to "$3" and run the
// command; and the same, run by the shell "$4".
const std::string kBoundWithTemporaryFolder =
    "mount --bind \"$1\" \"$2\" && TMPDIR=$3 && export TMPDIR && " + kExecTheCommand;
const std::string kBoundWithTemporaryFolderUnder =
    "mount --bind \"$1\" \"$2\" && TMPDIR=$3 && export TMPDIR && exec \"$4\" -c \"$command\"";

// Why no private mount namespace in which root owns the folders above the test's files can be
// had here, or nothing when one can: the command refuses folders that are not root's.
std::optional<std::string> noMountNamespace() {
  CommandRun probe(inMountNamespace(kExecTheCommand, "[ \"$(/usr/bin/stat -c %u /)\" = 0 ]"));
  const auto result = probe.finish();
  if (result.status == 0) return std::nullopt;
  return "no private mount namespace with root's folders here: " + result.standardError;
}

// An access ACL in the kernel's form (system.posix_acl_access) for a folder: its owner may do
// everything in it, everyone else may read and enter it, and the account `named` and the folder's
// group have the rights `namedRights` and `groupRights` (7 for rwx, 5 for r-x), under the mask
// `mask`, which the kernel makes the mode's group bits.
std::string accessAcl(std::uint16_t namedRights, std::uint16_t groupRights, std::uint16_t mask,
                      std::uint32_t named = kOtherAccount) {
  constexpr std::uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
  constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kMask = 0x10, kOthers = 0x20;
  std::string acl;
  const auto put = [&acl](auto value) { acl.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(kVersion);
  for (const auto& [tag, permissions, id] : {std::tuple{kOwner, std::uint16_t{7}, kNoId},
                                             std::tuple{kUser, namedRights, named},
                                             std::tuple{kOwningGroup, groupRights, kNoId},
                                             std::tuple{kMask, mask, kNoId},
                                             std::tuple{kOthers, std::uint16_t{5}, kNoId}}) {
    put(tag);
    put(permissions);
    put(id);
  }
  return acl;
}

// An access ACL that lets the account `writer` do everything in a folder (accessAcl).
std::string aclLettingWrite(std::uint32_t writer) { return accessAcl(7, 5, 7, writer); }

// A default ACL in the kernel's form (system.posix_acl_default) that gives what is made in a folder
// the folder's own owner, group and other entries (rwx, rwx, r-x) and names no one else.
std::string defaultAclOfAGroupFolder() {
  constexpr std::uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
  constexpr std::uint16_t kOwner = 0x01, kOwningGroup = 0x04, kOthers = 0x20;
  std::string acl;
  const auto put = [&acl](auto value) { acl.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(kVersion);
  for (const auto& [tag, permissions] : {std::pair{kOwner, std::uint16_t{7}}, std::pair{kOwningGroup, std::uint16_t{7}},
                                         std::pair{kOthers, std::uint16_t{5}}}) {
    put(tag);
    put(permissions);
    put(kNoId);
  }
  return acl;
}

// Hosts lines of about `bytes` bytes in all, each name starting with `name`.
std::string hostsLines(std::size_t bytes, const std::string& name) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + " " + name + "-" + std::to_string(i) + "\n";
  }
  return text;
}

// Waits until `folder` holds a name not in `before` (the command's temporary file) and returns it,
// or nothing once `run` has ended first.
std::optional<std::string> newNameIn(const std::string& folder, const std::set<std::string>& before,
                                     const CommandRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + kCommandStepDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& name : namesIn(folder)) {
      if (!before.count(name)) return folder + "/" + name;
    }
    if (run.ended()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the command made no temporary file in " << folder << " and did not end";
  return std::nullopt;
}

// The state letter of the process `pid` as /proc tells it, or nothing once it is gone.
std::optional<char> stateOf(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return std::nullopt;
  return stat[end + 2];
}

// The program that the process `pid` runs, as /proc names it.
std::string programOf(pid_t pid) {
  std::string name = test::readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Waits until `condition` holds, at most the step deadline; whether it did.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kCommandStepDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// --- a full disk ----------------------------------------------------------------------------------

// A container's hosts file is bind-mounted, so the command writes it in place. Here it lies on a
// small file system that another process keeps full, writing again whenever room frees up: the
// hosts file must end with its old bytes or the whole new text, never empty nor part-written. A
// text longer than the old one finds no room. Where the file system takes a reservation (tmpfs
// does), nothing is written, and the alert gives the system's words; where it takes none (here
// fallocate is one that always fails), the write fails part-way and the old bytes go back into the
// blocks the file still holds, which the alert says after the system's words. A shorter text is
// written whole either way. Where the old bytes cannot even be copied aside (the temporary folder
// is the same full disk), or the file cannot be written at all (mounted read-only), the hosts file
// is not touched, and nothing is said to have been put back.
TEST_F(HostsFileInstallTest, AnInPlaceWriteOnADiskAnotherWriterKeepsFullEndsWithTheOldBytesOrTheWholeText) {
  std::string old = "127.0.0.1 localhost\n" + hostsLines(8000, "user-before");
  old += "\n# QUILLMERE START\n" + hostsLines(8000, "old") + "# QUILLMERE STOP\n";
  old += hostsLines(4000, "user-after");
  const std::string longer = hostsLines(100000, "big");
  const std::string shorter = "10.9.9.8 small";
  auto record = prepare(hostsPath(), old, longer);
  const std::string small = dir.file("small");
  const std::string temporaries = dir.file("tmp");
  const std::string result = dir.file("result");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  // In a private mount namespace: a 64 KiB file system at `small` holding a copy of the hosts file
  // and filled up, that copy bound over the hosts file's path (read-only when asked), fallocate
  // replaced by false when asked; then, while a filler writes into the file system again and
  // again, the command, with $TMPDIR as given. The copy's bytes are kept in `result`.
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && /bin/cp -- \"$2\" \"$1/hosts\" && "
      "{ /bin/dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; :; } && mount --bind \"$1/hosts\" \"$2\" && "
      "{ [ -z \"$5\" ] || mount -o remount,bind,ro \"$2\"; } && "
      "{ [ -z \"$6\" ] || mount --bind /bin/false /usr/bin/fallocate; } && "
      "{ (while :; do printf '%4096s' '' >>\"$1/fill\"; done) 2>/dev/null & filler=$!; "
      "TMPDIR=$4; export TMPDIR; /bin/dash -c \"$command\"; status=$?; kill \"$filler\"; "
      "/bin/cat \"$1/hosts\" >\"$3\"; exit $status; }";
  struct Case {
    const char* name;
    std::string contents;     // the hostfile's text
    std::string tmpdir;       // where the command keeps its temporary files
    bool readOnly;
    bool reservable;          // the file system takes a reservation of room
    const char* systemWords;  // the system's words, or nothing where the text is written
    bool putBack;             // the old text was written over, then put back
  };
  const std::vector<Case> cases = {
      {"a longer text, the room reserved first", longer, temporaries, false, true, "No space left on device", false},
      {"a longer text where no room can be reserved", longer, temporaries, false, false, "No space left on device",
       true},
      {"a shorter text, the room reserved first", shorter, temporaries, false, true, nullptr, false},
      {"a shorter text where no room can be reserved", shorter, temporaries, false, false, nullptr, false},
      {"no room to keep the old text aside", longer, small, false, true, "No space left on device", false},
      {"a hosts file mounted read-only", longer, temporaries, true, true, "Read-only file system", false},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(result.c_str());
    record->setContents(c.contents + "\n# edit " + std::to_string(++edits));
    save();
    foundation::Error error;
    const auto expected = Compiler::compile(&error);
    ASSERT_TRUE(expected) << error.description();
    runner->perform = [&](const std::string& command, const std::string& input) {
      CommandRun run(inMountNamespace(script, command,
                                      {small, hostsPath(), result, c.tmpdir, c.readOnly ? "ro" : "",
                                       c.reservable ? "" : "no reservation"}),
                     input);
      return run.finish();
    };

    const auto failure = applied();

    const std::string left = test::readFile(result);
    if (!c.systemWords) {
      EXPECT_FALSE(failure) << failure->description();
      EXPECT_TRUE(left == *expected) << "the hosts file holds " << left.size() << " bytes, not the new "
                                     << expected->size();
      EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code(), Compiler::kPrivilegedRunFailed);
      const std::string said = failure->localizedDescription();
      EXPECT_NE(said.find(c.systemWords), std::string::npos) << said;
      EXPECT_EQ(said.find(Compiler::kHostsFileKeptText) != std::string::npos, c.putBack) << said;
      EXPECT_TRUE(left == old) << "the hosts file holds " << left.size() << " bytes, not its old " << old.size();
      EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    }
    EXPECT_TRUE(test::readFile(hostsPath()) == old);  // the file under the mount
    for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".etc-hosts.")) << name;
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// Where the hosts file, written in place, cannot be cut to the new text's length (truncate fails
// here): a text as long as the old one is then whole in the file, which keeps it, and the command
// exits as a failed flush does; a longer one on a full disk breaks off, and when the old bytes
// then cannot be cut back to their length either, their copy is kept and named, not removed.
TEST_F(HostsFileInstallTest, AnInPlaceWriteThatCannotBeCutToLengthKeepsTheWholeTextOrNamesTheOldOne) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  const std::string small = dir.file("small");
  const std::string temporaries = dir.file("tmp");
  const std::string result = dir.file("result");
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string old = "127.0.0.1 localhost\n" + hostsLines(8000, "old");
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  // In a private mount namespace: a 64 KiB file system at "$1" holding a copy of the hosts file,
  // filled up when "$5" says so, that copy bound over the hosts file's path "$2", truncate and
  // fallocate both failing; then the command, with TMPDIR "$4". The copy's bytes end in "$3".
  const std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && /bin/cp -- \"$2\" \"$1/hosts\" && "
      "{ [ -z \"$5\" ] || /bin/dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; :; } && "
      "mount --bind \"$1/hosts\" \"$2\" && mount --bind /bin/false /usr/bin/truncate && "
      "mount --bind /bin/false /usr/bin/fallocate && { TMPDIR=$4; export TMPDIR; /bin/dash -c \"$command\"; "
      "status=$?; /bin/cat \"$1/hosts\" >\"$3\"; exit $status; }";
  struct Case {
    const char* name;
    std::string text;
    bool fullDisk;
    int status;
  };
  std::string sameLength = hostsLines(old.size(), "new");
  sameLength.resize(old.size() - 1);
  sameLength += "\n";
  const std::vector<Case> cases = {
      {"a text as long as the old one", sameLength, false, Compiler::kFlushFailedExitStatus},
      {"a longer text on a full disk", old + hostsLines(64 * 1024, "new"), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string staged = dir.file("staged");
    ASSERT_TRUE(test::writeFile(staged, c.text));
    CommandRun run(inMountNamespace(script, Compiler::copyCommand(hostsPath(), security::sha256Hex(old)),
                                    {small, hostsPath(), result, temporaries, c.fullDisk ? "full" : ""}),
                   staged);

    const auto outcome = run.finish();

    ASSERT_EQ(outcome.status, c.status) << outcome.standardError;
    const std::string left = test::readFile(dir.file("result"));
    if (c.status == Compiler::kFlushFailedExitStatus) {
      EXPECT_TRUE(left == c.text) << "the hosts file holds " << left.size() << " bytes";
      EXPECT_TRUE(outcome.standardError.ends_with(std::string(Compiler::kFailedOnceWrittenText) + "\n"))
          << outcome.standardError;
      EXPECT_TRUE(namesIn(temporaries).empty());
    } else {
      EXPECT_NE(outcome.standardError.find("No space left on device"), std::string::npos) << outcome.standardError;
      const auto kept = namesIn(temporaries);
      ASSERT_EQ(kept.size(), 1u) << outcome.standardError;
      const std::string keptPath = temporaries + "/" + *kept.begin();
      EXPECT_TRUE(outcome.standardError.ends_with(filledIn(Compiler::kHostsFileOldTextKeptText, {keptPath}) + "\n"))
          << outcome.standardError;
      EXPECT_TRUE(test::readFile(keptPath) == old);
      EXPECT_TRUE(left != c.text);
      ::unlink(keptPath.c_str());
    }
    EXPECT_TRUE(test::readFile(hostsPath()) == old);  // the file under the mount
  }
}

// Where no new file can be made beside the hosts file (here its folder is a file system with no
// inode to spare, which holds for root as for anyone), the new text is kept in the temporary
// folder and written over the hosts file in place; nothing is left behind.
TEST_F(HostsFileInstallTest, AFolderThatTakesNoNewFileHasTheTextWrittenInPlaceFromTheTemporaryFolder) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  const std::string full = dir.file("full");
  const std::string temporaries = dir.file("tmp");
  const std::string result = dir.file("result");
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  // A file system at "$1" with two inodes, its root folder's and the hosts file's; what it holds
  // after the run ends in "$3", one name a line, then the hosts file's bytes.
  const std::string script =
      "mount -t tmpfs -o size=1m,nr_inodes=2,mode=0755 tmpfs \"$1\" && /bin/cp -- \"$2\" \"$1/hosts\" && "
      "{ TMPDIR=$4; export TMPDIR; /bin/dash -c \"$command\"; status=$?; "
      "{ /bin/ls -A \"$1\"; /bin/cat \"$1/hosts\"; } >\"$3\"; exit $status; }";
  CommandRun run(inMountNamespace(script, Compiler::copyCommand(full + "/hosts", security::sha256Hex(old)),
                                  {full, hostsPath(), result, temporaries}),
                 staged);

  const auto outcome = run.finish();

  EXPECT_EQ(outcome.status, 0) << outcome.standardError;
  EXPECT_EQ(test::readFile(result), "hosts\n" + text);
  EXPECT_TRUE(namesIn(temporaries).empty());
}

// Clears the append-only attribute of its folders however a test ends, so that they can be removed.
struct AppendOnlyLifted {
  std::vector<std::string> folders;
  void lift() const {
    for (const auto& folder : folders) test::setAppendOnly(folder, false);
  }
  ~AppendOnlyLifted() { lift(); }
};

// In an append-only folder (chattr +a) a new file can be made but never renamed over the hosts file
// nor removed: the command keeps the new text in the temporary folder instead and writes the hosts
// file in place, the same file as before, and leaves nothing behind in either folder, with nothing
// said on the way.
TEST_F(HostsFileInstallTest, AnAppendOnlyFolderHasTheTextWrittenInPlaceAndKeepsNoCopy) {
  const std::string folder = dir.file("etc");
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string path = folder + "/hosts";
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  ASSERT_TRUE(test::writeFile(path, old));
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  if (!test::setAppendOnly(folder, true)) {
    GTEST_SKIP() << "this file system has no append-only folders: " << std::strerror(errno);
  }
  const AppendOnlyLifted appendOnly{{folder}};
  CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/bin/dash", "-c",
                  Compiler::copyCommand(path, security::sha256Hex(old))},
                 staged);

  const auto result = run.finish();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(test::readFile(path), text);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"hosts"});
  EXPECT_TRUE(namesIn(temporaries).empty());
}

// --- signals ----------------------------------------------------------------------------------------

std::string signalName(int signal, bool toTheGroup) {
  return std::string("SIG") + sigabbrev_np(signal) + (toTheGroup ? " to the process group" : " to the shell alone");
}

// A signal ends the command as a failure does (HUP, INT, PIPE and TERM: dash, Debian's /bin/sh,
// runs no EXIT trap on a signal, so each is trapped itself). Sent while the text still arrives,
// its standard input held open, to the command's process group as at shutdown or to its shell
// alone, it ends the command at once with 128 plus the signal's number, and leaves the hosts file
// as it was and no temporary file beside it or in the temporary folder.
TEST_F(HostsFileInstallTest, ASignalWhileTheTextArrivesLeavesTheHostsFileAndNoTemporaryFile) {
  const std::string old = "127.0.0.1 localhost\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  const std::string text = old + hostsLines(64 * 1024, "arriving");
  const std::string firstHalf = text.substr(0, text.size() / 2);
  for (const int signal : kEndingSignals) {
    for (const bool toTheGroup : {true, false}) {
      SCOPED_TRACE(signalName(signal, toTheGroup));
      const auto before = namesIn(dir.path());
      CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/bin/dash", "-c", command});
      ASSERT_TRUE(run.started());
      run.send(firstHalf);
      const auto temporary = newNameIn(dir.path(), before, run);
      ASSERT_TRUE(temporary);
      const auto deadline = std::chrono::steady_clock::now() + kCommandStepDeadline;
      while (test::readFile(*temporary).size() < firstHalf.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }

      toTheGroup ? run.signalGroup(signal) : run.signalShell(signal);

      bool heldOn = false;
      const auto result = run.finish(std::chrono::seconds(5), &heldOn);
      EXPECT_FALSE(heldOn) << "the command waited for the rest of its text";
      EXPECT_EQ(result.status, 128 + signal) << result.standardError;
      EXPECT_EQ(test::readFile(hostsPath()), old);
      EXPECT_EQ(namesIn(dir.path()), before);
      EXPECT_TRUE(namesIn(temporaries).empty());
    }
  }
}

// Whether the process `pid` has stopped (on SIGSTOP), waiting up to the step deadline for it.
bool stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kCommandStepDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return false;
    if (stat[end + 2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// The writer of a run caught in the middle of its in-place write, its whole group stopped.
struct CaughtWrite {
  std::unique_ptr<CommandRun> run;
  pid_t writer = 0;
};

// Whether `signal` is pending for the process `pid`, to it alone or to its thread group.
bool pending(pid_t pid, int signal) {
  const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const std::size_t at = status.find(field);
    if (at == std::string::npos) continue;
    const std::uint64_t mask = std::stoull(status.substr(at + std::strlen(field), 16), nullptr, 16);
    if (mask & (std::uint64_t{1} << (signal - 1))) return true;
  }
  return false;
}

// Starts the command `argv` on standard input `input` and stops its whole process group as soon as
// its writer (the child that writes) has written part of the text into the file `hostsFile` (as
// the file system reports it), that file then holding neither `old` nor `text`. Nothing, once a
// run has ended, or written the whole text before it could be stopped, a few times over.
std::optional<CaughtWrite> caughtInTheMiddleOfTheWrite(const std::vector<std::string>& argv, const std::string& input,
                                                       const std::string& hostsFile, const std::string& old,
                                                       const std::string& text) {
  constexpr int kAttempts = 5;
  const std::string folder = hostsFile.substr(0, hostsFile.rfind('/'));
  const std::string name = hostsFile.substr(hostsFile.rfind('/') + 1);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!test::writeFile(hostsFile, old)) return std::nullopt;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY) < 0) return std::nullopt;
    CaughtWrite caught{std::make_unique<CommandRun>(argv, input)};
    CommandRun& run = *caught.run;
    const auto deadline = std::chrono::steady_clock::now() + kCommandStepDeadline;
    bool tooLate = false;
    alignas(inotify_event) char events[4096];
    pollfd ready{watch, POLLIN, 0};
    while (!tooLate && !run.ended() && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&ready, 1, 100) != 1) continue;
      const ssize_t got = ::read(watch, events, sizeof events);
      bool modified = false;
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        modified = modified || (event->len > 0 && std::string_view(event->name) == name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!modified) continue;
      run.signalGroup(SIGSTOP);
      for (const pid_t child : hftest::childrenOf(run.pid())) {
        if (!stopped(child) || hftest::bytesWritten(child).value_or(0) == 0) continue;
        const std::string during = test::readFile(hostsFile);
        if (during != old && during != text) {
          ::close(watch);
          caught.writer = child;
          return caught;
        }
        tooLate = during == text;
      }
      run.signalGroup(SIGCONT);
    }
    ::close(watch);
    // A run not caught ends by itself, so that no kill leaves its temporary files to the next.
    for (const auto until = std::chrono::steady_clock::now() + kCommandStepDeadline;
         !run.ended() && std::chrono::steady_clock::now() < until;) {
      run.signalGroup(SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (run.ended()) run.finish();
  }
  return std::nullopt;
}

// In the middle of an in-place write (a bind-mounted hosts file, tens of megabytes of text), a
// signal to the command's group or to its shell alone gives the hosts file its old bytes back
// before the command ends with 128 plus its number, as a failed write does; a writer that dies
// fails the command with the words that the old text is back. The command is stopped once its
// writer has written part of the text, the hosts file then holding neither its old text nor the
// new one, and goes on once the signal is sent, so the signal lands in the middle of the write.
TEST_F(HostsFileInstallTest, ASignalInTheMiddleOfAnInPlaceWriteGivesTheHostsFileItsOldBytesBack) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  const std::string mounted = dir.file("mounted");
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  const std::string source = mounted + "/hosts";  // what is bound over the hosts file's path
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string old = "127.0.0.1 localhost\n" + hostsLines(16 * 1024, "old");
  const std::string text = "127.0.0.1 localhost\n" + hostsLines(40 * 1024 * 1024, "new");
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  // Each case ends the write it caught and says whether the signal was taken while the writer was
  // still held. Sent to the shell alone, the shell goes on first, until its trap has ended the
  // held writer: let go together, the writer could finish the text before the shell ran its
  // trap. dash may also take such a signal only once the child it waits for has ended; then the
  // signal came after the write, the command must say so, and the case is tried again.
  struct Case {
    std::string name;
    std::function<bool(const CommandRun&, pid_t writer)> end;
    int status;
  };
  std::vector<Case> cases;
  for (const int signal : kEndingSignals) {
    for (const bool toTheGroup : {true, false}) {
      cases.push_back({signalName(signal, toTheGroup),
                       [=](const CommandRun& run, pid_t writer) {
                         if (toTheGroup) {
                           run.signalGroup(signal);
                           return true;
                         }
                         run.signalShell(signal);
                         run.signalShell(SIGCONT);
                         const auto writerEnded = [writer] {
                           const auto state = stateOf(writer);
                           return !state || *state == 'Z';
                         };
                         const auto deadline = std::chrono::steady_clock::now() + kSignalTakenDeadline;
                         while (!writerEnded() && !run.ended() && std::chrono::steady_clock::now() < deadline) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(5));
                         }
                         return writerEnded();
                       },
                       128 + signal});
    }
  }
  cases.push_back({"the writer alone killed",
                   [](const CommandRun&, pid_t writer) {
                     ::kill(writer, SIGKILL);
                     return true;
                   },
                   1});
  constexpr int kAttempts = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = namesIn(dir.path());
    bool tested = false;
    for (int attempt = 0; attempt < kAttempts && !tested; ++attempt) {
      auto caught = caughtInTheMiddleOfTheWrite(
          inMountNamespace(kBoundWithTemporaryFolder, command, {source, hostsPath(), temporaries}), staged, source,
          old, text);
      ASSERT_TRUE(caught) << "the write could not be caught in its middle";

      tested = c.end(*caught->run, caught->writer);
      caught->run->signalGroup(SIGCONT);

      const auto result = caught->run->finish();
      const std::string after = test::readFile(source);
      if (!tested) {
        // Not seen taken in time: whatever the shell did, its status must say what the file holds.
        const bool oldBack = result.status == c.status && after == old;
        const bool newWhole = result.status == Compiler::kFlushFailedExitStatus && after == text;
        EXPECT_TRUE(oldBack || newWhole) << "status " << result.status << " with " << after.size()
                                         << " bytes in the hosts file: " << result.standardError;
        ASSERT_TRUE(test::writeFile(source, old));
        continue;
      }
      EXPECT_EQ(result.status, c.status) << result.standardError;
      EXPECT_NE(result.standardError.find(Compiler::kHostsFileKeptText), std::string::npos) << result.standardError;
      EXPECT_TRUE(after == old) << "the hosts file holds " << after.size() << " bytes, not its old " << old.size();
    }
    EXPECT_TRUE(tested) << "the signal was never taken while the writer was held";
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(namesIn(mounted), std::set<std::string>{"hosts"});
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// Where the hosts file is reached through a link, the file behind it is replaced by a rename,
// which no signal leaves half done: sent to the command's group as that file is opened to be read
// before the rename, or as the new text is renamed over it, TERM leaves it whole (its old text, or
// the whole new one once renamed over), the link a link, and no temporary file. The command is
// stopped at the moment the file system reports, then gets the signal.
TEST_F(HostsFileInstallTest, ASignalAsTheFileBehindALinkIsReplacedLeavesItWhole) {
  const std::string behind = dir.file("behind");
  ASSERT_EQ(::mkdir(behind.c_str(), 0755), 0);
  const std::string target = behind + "/hosts";
  const std::string old = "127.0.0.1 localhost\n";
  ASSERT_EQ(::symlink(target.c_str(), hostsPath().c_str()), 0);
  const std::string text = old + hostsLines(4096, "new");
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  struct Case {
    const char* name;
    std::uint32_t event;  // what the file system reports of the file behind the link
    bool renamed;         // the new text is in place by then
  };
  const std::vector<Case> cases = {
      {"as it is opened to be read, before the rename", IN_OPEN, false},
      {"as the new text is renamed over it", IN_MOVED_TO, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::writeFile(target, old));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, behind.c_str(), c.event), 0);
    CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/bin/dash", "-c", command}, staged);
    ASSERT_TRUE(run.started());
    bool seen = false;
    alignas(inotify_event) char events[4096];
    pollfd ready{watch, POLLIN, 0};
    while (!seen && ::poll(&ready, 1, 20000) == 1) {
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        seen = seen || (event->len > 0 && std::string_view(event->name) == "hosts");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    ASSERT_TRUE(seen);

    run.signalGroup(SIGSTOP);
    run.signalGroup(SIGTERM);
    // A child the shell was forking as the group was stopped and continued can start stopped (the
    // kernel gives it the group's signals of that moment, CONT before STOP), and the shell would
    // wait for it for ever: the group is continued until the run ends.
    for (const auto until = std::chrono::steady_clock::now() + kCommandStepDeadline;
         !run.ended() && std::chrono::steady_clock::now() < until;) {
      run.signalGroup(SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(run.ended()) << "the command did not end after TERM";

    const auto result = run.finish();
    // Ended by the signal before the rename, or once the file was renamed over (when the flush may
    // not have run), or done just before it came.
    const std::string left = test::readFile(target);
    EXPECT_TRUE(left == text || (!c.renamed && left == old)) << left.size() << " bytes";
    if (left == old) {
      EXPECT_EQ(result.status, 128 + SIGTERM) << result.standardError;
    } else {
      EXPECT_TRUE(result.status == 0 || result.status == Compiler::kFlushFailedExitStatus)
          << result.status << result.standardError;
    }
    struct stat info {};
    ASSERT_EQ(::lstat(hostsPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(namesIn(behind), std::set<std::string>{"hosts"});
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// Whether the process `pid` sleeps in the system call `number`, as /proc/PID/syscall tells.
bool sleepsIn(pid_t pid, long number) {
  const std::string call = test::readFile("/proc/" + std::to_string(pid) + "/syscall");
  return !call.empty() && call[0] >= '0' && call[0] <= '9' && std::stol(call) == number;
}

// Where the process `pid` is held by a tracer at a system call's entry: the call's line in
// /proc/PID/syscall (its number, arguments and stack), or nothing when it is not so held or gone.
std::optional<std::string> heldAt(pid_t pid) {
  const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 't') return std::nullopt;
  const std::string call = test::readFile("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty() || call[0] < '0' || call[0] > '9') return std::nullopt;
  return call;
}

// The child of `parent`, not one of `earlier`, that a tracer holds at the entry of the system call
// `number`, with that call's line (heldAt); nothing when no child is held so.
std::optional<std::pair<pid_t, std::string>> childHeldAt(pid_t parent, long number,
                                                        const std::vector<pid_t>& earlier = {}) {
  for (const pid_t child : parent ? hftest::childrenOf(parent) : std::vector<pid_t>{}) {
    if (std::find(earlier.begin(), earlier.end(), child) != earlier.end()) continue;
    if (const auto at = heldAt(child); at && std::stol(*at) == number) return std::make_pair(child, *at);
  }
  return std::nullopt;
}

// How many runs a test keyed by a tracer's hold makes at most, each holding twice as long as the
// one before: on a busy machine a hold may run out before the test has acted.
constexpr int kHeldRuns = 5;

// Makes the runs of a test keyed by a tracer's hold, the first holding `firstHold` (in
// microseconds, as strace takes it) and each next one twice as long, until one counts (`run` sets
// `counted`: the process was still held when the test acted) or kHeldRuns were made; the test
// fails, saying `neverCounted`, when none counted. A fatal failure in a run ends the runs.
void makeHeldRuns(std::chrono::microseconds firstHold, const char* neverCounted,
                  const std::function<void(const std::string& hold, bool& counted)>& run) {
  bool counted = false;
  for (int attempt = 0; attempt < kHeldRuns && !counted; ++attempt) {
    SCOPED_TRACE("run " + std::to_string(attempt + 1));
    run(std::to_string(firstHold.count() << attempt), counted);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_TRUE(counted) << neverCounted;
}

// A signal to the shell alone that comes as its reader has just been started, before the shell has
// noted that child's pid, still ends the reader with the command: nothing else ends a reader whose
// input is held open. A tracer holds the shell on its return from every fork for a while; the
// signal is sent while the shell is held there with the reader (cat, on the input the test holds
// back) already its child. A run counts only when the shell was still held at that same call with
// the signal pending once it was sent; else the hold ran out first (a busy machine), and the run is
// made again with a longer hold.
TEST_F(HostsFileInstallTest, ASignalAsTheReaderIsStartedEndsTheReaderToo) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is installed by scripts/setup";
  // The hold of the first run, doubled for each run after it.
  constexpr auto kFirstHold = std::chrono::microseconds(100000);
  const std::string old = "127.0.0.1 localhost\n";
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const char* neverCaught = "no run had the shell still held when the signal came";
  makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    const auto before = namesIn(dir.path());
    CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    "trace=clone,clone3,fork,vfork", "-e", "inject=clone,clone3,fork,vfork:delay_exit=" + hold,
                    "/bin/dash", "-c", Compiler::copyCommand(hostsPath(), security::sha256Hex(old))});
    ASSERT_TRUE(run.started());
    pid_t commandShell = 0;
    std::string call;
    bool passed = false;  // the shell already waits for its reader: the hold ran out first
    ASSERT_TRUE(eventually([&] {
      const auto shells = hftest::childrenOf(run.pid());
      commandShell = shells.empty() ? 0 : shells[0];
      for (const pid_t child : commandShell ? hftest::childrenOf(commandShell) : std::vector<pid_t>{}) {
        if (programOf(child) != "cat") continue;
        const auto at = heldAt(commandShell);
        if (at && std::stol(*at) != SYS_wait4) call = *at;
        passed = !at && sleepsIn(commandShell, SYS_wait4);
      }
      return !call.empty() || passed || run.ended();
    }));
    ASSERT_TRUE(!call.empty() || passed) << "the command ended before its reader was seen";

    ::kill(commandShell, SIGINT);
    caught = heldAt(commandShell) == call && pending(commandShell, SIGINT);

    bool heldOn = false;
    const auto result = run.finish(kSignalTakenDeadline, &heldOn);
    if (!caught) return;
    EXPECT_FALSE(heldOn) << "the command waited for a reader it had not ended";
    EXPECT_EQ(result.status, 128 + SIGINT) << result.standardError;
    EXPECT_EQ(test::readFile(hostsPath()), old);
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_TRUE(namesIn(temporaries).empty());
  });
}

// A signal to the shell alone that comes while the reader it has just started has not yet reset the
// command's traps (the forked shell not yet become cat) still ends the reader with the command:
// dash's forked shell takes any signal but KILL into the command's trap there and then forgets it
// as it resets the traps, and the reader, its input held open, would never end. A tracer holds each
// process at its first change of a signal's action, which a forked dash makes as it resets the
// traps, for a while; the signal is sent while the reader, forked once the command's temporary file
// was made, is held there. A run counts only when the reader was still held at that call as the
// command's end reached it (it was ended there, or had a signal pending there); else the hold ran
// out first (a busy machine), and the run is made again with a longer hold.
TEST_F(HostsFileInstallTest, ASignalAsTheReaderResetsTheTrapsEndsTheReaderToo) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is installed by scripts/setup";
  // The hold of the first run, doubled for each run after it.
  constexpr auto kFirstHold = std::chrono::microseconds(200000);
  const std::string old = "127.0.0.1 localhost\n";
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const char* neverCaught = "no run had the reader still held when the command's end reached it";
  makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    const auto before = namesIn(dir.path());
    CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    "trace=rt_sigaction", "-e", "inject=rt_sigaction:delay_enter=" + hold + ":when=1", "/bin/dash",
                    "-c", Compiler::copyCommand(hostsPath(), security::sha256Hex(old))});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(newNameIn(dir.path(), before, run)) << "the command made no file for its text";
    pid_t commandShell = 0;
    pid_t reader = 0;
    std::string call;
    ASSERT_TRUE(eventually([&] {
      const auto shells = hftest::childrenOf(run.pid());
      commandShell = shells.empty() ? 0 : shells[0];
      if (const auto held = childHeldAt(commandShell, SYS_rt_sigaction)) std::tie(reader, call) = *held;
      return reader != 0 || run.ended();
    }));
    ASSERT_NE(reader, 0) << "the reader was not caught as it was started";

    ::kill(commandShell, SIGINT);
    // Ended there, or with a signal pending there; anything else means the hold ran out first.
    bool heldThen = true;
    ASSERT_TRUE(eventually([&] {
      const auto state = stateOf(reader);
      if (!state || *state == 'Z') {
        caught = heldThen;
        return true;
      }
      heldThen = heldAt(reader) == call;
      caught = heldThen && (pending(reader, SIGTERM) || pending(reader, SIGKILL));
      return !heldThen || caught;
    }));

    bool heldOn = false;
    const auto result = run.finish(kSignalTakenDeadline, &heldOn);
    if (!caught) return;
    EXPECT_FALSE(heldOn) << "the command waited for a reader it had not ended";
    EXPECT_EQ(result.status, 128 + SIGINT) << result.standardError;
    EXPECT_EQ(test::readFile(hostsPath()), old);
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_TRUE(namesIn(temporaries).empty());
  });
}

// bash, /bin/sh on many systems, runs the command's traps in a child it has just forked when the
// signal comes before the child has reset them. Such a child (here the one forked for the
// in-place write, right after the room was reserved and the file looked at, held there by a
// tracer while the command's shell and it get TERM) must not act for the command: it put the old
// bytes back beside the writer and removed the command's files, and the command then said that
// the old text, which the hosts file still held, could not be put back and was kept in a file it
// had removed. Now the command alone ends the write: its old text, no temporary file, and no words
// of its own.
// The tracer holds each process at its first change of a signal's action, which a child of bash
// makes just after it has unblocked the signals, for a while. A run counts only when the child was
// still held at that same call with TERM pending once both signals were sent, and the command
// ended it before the hold ran out; else the hold ran out first (a busy machine), and the run is
// made again with a longer hold.
TEST_F(HostsFileInstallTest, UnderBashASignalCaughtInAChildJustForkedLeavesTheEndToTheCommand) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  if (::access("/usr/bin/strace", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "strace and bash are installed by scripts/setup";
  }
  // The hold of the first run, doubled for each run after it.
  constexpr auto kFirstHold = std::chrono::microseconds(100000);
  const std::string mounted = dir.file("mounted");
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  const std::string source = mounted + "/hosts";
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string old = "127.0.0.1 localhost\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, old + hostsLines(256 * 1024, "new")));
  const char* neverCaught = "no run had the child still held when the signals came";
  makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
    ASSERT_TRUE(test::writeFile(source, old));
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    const std::string script =
        "mount --bind \"$1\" \"$2\" && TMPDIR=$3 && export TMPDIR && exec /usr/bin/strace -f -qq -o /dev/null "
        "-e trace=rt_sigaction -e inject=rt_sigaction:delay_enter=" + hold + ":when=1 /bin/bash -c \"$command\"";
    CommandRun run(inMountNamespace(script, Compiler::copyCommand(hostsPath(), security::sha256Hex(old)),
                                    {source, hostsPath(), temporaries}),
                   staged);
    ASSERT_TRUE(run.started());
    // The room reserved, then the first child forked after that, held at that first change.
    struct stat now {};
    ASSERT_TRUE(eventually([&] {
      return run.ended() || (::stat(source.c_str(), &now) == 0 && now.st_blocks > before.st_blocks);
    }));
    const auto shells = hftest::childrenOf(run.pid());
    ASSERT_EQ(shells.size(), 1u) << "the tracer runs the command's shell";
    // The children of the last look before the write are substitutions, whose output the shell
    // reads; the writer is the first child after them, which the shell waits for.
    auto forkedBefore = hftest::childrenOf(shells[0]);
    pid_t writer = 0;
    std::string call;
    ASSERT_TRUE(eventually([&] {
      const auto held = childHeldAt(shells[0], SYS_rt_sigaction, forkedBefore);
      if (held && sleepsIn(shells[0], SYS_wait4)) std::tie(writer, call) = *held;
      if (held && sleepsIn(shells[0], SYS_read)) forkedBefore.push_back(held->first);
      return writer != 0 || run.ended();
    }));
    ASSERT_NE(writer, 0) << "the child forked for the write was not caught";
    // The command's shell waits for the writer by then, and a signal ends that wait at once. One
    // that came while the shell was still on its way there (a busy machine) could be taken only
    // once the write was done, which the command then rightly reports as written: such a run does
    // not count, and is made again.
    const bool shellWaits = eventually([&] { return run.ended() || sleepsIn(shells[0], SYS_wait4); });

    ::kill(shells[0], SIGTERM);
    ::kill(writer, SIGTERM);
    caught = shellWaits && heldAt(writer) == call && pending(writer, SIGTERM);

    const auto result = run.finish();
    // The command's shell, slow to run its trap on a busy machine, can end the writer only once the
    // hold has run out: the writer has then gone on and written the whole text, which the command
    // rightly reports as written. Such a run does not count either; nor do its files linger.
    if (caught && result.status == Compiler::kFlushFailedExitStatus &&
        test::readFile(source) == test::readFile(staged)) {
      EXPECT_NE(result.standardError.find("once the hosts file was written"), std::string::npos) << result.standardError;
      EXPECT_EQ(namesIn(mounted), std::set<std::string>{"hosts"});
      EXPECT_TRUE(namesIn(temporaries).empty());
      caught = false;
    }
    if (!caught) return;
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.standardError;
    EXPECT_EQ(test::readFile(source), old);
    EXPECT_EQ(result.standardError.find("The hosts file"), std::string::npos) << result.standardError;
    EXPECT_EQ(namesIn(mounted), std::set<std::string>{"hosts"});
    EXPECT_TRUE(namesIn(temporaries).empty());
    for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".etc-hosts.")) << name;
  });
}

// In a trace of `strace -f` over a shell (the first process in it), of rt_sigprocmask, pipe2 and
// the calls that fork: how many rt_sigprocmask calls the shell had made when it made the pipe of
// the substitution whose process, or a process forked from it, ran `program`. Nothing when none
// did.
std::optional<int> masksBeforeSubstitutionRunning(const std::string& trace, const std::string& program) {
  std::vector<std::pair<pid_t, std::string>> calls;
  for (std::size_t at = 0; at < trace.size();) {
    const std::size_t end = std::min(trace.find('\n', at), trace.size());
    const std::string line = trace.substr(at, end - at);
    at = end + 1;
    // "PID CALL", the pid padded with spaces to a width of its own.
    const std::size_t space = line.find(' ');
    const std::size_t call = line.find_first_not_of(' ', space);
    if (space == std::string::npos || space == 0 || call == std::string::npos) continue;
    calls.emplace_back(static_cast<pid_t>(std::stol(line.substr(0, space))), line.substr(call));
  }
  if (calls.empty()) return std::nullopt;
  const pid_t shell = calls.front().first;
  // The process a call that forks made, from the value it returned (" = PID" at the line's end).
  const auto forkedBy = [](const std::string& call) {
    const std::size_t equals = call.rfind(" = ");
    const bool forks = call.find("clone") != std::string::npos || call.find("fork(") != std::string::npos;
    if (!forks || equals == std::string::npos || equals + 3 >= call.size() ||
        !std::isdigit(static_cast<unsigned char>(call[equals + 3]))) {
      return pid_t{0};
    }
    return static_cast<pid_t>(std::stol(call.substr(equals + 3)));
  };
  std::vector<std::pair<pid_t, pid_t>> parents;
  pid_t running = 0;
  for (const auto& [pid, call] : calls) {
    if (const pid_t forked = forkedBy(call)) parents.emplace_back(forked, pid);
    if (call.starts_with("execve(\"" + program + "\"")) running = pid;
  }
  const auto parentOf = [&](pid_t child) {
    for (const auto& [forked, parent] : parents) {
      if (forked == child) return parent;
    }
    return pid_t{0};
  };
  while (running != 0 && parentOf(running) != shell) running = parentOf(running);
  if (running == 0) return std::nullopt;
  int masks = 0;
  int masksAtPipe = -1;
  for (const auto& [pid, call] : calls) {
    if (pid != shell) continue;
    if (call.starts_with("rt_sigprocmask(")) ++masks;
    if (call.starts_with("pipe")) masksAtPipe = masks;
    if (forkedBy(call) == running) return masksAtPipe < 0 ? std::nullopt : std::optional<int>(masksAtPipe);
  }
  return std::nullopt;
}

// bash, as /bin/sh, takes a trapped signal that came just before it parses a "$(...)" inside that
// parse (where its parser is not ready for the trap's words): the trap fails to parse and the
// signal is lost, bash saying so. The substitution is then parsed as it stands, and the command
// goes on as if no signal had come. (One in double quotes would fail to parse as well, and bash
// would drop the rest of the command: the command has none.) A tracer sends TERM as the shell
// makes one of its last few rt_sigprocmask calls before the pipe of the substitutions of the last
// checks before the write, the digest's and the look's, found by a first, untouched run; bash
// loses it at the last of them. Every run must end with the signal taken, the old text and 128
// plus its number, or with the signal lost, the new text and 0, bash's words that it could not
// parse the trap on its standard error; never with a failure or the old text and 0; and no
// temporary file left. bash must have lost the signal in some run: the calls before it may shift
// on a busy machine, so each round finds them anew, and rounds are made until one has.
TEST_F(HostsFileInstallTest, UnderBashASignalLostAsASubstitutionIsParsedEndsNothing) {
  if (::access("/usr/bin/strace", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "strace and bash are installed by scripts/setup";
  }
  // How many of the shell's rt_sigprocmask calls before a substitution's pipe are tried, and at
  // most how many rounds are made, each after a first run of its own.
  constexpr int kCallsTried = 3;
  constexpr int kRounds = 5;
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string bashAsSh = dir.file("sh");
  ASSERT_EQ(::symlink("/bin/bash", bashAsSh.c_str()), 0);
  const std::string trace = dir.file("trace");
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  int lost = 0;
  for (int round = 0; round < kRounds && lost == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    CommandRun probe({"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                      "trace=rt_sigprocmask,pipe,pipe2,clone,clone3,fork,vfork,execve", bashAsSh, "-c", command},
                     staged);
    const auto probed = probe.finish();
    ASSERT_EQ(probed.status, 0) << probed.standardError;
    const std::string traced = test::readFile(trace);
    ::unlink(trace.c_str());
    for (const char* program : {"/usr/bin/sha256sum", "/usr/bin/stat"}) {
      const auto masks = masksBeforeSubstitutionRunning(traced, program);
      ASSERT_TRUE(masks) << "the substitution running " << program << " was not found in the trace";
      for (int call = std::max(1, *masks - kCallsTried + 1); call <= *masks; ++call) {
        SCOPED_TRACE("TERM at rt_sigprocmask call " + std::to_string(call));
        ASSERT_TRUE(test::writeFile(hostsPath(), old));
        const auto before = namesIn(dir.path());
        CommandRun run({"/usr/bin/env", "LC_ALL=C", "/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                        "trace=rt_sigprocmask", "-e",
                        "inject=rt_sigprocmask:signal=SIGTERM:when=" + std::to_string(call), bashAsSh, "-c", command},
                       staged);

        const auto result = run.finish();

        const bool lostHere = result.standardError.find("unexpected EOF") != std::string::npos;
        lost += lostHere;
        const std::string left = test::readFile(hostsPath());
        if (lostHere) {
          EXPECT_EQ(result.status, 0) << "the signal that bash lost ended the command: " << result.standardError;
          EXPECT_TRUE(left == text) << left;
        } else {
          EXPECT_EQ(result.status, 128 + SIGTERM) << result.standardError;
          EXPECT_TRUE(left == old) << left;
        }
        EXPECT_EQ(namesIn(dir.path()), before);
      }
    }
  }
  EXPECT_GT(lost, 0) << "bash lost no signal as it parsed a substitution, in any round";
}

// --- the hosts path ---------------------------------------------------------------------------------

// The command finds the hosts file as the system would: a name followed by a slash (at the end, or
// before "." or "..") must be a folder, so a path that takes the hosts file, or a link to it, for
// a folder leads to no file, and the command writes nothing there, as a changed file. The same file
// reached by a path the system reads (extra slashes, ".", ".." after a real folder) is written.
TEST_F(HostsFileInstallTest, APathThatTakesTheHostsFileForAFolderLeadsToNoFile) {
  const std::string folder = dir.file("etc");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string file = folder + "/hosts";
  ASSERT_EQ(::symlink("hosts", (folder + "/link").c_str()), 0);
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  struct Case {
    std::string path;
    bool written;
  };
  const std::vector<Case> cases = {
      {file + "/", false},          {file + "/.", false},          {file + "/../hosts", false},
      {folder + "/link/", false},   {folder + "/link/.", false},   {folder + "//hosts", true},
      {folder + "/./hosts", true},  {folder + "/../etc/hosts", true}, {folder + "/link", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(test::writeFile(file, old));
    CommandRun run({"/bin/dash", "-c", Compiler::copyCommand(c.path, security::sha256Hex(old))}, staged);

    const auto result = run.finish();

    if (c.written) {
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(test::readFile(file), text);
    } else {
      EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
      EXPECT_EQ(test::readFile(file), old);
    }
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"hosts", "link"}));
  }
}

// What the command says as it writes nothing for a path that leads to no file (a name missing, a
// file taken for a folder) or for an empty input: its own words, with the system's reason.
TEST_F(HostsFileInstallTest, ACommandThatWritesNothingSaysWhy) {
  const std::string old = "127.0.0.1 localhost\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string staged = dir.file("staged");
  const std::string empty = dir.file("empty");
  ASSERT_TRUE(test::writeFile(staged, old + "10.0.0.1 new\n"));
  ASSERT_TRUE(test::writeFile(empty, ""));
  struct Case {
    std::string path;
    std::string input;
    int status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {dir.file("missing"), staged, Compiler::kHostsFileChangedExitStatus,
       filledIn(Compiler::kHostsFileUnreachableText, {dir.file("missing"), std::strerror(ENOENT)})},
      {hostsPath() + "/", staged, Compiler::kHostsFileChangedExitStatus,
       filledIn(Compiler::kHostsFileUnreachableText, {hostsPath() + "/", std::strerror(ENOTDIR)})},
      {hostsPath(), empty, 1, Compiler::kNewTextEmptyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.input);
    CommandRun run({"/usr/bin/env", "LC_ALL=C", "/bin/dash", "-c", Compiler::copyCommand(c.path, security::sha256Hex(old))},
                   c.input);

    const auto result = run.finish();

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.standardError, c.words + "\n");
    EXPECT_EQ(test::readFile(hostsPath()), old);
  }
}

// A program the command runs that a signal ends, as only root or the system can, fails the command
// on every road, named with the signal: never a changed file, a road taken instead, or a failure
// without words. While the hosts file is untouched, the command says nothing was written and
// leaves nothing behind (where lsattr cannot tell an append-only folder, no copy stays there for
// good); once the new text went into the hosts file in place, it says so, then what became of the
// file: its old text put back, or the new one whole in it. In a private mount namespace, the
// program is a script that ends itself by KILL the first time it is run with arguments that start
// as the row's, and otherwise runs the program; the hosts folder is plain (the text renamed over
// the file) or append-only (the text written in place), the path a file, a link to it, or missing.
// Where the road's folder (the hosts file's on the rename road, the temporary folder on the in-place
// one) is refused as others may write in it, the look at its access control list runs programs
// too: the folder has an access list that lets another account write, or its group may write and
// it has a default list alone, which an ended program must not turn into the other refusal. Under
// dash, bash as /bin/sh and bash.
TEST_F(HostsFileInstallTest, AProgramEndedByASignalIsNamedOnEveryRoad) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const std::string folder = dir.file("etc"), file = folder + "/hosts", temporaries = dir.file("tmp");
  const std::string ender = dir.file("ender"), real = dir.file("real"), ended = dir.file("ended");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("hosts", (folder + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const AppendOnlyLifted appendOnly{{folder}};
  if (!test::setAppendOnly(folder, true) || !test::setAppendOnly(folder, false)) {
    GTEST_SKIP() << "this file system has no append-only folders";
  }
  const std::string old = "127.0.0.1 localhost\n" + hostsLines(4096, "old");
  const std::string longer = old + hostsLines(4096, "new");
  const std::string shorter = "127.0.0.1 localhost\n10.0.0.1 new\n";
  enum class Path { kFile, kLink, kMissing };
  enum class Left { kNothing, kOldTextBack, kNewText };  // what the new text going in left
  // How others may write in the road's folder: not at all, by its access control list, or by its
  // group's bit where it has a default list alone (which ls marks as it marks an access list).
  enum class Shared { kNo, kByAccessList, kByGroupWithDefaultListAlone };
  struct Case {
    const char* program;    // as the command runs it
    const char* arguments;  // how the arguments of the run that is ended start
    bool inPlace;
    Path path = Path::kFile;
    Left left = Left::kNothing;
    const std::string* text = nullptr;  // the new text (`longer` when none)
    Shared shared = Shared::kNo;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/id", "", false},
      {"/usr/bin/stat", "--printf %u %f", false},
      {"/bin/readlink", "", false, Path::kLink},
      {"/usr/bin/stat", "-L -- ", false, Path::kMissing},
      {"/bin/dd", "of=", false},
      {"/usr/bin/stat", "-L --printf", false},
      {"/usr/bin/lsattr", "", false},
      {"/usr/bin/lsattr", "", true},
      {"/bin/mktemp", "", false},
      {"/bin/mktemp", "", true},
      {"/bin/cat", "", false},
      {"/bin/cat", "", true},
      {"/bin/cp", "--attributes-only", false},
      {"/bin/sync", "", false},
      {"/usr/bin/sha256sum", "", false},
      {"/usr/bin/stat", "--printf %d:%i:%.9W:%.9Z  -- /dev/fd/6/", false},
      {"/bin/mv", "", false},
      {"/bin/cp", "-- /dev/fd/4 ", true},
      {"/usr/bin/sha256sum", "", true},
      {"/usr/bin/stat", "--printf %d:%i:%.9W:%.9Z  -- /dev/fd/6/", true},
      {"/usr/bin/stat", "--printf %s ", true},
      {"/usr/bin/fallocate", "", true},
      {"/bin/dd", "if=", true},
      {"/usr/bin/truncate", "", true, Path::kFile, Left::kNewText},
      {"/usr/bin/truncate", "", true, Path::kFile, Left::kOldTextBack, &shorter},
      {.program = "/bin/ls", .arguments = "-ld", .inPlace = false, .shared = Shared::kByGroupWithDefaultListAlone},
      {.program = "/bin/ls", .arguments = "-ld", .inPlace = true, .shared = Shared::kByAccessList},
      {.program = "/bin/tar", .arguments = "--acls", .inPlace = false, .shared = Shared::kByGroupWithDefaultListAlone},
      {.program = "/bin/tar", .arguments = "--acls", .inPlace = true, .shared = Shared::kByAccessList},
      {.program = "/usr/bin/tr", .arguments = "-d", .inPlace = false, .shared = Shared::kByAccessList},
      {.program = "/usr/bin/tr", .arguments = "-d", .inPlace = true, .shared = Shared::kByGroupWithDefaultListAlone},
  };
  const auto pathOf = [&](Path path) {
    return path == Path::kLink ? folder + "/link" : path == Path::kMissing ? dir.file("missing") : file;
  };
  // The hosts file with its old text, and its folder and the temporary folder as the road needs them:
  // the hosts folder append-only on the in-place road, and the road's folder shared as `shared` says.
  const auto setUpRoad = [&](bool inPlace, Shared shared) {
    ASSERT_TRUE(test::setAppendOnly(folder, false));
    ASSERT_TRUE(test::writeFile(file, old));
    for (const auto& [each, mode] : {std::pair{folder, 0755}, std::pair{temporaries, 0700}}) {
      for (const char* list : {"system.posix_acl_access", "system.posix_acl_default"}) {
        ::removexattr(each.c_str(), list);
      }
      ASSERT_EQ(::chmod(each.c_str(), mode), 0);
    }
    const std::string& sharedFolder = inPlace ? temporaries : folder;
    if (shared == Shared::kByAccessList) {
      const std::string acl = aclLettingWrite(kOtherAccount);
      ASSERT_EQ(::setxattr(sharedFolder.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
          << std::strerror(errno);
    } else if (shared == Shared::kByGroupWithDefaultListAlone) {
      const std::string acl = defaultAclOfAGroupFolder();
      ASSERT_EQ(::chmod(sharedFolder.c_str(), 0775), 0);
      ASSERT_EQ(::setxattr(sharedFolder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
          << std::strerror(errno);
    }
    ASSERT_TRUE(test::setAppendOnly(folder, inPlace));
  };
  const std::string staged = dir.file("staged");
  // Each program the command runs on these roads, as a tracer sees it run them, has a row: one added
  // without fails here. Aside are the flush's shell, whose end is told as the flush's, and the
  // removal of the command's temporary files as it ends, which would leave them as a kill -9 does.
  if (::access("/usr/bin/strace", X_OK) == 0) {
    const std::string trace = dir.file("trace");
    for (const auto& [path, inPlace, shared] :
         {std::tuple{Path::kFile, false, Shared::kNo}, std::tuple{Path::kFile, true, Shared::kNo},
          std::tuple{Path::kLink, false, Shared::kNo}, std::tuple{Path::kMissing, false, Shared::kNo},
          std::tuple{Path::kFile, false, Shared::kByAccessList},
          std::tuple{Path::kFile, true, Shared::kByGroupWithDefaultListAlone}}) {
      ASSERT_TRUE(test::writeFile(staged, longer));
      setUpRoad(inPlace, shared);
      CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
                      "trace=execve", "/bin/dash", "-c", Compiler::copyCommand(pathOf(path), security::sha256Hex(old))},
                     staged);
      run.finish();
      std::istringstream lines(test::readFile(trace));
      for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find("execve(\"");
        if (start == std::string::npos) continue;
        const std::string program = line.substr(start + 8, line.find('"', start + 8) - start - 8);
        if (program == "/bin/dash" || program == "/bin/sh" || program == "/bin/rm") continue;
        const bool covered =
            std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.program == program; });
        EXPECT_TRUE(covered) << program << (inPlace ? ", in place," : ", renamed over,") << " has no row";
      }
    }
  }
  for (const auto& c : cases) {
    const std::string& text = c.text ? *c.text : longer;
    ASSERT_TRUE(test::writeFile(staged, text));
    ::unlink(real.c_str());
    std::filesystem::copy_file(c.program, real);
    ASSERT_TRUE(test::writeFile(ender, "#!/bin/sh\ncase \"$*\" in\n" + shellQuoted(c.arguments) +
                                           "*) [ -e " + shellQuoted(ended) + " ] || { : >" + shellQuoted(ended) +
                                           "; kill -s KILL $$; } ;;\nesac\nexec " + shellQuoted(real) + " \"$@\"\n"));
    ASSERT_EQ(::chmod(ender.c_str(), 0755), 0);
    const std::string path = pathOf(c.path);
    for (const auto& shell : everyShell()) {
      SCOPED_TRACE(std::string(c.program) + " " + c.arguments + (c.inPlace ? ", in place" : ", renamed over") +
                   ", " + shell);
      ::unlink(ended.c_str());
      setUpRoad(c.inPlace, c.shared);
      CommandRun run(inMountNamespace("mount --bind \"$1\" \"$2\" && TMPDIR=$3 && export TMPDIR && exec \"$4\" -c \"$command\"",
                                      Compiler::copyCommand(path, security::sha256Hex(old)),
                                      {ender, c.program, temporaries, shell}),
                     staged);

      const auto result = run.finish();

      ASSERT_EQ(::access(ended.c_str(), F_OK), 0) << "the program was not run so: " << result.standardError;
      // Before them, the shell's own word for the end ("Killed").
      std::string words;
      if (c.left == Left::kNothing) {
        words = filledIn(Compiler::kChildEndedText, {c.program, "SIGKILL"}) + "\n";
      } else {
        words = filledIn(Compiler::kChildEndedWritingText, {c.program, "SIGKILL"}) + "\n" +
                (c.left == Left::kNewText ? Compiler::kFailedOnceWrittenText : Compiler::kHostsFileKeptText) + "\n";
      }
      EXPECT_TRUE(result.standardError.ends_with(words)) << result.standardError;
      EXPECT_EQ(result.status, c.left == Left::kNewText ? Compiler::kFlushFailedExitStatus : 1);
      EXPECT_TRUE(test::readFile(file) == (c.left == Left::kNewText ? text : old));
      EXPECT_EQ(namesIn(folder), (std::set<std::string>{"hosts", "link"}));
      EXPECT_TRUE(namesIn(temporaries).empty());
    }
  }
}

// The command removes its temporary files as it ends, on every road: an rm that a signal ends (as
// only root or the system can) is named, with no notice of the shell's, and run again, so that no
// file is left and the command's status is what it would have been; where a signal ends it each
// time, it is run as many times as the command's limit says, and the words say where each file is
// left. In a private mount namespace rm is a script that notes each run of its own and ends itself
// by KILL the first time it is run, or every time; on the in-place road, which writes
// (an append-only hosts folder: the new text and the old bytes in the temporary folder), and on the
// rename road where the file changed (the new text beside the hosts file). Under dash, bash as
// /bin/sh and bash.
TEST_F(HostsFileInstallTest, ATemporaryFileWhoseRemovalASignalEndsIsNamedAndRemovedOrSaidWhereItIs) {
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const std::string folder = dir.file("etc"), file = folder + "/hosts", temporaries = dir.file("tmp");
  const std::string ender = dir.file("ender"), real = dir.file("real"), ended = dir.file("ended");
  const std::string runs = dir.file("runs");  // a line for each run of rm
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const AppendOnlyLifted appendOnly{{folder}};
  if (!test::setAppendOnly(folder, true) || !test::setAppendOnly(folder, false)) {
    GTEST_SKIP() << "this file system has no append-only folders";
  }
  std::filesystem::copy_file("/bin/rm", real);
  const std::string old = "127.0.0.1 localhost\n", text = old + "10.0.0.1 new\n", staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string killed = filledIn(Compiler::kTemporaryFileRemovedAgainText, {"/bin/rm", "SIGKILL"}) + "\n";
  struct Row {
    const char* name;
    bool inPlace;
    bool everyTime;  // rm is ended each time it is run, else the first time only
    std::size_t made;  // how many temporary files the command made
    int status;
    std::string said;                // standard error, where the words name no left file
    std::string leftIn = {};         // the folder where each file is left, named by the words
    std::size_t left = 0;            // how many
  };
  const std::string changed = std::string(Compiler::kHostsFileChangedCommandText) + "\n";
  const std::vector<Row> rows = {
      {"in place, rm ended once", true, false, 2, 0, killed},
      {"renamed over, the file changed, rm ended once", false, false, 1, Compiler::kHostsFileChangedExitStatus,
       changed + killed},
      {"in place, rm ended each time", true, true, 2, 0, "", temporaries, 2},
      {"renamed over, the file changed, rm ended each time", false, true, 1, Compiler::kHostsFileChangedExitStatus,
       changed, folder, 1},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(test::writeFile(ender, "#!/bin/sh\necho >>" + shellQuoted(runs) + "\n" +
                                           std::string(row.everyTime ? "" : "[ -e " + shellQuoted(ended) + " ] || ") +
                                           "{ : >" + shellQuoted(ended) + "; kill -s KILL $$; }\nexec " +
                                           shellQuoted(real) + " \"$@\"\n"));
    ASSERT_EQ(::chmod(ender.c_str(), 0755), 0);
    // The rename road finds the file changed: the text was made from other bytes.
    const std::string command = Compiler::copyCommand(file, security::sha256Hex(row.inPlace ? old : old + "#"));
    for (const auto& shell : everyShell()) {
      SCOPED_TRACE(std::string(row.name) + ", " + shell);
      ::unlink(ended.c_str());
      ::unlink(runs.c_str());
      appendOnly.lift();
      for (const auto& each : {folder, temporaries}) {
        for (const auto& name : namesIn(each)) ::unlink((each + "/" + name).c_str());
      }
      ASSERT_TRUE(test::writeFile(file, old));
      ASSERT_TRUE(test::setAppendOnly(folder, row.inPlace));
      CommandRun run(inMountNamespace(kBoundWithTemporaryFolderUnder, command, {ender, "/bin/rm", temporaries, shell}),
                     staged);

      const auto result = run.finish();

      ASSERT_EQ(::access(ended.c_str(), F_OK), 0) << "rm was not run: " << result.standardError;
      EXPECT_EQ(result.status, row.status) << result.standardError;
      EXPECT_EQ(test::readFile(file), row.status == 0 ? text : old);
      // Then a line for each file left, in the order the files were made.
      EXPECT_TRUE(result.standardError.starts_with(row.said)) << result.standardError;
      std::multiset<std::string> leftWords, saidOfLeft;
      if (!row.leftIn.empty()) {
        for (const auto& name : namesIn(row.leftIn)) {
          if (name == "hosts") continue;
          leftWords.insert(filledIn(Compiler::kTemporaryFileLeftText, {"/bin/rm", "SIGKILL", row.leftIn + "/" + name}));
        }
      }
      std::istringstream rest(result.standardError.substr(std::min(row.said.size(), result.standardError.size())));
      for (std::string line; std::getline(rest, line);) saidOfLeft.insert(line);
      EXPECT_EQ(saidOfLeft, leftWords);
      EXPECT_EQ(leftWords.size(), row.left);
      const std::string ran = test::readFile(runs);
      EXPECT_EQ(static_cast<std::size_t>(std::count(ran.begin(), ran.end(), '\n')),
                row.everyTime ? row.made * Compiler::kTemporaryFileRemovalTries : row.made + 1);
      EXPECT_EQ(namesIn(folder).size() + namesIn(temporaries).size(), 1 + row.left);
    }
  }
}

// The command follows as many symbolic links from the hosts path as the system does for a path:
// a chain of that many leads to the file, which is written; one more leads to no file, and nothing
// is written.
TEST_F(HostsFileInstallTest, AsManyLinksAsTheSystemFollowsLeadToTheFileAndOneMoreToNone) {
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  for (const int links : {Compiler::kHostsLinkHopsLimit, Compiler::kHostsLinkHopsLimit + 1}) {
    SCOPED_TRACE(std::to_string(links) + " links");
    const std::string folder = dir.file("chain" + std::to_string(links));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/hosts";
    ASSERT_TRUE(test::writeFile(file, old));
    for (int link = 1; link <= links; ++link) {
      const std::string target = link == links ? std::string("hosts") : "l" + std::to_string(link + 1);
      ASSERT_EQ(::symlink(target.c_str(), (folder + "/l" + std::to_string(link)).c_str()), 0);
    }
    const std::string path = folder + "/l1";
    CommandRun run({"/usr/bin/env", "LC_ALL=C", "/bin/dash", "-c", Compiler::copyCommand(path, security::sha256Hex(old))},
                   staged);

    const auto result = run.finish();

    if (links <= Compiler::kHostsLinkHopsLimit) {
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(test::readFile(file), text);
    } else {
      EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus);
      EXPECT_EQ(result.standardError, filledIn(Compiler::kHostsFileUnreachableText, {path, std::strerror(ELOOP)}) + "\n");
      EXPECT_EQ(test::readFile(file), old);
    }
  }
}

// A path as deep as the system takes (here 1,900 folders of one letter, some 3,900 characters) is
// walked to its end: a folder deep down that others may write in is refused by name, a missing
// file is said to be missing, and otherwise the file is written. The walk must end at all: one
// that took the whole rest of the path at each step could not.
TEST_F(HostsFileInstallTest, APathAsDeepAsTheSystemTakesIsWalkedToItsEnd) {
  constexpr int kDepth = 1900;
  constexpr int kSharedLevel = 1500;
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  std::string deepest = dir.file("deep");
  std::string shared;
  ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0);
  int folder = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int level = 1; level <= kDepth; ++level) {
    ASSERT_EQ(::mkdirat(folder, "a", 0755), 0);
    const int next = ::openat(folder, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(folder = next, 0);
    deepest += "/a";
    if (level == kSharedLevel) shared = deepest;
  }
  ::close(folder);
  const std::string file = deepest + "/hosts";
  ASSERT_LT(file.size(), std::size_t{PATH_MAX});
  struct Case {
    const char* name;
    bool sharedFolder;
    bool missingFile;
    int status;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a folder others may write in", true, false, 1, filledIn(Compiler::kHostsFolderSharedText, {shared})},
      {"the file missing", false, true, Compiler::kHostsFileChangedExitStatus,
       filledIn(Compiler::kHostsFileUnreachableText, {file, std::strerror(ENOENT)})},
      {"every folder root's alone", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (!c.missingFile) {
      ASSERT_TRUE(test::writeFile(file, old));
    }
    ASSERT_EQ(::chmod(shared.c_str(), c.sharedFolder ? 0775 : 0755), 0);
    CommandRun run({"/usr/bin/env", "LC_ALL=C", "/bin/dash", "-c", Compiler::copyCommand(file, security::sha256Hex(old))},
                   staged);

    ASSERT_TRUE(eventually([&] { return run.ended(); })) << "the walk did not end";
    const auto result = run.finish();

    EXPECT_EQ(result.status, c.status) << result.standardError;
    EXPECT_EQ(result.standardError, c.words.empty() ? "" : c.words + "\n");
    if (!c.missingFile) {
      EXPECT_EQ(test::readFile(file), c.status == 0 ? text : old);
    }
  }
}

// A path longer than one look-up of the walk is checked along its whole length: a link early on,
// followed by ".." and a long rest, leads to the file at the end under dash and bash alike, and a
// folder others may write in is refused wherever it stands among the path's names, which "."
// names put before it shift by one at a time.
TEST_F(HostsFileInstallTest, ALongPathIsCheckedAlongItsWholeLength) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  constexpr int kLevels = 150;
  constexpr int kSharedLevel = 100;
  constexpr int kMostPaddingNames = 64;
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string top = dir.file("long");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a", (top + "/l").c_str()), 0);
  std::string levels;
  std::string shared;
  for (int level = 1; level <= kLevels; ++level) {
    levels += "/a";
    ASSERT_EQ(::mkdir((top + levels).c_str(), 0755), 0);
    if (level == kSharedLevel) shared = top + levels;
  }
  const std::string file = top + levels + "/hosts";
  const auto install = [&](const char* shell, const std::string& path) {
    CommandRun run({shell, "-c", Compiler::copyCommand(path, security::sha256Hex(old))}, staged);
    EXPECT_TRUE(eventually([&] { return run.ended(); })) << "the walk did not end";
    return run.finish();
  };

  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(test::writeFile(file, old));
    const auto result = install(shell, top + "/l/.." + levels + "/hosts");
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(test::readFile(file), text);
  }

  ASSERT_TRUE(test::writeFile(file, old));
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  std::string padding;
  for (int names = 0; names <= kMostPaddingNames; ++names, padding += "/.") {
    SCOPED_TRACE(names);
    const auto result = install("/bin/dash", top + padding + levels + "/hosts");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, filledIn(Compiler::kHostsFolderSharedText, {shared}) + "\n");
  }
  EXPECT_EQ(test::readFile(file), old);
}

// A pipe put at the hosts path once the walk has found a regular file there, while the command
// waits for its text, holds nothing: the command reads no pipe, takes it for a changed file and
// writes nothing, under dash and bash alike.
TEST_F(HostsFileInstallTest, APipePutAtTheHostsPathAfterTheWalkIsAChangedFile) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const std::string old = "127.0.0.1 localhost\n";
  const std::string pipe = dir.file("pipe");
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    const auto before = namesIn(dir.path());
    CommandRun run({shell, "-c", Compiler::copyCommand(hostsPath(), security::sha256Hex(old))});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(newNameIn(dir.path(), before, run)) << "the command made no file for its text";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    ASSERT_EQ(::rename(pipe.c_str(), hostsPath().c_str()), 0);

    run.send(old + "10.0.0.1 new\n");
    run.closeInput();

    ASSERT_TRUE(eventually([&] { return run.ended(); })) << "the command is held by the pipe";
    const auto result = run.finish();
    EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
    struct stat info {};
    ASSERT_EQ(::lstat(hostsPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(namesIn(dir.path()), before);
    ::unlink(hostsPath().c_str());
  }
}

// The string at `address` in the memory of the process `pid`, up to its terminating zero (at most
// PATH_MAX bytes); nothing when it cannot be read.
std::optional<std::string> stringIn(pid_t pid, std::uint64_t address) {
  const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) return std::nullopt;
  std::optional<std::string> found;
  std::string text;
  char chunk[64];
  while (!found && text.size() < PATH_MAX) {
    // Never read past the end of a chunk, so never past the end of the page the string ends on.
    const std::uint64_t at = address + text.size();
    const ssize_t got = ::pread(memory, chunk, sizeof chunk - at % sizeof chunk, static_cast<off_t>(at));
    if (got <= 0) break;
    const auto* zero = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(got)));
    text.append(chunk, zero ? static_cast<std::size_t>(zero - chunk) : static_cast<std::size_t>(got));
    if (zero) found = text;
  }
  ::close(memory);
  return found;
}

// The system calls that open a path, those that look one up, and the one that starts a program.
constexpr long kOpenCalls[] = {SYS_open, SYS_openat};
constexpr long kLookUpCalls[] = {SYS_stat, SYS_lstat, SYS_newfstatat, SYS_statx};
constexpr long kStartCalls[] = {SYS_execve};

// The process among `root` and those it started, at any depth, that a tracer holds at the entry of
// one of the system calls `calls` (of kOpenCalls, kLookUpCalls and kStartCalls) on `path`, as the
// call names it, with that call's line (heldAt); nothing when none is.
std::optional<std::pair<pid_t, std::string>> heldOnPath(pid_t root, const std::string& path,
                                                       std::span<const long> calls) {
  for (std::vector<pid_t> next = {root}; !next.empty();) {
    const pid_t pid = next.back();
    next.pop_back();
    for (const pid_t child : hftest::childrenOf(pid)) next.push_back(child);
    const auto call = heldAt(pid);
    if (!call) continue;
    const long number = std::stol(*call);
    if (std::find(calls.begin(), calls.end(), number) == calls.end()) continue;
    // The path is the first argument of open, stat, lstat and execve, the second of the others.
    const bool pathFirst = number == SYS_open || number == SYS_stat || number == SYS_lstat || number == SYS_execve;
    std::istringstream arguments(call->substr(call->find(' ')));
    std::string argument;
    for (int index = 0; index <= (pathFirst ? 0 : 1); ++index) arguments >> argument;
    if (stringIn(pid, std::stoull(argument, nullptr, 16)) == path) return std::make_pair(pid, *call);
  }
  return std::nullopt;
}

// A call of the command that a tracer holds: the first of the system calls `traced` (strace's
// names, comma-separated; their numbers `calls`) that each of its processes makes on `path`, as
// the command names it there.
struct HoldPoint {
  std::string path;
  const char* traced;
  std::span<const long> calls;
};

// The opening of the hosts file, named by the path its walk found.
HoldPoint atTheOpen(const std::string& hostsFile) { return {hostsFile, "openat,open", kOpenCalls}; }

// The look at the hosts file's name in its folder, which the command holds open as fd 6 from its
// opening on: right before the write, or where the file could not be opened.
HoldPoint atTheLook(const std::string& hostsFile) {
  return {"/dev/fd/6" + hostsFile.substr(hostsFile.rfind('/')), "stat,lstat,newfstatat,statx", kLookUpCalls};
}

// The start of fallocate, which reserves the room for the in-place write: the reservation comes
// right after it, the write after that; and of truncate, which cuts the file to the new text's
// length once the text is written.
HoldPoint atTheReservation() { return {"/usr/bin/fallocate", "execve", kStartCalls}; }
HoldPoint atTheCut() { return {"/usr/bin/truncate", "execve", kStartCalls}; }

// The command run by `shell`, with the variables `environment` ("NAME=value") set, replacing the
// file at `hostsPath` (holding `old`) with the text in `staged`, under a tracer that holds each of
// its processes at each of `points` for `hold` microseconds.
CommandRun commandHeldAt(const std::string& shell, const std::string& hostsPath, const std::string& old,
                         const std::string& staged, const std::vector<HoldPoint>& points, const std::string& hold,
                         const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C"};
  argv.insert(argv.end(), environment.begin(), environment.end());
  argv.insert(argv.end(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"});
  std::string traced;
  for (const auto& point : points) {
    argv.insert(argv.end(), {"-P", point.path});
    traced += (traced.empty() ? "" : ",") + std::string(point.traced);
  }
  argv.insert(argv.end(), {"-e", "trace=" + traced, "-e", "inject=" + traced + ":delay_enter=" + hold + ":when=1", shell,
                           "-c", Compiler::copyCommand(hostsPath, security::sha256Hex(old))});
  return CommandRun(argv, staged);
}

// Waits until a process of `run` is held at `point`, or `run` has ended, and says which process
// and call (heldOnPath); nothing once it has ended without.
std::optional<std::pair<pid_t, std::string>> awaitHeldAt(CommandRun& run, const HoldPoint& point) {
  std::optional<std::pair<pid_t, std::string>> held;
  EXPECT_TRUE(eventually([&] {
    held = heldOnPath(run.pid(), point.path, point.calls);
    return held || run.ended();
  })) << "the command was neither held on " << point.path << " nor ended";
  return held;
}

// The tests that hold the command at one of its calls with a tracer, for a while, and change what
// is at the hosts path then. A run counts only when the call was still held once the test had
// acted; else the hold ran out first (a busy machine), and the run is made again with a longer
// hold (makeHeldRuns). The new text is staged over the hosts file's old text.
class HeldCommandTest : public HostsFileInstallTest {
 protected:
  // The hold of the first run, doubled for each run after it.
  static constexpr auto kFirstHold = std::chrono::microseconds(300000);

  void SetUp() override {
    HostsFileInstallTest::SetUp();
    if (::access("/usr/bin/strace", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) {
      GTEST_SKIP() << "strace and bash are installed by scripts/setup";
    }
    ASSERT_TRUE(test::writeFile(staged, text));
  }

  // Runs the command under `shell` on the hosts file at `path` (and the variables `environment`),
  // held at `point` for `hold` microseconds, and calls `act` once it is held there, which says
  // whether it could do what it does; `caught` tells whether the call was still held once it had.
  // The run's outcome.
  ShellRunner::Result runActingWhileHeld(const std::string& shell, const std::string& path, const HoldPoint& point,
                                         const std::string& hold, const std::function<bool()>& act, bool& caught,
                                         const std::vector<std::string>& environment = {}) {
    CommandRun run = commandHeldAt(shell, path, old, staged, {point}, hold, environment);
    const auto held = run.started() ? awaitHeldAt(run, point) : std::nullopt;
    EXPECT_TRUE(held) << "the command was not started, or ended before it was held";
    if (held) {
      EXPECT_TRUE(act()) << std::strerror(errno);
      caught = heldAt(held->first) == held->second;
    }
    return run.finish();
  }

  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
};

// Whatever another program puts at the hosts path as the command opens it is a changed file: the
// command writes nothing, says so and exits as for a changed file, and makes nothing there. A file
// removed is not made again, nor the target of a link to nothing put in its place: a tool that
// removes the file and then writes it anew would write into that empty file, root's alone, and
// leave the hosts file readable by root alone. A folder, a socket or a pipe stays as it was, and a
// pipe holds nothing up, whether someone reads it or not. What is removed or linked to nothing is
// tried under dash, bash as /bin/sh and bash. The path is changed while the opening is held.
TEST_F(HeldCommandTest, WhatIsPutAtTheHostsPathAsItIsOpenedIsAChangedFileAndNothingIsMadeThere) {
  const std::string folder = dir.file("etc");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/hosts";
  const std::string nowhere = folder + "/nowhere";  // where the link to nothing leads
  int reader = -1;  // the pipe's reader, open until the run has ended
  const auto typeAtPath = [&] {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : mode_t{0};
  };
  const auto putFifo = [&](bool read) {
    if (::unlink(path.c_str()) != 0 || ::mkfifo(path.c_str(), 0644) != 0) return false;
    if (read) reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return !read || reader >= 0;
  };
  struct Case {
    const char* name;
    std::vector<std::string> shells;
    std::function<bool()> put;  // in place of the hosts file; whether it could
    std::function<void()> check;  // what is at the path once the command has ended
    std::set<std::string> names = {"hosts"};  // what the folder then holds
  };
  const std::vector<std::string> shells = everyShell();
  const std::vector<Case> cases = {
      {"the file removed", shells, [&] { return ::unlink(path.c_str()) == 0; },
       [&] { EXPECT_EQ(typeAtPath(), 0u) << "a file was made at the path"; }, {}},
      {"a link to nothing", shells,
       [&] { return ::unlink(path.c_str()) == 0 && ::symlink("nowhere", path.c_str()) == 0; },
       [&] {
         EXPECT_EQ(typeAtPath(), S_IFLNK);
         EXPECT_NE(::access(nowhere.c_str(), F_OK), 0) << "a file was made where the link leads";
       }},
      {"a folder", {"/bin/dash"}, [&] { return ::unlink(path.c_str()) == 0 && ::mkdir(path.c_str(), 0755) == 0; },
       [&] { EXPECT_EQ(typeAtPath(), S_IFDIR); }},
      {"a socket", {"/bin/dash"},
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path || ::unlink(path.c_str()) != 0) return false;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const bool done = bound >= 0 && ::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         if (bound >= 0) ::close(bound);
         return done;
       },
       [&] { EXPECT_EQ(typeAtPath(), S_IFSOCK); }},
      {"a pipe no one reads", {"/bin/dash"}, [&] { return putFifo(false); }, [&] { EXPECT_EQ(typeAtPath(), S_IFIFO); }},
      {"a pipe someone reads", {"/bin/dash"}, [&] { return putFifo(true); },
       [&] { EXPECT_EQ(typeAtPath(), S_IFIFO); }},
  };
  const char* neverCaught = "no run had the opening still held when the path was changed";
  for (const auto& c : cases) {
    for (const auto& shell : c.shells) {
      SCOPED_TRACE(std::string(c.name) + ", " + shell);
      makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
        std::filesystem::remove_all(path);
        ::unlink(nowhere.c_str());
        ASSERT_TRUE(test::writeFile(path, old));

        const auto result = runActingWhileHeld(shell, path, atTheOpen(path), hold, c.put, caught);

        if (reader >= 0) ::close(reader);
        reader = -1;
        if (!caught) return;
        EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
        EXPECT_EQ(result.standardError, std::string(Compiler::kHostsFileChangedCommandText) + "\n");
        c.check();
        EXPECT_EQ(namesIn(folder), c.names);
      });
    }
  }
}

// What is done to the files in a folder while it lives, as inotify reports it.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE), 0) << folder;
  }
  ~FolderWatch() { ::close(watch_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The events (IN_OPEN, IN_ACCESS, IN_MODIFY, IN_CREATE) seen so far of each name in the folder.
  const std::map<std::string, std::uint32_t>& seen() {
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch_, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0) seen_[event->name] |= event->mask;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen_;
  }

 private:
  int watch_;
  std::map<std::string, std::uint32_t> seen_;
};

// The files under `folder`, at any depth, that hold `words` (links are not followed).
std::vector<std::string> filesHolding(const std::string& folder, const std::string& words) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.is_symlink() && test::readFile(entry.path()).find(words) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The command writes only to the file its walk looked at, in the folder it looked at, whatever
// another root tool changes after the walk and however the text it finds is reached: held at its
// opening of the hosts file, or at its look right before the write, the tool puts at the path a
// link to a file of the same text readable by root alone, or a link to another account's copy in
// that account's folder; or moves the hosts folder aside and puts a link to another folder with a
// copy in its place; or, as a control, renames a file of other text over the path. On the rename
// road (a plain folder) and in place (an append-only folder, whose attribute the tool lifts for its
// change), under dash, bash as /bin/sh and bash: the command writes nothing and exits as for a
// changed file, what the tool put there stays with what it leads to as it was, no file holds the
// new text, and nothing the command made is left, in either folder or in the temporary one. Nor
// does the command read, write or make anything where a link leads to another file or folder, or
// even open what a link at the path leads to. A link to the hosts file or its folder themselves,
// moved aside, is a change too.
TEST_F(HeldCommandTest, WhatAnotherToolPutsAtThePathAfterTheWalkIsAChangedFileOnEveryRoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's files and a root-only file need root";
  const std::string folder = dir.file("etc"), path = folder + "/hosts", made = folder + "/made",
                    moved = dir.file("etc-moved"), rootOnly = dir.file("root-only"), theirs = dir.file("theirs"),
                    other = dir.file("other"), temporaries = dir.file("tmp");
  const std::string toolsText = "10.0.0.9 the tool's own\n";
  const AppendOnlyLifted appendOnly{{folder, moved, other}};
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  if (!test::setAppendOnly(folder, true)) GTEST_SKIP() << "this file system has no append-only folders";
  // Fresh folders for a run: the hosts folder with its old text, a copy of that text in a folder
  // of root's alone, readable by root alone, another account's copy in its own folder, a copy in
  // another folder of root's, and the temporary folder; the hosts folder and the other folder of
  // root's append-only where the text is to be written in place.
  const auto setUpFolders = [&](bool inPlace) {
    appendOnly.lift();
    for (const auto& gone : {folder, moved, rootOnly, theirs, other, temporaries}) std::filesystem::remove_all(gone);
    for (const auto& [created, mode, owner] : {std::tuple{folder, 0755, 0u}, std::tuple{rootOnly, 0700, 0u},
                                            std::tuple{theirs, 0755, kOtherAccount}, std::tuple{other, 0755, 0u},
                                            std::tuple{temporaries, 0700, 0u}}) {
      ASSERT_EQ(::mkdir(created.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(created.c_str(), mode), 0);
      ASSERT_EQ(::chown(created.c_str(), owner, owner), 0);
    }
    for (const auto& [copy, mode, owner] : {std::tuple{path, 0644, 0u}, std::tuple{rootOnly + "/hosts", 0600, 0u},
                                            std::tuple{theirs + "/hosts", 0644, kOtherAccount},
                                            std::tuple{other + "/hosts", 0644, 0u}}) {
      ASSERT_TRUE(test::writeFile(copy, old));
      ASSERT_EQ(::chmod(copy.c_str(), mode), 0);
      ASSERT_EQ(::chown(copy.c_str(), owner, owner), 0);
    }
    if (inPlace) {
      ASSERT_TRUE(test::setAppendOnly(folder, true));
      ASSERT_TRUE(test::setAppendOnly(other, true));
    }
  };
  // Renames over the path what `make` made beside it, lifting the folder's append-only attribute
  // for that where it has one (no name in such a folder can be renamed over); whether it could.
  const auto renamedOverThePath = [&](const std::function<bool()>& make) {
    return test::withAppendOnlyLifted(folder, [&] { return make() && ::rename(made.c_str(), path.c_str()) == 0; });
  };
  struct Swap {
    const char* name;
    std::function<bool()> make;  // what the tool does; whether it could
    std::string link;            // the link it leaves, or nothing (the control)
    std::string target;          // what that link leads to, which the run must leave as it was
    bool walked = false;         // the target is the hosts file the command found, moved aside
  };
  // Moves the hosts folder aside, lifting its append-only attribute for that (such a folder cannot
  // be moved either) where it has one, and puts a link to `target` in its place; whether it could.
  const auto folderReplacedByALinkTo = [&](const std::string& target) {
    const bool lifted = test::isAppendOnly(folder);
    if (lifted && !test::setAppendOnly(folder, false)) return false;
    const bool done = ::rename(folder.c_str(), moved.c_str()) == 0;
    return (!lifted || test::setAppendOnly(moved, true)) && done && ::symlink(target.c_str(), folder.c_str()) == 0;
  };
  const std::vector<Swap> swaps = {
      {"a link to a file of the same text readable by root alone",
       [&] { return renamedOverThePath([&] { return ::symlink((rootOnly + "/hosts").c_str(), made.c_str()) == 0; }); },
       path, rootOnly + "/hosts"},
      {"a link to another account's copy in that account's folder",
       [&] { return renamedOverThePath([&] { return ::symlink((theirs + "/hosts").c_str(), made.c_str()) == 0; }); },
       path, theirs + "/hosts"},
      {"a link to another folder in the hosts folder's place", [&] { return folderReplacedByALinkTo(other); }, folder,
       other + "/hosts"},
      {"the hosts file moved aside and a link to it in its place",
       [&] {
         return renamedOverThePath([&] {
           return ::rename(path.c_str(), (folder + "/moved").c_str()) == 0 && ::symlink("moved", made.c_str()) == 0;
         });
       },
       path, folder + "/moved", true},
      {"the hosts folder moved aside and a link to it in its place", [&] { return folderReplacedByALinkTo(moved); },
       folder, moved + "/hosts", true},
      {"a file of other text renamed over the path",
       [&] {
         return renamedOverThePath(
             [&] { return test::writeFile(made, toolsText) && ::chmod(made.c_str(), 0644) == 0; });
       },
       {}, {}},
  };
  const char* neverCaught = "no run had the command still held when the tool had acted";
  for (const auto& swap : swaps) {
    for (const bool inPlace : {false, true}) {
      for (const auto& held : {std::pair{"at its opening", atTheOpen(path)},
                               std::pair{"at its look before the write", atTheLook(path)}}) {
        const char* pointName = held.first;
        const auto& point = held.second;
        for (const auto& shell : everyShell()) {
          SCOPED_TRACE(std::string(swap.name) + (inPlace ? ", in place, " : ", renamed over, ") + pointName + ", " +
                       shell);
          makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
            setUpFolders(inPlace);
            if (::testing::Test::HasFatalFailure()) return;
            struct stat target {};
            ASSERT_TRUE(swap.target.empty() || ::stat((swap.walked ? path : swap.target).c_str(), &target) == 0);
            const std::string targetFolder = swap.target.substr(0, swap.target.rfind('/'));
            FolderWatch watch(swap.target.empty() || swap.walked ? dir.path() : targetFolder);

            const auto result =
                runActingWhileHeld(shell, path, point, hold, swap.make, caught, {"TMPDIR=" + temporaries});

            if (!caught) return;
            if (!swap.target.empty() && !swap.walked) {
              for (const auto& [name, events] : watch.seen()) {
                EXPECT_EQ(events & (IN_ACCESS | IN_MODIFY | IN_CREATE), 0u) << targetFolder << "/" << name;
                if (swap.link == path) {
                  EXPECT_EQ(events & IN_OPEN, 0u) << targetFolder << "/" << name << " opened";
                }
              }
            }
            EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
            EXPECT_EQ(result.standardError, std::string(Compiler::kHostsFileChangedCommandText) + "\n");
            EXPECT_EQ(filesHolding(dir.path(), "10.0.0.1 new"), std::vector<std::string>{staged});
            struct stat info {};
            if (swap.link.empty()) {
              ASSERT_EQ(::lstat(path.c_str(), &info), 0);
              EXPECT_EQ(info.st_mode, S_IFREG | 0644);
              EXPECT_EQ(test::readFile(path), toolsText);
            } else {
              ASSERT_EQ(::lstat(swap.link.c_str(), &info), 0);
              EXPECT_TRUE(S_ISLNK(info.st_mode)) << swap.link << " is no link any more";
              struct stat after {};
              ASSERT_EQ(::stat(swap.target.c_str(), &after), 0);
              EXPECT_EQ(std::tie(after.st_ino, after.st_mode, after.st_uid, after.st_size),
                        std::tie(target.st_ino, target.st_mode, target.st_uid, target.st_size));
              EXPECT_EQ(test::readFile(swap.target), old);
            }
            const bool folderMoved = swap.link == folder;
            const bool fileMoved = swap.walked && !folderMoved;
            const std::set<std::string> names =
                fileMoved ? std::set<std::string>{"hosts", "moved"} : std::set<std::string>{"hosts"};
            EXPECT_EQ(namesIn(folderMoved ? moved : folder), names);
            if (folderMoved) {
              EXPECT_EQ(test::readFile(moved + "/hosts"), old);
            }
            for (const auto& copies : {rootOnly, theirs, other}) {
              EXPECT_EQ(namesIn(copies), std::set<std::string>{"hosts"}) << copies;
            }
            EXPECT_TRUE(namesIn(temporaries).empty());
          });
        }
      }
    }
  }
}

// A hosts file removed as the command opens it, and written anew by the tool that removed it before
// the command looks at its name again, is a changed file too: the command writes nothing and says
// so, and the tool's file stays as the tool made it; it is no failure without a reason. Under
// dash, bash as /bin/sh and bash. A tracer holds the opening, then the look, each for a while; the
// file is removed during the first and written anew during the second.
TEST_F(HeldCommandTest, AHostsFileRemovedAsItIsOpenedAndWrittenAnewIsAChangedFile) {
  const std::string toolsText = "127.0.0.1 localhost\n10.0.0.9 the tool's own\n";
  const std::string folder = dir.file("etc");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string path = folder + "/hosts";
  const char* neverCaught = "no run had the opening and then the look still held when the file changed";
  for (const std::string& shell : everyShell()) {
    SCOPED_TRACE(shell);
    makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
      ::unlink(path.c_str());
      ASSERT_TRUE(test::writeFile(path, old));
      CommandRun run = commandHeldAt(shell, path, old, staged, {atTheOpen(path), atTheLook(path)}, hold);
      ASSERT_TRUE(run.started());
      const auto opening = awaitHeldAt(run, atTheOpen(path));
      ASSERT_TRUE(opening) << "the command ended before it opened the hosts path";
      ASSERT_EQ(::unlink(path.c_str()), 0);
      const bool openingHeld = heldAt(opening->first) == opening->second;
      const auto held = awaitHeldAt(run, atTheLook(path));
      if (held) {
        ASSERT_TRUE(test::writeFile(path, toolsText));
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
      }
      caught = openingHeld && held && heldAt(held->first) == held->second;

      const auto result = run.finish();
      if (!caught) return;
      EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
      EXPECT_EQ(result.standardError, std::string(Compiler::kHostsFileChangedCommandText) + "\n");
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode, S_IFREG | 0644);
      EXPECT_EQ(test::readFile(path), toolsText);
      EXPECT_EQ(namesIn(folder), std::set<std::string>{"hosts"});
    });
  }
}

// A tmpfs mounted on a new folder for as long as it lives, which only root may do.
class ScratchTmpfs {
 public:
  explicit ScratchTmpfs(const std::string& at) : at_(at) {
    mounted_ = ::mkdir(at.c_str(), 0755) == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
  }
  ~ScratchTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  ScratchTmpfs(const ScratchTmpfs&) = delete;
  ScratchTmpfs& operator=(const ScratchTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

// The inode number of what `path` names (a link itself), or 0 where nothing is.
ino_t inodeAt(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A file another root tool makes at the hosts path in place of the one the command's walk found is
// another file, though ext4 gives it the old one's inode number at once: a file removed and
// written anew with the same text as the command opens it (root's alone, or another account's),
// on either road, and a folder removed and made anew with such a file in it. On the in-place road
// the command looks at the path right before it writes, after the room is reserved, and after the
// write: another file renamed over the path, or the file moved aside and a link to it put there,
// as the room is reserved or once the text is written (before the file is cut to its length), is
// a changed file too. Each such run writes nothing, or puts the old text back: the command exits
// as for a changed file, the path is as the tool left it, the file the command opened holds its
// old text (a hard link made before the run shows it), no file holds the new text, and the
// temporary folder is empty. With nothing changed, both roads write, though the command's own
// temporary file changes the folder and its reservation the file. On ext4 (the test's folder)
// and on tmpfs, under dash, bash as /bin/sh and bash. A run with a file or folder made anew counts
// on ext4 only where it was given the old number again (tmpfs never gives one again).
TEST_F(HeldCommandTest, AFileMadeAnewOrAPathChangedAsTheRoomIsReservedIsAChangedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's file, a tmpfs and append-only folders need root";
  ScratchTmpfs tmpfs(dir.file("tmpfs"));
  ASSERT_TRUE(tmpfs.mounted()) << std::strerror(errno);
  const std::string temporaries = dir.file("tmp"), toolsText = "10.0.0.9 the tool's own\n";
  const AppendOnlyLifted appendOnly{{dir.file("etc"), dir.file("tmpfs/etc")}};
  struct Row {
    const char* name;
    bool inPlace;
    HoldPoint point;
    // What the tool does in `folder` (made anew where the row says so); whether it could.
    std::function<bool(const std::string& folder)> act;
    bool changed = true;  // the command must exit as for a changed file; else it writes
    bool madeAnew = false;
    bool folderMadeAnew = false;
    // The path's type, mode, owner and text once the run is over, and the folder's names.
    mode_t mode = S_IFREG | 0644;
    uid_t owner = 0;
    std::string left = {};  // the path's text; the old one where empty
    std::set<std::string> names = {"hosts"};
  };
  const auto madeAnew = [&](const std::string& folder, mode_t mode, uid_t owner) {
    const std::string path = folder + "/hosts";
    return test::withAppendOnlyLifted(folder, [&] {
      return ::unlink(path.c_str()) == 0 && test::writeFile(path, old) && ::chmod(path.c_str(), mode) == 0 &&
             ::chown(path.c_str(), owner, owner) == 0;
    });
  };
  const auto renamedOver = [&](const std::string& folder) {
    return test::withAppendOnlyLifted(folder, [&] {
      return test::writeFile(folder + "/made", toolsText) && ::chmod((folder + "/made").c_str(), 0644) == 0 &&
             ::rename((folder + "/made").c_str(), (folder + "/hosts").c_str()) == 0;
    });
  };
  const auto movedAsideAndLinked = [&](const std::string& folder) {
    return test::withAppendOnlyLifted(folder, [&] {
      return ::rename((folder + "/hosts").c_str(), (folder + "/moved").c_str()) == 0 &&
             ::symlink("moved", (folder + "/hosts").c_str()) == 0;
    });
  };
  const std::vector<Row> rows = {
      {.name = "the file made anew, root's alone", .inPlace = false, .point = atTheOpen("hosts"),
       .act = [&](const std::string& folder) { return madeAnew(folder, 0600, 0); }, .madeAnew = true,
       .mode = S_IFREG | 0600},
      {.name = "the file made anew, another account's", .inPlace = false, .point = atTheOpen("hosts"),
       .act = [&](const std::string& folder) { return madeAnew(folder, 0644, kOtherAccount); }, .madeAnew = true,
       .owner = kOtherAccount},
      {.name = "the file made anew, root's alone", .inPlace = true, .point = atTheOpen("hosts"),
       .act = [&](const std::string& folder) { return madeAnew(folder, 0600, 0); }, .madeAnew = true,
       .mode = S_IFREG | 0600},
      {.name = "the folder made anew with such a file", .inPlace = false, .point = atTheOpen("hosts"),
       .act =
           [&](const std::string& folder) {
             return ::unlink((folder + "/hosts").c_str()) == 0 && ::rmdir(folder.c_str()) == 0 &&
                    ::mkdir(folder.c_str(), 0755) == 0 && test::writeFile(folder + "/hosts", old) &&
                    ::chmod((folder + "/hosts").c_str(), 0644) == 0;
           },
       .madeAnew = true, .folderMadeAnew = true},
      {.name = "another file renamed over the path as the room is reserved", .inPlace = true,
       .point = atTheReservation(), .act = renamedOver, .left = toolsText},
      {.name = "the file moved aside and a link to it put at the path as the room is reserved", .inPlace = true,
       .point = atTheReservation(), .act = movedAsideAndLinked, .mode = S_IFLNK | 0777, .names = {"hosts", "moved"}},
      {.name = "another file renamed over the path once the text is written", .inPlace = true, .point = atTheCut(),
       .act = renamedOver, .left = toolsText},
      {.name = "the file moved aside and a link to it put at the path once the text is written", .inPlace = true,
       .point = atTheCut(), .act = movedAsideAndLinked, .mode = S_IFLNK | 0777, .names = {"hosts", "moved"}},
      {.name = "nothing changed", .inPlace = false, .point = atTheOpen("hosts"),
       .act = [](const std::string&) { return true; }, .changed = false, .left = text},
      {.name = "nothing changed", .inPlace = true, .point = atTheReservation(),
       .act = [](const std::string&) { return true; }, .changed = false, .left = text},
  };
  const char* neverCaught = "no run had the command still held when the tool had acted (and, on ext4, a file or "
                            "folder made anew given the old number)";
  for (const auto& fileSystems : {std::pair{"ext4", dir.path()}, std::pair{"tmpfs", dir.file("tmpfs")}}) {
    const std::string fileSystem = fileSystems.first, top = fileSystems.second;
    const std::string folder = top + "/etc", path = folder + "/hosts", kept = top + "/kept";
    for (const auto& row : rows) {
      for (const auto& shell : everyShell()) {
        SCOPED_TRACE(std::string(row.name) + (row.inPlace ? ", in place, " : ", renamed over, ") + fileSystem + ", " +
                     shell);
        makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
          appendOnly.lift();
          for (const auto& each : {dir.path(), dir.file("tmpfs")}) {
            for (const auto& gone : {each + "/etc", each + "/kept"}) std::filesystem::remove_all(gone);
          }
          std::filesystem::remove_all(temporaries);
          ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
          ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
          ASSERT_TRUE(test::writeFile(path, old));
          ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
          // The file the command opens, wherever it ends; none where the tool removes it, which
          // must free its number.
          if (!row.madeAnew) {
            ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
          }
          if (row.inPlace) {
            ASSERT_TRUE(test::setAppendOnly(folder, true));
          }
          const ino_t fileNumber = inodeAt(path), folderNumber = inodeAt(folder);
          bool givenAgain = true;
          HoldPoint point = row.point;
          if (point.path == "hosts") point = atTheOpen(path);

          const auto result = runActingWhileHeld(
              shell, path, point, hold,
              [&] {
                const bool done = row.act(folder);
                givenAgain = fileSystem == "tmpfs" ||
                             ((!row.madeAnew || inodeAt(path) == fileNumber) &&
                              (!row.folderMadeAnew || inodeAt(folder) == folderNumber));
                return done;
              },
              caught, {"TMPDIR=" + temporaries});

          caught = caught && givenAgain;
          if (!caught) return;
          if (row.changed) {
            EXPECT_EQ(result.status, Compiler::kHostsFileChangedExitStatus) << result.standardError;
            EXPECT_EQ(result.standardError, std::string(Compiler::kHostsFileChangedCommandText) + "\n");
            EXPECT_EQ(filesHolding(dir.path(), "10.0.0.1 new"), std::vector<std::string>{staged});
            if (!row.madeAnew) {
              EXPECT_EQ(test::readFile(kept), old);
            }
          } else {
            EXPECT_EQ(result.status, 0) << result.standardError;
            EXPECT_EQ(result.standardError, "");
          }
          struct stat info {};
          ASSERT_EQ(::lstat(path.c_str(), &info), 0);
          EXPECT_EQ(info.st_mode, row.mode);
          EXPECT_EQ(info.st_uid, row.owner);
          EXPECT_EQ(test::readFile(path), row.left.empty() ? old : row.left);
          EXPECT_EQ(namesIn(folder), row.names);
          EXPECT_TRUE(namesIn(temporaries).empty());
        });
      }
    }
  }
}

// A signal to the command's shell alone while the child it opens the hosts file with is still at
// that open ends the command as before anything is written, and that child with it: the hosts
// file as it was, nothing made, and no process left holding it open. Under dash, bash as /bin/sh
// and bash. The signal is sent while the child is held at its open.
TEST_F(HeldCommandTest, ASignalAsTheHostsFileIsOpenedEndsTheCommandAndTheOpener) {
  const char* neverCaught = "no run had the opening still held when the signal came";
  for (const std::string& shell : everyShell()) {
    SCOPED_TRACE(shell);
    makeHeldRuns(kFirstHold, neverCaught, [&](const std::string& hold, bool& caught) {
      ASSERT_TRUE(test::writeFile(hostsPath(), old));
      const auto before = namesIn(dir.path());
      CommandRun run = commandHeldAt(shell, hostsPath(), old, staged, {atTheOpen(hostsPath())}, hold);
      ASSERT_TRUE(run.started());
      const auto opening = awaitHeldAt(run, atTheOpen(hostsPath()));
      ASSERT_TRUE(opening) << "the command ended before it opened the hosts path";
      const auto shells = hftest::childrenOf(run.pid());
      ASSERT_EQ(shells.size(), 1u) << "the tracer runs the command's shell";
      ASSERT_NE(opening->first, shells[0]) << "the shell opened the hosts path itself";

      ::kill(shells[0], SIGTERM);
      caught = heldAt(opening->first) == opening->second;

      const auto result = run.finish();
      if (!caught) return;
      EXPECT_EQ(result.status, 128 + SIGTERM) << result.standardError;
      EXPECT_EQ(test::readFile(hostsPath()), old);
      EXPECT_EQ(namesIn(dir.path()), before);
      EXPECT_NE(::kill(opening->first, 0), 0) << "the opener outlived the command";
    });
  }
}

// Where /dev/fd does not lead to the command's open files (no /proc mounted, or no /dev/fd), the
// command can reach neither what it holds open nor its pipes; where the shell makes a file of a
// here-document, not a pipe (bash with BASH_COMPAT at 5.0 or lower, as bash before 5.1 always
// does), it has no pipes to open the hosts file with, and opening it in the shell could make it.
// Either way it writes nothing and says why, in its own words: under dash, bash as /bin/sh and
// bash, the here-document's case under bash alone.
TEST_F(HostsFileInstallTest, ACommandWithoutWhatItOpensFilesThroughWritesNothingAndSaysWhy) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const bool mountable = !noMountNamespace();
  const std::string old = "127.0.0.1 localhost\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, old + "10.0.0.1 new\n"));
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string savedNull = dir.file("null");  // the system's /dev/null, bound here for a while
  ASSERT_TRUE(test::writeFile(savedNull, ""));
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  struct Case {
    const char* name;
    std::vector<std::string> shells;
    std::function<std::vector<std::string>(const std::string& shell)> argv;  // none where it cannot be had here
    std::string words;
  };
  const auto inNamespace = [&](const std::string& script) {
    return [&, script](const std::string& shell) {
      return mountable ? inMountNamespace(script + " && TMPDIR=$2 && export TMPDIR && exec \"$3\" -c \"$command\"",
                                          command, {savedNull, temporaries, shell})
                       : std::vector<std::string>{};
    };
  };
  const std::vector<Case> cases = {
      {"no /proc", everyShell(), inNamespace("mount -t tmpfs tmpfs /proc"),
       filledIn(Compiler::kNoOpenFilesText, {"/proc is not mounted"})},
      {"no /dev/fd", everyShell(),
       inNamespace("mount --bind /dev/null \"$1\" && mount -t tmpfs tmpfs /dev && : >/dev/null && "
                   "mount --bind \"$1\" /dev/null"),
       filledIn(Compiler::kNoOpenFilesText, {"/dev/fd does not lead to /proc/self/fd"})},
      {"a here-document made a file", {"/bin/bash"},
       [&](const std::string& shell) {
         return std::vector<std::string>{"/usr/bin/env", "BASH_COMPAT=50", "TMPDIR=" + temporaries, shell, "-c",
                                         command};
       },
       Compiler::kNoPipeText},
  };
  for (const auto& c : cases) {
    for (const auto& shell : c.shells) {
      SCOPED_TRACE(std::string(c.name) + ", " + shell);
      const auto argv = c.argv(shell);
      if (argv.empty()) continue;
      ASSERT_TRUE(test::writeFile(hostsPath(), old));
      const auto before = namesIn(dir.path());
      CommandRun run(argv, staged);

      const auto result = run.finish();

      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.standardError, c.words + "\n");
      EXPECT_EQ(test::readFile(hostsPath()), old);
      EXPECT_EQ(namesIn(dir.path()), before);
      EXPECT_TRUE(namesIn(temporaries).empty());
    }
  }
}

// A signal that ends the command once the hosts file holds the new text ends the flush, not the
// write: Apply has the hostfiles applied and says that the caches may not have been flushed, on
// the rename road and in place (a bind-mounted hosts file). Here the flush sends the signal to the
// command's whole process group, as the system does at shutdown.
TEST_F(HostsFileInstallTest, ASignalOnceTheHostsFileIsWrittenLeavesTheHostfilesAppliedAndSaysSo) {
  const std::string mounted = dir.file("mounted");
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  const std::string source = mounted + "/hosts";
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string old = "127.0.0.1 localhost\n";
  auto record = prepare(hostsPath(), old, "10.0.5.1 mine");
  const bool mountable = !noMountNamespace();
  struct Case {
    int signal;
    bool inPlace;
  };
  const std::vector<Case> cases = {{SIGTERM, false}, {SIGHUP, false}, {SIGINT, false}, {SIGTERM, true}};
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(signalName(c.signal, true) + (c.inPlace ? ", written in place" : ", renamed over"));
    if (c.inPlace && !mountable) continue;
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    ASSERT_TRUE(test::writeFile(source, old));
    record->setContents("10.0.5." + std::to_string(++edits) + " mine");
    save();
    foundation::Error error;
    const auto expected = Compiler::compile(&error);
    ASSERT_TRUE(expected) << error.description();
    foundation::SystemPaths::setFlushCacheCommandForTesting("kill -" + std::string(sigabbrev_np(c.signal)) + " 0");
    runner->perform = [&](const std::string& command, const std::string& input) {
      CommandRun run(c.inPlace ? inMountNamespace(kBoundWithTemporaryFolder, command, {source, hostsPath(), temporaries})
                               : std::vector<std::string>{"/bin/dash", "-c", command},
                     input);
      return run.finish();
    };

    const auto failure = applied();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Compiler::kFlushFailedAfterWrite) << failure->description();
    const std::string said = failure->localizedDescription();
    const std::string words = filledIn(Compiler::kEndedOnceWrittenText, {std::string("SIG") + sigabbrev_np(c.signal)});
    EXPECT_TRUE(said.ends_with(words)) << said;
    EXPECT_EQ(test::readFile(c.inPlace ? source : hostsPath()), *expected);
    EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
    for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".etc-hosts.")) << name;
    EXPECT_EQ(namesIn(mounted), std::set<std::string>{"hosts"});
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// A signal that comes once the flush has succeeded has ended nothing that was left to do: the
// command exits with 0 and says nothing, under dash and bash alike, whether the signal went to its
// group or to its shell alone. Here the flush, which ignores the signal itself, sends it and then
// succeeds: the command's shell takes it as the flush ends, before it has gone on.
TEST_F(HostsFileInstallTest, ASignalOnceTheFlushHasSucceededLeavesTheStatusZero) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string shellPid = dir.file("shell-pid");
  const std::string flushed = dir.file("flushed");
  struct Case {
    const char* shell;
    int signal;
    bool toTheGroup;
  };
  const std::vector<Case> cases = {
      {"/bin/dash", SIGTERM, true},
      {"/bin/dash", SIGINT, false},
      {"/bin/bash", SIGHUP, true},
      {"/bin/bash", SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + ", " + signalName(c.signal, c.toTheGroup));
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    ::unlink(flushed.c_str());
    const std::string target = c.toTheGroup ? "0" : "\"$(/bin/cat " + shellQuoted(shellPid) + ")\"";
    foundation::SystemPaths::setFlushCacheCommandForTesting("trap '' HUP INT PIPE TERM; kill -s " +
                                                            std::string(sigabbrev_np(c.signal)) + " " + target +
                                                            " && : >" + shellQuoted(flushed));
    const auto before = namesIn(dir.path());
    CommandRun run({c.shell, "-c", Compiler::copyCommand(hostsPath(), security::sha256Hex(old))});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(test::writeFile(shellPid, std::to_string(run.pid())));
    run.send(text);
    run.closeInput();

    const auto result = run.finish();

    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(test::readFile(hostsPath()), text);
    EXPECT_EQ(::access(flushed.c_str(), F_OK), 0) << "the flush did not succeed";
    ::unlink(flushed.c_str());
    ::unlink(shellPid.c_str());
    EXPECT_EQ(namesIn(dir.path()), before);
  }
}

// A signal that comes while the new text is renamed over the hosts file ends the flush, not the
// write: the command says so and exits as a failed flush does, under dash and bash alike. A tracer
// stops the rename's program (mv) right after its rename, the new text in place; the command's
// shell gets TERM then, and the program goes on. (mv first tries a rename that would not replace
// the file, which fails; the one that replaces it is its next.)
TEST_F(HostsFileInstallTest, ASignalThatComesAsTheTextIsRenamedOverEndsTheFlushNotTheWrite) {
  if (::access("/usr/bin/strace", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "strace and bash are installed by scripts/setup";
  }
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + hostsLines(4096, "new");
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0700), 0);
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(test::writeFile(hostsPath(), old));
    const auto before = namesIn(dir.path());
    CommandRun run({"/usr/bin/env", "TMPDIR=" + temporaries, "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat:signal=SIGSTOP", "-e",
                    "inject=renameat2:signal=SIGSTOP:when=2", shell, "-c", command},
                   staged);
    ASSERT_TRUE(run.started());
    pid_t commandShell = 0;
    pid_t renamer = 0;
    ASSERT_TRUE(eventually([&] {
      const auto shells = hftest::childrenOf(run.pid());
      commandShell = shells.empty() ? 0 : shells[0];
      for (const pid_t child : commandShell ? hftest::childrenOf(commandShell) : std::vector<pid_t>{}) {
        const auto state = stateOf(child);
        if (programOf(child) == "mv" && state && (*state == 't' || *state == 'T')) renamer = child;
      }
      return (renamer != 0 && test::readFile(hostsPath()) == text) || run.ended();
    }));
    ASSERT_NE(renamer, 0) << "the rename was not caught";

    ::kill(commandShell, SIGTERM);
    ::kill(renamer, SIGCONT);

    const auto result = run.finish();
    EXPECT_EQ(result.status, Compiler::kFlushFailedExitStatus) << result.standardError;
    EXPECT_EQ(result.standardError, filledIn(Compiler::kEndedOnceWrittenText, {"SIGTERM"}) + "\n");
    EXPECT_TRUE(test::readFile(hostsPath()) == text);
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_TRUE(namesIn(temporaries).empty());
  }
}

// The command knows its own process where it is run in a subshell of the shell that was started
// (as a caller's wrapper may do), under dash and bash alike: it writes, flushes and exits with 0,
// and a flush that fails is told as such.
TEST_F(HostsFileInstallTest, ACommandRunInASubshellEndsAsItsOwn) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is installed by scripts/setup";
  const std::string old = "127.0.0.1 localhost\n";
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    for (const bool flushFails : {false, true}) {
      SCOPED_TRACE(std::string(shell) + (flushFails ? ", the flush failing" : ""));
      ASSERT_TRUE(test::writeFile(hostsPath(), old));
      foundation::SystemPaths::setFlushCacheCommandForTesting(std::string(flushFails ? "exit 3" : "true"));
      CommandRun run({shell, "-c", "( eval \"$1\" )", "sh", Compiler::copyCommand(hostsPath(), security::sha256Hex(old))},
                     staged);

      const auto result = run.finish();

      EXPECT_EQ(result.status, flushFails ? Compiler::kFlushFailedExitStatus : 0) << result.standardError;
      EXPECT_EQ(result.standardError, flushFails ? filledIn(Compiler::kFlushFailedText, {"3"}) + "\n" : "");
      EXPECT_EQ(test::readFile(hostsPath()), text);
      for (const auto& name : namesIn(dir.path())) EXPECT_FALSE(name.starts_with(".etc-hosts.")) << name;
    }
  }
}

// --- the temporary folder ---------------------------------------------------------------------------

// Where the in-place write needs the temporary folder ($TMPDIR, else /tmp) to keep the old bytes
// in, that folder's path is walked as the hosts file's is: a folder another account could change
// (by its owner, its mode or its access control list) on the way, an entry of another account's
// in a folder others may write in, or a temporary folder that cannot be reached (missing, a loop
// of links, not a folder) is refused before anything is written, in words that name it as the
// temporary folder, say why, and say what to set instead. The hosts file is bind-mounted, so that
// the command must write it in place; the control is a folder of root's alone.
TEST_F(HostsFileInstallTest, ATemporaryFolderThatCannotBeUsedIsNamedAsSuchWithWhatToSetInstead) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folders need root";
  if (const auto why = noMountNamespace()) GTEST_SKIP() << *why;
  const std::string mounted = dir.file("mounted");
  ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
  const std::string source = mounted + "/hosts";
  const std::string old = "127.0.0.1 localhost\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), old));
  const std::string text = old + "10.0.0.1 new\n";
  const std::string staged = dir.file("staged");
  ASSERT_TRUE(test::writeFile(staged, text));
  const std::string command = Compiler::copyCommand(hostsPath(), security::sha256Hex(old));
  const auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const std::string theirs = dir.file("theirs"), open = dir.file("open"), listed = dir.file("listed"),
                    sticky = dir.file("sticky"), safe = dir.file("safe"), missing = dir.file("missing"),
                    loop = dir.file("loop"), plain = dir.file("plain");
  struct Case {
    const char* name;
    std::string tmpdir;
    std::function<void()> setUp;
    std::string words;  // on standard error; none where the text is written
  };
  const std::vector<Case> cases = {
      {"another account's folder", theirs, [&] { folder(theirs, 0755, kOtherAccount); },
       filledIn(Compiler::kTemporaryFolderNotRootsText, {theirs, theirs})},
      {"root's folder in another account's", theirs + "/tmp",
       [&] {
         folder(theirs, 0755, kOtherAccount);
         folder(theirs + "/tmp", 0700, 0);
       },
       filledIn(Compiler::kTemporaryFolderNotRootsText, {theirs + "/tmp", theirs})},
      {"a folder everyone may write in", open, [&] { folder(open, 0777, 0); },
       filledIn(Compiler::kTemporaryFolderSharedText, {open, open})},
      {"a folder whose access control list lets its group write", listed,
       [&] {
         folder(listed, 0755, 0);
         const std::string acl = accessAcl(5, 7, 7);
         ASSERT_EQ(::setxattr(listed.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
             << std::strerror(errno);
       },
       filledIn(Compiler::kTemporaryFolderAccessListText, {listed, listed, "group::rwx"})},
      {"another account's link in a sticky folder", sticky + "/tmp",
       [&] {
         folder(sticky, 01777, 0);
         folder(safe, 0700, 0);
         ASSERT_EQ(::symlink(safe.c_str(), (sticky + "/tmp").c_str()), 0);
         ASSERT_EQ(::lchown((sticky + "/tmp").c_str(), kOtherAccount, kOtherAccount), 0);
       },
       filledIn(Compiler::kTemporaryEntryNotRootsText, {sticky + "/tmp", sticky + "/tmp"})},
      {"a missing folder", missing, [] {},
       filledIn(Compiler::kTemporaryFolderUnreachableText, {missing, "No such file or directory"})},
      {"a loop of links", loop,
       [&] {
         ASSERT_EQ(::symlink((loop + "-2").c_str(), loop.c_str()), 0);
         ASSERT_EQ(::symlink(loop.c_str(), (loop + "-2").c_str()), 0);
       },
       filledIn(Compiler::kTemporaryFolderUnreachableText, {loop, "Too many levels of symbolic links"})},
      {"a file", plain, [&] { ASSERT_TRUE(test::writeFile(plain, "")); },
       filledIn(Compiler::kTemporaryFolderUnreachableText, {plain, "Not a directory"})},
      {"root's folder, writable by root alone", safe, [&] { folder(safe, 0700, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {theirs, open, listed, sticky, safe, missing, loop, loop + "-2", plain}) {
      std::filesystem::remove_all(path);
    }
    c.setUp();
    ASSERT_TRUE(test::writeFile(source, old));
    const auto before = namesIn(dir.path());
    CommandRun run(inMountNamespace(kBoundWithTemporaryFolder, command,
                                    {source, hostsPath(), c.tmpdir}),
                   staged);

    const auto result = run.finish();

    if (c.words.empty()) {
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(test::readFile(source), text);
      EXPECT_TRUE(namesIn(safe).empty());
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.standardError, c.words + "\n");
      EXPECT_EQ(test::readFile(source), old);
    }
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(namesIn(mounted), std::set<std::string>{"hosts"});
  }
}

// --- folders another account may change ------------------------------------------------------------

// Runs `command` with /bin/sh, as this process's user, feeding it `text` as standard input in two
// halves, with `between` called once the first half is sent: the command then still waits for
// the rest, as a privileged run waits for a large text.
ShellRunner::Result runWithInputHeld(const std::string& command, const std::string& text,
                                     const std::function<void(const CommandRun&)>& between) {
  CommandRun run({"/bin/sh", "-c", command});
  run.send(std::string_view(text).substr(0, text.size() / 2));
  between(run);
  run.send(std::string_view(text).substr(text.size() / 2));
  run.closeInput();
  return run.finish();
}

// The command writes in a folder, and the folders above it, only where no other account can
// swap a name in them: there, the command's names are opened again and again (its temporary
// file, the hosts file). Another account's process waits until the command has made its
// temporary file and still reads the text, then swaps a name for a link to a root-only file;
// where it could (by a folder's owner, its mode, or its access control list), Apply is refused
// before anything is written, saying why (a folder with a default access control list alone is
// shared by its mode, not by that list; an access list's refusal names each entry through which
// another account may write, judged by its own rights and the list's mask together); where it
// could not (root's folders, a sticky folder and root's hosts file, an access list whose mask
// lets write but none of whose entries does, or whose mask lowers every entry), Apply writes the
// hosts file. Either way the root-only file is untouched and the hosts file's path is no link.
TEST_F(HostsFileInstallTest, NoOtherAccountCanSwapANameTheRootCommandWritesThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's folders and a root-only file need root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the other account may reach what is in it
  const std::string secret = dir.file("root-only");
  const std::string temporaries = dir.file("tmp");
  ASSERT_EQ(::mkdir(temporaries.c_str(), 0755), 0);
  const std::string other = std::to_string(kOtherAccount);
  // The other account as an access list names it: by its name, where it has one.
  const passwd* otherAccount = ::getpwuid(kOtherAccount);
  const std::string otherName = otherAccount ? otherAccount->pw_name : other;
  const std::string linkToSecret = "/bin/ln -s " + shellQuoted(secret);
  // What the other account does, in shell words, with $1 the command's temporary file.
  const std::string swapTheTemporaryFile = "/bin/mv -- \"$1\" \"$1.moved\" && " + linkToSecret + " \"$1\"";
  struct Case {
    const char* name;
    std::string folder;  // the hosts file's folder
    std::vector<std::tuple<std::string, mode_t, uid_t>> folders;  // made in this order: mode, owner
    std::string acl = {};  // the last folder's access control list (accessAcl), if it has one
    bool defaultAcl = false;  // the last folder has a default access control list alone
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
    std::string entries = {};       // and the access list's entries it names, where it names any
  };
  const std::string open = dir.file("open"), theirs = dir.file("theirs"), under = dir.file("under"),
                    sticky = dir.file("sticky"), safe = dir.file("safe"), stickyRoots = dir.file("sticky-roots"),
                    linkFolder = dir.file("links"), target = dir.file("open-target"),
                    theirPath = dir.file("their-path"), roots = dir.file("roots"), listed = dir.file("listed"),
                    grouped = dir.file("grouped"), listedBoth = dir.file("listed-both"),
                    maskOnly = dir.file("mask-only"), maskLowered = dir.file("mask-lowered");
  const auto moveAndLink = [&](const std::string& path) {
    return "/bin/mv -- " + shellQuoted(path) + " " + shellQuoted(path + ".moved") + " && " +
           linkToSecret + " " + shellQuoted(path);
  };
  const std::vector<Case> cases = {
      {.name = "a folder everyone may write in", .folder = open, .folders = {{open, 0777, 0}}, .watched = open,
       .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderSharedText, .named = open},
      {.name = "a folder of another account's", .folder = theirs, .folders = {{theirs, 0755, kOtherAccount}},
       .watched = theirs, .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderNotRootsText,
       .named = theirs},
      {.name = "root's folder in one everyone may write in", .folder = under + "/etc",
       .folders = {{under, 0777, 0}, {under + "/etc", 0755, 0}}, .watched = under + "/etc",
       .swap = "/bin/mv -- " + shellQuoted(under + "/etc") + " " + shellQuoted(under + "/moved") +
               " && /bin/mkdir " + shellQuoted(under + "/etc") + " && " + linkToSecret + " \"$1\"",
       .refusal = Compiler::kHostsFolderSharedText, .named = under},
      {.name = "a sticky folder and another account's hosts file", .folder = sticky,
       .folders = {{sticky, 01777, 0}}, .hostsOwner = kOtherAccount, .watched = sticky,
       .swap = moveAndLink(sticky + "/hosts"), .refusal = Compiler::kHostsFileNotRootsText,
       .named = sticky + "/hosts"},
      {.name = "a link to a file in a folder everyone may write in", .folder = target,
       .folders = {{linkFolder, 0755, 0}, {target, 0777, 0}}, .path = linkFolder + "/hosts",
       .link = linkFolder + "/hosts", .linkTarget = target + "/hosts", .watched = target,
       .swap = moveAndLink(target + "/hosts"), .refusal = Compiler::kHostsFolderSharedText, .named = target},
      {.name = "a path through a link in another account's folder", .folder = roots,
       .folders = {{theirPath, 0755, kOtherAccount}, {roots, 0755, 0}}, .path = theirPath + "/etc/hosts",
       .link = theirPath + "/etc", .linkTarget = roots, .linkOwner = kOtherAccount, .watched = roots,
       .swap = "/bin/mkdir " + shellQuoted(theirPath + "/evil") + " && " + linkToSecret + " " +
               shellQuoted(theirPath + "/evil/hosts") + " && /bin/ln -sfn " +
               shellQuoted(theirPath + "/evil") + " " + shellQuoted(theirPath + "/etc"),
       .refusal = Compiler::kHostsFolderNotRootsText, .named = theirPath},
      {.name = "a folder whose access control list lets another account write", .folder = listed,
       .folders = {{listed, 0755, 0}}, .acl = aclLettingWrite(kOtherAccount), .watched = listed,
       .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderAccessListText, .named = listed,
       .entries = "user:" + otherName + ":rwx"},
      {.name = "a folder whose access control list lets its group and another account write",
       .folder = listedBoth, .folders = {{listedBoth, 0755, 0}}, .acl = accessAcl(7, 7, 7), .watched = listedBoth,
       .swap = swapTheTemporaryFile, .refusal = Compiler::kHostsFolderAccessListText, .named = listedBoth,
       .entries = "user:" + otherName + ":rwx, group::rwx"},
      {.name = "a folder whose access control list's mask lets write, but none of its entries", .folder = maskOnly,
       .folders = {{maskOnly, 0755, 0}}, .acl = accessAcl(5, 5, 7), .watched = maskOnly,
       .swap = swapTheTemporaryFile},
      {.name = "a folder whose access control list's mask lowers every entry", .folder = maskLowered,
       .folders = {{maskLowered, 0755, 0}}, .acl = accessAcl(7, 7, 5), .watched = maskLowered,
       .swap = swapTheTemporaryFile},
      {.name = "a folder its group may write in, with a default access control list alone", .folder = grouped,
       .folders = {{grouped, 0775, 0}}, .defaultAcl = true, .watched = grouped, .swap = swapTheTemporaryFile,
       .refusal = Compiler::kHostsFolderSharedText, .named = grouped},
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
    if (!c.acl.empty()) {
      const std::string& folder = std::get<0>(c.folders.back());
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0), 0)
          << std::strerror(errno);
    }
    if (c.defaultAcl) {
      const std::string acl = defaultAclOfAGroupFolder();
      const std::string& folder = std::get<0>(c.folders.back());
      ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
          << std::strerror(errno);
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
      return runWithInputHeld("TMPDIR=" + shellQuoted(temporaries) + "; export TMPDIR; " + command,
                              test::readFile(input), [&](const CommandRun& run) {
                                const auto temporary = newNameIn(c.watched, before, run);
                                if (!temporary) return;
                                const auto swap = foundation::SystemShellRunner().run(
                                    "/usr/bin/setpriv --reuid=" + other + " --regid=" + other + " --clear-groups /bin/sh -c " +
                                        shellQuoted(c.swap) + " sh " + shellQuoted(*temporary),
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
      const std::string said = failure.value_or(foundation::Error()).localizedDescription();
      EXPECT_EQ(said, c.entries.empty() ? filledIn(c.refusal, {c.named}) : filledIn(c.refusal, {c.named, c.entries}));
      EXPECT_NE(said.find(c.entries), std::string::npos) << "the words name no entry that lets others write";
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
