/*
 * Pins refreshTimerDelayNs on both sides of the 60-second lead and at the ends of the signed
 * 64-bit range.
 */
#include "app/account/refresh_schedule.h"

#include <limits>

#include <gtest/gtest.h>

namespace app::account {
namespace {

TEST(RefreshSchedule, ArmsSixtySecondsBeforeExpiryOrRefreshesNow) {
  constexpr std::int64_t kNow = 1'718'164'800;
  // 61 seconds left less the lead of 60 is 1 second, or 1,000,000,000 ns.
  EXPECT_EQ(refreshTimerDelayNs(kNow + 61, kNow), std::optional<std::uint64_t>(1'000'000'000));
  EXPECT_EQ(refreshTimerDelayNs(kNow + 3600, kNow), std::optional<std::uint64_t>(3'540'000'000'000));
  EXPECT_EQ(refreshTimerDelayNs(kNow + 60, kNow), std::nullopt);
  EXPECT_EQ(refreshTimerDelayNs(kNow + 30, kNow), std::nullopt);
  EXPECT_EQ(refreshTimerDelayNs(kNow - 5, kNow), std::nullopt);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(refreshTimerDelayNs(kMax, 0), std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  // The distance is 2^64 - 61 seconds, which still fits an unsigned 64-bit value; its product with
  // a billion does not.
  EXPECT_EQ(refreshTimerDelayNs(kMax, kMin), std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(refreshTimerDelayNs(kMin, kMin), std::nullopt);  // the point saturates at the smallest value
}

}  // namespace
}  // namespace app::account
