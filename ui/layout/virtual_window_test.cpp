#include "ui/layout/virtual_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace ui::layout {
namespace {

TEST(VirtualWindow, OneListAtThreeOffsets) {
  VirtualWindow w = computeVirtualWindow({10, 1, 20, 4, 50, 30});
  EXPECT_EQ(w.contentExtent, 236.0f);
  EXPECT_EQ(w.clampedOffset, 30.0f);
  EXPECT_EQ(w.firstVisible, 1u);
  EXPECT_EQ(w.lastVisible, 3u);
  EXPECT_EQ(w.startIndex, 0u);
  EXPECT_EQ(w.endIndex, 5u);
  EXPECT_EQ(w.leadingExtent, 0.0f);
  EXPECT_EQ(w.trailingExtent, 120.0f);
  w = computeVirtualWindow({10, 0, 20, 4, 50, 1000});
  EXPECT_EQ(w.clampedOffset, 186.0f);
  EXPECT_EQ(w.elasticOffset, 236.0f);
  EXPECT_EQ(w.firstVisible, 7u);
  EXPECT_EQ(w.lastVisible, 9u);
  EXPECT_EQ(w.startIndex, 7u);
  EXPECT_EQ(w.endIndex, 10u);
  EXPECT_EQ(w.leadingExtent, 168.0f);
  w = computeVirtualWindow({10, 0, 20, 4, 50, -80});
  EXPECT_EQ(w.clampedOffset, 0.0f);
  EXPECT_EQ(w.elasticOffset, -50.0f);
  EXPECT_EQ(w.firstVisible, 0u);
  EXPECT_EQ(w.lastVisible, 2u);
  EXPECT_EQ(w.trailingExtent, 168.0f);
  w = computeVirtualWindow({3, 0, 20, 0, 100, 0});
  EXPECT_EQ(w.contentExtent, 60.0f);
  EXPECT_EQ(w.endIndex, 3u);
  EXPECT_EQ(w.lastVisible, 2u);
  w = computeVirtualWindow({10, 0, 20, 4, 50, std::numeric_limits<float>::infinity()});
  EXPECT_EQ(w.clampedOffset, 0.0f);
}

TEST(VirtualWindow, TheVisibleRangeWidenedByTheOverscan) {
  VirtualWindow w = computeVirtualWindow({100, 2, 20, 0, 100, 0});
  EXPECT_EQ(w.startIndex, 0u);
  EXPECT_EQ(w.endIndex, 7u);
  EXPECT_EQ(w.firstVisible, 0u);
  EXPECT_EQ(w.lastVisible, 4u);
  EXPECT_EQ(w.contentExtent, 2000.0f);
  EXPECT_EQ(w.trailingExtent, 20.0f * 93);

  w = computeVirtualWindow({100, 2, 20, 0, 100, 410});
  EXPECT_EQ(w.firstVisible, 20u);
  EXPECT_EQ(w.startIndex, 18u);
  EXPECT_EQ(w.endIndex, 28u);
  EXPECT_EQ(w.leadingExtent, 360.0f);

  // Offsets are clamped; the elastic one stays within a viewport past either end.
  w = computeVirtualWindow({10, 0, 20, 5, 100, 1000});
  EXPECT_EQ(w.contentExtent, 245.0f);
  EXPECT_EQ(w.clampedOffset, 145.0f);
  EXPECT_EQ(w.elasticOffset, 245.0f);
  w = computeVirtualWindow({10, 0, 20, 5, 100, -500});
  EXPECT_EQ(w.clampedOffset, 0.0f);
  EXPECT_EQ(w.elasticOffset, -100.0f);
  w = computeVirtualWindow({10, 0, 20, 0, 100, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(w.clampedOffset, 0.0f);
  EXPECT_EQ(w.endIndex, 5u);

  // A row that begins less than one gap past the far edge counts as visible.
  w = computeVirtualWindow({10, 0, 20, 10, 85, 0});
  EXPECT_EQ(w.endIndex, 4u);

  const VirtualWindowRequest empty[] = {{0, 0, 20, 0, 100, 0}, {10, 0, 0, 0, 100, 0},
                                        {10, 0, 20, 0, 0, 0}, {10, 0, std::numeric_limits<float>::quiet_NaN(), 0, 100, 0}};
  for (const VirtualWindowRequest& r : empty) {
    const VirtualWindow z = computeVirtualWindow(r);
    EXPECT_EQ(z.endIndex, 0u);
    EXPECT_EQ(z.contentExtent, 0.0f);
  }
  const VirtualWindow huge = computeVirtualWindow({1000000, 2, 20, 0, 100, 0});
  EXPECT_EQ(huge.endIndex, 7u);
}

}  // namespace
}  // namespace ui::layout
