#include "app/snapshot/scheduled_timing.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "app/mcp/mcp_registry_state.h"
#include "app/snapshot/snapshot_document.h"
#include "app/stores/compose.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/scheduler_callbacks.h"

namespace app::snapshot {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool addOverflows(std::uint64_t a, std::uint64_t b) noexcept { return a > kMaxU64 - b; }

// start + k * period, or none on overflow.
std::optional<std::uint64_t> onPeriod(std::uint64_t start, std::uint64_t k, std::uint64_t period) noexcept {
  if (k != 0 && period > (kMaxU64 - start) / k) return std::nullopt;
  return start + k * period;
}

ScheduledTaskRecord* findRecord(ScheduledTaskList& list, std::uint64_t id) noexcept {
  if (id == 0 || list.records == nullptr) return nullptr;
  for (std::uint64_t i = 0; i < list.capacity; ++i)
    if (list.records[i].present != 0 && list.records[i].id == id) return &list.records[i];
  return nullptr;
}

void disable(ScheduledTaskRecord& r, std::uint8_t health, std::optional<std::uint8_t> reason) noexcept {
  r.enabled = 0;
  r.health = health;
  r.failureReason = reason ? OptionalCode{*reason, 1} : OptionalCode{};
  r.nextRun = OptionalU64{};
}

// The newest occurrence, with the 16-entry window moved on when it is full.
void appendOccurrence(ScheduledTaskRecord& r, const ScheduledOccurrence& o) noexcept {
  if (r.occurrenceCount >= kScheduledOccurrenceLimit) {
    std::memmove(&r.occurrences[0], &r.occurrences[1], sizeof(ScheduledOccurrence) * (kScheduledOccurrenceLimit - 1));
    r.occurrenceCount = kScheduledOccurrenceLimit - 1;
  }
  r.occurrences[r.occurrenceCount++] = o;
  r.lastOccurrence = o;
  r.hasLastOccurrence = 1;
}

void setNewest(ScheduledTaskRecord& r, std::uint8_t result, std::uint64_t taskId,
               std::optional<std::uint8_t> reason) noexcept {
  if (r.occurrenceCount == 0) return;
  ScheduledOccurrence& o = r.occurrences[r.occurrenceCount - 1];
  o.result = result;
  o.taskId = taskId;
  o.reason = reason ? OptionalCode{*reason, 1} : OptionalCode{};
  r.lastOccurrence = o;
  r.hasLastOccurrence = 1;
}

void notify(const ScheduledTaskStore& store, const ScheduledTaskRecord& r, std::uint64_t taskId,
            std::uint8_t kind) noexcept {
  if (store.notify.present == 0 || store.notify.notify == nullptr) return;
  ScheduledTaskNotification n;
  n.scheduledTaskId = r.id;
  n.taskId = taskId;
  n.title = r.title.view();
  n.kind = kind;
  (void)store.notify.notify(store.notify.context, n);
}

// Commits the copy and installs it; the copy is destroyed on failure.
std::expected<void, Error> commitAndInstall(ScheduledTaskStore& store, ScheduledTaskList& copy,
                                            const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  if (auto committed = commitScheduledTaskStore(store, copy, callbacks); !committed) {
    destroyScheduledTaskList(copy);
    return std::unexpected(committed.error());
  }
  installScheduledTaskList(store, copy);
  return {};
}

// The outcome of a started or refused run is kept in memory even when its commit fails; the
// store then stays write_failed until it is recovered.
void commitKeepingOutcome(ScheduledTaskStore& store, ScheduledTaskList& copy,
                          const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  const std::uint8_t before = store.health;
  if (auto committed = commitScheduledTaskStore(store, copy, callbacks); !committed && before == 1 &&
                                                                         store.health == 1) {
    store.health = 4;
    store.changed = 1;
  }
  installScheduledTaskList(store, copy);
}

std::optional<std::uint64_t> clockNow(const ScheduledTaskStore& store) noexcept {
  if (store.timerOps.present == 0 || store.timerOps.clock == nullptr) return std::nullopt;
  return store.timerOps.clock(store.timerOps.context);
}

bool damagedSkillStore(const Workbench& wb) noexcept {
  if (wb.stores == nullptr) return false;
  const skills::SkillStores& s = wb.stores->skills.stores;
  for (const skills::SkillStoreHealth h : {s.managementHealth, s.enablementHealth}) {
    if (h == skills::SkillStoreHealth::readFailed || h == skills::SkillStoreHealth::corrupt ||
        h == skills::SkillStoreHealth::outcomeUnknown)
      return true;
  }
  return false;
}

std::uint8_t reasonOfClass(std::uint8_t reasonClass) noexcept {
  switch (reasonClass) {
    case 1:
      return kReasonExecutionChanged;
    case 2:
      return kReasonWorkspaceUnavailable;
    case 3:
      return kReasonCapacityReached;
    default:
      return kReasonTaskStartFailed;
  }
}

// Commits a copy of the list in which record `id` needs attention for `reason`; false when the
// copy cannot be made, the record is gone or the commit fails, the store then as it was.
bool commitNeedsAttention(ScheduledTaskStore& store, std::uint64_t id, std::uint8_t reason,
                          const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return false;
  ScheduledTaskRecord* r = findRecord(*copy, id);
  if (r == nullptr) {
    destroyScheduledTaskList(*copy);
    return false;
  }
  disable(*r, kScheduledNeedsAttention, reason);
  return commitAndInstall(store, *copy, callbacks).has_value();
}

// A timed run whose schedule has no next boundary (its period passes the end of time from the
// run's time: a hand-edited file, or a period too long for its start) writes nothing and starts
// nothing. Left ready, its past next run would stay the earliest, so the timer would wake for it
// every second and no other scheduled task would ever run: it needs attention instead, as a run
// that cannot start does, until the user changes its schedule. A failed commit leaves it as it was.
void setAsideUnschedulable(ScheduledTaskStore& store, std::uint64_t id,
                           const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  if (commitNeedsAttention(store, id, kReasonTaskStartFailed, callbacks))
    notify(store, *findRecord(store.list, id), 0, kNotifyNeedsAttention);
}

}  // namespace

