// Restoring the runs of a loaded task into live RunSlots.
//
// restoreRunFromImage turns one run record, already accepted by validateTaskImage, into the
// contents of a RunSlot: words become their live values, texts are copied into the Workbench's
// budgeted storage under their history limits, lists are rebuilt at their exact length. Work that
// was in flight when the file was written is settled: a run that was queued, running, waiting
// for the user or stopping comes back interrupted (outcome interrupted, no cause), a tool row
// still running is dropped, a pending coverage comes back excluded. A restored run always carries
// a published completion (latch 2, absorbed and folded), so no wake step takes it up again.
//
// On failure the slot holds nothing and every byte went back to the budget: TaskStoreCorrupt for
// a word, shape or value that cannot be restored, ProjectionCapacity when the budget or a text
// limit refuses a copy, OutOfMemory. UI thread only, during the load.
//
// restoreTaskFromImage does the same for a whole task record: the checkpoint is checked against
// the task's runs, compacts and binding, the runs are restored into a table of runs_per_task
// slots, unfinished compactions come back interrupted (a pending coverage excluded), the UI
// history is rebuilt in its ring, and the stored active operation is dropped. A task it refuses
// (TaskStoreCorrupt, ProjectionCapacity) leaves the slot empty and the budget as it was.
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_records.h"
#include "app/stores/workbench.h"

namespace app {

struct RestoreContext {
  Workbench& workbench;
  HistoryLimits limits;
};

// Fills `slot`, which must be empty; the caller marks it present.
[[nodiscard]] std::expected<void, Error> restoreRunFromImage(RestoreContext& context, const RunRecord& run,
                                                             RunSlot& slot) noexcept;

// Frees everything a restored RunSlot owns and gives its bytes back to the budget; leaves the
// slot's owned fields empty.
void releaseRunSlotContents(RestoreContext& context, RunSlot& slot) noexcept;

// True for "compacted", "no_change", "degraded", "aborted", "interrupted" and "failed".
[[nodiscard]] bool isTerminalCompactPhase(std::string_view phase) noexcept;

// The id of the newest present run with a published completion when that run completed, else 0.
[[nodiscard]] std::uint64_t latestPublishedRunId(const TaskSlot& task) noexcept;

// Fills `slot`, which must be empty, and marks it present. Attaching a retained payload is the
// caller's (a block of the Workbench's allocator); releaseTaskSlotContents frees it.
[[nodiscard]] std::expected<void, Error> restoreTaskFromImage(RestoreContext& context, const TaskImage& task,
                                                              TaskSlot& slot) noexcept;

// Frees everything a restored TaskSlot owns (runs, compacts, UI history, texts, checkpoint
// texts) back to the budget and empties the slot.
void releaseTaskSlotContents(RestoreContext& context, TaskSlot& slot) noexcept;

// Frees the checkpoint descriptor's two texts.
void freeCheckpointDescriptor(RestoreContext& context, TaskCheckpoint& checkpoint) noexcept;

}  // namespace app
