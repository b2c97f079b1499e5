#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/Compiler.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/String.h"
#include "platform/security/Crypto.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamedPipe.h"
#include "tests/hostfiles/HostfilesFixture.h"

namespace {

using foundation::ShellRunner;
using hftest::HostfilesTest;

const std::string kEmptyBlock = "\n# QUILLMERE START\n# QUILLMERE STOP\n";

std::string block(const std::string& body) { return "\n# QUILLMERE START\n" + body + "# QUILLMERE STOP\n"; }

struct Row {
  const char* name;
  std::string hosts;
  // Hostfiles in store order: contents (nullopt for absent), enabled, preview row.
  struct File {
    std::optional<std::string> contents;
    bool enabled = true;
    bool preview = false;
  };
  std::vector<File> files;
  std::string expected;
};

class CompilerTest : public HostfilesTest {
 protected:
  void insert(const std::vector<Row::File>& files) {
    for (const auto& file : files) {
      auto record = file.preview ? HostGroup::insertPreviewRow(context()) : HostGroup::insertLocalHostfile(context());
      record->setIsEnabled(file.enabled);
      record->setContents(file.contents);
      save();  // one save per record keeps the store's order the insertion order
    }
  }
  std::string compiled() {
    foundation::Error error;
    auto text = Compiler::compile(&error);
    EXPECT_TRUE(text) << error.description();
    return text.value_or("<failed>");
  }
};

TEST_F(CompilerTest, CompilesTheTableOfHostsFilesAndHostfileSets) {
  const std::string user = "127.0.0.1 localhost\n::1 localhost\n";
  const std::vector<Row> rows = {
      {"no markers", "127.0.0.1 localhost\n\n::1 localhost", {{"10.0.0.1 a"}},
       user + block("10.0.0.1 a\n")},
      {"one block replaced in place", "# top\n# QUILLMERE START\nold\n# QUILLMERE STOP\n# bottom\n", {{"10.0.0.1 a"}},
       "# top\n" + block("10.0.0.1 a\n") + "# bottom\n"},
      {"two blocks: the first is replaced, the second left out",
       "a\n# QUILLMERE START\n1\n# QUILLMERE STOP\nb\n# QUILLMERE START\n2\n# QUILLMERE STOP\n", {{"new"}},
       "a\n" + block("new\n") + "b\n"},
      {"empty file", "", {{"x"}}, block("x\n")},
      {"only line feeds", "\n\n\n", {}, kEmptyBlock},
      {"no enabled hostfiles", user, {{"off", false}}, user + kEmptyBlock},
      {"disabled, preview and absent rows left out", user,
       {{"one"}, {"off", false}, {"preview text", true, true}, {std::nullopt}, {""}, {"two\nthree"}},
       user + block("one\n\ntwo\nthree\n")},
      {"markers with trailing blanks and returns", "# QUILLMERE START \t\nx\n# QUILLMERE STOP\r\r\ny\n", {},
       kEmptyBlock + "y\n"},
      {"a stop marker before any start marker is the user's line", "# QUILLMERE STOP\nx\n", {},
       "# QUILLMERE STOP\nx\n" + kEmptyBlock},
      {"marker lines inside a hostfile are left out, however they end", user,
       {{"a\n# QUILLMERE STOP\nb\n# QUILLMERE START"}, {"c\r# QUILLMERE STOP \r\nd\r\n# QUILLMERE START\re"}},
       user + block("a\nb\nc\rd\r\ne\n")},
      {"a carriage return pair does not split", "a\r\nb\n", {}, "a\r\nb\n" + kEmptyBlock},
      {"a hostfile ending in a carriage return cannot hide the stop marker", user, {{"x\r"}},
       user + block("x\r\n\n")},
  };
  setUpStack();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DSManagedObject::DS_truncateAll(HostGroup::kEntityName);
    save();
    insert(row.files);
    ASSERT_TRUE(test::writeFile(hostsPath(), row.hosts));
    const std::string first = compiled();
    EXPECT_EQ(first, row.expected);
    // Applying again with the same hostfiles changes nothing, marker lines in hostfiles included.
    ASSERT_TRUE(test::writeFile(hostsPath(), first));
    EXPECT_EQ(compiled(), first);
  }
}

// The block merged into its own output gives that output again, whatever line ends the hosts file
// has: neither a lone carriage return left at the end of a line nor a marker line inside a
// hostfile, in whichever line end the block is written, may change what the next merge sees.
TEST(CompilerMergeTest, MergingTheOutputAgainChangesNothing) {
  const std::vector<std::string> blocks = {
      Compiler::compileBlock({"10.0.0.1 a"}), Compiler::compileBlock({}),
      Compiler::compileBlock({"x\r", "y\r\n", std::nullopt, "", "z\n\r"}),
      Compiler::compileBlock({"p\r# QUILLMERE STOP\rq", "# QUILLMERE START\r\n\r\n", "r\r"})};
  const std::vector<std::string> files = {
      "\r",
      "a\nb\r",
      "a\r\n",
      "a",
      "\r\r\n\r\n\n\r",
      "# QUILLMERE START\nold\n# QUILLMERE STOP\nb\r",
      "a\r\n# QUILLMERE START\nold\n# QUILLMERE STOP\n",
      "a\rb\r# QUILLMERE START\rold\r# QUILLMERE STOP\rc",
      "\xEF\xBB\xBF# QUILLMERE START\r\n# QUILLMERE STOP\r\n",
      "a\r\nb\nc\r",
      std::string("\xFF\xFE" "a\0\r\0b\0\r\0", 10),
      std::string("\xFE\xFF\0a\0\n\0\r", 8),
      "\n\n\xEF\xBB\xBF\na",  // no mark, but a line that begins like one after blank lines
      "\r\n\xFF\xFEx\r\n",
  };
  for (const auto& file : files) {
    SCOPED_TRACE(::testing::PrintToString(file));
    for (const auto& block : blocks) {
      const auto once = Compiler::mergeBlock(file, block);
      ASSERT_TRUE(once);
      EXPECT_EQ(Compiler::mergeBlock(*once, block), once);
    }
  }
}

// A start marker with no stop marker after it: what follows could be the user's or ours, so
// nothing is merged, and the marker's line is told (counted as the file's lines end).
TEST(CompilerMergeTest, AStartMarkerWithoutAStopMarkerMergesNothing) {
  const std::string block = Compiler::compileBlock({"10.0.0.1 a"});
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"127.0.0.1 a\n# QUILLMERE START\n10.0.0.9 user-after\n", 2},
      {"# QUILLMERE START\nx\n# QUILLMERE STOP\n\nu\n# QUILLMERE START\nkept\n", 6},
      {"a\r\n\r\n# QUILLMERE START\r\nb\r\n# QUILLMERE SOTP\r\n", 3},
      {"a\r# QUILLMERE START\rb", 2},
      {"# QUILLMERE START", 1},
  };
  for (const auto& [file, line] : cases) {
    SCOPED_TRACE(file);
    std::size_t told = 0;
    EXPECT_EQ(Compiler::mergeBlock(file, block, &told), std::nullopt);
    EXPECT_EQ(told, line);
  }
  EXPECT_EQ(Compiler::unterminatedBlockDescription(12),
            "the hosts file has a Quillmere start marker at line 12 with no end marker after it; remove or complete "
            "it, then apply again");
}

TEST_F(CompilerTest, CompilesARealisticHostsFileFixture) {
  setUpStack();
  insert({{"0.0.0.0 ads.example\n0.0.0.0 tracker.example"}, {"192.168.1.10 nas.lan"}});
  ASSERT_TRUE(test::writeFile(hostsPath(), test::readFile(std::string(QM_TEST_FIXTURES) + "/debian.hosts")));
  EXPECT_EQ(compiled(), test::readFile(std::string(QM_TEST_FIXTURES) + "/debian.compiled"));
}

