// The install transaction over real folders: what a finished install or replace leaves on disk
// and in skill-management.json, the staging names it refuses to reuse, a publish that fails
// after the first persist, and the staged copy's own failures.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_commands.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;

// Written as two hex digits a byte, these sixteen bytes give 0102 up to 0f10, the suffix of
// kCandidate and kBackup. The replace test also looks for that suffix in the stored backup_entry,
// so a change here has to be made in all three places.
const InstallId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kCandidate = "home/.agents/skills/.skill-candidate-0102030405060708090a0b0c0d0e0f10";
constexpr std::string_view kBackup = "home/.agents/skills/.skill-backup-0102030405060708090a0b0c0d0e0f10";
constexpr std::string_view kTarget = "home/.agents/skills/pdf-tools";
constexpr std::string_view kOld = "---\nname: pdf-tools\n---\nOld.\n";
constexpr std::string_view kNew = "---\nname: pdf-tools\n---\nNew.\n";

// Names directly inside the folder, without descending. directory_iterator gives no fixed order,
// so the sort is what lets two listings be compared with ==.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own folder tree, state and scan. Both descriptors stay open for the whole
// test, because the store is written through storeFd_ and the staged copy reads from sourceFd_.
class SkillInstall : public ::testing::Test {
 protected:
  SkillTree tree_;
  int storeFd_ = -1;
  int sourceFd_ = -1;
  SkillManagementState state_;
  SkillDirectoryScan scan_;

  // The folders must exist before they are opened, and bind must run before the scan, which reads
  // through state_.io. A failed ASSERT here keeps the test body from running on an empty scan_.
  void SetUp() override {
    tree_.mkdir("store");
    tree_.mkdir("home/.agents/skills");
    tree_.write("source/SKILL.md", kNew);
    tree_.write("source/scripts/run.sh", "new\n");
    storeFd_ = tree_.open("store");
    sourceFd_ = tree_.open("source");
    bind(posixStoreIo());
    auto scan = scanSkillDirectory(state_.io, sourceFd_);
    ASSERT_TRUE(scan.has_value());
    scan_ = std::move(*scan);
  }

  void TearDown() override {
    ::close(storeFd_);
    ::close(sourceFd_);
  }

  // The state and the management store each hold an IoInterface, so both are set together;
  // otherwise a fault armed for one would miss calls made through the other. Marking the store
  // loaded and ready stands in for reading it from disk. Assets and the dirty flag are left alone,
  // so tests that loop reset them.
  void bind(IoInterface io) {
    state_.io = io;
    state_.stores.management.io = io;
    state_.stores.management.directory = storeFd_;
    state_.stores.management.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
  }

  // The hash comes from the scan made in SetUp, so the record and the scan passed to the commit
  // describe the same source content.
  SkillAssetRecord record() const {
    SkillAssetRecord r;
    r.targetEntry = "pdf-tools";
    r.installedAt = 1'800'000'000;
    r.installId = kId;
    r.contentHash = scan_.contentHash;
    return r;
  }

  // Opens the skills root afresh for each call and closes it whatever the commit returned. Tests
  // arm their fault before calling this, so calls made while opening the root count towards it
  // too. EXPECT is used because the ASSERT macros need a function returning void.
  std::expected<SkillInstallOutcome, Error> install(IoInterface io, bool allowReplace) {
    auto root = openSkillsDirectory(io, tree_.file("home"), SkillScopeKey{});
    EXPECT_TRUE(root.has_value());
    if (!root) return std::unexpected(root.error());
    auto done = commitSkillInstall(state_, *root, sourceFd_, scan_, record(), allowReplace);
    closeSkillRoot(*root);
    return done;
  }

  std::string storeText() const { return tree_.read("store/skill-management.json"); }
};

