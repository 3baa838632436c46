/*
 * Reduces a task slot and its admission facts to a sixteen-byte record, and the record to a yes or
 * no with a reason code and a recovery flag. compactAvailability chains the two steps;
 * taskCanCompact finds the task, obtains the facts through the services' callback and applies its
 * own refusals first. Nothing here changes a task.
 */
#include "app/commands/compact_availability.h"

#include <cstring>

#include "app/commands/skill_listing.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_restore.h"

namespace app::commands {
namespace {

ContinuationAvailability unavailable(std::uint8_t code, bool recovery = false) noexcept {
  return {1, code, static_cast<std::uint8_t>(recovery ? 1 : 0)};
}

}  // namespace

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
  // The session class settles 1, 2 and 3 before any other field counts: class 2 gives {1, 0, 0}
  // even for an archived task. Class 0 goes on to the runtime's rules for a detached task.
  switch (f[1]) {
    case 1: return {};
    case 2: return unavailable(0);
    case 3: return unavailable(1);
    default: break;
  }
  TaskAvailability bytes;
  static_assert(sizeof(bytes.bytes) == sizeof(record.fields));
  std::memcpy(bytes.bytes, record.fields, sizeof(bytes.bytes));
  const DetachedContinuation rest = continuationOfAvailability(bytes);
  return unavailable(rest.reason, rest.recovery);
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
  // Without a callback the checks below run on default-constructed facts.
  if (services.readAdmissionFacts != nullptr) facts = services.readAdmissionFacts(services.context, request);
  // These refusals must come before the record, where an open session answers available without a
  // look at the other fields.
  if (facts.facts[0] != 0 || task->deletionState == 1 || task->closeRequested != 0 ||
      taskSessionState(*task) == 2) return false;
  return compactAvailability(wb, *task, facts).unavailable == 0;
}

TaskAdmissionFacts readTaskAdmissionFacts(void* runtime, const TaskFactsRequest& request) noexcept {
  return resolveTaskProviderModel(*static_cast<const TaskRuntime*>(runtime), request);
}

TaskServices runtimeTaskServices(const TaskRuntime& runtime) noexcept {
  // The services keep the runtime's bare address, so it must outlive them; readTaskAdmissionFacts
  // casts it back to const.
  return TaskServices{const_cast<TaskRuntime*>(&runtime), &readTaskAdmissionFacts, &skillListingCallback};
}

}  // namespace app::commands
