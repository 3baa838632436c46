// The tool lists of child runs: a run's tool entries, a subagent type's definition as far as
// tools go, and the two builders that derive a child's list from its parent's.
//
// - buildSubagentToolSet (Task and Agent children): never the tools that only the main agent
//   may call (WaitForMcpServers, AskUserQuestion, ScheduleWakeup, Task, Agent, KgRemember), never
//   a disallowed one, MCP tools only of the listed servers; then the type's tools list (all
//   tools when it is empty, "server__tool" entries admitting "mcp__server__tool"), and Read,
//   Write and Edit whenever the type keeps a memory.
// - buildTaskBatchItemToolSet: every parent tool but TaskBatch, so items never fan out again.
//
// Entries are copied by value in parent order; the lists own everything they hold except the
// handler data, which points at the built-in table or the run's registered tools.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

// One tool of a run's tool list.
struct RunToolEntry {
  std::string name;
  std::string description;
  // The input schema: its properties and required names.
  providers::SchemaObject properties;
  std::vector<std::string> required;
  // Handler data: the built-in row, or a registered tool's handler with its context.
  const ToolRecord* builtinRow = nullptr;
  DynamicTextHandler text = nullptr;
  DynamicOutcomeHandler outcome = nullptr;
  CallingForm form = CallingForm::Text;
  void* handlerContext = nullptr;
  // The MCP server the tool comes from; empty for every other tool.
  std::string mcpServer;
  // The argument the tool's required-first activation must carry (either may be empty).
  std::string requiredFirstKey;
  std::string requiredFirstValue;
  // The required-first activation already succeeded in this conversation.
  bool activationSatisfied = false;
  // The tool is the run's required-first activation.
  bool requiredFirst = false;
  // The tool's input schema is not loaded: the model learns of it from the prompt's deferred
  // tools list and fetches the schema with ToolSearch.
  bool deferred = false;
};

using RunToolList = std::vector<RunToolEntry>;

enum class MemoryScope : std::uint8_t { None = 0, User = 1, Project = 2, Local = 3 };

// What a subagent type says about its tools. List entries may carry an argument part in
// parentheses ("Read(src/**)"); everything from the first "(" on is ignored.
struct AgentDefinition {
  std::vector<std::string> tools{};
  std::vector<std::string> disallowedTools{};
  std::vector<std::string> mcpServers{};
  MemoryScope memoryScope = MemoryScope::None;
  // The agent type ("general-purpose", "Explore", "Plan" or a custom one), matched exactly.
  std::string name{};
  // The definition's own system prompt text.
  std::string prompt{};
  // A model name, an alias ("haiku", "sonnet", "opus", "low", "mid", "high"), "inherit" or empty.
  std::string model{};
  // Skills to preload into the child's prompt.
  std::vector<std::string> skills{};
  // Names of the tool sources the child may keep; empty keeps all.
  std::vector<std::string> allowedSources{};
  // Further settings, handed on unchanged into the child's run request.
  std::string settings{};
  std::uint32_t maxTurns = 0;
  // Subagent permission-mode code 0-4 ("default", "acceptEdits", "auto", "dontAsk",
  // "bypassPermissions"); none: the child takes its parent's mode.
  std::optional<std::uint8_t> permissionMode{};
  // The agent runs as a background job unless the call names a teammate.
  bool background = false;
  // Reasoning effort for the child (a 3-bit value).
  std::optional<std::uint8_t> effort{};
  // The child gets a git worktree of its own.
  bool isolation = false;
};

// Fails only with OutOfMemory.
[[nodiscard]] std::expected<RunToolList, Error> buildSubagentToolSet(
    std::span<const RunToolEntry> parent, const AgentDefinition& definition);

// Fails only with OutOfMemory.
[[nodiscard]] std::expected<RunToolList, Error> buildTaskBatchItemToolSet(
    std::span<const RunToolEntry> parent);

}  // namespace engine::tools
