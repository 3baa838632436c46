/*
 * Checks drawIndicator in two ways: the built-in drawing against hand-computed numbers, and the
 * plan route against the built-in one. builtinIndicatorOwner is a plan owner that repeats the
 * built-in geometry from the request bytes, so equal command lists show that both routes agree.
 * The globals gAskTwice and gBreak change its answers for the death tests, and each plan test sets
 * them before drawing.
 */
#include "ui/widgets/activity_indicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/runtime/packet_fields.h"

#include "tests/support/ui_widgets/test_lists.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

// Node id 4 is what the expected path identities build on: 4 * 16 + 1 and up.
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
  // Covers both sides of each bound: 2 and 3 draw three segments, 15 and 20 draw fifteen.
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
  // Segment 1 lies 1/8 of a turn ahead of the head, so it has trailed for 7/8 of a turn and loses
  // 7/8 of the 0.8 between full and minimum opacity: the factor is 0.3.
  EXPECT_FLOAT_EQ(list[1].fillPath.paint.color.a, a * (1 - 0.8f * 7 / 8)) << "the faintest";
  EXPECT_FLOAT_EQ(list[7].fillPath.paint.color.a, a * (1 - 0.8f / 8));
  for (int k = 2; k < 8; ++k) EXPECT_GT(list[k].fillPath.paint.color.a, list[k - 1].fillPath.paint.color.a);

  c.indicatorUniformOpacity = 1;
  TestList uniform;
  ASSERT_EQ(drawIndicator(uniform.buffer, itemFor(spinner({0, 0, 40, 40}, 0.3f)), c), PlatformError::Success);
  for (std::uint64_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(uniform[k].fillPath.paint.color.a, a);
  // 2/8 equals the phase 0.25, so the wrapped distance is 0.
  EXPECT_FLOAT_EQ(indicatorSegmentOpacity(2, 8, 0.25f, 0.2f), 1) << "the head follows the value";
}

TEST(ActivityIndicator, SegmentZeroPointsUpAsAStadium) {
  PaintContext c = segmented(4);
  TestList list;
  ASSERT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 100, 100}, 0)), c), PlatformError::Success);
  const RenderPath& p = list[0].fillPath.path;
  ASSERT_EQ(p.count, 8u);
  // These are PathVerb values, where cubic is 3 and close is 4; on the plan's wire the same verbs
  // are 2 and 3.
  const std::uint8_t verbs[8] = {0, 1, 3, 3, 1, 3, 3, 4};
  // The tips of both caps are end points of cubics, so the third points of the cubics suffice for
  // the vertical extent.
  float minY = 1e9f, maxY = -1e9f;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p.elements[i].verb, verbs[i]);
    if (verbs[i] == 3)
      minY = std::min(minY, p.elements[i].points[2].y), maxY = std::max(maxY, p.elements[i].points[2].y);
  }
  // Centre 50 - 32 up; its cap ends reach 26 / 2 from the segment's centre along the axis.
  EXPECT_NEAR(minY, 50 - 32 - 13, 1e-3);
  EXPECT_NEAR(maxY, 50 - 32 + 13, 1e-3);
  // A zero length is not an error: the call succeeds and appends nothing.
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
  // The start is at 0 degrees, so four pieces of 72 degrees end at 288; element 4 is the last
  // cubic and its third point the arc's end.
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
  // The frame covers x from 60 to 100. The radius is 0.375 * 40 = 15 and a value of 0.25 starts on
  // the right, hence 80 + 15.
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
  // Two segments take 16 of the 20 free elements; the third needs 8 and finds 4. The two already
  // appended stay in the list.
  list.side->pathElementCount = kMaxRenderPathElements - 20;  // room for two segments
  EXPECT_EQ(drawIndicator(list.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), segmented(8)),
            PlatformError::ChartPathElementListFull);
  EXPECT_EQ(list.count(), 2u);
  // Here the list has no room for commands while the path table is still empty, so the error names
  // the list.
  TestList full(0);
  EXPECT_EQ(drawIndicator(full.buffer, itemFor(spinner({0, 0, 40, 40}, 0)), kDefaultPaintContext),
            PlatformError::DisplayListFull);
}

