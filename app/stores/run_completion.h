// The Run completion hand-off: the one piece of data that crosses from a Run's worker thread
// into the Workbench.
//
// The worker publishes once (publishRunCompletion, workbench.h): compare-and-swap of the latch
// from 0 to 1, plain stores of the companion count and the RunCompletion, a release store of 2.
// The UI thread reads the latch with acquire loads, spins while it reads 1, and reads the fields
// only after it read 2, so a reader never sees a half-written record. The UI-owned flags
// (completionSeen, completionAbsorbed, completionFolded, forcedCompletion) are never written by
// the worker; the wake step sets completionSeen when it finds the latch at 2 and then
// completionAbsorbed, after which outcome and cause are visible to readers.
//
// A Run restored from the history comes back latched at 2, absorbed and folded.
//
// Everything here except publishRunCompletion runs on the UI thread.
#pragma once

#include <cstdint>

#include "app/stores/workbench.h"

namespace app {

// What peekRunCompletion gives: all zero (valid 0) when nothing is available.
struct RunCompletionPeek {
  std::uint8_t phase = 0;
  std::uint8_t outcome = 0;
  std::uint8_t cause = 0;
  std::uint8_t causePresent = 0;
  std::uint8_t completionFlag = 0;
  std::uint8_t bindingOutcome = 0;
  std::uint8_t valid = 0;
};

// How every reader sees one Run's state.
struct RunStatusView {
  RunActivity activity;             // the current activity (fixed records carry zero data)
  std::uint8_t activityPresent = 0;
  std::uint8_t phase = 0;
  // The completion block: all zero unless published.
  std::uint8_t completionPhase = 0;
  std::uint8_t outcome = 0;
  std::uint8_t cause = 0;
  std::uint8_t causePresent = 0;
  std::uint8_t completionFlag = 0;
  std::uint8_t bindingOutcome = 0;
  std::uint8_t published = 0;
};

// Activity kinds of a RunActivity's kindWord.
inline constexpr std::uint8_t kActivityQueued = 0;
inline constexpr std::uint8_t kActivityWaitingUser = 7;
inline constexpr std::uint8_t kActivityFinalizing = 9;
inline constexpr std::uint8_t kActivityStopping = 10;

// The latch after waiting out 1 (being written): 0 or 2. Acquire order.
[[nodiscard]] std::uint8_t waitOutCompletionLatch(const RunSlot& run) noexcept;

// Folds the task's finished Run into the task once: finds the present Run carrying the task's
// active operation id; unless it is absorbed and published, answers false. Clears the
// run-settling byte and, when the active operation is that Run, the active operation (true).
// Unless already folded, adopts the binding outcome (2: the pending binding becomes the bound
// one and the binding epoch rises, saturating into its flag; 1: binding refused; 0: refusal
// cleared) and marks the Run folded (true).
bool absorbRunCompletion(TaskSlot& task) noexcept;

// The completion without consuming it; a forced completion (the Run's event projection failure)
// reads as phase failed: outcome failed with cause event_pipeline_failure (value 0) or outcome
// and cause dependency_contract_failure (value 1).
[[nodiscard]] RunCompletionPeek peekRunCompletion(const RunSlot& run) noexcept;

// The Run's status: published and absorbed, its completion; published but not absorbed,
// running and "finalizing"; otherwise by the live phase (queued, the current activity,
// waiting_user, stopping).
[[nodiscard]] RunStatusView readRunCompletion(const RunSlot& run) noexcept;

}  // namespace app
