// Retry and uninstall of one installed asset over a real home folder and store file: what a
// refusal leaves of the store health, and the settling of an uninstall that awaits its verdict.
#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/skills/skill_commands.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"
#include "app/skills/skill_transactions.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;

const InstallId kId = {0xab, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kIdHex = "ab02030405060708090a0b0c0d0e0f10";
constexpr std::string_view kBackup = ".skill-backup-ab02030405060708090a0b0c0d0e0f10";
constexpr std::string_view kStorageFailed =
    R"({"accepted":false,"installId":null,"verificationPending":false,"reason":"local_storage_failed"})";

class SkillAssetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("store");
    tree_.mkdir("home/.agents/skills");
    storeDir_.fd = tree_.open("store");
    state_.io = faulting_.io();
    SkillManagementStore& store = state_.stores.management;
    store.io = state_.io;
    store.directory = storeDir_.fd;
    store.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    state_.catalogs.home = tree_.file("home");
    state_.catalogs.catalogAvailable = true;
    state_.commands.context = this;
    state_.commands.workbenchRevision = &revision_;
    state_.commands.resolveTarget = [](void*, const SkillScopeKey&) noexcept -> std::uint16_t { return 0; };
    state_.commands.wallClock = [](void* self) noexcept { return static_cast<SkillAssetCommands*>(self)->clock_; };
    state_.commands.scheduleWake = [](void* self) { ++static_cast<SkillAssetCommands*>(self)->wakes_; };
  }

  // The asset "pdf" as a restart finds an uninstall that no verdict confirmed yet: its folder
  // under the backup name, the record waiting in reconciliation_pending.
  void uninstallAwaitingVerdict() {
    tree_.write("home/.agents/skills/" + std::string(kBackup) + "/SKILL.md", "---\nname: pdf\n---\nPdf.\n");
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    a.state = SkillAssetState::pendingVerification;
    SkillAssetRecovery r;
    r.operation = SkillOperationKind::uninstall;
    r.phase = SkillRecoveryPhase::reconciliationPending;
    r.backupEntry = std::string(kBackup);
    a.recovery = r;
    state_.stores.management.assets.push_back(a);
  }
  // The asset "pdf" installed and ready.
  void readyAsset() {
    tree_.write("home/.agents/skills/pdf/SKILL.md", "---\nname: pdf\n---\nPdf.\n");
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    state_.stores.management.assets.push_back(a);
  }

  std::string call(std::string_view method) {
    const std::string payload = R"({"installId":")" + std::string(kIdHex) + R"("})";
    ui::bridge::BridgeCall c{"1", method, payload, "orbel://app", 1, "main"};
    auto handler = method == kUninstallSkillMethod ? handleUninstallSkill : handleRetrySkill;
    auto r = handler(&state_, c, buffer_, sizeof buffer_);
    if (!r) return "error " + std::string(r.error());
    return std::string(*r);
  }

  SkillTree tree_;
  FaultingIo faulting_{posixStoreIo()};
  ScopedFd storeDir_{-1};
  SkillManagementState state_;
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> clock_;
  int wakes_ = 0;
  char buffer_[1024];
};

// Without a time (none, or a clock that reads 0) the waiting uninstall cannot be committed: the
// call is refused and nothing changes, the store health included, so the next call with a time
// still commits it.
TEST_F(SkillAssetCommands, AWaitingUninstallWithoutATimeIsRefusedAndLeavesTheStoreReady) {
  uninstallAwaitingVerdict();
  for (const std::optional<std::uint64_t> reading : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    SCOPED_TRACE(reading ? "a clock at 0" : "no clock");
    clock_ = reading;
    EXPECT_EQ(call(kUninstallSkillMethod), kStorageFailed);
    EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
    EXPECT_EQ(revision_, 0u);
    EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
    ASSERT_NE(findSkillAsset(state_.stores.management, kId), nullptr);
  }

  clock_ = 1'800'000'000;
  EXPECT_EQ(call(kUninstallSkillMethod),
            R"({"accepted":true,"installId":")" + std::string(kIdHex) + R"(","verificationPending":false,"reason":null})");
  EXPECT_EQ(findSkillAsset(state_.stores.management, kId), nullptr);
  EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(revision_, 1u);
}

