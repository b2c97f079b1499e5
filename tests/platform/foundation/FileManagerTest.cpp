/*
 * Exercises the shared FileManager against a real file system inside a temporary folder made for
 * each test. It covers folder creation and modes, mapping errno to codes, atomic writes, removal,
 * moves, copies, attributes, listings, whole-file and regular-file reads, text encoding detection,
 * search paths taken from the environment, and path resolution. Failures are reported through an
 * Error out-parameter, whose code is compared with the foundation constants. Checks that need
 * permissions to bind run in a forked child that gives up root and sends back through a pipe a
 * text naming each failed check; an empty text means all passed.
 */
#include "platform/foundation/FileManager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/UnprivilegedRun.h"

namespace {

using foundation::Data;
using foundation::Error;
using foundation::FileManager;
using foundation::FileType;
using foundation::SearchPathDirectory;
using foundation::StringEncoding;

// Every test goes through the shared default manager.
FileManager& fm() { return FileManager::defaultManager(); }

// Tests compare the result with names in sorted order. When the folder cannot be read, the
// one-element marker list makes that comparison fail visibly instead of matching an empty list.
std::vector<std::string> names(const std::string& folder) {
  return fm().contentsOfDirectoryAtPath(folder).value_or(std::vector<std::string>{"<unreadable>"});
}

// Returns the permission and special bits. 0xFFFF marks a failed stat; it lies outside 07777, so
// it never equals an expected mode.
unsigned modeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFu;
}

// The umask can only be read by setting it, so a throwaway value goes in and the old one is put
// straight back.
unsigned currentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Runs `body` in a child process that has given up root, so that permission checks bind there
// too; `body` returns an empty text when all went as expected, else what went wrong.
std::string runUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // The child closes the read end it inherited. When root, it changes group before user, because
  // once the user is dropped the group can no longer be changed. _exit leaves without running
  // handlers inherited from the parent.
  if (child == 0) {
    ::close(fds[0]);
    std::string outcome;
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) outcome = "cannot drop root";
    if (outcome.empty()) outcome = body();
    // A failed write ends the child with status 2, so the parent reports a failure rather than an
    // empty, passing text.
    if (::write(fds[1], outcome.data(), outcome.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  // The parent has already closed its write end, so the read loop sees end of file once the child
  // exits.
  std::string outcome;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) outcome.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A crash, a signal or a nonzero exit gives a non-empty text, so the caller's comparison with
  // the empty string fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return outcome;
}

// Gives an empty string on success, otherwise the label and a separator, so several checks join
// into one report.
std::string check(bool condition, const std::string& what) { return condition ? std::string() : what + "; "; }

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // Records whether the variable existed and its old value before changing it. A null value unsets
  // the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  // Restores the old value, or unsets the variable if it had none. Instances in one scope undo
  // their changes in reverse order of construction.
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class FileManagerTest : public ::testing::Test {
 protected:
  // A fresh temporary folder for each test; at(name) forms paths inside it.
  test::TempDir dir{"qm-fm"};
  // Lets an unprivileged child work in the folder.
  void openToEveryone() { ::chmod(dir.path().c_str(), 0777); }
  std::string at(const std::string& name) const { return dir.file(name); }
};

