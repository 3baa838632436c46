// Small text helpers of the engine: UTF-8 checks, encoding, cutting and repair, unsigned decimal
// parsing, trims, whole-token search in shell command texts and hexadecimal ids.
//
// UTF-8 is checked in the sense of the Unicode standard: correct continuation bytes, no
// over-long forms, no surrogate code points (U+D800..U+DFFF), nothing above U+10FFFF.
// All functions are pure and safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::support {

// True when the whole text is well-formed UTF-8 (the empty text is).
[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at text[pos], or 0 when
// the byte there cannot start one (or pos is past the end).
[[nodiscard]] std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) noexcept;

// Appends the 1 to 4 bytes that encode `codePoint` in UTF-8. The caller passes a Unicode
// scalar value (at most U+10FFFF, not a surrogate); it is not checked.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// Parses a non-empty run of ASCII digits 0-9 (no sign, no spaces, leading zeros allowed) as an
// unsigned 64-bit number. InvalidCharacter for an empty text or any other byte; Overflow when
// the value exceeds 2^64 - 1.
[[nodiscard]] std::expected<std::uint64_t, Error> parseUnsignedDecimal(std::string_view text) noexcept;

// An unsigned decimal as settings and tool arguments write it: an optional leading "+", then
// ASCII digits with "_" between them ignored (neither first nor last). None for anything else
// or a value above 2^64 - 1.
[[nodiscard]] constexpr std::optional<std::uint64_t> parseGroupedDecimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence: the
// cut moves back over continuation bytes (0x80..0xBF). Bytes before the cut are not checked.
[[nodiscard]] std::string_view truncateUtf8(std::string_view text, std::size_t limit) noexcept;

// The budget routines below read a byte's declared length from its lead class (0xxxxxxx one,
// 110xxxxx two, 1110xxxx three, 11110xxx four; 10xxxxxx and 11111xxx lead nothing) and count a
// sequence only when it is also well-formed.

// The length of the longest prefix within `limit` bytes that does not cut a sequence whose
// lead and continuation bytes are in place. A stray or malformed byte counts as one byte of its
// own; the walk stops before a sequence that would cross the limit or the end of the text.
// Never more than the limit.
[[nodiscard]] std::size_t utf8PrefixWithin(std::string_view text, std::size_t limit) noexcept;

// The budget cut of model text: utf8PrefixWithin's prefix, except that when not even the first
// character fits, the first whole character is given past the limit (so a cut never yields
// nothing from a text that starts with a complete character), and the empty prefix when the
// text ends inside a sequence. An empty text or a limit of 0 gives the empty prefix.
[[nodiscard]] std::string_view utf8BudgetPrefix(std::string_view text, std::size_t limit) noexcept;

// The offset of a sequence that the text ends inside (a lead byte followed only by fewer
// continuation bytes than it declares), or none; for growing buffers that must hold back an
// unfinished character.
[[nodiscard]] std::optional<std::size_t> incompleteUtf8Tail(std::string_view text) noexcept;

// 0 for an empty text; the length of the first sequence when it is complete and well-formed;
// 1 otherwise.
[[nodiscard]] std::size_t firstUtf8CharLength(std::string_view text) noexcept;

// A copy in which every byte that does not start a complete, well-formed UTF-8 sequence is
// replaced by U+FFFD (EF BF BD); well-formed sequences are copied unchanged.
[[nodiscard]] std::string sanitizeUtf8(std::string_view bytes);

// The text without its leading and trailing bytes that occur in `bytes` (" \t\r" trims spaces,
// tabs and carriage returns). Byte loops rather than find_first_not_of, which searches the set
// through a library call once per byte.
[[nodiscard]] constexpr std::string_view trimAnyOf(std::string_view text, std::string_view bytes) noexcept {
  const auto listed = [bytes](char c) {
    for (const char b : bytes) {
      if (c == b) return true;
    }
    return false;
  };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && listed(text[first])) ++first;
  while (last > first && listed(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// True when the two texts are equal once ASCII letters A-Z are read as a-z; other bytes must be
// the same.
[[nodiscard]] constexpr bool equalsAsciiNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when `word` occurs in `text` as a token of its own: some exact occurrence has before it
// the start of the text or a tab, blank, double quote or apostrophe, and after it the end of
// the text or a tab, blank, double quote, "&", apostrophe, ";" or "|". Byte for byte; an empty
// word never matches.
[[nodiscard]] bool containsCommandToken(std::string_view text, std::string_view word) noexcept;
[[nodiscard]] inline bool hasShellWord(std::string_view text, std::string_view word) noexcept {
  return containsCommandToken(text, word);
}

// Two lower-case hexadecimal digits per byte, high nibble first (12 characters for 6 bytes).
[[nodiscard]] std::string formatHexBytes(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string formatHexId6(std::span<const std::uint8_t, 6> bytes) {
  return formatHexBytes(bytes);
}

}  // namespace engine::support
