// A check of a JSON string body as it stands, for readers outside the parser that walk JSON text
// themselves and find a string's end on their own.
#pragma once

#include <string_view>

namespace platform::json {

// Whether `text` holds a control byte (below 0x20), which a string body may hold only escaped.
// Sixteen bytes at a time.
[[nodiscard]] bool hasControlByte(std::string_view text) noexcept;

}  // namespace platform::json
