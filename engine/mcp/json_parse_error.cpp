/*
 * Translates the JSON parser's error codes into the engine's own: three codes keep a distinct
 * meaning, and any other becomes SyntaxError through the default.
 */
#include "engine/mcp/json_parse_error.h"

namespace engine::mcp {

Error mapJsonParseError(platform::json::ParseErrorCode code) noexcept {
  using platform::json::ParseErrorCode;
  switch (code) {
    case ParseErrorCode::UnexpectedEnd:
      return Error::UnexpectedEndOfInput;
    case ParseErrorCode::DuplicateKey:
      return Error::DuplicateField;
    case ParseErrorCode::OutOfMemory:
      return Error::OutOfMemory;
    default:
      return Error::SyntaxError;
  }
}

}  // namespace engine::mcp
