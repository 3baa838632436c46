/*
 * Places one probe byte at every offset from 0 to 40 in filler text and checks that
 * hasControlByte's answer depends on that byte alone.
 */
#include "platform/json/string_scan.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

TEST(StringScan, AControlByteIsFoundWhereverItFalls) {
  struct Case {
    std::string_view byte;
    bool control;
  };
  // Bytes from 0x80 up are negative as a signed char, so a signed comparison with 0x20 would
  // wrongly report them.
  const Case cases[] = {
      {std::string_view("\0", 1), true}, {"\x1F", true}, {"\n", true}, {"\t", true},
      {" ", false}, {"\x7F", false}, {"\x80", false}, {"\xE0", false}, {"\xFF", false}, {"\"", false}, {"\\", false},
  };
  for (const Case& c : cases) {
    // Every offset across the sixteen-byte steps and the byte-wise tail.
    for (std::size_t at = 0; at <= 40; ++at) {
      // At offset 40 the byte falls in the tail when nothing follows, and in the third block when
      // 37 bytes do.
      for (std::size_t after : {std::size_t{0}, std::size_t{37}}) {
        std::string text(at, 'x');
        text += c.byte;
        text += std::string(after, 'y');
        EXPECT_EQ(hasControlByte(text), c.control) << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_FALSE(hasControlByte(""));
}

}  // namespace
}  // namespace platform::json
