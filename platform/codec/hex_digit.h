// The value of one hexadecimal digit, for every reader of "\uXXXX" escapes, "%XX" escapes and
// hex-written keys. Two forms: any case ("0-9", "a-f", "A-F"), and lower case only, for texts
// whose one written form is lower case (digests, keys). Every other byte is -1, so a caller may
// OR several values together and test the sign once. One table load per character; pure,
// usable in constant expressions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::codec {

namespace hex_detail {

constexpr std::array<std::int8_t, 256> digitTable(bool upperToo) noexcept {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  if (upperToo) {
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  }
  return table;
}

inline constexpr std::array<std::int8_t, 256> kAnyCase = digitTable(true);
inline constexpr std::array<std::int8_t, 256> kLowerCase = digitTable(false);

}  // namespace hex_detail

// 0-15 for "0-9", "a-f" and "A-F"; -1 for every other byte.
[[nodiscard]] constexpr int hexValue(char c) noexcept {
  return hex_detail::kAnyCase[static_cast<unsigned char>(c)];
}

// 0-15 for "0-9" and "a-f"; -1 for every other byte, "A-F" among them.
[[nodiscard]] constexpr int lowerHexValue(char c) noexcept {
  return hex_detail::kLowerCase[static_cast<unsigned char>(c)];
}

}  // namespace platform::codec
