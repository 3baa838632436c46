// The Runtime's tool registry: every tool a Session of the Runtime may offer, in a fixed order,
// built once by createRuntime and read-only afterwards.
//
// Order: the host's built-in names (without "ReadArtifact", which the kernel plugin supplies),
// then the built-in names the plugin set adds, each made from its row of the built-in table;
// then the set's static tools, its host tools and its host stream tools, each deep-copied. Names
// are unique across the whole list. The registry owns the resolved plugin set it was built from
// (the set also carries the plugins' provider dialects, which Sessions read).
//
// The plugin set is resolved with only the kernel descriptor
// "quarniks.kernel.tool-result-artifact" (the host names its built-in tools itself), the plugin
// roots as process package roots at their layer ranks, no content roots, and the Runtime's host
// capabilities (0x711).
//
// Sessions hold the registry while they live (holds, and their identities in the set), so it
// cannot be closed under them. The lock guards holds, identities and state; entries are
// immutable once built and are read without it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/skills/plugins/plugin_set.h"
#include "engine/skills/plugins/tool_definition.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::core {

inline constexpr std::size_t kMaxRegistryTools = 1024;

enum class ToolEntryKind : std::uint8_t { Builtin = 0, HostBuffered = 1, HostStreamed = 2, EngineNative = 3 };

struct ToolRegistryEntry {
  std::string name{};
  std::string description{};
  // Host and plugin tools: their parsed input schema. Built-in entries read theirs from `row`.
  skills::plugins::ToolInputSchema inputSchema{};
  // Built-in entries: the row's required names; empty for every other kind.
  std::vector<std::string> required{};
  // Built-in entries: the row of the built-in table, the entry's handler context.
  const tools::ToolRecord* row = nullptr;
  // Host entries: the binding record the handler is called with.
  const void* binding = nullptr;
  ToolEntryKind kind = ToolEntryKind::Builtin;
  std::uint8_t effect = 0;     // 2 bits: 0 read, 1 write, 2 execute
  std::uint8_t toolClass = 0;  // 2 bits
  bool tableRow = false;
};

enum class ToolRegistryState : std::uint8_t { Open = 0, Closed = 2 };

struct ToolRegistry {
  skills::plugins::ResolvedPluginSetPtr pluginSet;
  std::vector<ToolRegistryEntry> entries;
  std::mutex lock;
  std::uint64_t holds = 0;                      // guarded by lock
  std::unordered_set<std::string> identities;  // open Session identities; guarded by lock
  ToolRegistryState state = ToolRegistryState::Open;  // guarded by lock
};

struct ToolRegistryRequest {
  // The host's built-in tool names, as it listed them.
  std::span<const std::string_view> builtinNames{};
  std::span<const skills::plugins::ToolDefinition> hostTools{};
  std::span<const skills::plugins::ToolDefinition> hostStreamTools{};
  // Absolute roots with their layer ranks (10 to 50).
  std::span<const skills::plugins::PackageRootEntry> pluginRoots{};
};

// True exactly for "Read", "Write", "Edit", "Glob", "Grep", "Bash", "BashOutput", "KillShell",
// "WebSearch", "WebFetch", "ReadArtifact", "AskUserQuestion".
[[nodiscard]] bool isFacadeBuiltinToolName(std::string_view name) noexcept;

// 1 to 64 bytes: an ASCII letter or "_" first, then ASCII letters, digits, "_" or "-".
[[nodiscard]] bool isValidToolName(std::string_view name) noexcept;

// The model-facing descriptions of a Session's tools, in their order: a built-in entry's text is
// its row's (ToolRecord::description) with every listed name as the offered tools, so that Grep
// and Glob point at the Agent tool only when one is offered; every other entry keeps its own
// description. A description builder's error (OutOfMemory) is returned.
[[nodiscard]] std::expected<std::vector<std::string>, Error> buildToolDescriptions(
    std::span<const ToolRegistryEntry* const> tools);

// Builds the registry. UnsupportedBuiltinTool (a host name that is not one of the twelve),
// the plugin set's errors as they are, UnknownBuiltinTool, DuplicateToolName,
// ToolDependencyUnavailable (Glob or Grep without a ripgrep executable), InvalidHostTool,
// OutOfMemory. Nothing of a failed build survives.
[[nodiscard]] std::expected<std::unique_ptr<ToolRegistry>, Error> buildRuntimeToolRegistry(
    const ToolRegistryRequest& request);

// Under the lock: RuntimeUnavailable when it is closed already, RuntimeBusy while a Session holds
// it; otherwise it is closed and may be destroyed.
[[nodiscard]] std::expected<void, Error> closeToolRegistry(ToolRegistry& registry) noexcept;

// Frees a closed registry with its entries and plugin set. An open one, one with holds or with
// Session identities left is a broken invariant and ends the process. Null is allowed.
void destroyToolRegistry(std::unique_ptr<ToolRegistry> registry) noexcept;

}  // namespace engine::core