ScheduledTaskExecutionContext readExecutionBindingContext(const Workbench& wb,
                                                          const ExecutionConfigSlot* execution) noexcept {
  ScheduledTaskExecutionContext c;
  if (execution != nullptr) {
    const ExecutionConfigSlot& e = *execution;
    c.ready = e.installed && e.ready;
    c.bound = c.ready && !e.providerId.empty() && !e.modelId.empty() && !e.credential.empty();
    if (c.bound) {
      c.activeSourceId = e.selectionSourceId.empty() ? e.providerId : e.selectionSourceId;
      c.activeModelId = e.modelId;
      c.activeSourceGeneration = e.selectionSourceGeneration;
      c.activeSelectionRevision = e.revision;
    }
    c.protocol = static_cast<std::uint8_t>(e.protocol);
  }
  SnapshotState state;
  state.workbench = const_cast<Workbench*>(&wb);
  state.execution = execution;
  c.admissible = newTaskAdmissible(state);
  c.workspaceAvailable =
      wb.stores != nullptr && wb.stores->automaticRoot.hasHeld != 0 && !damagedSkillStore(wb);
  return c;
}

std::expected<void, Error> computeNextRunTime(ScheduledTaskRecord& r, std::uint64_t now) noexcept {
  const ScheduledRecurrence& rec = r.recurrence;
  if (rec.kind == kRecurrenceInterval) {
    if (now == kMaxU64 || rec.first == 0 || rec.second < kMinimumSchedulePeriod)
      return std::unexpected(Error::InvalidSchedule);
    if (now < rec.first) {
      r.nextRun = OptionalU64{rec.first, 1};
      return {};
    }
    auto next = onPeriod(rec.first, (now + 1 - rec.first) / rec.second, rec.second);
    if (next && *next <= now) next = addOverflows(*next, rec.second) ? std::nullopt : std::optional(*next + rec.second);
    if (!next) return std::unexpected(Error::InvalidSchedule);
    r.nextRun = OptionalU64{*next, 1};
    return {};
  }
  // At the end of time a once task is over whatever its time.
  if (now != kMaxU64) {
    if (rec.first == 0) return std::unexpected(Error::InvalidSchedule);
    if (rec.first > now) {
      r.nextRun = OptionalU64{rec.first, 1};
      return {};
    }
  }
  disable(r, kScheduledCompleted, std::nullopt);
  return {};
}

