#include "app/tasks/runtime/task_admission.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TaskAdmission, TheStoreIsWritableOnlyWhileReadyOrDegradedAndShutdownIsEitherFlag) {
  auto wb = std::make_unique<Workbench>();
  ExecutionConfigSlot exec;
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.execution = &exec;
  WorkspaceRow& row = wb->workspaces[0];
  row.present = 1;
  row.id = 4;
  row.epoch = 2;
  TaskFactsRequest request;
  request.workspaceId = 4;
  request.workspaceEpoch = 2;
  for (std::uint8_t health = 0; health < 8; ++health) {
    SCOPED_TRACE(int(health));
    wb->historyHealth = health;
    const TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
    EXPECT_EQ(f.facts[kFactTaskStoreWritable], health == 1 || health == 2 ? 1 : 0);
    EXPECT_EQ(f.facts[kFactShuttingDown], 0);
    // The facts not read yet: everything about the binding passes; the workspace row fits.
    EXPECT_EQ(f.facts[kFactRunHostOpen], 1);
    EXPECT_EQ(f.facts[kFactConfigurationMismatch], 0);
    EXPECT_EQ(f.facts[kFactWorkspaceMatches], 1);
    EXPECT_EQ(f.facts[kFactWorkspaceEpochCurrent], 1);
    EXPECT_EQ(f.facts[kFactWorkerAvailability], 0);
    EXPECT_EQ(f.facts[kFactWorkspaceKnown], 1);
    EXPECT_EQ(f.modelSelection, 0);
  }
  runtime.stopping = true;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactShuttingDown], 1);
  runtime.stopping = false;
  wb->shuttingDown = 1;
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).facts[kFactShuttingDown], 1);
  exec.selectionSourceId = "sorvik";
  EXPECT_EQ(resolveTaskProviderModel(runtime, request).modelSelection, 1);
}

// The workspace facts come from the task's workspace row: present, not being removed, the same
// root when the task names one; the epoch the task's; found and not shutting down.
TEST(TaskAdmission, TheWorkspaceFactsFollowTheTasksWorkspaceRow) {
  auto wb = std::make_unique<Workbench>();
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  std::string root = "/w/one";
  struct Case {
    const char* name;
    void (*edit)(WorkspaceRow&, TaskFactsRequest&, Workbench&);
    std::uint8_t matches, epoch, known;
  };
  const Case kCases[] = {
      {"the row fits", [](WorkspaceRow&, TaskFactsRequest&, Workbench&) {}, 1, 1, 1},
      {"no root named", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceRoot = {}; }, 1, 1, 1},
      {"another root", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceRoot = "/w/two"; }, 0, 1, 1},
      {"being removed", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.removalState = 1; }, 0, 1, 1},
      {"another epoch", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.epoch = 3; }, 1, 0, 1},
      {"no such row", [](WorkspaceRow& w, TaskFactsRequest&, Workbench&) { w.present = 0; }, 0, 0, 0},
      {"workspace id 0", [](WorkspaceRow&, TaskFactsRequest& r, Workbench&) { r.workspaceId = 0; }, 0, 0, 0},
      {"shutting down", [](WorkspaceRow&, TaskFactsRequest&, Workbench& w) { w.shuttingDown = 1; }, 1, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkspaceRow& row = wb->workspaces[0];
    row = WorkspaceRow{};
    row.present = 1;
    row.id = 4;
    row.epoch = 2;
    row.canonicalRoot = ByteText{root.data(), root.size()};
    wb->shuttingDown = 0;
    TaskFactsRequest request;
    request.workspaceId = 4;
    request.workspaceEpoch = 2;
    request.workspaceRoot = "/w/one";
    c.edit(row, request, *wb);
    const TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
    EXPECT_EQ(f.facts[kFactWorkspaceMatches], c.matches);
    EXPECT_EQ(f.facts[kFactWorkspaceEpochCurrent], c.epoch);
    EXPECT_EQ(f.facts[kFactWorkspaceKnown], c.known);
  }
  wb->workspaces[0] = WorkspaceRow{};
}

}  // namespace
}  // namespace app