TEST_F(CompilerTest, CompileFailsWhenTheHostsFileOrTheStoreCannotBeRead) {
  foundation::Error error;
  ASSERT_TRUE(test::writeFile(hostsPath(), "x\n"));
  EXPECT_FALSE(Compiler::compile(&error));  // no stack yet
  EXPECT_EQ(error.code(), Compiler::kStoreUnavailable);

  setUpStack();
  foundation::SystemPaths::setHostsFilePathForTesting(dir.file("missing"));
  EXPECT_FALSE(Compiler::compile(&error));
  EXPECT_EQ(error.domain(), Compiler::kErrorDomain);
  EXPECT_EQ(error.code(), Compiler::kHostsFileUnreadable);
}

// The compile in the background lists the hostfiles off the main thread, then looks each up in the
// default context a slice at a time: its text is compile()'s, in compile()'s order, over the
// unsaved changes of the default context and of the root context beneath it, and over hostfiles
// the default context has not read yet. Given up after a slice, it is never completed.
class BackgroundCompileTest : public CompilerTest {
 protected:
  // More hostfiles than one turn's slice, and more stored after them than the first.
  static constexpr int kStored = static_cast<int>(Compiler::kRecordsReadPerTurn) + 200;

  static std::string line(const std::string& name) { return "10.9.0.1 " + name + ".example"; }
  // The hostfile whose text is `line(name)`, as the default context holds it.
  std::shared_ptr<HostGroup> find(const std::string& name) {
    return std::dynamic_pointer_cast<HostGroup>(
        DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "contents", foundation::Value(line(name))));
  }
  // Stored by a save block, as an import stores them: the default context has read none of them.
  static void storeElsewhere(const std::vector<std::string>& names) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (const auto& name : names) HostGroup::insertLocalHostfile(local)->setContents(line(name));
    });
  }
  // kStored hostfiles, "s0" and on, stored elsewhere.
  static void storeTheMany() {
    std::vector<std::string> names;
    for (int i = 0; i < kStored; ++i) names.push_back("s" + std::to_string(i));
    storeElsewhere(names);
  }
  // compileInBackground()'s outcome, once it has come; `stillWanted` as it is asked.
  static std::optional<std::string> compiledInBackground(std::function<bool()> stillWanted = [] { return true; }) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Compiler::compileInBackground(std::move(stillWanted),
                                  [outcome, done](std::optional<std::string> compiled, const foundation::Error& error) {
                                    *outcome = compiled ? *compiled : "<failed: " + error.description() + ">";
                                    *done = true;
                                  });
    EXPECT_TRUE(foundation::pumpMainUntil([done] { return done->load(); }, 30));
    return *outcome;
  }
};

TEST_F(BackgroundCompileTest, GivesWhatCompileGivesOverEveryLevelsChanges) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"stored only", [] {}},
      {"edited, disabled, deleted and inserted in the default context, unsaved",
       [&] {
         find("s10")->setContents(line("s10-edited"));
         find("s1100")->setContents(line("s1100-edited"));
         find("s20")->setIsEnabled(false);
         context()->deleteObject(find("s30"));
         hostfile(line("new-unsaved"));
       }},
      {"the same handed to the root context, not yet in the store",
       [&] {
         find("s11")->setContents(line("s11-edited"));
         context()->deleteObject(find("s31"));
         hostfile(line("new-in-root"));
         DSManagedObjectContext::DS_saveOnlySelfAndWait(context());
       }},
      {"stored by a save block the default context has not read", [&] { storeElsewhere({"elsewhere-1", "elsewhere-2"}); }},
      {"all at once, a preview row among them",
       [&] {
         storeElsewhere({"elsewhere-3"});
         find("s12")->setContents(line("s12-edited"));
         DSManagedObjectContext::DS_saveOnlySelfAndWait(context());
         HostGroup::insertPreviewRow(context());
         find("s1150")->setContents(line("s1150-edited"));
         context()->deleteObject(find("s40"));
         hostfile(line("new-last"));
         hostfile(line("new-disabled"), false);
       }},
  };
  setUpStack();
  ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DSManagedObject::DS_truncateAll(HostGroup::kEntityName);
    save();
    storeTheMany();
    find("s5")->setIsEnabled(false);
    save();
    c.change();
    // In the background first: compile() would read into the default context what it lacks.
    const auto inBackground = compiledInBackground();
    const std::string expected = compiled();
    ASSERT_NE(expected.find(line("s0")), std::string::npos);
    EXPECT_EQ(inBackground, expected);
    save();
  }
}

TEST_F(BackgroundCompileTest, AReadGivenUpIsNeverCompleted) {
  setUpStack();
  ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
  storeTheMany();
  for (const int wantedTurns : {0, 1}) {
    SCOPED_TRACE(wantedTurns);
    auto asked = std::make_shared<int>(0);
    auto completed = std::make_shared<std::atomic<bool>>(false);
    Compiler::compileInBackground([asked, wantedTurns] { return (*asked)++ < wantedTurns; },
                                  [completed](std::optional<std::string>, const foundation::Error&) { *completed = true; });
    ASSERT_TRUE(foundation::pumpMainUntil([asked, wantedTurns] { return *asked > wantedTurns; }, 30));
    // A later compile ends after any completion of the earlier one.
    EXPECT_NE(compiledInBackground(), std::nullopt);
    EXPECT_FALSE(*completed);
    EXPECT_EQ(*asked, wantedTurns + 1);
  }
}

// --- apply through the recording runner -------------------------------------------------------

class ApplyTest : public CompilerTest {
 protected:
  void SetUp() override {
    CompilerTest::SetUp();
    setUpStack();
    ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
    auto record = HostGroup::insertLocalHostfile(context());
    save();
    record->setContents(std::string("10.0.0.1 a"));  // an edit: the set now holds the record
    save();
    ASSERT_TRUE(ChangeTracker::sharedInstance().isDirty());
    notes = 0;
  }

  // Applies, or flushes, as the application does, and waits for the outcome on the main queue.
  static std::optional<foundation::Error> applied() { return outcomeOf(Compiler::apply); }
  static std::optional<foundation::Error> flushed() { return outcomeOf(Compiler::flushDNSCache); }

  static std::optional<foundation::Error> outcomeOf(void (*start)(Compiler::Completion)) {
    std::optional<std::optional<foundation::Error>> outcome;
    start([&](std::optional<foundation::Error> failure) { outcome.emplace(std::move(failure)); });
    if (!foundation::pumpMainUntil([&] { return outcome.has_value(); }, 20)) {
      return foundation::Error("test", 0, {{foundation::kLocalizedDescriptionKey, foundation::Value("no outcome")}});
    }
    return *outcome;
  }
};

