// The central task-state step: applyTaskStateMutation reconciles, on the UI thread, everything
// the Run workers, engine sessions, release threads and durable jobs have published with the
// Workbench. It takes no description of a change: every call sweeps the whole state and applies,
// in a fixed order, what has become due since the last call, then raises the revision once when
// anything changed.
//
// Order: the skill catalogs' pass (when the composition installed one); the MCP authority's
// finished refresh; titles of finished workers; permission stops; pending host requests, finished
// compactions (with the session health each reports) and finished Runs (with the session class
// each Run reports); restore adoption and follow-up records; the three close
// passes; the slot refresh and the durable-job collector; pending workspace removals; the
// scheduled tasks' settlement; persistence of what changed; task deletions; the revision (also
// raised for a change the scheduled-task store recorded, whose flag the step clears).
// A call does bounded work: it never waits for a worker, only for a release thread that has
// already reported its result.
#pragma once

#include <cstdint>

#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// One sweep (UI thread). True when a finished session restore failed with code 5 (its MCP
// bindings were refused), so that the caller looks at the MCP authority again; whether anything
// else changed shows in the revision.
bool applyTaskStateMutation(TaskRuntime& runtime) noexcept;

// True when a present Run of the task that is not yet finalized has published its completion
// (the latch is waited out while it reads 1).
[[nodiscard]] bool runCompletionWaiting(const TaskSlot& task) noexcept;

// Step 4 alone, for one Run whose worker state reads 3: takes the title from the Run's title
// reply or input, clears the title area and moves the worker state to 4. True when the task's
// title changed.
bool takeRunTitle(Workbench& workbench, TaskSlot& task, RunSlot& run) noexcept;

}  // namespace app
