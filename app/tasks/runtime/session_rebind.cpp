#include "app/tasks/runtime/session_rebind.h"

#include <charconv>
#include <new>
#include <vector>

#include "app/skills/skill_catalog.h"
#include "app/stores/budget.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/setup_checks.h"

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

// A session's binding texts are its workspace root, the home every session of the runtime gets
// (the runtime's state directory, set once before any task opens) and, only beside a home, the
// workspace epoch in decimal: the texts a workspace's catalog is asked with.
bool sessionBindingMatches(const WorkspaceSkillSlot& store, const TaskSessionSlot& slot, std::string_view home,
                           std::uint64_t epoch) noexcept {
  char digits[20];
  std::string_view epochText;
  if (!home.empty()) {
    const auto written = std::to_chars(digits, digits + sizeof digits, epoch);
    epochText = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
  }
  const std::string_view* asked = store.skillCatalogBinding;
  const CatalogBinding binding{store.skillCatalog != nullptr, {asked[0], asked[1], asked[2]}};
  return bindingTextsMatch(binding, std::string_view(slot.workspaceRoot, slot.workspaceRootLength), home, epochText);
}

// The selection a bind would give the task: the catalog's entries copied with their marks and
// charged to the state budget, and the allow-list of the enabled ones' skill ids.
struct PreparedSelection {
  skills::SkillCatalogCopy* copy = nullptr;
  std::uint64_t charge = 0;
  std::vector<std::string_view> allowed;
  std::vector<AbiText> entries;
};

void dropSelection(Workbench& wb, skills::SkillCatalogCopy*& copy, std::uint64_t& charge) noexcept {
  if (copy == nullptr) return;
  skills::freeSkillCatalogCopy(*copy);
  delete copy;
  copy = nullptr;
  refundStateBudget(wb, charge);
  charge = 0;
}

std::uint16_t prepareSelection(Workbench& wb, const skills::SkillCatalogCopy& from, PreparedSelection& out) noexcept {
  // The copy is charged to the state budget: a catalog the budget cannot hold is refused first.
  auto cloned = skills::cloneSkillEntries(from, *wb.allocator, skills::kMaxCatalogSkills, stateBudgetRemaining(wb, 0));
  if (!cloned) return errorNumber(cloned.error());
  out.copy = new (std::nothrow) skills::SkillCatalogCopy(*cloned);
  if (out.copy == nullptr) {
    skills::freeSkillCatalogCopy(*cloned);
    return errorNumber(Error::OutOfMemory);
  }
  const std::uint64_t charge = skills::skillCatalogTextBytes(*out.copy);
  if (!reserveBudget(wb, charge)) {
    dropSelection(wb, out.copy, out.charge);
    return errorNumber(Error::OutOfMemory);
  }
  out.charge = charge;
  try {
    for (const skills::SkillEntry& e : out.copy->skillSpan())
      if (e.enabled) out.allowed.push_back(e.skillId);
    out.entries.resize(out.allowed.size());
  } catch (const std::bad_alloc&) {
    dropSelection(wb, out.copy, out.charge);
    return errorNumber(Error::OutOfMemory);
  }
  return 0;
}

}  // namespace