TEST_F(ApplyTest, SuccessRunsTheExactCommandLogsTheOutputAndClearsTheSet) {
  runner->next.standardOutput = "done\n";
  EXPECT_FALSE(applied());

  const std::string staging = ApplicationExtras::tmpEtcHostsPath();
  EXPECT_EQ(test::readFile(staging), "127.0.0.1 localhost\n" + block("10.0.0.1 a\n"));
  ASSERT_EQ(runner->calls.size(), 1u);
  // The command replaces only the hosts file the text was made from: it is the script in the
  // source tree as it stands, given the hosts file's path, the digest and the flush command.
  const std::string digest = security::sha256Hex("127.0.0.1 localhost\n");
  EXPECT_EQ(runner->calls[0].first, Compiler::copyCommand(hostsPath(), digest));
  const std::string script = test::readFile(QM_INSTALL_HOSTS_SCRIPT);
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(runner->calls[0].first, "set -- '" + hostsPath() + "' '" + digest + "' 'flush-for-test'\n" + script);
  // The privileged side reads the text from its standard input, the staging file as this process
  // opened it; the command names no file of the user's.
  EXPECT_EQ(runner->standardInputs[0], staging);
  EXPECT_EQ(runner->calls[0].first.find(staging), std::string::npos);
  EXPECT_TRUE(runner->calls[0].second);
  EXPECT_EQ(Compiler::scriptSource("a \"b\" \\c"), "do shell script \"a \\\"b\\\" \\\\c\" with administrator privileges");
  EXPECT_EQ(test::readFile(logPath()), "done");
  EXPECT_EQ(test::readFile(hostsPath()), "127.0.0.1 localhost\n");  // the runner only recorded
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
  EXPECT_EQ(notes, 1);
}

TEST_F(ApplyTest, AFailedOrRefusedRunLogsTheErrorAndKeepsTheSet) {
  struct Case {
    const char* name;
    ShellRunner::Result result;
    long number;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"command failed", {ShellRunner::Result::Outcome::Ran, 1, "", "cp: denied"}, 1, "cp: denied"},
      {"refused", {ShellRunner::Result::Outcome::AuthorizationRefused, 126, "", ""}, -128, "User canceled."},
      {"no rights to be had",
       {ShellRunner::Result::Outcome::AuthorizationUnavailable, 127, "",
        "Error executing command as another user: Not authorized\n"},
       -10004, "Administrator rights could not be obtained: Error executing command as another user: Not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->next = c.result;
    auto error = applied();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Compiler::kPrivilegedRunFailed);
    EXPECT_EQ(error->localizedDescription(), c.message);
    const std::string log = test::readFile(logPath());
    EXPECT_EQ(log.rfind("error: Optional({", 0), 0u) << log;
    EXPECT_NE(log.find(std::string("NSAppleScriptErrorMessage = \"") + c.message + "\";"), std::string::npos) << log;
    EXPECT_NE(log.find("NSAppleScriptErrorNumber = " + std::to_string(c.number) + ";"), std::string::npos) << log;
    EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    EXPECT_EQ(notes, 0);
  }
}

TEST_F(ApplyTest, NothingRunsWhenAFileCannotBeReadOrWritten) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    long code;
  };
  const std::vector<Case> cases = {
      {"hosts file unreadable", [&] { foundation::SystemPaths::setHostsFilePathForTesting(dir.file("none")); },
       Compiler::kHostsFileUnreadable},
      {"staging folder is a file",
       [&] {
         setenv("XDG_DATA_HOME", dir.file("data-file").c_str(), 1);
         test::writeFile(dir.file("data-file"), "not a folder");
       },
       Compiler::kStagingWriteFailed},
      {"log folder cannot be made",
       [&] {
         test::writeFile(dir.file("a-file"), "not a folder");
         foundation::SystemPaths::setPrivilegedRunLogPathForTesting(dir.file("a-file/folder/log"));
       },
       Compiler::kLogWriteFailed},
  };
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const std::string data = savedData ? savedData : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    auto error = applied();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    if (c.code == Compiler::kLogWriteFailed) {
      EXPECT_EQ(error->localizedDescription().rfind("The log folder " + dir.file("a-file/folder") + " could not be made: ", 0), 0u)
          << error->localizedDescription();
    }
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    EXPECT_EQ(test::readFile(dir.file("etc-hosts")), "127.0.0.1 localhost\n");
    foundation::SystemPaths::setHostsFilePathForTesting(hostsPath());
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(logPath());
    setenv("XDG_DATA_HOME", data.c_str(), 1);
  }
}

// Only a regular file, or a link to one, is read at the hosts path: anything else fails the compile
// (the preview's) and the apply at once, naming what is there, where a named pipe would hold the
// reader until a writer came and a device would be read as if it were the hosts file.
TEST_F(ApplyTest, OnlyARegularFileAtTheHostsPathIsReadAndAnythingElseIsNamed) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> put;
    const char* named;  // words of the description; nullptr when the file is read
  };
  std::optional<test::NamedPipe> pipe;
  const std::string elsewhere = dir.file("elsewhere");
  const std::vector<Case> cases = {
      {"a named pipe", [&](const std::string& path) { return pipe.emplace(path).made(); },
       "It is a named pipe, not a regular file."},
      {"a link to a named pipe",
       [&](const std::string& path) { return pipe.emplace(elsewhere).made() && ::symlink(elsewhere.c_str(), path.c_str()) == 0; },
       "It is a named pipe, not a regular file."},
      {"a folder", [&](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; },
       "It is a folder, not a regular file."},
      {"a link to a device", [&](const std::string& path) { return ::symlink("/dev/null", path.c_str()) == 0; },
       "It is a character device, not a regular file."},
      {"nothing", [&](const std::string&) { return true; }, ": No such file or directory."},
      {"a link that leads nowhere", [&](const std::string& path) { return ::symlink(elsewhere.c_str(), path.c_str()) == 0; },
       ": No such file or directory."},
      {"a link to a regular file",
       [&](const std::string& path) {
         return test::writeFile(elsewhere, "10.9.9.9 linked\n") && ::symlink(elsewhere.c_str(), path.c_str()) == 0;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(hostsPath());
    std::filesystem::remove_all(elsewhere);
    ASSERT_TRUE(c.put(hostsPath()));
    runner->calls.clear();
    foundation::Error compileError;
    const auto text = Compiler::compile(&compileError);
    const auto applyError = applied();
    if (!c.named) {
      EXPECT_EQ(text.value_or("<failed>"), "10.9.9.9 linked\n" + block("10.0.0.1 a\n"));
      EXPECT_FALSE(applyError) << applyError->description();
      EXPECT_EQ(test::readFile(ApplicationExtras::tmpEtcHostsPath()), "10.9.9.9 linked\n" + block("10.0.0.1 a\n"));
      continue;
    }
    EXPECT_FALSE(text);
    EXPECT_TRUE(applyError);
    for (const foundation::Error& error : {compileError, applyError.value_or(foundation::Error())}) {
      EXPECT_EQ(error.code(), Compiler::kHostsFileUnreadable);
      EXPECT_EQ(error.localizedDescription().rfind("The hosts file " + hostsPath() + " could not be read", 0), 0u);
      EXPECT_NE(error.localizedDescription().find(c.named), std::string::npos) << error.localizedDescription();
    }
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_FALSE(pipe && pipe->readerWasHeld()) << "a read waited in the pipe";
    pipe.reset();
  }
}

// A start marker whose stop marker is gone: nothing runs and the file stays as it was, and the
// error names the marker's line.
TEST_F(ApplyTest, AStartMarkerWithoutAStopMarkerStopsTheApplyAndNamesItsLine) {
  const std::string hosts = "127.0.0.1 localhost\n\n# QUILLMERE START\n10.0.0.9 user-after\n# user comment\n";
  ASSERT_TRUE(test::writeFile(hostsPath(), hosts));

  auto error = applied();

  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Compiler::kUnterminatedBlock);
  EXPECT_EQ(error->localizedDescription(), Compiler::unterminatedBlockDescription(3));
  EXPECT_TRUE(runner->calls.empty());
  EXPECT_EQ(test::readFile(hostsPath()), hosts);
  EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
  foundation::Error compileError;
  EXPECT_FALSE(Compiler::compile(&compileError));
  EXPECT_EQ(compileError.code(), Compiler::kUnterminatedBlock);
}