// --- An indicator plan owner drawing by the built-in rules (test code) -------------------------

namespace ip = indicator_plan_wire;

// Writes commands into the result at the plan's wire layout. count is both the index of the next
// slot and the number the owner reports at the end, so it is raised once per command.
struct Owner {
  std::uint8_t* r;  // the result being written
  std::uint32_t count = 0;
  void command(std::uint64_t id, std::uint32_t kind, RenderColor c, const PathElement* e, std::uint32_t n) {
    std::uint8_t* at = r + ip::kBodyAt + ip::kCommandSize * count++;
    put64(at, id);
    put32(at + ip::kCommandKindAt, kind);
    put32(at + ip::kCommandCountAt, n);
    putF(at + 16, c.r), putF(at + 20, c.g), putF(at + 24, c.b), putF(at + 28, c.a);
    for (std::uint32_t k = 0; k < n; ++k) {
      std::uint8_t* el = at + ip::kElementsAt + ip::kElementSize * k;
      const std::uint8_t v = e[k].verb;
      // PathVerb 0, 1, 3 and 4 map to wire verbs 0, 1, 2 and 3, the reverse of wireElement.
      put32(el, v == 0 ? 0 : v == 1 ? 1 : v == 3 ? 2 : 3);
      for (int p = 0; p < 3; ++p) putF(el + 4 + 8 * p, e[k].points[p].x), putF(el + 8 + 8 * p, e[k].points[p].y);
    }
  }
};

