// Binding a workspace's skill catalog, made by the real engine for the task's workspace, to the
// task's session; and the refusals that keep the old binding.
#include "app/tasks/runtime/session_rebind.h"

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

AbiStatus scriptedBindStatus = 0;
int scriptedBindCalls = 0;
AbiStatus scriptedBind(Session*, DuvadAvazSkillCatalog*, const SkillPolicyV1*, AbiBuffer*) {
  ++scriptedBindCalls;
  return scriptedBindStatus;
}

class RebindRoad : public RoadFixture {
 protected:
  void SetUp() override {
    open(&scripted_);
    SkillCatalogQueryV1 query{};
    query.struct_size = sizeof(SkillCatalogQueryV1);
    query.workspace_root = AbiText{reinterpret_cast<const std::uint8_t*>(workspace_.data()), workspace_.size()};
    AbiBuffer descriptor{}, error{};
    const AbiStatus status = host_->abi->skill->querySkillCatalog(host_->runtime, &query, &catalog_, &descriptor, &error);
    if (descriptor.length != 0) host_->abi->freeAbiBuffer(&descriptor);
    if (error.length != 0) host_->abi->freeAbiBuffer(&error);
    ASSERT_EQ(status, 0);
    ASSERT_NE(catalog_, nullptr);
    WorkspaceCompanionRow& row = wb_->workspaceCompanions[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.catalogState = 2;
    row.skillCatalog = catalog_;
    row.skillCatalogRuntime = host_->runtime;
  }
  void TearDown() override {
    if (catalog_ != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(host_->abi->skill->releaseSkillCatalog(catalog_, &error), 0);
      if (error.length != 0) host_->abi->freeAbiBuffer(&error);
    }
    RoadFixture::TearDown();
  }
  testing_support::ScriptedAbi scripted_;
  DuvadAvazSkillCatalog* catalog_ = nullptr;
};

TEST_F(RebindRoad, TheWorkspaceCatalogIsBoundToTheIdleSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch + 1), errorNumber(Error::BindingEpochMismatch));
  EXPECT_EQ(task->catalogBound, 0);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(rebindTaskSession(runtime_, 99, 1), errorNumber(Error::UnknownTask));

  ASSERT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), 0);
  EXPECT_EQ(task->catalogBound, 1);
  EXPECT_EQ(task->boundSkillCatalog, catalog_);
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
}

TEST_F(RebindRoad, RefusalsKeepTheOldBinding) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // A catalog of another runtime.
  wb_->workspaceCompanions[0].skillCatalogRuntime = nullptr;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogBindingMismatch));
  wb_->workspaceCompanions[0].skillCatalogRuntime = host_->runtime;
  // A catalog not loaded, a store row of another epoch, a missing store row.
  wb_->workspaceCompanions[0].catalogState = 0;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogUnavailable));
  wb_->workspaceCompanions[0].catalogState = 2;
  wb_->workspaceCompanions[0].epoch = 2;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::WorkspaceEpochMismatch));
  wb_->workspaceCompanions[0].present = 0;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::UnknownWorkspace));
  wb_->workspaceCompanions[0].present = 1;
  wb_->workspaceCompanions[0].epoch = 1;

  // A Run prepared on the task: busy.
  RunRequest request = prepareText(*task, "busy");
  ASSERT_EQ(request.error, 0);
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::TaskBusy));
  abandonPreparedRun(request);
  task->activeOperationKind = 0;

  // The engine finds the session busy at the bind.
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  scriptedBindStatus = 3;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::SessionNotIdle));
  scriptedBindStatus = 26;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogRefreshFailed));
  EXPECT_EQ(sessionState(*task->session.slot), 7);
  EXPECT_EQ(task->catalogBound, 0);
  EXPECT_EQ(task->boundSkillCatalog, nullptr);
}

TEST_F(RebindRoad, TheSlotRefreshBindsAnOwnedWorkspacesCatalogOrSettlesWithoutOne) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  row.automatic = 1;
  row.owningTask = task->id;
  // Loaded: the first pass makes the owner pending, the next binds.
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 1);
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 2);
  EXPECT_EQ(task->catalogBound, 1);
  EXPECT_FALSE(refreshTaskSlots(runtime_));

  // A second owner whose workspace store row is gone settles with no engine call.
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  scriptedBindCalls = 0;
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  row.owningTask = other->id;
  wb_->workspaceCompanions[0].present = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 1);
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(other->catalogBound, 0);
  EXPECT_EQ(scriptedBindCalls, 0);
  row.automatic = 0;
  row.owningTask = 0;
}

}  // namespace
}  // namespace app::road_test