// A waiting uninstall whose backup cannot be deleted gets one more attempt by its recorded phase
// (now reconciled) before the call is refused: the second delete finishes it, and the page is
// told to look again.
TEST_F(SkillAssetCommands, AWaitingUninstallWhoseDeleteFailsIsTriedOnceMore) {
  uninstallAwaitingVerdict();
  clock_ = 1'800'000'000;
  faulting_.arm(IoOp::deleteTreeAt, 1);
  EXPECT_EQ(call(kUninstallSkillMethod), kStorageFailed);
  EXPECT_EQ(findSkillAsset(state_.stores.management, kId), nullptr);
  EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
}

// A store that is not ready refuses both commands before anything is written, and keeps the
// health it had: an unknown outcome stays unknown, it does not become a failed write.
TEST_F(SkillAssetCommands, AStoreNotReadyRefusesWithItsHealthKept) {
  const SkillStoreHealth cases[] = {SkillStoreHealth::outcomeUnknown, SkillStoreHealth::writeFailed,
                                     SkillStoreHealth::readFailed, SkillStoreHealth::corrupt};
  readyAsset();
  for (const SkillStoreHealth health : cases) {
    for (std::string_view method : {kUninstallSkillMethod, kRetrySkillMethod}) {
      SCOPED_TRACE(std::string(method) + " health " + std::to_string(static_cast<int>(health)));
      state_.stores.managementHealth = health;
      EXPECT_EQ(call(method), kStorageFailed);
      EXPECT_EQ(state_.stores.managementHealth, health);
      EXPECT_EQ(revision_, 0u);
      EXPECT_TRUE(tree_.exists("home/.agents/skills/pdf"));
    }
  }
}

// The uninstall's first write (the recovery record) failing is a failed store write: the store
// is marked write_failed, the folder stays where it was and the page is told to look again.
TEST_F(SkillAssetCommands, AFailedRecordWriteMarksTheStoreWriteFailed) {
  readyAsset();
  state_.stores.management.directory = -1;
  EXPECT_EQ(call(kUninstallSkillMethod), kStorageFailed);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::writeFailed);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
  EXPECT_TRUE(tree_.exists("home/.agents/skills/pdf"));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
}

constexpr std::string_view kPending =
    R"({"accepted":true,"installId":"ab02030405060708090a0b0c0d0e0f10","verificationPending":true,"reason":null})";
constexpr std::string_view kDone =
    R"({"accepted":true,"installId":"ab02030405060708090a0b0c0d0e0f10","verificationPending":false,"reason":null})";
std::string refused(std::string_view word) {
  return R"({"accepted":false,"installId":null,"verificationPending":false,"reason":")" + std::string(word) + R"("})";
}

// A ready asset is uninstalled in recorded steps: its folder under the backup name, the record
// waiting for the verdict in the store file. The catalog request this test cannot serve only
// drops the pending verification; the reply still says a verification is pending.
TEST_F(SkillAssetCommands, AnUninstallMovesTheFolderAsideAndWaits) {
  readyAsset();
  EXPECT_EQ(call(kUninstallSkillMethod), kPending);
  EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf"));
  EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup) + "/SKILL.md"));
  EXPECT_NE(tree_.read("store/skill-management.json")
                .find(R"("state":"pending_verification","recovery":{"operation":"uninstall","phase":"reconciliation_pending")"),
            std::string::npos);
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_FALSE(state_.stores.management.dirty);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
}

