// The recovery operations step by step over a real personal skills folder and store file: the
// undo in place of an operation cut before its first file move, the scope, time and store checks
// that come before any action, the move on to reconciliation_pending, the deletion of a staging
// entry, the attachment of a recovery record and the catalog request that carries a verification.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_recovery.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;
using Op = SkillOperationKind;
using Ph = SkillRecoveryPhase;

// It has to be nonzero, because the code under test treats a time of 0 as missing.
constexpr std::uint64_t kNow = 1'800'000'000;

// Gives each test an empty personal skills folder, an empty store folder and a store that is
// loaded and ready. Tests add one asset in a chosen operation and phase, run a step, then look at
// three places: the record in memory, the store file and the folders.
class SkillRecoverySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("home/.agents/skills");
    tree_.mkdir("store");
    storeDir_ = tree_.open("store");
    // The state and the store go through the fault injector, while the root opened below uses
    // plain file operations. An armed fault therefore hits the store write and not the folder
    // moves and deletions.
    state_.io = faulting_.io();
    SkillManagementStore& store = state_.stores.management;
    store.io = faulting_.io();
    store.directory = storeDir_;
    store.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    // Nonzero bytes at both ends keep this id apart from the all-zero one that tests use for an
    // unknown asset.
    id_[0] = 0x5a;
    id_[15] = 0xe1;
    names_ = stagingEntryName(id_);
    auto root = openSkillsDirectory(posixStoreIo(), tree_.file("home"), {});
    ASSERT_TRUE(root.has_value());
    root_ = *root;
  }
  void TearDown() override {
    closeSkillRoot(root_);
    ::close(storeDir_);
  }

  // Inserts the shared id as an asset whose recovery has the names its operation requires, and
  // returns the record for direct edits. A nonzero workspace makes it a project asset. The caller
  // must have emptied the asset list if the id was used before.
  SkillAssetRecord* addAsset(Op op, Ph phase, bool remove = false, SkillAssetState assetState = SkillAssetState::ready,
                             std::uint64_t workspace = 0) {
    SkillAssetRecord r;
    r.installId = id_;
    r.installedAt = 10;
    r.targetEntry = "skill";
    r.isProject = workspace != 0;
    r.workspaceId = workspace;
    r.contentHash[0] = 1;
    EXPECT_TRUE(insertSkillAssetRecord(store(), r).has_value());
    SkillAssetRecovery rec;
    rec.operation = op;
    rec.phase = phase;
    rec.removeAssetOnRollback = remove;
    // An install has only a candidate, an uninstall only a backup and a replace has both;
    // attaching a recovery of another shape is refused.
    if (op != Op::uninstall) rec.candidateEntry = names_.candidate;
    if (op != Op::install) rec.backupEntry = names_.backup;
    // The candidate hash starts with 2 and the content hash with 1, so a test can see which of
    // them a commit kept.
    rec.candidateHash = ContentHash{};
    (*rec.candidateHash)[0] = 2;
    EXPECT_THAT(beginSkillAssetRecovery(store(), id_, rec), IsOk());
    // Inserting and attaching mark the store as changed. Clearing the mark lets a test see what
    // the step itself sets.
    store().dirty = false;
    SkillAssetRecord* a = findSkillAsset(store(), id_);
    if (a != nullptr) a->state = assetState;  // a new record is always ready
    return a;
  }
  SkillManagementStore& store() { return state_.stores.management; }
  std::string skills(std::string_view name) { return "home/.agents/skills/" + std::string(name); }
  bool stored() { return tree_.exists("store/skill-management.json"); }
  // The store file as start-up reads it.
  SkillManagementStore reloaded() {
    // Decoding into a fresh store keeps what is in memory from hiding something missing in the
    // file.
    SkillManagementStore s;
    EXPECT_TRUE(decodeSkillManagementDocument(s, tree_.read("store/skill-management.json")).has_value());
    return s;
  }

  SkillTree tree_;
  // Declared before the state that holds operations taken from it, so it is destroyed after the
  // state.
  FaultingIo faulting_{posixStoreIo()};
  SkillManagementState state_;
  SkillRoot root_;
  int storeDir_ = -1;
  InstallId id_{};
  StagingEntryNames names_;
};

