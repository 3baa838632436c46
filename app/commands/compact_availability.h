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

#include "app/stores/workbench.h"

namespace app::commands {

struct ContinuationAvailability {
  std::uint8_t unavailable = 0;
  std::uint8_t reason = 0;  // 0 .. 12, when unavailable
  std::uint8_t recoveryAvailable = 0;
};

// The word of a reason code ("session_poisoned" ... "history_read_only").
[[nodiscard]] std::string_view continuationReasonWord(std::uint8_t code) noexcept;

// Eight facts about a task and its model binding (0: the application is shutting down, 1: the
// task-history store is writable, 2 to 7 the provider and model binding's), and the
// model-selection byte.
struct TaskAdmissionFacts {
  std::uint8_t facts[8] = {};
  std::uint8_t modelSelection = 0;
};

// What the admission-facts callback is asked about.
struct TaskFactsRequest {
  std::uint64_t taskId = 0;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::string_view workspaceRoot;
  std::uint64_t executionGeneration = 0;
  std::string_view model;
  std::uint8_t protocol = 0;
  bool sessionOpenOrClosing = false;
};

// The callbacks the availability check takes from its caller.
struct TaskServices {
  void* context = nullptr;
  TaskAdmissionFacts (*readAdmissionFacts)(void* context, const TaskFactsRequest& request) noexcept = nullptr;
};

// The availability record's sixteen fields: 0 archived; 1 session class (0 none, 1 open, 2 open
// with its restart flag, 3 closing); 2 active operation (0 none, 1 Run, 2 compaction, 3
// restore); 3 history writable; 4-6 and 11-13 binding facts (5 a three-bit value, 6 a rebind is
// required); 7 the task is fresh; 8-10 checkpoint adopted, consistent, covering; 14 an earlier
// recovery failed; 15 the history is read-only.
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

// The admission facts the application computes itself until the model catalog gives them: the
// shutdown flag, whether the history store is writable, and the binding facts as good.
[[nodiscard]] TaskAdmissionFacts readTaskAdmissionFacts(void* workbench, const TaskFactsRequest& request) noexcept;
[[nodiscard]] TaskServices workbenchTaskServices(const Workbench& workbench) noexcept;

}  // namespace app::commands
