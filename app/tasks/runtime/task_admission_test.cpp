#include "app/tasks/runtime/task_admission.h"

#include <memory>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(TaskAdmission, TheStoreIsWritableOnlyWhileReadyOrDegradedAndShutdownIsEitherFlag) {
  auto wb = std::make_unique<Workbench>();
  ExecutionConfigSlot exec;
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.execution = &exec;
  const TaskFactsRequest request;
  for (std::uint8_t health = 0; health < 8; ++health) {
    SCOPED_TRACE(int(health));
    wb->historyHealth = health;
    const TaskAdmissionFacts f = resolveTaskProviderModel(runtime, request);
    EXPECT_EQ(f.facts[kFactTaskStoreWritable], health == 1 || health == 2 ? 1 : 0);
    EXPECT_EQ(f.facts[kFactShuttingDown], 0);
    // The stand-in's fixed facts: everything about the binding passes.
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

}  // namespace
}  // namespace app
