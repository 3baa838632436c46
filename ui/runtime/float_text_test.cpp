/*
 * Checks the float text against fixed pairs, by reading a sweep of values back, and with padding.
 * The tests go through text(), which runs writeFloatText on a local buffer and returns the bytes
 * as a string.
 */
#include "ui/runtime/float_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ui {
namespace {

std::string text(float value, FloatTextOptions options = {}) {
  // Larger than kFloatTextCapacity, so an unpadded text fits; a test with a width above 128 would
  // need more room.
  char buffer[128];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_EQ(writeFloatText(out, options, value), PlatformError::Success);
  return std::string(out.buffered().view());
}

TEST(FloatText, ShortestPlainDecimalAndTheNonFiniteWords) {
  struct Case {
    float value;
    const char* want;
  };
  const float negativeNan = -std::numeric_limits<float>::quiet_NaN();
  const Case kCases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {1280.0f, "1280"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {-0.1f, "-0.1"},
      {1e-7f, "0.0000001"},
      {1e10f, "10000000000"},
      // Integral values past 2^24 print their exact digits, as long as any round-trip form.
      {3.4028235e38f, "340282346638528859811704183484516925440"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {negativeNan, "-nan"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(text(c.value), c.want);
  }
}

// Every text reads back to the very float it came from (a sweep over the bit patterns).
TEST(FloatText, RoundTripsAcrossTheRange) {
  // 0x7F800000 is the pattern of positive infinity, so the sweep covers zero and positive finite
  // values, denormals included. The step of 79,225 gives 27,001 values, and being odd it also
  // varies the lowest bits.
  for (std::uint32_t bits = 0; bits < 0x7F80'0000u; bits += 0x0001'3579u) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    const std::string s = text(value);
    ASSERT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), value) << s;
  }
}

TEST(FloatText, PrecisionWidthAndFill) {
  EXPECT_EQ(text(1.25f, {2, 0, FloatTextAlignment::right, ' '}), "1.25");
  EXPECT_EQ(text(1.5f, {-1, 6, FloatTextAlignment::right, ' '}), "   1.5");
  EXPECT_EQ(text(1.5f, {-1, 6, FloatTextAlignment::left, '*'}), "1.5***");
  EXPECT_EQ(text(1.5f, {-1, 6, FloatTextAlignment::centre, '_'}), "_1.5__");
  // The text has 5 bytes and the width is 2: width pads but does not cut.
  EXPECT_EQ(text(123.5f, {-1, 2, FloatTextAlignment::right, ' '}), "123.5");
}

}  // namespace
}  // namespace ui
