// The reference reading of the strict rules: a plain byte-by-byte checker that finds the first
// fault of a text and its offset. The fast reader (simdjson On-Demand) only answers "valid or
// not"; whenever it says no, this checker names the fault, so every error code and offset
// comes from one set of rules. It builds no values and runs only on refused texts.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json/parse.h"

namespace platform::json::internal {

// The first fault of `text` under `limits`, or nullopt when the text is valid.
[[nodiscard]] std::optional<ParseError> locateFault(std::string_view text, const Limits& limits);

}  // namespace platform::json::internal
