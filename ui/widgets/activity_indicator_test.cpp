#include "ui/widgets/activity_indicator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ui/widgets/internal/test_lists.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

WidgetNode spinner(WidgetRect frame, float value) {
  WidgetNode n{};
  n.id = 4;
  n.kind = 55;
  n.layoutFrame = frame;
  n.value = value;
  return n;
}

PaintContext segmented(std::uint8_t count) {
  PaintContext c = kDefaultPaintContext;
  c.segmentedIndicator = 1;
  c.indicatorSegments = count;
  return c;
}

TEST(ActivityIndicator, SegmentCountIsClampedToThreeToFifteen) {
  const std::pair<std::uint8_t, std::uint64_t> cases[] = {{0, 3}, {1, 3}, {2, 3}, {3, 3}, {8, 8}, {15, 15}, {20, 15}};
  for (auto [count, want] : cases) {
    SCOPED_TRACE(count);
    TestList list;
    ASSERT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), segmented(count)),
              PlatformError::Success);
    EXPECT_EQ(list.count(), want);
    EXPECT_EQ(list.side->pathElementCount, 8 * want);
    EXPECT_EQ(list[0].fillPath.elementId, 4u * 16 + 1);
    EXPECT_EQ(list[want - 1].fillPath.elementId, 4u * 16 + want);
  }
}

TEST(ActivityIndicator, OpacityTrailsBehindTheHead) {
  PaintContext c = segmented(8);
  c.indicatorLow = 0.2f;
  TestList list;
  ASSERT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), c), PlatformError::Success);
  ASSERT_EQ(list.count(), 8u);
  const float a = c.palette.entries[4].a;
  EXPECT_FLOAT_EQ(list[0].fillPath.paint.color.a, a) << "the head";
  EXPECT_FLOAT_EQ(list[1].fillPath.paint.color.a, a * (1 - 0.8f * 7 / 8)) << "the faintest";
  EXPECT_FLOAT_EQ(list[7].fillPath.paint.color.a, a * (1 - 0.8f / 8));
  for (int k = 2; k < 8; ++k) EXPECT_GT(list[k].fillPath.paint.color.a, list[k - 1].fillPath.paint.color.a);

  c.indicatorUniformOpacity = 1;
  TestList uniform;
  ASSERT_EQ(drawIndicator(uniform.buffer, itemFor(spinner({0, 0, 40, 40}, 0.3f)), c), PlatformError::Success);
  for (std::uint64_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(uniform[k].fillPath.paint.color.a, a);
  EXPECT_FLOAT_EQ(indicatorSegmentOpacity(2, 8, 0.25f, 0.2f), 1) << "the head follows the value";
}

TEST(ActivityIndicator, SegmentZeroPointsUpAsAStadium) {
  PaintContext c = segmented(4);
  TestList list;
  ASSERT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 100, 100}, 0)), c), PlatformError::Success);
  const RenderPath& p = list[0].fillPath.path;
  ASSERT_EQ(p.count, 8u);
  const std::uint8_t verbs[8] = {0, 1, 3, 3, 1, 3, 3, 4};
  float minY = 1e9f, maxY = -1e9f;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.elements[i].verb, verbs[i]);
    if (verbs[i] == 3)
      minY = std::min(minY, p.elements[i].points[2].y), maxY = std::max(maxY, p.elements[i].points[2].y);
  }
  // Centre 50 - 32 up; its cap ends reach 26 / 2 from the segment's centre along the axis.
  EXPECT_NEAR(minY, 50 - 32 - 13, 1e-3);
  EXPECT_NEAR(maxY, 50 - 32 + 13, 1e-3);
  c.indicatorSegmentLength = 0;
  TestList none;
  ASSERT_EQ(drawIndicator(none.buffer, itemFor(spinner({0, 0, 100, 100}, 0)), c), PlatformError::Success);
  EXPECT_EQ(none.count(), 0u);
}

TEST(ActivityIndicator, TheArcStartsAtTheValueAndSpans288Degrees) {
  TestList list;
  const WidgetNode n = spinner({0, 0, 80, 80}, 0.25f);
  ASSERT_EQ(drawIndicator(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  const StrokePathCommand& s = list[0].strokePath;
  EXPECT_EQ(list.kind(0), RenderCommandKind::StrokePath);
  EXPECT_EQ(s.elementId, 4u * 16 + 2);
  EXPECT_EQ(s.roundCap, 1u);
  EXPECT_FLOAT_EQ(s.strokeWidth, 80.0f / 12);
  ASSERT_EQ(s.path.count, 5u);
  const float r = 30;
  EXPECT_NEAR(s.path.elements[0].points[0].x, 40 + r, 1e-4) << "value 0.25 starts at 0 degrees";
  EXPECT_NEAR(s.path.elements[0].points[0].y, 40, 1e-4);
  const float end = 288 * 3.14159265f / 180;
  EXPECT_NEAR(s.path.elements[4].points[2].x, 40 + r * std::cos(end), 1e-3);
  EXPECT_NEAR(s.path.elements[4].points[2].y, 40 + r * std::sin(end), 1e-3);

  WidgetNode stroked = n;
  stroked.chart.strokeWidth = 3;
  stroked.chart.hasStrokeWidth = 1;
  TestList w;
  ASSERT_EQ(drawIndicator(w.buffer, itemFor(stroked), kDefaultPaintContext), PlatformError::Success);
  EXPECT_FLOAT_EQ(w[0].strokePath.strokeWidth, 3);
}

TEST(ActivityIndicator, NegativeWidthDrawsLeftOfTheOriginAndDisabledFades) {
  TestList list;
  WidgetNode n = spinner({100, 0, -40, 40}, 0.25f);
  n.disabled = 1;
  ASSERT_EQ(drawIndicator(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  EXPECT_NEAR(list[0].strokePath.path.elements[0].points[0].x, 80 + 15, 1e-4) << "centre 80";
  EXPECT_FLOAT_EQ(list[0].strokePath.paint.color.a,
                  kDefaultPaintContext.palette.entries[4].a * kDefaultPaintContext.disabledOpacity);
  TestList none;
  ASSERT_EQ(drawIndicator(none.buffer, itemFor(spinner({0, 0, 0, 40}, 0)), kDefaultPaintContext),
            PlatformError::Success);
  EXPECT_EQ(none.count(), 0u);
}

TEST(ActivityIndicator, AFullPathTableStopsTheSegments) {
  TestList list;
  list.side->pathElementCount = kMaxRenderPathElements - 20;  // room for two segments
  EXPECT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), segmented(8)),
            PlatformError::ChartPathElementListFull);
  EXPECT_EQ(list.count(), 2u);
  TestList full(0);
  EXPECT_EQ(drawIndicator(full.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), kDefaultPaintContext),
            PlatformError::DisplayListFull);
}

}  // namespace
}  // namespace ui::widgets
