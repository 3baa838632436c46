// Emptying a Workbench whose history load failed part way (other than by running out of memory):
// every restored task and workspace row is released (a task's auxiliary thread is waited for
// first, without a time limit) (each row's catalog slot dropped through
// removeWorkspaceEntry first), the kept frames are dropped and the four
// identity counters start again at 1. Nothing is written to disk and nothing is logged; the
// caller marks the store "corrupt". UI thread only; cannot fail.
#pragma once

#include "app/stores/workbench.h"

namespace app {

// The task runtime's release of a task's session attachments (filled by the task runtime;
// empty: a task has nothing attached to release).
struct TaskSessionReleaseSlot {
  void (*fn)(void* context, Workbench& workbench, TaskSlot& task) = nullptr;
  void* context = nullptr;
};

// Every present task, in table order: its auxiliary thread waited for, its session attachments
// released, the slot cleared. The workspace rows, kept frames and counters stay. The teardown
// runs this alone first, so that the attachment store shuts down between the tasks and the
// workspaces.
void discardLoadedTasks(Workbench& workbench, const TaskSessionReleaseSlot& release = {}) noexcept;

// discardLoadedTasks, then every workspace row and catalog slot, the kept frames, and the four
// counters back at 1.
void discardLoadedWorkbench(Workbench& workbench, const TaskSessionReleaseSlot& release = {}) noexcept;

}  // namespace app
