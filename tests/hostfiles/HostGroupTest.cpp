/*
 * Tests HostGroup records through the HostfilesTest fixture: each test calls setUpStack, inserts
 * local, remote or preview records into context(), then checks their starting values and which
 * edits mark a record dirty. Marks are counted in the fixture's notes and collected by GUID in
 * ChangeTracker::sharedInstance(). Later tests check that fetching assigns GUIDs without doubling
 * observation. They also check that the preview row builds its contentsProxy from the file at
 * hostsPath() and the hostfile records' contents.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "hostfiles/Compiler.h"
#include "tests/hostfiles/HostfilesFixture.h"

namespace {

using foundation::Value;
using hftest::HostfilesTest;

using HostGroupTest = HostfilesTest;

// Only the imported record has contents and a title of its own, and it takes the same sortOrder as
// a plain local hostfile.
TEST_F(HostGroupTest, TheThreeKindsAreCreatedCleanWithAnUpperCaseGuid) {
  setUpStack();
  auto local = HostGroup::insertLocalHostfile(context());
  auto remote = HostGroup::insertRemoteHostfile(context());
  auto preview = HostGroup::insertPreviewRow(context());
  auto imported = HostGroup::insertLocalHostfile(context(), "Office", "10.0.0.1 office\n");
  for (const auto& record : {local, remote, preview, imported}) {
    ASSERT_TRUE(record);
    // A GUID must be upper-case hex in 8-4-4-4-12 groups, so a lower-case GUID fails this match.
    EXPECT_TRUE(std::regex_match(*record->guid(), std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
    EXPECT_FALSE(record->isDirty());
    EXPECT_EQ(record->contents(), record == imported ? "10.0.0.1 office\n" : std::string());
  }
  EXPECT_EQ(imported->title(), "Office");
  EXPECT_TRUE(imported->isEditable());
  EXPECT_EQ(imported->sortOrder(), local->sortOrder());
  // Inserting records marks none of them, so the shared tracker stays empty and notes stays 0.
  EXPECT_TRUE(ChangeTracker::sharedInstance().dirtyGUIDs().empty());
  EXPECT_EQ(notes, 0);
  EXPECT_EQ(local->title(), "New Hosts");
  EXPECT_TRUE(local->isEditable());
  EXPECT_EQ(remote->remoteURL(), HostGroup::kPlaceholderRemoteURL);
  EXPECT_TRUE(remote->isRemote());
  EXPECT_FALSE(remote->isEditable());
  EXPECT_EQ(preview->title(), "/etc/hosts");
  EXPECT_EQ(preview->sortOrder(), 0);
  EXPECT_TRUE(preview->isEtcHostsPreview());
  EXPECT_NE(local->guid(), remote->guid());
  EXPECT_EQ(HostGroup::fetchRequest().entityName(), "HostGroup");
}

TEST_F(HostGroupTest, OnlyEditsOfContentsMarkTheRecordAndEachEditMarksOnce) {
  setUpStack();
  auto record = HostGroup::insertLocalHostfile(context());
  auto other = HostGroup::insertLocalHostfile(context());
  save();

  // The enabled flag, title and sort order are not contents, so changing them neither marks the
  // record nor raises notes.
  record->setIsEnabled(false);
  record->setTitle(std::string("Renamed"));
  record->setSortOrder(5);
  EXPECT_FALSE(record->isDirty());
  EXPECT_EQ(notes, 0);

  record->setContents(std::string("127.0.0.1 a"));
  EXPECT_EQ(notes, 1);
  EXPECT_TRUE(record->isDirty());
  EXPECT_FALSE(other->isDirty());
  // Writing unchanged text through the contentsProxy key still counts as an edit and raises notes
  // from 1 to 2, yet dirtyGUIDs holds the record's GUID only once.
  record->setValueForKey(Value("127.0.0.1 a"), "contentsProxy");  // the same text again
  EXPECT_EQ(notes, 2);
  EXPECT_EQ(ChangeTracker::sharedInstance().dirtyGUIDs().keys(), std::vector<std::string>{*record->guid()});
  EXPECT_TRUE(record->valueForKey("isDirty").boolValue());
}

TEST_F(HostGroupTest, AnUntitledRecordIsNotMarked) {
  setUpStack();
  auto record = HostGroup::insertLocalHostfile(context());
  // Without a title, a contents edit raises no note and leaves the record clean.
  record->setTitle(std::nullopt);
  record->setContents(std::string("x"));
  EXPECT_EQ(notes, 0);
  EXPECT_FALSE(record->isDirty());
}

TEST_F(HostGroupTest, FetchingKeepsAUsableGuidGivesOneOtherwiseAndObservesOnce) {
  setUpStack();
  auto kept = HostGroup::insertLocalHostfile(context());
  auto empty = HostGroup::insertLocalHostfile(context());
  // An empty GUID cannot be used, so after refetching, this record must come back with a new
  // 36-character GUID.
  empty->setGuid(std::string());
  const std::string keptGuid = *kept->guid();
  save();
  kept.reset();
  empty.reset();
  // Dropping both pointers and resetting the default context makes the fetches below return fresh
  // objects rather than the inserted ones.
  DSManagedObjectContext::DS_resetDefaultContext();

  // Two fetches of one record: the second must not add a second observation.
  for (int round = 0; round < 2; ++round) {
    auto found = DSManagedObject::DS_findAllSortedBy(HostGroup::kEntityName, "guid", true);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
  }
  auto first = std::dynamic_pointer_cast<HostGroup>(
      DSManagedObject::DS_findFirstByAttribute(HostGroup::kEntityName, "guid", Value(keptGuid)));
  ASSERT_TRUE(first);
  auto all = *DSManagedObject::DS_findAll(HostGroup::kEntityName);
  for (const auto& object : all) {
    auto record = std::dynamic_pointer_cast<HostGroup>(object);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->guid());
    EXPECT_EQ(record->guid()->size(), 36u);
  }
  // After two fetch rounds, one edit must raise exactly one note; a second observation would make
  // notes 2.
  first->setContents(std::string("edited"));
  EXPECT_EQ(notes, 1);
}

// Apply keeps each line of the hosts file byte for byte, in whatever encoding it is; the preview
// shows that file as text: a Latin-1 line beside the block's UTF-8, a file in UTF-16.
TEST_F(HostGroupTest, ThePreviewShowsAHostsFileInAnyEncodingAsText) {
  setUpStack();
  auto record = hostfile("10.0.0.1 caf\u00e9 # UTF-8");
  auto preview = HostGroup::insertPreviewRow(context());
  const std::string block = "# QUILLMERE START\n10.0.0.1 caf\u00e9 # UTF-8\n# QUILLMERE STOP\n";
  const auto utf16 = hftest::utf16WithMark;
  const struct {
    const char* what;
    std::string hosts;
    std::string shown;
  } cases[] = {
      {"a Latin-1 line", "10.0.0.9 caf\xE9 # Latin-1\n", "10.0.0.9 caf\u00e9 # Latin-1\n\n" + block},
      {"UTF-16 with its mark", utf16("127.0.0.1 caf\u00e9\n"), "127.0.0.1 caf\u00e9\n\n" + block},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" "127.0.0.1 localhost\n", "127.0.0.1 localhost\n\n" + block},
  };
  // Each case overwrites the hosts file; the preview shows it decoded as text with any byte order
  // mark dropped, then a blank line, then the hostfile contents between the START and STOP
  // markers.
  for (const auto& c : cases) {
    ASSERT_TRUE(test::writeFile(hostsPath(), c.hosts));
    EXPECT_EQ(preview->contentsProxy(), c.shown) << c.what;
  }
}

TEST_F(HostGroupTest, DerivedValuesOfThePreviewRowAndOfHostfiles) {
  setUpStack();
  ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n"));
  auto record = hostfile("10.0.0.1 a");
  auto preview = HostGroup::insertPreviewRow(context());
  // The preview row's own contents play no part; its contentsProxy comes from the hosts file and
  // the other record.
  preview->setContents(std::string("ignored"));
  record->setValueForKey(Value("10.0.0.2 b"), "contentsProxy");

  EXPECT_EQ(record->contentsProxy(), "10.0.0.2 b");
  EXPECT_EQ(preview->contentsProxy(), "127.0.0.1 localhost\n\n# QUILLMERE START\n10.0.0.2 b\n# QUILLMERE STOP\n");
  // The preview names the hosts file in use, whatever the stored title says.
  EXPECT_EQ(preview->title(), "/etc/hosts");
  EXPECT_EQ(preview->prettyName(), hostsPath());
  EXPECT_EQ(preview->valueForKey("prettyName").stringValue(), hostsPath());
  EXPECT_EQ(preview->statusMessage(),
            "This is a preview of what your " + hostsPath() + " file will look like when you apply your changes.");
  EXPECT_EQ(record->statusMessage(), "2 hostfiles have unapplied changes.");  // the preview row was edited too
  EXPECT_EQ(record->valueForKey("statusMessage").stringValue(), record->statusMessage());

  // Writing prettyName by key sets the title of an ordinary hostfile.
  record->setValueForKey(Value("Office"), "prettyName");
  EXPECT_EQ(record->title(), "Office");
  EXPECT_TRUE(record->isValidSyntax());
  record->setContents(std::string("not an address"));
  EXPECT_FALSE(record->valueForKey("isValidSyntax").boolValue());
  // setValueForKey returns false for isDirty, since it can only be read.
  EXPECT_FALSE(record->setValueForKey(Value(true), "isDirty"));  // read-only
  // Clearing contentsProxy with nullopt leaves contents as nullopt, not as an empty string.
  record->setContentsProxy(std::nullopt);
  EXPECT_EQ(record->contents(), std::nullopt);
}

// Where nothing can be compiled, the preview says why, as Apply would.
TEST_F(HostGroupTest, PreviewTellsWhyNothingCanBeCompiled) {
  setUpStack();
  auto preview = HostGroup::insertPreviewRow(context());
  // With no hosts file at hostsPath(), the preview holds the read error message instead of
  // compiled text.
  EXPECT_EQ(preview->contentsProxy(), "The hosts file " + hostsPath() + " could not be read: No such file or directory.");
  ASSERT_TRUE(test::writeFile(hostsPath(), "127.0.0.1 localhost\n# QUILLMERE START\n10.0.0.9 user\n"));
  // The START marker has no STOP, so nothing compiles; the argument 2 matches the line that holds
  // the START marker.
  EXPECT_EQ(preview->contentsProxy(), Compiler::unterminatedBlockDescription(2));
}

}  // namespace
