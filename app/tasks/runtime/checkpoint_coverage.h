// Checkpoint coverage and the follow-up fold: whether a task's checkpoint still describes the
// task's history, and the adoption of the checkpoint a Run's worker exported.
//
// Every Run and compaction carries a coverage value: 0 pending (finished or running after the
// last checkpoint), 1 covered by the task's current checkpoint, 2 needs no coverage (its session
// was released, or it never reached the engine). A checkpoint covers the task when nothing is
// pending, it names the highest covered Run and compaction, and its anchor (the Run, the
// compaction or the approval revision it was taken after) still stands.
//
// foldFollowUp adopts an exported checkpoint only when it continues the task's history: the
// pending Runs and compactions in its range become covered, the Workbench is persisted with the
// new checkpoint in place of the old, and only then does the task take it and the superseded file
// go. A checkpoint that does not continue the history is dropped and its file deleted
// (checkpoint-read mark 7); a persist of unknown outcome keeps the old checkpoint (mark 6).
//
// Also here: the availability record the restore and the compaction availability read, the end
// of an approval-mode change, the two readiness tests of the execution configuration and the
// short read of a session's pending host request.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/stores/persist.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_admission.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// The task's current checkpoint as a record (its texts borrowed from the task; no ownership),
// with the task's id as the file reference's task id. None when the task has no checkpoint.
[[nodiscard]] bool taskCheckpointRecord(const TaskSlot& task, CheckpointRecord& out) noexcept;

// Two records name the same file: task id, generation, size and digest all equal.
[[nodiscard]] bool sameCheckpoint(const CheckpointRecord& a, const CheckpointRecord& b) noexcept;

// No checkpoint, and no Run or compaction pending or covered.
[[nodiscard]] bool taskIsFresh(const TaskSlot& task) noexcept;

// Whether the checkpoint covers the task as it stands (see the top of this file). For a Run
// anchor the Run must be covered and folded, and the checkpoint must be the one that Run
// exported: its follow-up record names this file (or, for a Run taken from the history, the
// history's word stands).
[[nodiscard]] bool checkpointCoversTask(const TaskSlot& task, const CheckpointRecord& checkpoint) noexcept;

// The checkpoint is the task's and its anchor rule holds: present texts and numbers, the task's
// id and binding epoch, anchor 1 = last compact id, anchor 0 = last run id.
[[nodiscard]] bool checkpointConsistent(const TaskSlot& task, const CheckpointRecord& checkpoint) noexcept;

struct CoverageRange {
  std::uint64_t previousRunId = 0;
  std::uint64_t previousCompactId = 0;
  std::uint64_t runId = 0;
  std::uint64_t compactId = 0;
  bool ok = false;
};
// Marks the pending Runs and compactions the new checkpoint takes in as covered, when the
// checkpoint continues the task's history and then covers it; otherwise puts back what it
// marked and fails (every field zero).
[[nodiscard]] CoverageRange applyCheckpointCoverage(TaskSlot& task, const CheckpointRecord& checkpoint) noexcept;
// Puts the Runs and compactions of the range back to pending (a failed adoption).
void undoCheckpointCoverage(TaskSlot& task, const CoverageRange& range) noexcept;

// The sixteen availability bytes of a task (the numbers are the record's):
// 0 archived; 1 session class (0 none, 1 open, 2 open to be restarted, 3 closing or deletion
// requested); 2 active operation kind; 3 the history store is writable; 4 run host open;
// 5 worker availability; 6 configuration mismatch; 7 fresh; 8 a checkpoint was adopted;
// 9 consistent; 10 covering; 11 workspace matches; 12 workspace epoch current; 13 workspace
// known; 14 an earlier recovery failed; 15 the history is read-only.
struct TaskAvailability {
  std::uint8_t bytes[16] = {};
};
[[nodiscard]] TaskAvailability taskSessionAvailability(const TaskSlot& task, const TaskAdmissionFacts& facts) noexcept;

// What foldFollowUp calls: persist the Workbench (with the new checkpoint in place of the task's,
// when given) answering 0 persisted, 1 failed, 2 outcome unknown, 3 refused only because another
// write is under way (try again later); delete a checkpoint file.
struct FollowUpCallbacks {
  void* context = nullptr;
  std::uint8_t (*persist)(void* context, const CheckpointOverride& override) noexcept = nullptr;
  void (*deleteFile)(void* context, const CheckpointRecord& reference) noexcept = nullptr;
};
// The callbacks over the runtime: persistForFollowUp and deleteCheckpointIfStoreOpen.
[[nodiscard]] FollowUpCallbacks runtimeFollowUpCallbacks(TaskRuntime& runtime) noexcept;