TEST_F(FileManagerTest, CreatesFoldersWithAndWithoutIntermediates) {
  ASSERT_TRUE(test::writeFile(at("file"), "x"));
  struct Case { std::string path; bool intermediates; long code; };  // code 0: success
  const Case cases[] = {
      {"a/b/c", true, 0},
      {"a/b/c", true, 0},  // an existing folder is fine with intermediates
      {"a/b/c", false, foundation::kFileWriteFileExistsError},
      {"x/y", false, foundation::kFileNoSuchFileError},
      {"a/d", false, 0},
      {"file/sub", true, foundation::kFileWriteFileExistsError},
      {"file", true, foundation::kFileWriteFileExistsError},
  };
  // Rows run in order on the same folder, so later rows depend on earlier ones. The second "a/b/c"
  // finds the folder the first row made. "a/d" needs no intermediates because "a" now exists. A
  // regular file in the way counts as existing, with or without intermediates. Every failure
  // carries a POSIX error beneath the Cocoa one.
  for (const Case& c : cases) {
    Error error;
    const bool made = fm().createDirectoryAtPath(at(c.path), c.intermediates, &error);
    EXPECT_EQ(made, c.code == 0) << c.path;
    if (c.code == 0) {
      bool isDirectory = false;
      EXPECT_TRUE(fm().fileExistsAtPath(at(c.path), &isDirectory) && isDirectory) << c.path;
    } else {
      EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain) << c.path;
      EXPECT_EQ(error.code(), c.code) << c.path;
      ASSERT_TRUE(error.underlyingError()) << c.path;
      EXPECT_EQ(error.underlyingError()->domain(), foundation::kPOSIXErrorDomain);
    }
  }
  // Starting from true shows that fileExistsAtPath writes false for a regular file instead of
  // leaving the flag alone.
  bool isDirectory = true;
  EXPECT_TRUE(fm().fileExistsAtPath(at("file"), &isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_FALSE(fm().fileExistsAtPath(at("missing")));
}

// Folders kept to their owner are made so whatever the umask, and a folder that was there
// keeps its own mode.
TEST_F(FileManagerTest, FoldersMadeWithPermissionsGetExactlyThose) {
  // The folder is made with the default mode and then set to 0755, so the test can see the later
  // call leaves it untouched.
  ASSERT_TRUE(fm().createDirectoryAtPath(at("open"), false));
  ::chmod(at("open").c_str(), 0755);
  // A umask that takes the owner's write bit: the folders must still be 0700.
  const mode_t saved = ::umask(0222);
  // The umask is put back on the very next line, before any assertion can end the test and leave
  // it set for later tests.
  const bool made = fm().createDirectoryAtPath(at("open/state/app"), true, nullptr, 0700);
  ::umask(saved);
  ASSERT_TRUE(made);
  const auto mode = [&](const char* name) { return fm().attributesOfItemAtPath(at(name))->posixPermissions; };
  EXPECT_EQ(mode("open"), 0755u);
  EXPECT_EQ(mode("open/state"), 0700u);
  EXPECT_EQ(mode("open/state/app"), 0700u);
}

// The same errno maps to different codes for reading and for writing. The literal values are
// checked. Each error also holds the path in its user info, names the file's last component in its
// description, and keeps the errno as the code of its underlying error.
TEST(FileManagerErrorTest, MapsErrnoToThePlatformCodes) {
  struct Case { int errnoValue; bool writing; long code; };
  const Case cases[] = {
      {ENOENT, false, 260}, {EACCES, false, 257}, {EPERM, false, 257}, {EIO, false, 256},
      {ENOENT, true, 4},    {EACCES, true, 513},  {EEXIST, true, 516}, {ENOSPC, true, 640},
      {EDQUOT, true, 640},  {EROFS, true, 642},   {EIO, true, 512},
  };
  for (const Case& c : cases) {
    const Error error = FileManager::fileError(c.errnoValue, "/some/where/name.txt", c.writing);
    EXPECT_EQ(error.domain(), foundation::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), c.code) << c.errnoValue << " writing=" << c.writing;
    EXPECT_EQ(error.userInfo().get(foundation::kFilePathErrorKey).stringValue(), "/some/where/name.txt");
    EXPECT_NE(error.localizedDescription().find("name.txt"), std::string::npos);
    ASSERT_TRUE(error.underlyingError());
    EXPECT_EQ(error.underlyingError()->code(), c.errnoValue);
  }
}

// A new file gets 0666 less the umask, as an ordinary creation would. A replaced file keeps its
// mode. An explicit mode is applied exactly. The final listing holds only the two targets, so no
// temporary file is left behind.
TEST_F(FileManagerTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  Error error;
  ASSERT_TRUE(fm().writeText("first", at("f.txt"), &error)) << error.description();
  EXPECT_EQ(modeOf(at("f.txt")), 0666u & ~currentUmask());
  ASSERT_EQ(::chmod(at("f.txt").c_str(), 0640), 0);
  ASSERT_TRUE(fm().writeData(Data{'s', 'e', 'c', 'o', 'n', 'd'}, at("f.txt"), &error));
  EXPECT_EQ(test::readFile(at("f.txt")), "second");
  EXPECT_EQ(modeOf(at("f.txt")), 0640u);  // the replaced file's permissions are kept
  ASSERT_TRUE(fm().writeText("secret", at("key"), &error, 0600));
  EXPECT_EQ(modeOf(at("key")), 0600u);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"f.txt", "key"}));
}

// Writing to a link's name writes the file it leads to. The link stays a link instead of being
// replaced by a regular file.
TEST_F(FileManagerTest, AtomicWriteThroughASymbolicLinkKeepsTheLink) {
  ASSERT_TRUE(test::writeFile(at("real"), "old"));
  ASSERT_EQ(::symlink("real", at("link").c_str()), 0);
  ASSERT_TRUE(fm().writeText("new", at("link")));
  EXPECT_EQ(test::readFile(at("real")), "new");
  EXPECT_EQ(fm().attributesOfItemAtPath(at("link"))->type, FileType::SymbolicLink);
}

