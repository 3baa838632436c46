// The "scheduledTasks" member of the WorkbenchSnapshot: one object per present scheduled task, in
// slot order, with its binding, schedule, health and occurrence history. Keys are camelCase and
// every 64-bit number a decimal string (the file "scheduled-tasks.json" writes plain numbers).
// User texts (title, source id, model id, input) go through the snapshot's masked text writer.
//
// Reads the installed list only; allocates nothing. UI thread, inside the snapshot build.
#pragma once

#include <expected>

#include "app/base/errors.h"
#include "app/snapshot/snapshot_text.h"
#include "app/stores/scheduled_tasks.h"

namespace app::snapshot {

// `list` null: no store was composed (the value is "[]"). SnapshotTooLarge when the output is full.
[[nodiscard]] std::expected<void, Error> writeScheduledTasksSnapshot(SnapshotText& out,
                                                                     const ScheduledTaskList* list) noexcept;

}  // namespace app::snapshot
