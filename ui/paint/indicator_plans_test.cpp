#include "ui/paint/indicator_plans.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = indicator_anchor_wire;

// The widget pointer stays null, so a request built from this item carries the value 0.
PaintItem itemAt(RenderRect frame) {
  PaintItem p{};
  p.drawingId = 5;
  p.frame = frame;
  return p;
}

TEST(IndicatorPlans, TheBuiltInCentreIsTheFramesMiddle) {
  EXPECT_FLOAT_EQ(indicatorCenter(itemAt({10, 10, 20, 10}), kDefaultPaintContext).x, 20);
  EXPECT_FLOAT_EQ(indicatorCenter(itemAt({10, 10, 20, 10}), kDefaultPaintContext).y, 15);
  EXPECT_FLOAT_EQ(indicatorCenter(itemAt({30, 10, -20, 10}), kDefaultPaintContext).x, 20);
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapGeometry = 1;
  snapped.scale = 2;
  // The edges 10.3 and 15.3 snap to 10.5 and 15.5 at scale 2, so the centre is 13; the y edges 0
  // and 5 already lie on device pixels.
  EXPECT_FLOAT_EQ(indicatorCenter(itemAt({10.3f, 0, 5, 5}), snapped).x, 13);
  EXPECT_FLOAT_EQ(indicatorCenter(itemAt({10.3f, 0, 5, 5}), snapped).y, 2.5f);
}

std::vector<std::uint8_t> gRequest;
std::uint32_t gCount = 4;
// Runs last on the finished answer, so a test can spoil one field of an otherwise valid plan.
std::function<void(std::uint8_t*)> gEdit;

// An indicator plan owner whose centre is the built-in one (test code), with gCount anchors.
std::size_t centreOwner(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gRequest.assign(q, q + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  // Starts from the default context instead of one holding this hook, so indicatorCenter below
  // takes the built-in path and does not call back into this function.
  PaintContext c = kDefaultPaintContext;
  c.snapGeometry = q[w::kSnappingAt] == 2 ? 1 : 0;
  c.scale = getF(q + w::kScaleAt);
  const PaintItem item = itemAt({getF(q + w::kFrameAt), getF(q + w::kFrameAt + 4), getF(q + w::kFrameAt + 8),
                                 getF(q + w::kFrameAt + 12)});
  const RenderPoint centre = indicatorCenter(item, c);
  // Written unchanged even when out of range, which the death test needs, while the loop below
  // stops at 15 anchors because 40 + 8 * 15 already fills the 160 bytes.
  put32(a + w::kCountAt, gCount);
  putF(a + w::kCentreAt, centre.x), putF(a + w::kCentreAt + 4, centre.y);
  put64(a + w::kExtraAt, 99);
  for (std::uint32_t i = 0; i < gCount && i < 15; ++i) putF(a + w::kAnchorsAt + 8 * i, float(i)), putF(a + w::kAnchorsAt + 8 * i + 4, 1);
  if (gEdit) gEdit(a);
  return w::kAnswerSize;
}

TEST(IndicatorPlans, TheOwnersPlanGivesTheCentreAndAnchors) {
  gEdit = nullptr;
  gCount = 15;
  PaintContext c = kDefaultPaintContext;
  c.snapGeometry = 1;
  c.scale = 2;
  c.segmentedIndicator = 1;
  c.indicatorSegments = 9;
  PaintContext owned = c;
  owned.controlExtensionHook = paintHookSlot(centreOwner);
  for (const RenderRect f : {RenderRect{10.3f, 0, 5, 5}, RenderRect{30, 10, -20, 10}}) {
    // The second call sends the raw frame, so the negative width is normalised on the hook's side.
    // Exact equality is expected because both sides run the same arithmetic on the same floats.
    const RenderPoint a = indicatorCenter(itemAt(f), c), b = indicatorCenter(itemAt(f), owned);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
  }
  // This query replaces gRequest, so the byte checks below describe the frame {1, 2, 3, 4}.
  const IndicatorPlan plan = queryIndicatorPlan(itemAt({1, 2, 3, 4}), owned);
  EXPECT_EQ(plan.anchorCount, 15u);
  EXPECT_EQ(plan.extra, 99u);
  EXPECT_FLOAT_EQ(plan.anchors[14].x, 14);
  const std::uint8_t* q = gRequest.data();
  ASSERT_EQ(gRequest.size(), 256u);
  // The offsets here are literals on purpose of pinning the layout: changing a wire constant fails
  // the test although both sides share it. The kind is low byte first, 51 + 1 * 256 = 307.
  EXPECT_EQ(q[0] | (q[1] << 8), 307);
  EXPECT_EQ(q[2], 1);
  EXPECT_EQ(q[3], 3);
  EXPECT_EQ(q[4], 1);
  EXPECT_EQ(q[5], 2);
  EXPECT_FLOAT_EQ(getF(q + 8 + 12), 4);
  std::uint64_t id;
  std::memcpy(&id, q + 28, 8);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(get32(q + 52), 9u);
  EXPECT_FLOAT_EQ(getF(q + 56 + 12), c.indicatorLow);
  EXPECT_EQ(get32(q + 72), c.longMotionDurationMs);
  EXPECT_FLOAT_EQ(getF(q + 80), 2);
}

TEST(IndicatorPlansDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  // In this style the child process runs the test again from its start, so the globals are set up
  // there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::uint32_t count;
    std::function<void(std::uint8_t*)> edit;
  };
  // In order: a count below 3, a count above 15, a stray byte at 72 just after the fourth anchor,
  // a non-zero word in the reserved bytes 4 to 15, and a wrong version.
  const Case cases[] = {
      {"^invalid indicator anchors\n", 2, nullptr},
      {"^invalid indicator anchors\n", 16, nullptr},
      {"^invalid indicator anchors\n", 4, [](std::uint8_t* a) { a[w::kAnchorsAt + 8 * 4] = 1; }},
      {"^invalid indicator anchors\n", 4, [](std::uint8_t* a) { put32(a + 8, 1); }},
      {"^invalid indicator plan result header\n", 4, [](std::uint8_t* a) { put32(a, 2); }},
  };
  PaintContext owned = kDefaultPaintContext;
  owned.controlExtensionHook = paintHookSlot(centreOwner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gCount = c.count;
    gEdit = c.edit;
    EXPECT_DEATH((void)indicatorCenter(itemAt({0, 0, 10, 10}), owned), c.text);
  }
  // Puts the shared defaults back, so no edit stays behind for a later test.
  gCount = 4;
  gEdit = nullptr;
}

}  // namespace
}  // namespace ui::paint
