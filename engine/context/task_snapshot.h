// The in-progress snapshot of an in-session task list: the rows the context reminders and the
// closing task tools report as loose ends.
//
// A snapshot holds copies of the list's own in_progress rows (the list has no claimer, the row
// none, or the row's claimer is the list's) followed by the expired claims: in_progress rows of
// another claimer, whose id does not begin with "kg-", claimed at time 0 or at least 2 hours
// (7,200,000 ms) away from now on either side. Each group comes most recently claimed first
// (higher claim sequence first, then the later row first), so the order is total.
//
// The snapshot takes the list's process lock and, with a path, its file lock and a reload; a
// lock or reload failure is absorbed and the rows in memory are used.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "engine/context/compaction_driver.h"
#include "engine/support/errors.h"
#include "engine/tools/core/task_list.h"

namespace engine::context {

// The length of a claim lease of another claimer.
inline constexpr std::int64_t kClaimLeaseMs = 7'200'000;

// The snapshot at the wall-clock time nowMs (Unix milliseconds). Errors: OutOfMemory.
[[nodiscard]] std::expected<std::vector<InProgressTask>, Error> snapshotInProgressTasks(
    tools::SessionTaskList& list, std::int64_t nowMs);

// The same at the current wall-clock time.
[[nodiscard]] std::expected<std::vector<InProgressTask>, Error> snapshotInProgressTasks(
    tools::SessionTaskList& list);

// The run's list as the compaction driver's task source.
class SessionTaskSource final : public TaskSource {
 public:
  explicit SessionTaskSource(tools::SessionTaskList& list) noexcept : list_(&list) {}
  [[nodiscard]] std::expected<std::vector<InProgressTask>, Error> listInProgressTasks() override {
    return snapshotInProgressTasks(*list_);
  }

 private:
  tools::SessionTaskList* list_;
};

}  // namespace engine::context
