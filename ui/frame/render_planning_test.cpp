/*
 * Runs short hand-built command lists through planRenderCommands and checks the status, the count
 * and the entries written. Small builders make one command each, and Planner owns the output array
 * and passes a capacity that a test can lower to reach the full-list case. Entries past the
 * returned count mean nothing, so the tests check the count before they read the plan.
 */
#include "ui/frame/render_planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ui::frame {
namespace {

RenderCommand fill(float x, float y, float w, float h, std::uint64_t id = 0) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.elementId = id;
  c.fillRect.rect = {x, y, w, h};
  return c;
}
RenderCommand clip(float x, float y, float w, float h) {
  RenderCommand c{};
  c.kind = 0;
  c.clip.rect = {x, y, w, h};
  return c;
}
RenderCommand simple(std::uint8_t kind) {
  RenderCommand c{};
  c.kind = kind;
  return c;
}
RenderCommand opacity(float v) {
  RenderCommand c = simple(2);
  c.opacity.opacity = v;
  return c;
}
RenderCommand transform(RenderTransform t) {
  RenderCommand c = simple(4);
  c.transform = t;
  return c;
}

struct Planner {
  std::vector<RenderPlanEntry> plan = std::vector<RenderPlanEntry>(2048);
  // capacity must not exceed the 2048 entries allocated above, since the planner checks against
  // this number and not against the vector.
  RenderPlanResult run(const std::vector<RenderCommand>& list, std::uint64_t capacity = 2048) {
    return planRenderCommands(list.data(), list.size(), plan.data(), capacity);
  }
};

TEST(RenderPlanning, StacksAndPlanCapacityGiveTheirStatuses) {
  Planner p;
  // Thirty-two open clips fill the stack and succeed without pops; the thirty-third push has no
  // slot.
  std::vector<RenderCommand> clips(32, clip(0, 0, 100, 100));
  EXPECT_EQ(p.run(clips).status, PlatformError::Success);
  clips.push_back(clip(0, 0, 100, 100));
  EXPECT_EQ(p.run(clips).status, PlatformError::RenderStackOverflow);
  std::vector<RenderCommand> opacities(33, opacity(1));
  EXPECT_EQ(p.run(opacities).status, PlatformError::RenderStackOverflow);
  EXPECT_EQ(p.run({simple(3)}).status, PlatformError::RenderStackUnderflow);
  EXPECT_EQ(p.run({clip(0, 0, 1, 1), simple(1), simple(1)}).status, PlatformError::RenderStackUnderflow);
  // The eleventh fill finds the count equal to capacity 10. With ten fills the plan is exactly
  // full, which is no error.
  std::vector<RenderCommand> draws(11, fill(0, 0, 5, 5));
  EXPECT_EQ(p.run(draws, 10).status, PlatformError::RenderListFull);
  draws.pop_back();
  EXPECT_EQ(p.run(draws, 10).count, 10u);
}

TEST(RenderPlanning, OpacityMultipliesAndInvisibleCommandsAreSkipped) {
  Planner p;
  // The first fill sees 0.5 * 0.5 = 0.25. One pop restores 0.5 for the second, and two more lead
  // back to 1 before the 0 is pushed.
  const RenderPlanResult r = p.run({opacity(0.5f), opacity(0.5f), fill(0, 0, 4, 4, 0x35), simple(3), opacity(2),
                                    fill(0, 0, 4, 4), simple(3), simple(3), opacity(0), fill(0, 0, 4, 4), simple(3),
                                    fill(1, 1, 0, 5)});
  ASSERT_EQ(r.status, PlatformError::Success);
  ASSERT_EQ(r.count, 2u);  // under opacity 0 and the empty rectangle give nothing
  EXPECT_FLOAT_EQ(p.plan[0].opacity, 0.25f);
  EXPECT_EQ(p.plan[0].hasElementId, 1);
  EXPECT_EQ(p.plan[0].elementId, 0x35u);
  EXPECT_FLOAT_EQ(p.plan[1].opacity, 0.5f);  // 2 counts as 1
  EXPECT_EQ(p.plan[1].hasElementId, 0);
}

TEST(RenderPlanning, AnOpacityThatIsNotANumberCountsAsOne) {
  Planner p;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const RenderPlanResult r =
      p.run({opacity(0.5f), opacity(nan), fill(0, 0, 4, 4), simple(3), simple(3), opacity(-nan), fill(0, 0, 4, 4)});
  ASSERT_EQ(r.status, PlatformError::Success);
  ASSERT_EQ(r.count, 2u);
  EXPECT_FLOAT_EQ(p.plan[0].opacity, 0.5f);
  EXPECT_FLOAT_EQ(p.plan[1].opacity, 1.0f);
}

TEST(RenderPlanning, ClipsCutDeviceBoundsAndDisjointClipsHideEverything) {
  Planner p;
  // The negative width makes the first clip span x 10 to 20, so the first fill keeps 10 by 10. The
  // clip at 50 does not meet it, and the empty clip that results hides the second fill.
  RenderPlanResult r = p.run({clip(20, 0, -10, 10), fill(0, 0, 30, 30), clip(50, 50, 5, 5), fill(0, 0, 100, 100)});
  ASSERT_EQ(r.count, 1u);
  const CommandExtent& b = p.plan[0].deviceBounds;
  EXPECT_FLOAT_EQ(b.x, 10);
  EXPECT_FLOAT_EQ(b.width, 10);
  EXPECT_FLOAT_EQ(b.height, 10);
  EXPECT_EQ(r.sceneBounds.present, 1);
  EXPECT_FLOAT_EQ(r.sceneBounds.width, 10);
  r = p.run({});
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.sceneBounds.present, 0);
}

TEST(RenderPlanning, TransformsComposeAndRotatedBoundsBoxTheCorners) {
  Planner p;
  const float s = 0.70710678f;
  const RenderPlanResult r = p.run({transform({1, 0, 0, 1, 100, 0}), transform({s, s, -s, s, 0, 0}),
                                    fill(0, 0, 10, 10), fill(0, 0, 10, 10)});
  ASSERT_EQ(r.count, 2u);
  const CommandExtent& b = p.plan[0].deviceBounds;
  // Corners (0,0) (7.07,7.07) (-7.07,7.07) (0,14.14), moved right by 100.
  EXPECT_NEAR(b.x, 100 - 7.0710678, 1e-4);
  EXPECT_NEAR(b.y, 0, 1e-4);
  EXPECT_NEAR(b.width, 14.142136, 1e-4);
  EXPECT_NEAR(b.height, 14.142136, 1e-4);
  EXPECT_FLOAT_EQ(p.plan[0].transform.e, 100);  // the rotation applies first
  // The extent stays in local units, 10 wide, while the device box is about 14.14 wide.
  EXPECT_FLOAT_EQ(p.plan[0].extent.width, 10);
}

}  // namespace
}  // namespace ui::frame
