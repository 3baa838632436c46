// Decoding of standard base64 ("A-Z a-z 0-9 + /") with "=" padding: the length is a multiple
// of 4 and "=" stands only in the last one or two places of the last group. Nothing else is
// accepted: no line breaks, no spaces, no URL-safe alphabet. Unused bits of the last group are
// not checked. An empty text decodes to an empty string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::support {

// The bytes of a padded base64 text; none when the text is not one.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace engine::support