// Phase prepared: the backup renamed back when only it exists, the candidate deleted, the record
// removed (an install, or a replace that asked for it) or its recovery cleared, the store written.
TEST_F(SkillRecoverySteps, APreparedOperationIsUndoneWhereItStands) {
  // What happens to the record: removed altogether, settled with its recovery cleared, or kept
  // with the recovery still at prepared.
  enum Left { removed, settled, kept };
  // The first group of flags says which entries exist before the call, the last group which exist
  // after it.
  struct Case {
    const char* name;
    Op op;
    bool remove;
    SkillAssetState state;
    bool target, backup, candidate, candidateIsFile;
    bool ok;
    Left left;
    bool targetAfter, backupAfter, candidateAfter;
  };
  const SkillAssetState ready = SkillAssetState::ready;
  const SkillAssetState pending = SkillAssetState::pendingVerification;
  // In the row with both target and backup, the existence check fails before the candidate is
  // deleted, so all three entries are still there afterwards. In the row whose candidate is a
  // file, there is no backup to check and the deletion itself refuses.
  const Case cases[] = {
      {"uninstall before its rename", Op::uninstall, false, ready, true, false, false, false, true, settled, true,
       false, false},
      {"uninstall renamed but not recorded", Op::uninstall, false, ready, false, true, false, false, true, settled,
       true, false, false},
      {"replace with target and backup both there", Op::replace, false, ready, true, true, true, false, false, kept,
       true, true, true},
      {"replace with neither", Op::replace, false, ready, false, false, true, false, false, kept, false, false, true},
      {"install with its candidate left", Op::install, false, ready, false, false, true, false, true, removed, false,
       false, false},
      {"install whose candidate never came", Op::install, false, ready, false, false, false, false, true, removed,
       false, false, false},
      {"replace that asked for removal", Op::replace, true, ready, true, false, true, false, true, removed, true,
       false, false},
      {"reimport awaiting its verdict", Op::replace, false, pending, true, false, true, false, true, settled, true,
       false, false},
      {"candidate that is a file", Op::install, false, ready, false, false, true, true, false, kept, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root holds the skills folder open: it is emptied, not made anew.
    for (const auto& e : std::filesystem::directory_iterator(tree_.file("home/.agents/skills")))
      std::filesystem::remove_all(e.path());
    // A file left by the row before would make a refused row look as if it had written the store.
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    store().assets.clear();
    // Each folder holds its own word, so the end of the loop can tell an untouched target from a
    // backup renamed to the target's name.
    if (c.target) tree_.write(skills("skill") + "/SKILL.md", "target");
    if (c.backup) tree_.write(skills(names_.backup) + "/SKILL.md", "backup");
    if (c.candidate && c.candidateIsFile) tree_.write(skills(names_.candidate), "file");
    if (c.candidate && !c.candidateIsFile) tree_.write(skills(names_.candidate) + "/SKILL.md", "candidate");
    addAsset(c.op, Ph::prepared, c.remove, c.state);

    auto r = commitSkillAssetChange(state_, root_, id_, kNow);
    if (c.ok) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorIs(Error::FileTransactionFailed));
    }
    // A refused file step is not a store failure, so the store stays usable for another attempt.
    EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
    const SkillAssetRecord* a = findSkillAsset(store(), id_);
    switch (c.left) {
      case removed: EXPECT_EQ(a, nullptr); break;
      case settled:
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->recovery.has_value());
        // One row starts as pendingVerification; clearing its recovery must also bring the state
        // back to ready.
        EXPECT_EQ(a->state, SkillAssetState::ready);
        break;
      case kept:
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(a->recovery.has_value());
        EXPECT_EQ(a->recovery->phase, Ph::prepared);
        break;
    }
    // What is in memory is on disk; a refusal writes nothing.
    EXPECT_EQ(stored(), c.ok);
    if (c.ok) {
      EXPECT_EQ(reloaded().assets.size(), c.left == removed ? 0u : 1u);
    }
    EXPECT_EQ(tree_.exists(skills("skill")), c.targetAfter);
    EXPECT_EQ(tree_.exists(skills(names_.backup)), c.backupAfter);
    EXPECT_EQ(tree_.exists(skills(names_.candidate)), c.candidateAfter);
    if (c.targetAfter) {
      // With no target at the start, whatever stands there now must have come from the backup.
      EXPECT_EQ(tree_.read(skills("skill") + "/SKILL.md"), c.target ? "target" : "backup");
    }
  }
}

