#include "app/shell/skill_composition.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

#include "app/commands/skill_catalog_command.h"
#include "app/skill_leases/skill_catalog_leases.h"
#include "app/skills/skill_catalog_commands.h"
#include "app/skills/skill_commands.h"
#include "app/skills/skill_recovery.h"
#include "app/skills/skill_source_commands.h"
#include "app/skills/skill_staging_sweep.h"
#include "app/skills/skill_paths.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/job_queue.h"
#include "app/snapshot/target_workspace.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "platform/json/document.h"

namespace app::shell {
namespace {

using HandlerResult = std::expected<std::string_view, std::string_view>;
constexpr Error kOk = static_cast<Error>(0);

HandlerResult fail(Error e) { return std::unexpected(errorName(e)); }

std::uint16_t submitToQ1(void* queue, void* job, void (*run)(void*), void (*cancel)(void*)) noexcept {
  const WorkItem item{0, job, run, cancel};
  return submitStoreJob(queue, &item);
}

void wakeMainLoop(void* services) noexcept {
  (void)requestMainLoopWake(*static_cast<const AppHostServices*>(services));
}

SkillComposition& compositionOf(void* context) { return *static_cast<SkillComposition*>(context); }

void commandPump(void* context) {
  SkillComposition& c = compositionOf(context);
  if (c.pump != nullptr) c.pump(c.pumpContext);
}
// A skill command's wake after its committed change; one that cannot be scheduled is logged.
void commandWake(void* context) {
  SkillComposition& c = compositionOf(context);
  if (c.wake.fn != nullptr) scheduleWorkbenchUiWake(c.wake);
}
bool commandShuttingDown(void* context) {
  SkillComposition& c = compositionOf(context);
  return c.workbench == nullptr || c.workbench->shuttingDown != 0;
}

std::optional<std::uint64_t> commandWallClock(void* context) {
  SkillComposition& c = compositionOf(context);
  if (c.services == nullptr) return std::nullopt;
  const ClockReading r = wallClockSeconds(const_cast<AppHostServices*>(c.services));
  if (!r.valid) return std::nullopt;
  return r.value;
}
std::uint64_t commandMonotonic(void* context) {
  SkillComposition& c = compositionOf(context);
  return c.services != nullptr ? hostMonotonicNanos(const_cast<AppHostServices*>(c.services)) : 0;
}
std::uint16_t commandResolveTarget(void* context, const skills::SkillScopeKey& scope) {
  SkillComposition& c = compositionOf(context);
  if (c.workbench == nullptr) return errorNumber(Error::RuntimeUnavailable);
  const snapshot::TargetWorkspace target{scope.workspaceId, scope.workspaceEpoch, scope.isWorkspace};
  auto r = snapshot::resolveTargetWorkspace(*c.workbench, target);
  return r ? 0 : errorNumber(r.error());
}
bool commandConnection(void* context, std::uint64_t* identity) {
  SkillComposition& c = compositionOf(context);
  if (c.bridge == nullptr || !c.bridge->connection.open) return false;
  *identity = c.bridge->connection.generation;
  return true;
}

const WorkspaceRow* findRow(const Workbench& w, std::uint64_t id) {
  if (id == 0) return nullptr;
  for (const WorkspaceRow& row : w.workspaces)
    if (row.present != 0 && row.id == id) return &row;
  return nullptr;
}

// The registry's word on a workspace that setEnabled names: a manual, listed, available one.
std::uint16_t checkEnablementWorkspace(void* context, std::uint64_t id, std::uint64_t epoch) {
  const SkillComposition& c = compositionOf(context);
  const WorkspaceRow* row = c.workbench != nullptr ? findRow(*c.workbench, id) : nullptr;
  if (row == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (row->automatic != 0 || row->visible == 0 || row->availability != 0) return errorNumber(Error::WorkspaceUnavailable);
  if (epoch == 0 || row->epoch != epoch) return errorNumber(Error::WorkspaceEpochMismatch);
  return 0;
}

// The registry's word on the workspace of an asset that detail or export reads: listed, at the
// epoch the coordinator holds for it, then usable as a target.
std::uint16_t checkAssetWorkspace(void* context, std::uint64_t id, std::uint64_t epoch) {
  const SkillComposition& c = compositionOf(context);
  const WorkspaceRow* row = c.workbench != nullptr ? findRow(*c.workbench, id) : nullptr;
  if (row == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (row->epoch != epoch) return errorNumber(Error::WorkspaceEpochMismatch);
  if (row->automatic != 0 || row->visible == 0 || row->availability != 0) return errorNumber(Error::WorkspaceUnavailable);
  return 0;
}

// The registry checks of a workspace refresh; an automatic workspace's owning task must be
// present and able to go on.
Error checkRefreshWorkspace(const Workbench& w, std::uint64_t id, std::uint64_t epoch,
                            const commands::TaskServices& taskServices) {
  const WorkspaceRow* row = findRow(w, id);
  if (row == nullptr) return Error::UnknownWorkspace;
  if (row->epoch != epoch) return Error::WorkspaceEpochMismatch;
  if (row->availability != 0) return Error::WorkspaceUnavailable;
  if (row->automatic == 0) return row->visible != 0 ? kOk : Error::WorkspaceUnavailable;
  return commands::taskCanCompact(w, row->owningTask, taskServices) ? kOk : Error::WorkspaceUnavailable;
}

// The entry guards every skill method passes first, in their order.
struct Guarded {
  snapshot::SnapshotBridgeContext* bridge;
  bool entered = false;
  ~Guarded() {
    if (entered) --*bridge->inFlight;
  }
  Error enter(const ui::bridge::BridgeCall& call) {
    if (bridge == nullptr || bridge->bridgeState != 1) return Error::BridgeStopping;
    if (bridge->inFlight == nullptr || *bridge->inFlight == UINT64_MAX) return Error::BridgeCallbackCapacity;
    ++*bridge->inFlight;
    entered = true;
    if (!bridge->connection.open) return Error::NoConnection;
    if (bridge->connection.generation == 0) return Error::StaleConnection;
    if (call.windowId == 0 || call.windowId != bridge->connection.window) return Error::EventWindowMismatch;
    return kOk;
  }
};

template <HandlerResult (*Inner)(void*, const ui::bridge::BridgeCall&, char*, std::size_t)>
HandlerResult guarded(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  SkillComposition& c = compositionOf(context);
  Guarded g{c.bridge};
  if (Error e = g.enter(call); e != kOk) return fail(e);
  return Inner(c.composed ? c.state : nullptr, call, buffer, capacity);
}

HandlerResult refreshWorkspace(void* context, const ui::bridge::BridgeCall& call, char* buffer, std::size_t capacity) {
  SkillComposition& c = compositionOf(context);
  Guarded g{c.bridge};
  if (Error e = g.enter(call); e != kOk) return fail(e);
  if (call.payload.size() > 4096) return fail(Error::InvalidBridgePayload);
  platform::json::Document doc;
  auto root = doc.parse(call.payload);
  if (platform::json::ranOutOfMemory(root)) return fail(Error::OutOfMemory);
  if (!root || !root->isObject() || root->size() != 2) return fail(Error::InvalidBridgePayload);
  auto idNode = root->find("workspaceId");
  auto epochNode = root->find("expectedWorkspaceEpoch");
  if (!idNode || !epochNode || !idNode->isString() || !epochNode->isString()) return fail(Error::InvalidBridgePayload);
  auto id = parseCanonicalDecimalId(*idNode->asString());
  auto epoch = parseCanonicalDecimalId(*epochNode->asString());
  if (!id || !epoch) return fail(Error::InvalidBridgeId);
  if (!c.composed || c.workbench == nullptr) return fail(Error::RuntimeUnavailable);
  Error e = kOk;
  if (c.workbench->shuttingDown != 0) {
    e = Error::ExecutorShuttingDown;
  } else {
    commandPump(&c);
    e = checkRefreshWorkspace(*c.workbench, *id, *epoch, c.taskServices);
    if (e == kOk) e = skills::refreshWorkspaceSkillCatalog(*c.state, *id, *epoch);
  }
  std::optional<std::string_view> reason;
  if (e != kOk) {
    reason = skills::catalogRefreshReason(e);
    if (!reason) return fail(e);
  }
  // The task commands' accept-or-refuse reply, which carries no id 0: a refused "0" fails the
  // call with InvalidCatalogRefreshResult.
  const app::BridgeMethodReply reply =
      commands::writeCommandReply(buffer, capacity, e == kOk, "workspaceId", *id, reason.value_or(std::string_view()));
  if (reply.error != 0) return fail(static_cast<Error>(reply.error));
  return std::string_view(buffer, reply.length);
}

// Each registry slot shows its workspace's engine catalog for the task sessions to bind (a
// session's binding keeps a reference of its own, so a later release of the lease leaves it
// valid). The coordinator books the catalog's bytes itself; the slot's charge stays 0.
void publishWorkspaceCatalogs(SkillComposition& c) {
  for (WorkspaceSkillSlot& row : c.workbench->workspaceCompanions) {
    if (row.present == 0) continue;
    const skills::SkillCatalogWorkspace* w = skills::findSkillCatalogWorkspace(*c.state, row.id);
    const bool current = w != nullptr && w->epoch == row.epoch;
    const bool ready = current && w->scope.slot.ready() && w->scope.slot.lease != nullptr;
    row.jobInFlight = current && w->scope.job != nullptr ? 1 : 0;
    row.refreshDue = current && w->scope.refreshDue && w->catalogReady == 1 ? 1 : 0;
    if (ready) {
      row.catalogState = 2;
      row.skillCatalog = w->scope.slot.lease->catalog;
      row.skillCatalogRuntime = const_cast<void*>(w->scope.slot.lease->runtime);
      const skills::SkillCatalogLease& lease = *w->scope.slot.lease;
      row.skillCatalogBinding[0] = lease.sentRoot;
      row.skillCatalogBinding[1] = lease.homeDirectory;
      row.skillCatalogBinding[2] = lease.sentIdText;
      row.skillCatalogCopy = &w->scope.slot.catalog;
      row.skillSelectionRevision = w->scope.slot.selectionRevision;
    } else {
      if (row.catalogState == 2) row.catalogState = 1;
      row.skillCatalog = nullptr;
      row.skillCatalogRuntime = nullptr;
      for (std::string_view& text : row.skillCatalogBinding) text = {};
      row.skillCatalogCopy = nullptr;
      row.skillSelectionRevision = 0;
    }
  }
}

// Whether the coordinator may load catalogs for the row: a manual workspace that is listed and
// available, or an available automatic one its owner task made visible (its registry slot
// enabled: an automatic row itself is never listed).
bool takesCatalogs(const Workbench& w, const WorkspaceRow& row) {
  if (row.availability != 0) return false;
  if (row.automatic == 0) return row.visible != 0;
  const WorkspaceSkillSlot* slot = findWorkspaceEntry(w, row.id);
  return row.owningTask != 0 && slot != nullptr && slot->epoch == row.epoch && slot->enabled != 0;
}

std::uint16_t requestOwnedWorkspaceCatalog(void* context, std::uint64_t workspaceId, std::uint64_t epoch) noexcept {
  SkillComposition& c = compositionOf(context);
  if (!c.composed) return 0;
  const WorkspaceRow* row = findRow(*c.workbench, workspaceId);
  if (row == nullptr) return errorNumber(Error::UnknownWorkspace);
  if (row->epoch != epoch) return errorNumber(Error::WorkspaceEpochMismatch);
  skills::SkillManagementState& state = *c.state;
  auto record = skills::syncSkillCatalogWorkspace(state, row->id, row->epoch, row->canonicalRoot.view(),
                                                  takesCatalogs(*c.workbench, *row), row->automatic != 0);
  if (!record) return errorNumber(record.error());
  skills::SkillCatalogWorkspace& w = **record;
  if (w.catalogReady != 1 || w.scope.slot.ready()) return 0;
  WorkspaceSkillSlot* slot = nullptr;
  for (WorkspaceSkillSlot& s : c.workbench->workspaceCompanions)
    if (s.present != 0 && s.id == workspaceId) slot = &s;
  if (w.scope.job != nullptr) {
    w.scope.refreshDue = true;  // asked again once the running job is in
  } else if (state.catalogs.closing || w.scope.generation == UINT64_MAX) {
    w.scope.refreshDue = false;
    w.scope.availability = skills::CatalogAvailability::unavailable;
  } else {
    const Error e = skills::requestWorkspaceSkillCatalog(state, w, w.scope.generation + 1);
    if (e == Error::QueueFull) {
      // As the personal request: the pump asks under this generation once there is room.
      ++w.scope.generation;
      w.scope.refreshDue = true;
      w.scope.availability = skills::CatalogAvailability::loading;
    } else if (e != kOk) {
      w.scope.refreshDue = false;
      w.scope.availability = skills::CatalogAvailability::unavailable;
    }
  }
  // The registry row shows at once that the catalog is coming.
  if (slot != nullptr) {
    slot->jobInFlight = w.scope.job != nullptr ? 1 : 0;
    slot->refreshDue = w.scope.refreshDue ? 1 : 0;
  }
  return 0;
}

}  // namespace

TaskWorkspaceCatalogs workspaceCatalogsOf(SkillComposition& c) noexcept { return {&c, &requestOwnedWorkspaceCatalog}; }

snapshot::WorkspaceSkillScopeHook workspaceSkillScopeOf(SkillComposition& c) noexcept {
  return {&c, [](void* context, std::uint64_t id, std::uint64_t epoch) noexcept {
            auto& composition = *static_cast<SkillComposition*>(context);
            if (composition.state != nullptr)
              skills::resumeScopeSkillOperations(*composition.state, skills::SkillScopeKey{id, epoch, true});
          }};
}

namespace {

// What imports cut off by the end of an earlier run left: the staging folder's unpacks, and the
// personal skills folder's candidates that the recovery (just run) no longer names. Candidates
// are judged only against a management store that was read: while it could not be, the records
// that name them are unknown, and a candidate of an interrupted install may still be needed.
void sweepSkillLeftovers(skills::SkillManagementState& state, const SkillCompositionInputs& in) noexcept {
  const IoInterface io = state.io;
  if (in.stagingRoot) {
    int staging = -1;
    if (!ui::failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(*in.stagingRoot), &staging))) {
      (void)skills::sweepSkillStaging(io, staging);
      (void)io.operations->close(io.context, staging);
    }
  }
  if (in.home && state.stores.managementHealth == skills::SkillStoreHealth::ready) {
    if (auto root = skills::openSkillsDirectory(io, *in.home, skills::SkillScopeKey{})) {
      (void)skills::sweepOrphanSkillCandidates(io, root->directory, state.stores.management);
      (void)io.operations->close(io.context, root->directory);
    }
  }
}

}  // namespace

void composeSkillCatalogs(SkillComposition& c, const SkillCompositionInputs& in) noexcept {
  if (c.workbench == nullptr || c.workbench->stores == nullptr || in.host == nullptr) return;
  ComposedStores& stores = *c.workbench->stores;
  JobQueue* q1 = stores.queues[kQ1];
  if (q1 == nullptr) return;
  skills::SkillManagementState& state = stores.skills;
  c.state = &state;
  skills::SkillCatalogCoordinator& k = state.catalogs;
  k.io = state.io;
  k.queue = {q1, &submitToQ1};
  k.leases = skills::sessionHostLeaseProvider(*in.host);
  k.wake = {const_cast<AppHostServices*>(c.services), &wakeMainLoop};
  const StateBudgetCallbacks budget = stateBudgetCallbacks(*c.workbench);
  k.budget = {budget.state, budget.stateBudgetRemaining, budget.adjustStateBudget};
  try {
    k.home = in.home;
    k.builtinRoot = in.builtinRoot;
    state.stagingRoot = in.stagingRoot;
  } catch (const std::bad_alloc&) {
    return;
  }
  k.catalogAvailable = true;
  skills::installSkillCatalogHooks(state);
  state.commands = {&c, &commandPump, &commandWake, &c.workbench->revision, &checkEnablementWorkspace,
                    &commandShuttingDown};
  state.commands.wallClock = &commandWallClock;
  state.commands.monotonicNanos = &commandMonotonic;
  state.commands.resolveTarget = &commandResolveTarget;
  state.commands.checkAssetWorkspace = &checkAssetWorkspace;
  state.commands.connection = &commandConnection;
  if (c.services != nullptr) {
    state.commands.dialogContext = c.services->platform.context;
    state.commands.showOpenDialog = c.services->platform.slots.showOpenDialog;
  }
  c.composed = true;
  (void)pumpComposedSkills(c);
  skills::resumeScopeSkillOperations(state, skills::SkillScopeKey{});
  sweepSkillLeftovers(state, in);
  skills::requestPersonalSkillCatalogNow(state);
}

bool pumpComposedSkills(SkillComposition& c) noexcept {
  const bool changed = stepComposedSkills(c);
  if (changed && c.workbench->revision != UINT64_MAX) ++c.workbench->revision;
  return changed;
}

bool stepComposedSkills(SkillComposition& c) noexcept {
  if (!c.composed) return false;
  skills::SkillManagementState& state = *c.state;
  const Workbench& w = *c.workbench;
  // The registry's rows into the records: a row gone takes its record with it.
  for (skills::SkillCatalogWorkspace& record : state.catalogs.workspaces) {
    if (record.present && findRow(w, record.id) == nullptr) skills::removeSkillCatalogWorkspace(state, record.id);
  }
  for (const WorkspaceRow& row : w.workspaces) {
    if (row.present == 0) continue;
    (void)skills::syncSkillCatalogWorkspace(state, row.id, row.epoch, row.canonicalRoot.view(), takesCatalogs(w, row),
                                            row.automatic != 0);
  }
  const StateBudgetCallbacks budget = stateBudgetCallbacks(*c.workbench);
  skills::SkillCatalogTime now;
  if (c.services != nullptr) {
    const ClockReading r = wallClockSeconds(const_cast<AppHostServices*>(c.services));
    now = {r.value, r.valid};
  }
  const bool changed = skills::pumpSkillCatalogs(
      state, {budget.state, budget.stateBudgetRemaining, budget.adjustStateBudget}, c.catalogLimits, now);
  publishWorkspaceCatalogs(c);
  return changed;
}

void closeComposedSkills(SkillComposition& c) noexcept {
  if (!c.composed) return;
  skills::closeSkillCatalogs(*c.state);
  // Every catalog job ends here, before the engine is drained and the session host freed: a
  // queued one is cancelled, a running one (it may be inside the host, taking its lease) is
  // waited for, and the workers are joined. The pass after it gives back what they acquired.
  // Only the catalogs run on Q1.
  if (c.workbench != nullptr && c.workbench->stores != nullptr) closeJobQueue(c.workbench->stores->queues[kQ1]);
  skills::finishSkillCatalogs(*c.state);
}

void releaseSkillStartupFolder(SkillComposition& c) noexcept {
  if (c.files.storeDirectory >= 0) ::close(c.files.storeDirectory);
  c.files.storeDirectory = -1;
}

void pointSkillMethods(BridgeTable& table, SkillComposition& c) noexcept {
  const ui::bridge::BridgeHandlerEntry entries[] = {
      {skills::kSetSkillEnabledMethod, &c, &guarded<skills::handleSetSkillEnabled>},
      {skills::kRefreshSkillCatalogMethod, &c, &guarded<skills::handleRefreshSkillCatalog>},
      {skills::kSetSourceEnabledMethod, &c, &guarded<skills::handleSetSourceEnabled>},
      {skills::kRecoverSourceSettingsMethod, &c, &guarded<skills::handleRecoverSourceSettings>},
      {skills::kChooseSkillImportMethod, &c, &guarded<skills::handleChooseSkillImport>},
      {skills::kInstallSkillMethod, &c, &guarded<skills::handleInstallSkill>},
      {skills::kReimportSkillMethod, &c, &guarded<skills::handleReimportSkill>},
      {skills::kSkillDetailMethod, &c, &guarded<skills::handleSkillDetail>},
      {skills::kExportSkillMethod, &c, &guarded<skills::handleExportSkill>},
      {skills::kRetrySkillMethod, &c, &guarded<skills::handleRetrySkill>},
      {skills::kUninstallSkillMethod, &c, &guarded<skills::handleUninstallSkill>},
      {kRefreshWorkspaceSkillCatalogMethod, &c, &refreshWorkspace},
  };
  pointBridgeEntries(table, entries);
}

}  // namespace app::shell
