// What the scheduled-task service reads of the task runtime: the outcome of a task's latest
// Run, the Run state it reports for a task it started, and the argument reader of the two
// store-recovery bridge methods. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"

namespace app {

// The outcome of a task's latest Run; all zero (present 0) while it has none or it is not
// settled. Values as in RunCompletion.
struct LatestRunOutcome {
  std::uint8_t terminalState = 0;
  std::uint8_t outcome = 0;
  std::uint8_t cause = 0;
  std::uint8_t causePresent = 0;
  std::uint8_t reportFlag = 0;  // a diagnostic was stored, truncated or redacted
  std::uint8_t sessionClass = 0;
  std::uint8_t present = 0;
};

// The present Run with the highest id, once its worker finished and its completion is
// published. A failed event projection reads as state 8 with outcome 5 and cause 18
// (dependency_contract_failure) or outcome 4 and cause 4 (event_pipeline_failure).
[[nodiscard]] LatestRunOutcome latestRunOutcome(const List<RunSlot>& runs) noexcept;

// kind 0: the task has no settled Run, 1: no such task (or id 0), 2: the latest Run's outcome,
// with waitingPermission set when its cause is 7 (permission_required).
struct ScheduledRunState {
  std::uint8_t kind = 0;
  LatestRunOutcome outcome;
  std::uint8_t waitingPermission = 0;
};
[[nodiscard]] ScheduledRunState scheduledTaskRunState(const Workbench& workbench, std::uint64_t taskId) noexcept;

// The value of "expectedRevision" of a request that is exactly {"expectedRevision":"<text>"}
// (at most 4,096 bytes), copied into a block of `allocator` that the caller frees with
// freeRecoverArgument; InvalidBridgePayload otherwise, OutOfMemory.
struct RecoverArgument {
  char* text = nullptr;
  std::uint64_t length = 0;
  const StateAllocator* allocator = nullptr;
  [[nodiscard]] std::string_view view() const noexcept { return {text, length}; }
};
[[nodiscard]] std::expected<RecoverArgument, Error> parseRecoverArguments(std::string_view request,
                                                                          const StateAllocator& allocator) noexcept;
void freeRecoverArgument(RecoverArgument& argument) noexcept;

}  // namespace app
