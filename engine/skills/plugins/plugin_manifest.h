// Plugin manifests: from a package root to a checked PluginIdentity.
//
// A package is a directory whose ".quarniks-plugin" subdirectory holds "plugin.json", one strict
// JSON object:
//
//   {"schema_version":"1","id":"acme.tools","version":"1.2.3","capabilities":["skill_bundle"],
//    "requires":[{"id":"acme.base","minimum_version":"1.0.0"}]}
//
// "schema_version" is a number or a string holding one, read as an unsigned 32-bit integer (an
// integral 1.0 or 1e0 counts as 1) and must be 1; "capabilities" holds 1 to 16 distinct names of
// the capability table below; "requires" (absent = none) holds at most 64 objects of exactly
// "id" and "minimum_version". Anything else (another member, a member twice, a wrong type, null,
// trailing bytes) is refused.
//
// The three steps, in the order the plugin set resolver runs them for one root; the first error
// is the result:
//   auto root = resolvePackageRoot(rootText);          // absolute, not a link
//   auto bytes = readPluginManifest(*root);            // no links, no growth, no swapped file
//   auto identity = parsePluginManifest(arena, *bytes, PluginForm::ContentPackage);
//
// Linux: the manifest directory is opened relative to the root with O_DIRECTORY|O_NOFOLLOW and
// the file relative to it with O_NOFOLLOW|O_NONBLOCK, so neither can be a symbolic link and a
// FIFO cannot block the open; the file is read only when fstat calls it regular. It must keep
// its device, inode and size from the first fstat to the second and still be what its name
// names afterwards (a file renamed over it in between is refused). Nothing here logs. Safe on
// any thread; the arena is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/skills/plugins/plugin_arena.h"
#include "engine/skills/plugins/plugin_version.h"
#include "engine/support/errors.h"

namespace engine::skills::plugins {

// Capability kinds; a plugin's capability set is a u16 with bit n for kind n, and the manifest
// names kind n by kPluginCapabilityNames[n].
enum class PluginCapability : std::uint8_t {
  HostTool = 0,
  SkillBundle = 1,
  AgentBundle = 2,
  Provider = 3,
  AdvisoryHook = 4,
  UiBackend = 5,
  OntologyEvidence = 6,
  EvalPack = 7,
  Service = 8,
  BuiltinToolBundle = 9,
  ProviderDialect = 10,
};

inline constexpr std::size_t kPluginCapabilityCount = 11;

inline constexpr std::string_view kPluginCapabilityNames[kPluginCapabilityCount] = {
    "host_tool",     "skill_bundle",      "agent_bundle", "provider",           "advisory_hook",
    "ui_backend",    "ontology_evidence", "eval_pack",    "service",            "builtin_tool_bundle",
    "provider_dialect",
};

[[nodiscard]] constexpr std::uint16_t capabilityBit(PluginCapability capability) noexcept {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(capability));
}

// How a plugin is offered. Not written in a manifest: a package takes the form of the list its
// root is handed in with.
enum class PluginForm : std::uint8_t {
  InProcess = 0,       // a descriptor in memory, with callbacks
  ContentPackage = 1,  // files only (skills, agents)
  ProcessPackage = 2,  // a program of its own
};

// The capabilities each form may declare.
inline constexpr std::uint16_t kInProcessCapabilities = 0x07FF;
inline constexpr std::uint16_t kContentPackageCapabilities =
    capabilityBit(PluginCapability::SkillBundle) | capabilityBit(PluginCapability::AgentBundle) |
    capabilityBit(PluginCapability::OntologyEvidence) | capabilityBit(PluginCapability::EvalPack);
inline constexpr std::uint16_t kProcessPackageCapabilities =
    capabilityBit(PluginCapability::HostTool) | capabilityBit(PluginCapability::Provider) |
    capabilityBit(PluginCapability::AdvisoryHook) | capabilityBit(PluginCapability::UiBackend) |
    capabilityBit(PluginCapability::OntologyEvidence) | capabilityBit(PluginCapability::EvalPack);

// Who a plugin is and what it declares. The texts are views: a parsed manifest's point into
// the arena it was parsed with, a descriptor's into its provider's data.
struct PluginIdentity {
  std::string_view id{};
  PluginVersion version{};
  std::span<const PluginRequirement> requirements{};
  std::uint16_t capabilities = 0;
  PluginForm form = PluginForm::InProcess;
};

inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::size_t kMaxManifestCapabilities = 16;
inline constexpr std::size_t kMaxManifestRequirements = 64;
// A root text this long or longer is refused.
inline constexpr std::size_t kMaxPackageRootBytes = 98302;

// The absolute form of a package root as the host wrote it. InvalidPackageRoot unless it begins
// with "/" (relative, drive-letter and backslash forms are refused), is shorter than 98,302 bytes
// and has a lexical absolute form (support's absolutePath: no NUL byte, valid UTF-8, at most
// 32,767 bytes); PackageRootSymlink when that absolute form names a symbolic link (so "link/"
// is refused like "link"). Links are not resolved, so roots compare as text. OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> resolvePackageRoot(std::string_view rootText);

struct ManifestReadOptions {
  // Called once, between the first fstat of the open manifest and the read, so tests can grow,
  // shrink or replace the file at the moment a racing writer would.
  void (*betweenStatusQueriesForTesting)(void* context) = nullptr;
  void* testingContext = nullptr;
};

// The bytes of "<root>/.quarniks-plugin/plugin.json". PackageManifestUntrusted when the
// directory or the file is a symbolic link, the status cannot be read, a read fails or ends
// early, the file grew, or its device, inode or size changed or its name now names another
// file; PackageManifestMissing when the directory or the file cannot be opened;
// NotRegularFile when the file is not regular (a FIFO, a folder); PackageManifestTooLarge when it
// holds 0 or more than 65,536 bytes;
// OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> readPluginManifest(std::string_view absoluteRoot,
                                                                   ManifestReadOptions options = {});

// The identity the manifest declares, offered in `form`, its texts copied into `arena`. Checks
// in this order, the first failing one deciding: size 1 to 65,536 bytes and the strict format
// (InvalidManifest; OutOfMemory when parsing runs out of memory); schema version 1
// (UnsupportedSchema); 1 to 16 capabilities and at most 64 requirements (InvalidManifest); the
// id and the version (InvalidManifest); each capability a known name (UnsupportedCapability)
// not seen before (InvalidManifest); each requirement's id and minimum version
// (InvalidManifest); validatePluginDescriptor (InvalidManifest). What was copied into the arena
// before a failure stays there.
[[nodiscard]] std::expected<PluginIdentity, Error> parsePluginManifest(PluginArena& arena,
                                                                       std::string_view bytes,
                                                                       PluginForm form);

// Whether an identity is consistent: at least one capability, every capability allowed in its
// form, and no requirement on the plugin itself or on an id required before.
[[nodiscard]] bool validatePluginDescriptor(const PluginIdentity& identity) noexcept;

}  // namespace engine::skills::plugins
