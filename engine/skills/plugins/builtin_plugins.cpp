/*
 * Maps a tool profile number to a constant array of plugin descriptors and returns a view of it,
 * which stays valid for the whole program.
 */
#include "engine/skills/plugins/builtin_plugins.h"

namespace engine::skills::plugins {
namespace {

constexpr PluginDescriptor kKernelOnly[] = {kToolResultArtifactPlugin};
constexpr PluginDescriptor kProfile1[] = {kToolResultArtifactPlugin, kCoreMinimalPlugin};
constexpr PluginDescriptor kProfile2[] = {kToolResultArtifactPlugin, kCoreCodingPlugin};
// The interaction bundle requires the coding bundle, so a profile that lists it must list coding
// too.
constexpr PluginDescriptor kProfile3[] = {kToolResultArtifactPlugin, kCoreCodingPlugin, kCoreInteractionPlugin};
constexpr PluginDescriptor kProfile4[] = {kToolResultArtifactPlugin, kCoreOfflineCodingPlugin};

}  // namespace

std::span<const PluginDescriptor> builtinPluginDescriptors(std::uint8_t toolProfile) noexcept {
  switch (toolProfile) {
    case 1: return kProfile1;
    case 2: return kProfile2;
    case 3: return kProfile3;
    case 4: return kProfile4;
    // Still one descriptor, so the result is never empty.
    default: return kKernelOnly;
  }
}

}  // namespace engine::skills::plugins
