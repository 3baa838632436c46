// The rectangles and fractions the built-in-rule test programs read from their requests and
// write into their answers: a rectangle as four little-endian floats (x, y, width, height).
// Test code only.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ui/runtime/packet_fields.h"
#include "ui/runtime/render_records.h"

namespace ui::paint::testing_programs {

inline RenderRect rectAt(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
inline void putRectAt(std::uint8_t* at, RenderRect r) {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
// A fraction held to [0, 1], one that is not a number read as whole.
inline float unitFraction(float v) { return std::isnan(v) ? 1.0f : std::clamp(v, 0.0f, 1.0f); }

}  // namespace ui::paint::testing_programs
