// The argument of the bridge methods that take none: the empty JSON object as the page sends it.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "app/base/errors.h"

namespace app {

inline constexpr std::size_t kEmptyArgumentsLimit = 4096;

// "{" and "}" with only white space between them, within 4,096 bytes; nothing before or after.
// Anything else (null, an array, a member) is InvalidBridgePayload.
[[nodiscard]] std::expected<void, Error> parseEmptyArguments(std::string_view payload) noexcept;

}  // namespace app
