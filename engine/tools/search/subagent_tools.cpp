/*
 * Derives a child run's tool list by filtering its parent's, so a child never gains a tool the
 * parent lacks. Both builders pass a predicate to copyWhere, which copies the accepted entries;
 * takesTool is the predicate for subagents. The parent list and the definition are only read.
 */
#include "engine/tools/search/subagent_tools.h"

#include <algorithm>
#include <array>
#include <new>

namespace engine::tools {
namespace {

// Tools only the main agent may call: they talk to the user, schedule the session, start
// further subagents or write the shared memory.
constexpr std::array<std::string_view, 6> kNeverInherited = {
    "WaitForMcpServers", "AskUserQuestion", "ScheduleWakeup", "Task", "Agent", "KgRemember"};

constexpr std::string_view kMcpPrefix = "mcp__";

std::string_view listName(std::string_view entry) noexcept {
  // Without a "(" find gives npos, and substr then keeps the whole entry.
  return entry.substr(0, entry.find('('));
}

bool listHolds(const std::vector<std::string>& list, std::string_view name) noexcept {
  return std::any_of(list.begin(), list.end(),
                     [name](const std::string& e) { return listName(e) == name; });
}

// A tools-list entry "server__tool" admits the MCP tool "mcp__server__tool".
bool listAdmitsMcpTool(const std::vector<std::string>& list, std::string_view toolName) noexcept {
  // The caller must have checked the "mcp__" prefix: substr throws on a shorter name, which would
  // end the program in this noexcept function. For "mcp__gh__pulls" the suffix is "gh__pulls".
  const std::string_view suffix = toolName.substr(kMcpPrefix.size());
  return std::any_of(list.begin(), list.end(), [suffix](const std::string& e) {
    const std::string_view name = listName(e);
    return name.find("__") != std::string_view::npos && !name.starts_with(kMcpPrefix) &&
           name == suffix;
  });
}

bool takesTool(const RunToolEntry& entry, const AgentDefinition& def) noexcept {
  const std::string_view name = entry.name;
  if (std::find(kNeverInherited.begin(), kNeverInherited.end(), name) != kNeverInherited.end()) {
    return false;
  }
  // Refusals come before grants, so neither the tools list nor a memory scope can bring back a
  // disallowed tool.
  if (listHolds(def.disallowedTools, name)) return false;
  const bool fromMcp = !entry.mcpServer.empty();
  // An empty server list sets no limit, and tools that do not come from MCP pass whatever it
  // holds.
  if (!def.mcpServers.empty() && fromMcp && !listHolds(def.mcpServers, entry.mcpServer)) return false;
  if (def.tools.empty()) return true;
  if (listHolds(def.tools, name)) return true;
  if (fromMcp && name.starts_with(kMcpPrefix) && listAdmitsMcpTool(def.tools, name)) return true;
  if (def.memoryScope != MemoryScope::None &&
      (name == "Read" || name == "Write" || name == "Edit")) {
    return true;
  }
  return false;
}

template <typename Keep>
std::expected<RunToolList, Error> copyWhere(std::span<const RunToolEntry> parent, Keep keep) {
  try {
    RunToolList out;
    for (const RunToolEntry& entry : parent) {
      if (keep(entry)) out.push_back(entry);
    }
    out.shrink_to_fit();
    return out;
  } catch (const std::bad_alloc&) {
    // The partial list is freed as the stack unwinds, so the caller gets either a complete list or
    // the error.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

std::expected<RunToolList, Error> buildSubagentToolSet(std::span<const RunToolEntry> parent,
                                                       const AgentDefinition& definition) {
  return copyWhere(parent, [&](const RunToolEntry& e) { return takesTool(e, definition); });
}

std::expected<RunToolList, Error> buildTaskBatchItemToolSet(std::span<const RunToolEntry> parent) {
  // Only TaskBatch is dropped; the main-agent tools that takesTool refuses stay if the parent has
  // them.
  return copyWhere(parent, [](const RunToolEntry& e) { return e.name != "TaskBatch"; });
}

}  // namespace engine::tools