RenderPoint add(RenderPoint a, RenderPoint d, float s) { return {a.x + d.x * s, a.y + d.y * s}; }
float radians(float degrees) { return degrees * std::numbers::pi_v<float> / 180; }
float clamp01(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

PathElement point(std::uint8_t verb, RenderPoint p) { return PathElement{{p, {}, {}}, verb}; }
PathElement cubic(RenderPoint a, RenderPoint b, RenderPoint c) { return PathElement{{a, b, c}, 3}; }

// The angles the owner asks for, in order: segments k x 360 / n - 90; the arc's a0 and each
// piece's start and end.
std::vector<float> askedAngles(const std::uint8_t* q) {
  // The result depends on request fields that stay the same between the two rounds, so the owner
  // can compute the list again on the answered request and use its indices to find the pairs. At
  // most 15 segment angles or 1 + 2 * 4 = 9 arc angles come out, within the limit of 16.
  std::vector<float> angles;
  const float value = getF(q + ip::kValueAt);
  if (q[ip::kStyleAt] != 0) {
    const std::uint32_t n = std::clamp<std::uint32_t>(get32(q + ip::kSegmentCountAt) & 0xFF, 3, 15);
    for (std::uint32_t k = 0; k < n; ++k) angles.push_back(radians(float(k) * 360.0f / float(n) - 90));
  } else {
    const float a0 = clamp01(value) * 360 - 90;
    angles.push_back(radians(a0));
    for (int i = 0; i < 4; ++i) {
      const float from = a0 + 72.0f * float(i), to = from + 72;
      angles.push_back(radians(from));
      angles.push_back(radians(to));
    }
  }
  return angles;
}

// Makes the owner send a query even after the first one has been answered.
bool gAskTwice = false;
// Edits a finished plan just before the owner returns; queries return earlier and stay as they
// are.
std::function<void(std::uint8_t*)> gBreak;

std::size_t builtinIndicatorOwner(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* r = static_cast<std::uint8_t*>(answer);
  // Zeroing first matters: checkPlan rejects non-zero bytes in the reserved area, behind the last
  // angle and behind the last command.
  std::memset(r, 0, capacity);
  put32(r, 1);
  const std::vector<float> angles = askedAngles(q);
  const float x = getF(q + ip::kFrameAt), y = getF(q + ip::kFrameAt + 4), w = getF(q + ip::kFrameAt + 8),
              h = getF(q + ip::kFrameAt + 12);
  const float C = std::min(std::fabs(w), std::fabs(h));
  if ((q[ip::kFlagsAt] & ip::kAnswered) == 0 || gAskTwice) {
    put32(r + ip::kModeAt, 1);
    putF(r + ip::kResultWidthAt, C / 12);
    put32(r + ip::kAngleCountAt, static_cast<std::uint32_t>(angles.size()));
    for (std::size_t i = 0; i < angles.size(); ++i) putF(r + ip::kBodyAt + 4 * i, angles[i]);
    return capacity;
  }
  auto sinOf = [&](std::size_t i) { return getF(q + ip::kPairsAt + 8 * i); };
  auto cosOf = [&](std::size_t i) { return getF(q + ip::kPairsAt + 8 * i + 4); };
  // The request carries the raw frame, so a negative size is turned round here: x = 0 and w = -48
  // give a centre at -24.
  const RenderPoint centre{(w < 0 ? x + w : x) + std::fabs(w) / 2, (h < 0 ? y + h : y) + std::fabs(h) / 2};
  const RenderColor color{getF(q + ip::kColorAt), getF(q + ip::kColorAt + 4), getF(q + ip::kColorAt + 8),
                          getF(q + ip::kColorAt + 12)};
  std::uint64_t I;
  std::memcpy(&I, q + ip::kIdentityAt, 8);
  Owner o{r};
  const float value = getF(q + ip::kValueAt);
  if (q[ip::kStyleAt] != 0) {
    const std::uint32_t n = static_cast<std::uint32_t>(angles.size());
    const float L = C * std::max(getF(q + ip::kFactorsAt), 0.0f), T = C * std::max(getF(q + ip::kFactorsAt + 4), 0.0f);
    const float D = C * std::max(getF(q + ip::kFactorsAt + 8), 0.0f), hh = T / 2, u = std::max(L / 2 - hh, 0.0f);
    const float t = clamp01(value), m = clamp01(getF(q + ip::kFactorsAt + 12));
    // The size test sits in the loop condition so that an invisible segment yields a plan with no
    // commands, still counted and returned like any other.
    for (std::uint32_t k = 0; L > 0 && T > 0 && k < n; ++k) {
      const RenderPoint d{cosOf(k), sinOf(k)};
      const RenderPoint s = add(centre, d, D), p{-d.y, d.x};
      const float kk = 0.5522848f * hh;
      const RenderPoint E = add(s, d, u), F = add(s, d, -u);
      const PathElement e[8] = {point(0, add(F, p, hh)),
                                point(1, add(E, p, hh)),
                                cubic(add(add(E, p, hh), d, kk), add(add(E, d, hh), p, kk), add(E, d, hh)),
                                cubic(add(add(E, d, hh), p, -kk), add(add(E, p, -hh), d, kk), add(E, p, -hh)),
                                point(1, add(F, p, -hh)),
                                cubic(add(add(F, p, -hh), d, -kk), add(add(F, d, -hh), p, -kk), add(F, d, -hh)),
                                cubic(add(add(F, d, -hh), p, kk), add(add(F, p, hh), d, -kk), add(F, p, hh)),
                                point(4, {})};
      const float V = get32(q + ip::kUniformAt) != 0 ? 1.0f : indicatorSegmentOpacity(k, n, t, m);
      RenderColor c = color;
      c.a = std::clamp(color.a * V, 0.0f, 1.0f);
      const std::uint64_t id = I == 0 ? 0 : (I * 16 + 1 + k == 0 ? I : I * 16 + 1 + k);
      o.command(id, 0, c, e, 8);
    }
  } else {
    const float rr = 0.375f * C, k = 0.4332263f * rr;
    auto at = [&](std::size_t i) { return RenderPoint{centre.x + rr * cosOf(i), centre.y + rr * sinOf(i)}; };
    auto tangent = [&](std::size_t i) { return RenderPoint{-sinOf(i), cosOf(i)}; };
    PathElement e[5];
    e[0] = point(0, at(0));
    for (std::size_t i = 0; i < 4; ++i) {
      // Index 0 holds the arc's start; piece i then has its start at 1 + 2i and its end at 2 + 2i,
      // so the last piece uses 7 and 8.
      const std::size_t from = 1 + 2 * i, to = from + 1;
      e[1 + i] = cubic(add(at(from), tangent(from), k), add(at(to), tangent(to), -k), at(to));
    }
    // Sends back the width settled by drawByPlan; the result was zeroed, so leaving this out would
    // stroke with width 0.
    putF(r + ip::kResultWidthAt, getF(q + ip::kStrokeWidthAt));
    if (rr > 0) o.command(I == 0 ? 0 : I * 16 + 2, 1, color, e, 5);
  }
  put32(r + ip::kCountAt, o.count);
  if (gBreak) gBreak(r);
  return capacity;
}

PaintContext planned(PaintContext c) {
  c.controlExtensionHook = paint::paintHookSlot(builtinIndicatorOwner);
  return c;
}

TEST(IndicatorPlan, ABuiltInRuleOwnerDrawsBothStylesAsWithout) {
  gAskTwice = false;
  gBreak = nullptr;
  // Neither square nor at the origin, so errors in the shorter side or the centre show: the side
  // is 40 and the centre (40, 40).
  WidgetNode wide = spinner({10, 20, 60, 40}, 0.3f);
  wide.disabled = 1;
  WidgetNode stroked = spinner({0, 0, -48, 48}, 0.75f);
  stroked.chart.hasStrokeWidth = 1;
  stroked.chart.strokeWidth = 3;
  PaintContext uniform = segmented(8);
  uniform.indicatorUniformOpacity = 1;
  struct Case {
    const char* name;
    WidgetNode node;
    PaintContext context;
  };
  const Case cases[] = {{"segments", wide, segmented(8)},
                        {"uniform", wide, uniform},
                        {"arc", spinner({0, 0, 40, 40}, 0.25f), kDefaultPaintContext},
                        {"stroked arc", stroked, kDefaultPaintContext}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestList plain, owned;
    ASSERT_EQ(drawIndicator(plain.buffer, itemFor(c.node), c.context), PlatformError::Success);
    ASSERT_EQ(drawIndicator(owned.buffer, itemFor(c.node), planned(c.context)), PlatformError::Success);
    ASSERT_GT(plain.count(), 0u);
    ASSERT_EQ(plain.count(), owned.count());
    for (std::uint64_t i = 0; i < plain.count(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], owned[i])) << i;
  }
}

