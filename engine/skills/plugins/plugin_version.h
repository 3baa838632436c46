// Plugin versions: the version grammar (Semantic Versioning 2.0.0 with size limits), version
// precedence, and the compatibility rule a dependency's minimum version is checked with.
//
// A PluginVersion keeps its prerelease and build texts as views into the text it was parsed
// from (or into constant data); whoever keeps a version beyond that text copies both views.
// Everything here is pure, keeps no state and allocates nothing. Safe on any thread.
//
//   auto v = parsePluginVersion("1.4.0");            // {1, 4, 0}
//   auto min = parsePluginVersion("1.2.3");
//   versionSatisfies(*v, *min);                       // true: same major, not lower
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::skills::plugins {

inline constexpr std::size_t kMaxPluginVersionBytes = 64;

struct PluginVersion {
  // The text after the first "-" of the part before any "+"; empty when absent.
  std::string_view prerelease{};
  // The text after the first "+"; empty when absent. Ignored by precedence.
  std::string_view build{};
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend constexpr bool operator==(const PluginVersion&, const PluginVersion&) = default;
};

// The version a text of 1 to 64 bytes names: major.minor.patch (decimal, no leading zero, each
// fitting 32 bits), then an optional "-" prerelease, then an optional "+" build, each one or
// more dot-separated identifiers of ASCII letters, digits and "-" (an all-digit prerelease
// identifier without a leading zero unless it is "0"). Every fault is InvalidVersion.
[[nodiscard]] std::expected<PluginVersion, Error> parsePluginVersion(std::string_view text) noexcept;

// Semantic Versioning precedence: numbers first; then a release is above its prereleases;
// prereleases compare identifier by identifier (all-digit ones by value and below the others,
// the others bytewise), more identifiers winning a tie. Build metadata is ignored, so versions
// that differ only there are equivalent.
[[nodiscard]] std::weak_ordering comparePluginVersions(const PluginVersion& a,
                                                       const PluginVersion& b) noexcept;

// Whether a plugin at `candidate` meets a requirement of at least `minimum`: the same major;
// with major 0 also the same minor; with 0.0 also the same patch; and not lower by precedence.
// So 1.4.0 meets 1.2.3 but 2.0.0 does not, 0.3.9 meets 0.3.1 but 0.4.0 does not, and
// 1.2.3-rc.1 does not meet 1.2.3.
[[nodiscard]] bool versionSatisfies(const PluginVersion& candidate,
                                    const PluginVersion& minimum) noexcept;

}  // namespace engine::skills::plugins
