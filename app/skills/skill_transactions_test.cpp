#include "app/skills/skill_transactions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;
using Op = SkillOperationKind;
using Ph = SkillRecoveryPhase;

// A personal skills folder with the store file beside it, and one asset with a recovery.
class SkillTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("home/.agents/skills");
    tree_.mkdir("state");
    auto root = openSkillsDirectory(faulting_.io(), tree_.file("home"), {});
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    stateDir_ = tree_.open("state");
    store_.io = faulting_.io();
    store_.directory = stateDir_;
    id_[0] = 7;
    names_ = stagingEntryName(id_);
  }
  void TearDown() override {
    closeSkillRoot(root_);
    ::close(stateDir_);
  }

  void addAsset(Op op, Ph phase, bool remove = false) {
    SkillAssetRecord r;
    r.installId = id_;
    r.installedAt = 10;
    r.targetEntry = "skill";
    r.contentHash[0] = 1;
    ASSERT_TRUE(insertSkillAssetRecord(store_, r).has_value());
    SkillAssetRecovery rec;
    rec.operation = op;
    rec.phase = phase;
    rec.removeAssetOnRollback = remove;
    if (op != Op::uninstall) rec.candidateEntry = names_.candidate;
    if (op != Op::install) rec.backupEntry = names_.backup;
    rec.candidateHash = ContentHash{};
    (*rec.candidateHash)[0] = 2;
    ASSERT_THAT(beginSkillAssetRecovery(store_, id_, rec), IsOk());
  }
  std::string skills(std::string_view name) { return "home/.agents/skills/" + std::string(name); }
  std::string file() { return tree_.read("state/skill-management.json"); }

  SkillTree tree_;
  FaultingIo faulting_{posixStoreIo()};
  SkillRoot root_;
  int stateDir_ = -1;
  SkillManagementStore store_;
  InstallId id_{};
  StagingEntryNames names_;
};

TEST_F(SkillTransactionTest, RollingBackAReplacePutsTheBackupOverTheTarget) {
  addAsset(Op::replace, Ph::reconciliationPending);
  store_.assets[0].state = SkillAssetState::pendingVerification;
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "old");
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  ASSERT_EQ(store_.assets.size(), 1u);
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(store_.assets[0].state, SkillAssetState::ready);
  EXPECT_NE(file().find("\"recovery\":null"), std::string::npos);
}

TEST_F(SkillTransactionTest, ASecondRollbackAfterTheRenameCompletes) {
  // The crash came after the backup was renamed back but before the last persist.
  addAsset(Op::replace, Ph::rollbackPending);
  tree_.write(skills("skill/SKILL.md"), "old");
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "old");
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  // Neither backup nor target: nothing to restore from.
  store_.assets.clear();
  addAsset(Op::replace, Ph::rollbackPending);
  std::filesystem::remove_all(tree_.file(skills("skill")));
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
}

TEST_F(SkillTransactionTest, RollingBackAnInstallRemovesTargetAndRecord) {
  addAsset(Op::install, Ph::candidatePublished, true);
  tree_.write(skills("skill/SKILL.md"), "new");
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_FALSE(tree_.exists(skills("skill")));
  EXPECT_TRUE(store_.assets.empty());
  EXPECT_EQ(file(), R"({"schema_version":1,"assets":[]})");
}

TEST_F(SkillTransactionTest, CommittingAnUninstallDeletesTheBackupAndTheRecord) {
  addAsset(Op::uninstall, Ph::backupRenamed);
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 99), IsOk());
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_TRUE(store_.assets.empty());
  EXPECT_EQ(file(), R"({"schema_version":1,"assets":[]})");
}

