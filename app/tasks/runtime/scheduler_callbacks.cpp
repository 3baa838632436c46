/*
 * Starts the first Run of a scheduled task and later tells the scheduler how it went. A start
 * checks the model and the free rows, then makes a workspace, a task and a prepared Run in that
 * order, saves the workbench and only then hands the Run over. Failures up to and including the
 * save unwind what the earlier steps made, while a failure after it keeps the task. The outcome
 * readers go from a task id to its newest Run and reduce that Run's completion to small codes.
 * Apart from this, a parser copies one JSON string into a block of the caller's allocator, and a
 * matching function gives it back.
 */
#include "app/tasks/runtime/scheduler_callbacks.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "app/stores/persist.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/automatic_workspace.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_titles.h"
#include "app/tasks/runtime/task_session.h"
#include "platform/json/document.h"

namespace app {
namespace {

// failed is 1 even when a task id is passed, so a result can name a kept task and still be a
// failure.
ScheduledRunResult refused(std::uint16_t error, std::uint64_t taskId = 0) noexcept {
  return ScheduledRunResult{taskId, error, scheduledReasonClass(error), 1};
}
ScheduledRunResult refused(Error error) noexcept { return refused(errorNumber(error)); }

}  // namespace

std::uint8_t scheduledReasonClass(std::uint16_t error) noexcept {
  switch (static_cast<Error>(error)) {
    case Error::ExecutionUnavailable:
    case Error::ExecutionGenerationMismatch:
    case Error::ExecutionInUse:
      return 1;
    case Error::UnknownWorkspace:
    case Error::WorkspaceUnavailable:
    case Error::WorkspaceRemovalInProgress:
      return 2;
    case Error::ExecutorShuttingDown:
    case Error::QueueFull:
    case Error::RunCapacity:
    case Error::WorkspaceCapacity:
    case Error::CompactCapacity:
    case Error::TaskCapacity:
      return 3;
    // Errors with no case of their own, OutOfMemory and a failed save among them, are class 5; no
    // error maps to 4.
    default:
      return 5;
  }
}

std::string scheduledWorkspaceName(std::string_view title, std::uint64_t plannedAt) {
  constexpr std::size_t kMostTitleBytes = 128;
  // cut is the index of the first byte left out. With 127 one-byte characters and then a two-byte
  // one, cut starts at 128 on the second byte of the pair and steps back to 127, so the character
  // goes as a whole. When the title fits, cut equals its size and the loop below does not read
  // title[cut].
  std::size_t cut = title.size() <= kMostTitleBytes ? title.size() : kMostTitleBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && cut < title.size() && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
  std::string name(title.substr(0, cut));
  if (name.empty()) name = "Scheduled task";
  // A count too large for time_t would not survive the cast, so it is formatted as the epoch
  // instead.
  const std::time_t seconds = plannedAt <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())
                                  ? static_cast<std::time_t>(plannedAt)
                                  : 0;
  // A plannedAt of 0, a failed conversion or a text too long for the buffer leaves the name
  // without its time.
  std::tm utc{};
  char when[32] = {};
  if (plannedAt != 0 && gmtime_r(&seconds, &utc) != nullptr &&
      std::strftime(when, sizeof when, utc.tm_sec == 0 ? "%Y-%m-%d %H:%M UTC" : "%Y-%m-%d %H:%M:%S UTC", &utc) != 0) {
    name.append(" \xC2\xB7 ").append(when);
  }
  return name;
}