// The store is checked first and a refusal there keeps its health; the time before the scope.
TEST_F(SkillRecoverySteps, StoreTimeAndScopeAreCheckedBeforeAnyAction) {
  // This folder is the witness: if any of the refused calls below acted, it would be gone.
  tree_.write(skills(names_.candidate) + "/SKILL.md", "candidate");
  addAsset(Op::install, Ph::prepared);

  store().loaded = false;
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), ErrorIs(Error::PersistenceFailed));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  store().loaded = true;
  // The earlier unknown outcome must survive the refusal and not be replaced by writeFailed,
  // although the call answers PersistenceFailed.
  state_.stores.managementHealth = SkillStoreHealth::outcomeUnknown;
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), ErrorIs(Error::PersistenceFailed));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::outcomeUnknown);
  state_.stores.managementHealth = SkillStoreHealth::ready;

  // A project asset against the personal root, or against another workspace's root.
  store().assets.clear();
  // The last argument makes it a project asset of workspace 3, while the root belongs to the
  // personal scope.
  addAsset(Op::install, Ph::prepared, false, SkillAssetState::ready, 3);
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), ErrorIs(Error::RootUnavailable));
  SkillRoot other = root_;
  // Only the scope differs, the open folder is the same, so the refusal can come from nothing but
  // workspace 4 not being 3.
  other.scope = SkillScopeKey{4, 1, true};
  ASSERT_THAT(commitSkillAssetChange(state_, other, id_, kNow), ErrorIs(Error::RootUnavailable));
  // Without a time a reconciled install is refused before its scope is looked at.
  findSkillAsset(store(), id_)->recovery->phase = Ph::reconciled;
  // The scope is wrong here as well, so RootUnavailable would show that the scope had been checked
  // first.
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, std::nullopt), ErrorIs(Error::RecoveryUnavailable));
  EXPECT_TRUE(tree_.exists(skills(names_.candidate)));
  EXPECT_FALSE(stored());
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);

  // The same workspace's root resolves it.
  findSkillAsset(store(), id_)->recovery->phase = Ph::prepared;
  SkillRoot same = root_;
  // Workspace 3 with an epoch of 9 matches, since the asset record is compared by workspace id and
  // not by epoch.
  same.scope = SkillScopeKey{3, 9, true};
  EXPECT_THAT(commitSkillAssetChange(state_, same, id_, kNow), IsOk());
  EXPECT_EQ(findSkillAsset(store(), id_), nullptr);
  EXPECT_FALSE(tree_.exists(skills(names_.candidate)));

  // No asset, or one without a recovery: nothing to do, nothing written.
  std::filesystem::remove(tree_.file("store/skill-management.json"));
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), IsOk());
  SkillAssetRecord plain;
  plain.installId = id_;
  plain.installedAt = 1;
  plain.targetEntry = "skill";
  ASSERT_TRUE(insertSkillAssetRecord(store(), plain).has_value());
  // The record has no recovery this time, the second way for the call to have nothing to do.
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), IsOk());
  EXPECT_FALSE(stored());
}

// Walks one uninstall through backupRenamed, reconciliationPending and reconciled, then commits
// one install. The phase is moved to reconciled by hand, in place of the catalog's verdict.
TEST_F(SkillRecoverySteps, TheLaterPhasesActByTheirTable) {
  // An uninstall whose rename is recorded waits for its verdict.
  tree_.write(skills(names_.backup) + "/SKILL.md", "backup");
  addAsset(Op::uninstall, Ph::backupRenamed);
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), IsOk());
  SkillAssetRecord* a = findSkillAsset(store(), id_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->recovery->phase, Ph::reconciliationPending);
  EXPECT_EQ(a->state, SkillAssetState::pendingVerification);
  // The new phase must be in the file too, or a restart would find the uninstall at the phase
  // before.
  EXPECT_EQ(reloaded().assets.at(0).recovery->phase, Ph::reconciliationPending);
  // Waiting: nothing more.
  std::filesystem::remove(tree_.file("store/skill-management.json"));
  // Deleting the file first turns its absence into proof that a waiting asset is not written
  // again.
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), IsOk());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(tree_.exists(skills(names_.backup)));
  // A reconciled uninstall needs no time: the backup goes and so does the record.
  a->recovery->phase = Ph::reconciled;
  // An uninstall leaves no record that could hold a time, so the missing one is accepted here,
  // unlike for an install.
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, std::nullopt), IsOk());
  EXPECT_EQ(findSkillAsset(store(), id_), nullptr);
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_TRUE(reloaded().assets.empty());

  // A reconciled install takes the recorded candidate hash as its content hash.
  tree_.write(skills("skill") + "/SKILL.md", "new");
  // The same id can be inserted again because the uninstall has just removed its record.
  addAsset(Op::install, Ph::reconciled);
  EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), IsOk());
  a = findSkillAsset(store(), id_);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->recovery.has_value());
  // The value 2 comes from the candidate hash; the record was inserted with 1.
  EXPECT_EQ(a->contentHash[0], 2);
  EXPECT_TRUE(tree_.exists(skills("skill")));
}

