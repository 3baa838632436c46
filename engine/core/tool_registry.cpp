/*
 * Builds the list of tools a runtime offers, writes their descriptions and governs the registry's
 * end. Building checks the requested built-in names, resolves the plugin set, then appends
 * built-in, plugin and host tools in a fixed order to one list in which a name may occur once. The
 * first error ends the build and drops the partial registry. A finished registry starts open, must
 * be closed once nothing holds it, and only then may be destroyed. Ordinary failures are returned
 * as errors; a broken lifetime rule ends the process.
 */
#include "engine/core/tool_registry.h"

#include <array>
#include <cstdlib>
#include <new>
#include <utility>

#include "engine/skills/plugins/builtin_plugins.h"
#include "engine/support/logger.h"
#include "engine/support/program_location.h"
#include "engine/tools/agents/tool_shaping.h"
#include "engine/tools/core/tool_effect.h"

namespace engine::core {
namespace {

namespace plugins = skills::plugins;

// The built-in names a host may request, compared exactly. A name also needs a row in the engine's
// tool table, which addBuiltin checks separately.
constexpr std::array<std::string_view, 12> kFacadeBuiltinNames = {
    "Read",      "Write",     "Edit",     "Glob",         "Grep",         "Bash",
    "BashOutput", "KillShell", "WebSearch", "WebFetch", "ReadArtifact", "AskUserQuestion"};

// Plain range checks, because the standard character functions depend on the locale and are
// undefined for negative char values.
constexpr bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("runtime", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

// Appends checked entries to a registry it only refers to, so the registry must outlive it. A
// refused tool adds no entry.
class RegistryBuilder {
 public:
  explicit RegistryBuilder(ToolRegistry& registry) : registry_(registry) {}

  std::expected<void, Error> addBuiltin(std::string_view name) {
    const tools::ToolRecord* row = tools::findBuiltinTool(name);
    if (row == nullptr) return std::unexpected(Error::UnknownBuiltinTool);
    // The list holds tools of every kind, so this catches a name requested twice as well as a
    // clash with a plugin's tool.
    if (contains(name)) return std::unexpected(Error::DuplicateToolName);
    // The search for ripgrep runs only when a tool needs it, and a success is remembered for the
    // rest of the build. A failure ends the build, so it needs no memory.
    if (row->flags.needsRipgrep && !ripgrepFound_) {
      if (!support::findRipgrep()) return std::unexpected(Error::ToolDependencyUnavailable);
      ripgrepFound_ = true;
    }
    // The entry copies the texts but keeps a pointer to the table row, which buildToolDescriptions
    // uses later. The masks limit effect and class to two bits, 0 to 3.
    ToolRegistryEntry entry{.name = std::string(row->name),
                            .description = std::string(row->shortDescription),
                            .row = row,
                            .kind = ToolEntryKind::Builtin,
                            .effect = static_cast<std::uint8_t>(
                                static_cast<std::uint8_t>(tools::classifyBuiltinToolEffect(name)) & 0x3),
                            .toolClass = static_cast<std::uint8_t>(static_cast<std::uint8_t>(row->flags.observation) & 0x3),
                            .tableRow = true};
    entry.required.assign(row->required.begin(), row->required.end());
    registry_.entries.push_back(std::move(entry));
    return {};
  }

  std::expected<void, Error> addDefinition(const plugins::ToolDefinition& def, ToolEntryKind kind) {
    // These conditions hold for plugin definitions as well as host tools, so a bad plugin
    // definition also reports InvalidHostTool.
    if (def.name.empty() || def.inputSchema.type != "object" || !def.nativeRequired.empty()) {
      return std::unexpected(Error::InvalidHostTool);
    }
    if (contains(def.name)) return std::unexpected(Error::DuplicateToolName);
    // The definition belongs to the plugin set and is const, so its texts are copied first and
    // then moved out of the copy. The checks come before it, so a refused definition costs no
    // copy.
    auto copy = plugins::copyToolDefinition(def);
    if (!copy) return std::unexpected(copy.error());
    registry_.entries.push_back({.name = std::move(copy->name),
                                 .description = std::move(copy->description),
                                 .inputSchema = std::move(copy->inputSchema),
                                 .binding = def.binding,
                                 .kind = kind,
                                 .effect = static_cast<std::uint8_t>(def.effect & 0x3),
                                 .toolClass = static_cast<std::uint8_t>(def.toolClass & 0x3),
                                 .tableRow = false});
    return {};
  }

 private:
  // At most 1,024 host names and a handful from plugins: a linear scan costs less than a set.
  [[nodiscard]] bool contains(std::string_view name) const noexcept {
    for (const ToolRegistryEntry& e : registry_.entries) {
      if (e.name == name) return true;
    }
    return false;
  }

  ToolRegistry& registry_;
  bool ripgrepFound_ = false;
};

std::expected<std::unique_ptr<ToolRegistry>, Error> build(const ToolRegistryRequest& request) {
  // Refuses unsupported names before the plugin set is resolved, so such a request ends without
  // that work.
  for (std::string_view name : request.builtinNames) {
    if (!isFacadeBuiltinToolName(name)) return std::unexpected(Error::UnsupportedBuiltinTool);
  }
  const plugins::PluginDescriptor descriptors[] = {plugins::kToolResultArtifactPlugin};
  const plugins::PluginSetRequest setRequest{.tag = 1,
                                             .hostTools = request.hostTools,
                                             .hostStreamTools = request.hostStreamTools,
                                             .descriptors = descriptors,
                                             .processPackageRoots = request.pluginRoots,
                                             .contentPackageRoots = {},
                                             .hostCapabilities = plugins::kRuntimeHostCapabilities};
  auto set = plugins::resolvePluginSet(setRequest);
  if (!set) return std::unexpected(set.error());

  auto registry = std::make_unique<ToolRegistry>();
  // Refers to the set itself, not to the pointer that owns it. The loops below read through it
  // before ownership passes to the registry.
  const plugins::ResolvedPluginSet& resolved = **set;
  // An upper bound, since "ReadArtifact" may be counted here and then skipped. It spares the
  // appends from moving entries; the surplus is offered back at the end.
  registry->entries.reserve(request.builtinNames.size() + resolved.builtinToolNames.size() +
                            resolved.furtherTools.size() + resolved.hostTools.size() +
                            resolved.hostStreamTools.size());
  RegistryBuilder builder(*registry);
  for (std::string_view name : request.builtinNames) {
    // Adding it here too would make the plugin's own addition fail with DuplicateToolName.
    if (name == "ReadArtifact") continue;  // the kernel plugin adds it
    if (auto r = builder.addBuiltin(name); !r) return std::unexpected(r.error());
  }
  for (std::string_view name : resolved.builtinToolNames) {
    if (auto r = builder.addBuiltin(name); !r) return std::unexpected(r.error());
  }
  for (const plugins::ToolDefinition& def : resolved.furtherTools) {
    if (auto r = builder.addDefinition(def, ToolEntryKind::EngineNative); !r) return std::unexpected(r.error());
  }
  for (const plugins::ToolDefinition& def : resolved.hostTools) {
    if (auto r = builder.addDefinition(def, ToolEntryKind::HostBuffered); !r) return std::unexpected(r.error());
  }
  for (const plugins::ToolDefinition& def : resolved.hostStreamTools) {
    if (auto r = builder.addDefinition(def, ToolEntryKind::HostStreamed); !r) return std::unexpected(r.error());
  }
  registry->entries.shrink_to_fit();
  registry->pluginSet = std::move(*set);
  return registry;
}

}  // namespace

bool isFacadeBuiltinToolName(std::string_view name) noexcept {
  for (std::string_view known : kFacadeBuiltinNames) {
    if (name == known) return true;
  }
  return false;
}

// Returns one description per tool, in the order given, so callers can pair the two by index. The
// pointers are dereferenced unchecked and must not be null.
std::expected<std::vector<std::string>, Error> buildToolDescriptions(
    std::span<const ToolRegistryEntry* const> tools) {
  try {
    // The Session's own list: no agent type, git guidance and the persistent task store. Only
    // built-in entries go through the shaping routine the Task tool uses for its children, so a
    // host tool that happens to share a table row's name keeps its own text.
    tools::ToolSetOptions options;
    options.includeGitSection = true;
    options.persistentTasks = true;
    options.offeredToolNames.reserve(tools.size());
    // Host and plugin names are listed too, so the shaping sees the whole offer although it
    // rewrites only built-in texts.
    for (const ToolRegistryEntry* entry : tools) options.offeredToolNames.push_back(entry->name);
    tools::RunToolList builtins;
    for (const ToolRegistryEntry* entry : tools) {
      if (entry->kind != ToolEntryKind::Builtin || entry->row == nullptr) continue;
      tools::RunToolEntry& shaped = builtins.emplace_back();
      shaped.name = entry->name;
      shaped.description = std::string(entry->row->shortDescription);
      shaped.builtinRow = entry->row;
    }
    if (auto r = tools::agents::refreshToolDescriptions(builtins, options); !r) return std::unexpected(r.error());
    std::vector<std::string> descriptions;
    descriptions.reserve(tools.size());
    // Walks the shaped built-ins in step with the full list. For Read, a host tool Lookup and
    // Write, the shaped list holds Read and Write: index 0 goes to Read, Lookup keeps its own
    // text, and index 1 goes to Write. The skip condition below must stay the same as in the loop
    // that filled the list, or descriptions land on the wrong tools.
    std::size_t next = 0;
    for (const ToolRegistryEntry* entry : tools) {
      if (entry->kind != ToolEntryKind::Builtin || entry->row == nullptr) {
        descriptions.push_back(entry->description);
        continue;
      }
      descriptions.push_back(std::move(builtins[next++].description));
    }
    return descriptions;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Accepts 1 to 64 bytes, starting with a letter or underscore: "_a-1" passes, "1a" and "-a" do
// not. The empty check has to come first because front() needs a character.
bool isValidToolName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  if (!isAsciiLetter(name.front()) && name.front() != '_') return false;
  for (char c : name.substr(1)) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Turns a failed allocation anywhere in the build into OutOfMemory; unwinding frees the partial
// registry and the plugin set.
std::expected<std::unique_ptr<ToolRegistry>, Error> buildRuntimeToolRegistry(const ToolRegistryRequest& request) {
  try {
    return build(request);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> closeToolRegistry(ToolRegistry& registry) noexcept {
  // State and holds are checked and the state changed under one lock, so no other user of that
  // lock can act in between.
  std::lock_guard lock(registry.lock);
  if (registry.state != ToolRegistryState::Open) return std::unexpected(Error::RuntimeUnavailable);
  // The registry stays open here, so the caller can try again after the holds are released.
  // Closing a second time gives RuntimeUnavailable instead.
  if (registry.holds != 0) return std::unexpected(Error::RuntimeBusy);
  // Every Session holds the registry, so no identity can be left once the holds are gone.
  if (!registry.identities.empty()) brokenInvariant("tool registry closed with Session identities left");
  registry.state = ToolRegistryState::Closed;
  return {};
}

// Takes ownership and accepts null as nothing to do. The registry must have been closed
// successfully before; otherwise the process ends rather than freeing something still in use.
void destroyToolRegistry(std::unique_ptr<ToolRegistry> registry) noexcept {
  if (!registry) return;
  {
    // The inner block releases the lock before the reset, because the mutex is part of the
    // registry and must not be destroyed while locked.
    std::lock_guard lock(registry->lock);
    if (registry->state != ToolRegistryState::Closed || registry->holds != 0 || !registry->identities.empty()) {
      brokenInvariant("tool registry destroyed while open or held");
    }
  }
  registry.reset();
}

}  // namespace engine::core