std::expected<std::uint64_t, Error> nextRunAtOrAfter(const ScheduledRecurrence& rec, std::uint64_t now) noexcept {
  if (rec.kind == kRecurrenceInterval) {
    if (rec.first == 0 || rec.second < kMinimumSchedulePeriod) return std::unexpected(Error::InvalidSchedule);
    if (now <= rec.first) return rec.first;
    const std::uint64_t elapsed = now - rec.first;
    const std::uint64_t k = elapsed / rec.second + (elapsed % rec.second != 0 ? 1 : 0);
    auto next = onPeriod(rec.first, k, rec.second);
    if (!next) return std::unexpected(Error::InvalidSchedule);
    return *next;
  }
  if (rec.first == 0 || rec.first < now) return std::unexpected(Error::InvalidSchedule);
  return rec.first;
}

bool scheduleAheadOfClock(const ScheduledTaskRecord& r, std::uint64_t now) noexcept {
  const ScheduledRecurrence& rec = r.recurrence;
  if (r.present == 0 || r.enabled == 0 || r.nextRun.present == 0 || rec.kind != kRecurrenceInterval ||
      rec.second < kMinimumSchedulePeriod)
    return false;
  // Before the schedule's start the start itself is next; no boundary is before it.
  const std::uint64_t from = std::max(now, rec.first);
  return r.nextRun.value > from && r.nextRun.value - from > rec.second;
}

bool rearmSchedulesFromClock(ScheduledTaskStore& store, std::uint64_t now,
                             const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  bool any = false;
  for (std::uint64_t i = 0; store.list.records != nullptr && i < store.list.capacity; ++i)
    any = any || scheduleAheadOfClock(store.list.records[i], now);
  if (!any) return false;
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return false;
  for (std::uint64_t i = 0; i < copy->capacity; ++i) {
    ScheduledTaskRecord& r = copy->records[i];
    if (scheduleAheadOfClock(r, now)) (void)computeNextRunTime(r, now);
  }
  return commitAndInstall(store, *copy, callbacks).has_value();
}

ScheduledTaskRecord* earliestDueScheduledTask(const ScheduledTaskList& list) noexcept {
  ScheduledTaskRecord* best = nullptr;
  if (list.records == nullptr) return nullptr;
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    ScheduledTaskRecord& r = list.records[i];
    if (r.present == 0 || r.enabled == 0 || r.health != kScheduledReady || r.nextRun.present == 0) continue;
    if (best == nullptr || r.nextRun.value < best->nextRun.value) best = &r;
  }
  return best;
}

void armNextScheduledTaskTimer(ScheduledTaskStore& store, bool allowed,
                               const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  const bool operations = store.timerOps.present != 0;
  if (operations && store.timerOps.cancel != nullptr) store.timerOps.cancel(store.timerOps.context);
  store.timer.armed = 0;
  if (store.schedulingActive != 1 || store.health != 1 || !allowed) return;
  const ScheduledTaskRecord* due = earliestDueScheduledTask(store.list);
  if (due == nullptr) return;
  if (operations && store.timerOps.arm != nullptr && store.timerOps.arm(store.timerOps.context, due->nextRun.value)) {
    store.timer.armed = 1;
    return;
  }
  (void)commitNeedsAttention(store, due->id, kReasonTimerUnavailable, callbacks);
}

