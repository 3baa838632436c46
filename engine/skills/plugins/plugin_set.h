// The plugin set of a Runtime: which plugins take part and what each contributes.
//
// resolvePluginSet turns one PluginSetRequest (in-process descriptors, the host's own tools,
// content and process package roots, the host's capabilities) into one ResolvedPluginSet:
// - candidates: the host's tools as the synthetic plugin "quarniks.host-compat" (1.0.0,
//   host_tool, layer 10), each descriptor, each package root with its manifest;
// - the effective plugins: one per id, the highest layer winning (two at the top layer are an
//   error), in id order, each within the host's capabilities;
// - dependencies: every requirement met by an effective plugin of a compatible version, no
//   cycles; the activation order puts every plugin after what it requires;
// - contributions, in id order: host tools and host stream tools (a plugin's under its
//   qualified name "<namespace>__<local>"), built-in tool names, advisory hooks, provider
//   dialects, and a content package's skill and agent sources; tool names are unique across
//   all lists;
// - activation: each in-process descriptor's callback, in activation order, may add effects
//   and services to the set's PluginServiceRegistry; a "service" plugin must add a service,
//   any other none.
// The first failure is the result; nothing of the set survives it, and effects already
// registered are undone (their destroy callbacks run, the last registered first). Nothing is
// logged.
//
// The set owns copies of everything it lists: views in it point into its arena and live as
// long as the set. It is read-only once returned and may then be read from any thread. One
// resolution runs on the calling thread; the request and its descriptors must not change
// during it, and the activation callbacks run on that thread.
//
//   PluginSetRequest request{.tag = 1, .descriptors = builtinPluginDescriptors(3),
//                            .hostCapabilities = kRuntimeHostCapabilities};
//   auto set = resolvePluginSet(request);
//   if (!set) return std::unexpected(set.error());
//   for (std::string_view name : (*set)->builtinToolNames) addBuiltinEntry(name);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/plugins/plugin_arena.h"
#include "engine/skills/plugins/plugin_manifest.h"
#include "engine/skills/plugins/plugin_version.h"
#include "engine/skills/plugins/tool_definition.h"
#include "engine/skills/skill_scan.h"
#include "engine/support/errors.h"

namespace engine::skills::plugins {

inline constexpr std::size_t kMaxPlugins = 128;
inline constexpr std::string_view kHostCompatPluginId = "quarniks.host-compat";
// What a Runtime's host supports: host_tool, advisory_hook, service, builtin_tool_bundle and
// provider_dialect (neither skill_bundle nor agent_bundle).
inline constexpr std::uint16_t kRuntimeHostCapabilities = 0x0711;
inline constexpr std::size_t kMaxProviderDialectNameBytes = 128;

// ---- The service registry ----

enum class PluginServiceRegistryState : std::uint8_t { Open = 0, Active = 1, TearingDown = 2, TornDown = 3 };

// An effect an activation put in place; its destroy callback undoes it when the set goes.
struct PluginEffectRecord {
  std::string first{};
  std::string second{};
  void* context = nullptr;
  void (*destroy)(void* context) = nullptr;
};

struct PluginServiceRecord {
  std::string ownerPluginId{};
  std::string first{};
  std::string second{};
};

// The effects and services activation callbacks register. Open while the set is resolved,
// active once it is returned, torn down with the set (or when the resolution fails).
struct PluginServiceRegistry {
  std::vector<PluginEffectRecord> effects;
  std::vector<PluginServiceRecord> services;
  PluginServiceRegistryState state = PluginServiceRegistryState::Open;

