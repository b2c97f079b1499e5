/*
 * Before each test, SetUp points the bundle, user defaults, hosts path, flush command, log path
 * and script runner at test values, and TearDown undoes each of these overrides. SetUp does not
 * build the data stack: a test calls setUpStack itself before it uses context(), hostfile() or
 * save(). The change observer adds one to `notes` for each post until TearDown removes it.
 */
#pragma once
// The stack fixture of the hostfile tests: a main bundle with the application's identifier, the
// hostfile model over a SQLite store in a temporary folder, the hosts file, flush command and log
// pointed at temporary files, a recording runner, and a counter of "NOTE_CHANGE" posts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ChangeTracker.h"
#include "hostfiles/HostGroup.h"
#include "hostfiles/HostfilesModel.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/String.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempDir.h"
#include "tests/support/RecordingShellRunner.h"

namespace hftest {

using RecordingRunner = test::RecordingShellRunner;

// `utf8` as a file holds it in UTF-16: little-endian order, with its mark.
inline std::string utf16WithMark(std::string_view utf8) {
  // The mark FF FE puts the low byte of each unit first; for example "A" (U+0041) becomes FF FE 41
  // 00.
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : foundation::utf16(utf8)) {
    // The low byte comes before the high byte, so each UTF-16 unit takes exactly two bytes.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

class HostfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::Bundle::setMainBundleForTesting(std::make_shared<foundation::Bundle>(
        dir.path(), dir.path(),
        foundation::Dictionary{{foundation::kCFBundleNameKey, foundation::Value("Quillmere")},
                               {foundation::kCFBundleIdentifierKey,
                                foundation::Value(foundation::kApplicationBundleIdentifier)}}));
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    HostfilesModel::registerModel();
    foundation::SystemPaths::setHostsFilePathForTesting(hostsPath());
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("flush-for-test"));
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(logPath());
    foundation::AppleScript::setRunnerForTesting(runner);
    // The returned token is kept so that TearDown can remove this observer, whose lambda captures
    // `this`.
    noteToken = foundation::NotificationCenter::defaultCenter().addObserver(
        ChangeTracker::kChangeNotification, nullptr, nullptr, [this](const foundation::Notification&) { ++notes; });
  }

  void TearDown() override {
    // The observer is removed first, so posts made during teardown never reach a fixture that is
    // being destroyed.
    foundation::NotificationCenter::defaultCenter().removeObserver(noteToken);
    ChangeTracker::resetSharedInstanceForTesting();
    DataStack::cleanUp();
    // The condition never holds, so the main loop runs for the full 0.02 s, which lets work
    // already queued there run before the overrides below are reset.
    foundation::pumpMainUntil([] { return false; }, 0.02);
    foundation::AppleScript::setRunnerForTesting(nullptr);
    foundation::SystemPaths::setHostsFilePathForTesting(std::nullopt);
    foundation::SystemPaths::setFlushCacheCommandForTesting(std::nullopt);
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(std::nullopt);
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    foundation::Bundle::setMainBundleForTesting(nullptr);
  }

  void setUpStack() {
    // The SQLite file is created in the temporary folder, so every test begins with an empty
    // store.
    DataStack::setupCoreDataStackWithAutoMigratingSqliteStoreAtURL(StoreURL::fileURLWithPath(dir.file("hosts.sqlite")));
  }

  std::string hostsPath() const { return dir.file("etc-hosts"); }
  std::string logPath() const { return dir.file("quillmere.log"); }
  DSContextPtr context() const { return DSManagedObjectContext::DS_defaultContext(); }

  // A local hostfile (created as the application creates it) given `contents` afterwards.
  std::shared_ptr<HostGroup> hostfile(const std::optional<std::string>& contents, bool enabled = true) {
    // The record is inserted into the default context but not saved; call save() to write it to
    // the store.
    auto record = HostGroup::insertLocalHostfile(context());
    record->setIsEnabled(enabled);
    record->setContents(contents);
    return record;
  }

  void save() { DSManagedObjectContext::DS_saveToPersistentStoreAndWait(context()); }

  test::TempDir dir{"qm-hostfiles"};
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  // This count starts at 0 in each test, because gtest builds a new fixture for every test.
  int notes = 0;
  foundation::NotificationCenter::ObserverToken noteToken = 0;
};

}  // namespace hftest