TEST_F(ApplyTest, TheStandAloneFlushLeavesTheHostfilesDirty) {
  EXPECT_FALSE(flushed());
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].first, "flush-for-test");
  EXPECT_EQ(test::readFile(logPath()), "");
  EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
  EXPECT_EQ(notes, 0);
}

// The password may be asked for a long while: the run leaves the main thread, and the records
// may change meanwhile. The outcome comes back on the main thread, and what changed after the
// texts were read is not marked as applied.
TEST_F(ApplyTest, TheRunLeavesTheMainThreadAndAChangeMadeMeanwhileStaysDirty) {
  auto later = hostfile(std::string("10.0.0.3 c"));
  save();
  auto untouched = ChangeTracker::sharedInstance().dirtyHostGroups().front();
  ASSERT_EQ(ChangeTracker::sharedInstance().dirtyGUIDs().size(), 2u);
  bool ranOnMainThread = true;
  runner->perform = [&](const std::string&, const std::string&) {
    ranOnMainThread = dispatch::Queue::isMainThread();
    return ShellRunner::Result{};
  };
  runner->hold();
  std::optional<std::optional<foundation::Error>> outcome;
  bool completedOnMainThread = false;

  Compiler::apply([&](std::optional<foundation::Error> failure) {
    completedOnMainThread = dispatch::Queue::isMainThread();
    outcome.emplace(std::move(failure));
  });
  ASSERT_TRUE(foundation::pumpMainUntil([&] { return runner->isWaiting(); }));
  EXPECT_FALSE(outcome);
  later->setContents(std::string("10.0.0.4 changed during the run"));
  runner->release();
  ASSERT_TRUE(foundation::pumpMainUntil([&] { return outcome.has_value(); }));

  EXPECT_FALSE(*outcome);
  EXPECT_FALSE(ranOnMainThread);
  EXPECT_TRUE(completedOnMainThread);
  EXPECT_EQ(test::readFile(ApplicationExtras::tmpEtcHostsPath()),
            "127.0.0.1 localhost\n" + block("10.0.0.1 a\n10.0.0.3 c\n"));
  EXPECT_EQ(ChangeTracker::sharedInstance().dirtyGUIDs().keys(), std::vector<std::string>{*later->guid()});
  EXPECT_FALSE(untouched->isDirty());
  EXPECT_TRUE(later->isDirty());
}

// Even a failure found at once is told on the main queue, after apply() returned, as every other.
TEST_F(ApplyTest, WithoutAStoreNothingRunsAndTheFailureComesLater) {
  DataStack::cleanUp();
  bool told = false;
  std::optional<foundation::Error> failure;
  Compiler::apply([&](std::optional<foundation::Error> error) {
    told = true;
    failure = std::move(error);
  });
  EXPECT_FALSE(told);
  ASSERT_TRUE(foundation::pumpMainUntil([&] { return told; }));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), Compiler::kStoreUnavailable);
  EXPECT_TRUE(runner->calls.empty());
}

// --- the log ------------------------------------------------------------------------------------

// The log is the user's own, in a folder of theirs made for them alone when missing: the default
// one in the user's state folder, and as much the folder of a path set with QM_LOG_PATH.
TEST_F(ApplyTest, AMissingLogFolderIsMadeForTheUserAlone) {
  struct Case {
    const char* name;
    bool setByHand;
    std::string folder;  // made by the run, with the folders above it up to dir
  };
  const Case cases[] = {
      {"default", false, dir.file("state/Quillmere")},
      {"set by hand", true, dir.file("chosen/logs")},
  };
  const std::string savedState = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  const char* savedLogPath = std::getenv("QM_LOG_PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    const std::string log = c.folder + "/" + (c.setByHand ? "run.log" : "quillmere.log");
    if (c.setByHand) setenv("QM_LOG_PATH", log.c_str(), 1);
    runner->calls.clear();
    runner->next.standardOutput = "flushed\n";

    EXPECT_FALSE(flushed());

    EXPECT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(test::readFile(log), "flushed");
    for (std::string folder = c.folder; folder != dir.path(); folder = folder.substr(0, folder.rfind('/'))) {
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    if (savedLogPath) {
      setenv("QM_LOG_PATH", savedLogPath, 1);
    } else {
      unsetenv("QM_LOG_PATH");
    }
  }
  setenv("XDG_STATE_HOME", savedState.c_str(), 1);
}

// A shared sticky folder, as /tmp is, holding a log that another account made: a log set by hand
// there is refused before anything runs (the folder is not the user's alone), and the default log
// is not there. Another account is needed for this, so the child runs as "nobody".
struct StickyFolderCase {
  static inline std::string sharedLog;
  static inline std::string nobodyState;

  static int runAsNobody() {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(sharedLog);
    auto error = Compiler::runAsAdministrator("true");
    if (!error || error->code() != Compiler::kLogFolderNotPrivate) return 11;
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    setenv("XDG_STATE_HOME", nobodyState.c_str(), 1);
    if (auto failure = Compiler::runAsAdministrator("true")) {
      test::trace(failure->description().c_str());
      return 12;
    }
    return 0;
  }
};

TEST_F(ApplyTest, ALogThatAnotherAccountOwnsInASharedFolderStopsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another account needs root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared-tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  StickyFolderCase::sharedLog = shared + "/quillmere.log";
  ASSERT_TRUE(test::writeFile(StickyFolderCase::sharedLog, "another account's run\n"));  // root's
  const std::string nobodyHome = dir.file("nobody-home");
  ASSERT_EQ(::mkdir(nobodyHome.c_str(), 0700), 0);
  ASSERT_EQ(::chown(nobodyHome.c_str(), 65534, 65534), 0);
  StickyFolderCase::nobodyState = nobodyHome + "/state";

  const auto child = test::runInChild(StickyFolderCase::runAsNobody);

  EXPECT_TRUE(child.exitedWith(0)) << child.describe();
  EXPECT_EQ(test::readFile(StickyFolderCase::sharedLog), "another account's run\n");
  struct stat info {};
  ASSERT_EQ(::stat((StickyFolderCase::nobodyState + "/Quillmere/quillmere.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

// The log's folder, the default one or that of a path set by hand, must be the user's alone: one
// that another account owns, or that others may write in, is refused before anything runs, and
// the error names it.
class LogFolderTest : public ApplyTest {
 protected:
  // Makes <dir>/<name>/Quillmere with `mode`, given to "nobody" when `anotherAccounts`, and
  // expects a flush that logs there (as the default folder when `defaultFolder`, else as a path
  // set by hand) to be refused before anything runs.
  void expectRefused(const std::string& name, mode_t mode, bool anotherAccounts, bool defaultFolder) {
    SCOPED_TRACE(name);
    const std::string parent = dir.file(name);
    const std::string folder = parent + "/Quillmere";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    if (anotherAccounts) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const std::string state = savedState ? savedState : "";
    if (defaultFolder) {
      setenv("XDG_STATE_HOME", parent.c_str(), 1);
      foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    } else {
      foundation::SystemPaths::setPrivilegedRunLogPathForTesting(folder + "/quillmere.log");
    }

    auto error = flushed();
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(logPath());
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Compiler::kLogFolderNotPrivate);
    EXPECT_NE(error->localizedDescription().find(folder), std::string::npos) << error->localizedDescription();
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_EQ(::access((folder + "/quillmere.log").c_str(), F_OK), -1);
  }
};

TEST_F(LogFolderTest, AFolderOthersMayWriteInIsRefusedAndNothingRuns) {
  expectRefused("writable-by-all", 0777, false, false);
  expectRefused("writable-by-its-group", 0770, false, false);
}

TEST_F(LogFolderTest, AnotherAccountsDefaultFolderIsRefusedAndNothingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's folder needs root";
  expectRefused("another-accounts", 0700, true, true);
}

// A link at the log's path, which anyone who could write the folder may have put there, is
// replaced by the log: the file it leads to is not written.
TEST_F(ApplyTest, ALinkAtTheLogsPathIsReplacedNotFollowed) {
  const std::string linked = dir.file("the-users-file");
  ASSERT_TRUE(test::writeFile(linked, "the user's own text\n"));
  ASSERT_EQ(::symlink(linked.c_str(), logPath().c_str()), 0);
  runner->next.standardOutput = "flushed\n";

  EXPECT_FALSE(flushed());

  EXPECT_EQ(test::readFile(linked), "the user's own text\n");
  struct stat info {};
  ASSERT_EQ(::lstat(logPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(test::readFile(logPath()), "flushed");
}

// --- replacing the hosts file, with the recorded command run for real -------------------------------

class ReplaceTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
    runner->perform = [](const std::string& command, const std::string& input) {
      return foundation::SystemShellRunner().run(command, false, input);
    };
    compiledText = "127.0.0.1 localhost\n" + block("10.0.0.1 a\n");
  }

  static ino_t inodeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // Files the command may have left in the hosts file's folder under a temporary name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".etc-hosts.")) found.push_back(name);
    }
    return found;
  }

  std::string compiledText;
};

TEST_F(ReplaceTest, TheNewTextIsRenamedOverTheHostsFileWhichIsNeverWrittenInPlace) {
  const ino_t before = inodeOf(hostsPath());
  // A reader holding the old file open must keep seeing the old text whole.
  FILE* old = std::fopen(hostsPath().c_str(), "r");
  ASSERT_NE(old, nullptr);

  EXPECT_FALSE(applied());

  EXPECT_EQ(test::readFile(hostsPath()), compiledText);
  struct stat info {};
  ASSERT_EQ(::stat(hostsPath().c_str(), &info), 0);
  EXPECT_NE(info.st_ino, before);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(info.st_uid, ::geteuid());  // the privileged shell's user: root in a real apply
  char text[64] = {};
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, old)), "127.0.0.1 localhost\n");
  std::fclose(old);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
}