TEST_F(SkillTransactionTest, AFailedDeleteLeavesRollbackPendingAndTheNextCallFinishes) {
  addAsset(Op::install, Ph::candidatePublished, true);
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.candidate + "/x"), "c");
  faulting_.arm(IoOp::deleteTreeAt, 1);
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  EXPECT_NE(file().find("\"phase\":\"rollback_pending\""), std::string::npos);
  ASSERT_EQ(store_.assets.size(), 1u);
  EXPECT_TRUE(tree_.exists(skills("skill")));
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_FALSE(tree_.exists(skills("skill")));
  EXPECT_FALSE(tree_.exists(skills(names_.candidate)));
  EXPECT_TRUE(store_.assets.empty());
}

TEST_F(SkillTransactionTest, CommitOfAReplaceTakesTheCandidateHash) {
  addAsset(Op::replace, Ph::candidatePublished);
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 0), ErrorIs(Error::InvalidTransaction));
  // The refusal came after the persisted phase: a new call continues from reconciled.
  EXPECT_NE(file().find("\"phase\":\"reconciled\""), std::string::npos);
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 50), IsOk());
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_EQ(store_.assets[0].contentHash[0], 2);
  EXPECT_EQ(store_.assets[0].reimportedAt, std::optional<std::uint64_t>(50));
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
}

TEST_F(SkillTransactionTest, RefusalsChangeNothing) {
  addAsset(Op::install, Ph::prepared);
  EXPECT_THAT(advanceSkillAssetPhase(store_, id_, Ph::backupRenamed), ErrorIs(Error::InvalidTransaction));
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::InvalidTransaction));
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 1), ErrorIs(Error::InvalidTransaction));
  SkillRoot project = root_;
  project.scope = {4, 1, true};
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, project, id_), ErrorIs(Error::RootUnavailable));
  InstallId other{};
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, other, std::nullopt, 1), ErrorIs(Error::AssetNotFound));
  EXPECT_FALSE(tree_.exists("state/skill-management.json"));
  ASSERT_THAT(advanceSkillAssetPhase(store_, id_, Ph::candidatePublished), IsOk());
  EXPECT_THAT(advanceSkillAssetPhase(store_, id_, Ph::rollbackPending), ErrorIs(Error::InvalidTransaction));
  store_.assets.clear();
  addAsset(Op::uninstall, Ph::prepared);
  EXPECT_THAT(advanceSkillAssetPhase(store_, id_, Ph::candidatePublished), ErrorIs(Error::InvalidTransaction));
  ASSERT_THAT(clearSkillAssetRecovery(store_, id_), IsOk());
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::TransactionMissing));
  // A phase move needs the record and its recovery.
  store_.dirty = false;
  EXPECT_THAT(advanceSkillAssetPhase(store_, id_, Ph::backupRenamed), ErrorIs(Error::TransactionMissing));
  EXPECT_THAT(advanceSkillAssetPhase(store_, other, Ph::backupRenamed), ErrorIs(Error::AssetNotFound));
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  EXPECT_FALSE(store_.dirty);
}

