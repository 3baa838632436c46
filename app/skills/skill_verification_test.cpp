// The harvest's verdict on a pending asset operation, over a real home folder and store file:
// which job may consume the pending record, and what the folder and the catalog then decide.
#include "app/skills/skill_verification.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/skills/skill_scan.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using Op = SkillOperationKind;
using Ph = SkillRecoveryPhase;

const InstallId kId = {0xab, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kTarget = "pdf";
constexpr std::uint64_t kGeneration = 4;
constexpr std::uint64_t kNow = 1'800'000'000;

class SkillVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("store");
    tree_.mkdir("home/.agents/skills");
    storeDir_.fd = tree_.open("store");
    state_.io = faulting_.io();
    SkillManagementStore& store = state_.stores.management;
    store.io = faulting_.io();
    store.directory = storeDir_.fd;
    store.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.catalogs.home = tree_.file("home");
  }

  std::string skills(std::string_view name) const { return "home/.agents/skills/" + std::string(name); }

  // The asset waiting for its verdict: an install (or replace) whose candidate hash is the hash
  // of the folder now at the target, or an uninstall whose folder has the backup name. A replace,
  // or an install given `backup`, keeps the old folder beside the target under the backup name.
  void waiting(Op op, bool backup = false) {
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = std::string(kTarget);
    a.installedAt = 1'700'000'000;
    a.state = SkillAssetState::pendingVerification;
    SkillAssetRecovery r;
    r.operation = op;
    r.phase = Ph::reconciliationPending;
    const StagingEntryNames names = stagingEntryName(kId);
    if (op == Op::uninstall) {
      tree_.write(skills(names.backup + "/SKILL.md"), "---\nname: pdf\n---\nOld.\n");
      r.backupEntry = names.backup;
    } else {
      tree_.write(skills("pdf/SKILL.md"), "---\nname: pdf\n---\nNew.\n");
      ScopedFd folder(tree_.open(skills("pdf")));
      auto scan = scanSkillDirectory(posixStoreIo(), folder.fd);
      ASSERT_TRUE(scan.has_value());
      r.candidateHash = scan->contentHash;
      r.candidateEntry = names.candidate;
      if (op == Op::replace || backup) {
        tree_.write(skills(names.backup + "/SKILL.md"), "---\nname: pdf\n---\nOld.\n");
        r.backupEntry = names.backup;
      }
    }
    a.recovery = r;
    state_.stores.management.assets.push_back(a);
    PendingSkillVerification& p = state_.catalogs.pendingVerification;
    p = PendingSkillVerification{};
    p.installId = kId;
    p.operation = op;
    p.targetLength = kTarget.size();
    std::copy(kTarget.begin(), kTarget.end(), p.targetEntry.begin());
    p.generation = kGeneration;
    p.generationPresent = true;
    p.present = true;
    request_ = p;
  }

  // The personal catalog as the engine gives it: the target listed from the home's agents
  // folder, and an issue naming it when flagged.
  const SkillCatalogSlot* catalog(bool listed, bool flagged) {
    entry_ = SkillEntry{};
    entry_.invocationName = kTarget;
    entry_.skillPolicyKey = kTarget;
    entry_.providerId = kDirectoryProviderId;
    entry_.contributionId = "c0ffee";
    entry_.sourceInstanceId = kAgentsWorkspaceSourceId;
    entry_.sourceScope = SkillSourceScope::workspace;
    issue_ = SkillIssue{};
    issue_.skillPolicyKey = kTarget;
    issue_.hasSkillPolicyKey = true;
    issue_.providerId = kDirectoryProviderId;
    issue_.sourceInstanceId = kAgentsWorkspaceSourceId;
    issue_.sourceScope = SkillSourceScope::workspace;
    slot_.catalog.skills = listed ? &entry_ : nullptr;
    slot_.catalog.skillCount = listed ? 1 : 0;
    slot_.catalog.issues = flagged ? &issue_ : nullptr;
    slot_.catalog.issueCount = flagged ? 1 : 0;
    slot_.state = 2;
    return &slot_;
  }

  // Whether the verdict moved a folder the catalog was read with.
  bool verify(const SkillCatalogSlot* slot, SkillScopeKey key = {}, std::uint64_t generation = kGeneration) {
    const SkillCatalogTime now{clock_.value_or(0), clock_.has_value()};
    return verifyPendingSkillOperation(state_, key, generation, request_, slot, now);
  }

  const SkillAssetRecord* asset() { return findSkillAsset(state_.stores.management, kId); }
  bool stillWaiting() {
    const SkillAssetRecord* a = asset();
    return a != nullptr && a->recovery && a->recovery->phase == Ph::reconciliationPending &&
           a->state == SkillAssetState::pendingVerification;
  }

  SkillTree tree_;
  FaultingIo faulting_{posixStoreIo()};
  ScopedFd storeDir_{-1};
  SkillManagementState state_;
  std::optional<std::uint64_t> clock_ = 1'800'000'000;
  PendingSkillVerification request_;
  SkillEntry entry_;
  SkillIssue issue_;
  SkillCatalogSlot slot_;
};

