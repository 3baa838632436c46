// The invariants of the task history: the history is never written, and never restored, while
// it breaks its own rules.
//
// validateTaskImage checks one task record with its runs, compacts, active operation and UI
// history; validateWorkbenchImage checks the whole image: every task first, then the header,
// the workspace records and the rules that tie tasks to workspaces, stopping at the first
// broken rule. Both are pure functions of the image and the limits; a malformed text (invalid
// UTF-8, a length past its limit) is a rejection like any other, never a crash.
//
// Texts "of a..b bytes" are valid UTF-8 of that length; words are compared by exact length and
// bytes. A workspace root is absolute when it begins with "/".
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/history_records.h"
#include "app/stores/workbench.h"

namespace app {

// The limits a history save or load checks: the Workbench's limits record, plus the workspace row
// count and the 256-byte model ids, which that record does not carry.
struct HistoryLimits : WorkbenchLimits {
  std::uint64_t workspaceRows = kWorkspaceRows;
  std::uint64_t modelIdBytes = 256;
};

// The limits of a Workbench: its limits record, its workspace row count, model ids of 256 bytes.
[[nodiscard]] HistoryLimits buildHistoryLimits(const Workbench& workbench) noexcept;

// Accepted: all zero. A task that validateTaskImage refuses: {task id, 1, 1, 1}; any other
// broken rule: {0, 0, 0, 1}.
struct InvariantResult {
  std::uint64_t entityId = 0;
  std::uint8_t scopeIsTask = 0;
  std::uint8_t codeIsTask = 0;
  std::uint8_t rejected = 0;
};

[[nodiscard]] InvariantResult validateWorkbenchImage(const WorkbenchImage& image, const HistoryLimits& limits) noexcept;
// The same, skipping validateTaskImage for each task i whose taskChecked[i] is not 0: a task
// whose record is, byte for byte, one already checked under the same limits (history_frames.h).
// The rules between tasks, workspaces and the header are checked for every task.
[[nodiscard]] InvariantResult validateWorkbenchImage(const WorkbenchImage& image, const HistoryLimits& limits,
                                                     const std::uint8_t* taskChecked) noexcept;
// Invalid for any broken rule of the task itself. The counts of its runs, compacts and UI
// history entries are rules of the task record that validateWorkbenchImage checks after the
// header and the workspaces (hasRecordCountsWithinLimits), and that the load applies beside this.
[[nodiscard]] std::expected<void, Error> validateTaskImage(const TaskImage& task, const HistoryLimits& limits) noexcept;

// The error-level line "Task history invariant rejected scope=<scope> entity_id=<id> code=<code>".
void logInvariantRejection(std::string_view scope, std::uint64_t entityId, std::string_view code) noexcept;
// The same for a result: scope "task" or "state", code "invalid_task_record" or
// "invalid_workbench_state".
void logInvariantRejection(const InvariantResult& result) noexcept;

// --- The predicates of the checks ---

// At most runs_per_task runs, compacts_per_task compacts and ui_history_per_task entries.
[[nodiscard]] bool hasRecordCountsWithinLimits(const TaskImage& task, const HistoryLimits& limits) noexcept;
// The rules of a task record's own fields: id, recent order, workspace id and epoch not 0; the
// workspace root, title, profile, interaction and binding (epoch and execution generation not 0,
// a protocol word, a model id) within their words and bounds; and the counts above. The load
// applies them beside validateTaskImage, so that no task it restores makes every later save fail.
[[nodiscard]] bool hasValidTaskRecordFields(const TaskImage& task, const HistoryLimits& limits) noexcept;
[[nodiscard]] bool isValidModelId(const ByteText& text, std::uint64_t maximum) noexcept;
// A terminal run's outcome agrees with its phase; a cause, when present, is a cause word.
[[nodiscard]] bool checkRunPhaseOutcome(const RunRecord& run) noexcept;
// The commentary ends tile the assistant text up to the output segment (or its end).
[[nodiscard]] bool checkCommentaryEnds(const RunRecord& run) noexcept;
// Who answered a UI-history entry agrees with its state, its run and its review reason.
[[nodiscard]] bool checkUiEntryAnswer(const UiHistoryRecord& entry, const RunRecord& run) noexcept;
// "change-<task>-<run generation>-<order>" into 69 bytes; answers the length.
std::size_t formatChangeId(char out[69], std::uint64_t taskId, std::uint64_t runGeneration,
                           std::uint64_t changeOrder) noexcept;
[[nodiscard]] bool matchesChangeId(const ByteText& id, std::uint64_t taskId, std::uint64_t runGeneration,
                                   std::uint64_t changeOrder) noexcept;

}  // namespace app