TEST_F(FileManagerTest, FailedWriteKeepsTheOldFile) {
  Error error;
  EXPECT_FALSE(fm().writeText("x", at("missing/f"), &error));
  EXPECT_EQ(error.code(), foundation::kFileNoSuchFileError);

  ASSERT_TRUE(fm().createDirectoryAtPath(at("folder"), false));
  EXPECT_FALSE(fm().writeText("x", at("folder"), &error));  // never replaces a folder
  EXPECT_TRUE(fm().fileExistsAtPath(at("folder")));

  // The folder is opened to everyone so the child, no longer root, can create entries in it.
  openToEveryone();
  // The folder is made read-only after the first write, so the second write cannot add any entry
  // to it. The write must fail with the no-permission code and leave the first content intact. The
  // mode is then restored so the temporary folder can be removed.
  EXPECT_EQ(runUnprivileged([&] {
              Error error;
              std::string problems = check(fm().createDirectoryAtPath(at("locked"), false), "mkdir");
              problems += check(fm().writeText("old", at("locked/f")), "first write");
              problems += check(::chmod(at("locked").c_str(), 0555) == 0, "chmod");
              problems += check(!fm().writeText("new", at("locked/f"), &error), "write succeeded");
              problems += check(error.code() == foundation::kFileWriteNoPermissionError, "code");
              problems += check(test::readFile(at("locked/f")) == "old", "old content lost");
              ::chmod(at("locked").c_str(), 0755);
              return problems;
            }),
            "");
}

// A 250-byte name is close to the usual 255-byte limit for one name. The write must still succeed,
// whatever names it uses along the way.
TEST_F(FileManagerTest, WritesTargetsWithNamesNearTheLimit) {
  const std::string longName(250, 'n');
  ASSERT_TRUE(fm().writeText("x", at(longName)));
  EXPECT_EQ(test::readFile(at(longName)), "x");
}

// tree/link leads to keep. Removing tree deletes the link but nothing it leads to, as the file
// left in keep shows. A second removal of tree fails with the no-such-file code.
TEST_F(FileManagerTest, RemovesFilesAndTreesButNotThroughLinks) {
  ASSERT_TRUE(fm().createDirectoryAtPath(at("keep/inner"), true));
  ASSERT_TRUE(test::writeFile(at("keep/inner/f"), "x"));
  ASSERT_TRUE(fm().createDirectoryAtPath(at("tree/a/b"), true));
  ASSERT_TRUE(test::writeFile(at("tree/a/b/f"), "x"));
  ASSERT_EQ(::symlink(at("keep").c_str(), at("tree/link").c_str()), 0);

  EXPECT_TRUE(fm().removeItemAtPath(at("tree")));
  EXPECT_FALSE(fm().fileExistsAtPath(at("tree")));
  EXPECT_TRUE(fm().fileExistsAtPath(at("keep/inner/f")));

  Error error;
  EXPECT_FALSE(fm().removeItemAtPath(at("tree"), &error));
  EXPECT_EQ(error.code(), foundation::kFileNoSuchFileError);
}

// A move onto an existing name is refused with the file-exists code, and both files keep their
// content. A move from a missing source gives no-such-file.
TEST_F(FileManagerTest, MoveNeverReplacesTheDestination) {
  ASSERT_TRUE(test::writeFile(at("a"), "A"));
  ASSERT_TRUE(test::writeFile(at("b"), "B"));
  Error error;
  EXPECT_FALSE(fm().moveItemAtPath(at("a"), at("b"), &error));
  EXPECT_EQ(error.code(), foundation::kFileWriteFileExistsError);
  EXPECT_EQ(test::readFile(at("a")), "A");
  EXPECT_EQ(test::readFile(at("b")), "B");

  EXPECT_TRUE(fm().moveItemAtPath(at("a"), at("c"), &error));
  EXPECT_FALSE(fm().fileExistsAtPath(at("a")));
  EXPECT_EQ(test::readFile(at("c")), "A");

  EXPECT_FALSE(fm().moveItemAtPath(at("a"), at("d"), &error));
  EXPECT_EQ(error.code(), foundation::kFileNoSuchFileError);
}

// The test runs only when /dev/shm is writable and on a different device from the temporary
// folder. A rename cannot cross devices, so a successful move here shows the tree was copied and
// the source removed.
TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesThenRemoves) {
  struct stat here, shm;
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  ASSERT_TRUE(fm().createDirectoryAtPath(at("src/sub"), true));
  ASSERT_TRUE(test::writeFile(at("src/sub/f"), "data"));
  // The process id keeps the name distinct between concurrent runs. The destination lies outside
  // the temporary folder, so it is removed at the end.
  const std::string destination = "/dev/shm/qm-fm-move-" + std::to_string(::getpid());
  Error error;
  ASSERT_TRUE(fm().moveItemAtPath(at("src"), destination, &error)) << error.description();
  EXPECT_EQ(test::readFile(destination + "/sub/f"), "data");
  EXPECT_FALSE(fm().fileExistsAtPath(at("src")));
  fm().removeItemAtPath(destination);
}

