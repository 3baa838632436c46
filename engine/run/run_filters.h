// Small operations around a run's tool list and the end of a turn: the run's lists of tool
// definitions, the two tests of a run's tool filter (rule to name, name in a list), whether the
// Skill tool stays offered under the active tool-rule layers, the advisory Stop hooks, and the
// count of a session's background agent jobs.
//
// The permission rules, the hook runner and the agent job registry live above this library
// (or are not built yet); they are reached through the views and interfaces declared here:
// ToolRuleView (a permission rule's tool, specifier and kind, with the permission library's MCP
// pattern test passed in), StopHookHost (the run's Stop hooks and the Stop payload) and
// AgentJobSource (the counts of the agent job registry).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"

namespace engine::run {

// ---- Tool definition lists ----

using ToolDefinitionList = std::vector<providers::ToolDefinition>;

// The five definition lists the loop keeps per run and releases together.
struct ToolDefinitionLists {
  std::array<ToolDefinitionList, 5> lists{};
};

// A list of `count` default definitions; count 0 allocates nothing. OutOfMemory when the byte
// size overflows or the allocation fails.
[[nodiscard]] std::expected<ToolDefinitionList, Error> allocToolDefinitions(std::size_t count);

// Releases every list and leaves all five empty.
void freeToolDefinitionLists(ToolDefinitionLists& lists) noexcept;

// ---- Tool filter tests ----

// The MCP pattern test of the permission rules (pattern, tool name).
using McpPatternTest = bool (*)(std::string_view pattern, std::string_view toolName) noexcept;

// A permission rule as the tool filter reads it.
struct ToolRuleView {
  // The rule's tool: a name, "Agent" (covers Task and Agent) or "mcp" (specifier is an MCP pattern).
  std::string_view tool;
  std::string_view specifier;
  // The rule kind, three bits: 0 all, ..., 7 mcp_match.
  std::uint8_t kind = 0;
};

// An "mcp" rule matches through `mcp` (none: it matches nothing); an "Agent" rule matches
// "Task" and "Agent"; any other rule matches its own name exactly.
[[nodiscard]] bool toolRuleNameMatches(const ToolRuleView& rule, std::string_view toolName,
                                       McpPatternTest mcp) noexcept;

// True when the name equals one of the list's names byte for byte; an empty list answers false.
[[nodiscard]] bool isToolNameListed(std::span<const std::string> names,
                                    std::string_view name) noexcept;

// One layer of tool rules, innermost first through `parent`.
struct ToolRuleLayer {
  std::span<const std::string> allowedToolNames{};
  std::span<const ToolRuleView> rules;
  McpPatternTest mcpPatternTest = nullptr;
  const ToolRuleLayer* parent = nullptr;
};

// False when some layer holds a rule that names the Skill tool (an "Agent" rule never does; an
// "mcp" rule when its pattern covers "Skill") with kind 0 or 7.
[[nodiscard]] bool isSkillToolOffered(const ToolRuleLayer& innermost) noexcept;

// ---- Advisory Stop hooks ----

// The run's Stop hooks as the end of a run reaches them.
class StopHookHost {
 public:
  virtual ~StopHookHost() = default;
  [[nodiscard]] virtual bool hasHooks() const = 0;
  // The Stop event's JSON for this transcript and stop reason word.
  [[nodiscard]] virtual std::expected<std::string, Error> stopHookPayload(
      std::span<const providers::TranscriptMessage> messages, std::string_view stopReason) = 0;
  // Runs the lifecycle hooks of `event`; returns their additional context, if any.
  virtual std::optional<std::string> runLifecycleHooks(std::string_view event,
                                                       std::string_view payload) = 0;
};

// Runs the "Stop" lifecycle hooks for a run that ends as "tool_loop" or "stalled". Their
// answer is discarded: an advisory Stop hook cannot change how the run ends. Does nothing when
// switched off, without a host or hooks, or when the payload cannot be built.
void runAdvisoryStopHooks(StopHookHost* host,
                          std::span<const providers::TranscriptMessage> messages,
                          std::string_view stopReason, bool switchedOff);

// ---- Agent jobs ----

struct AgentJobCounts {
  std::uint64_t unfinished = 0;
  std::uint64_t total = 0;
};

// The session's background agent jobs as the run reads them; the job registry of the agent
// tools implements it.
class AgentJobSource {
 public:
  virtual ~AgentJobSource() = default;
  // Background jobs registered (finished ones included) and those still running.
  [[nodiscard]] virtual AgentJobCounts agentJobCounts() = 0;
};

[[nodiscard]] AgentJobCounts countAgentJobs(AgentJobSource& source);

}  // namespace engine::run