std::expected<std::uint64_t, Error> submitScheduledTaskRun(ScheduledTaskStore& store, std::uint64_t id,
                                                           std::uint64_t planned, std::uint64_t triggered,
                                                           std::uint8_t source, const ScheduledRunCallbacks& run,
                                                           const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  const ScheduledTaskRecord* current = findRecord(store.list, id);
  if (current == nullptr) return std::unexpected(Error::UnknownScheduledTask);
  if (current->hasLastOccurrence != 0 && current->lastOccurrence.taskId != 0 && run.taskBusy != nullptr &&
      run.taskBusy(run.context, current->lastOccurrence.taskId)) {
    if (source == kOccurrenceManual) return std::unexpected(Error::PreviousTaskActive);
    const std::uint64_t busyTask = current->lastOccurrence.taskId;
    auto copy = cloneScheduledTaskList(store.list, *store.allocator);
    if (!copy) return std::unexpected(copy.error());
    ScheduledTaskRecord& r = *findRecord(*copy, id);
    ScheduledOccurrence skipped;
    skipped.plannedAt = planned;
    skipped.triggeredAt = triggered;
    skipped.source = kOccurrenceTimer;
    skipped.result = kOccurrenceSkipped;
    skipped.reason = OptionalCode{kReasonPreviousTaskRunning, 1};
    appendOccurrence(r, skipped);
    if (auto next = computeNextRunTime(r, triggered); !next) {
      destroyScheduledTaskList(*copy);
      return std::unexpected(next.error());
    }
    if (auto done = commitAndInstall(store, *copy, callbacks); !done) return std::unexpected(done.error());
    notify(store, *findRecord(store.list, id), busyTask, kNotifySkipped);
    return busyTask;
  }

  auto claimed = cloneScheduledTaskList(store.list, *store.allocator);
  if (!claimed) return std::unexpected(claimed.error());
  ScheduledTaskRecord& r = *findRecord(*claimed, id);
  ScheduledOccurrence claim;
  claim.plannedAt = planned;
  claim.triggeredAt = triggered;
  claim.source = source;
  claim.result = kOccurrenceClaimed;
  appendOccurrence(r, claim);
  if (source == kOccurrenceTimer) {
    if (auto next = computeNextRunTime(r, triggered); !next) {
      destroyScheduledTaskList(*claimed);
      return std::unexpected(next.error());
    }
  }
  for (std::uint64_t i = 0; i < claimed->capacity; ++i)
    if (claimed->records[i].present != 0 && callbacks.mentionsSecret != nullptr)
      (void)callbacks.mentionsSecret(callbacks.context, claimed->records[i], {});
  std::string title, input, sourceId, modelId;
  try {
    title.assign(r.title.view());
    input.assign(r.input.view());
    sourceId.assign(r.sourceId.view());
    modelId.assign(r.modelId.view());
  } catch (...) {
    destroyScheduledTaskList(*claimed);
    return std::unexpected(Error::OutOfMemory);
  }
  ScheduledRunStart request;
  request.title = title;
  request.input = input;
  request.sourceId = sourceId;
  request.modelId = modelId;
  request.sourceGeneration = r.sourceGeneration;
  request.selectionRevision = r.selectionRevision;
  request.protocol = r.protocol;
  request.permissionProfile = r.permissionProfile;
  request.plannedAt = planned;
  // The claim is on disk before any task exists.
  if (auto done = commitAndInstall(store, *claimed, callbacks); !done) return std::unexpected(done.error());

  auto settled = cloneScheduledTaskList(store.list, *store.allocator);
  if (!settled) return std::unexpected(settled.error());
  ScheduledStartResult started;
  if (run.start != nullptr) {
    started = run.start(run.context, request);
  } else {
    started.failed = true;
    started.error = errorNumber(Error::RuntimeUnavailable);
    started.reason = kReasonTaskStartFailed;
  }
  ScheduledTaskRecord& s = *findRecord(*settled, id);
  if (started.failed) {
    const std::uint8_t reason =
        started.reason <= kReasonPermissionRequired ? started.reason : std::uint8_t{kReasonTaskStartFailed};
    setNewest(s, kOccurrenceRejected, started.taskId, reason);
    disable(s, kScheduledNeedsAttention, reason);
    commitKeepingOutcome(store, *settled, callbacks);
    notify(store, *findRecord(store.list, id), 0, kNotifyNeedsAttention);
    return std::unexpected(static_cast<Error>(started.error != 0 ? started.error
                                                                  : errorNumber(Error::RuntimeUnavailable)));
  }
  setNewest(s, kOccurrenceSubmitted, started.taskId, std::nullopt);
  commitKeepingOutcome(store, *settled, callbacks);
  return started.taskId;
}

