/*
 * Finds one string field by searching the text for the quoted key and colon, then walking the
 * value's bytes to its closing quote. Both steps work on views and offsets, so nothing is copied
 * or unescaped.
 */
#include "engine/support/json_scan.h"

namespace engine::support {
namespace {

// The first position where '"' key '"' ':' starts, without building the pattern.
std::size_t findKeyPattern(std::string_view json, std::string_view key) noexcept {
  const std::size_t patternSize = key.size() + 3;
  std::size_t from = 0;
  while (from + patternSize <= json.size()) {
    const std::size_t q = json.find('"', from);
    // The size check also keeps the indexing below in bounds. Later quotes leave even less room,
    // so the search can end here.
    if (q == std::string_view::npos || q + patternSize > json.size()) return std::string_view::npos;
    if (json.compare(q + 1, key.size(), key) == 0 && json[q + 1 + key.size()] == '"' &&
        json[q + 2 + key.size()] == ':') {
      return q;
    }
    // Moves past this one quote only, since the very next quote may open the key.
    from = q + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> jsonStringField(std::string_view json, std::string_view key) noexcept {
  if (key.size() >= kJsonScanMaxKeyLength) return std::nullopt;
  const std::size_t at = findKeyPattern(json, key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size() + 3;
  while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) {
    ++i;
  }
  if (i >= json.size() || json[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  // A backslash as the last byte moves i past the end, which ends the loop and gives no result.
  while (i < json.size()) {
    if (json[i] == '\\') {
      i += 2;  // the escaped byte is never the closing quote
      continue;
    }
    if (json[i] == '"') return json.substr(start, i - start);
    ++i;
  }
  return std::nullopt;
}

}  // namespace engine::support
