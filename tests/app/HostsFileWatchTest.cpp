// The preview row follows the hosts file while it is shown: another program's append, its
// replacement of the file by a rename (after which the new file is followed), and its removal and
// rewriting all show in the editor without the user choosing the row again; so does what is done
// to its folder, to any folder farther up, and to every link on the way to the file and the
// folders they lead to, for as long as the application runs. Something other than a file put at
// its path is named there, and never holds the window up. Why the file cannot be read is said in
// the program's words, which are not painted as hosts lines.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/HostGroupFields.h"
#include "app/HostsFileWatch.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "tests/app/AppFixture.h"
#include "tests/support/NamedPipe.h"
#include "tests/support/UnprivilegedRun.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

class HostsFileWatchTest : public AppFixture {
 protected:
  // How long a change may take to show: the re-check's interval and the preview's own delay, with
  // room for a loaded machine.
  static constexpr double kFollowedWithinSeconds = 5.0;

  void SetUp() override {
    AppFixture::SetUp();
    launch();
  }

  std::string hostsPath() const { return foundation::SystemPaths::hostsFilePath(); }
  std::string shown() { return window().codeView()->text(); }
  bool shows(const std::string& line) { return shown().find(line) != std::string::npos; }

  // Shows the window and picks the preview row by a click, as the user does.
  void showThePreview() {
    window().showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
    QAbstractItemView* table = window().tableView();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(0)).center());
    ASSERT_TRUE(app::HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
  }

  // The program's words on why the hosts file cannot be read are no hosts lines: nothing in them
  // is coloured or underlined as an address or a bad name would be. The file's own first line,
  // an address in every case here, is.
  void expectPaintedAsWhatItIs() {
    const bool programWords = shows(" could not be read: ");
    EXPECT_EQ(window().codeView()->formatsOfLine(0).isEmpty(), programWords) << shown();
  }

  // A change another program makes, and what the preview then shows and no longer shows.
  struct Step {
    const char* name;
    std::function<bool()> change;
    std::string appears;
    std::string goes;  // or empty
  };
  void expectFollowed(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(step.change());
      EXPECT_TRUE(pumpUntil([&] { return shows(step.appears) && (step.goes.empty() || !shows(step.goes)); },
                            kFollowedWithinSeconds))
          << shown();
      expectPaintedAsWhatItIs();
    }
    // The user chose nothing meanwhile: the preview stayed selected all along.
    EXPECT_TRUE(app::HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
  }
};

TEST_F(HostsFileWatchTest, ThePreviewShowsWhatAnotherProgramDoesToTheHostsFile) {
  showThePreview();
  ASSERT_TRUE(pumpUntil([&] { return shows("127.0.0.1 localhost\n"); })) << shown();

  const std::string path = hostsPath();
  const std::string replacement = path + ".new";
  const std::vector<Step> steps = {
      {"an append",
       [&] {
         std::ofstream file(path, std::ios::app);
         file << "10.1.2.3 appended.test\n";
         return bool(file.flush());
       },
       "10.1.2.3 appended.test\n", ""},
      {"a replacement by a rename",
       [&] {
         return test::writeFile(replacement, "127.0.0.1 localhost\n10.9.9.9 renamed.test\n") &&
                std::rename(replacement.c_str(), path.c_str()) == 0;
       },
       "10.9.9.9 renamed.test\n", "appended.test"},
      {"an append to the file put in its place",
       [&] {
         std::ofstream file(path, std::ios::app);
         file << "10.4.4.4 after-rename.test\n";
         return bool(file.flush());
       },
       "10.4.4.4 after-rename.test\n", ""},
      {"a removal and a new file", [&] { return std::remove(path.c_str()) == 0 && test::writeFile(path, "10.5.5.5 anew.test\n"); },
       "10.5.5.5 anew.test\n", "renamed.test"},
      {"a write into the new file",
       [&] { return test::writeFile(path, "10.6.6.6 rewritten.test\n"); }, "10.6.6.6 rewritten.test\n", "anew.test"},
  };
  expectFollowed(steps);
}

