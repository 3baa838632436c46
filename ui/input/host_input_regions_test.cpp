/*
 * Builds a small widget tree, runs the region sync through the installed service table and reads
 * what the test platform received.
 */
#include "ui/input/host_input_regions.h"

#include "ui/input/input_test_support.h"

namespace ui::input {
namespace {

class HostInputRegionsTest : public InputFixture {};

TEST_F(HostInputRegionsTest, DragAreasAndTheWidgetsInsideThemReachThePlatform) {
  const int root = static_cast<int>(node(-1, 0, 1));
  const std::size_t bar = node(root, 0, 2, {0, 0, 320, 30});
  at(bar).windowDragRegion = 1;
  node(static_cast<int>(bar), 31, 3, {280, 5, 30, 20});      // a button inside: stays with the view
  const std::size_t hiddenButton = node(static_cast<int>(bar), 31, 4, {200, 5, 30, 20});
  at(hiddenButton).hidden = 1;
  node(root, 31, 5, {10, 100, 30, 20});                       // outside any drag area: no region
  const LayerServices& ls = state_->layerServices;
  ASSERT_TRUE(ls.syncHostInputRegions(ls.context, state_, 0, 1));
  // Five nodes give two regions, the bar and the visible button on it, with the bar first because
  // it comes first in the tree.
  ASSERT_EQ(platform_->inputRegionCount, 2u);
  EXPECT_EQ(platform_->inputRegions[0].flag, 0);
  EXPECT_EQ(platform_->inputRegions[0].rect.width, 320.0f);
  EXPECT_EQ(platform_->inputRegions[1].flag, 1);
  EXPECT_EQ(platform_->inputRegions[1].rect.x, 280.0f);
  // Without a drag area nothing is sent.
  at(bar).windowDragRegion = 0;
  // Reset by hand, so the zero expected below cannot be mistaken for the count of the first send.
  platform_->inputRegionCount = 0;
  EXPECT_FALSE(ls.syncHostInputRegions(ls.context, state_, 0, 1));
  EXPECT_EQ(platform_->inputRegionCount, 0u);
}

}  // namespace
}  // namespace ui::input
