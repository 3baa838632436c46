// The Run worker and the Run's RunControl.
//
// runWorker is the body of one Run on an Executor worker: it admits the Run against the task's
// Task Session slot, publishes the RunControl, builds the time context, calls the engine's
// startRun and blocks until it returns, settles the slot, classifies and publishes the
// RunCompletion, and finally wakes the UI thread and releases its lease.
//
// The RunControl is how an abort reaches a Run from another thread: the abort path records a
// reason first (the first reason wins), and asks through the published control; a reason
// recorded before publication is acted on by the worker right after it publishes.
#pragma once

#include <cstdint>
#include <optional>

#include "app/stores/workbench.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {

void runWorker(WorkerLease* lease) noexcept;

// What the outcome is decided from.
struct RunOutcomeFacts {
  bool poisoned = false;
  bool usableError = false;  // the status left the session usable but reported an error
  bool causeSet = false;
  EndCause cause;
  std::optional<std::uint32_t> stopReason;  // a valid stop reason, when the engine gave one
  std::uint32_t status = 0;
  bool engineCalled = false;
};
[[nodiscard]] RunOutcome classifyRunOutcome(const RunOutcomeFacts& facts) noexcept;

// The engine's Run result as the worker checks it.
[[nodiscard]] bool runResultValid(const RunResultV1& result) noexcept;

// What a status means for the session: 0 usable, 1 usable with an error (K), 2 usable with an
// error but the session is retired (state 7), 3 poison.
[[nodiscard]] std::uint8_t classifyRunStatus(std::uint32_t status, const RunResultV1& result, bool hasImage) noexcept;

// 0 abort requested, 1 already requested, 2 the Run has finished, 3 stale, 4 the session closes.
std::uint8_t requestRunControlAbort(RunSlot& run, EndCause cause) noexcept;

// The abort path: records the reason (1 user cancel, 2 timeout, 3 session close, 4 shutdown) and,
// when the control is published, asks for the abort. 0 when the control is not published yet
// (the worker sees the reason when it publishes) or the session closes; 1 the stop is asked for,
// 2 a stop was already asked for, 4 the Run has finished, 5 the slot runs another Run than the
// published control's (stale); 3 when the control is retired or its gate closes. An answer above
// 2 is a Run that no longer takes a stop.
std::uint8_t setRunControlState(RunSlot& run, std::uint8_t reason) noexcept;

}  // namespace app
