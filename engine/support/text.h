// Small text helpers of the engine: UTF-8 checks and unsigned decimal parsing.
//
// UTF-8 is checked in the sense of the Unicode standard: correct continuation bytes, no
// over-long forms, no surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF.
// All functions are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::support {

// True when the whole text is well-formed UTF-8 (the empty text is).
[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[pos], or 0 when
// the byte there cannot start one (or pos is past the end).
[[nodiscard]] std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) noexcept;

// Parses a non-empty run of ASCII digits 0-9 (no sign, no spaces, leading zeros allowed) as an
// unsigned 64-bit number. InvalidCharacter for an empty text or any other byte; Overflow when
// the value exceeds 2^64 - 1.
[[nodiscard]] std::expected<std::uint64_t, Error> parseUnsignedDecimal(std::string_view text) noexcept;

}  // namespace engine::support
