#include "app/tasks/runtime/task_admission.h"

namespace app {

bool taskRuntimeShuttingDown(const TaskRuntime& runtime) noexcept {
  return runtime.stopping || (runtime.workbench != nullptr && runtime.workbench->shuttingDown != 0);
}

TaskFactsRequest taskFactsRequest(const TaskSlot& task) noexcept {
  TaskFactsRequest r;
  r.taskId = task.id;
  r.workspaceId = task.workspaceId;
  r.workspaceEpoch = task.workspaceEpoch;
  r.workspaceRoot = task.workspaceRoot.view();
  r.executionGeneration = task.executionGeneration;
  r.protocol = task.protocol;
  r.modelName = task.model.view();
  r.sessionOpenOrClosing = task.session.present != 0;
  return r;
}

TaskAdmissionFacts resolveTaskProviderModel(const TaskRuntime& runtime, const TaskFactsRequest&) noexcept {
  TaskAdmissionFacts f;
  const Workbench* wb = runtime.workbench;
  f.facts[kFactShuttingDown] = taskRuntimeShuttingDown(runtime) ? 1 : 0;
  const std::uint8_t health = wb == nullptr ? 0 : (wb->historyHealth & 7);
  f.facts[kFactTaskStoreWritable] = health == 1 || health == 2 ? 1 : 0;
  f.facts[kFactRunHostOpen] = 1;
  f.facts[kFactConfigurationMismatch] = 0;
  f.facts[kFactWorkspaceMatches] = 1;
  f.facts[kFactWorkspaceEpochCurrent] = 1;
  f.facts[kFactWorkerAvailability] = 0;
  f.facts[kFactWorkspaceKnown] = 1;
  f.modelSelection = runtime.execution != nullptr && !runtime.execution->selectionSourceId.empty() ? 1 : 0;
  return f;
}

}  // namespace app