// The extended attributes of the file at `path`, by name; nothing when they cannot be listed.
std::optional<std::map<std::string, std::string>> extendedAttributes(const std::string& path) {
  const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string names(static_cast<std::size_t>(size), '\0');
  if (::listxattr(path.c_str(), names.data(), names.size()) != size) return std::nullopt;
  std::map<std::string, std::string> attributes;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const std::string name = names.c_str() + at;
    const ssize_t length = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (length < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(length), '\0');
    if (::getxattr(path.c_str(), name.c_str(), value.data(), value.size()) != length) return std::nullopt;
    attributes[name] = value;
  }
  return attributes;
}

// An access ACL in the kernel's form (system.posix_acl_access): the owner may read and write, the
// account `reader` and, through the mask, nobody else may read.
std::string aclLettingRead(std::uint32_t reader) {
  constexpr std::uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
  constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kOwningGroup = 0x04, kMask = 0x10, kOthers = 0x20;
  std::string acl;
  const auto put = [&acl](auto value) { acl.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(kVersion);
  for (const auto& [tag, permissions, id] : {std::tuple{kOwner, std::uint16_t{6}, kNoId},
                                             std::tuple{kUser, std::uint16_t{4}, reader},
                                             std::tuple{kOwningGroup, std::uint16_t{0}, kNoId},
                                             std::tuple{kMask, std::uint16_t{4}, kNoId},
                                             std::tuple{kOthers, std::uint16_t{0}, kNoId}}) {
    put(tag);
    put(permissions);
    put(id);
  }
  return acl;
}

// The rename gives the new text the hosts file's own mode, owner, group and extended attributes
// (a user attribute, an ACL, a security label, here one of a name no security module claims), but
// not its times; a 0640 file must not come back readable by everyone. The control is the usual
// 0644 root file. Another account's file and the security attribute need root, and the temporary
// folder must take user attributes and ACLs.
TEST_F(ReplaceTest, TheRenamedFileKeepsTheHostsFilesModeOwnerGroupAndExtendedAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the hosts file to another account needs root";
  constexpr uid_t kRoot = 0, kNobody = 65534;
  constexpr gid_t kAdm = 4, kNogroup = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::map<std::string, std::string> attributes;
  };
  const std::vector<Case> cases = {
      {"the usual 0644 root file", 0644, kRoot, kRoot, {}},
      {"0640 root:adm with a user attribute", 0640, kRoot, kAdm, {{"user.quillmere.note", "kept"}}},
      {"another account's, with an ACL and a security label", 0600, kNobody, kNogroup,
       {{"system.posix_acl_access", aclLettingRead(1234)},
        {"security.quillmere-test", "system_u:object_r:net_conf_t:s0"}}},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hostsPath().c_str());
    ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
    ASSERT_EQ(::chown(hostsPath().c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(hostsPath().c_str(), c.mode), 0);
    for (const auto& [name, value] : c.attributes) {
      if (::setxattr(hostsPath().c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the temporary folder takes no " << name << " attribute";
        FAIL() << "setxattr " << name << ": " << std::strerror(errno);
      }
    }
    const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, hostsPath().c_str(), old, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(hostsPath().c_str(), &before), 0);
    const auto attributesBefore = extendedAttributes(hostsPath());
    ASSERT_TRUE(attributesBefore);
    for (const auto& [name, value] : c.attributes) EXPECT_EQ(attributesBefore->count(name), 1u) << name;
    hostfile("10.0.3." + std::to_string(++edits) + " mine");
    save();
    foundation::Error error;
    const auto expected = Compiler::compile(&error);
    ASSERT_TRUE(expected) << error.description();

    const auto failure = applied();

    ASSERT_FALSE(failure) << failure->description();
    EXPECT_EQ(test::readFile(hostsPath()), *expected);
    struct stat after {};
    ASSERT_EQ(::stat(hostsPath().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, not written in place
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(extendedAttributes(hostsPath()), attributesBefore);
    EXPECT_NE(after.st_mtim.tv_sec, old[1].tv_sec);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A label the system refuses to give the new file (as it refuses security attributes to the root
// of a user namespace, a container's root) does not stop Apply, nor is the label dropped: the
// text is written in place, and the hosts file keeps its mode and attributes. Setting the label
// needs root.
TEST_F(ReplaceTest, AnAttributeTheSystemRefusesToSetHasTheTextWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a security attribute needs root";
  const auto inNamespace = [&](const std::string& command, const std::string& input = {}) {
    return foundation::SystemShellRunner().run(
        "unshare --user --map-root-user /bin/sh -c " + foundation::shellQuoted(command), false, input);
  };
  const auto probe = inNamespace("true");
  if (probe.outcome != ShellRunner::Result::Outcome::Ran || probe.status != 0) {
    GTEST_SKIP() << "no user namespaces here: " << probe.standardError;
  }
  const std::string label = "system_u:object_r:net_conf_t:s0";
  ASSERT_EQ(::chmod(hostsPath().c_str(), 0640), 0);
  if (::setxattr(hostsPath().c_str(), "security.quillmere-test", label.data(), label.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary folder takes no security attribute: " << std::strerror(errno);
  }
  const auto attributesBefore = extendedAttributes(hostsPath());
  ASSERT_TRUE(attributesBefore);
  const ino_t before = inodeOf(hostsPath());
  runner->perform = inNamespace;

  const auto failure = applied();

  ASSERT_FALSE(failure) << failure->description();
  EXPECT_EQ(test::readFile(hostsPath()), compiledText);
  EXPECT_EQ(inodeOf(hostsPath()), before);
  struct stat after {};
  ASSERT_EQ(::stat(hostsPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(extendedAttributes(hostsPath()), attributesBefore);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
}

TEST_F(ReplaceTest, AnInputThatBreaksOffLeavesTheHostsFileAsItWas) {
  const ino_t before = inodeOf(hostsPath());
  // Nothing reaches the command's standard input.
  runner->perform = [](const std::string& command, const std::string&) {
    return foundation::SystemShellRunner().run(command, false);
  };

  auto error = applied();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Compiler::kPrivilegedRunFailed);
  EXPECT_EQ(test::readFile(hostsPath()), "127.0.0.1 localhost\n");
  EXPECT_EQ(inodeOf(hostsPath()), before);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
}

// A hosts file reached through symbolic links (a chain, the second relative and through "..") is
// replaced by a rename of the file behind them, beside it in its folder: the links stay links,
// the file keeps its mode, and a reader holding the old file open keeps reading its old text whole.
TEST_F(ReplaceTest, TheFileBehindSymbolicLinksIsRenamedOverAndTheLinksStay) {
  const std::string behind = dir.file("behind");
  ASSERT_EQ(::mkdir(behind.c_str(), 0755), 0);
  const std::string target = behind + "/hosts";
  ASSERT_TRUE(test::writeFile(target, "127.0.0.1 localhost\n"));
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(::unlink(hostsPath().c_str()), 0);
  ASSERT_EQ(::symlink((behind + "/link").c_str(), hostsPath().c_str()), 0);
  ASSERT_EQ(::symlink("../behind/hosts", (behind + "/link").c_str()), 0);
  const ino_t before = inodeOf(target);
  FILE* old = std::fopen(target.c_str(), "r");
  ASSERT_NE(old, nullptr);

  const auto failure = applied();

  EXPECT_FALSE(failure) << failure->description();
  EXPECT_EQ(test::readFile(target), compiledText);
  EXPECT_NE(inodeOf(target), before);
  struct stat info {};
  ASSERT_EQ(::lstat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  for (const std::string& link : {hostsPath(), behind + "/link"}) {
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
  }
  char text[64] = {};
  EXPECT_EQ(std::string(text, std::fread(text, 1, sizeof text, old)), "127.0.0.1 localhost\n");
  std::fclose(old);
  EXPECT_TRUE(leftovers().empty());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(behind)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"hosts", "link"}));
}

// Where the hosts file is reached through a link, the text is read beside the file behind it; an
// input that breaks off leaves that file as it was, and no temporary file there or in the shell's
// temporary folder.
TEST_F(ReplaceTest, AnInputThatBreaksOffBeforeALinkedHostsFileIsReplacedLeavesNothingBehind) {
  const std::string target = dir.file("real-hosts");
  ASSERT_TRUE(test::writeFile(target, "127.0.0.1 localhost\n"));
  ASSERT_EQ(::unlink(hostsPath().c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), hostsPath().c_str()), 0);
  test::TempDir shellTemporaries("qm-shell-tmp");
  const std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ASSERT_EQ(::setenv("TMPDIR", shellTemporaries.path().c_str(), 1), 0);
  runner->perform = [](const std::string& command, const std::string&) {
    return foundation::SystemShellRunner().run(command, false);
  };

  auto error = applied();
  oldTmp.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", oldTmp.c_str(), 1);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Compiler::kPrivilegedRunFailed);
  EXPECT_EQ(test::readFile(target), "127.0.0.1 localhost\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".real-hosts.")) << entry.path();
  }
  EXPECT_TRUE(std::filesystem::is_empty(shellTemporaries.path()));
}

// The privileged side copies only what this user handed it: the staging file as this process
// opened it, a regular file of the user's reached without a link. Whatever a process of the user
// puts at the staging path before the run fails it and leaves the hosts file as it was; a swap
// while the password is asked for changes nothing of what is copied. The copy runs through the
// real runner's elevated path, with a stand-in elevator that asks nothing (it may swap the file
// first, as such a process would). A root-only file and another account's need root.
TEST_F(ReplaceTest, TheElevatedCopyTakesOnlyTheStagingFileTheUserHandedIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root-only file and another account's file need root";
  const std::string secret = dir.file("root-only");
  ASSERT_TRUE(test::writeFile(secret, "root:only-root-may-read-this\n"));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string staging = ApplicationExtras::tmpEtcHostsPath();
  const std::string swapForLink =
      "/bin/rm -f " + foundation::shellQuoted(staging) + " && /bin/ln -s " + foundation::shellQuoted(secret) + " " +
      foundation::shellQuoted(staging);
  struct Case {
    const char* name;
    std::function<void()> beforeTheRun;  // by a process of the user, after the staging file was written
    std::string duringThePrompt;         // shell text the elevator runs before the command
    bool applies;
  };
  const std::vector<Case> cases = {
      {"a link to a root-only file",
       [&] {
         ASSERT_EQ(::unlink(staging.c_str()), 0);
         ASSERT_EQ(::symlink(secret.c_str(), staging.c_str()), 0);
       },
       "", false},
      {"another account's file", [&] { ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0); }, "", false},
      {"swapped for a link while the password is asked for", [] {}, swapForLink, true},
  };
  const std::string elevator = dir.file("elevator");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::writeFile(elevator, "#!/bin/sh\n" + c.duringThePrompt + "\nexec \"$@\"\n"));
    ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);
    runner->perform = [&](const std::string& command, const std::string& input) {
      c.beforeTheRun();
      return foundation::SystemShellRunner({elevator, /*runningAsRoot=*/false}).run(command, true, input);
    };
    const ino_t before = inodeOf(hostsPath());

    auto error = applied();

    if (c.applies) {
      EXPECT_FALSE(error) << error->description();
      EXPECT_EQ(test::readFile(hostsPath()), compiledText);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), Compiler::kPrivilegedRunFailed);
      EXPECT_NE(error->localizedDescription().find(staging), std::string::npos) << error->localizedDescription();
      EXPECT_EQ(test::readFile(hostsPath()), "127.0.0.1 localhost\n");
      EXPECT_EQ(inodeOf(hostsPath()), before);
    }
    EXPECT_EQ(test::readFile(secret), "root:only-root-may-read-this\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

// The password may be asked for a long while, and the application may be gone before it is given:
// a hosts file that changed after the text was staged is left as the other program wrote it, on
// every road the command takes to it, and the user is told why; a named pipe put in its place,
// which the digest's reader would wait on for ever, is such a change. The same bytes written again
// are no change.
TEST_F(ReplaceTest, AHostsFileChangedAfterStagingIsLeftAsTheOtherProgramWroteIt) {
  const std::string original = "127.0.0.1 localhost\n";
  const std::string linked = dir.file("linked-hosts");
  struct Case {
    const char* name;
    bool throughALink;                       // the hosts file is a link to the file written
    std::function<void()> change;            // by another program, between the staging and the run
    std::optional<std::string> left;         // what the hosts file then holds (nothing: missing)
    bool pipe = false;                       // a named pipe is left there instead
  };
  const std::vector<Case> cases = {
      {"a line added in place", false, [&] { test::writeFile(hostsPath(), original + "10.0.0.9 theirs\n"); },
       original + "10.0.0.9 theirs\n"},
      {"replaced by a rename", false,
       [&] {
         test::writeFile(dir.file("theirs"), "10.0.0.9 theirs\n");
         ::rename(dir.file("theirs").c_str(), hostsPath().c_str());
       },
       "10.0.0.9 theirs\n"},
      {"removed", false, [&] { ::unlink(hostsPath().c_str()); }, std::nullopt},
      {"changed behind a link", true, [&] { test::writeFile(linked, "# emptied by another tool\n"); },
       "# emptied by another tool\n"},
      {"replaced by a named pipe", false,
       [&] {
         ::unlink(hostsPath().c_str());
         ::mkfifo(hostsPath().c_str(), 0644);
       },
       std::nullopt, true},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hostsPath().c_str());
    if (c.throughALink) {
      ASSERT_TRUE(test::writeFile(linked, original));
      ASSERT_EQ(::symlink(linked.c_str(), hostsPath().c_str()), 0);
    } else {
      ASSERT_TRUE(test::writeFile(hostsPath(), original));
    }
    hostfile("10.0.0." + std::to_string(++edits) + " mine");
    save();
    notes = 0;
    runner->perform = [&](const std::string& command, const std::string& input) {
      c.change();
      return foundation::SystemShellRunner().run(command, false, input);
    };

    auto error = applied();

    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Compiler::kHostsFileChanged);
    EXPECT_EQ(error->localizedDescription(), Compiler::kHostsFileChangedText);
    const std::string now = c.throughALink ? linked : hostsPath();
    struct stat info {};
    if (c.left) {
      EXPECT_EQ(test::readFile(now), *c.left);
    } else if (c.pipe) {
      EXPECT_TRUE(::lstat(now.c_str(), &info) == 0 && S_ISFIFO(info.st_mode));
    } else {
      EXPECT_NE(::access(now.c_str(), F_OK), 0);
    }
    EXPECT_NE(test::readFile(logPath()).find("NSAppleScriptErrorNumber = 75;"), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(ChangeTracker::sharedInstance().isDirty());
    EXPECT_EQ(notes, 0);
  }

  // Written again with the very bytes it held, the hosts file is the one the text was made from.
  ::unlink(hostsPath().c_str());
  ASSERT_TRUE(test::writeFile(hostsPath(), original));
  foundation::Error error;
  const auto expected = Compiler::compile(&error);
  ASSERT_TRUE(expected) << error.description();
  runner->perform = [&](const std::string& command, const std::string& input) {
    test::writeFile(hostsPath(), original);
    return foundation::SystemShellRunner().run(command, false, input);
  };
  EXPECT_FALSE(applied());
  EXPECT_EQ(test::readFile(hostsPath()), *expected);
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
}

