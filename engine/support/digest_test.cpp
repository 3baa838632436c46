/*
 * Checks hexDigest on hand-built bytes, then both sha256Hex overloads against known answers.
 */
#include "engine/support/digest.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace engine::support {
namespace {

TEST(HexDigest, LowerCaseHighNibbleFirst) {
  std::array<std::uint8_t, 32> d{};
  // Bytes step by 8 from 0x0A, so i = 1 gives 0x12; at i = 31 the sum 258 wraps to 0x02, which the
  // next line replaces.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 0x0A);
  d[31] = 0xFF;
  std::array<char, 64> out{};
  hexDigest(d, out);
  EXPECT_EQ(std::string(out.data(), out.size()),
            "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2faff");
}

TEST(Sha256Hex, StandardVectors) {
  struct Case {
    // A std::string keeps its length, so the input with a zero byte in the middle is hashed as
    // three bytes.
    std::string input;
    const char* want;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : kCases) {
    // Names a failing case by input length, not by printing a million characters.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha256Hex(c.input), c.want);
    std::array<char, 64> buf{};
    sha256Hex(c.input, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()), c.want);
  }
}

}  // namespace
}  // namespace engine::support
