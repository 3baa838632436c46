#include "app/snapshot/target_workspace.h"

#include <memory>

#include <gtest/gtest.h>

namespace app::snapshot {
namespace {

struct Case {
  const char* name;
  TargetWorkspace target;
  std::expected<void, Error> expected;
};

// Rows: 3 a usable manual workspace (epoch 2), 4 automatic, 5 hidden, 6 being removed, 7 needing
// authorization again, 8 a usable workspace whose task is compacting; a gone row with id 9.
class TargetWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<Workbench>();
    row(0, 3).epoch = 2;
    row(1, 4).automatic = 1;
    row(2, 5).visible = 0;
    row(3, 6).availability = 1;
    row(4, 7).availability = 2;
    row(5, 8);
    row(6, 9).present = 0;
    // The compaction's row is there and has published nothing yet.
    compaction_.present = 1;
    compaction_.id = 4;
    task(0, 8).compacts = List<CompactionRow>{&compaction_, 1};
    w_->tasks[0].activeOperationKind = 2;
    w_->tasks[0].activeOperationId = 4;
    // A run operation with no run behind it has ended: it blocks nothing.
    task(1, 3).activeOperationKind = 1;
  }
  WorkspaceRow& row(std::size_t at, std::uint64_t id) {
    WorkspaceRow& r = w_->workspaces[at];
    r.present = 1;
    r.id = id;
    r.epoch = 1;
    r.visible = 1;
    return r;
  }
  TaskSlot& task(std::size_t at, std::uint64_t workspace) {
    TaskSlot& t = w_->tasks[at];
    t.present = 1;
    t.id = at + 1;
    t.workspaceId = workspace;
    return t;
  }
  CompactionRow compaction_;  // outlives the task table that points at it
  std::unique_ptr<Workbench> w_;
};

const auto kOk = std::expected<void, Error>();
std::expected<void, Error> err(Error e) { return std::unexpected(e); }

TEST_F(TargetWorkspaceTest, EachCheckInItsOrder) {
  const Case cases[] = {
      {"usable workspace", {3, 2, true}, kOk},
      {"id 0", {0, 0, true}, err(Error::UnknownWorkspace)},
      {"no such row", {42, 1, true}, err(Error::UnknownWorkspace)},
      {"row no longer present", {9, 1, true}, err(Error::UnknownWorkspace)},
      {"epoch moved on", {3, 1, true}, err(Error::WorkspaceEpochMismatch)},
      {"automatic", {4, 1, true}, err(Error::WorkspaceUnavailable)},
      {"automatic, wrong epoch", {4, 2, true}, err(Error::WorkspaceEpochMismatch)},
      {"hidden", {5, 1, true}, err(Error::WorkspaceUnavailable)},
      {"removing", {6, 1, true}, err(Error::WorkspaceUnavailable)},
      {"reauthorization required", {7, 1, true}, err(Error::WorkspaceUnavailable)},
      {"its task compacting", {8, 1, true}, err(Error::TaskBusy)},
      {"personal while any task is busy", {0, 0, false}, err(Error::TaskBusy)},
      {"personal ignores the numbers", {3, 2, false}, err(Error::TaskBusy)},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveTargetWorkspace(*w_, c.target), c.expected) << c.name;

  // Only the available state is usable, whatever other value the row carries.
  w_->workspaces[0].availability = 4;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {3, 2, true}), err(Error::WorkspaceUnavailable));
  w_->workspaces[0].availability = 0;

  // Id 0 names no workspace, even beside a stray row that carries it.
  row(7, 0);
  EXPECT_EQ(resolveTargetWorkspace(*w_, {0, 1, true}), err(Error::UnknownWorkspace));

  // With the compaction over, the personal scope is free.
  w_->tasks[0].activeOperationKind = 0;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {}), kOk);
  EXPECT_EQ(resolveTargetWorkspace(*w_, {8, 1, true}), kOk);
  // A task that is gone blocks nothing.
  w_->tasks[0].activeOperationKind = 2;
  w_->tasks[0].present = 0;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {}), kOk);
}

TEST_F(TargetWorkspaceTest, ARunningRunBlocksItsWorkspaceAndThePersonalScopeOnly) {
  w_->tasks[0].activeOperationKind = 0;
  RunSlot runs[2];
  runs[0].present = 1;
  runs[0].id = 6;
  runs[1].present = 1;
  runs[1].id = 7;
  TaskSlot& t = w_->tasks[1];  // in workspace 3
  t.runs = {runs, 2};
  t.activeOperationId = 7;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {3, 2, true}), err(Error::TaskBusy));
  EXPECT_EQ(resolveTargetWorkspace(*w_, {}), err(Error::TaskBusy));
  EXPECT_EQ(resolveTargetWorkspace(*w_, {8, 1, true}), kOk);
  // A published completion the central step has not taken in yet still holds the task; once
  // taken in, the Run no longer does.
  runs[1].completionLatch.store(2);
  runs[1].completion.phase = 4;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {3, 2, true}), err(Error::TaskBusy));
  runs[1].completionAbsorbed = 1;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {3, 2, true}), kOk);
  EXPECT_EQ(resolveTargetWorkspace(*w_, {}), kOk);
  t.runs = {};
}

TEST_F(TargetWorkspaceTest, ShuttingDownComesFirst) {
  w_->shuttingDown = 1;
  EXPECT_EQ(resolveTargetWorkspace(*w_, {}), err(Error::ExecutorShuttingDown));
  EXPECT_EQ(resolveTargetWorkspace(*w_, {0, 0, true}), err(Error::ExecutorShuttingDown));
  EXPECT_EQ(resolveTargetWorkspace(*w_, {3, 2, true}), err(Error::ExecutorShuttingDown));
}

}  // namespace
}  // namespace app::snapshot