// The flush runs once the hosts file is written: its failure leaves the file written and the
// hostfiles applied, and says why the cache could not be flushed, not that nothing was applied.
TEST_F(ReplaceTest, AFlushThatFailsAfterTheWriteLeavesTheHostfilesAppliedAndSaysWhy) {
  struct Case {
    const char* name;
    std::string flush;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"it says why", "echo 'the resolver refused' >&2; exit 3",
       "the resolver refused\nThe flush command ended with status 3."},
      {"it says nothing", "exit 4", "The flush command ended with status 4."},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostfile("10.0.1." + std::to_string(++edits) + " mine");
    save();
    foundation::SystemPaths::setFlushCacheCommandForTesting(c.flush);
    foundation::Error error;
    const auto expected = Compiler::compile(&error);
    ASSERT_TRUE(expected) << error.description();
    notes = 0;

    auto failure = applied();

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), Compiler::kFlushFailedAfterWrite);
    EXPECT_EQ(failure->localizedDescription(), c.reason);
    EXPECT_EQ(test::readFile(hostsPath()), *expected);
    EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
    EXPECT_EQ(notes, 1);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A container's /etc/hosts is a file bind-mounted over the real one, which no rename can
// replace: the command falls back to copying in place. A private mount namespace gives the
// command such a hosts file; its writes go to the bind's source.
TEST_F(ReplaceTest, ABindMountedHostsFileIsCopiedInPlace) {
  const std::string source = dir.file("mounted-hosts");
  ASSERT_TRUE(test::writeFile(source, "127.0.0.1 localhost\n"));
  auto inNamespace = [&](const std::string& command, const std::string& input = {}) {
    return foundation::SystemShellRunner().run(
        "unshare --user --map-root-user --mount /bin/sh -c 'mount --bind \"$1\" \"$2\" && eval \"$3\"' sh " +
            foundation::shellQuoted(source) + " " + foundation::shellQuoted(hostsPath()) + " " +
            foundation::shellQuoted(command),
        false, input);
  };
  // The command refuses folders that are not root's: the namespace's root must own those above
  // the hosts file, as it does when the tests run as root.
  const auto probe = inNamespace("[ \"$(/usr/bin/stat -c %u /)\" = 0 ]");
  if (probe.outcome != ShellRunner::Result::Outcome::Ran || probe.status != 0) {
    GTEST_SKIP() << "no private mount namespace with root's folders here: " << probe.standardError;
  }
  runner->perform = inNamespace;

  EXPECT_FALSE(applied());

  EXPECT_EQ(test::readFile(source), compiledText);
  EXPECT_EQ(test::readFile(hostsPath()), "127.0.0.1 localhost\n");  // the file under the mount
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());

  // The rename refused on the way says nothing: a failing flush is told in its own words alone.
  // (The application reads the file under the mount, the command the mounted one: the same again.)
  ASSERT_TRUE(test::writeFile(hostsPath(), test::readFile(source)));
  hostfile("10.0.0.2 b");
  save();
  foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("echo refused >&2; exit 1"));
  auto failure = applied();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), Compiler::kFlushFailedAfterWrite);
  EXPECT_EQ(failure->localizedDescription(), "refused\nThe flush command ended with status 1.");
}