// A named pipe put in the file's place is named in the preview while the window goes on answering
// (a timer of its own keeps firing), where a read of it would wait for a writer for ever; the file
// put back is shown again.
TEST_F(HostsFileWatchTest, ANamedPipeAtTheHostsPathIsNamedAndNeverHoldsTheWindow) {
  constexpr int kPingMilliseconds = 20;
  constexpr int kPingsWhileThePipeStands = 5;
  showThePreview();
  ASSERT_TRUE(pumpUntil([&] { return shows("127.0.0.1 localhost\n"); })) << shown();
  ASSERT_EQ(std::remove(hostsPath().c_str()), 0);
  test::NamedPipe pipe(hostsPath());
  ASSERT_TRUE(pipe.made());
  int pings = 0;
  QTimer ping;
  QObject::connect(&ping, &QTimer::timeout, [&] { ++pings; });
  ping.start(kPingMilliseconds);

  EXPECT_TRUE(pumpUntil([&] { return shows("It is a named pipe, not a regular file.") && pings >= kPingsWhileThePipeStands; }))
      << shown();
  EXPECT_TRUE(shows("The hosts file " + hostsPath() + " could not be read")) << shown();
  EXPECT_FALSE(pipe.readerWasHeld()) << "the window waited in the pipe";

  ASSERT_EQ(std::remove(hostsPath().c_str()), 0);
  ASSERT_TRUE(test::writeFile(hostsPath(), "10.7.7.7 back.test\n"));
  EXPECT_TRUE(pumpUntil([&] { return shows("10.7.7.7 back.test\n") && !shows("named pipe"); })) << shown();
}

// The hosts file's folder may come and go: made only after the launch (with a folder above it),
// removed and made again, renamed away with a new one made in its place. Each time, the file in
// the folder now at that path is followed, its later writes too.
class HostsFolderWatchTest : public HostsFileWatchTest {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    foundation::SystemPaths::setHostsFilePathForTesting(hostsDir_.file("root/etc/hosts"));
  }
};

TEST_F(HostsFolderWatchTest, ThePreviewFollowsTheHostsFileThroughWhatIsDoneToItsFolder) {
  namespace fs = std::filesystem;
  const std::string root = hostsDir_.file("root");
  const std::string folder = root + "/etc";
  const std::string path = hostsPath();
  const std::string missing = "could not be read: No such file or directory.";
  const auto makeFolder = [&](const std::string& text) {
    return fs::create_directories(folder) && test::writeFile(path, text);
  };
  struct Fate {
    const char* name;
    bool folderAtLaunch;
    std::vector<Step> steps;  // ending with the file at the path holding "10.9.9.1 fate.test"
  };
  const std::vector<Fate> fates = {
      {"made after the launch, with the folder above it",
       false,
       {{"the folders made", [&] { return makeFolder("10.9.9.1 fate.test\n"); }, "10.9.9.1 fate.test\n", missing}}},
      {"removed and made again",
       true,
       {{"the folder removed", [&] { return fs::remove_all(folder) > 0; }, missing, "launch.test"},
        {"the folder made again", [&] { return makeFolder("10.9.9.1 fate.test\n"); }, "10.9.9.1 fate.test\n", missing}}},
      {"renamed away and a new one made in its place",
       true,
       {{"the folder replaced",
         [&] { return ::rename(folder.c_str(), (root + "/etc.old").c_str()) == 0 && makeFolder("10.9.9.1 fate.test\n"); },
         "10.9.9.1 fate.test\n", "launch.test"}}},
  };
  // Then what is done to the file in the folder now at the path: a write, and a removal and a new
  // file, which only that folder's news tells.
  const std::vector<Step> thenTheFile = {
      {"a write into the file", [&] { return test::writeFile(path, "10.9.9.2 written.test\n"); },
       "10.9.9.2 written.test\n", "fate.test"},
      {"the file removed", [&] { return fs::remove(path); }, missing, "written.test"},
      {"a new file", [&] { return test::writeFile(path, "10.9.9.3 new.test\n"); }, "10.9.9.3 new.test\n", missing},
  };
  for (const Fate& fate : fates) {
    SCOPED_TRACE(fate.name);
    fs::remove_all(root);
    if (fate.folderAtLaunch) {
      ASSERT_TRUE(makeFolder("10.0.0.1 launch.test\n"));
    }
    relaunch();
    showThePreview();
    ASSERT_TRUE(pumpUntil([&] { return shows(fate.folderAtLaunch ? "10.0.0.1 launch.test\n" : missing); })) << shown();
    expectPaintedAsWhatItIs();
    expectFollowed(fate.steps);
    expectFollowed(thenTheFile);
  }
}

}  // namespace

// The hosts path reached through links: the preview follows the file they lead to, in whatever
// folder that is, removed and written again, however the links are laid out.
class HostsPathThroughLinksTest : public HostsFileWatchTest {
 protected:
  void SetUp() override { AppFixture::SetUp(); }