bool mcpFirstSelectionPending(const mcp::McpManagementState* m) noexcept {
  if (m == nullptr || !m->present || m->shuttingDown) return false;
  const mcp::McpAuthority& a = m->authority;
  if (!a.initialized || !a.managementAvailable || a.shuttingDown || a.selection.tag == 0) return false;
  // A registry in recovery publishes no selection until the user recovers it.
  if (!m->registry.loaded || m->registry.recovery != 0) return false;
  for (const mcp::McpServerRecord& server : m->registry.document.servers)
    if (server.enabled && server.connection_approval) return true;
  return false;
}

bool scheduledRunWaitsForMcp(const mcp::McpManagementState* m, std::uint64_t waitingSince, std::uint64_t now) noexcept {
  if (!mcpFirstSelectionPending(m)) return false;
  if (waitingSince == 0) return true;
  // A clock set back during the wait ends it rather than lengthening it.
  return now >= waitingSince && now - waitingSince < kScheduledMcpWaitSeconds;
}

ScheduledRunCallbacks taskRuntimeRunCallbacks(TaskRuntime& runtime) noexcept {
  ScheduledRunCallbacks c;
  c.context = &runtime;
  c.taskBusy = [](void* context, std::uint64_t taskId) noexcept {
    const TaskRuntime& rt = *static_cast<TaskRuntime*>(context);
    return rt.workbench != nullptr && taskBusyCallback(*rt.workbench, taskId);
  };
  c.start = [](void* context, const ScheduledRunStart& request) noexcept {
    TaskRuntime& rt = *static_cast<TaskRuntime*>(context);
    ScheduledRunRequest r;
    r.title = request.title;
    r.prompt = request.input;
    r.model.sourceId = request.sourceId;
    r.model.modelId = request.modelId;
    r.model.sourceGeneration = request.sourceGeneration;
    r.model.selectionRevision = request.selectionRevision;
    r.model.protocol = static_cast<ExecutionProtocol>(request.protocol & 3);
    // Nobody watches a scheduled run: its session never waits for an answer.
    r.noAsk = true;
    r.permissionProfile = request.permissionProfile;
    r.plannedAt = request.plannedAt;
    const ScheduledRunResult result = startScheduledTaskRun(rt, r);
    ScheduledStartResult out;
    out.taskId = result.taskId;
    out.error = result.error;
    out.failed = result.failed != 0;
    out.reason = reasonOfClass(result.reasonClass);
    return out;
  };
  c.mcp = &runtime.mcp;
  return c;
}

bool runScheduledTaskTick(Workbench& wb, const ExecutionConfigSlot* execution,
                          const ScheduledRunCallbacks& run) noexcept {
  if (wb.stores == nullptr || wb.shuttingDown != 0) return false;
  if (wb.applicationPump.fn != nullptr) wb.applicationPump.fn(wb.applicationPump.context, wb);
  ScheduledTaskStore& store = wb.stores->scheduledTasks;
  // The one-shot timer has fired.
  store.timer.armed = 0;
  const ScheduledTaskExecutionContext context = readExecutionBindingContext(wb, execution);
  const std::optional<std::uint64_t> now = clockNow(store);
  if (!now) return false;
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(wb);
  // A clock set back leaves next runs armed from the later time it showed; they are taken back
  // before the earliest is looked for (the timer wakes at least every kScheduleTickWatchSeconds,
  // so that a clock set back is seen).
  const bool rearmed = rearmSchedulesFromClock(store, *now, callbacks);
  const ScheduledTaskRecord* due = earliestDueScheduledTask(store.list);
  bool submitted = false;
  if (due != nullptr && due->nextRun.value <= *now) {
    // A run due as the application starts (a missed one among them) waits, bounded, for the MCP
    // authority's first selection, so that its task is offered the MCP tools.
    const mcp::McpManagementState* mcp = run.mcp != nullptr ? *run.mcp : nullptr;
    const bool wait = store.mcpWaitOver == 0 && scheduledRunWaitsForMcp(mcp, store.mcpWaitSince, *now);
    if (wait) {
      if (store.mcpWaitSince == 0) store.mcpWaitSince = *now;
    } else {
      store.mcpWaitOver = 1;
      submitted = true;
      const std::uint64_t id = due->id;
      const auto result = submitScheduledTaskRun(store, id, due->nextRun.value, *now, kOccurrenceTimer, run, callbacks);
      if (!result && result.error() == Error::InvalidSchedule) setAsideUnschedulable(store, id, callbacks);
    }
  }
  if (due != nullptr || rearmed) armNextScheduledTaskTimer(store, context.admissible, callbacks);
  publishScheduledTaskChange(wb, store);
  return submitted;
}

