// The history image: the picture of the whole Workbench from which every history write starts.
//
// buildTaskHistoryImage converts the live Workbench into a WorkbenchImage (history_records.h)
// in which every field has its stored form: enumerations become their words, digests 64-char
// lowercase hex, optional values an explicit absence. It converts only: it does not cut,
// redact or check (the invariants, history_invariants.h, check the image afterwards).
//
// The image borrows the Workbench's texts and allocates, from the Workbench's allocator, only
// its arrays, the digest texts and the attachment and argument-value lists; empty lists
// allocate nothing. It is therefore valid only until the Workbench changes: build, use and
// free it within one step on the UI thread. A Run whose completion latch reads 1 is waited for.
//
// Any allocation that fails ends the build with OutOfMemory and leaves nothing allocated.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/history_records.h"
#include "app/stores/workbench.h"

namespace app {

// Replaces one task's checkpoint in the image (the task runtime saves a capture before it
// commits it to the task): its session record (or none), its anchor state, attempt "none".
struct CheckpointOverride {
  std::uint64_t taskId = 0;
  const TaskCheckpoint* checkpoint = nullptr;  // none: the task is written without a checkpoint
  std::uint8_t anchor = 0;
  std::uint8_t present = 0;
};

[[nodiscard]] std::expected<WorkbenchImage, Error> buildTaskHistoryImage(const Workbench& workbench,
                                                                         const CheckpointOverride& override = {}) noexcept;

// Frees what the image allocated; never touches the borrowed Workbench texts. Leaves the image
// empty. Safe on an image whose build failed part way.
void freeWorkbenchImage(WorkbenchImage& image) noexcept;
// Frees only the task records (their runs' lists and digests, the run, compact and UI-history
// arrays) and the task array; the workspace, removed-task and retained-payload arrays stay.
void freeTaskImages(WorkbenchImage& image) noexcept;

}  // namespace app