// A write whose outcome is unknown marks the store outcome_unknown; one that failed, write_failed.
TEST_F(SkillRecoverySteps, AStoreWriteErrorSetsTheHealthWhateverThePhase) {
  // Each row pairs a phase with the flush that fails and the error and health expected from it.
  struct Case {
    Ph phase;
    std::uint32_t fsync;  // 1: the temporary's flush (failed); 2: the flush after the rename (unknown)
    Error error;
    SkillStoreHealth health;
  };
  // Both phases end in a store write but reach it differently, one by marking the asset for
  // verification and the other by undoing it. The health must not depend on which.
  const Case cases[] = {
      {Ph::candidatePublished, 1, Error::PersistenceFailed, SkillStoreHealth::writeFailed},
      {Ph::candidatePublished, 2, Error::PersistenceOutcomeUnknown, SkillStoreHealth::outcomeUnknown},
      {Ph::prepared, 1, Error::PersistenceFailed, SkillStoreHealth::writeFailed},
      {Ph::prepared, 2, Error::PersistenceOutcomeUnknown, SkillStoreHealth::outcomeUnknown},
  };
  for (const Case& c : cases) {
    // Joins both values in one number: fsync 2 adds 2 to ten times the phase.
    SCOPED_TRACE(static_cast<int>(c.fsync) + 10 * static_cast<int>(c.phase));
    store().assets.clear();
    state_.stores.managementHealth = SkillStoreHealth::ready;
    // No candidate or backup exists, so the undo of the prepared rows has no file work and goes
    // straight to the store write.
    tree_.write(skills("skill") + "/SKILL.md", "x");
    addAsset(Op::install, c.phase);
    faulting_.arm(IoOp::fsync, c.fsync);
    EXPECT_THAT(commitSkillAssetChange(state_, root_, id_, kNow), ErrorIs(c.error));
    // Disarmed before the next row, so that no fault is left over for its setup.
    faulting_.disarm();
    EXPECT_EQ(state_.stores.managementHealth, c.health);
  }
}

