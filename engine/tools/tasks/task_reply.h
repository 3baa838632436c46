// What the five task tools share: graph mode and the claimant of a call, the in-session row
// form of the replies, the mirror rows of graph tasks, the closing replies (the still-in-progress
// block, the projection statistics) and the argument readers.
//
// Replies are compact JSON written by hand with a fixed member order; texts are escaped with
// the engine's JSON string rule.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {

inline constexpr std::string_view kKgRootFile = "kg_root";
inline constexpr std::string_view kSessionInboxTitle = "会话待办(ad-hoc todos)";

// The transport of the call when its store is ready; null otherwise.
[[nodiscard]] KgTransport* readyTransport(const ToolContext& context) noexcept;

// A ready transport and a task directory.
[[nodiscard]] bool inGraphMode(const ToolContext& context) noexcept;

// The claimant name, else the 24-character claim identity.
[[nodiscard]] std::string claimantOf(const ToolContext& context);

// Stores the text in the detail slot when the context has one.
void setTaskDetail(const ToolContext& context, std::string text);

// Calls the task-change notification when the context has one.
void notifyTaskChanged(const ToolContext& context);

// The node id of a "kg-" task id: the text after "kg-" read as a decimal number; none for
// another id or a text that does not read.
[[nodiscard]] bool isGraphTaskId(std::string_view id) noexcept;
[[nodiscard]] std::optional<std::uint64_t> graphNodeOf(std::string_view id) noexcept;

// "kg-" + the node id.
[[nodiscard]] std::string formatGraphTaskId(std::uint64_t node);

// The unescaped string member; a missing one fails with the error the key names (subject:
// MissingSubject, taskId: MissingTaskId, description: MissingDescription, status:
// MissingStatus, others: MissingField).
[[nodiscard]] std::expected<std::string, Error> readRequiredStringArg(std::string_view input,
                                                                      std::string_view key);

// One in-session row: {"id","subject","status"[,"owner"]} and "blockedBy" in listing form; with
// detail also "description", "activeForm" (when not empty), "blocks" and "blockedBy".
void writeSessionTaskJson(std::string& out, const SessionTask& row, bool detail);

// Appends ,"still_in_progress":{...} for the context's list, or nothing (no list, no loose
// rows, or no memory).
void appendStillInProgressBlock(const ToolContext& context, std::string& reply);

// The prefix, the block and "}".
[[nodiscard]] std::expected<std::string, Error> finishTaskReply(const ToolContext& context,
                                                                std::string_view prefix);

// The outcome of one closure projection, in reply order.
struct ClosureProjectionStats {
  std::uint64_t explicitCount = 0;
  std::uint64_t observed = 0;
  std::uint64_t projected = 0;
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t retained = 0;
};

// ,"knowledge_projection":{...,"partial":..,"retryable":..}
void appendProjectionStats(std::string& reply, const ClosureProjectionStats& stats);

// Adds the mirror row "kg-N" (pending, or in_progress with a claim) unless one exists; nothing
// is reported.
void mirrorGraphTask(SessionTaskList& list, std::string_view id, std::string_view subject,
                     std::string_view description, SessionTaskStatus status);

// Removes the mirror row of a closed graph task; every failure is ignored.
void dropGraphTaskMirror(SessionTaskList* list, std::uint64_t node);

}  // namespace engine::tools