// Every (operation, from, to) pair against the table of allowed moves; rollback_pending is
// never a target and a refused move leaves the phase as it was.
TEST_F(SkillTransactionTest, OnlyTheTabledPhaseMovesAreAllowed) {
  struct Move {
    Op op;
    Ph from;
    Ph to;
  };
  const Move allowed[] = {
      {Op::install, Ph::prepared, Ph::candidatePublished},
      {Op::install, Ph::candidatePublished, Ph::reconciliationPending},
      {Op::install, Ph::candidatePublished, Ph::reconciled},
      {Op::install, Ph::reconciliationPending, Ph::reconciled},
      {Op::replace, Ph::prepared, Ph::backupRenamed},
      {Op::replace, Ph::backupRenamed, Ph::candidatePublished},
      {Op::replace, Ph::candidatePublished, Ph::reconciliationPending},
      {Op::replace, Ph::candidatePublished, Ph::reconciled},
      {Op::replace, Ph::reconciliationPending, Ph::reconciled},
      {Op::uninstall, Ph::prepared, Ph::backupRenamed},
      {Op::uninstall, Ph::backupRenamed, Ph::reconciliationPending},
      {Op::uninstall, Ph::backupRenamed, Ph::reconciled},
      {Op::uninstall, Ph::reconciliationPending, Ph::reconciled},
  };
  const Ph phases[] = {Ph::prepared,   Ph::backupRenamed, Ph::candidatePublished, Ph::reconciliationPending,
                       Ph::reconciled, Ph::rollbackPending};
  for (const Op op : {Op::install, Op::replace, Op::uninstall}) {
    for (const Ph from : phases) {
      for (const Ph to : phases) {
        SCOPED_TRACE(std::string(skillOperationWord(op)) + " " + std::to_string(static_cast<int>(from)) + " -> " +
                     std::to_string(static_cast<int>(to)));
        bool expected = false;
        for (const Move& m : allowed) expected = expected || (m.op == op && m.from == from && m.to == to);
        store_.assets.clear();
        addAsset(op, Ph::prepared);
        store_.assets[0].recovery->phase = from;
        store_.dirty = false;
        const auto moved = advanceSkillAssetPhase(store_, id_, to);
        if (expected) {
          EXPECT_THAT(moved, IsOk());
          EXPECT_EQ(store_.assets[0].recovery->phase, to);
          EXPECT_TRUE(store_.dirty);
        } else {
          EXPECT_THAT(moved, ErrorIs(Error::InvalidTransaction));
          EXPECT_EQ(store_.assets[0].recovery->phase, from);
          EXPECT_FALSE(store_.dirty);
        }
      }
    }
  }
  EXPECT_FALSE(tree_.exists("state/skill-management.json"));
}

// The terminal phase is written before any folder moves: when that write fails the error is
// returned with every folder where it was and the new phase in memory only.
TEST_F(SkillTransactionTest, AFailedFirstWriteStopsBeforeAnyFolderMoves) {
  addAsset(Op::uninstall, Ph::reconciliationPending);
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  store_.directory = -1;
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 9), ErrorIs(Error::PersistenceFailed));
  EXPECT_TRUE(tree_.exists(skills(names_.backup)));
  ASSERT_EQ(store_.assets.size(), 1u);
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::reconciled);

  store_.assets.clear();
  addAsset(Op::replace, Ph::candidatePublished);
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.candidate + "/SKILL.md"), "left");
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::PersistenceFailed));
  EXPECT_TRUE(tree_.exists(skills(names_.candidate)));
  EXPECT_TRUE(tree_.exists(skills(names_.backup)));
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "new");
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::rollbackPending);
  EXPECT_FALSE(tree_.exists("state/skill-management.json"));
}

// A rollback writes its phase with the asset ready again, so an interruption after that write
// never leaves it waiting for a verdict that can no longer come.
TEST_F(SkillTransactionTest, TheRollbackPhaseIsWrittenWithTheAssetReady) {
  addAsset(Op::install, Ph::reconciliationPending, true);
  store_.assets[0].state = SkillAssetState::pendingVerification;
  tree_.write(skills("skill/SKILL.md"), "new");
  faulting_.arm(IoOp::deleteTreeAt, 1);
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  EXPECT_NE(file().find(R"("state":"ready","recovery":{"operation":"install","phase":"rollback_pending")"),
            std::string::npos)
      << file();
  EXPECT_EQ(store_.assets[0].state, SkillAssetState::ready);
}

// Undoing an uninstall never puts the backup over a target that exists again: 590 with both
// folders kept and rollback_pending recorded for a later call; with the target gone it
// completes.
TEST_F(SkillTransactionTest, AnUninstallRollbackKeepsATargetThatExistsAgain) {
  addAsset(Op::uninstall, Ph::backupRenamed);
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  tree_.mkdir(skills("skill"));  // empty: a rename would replace it
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  EXPECT_TRUE(tree_.exists(skills("skill")));
  EXPECT_FALSE(tree_.exists(skills("skill/SKILL.md")));
  EXPECT_EQ(tree_.read(skills(names_.backup + "/SKILL.md")), "old");
  EXPECT_NE(file().find("\"phase\":\"rollback_pending\""), std::string::npos);
  tree_.write(skills("skill/SKILL.md"), "other");
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "other");
  EXPECT_EQ(tree_.read(skills(names_.backup + "/SKILL.md")), "old");
  std::filesystem::remove_all(tree_.file(skills("skill")));
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "old");
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
}