  // Lays `layout` out in the temporary folder, points the hosts path at its entry and launches;
  // the file behind the links holds "10.0.0.1 launch.test".
  struct Layout {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // where, to what (relative to the folder)
    std::string entry;                                       // the hosts path
    std::string target;                                      // the file it leads to
  };
  void layOut(const Layout& layout) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::create_directories(fs::path(at(layout.target)).parent_path()));
    ASSERT_TRUE(test::writeFile(at(layout.target), "10.0.0.1 launch.test\n"));
    for (const auto& [where, to] : layout.links) {
      fs::create_directories(fs::path(at(where)).parent_path());
      ASSERT_EQ(::symlink(to.c_str(), at(where).c_str()), 0) << where;
    }
    foundation::SystemPaths::setHostsFilePathForTesting(at(layout.entry));
    relaunch();
    showThePreview();
    ASSERT_TRUE(pumpUntil([&] { return shows("10.0.0.1 launch.test\n"); })) << shown();
  }
  std::string at(const std::string& relative) const { return hostsDir_.file("layout/" + relative); }

  static const std::vector<Layout>& layouts() {
    static const std::vector<Layout> all = {
        {"a link into another folder", {{"etc/hosts", "../real/hosts"}}, "etc/hosts", "real/hosts"},
        {"a chain of links through a third folder",
         {{"etc/hosts", "../middle/hosts"}, {"middle/hosts", "../real/hosts"}},
         "etc/hosts",
         "real/hosts"},
        {"a folder on the way that is a link", {{"etc", "deep/real"}}, "etc/hosts", "deep/real/hosts"},
    };
    return all;
  }
  static constexpr const char* kMissing = "could not be read: No such file or directory.";
};

TEST_F(HostsPathThroughLinksTest, ThePreviewFollowsTheFileTheLinksLeadTo) {
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    std::filesystem::remove_all(at(""));
    ASSERT_NO_FATAL_FAILURE(layOut(layout));
    const std::string target = at(layout.target);
    expectFollowed({
        {"the file removed", [&] { return std::filesystem::remove(target); }, kMissing, "launch.test"},
        {"the file written again", [&] { return test::writeFile(target, "10.0.0.2 again.test\n"); },
         "10.0.0.2 again.test\n", kMissing},
        {"a write into it", [&] { return test::writeFile(target, "10.0.0.3 written.test\n"); },
         "10.0.0.3 written.test\n", "again.test"},
    });
  }
}

// Made unreadable and readable again behind a link into another folder, or its folder closed and
// opened, the file is shown again.
// Run as a user whom the mode holds back, which root is not.
TEST(UnreadableLinkedHostsFileTest, ThePreviewShowsTheFileMadeReadableAgain) {
  EXPECT_EQ(test::runTestsUnprivileged("UnreadableLinkedHostsFileChild.*"), 0);
}

class UnreadableLinkedHostsFileChild : public HostsPathThroughLinksTest {};

TEST_F(UnreadableLinkedHostsFileChild, DISABLED_ThePreviewShowsTheFileMadeReadableAgain) {
  ASSERT_NE(::geteuid(), 0u);
  const Layout& layout = layouts().front();
  ASSERT_NO_FATAL_FAILURE(layOut(layout));
  const std::string target = at(layout.target);
  expectFollowed({
      {"made unreadable", [&] { return ::chmod(target.c_str(), 0) == 0; }, "could not be read: Permission denied.",
       "launch.test"},
      {"made readable", [&] { return ::chmod(target.c_str(), 0644) == 0; }, "10.0.0.1 launch.test\n",
       "Permission denied"},
      {"removed and written again unreadable",
       [&] { return std::filesystem::remove(target) && test::writeFile(target, "10.0.0.4 later.test\n") &&
                    ::chmod(target.c_str(), 0) == 0; },
       "could not be read: Permission denied.", "launch.test"},
      {"made readable again", [&] { return ::chmod(target.c_str(), 0644) == 0; }, "10.0.0.4 later.test\n",
       "Permission denied"},
      {"its folder closed", [&] { return ::chmod(at("real").c_str(), 0) == 0; },
       "could not be read: Permission denied.", "later.test"},
      {"its folder opened", [&] { return ::chmod(at("real").c_str(), 0755) == 0; }, "10.0.0.4 later.test\n",
       "Permission denied"},
  });
}