// The hosts file as the user or another tool may have left it, applied over for real: every line
// of the user's comes back byte for byte, with its own line end and the file's byte-order mark; the
// old blocks make way for one new block in the first one's place, written with the line end the
// file mostly uses; and the next apply gives the same bytes.
TEST_F(ReplaceTest, EveryUserLineComesBackByteForByteWhateverItsLineEndsMarkersAndEncoding) {
  const std::string lf = block("10.0.0.1 a\n");
  const std::string crlf = "\r\n# QUILLMERE START\r\n10.0.0.1 a\r\n# QUILLMERE STOP\r\n";
  const std::string cr = "\r# QUILLMERE START\r10.0.0.1 a\r# QUILLMERE STOP\r";
  const std::string old = "# QUILLMERE START\nold\n# QUILLMERE STOP\n";
  const std::string mixedEncodings = "127.0.0.1 caf\xC3\xA9 # UTF-8\n10.0.0.2 caf\xE9 # Latin-1\n# \xE2\x9C\x93\n";
  const auto utf16 = hftest::utf16WithMark;
  struct Case {
    const char* name;
    std::string hosts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"line feeds", "127.0.0.1 localhost\n\n" + old + "10.0.0.9 user-after\n",
       "127.0.0.1 localhost\n" + lf + "10.0.0.9 user-after\n"},
      {"carriage returns and line feeds",
       "127.0.0.1 localhost\r\n\r\n# QUILLMERE START\r\nold\r\n# QUILLMERE STOP\r\n10.0.0.9 user-after\r\n",
       "127.0.0.1 localhost\r\n" + crlf + "10.0.0.9 user-after\r\n"},
      {"a stop marker in CR LF", "127.0.0.1 a\n# QUILLMERE START\nold\n# QUILLMERE STOP\r\n10.0.0.9 user-after\n# note\n",
       "127.0.0.1 a\n" + lf + "10.0.0.9 user-after\n# note\n"},
      {"a CR LF line just before the start marker", "127.0.0.1 a\r\n" + old, "127.0.0.1 a\r\n" + lf},
      {"a stop marker with a trailing blank", "127.0.0.1 a\n# QUILLMERE START\nold\n# QUILLMERE STOP \n10.0.0.9 b\n",
       "127.0.0.1 a\n" + lf + "10.0.0.9 b\n"},
      {"two blocks", "a\n" + old + "b\n# QUILLMERE START\nold 2\n# QUILLMERE STOP\nc\n", "a\n" + lf + "b\nc\n"},
      {"a byte-order mark", "\xEF\xBB\xBF# QUILLMERE START\nold\n# QUILLMERE STOP\n127.0.0.1 localhost\n",
       "\xEF\xBB\xBF" + lf + "127.0.0.1 localhost\n"},
      {"a Latin-1 line beside UTF-8 lines", mixedEncodings, mixedEncodings + lf},
      {"carriage returns alone", "127.0.0.1 localhost\r\r# QUILLMERE START\rold\r# QUILLMERE STOP\r10.0.0.9 b",
       "127.0.0.1 localhost\r" + cr + "10.0.0.9 b\r"},
      {"mostly CR LF, no last line end", "a\r\nb\nc\r\nd", "a\r\nb\nc\r\nd\r\n" + crlf},
      {"UTF-16", utf16("127.0.0.1 caf\u00e9\r\n# QUILLMERE START\r\nold\r\n# QUILLMERE STOP\r\n"),
       utf16("127.0.0.1 caf\u00e9\r\n" + crlf)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::writeFile(hostsPath(), c.hosts));
    auto error = applied();
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(test::readFile(hostsPath()), c.expected);
    error = applied();
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(test::readFile(hostsPath()), c.expected);
  }
}