// Calls the marking step directly, without the phase selection of commitSkillAssetChange, so that
// phases which would never lead there are tried as well.
TEST_F(SkillRecoverySteps, ReconciliationPendingAcceptsOnlyAFinishedFileStep) {
  struct Case {
    Op op;
    Ph phase;
    SkillAssetState state;
    bool accepted;
    bool dirty;
  };
  const SkillAssetState ready = SkillAssetState::ready;
  const SkillAssetState pending = SkillAssetState::pendingVerification;
  // The fourth row already has the phase but not the state, so it counts as a change and marks the
  // store. Of the two backupRenamed rows only the uninstall passes, because a replace has yet to
  // publish its candidate.
  const Case cases[] = {
      {Op::install, Ph::candidatePublished, ready, true, true},
      {Op::replace, Ph::candidatePublished, ready, true, true},
      {Op::uninstall, Ph::backupRenamed, ready, true, true},
      {Op::uninstall, Ph::reconciliationPending, ready, true, true},
      {Op::replace, Ph::reconciliationPending, pending, true, false},  // already there: written, not dirtied
      {Op::install, Ph::prepared, ready, false, false},
      {Op::uninstall, Ph::prepared, ready, false, false},
      {Op::replace, Ph::backupRenamed, ready, false, false},
      {Op::replace, Ph::reconciled, pending, false, false},
      {Op::uninstall, Ph::rollbackPending, ready, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(static_cast<int>(c.phase)));
    store().assets.clear();
    std::filesystem::remove(tree_.file("store/skill-management.json"));
    addAsset(c.op, c.phase, false, c.state);
    auto r = markSkillReconciliationPending(store(), id_);
    const SkillAssetRecord* a = findSkillAsset(store(), id_);
    if (c.accepted) {
      EXPECT_THAT(r, IsOk());
      EXPECT_EQ(a->recovery->phase, Ph::reconciliationPending);
      EXPECT_EQ(a->state, pending);
      EXPECT_TRUE(stored());
      EXPECT_EQ(reloaded().assets.at(0).state, pending);
    } else {
      EXPECT_THAT(r, ErrorIs(Error::InvalidTransaction));
      // A refusal must leave both phase and state alone, not just report the error.
      EXPECT_EQ(a->recovery->phase, c.phase);
      EXPECT_EQ(a->state, c.state);
      EXPECT_FALSE(stored());
    }
    // The mark outlives a successful write. resumeScopeSkillOperations depends on that to notice
    // the change and raise the revision.
    EXPECT_EQ(store().dirty, c.dirty);
  }
  InstallId other{};
  EXPECT_THAT(markSkillReconciliationPending(store(), other), ErrorIs(Error::AssetNotFound));
  // The asset is still there but has no recovery, which must give a different error from an
  // unknown id.
  findSkillAsset(store(), id_)->recovery.reset();
  EXPECT_THAT(markSkillReconciliationPending(store(), id_), ErrorIs(Error::TransactionMissing));

  store().assets.clear();
  addAsset(Op::install, Ph::candidatePublished);
  // With no valid folder descriptor the store file cannot be written, so the failure is certain
  // and not of unknown outcome.
  store().directory = -1;
  EXPECT_THAT(markSkillReconciliationPending(store(), id_), ErrorIs(Error::PersistenceFailed));
  store().directory = storeDir_;
  // The second flush follows the rename, so the new file may or may not last: the outcome is
  // unknown.
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_THAT(markSkillReconciliationPending(store(), id_), ErrorIs(Error::PersistenceOutcomeUnknown));
  faulting_.disarm();
}

