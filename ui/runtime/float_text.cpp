/*
 * Turns a float into plain decimal text and pads it to a width. writeFloatText chooses a word for
 * NaN and the infinities or has shortestFloatDigits fill a stack buffer, then sends fill and text
 * to the ByteWriter. The first write error ends the call, and what was written before it is not
 * taken back.
 */
#include "ui/runtime/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace ui {

std::size_t shortestFloatDigits(float value, char (&out)[kFloatTextCapacity], int precision) noexcept {
  // to_chars in fixed form without a precision is the shortest text that reads back exactly.
  const auto result = precision < 0 ? std::to_chars(out, out + kFloatTextCapacity, value, std::chars_format::fixed)
                                    : std::to_chars(out, out + kFloatTextCapacity, value, std::chars_format::fixed,
                                                    precision);
  // A large precision can need more than the buffer holds: 1.0 with 100 fraction digits takes 102
  // characters. No real text has length 0, so 0 marks the failure and writeFloatText writes
  // "(float)" instead.
  if (result.ec != std::errc()) return 0;
  return static_cast<std::size_t>(result.ptr - out);
}

PlatformError writeFloatText(ByteWriter& out, const FloatTextOptions& options, float value) noexcept {
  char digits[kFloatTextCapacity];
  std::string_view text;
  if (std::isnan(value)) {
    text = std::signbit(value) ? "-nan" : "nan";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    const std::size_t length = shortestFloatDigits(value, digits, options.precision);
    text = length == 0 ? std::string_view("(float)") : std::string_view(digits, length);
  }
  // A text wider than the width is written whole. The early return also keeps the unsigned
  // subtraction below from wrapping.
  if (options.width <= text.size()) return out.write(Text(text));
  const std::size_t pad = options.width - text.size();
  std::size_t before = 0;
  if (options.alignment == FloatTextAlignment::right) before = pad;
  // An odd pad puts the extra byte after the text: "1.5" in width 6 has pad 3, 1 before and 2
  // after.
  if (options.alignment == FloatTextAlignment::centre) before = pad / 2;
  for (std::size_t i = 0; i < before; ++i)
    if (PlatformError e = out.writeByte(options.fill); e != PlatformError::Success) return e;
  if (PlatformError e = out.write(Text(text)); e != PlatformError::Success) return e;
  for (std::size_t i = before; i < pad; ++i)
    if (PlatformError e = out.writeByte(options.fill); e != PlatformError::Success) return e;
  return PlatformError::Success;
}

}  // namespace ui
