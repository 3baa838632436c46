#include "engine/support/capped_utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

struct Stream {
  std::string out;
  bool truncated = false;
  Utf8Carry carry;
};

TEST(AppendCappedUtf8, Cases) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> pieces;
    bool flush;
    std::string wantOut;
    bool wantTruncated;
    std::uint8_t wantHeld;
  };
  const Case kCases[] = {
      {"plain pieces", 16, {"ab", "cd"}, false, "abcd", false, 0},
      {"a character split between pieces waits", 16, {"a\xC3"}, false, "a", false, 1},
      {"the next piece completes it", 16, {"a\xE2\x82", "\xAC" "b"}, false, "a\xE2\x82\xAC" "b", false, 0},
      {"the end of the stream keeps the held bytes", 16, {"a\xC3"}, true, "a\xC3", false, 0},
      {"the cap cuts a character: dropped whole", 3, {"ab\xE2\x82\xAC"}, false, "ab", true, 0},
      {"nothing more after a cut", 3, {"abcd", "e"}, false, "abc", true, 0},
      {"exactly at the cap, then more text", 2, {"ab", "c"}, false, "ab", true, 0},
      {"exactly at the cap, then nothing", 2, {"ab", ""}, false, "ab", false, 0},
      {"held bytes past the cap at the end", 2, {"a\xC3", "\xA9"}, false, "a", true, 0},
      {"a lead byte past the cap, then the end", 1, {"a", "\xC3"}, true, "a", true, 0},
  };
  for (const Case& c : kCases) {
    Stream s;
    for (const std::string& piece : c.pieces) appendCappedUtf8(s.out, c.cap, s.truncated, s.carry, piece);
    if (c.flush) flushCappedUtf8(s.out, c.cap, s.truncated, s.carry);
    EXPECT_EQ(s.out, c.wantOut) << c.name;
    EXPECT_EQ(s.truncated, c.wantTruncated) << c.name;
    EXPECT_EQ(s.carry.count, c.wantHeld) << c.name;
  }
}

TEST(AppendCappedUtf8, HeldBytesComeBeforeTheNextPiece) {
  Stream s;
  appendCappedUtf8(s.out, 64, s.truncated, s.carry, "x\xF0\x9F");
  ASSERT_EQ(s.carry.count, 2u);
  appendCappedUtf8(s.out, 64, s.truncated, s.carry, "\x98");
  EXPECT_EQ(s.out, "x");
  EXPECT_EQ(s.carry.count, 3u);
  appendCappedUtf8(s.out, 64, s.truncated, s.carry, "\x80!");
  EXPECT_EQ(s.out, "x\xF0\x9F\x98\x80!");
  EXPECT_EQ(s.carry.count, 0u);
  EXPECT_FALSE(s.truncated);
}

}  // namespace
}  // namespace engine::support
