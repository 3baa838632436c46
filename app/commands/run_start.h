// The start of a Run from a task command or from the task's queue: startQueuedRun admits the
// task, reserves the workspace order, prepares the RunRequest, persists and hands it to the
// Executor; runErrorReason names a failed start as a QueuedInputReason, the word the snapshot
// shows on a held queued input. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/commands/compact_availability.h"
#include "app/commands/run_attachment_source.h"
#include "app/stores/workbench.h"
#include "app/tasks/json/queued_input_json.h"
#include "app/models/models_document.h"
#include "app/tasks/runtime/run_input.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::commands {

// The reason words of queued input, by their 5-bit code.
enum QueuedInputReason : std::uint8_t {
  kReasonStoppedByUser = 0,
  kReasonApprovalModeChanged = 1,
  kReasonRunNotCompleted = 2,
  kReasonScheduleCompletionUnconfirmed = 3,
  kReasonTaskIdle = 4,
  kReasonRunChanged = 5,
  kReasonRunStopping = 6,
  kReasonQueueOccupied = 7,
  kReasonQueuedInputChanged = 8,
  kReasonUnsupportedInput = 9,
  kReasonBindingChanged = 10,
  kReasonBindingUnavailable = 11,
  kReasonTaskUnavailable = 12,
  kReasonTaskBusy = 13,
  kReasonShuttingDown = 14,
  kReasonWorkspaceUnavailable = 15,
  kReasonWorkspaceChanged = 16,
  kReasonWorkspaceRemoving = 17,
  kReasonCatalogLoading = 18,
  kReasonCatalogUnavailable = 19,
  kReasonStaleCatalog = 20,
  kReasonSkillNotFound = 21,
  kReasonSkillUnavailable = 22,
  kReasonInvalidSkillArguments = 23,
  kReasonMissingInstruction = 24,
  kReasonCapacityReached = 25,
  kReasonAdmissionFailed = 26,
};
// The reason of a failed start: a total function of the error value.
[[nodiscard]] std::uint8_t runErrorReason(std::uint16_t error) noexcept;

// The input of a Run as a command read it; texts point into the request (not owned).
struct RequestedRunInput {
  std::uint8_t kind = 0;  // 0 text, 1 skill, 2 multimodal
  std::string_view text;  // the prompt, the skill id, or the multimodal text
  std::string_view catalogRevision;
  std::uint64_t selectionRevision = 0;
  std::vector<std::string_view> argumentValues;
  std::vector<std::string_view> attachmentTokens;
  // Where the tokens' attachments are claimed (null: none can be), for the request's connection.
  const RunAttachmentSource* attachments = nullptr;
  std::uint64_t connectionId = 0;
  std::uint64_t windowId = 0;
};

struct RunStart {
  std::uint64_t runId = 0;
  std::uint16_t error = 0;
};

// The application's per-Run attachment limit.
inline constexpr std::uint64_t kRunAttachmentLimit = 8;

// Whether the task's model (its pending model, else its model) takes images, as the model
// settings record it: yes when any model of that id says so, no when one says it takes none and
// none says it does, unknown otherwise (the engine then decides by the model id).
[[nodiscard]] models::TriState taskModelTakesImages(const TaskRuntime& runtime, const TaskSlot& task) noexcept;

// The claimed attachments as the Run's loaded items. An image carries its note beside it. A
// file whose text may go inline goes with its content and its note beside it while the run
// input's text (the instruction, every note and the inline files before it) stays within
// textCeiling; any other file goes as its note alone. OutOfMemory when the list cannot be made.
[[nodiscard]] std::expected<std::vector<LoadedRunItem>, Error> loadRunItems(
    std::span<const RunAttachmentItem> claimed, std::string_view instruction, std::uint64_t textCeiling) noexcept;

// The task's workspace as a Run needs it: 0, WorkspaceUnavailable (no such row, not usable, or
// removed), WorkspaceRemovalInProgress, WorkspaceEpochMismatch.
[[nodiscard]] std::uint16_t checkRunWorkspace(const Workbench& workbench, const TaskSlot& task) noexcept;

// The task's MCP authority is still loading (CatalogLoading): a task whose active binding recorded
// its MCP selection is ready; any other follows the application's authority, loading while it
// holds no selection and its refresh runs.
[[nodiscard]] bool taskMcpAuthorityLoading(const TaskSlot& task, const mcp::McpManagementState* mcp) noexcept;

// From a command (fromQueue false, no queued revision), or from the queue with the binding epoch
// captured at queueing and the queued input's revision.
[[nodiscard]] RunStart startQueuedRun(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t expectedBindingEpoch,
                                      const RequestedRunInput& input, std::uint64_t queuedRevision, bool fromQueue,
                                      const TaskServices& services) noexcept;

// The save before a Run is handed over, when the Workbench has something to save, on disk
// when it returns (with the history's writer thread it waits for the write): 0, or the save's
// error other than TaskBusy and the persistence failures (which count as success).
[[nodiscard]] std::uint16_t persistBeforeRunStart(Workbench& workbench) noexcept;

}  // namespace app::commands
