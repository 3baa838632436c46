// Retry and uninstall of one installed asset over a real home folder and store file: what a
// refusal leaves of the store health, and the settling of an uninstall that awaits its verdict.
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
    state_.io = posixStoreIo();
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
  ScopedFd storeDir_{-1};
  SkillManagementState state_;
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> clock_;
  char buffer_[1024];
};

// Without a time the waiting uninstall cannot be committed: the call is refused and nothing
// changes, the store health included, so the next call with a time still commits it.
TEST_F(SkillAssetCommands, AWaitingUninstallWithoutATimeIsRefusedAndLeavesTheStoreReady) {
  uninstallAwaitingVerdict();
  EXPECT_EQ(call(kUninstallSkillMethod), kStorageFailed);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(revision_, 0u);
  EXPECT_TRUE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  ASSERT_NE(findSkillAsset(state_.stores.management, kId), nullptr);

  clock_ = 1'800'000'000;
  EXPECT_EQ(call(kUninstallSkillMethod),
            R"({"accepted":true,"installId":")" + std::string(kIdHex) + R"(","verificationPending":false,"reason":null})");
  EXPECT_EQ(findSkillAsset(state_.stores.management, kId), nullptr);
  EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(revision_, 1u);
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
  EXPECT_TRUE(tree_.exists("home/.agents/skills/pdf"));
  EXPECT_FALSE(tree_.exists("home/.agents/skills/" + std::string(kBackup)));
}

}  // namespace
}  // namespace app::skills
