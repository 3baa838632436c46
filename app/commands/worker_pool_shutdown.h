// The worker pool's shutdown: stops everything of the task runtime that runs beside the UI
// thread, in an order that lets every worker finish or be cancelled before the records it
// touches go. Called by the application's shutdown and again by its teardown after the loop.
//
// First half, on every call (each stop happens once): the stopping flags, every occupied review
// slot cancelled before any is joined (so no review waits out another's call), each binding
// finished and its job joined, then the file workers above this library (the runtime's
// fileWorkers hook). Second half, once: the staged files of the page's open receive of
// attachments released (the openReceive hook), the automatic workspace root's handle closed,
// the lease gate set (no Run lease is made again), every task's operation generation advanced,
// every Run's title request cancelled and every Run that has not published its outcome shown as
// stopping and asked to stop for the shutdown (a worker finishing at the same moment keeps its
// own outcome), the Executor's queue closed (queued jobs cancelled and ended as never started,
// running ones waited for without a time limit), what finished folded into the Workbench, the
// skill catalogs closed and released (the runtime's skillCatalogs hook; the step's pump then
// clears the workspaces' registry slots), and the history written when it is dirty.
//
// Afterwards no review, approval-mode change or Run starts again. UI thread only.
#pragma once

#include <cstdint>

#include "app/tasks/runtime/task_runtime.h"

namespace app {

// 0, or the history write's error; a second call answers 0 after the first half. A write whose
// failure the history store records itself (TaskBusy, TaskPersistenceFailed,
// TaskPersistenceOutcomeUnknown, TaskPersistenceUnavailable) counts as done.
std::uint16_t workerPoolShutdown(TaskRuntime& runtime) noexcept;

}  // namespace app
