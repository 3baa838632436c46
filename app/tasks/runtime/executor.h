// The Executor's side of a Run: a prepared Run goes onto the Executor's queue and runs there on
// a worker (runWorker), or is settled unrun when the queue drops it (onRunWorkerDone); its
// WorkerLease ends exactly once.
//
// A WorkerLease holds two references on its task's lease counter (a task with a non-zero counter
// has Run work outstanding) and one reference on the task's Task Session slot. The Run's
// RunCompletion is written once, by whoever wins its latch; every other writer gives way.
//
// Fatal invariants stop the process with a fixed text: "WorkerLease released more than once",
// the queued-Run text of cancelPreparedRun, and "required Run cleanup wake failed".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_runtime.h"
#include "app/tasks/runtime/title_binding.h"

namespace app {

struct RunRequest;

struct WorkerLease {
  RunSlot* runSlot = nullptr;
  std::uint64_t runId = 0;
  std::uint64_t* runReference = nullptr;       // the task's lease counter; null once released
  std::uint64_t* followUpReference = nullptr;  // the same counter, a second reference
  bool followUpHeld = false;
  MainLoopWake wake;
  TitleRequestOpener openTitleRequest;
  IoInterface io;
  RunClocks clocks;
  TitleModelBinding titleModelBinding;
  bool ownsTitleModelBinding = false;
  TaskSessionSlot* sessionSlot = nullptr;
  bool sessionSlotHeld = false;
  std::string_view secret;  // the task's credential, masked in the Run's published texts
  // The checkpoint export after the Run (run_checkpoint.h): the store and what the checkpoint
  // records; the model text is the Run's own.
  CheckpointParameters checkpoint;
  CheckpointFacts checkpointFacts;
  StateAllocator allocator;  // owns the lease record
};

// The lease's main-loop wake: the host's postOwnerWake, true unless no wake is available.
bool postLeaseWake(void* host) noexcept;

// Hands the prepared Run to the Executor: the Run id, or the queue's refusal (the Run then ends
// at once as interrupted with cause queue_capacity_failure, its input withdrawn and its lease
// released).
[[nodiscard]] std::expected<std::uint64_t, Error> startLeasedRun(TaskRuntime& runtime, RunRequest& request) noexcept;

// The queue's drop function: settles a Run removed before its worker ran.
void onRunWorkerDone(WorkerLease* lease) noexcept;

// Drops the lease's references (slot and both counter references; fatal when released twice)
// without freeing the record.
void releaseWorkerLeaseReferences(WorkerLease& lease) noexcept;
// releaseWorkerLeaseReferences, then frees the record.
void releaseWorkerLease(WorkerLease* lease) noexcept;

// The settle wait after a prepared Run was withdrawn: the host's settle probe is asked until it
// no longer answers pending, within its allowance (nothing without a probe).
void settlePreparedRunWithdrawal(SessionHost& host) noexcept;
// Withdraws the prepared Run from the slot, then the settle wait; stops the process when the
// slot does not hold it.
void cancelPreparedRun(TaskSessionSlot& slot, std::uint64_t runId) noexcept;

// The RunCompletion of a Run, written under the latch: false (nothing written) when another
// writer owns it. The diagnostic is copied with the secret masked into the Run's buffer.
struct RunOutcome {
  std::uint8_t phase = 0;    // 4 completed, 5 stopped, 6 cancelled, 7 interrupted, 8 failed
  std::uint8_t outcome = 0;  // 0 completed ... 5 dependency_contract_failure
  std::uint8_t cause = 0;
  bool causePresent = false;
  std::uint8_t sessionClass = 0;  // 0 usable, 1 poisoned, 2 closing or closed
};
// `cut`: the diagnostic was already cut before it got here (the completion says so).
bool publishRunOutcome(RunSlot& run, const RunOutcome& outcome, std::string_view diagnostic,
                       std::string_view secret, bool cut = false) noexcept;

// ended, elapsedMs (from startedMonotonicMs) and finishedAtUnixMs, then finished.
void settleRunTimes(RunSlot& run, const RunClocks& clocks) noexcept;


}  // namespace app