// Refusals before anything changes: nothing written, the folder where it was, the asset in the
// state it had without a recovery; the page is woken only for a refusal about the local files.
TEST_F(SkillAssetCommands, RefusalsBeforeTheFirstWriteChangeNothing) {
  struct Case {
    const char* name;
    std::string_view method;
    void (*arrange)(SkillManagementState& state, const SkillTree& tree);
    std::string reply;
    int wakes;
  };
  const Case cases[] = {
      {"another asset awaits its verdict", kUninstallSkillMethod,
       [](SkillManagementState& s, const SkillTree&) { s.catalogs.pendingVerification.present = true; }, refused("busy"), 0},
      {"retry while another asset awaits its verdict", kRetrySkillMethod,
       [](SkillManagementState& s, const SkillTree&) { s.catalogs.pendingVerification.present = true; }, refused("busy"), 0},
      {"the personal catalog is due", kUninstallSkillMethod,
       [](SkillManagementState& s, const SkillTree&) { s.catalogs.personal.refreshDue = true; }, refused("catalog_loading"), 0},
      {"the folder was deleted by hand", kUninstallSkillMethod,
       [](SkillManagementState&, const SkillTree& tree) { std::filesystem::remove_all(tree.file("home/.agents/skills/pdf")); },
       refused("local_storage_failed"), 1},
      {"the backup name is taken", kUninstallSkillMethod,
       [](SkillManagementState&, const SkillTree& tree) { tree.mkdir("home/.agents/skills/" + std::string(kBackup)); },
       refused("local_storage_failed"), 1},
      {"catalogs unavailable", kUninstallSkillMethod,
       [](SkillManagementState& s, const SkillTree&) { s.catalogs.catalogAvailable = false; }, "error CatalogUnavailable", 0},
      {"retry without a recovery", kRetrySkillMethod, [](SkillManagementState&, const SkillTree&) {}, refused("source_changed"), 0},
      {"the coordinator closing", kUninstallSkillMethod,
       [](SkillManagementState& s, const SkillTree&) { s.catalogs.closing = true; }, refused("shutting_down"), 0},
      {"an asset managed outside the application", kUninstallSkillMethod,
       [](SkillManagementState& s, const SkillTree&) {
         s.stores.management.assets[0].sourceKind = SkillSourceKind::external;
         s.stores.management.assets[0].state = SkillAssetState::externallyManaged;
       },
       refused("source_changed"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    state_.stores.management.assets.clear();
    state_.catalogs.pendingVerification = PendingSkillVerification{};
    state_.catalogs.personal.refreshDue = false;
    state_.catalogs.catalogAvailable = true;
    state_.catalogs.closing = false;
    wakes_ = 0;
    readyAsset();
    c.arrange(state_, tree_);
    const SkillAssetState arranged = state_.stores.management.assets[0].state;
    EXPECT_EQ(call(c.method), c.reply);
    EXPECT_EQ(wakes_, c.wakes);
    EXPECT_EQ(revision_, 0u);
    EXPECT_FALSE(tree_.exists("store/skill-management.json"));
    ASSERT_NE(findSkillAsset(state_.stores.management, kId), nullptr);
    EXPECT_FALSE(findSkillAsset(state_.stores.management, kId)->recovery.has_value());
    EXPECT_EQ(findSkillAsset(state_.stores.management, kId)->state, arranged);
  }
}

// A rename of the folder that fails is undone at once: the recovery is cleared and written,
// and the asset is ready where it was.
TEST_F(SkillAssetCommands, AFailedRenameIsUndoneAtOnce) {
  readyAsset();
  faulting_.arm(IoOp::renameNoReplaceAt, 1);
  EXPECT_EQ(call(kUninstallSkillMethod), refused("local_storage_failed"));
  EXPECT_TRUE(tree_.exists("home/.agents/skills/pdf/SKILL.md"));
  EXPECT_FALSE(findSkillAsset(state_.stores.management, kId)->recovery.has_value());
  EXPECT_NE(tree_.read("store/skill-management.json").find(R"("state":"ready","recovery":null)"), std::string::npos);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
}

// The write after the rename failing leaves its durability unknown, and the store says so.
TEST_F(SkillAssetCommands, AFailedWriteAfterTheRenameIsOfUnknownOutcome) {
  readyAsset();
  faulting_.arm(IoOp::renameAt, 2);  // the store file's second replacement
  EXPECT_EQ(call(kUninstallSkillMethod), refused("local_storage_failed"));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::outcomeUnknown);
  EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  EXPECT_EQ(revision_, 1u);
}

// An uninstall of an asset whose own install or replace still awaits its verdict first rolls
// that back: an install is gone with its folder; a reimport's old folder is restored and then
// uninstalled; a replace that installed over an existing folder restores it and removes the
// asset, which the reply then reports as unavailable (and the page is told to look again).
TEST_F(SkillAssetCommands, AnUninstallRollsBackAnOperationThatAwaitsItsVerdict) {
  struct Case {
    const char* name;
    SkillOperationKind op;
    bool removeOnRollback;
    std::string reply;
  };
  const Case cases[] = {
      {"install", SkillOperationKind::install, true, std::string(kDone)},
      {"reimport", SkillOperationKind::replace, false, std::string(kPending)},
      {"install over a folder", SkillOperationKind::replace, true, refused("asset_unavailable")},
  };
  const StagingEntryNames names = stagingEntryName(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    state_.stores.management.assets.clear();
    revision_ = 0;
    readyAsset();
    tree_.write("home/.agents/skills/pdf/SKILL.md", "new");
    SkillAssetRecord& a = state_.stores.management.assets[0];
    a.state = SkillAssetState::pendingVerification;
    SkillAssetRecovery r;
    r.operation = c.op;
    r.phase = SkillRecoveryPhase::reconciliationPending;
    r.removeAssetOnRollback = c.removeOnRollback;
    r.candidateEntry = names.candidate;
    if (c.op == SkillOperationKind::replace) {
      r.backupEntry = names.backup;
      tree_.write("home/.agents/skills/" + names.backup + "/SKILL.md", "old");
    }
    a.recovery = r;
    EXPECT_EQ(call(kUninstallSkillMethod), c.reply);
    EXPECT_EQ(revision_, 1u);
    const SkillAssetRecord* after = findSkillAsset(state_.stores.management, kId);
    if (c.op == SkillOperationKind::install) {
      EXPECT_EQ(after, nullptr);
      EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf"));
    } else if (c.removeOnRollback) {
      EXPECT_EQ(after, nullptr);
      EXPECT_EQ(tree_.read("home/.agents/skills/pdf/SKILL.md"), "old");
    } else {
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->recovery->operation, SkillOperationKind::uninstall);
      EXPECT_FALSE(tree_.exists("home/.agents/skills/pdf"));
      EXPECT_EQ(tree_.read("home/.agents/skills/" + names.backup + "/SKILL.md"), "old");
    }
  }
}

