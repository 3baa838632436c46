// The built-in tool bundles: in-process plugins (version 1.0.0, only "builtin_tool_bundle",
// layer 10, no activation) that name rows of the built-in tool table.
//
// - "quarniks.kernel.tool-result-artifact", for every Runtime: ReadArtifact;
// - "quarniks.core.minimal", tool profile 1: Read, Glob, Grep;
// - "quarniks.core.coding", tool profiles 2 and 3: Read, Write, Edit, Glob, Grep, Bash,
//   BashOutput, KillShell, WebSearch, WebFetch;
// - "quarniks.core.interaction", tool profile 3: AskUserQuestion; requires "quarniks.core.coding"
//   at least 1.0.0;
// - "quarniks.core.offline-coding", tool profile 4: the coding tools without WebSearch and
//   WebFetch.
//
// A host that names its built-in tools itself gets the kernel plugin only and adds the named
// tools through the registry. Constant data; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/skills/plugins/plugin_manifest.h"
#include "engine/skills/plugins/plugin_set.h"

namespace engine::skills::plugins {

inline constexpr std::string_view kToolResultArtifactPluginId = "quarniks.kernel.tool-result-artifact";
inline constexpr std::string_view kCoreMinimalPluginId = "quarniks.core.minimal";
inline constexpr std::string_view kCoreCodingPluginId = "quarniks.core.coding";
inline constexpr std::string_view kCoreInteractionPluginId = "quarniks.core.interaction";
inline constexpr std::string_view kCoreOfflineCodingPluginId = "quarniks.core.offline-coding";

namespace builtin_detail {

inline constexpr std::string_view kToolResultArtifactTools[] = {"ReadArtifact"};
inline constexpr std::string_view kCoreMinimalTools[] = {"Read", "Glob", "Grep"};
inline constexpr std::string_view kCoreCodingTools[] = {"Read", "Write",      "Edit",      "Glob",      "Grep",
                                                        "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch"};
inline constexpr std::string_view kCoreInteractionTools[] = {"AskUserQuestion"};
inline constexpr std::string_view kCoreOfflineCodingTools[] = {"Read", "Write",      "Edit",     "Glob",
                                                               "Grep", "Bash",       "BashOutput", "KillShell"};
inline constexpr PluginRequirement kCoreInteractionRequirements[] = {
    {.id = kCoreCodingPluginId, .minimum = {.major = 1, .minor = 0, .patch = 0}}};

constexpr PluginDescriptor bundle(std::string_view id, std::span<const std::string_view> tools,
                                  std::span<const PluginRequirement> requirements = {}) {
  return PluginDescriptor{
      .identity = {.id = id,
                   .version = {.major = 1, .minor = 0, .patch = 0},
                   .requirements = requirements,
                   .capabilities = capabilityBit(PluginCapability::BuiltinToolBundle),
                   .form = PluginForm::InProcess},
      .builtinToolNames = tools,
      .layer = 10,
  };
}

}  // namespace builtin_detail

inline constexpr PluginDescriptor kToolResultArtifactPlugin =
    builtin_detail::bundle(kToolResultArtifactPluginId, builtin_detail::kToolResultArtifactTools);
inline constexpr PluginDescriptor kCoreMinimalPlugin =
    builtin_detail::bundle(kCoreMinimalPluginId, builtin_detail::kCoreMinimalTools);
inline constexpr PluginDescriptor kCoreCodingPlugin =
    builtin_detail::bundle(kCoreCodingPluginId, builtin_detail::kCoreCodingTools);
inline constexpr PluginDescriptor kCoreInteractionPlugin = builtin_detail::bundle(
    kCoreInteractionPluginId, builtin_detail::kCoreInteractionTools, builtin_detail::kCoreInteractionRequirements);
inline constexpr PluginDescriptor kCoreOfflineCodingPlugin =
    builtin_detail::bundle(kCoreOfflineCodingPluginId, builtin_detail::kCoreOfflineCodingTools);

// The descriptors a Runtime of a tool profile is given when the host does not name its
// built-in tools: the kernel plugin, then the profile's bundles (none for profile 0 or a value
// without bundles).
[[nodiscard]] std::span<const PluginDescriptor> builtinPluginDescriptors(std::uint8_t toolProfile) noexcept;

}  // namespace engine::skills::plugins
