// UTF-8 validity by the rules JSON text follows: no overlong forms, no encoded surrogates,
// nothing above U+10FFFF, no cut sequence. Vectorised (the parser's validator); for texts of
// any length, best on long ones. And the one encoder of a code point as UTF-8, for every
// reader that decodes escapes or converts from UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::json {

[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// Writes the 1 to 4 bytes of `cp` at `out` (room for 4) and answers how many. `cp` must be a
// code point up to U+10FFFF; a surrogate is written as its three bytes, which is not valid
// UTF-8, so callers turn an unpaired one into U+FFFD first.
constexpr std::size_t encodeUtf8(std::uint32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace platform::json