TEST_F(SkillRecoverySteps, AStagingEntryIsDeletedOnlyWhenItIsAFolder) {
  // The copy shares the open folder but gets its own fault injector, so deletions can be made to
  // fail here while root_ keeps plain operations. It must not be closed, since TearDown closes the
  // same folder.
  SkillRoot root = root_;
  FaultingIo deletes(posixStoreIo());
  root.io = deletes.io();
  // A missing entry is success, which lets an interrupted cleanup be repeated.
  EXPECT_THAT(deleteSkillEntryIfPresent(root, ".absent"), IsOk());
  // Several levels deep, to show that the whole tree goes and not just an empty folder.
  tree_.write(skills(".tree/a/b/c"), "deep");
  EXPECT_THAT(deleteSkillEntryIfPresent(root, ".tree"), IsOk());
  EXPECT_FALSE(tree_.exists(skills(".tree")));

  tree_.write(skills(".file"), "f");
  tree_.mkdir("elsewhere");
  // The link points to a real folder, so code that followed it would take it for one and delete
  // it.
  ASSERT_EQ(::symlink(tree_.file("elsewhere").c_str(), tree_.file(skills(".link")).c_str()), 0);
  // The last two are not plain entry names: one has a separator and one is empty. They are
  // refused, not treated as missing.
  for (std::string_view name : {".file", ".link", "a/b", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(deleteSkillEntryIfPresent(root, name), ErrorIs(Error::FileTransactionFailed));
  }
  EXPECT_TRUE(tree_.exists(skills(".file")));
  EXPECT_TRUE(tree_.exists(skills(".link")));
  EXPECT_TRUE(tree_.exists("elsewhere"));

  tree_.mkdir(skills(".kept"));
  // The folder is there and the probe passes, so the error comes from the deletion alone.
  deletes.arm(IoOp::deleteTreeAt, 1);
  EXPECT_THAT(deleteSkillEntryIfPresent(root, ".kept"), ErrorIs(Error::FileTransactionFailed));
  // Here the lookup fails. That must not be read as the entry being absent, which would count as
  // success.
  deletes.arm(IoOp::statAt, 1);
  EXPECT_THAT(deleteSkillEntryIfPresent(root, ".kept"), ErrorIs(Error::FileTransactionFailed));
  deletes.disarm();
  EXPECT_TRUE(tree_.exists(skills(".kept")));
}

// Attaching a recovery checks the operation, the names and the asset's state. The refused shapes
// come first, on a record that has to stay without a recovery through all of them.
TEST_F(SkillRecoverySteps, ARecoveryIsAttachedOnlyInItsShapes) {
  SkillAssetRecord r;
  r.installId = id_;
  r.installedAt = 1;
  r.targetEntry = "skill";
  ASSERT_TRUE(insertSkillAssetRecord(store(), r).has_value());
  store().dirty = false;
  // The arguments are the candidate, the backup, the operation, the phase and the removal flag, in
  // that order.
  const auto rec = [](std::optional<std::string> c, std::optional<std::string> b, Op op, Ph p, bool remove = false) {
    SkillAssetRecovery x;
    x.candidateEntry = std::move(c);
    x.backupEntry = std::move(b);
    x.operation = op;
    x.phase = p;
    x.removeAssetOnRollback = remove;
    return x;
  };
  // The dot and 127 letters make 128 bytes, the longest name accepted; one more letter makes 129
  // and is refused below.
  const std::string longest = "." + std::string(127, 'n');
  // The first six rows have the wrong set of names or flags for their operation, such as an
  // uninstall with a candidate. The last five have the right set but a bad name: empty, too long,
  // with a backslash, a double dot, or without the leading dot.
  const SkillAssetRecovery refused[] = {
      rec(std::nullopt, ".b", Op::uninstall, Ph::prepared, true),
      rec(".c", ".b", Op::uninstall, Ph::prepared),
      rec(std::nullopt, std::nullopt, Op::uninstall, Ph::prepared),
      rec(std::nullopt, std::nullopt, Op::install, Ph::prepared),
      rec(".c", std::nullopt, Op::replace, Ph::prepared),
      rec(std::nullopt, ".b", Op::replace, Ph::prepared),
      rec("", ".b", Op::replace, Ph::prepared),
      rec(".c", longest + "n", Op::replace, Ph::prepared),
      rec(".c\\d", ".b", Op::replace, Ph::prepared),
      rec(".c", "..", Op::replace, Ph::prepared),
      rec("c", ".b", Op::replace, Ph::prepared),
  };
  for (const SkillAssetRecovery& x : refused) {
    SCOPED_TRACE(x.candidateEntry.value_or("-") + " " + x.backupEntry.value_or("-"));
    EXPECT_THAT(beginSkillAssetRecovery(store(), id_, x), ErrorIs(Error::InvalidTransaction));
  }
  // Checked after the loop, so a single row that changed the record or marked the store would show
  // up here.
  EXPECT_FALSE(store().assets[0].recovery.has_value());
  EXPECT_FALSE(store().dirty);

  // The longest name, and names of one length that differ in a byte other than a letter's case.
  SkillAssetRecovery good = rec(longest, ".skill-backup-1", Op::replace, Ph::backupRenamed, true);
  // Accepted at phase backupRenamed too: a recovery need not start at prepared.
  good.candidateHash = ContentHash{};
  (*good.candidateHash)[31] = 7;
  ASSERT_THAT(beginSkillAssetRecovery(store(), id_, good), IsOk());
  EXPECT_TRUE(store().dirty);
  EXPECT_FALSE(stored());  // attached in memory only
  const SkillAssetRecovery& got = *store().assets[0].recovery;
  EXPECT_EQ(got.candidateEntry, longest);
  EXPECT_EQ(got.backupEntry, ".skill-backup-1");
  EXPECT_EQ(got.phase, Ph::backupRenamed);
  EXPECT_TRUE(got.removeAssetOnRollback);
  EXPECT_EQ((*got.candidateHash)[31], 7);
  // Cleared so that the next attachment starts from a record without a recovery.
  store().assets[0].recovery.reset();
  EXPECT_THAT(beginSkillAssetRecovery(store(), id_, rec(".ab1", ".ab2", Op::replace, Ph::prepared)), IsOk());

  store().assets[0].recovery.reset();
  // The same shape would be fine on an ordinary asset; here the state alone causes the refusal.
  store().assets[0].state = SkillAssetState::externallyManaged;
  EXPECT_THAT(beginSkillAssetRecovery(store(), id_, rec(".c", std::nullopt, Op::install, Ph::prepared)),
              ErrorIs(Error::InvalidTransaction));
  InstallId other{};
  EXPECT_THAT(beginSkillAssetRecovery(store(), other, rec(".c", std::nullopt, Op::install, Ph::prepared)),
              ErrorIs(Error::AssetNotFound));
}

// Each step breaks one condition and puts it right before the next, so every expected error has a
// single cause. The order follows the checks in the code, first for the personal scope and then
// for a workspace.
TEST(SkillCatalogRefreshSteps, EachRefusalWithoutAVerification) {
  SkillManagementState state;
  SkillCatalogCoordinator& c = state.catalogs;
  c.catalogAvailable = true;
  SkillCatalogJob* const busy = reinterpret_cast<SkillCatalogJob*>(&state);  // only compared with null
  c.personal.job = busy;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::CatalogLoading);
  c.personal.job = nullptr;
  // The job is cleared first, because a running job is reported before the generation is looked
  // at.
  c.personal.generation = UINT64_MAX;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::CatalogRequestGenerationExhausted);

  SkillCatalogWorkspace w;
  w.id = 7;
  w.epoch = 2;
  w.catalogReady = 1;
  w.present = true;
  c.workspaces.push_back(w);
  // The reference stays valid because nothing more is added to the list in this test.
  SkillCatalogWorkspace& ws = c.workspaces.back();
  // The key holds id, epoch and the workspace flag. Id 8 is not in the list; the next line has the
  // right id but epoch 3 where the workspace is at 2.
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{8, 2, true}), Error::UnknownWorkspace);
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 3, true}), Error::WorkspaceEpochMismatch);
  ws.catalogReady = 0;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::CatalogUnavailable);
  ws.catalogReady = 1;
  ws.scope.job = busy;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::CatalogLoading);
  ws.scope.job = nullptr;
  ws.scope.generation = UINT64_MAX;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::CatalogRequestGenerationExhausted);
  // Below the largest generation the request is made: without a home it finds no catalog.
  ws.scope.generation = 4;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::CatalogUnavailable);
  // A request that finds no catalog must not use up a generation number.
  EXPECT_EQ(ws.scope.generation, 4u);
}