// The commit's idempotent ends: an uninstall whose backup is already gone completes; an
// uninstall record without a backup name is refused and deletes nothing; an install with no
// hash given and none recorded keeps its hash and time and still becomes ready.
TEST_F(SkillTransactionTest, CommitEdges) {
  addAsset(Op::uninstall, Ph::reconciled);
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 5), IsOk());
  EXPECT_TRUE(store_.assets.empty());

  addAsset(Op::uninstall, Ph::reconciliationPending);
  store_.assets[0].recovery->backupEntry.reset();
  tree_.write(skills("kept/SKILL.md"), "kept");
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 5), ErrorIs(Error::InvalidTransaction));
  EXPECT_EQ(tree_.read(skills("kept/SKILL.md")), "kept");
  ASSERT_EQ(store_.assets.size(), 1u);

  store_.assets.clear();
  addAsset(Op::install, Ph::candidatePublished);
  store_.assets[0].recovery->candidateHash.reset();
  store_.assets[0].reimportedAt = 20;
  tree_.write(skills("skill/SKILL.md"), "new");
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 30), IsOk());
  EXPECT_EQ(store_.assets[0].contentHash[0], 1);
  EXPECT_EQ(store_.assets[0].reimportedAt, std::optional<std::uint64_t>(20));
  EXPECT_EQ(store_.assets[0].state, SkillAssetState::ready);
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "new");
}

// A project asset moves only through the skills folder of its own workspace; the root of
// another workspace is refused before anything is written or moved.
TEST_F(SkillTransactionTest, AProjectAssetNeedsTheRootOfItsOwnWorkspace) {
  addAsset(Op::install, Ph::candidatePublished, true);
  store_.assets[0].isProject = true;
  store_.assets[0].workspaceId = 3;
  tree_.write(skills("skill/SKILL.md"), "new");
  SkillRoot other = root_;
  other.scope = {4, 1, true};
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, other, id_), ErrorIs(Error::RootUnavailable));
  EXPECT_THAT(commitSkillAssetTransaction(store_, other, id_, std::nullopt, 5), ErrorIs(Error::RootUnavailable));
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::candidatePublished);
  EXPECT_TRUE(tree_.exists(skills("skill")));
  EXPECT_FALSE(tree_.exists("state/skill-management.json"));
  SkillRoot own = root_;
  own.scope = {3, 1, true};
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, own, id_), IsOk());
  EXPECT_FALSE(tree_.exists(skills("skill")));
  EXPECT_TRUE(store_.assets.empty());
}

// A commit under way (phase reconciled, its backup perhaps deleted already) is never undone: a
// rollback refuses it and leaves the new folder, the backup and the store as they are.
TEST_F(SkillTransactionTest, ARollbackRefusesACommitUnderWay) {
  addAsset(Op::replace, Ph::reconciled);
  store_.dirty = false;
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::InvalidTransaction));
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "new");
  EXPECT_EQ(tree_.read(skills(names_.backup + "/SKILL.md")), "old");
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::reconciled);
  EXPECT_FALSE(store_.dirty);
  EXPECT_FALSE(tree_.exists("state/skill-management.json"));
}

// A content hash the caller gives is taken over the recorded candidate's.
TEST_F(SkillTransactionTest, AGivenHashIsTakenOverTheCandidateHash) {
  addAsset(Op::replace, Ph::reconciliationPending);
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  ContentHash given{};
  given[0] = 9;
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, given, 70), IsOk());
  EXPECT_EQ(store_.assets[0].contentHash, given);
  EXPECT_EQ(store_.assets[0].reimportedAt, std::optional<std::uint64_t>(70));
  EXPECT_NE(file().find("\"content_hash\":\"09"), std::string::npos) << file();
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
}

