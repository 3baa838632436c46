// Task deletion: a task marked for deletion is closed (its Runs asked to stop, its session
// released on the release thread) and, once nothing of it is outstanding, wiped from the
// Workbench, saved without it, and its folders under the checkpoint, file-change blob and
// attachment roots removed. A final save that fails puts the task back, marked deletion-failed,
// so it stays visible and can be deleted again.
//
// UI thread only.
#pragma once

#include <cstdint>

#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

struct DeletionSweep {
  std::uint64_t failedTaskId = 0;
  bool failed = false;
  bool changed = false;
  std::uint16_t reason = 0;  // 1 persistence failed, 2 outcome unknown; 0x100 when present
};

// One pass over every task whose deletion is requested. With stopRuns, a task whose Run or
// compaction still holds a WorkerLease has it asked to stop and waits for a later pass.
[[nodiscard]] DeletionSweep advanceTaskDeletions(TaskRuntime& runtime, bool stopRuns) noexcept;

// False when the task names no known workspace, while the workspace is owned by a task and the
// skill catalog service has a job of its catalog slot in flight, or while a file-change blob job
// names the task (the blob store's job slots, read under its lock); true otherwise.
[[nodiscard]] bool taskDeletionAllowed(const Workbench& workbench, std::uint64_t taskId,
                                       std::uint64_t workspaceId) noexcept;

// Takes the task's owned workspace row out and saves the Workbench: 0 (the row's workspace store
// entry removed and its texts freed), 1 when the save failed, -2 when its outcome is unknown, -1
// when the save was refused as busy (the row is put back in these three cases).
[[nodiscard]] int removeOwnedWorkspace(Workbench& workbench, std::uint64_t taskId, std::uint64_t workspaceId) noexcept;

// Removes the folder named by the task id in decimal directly under the root, with everything
// below it and without following a link. Nothing for a closed root (-1) or task id 0.
void removeTaskFolder(IoInterface io, int root, std::uint64_t taskId) noexcept;

// Zeroes and frees a queued input's texts and argument list (their bytes go back to the state
// budget) and empties the record.
void releaseQueuedInput(Workbench& workbench, QueuedInput& input) noexcept;
// Removes the task's queued input (releaseQueuedInput) and clears its id.
void discardQueuedInput(Workbench& workbench, TaskSlot& task) noexcept;

}  // namespace app
