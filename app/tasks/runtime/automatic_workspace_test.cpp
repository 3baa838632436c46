// Automatic workspaces over a real root folder in a temp directory; the random source is the
// only call of the I/O interface the test scripts.
#include "app/tasks/runtime/automatic_workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/workspace_registry.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

// The real interface with a scripted random source: each draw takes the next 8 bytes of
// `bytes` (the last group repeats once they run out).
struct ScriptedRandom {
  static inline std::vector<std::uint8_t> bytes;
  static inline std::size_t at = 0;
  static inline bool fail = false;
  static inline int draws = 0;
  static PlatformError draw(void*, void* out, std::size_t length) {
    ++draws;
    if (fail) return PlatformError::IoFailed;
    for (std::size_t i = 0; i < length; ++i) {
      if (at >= bytes.size()) at = bytes.size() - length;
      static_cast<std::uint8_t*>(out)[i] = bytes[at++];
    }
    return PlatformError::Success;
  }
  static IoInterface io() {
    static IoOperations ops = [] {
      IoOperations o = *posixStoreIo().operations;
      o.randomBytes = &draw;
      return o;
    }();
    return IoInterface{nullptr, &ops};
  }
};

class AutomaticWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7};
    ScriptedRandom::at = 0;
    ScriptedRandom::fail = false;
    root_ = std::filesystem::canonical(temp_.path()).string() + "/root";
    std::filesystem::create_directories(root_);
    wb_->stores = stores_.get();
    hold(root_);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
      keepCreatedDirectory(wb_->createdFolders[i]);
      WorkspaceRow& row = wb_->workspaces[i];
      if (row.present == 0) continue;
      (void)removeWorkspaceEntryForTest(row.id);
      releaseWorkspaceRowTexts(*wb_, row);
    }
    AutomaticRootState& r = stores_->automaticRoot;
    if (r.hasHeld != 0) {
      ::close(r.held.fd);
      freeOwnedPath(*r.allocator, r.held.path);
    }
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
  int removeWorkspaceEntryForTest(std::uint64_t id) { return removeWorkspaceEntry(*wb_, id, stateBudgetCallbacks(*wb_)); }

  void hold(const std::string& path) {
    AutomaticRootState& r = stores_->automaticRoot;
    r.io = ScriptedRandom::io();
    r.held.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(r.held.fd, 0);
    auto copy = copyOwnedPath(*r.allocator, path);
    ASSERT_TRUE(copy.has_value());
    r.held.path = *copy;
    r.hasHeld = 1;
    r.health = kRootReady;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) names.push_back(e.path().filename().string());
    return names;
  }

  testing_support::TempDir temp_;
  std::string root_;
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<ComposedStores> stores_ = std::make_unique<ComposedStores>();
};

TEST_F(AutomaticWorkspaceTest, ANewFolderAndRowFromTheRandomBytes) {
  wb_->nextWorkspaceId = 4;
  const AutomaticWorkspaceResult r = ensureAutomaticWorkspace(*wb_);
  ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
  EXPECT_EQ(r.created, 1);
  EXPECT_EQ(r.workspaceId, 4u);
  EXPECT_EQ(wb_->nextWorkspaceId, 5u);
  EXPECT_EQ(folders(), std::vector<std::string>{"0001020304050607"});
  const WorkspaceRow& row = wb_->workspaces[r.rowIndex];
  EXPECT_EQ(row.present, 1);
  EXPECT_EQ(row.automatic, 1);
  EXPECT_EQ(row.epoch, 1u);
  EXPECT_EQ(row.recentOrder, 0u);
  EXPECT_EQ(row.owningTask, 0u);
  EXPECT_EQ(row.displayName.view(), "Automatic workspace");
  EXPECT_EQ(row.canonicalRoot.view(), root_ + "/0001020304050607");
  // The fields only a row made here carries, and the view of them.
  EXPECT_EQ(row.displayRoot.view(), root_ + "/0001020304050607");
  EXPECT_NE(row.displayRoot.data, row.canonicalRoot.data);
  EXPECT_EQ(row.hasSecondRoot, 1);
  EXPECT_EQ(row.secondRoot.view(), root_ + "/0001020304050607");
  EXPECT_NE(row.secondRoot.data, row.canonicalRoot.data);
  EXPECT_EQ(row.redacted, 0);
  EXPECT_EQ(row.removalState, 0);
  EXPECT_EQ(row.usable, 0);
  EXPECT_EQ(row.pendingRemoval, 0);
  const WorkspaceRowView view = viewWorkspaceRow(row);
  EXPECT_EQ(view.present, 1);
  EXPECT_EQ(view.workspaceId, 4u);
  EXPECT_EQ(view.epoch, 1u);
  EXPECT_EQ(view.displayName, "Automatic workspace");
  EXPECT_EQ(view.secondRoot.data(), row.secondRoot.data);
  EXPECT_EQ(view.displayRoot, row.displayRoot.view());
  EXPECT_EQ(viewWorkspaceRow(WorkspaceRow{}).secondRoot.data(), nullptr);
  const CreatedFolderEntry& entry = wb_->createdFolders[r.rowIndex];
  EXPECT_EQ(entry.present, 1);
  EXPECT_EQ(std::string(entry.path, entry.pathLength), root_ + "/0001020304050607");
  EXPECT_EQ(findWorkspaceByRoot(*wb_, root_ + "/0001020304050607"), &row);
  EXPECT_EQ(findWorkspaceByRoot(*wb_, root_ + "/0001020304050607/"), nullptr);
  // The registration holds the root.
  bool registered = false;
  for (const WorkspaceCompanionRow& c : wb_->workspaceCompanions) registered |= c.present != 0 && c.id == 4;
  EXPECT_TRUE(registered);

  // The next call takes new bytes; a rollback removes the folder again.
  ScriptedRandom::bytes = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89};
  ScriptedRandom::at = 0;
  const AutomaticWorkspaceResult second = ensureAutomaticWorkspace(*wb_);
  ASSERT_EQ(second.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/abcdef0123456789"));
  removeCreatedDirectory(*wb_, wb_->createdFolders[second.rowIndex]);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/abcdef0123456789"));
  EXPECT_EQ(wb_->createdFolders[second.rowIndex].present, 0);
}