bool markUnrunnableScheduledTasks(ScheduledTaskRecord* records, std::uint64_t count,
                                  const ScheduledTaskExecutionContext& c) noexcept {
  if (!c.admissible || records == nullptr) return false;
  bool changed = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    ScheduledTaskRecord& r = records[i];
    if (r.present == 0 || r.enabled == 0 || r.health != kScheduledReady) continue;
    std::optional<std::uint8_t> reason;
    if (!c.bound || !c.ready || r.sourceId.view() != c.activeSourceId || r.modelId.view() != c.activeModelId ||
        r.protocol != c.protocol || r.selectionRevision != c.activeSelectionRevision ||
        r.sourceGeneration != c.activeSourceGeneration) {
      reason = kReasonExecutionChanged;
    } else if (!c.workspaceAvailable) {
      reason = kReasonWorkspaceUnavailable;
    }
    if (!reason) continue;
    disable(r, kScheduledNeedsAttention, reason);
    changed = true;
  }
  return changed;
}

bool applyScheduledTaskMutation(ScheduledTaskStore& store, const ScheduledTaskExecutionContext& context,
                                const ScheduledTaskCommitCallbacks& callbacks) noexcept {
  if (store.health != 1 || store.list.records == nullptr) return false;
  auto copy = cloneScheduledTaskList(store.list, *store.allocator);
  if (!copy) return false;
  bool changed = markUnrunnableScheduledTasks(copy->records, copy->capacity, context);
  // A text that holds a secret only known since it was written (a key saved after the task was
  // made) is masked, and the list written again without it.
  if (callbacks.mentionsSecret != nullptr) {
    for (std::uint64_t i = 0; i < copy->capacity; ++i) {
      if (copy->records[i].present != 0 && callbacks.mentionsSecret(callbacks.context, copy->records[i], {}))
        changed = true;
    }
  }
  if (!changed) {
    destroyScheduledTaskList(*copy);
    return false;
  }
  if (!commitAndInstall(store, *copy, callbacks)) return false;
  armNextScheduledTaskTimer(store, context.admissible, callbacks);
  return true;
}

void persistScheduledTasksWithMasking(Workbench& wb, const ExecutionConfigSlot* execution) noexcept {
  // A models change folded in while the application shuts down (a connection test that ended
  // just before the quit) writes no scheduled task and arms no timer: the tick is being stopped.
  if (wb.stores == nullptr || wb.shuttingDown != 0) return;
  ScheduledTaskStore& store = wb.stores->scheduledTasks;
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(wb);
  if (readExecutionBindingContext(wb, execution).admissible) {
    (void)applyScheduledTaskMutation(store, readExecutionBindingContext(wb, execution), callbacks);
    armNextScheduledTaskTimer(store, readExecutionBindingContext(wb, execution).admissible, callbacks);
  } else {
    if (store.timerOps.present != 0 && store.timerOps.cancel != nullptr) store.timerOps.cancel(store.timerOps.context);
    // Nothing is armed now: once new tasks are admitted again, the task-state step arms it.
    store.timer.armed = 0;
  }
  store.changed = 0;
  raiseWorkbenchRevision(wb);
}

namespace {

// The first occurrence, records in list order and each one's occurrences oldest first, that was
// submitted, is not yet settled and whose task's latest run has finished (or whose task is gone).
struct DueOccurrence {
  std::uint64_t recordId = 0;
  std::uint64_t taskId = 0;
  ScheduledRunState state;
};
std::optional<DueOccurrence> firstDueOccurrence(const Workbench& wb, const ScheduledTaskList& list) noexcept {
  if (list.records == nullptr) return std::nullopt;
  for (std::uint64_t i = 0; i < list.capacity; ++i) {
    const ScheduledTaskRecord& r = list.records[i];
    for (std::uint64_t k = 0; r.present != 0 && k < r.occurrenceCount; ++k) {
      const ScheduledOccurrence& o = r.occurrences[k];
      if (o.result != kOccurrenceSubmitted || o.taskId == 0 || o.notificationSent != 0) continue;
      const ScheduledRunState state = scheduledTaskRunState(wb, o.taskId);
      if (state.kind != 0) return DueOccurrence{r.id, o.taskId, state};
    }
  }
  return std::nullopt;
}

}  // namespace

