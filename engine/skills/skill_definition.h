// A skill's definition, read from the bytes of its "SKILL.md": an optional YAML front matter
// block with the skill's settings, then the Markdown body the model receives when the skill
// runs.
//
// A definition parses completely or not at all: every problem (bytes that are not UTF-8, an
// unclosed front matter, YAML outside the reader's subset, a value of the wrong kind, an unknown
// word, a bad argument name) is InvalidDefinition, and the finer reason does not leave the
// parser; the scan turns it into one "invalid_definition" issue of its catalog. Only running
// out of memory is reported apart (OutOfMemory). Pure; safe on any thread.
//
//   auto def = parseSkillDefinition(skillMdBytes, folderName);
//   if (!def) return issueFor(def.error());
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/skills/skill_yaml.h"
#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::size_t kMaxArgumentNames = 64;
inline constexpr std::size_t kMaxArgumentNameBytes = 64;

struct SkillDefinition {
  std::string name;          // front matter `name`, else the fallback name
  std::string description;   // `description`
  std::string whenToUse;     // `when_to_use`, else `when-to-use`
  std::string argumentHint;  // `argument-hint`, else `argument_hint`; a sequence as "[a, b]"
  std::string body;          // everything after the front matter (the whole text without one)
  std::vector<std::string> allowedTools;     // `allowed-tools`, else `allowed_tools`
  std::vector<std::string> disallowedTools;  // `disallowed-tools`, else `disallowed_tools`
  std::vector<std::string> argumentNames;    // `arguments`: at most 64, in declaration order
  std::string agent;                         // `agent`
  std::string model;                         // `model`
  std::string shell = "bash";                // `shell`: "bash" or "powershell"
  bool disableModelInvocation = false;       // `disable-model-invocation`, else the "_" form
  bool userInvocable = true;                 // `user-invocable`, else `user_invocable`
  bool requiredFirst = false;                // `model-activation`: "required-first"/"required_first"
  bool fork = false;                         // `context`: "fork" (else "inline")
};

// The definition of a SKILL.md; `fallbackName` (the skill folder's name) names a skill whose
// front matter gives no name.
[[nodiscard]] std::expected<SkillDefinition, Error> parseSkillDefinition(std::string_view bytes,
                                                                         std::string_view fallbackName);

// The value of the first of `names` present in the root mapping; a second name is consulted only
// when the first is absent. Keys match byte for byte. Null when none is present.
[[nodiscard]] const YamlNode* readFrontMatterKey(const YamlNode& root,
                                                 std::initializer_list<std::string_view> names) noexcept;

// The list a key holds: empty when absent; a sequence gives its items trimmed of blanks and
// tabs, empty ones skipped; a text is split into tool items (an optional enclosing "[...]"
// dropped, split at commas outside parentheses, a piece with "(" kept whole, others split at
// blanks and tabs). A mapping, or a sequence item that is no text, is InvalidDefinition.
[[nodiscard]] std::expected<std::vector<std::string>, Error> readFrontMatterList(
    const YamlNode& root, std::initializer_list<std::string_view> names);

}  // namespace engine::skills