// The copy keeps a file's mode, and a link is copied as a link with its relative target, which
// still leads to sub/f inside the copy. Copying onto an existing destination, from a missing
// source, or into the source's own tree fails with the codes shown. The last case leaves nothing
// new inside the source.
TEST_F(FileManagerTest, CopiesFilesAndTrees) {
  ASSERT_TRUE(fm().createDirectoryAtPath(at("src/sub"), true));
  ASSERT_TRUE(test::writeFile(at("src/sub/f"), "data"));
  ASSERT_EQ(::chmod(at("src/sub/f").c_str(), 0751), 0);
  ASSERT_EQ(::symlink("sub/f", at("src/link").c_str()), 0);

  Error error;
  ASSERT_TRUE(fm().copyItemAtPath(at("src"), at("dst"), &error)) << error.description();
  EXPECT_EQ(test::readFile(at("dst/sub/f")), "data");
  EXPECT_EQ(modeOf(at("dst/sub/f")), 0751u);
  EXPECT_EQ(fm().attributesOfItemAtPath(at("dst/link"))->type, FileType::SymbolicLink);
  EXPECT_EQ(test::readFile(at("dst/link")), "data");

  EXPECT_FALSE(fm().copyItemAtPath(at("src"), at("dst"), &error));
  EXPECT_EQ(error.code(), foundation::kFileWriteFileExistsError);
  EXPECT_FALSE(fm().copyItemAtPath(at("nothing"), at("dst2"), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadNoSuchFileError);
  EXPECT_FALSE(fm().copyItemAtPath(at("src"), at("src/sub/inner"), &error));  // into itself
  EXPECT_EQ(error.code(), foundation::kFileWriteUnknownError);
  EXPECT_EQ(names(at("src/sub")), std::vector<std::string>{"f"});
}

// In the child, z is made unreadable so the copy fails partway. The folder then lists only src, so
// nothing of dst is left. The code is a read code because the failure lies on the source side.
TEST_F(FileManagerTest, FailedCopyLeavesNoPartialDestination) {
  openToEveryone();
  EXPECT_EQ(runUnprivileged([&] {
              Error error;
              std::string problems = check(fm().createDirectoryAtPath(at("src"), false), "mkdir");
              problems += check(test::writeFile(at("src/a"), "a") && test::writeFile(at("src/z"), "z"), "files");
              problems += check(::chmod(at("src/z").c_str(), 0) == 0, "chmod");
              problems += check(!fm().copyItemAtPath(at("src"), at("dst"), &error), "copy succeeded");
              problems += check(error.code() == foundation::kFileReadNoPermissionError, "code");
              problems += check(names(dir.path()) == std::vector<std::string>{"src"}, "partial copy left");
              return problems;
            }),
            "");
}

// Mode 0604 gives others read without write, a mode the umask alone would not produce. The
// modification date must lie within 300 seconds of now, in either direction.
TEST_F(FileManagerTest, Attributes) {
  ASSERT_TRUE(test::writeFile(at("f"), "12345"));
  ASSERT_EQ(::chmod(at("f").c_str(), 0604), 0);
  auto attributes = fm().attributesOfItemAtPath(at("f"));
  ASSERT_TRUE(attributes);
  EXPECT_EQ(attributes->size, 5u);
  EXPECT_EQ(attributes->type, FileType::Regular);
  EXPECT_EQ(attributes->posixPermissions, 0604u);
  EXPECT_LT(std::abs(attributes->modificationDate.timeIntervalSinceNow()), 300.0);
  // The dictionary form uses the NS-prefixed keys and file type names.
  const auto dictionary = attributes->dictionary();
  EXPECT_EQ(dictionary.get("NSFileSize").intValue(), 5);
  EXPECT_EQ(dictionary.get("NSFileType").stringValue(), "NSFileTypeRegular");
  EXPECT_EQ(dictionary.get("NSFilePosixPermissions").intValue(), 0604);

  EXPECT_EQ(fm().attributesOfItemAtPath(dir.path())->type, FileType::Directory);
  Error error;
  EXPECT_FALSE(fm().attributesOfItemAtPath(at("missing"), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadNoSuchFileError);

  // A link is described itself unless asked to follow it; a dangling one cannot be followed.
  ASSERT_EQ(::symlink(at("f").c_str(), at("link").c_str()), 0);
  EXPECT_EQ(fm().attributesOfItemAtPath(at("link"))->type, FileType::SymbolicLink);
  // The third argument follows the link, so the file's own type and size are reported. A dangling
  // link has nothing to follow, so no value comes back.
  const auto followed = fm().attributesOfItemAtPath(at("link"), nullptr, true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, FileType::Regular);
  EXPECT_EQ(followed->size, 5u);
  ASSERT_EQ(::symlink(at("missing").c_str(), at("dangling").c_str()), 0);
  EXPECT_FALSE(fm().attributesOfItemAtPath(at("dangling"), nullptr, true));
}

// Listing gives only the top level, hidden names included, sorted. Enumeration gives paths
// relative to the root, with each folder followed by its contents in sorted order. The option
// flags drop hidden names or stop the walk from entering subfolders.
TEST_F(FileManagerTest, ListsAndEnumerates) {
  ASSERT_TRUE(fm().createDirectoryAtPath(at("b/deep"), true));
  for (const char* name : {"c", ".hidden", "b/x", "b/deep/y", "b/.h2"}) ASSERT_TRUE(test::writeFile(at(name), ""));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{".hidden", "b", "c"}));

  struct Case { unsigned options; std::vector<std::string> expected; };
  const Case cases[] = {
      {0, {".hidden", "b", "b/.h2", "b/deep", "b/deep/y", "b/x", "c"}},
      {foundation::DirectoryEnumerationSkipsHiddenFiles, {"b", "b/deep", "b/deep/y", "b/x", "c"}},
      {foundation::DirectoryEnumerationSkipsSubdirectoryDescendants, {".hidden", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fm().enumerate(dir.path(), c.options), c.expected) << c.options;

  std::vector<std::string> folders;
  // The callback returns false on reaching b/deep. The result keeps b/deep but nothing after it,
  // not even its child y. folders shows isDirectory was true for both folders met.
  auto stopped = fm().enumerate(dir.path(), 0, [&](const std::string& path, bool isDirectory) {
    if (isDirectory) folders.push_back(path);
    return path != "b/deep";
  });
  EXPECT_EQ(stopped, (std::vector<std::string>{".hidden", "b", "b/.h2", "b/deep"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"b", "b/deep"}));

  // A missing folder gives the no-such-file read code. A regular file in place of a folder gives
  // the unknown read code.
  Error error;
  EXPECT_FALSE(fm().contentsOfDirectoryAtPath(at("missing"), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadNoSuchFileError);
  EXPECT_FALSE(fm().contentsOfDirectoryAtPath(at("c"), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadUnknownError);
}

// An embedded zero byte must survive, so the read goes by length, not by terminator.
TEST_F(FileManagerTest, ReadsWholeFiles) {
  ASSERT_TRUE(test::writeFile(at("bin"), std::string("a\0b", 3)));
  EXPECT_EQ(fm().contentsAtPath(at("bin")), (Data{'a', 0, 'b'}));
  // A large file, and one whose reported size is 0 although it has content.
  const std::string big(200000, 'x');
  // A two-byte UTF-8 character follows 200000 ASCII bytes. The text read must decode it, and the
  // byte read must return both bytes as they are.
  ASSERT_TRUE(test::writeFile(at("big"), big + "\xC3\xA9"));
  EXPECT_EQ(fm().readText(at("big")), big + "\u00e9");
  EXPECT_EQ(fm().contentsAtPath(at("big"))->size(), big.size() + 2);
  // A read that trusted the reported size would return an empty text here. The leading Name: field
  // and the final newline show the whole content came through.
  auto status = fm().readText("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
  EXPECT_EQ(status->back(), '\n');
  Error error;
  EXPECT_FALSE(fm().contentsAtPath(at("missing"), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadNoSuchFileError);
  EXPECT_FALSE(fm().contentsAtPath(dir.path(), &error));
  EXPECT_EQ(error.code(), foundation::kFileReadUnknownError);
  openToEveryone();
  // Root could still read a file of mode 0, so the denial is checked in the unprivileged child.
  EXPECT_EQ(runUnprivileged([&] {
              Error denied;
              std::string problems = check(test::writeFile(at("private"), "p"), "write");
              problems += check(::chmod(at("private").c_str(), 0) == 0, "chmod");
              problems += check(!fm().contentsAtPath(at("private"), &denied), "read succeeded");
              problems += check(denied.code() == foundation::kFileReadNoPermissionError, "code");
              // Reading a regular file only says the same.
              Error deniedToo;
              problems += check(!fm().readRegularFileText(at("private"), &deniedToo), "regular read succeeded");
              return problems + check(deniedToo.code() == foundation::kFileReadNoPermissionError, "regular code");
            }),
            "");
}

TEST_F(FileManagerTest, ReadsTextOfUnknownEncoding) {
  struct Case { const char* name; std::string bytes; std::optional<std::string> text; StringEncoding encoding;
                std::string reason = {}; };
  // A byte order mark decides the encoding, and a body that does not fit the mark is refused
  // rather than read another way. Without a mark, valid UTF-8 wins. Any other bytes are read as
  // Latin-1, which cannot fail; an overlong or cut-off sequence falls to that case. In the
  // little-endian row, the last four bytes are a surrogate pair that becomes the single code point
  // U+1F600.
  const Case cases[] = {
      {"utf-8 bom", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\u00e9", StringEncoding::UTF8},
      {"utf-16le bom", std::string("\xFF\xFE" "h\0\xE9\0\x3D\xD8\x00\xDE", 10), "h\u00e9\U0001F600",
       StringEncoding::UTF16LittleEndian},
      {"utf-16be bom", std::string("\xFE\xFF\0h\0\xE9", 6), "h\u00e9", StringEncoding::UTF16BigEndian},
      {"plain utf-8", "127.0.0.1 h\xC3\xA9te", "127.0.0.1 h\u00e9te", StringEncoding::UTF8},
      {"empty", "", "", StringEncoding::UTF8},
      {"latin-1", "caf\xE9 \xFF", "caf\u00e9 \u00ff", StringEncoding::ISOLatin1},
      {"overlong utf-8 is latin-1", "\xC0\xAF", "\u00c0\u00af", StringEncoding::ISOLatin1},
      {"odd utf-16", std::string("\xFF\xFE" "a\0b", 5), std::nullopt, StringEncoding::UTF8,
       "Its UTF-16 text has an odd number of bytes."},
      {"lone surrogate", std::string("\xFF\xFE\x00\xD8" "a\0", 6), std::nullopt, StringEncoding::UTF8,
       "Its UTF-16 text has an unpaired surrogate."},
      {"bad utf-8 after bom", "\xEF\xBB\xBF\xFF", std::nullopt, StringEncoding::UTF8,
       "It begins with a UTF-8 mark but is not UTF-8."},
      // Long ASCII runs are skipped a word at a time: what follows them is still checked.
      {"utf-8 after a long ascii run", "0123456789abcde\xC3\xA9" "0123456789\xE2\x80\x83x",
       "0123456789abcde\u00e90123456789\u2003x", StringEncoding::UTF8},
      {"sequence cut at the end of a long run", "0123456789abcdef\xE2\x80", "0123456789abcdef\u00e2\u0080",
       StringEncoding::ISOLatin1},
      {"bad byte after a long ascii run", "0123456789abcdefgh\xFFz", "0123456789abcdefgh\u00ffz",
       StringEncoding::ISOLatin1},
  };
  // Every row writes the same file anew. It then checks either the text and the encoding reported,
  // or, on refusal, the inapplicable-encoding code and the failure reason.
  for (const Case& c : cases) {
    ASSERT_TRUE(test::writeFile(at("t"), c.bytes));
    Error error;
    StringEncoding encoding = StringEncoding::UTF8;
    auto text = fm().readText(at("t"), &error, &encoding);
    EXPECT_EQ(text, c.text) << c.name;
    if (c.text) {
      EXPECT_EQ(encoding, c.encoding) << c.name;
    } else {
      EXPECT_EQ(error.code(), foundation::kFileReadInapplicableStringEncodingError) << c.name;
      EXPECT_EQ(error.localizedFailureReason(), c.reason) << c.name;
    }
  }
}

// Only a regular file is read; anything else is refused before a read could wait. The text read
// takes no link; the bytes read follow one to the file it leads to, which must be regular too.
TEST_F(FileManagerTest, ReadingARegularFileOnlyRefusesEverythingElseWithoutWaiting) {
  // A fifo, a folder, and links to the plain file and to the fifo. The byte read follows the link
  // to the plain file and returns its bytes, as checked just below.
  ASSERT_TRUE(test::writeFile(at("plain"), "127.0.0.1 a\n"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(at("plain").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("pipe").c_str(), at("link-to-pipe").c_str()), 0);
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  EXPECT_EQ(fm().readRegularFileText(at("plain")), "127.0.0.1 a\n");
  const foundation::Data plain{'1', '2', '7', '.', '0', '.', '0', '.', '1', ' ', 'a', '\n'};
  EXPECT_EQ(fm().contentsOfRegularFileAtPath(at("plain")), plain);
  EXPECT_EQ(fm().contentsOfRegularFileAtPath(at("link")), plain);
  // What each read says of what it refuses; nullptr where it reads.
  struct Case { const char* name; const char* text; const char* bytes; };
  // nullptr marks the byte read of the link to the plain file, which succeeds and was checked
  // above.
  for (const Case& c : {Case{"pipe", "It is a named pipe, not a regular file.", "It is a named pipe, not a regular file."},
                        Case{"link", "It is a symbolic link, not a regular file.", nullptr},
                        Case{"link-to-pipe", "It is a symbolic link, not a regular file.",
                             "It is a named pipe, not a regular file."},
                        Case{"folder", "It is a folder, not a regular file.", "It is a folder, not a regular file."}}) {
    for (const bool bytes : {false, true}) {
      const char* reason = bytes ? c.bytes : c.text;
      if (!reason) continue;
      SCOPED_TRACE(std::string(c.name) + (bytes ? " as bytes" : " as text"));
      // A pipe without a writer would hold an ordinary open() for ever: the read runs aside, and a
      // writer comes to free it should it wait.
      auto read = std::async(std::launch::async, [&] {
        Error error;
        const bool refused = bytes ? !fm().contentsOfRegularFileAtPath(at(c.name), &error)
                                   : !fm().readRegularFileText(at(c.name), &error);
        return std::make_pair(refused, error);
      });
      // After 30 seconds the test records a failure and opens the fifo for writing without
      // blocking. That open succeeds only if a reader waits, and it frees that reader, so get()
      // returns instead of hanging the suite.
      if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waited";
        const int writer = ::open(at(c.name).c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      // Every refusal carries the unknown read code, and the failure reason names the kind of item
      // met.
      const auto [refused, error] = read.get();
      EXPECT_TRUE(refused);
      EXPECT_EQ(error.code(), foundation::kFileReadUnknownError);
      EXPECT_EQ(error.localizedFailureReason(), reason);
    }
  }
  // A missing path gives the no-such-file code for both reads, not the unknown code.
  Error missing;
  EXPECT_FALSE(fm().readRegularFileText(at("missing"), &missing));
  EXPECT_EQ(missing.code(), foundation::kFileReadNoSuchFileError);
  Error missingBytes;
  EXPECT_FALSE(fm().contentsOfRegularFileAtPath(at("missing"), &missingBytes));
  EXPECT_EQ(missingBytes.code(), foundation::kFileReadNoSuchFileError);
}

// Each XDG variable and TMPDIR wins when it holds an absolute path, with a trailing slash dropped.
// When unset, the lookup falls back under HOME, and the temporary folder falls back to /tmp. The
// nested scope's values take effect and are undone at its end, showing the environment is read at
// each call.
TEST(FileManagerSearchPathTest, FollowsTheEnvironmentAtCallTime) {
  ScopedEnv home("HOME", "/home/tester");
  {
    ScopedEnv data("XDG_DATA_HOME", "/x/data/");
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    ScopedEnv docs("XDG_DOCUMENTS_DIR", "/x/docs");
    ScopedEnv tmp("TMPDIR", "/x/tmp");
    EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::ApplicationSupport), "/x/data");
    EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::Caches), "/x/cache");
    EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::Documents), "/x/docs");
    EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::Temporary), "/x/tmp");
  }
  // A relative XDG_DATA_HOME is passed over as if it were unset.
  ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv docs("XDG_DOCUMENTS_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::ApplicationSupport), "/home/tester/.local/share");
  EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::Caches), "/home/tester/.cache");
  EXPECT_EQ(fm().searchPathDirectory(SearchPathDirectory::Documents), "/home/tester/Documents");
  EXPECT_EQ(fm().temporaryDirectory(), "/tmp");
}

