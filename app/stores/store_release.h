// The release of what the start-up composition made (compose.h), in the two fixed orders:
// the reverse of composition when it aborts half-way, and the application's final teardown.
//
// Teardown runs after the worker pool has stopped and the session host is drained: task rows
// (each task's session attachment released through the slot composition was given), the
// attachment store (the application's hook), the workspace rows and the automatic root's held
// folder, the scheduled-task store (an armed tick timer disarmed first), the skill stores, the MCP and models states (the
// application's hook), the known-secret record (zeroed before it is freed), and last the queues: Q1; Q2 and runner A; Q3 and runner B; Q4; the blob store and Q5. Every
// queue is closed before it is freed, so each job still queued gets its cancel; the blob store's
// finished jobs are wiped and freed before the store is. UI thread.
#pragma once

#include "app/stores/workbench.h"

namespace app {

// What the application releases of its services above the stores, at their places in the
// teardown's order: `afterTasks` right after the task rows (the attachment store),
// `beforeQueues` after the skill stores and before the known-secret record and the queues (the
// MCP state, then the models state). Either may be empty.
struct StoreTeardownHooks {
  void* context = nullptr;
  void (*afterTasks)(void* context) noexcept = nullptr;
  void (*beforeQueues)(void* context) noexcept = nullptr;
};

// The final teardown; frees the Workbench itself. Null does nothing.
void tearDownStores(Workbench* workbench, const StoreTeardownHooks& hooks = {}) noexcept;

// The release of a composition that aborted: what was made, in the reverse order of making,
// then the Workbench itself.
void releaseFailedComposition(Workbench* workbench) noexcept;

}  // namespace app
