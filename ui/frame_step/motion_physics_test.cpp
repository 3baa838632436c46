#include "ui/frame_step/motion_physics.h"

#include <gtest/gtest.h>

#include <vector>

namespace ui::frame {
namespace {

ScrollPhysics physics() {
  ScrollPhysics p{};
  p.velocityRetention = 0.05f;
  p.minimumVelocity = 10;
  p.overscrollFraction = 0.2f;
  p.overscrollMaximum = 0;
  p.springBackRate = 12;
  p.springBackVelocityRetention = 0.01f;
  p.settleDistance = 0.5f;
  p.overscroll = 1;
  return p;
}

TEST(ScrollPhysics, MomentumGlidesAndStops) {
  const ScrollPhysics p = physics();
  ScrollAxis a{0, 1000, 200, 2000};
  ASSERT_TRUE(scrollAxisNeedsMotion(a, p));
  a = stepScrollPhysics(a, p, 16.666667f);
  EXPECT_NEAR(a.offset, 16.67f, 0.01f);
  EXPECT_LT(a.velocity, 1000);
  EXPECT_GT(a.velocity, 0);
  EXPECT_EQ(a.viewport, 200);
  int frames = 0;
  while (scrollAxisNeedsMotion(a, p) && frames < 1000) a = stepScrollPhysics(a, p, 16.666667f), ++frames;
  EXPECT_LT(frames, 1000);
  EXPECT_EQ(a.velocity, 0);

  // A velocity equal to the minimum stops at once.
  const ScrollAxis slow = stepScrollPhysics({50, 10, 200, 2000}, p, 16);
  EXPECT_EQ(slow.offset, 50);
  EXPECT_EQ(slow.velocity, 0);
  EXPECT_FALSE(scrollAxisNeedsMotion({50, 10, 200, 2000}, p));
  // Negative time: nothing moves.
  const ScrollAxis still = stepScrollPhysics({50, 500, 200, 2000}, p, -5);
  EXPECT_EQ(still.offset, 50);
  EXPECT_EQ(still.velocity, 500);
}

TEST(ScrollPhysics, OverscrollSpringsBackAndSnaps) {
  const ScrollPhysics p = physics();
  ScrollAxis a{-30, 0, 200, 2000};
  int frames = 0;
  while (scrollAxisNeedsMotion(a, p) && frames < 200) {
    a = stepScrollPhysics(a, p, 16.666667f);
    ++frames;
    EXPECT_LE(a.offset, 0);
  }
  EXPECT_LT(frames, 200);
  EXPECT_EQ(a.offset, 0) << "snapped home";
  EXPECT_EQ(a.velocity, 0);
  // Out by exactly 0.01 is in range.
  EXPECT_FALSE(scrollAxisNeedsMotion({-0.01f, 0, 200, 2000}, ScrollPhysics{0, 10, 0.2f, 0, 12, 0, 0, 1}));
  // Overscroll allowed but no viewport: clamped to the range.
  const ScrollAxis flat = stepScrollPhysics({5, 100, 0, 0}, p, 16);
  EXPECT_EQ(flat.offset, 0);
  // Without overscroll a pull past the end is clamped and stops.
  ScrollPhysics off = p;
  off.overscroll = 0;
  const ScrollAxis clamped = stepScrollPhysics({2000, 500, 200, 2000}, off, 16);
  EXPECT_EQ(clamped.offset, 1800);
  EXPECT_EQ(clamped.velocity, 0);
  // Bounded to the allowed overscroll (viewport × fraction, capped by the maximum when set).
  ScrollPhysics capped = p;
  capped.springBackRate = 0;
  capped.overscrollMaximum = 10;
  EXPECT_EQ(stepScrollPhysics({-100, 0, 200, 2000}, capped, 16).offset, -10);
}

TEST(ScrollPhysics, ASpringBackSnapsHomeUpToFourTimesTheMinimumVelocity) {
  // Nothing moves the offset or slows the velocity here, so only the snap rule decides: within
  // the settle distance, a speed up to 4 x the minimum (10) snaps home, a faster one does not.
  ScrollPhysics p = physics();
  p.springBackRate = 0;
  p.springBackVelocityRetention = 1;
  p.settleDistance = 100;
  struct Case {
    float velocity, wantOffset, wantVelocity;
  };
  for (const Case& c : {Case{35, 0, 0}, Case{-40, 0, 0}, Case{41, -5, 41}, Case{-45, -5, -45}}) {
    SCOPED_TRACE(c.velocity);
    const ScrollAxis a = stepScrollPhysics({-5, c.velocity, 200, 2000}, p, 16);
    EXPECT_EQ(a.offset, c.wantOffset);
    EXPECT_EQ(a.velocity, c.wantVelocity);
  }
  // Farther than the settle distance, even a slow spring-back does not snap.
  p.settleDistance = 4;
  EXPECT_EQ(stepScrollPhysics({-5, 0, 200, 2000}, p, 16).offset, -5);
}

TEST(MotionTiming, EasingAndStartTimes) {
  MotionTiming t{0, 100, 0, 1, 220, 28};
  EXPECT_EQ(timedMotionProgress(t, 5'000'000), 0) << "a first frame starts the motion";
  EXPECT_EQ(t.startNs, 5'000'000u);
  EXPECT_NEAR(timedMotionProgress(t, 55'000'000), 0.5f, 1e-6);
  EXPECT_EQ(timedMotionProgress(t, 500'000'000), 1);
  MotionTiming future{900, 100, 1, 1, 220, 28};
  (void)timedMotionProgress(future, 100);
  EXPECT_EQ(future.startNs, 100u);
  MotionTiming instant{0, 0, 1, 1, 220, 28};
  EXPECT_EQ(timedMotionProgress(instant, 7), 1) << "duration 0 finishes at once";
  EXPECT_FLOAT_EQ(easeProgress(1, 0.5f, 1, 1, 1), 0.5f);
  EXPECT_FLOAT_EQ(easeProgress(2, 0.5f, 1, 1, 1), 0.875f);
  EXPECT_FLOAT_EQ(easeProgress(1, 0.25f, 1, 1, 1), 0.15625f);  // smoothstep, not linear
  // The spring: 1 - cos(sqrt(k / m) t) exp(t c / (m x -24)) with the reset values 1, 220, 28.
  EXPECT_NEAR(easeProgress(3, 0.5f, 1, 220, 28), 0.7634306f, 1e-5);
  EXPECT_NEAR(easeProgress(3, 0.1f, 1, 220, 28), 0.9221845f, 1e-5);
  EXPECT_EQ(easeProgress(3, 0.5f, 0, 0, 0), easeProgress(3, 0.5f, 0.001f, 1, 0.001f)) << "floors on the spring";
}

TEST(RevealTransition, EndsAtItsTargetsAndResets) {
  std::vector<WidgetNode> nodes(3);
  nodes[1].layoutFrame = {0, 40, 100, 20};
  std::vector<WidgetNodeFrameState> presented(3);
  RevealTransition tr{};
  tr.reset();
  tr.entries[0] = {1, 40, 20, 100, 30};
  tr.entries[1] = {9, 0, 0, 1, 1};  // no such node
  tr.entryCount = 2;
  tr.durationMs = 100;
  tr.easing = 0;
  tr.active = 1;
  RevealStep s = advanceRevealTransition(tr, nodes.data(), 3, presented.data(), 1'000'000);
  EXPECT_FALSE(s.done);
  EXPECT_FALSE(s.moved) << "progress 0 on the first frame";
  s = advanceRevealTransition(tr, nodes.data(), 3, presented.data(), 51'000'000);
  EXPECT_TRUE(s.moved);
  EXPECT_FLOAT_EQ(nodes[1].layoutFrame.y, 70);
  EXPECT_FLOAT_EQ(nodes[1].layoutFrame.height, 25);
  EXPECT_FLOAT_EQ(presented[1].presented.y, 70);
  EXPECT_FLOAT_EQ(s.dirty.y, 40);
  s = advanceRevealTransition(tr, nodes.data(), 3, presented.data(), 200'000'000);
  EXPECT_TRUE(s.done);
  EXPECT_FLOAT_EQ(nodes[1].layoutFrame.y, 100);
  EXPECT_FLOAT_EQ(nodes[1].layoutFrame.height, 30);
  EXPECT_EQ(tr.active, 0);
  EXPECT_EQ(tr.stiffness, 220);
  EXPECT_EQ(tr.damping, 28);
  EXPECT_EQ(tr.mass, 1);
  EXPECT_EQ(tr.easing, 1);
  EXPECT_EQ(tr.entryCount, 0u);

  RevealTransition zero{};
  zero.reset();
  zero.entries[0] = {1, 0, 5, 10, 15};
  zero.entryCount = 1;
  zero.active = 1;
  s = advanceRevealTransition(zero, nodes.data(), 3, nullptr, 5);
  EXPECT_TRUE(s.done) << "duration 0 finishes in the first frame";
  EXPECT_FLOAT_EQ(nodes[1].layoutFrame.y, 10);
}

}  // namespace
}  // namespace ui::frame
