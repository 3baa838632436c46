#include "engine/support/time_ordered_id.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace engine::support {
namespace {

bool isLowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(TimeOrderedId, FormatsWallMillisAndWrappedTail) {
  struct Case { Int128 ms, ns; std::uint32_t counter; const char* want; };
  const Case cases[] = {
      {0, 0, 0, "000000000000000000000000"},
      {-5, 0, 1, "000000000000000000000001"},
      {0x18f2a3b4c5dLL, 0x1'0000'0010LL, 5, "0000018f2a3b4c5d00000015"},
      {1, 0xFFFFFFFFLL, 2, "000000000000000100000001"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTimeOrderedId(c.ms, c.ns, c.counter), c.want);
}

TEST(TimeOrderedId, IdsAreHexDistinctAcrossThreadsAndCarryTheWallClock) {
  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(makeTimeOrderedId());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& out : perThread)
    for (auto& id : out) {
      ASSERT_EQ(id.size(), kTimeOrderedIdLength);
      ASSERT_TRUE(isLowerHex(id)) << id;
      all.insert(id);
    }
  EXPECT_EQ(all.size(), 2000u);
  const auto ms = std::stoull(makeTimeOrderedId().substr(0, 16), nullptr, 16);
  const auto now = static_cast<unsigned long long>(time(nullptr)) * 1000ULL;
  EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(now), 5000.0);
}

}  // namespace
}  // namespace engine::support
