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

TaskAdmissionFacts resolveTaskProviderModel(const TaskRuntime& runtime, const TaskFactsRequest& request) noexcept {
  TaskAdmissionFacts f;
  const Workbench* wb = runtime.workbench;
  f.facts[kFactShuttingDown] = taskRuntimeShuttingDown(runtime) ? 1 : 0;
  const std::uint8_t health = wb == nullptr ? 0 : (wb->historyHealth & 7);
  f.facts[kFactTaskStoreWritable] = health == 1 || health == 2 ? 1 : 0;
  f.facts[kFactRunHostOpen] = 1;
  f.facts[kFactConfigurationMismatch] = 0;
  // The task's workspace row: present, not being removed, the same root; its epoch the task's.
  const WorkspaceRow* row = nullptr;
  if (wb != nullptr && request.workspaceId != 0)
    for (const WorkspaceRow& r : wb->workspaces)
      if (r.present != 0 && r.id == request.workspaceId) row = &r;
  f.facts[kFactWorkspaceMatches] =
      row != nullptr && row->removalState == 0 &&
              (request.workspaceRoot.empty() || row->canonicalRoot.view() == request.workspaceRoot)
          ? 1
          : 0;
  f.facts[kFactWorkspaceEpochCurrent] = row != nullptr && row->epoch == request.workspaceEpoch ? 1 : 0;
  f.facts[kFactWorkerAvailability] = 0;
  f.facts[kFactWorkspaceKnown] = row != nullptr && f.facts[kFactShuttingDown] == 0 ? 1 : 0;
  f.modelSelection = runtime.execution != nullptr && !runtime.execution->selectionSourceId.empty() ? 1 : 0;
  return f;
}

}  // namespace app