TEST_F(SkillInstall, AnInstallAndAReplaceRecordWhatTheyDidAndTheReplaceKeepsItsBackup) {
  auto installed = install(posixStoreIo(), false);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->installId, kId);
  EXPECT_FALSE(installed->replaced);
  EXPECT_EQ(tree_.read(std::string(kTarget) + "/SKILL.md"), kNew);
  EXPECT_NE(storeText().find(R"("operation":"install","phase":"candidate_published")"), std::string::npos);
  EXPECT_NE(storeText().find(R"("backup_entry":null)"), std::string::npos);
  EXPECT_FALSE(tree_.exists(kBackup));
  EXPECT_FALSE(tree_.exists(kCandidate));

  // The same target again, now a folder of the user's own, replaced.
  state_.stores.management.assets.clear();
  // Clears away the published folder so that the target holds nothing but the old text when the
  // second run starts.
  std::filesystem::remove_all(tree_.file(kTarget));
  tree_.write(std::string(kTarget) + "/SKILL.md", kOld);
  // The second run uses kId again, hence the same staging names. That works because the first run
  // left neither of them behind; a leftover would be refused, as the next test shows.
  auto replaced = install(posixStoreIo(), true);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ(tree_.read(std::string(kTarget) + "/SKILL.md"), kNew);
  EXPECT_EQ(tree_.read(std::string(kBackup) + "/SKILL.md"), kOld);
  EXPECT_FALSE(tree_.exists(kCandidate));
  const std::string text = storeText();
  EXPECT_NE(text.find(R"("operation":"replace","phase":"candidate_published")"), std::string::npos);
  EXPECT_NE(text.find(R"("backup_entry":".skill-backup-0102030405060708090a0b0c0d0e0f10")"), std::string::npos);
}

