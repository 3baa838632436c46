// PluginArena: the storage that plugin identities and a resolved plugin set point into.
//
// Plugin records are views (ids, version texts, requirement lists); whatever outlives the text
// it came from is copied into an arena, and everything copied lives until the arena is
// destroyed, which frees it all at once. Copies never move: growing the arena leaves every view
// handed out before valid. The arena cannot be copied or moved, so owners hold it in place (or
// behind a pointer). Copies throw std::bad_alloc when memory runs out; the callers of this
// library turn that into OutOfMemory. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/plugins/plugin_version.h"

namespace engine::skills::plugins {

// A requirement on another plugin: its id and the lowest version that meets it.
struct PluginRequirement {
  std::string_view id{};
  PluginVersion minimum{};

  friend constexpr bool operator==(const PluginRequirement&, const PluginRequirement&) = default;
};

class PluginArena {
 public:
  PluginArena() = default;
  PluginArena(const PluginArena&) = delete;
  PluginArena& operator=(const PluginArena&) = delete;

  [[nodiscard]] std::string_view copyText(std::string_view text);
  // The version with its prerelease and build texts copied.
  [[nodiscard]] PluginVersion copyVersion(const PluginVersion& version);
  // The requirements with every text copied.
  [[nodiscard]] std::span<const PluginRequirement> copyRequirements(
      std::span<const PluginRequirement> requirements);
  // `count` value-initialised requirements for the caller to fill.
  [[nodiscard]] std::span<PluginRequirement> makeRequirements(std::size_t count);

 private:
  // A deque never moves its elements when it grows, so the texts (short ones live inside the
  // string object) and the lists stay where they are.
  std::deque<std::string> texts_;
  std::deque<std::vector<PluginRequirement>> requirementLists_;
};

}  // namespace engine::skills::plugins
