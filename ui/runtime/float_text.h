// The float text of the framework's texts (the accessibility text, the automation status text,
// the bridge's JSON numbers): the shortest decimal that reads back to the same 32-bit float,
// never in exponent form. Integral values have no point; negative values and -0 begin with "-".
//
// shortestFloatDigits is the one digit core; writeFloatText adds the non-finite words ("nan",
// "-nan" with the sign bit set, "inf", "-inf") and the optional precision, width and fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/byte_writer.h"

namespace ui {

// Room for any finite float in plain decimal (at most 39 integral digits, a sign and a point
// with up to 45 fraction digits).
inline constexpr std::size_t kFloatTextCapacity = 96;

// The digits of a finite value, shortest round-trip form (precision < 0) or that many fraction
// digits; answers their length. Not for NaN or infinities.
std::size_t shortestFloatDigits(float value, char (&out)[kFloatTextCapacity], int precision = -1) noexcept;

enum class FloatTextAlignment : std::uint8_t { left, centre, right };

struct FloatTextOptions {
  int precision = -1;  // fraction digits; < 0: the shortest round-trip form
  std::size_t width = 0;  // pad to this many bytes with fill; 0: no padding
  FloatTextAlignment alignment = FloatTextAlignment::right;
  char fill = ' ';
};

PlatformError writeFloatText(ByteWriter& out, const FloatTextOptions& options, float value) noexcept;

}  // namespace ui
