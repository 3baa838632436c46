#include "app/commands/compact_availability.h"

#include <array>

namespace app::commands {
namespace {

constexpr std::array<std::string_view, 13> kReasonWords = {
    "session_poisoned",           "closing",           "task_archived",
    "session_recovery_required",  "session_recovery_in_progress",
    "session_recovery_failed",    "persistence_unavailable",
    "checkpoint_unavailable",     "execution_rebind_required",
    "workspace_unavailable",      "authority_unavailable",
    "runtime_unavailable",        "history_read_only"};

ContinuationAvailability unavailable(std::uint8_t code, bool recovery = false) noexcept {
  return {1, code, static_cast<std::uint8_t>(recovery ? 1 : 0)};
}

const WorkspaceRow* workspaceOf(const Workbench& wb, const TaskSlot& task) noexcept {
  if (task.workspaceId == 0) return nullptr;
  for (const WorkspaceRow& row : wb.workspaces)
    if (row.present != 0 && row.id == task.workspaceId) return &row;
  return nullptr;
}

std::uint8_t sessionClass(const TaskSlot& task) noexcept {
  if (task.session.present == 0 || task.session.kind != 0) return 0;
  if (task.sessionClosing != 0) return 3;
  return task.restartSession != 0 ? 2 : 1;
}

}  // namespace

std::string_view continuationReasonWord(std::uint8_t code) noexcept {
  return code < kReasonWords.size() ? kReasonWords[code] : std::string_view();
}

TaskAvailabilityRecord taskAvailabilityRecord(const Workbench& wb, const TaskSlot& task,
                                              const TaskAdmissionFacts& facts) noexcept {
  TaskAvailabilityRecord r;
  std::uint8_t* f = r.fields;
  f[0] = task.archived != 0 ? 1 : 0;
  f[1] = sessionClass(task);
  f[2] = task.activeOperationKind <= 3 ? task.activeOperationKind : 0;
  f[3] = facts.facts[kFactTaskStoreWritable];
  f[4] = facts.facts[kFactRunHostOpen];
  f[5] = facts.facts[kFactWorkerAvailability] & 7;
  f[6] = facts.facts[kFactConfigurationMismatch];
  // A task that never ran needs no checkpoint to continue.
  bool ran = false;
  for (const RunSlot& run : task.runs)
    if (run.present != 0) ran = true;
  f[7] = ran || task.hasCheckpoint != 0 ? 0 : 1;
  f[8] = task.hasCheckpoint != 0 ? 1 : 0;
  f[9] = task.checkpointAnchor == 1 ? 1 : 0;
  f[10] = task.hasCheckpoint != 0 ? 1 : 0;
  const WorkspaceRow* row = workspaceOf(wb, task);
  f[11] = row != nullptr && row->removalState == 0 && facts.facts[kFactWorkspaceMatches] != 0 ? 1 : 0;
  f[12] = row != nullptr && row->epoch == task.workspaceEpoch && facts.facts[kFactWorkspaceEpochCurrent] != 0 ? 1 : 0;
  f[13] = facts.facts[kFactWorkspaceKnown];
  f[14] = (task.restoreOutcome >> 8) != 0 && (task.restoreOutcome & 0xFF) != 0 ? 1 : 0;
  f[15] = 0;
  return r;
}

ContinuationAvailability availabilityFromRecord(const TaskAvailabilityRecord& record) noexcept {
  const std::uint8_t* f = record.fields;
  switch (f[1]) {
    case 1: return {};
    case 2: return unavailable(0);
    case 3: return unavailable(1);
    default: break;
  }
  if (f[15] != 0) return unavailable(12);
  if (f[2] == 3) return unavailable(4);
  if (f[2] == 1 || f[2] == 2) return unavailable(10);
  if (f[0] != 0) return unavailable(2);
  if (f[3] == 0) return unavailable(6);
  if (f[7] == 0 && (f[4] == 0 || f[8] == 0 || f[9] == 0 || f[10] == 0)) return unavailable(7);
  if (f[6] != 0) return unavailable(8);
  if (f[11] == 0 || f[12] == 0) return unavailable(9);
  if (f[5] != 0) return unavailable(11);
  if (f[13] == 0) return unavailable(10);
  return unavailable(f[14] != 0 ? 5 : 3, true);
}

ContinuationAvailability compactAvailability(const Workbench& wb, const TaskSlot& task,
                                             const TaskAdmissionFacts& facts) noexcept {
  return availabilityFromRecord(taskAvailabilityRecord(wb, task, facts));
}

bool taskCanCompact(const Workbench& wb, std::uint64_t taskId, const TaskServices& services) noexcept {
  if (taskId == 0) return false;
  const TaskSlot* task = nullptr;
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == taskId) task = &t;
  if (task == nullptr) return false;
  const TaskFactsRequest request = taskFactsRequest(*task);
  const std::uint8_t session = sessionClass(*task);
  TaskAdmissionFacts facts;
  if (services.readAdmissionFacts != nullptr) facts = services.readAdmissionFacts(services.context, request);
  if (facts.facts[0] != 0 || task->deletionState == 1 || task->closeRequested != 0 || session == 3) return false;
  return compactAvailability(wb, *task, facts).unavailable == 0;
}

TaskAdmissionFacts readTaskAdmissionFacts(void* runtime, const TaskFactsRequest& request) noexcept {
  return resolveTaskProviderModel(*static_cast<const TaskRuntime*>(runtime), request);
}

TaskServices runtimeTaskServices(const TaskRuntime& runtime) noexcept {
  return TaskServices{const_cast<TaskRuntime*>(&runtime), &readTaskAdmissionFacts};
}

}  // namespace app::commands