// Install and replace by what the catalog says of a folder whose hash is the candidate's:
// listed and not flagged commits (with a time), flagged rolls back (with or without one), and
// neither leaves the asset waiting; every verdict consumes the pending record. A verdict that
// removed a backup beside the target or rolled the target back says so (the catalog it was given
// no longer shows the folder as it is); a plain install committed, or a verdict not given, does not.
TEST_F(SkillVerification, AnInstallIsDecidedByTheCatalog) {
  struct Case {
    const char* name;
    Op op;
    bool backup;
    bool listed;
    bool flagged;
    std::optional<std::uint64_t> clock;
    enum { waits, committed, rolledBack } outcome;
    bool moved;
  };
  const Case cases[] = {
      {"listed", Op::install, false, true, false, kNow, Case::committed, false},
      {"listed without a time", Op::install, false, true, false, std::nullopt, Case::waits, false},
      {"listed at time 0", Op::install, false, true, false, 0, Case::waits, false},
      {"not listed, no issue", Op::install, false, false, false, kNow, Case::waits, false},
      {"flagged and listed", Op::install, false, true, true, kNow, Case::rolledBack, true},
      {"flagged, not listed, no time", Op::install, false, false, true, std::nullopt, Case::rolledBack, true},
      {"install over a folder kept as backup, listed", Op::install, true, true, false, kNow, Case::committed, true},
      {"install over a folder kept as backup, no time", Op::install, true, true, false, std::nullopt, Case::waits,
       false},
      {"replace listed", Op::replace, false, true, false, kNow, Case::committed, true},
      {"replace flagged", Op::replace, false, false, true, kNow, Case::rolledBack, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    state_.stores.management.assets.clear();
    waiting(c.op, c.backup);
    clock_ = c.clock;
    const ContentHash candidate = *asset()->recovery->candidateHash;
    EXPECT_EQ(verify(catalog(c.listed, c.flagged)), c.moved);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
    switch (c.outcome) {
      case Case::waits:
        EXPECT_TRUE(stillWaiting());
        EXPECT_TRUE(tree_.exists(skills("pdf")));
        break;
      case Case::committed:
        ASSERT_NE(asset(), nullptr);
        EXPECT_FALSE(asset()->recovery.has_value());
        EXPECT_EQ(asset()->state, SkillAssetState::ready);
        EXPECT_EQ(asset()->contentHash, candidate);
        EXPECT_EQ(asset()->reimportedAt, clock_);
        EXPECT_EQ(tree_.read(skills("pdf/SKILL.md")), "---\nname: pdf\n---\nNew.\n");
        EXPECT_FALSE(tree_.exists(skills(stagingEntryName(kId).backup)));
        break;
      case Case::rolledBack:
        if (c.op == Op::install) {
          EXPECT_EQ(asset(), nullptr);
          EXPECT_FALSE(tree_.exists(skills("pdf")));
        } else {
          ASSERT_NE(asset(), nullptr);
          EXPECT_FALSE(asset()->recovery.has_value());
          EXPECT_EQ(tree_.read(skills("pdf/SKILL.md")), "---\nname: pdf\n---\nOld.\n");
        }
        break;
    }
  }
}

// A folder that is not the candidate (its hash differs) decides nothing, issue or not.
TEST_F(SkillVerification, AFolderThatIsNotTheCandidateDecidesNothing) {
  waiting(Op::install);
  tree_.write(skills("pdf/extra.txt"), "changed by hand");
  verify(catalog(true, true));
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_TRUE(stillWaiting());
  EXPECT_TRUE(tree_.exists(skills("pdf/extra.txt")));
}

// An uninstall is committed only when the catalog no longer lists the skill, its folder is
// gone and there is a time.
TEST_F(SkillVerification, AnUninstallIsCommittedOnlyWhenTheSkillIsGone) {
  struct Case {
    const char* name;
    bool listed;
    bool folderBack;
    bool timed;
    bool committed;
  };
  const Case cases[] = {
      {"gone", false, false, true, true},
      {"still listed", true, false, true, false},
      {"folder back, not listed", false, true, true, false},
      {"gone, no time", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    state_.stores.management.assets.clear();
    waiting(Op::uninstall);
    if (c.folderBack) tree_.write(skills("pdf/SKILL.md"), "again");
    clock_ = c.timed ? std::optional<std::uint64_t>(1'800'000'000) : std::nullopt;
    // A committed uninstall removed the backup the catalog was read with.
    EXPECT_EQ(verify(catalog(c.listed, false)), c.committed);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    if (c.committed) {
      EXPECT_EQ(asset(), nullptr);
      EXPECT_FALSE(tree_.exists(skills(stagingEntryName(kId).backup)));
    } else {
      EXPECT_TRUE(stillWaiting());
      EXPECT_TRUE(tree_.exists(skills(stagingEntryName(kId).backup)));
    }
  }
}

// Only the job that carries the pending record's own request may consume it: another
// generation, install id, scope or operation leaves it (and the asset) as they were.
TEST_F(SkillVerification, OnlyTheMatchingJobConsumesThePendingRecord) {
  waiting(Op::install);
  const PendingSkillVerification pending = request_;
  struct Case {
    const char* name;
    void (*change)(PendingSkillVerification& request, std::uint64_t& generation);
  };
  const Case cases[] = {
      {"another job generation", [](PendingSkillVerification&, std::uint64_t& g) { g = kGeneration + 1; }},
      {"another request generation", [](PendingSkillVerification& r, std::uint64_t&) { r.generation = 9; }},
      {"a request without generation", [](PendingSkillVerification& r, std::uint64_t&) { r.generationPresent = false; }},
      {"no request", [](PendingSkillVerification& r, std::uint64_t&) { r.present = false; }},
      {"another install id", [](PendingSkillVerification& r, std::uint64_t&) { r.installId[15] = 0; }},
      {"a workspace request", [](PendingSkillVerification& r, std::uint64_t&) { r.isWorkspace = true; }},
      {"another operation", [](PendingSkillVerification& r, std::uint64_t&) { r.operation = Op::replace; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_ = pending;
    std::uint64_t generation = kGeneration;
    c.change(request_, generation);
    verify(catalog(true, false), {}, generation);
    EXPECT_TRUE(state_.catalogs.pendingVerification.present);
    EXPECT_TRUE(stillWaiting());
  }
  state_.catalogs.pendingVerification.generationPresent = false;
  request_ = pending;
  verify(catalog(true, false));
  EXPECT_TRUE(state_.catalogs.pendingVerification.present);
  EXPECT_TRUE(stillWaiting());
}

// The base root: a job of a scope without one (an unknown workspace, another epoch, no home)
// drops the pending record; a job of another scope that has one leaves it for its own job.
TEST_F(SkillVerification, TheBaseRootAndTheScopeOfTheJob) {
  waiting(Op::install);
  const PendingSkillVerification pending = request_;
  SkillCatalogWorkspace w;
  w.id = 3;
  w.epoch = 2;
  w.root = tree_.file("home");
  w.present = true;
  state_.catalogs.workspaces.push_back(w);
  verify(catalog(true, false), SkillScopeKey{3, 2, true});
  EXPECT_TRUE(state_.catalogs.pendingVerification.present);
  EXPECT_TRUE(stillWaiting());

  for (const SkillScopeKey key : {SkillScopeKey{3, 1, true}, SkillScopeKey{5, 2, true}}) {
    state_.catalogs.pendingVerification = pending;
    verify(catalog(true, false), key);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    EXPECT_TRUE(stillWaiting());
  }
  state_.catalogs.pendingVerification = pending;
  state_.catalogs.home.reset();
  verify(catalog(true, false));
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_TRUE(stillWaiting());
}

// A consumed record with nothing to judge by (no catalog), or an asset that is not in the
// expected state, changes nothing else.
TEST_F(SkillVerification, AConsumedRecordWithoutAVerdictLeavesTheAsset) {
  struct Case {
    const char* name;
    void (*change)(SkillManagementState& state);
    bool withCatalog;
  };
  const Case cases[] = {
      {"no catalog", [](SkillManagementState&) {}, false},
      {"store not ready",
       [](SkillManagementState& s) { s.stores.managementHealth = SkillStoreHealth::outcomeUnknown; }, true},
      {"store not loaded", [](SkillManagementState& s) { s.stores.management.loaded = false; }, true},
      {"another phase",
       [](SkillManagementState& s) { s.stores.management.assets[0].recovery->phase = Ph::candidatePublished; }, true},
      {"another operation",
       [](SkillManagementState& s) { s.stores.management.assets[0].recovery->operation = Op::replace; }, true},
      {"another target", [](SkillManagementState& s) { s.stores.management.assets[0].targetEntry = "pdfs"; }, true},
      {"a project asset", [](SkillManagementState& s) { s.stores.management.assets[0].isProject = true; }, true},
      {"no candidate hash",
       [](SkillManagementState& s) { s.stores.management.assets[0].recovery->candidateHash.reset(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.stores.management.assets.clear();
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.stores.management.loaded = true;
    waiting(Op::install);
    c.change(state_);
    const SkillAssetRecord before = *asset();
    verify(c.withCatalog ? catalog(true, false) : nullptr);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    ASSERT_NE(asset(), nullptr);
    EXPECT_TRUE(asset()->recovery.has_value());
    EXPECT_EQ(asset()->recovery->phase, before.recovery->phase);
    EXPECT_EQ(asset()->state, SkillAssetState::pendingVerification);
    EXPECT_TRUE(tree_.exists(skills("pdf")));
  }
}

// A verdict whose store write fails marks the store: a failed write write_failed, a write of
// unknown outcome outcome_unknown.
TEST_F(SkillVerification, AFailedWriteOfTheVerdictMarksTheStore) {
  waiting(Op::install);
  state_.stores.management.directory = -1;
  verify(catalog(true, false));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::writeFailed);

  state_.stores.management.assets.clear();
  state_.stores.management.directory = storeDir_.fd;
  state_.stores.managementHealth = SkillStoreHealth::ready;
  waiting(Op::install);
  faulting_.arm(IoOp::fsync, 2);  // the temporary file's flush passes, the final file's fails
  verify(catalog(false, true));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::outcomeUnknown);
}

// An uninstall goes on only when reading the folder's metadata finds nothing there; any other
// failure to read it leaves the asset waiting with its backup.
TEST_F(SkillVerification, AnUninstallWhoseFolderCannotBeReadWaits) {
  waiting(Op::uninstall);
  faulting_.arm(IoOp::statAt, 1);
  verify(catalog(false, false));
  faulting_.disarm();
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_TRUE(stillWaiting());
  EXPECT_TRUE(tree_.exists(skills(stagingEntryName(kId).backup)));
}

// A workspace operation is judged by the catalog of its own workspace: the job's request must
// carry the pending record's workspace epoch, and the asset must belong to that workspace.
TEST_F(SkillVerification, AWorkspaceOperationIsJudgedByItsOwnWorkspace) {
  SkillCatalogWorkspace w;
  w.id = 3;
  w.epoch = 2;
  w.root = tree_.file("home");  // the home is the workspace root: one skills folder
  w.present = true;
  state_.catalogs.workspaces.push_back(w);
  struct Case {
    const char* name;
    std::uint64_t requestEpoch;
    std::uint64_t assetWorkspace;
    bool consumed;
    bool committed;
  };
  const Case cases[] = {
      {"its own workspace", 2, 3, true, true},
      {"a request of another epoch", 1, 3, false, false},
      {"an asset of another workspace", 2, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    tree_.mkdir("home/.agents/skills");
    state_.stores.management.assets.clear();
    waiting(Op::install);
    SkillAssetRecord& a = state_.stores.management.assets.back();
    a.isProject = true;
    a.workspaceId = c.assetWorkspace;
    PendingSkillVerification& p = state_.catalogs.pendingVerification;
    p.isWorkspace = true;
    p.workspaceId = 3;
    p.workspaceEpoch = 2;
    request_ = p;
    request_.workspaceEpoch = c.requestEpoch;
    verify(catalog(true, false), SkillScopeKey{3, 2, true});
    EXPECT_EQ(state_.catalogs.pendingVerification.present, !c.consumed);
    if (c.committed) {
      ASSERT_NE(asset(), nullptr);
      EXPECT_FALSE(asset()->recovery.has_value());
      EXPECT_EQ(asset()->state, SkillAssetState::ready);
    } else {
      EXPECT_TRUE(stillWaiting());
    }
    EXPECT_TRUE(tree_.exists(skills("pdf")));
  }
}

// The asset must still have the target the pending record names: an asset whose target was
// changed is not judged by the catalog's view of the old name, even with the candidate's
// content in its folder.
TEST_F(SkillVerification, AnAssetWithAnotherTargetIsNotJudged) {
  waiting(Op::install);
  std::filesystem::copy(tree_.file(skills("pdf")), tree_.file(skills("pdf2")));
  state_.stores.management.assets.back().targetEntry = "pdf2";
  verify(catalog(true, false));
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  ASSERT_NE(asset(), nullptr);
  ASSERT_TRUE(asset()->recovery.has_value());
  EXPECT_EQ(asset()->recovery->phase, Ph::reconciliationPending);
  EXPECT_EQ(asset()->state, SkillAssetState::pendingVerification);
}

}  // namespace
}  // namespace app::skills
