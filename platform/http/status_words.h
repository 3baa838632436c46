// The words of HTTP status codes, in lower-case snake case, for log lines ("HTTP 404 not_found").
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::http {

// The word of a status code, or "unknown" for a code without one.
std::string_view statusWord(std::uint16_t status) noexcept;

}  // namespace platform::http
