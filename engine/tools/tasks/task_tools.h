// The task tools TaskCreate, TaskList, TaskGet, TaskUpdate and TaskStop: the agent's own list
// (the run's in-session SessionTaskList, possibly mirrored in "tasks.json") and, in graph mode
// (a ready knowledge-graph transport and a task directory), persistent "kg-" tasks of the graph,
// created under the session inbox, claimed and released under a lease with their task packet,
// and closed with evidence and a projection of their concepts into tentative edges.
//
// Every graph fall-back of TaskCreate is silent towards the model (an in-session task is made;
// the transport's lastError says why). Graph failures of the other tools leave a text in the
// detail slot. Handlers run on the tool call's thread; the list is changed only under its locks.
//
//   installTaskToolHandlers();   // once, before the first run
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

[[nodiscard]] std::expected<std::string, Error> runTaskCreate(ToolContext& context,
                                                              std::string_view input);
[[nodiscard]] std::expected<std::string, Error> runTaskList(ToolContext& context,
                                                            std::string_view input);
[[nodiscard]] std::expected<std::string, Error> runTaskGet(ToolContext& context,
                                                           std::string_view input);
[[nodiscard]] std::expected<std::string, Error> runTaskUpdate(ToolContext& context,
                                                              std::string_view input);
[[nodiscard]] std::expected<std::string, Error> runTaskStop(ToolContext& context,
                                                            std::string_view input);

// The descriptions: the persistent text when the tool set's persistentTasks flag is set, else
// the in-session text.
[[nodiscard]] std::expected<std::string, Error> describeTaskCreateTool(const ToolSetOptions& options);
[[nodiscard]] std::expected<std::string, Error> describeTaskListTool(const ToolSetOptions& options);
[[nodiscard]] std::expected<std::string, Error> describeTaskGetTool(const ToolSetOptions& options);
[[nodiscard]] std::expected<std::string, Error> describeTaskUpdateTool(const ToolSetOptions& options);

// Installs the five handlers, FormalAuditTask's and the four description builders into the
// built-in table.
void installTaskToolHandlers() noexcept;

// The frontier part of TaskList and of a closing TaskUpdate: the graph task elements under
// "kg_task_anchor", else under "kg_root" and "kg_inbox", appended to `out` (a comma before each
// unless `first`, which the first element clears). Returns the ready count.
[[nodiscard]] std::expected<std::uint64_t, Error> listGraphTasks(const ToolContext& context,
                                                                 std::string& out, bool& first);

// Appends the parallel-hint element when the ready count is above 1.
void appendParallelHint(std::string& out, bool& first, std::uint64_t readyCount);

}  // namespace engine::tools
