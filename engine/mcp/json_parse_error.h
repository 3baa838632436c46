// The engine error a failed platform::json parse stands for, where a caller hands parser
// failures on as they are: an early end is UnexpectedEndOfInput, a repeated key DuplicateField,
// lack of memory OutOfMemory, and every other fault SyntaxError.
#pragma once

#include "engine/support/errors.h"
#include "platform/json/parse.h"

namespace engine::mcp {

[[nodiscard]] Error mapJsonParseError(platform::json::ParseErrorCode code) noexcept;

}  // namespace engine::mcp