// A queue that refuses each job by returning the number of QueueFull, and calls neither of the
// functions it is given.
std::uint16_t refuseFull(void*, void*, void (*)(void*), void (*)(void*)) noexcept {
  return errorNumber(Error::QueueFull);
}

// With a verification stored, the caller's own checks stand: only the generation and the
// workspace record are looked at, and a refused request leaves the verification as it was.
TEST(SkillCatalogRefreshSteps, AVerificationSkipsTheCallersChecksAndSurvivesARefusal) {
  SkillManagementState state;
  SkillCatalogCoordinator& c = state.catalogs;
  // Without a verification this would answer ExecutorShuttingDown, so QueueFull below shows that
  // the check was skipped.
  c.closing = true;  // not looked at again
  c.catalogAvailable = true;
  state.stores.sourceSettingsLoaded = true;
  c.home = "/nonexistent-home";
  c.queue.submit = &refuseFull;
  c.personal.job = reinterpret_cast<SkillCatalogJob*>(&state);  // nor is a running job
  const InstallId id{9};
  c.pendingVerification = makePendingSkillVerification({}, "pdf", id, Op::uninstall);
  c.personal.generation = 4;
  // QueueFull can come only from the submit function, so the request got as far as the queue.
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), Error::QueueFull);
  EXPECT_TRUE(c.pendingVerification.present);
  // The copy sent with the request had generation 5, but the stored verification and the scope
  // must keep their old values after the refusal.
  EXPECT_FALSE(c.pendingVerification.generationPresent);
  EXPECT_EQ(c.pendingVerification.generation, 0u);
  EXPECT_EQ(c.personal.generation, 4u);
  // The pointer was never a real job, so it is removed before anything could use it as one.
  c.personal.job = nullptr;

  SkillCatalogWorkspace w;
  w.id = 7;
  w.epoch = 2;
  w.catalogReady = 0;  // not looked at again either
  w.present = true;
  w.root = "/nonexistent-ws";
  c.workspaces.push_back(w);
  c.pendingVerification = makePendingSkillVerification({7, 2, true}, "pdf", id, Op::uninstall);
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::QueueFull);
  // Even with a verification the workspace must be known, as its record supplies the next
  // generation.
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{8, 2, true}), Error::UnknownWorkspace);
  // The limit is checked here too, because 1 would be added to the largest value.
  c.workspaces.back().scope.generation = UINT64_MAX;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), Error::CatalogRequestGenerationExhausted);
  EXPECT_FALSE(c.pendingVerification.generationPresent);
}

