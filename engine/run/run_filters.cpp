/*
 * Makes and releases tool definition lists, matches tool rules against names, and passes Stop
 * events and job counts through the host interfaces. The rule tests read views owned by the caller
 * and keep nothing between calls.
 */
#include "engine/run/run_filters.h"

#include <cassert>
#include <limits>
#include <new>
#include <stdexcept>

namespace engine::run {
namespace {

constexpr std::uint8_t kKindAll = 0;
constexpr std::uint8_t kKindMcpMatch = 7;

}  // namespace

std::expected<ToolDefinitionList, Error> allocToolDefinitions(std::size_t count) {
  if (count == 0) return ToolDefinitionList{};
  // Divides instead of multiplying, so the test itself cannot wrap.
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(providers::ToolDefinition)) {
    return std::unexpected(Error::OutOfMemory);
  }
  try {
    ToolDefinitionList list(count);
    return list;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    // A count can pass the division above and still exceed the vector's own limit, which is
    // reported here.
    return std::unexpected(Error::OutOfMemory);
  }
}

void freeToolDefinitionLists(ToolDefinitionLists& lists) noexcept {
  for (ToolDefinitionList& list : lists.lists) {
    // Swapping with a temporary gives the storage back; clear would keep the capacity.
    if (!list.empty()) ToolDefinitionList().swap(list);
  }
}

bool toolRuleNameMatches(const ToolRuleView& rule, std::string_view toolName,
                         McpPatternTest mcp) noexcept {
  // Returns here even without a pattern test, so "mcp" is never compared as a plain tool name.
  if (rule.tool == "mcp") return mcp != nullptr && mcp(rule.specifier, toolName);
  if (rule.tool == "Agent") return toolName == "Task" || toolName == "Agent";
  return rule.tool == toolName;
}

bool isToolNameListed(std::span<const std::string> names, std::string_view name) noexcept {
  for (const std::string& listed : names) {
    if (listed == name) return true;
  }
  return false;
}

bool isSkillToolOffered(const ToolRuleLayer& innermost) noexcept {
  for (const ToolRuleLayer* layer = &innermost; layer != nullptr; layer = layer->parent) {
    for (const ToolRuleView& rule : layer->rules) {
      if (rule.tool == "Agent") continue;
      const bool counts = rule.tool == "mcp"
                              ? layer->mcpPatternTest != nullptr &&
                                    layer->mcpPatternTest(rule.specifier, "Skill")
                              : rule.tool == "Skill";
      // A Skill rule of kind 5 matches by name but leaves the tool offered; the search then goes
      // on to the remaining rules and outer layers.
      if (counts && (rule.kind == kKindAll || rule.kind == kKindMcpMatch)) return false;
    }
  }
  return true;
}

void runAdvisoryStopHooks(StopHookHost* host,
                          std::span<const providers::TranscriptMessage> messages,
                          std::string_view stopReason, bool switchedOff) {
  if (switchedOff || host == nullptr || !host->hasHooks()) return;
  std::expected<std::string, Error> payload = host->stopHookPayload(messages, stopReason);
  if (!payload) return;
  (void)host->runLifecycleHooks("Stop", *payload);
}

AgentJobCounts countAgentJobs(AgentJobSource& source) { return source.agentJobCounts(); }

}  // namespace engine::run
