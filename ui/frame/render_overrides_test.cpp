/*
 * Checks each stage of render overrides with small hand-computed values: progress, easing,
 * rotation, sampling, merging and application to a plan. Two helpers build a motion and a plan
 * entry with known defaults, and the tests change just the fields they are about. The limit test
 * fills a whole list to show that replacing still works where appending is refused.
 */
#include "ui/frame/render_overrides.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ui::frame {
namespace {

// Opacity runs from 0 to 1, so with linear easing the sampled opacity equals the progress. The
// start of one second leaves room for frame times before it.
CanvasMotion motion(std::uint32_t ms, std::uint8_t repeat) {
  CanvasMotion m{};
  m.elementId = 7;
  m.startTimeNs = 1'000'000'000;
  m.durationMs = ms;
  m.repeat = repeat;
  m.opacityFrom = 0, m.hasOpacityFrom = 1;
  m.opacityTo = 1, m.hasOpacityTo = 1;
  return m;
}

TEST(RenderOverrides, ProgressFollowsTheRepeatMode) {
  struct Case {
    const char* name;
    std::uint32_t ms;
    std::uint8_t repeat;
    std::uint64_t elapsedMs;
    float t;
  };
  // Times are in milliseconds after the start. At 175 the way back is 75 of 100 done, which leaves
  // 0.25; in mode 3, 125 is 25 into the second run.
  const Case cases[] = {
      {"alternate on the way back", 100, 1, 150, 0.5f}, {"alternate further back", 100, 1, 175, 0.25f},
      {"once at its end", 100, 0, 100, 1},
      {"repeat at its end starts again", 100, 2, 100, 0}, {"once half way", 100, 0, 50, 0.5f},
      {"zero duration is its end", 0, 2, 0, 1}, {"repeat mode 3 as 2", 100, 3, 125, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CanvasMotion m = motion(c.ms, c.repeat);
    EXPECT_FLOAT_EQ(motionProgress(m, m.startTimeNs + c.elapsedMs * 1'000'000), c.t);
  }
  const CanvasMotion m = motion(100, 0);
  EXPECT_FLOAT_EQ(motionProgress(m, m.startTimeNs - 5), 0);  // before the start: from values
}

TEST(RenderOverrides, EasingsMeetTheirEnds) {
  CanvasMotion m = motion(100, 0);
  for (std::uint8_t easing : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    m.easing = easing;
    EXPECT_FLOAT_EQ(easeMotion(m, 0), 0) << int(easing);
    EXPECT_FLOAT_EQ(easeMotion(m, 1), 1) << int(easing);
  }
  m.easing = 1;
  // 0.25 * 0.25 * (3 - 0.5) = 0.15625.
  EXPECT_FLOAT_EQ(easeMotion(m, 0.25f), 0.15625f);
  m.easing = 2;
  // 1 - 0.5 * 0.5 * 0.5 = 0.875.
  EXPECT_FLOAT_EQ(easeMotion(m, 0.5f), 0.875f);
  m.easing = 3;
  // The root of 100 / 1 is 10, so the cosine is taken of 0.5 * 10 and the result is about 0.77,
  // inside the clamp.
  m.springMass = 1, m.springStiffness = 100, m.springDamping = 10;
  const float v = easeMotion(m, 0.5f);
  EXPECT_NEAR(v, 1 - std::exp(0.5 * 10 / -24.0) * std::cos(0.5 * 10), 1e-6);
}

TEST(RenderOverrides, RotationAboutAPivotKeepsThePivot) {
  const RenderTransform t = rotationAbout(90, {10, 0});
  EXPECT_NEAR(t.a * 10 + t.c * 0 + t.e, 10, 1e-5);
  EXPECT_NEAR(t.b * 10 + t.d * 0 + t.f, 0, 1e-5);
  // A point one unit to the right of the pivot must land one unit along positive y, at (10, 1),
  // which fixes the direction of the turn.
  EXPECT_NEAR(t.a * 11 + t.e, 10, 1e-5);
  EXPECT_NEAR(t.b * 11 + t.f, 1, 1e-5);
}

TEST(RenderOverrides, SamplingSkipsHalfChannelsAndMergeReplacesSampled) {
  // The third motion has element id 0 and is skipped, so only the first of the three yields an
  // override.
  std::vector<CanvasMotion> motions = {motion(100, 0), motion(100, 0), {}};
  motions[1].elementId = 8;
  motions[1].hasOpacityTo = 0;  // a from value alone takes no part
  std::vector<RenderOverride> sampled(kMaxRenderOverrides), merged(kMaxRenderOverrides);
  std::uint64_t n = 0, m = 0;
  // 50 ms into a 100 ms motion gives the opacity 0.5 expected below.
  ASSERT_EQ(sampleCanvasMotions(motions.data(), motions.size(), motions[0].startTimeNs + 50'000'000, sampled.data(), n),
            PlatformError::Success);
  ASSERT_EQ(n, 1u);
  EXPECT_FLOAT_EQ(sampled[0].opacity, 0.5f);
  const RenderOverride explicitOne{7, 0.1f, 1, {1, 0, 0, 1, 3, 4}, 1};
  ASSERT_EQ(mergeRenderOverrides(sampled.data(), n, &explicitOne, 1, merged.data(), m), PlatformError::Success);
  ASSERT_EQ(m, 1u);
  EXPECT_FLOAT_EQ(merged[0].opacity, 0.1f);
  EXPECT_EQ(merged[0].hasTransform, 1);
  EXPECT_FLOAT_EQ(merged[0].transform.e, 3);
}

TEST(RenderOverrides, The2049thOverrideIsRefused) {
  std::vector<CanvasMotion> motions(kMaxRenderOverrides + 1, motion(100, 0));
  std::vector<RenderOverride> out(kMaxRenderOverrides), merged(kMaxRenderOverrides);
  std::uint64_t n = 0, m = 0;
  // Frame time 0 lies before every start, yet a motion at progress 0 still yields an override and
  // takes a slot.
  EXPECT_EQ(sampleCanvasMotions(motions.data(), motions.size(), 0, out.data(), n), PlatformError::RenderOverrideListFull);
  ASSERT_EQ(sampleCanvasMotions(motions.data(), kMaxRenderOverrides, 0, out.data(), n), PlatformError::Success);
  // The sampled overrides all carry id 7; numbering them from 1 puts element 5 in the full list
  // for the replacement below.
  for (std::uint64_t i = 0; i < n; ++i) out[i].elementId = i + 1;
  const RenderOverride extra{999'999, 1, 1, {}, 0};
  EXPECT_EQ(mergeRenderOverrides(out.data(), n, &extra, 1, merged.data(), m), PlatformError::RenderOverrideListFull);
  const RenderOverride again{5, 1, 1, {}, 0};  // replacing needs no room
  EXPECT_EQ(mergeRenderOverrides(out.data(), n, &again, 1, merged.data(), m), PlatformError::Success);
}

// The opacity of 0.5 makes a multiplied override visible, and id 0 gives an entry that no override
// can reach.
RenderPlanEntry entry(std::uint64_t id, float x, float y, float w, float h) {
  RenderPlanEntry e{};
  e.elementId = id;
  e.hasElementId = id != 0;
  e.opacity = 0.5f;
  e.transform = kIdentityTransform;
  e.extent = {x, y, w, h, 1};
  e.deviceBounds = {x, y, w, h, 1};
  return e;
}

TEST(RenderOverrides, ApplicationChangesEntriesAndReportsDamage) {
  // The third entry belongs to no element; it keeps its place and counts only towards the scene
  // bounds.
  RenderPlanEntry plan[3] = {entry(1, 0, 0, 10, 10), entry(2, 20, 0, 10, 10), entry(0, 0, 40, 5, 5)};
  plan[1].clip = {0, 0, 100, 100, 1};
  const RenderOverride current[] = {{1, 3, 1, {}, 0}, {2, 0, 0, {1, 0, 0, 1, 5, 7}, 1}};
  const RenderOverride previous[] = {{1, 3, 1, {}, 0}};  // element 1 unchanged
  const DepartingElement departing[] = {{2, {60, 60, 4, 4}, 1}, {9, {90, 90, 4, 4}, 1}};
  const OverrideOutcome o = applyRenderOverrides(plan, 3, current, 2, previous, 1, departing, 2);
  EXPECT_FLOAT_EQ(plan[0].opacity, 0.5f);  // 3 counts as 1
  EXPECT_FLOAT_EQ(plan[1].deviceBounds.x, 25);
  EXPECT_FLOAT_EQ(plan[1].deviceBounds.y, 7);
  EXPECT_FLOAT_EQ(plan[1].deviceBounds.width, 10);
  // Only element 2 changed: its plain bounds and its moved bounds.
  ASSERT_EQ(o.changeDamage.present, 1);
  // The plain box spans x 20 to 30 and y 0 to 10, the moved one x 25 to 35 and y 7 to 17. Their
  // union starts at 20 and is 15 wide and 17 high.
  EXPECT_FLOAT_EQ(o.changeDamage.x, 20);
  EXPECT_FLOAT_EQ(o.changeDamage.width, 15);
  EXPECT_FLOAT_EQ(o.changeDamage.height, 17);
  ASSERT_EQ(o.departingDamage.present, 1);  // element 9 is in neither list
  EXPECT_FLOAT_EQ(o.departingDamage.x, 60);
  EXPECT_FLOAT_EQ(o.departingDamage.width, 4);
  // The entry without an element ends at y 40 + 5 = 45 and sets the height.
  EXPECT_FLOAT_EQ(o.sceneBounds.height, 45);

  RenderPlanEntry outside = entry(3, 0, 0, 10, 10);
  outside.clip = {0, 0, 20, 20, 1};
  // A shift of 500 takes the box wholly outside the 20 by 20 clip, so its bounds become absent
  // with zero sizes.
  const RenderOverride away{3, 0, 0, {1, 0, 0, 1, 500, 0}, 1};
  (void)applyRenderOverrides(&outside, 1, &away, 1, nullptr, 0, nullptr, 0);
  EXPECT_EQ(outside.deviceBounds.present, 0);
  EXPECT_FLOAT_EQ(outside.deviceBounds.width, 0);
}

TEST(RenderOverrides, AnOverrideOpacityThatIsNotANumberCountsAsOne) {
  RenderPlanEntry plan[2] = {entry(1, 0, 0, 10, 10), entry(2, 20, 0, 10, 10)};
  const float nan = std::nanf("");
  // NaN counts as 1 and keeps 0.5, while -0.5 is raised to 0 and makes the entry fully
  // transparent.
  const RenderOverride current[] = {{1, nan, 1, {}, 0}, {2, -0.5f, 1, {}, 0}};
  (void)applyRenderOverrides(plan, 2, current, 2, nullptr, 0, nullptr, 0);
  EXPECT_FLOAT_EQ(plan[0].opacity, 0.5f);
  EXPECT_FLOAT_EQ(plan[1].opacity, 0.0f);
}

TEST(RenderOverrides, NoOverridesLeaveThePlanAndNoDamage) {
  RenderPlanEntry plan[2] = {entry(1, 0, 0, 10, 10), entry(2, 20, 0, 10, 10)};
  // Null lists are fine with a count of 0. The scene bounds are still gathered, here from x 0 to
  // 30.
  const OverrideOutcome o = applyRenderOverrides(plan, 2, nullptr, 0, nullptr, 0, nullptr, 0);
  EXPECT_EQ(o.changeDamage.present, 0);
  EXPECT_EQ(o.departingDamage.present, 0);
  EXPECT_FLOAT_EQ(o.sceneBounds.width, 30);
  EXPECT_FLOAT_EQ(plan[1].opacity, 0.5f);
}

}  // namespace
}  // namespace ui::frame