bool settleScheduledTaskOutcomes(Workbench& wb, const ExecutionConfigSlot* execution) noexcept {
  if (wb.stores == nullptr) return false;
  ScheduledTaskStore& store = wb.stores->scheduledTasks;
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(wb);
  bool changed = applyScheduledTaskMutation(store, readExecutionBindingContext(wb, execution), callbacks);
  if (store.health != 1 || store.list.records == nullptr) return changed;
  // New tasks may become admissible after start-up armed nothing (the key read, the skill
  // stores): a task due meanwhile, an occurrence missed while the application was closed among
  // them, gets its timer now and runs, late, on the next tick.
  if (store.timer.armed == 0 && store.schedulingActive == 1 && earliestDueScheduledTask(store.list) != nullptr &&
      readExecutionBindingContext(wb, execution).admissible)
    armNextScheduledTaskTimer(store, true, callbacks);
  // Each due occurrence is settled in its own copy and commit, so a commit refused for one
  // keeps the ones already settled; the rest stay due for the next call. Each committed
  // settlement removes one due occurrence, which bounds the passes.
  bool settled = false;
  for (std::uint64_t pass = 0; pass < kScheduledTaskCapacity * kScheduledOccurrenceLimit; ++pass) {
    const std::optional<DueOccurrence> due = firstDueOccurrence(wb, store.list);
    if (!due) break;
    auto copy = cloneScheduledTaskList(store.list, *store.allocator);
    if (!copy) break;
    ScheduledTaskRecord* r = findRecord(*copy, due->recordId);
    std::uint64_t k = r != nullptr ? r->occurrenceCount : 0;
    while (k > 0 && !(r->occurrences[k - 1].taskId == due->taskId &&
                      r->occurrences[k - 1].result == kOccurrenceSubmitted &&
                      r->occurrences[k - 1].notificationSent == 0))
      --k;
    if (k == 0) {
      destroyScheduledTaskList(*copy);
      break;
    }
    ScheduledOccurrence& o = r->occurrences[k - 1];
    const ScheduledRunState& state = due->state;
    const std::uint8_t outcome =
        state.kind == 1 ? std::uint8_t{6} : std::uint8_t(state.outcome.outcome < 6 ? state.outcome.outcome : 6);
    o.taskOutcome = OptionalCode{outcome, 1};
    o.notificationSent = 1;
    std::uint8_t kind = outcome == 0 ? std::uint8_t{kNotifyCompleted} : std::uint8_t{kNotifyFailed};
    if (state.kind == 2 && state.waitingPermission != 0) {
      o.reason = OptionalCode{kReasonPermissionRequired, 1};
      disable(*r, kScheduledNeedsAttention, kReasonPermissionRequired);
      kind = kNotifyNeedsAttention;
    }
    if (k == r->occurrenceCount) r->lastOccurrence = o;
    if (!commitAndInstall(store, *copy, callbacks)) break;
    settled = true;
    if (const ScheduledTaskRecord* installed = findRecord(store.list, due->recordId))
      notify(store, *installed, due->taskId, kind);
  }
  if (!settled) return changed;
  armNextScheduledTaskTimer(store, readExecutionBindingContext(wb, execution).admissible, callbacks);
  return true;
}

void installScheduledTaskSettlement(Workbench& wb, const ExecutionConfigSlot* execution) noexcept {
  wb.scheduledSettlement.context = const_cast<ExecutionConfigSlot*>(execution);
  wb.scheduledSettlement.fn = [](void* context, Workbench& w) noexcept {
    return settleScheduledTaskOutcomes(w, static_cast<const ExecutionConfigSlot*>(context));
  };
}

void publishScheduledTaskChange(Workbench& wb, ScheduledTaskStore& store) noexcept {
  if (store.changed == 0) return;
  store.changed = 0;
  raiseWorkbenchRevision(wb);
}

}  // namespace app::snapshot
