// The small YAML reader of SKILL.md front matter: the block-style subset that skill authors
// write, and nothing more.
//
// Accepted: a block mapping at the top; nested block mappings and sequences; plain, single- and
// double-quoted scalars (also over several lines), literal ("|") and folded (">") block scalars
// with chomping and indentation indicators; flow sequences and mappings; comments. Refused with
// one error, InvalidYaml, without a position or a partial result: anchors, tags, aliases,
// directives, document markers, complex keys, tab indentation, duplicate keys of one mapping,
// a top-level sequence or scalar, and anything else outside the subset.
//
// No types are resolved: every scalar is a text ("yes" stays "yes"; parseYamlBoolean is the one
// place that reads a boolean). A key with nothing after its colon and no deeper lines holds the
// empty text, never a null.
//
// Limits, so that hostile front matter cannot make the reader recurse or allocate without bound:
// 262,144 bytes of input, which must be valid UTF-8; 8,192 nodes; 32 levels of nesting (the top
// mapping is level 1, each nested collection one level deeper; a scalar sits at the level of the
// collection holding it). Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::skills {

inline constexpr std::size_t kYamlMaxBytes = 262144;
inline constexpr std::size_t kYamlMaxNodes = 8192;
inline constexpr std::size_t kYamlMaxDepth = 32;

enum class YamlKind : std::uint8_t { Text = 0, Sequence = 1, Mapping = 2 };

struct YamlMapEntry;

// One node: a text (UTF-8, possibly empty), a sequence of nodes, or a mapping whose entries keep
// document order and never repeat a key byte for byte.
struct YamlNode {
  YamlKind kind = YamlKind::Text;
  std::string text;                   // Text
  std::vector<YamlNode> items;        // Sequence
  std::vector<YamlMapEntry> entries;  // Mapping

  // The value of the entry whose key equals `key` byte for byte; null when there is none or this
  // node is no mapping.
  [[nodiscard]] const YamlNode* find(std::string_view key) const noexcept;
};

struct YamlMapEntry {
  std::string key;
  YamlNode value;
};

// The root mapping of the text (an empty mapping for a text of nothing but blank and comment
// lines), InvalidYaml, or OutOfMemory.
[[nodiscard]] std::expected<YamlNode, Error> parseYamlDocument(std::string_view text);

// "true", "yes", "on", "1" give true and "false", "no", "off", "0" give false, ASCII letters
// compared without case; any other text (the empty text and texts with blanks around included)
// is no boolean.
[[nodiscard]] std::optional<bool> parseYamlBoolean(std::string_view text) noexcept;

}  // namespace engine::skills
