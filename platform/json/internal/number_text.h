// The JSON number grammar and the exact integer reading shared by both parse paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::json::internal {

enum class NumberFault : std::uint8_t { None, InvalidNumber, UnexpectedEnd };

struct NumberScan {
  NumberFault fault = NumberFault::None;
  // Without a fault: one past the number. With one: the first byte at fault.
  const char* position = nullptr;
  bool integerLiteral = false;  // no fraction and no exponent
};

// Scans the number at p (which holds '-' or a digit). A digit, '.', 'e', 'E', '+' or '-' right
// after a complete number is part of a malformed number ("01", "1.2.3"), and is the fault.
[[nodiscard]] NumberScan scanNumber(const char* p, const char* end) noexcept;

struct ExactInteger {
  std::optional<std::int64_t> asInt64;
  std::optional<std::uint64_t> asUint64;
};

// The exact value of an integer literal (already checked by scanNumber), where it fits.
[[nodiscard]] ExactInteger readExactInteger(std::string_view text) noexcept;

// The nearest double to a valid number text, independent of the process locale; nullopt when
// its magnitude is beyond the largest finite double.
[[nodiscard]] std::optional<double> numberTextToDouble(std::string_view text);

}  // namespace platform::json::internal