// Retry of an asset that already waits for its verdict needs the catalogs; one whose
// resolution leaves it waiting replies pending without them; a failed catalog request drops
// the pending verification it was to carry.
TEST_F(SkillAssetCommands, ARetryAsksForTheVerdictOnlyWithCatalogs) {
  uninstallAwaitingVerdict();
  state_.catalogs.catalogAvailable = false;
  EXPECT_EQ(call(kRetrySkillMethod), "error CatalogUnavailable");
  state_.catalogs.catalogAvailable = true;
  EXPECT_EQ(call(kRetrySkillMethod), "error CatalogUnavailable");  // the request this test cannot serve
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  EXPECT_EQ(state_.stores.management.assets[0].recovery->phase, SkillRecoveryPhase::reconciliationPending);

  state_.catalogs.catalogAvailable = false;
  SkillAssetRecord& a = state_.stores.management.assets[0];
  a.state = SkillAssetState::ready;
  a.recovery->phase = SkillRecoveryPhase::backupRenamed;
  EXPECT_EQ(call(kRetrySkillMethod), kPending);
  EXPECT_EQ(state_.stores.management.assets[0].recovery->phase, SkillRecoveryPhase::reconciliationPending);
  EXPECT_EQ(state_.stores.management.assets[0].state, SkillAssetState::pendingVerification);
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
}

// Retry carries an interrupted operation on by its recorded phase: an install that never got
// past prepared is undone (its candidate folder deleted, its record removed) and nothing waits
// for a verdict; a reconciled install cannot be committed without a time and stays recorded.
TEST_F(SkillAssetCommands, ARetryResolvesTheRecordedPhase) {
  struct Case {
    const char* name;
    SkillRecoveryPhase phase;
    std::string reply;
    bool assetKept;
    std::uint64_t revision;
  };
  const Case cases[] = {
      {"an install interrupted in phase prepared", SkillRecoveryPhase::prepared, std::string(kDone), false, 1},
      {"a reconciled install without a time", SkillRecoveryPhase::reconciled, refused("local_storage_failed"), true, 0},
  };
  const StagingEntryNames names = stagingEntryName(kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("home/.agents/skills"));
    state_.stores.management.assets.clear();
    revision_ = 0;
    wakes_ = 0;
    tree_.write("home/.agents/skills/" + names.candidate + "/SKILL.md", "---\nname: pdf\n---\nPdf.\n");
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    a.state = SkillAssetState::pendingVerification;
    SkillAssetRecovery r;
    r.operation = SkillOperationKind::install;
    r.phase = c.phase;
    r.removeAssetOnRollback = true;
    r.candidateEntry = names.candidate;
    a.recovery = r;
    state_.stores.management.assets.push_back(a);
    EXPECT_EQ(call(kRetrySkillMethod), c.reply);
    EXPECT_EQ(revision_, c.revision);
    EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
    const SkillAssetRecord* after = findSkillAsset(state_.stores.management, kId);
    EXPECT_EQ(after != nullptr, c.assetKept);
    if (after != nullptr) {
      ASSERT_TRUE(after->recovery.has_value());
      EXPECT_EQ(after->recovery->phase, c.phase);
    }
    EXPECT_EQ(tree_.exists("home/.agents/skills/" + names.candidate), c.assetKept);
  }
}

