// The older, flat permission rule set: entries that give a tool, optionally narrowed by a
// command prefix and a path glob, a fixed behaviour. The decision consults it only when nothing
// else has decided, just before its fallback by mode and category.
//
// Results combine by strictness: deny, then ask, then no result, then allow. A command is
// allowed only when the whole command and every one of its simple commands are. An allow entry
// with a command prefix never applies to a command that holds a substitution or an output
// redirection into a file; the search goes on to later entries. The command is the "command"
// member of the call's one decode (ToolInput), as for the list rules; one that cannot be read
// counts every entry of the tool. Pure; the set is read-only during a run.
//
// Given a decoded input, the check does not touch the heap for a command of up to 2,048 bytes
// and a path of up to kLegacyStackPathBytes: the command is split into a stack arena, and the
// path is decoded, cleaned and globbed in fixed buffers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/core/tool_input.h"
#include "engine/tools/permissions/permission_rules.h"

namespace engine::tools {

struct LegacyRule {
  // The tool name (exact bytes).
  std::string tool;
  // When present, the entry applies only to commands that begin with it (plain byte prefix).
  std::optional<std::string> commandPrefix;
  // When present, the entry applies only to calls whose target path matches it.
  std::optional<std::string> pathGlob;
  PermissionBehavior behavior = PermissionBehavior::Ask;
};

struct LegacyRuleSet {
  std::vector<LegacyRule> entries;
};

// A path of at most this many bytes (decoded) is matched in fixed buffers; a longer one is
// matched all the same, on the heap.
inline constexpr std::size_t kLegacyStackPathBytes = 4096;

[[nodiscard]] std::optional<PermissionBehavior> evaluateLegacyRules(const LegacyRuleSet& rules,
                                                                    std::string_view toolName,
                                                                    const ToolInput& input);
// The same for an input text, decoded here.
[[nodiscard]] std::optional<PermissionBehavior> evaluateLegacyRules(const LegacyRuleSet& rules,
                                                                    std::string_view toolName,
                                                                    std::string_view input);

// The first entry that applies, with or without a (decoded) command.
[[nodiscard]] std::optional<PermissionBehavior> findLegacyRule(const LegacyRuleSet& rules,
                                                               std::string_view toolName,
                                                               std::string_view input,
                                                               std::optional<std::string_view> command);
// One command and its wrapper-stripped form.
[[nodiscard]] std::optional<PermissionBehavior> evaluateLegacyCommand(const LegacyRuleSet& rules,
                                                                      std::string_view toolName,
                                                                      std::string_view input,
                                                                      std::string_view command);
// A command that cannot be read: every entry of the tool counts.
[[nodiscard]] std::optional<PermissionBehavior> evaluateLegacyUnparsed(const LegacyRuleSet& rules,
                                                                       std::string_view toolName,
                                                                       std::string_view input);

[[nodiscard]] bool legacyPathGlobMatches(std::string_view glob, std::string_view input);
// The whole path must match; "**" any run of bytes, "*" any run without "/", "?" one byte that
// is not "/".
[[nodiscard]] bool legacyGlobMatch(std::string_view glob, std::string_view path);

}  // namespace engine::tools