// Where the folder takes no new file (a read-only folder around a writable hosts file), the
// copy goes in place. Root writes into any folder, so this holds only for other users.
TEST_F(ReplaceTest, AFolderThatTakesNoNewFileGetsTheCopyInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may create files in any folder";
  const std::string folder = dir.file("locked");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string hosts = folder + "/hosts";
  ASSERT_TRUE(test::writeFile(hosts, "127.0.0.1 localhost\n"));
  foundation::SystemPaths::setHostsFilePathForTesting(hosts);
  const ino_t before = inodeOf(hosts);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);

  EXPECT_FALSE(applied());
  ::chmod(folder.c_str(), 0700);

  EXPECT_EQ(test::readFile(hosts), compiledText);
  EXPECT_EQ(inodeOf(hosts), before);
}

// --- apply through the real runner --------------------------------------------------------------

TEST_F(ApplyTest, TheRealRunnerCopiesThroughPathsHoldingQuotes) {
  // Both paths hold every character that could break the command or the script literal.
  const std::string odd = dir.file("it's \"odd\" \\ $(touch pwned) `x`");
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  setenv("XDG_DATA_HOME", (odd + "/data").c_str(), 1);
  const std::string hosts = odd + "/hosts 'file'";
  ASSERT_TRUE(test::writeFile(hosts, "127.0.0.1 localhost\n"));
  foundation::SystemPaths::setHostsFilePathForTesting(hosts);
  foundation::SystemPaths::setFlushCacheCommandForTesting("echo flushed > " + foundation::shellQuoted(dir.file("flushed")));
  // Root (as in CI) runs the command directly; elsewhere the runner is told it is root so that
  // the same direct path runs without asking for a password.
  foundation::SystemShellRunner::Options options;
  if (geteuid() != 0) options.runningAsRoot = true;
  foundation::AppleScript::setRunnerForTesting(std::make_shared<foundation::SystemShellRunner>(options));

  EXPECT_FALSE(applied());
  EXPECT_EQ(test::readFile(hosts), "127.0.0.1 localhost\n" + block("10.0.0.1 a\n"));
  EXPECT_EQ(test::readFile(dir.file("flushed")), "flushed\n");
  EXPECT_EQ(access("pwned", F_OK), -1);
  EXPECT_EQ(access(dir.file("pwned").c_str(), F_OK), -1);
  EXPECT_EQ(test::readFile(logPath()), "");
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());

  // A flush failing through the real shell: its status reaches the log, and the file it follows
  // stays written.
  auto record = HostGroup::insertLocalHostfile(context());
  record->setContents(std::string("10.0.0.2 b"));
  foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("echo broken >&2; exit 3"));
  auto error = applied();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), Compiler::kFlushFailedAfterWrite);
  EXPECT_EQ(test::readFile(logPath()).rfind("error: Optional({", 0), 0u);
  EXPECT_NE(test::readFile(logPath()).find("NSAppleScriptErrorNumber = 76;"), std::string::npos);
  EXPECT_EQ(test::readFile(hosts), "127.0.0.1 localhost\n" + block("10.0.0.1 a\n10.0.0.2 b\n"));
  EXPECT_FALSE(ChangeTracker::sharedInstance().isDirty());
  setenv("XDG_DATA_HOME", (std::string(std::getenv("QM_TEST_HOME")) + "/.local/share").c_str(), 1);
}

// The application quits while the run is under way. A run still waiting for authorization is
// ended, and the log says that nothing ran; one already authorized goes on, and the log says its
// outcome is unknown. Either record stays once the run comes back.
TEST_F(ApplyTest, AnAbandonedRunIsEndedWhileItWaitsForAuthorizationAndRecordedEitherWay) {
  const std::string pidFile = dir.file("elevator.pid");
  const std::string elevator = dir.file("elevator");
  struct Case {
    const char* name;
    std::string wait;       // what the elevator does before it lets the command run
    std::string flush;      // the command's last step
    const char* logText;    // the record of the abandoned run
    bool written;
  };
  const std::vector<Case> cases = {
      {"waiting for the password", "while :; do sleep 0.05; done", "true", Compiler::kEndedRunLogText, false},
      {"authorized, its flush slow", "", "sleep 0.5", Compiler::kAbandonedRunLogText, true},
  };
  int edits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pidFile.c_str());
    ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
    hostfile("10.0.2." + std::to_string(++edits) + " mine");
    save();
    ASSERT_TRUE(test::writeFile(elevator, "#!/bin/sh\necho $$ > " + foundation::shellQuoted(pidFile) + "\n" + c.wait +
                                              "\nexec \"$@\"\n"));
    ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);
    foundation::AppleScript::setRunnerForTesting(
        std::make_shared<foundation::SystemShellRunner>(foundation::SystemShellRunner::Options{elevator, false}));
    foundation::SystemPaths::setFlushCacheCommandForTesting(c.flush);
    std::optional<std::optional<foundation::Error>> outcome;
    Compiler::apply([&](std::optional<foundation::Error> failure) { outcome.emplace(std::move(failure)); });
    ASSERT_TRUE(foundation::pumpMainUntil(
        [&] {
          return !test::readFile(pidFile).empty() &&
                 (!c.written || test::readFile(hostsPath()) != "127.0.0.1 localhost\n");
        },
        20));

    Compiler::abandonRun();

    EXPECT_EQ(test::readFile(logPath()), c.logText);
    ASSERT_TRUE(foundation::pumpMainUntil([&] { return outcome.has_value(); }, 20));
    EXPECT_EQ(test::readFile(logPath()), c.logText);
    EXPECT_EQ(!*outcome, c.written);
    EXPECT_EQ(test::readFile(hostsPath()).find("mine") != std::string::npos, c.written);
  }
}

}  // namespace
