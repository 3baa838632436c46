// Building the scheduled-task store at start-up from the bytes of "scheduled-tasks.json", the
// repair of runs an earlier process left claimed, and the switch of the scheduled-task tick.
//
// loadScheduledTaskStore reads the document's top level ({"schema_version":1,"next_id":N,
// "items":[...]}, each key once, no other key, nothing after the object; unknown and repeated
// keys refused in nested objects too), converts every item (its words checked against their
// tables, byte for byte) and inserts it with insertScheduledTask. Any fault of the document
// leaves health 3 "corrupt" and an empty list with next id 1; the file is not touched, it
// waits for the explicit recovery. Without bytes or with a health other than 1 the list is
// empty. Only OutOfMemory for the empty list fails the load.
//
// UI thread only.
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/workbench.h"

namespace app {

// The store's list from `bytes` (null: no file was read) under its current health.
[[nodiscard]] std::expected<void, Error> loadScheduledTaskStore(ScheduledTaskStore& store,
                                                                const char* bytes, std::size_t length) noexcept;

// When the store is ready: every task whose newest occurrence is "claimed" gets it "rejected"
// with reason host_interrupted, and becomes disabled, needs_attention, reason host_interrupted,
// without a next run; the change is committed once and installed (changed set). A failed copy or
// commit keeps the list as loaded. True when a new list was installed.
bool recoverInterruptedScheduledRuns(Workbench& workbench, ScheduledTaskStore& store) noexcept;

// Switches the scheduled-task tick on or off. Switching on arms the next timer, switching off
// disarms an armed one. A switch, or a change the store has noted and not yet announced (the
// arming's own commit among them), clears the store's change flag and raises the workbench
// revision by one (never past 2^64-1); a call that finds neither does not.
void setScheduledTasksActive(Workbench& workbench, ScheduledTaskStore& store, bool active) noexcept;

}  // namespace app