void releaseTaskSkillSelection(Workbench& wb, TaskSlot& task) noexcept {
  dropSelection(wb, task.skillSelection, task.skillSelectionCharge);
  task.skillSelectionRevision = 0;
}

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
  const WorkspaceSkillSlot* store = nullptr;
  for (const WorkspaceSkillSlot& c : wb.workspaceCompanions)
    if (c.present != 0 && c.id == task->workspaceId) store = &c;
  if (store == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (store->epoch != task->workspaceEpoch) return errorNumber(Error::WorkspaceEpochMismatch);
  if (store->catalogState != 2 || store->skillCatalog == nullptr || store->skillCatalogCopy == nullptr) {
    // Not loaded: loading while the catalog service has a job of this row running or waiting for
    // room (a first load as much as a reload), else unavailable. Task creation answers the same.
    const bool loading = store->jobInFlight != 0 || store->refreshDue != 0;
    return errorNumber(loading ? Error::CatalogLoading : Error::CatalogUnavailable);
  }
  PreparedSelection selection;
  if (const std::uint16_t e = prepareSelection(wb, *store->skillCatalogCopy, selection); e != 0) return e;
  const std::uint64_t selectionRevision = store->skillSelectionRevision;
  struct DropUnused {
    Workbench& wb;
    PreparedSelection& s;
    ~DropUnused() { dropSelection(wb, s.copy, s.charge); }
  } dropUnused{wb, selection};

  task = findTask(wb, taskId);
  if (const std::uint16_t e = checkTask(task, expectedEpoch); e != 0) return e;
  if (taskSessionState(*task) != 1) return errorNumber(Error::TaskClosing);
  auto retained = retainTaskSessionSlot(task->session);
  if (!retained) return errorNumber(retained.error());
  TaskSessionSlot& slot = **retained;
  SessionHost& host = *slot.host;
  // The catalog must come from the session's engine runtime and have been asked for the binding
  // the session was made with: its workspace root, its home and the workspace epoch.
  if (store->skillCatalogRuntime != static_cast<void*>(host.runtime) ||
      !sessionBindingMatches(*store, slot, runtime.stateDirectory, task->workspaceEpoch)) {
    releaseTaskSessionSlot(slot);
    return errorNumber(Error::CatalogBindingMismatch);
  }
  auto built = buildSkillPolicy(selection.allowed, selection.entries);
  if (!built) {
    releaseTaskSessionSlot(slot);
    return errorNumber(Error::InvalidSkillPolicy);
  }
  const SkillPolicyV1 policy = *built;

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
  // The old selection goes, the new one is the task's (its charge moves with it).
  releaseTaskSkillSelection(wb, *task);
  task->skillSelection = selection.copy;
  task->skillSelectionCharge = selection.charge;
  task->skillSelectionRevision = selectionRevision;
  selection.copy = nullptr;
  selection.charge = 0;
  task->boundSkillCatalog = store->skillCatalog;
  task->catalogBound = 1;
  task->catalogBindState = 2;
  if (wb.revision != UINT64_MAX) ++wb.revision;
  return 0;
}

}  // namespace app

namespace app {

void rebindChangedSkillCatalog(TaskRuntime& runtime, std::uint64_t taskId) noexcept {
  Workbench& wb = *runtime.workbench;
  const TaskSlot* task = findTask(wb, taskId);
  if (task == nullptr || taskSessionState(*task) != 1) return;
  for (const WorkspaceSkillSlot& c : wb.workspaceCompanions) {
    if (c.present == 0 || c.id != task->workspaceId || c.epoch != task->workspaceEpoch) continue;
    if (c.catalogState != 2 || c.skillCatalog == nullptr || c.skillCatalogCopy == nullptr) return;
    if (task->catalogBound != 0 && task->boundSkillCatalog == c.skillCatalog &&
        task->skillSelectionRevision == c.skillSelectionRevision) {
      return;
    }
    (void)rebindTaskSession(runtime, taskId, task->bindingEpoch);
    return;
  }
}

std::uint16_t taskSlotWorkspaceOk(TaskRuntime& runtime, std::uint64_t workspaceId, std::uint64_t epoch) noexcept {
  const WorkspaceSkillSlot* store = findWorkspaceEntry(*runtime.workbench, workspaceId);
  if (store == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (store->epoch != epoch) return errorNumber(Error::WorkspaceEpochMismatch);
  const TaskWorkspaceCatalogs& service = runtime.workspaceCatalogs;
  if (service.requestDue == nullptr || store->enabled == 0 || store->catalogState != 0) return 0;
  (void)service.requestDue(service.context, workspaceId, epoch);
  return 0;
}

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
      if (runtime.workspaceCatalogs.requestDue == nullptr || row.pendingRemoval != 0 || row.removalState != 0) {
        task->catalogBindState = 2;
      } else if (!setWorkspaceVisible(wb, row.id, row.epoch, true, stateBudgetCallbacks(wb))) {
        task->catalogBindState = 2;
      } else if (taskSlotWorkspaceOk(runtime, row.id, row.epoch) != 0) {
        task->catalogBindState = 2;
      }
      continue;  // this row is done for this pass
    }
    if (task->catalogBindState != 1) continue;
    const WorkspaceSkillSlot* store = nullptr;
    for (const WorkspaceSkillSlot& c : wb.workspaceCompanions)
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
    } else if (store->jobInFlight != 0 || store->refreshDue != 0) {
      continue;  // loading, or its request waits for room on the queue
    } else {
      task->catalogBindState = 2;
      changed = true;
    }
  }
  return changed;
}

}  // namespace app