TEST(IndicatorPlanDeathTest, BrokenPlansEndTheProcessWithTheirText) {
  // The threadsafe style runs the test binary anew for each death check; the child passes through
  // the loop and sets the two globals itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    bool askTwice;
    std::function<void(std::uint8_t*)> edit;
  };
  auto command = [](std::uint8_t* r) { return r + ip::kBodyAt; };
  // The default style is the arc, whose plan has one command of five elements. Its used bytes end
  // at 32 + 5 * 28 = 172, so byte 255 must be zero, and the plan ends at 40 + 256 = 296, so byte
  // 3879 must be too. The other edits step just past a limit: verb 4, kind 2, count 16, version 2.
  const Case cases[] = {
      {"^indicator plan repeated its appearance query\n", true, nullptr},
      {"^invalid indicator path element\n", false, [=](std::uint8_t* r) { put32(command(r) + ip::kElementsAt, 4); }},
      {"^invalid indicator command\n", false, [=](std::uint8_t* r) { put32(command(r) + ip::kCommandKindAt, 2); }},
      {"^invalid indicator command\n", false, [=](std::uint8_t* r) { command(r)[255] = 1; }},
      {"^invalid indicator plan shape\n", false, [](std::uint8_t* r) { put32(r + ip::kCountAt, 16); }},
      {"^invalid indicator plan result header\n", false, [](std::uint8_t* r) { put32(r, 2); }},
      {"^invalid indicator plan tail\n", false, [](std::uint8_t* r) { r[3879] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gAskTwice = c.askTwice;
    gBreak = c.edit;
    EXPECT_DEATH(
        {
          TestList list;
          (void)drawIndicator(list.buffer, itemFor(spinner({0, 0, 40, 40}, 0.5f)), planned(kDefaultPaintContext));
        },
        c.text);
  }
  // Both globals outlive the test, so they are put back for whatever runs next.
  gAskTwice = false;
  gBreak = nullptr;
}

}  // namespace
}  // namespace ui::widgets
