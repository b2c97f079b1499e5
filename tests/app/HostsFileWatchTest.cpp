// The preview row follows the hosts file while it is shown: another program's append, its
// replacement of the file by a rename (after which the new file is followed), and its removal and
// rewriting all show in the editor without the user choosing the row again.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QTest>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>

#include "app/HostGroupFields.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "tests/app/AppFixture.h"

namespace {

using test::AppFixture;
using test::pumpUntil;

class HostsFileWatchTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    launch();
  }

  std::string hostsPath() const { return foundation::SystemPaths::hostsFilePath(); }
  std::string shown() { return window().codeView()->text(); }
  bool shows(const std::string& line) { return shown().find(line) != std::string::npos; }
};

TEST_F(HostsFileWatchTest, ThePreviewShowsWhatAnotherProgramDoesToTheHostsFile) {
  window().showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window().window()));
  QAbstractItemView* table = window().tableView();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(list().index(0)).center());
  ASSERT_TRUE(app::HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
  ASSERT_TRUE(pumpUntil([&] { return shows("127.0.0.1 localhost\n"); })) << shown();

  struct Step {
    const char* name;
    std::function<bool()> change;
    const char* appears;
    const char* goes;  // or nullptr
  };
  const std::string path = hostsPath();
  const std::string replacement = path + ".new";
  const Step steps[] = {
      {"an append",
       [&] {
         std::ofstream file(path, std::ios::app);
         file << "10.1.2.3 appended.test\n";
         return bool(file.flush());
       },
       "10.1.2.3 appended.test\n", nullptr},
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
       "10.4.4.4 after-rename.test\n", nullptr},
      {"a removal and a new file", [&] { return std::remove(path.c_str()) == 0 && test::writeFile(path, "10.5.5.5 anew.test\n"); },
       "10.5.5.5 anew.test\n", "renamed.test"},
      {"a write into the new file",
       [&] { return test::writeFile(path, "10.6.6.6 rewritten.test\n"); }, "10.6.6.6 rewritten.test\n", "anew.test"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change());
    EXPECT_TRUE(pumpUntil([&] { return shows(step.appears) && (!step.goes || !shows(step.goes)); })) << shown();
  }
  // The user chose nothing meanwhile: the preview stayed selected all along.
  EXPECT_TRUE(app::HostGroupFields::isEtcHostsPreview(*window().selectedHostGroup()));
}

}  // namespace