// A project asset is operated on only while the coordinator holds its workspace at the epoch
// the asset was resolved with, with catalogs ready and none loading; a refusal changes nothing.
TEST_F(SkillAssetCommands, AProjectAssetNeedsItsWorkspaceReadyAndIdle) {
  struct Case {
    const char* name;
    void (*arrange)(SkillCatalogWorkspace& w);
    std::string reply;
  };
  const Case cases[] = {
      {"catalogs not ready", [](SkillCatalogWorkspace& w) { w.catalogReady = 0; }, "error CatalogUnavailable"},
      {"its catalog due", [](SkillCatalogWorkspace& w) { w.scope.refreshDue = true; }, refused("catalog_loading")},
      {"unknown to the coordinator", [](SkillCatalogWorkspace& w) { w.present = false; },
       refused("workspace_unavailable")},
      {"ready and idle", [](SkillCatalogWorkspace&) {}, std::string(kPending)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tree_.file("ws"));
    tree_.write("ws/.agents/skills/pdf/SKILL.md", "---\nname: pdf\n---\nPdf.\n");
    state_.stores.management.assets.clear();
    SkillAssetRecord a;
    a.installId = kId;
    a.targetEntry = "pdf";
    a.installedAt = 1'700'000'000;
    a.isProject = true;
    a.workspaceId = 7;
    state_.stores.management.assets.push_back(a);
    state_.catalogs.workspaces.clear();
    SkillCatalogWorkspace w;
    w.id = 7;
    w.epoch = 3;
    w.root = tree_.file("ws");
    w.catalogReady = 1;
    w.present = true;
    c.arrange(w);
    state_.catalogs.workspaces.push_back(w);
    revision_ = 0;
    EXPECT_EQ(call(kUninstallSkillMethod), c.reply);
    const bool done = c.reply == kPending;
    EXPECT_EQ(revision_, done ? 1u : 0u);
    EXPECT_EQ(tree_.exists("ws/.agents/skills/pdf"), !done);
    EXPECT_EQ(tree_.exists("ws/.agents/skills/" + std::string(kBackup)), done);
    ASSERT_NE(findSkillAsset(state_.stores.management, kId), nullptr);
    EXPECT_EQ(findSkillAsset(state_.stores.management, kId)->recovery.has_value(), done);
  }
}

// An install id is read in either case and given back in lower case; one of 31 characters is
// refused as unavailable before the application state is looked at, by both methods.
TEST_F(SkillAssetCommands, AnInstallIdIsReadInEitherCaseAndAShortOneIsRefusedFirst) {
  readyAsset();
  const auto run = [&](std::string_view method, void* context, std::string_view id) {
    const std::string payload = R"({"installId":")" + std::string(id) + R"("})";
    ui::bridge::BridgeCall c{"1", method, payload, "orbel://app", 1, "main"};
    auto handler = method == kUninstallSkillMethod ? handleUninstallSkill : handleRetrySkill;
    auto r = handler(context, c, buffer_, sizeof buffer_);
    return r ? std::string(*r) : "error " + std::string(r.error());
  };
  for (std::string_view method : {kUninstallSkillMethod, kRetrySkillMethod}) {
    EXPECT_EQ(run(method, nullptr, kIdHex.substr(1)), refused("asset_unavailable")) << method;
    EXPECT_EQ(run(method, &state_, kIdHex.substr(1)), refused("asset_unavailable")) << method;
  }
  EXPECT_EQ(revision_, 0u);
  std::string upper(kIdHex);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(run(kUninstallSkillMethod, &state_, upper), kPending);
  EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
}

// A retry whose recorded phase leaves the asset recorded without waiting for a verdict (a
// record in reconciliation_pending whose state says ready, as a store edited by hand can hold
// it) is refused as a storage fault: nothing is asked of the catalog and no file moves.
TEST_F(SkillAssetCommands, ARetryThatLeavesARecordNotAwaitingItsVerdictIsRefused) {
  uninstallAwaitingVerdict();
  state_.stores.management.assets[0].state = SkillAssetState::ready;
  EXPECT_EQ(call(kRetrySkillMethod), kStorageFailed);
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  const SkillAssetRecord* a = findSkillAsset(state_.stores.management, kId);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->recovery.has_value());
  EXPECT_EQ(a->recovery->phase, SkillRecoveryPhase::reconciliationPending);
  EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
}

}  // namespace
}  // namespace app::skills
