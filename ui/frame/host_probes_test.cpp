#include "ui/frame/host_probes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ui::frame {
namespace {

TEST(HostProbes, StartUpValuesAreTheHostsAnswers) {
  EXPECT_EQ(signedZeroProbe(), measureSignedZeroForTesting());
  EXPECT_EQ(logarithmProbe(), measureLogarithmForTesting());
  // The bits come in pairs, one pair per operation.
  EXPECT_EQ(signedZeroProbe() & ~15u, 0u);
  EXPECT_TRUE((signedZeroProbe() & 3u) == 0 || (signedZeroProbe() & 3u) == 3);
  EXPECT_TRUE((signedZeroProbe() & 12u) == 0 || (signedZeroProbe() & 12u) == 12);
  EXPECT_LE(logarithmProbe(), 1);
  // log10(1e-20f) lies just below or above -20: the probe tells which.
  volatile float tiny = 1e-20f;
  EXPECT_EQ(logarithmProbe() == 1, std::log10(tiny) < -20.0f);
}

}  // namespace
}  // namespace ui::frame