ScheduledRunResult startScheduledTaskRun(TaskRuntime& runtime, const ScheduledRunRequest& request) noexcept {
  Workbench& wb = *runtime.workbench;
  // Refusals up to ensureAutomaticWorkspace have nothing to undo, since no workspace or task has
  // been made yet.
  if (const std::uint16_t e = resolveRunModel(runtime, request.model); e != 0) return refused(e);
  // This only looks for a free row and reserves none; createTaskSession can still fail later.
  bool taskRowFree = false;
  for (const TaskSlot& t : wb.tasks) taskRowFree = taskRowFree || t.present == 0;
  if (!taskRowFree) return refused(Error::TaskCapacity);
  // Capacity is the scheduler's reason before anything about the automatic root is asked: the
  // automatic rows at their limit (or no row left at all) refuse here, not through the root.
  if (!hasAutomaticWorkspaceRoom(wb)) return refused(Error::WorkspaceCapacity);

  std::string name;
  try {
    name = scheduledWorkspaceName(request.title, request.plannedAt);
    // Two runs of one task in the same second (started by hand twice) are told apart by a number.
    const std::string base = name;
    // Numbers are added to base, not to the last name tried, so they do not pile up: "X", then "X
    // (2)", then "X (3)". Only present rows count, so the name of a removed workspace can be used
    // again.
    for (std::uint32_t n = 2; n < 1'000; ++n) {
      bool taken = false;
      for (const WorkspaceRow& w : wb.workspaces) taken = taken || (w.present != 0 && w.displayName.view() == name);
      if (!taken) break;
      name = base + " (" + std::to_string(n) + ")";
    }
  } catch (const std::bad_alloc&) {
    // Building strings can throw and this function is noexcept, so an exception that left here
    // would end the program.
    return refused(Error::OutOfMemory);
  }
  const AutomaticWorkspaceResult workspace = ensureAutomaticWorkspace(wb, name);
  if (workspace.error != 0) return refused(workspace.error);

  CreateTaskRequest create;
  create.workspaceId = workspace.workspaceId;
  create.workspaceEpoch = wb.workspaces[workspace.rowIndex].epoch;
  create.executionId = runtime.execution->id;
  create.executionRevision = runtime.execution->revision;
  // A full-access scheduled task runs its task with full access; otherwise the task asks as new
  // tasks do by default (and, not asking, stops at a permission request).
  create.approvalMode = request.permissionProfile == 1 ? std::uint8_t{2} : wb.defaultApprovalMode;
  create.noAsk = request.noAsk;
  create.model = request.model;
  auto created = createTaskSession(runtime, create);
  if (!created) {
    // There is no task to discard yet, so only the workspace is taken back.
    rollbackCreatedWorkspace(wb, workspace.rowIndex);
    return refused(created.error());
  }
  TaskSlot& task = *created->task;
  const std::uint64_t taskId = task.id;
  wb.workspaces[workspace.rowIndex].owningTask = taskId;
  // Undoes in reverse order, the task before the workspace it belongs to. It knows nothing of a
  // prepared Run, so it fits only while none is held.
  auto discard = [&](std::uint16_t e) {
    discardCreatedTask(runtime, *created);
    rollbackCreatedWorkspace(wb, workspace.rowIndex);
    return refused(e);
  };

  RunLimits limits = initRunLimits(runtime);
  if (const std::uint16_t e = setTaskTitle(runtime, taskId, request.title, limits.maxTitleBytes); e != 0) return discard(e);

  LoadedRunInput input;
  input.kind = 0;
  input.text = request.prompt;
  RunRequest run = prepareRunRequest(runtime, taskId, task.bindingEpoch, input, RunOrigin{}, limits);
  if (run.error != 0) return discard(run.error);

  if (auto saved = persistWorkbenchDurably(wb); !saved) {
    // A prepared Run is held by now, so it is abandoned before its task slot is destroyed. An
    // unknown outcome keeps its own error, because the task may have reached the disk; other save
    // errors are reported as TaskPersistenceFailed.
    abandonPreparedRun(run);
    destroyTaskSlot(runtime, task);
    rollbackCreatedWorkspace(wb, workspace.rowIndex);
    return refused(saved.error() == Error::TaskPersistenceOutcomeUnknown ? Error::TaskPersistenceOutcomeUnknown
                                                                         : Error::TaskPersistenceFailed);
  }
  // The saved row names the folder now: it stays whatever becomes of the Run.
  keepCreatedDirectory(wb.createdFolders[workspace.rowIndex]);

  auto started = startLeasedRun(runtime, run);
  if (started) {
    raiseWorkbenchRevision(wb);
    return ScheduledRunResult{taskId, 0, 0, 0};
  }
  // The result of this second save does not change the answer, which stays the error of the start.
  if (hasDurableWriteInFlight(wb) || wb.historyPersistDeferred != 0) {
    // Read before the save, so that the test below sees the health as it was and not as
    // persistWorkbench may leave it.
    const std::uint8_t health = wb.historyHealth;
    if (auto again = persistWorkbench(wb); !again) {
      const Error e = again.error();
      if (e != Error::TaskBusy && e != Error::TaskPersistenceFailed && e != Error::TaskPersistenceOutcomeUnknown &&
          e != Error::TaskPersistenceUnavailable && (health == 1 || health == 2)) {
        wb.historyHealth = 6;
        raiseWorkbenchRevision(wb);
      }
    }
  }
  raiseWorkbenchRevision(wb);
  return refused(errorNumber(started.error()), taskId);
}

