#include "app/tasks/runtime/session_rebind.h"

#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {
namespace {

TaskSlot* findTask(Workbench& wb, std::uint64_t id) noexcept {
  if (id == 0) return nullptr;
  for (TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

// The task's own checks, made before and again after the catalog is looked at.
std::uint16_t checkTask(TaskSlot* task, std::uint64_t expectedEpoch) noexcept {
  if (task == nullptr) return errorNumber(Error::UnknownTask);
  if (task->bindingEpoch != expectedEpoch) return errorNumber(Error::BindingEpochMismatch);
  if (task->deletionState == 1 || task->closeRequested != 0 || task->sessionClosing != 0 || taskOperationActive(*task)) {
    return errorNumber(Error::TaskBusy);
  }
  return 0;
}

}  // namespace

std::uint16_t rebindTaskSession(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t expectedEpoch) noexcept {
  Workbench& wb = *runtime.workbench;
  TaskSlot* task = findTask(wb, taskId);
  if (const std::uint16_t e = checkTask(task, expectedEpoch); e != 0) return e;

  const WorkspaceRow* row = nullptr;
  if (task->workspaceId != 0) {
    for (const WorkspaceRow& w : wb.workspaces)
      if (w.present != 0 && w.id == task->workspaceId) row = &w;
  }
  if (row == nullptr) return errorNumber(Error::WorkspaceUnavailable);
  if (runtime.execution != nullptr && (runtime.execution->changing || !runtime.execution->installed || !runtime.execution->ready)) {
    return errorNumber(Error::RecoveryUnavailable);
  }
  if (row->epoch != task->workspaceEpoch) return errorNumber(Error::WorkspaceEpochMismatch);
  const WorkspaceCompanionRow* store = nullptr;
  for (const WorkspaceCompanionRow& c : wb.workspaceCompanions)
    if (c.present != 0 && c.id == task->workspaceId) store = &c;
  if (store == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (store->epoch != task->workspaceEpoch) return errorNumber(Error::WorkspaceEpochMismatch);
  if (store->catalogState == 1 && store->jobInFlight != 0) return errorNumber(Error::CatalogLoading);
  if (store->catalogState != 2 || store->skillCatalog == nullptr) return errorNumber(Error::CatalogUnavailable);

  task = findTask(wb, taskId);
  if (const std::uint16_t e = checkTask(task, expectedEpoch); e != 0) return e;
  if (taskSessionState(*task) != 1) return errorNumber(Error::TaskClosing);
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return errorNumber(retained.error());
  TaskSessionSlot& slot = **retained;
  SessionHost& host = *slot.host;
  if (store->skillCatalogRuntime != static_cast<void*>(host.runtime)) {
    releaseTaskSessionSlot(slot);
    return errorNumber(Error::CatalogBindingMismatch);
  }
  SkillPolicyV1 policy{};
  policy.struct_size = sizeof(SkillPolicyV1);

  std::uint16_t error = 0;
  lockTaskSessionSlot(slot);
  if (host.closing.load(std::memory_order_acquire) != 0) {
    error = errorNumber(Error::RuntimeShuttingDown);
  } else if (slot.state == 8 || slot.state == 9 || slot.sessionHandle == nullptr) {
    error = errorNumber(Error::SessionClosing);
  } else if (slot.state == 7) {
    error = errorNumber(Error::SessionPoisoned);
  } else if (slot.state != 0) {
    error = errorNumber(Error::SessionNotIdle);
  } else {
    AbiBuffer text{};
    const AbiStatus status = host.abi->skill->bindSkillCatalog(
        slot.sessionHandle, static_cast<DuvadAvazSkillCatalog*>(store->skillCatalog), &policy, &text);
    if (text.bytes != nullptr || text.length != 0) host.abi->freeAbiBuffer(&text);
    const DecodedAbiStatus decoded = abiStatusToError(status);
    if (decoded.error != 0) {
      // An answer outside the contract leaves the session in doubt.
      slot.abortRequested = true;
      poisonSessionSlot(slot);
      error = errorNumber(Error::CatalogRefreshFailed);
    } else if (status == 6 || status == 7) {
      slot.state = 7;
      notifyTaskSessionWaiters(slot);
      error = errorNumber(Error::SessionPoisoned);
    } else if (status == 3) {
      error = errorNumber(Error::SessionNotIdle);
    } else if (status != 0) {
      error = errorNumber(Error::CatalogRefreshFailed);
    }
  }
  unlockTaskSessionSlot(slot);
  releaseTaskSessionSlot(slot);
  if (error != 0) return error;
  task->boundSkillCatalog = store->skillCatalog;
  task->catalogBound = 1;
  task->catalogBindState = 2;
  if (wb.revision != UINT64_MAX) ++wb.revision;
  return 0;
}

}  // namespace app

namespace app {

bool refreshTaskSlots(TaskRuntime& runtime) noexcept {
  Workbench& wb = *runtime.workbench;
  if (wb.shuttingDown != 0 || runtime.stopping) return false;
  bool changed = false;
  for (const WorkspaceRow& row : wb.workspaces) {
    if (row.present == 0 || row.automatic == 0 || row.owningTask == 0) continue;
    TaskSlot* task = nullptr;
    for (TaskSlot& t : wb.tasks)
      if (t.present != 0 && t.id == row.owningTask) task = &t;
    if (task == nullptr) continue;
    const std::uint8_t session = taskSessionState(*task);
    if (session != 0 && task->catalogBound != 0) continue;  // bound
    const bool idleUnbound = task->permissionInteraction == 0 && task->archived == 0 && task->deletionState == 0 &&
                             session == 1 && task->catalogBound == 0 && task->catalogBindState == 0 &&
                             task->closeRequested == 0 && !taskOperationActive(*task);
    if (idleUnbound) {
      task->catalogBindState = 1;
      changed = true;
      continue;
    }
    if (task->catalogBindState != 1) continue;
    const WorkspaceCompanionRow* store = nullptr;
    for (const WorkspaceCompanionRow& c : wb.workspaceCompanions)
      if (c.present != 0 && c.id == row.id && c.epoch == row.epoch) store = &c;
    if (store == nullptr) {
      task->catalogBindState = 2;
      changed = true;
      continue;
    }
    if (store->catalogState == 2 && store->skillCatalog != nullptr) {
      (void)rebindTaskSession(runtime, task->id, task->bindingEpoch);
      task->catalogBindState = 2;  // bound, or refused and given up until the session is replaced
      changed = true;
    } else if (store->catalogState == 1 && store->jobInFlight != 0) {
      continue;  // still loading
    } else {
      task->catalogBindState = 2;
      changed = true;
    }
  }
  return changed;
}

}  // namespace app