// A queue that keeps what it is given; the test cancels it, and the pump then frees it.
struct HeldJobs {
  // Each job is kept with its cancel function, the only way this queue ever ends one.
  std::vector<std::pair<void*, void (*)(void*)>> jobs;
  // The run function is left unnamed and unused, so a job stays outstanding until the test cancels
  // it. Returning 0 tells the caller that it was accepted.
  static std::uint16_t submit(void* self, void* job, void (*)(void*), void (*cancel)(void*)) noexcept {
    static_cast<HeldJobs*>(self)->jobs.emplace_back(job, cancel);
    return 0;
  }
  // The list is emptied afterwards, so a second call does not cancel the same job again.
  void cancelAll() {
    for (auto& [job, cancel] : jobs) cancel(job);
    jobs.clear();
  }
};

// An accepted request gives the verification the request's generation, for exactly that
// request's harvest; the scope's generation moves with it.
TEST(SkillCatalogRefreshSteps, AnAcceptedRequestGivesTheVerificationItsGeneration) {
  SkillTree tree;
  tree.mkdir("home");
  SkillManagementState state;
  SkillCatalogCoordinator& c = state.catalogs;
  HeldJobs held;
  c.catalogAvailable = true;
  state.stores.sourceSettingsLoaded = true;
  // A real folder this time, and a queue that accepts, so the request can succeed.
  c.home = tree.file("home");
  c.queue.context = &held;
  c.queue.submit = &HeldJobs::submit;
  const InstallId id{9};
  c.pendingVerification = makePendingSkillVerification({}, "pdf", id, Op::uninstall);
  // The next request takes 4 + 1 = 5, and the verification and the scope must both end up with it.
  c.personal.generation = 4;
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{}), static_cast<Error>(0));
  EXPECT_EQ(held.jobs.size(), 1u);
  EXPECT_TRUE(c.pendingVerification.present);
  EXPECT_TRUE(c.pendingVerification.generationPresent);
  EXPECT_EQ(c.pendingVerification.generation, 5u);
  EXPECT_EQ(c.personal.generation, 5u);
  // The target must come through unchanged, since only the generation fields are filled in.
  EXPECT_EQ(c.pendingVerification.target(), "pdf");

  // Without a verification nothing is attached.
  c.pendingVerification = PendingSkillVerification{};
  // The first job is cancelled and pumped away before the second request is made.
  held.cancelAll();
  (void)pumpSkillCatalogs(state, c.budget, {}, {});
  SkillCatalogWorkspace w;
  w.id = 7;
  w.epoch = 2;
  w.catalogReady = 1;
  w.present = true;
  w.root = tree.file("home");
  // The workspace counts on its own: 11 becomes 12, whatever number the personal scope has
  // reached.
  w.scope.generation = 11;
  c.workspaces.push_back(w);
  EXPECT_EQ(requestSkillCatalogRefresh(state, SkillScopeKey{7, 2, true}), static_cast<Error>(0));
  EXPECT_EQ(c.workspaces.back().scope.generation, 12u);
  // An ordinary refresh must not make a verification appear where there was none.
  EXPECT_FALSE(c.pendingVerification.present);
  EXPECT_FALSE(c.pendingVerification.generationPresent);
  // The held job is cancelled before the catalogs are closed and finished, since this queue would
  // never complete it by itself.
  held.cancelAll();
  closeSkillCatalogs(state);
  finishSkillCatalogs(state);
}

}  // namespace
}  // namespace app::skills