LatestRunOutcome latestRunOutcome(const List<RunSlot>& runs) noexcept {
  const RunSlot* latest = nullptr;
  for (const RunSlot& r : runs)
    if (r.present != 0 && (latest == nullptr || r.id > latest->id)) latest = &r;
  // There is no falling back to an older Run: if the newest is unfinished, the outcome is all
  // zero. The completion fields are read only after both checks have passed.
  if (latest == nullptr || latest->worker.finished != 1) return {};
  if (waitOutCompletionLatch(*latest) != 2) return {};
  const RunSlot& run = *latest;
  LatestRunOutcome out;
  out.reportFlag = run.completionCompanion != 0 || run.diagnostic.size != 0 || run.diagnosticTruncated != 0 ||
                           run.diagnosticRedacted != 0
                       ? 1
                       : 0;
  out.sessionClass = run.completion.sessionClass;
  // A forced completion replaces state, outcome and cause only; the report flag and session class
  // above still come from the Run.
  if (run.forcedCompletion.present != 0) {
    out.terminalState = 8;
    const bool contract = run.forcedCompletion.value == 1;
    out.outcome = contract ? 5 : 4;
    out.cause = contract ? 18 : 4;
    out.causePresent = 1;
  } else {
    out.terminalState = run.completion.phase;
    out.outcome = run.completion.outcome;
    out.cause = run.completion.cause;
    out.causePresent = run.completion.causePresent;
  }
  out.present = 1;
  return out;
}

ScheduledRunState scheduledTaskRunState(const Workbench& wb, std::uint64_t taskId) noexcept {
  if (taskId == 0) return ScheduledRunState{1, {}, 0};
  for (const TaskSlot& t : wb.tasks) {
    if (t.present == 0 || t.id != taskId) continue;
    const LatestRunOutcome outcome = latestRunOutcome(t.runs);
    if (outcome.present == 0) return ScheduledRunState{0, {}, 0};
    // A forced completion reads as cause 18 or 4, so waitingPermission is 0 then, even if the
    // Run's own completion carried cause 7.
    return ScheduledRunState{2, outcome, outcome.causePresent != 0 && outcome.cause == 7 ? std::uint8_t{1} : std::uint8_t{0}};
  }
  return ScheduledRunState{1, {}, 0};
}

std::expected<RecoverArgument, Error> parseRecoverArguments(std::string_view request,
                                                            const StateAllocator& allocator) noexcept {
  try {
    if (request.size() > 4096) return std::unexpected(Error::InvalidBridgePayload);
    platform::json::Document doc;
    auto root = doc.parse(request);
    // Asked first, because the next check would report a parse that ran out of memory as a bad
    // payload.
    if (platform::json::ranOutOfMemory(root))
      return std::unexpected(Error::OutOfMemory);
    if (!root || !root->isObject() || root->size() != 1) return std::unexpected(Error::InvalidBridgePayload);
    const std::optional<platform::json::Node> value = root->find("expectedRevision");
    if (!value || !value->isString()) return std::unexpected(Error::InvalidBridgePayload);
    const std::string_view text = *value->asString();
    RecoverArgument out;
    out.allocator = &allocator;
    out.length = text.size();
    // An empty text still asks for one byte, so a null pointer means a refused allocation and
    // nothing else. The length stays 0, and freeRecoverArgument has to work out the same size of
    // 1.
    out.text = static_cast<char*>(allocator.allocate(text.empty() ? 1 : text.size(), 1));
    if (out.text == nullptr) return std::unexpected(Error::OutOfMemory);
    if (!text.empty()) std::memcpy(out.text, text.data(), text.size());
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void freeRecoverArgument(RecoverArgument& argument) noexcept {
  if (argument.text != nullptr && argument.allocator != nullptr)
    argument.allocator->free(argument.text, argument.length == 0 ? 1 : argument.length, 1);
  // Clearing the argument makes a second call on it harmless. A copy made earlier still points at
  // the freed block, so only one copy may be used for freeing.
  argument = RecoverArgument{};
}

}  // namespace app
