#include "app/tasks/runtime/task_admission.h"

#include "app/models/provider_endpoint.h"
#include "app/models/task_readiness.h"
#include "app/tasks/runtime/session_release.h"

namespace app {
namespace {

// The installed configuration is usable for tasks at all: complete, not being replaced, no failed
// replacement left on it, a bound selection.
bool configurationUsable(const ExecutionConfigSlot& s) noexcept {
  return executionSlotComplete(s) && s.replacing == 0 && s.retireStatus == kAdmissionNone &&
         s.boundSelectionRevision != 0;
}

// A task made on a model of another source than the selection's (picked when the task was made)
// runs on that source, as its restore does, and the installed configuration serves it when one
// source runs its model and protocol now.
bool runsElsewhere(const ExecutionConfigSlot& s, std::string_view model) noexcept {
  return !s.selectionSourceId.empty() && model != s.modelId;
}

}  // namespace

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
  // By the session state, not by the attachment: a binding kept after its session was closed or
  // released is neither open nor closing.
  r.sessionOpenOrClosing = taskSessionState(task) != 0;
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
  // With the models coordinator composed, the run host, the configuration and the Executor's
  // room are the models' own verdict on the task's binding.
  if (runtime.models != nullptr && runtime.execution != nullptr) {
    const ExecutionConfigSlot& slot = *runtime.execution;
    models::TaskReadinessInputs in;
    in.workbench = runtime.workbench;
    in.slot = &slot;
    in.models = runtime.models;
    in.executor = runtime.executor;
    in.runHostPresent = runtime.host != nullptr;
    in.runStopped = taskRuntimeShuttingDown(runtime);
    in.composed = true;
    models::TaskExecutionContext task;
    task.workspaceEpoch = request.workspaceEpoch;
    task.workspaceId = request.workspaceId;
    task.executionGeneration = request.executionGeneration;
    task.modelId = request.modelName;
    task.protocol = static_cast<models::ProviderProtocol>(request.protocol & 3);
    task.hasBinding = !request.modelName.empty();
    const models::TaskExecutionReadiness r = models::resolveTaskProviderModel(in, task);
    f.facts[kFactRunHostOpen] = r.runHostOpen;
    f.facts[kFactConfigurationMismatch] = r.configurationMismatch;
    f.facts[kFactWorkerAvailability] = r.workerAvailability;
    if (r.configurationMismatch != 0 && configurationUsable(slot) && runsElsewhere(slot, request.modelName)) {
      f.facts[kFactConfigurationMismatch] =
          models::findTaskModelSource(runtime.models->store, task.modelId, task.protocol) ? 0 : 1;
    }
  }
  return f;
}

}  // namespace app
