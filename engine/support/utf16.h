// UTF-8 <-> UTF-16 conversion (UTF-8 validation itself is isValidUtf8 of text.h).
//
// Paths and texts are UTF-8 throughout the engine; UTF-16 appears only where a peer or a
// position counts in UTF-16 units. Both conversions write into a caller's buffer and never past
// its end, and never allocate (toWideZ excepted). Runs of ASCII are converted eight bytes at a
// time.
//
//   std::array<char16_t, 64> units;
//   auto n = utf8ToUtf16("größe", units);   // 5 units
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/text.h"

namespace engine::support {

// Converts the whole text: one unit per code point, a surrogate pair above U+FFFF. InvalidUtf8
// when the text is not valid UTF-8 (checked before anything is written); Overflow when `out` is
// too small (one unit per input byte always suffices). Returns the number of units written; no
// NUL is added.
[[nodiscard]] std::expected<std::size_t, Error> utf8ToUtf16(std::string_view text,
                                                            std::span<char16_t> out) noexcept;

// A failed UTF-16 to UTF-8 conversion: the reason and the bytes written before it.
struct Utf16Failure {
  Error error;
  std::size_t written = 0;
  friend bool operator==(const Utf16Failure& f, Error e) noexcept { return f.error == e; }
};
[[nodiscard]] constexpr std::string_view errorName(const Utf16Failure& f) noexcept {
  return errorName(f.error);
}

// Converts each unit or surrogate pair to 1 to 4 bytes. Errors: a high surrogate as the last
// unit gives DanglingSurrogateHalf, a high surrogate followed by anything but a low one
// ExpectedSecondSurrogateHalf, a lone low surrogate UnexpectedSecondSurrogateHalf, and a full
// `out` Overflow (three bytes per unit always suffice). Returns the number of bytes written.
[[nodiscard]] std::expected<std::size_t, Utf16Failure> utf16ToUtf8(std::u16string_view units,
                                                                   std::span<char> out) noexcept;

// An owned UTF-16 copy of the text (c_str() is NUL-terminated); InvalidUtf8 or OutOfMemory.
[[nodiscard]] std::expected<std::u16string, Error> toWideZ(std::string_view text) noexcept;

}  // namespace engine::support
