// The Task tool and its alias Agent: one handler for both rows. A call prepares a child agent
// (definition, tools, permission mode, turn limit, model and effort, memory directory, optional
// worktree, system prompt) and then runs it in the foreground on the calling thread, hands it
// to the Session's job registry as a background job, or, with a `name`, spawns a teammate into
// the caller's team through ToolContext::teamServices (SwarmUnavailable without a team context,
// NotTeamLead, NoActiveTeam; a team whose teammates run as processes refuses with Unsupported
// after its checks).
//
// Checks, in order: the run's depth (AgentDepthExceeded above 2, before the input is read); the
// project rules that require synchronous agents (run_in_background true or a name); a provider,
// a parent tool list and child-run settings (AgentUnavailable); the prompt (MissingPrompt); the
// definition (its own background flag checked against the project rules again).
//
// Answers, compact JSON in a fixed key order:
//   foreground {"subagent_type","final_text","stop_reason","turns","tool_calls","tokens",
//               "elapsed_ms"[,"permission_mode_notice"][,"worktree_path","worktree_kept",
//               "worktree_cleanup_complete"]}
//   background {"agent_job_id","status":"running","subagent_type"[,"permission_mode_notice"]
//               [,"worktree_path"]}
//   teammate   {"teammate","agent_id","status":"spawned"[,"permission_mode_notice"]}
// A child run that returns normally is a success whatever its stop reason; only an error of
// the run fails the call. The host's subagent-event callback sees one started and one ended
// event per foreground call and one started event per background launch.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools::agents {

// The fixed system prompt of a child without a definition (68 bytes).
inline constexpr std::string_view kPlainSubagentPrompt =
    "You are a subagent. Complete the task and return a concise summary.\n";

[[nodiscard]] std::expected<std::string, Error> taskToolHandler(ToolContext& context,
                                                                std::string_view input);

// The built-in agent types: "general-purpose", "Explore" and "Plan", each with 20 turns and
// every other field empty.
[[nodiscard]] std::vector<AgentDefinition> builtinAgentDefinitions();

// Installs the handlers of Task, Agent, TaskOutput and TaskBatch (and the Task row's
// description builder). Installing again changes nothing.
void installAgentToolHandlers() noexcept;

}  // namespace engine::tools::agents