// A path resolved name by name as an open resolves it: links followed (a relative target from the
// link's own folder, ".." from where a link led), the folders of the links met named, and each way
// of failing told by the system's error, at the entry where it failed.
TEST(FileManagerPathResolution, APathIsResolvedAsTheSystemOpensIt) {
  test::TempDir dir;
  // TempDir's own path may pass through links (/tmp is one on some systems): compare with what
  // the system makes of it.
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string root = real;
  std::free(real);
  // to-file climbs from b to a/file; chained leads to to-file; to-a is absolute. dangling and loop
  // cannot be followed. file-as-folder ends in a slash, which asks for a folder.
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/b").c_str(), 0755), 0);
  ASSERT_TRUE(test::writeFile(root + "/a/file", "x"));
  ASSERT_EQ(::symlink("../a/file", (root + "/b/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("to-file", (root + "/b/chained").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/b/to-a").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (root + "/b/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/b/loop").c_str()), 0);
  ASSERT_EQ(::symlink("../a/file/", (root + "/b/file-as-folder").c_str()), 0);
  struct Case {
    std::string path;
    int error;
    std::string reached;  // what was found, or the entry that failed
    // In the rows here it is true only where the failing entry came from a link's target rather
    // than from the given path.
    bool namedByLink;
    // The folder of each link followed, once per link, in the order the links were met.
    std::vector<std::string> linkFolders;
  };
  const std::string a = root + "/a", b = root + "/b";
  // For to-a/../b/to-file, to-a leads to a, and '..' is taken from there to the root, so the walk
  // enters b and follows to-file: two links, both in b. a/file/ fails at a/file/. because the
  // trailing slash asks to enter a file. The loop fails after kMostLinks + 1 links, all met in b.
  const Case cases[] = {
      {a + "/file", 0, a + "/file", false, {}},
      {b + "/chained", 0, a + "/file", false, {b, b}},
      {b + "/to-a/../b/to-file", 0, a + "/file", false, {b, b}},
      {b + "/to-a/./file", 0, a + "/file", false, {b}},
      {b + "/dangling", ENOENT, b + "/gone", true, {b}},
      {b + "/missing", ENOENT, b + "/missing", false, {}},
      {b + "/loop", ELOOP, b + "/loop", true, std::vector<std::string>(FileManager::kMostLinks + 1, b)},
      {a + "/file/", ENOTDIR, a + "/file/.", false, {}},
      {b + "/file-as-folder", ENOTDIR, a + "/file/.", true, {b}},
      {a + "/file/next", ENOTDIR, a + "/file/next", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto resolved = fm().resolvePath(c.path);
    EXPECT_EQ(resolved.error, c.error);
    EXPECT_EQ(resolved.path, c.reached);
    EXPECT_EQ(resolved.namedByLink, c.namedByLink);
    EXPECT_EQ(resolved.linkFolders, c.linkFolders);
    // On success, folder is the folder holding the item reached, and status describes that item.
    if (c.error == 0) {
      EXPECT_EQ(resolved.folder, a);
      EXPECT_TRUE(S_ISREG(resolved.status.st_mode));
    }
  }
  // A relative path starts from the current folder.
  const std::string before = std::filesystem::current_path();
  // The current folder is restored before any check, so a failing expectation cannot leave the
  // process in b.
  std::filesystem::current_path(b);
  const auto relative = fm().resolvePath("to-file");
  std::filesystem::current_path(before);
  EXPECT_EQ(relative.error, 0);
  EXPECT_EQ(relative.path, a + "/file");
}

// Which folder keeps the user from a path: the first on the way that may not be entered, links
// followed as an open follows them. Run as a user whom a folder's mode holds back, which root is not.
TEST(FileManagerClosedFolder, TheFirstFolderOnTheWayThatMayNotBeEnteredIsNamed) {
  // Expects status 0 from test::runTestsUnprivileged for the pattern of the test below. That test
  // carries the DISABLED_ prefix, so the ordinary pass skips it.
  EXPECT_EQ(test::runTestsUnprivileged("FileManagerUnprivileged.*"), 0);
}

TEST(FileManagerUnprivileged, DISABLED_TheFirstFolderOnTheWayThatMayNotBeEnteredIsNamed) {
  // The test stops at once under root, which may enter any folder, so no case would find a closed
  // one.
  ASSERT_NE(::geteuid(), 0u);
  test::TempDir dir;
  const std::string closed = dir.file("closed");
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
  ASSERT_TRUE(test::writeFile(dir.file("open/file"), "x"));
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("closed/inner").c_str(), 0755), 0);
  ASSERT_TRUE(test::writeFile(dir.file("closed/inner/file"), "x"));
  ASSERT_EQ(::symlink("../closed/inner", dir.file("open/relative").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("closed/inner/file").c_str(), dir.file("open/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("relative/file", dir.file("open/chained").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.file("open/loop").c_str()), 0);
  // Listed, not entered.
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::optional<std::string> closedFolder;
  };
  // open/relative and open/absolute lead into closed/inner by a relative and an absolute link.
  // open/chained reaches the same file through two links. In each case closed must be named, even
  // though it is met only after following links.
  const Case cases[] = {
      {dir.file("open/file"), std::nullopt},
      {dir.file("closed/inner/file"), closed},
      {dir.file("open/../closed/inner/file"), closed},
      {dir.file("open/relative/file"), closed},
      {dir.file("open/absolute"), closed},
      {dir.file("open/chained"), closed},
      // The item itself is not on the way to it.
      {closed, std::nullopt},
      // A way that cannot be followed blames no folder.
      {dir.file("open/missing/file"), std::nullopt},
      {dir.file("open/loop/file"), std::nullopt},
      {dir.file("open/file/file"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fm().closedFolderOnTheWayTo(c.path), c.closedFolder) << c.path;
  }
  // Once closed may be entered again, the same chained path names no folder, so the answer follows
  // the current mode of each folder on the way.
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  EXPECT_EQ(fm().closedFolderOnTheWayTo(dir.file("open/chained")), std::nullopt);
}

}  // namespace
