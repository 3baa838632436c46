#include "app/commands/compact_availability.h"

#include <array>
#include <cstring>

#include "app/commands/skill_listing.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/session_release.h"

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

}  // namespace

std::string_view continuationReasonWord(std::uint8_t code) noexcept {
  return code < kReasonWords.size() ? kReasonWords[code] : std::string_view();
}

TaskAvailabilityRecord taskAvailabilityRecord(const Workbench&, const TaskSlot& task,
                                              const TaskAdmissionFacts& facts) noexcept {
  // The record the restore reads too, so that "recovery available" here is what the restore
  // accepts.
  const TaskAvailability bytes = taskSessionAvailability(task, facts);
  TaskAvailabilityRecord r;
  static_assert(sizeof(r.fields) == sizeof(bytes.bytes));
  std::memcpy(r.fields, bytes.bytes, sizeof(r.fields));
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
  TaskAdmissionFacts facts;
  if (services.readAdmissionFacts != nullptr) facts = services.readAdmissionFacts(services.context, request);
  if (facts.facts[0] != 0 || task->deletionState == 1 || task->closeRequested != 0 ||
      taskSessionState(*task) == 2) return false;
  return compactAvailability(wb, *task, facts).unavailable == 0;
}

TaskAdmissionFacts readTaskAdmissionFacts(void* runtime, const TaskFactsRequest& request) noexcept {
  return resolveTaskProviderModel(*static_cast<const TaskRuntime*>(runtime), request);
}

TaskServices runtimeTaskServices(const TaskRuntime& runtime) noexcept {
  return TaskServices{const_cast<TaskRuntime*>(&runtime), &readTaskAdmissionFacts, &skillListingCallback};
}

}  // namespace app::commands
