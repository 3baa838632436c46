// When a scheduled task runs and what its attempts recorded: the next run time, the one
// "QZSCHDTK" timer armed for the earliest due task, the hand-over of a due task to the task
// runtime as a new task, and the reconciliation of the list with the model binding in force.
//
// Every change of the list goes through the store's mutation protocol (scheduled_tasks.h): a
// copy is edited, committed and only then installed. A run is committed twice: first as a
// "claimed" occurrence before any task exists, then as "submitted" (or "rejected") once the task
// runtime answered, so that a crash between the two is found at the next start.
//
// UI thread only: the bridge methods, the "QZSCHDTK" wake of the application's event handler, and
// the models and account code after their changes.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/models/execution_config.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::mcp {
struct McpManagementState;
}

namespace app::snapshot {

inline constexpr std::uint64_t kMinimumSchedulePeriod = 60;
// The longest a timed run due at start waits for the MCP authority's first selection.
inline constexpr std::uint64_t kScheduledMcpWaitSeconds = 30;
// The longest the schedule timer sleeps, whatever the next run: the timer counts real time, so a
// wall clock set back or ahead is seen within this many seconds.
inline constexpr std::uint64_t kScheduleTickWatchSeconds = 300;
enum OccurrenceSource : std::uint8_t { kOccurrenceTimer = 0, kOccurrenceManual = 1 };
enum ScheduledNotificationKind : std::uint8_t {
  kNotifyCompleted = 0,
  kNotifyFailed = 1,
  kNotifySkipped = 2,
  kNotifyNeedsAttention = 3,
};

// The model binding in force as the scheduled tasks compare themselves with it.
struct ScheduledTaskExecutionContext {
  std::string_view activeSourceId;  // empty when not bound
  std::string_view activeModelId;
  bool bound = false;  // a complete configuration: source, model and credential present
  std::uint64_t activeSourceGeneration = 0;
  std::uint64_t activeSelectionRevision = 0;
  bool admissible = false;  // new tasks may be created (false while shutting down)
  std::uint8_t protocol = 0;
  bool ready = false;
  bool workspaceAvailable = false;  // an automatic root is held and no skill store is damaged
};
[[nodiscard]] ScheduledTaskExecutionContext readExecutionBindingContext(const Workbench& workbench,
                                                                        const ExecutionConfigSlot* execution) noexcept;

// The next run after a timed run or a skip: the first start + k * period strictly after now
// (the start itself while now is before it); a once task whose time is not after now is
// completed (disabled, no next run). InvalidSchedule for a bad recurrence or an overflow.
[[nodiscard]] std::expected<void, Error> computeNextRunTime(ScheduledTaskRecord& record, std::uint64_t now) noexcept;
// The first run of a new or changed schedule: the first start + k * period not before now (a
// boundary is due at once); a once time not before now. InvalidSchedule otherwise.
[[nodiscard]] std::expected<std::uint64_t, Error> nextRunAtOrAfter(const ScheduledRecurrence& recurrence,
                                                                   std::uint64_t now) noexcept;

// Whether the wall clock went back under a repeating schedule: its next run lies more than one
// period after now, which no run of it arms (a run on a clock set ahead armed it from the later
// time). Such a next run is taken back to the schedule's first boundary after now.
[[nodiscard]] bool scheduleAheadOfClock(const ScheduledTaskRecord& record, std::uint64_t now) noexcept;
// Takes every such next run of the list back (committed; a failed commit leaves the list as it
// was). True when one was.
bool rearmSchedulesFromClock(ScheduledTaskStore& store, std::uint64_t now,
                             const ScheduledTaskCommitCallbacks& callbacks) noexcept;

// The enabled, ready record with the smallest next run (the earlier slot on equal times), or null.
[[nodiscard]] ScheduledTaskRecord* earliestDueScheduledTask(const ScheduledTaskList& list) noexcept;

// Cancels the timer, then (while scheduling is active, the store ready and `allowed`) arms it for
// the earliest next run. A timer that cannot be armed puts that task into needs_attention with
// timer_unavailable (committed; a failed commit leaves the list as it was).
void armNextScheduledTaskTimer(ScheduledTaskStore& store, bool allowed,
                               const ScheduledTaskCommitCallbacks& callbacks) noexcept;

// What the task runtime is given to start a scheduled task's run.
struct ScheduledRunStart {
  std::string_view title;
  std::string_view input;
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  std::uint8_t protocol = 0;
  std::uint8_t permissionProfile = 0;
  std::uint64_t plannedAt = 0;  // the occurrence's planned time (Unix seconds)
};
// Its answer: the new task (0: none), and on failure the error and the failure reason.
struct ScheduledStartResult {
  std::uint64_t taskId = 0;
  std::uint16_t error = 0;
  std::uint8_t reason = 0;
  bool failed = false;
};
struct ScheduledRunCallbacks {
  void* context = nullptr;
  bool (*taskBusy)(void* context, std::uint64_t taskId) noexcept = nullptr;
  ScheduledStartResult (*start)(void* context, const ScheduledRunStart& request) noexcept = nullptr;
  // Where the MCP management whose selection a new task takes is found (read at each tick, as
  // it is composed after these callbacks; none, or a null entry: no MCP).
  mcp::McpManagementState* const* mcp = nullptr;
};

// The MCP authority has yet to publish what new tasks take: MCP management is composed and
// available, holds no selection, and its registry has a server that is enabled and approved (its
// first catalog is on its way while the MCP Runtime starts its servers).
[[nodiscard]] bool mcpFirstSelectionPending(const mcp::McpManagementState* mcp) noexcept;
// Whether a timed run that is due waits for it: the selection is pending and the wait, begun at
// `waitingSince` (0: not begun), has lasted less than kScheduledMcpWaitSeconds. A task started
// before then would get none of the MCP tools.
[[nodiscard]] bool scheduledRunWaitsForMcp(const mcp::McpManagementState* mcp, std::uint64_t waitingSince,
                                           std::uint64_t now) noexcept;
// The task runtime's callbacks (context: the TaskRuntime): taskBusyCallback and
// startScheduledTaskRun, whose failure classes become the reasons execution_changed,
// workspace_unavailable, capacity_reached and task_start_failed.
[[nodiscard]] ScheduledRunCallbacks taskRuntimeRunCallbacks(TaskRuntime& runtime) noexcept;

// Runs scheduled task `id` now as a new task: the claim is committed first, then the task
// runtime starts the task and the answer is recorded. A manual run while the previous run's task
// is busy is PreviousTaskActive and records nothing; a timed one records a skip (reason
// previous_task_running, a skipped notification) and answers the busy task's id. A start that
// fails records a rejection, puts the task into needs_attention with the returned reason, sends
// a needs_attention notification and answers the start's error. UnknownScheduledTask,
// InvalidSchedule, OutOfMemory and the first commit's errors change nothing.
[[nodiscard]] std::expected<std::uint64_t, Error> submitScheduledTaskRun(
    ScheduledTaskStore& store, std::uint64_t id, std::uint64_t planned, std::uint64_t triggered, std::uint8_t source,
    const ScheduledRunCallbacks& run, const ScheduledTaskCommitCallbacks& callbacks) noexcept;

// One "QZSCHDTK" wake after the application pump: with timer operations and a clock, the earliest
// due task is submitted when its next run is not after now, and the timer is armed again (with
// the admissible flag) when there was a candidate. At most one task starts per wake. Nothing
// while shutting down. True when a task was submitted. The first due run of the application's
// run waits while scheduledRunWaitsForMcp says so (the timer, armed for a past time, wakes it a
// second later); once the selection is there or the bound has passed, no later run waits. A due
// task whose schedule has no run after this one (InvalidSchedule) needs attention with reason
// task_start_failed, so that the timer moves on to the other tasks.
bool runScheduledTaskTick(Workbench& workbench, const ExecutionConfigSlot* execution,
                          const ScheduledRunCallbacks& run) noexcept;

// Puts enabled, ready records that can no longer run as configured into needs_attention
// (execution_changed, or workspace_unavailable); nothing while not admissible. True on a change.
bool markUnrunnableScheduledTasks(ScheduledTaskRecord* records, std::uint64_t count,
                                  const ScheduledTaskExecutionContext& context) noexcept;
// The same over a copy of the store's list, whose texts are also masked against the secrets
// known now; the copy is committed and installed, with the timer armed again, when either
// changed a record. True when a new list was installed.
bool applyScheduledTaskMutation(ScheduledTaskStore& store, const ScheduledTaskExecutionContext& context,
                                const ScheduledTaskCommitCallbacks& callbacks) noexcept;
// The reconciliation after a models or account change: applied and re-armed while admissible,
// else only the timer cancelled; the changed flag is cleared and the revision raised.
void persistScheduledTasksWithMasking(Workbench& workbench, const ExecutionConfigSlot* execution) noexcept;

// The scheduled tasks' part of the central task-state step: the binding checks of
// applyScheduledTaskMutation, then, for every submitted occurrence whose task's latest run has
// finished (or whose task is gone: outcome unavailable), the outcome recorded and the user told
// (completed, failed, or needs_attention when the run stopped for want of a permission, which
// also disables the scheduled task with reason permission_required). Each occurrence is settled
// by its own copy and commit; a refused commit keeps those settled before it and leaves the rest
// for the next call. True on a change.
bool settleScheduledTaskOutcomes(Workbench& workbench, const ExecutionConfigSlot* execution) noexcept;
// Installs it as the Workbench's settlement slot, reading `execution` (which must outlive it).
void installScheduledTaskSettlement(Workbench& workbench, const ExecutionConfigSlot* execution) noexcept;

// Clears the store's changed flag, raising the Workbench revision when it was set.
void publishScheduledTaskChange(Workbench& workbench, ScheduledTaskStore& store) noexcept;

}  // namespace app::snapshot
