/*
 * Checks both digit forms on chosen characters, then sweeps all 256 byte values and counts the
 * digits, so a stray entry the chosen cases miss still shows.
 */
#include "platform/codec/hex_digit.h"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

TEST(HexDigit, ValuesOfBothFormsByByte) {
  struct Case {
    char c;
    int any;
    int lower;
  };
  // Includes the neighbours of each digit range ('/' and ':', '@' and 'G', '`' and 'g') and bytes
  // from 0x80 up, which are negative where char is signed and must still find their table entry.
  const Case cases[] = {
      {'0', 0, 0},   {'9', 9, 9},     {'a', 10, 10},   {'f', 15, 15},  {'A', 10, -1},
      {'F', 15, -1}, {'c', 12, 12},   {'C', 12, -1},   {'/', -1, -1},  {':', -1, -1},
      {'@', -1, -1}, {'G', -1, -1},   {'`', -1, -1},   {'g', -1, -1},  {'x', -1, -1},
      {'\0', -1, -1}, {' ', -1, -1},  {'\x80', -1, -1}, {'\xff', -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(hexValue(c.c), c.any);
    EXPECT_EQ(lowerHexValue(c.c), c.lower);
  }
  // Exactly the 22 (any case) and 16 (lower case) digits have a value; every other byte is -1.
  int anyDigits = 0;
  int lowerDigits = 0;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    anyDigits += hexValue(c) >= 0 ? 1 : 0;
    lowerDigits += lowerHexValue(c) >= 0 ? 1 : 0;
    EXPECT_GE(hexValue(c), -1);
    EXPECT_LE(hexValue(c), 15);
  }
  EXPECT_EQ(anyDigits, 22);
  EXPECT_EQ(lowerDigits, 16);
  // Evaluated at compile time, so it also proves that both functions work in constant expressions.
  static_assert(hexValue('e') == 14 && lowerHexValue('E') == -1);
}

}  // namespace
}  // namespace platform::codec