// Folds a Run's or compaction's follow-up record into the task (state 2 or 3; any other state
// changes nothing). True when something changed.
bool foldFollowUp(Workbench& workbench, TaskSlot& task, RunFollowUp& record, const FollowUpCallbacks& callbacks) noexcept;
// Step 7 of the central step: every finalized Run's and every absorbed compaction's record.
struct FollowUpSweep {
  bool changed = false;
};
// `runsDue`, when given, holds one byte per task row: the Runs of a row whose byte is 0 are known
// to hold no result to fold and are not looked at (its compactions still are).
[[nodiscard]] FollowUpSweep foldFollowUps(TaskRuntime& runtime, const std::uint8_t* runsDue = nullptr) noexcept;
// True while a record foldFollowUps would fold holds an exported checkpoint it could not save
// yet (its save was refused while another write was under way). Its save writes the whole
// history, so a separate history write started meanwhile would only refuse it again.
[[nodiscard]] bool followUpAwaitsSave(const Workbench& workbench) noexcept;

// persistWorkbench with the override: 0, 2 for TaskPersistenceOutcomeUnknown, 3 for TaskBusy,
// 1 for any other error.
[[nodiscard]] std::uint8_t persistForFollowUp(Workbench& workbench, const CheckpointOverride& override) noexcept;
// The file deleted (deleteCheckpointFile) when the checkpoint store is open.
void deleteCheckpointIfStoreOpen(TaskRuntime& runtime, const CheckpointRecord& reference) noexcept;

// The end of an approval-mode change. With `recover` the record stays, recovering (state 5) with
// the end code; without, the task keeps the ended-change summary and the record is cleared. The
// kept write bytes and the pending checkpoint's texts are freed either way.
void endApprovalChangeRecord(Workbench& workbench, std::uint64_t taskId, std::uint8_t code, bool recover) noexcept;
// endApprovalChangeRecord, then the pending checkpoint's file deleted by a durable job unless it
// is the task's current checkpoint, the application is shutting down or the store is closed.
void endApprovalChange(TaskRuntime& runtime, std::uint64_t taskId, std::uint8_t code, bool recover) noexcept;
// A change whose session release failed: the open session to be restarted, the release-failed
// flag, and the change ended with code 7.
void endApprovalChangeOnReleaseFailure(Workbench& workbench, std::uint64_t taskId) noexcept;

// The installed execution configuration is usable: installed and ready, not being replaced, its
// generation, source, credential and model set and no admission reason kept.
[[nodiscard]] bool executionBindingUsable(const ExecutionConfigSlot& execution) noexcept;
// executionBindingUsable and the protocol; with no selection recorded the answer is a && b,
// otherwise the model must be the configuration's model id byte for byte.
[[nodiscard]] bool executionBindingMatches(const ExecutionConfigSlot& execution, std::uint8_t protocol,
                                           std::string_view model, bool a, bool b) noexcept;
// executionBindingUsable with no selection recorded and a model catalog to ask.
[[nodiscard]] bool executionConfigReady(const TaskRuntime& runtime) noexcept;

struct PendingHostRequestFacts {
  std::uint64_t runId = 0;
  std::uint64_t sequence = 0;
  bool present = false;
};
[[nodiscard]] PendingHostRequestFacts pendingHostRequestFacts(TaskSessionSlot& slot) noexcept;

// The checkpoint in the Workbench's own form, its texts copied within the byte budget; false
// when they do not fit. freeTaskCheckpointTexts gives them back.
[[nodiscard]] bool budgetedCheckpoint(Workbench& workbench, const CheckpointRecord& record, TaskCheckpoint& out) noexcept;
void freeTaskCheckpointTexts(Workbench& workbench, TaskCheckpoint& checkpoint) noexcept;

// The texts of a record freed with `allocator` (its lengths zeroed; numbers kept).
void freeCheckpointTexts(const StateAllocator& allocator, CheckpointRecord& record) noexcept;

}  // namespace app
