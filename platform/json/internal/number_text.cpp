/*
 * Checks the syntax of JSON numbers and converts their text to exact 64-bit integers or to a
 * double. scanNumber() finds where a number ends; the two converters do not check syntax, so they
 * rely on text that has already passed it.
 */
#include "platform/json/internal/number_text.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace platform::json::internal {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A byte that would glue onto a finished number, as in `01` or `1.2.3`; any other follower is left
// to the caller.
bool continuesNumber(char c) noexcept {
  return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

const char* skipDigits(const char* p, const char* end) noexcept {
  while (p < end && isDigit(*p)) ++p;
  return p;
}

// The "C" locale, made once, so that strtod reads '.' whatever locale the process runs in.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

NumberScan scanNumber(const char* p, const char* end) noexcept {
  // Tells a cut-off number from a wrong byte: `1.` is UnexpectedEnd, `1.x` is InvalidNumber at
  // offset 2.
  auto needDigit = [&](const char* q) -> NumberScan {
    if (q >= end) return {NumberFault::UnexpectedEnd, end, false};
    return {NumberFault::InvalidNumber, q, false};
  };
  if (p < end && *p == '-') ++p;
  if (p >= end || !isDigit(*p)) return needDigit(p);
  // A leading zero stands alone, so `01` stops at the 1 and is refused by the last check.
  p = (*p == '0') ? p + 1 : skipDigits(p, end);
  bool integer = true;
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !isDigit(*p)) return needDigit(p);
    p = skipDigits(p, end);
    integer = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !isDigit(*p)) return needDigit(p);
    p = skipDigits(p, end);
    integer = false;
  }
  if (p < end && continuesNumber(*p)) return {NumberFault::InvalidNumber, p, false};
  return {NumberFault::None, p, integer};
}

ExactInteger readExactInteger(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return {};
  std::uint64_t v = 0;
  for (char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: with v at
    // 1844674407370955161, a next digit of 5 fits and 6 does not.
    if (v > (UINT64_MAX - d) / 10) return {};
    v = v * 10 + d;
  }
  ExactInteger out;
  if (negative) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (v < kMinMagnitude) {
      out.asInt64 = -static_cast<std::int64_t>(v);
    } else if (v == kMinMagnitude) {
      // 2^63 has no positive int64 to negate, so the minimum is set directly.
      out.asInt64 = INT64_MIN;
    }
    if (v == 0) out.asUint64 = 0;  // "-0"
    return out;
  }
  out.asUint64 = v;
  if (v <= static_cast<std::uint64_t>(INT64_MAX)) out.asInt64 = static_cast<std::int64_t>(v);
  return out;
}

std::optional<double> numberTextToDouble(std::string_view text) {
  const std::string copy(text);  // strtod needs a terminated string
  const double v = strtod_l(copy.c_str(), nullptr, cLocale());
  // Only overflow is refused: `1e999` gives nullopt, while `1e-999` underflows to zero and is
  // accepted.
  if (std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace platform::json::internal