// A link loop at the hosts path is named, and what is put there once it is undone is shown: the
// preview tells the loop from the file missing and from a link that leads nowhere.
TEST_F(HostsPathThroughLinksTest, ALinkLoopMadeAndUndoneIsFollowed) {
  namespace fs = std::filesystem;
  const std::string path = hostsPath();
  const std::string other = path + ".other";
  const std::string loop = "could not be read: Too many levels of symbolic links.";
  launch();
  showThePreview();
  ASSERT_TRUE(pumpUntil([&] { return shows("127.0.0.1 localhost\n"); })) << shown();
  expectFollowed({
      {"a loop in the file's place",
       [&] {
         return fs::remove(path) && ::symlink(other.c_str(), path.c_str()) == 0 &&
                ::symlink(path.c_str(), other.c_str()) == 0;
       },
       loop, "localhost"},
      {"the loop removed", [&] { return fs::remove(path) && fs::remove(other); }, kMissing, loop},
      {"a loop again, where the file was missing",
       [&] { return ::symlink(path.c_str(), path.c_str()) == 0; }, loop, kMissing},
      {"the loop's link led to a file that is not there",
       [&] { return fs::remove(path) && ::symlink(other.c_str(), path.c_str()) == 0; }, kMissing, loop},
      {"the file it leads to made", [&] { return test::writeFile(other, "10.0.0.5 behind.test\n"); },
       "10.0.0.5 behind.test\n", kMissing},
      {"the loop made again", [&] { return fs::remove(other) && ::symlink(path.c_str(), other.c_str()) == 0; }, loop,
       "behind.test"},
      {"a file in the loop's place", [&] { return fs::remove(path) && test::writeFile(path, "10.0.0.6 file.test\n"); },
       "10.0.0.6 file.test\n", loop},
  });
}

// The link pointed again at the same file with a slash after its name leads nowhere the system
// reads (the slash asks for a folder), and the slash taken away leads to the file again: the
// preview says each, though the file at the end of the links is the same one both times.
TEST_F(HostsPathThroughLinksTest, ALinkWhoseTargetEndsInASlashIsNotTheFile) {
  const Layout& layout = layouts().front();
  ASSERT_NO_FATAL_FAILURE(layOut(layout));
  const std::string link = at(layout.links.front().first);
  const std::string target = layout.links.front().second;
  const auto pointLinkAt = [&](const std::string& to) {
    return std::filesystem::remove(link) && ::symlink(to.c_str(), link.c_str()) == 0;
  };
  const std::string notAFolder = "could not be read: Not a directory";
  expectFollowed({
      {"pointed at the file with a slash after it", [&] { return pointLinkAt(target + "/"); }, notAFolder,
       "launch.test"},
      {"the slash taken away", [&] { return pointLinkAt(target); }, "10.0.0.1 launch.test\n", notAFolder},
  });
}

// A folder farther up than the one above the file's folder is renamed away: what the file watch
// is told of does not reach that far, and the preview still shows the file missing, then the
// file made at the path in new folders.
TEST_F(HostsPathThroughLinksTest, AFolderFartherUpRenamedAwayIsFollowed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string renamed;  // relative to the layout folder
  };
  const std::vector<Case> cases = {
      {"the folder above the file's folder", "a/b"},
      {"the folder two above the file's folder", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at(""));
    ASSERT_NO_FATAL_FAILURE(layOut({"plain folders", {}, "a/b/etc/hosts", "a/b/etc/hosts"}));
    const std::string path = hostsPath();
    expectFollowed({
        {"renamed away", [&] { return ::rename(at(c.renamed).c_str(), at(c.renamed + ".old").c_str()) == 0; },
         kMissing, "launch.test"},
        {"a new file made at the path",
         [&] { return fs::create_directories(at("a/b/etc")) && test::writeFile(path, "10.0.0.7 new.test\n"); },
         "10.0.0.7 new.test\n", kMissing},
        {"a write into it", [&] { return test::writeFile(path, "10.0.0.8 written.test\n"); }, "10.0.0.8 written.test\n",
         "new.test"},
    });
  }
}

// The path is looked at again only while the preview row is shown: another row chosen stops it,
// and the preview chosen again starts it.
TEST_F(HostsFileWatchTest, ThePathIsReCheckedOnlyWhileThePreviewIsShown) {
  showThePreview();
  addLocalAndWait();
  const auto* watch = window().window()->findChild<app::HostsFileWatch*>();
  ASSERT_TRUE(watch);
  const std::string other = selectedTitle();
  struct Case {
    const char* shown;
    bool rechecking;
  };
  for (const Case& c : {Case{"another hostfile", false}, Case{"the preview", true}, Case{"another hostfile", false}}) {
    SCOPED_TRACE(c.shown);
    if (c.rechecking) {
      showThePreview();
    } else {
      clickRow(other);
    }
    EXPECT_EQ(watch->isRechecking(), c.rechecking);
  }
}