// A skill store that may hold entries it could not read makes a new workspace identity
// untrusted; the other health states let the workspace be made.
TEST_F(AutomaticWorkspaceTest, ADamagedSkillStoreRefusesTheIdentity) {
  using H = skills::SkillStoreHealth;
  struct Case {
    H management;
    H enablement;
    bool refused;
  };
  const Case cases[] = {
      {H::unavailable, H::unavailable, false}, {H::ready, H::writeFailed, false},
      {H::writeFailed, H::ready, false},       {H::readFailed, H::ready, true},
      {H::ready, H::corrupt, true},            {H::outcomeUnknown, H::ready, true},
      {H::ready, H::outcomeUnknown, true},     {H::corrupt, H::unavailable, true},
  };
  wb_->nextWorkspaceId = 1;
  for (const Case& c : cases) {
    stores_->skills.stores.managementHealth = c.management;
    stores_->skills.stores.enablementHealth = c.enablement;
    const std::uint64_t next = wb_->nextWorkspaceId;
    const AutomaticWorkspaceResult r = ensureAutomaticWorkspace(*wb_);
    SCOPED_TRACE(static_cast<int>(c.management) * 10 + static_cast<int>(c.enablement));
    if (c.refused) {
      EXPECT_EQ(r.error, errorNumber(Error::WorkspaceIdentityUntrusted));
      EXPECT_EQ(wb_->nextWorkspaceId, next) << "no identity is taken";
    } else {
      ASSERT_EQ(r.error, 0) << errorName(static_cast<Error>(r.error));
      rollbackCreatedWorkspace(*wb_, r.rowIndex);
    }
    ScriptedRandom::at = 0;
  }
  EXPECT_TRUE(folders().empty());
}

TEST_F(AutomaticWorkspaceTest, ATakenNameDrawsAgainAndEightFailTheRoot) {
  std::filesystem::create_directory(root_ + "/0001020304050607");
  ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7, 1, 1, 1, 1, 1, 1, 1, 1};
  const AutomaticWorkspaceResult r = ensureAutomaticWorkspace(*wb_);
  ASSERT_EQ(r.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/0101010101010101"));
  keepCreatedDirectory(wb_->createdFolders[r.rowIndex]);

  // Every draw names the taken folder: the eighth refusal fails the root.
  ScriptedRandom::bytes = {0, 1, 2, 3, 4, 5, 6, 7};
  ScriptedRandom::at = 0;
  ScriptedRandom::draws = 0;
  const std::uint64_t revision = wb_->revision;
  const AutomaticWorkspaceResult refused = ensureAutomaticWorkspace(*wb_);
  EXPECT_EQ(refused.error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(ScriptedRandom::draws, 8) << "eight draws";
  EXPECT_EQ(stores_->automaticRoot.hasHeld, 0);
  EXPECT_EQ(stores_->automaticRoot.health, kRootPathUnavailable);
  EXPECT_EQ(wb_->revision, revision + 1);
  // With the root gone nothing more is made.
  EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(wb_->revision, revision + 1);
}

TEST_F(AutomaticWorkspaceTest, AFailingRandomSourceFailsTheRoot) {
  ScriptedRandom::fail = true;
  EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::WorkspaceUnavailable));
  EXPECT_EQ(stores_->automaticRoot.hasHeld, 0);
  EXPECT_TRUE(folders().empty());
}

TEST_F(AutomaticWorkspaceTest, ARootReachedThroughALinkIsRefusedAndLeavesNoFolder) {
  AutomaticRootState& r = stores_->automaticRoot;
  ::close(r.held.fd);
  freeOwnedPath(*r.allocator, r.held.path);
  r.hasHeld = 0;
  const std::string link = std::filesystem::canonical(temp_.path()).string() + "/link";
  std::filesystem::create_directory_symlink(root_, link);
  hold(link);
  EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::InvalidWorkspace));
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(r.hasHeld, 1) << "an unsuitable folder does not fail the root";
  for (const WorkspaceRow& row : wb_->workspaces) EXPECT_EQ(row.present, 0);
}

TEST_F(AutomaticWorkspaceTest, CapacityAndExhaustedIdentities) {
  wb_->automaticWorkspaceLimit = 1;
  WorkspaceRow& other = wb_->workspaces[0];
  other.present = 1;
  other.automatic = 1;
  EXPECT_FALSE(hasAutomaticWorkspaceRoom(*wb_));
  EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::WorkspaceCapacity));
  other.automatic = 0;  // manual rows do not count
  EXPECT_TRUE(hasAutomaticWorkspaceRoom(*wb_));
  other = WorkspaceRow{};
  for (std::uint64_t id : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}}) {
    wb_->nextWorkspaceId = id;
    EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::WorkspaceIdentityExhausted));
    EXPECT_TRUE(folders().empty());
    EXPECT_EQ(wb_->nextWorkspaceId, id);
  }
  // No room at all without a configured root.
  wb_->stores = nullptr;
  wb_->nextWorkspaceId = 1;
  EXPECT_EQ(ensureAutomaticWorkspace(*wb_).error, errorNumber(Error::WorkspaceUnavailable));
  wb_->stores = stores_.get();
}

}  // namespace
}  // namespace app
