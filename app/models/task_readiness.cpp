/*
 * Judges whether a task can run by holding its recorded context against the workbench, the
 * execution slot and the model catalog. resolveTaskProviderModel looks up the workspace row, then
 * fills its answers one by one, so a failed check does not stop the later ones. The slot is judged
 * twice: configServesTask gives a yes or no on the task's model, while executionStatus walks an
 * ordered list of rules and returns a code.
 */
#include "app/models/task_readiness.h"

#include "app/models/models_view.h"

namespace app::models {
namespace {

bool configUsable(const ExecutionConfigSlot& s) noexcept {
  return executionSlotComplete(s) && s.replacing == 0 && s.retireStatus == kAdmissionNone &&
         s.boundSelectionRevision != 0;
}

std::string_view slotModel(const ExecutionConfigSlot& s) noexcept {
  return s.modelIdBuffer == nullptr ? std::string_view() : std::string_view(s.modelIdBuffer, s.modelIdLength);
}

bool configServesTask(const ExecutionConfigSlot& s, const ModelsCoordinatorState* models,
                      const TaskExecutionContext& task) noexcept {
  if (s.providerProtocol != task.protocol) return false;
  // A custom binding does not consult the catalog, so null models are fine here: the bound id, the
  // slot's id and the task's id must all be equal.
  if (s.customBinding.custom) return s.customBinding.modelId == slotModel(s) && slotModel(s) == task.modelId;
  if (models == nullptr || models->catalog.sourceState != kCatalogReady) return false;
  const auto protocol = catalogModelProtocol(models->catalog, task.modelId);
  return protocol && *protocol == task.protocol;
}

std::uint8_t executionStatus(const TaskReadinessInputs& in, const TaskExecutionContext& task,
                             bool shuttingDown) noexcept {
  if (shuttingDown && task.hasBinding) return 6;
  // Tested before the slot, so a task without a binding gets 4 even during shutdown or while the
  // slot is being replaced.
  if (!task.hasBinding) return 4;
  const ExecutionConfigSlot* s = in.slot;
  if (s != nullptr && s->replacing != 0) return 3;
  if (s == nullptr || !executionSlotComplete(*s) || task.executionGeneration != s->epoch || s->present == 0 ||
      s->providerProtocol != task.protocol) {
    return 6;
  }
  // Returned before configUsable, so a custom slot with selection revision 0 still gives 5 here,
  // though configurationMismatch becomes 1 for it.
  if (s->customBinding.custom) return 5;
  if (!configUsable(*s)) return 6;
  if (in.models == nullptr) return 2;
  auto view = builtinProviderView(*in.models);
  if (!view || view->builtinProviders.empty()) return 2;
  const SorvikProviderView& sorvik = view->builtinProviders[0];
  switch (sorvik.catalogState) {
    case 1:
    case 2: return 1;
    case kCatalogReady: return !sorvik.models.empty() && sorvik.catalogGeneration != 0 ? 0 : 2;
    default: return 2;
  }
}

}  // namespace

TaskExecutionReadiness resolveTaskProviderModel(const TaskReadinessInputs& in, const TaskExecutionContext& task) noexcept {
  TaskExecutionReadiness r;
  const Workbench* wb = in.workbench;
  const bool shuttingDown = wb != nullptr && wb->shuttingDown != 0;
  const WorkspaceRow* row = nullptr;
  if (wb != nullptr) {
    for (const WorkspaceRow& w : wb->workspaces) {
      if (w.present != 0 && w.id == task.workspaceId) {
        row = &w;
        break;
      }
    }
  }
  if (row != nullptr) {
    r.workspaceMatches = row->removalState == 0 && row->automatic == task.workspaceAutomatic &&
                                 (!task.canonicalRoot || row->canonicalRoot.view() == *task.canonicalRoot)
                             ? 1
                             : 0;
    // A row epoch of 0 matches whatever epoch the task holds: task epoch 7 passes against row 7 or
    // 0, not against row 8.
    r.workspaceEpochCurrent = row->epoch == task.workspaceEpoch || row->epoch == 0 ? 1 : 0;
  }
  const ExecutionConfigSlot* s = in.slot;
  if (s == nullptr || !configUsable(*s)) {
    r.configurationMismatch = 1;
  } else {
    r.configurationMismatch = configServesTask(*s, in.models, task) ? 0 : 1;
  }
  r.shuttingDown = shuttingDown ? 1 : 0;
  r.taskStoreWritable = wb != nullptr && (wb->historyHealth == 1 || wb->historyHealth == 2) ? 1 : 0;
  r.runHostOpen = in.runHostPresent && !in.runStopped ? 1 : 0;
  if (shuttingDown) {
    r.workerAvailability = 4;
  } else {
    r.workerAvailability = jobQueueHasRoom(in.executor) ? 0 : 3;
  }
  // A row under removal or with another epoch still counts as known; the two fields above report
  // those cases.
  r.workspaceKnown = !shuttingDown && row != nullptr && in.composed ? 1 : 0;
  r.executionStatus = executionStatus(in, task, shuttingDown);
  return r;
}

}  // namespace app::models
