// Run stop, task close and session release: a task's Run is stopped and its engine session
// closed without ever blocking the UI thread.
//
// beginTaskClose asks the active Run to stop (or takes its queued start back), marks the close
// requested and, when nothing of the task is outstanding, starts the release thread at once. The
// release thread is the only place a task's engine session is destroyed: it closes the Task
// Session slot, takes it off the session host, stores its result in the task's release result
// byte and wakes the owner. The three close passes of the central step request a close for a
// session that must be restarted, start the release threads that have become due, and join the
// finished ones, folding their result into the task.
//
// The release thread is started and joined through the I/O interface (its record is filled
// before the start). Its record is freed by whichever side lets go of it second (its done byte).
// UI thread only, except the thread itself, which touches nothing but its record and the task's
// release result byte.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/stores/budget.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// The session of a task: 0 none, 1 open, 2 closing.
[[nodiscard]] std::uint8_t taskSessionState(const TaskSlot& task) noexcept;

// The release thread's record, from the process heap.
struct SessionReleaseThread {
  std::uint8_t* result = nullptr;  // the task's release result byte (atomic_ref)
  TaskSessionAttachment saved;     // the binding being closed
  SessionHost* wakeHost = nullptr;  // its wake is called once the result is stored
  IoInterface io;
  std::uint64_t thread = 0;
  std::atomic<std::uint8_t> done{0};
};

// A reference on the callback gate of the Task Session a Run's published RunControl names, held
// for the length of a stop request so that the slot cannot close under it.
class RunControlGateHold {
 public:
  explicit RunControlGateHold(RunSlot& run) noexcept;
  ~RunControlGateHold();
  RunControlGateHold(const RunControlGateHold&) = delete;
  RunControlGateHold& operator=(const RunControlGateHold&) = delete;
  [[nodiscard]] bool held() const noexcept { return gate_ != nullptr; }

 private:
  struct SessionCallbackGate* gate_ = nullptr;
  IoInterface io_;
};

// Stops the task's compaction for its close (or its deletion): the stop is recorded once
// (session close); a start still queued is taken back (its discard publishes the abort), a
// compaction inside the engine is asked to abort there. A compaction that has published needs
// nothing.
void stopCompactionForClose(TaskRuntime& runtime, TaskSlot& task, CompactionRow& row) noexcept;

// Requests cancellation of the task's active Run: stop-requested set, the pending request
// cleared, the Run's live phase stopping. When the task's Task Session runs that Run and it has
// not finished (a session idle, poisoned or closed is left alone), the stop is recorded on the
// slot with the host-request cancel cause (stop reason 258, ended as ui_pipeline_failure) unless
// a reason is already set, a question waiting for its answer ends unanswered, and a Run still
// prepared has its owner woken, one inside the engine the engine's abort. An open session is
// marked to be restarted.
void requestRunCancel(TaskRuntime& runtime, TaskSlot& task, std::uint64_t runId) noexcept;

// The interaction row of a stopped Run's unanswered permission request: the request as the UI
// showed it, state cancelled, its agent request id and its arguments with the secret masked.
// False (the row left empty) when the session holds no request of that Run or a text cannot be
// copied within the budget.
inline constexpr std::uint8_t kInteractionCancelled = 4;
inline constexpr std::uint64_t kStoppedRequestDetailBytes = 512;
inline constexpr std::uint64_t kStoppedRequestAgentIdBytes = 128;
[[nodiscard]] bool buildStoppedRequestRecord(Workbench& workbench, TaskSessionSlot& slot, std::uint64_t runId,
                                             std::string_view secret, UiHistoryEntry& out) noexcept;
// The detail a recorded permission request keeps: its arguments with `secret` (the task's) and
// every captured secret masked over the whole text, then cut to at most `limit` bytes before the
// first character that does not fit; a charged copy, `truncated` when the cut dropped something,
// `redacted` when a secret was replaced. The masks run before the cut, so a secret that begins
// before the cut and ends after it is found whole instead of keeping its first bytes.
// OutOfMemory, ProjectionCapacity.
[[nodiscard]] std::expected<BudgetedText, Error> copyRequestDetail(Workbench& workbench, std::string_view arguments,
                                                                   std::string_view secret,
                                                                   std::uint64_t limit) noexcept;
// Frees the texts of a row that was not recorded (nothing for one recordTaskInteraction took).
void freeStoppedRequestRecord(Workbench& workbench, UiHistoryEntry& row) noexcept;
// What a recording that may still be taken back keeps: the ring place the row went to and the
// row that stood there, texts and all, which the caller either writes back or frees.
struct InteractionUndo {
  std::uint8_t index = 0;
  UiHistoryEntry replaced;
};
// Adds the row to the task's interaction ring (the oldest goes when it is full) and takes its
// texts: 0 added, 1 the request is recorded for this Run already, 2 it is recorded for another
// Run. The answer of the task's pending request keeps the order it was shown with (and clears
// it); any other row takes its Run's next activity order. A row without a detail takes that of
// the request the session still waits on when it is the one the row names (its Run, request id
// and agent request id), copied as copyRequestDetail does with the task's secret. Without `undo`
// the row a full ring gives up is freed; with it, an added row hands the replaced one over in
// `undo` instead.
std::uint8_t recordTaskInteraction(Workbench& workbench, TaskSlot& task, UiHistoryEntry& row,
                                   InteractionUndo* undo = nullptr) noexcept;

// Begins closing the task. The low 16 bits an error (UnknownTask, CloseInProgress, NoSuchCompact
// or the release thread's start error), bits 16 to 23 the kind: 0 nothing to close, 1 close
// begun.
[[nodiscard]] std::uint32_t beginTaskClose(TaskRuntime& runtime, std::uint64_t taskId, const RunLimits& limits) noexcept;

// 0 started, Unexpected (4) when the thread cannot be started, OutOfMemory (26).
[[nodiscard]] std::uint8_t startSessionReleaseThread(TaskRuntime& runtime, TaskSlot& task, bool alreadyClosing) noexcept;

// The thread's entry (argument: its SessionReleaseThread).
void sessionReleaseThread(void* record) noexcept;

// Waits for the task's release thread, if one runs, and takes its result without folding it:
// a closed session leaves the task detached. For taking a task apart; UI thread.
void joinSessionReleaseThread(TaskRuntime& runtime, TaskSlot& task) noexcept;

// True while nothing of the task's Runs, compactions and jobs is outstanding: no active
// operation, no published Run waiting to be finalized, no WorkerLease held.
[[nodiscard]] bool taskQuiet(const TaskSlot& task) noexcept;

// Steps 8 to 10 of the central step.
struct ClosePassResult {
  bool changed = false;
  bool coverageExcluded = false;  // a finished release moved a coverage from pending to excluded
};
[[nodiscard]] ClosePassResult runSessionClosePasses(TaskRuntime& runtime) noexcept;

}  // namespace app