// A commit whose clock reads earlier than the install (the clock was set back meanwhile) dates
// the reimport at the install, so the file it writes still loads at the next start.
TEST_F(SkillTransactionTest, ACommitBeforeTheInstallTimeKeepsTheStoreLoadable) {
  addAsset(Op::replace, Ph::reconciliationPending);
  tree_.write(skills("skill/SKILL.md"), "new");
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 4), IsOk());
  EXPECT_EQ(store_.assets[0].reimportedAt, std::optional<std::uint64_t>(10));
  SkillManagementStore loaded;
  ASSERT_THAT(decodeSkillManagementDocument(loaded, file()), IsOk()) << file();
  ASSERT_EQ(loaded.assets.size(), 1u);
  EXPECT_EQ(loaded.assets[0].reimportedAt, std::optional<std::uint64_t>(10));
  EXPECT_EQ(loaded.assets[0].contentHash[0], 2);
}

// A replace whose backup cannot be deleted keeps its recovery at reconciled, so that the next
// call deletes the backup and only then makes the asset ready.
TEST_F(SkillTransactionTest, AReplaceWhoseBackupStaysIsCommittedByTheNextCall) {
  addAsset(Op::replace, Ph::reconciliationPending);
  tree_.write(skills("skill/SKILL.md"), "new");
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  faulting_.arm(IoOp::deleteTreeAt, 1);
  EXPECT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 40), ErrorIs(Error::FileTransactionFailed));
  EXPECT_TRUE(tree_.exists(skills(names_.backup)));
  ASSERT_TRUE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::reconciled);
  EXPECT_EQ(store_.assets[0].contentHash[0], 1);
  EXPECT_NE(file().find("\"phase\":\"reconciled\""), std::string::npos);
  ASSERT_THAT(commitSkillAssetTransaction(store_, root_, id_, std::nullopt, 40), IsOk());
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(store_.assets[0].contentHash[0], 2);
}

// Rolling a replace back deletes the target before the backup takes its name; a delete that
// fails is reported, even where the rename would go through (an emptied target), and the next
// call finishes the restore.
TEST_F(SkillTransactionTest, AReplaceRollbackReportsATargetItCannotDelete) {
  addAsset(Op::replace, Ph::reconciliationPending);
  tree_.mkdir(skills("skill"));
  tree_.write(skills(names_.backup + "/SKILL.md"), "old");
  faulting_.arm(IoOp::deleteTreeAt, 2);  // the candidate's delete comes first
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  EXPECT_EQ(tree_.read(skills(names_.backup + "/SKILL.md")), "old");
  ASSERT_TRUE(store_.assets[0].recovery.has_value());
  EXPECT_NE(file().find("\"phase\":\"rollback_pending\""), std::string::npos);
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "old");
  EXPECT_FALSE(tree_.exists(skills(names_.backup)));
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
}

// An uninstall with neither its backup nor its target left has nothing to put back: the
// rollback fails with 590 and keeps the recovery rather than call the asset restored.
TEST_F(SkillTransactionTest, AnUninstallRollbackWithNeitherFolderFails) {
  addAsset(Op::uninstall, Ph::backupRenamed);
  EXPECT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), ErrorIs(Error::FileTransactionFailed));
  ASSERT_TRUE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(store_.assets[0].recovery->phase, Ph::rollbackPending);
  EXPECT_NE(file().find("\"phase\":\"rollback_pending\""), std::string::npos);
  // With the target back (renamed back before the crash) the same call completes.
  tree_.write(skills("skill/SKILL.md"), "old");
  ASSERT_THAT(rollbackSkillAssetTransaction(store_, root_, id_), IsOk());
  EXPECT_FALSE(store_.assets[0].recovery.has_value());
  EXPECT_EQ(tree_.read(skills("skill/SKILL.md")), "old");
}

}  // namespace
}  // namespace app::skills
