/*
 * Copies borrowed texts and requirement lists into the arena's deques and hands back views of the
 * copies.
 */
#include "engine/skills/plugins/plugin_arena.h"

namespace engine::skills::plugins {

std::string_view PluginArena::copyText(std::string_view text) {
  if (text.empty()) return {};
  return texts_.emplace_back(text);
}

PluginVersion PluginArena::copyVersion(const PluginVersion& version) {
  // Copies the numbers along with the source's views; both views must then be replaced, or they
  // would still point at the caller's text.
  PluginVersion copy = version;
  copy.prerelease = copyText(version.prerelease);
  copy.build = copyText(version.build);
  return copy;
}

std::span<const PluginRequirement> PluginArena::copyRequirements(
    std::span<const PluginRequirement> requirements) {
  std::span<PluginRequirement> copy = makeRequirements(requirements.size());
  for (std::size_t i = 0; i < requirements.size(); ++i) {
    copy[i].id = copyText(requirements[i].id);
    copy[i].minimum = copyVersion(requirements[i].minimum);
  }
  return copy;
}

std::span<PluginRequirement> PluginArena::makeRequirements(std::size_t count) {
  if (count == 0) return {};
  // The list is created at full size and not resized later, so the span keeps pointing at its
  // elements.
  return requirementLists_.emplace_back(count);
}

}  // namespace engine::skills::plugins
