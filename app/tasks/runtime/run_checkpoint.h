// The checkpoint after a Run: once a Run that reached the engine has left its Task Session
// usable, the Run's worker exports the session into the checkpoint store and leaves the result
// in the Run's follow-up record (workbench.h, RunFollowUp), where the central step adopts it as
// the task's checkpoint when it still continues the task's history (checkpoint_coverage.h).
//
// takeWorkerLease first moves the lease's follow-up reference on the task's lease counter into
// the record, so the task stays leased until the central step has folded the record. It then
// streams the engine's image into "<store>/<task id>/.checkpoint.<16 hex>.tmp", checks what the
// engine reports against what was streamed and against the session's description, and renames
// the file to "<generation>-<64 hex>.ckpt" (never over an existing file) and syncs the folder. A
// failed folder sync leaves the outcome unknown: the store's outcome byte becomes 2 and no Run of
// any task exports after that. The temporary file never survives.
//
// Runs on the Run's worker thread; the record's state is stored last, with release ordering.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "app/base/io.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/checkpoint_export.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {

// What a checkpoint export needs of the store, from the Run's limits: the store's root folder
// (-1: no store), its outcome byte (non-zero: no exports) and the export limits; the key is the
// task id (the store's sub-folder).
struct CheckpointParameters {
  IoInterface io;
  int root = -1;
  std::atomic<std::uint8_t>* outcome = nullptr;
  CheckpointExportLimits limits;
  std::uint64_t key = 0;
};

// What the checkpoint must record and the description must confirm: the last Run id and
// compaction id it covers, its anchor (kind 0 a Run, 1 a compaction, with its id), the task's
// binding epoch and the model the session runs.
struct CheckpointFacts {
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint8_t anchorKind = 0;
  std::uint64_t anchor = 0;
  std::uint64_t bindingEpoch = 0;
  std::string_view model;
};

// The follow-up reference of a lease: the counter and whether the lease still holds it.
struct FollowUpReference {
  std::uint64_t** counter = nullptr;
  bool* held = nullptr;
};

// Before the Run's outcome is published: true, with the record in state 1 (exporting), when the
// store is there and its outcome byte clear, so the central step keeps the Run's coverage
// pending for the checkpoint to come; false (nothing changed) otherwise.
[[nodiscard]] bool markCheckpointDue(const CheckpointParameters& parameters, RunFollowUp& record) noexcept;

// The export after a Run (see the top of this file). Nothing happens when the store is missing
// or its outcome byte is set (a record marked due then ends failed, "export_failed", holding no
// lease); otherwise the follow-up reference moves into the record ("WorkerLease taken after
// release" when it is already gone) and the record ends in state 2 or 3. The record's texts
// come from `allocator`.
void takeWorkerLease(const CheckpointParameters& parameters, TaskSessionSlot& slot, RunFollowUp& record,
                     const CheckpointFacts& facts, FollowUpReference followUp, const StateAllocator& allocator) noexcept;

// The failure word of a failed export (SessionCheckpointExport): 1 export_failed,
// 2 describe_failed, 3 cancelled, 4 resource_limit, 5 io_failed, 7 dependency_contract.
[[nodiscard]] std::uint8_t exportFailureWord(const SessionCheckpointExport& exported) noexcept;

// The file of a checkpoint reference deleted from the store; every error is ignored.
void deleteCheckpointFile(IoInterface io, int root, const CheckpointRecord& reference) noexcept;

// The highest id among the task's compactions whose result is published and that reached the
// engine (0 when none): the session's last compaction.
[[nodiscard]] std::uint64_t lastCompletedCompactId(const TaskSlot& task) noexcept;

}  // namespace app
