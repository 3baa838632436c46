// Whether a task can continue now: before its engine session takes more work (a compaction, a
// Run from the page or from the queue, a skill-catalog rebind) the commands ask
// compactAvailability, whose reason the snapshot shows as "continuationUnavailableReason" and
// whose recovery flag as "continuationRecoveryAvailable". taskCanCompact is the yes/no form with
// its own closing checks. Pure reads, UI thread.
//
// A task with an open session is available whatever else holds; a task without one is judged
// by its availability record, rule by rule in a fixed order.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/snapshot/skill_listing.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::commands {

struct ContinuationAvailability {
  std::uint8_t unavailable = 0;
  std::uint8_t reason = 0;  // 0 .. 12, when unavailable
  std::uint8_t recoveryAvailable = 0;
};

// The callbacks the task commands hand on over one context (the task runtime): the admission
// facts the availability check takes, and the skill listing writer the page's views are written
// with.
struct TaskServices {
  void* context = nullptr;
  TaskAdmissionFacts (*readAdmissionFacts)(void* context, const TaskFactsRequest& request) noexcept = nullptr;
  std::uint16_t (*writeSkillListing)(void* context, OutputSink& sink,
                                     const snapshot::SkillListingView& view) noexcept = nullptr;
};

// The services' skill listing writer with its context, as a snapshot member takes it.
[[nodiscard]] inline snapshot::SkillListingWriter skillListingWriter(const TaskServices& services) noexcept {
  return snapshot::SkillListingWriter{services.context, services.writeSkillListing};
}

// The availability record's sixteen fields: 0 archived; 1 session class (0 none, 1 open, 2 open
// with its restart flag, 3 closing); 2 active operation (0 none, 1 Run, 2 compaction, 3
// restore); 3 history writable; 4 the run host is open; 5 worker availability (three bits);
// 6 a rebind is required; 7 the task is fresh; 8-10 checkpoint adopted, consistent, covering;
// 11 and 12 the workspace matches and its epoch is current; 13 the workspace is known; 14 an
// earlier recovery failed; 15 the history is read-only.
struct TaskAvailabilityRecord {
  std::uint8_t fields[16] = {};
};

// The record of a task with its admission facts.
[[nodiscard]] TaskAvailabilityRecord taskAvailabilityRecord(const Workbench& workbench, const TaskSlot& task,
                                                            const TaskAdmissionFacts& facts) noexcept;

// The decision over a record (the rules in their order).
[[nodiscard]] ContinuationAvailability availabilityFromRecord(const TaskAvailabilityRecord& record) noexcept;

[[nodiscard]] ContinuationAvailability compactAvailability(const Workbench& workbench, const TaskSlot& task,
                                                           const TaskAdmissionFacts& facts) noexcept;

// False for task id 0 or no such task (the callback is not called), while the application shuts
// down, the task's deletion is requested, its close is requested or its session is closing;
// otherwise whether compactAvailability reports it available.
[[nodiscard]] bool taskCanCompact(const Workbench& workbench, std::uint64_t taskId,
                                  const TaskServices& services) noexcept;

// resolveTaskProviderModel's facts and model-selection byte, unchanged (context: the TaskRuntime).
[[nodiscard]] TaskAdmissionFacts readTaskAdmissionFacts(void* runtime, const TaskFactsRequest& request) noexcept;
[[nodiscard]] TaskServices runtimeTaskServices(const TaskRuntime& runtime) noexcept;

}  // namespace app::commands
