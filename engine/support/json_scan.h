// A shallow lookup of a string value in JSON text, for readers that want one field and no
// parse: the first occurrence anywhere in the text of a double quote, the key, a double quote
// and a colon is taken (nesting and string contents are not considered), spaces, tabs,
// carriage returns and line feeds after the colon are skipped, and when a string follows, its
// raw body (escapes left in place) up to the first double quote no backslash escapes is the
// answer. The result points into the input text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace engine::support {

// Keys of this length and longer are never searched.
inline constexpr std::size_t kJsonScanMaxKeyLength = 253;

// The raw body of the key's string value, or none when the key is too long, the pattern does
// not occur, the value after its first occurrence is not a string, or that string is not
// terminated.
[[nodiscard]] std::optional<std::string_view> jsonStringField(std::string_view json,
                                                              std::string_view key) noexcept;

// The same lookup under the name the tool readers use.
[[nodiscard]] inline std::optional<std::string_view> findJsonStringValue(
    std::string_view json, std::string_view key) noexcept {
  return jsonStringField(json, key);
}

}  // namespace engine::support