  PluginServiceRegistry() = default;
  PluginServiceRegistry(const PluginServiceRegistry&) = delete;
  PluginServiceRegistry& operator=(const PluginServiceRegistry&) = delete;
  ~PluginServiceRegistry();
};

// What an activation callback receives.
struct PluginActivation {
  PluginServiceRegistry* registry = nullptr;
  std::string_view pluginId{};
  std::span<const PluginRequirement> requirements{};
};

// Registers an effect: InactiveEffect unless the registry is open; InvalidEffect without a
// destroy callback; OutOfMemory.
[[nodiscard]] std::expected<void, Error> addPluginEffect(PluginServiceRegistry& registry, std::string_view first,
                                                         std::string_view second, void* context,
                                                         void (*destroy)(void* context));

// Registers a service owned by the activated plugin: InactiveEffect unless its registry is
// open; OutOfMemory.
[[nodiscard]] std::expected<void, Error> addPluginService(const PluginActivation& activation, std::string_view first,
                                                          std::string_view second);

// The services whose owner is `pluginId`.
[[nodiscard]] std::size_t countServicesOfPlugin(const PluginServiceRegistry& registry,
                                                std::string_view pluginId) noexcept;

// Tears the registry down: every effect's destroy callback with its context, the last
// registered first, then the records are dropped and the state is torn down. A call made while
// it tears down (from a destroy callback) returns at once, and a torn-down registry stays so.
// The registry's destructor does the same.
void destroyPluginServiceRegistry(PluginServiceRegistry& registry) noexcept;

// ---- The request ----

// A provider dialect a plugin declares. Only the name and the kind are read here; the rest is
// the dialect's user's business and is carried through unchanged.
struct ProviderDialectDeclaration {
  std::string_view name{};
  const void* details = nullptr;
  // Two bits; 3 is invalid.
  std::uint8_t kind = 0;
};

// A plugin's advisory hook, opaque here; the hook runner reads it.
struct AdvisoryHookRecord {
  const void* hooks = nullptr;
  void* context = nullptr;
};

// An error ends the resolution with that error.
using PluginActivationCallback = std::expected<void, Error> (*)(void* context, const PluginActivation& activation);

// A plugin compiled into the engine or supplied by the host; owned by its provider.
struct PluginDescriptor {
  PluginIdentity identity{};
  std::span<const ToolDefinition> hostTools{};        // under "host_tool"; named by local names
  std::span<const ToolDefinition> hostStreamTools{};  // under "host_tool" too
  std::span<const std::string_view> builtinToolNames{};  // under "builtin_tool_bundle"
  std::span<const ProviderDialectDeclaration> providerDialects{};  // under "provider_dialect"
  AdvisoryHookRecord advisoryHook{};  // under "advisory_hook"
  bool hasAdvisoryHook = false;
  void* activationContext = nullptr;  // "service" requires an activation
  PluginActivationCallback activate = nullptr;
  bool hasActivation = false;
  std::uint8_t layer = 0;
};

struct PackageRootEntry {
  // As the host wrote it; resolvePackageRoot makes it absolute.
  std::string_view rootPath{};
  std::uint8_t layer = 0;
};

struct PluginSetRequest {
  // Copied into the set unchanged.
  std::uint64_t tag = 0;
  std::span<const ToolDefinition> hostTools{};
  std::span<const ToolDefinition> hostStreamTools{};
  std::span<const PluginDescriptor> descriptors{};
  std::span<const PackageRootEntry> processPackageRoots{};
  std::span<const PackageRootEntry> contentPackageRoots{};
  // Bits as in PluginCapability.
  std::uint16_t hostCapabilities = 0;
};

// ---- The set ----

// One effective plugin.
struct PluginSummary {
  std::string_view id{};
  PluginVersion version{};
  std::span<const PluginRequirement> requirements{};
  std::uint16_t capabilities = 0;
  PluginForm form = PluginForm::InProcess;
  // The absolute package root; empty for the host plugin and descriptors.
  std::string_view rootPath{};
  // Tool definitions, built-in names, the hook, dialects, bundles, and services activation added.
  std::uint64_t contributionCount = 0;
  std::uint8_t layer = 0;
  bool present = true;
};

// An agent directory a content package contributes: its "agents" directory.
struct AgentSourceDescriptor {
  std::string_view directory{};
  std::string_view namespaceToken{};
  std::string_view pluginId{};
  std::uint32_t rank = 0;  // layer x 10
};

struct ProviderDialectRecord {
  // The declaration, its name copied into the set.
  ProviderDialectDeclaration declaration{};
  std::string_view ownerPluginId{};
  std::uint8_t kind = 0;
};

struct ResolvedPluginSet {
  PluginArena arena;
  PluginServiceRegistry registry;
  std::uint64_t tag = 0;
  std::vector<PluginSummary> plugins;  // in plugin id order
  std::vector<ToolDefinition> hostTools;
  std::vector<ToolDefinition> hostStreamTools;
  std::vector<std::string_view> builtinToolNames;
  // Filled by no step of the resolution; the registry counts it when it sizes itself.
  std::vector<ToolDefinition> furtherTools;
  std::vector<AdvisoryHookRecord> advisoryHooks;
  std::vector<ProviderDialectRecord> providerDialects;
  // Ordered as the content packages come in id order. A content package's "skills" directory,
  // read as a flat root: namespace escapePluginNamespace(id), provider the plugin id, instance
  // formatPluginInstanceId(id, version), rank layer x 10, scope plugin.
  std::vector<SkillSourceDescriptor> skillSources;
  std::vector<AgentSourceDescriptor> agentSources;
};

// Tears the service registry down, then frees the set and everything in it. Null is allowed.
void destroyResolvedPluginSet(ResolvedPluginSet* set) noexcept;

struct ResolvedPluginSetDeleter {
  void operator()(ResolvedPluginSet* set) const noexcept { destroyResolvedPluginSet(set); }
};
using ResolvedPluginSetPtr = std::unique_ptr<ResolvedPluginSet, ResolvedPluginSetDeleter>;

// The set of the request, or the first error: TooManyPlugins (more than 128 candidates, before
// any file is read), OutOfMemory, InvalidManifest, InvalidPluginForm, ReservedPluginId, the
// package root and manifest errors of plugin_manifest.h, DuplicatePluginAtLayer,
// UnsupportedHostCapability, MissingDependency, IncompatibleDependency, DependencyCycle,
// InvalidStaticTool, DuplicateToolName, InvalidBuiltinTool, InvalidProviderDialect,
// DuplicateProviderDialect, MissingContributionDirectory, ContributionDirectorySymlink,
// UnsupportedContribution, ProcessPluginsUnsupported, InactiveEffect, InvalidEffect, or an
// error an activation callback returned.
[[nodiscard]] std::expected<ResolvedPluginSetPtr, Error> resolvePluginSet(const PluginSetRequest& request);

// The steps of the resolution that stand alone.

// A name, an "object" schema, no engine-native required keys, the table-row flag clear; else
// InvalidStaticTool.
[[nodiscard]] std::expected<void, Error> validateToolDefinition(const ToolDefinition& definition) noexcept;

// <root>/<name> when it is a directory: ContributionDirectorySymlink for a symbolic link,
// MissingContributionDirectory when it cannot be listed; OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> findContributionDirectory(std::string_view root,
                                                                          std::string_view name);

}  // namespace engine::skills::plugins
