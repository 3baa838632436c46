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
// TODO: the task restore that calls this for each run (compacts, UI history, checkpoint and the
// TaskSlot itself) is not built yet; until it is, the loader keeps task frames whole.
#pragma once

#include <expected>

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

}  // namespace app
