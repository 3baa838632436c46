// Plugin ids and the texts made from them: the id grammar, the instance id of a plugin at a
// version, the namespace token, and the qualified name of a tool a plugin contributes.
//
// A plugin id is 3 to 48 bytes of dot-separated labels of lower-case ASCII letters, digits and
// "-", each label beginning and ending with a letter or digit ("quarniks.core.coding"). Since
// "_" never occurs in an id, the namespace token ("-" as "_h", "." as "_d") can be read back,
// and "__" cannot occur in a token, so it separates a token from a tool's local name.
//
// Pure functions without state; the builders allocate only their result and report
// OutOfMemory instead of throwing. Safe on any thread.
//
//   escapePluginNamespace("quarniks.host-compat");    // "quarniks_dhost_hcompat"
//   qualifyPluginToolName("acme.tools", "lint");       // "acme_dtools__lint"
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/skills/plugins/plugin_version.h"
#include "engine/support/errors.h"

namespace engine::skills::plugins {

inline constexpr std::size_t kMinPluginIdBytes = 3;
inline constexpr std::size_t kMaxPluginIdBytes = 48;
inline constexpr std::size_t kMaxLocalToolNameBytes = 32;
inline constexpr std::size_t kMaxQualifiedToolNameBytes = 64;

// The same text when it is a plugin id, else InvalidPluginId.
[[nodiscard]] std::expected<std::string_view, Error> validatePluginId(std::string_view text) noexcept;

// id + "@" + major.minor.patch in plain decimal; prerelease and build are left out, so two
// versions that differ only there share one instance id ("acme.tools@1.2.3").
[[nodiscard]] std::expected<std::string, Error> formatPluginInstanceId(std::string_view id,
                                                                       const PluginVersion& version);

// The id with each "-" written as "_h" and each "." as "_d"; other bytes copied.
[[nodiscard]] std::expected<std::string, Error> escapePluginNamespace(std::string_view id);

// namespace token + "__" + local name. The local name is 1 to 32 bytes, an ASCII letter and
// then letters, digits, "_" or "-" (else InvalidLocalName); the whole name at most 64 bytes
// (else ToolNameTooLong).
[[nodiscard]] std::expected<std::string, Error> qualifyPluginToolName(std::string_view id,
                                                                      std::string_view localName);

}  // namespace engine::skills::plugins
