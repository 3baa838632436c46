// Field readers of the agent tools: each field is looked up by key in the raw input text rather
// than parsing the whole document, so a call costs a few scans of its input.
//
// - rawStringField: the first "\"key\":" (directly followed by the colon), then spaces, tabs,
//   carriage returns and line feeds, then a string: its body up to the closing unescaped quote,
//   escapes not decoded. None when no string follows or it is not closed.
// - rawBoolField: the same key, then spaces and tabs, then "true" or "false".
// - rawScalarField: the same key, spaces skipped; a quoted value yields its body, an unquoted
//   one runs to the next tab, line feed, carriage return, space, comma or closing brace.
#pragma once

#include <optional>
#include <string_view>

namespace engine::tools::agents {

[[nodiscard]] std::optional<std::string_view> rawStringField(std::string_view input,
                                                             std::string_view key) noexcept;
[[nodiscard]] std::optional<bool> rawBoolField(std::string_view input, std::string_view key) noexcept;
[[nodiscard]] std::optional<std::string_view> rawScalarField(std::string_view input,
                                                             std::string_view key) noexcept;

}  // namespace engine::tools::agents