// Refusals before anything is created: the store and the skills folder are as they were.
TEST_F(SkillInstall, TakenStagingNamesAndAFileAsTargetAreRefusedBeforeAnythingIsMade) {
  // The call below passes allowReplace as true in each case, so a refusal comes from the taken
  // name or the plain file and not from a ban on replacing. The first case has no target at all,
  // yet a taken backup name still stops it.
  const struct {
    const char* name;
    std::string_view leftover;  // a folder made beforehand
    bool targetFolder;
    bool targetFile;
    Error expected;
  } cases[] = {
      {"backup name taken, install", kBackup, false, false, Error::FileTransactionFailed},
      {"backup name taken, replace", kBackup, true, false, Error::FileTransactionFailed},
      {"candidate name taken, replace", kCandidate, true, false, Error::FileTransactionFailed},
      {"a file of the target name", {}, false, true, Error::TargetUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder left by the previous case would itself be a taken name, so each case starts from an
    // empty skills folder.
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    if (!c.leftover.empty()) tree_.mkdir(c.leftover);
    if (c.targetFolder) tree_.write(std::string(kTarget) + "/SKILL.md", kOld);
    if (c.targetFile) tree_.write(kTarget, "a file\n");
    // The snapshot shows entries added or removed but not changed content, which is why the old
    // SKILL.md is read separately at the end.
    const std::vector<std::string> before = entriesOf(tree_.file("home/.agents/skills"));
    state_.stores.management.dirty = false;
    EXPECT_THAT(install(posixStoreIo(), true), ErrorIs(c.expected));
    EXPECT_TRUE(state_.stores.management.assets.empty());
    EXPECT_FALSE(state_.stores.management.dirty);
    EXPECT_FALSE(tree_.exists("store/skill-management.json"));
    EXPECT_EQ(entriesOf(tree_.file("home/.agents/skills")), before);
    if (c.targetFolder) {
      EXPECT_EQ(tree_.read(std::string(kTarget) + "/SKILL.md"), kOld);
    }
  }
}

// After the first persist nothing is undone in place: a publish that fails leaves the recorded
// transaction and the complete candidate for the caller's rollback.
TEST_F(SkillInstall, APublishThatFailsAfterThePersistLeavesTheRecordedTransaction) {
  FaultingIo faulting(posixStoreIo());
  // The first no-replace rename is the publish from candidate to target. The store file reaches
  // disk through renameAt, so this fault lets the persist of the prepared phase succeed.
  faulting.arm(IoOp::renameNoReplaceAt, 1);
  bind(faulting.io());
  EXPECT_THAT(install(faulting.io(), false), ErrorIs(Error::FileTransactionFailed));
  // ASSERT stops the test before the next lines index an empty list or read a missing recovery.
  ASSERT_EQ(state_.stores.management.assets.size(), 1u);
  ASSERT_TRUE(state_.stores.management.assets[0].recovery.has_value());
  EXPECT_EQ(state_.stores.management.assets[0].recovery->phase, SkillRecoveryPhase::prepared);
  EXPECT_NE(storeText().find(R"("operation":"install","phase":"prepared")"), std::string::npos);
  EXPECT_EQ(tree_.read(std::string(kCandidate) + "/SKILL.md"), kNew);
  EXPECT_FALSE(tree_.exists(kTarget));
}

// A replace whose move of the old folder aside fails, or whose write after that move fails: the
// persisted record stays for the caller's rollback and the folders stay where they are.
TEST_F(SkillInstall, AReplaceCutAfterItsFirstPersistLeavesItsRecordAndFolders) {
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;  // the two staged files' renames, then the store's own
    Error expected;
    std::string recorded;
    bool targetMoved;
  };
  // The source has two files, so renameAt calls 1 and 2 finish the staged copies and call 3
  // persists the prepared record. Call 4 moves the old folder to the backup name and call 5
  // persists the phase after that move. Another file in SetUp's source would shift both numbers by
  // one.
  const Case cases[] = {
      {"the old folder cannot move aside", IoOp::renameAt, 4, Error::FileTransactionFailed,
       R"("operation":"replace","phase":"prepared")", false},
      {"the write after the move fails", IoOp::renameAt, 5, Error::PersistenceOutcomeUnknown,
       R"("operation":"replace","phase":"prepared")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.write(std::string(kTarget) + "/SKILL.md", kOld);
    // Without this, the text checked below could be left from the previous round.
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    state_.stores.management.assets.clear();
    FaultingIo faulting(posixStoreIo());
    faulting.arm(c.op, c.nth);
    bind(faulting.io());
    EXPECT_THAT(install(faulting.io(), true), ErrorIs(c.expected));
    ASSERT_EQ(state_.stores.management.assets.size(), 1u);
    ASSERT_TRUE(state_.stores.management.assets[0].recovery.has_value());
    // Memory and disk differ in the second case: the phase had advanced to backupRenamed in
    // memory, but the write that would have recorded it failed, so the file still says prepared.
    EXPECT_EQ(state_.stores.management.assets[0].recovery->phase,
              c.targetMoved ? SkillRecoveryPhase::backupRenamed : SkillRecoveryPhase::prepared);
    EXPECT_NE(storeText().find(c.recorded), std::string::npos) << storeText();
    EXPECT_EQ(tree_.read(std::string(kCandidate) + "/SKILL.md"), kNew);
    EXPECT_EQ(tree_.exists(kTarget), !c.targetMoved);
    EXPECT_EQ(tree_.exists(kBackup), c.targetMoved);
    // The old content is in exactly one of the two places, the backup after the move and the
    // target before it, so it is never lost.
    EXPECT_EQ(tree_.read(std::string(c.targetMoved ? kBackup : kTarget) + "/SKILL.md"), kOld);
  }
}

// Before the first persist a failure undoes everything in place: a candidate that cannot be
// opened, filled or read back is deleted and the record removed.
TEST_F(SkillInstall, ACandidateThatCannotBeOpenedFilledOrReadBackIsDeletedWithItsRecord) {
  const struct {
    const char* name;
    IoOp op;  // its first use in the transaction is the candidate's
  } cases[] = {
      {"the candidate cannot be opened", IoOp::openDirectoryNoFollowAt},
      {"a staged file cannot be written", IoOp::pwrite},
      {"the candidate cannot be scanned", IoOp::listAt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_.stores.management.assets.clear();
    state_.stores.management.dirty = false;
    FaultingIo faulting(posixStoreIo());
    faulting.arm(c.op, 1);
    bind(faulting.io());
    EXPECT_THAT(install(faulting.io(), false), ErrorIs(Error::CandidateUnavailable));
    // Shows that the armed operation was reached, so the error did not come from some earlier
    // refusal.
    EXPECT_GE(faulting.count(c.op), 1u);
    EXPECT_TRUE(state_.stores.management.assets.empty());
    EXPECT_FALSE(state_.stores.management.dirty);
    EXPECT_FALSE(tree_.exists("store/skill-management.json"));
    // This also prepares the next case: the loop does not clear the skills folder, so a leftover
    // candidate would make the next round fail on a taken name.
    EXPECT_TRUE(entriesOf(tree_.file("home/.agents/skills")).empty());
  }
}

TEST(SkillStagedFiles, EachFileGoesThroughATemporaryThatAFailureRemoves) {
  SkillTree tree;
  tree.write("source/a/b/c.txt", std::string(3000, 'x'));  // three buffers' worth
  tree.write("source/top.md", "top\n");
  // The sizes match the files written above, 3000 bytes and the 4 of "top\n". The nested file
  // comes first, so the faults armed below strike while it is being copied.
  const std::vector<SkillFileEntry> files = {{"a/b/c.txt", 3000}, {"top.md", 4}};
  ScopedFd source(tree.open("source"));

  tree.mkdir("ok");
  {
    ScopedFd destination(tree.open("ok"));
    ASSERT_TRUE(writeStagedSkillFiles(posixStoreIo(), destination.fd, source.fd, files).has_value());
  }
  EXPECT_EQ(tree.read("ok/a/b/c.txt"), std::string(3000, 'x'));
  EXPECT_EQ(tree.read("ok/top.md"), "top\n");
  // Whole listings are compared, so a temporary left beside a finished file would show up here.
  EXPECT_EQ(entriesOf(tree.file("ok")), (std::vector<std::string>{"a", "top.md"}));
  EXPECT_EQ(entriesOf(tree.file("ok/a/b")), (std::vector<std::string>{"c.txt"}));

  // A failed write of the second buffer, a failed rename: WriteFailed, no temporary left.
  for (IoOp op : {IoOp::pwrite, IoOp::renameAt}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::filesystem::remove_all(tree.file("bad"));
    tree.mkdir("bad");
    FaultingIo faulting(posixStoreIo());
    // The second pwrite falls inside the 3000-byte file, after part of it is already in the
    // temporary. The first rename is the one that would give that file its final name.
    faulting.arm(op, op == IoOp::pwrite ? 2 : 1);
    ScopedFd destination(tree.open("bad"));
    EXPECT_THAT(writeStagedSkillFiles(faulting.io(), destination.fd, source.fd, files), ErrorIs(Error::WriteFailed));
    // The listing needs bad/a/b to exist: the parent folders made for the file stay, and just the
    // temporary is gone.
    EXPECT_TRUE(entriesOf(tree.file("bad/a/b")).empty());
  }

  // A file where a parent folder belongs.
  std::filesystem::remove_all(tree.file("bad"));
  // The path a/b/c.txt needs a folder where this file stands, which is reported as
  // DestinationUnavailable, apart from the WriteFailed of a broken copy.
  tree.write("bad/a", "not a folder\n");
  ScopedFd destination(tree.open("bad"));
  EXPECT_THAT(writeStagedSkillFiles(posixStoreIo(), destination.fd, source.fd, files),
              ErrorIs(Error::DestinationUnavailable));
  // A source file that is not there.
  std::filesystem::remove_all(tree.file("bad"));
  tree.mkdir("bad");
  ScopedFd empty(tree.open("bad"));
  const std::vector<SkillFileEntry> missing = {{"gone.md", 1}};
  EXPECT_THAT(writeStagedSkillFiles(posixStoreIo(), empty.fd, source.fd, missing), ErrorIs(Error::WriteFailed));
  EXPECT_TRUE(entriesOf(tree.file("bad")).empty());
}

}  // namespace
}  // namespace app::skills
