#include "platform/crypto/random.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace platform::crypto {
namespace {

TEST(RandomBytes, FillsBuffersOfEverySize) {
  for (std::size_t size : {0u, 1u, 16u, 257u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> buf(size, 0);
    ASSERT_TRUE(randomBytes(buf).has_value());
    if (size >= 16) {
      // 16 zero bytes from a working source have probability 2^-128.
      std::size_t zeros = 0;
      for (std::size_t i = 0; i < 16; ++i) zeros += buf[i] == 0 ? 1u : 0u;
      EXPECT_LT(zeros, 16u);
    }
  }
}

TEST(RandomBytes, TwoDrawsDiffer) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a).has_value());
  ASSERT_TRUE(randomBytes(b).has_value());
  EXPECT_NE(a, b);
}

TEST(RandomBytes, ReportsTheKernelErrorForABadBuffer) {
  // An address the process cannot write makes getrandom fail with EFAULT.
  std::span<std::uint8_t> bad(reinterpret_cast<std::uint8_t*>(8), 16);
  auto r = randomBytes(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errnoValue, EFAULT);
}

}  // namespace
}  // namespace platform::crypto
