/*
 * Runs the same tooltip steps through the timer stage twice, once with no hook and once with a
 * hook program that applies the same rule, and expects identical state after each step. The hook
 * is a plain function, so it takes its behaviour from the global gPlan and leaves its trace in
 * gAsked. The fixture starts a fresh runtime on the null platform for each test and counts tooltip
 * placements instead of performing them. A second test makes the program give answers the stage
 * must refuse, and checks the message with which the process ends.
 */
#include "ui/frame_step/tooltip_timing_hook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_frame/canvas_runtime.h"
#include "ui/frame_step/motion_stages.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/canvas_render_state.h"

namespace ui::frame {
namespace {

using namespace frame_testing;

namespace tt = tooltip_timing;

enum class Plan { BuiltIn, AnswerFour, PromoteAlways };
Plan gPlan = Plan::BuiltIn;
std::vector<std::uint8_t> gAsked;  // request bytes 1 and 2 of every question

// A test stand-in for an application's compiled timing hook answering the built-in rule.
std::size_t timingProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  // Only bytes 1 and 2 matter here: which question is asked, and its flags. One program serves
  // both questions, so it must branch on byte 1.
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  gAsked.push_back(q[1]);
  gAsked.push_back(q[2]);
  const std::uint8_t flags = q[2];
  // Four is neither 0, 1 nor 2, the values the built-in plan gives to the first question.
  if (gPlan == Plan::AnswerFour) {
    a[0] = q[1] == tt::kFirst ? 4 : 0;
  } else if (q[1] == tt::kFirst) {
    // Flags 0 give 1 (clear). Flags 1+2+8 = 11 give 2 (hide), but with the pin added, 15, they
    // give 0, so a pinned tooltip outlives its deadline.
    a[0] = (flags & tt::kEligible) == 0 ? 1
           : (flags & tt::kShown) != 0 && (flags & tt::kPinned) == 0 && (flags & tt::kHideReached) != 0 ? 2
                                                                                                        : 0;
  } else {
    // The built-in rule needs both bits, flags exactly 3. PromoteAlways answers 1 even without a
    // pending tooltip, while its first answer still follows the built-in rule, so the stage gets
    // as far as this question.
    a[0] = gPlan == Plan::PromoteAlways || flags == (tt::kPending | tt::kShowReached) ? 1 : 0;
  }
  return capacity;
}

int gPlaced = 0;
PlatformError countPlacement(void*, RuntimeState*, std::size_t) { return ++gPlaced, PlatformError::Success; }

class TooltipTimingHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test anew in a child process, which then repeats the setup
    // and the plan assignments that precede the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gAsked.clear();
    platform_ = null_platform::createNullPlatform();
    state_ = startRuntime(nullPlatformOptions(*platform_));
    declareCanvasView(*state_);
    state_->layerServices.placeTooltips = countPlacement;
    render_ = canvasRenderState(*state_, 0, true);
  }
  void TearDown() override {
    stopRuntime(state_, platform_);
  }

  // One frame of input. A zero in pending, hideDeadline or pinned leaves that part of the state as
  // the earlier steps made it; showDeadline counts only together with a pending tooltip.
  struct Step {
    std::uint64_t now;
    bool focused;
    std::uint64_t pending, showDeadline, hideDeadline;
    std::uint8_t pinned;
  };
  struct Seen {
    std::uint64_t shown, pending, hide, cooldown;
    std::uint8_t pinned;
    int placed;
    bool operator==(const Seen&) const = default;
  };

  // Runs the steps (each may set a pending tooltip and deadlines first) and records the state.
  std::vector<Seen> run(const std::vector<Step>& steps, bool hooked) {
    CanvasTooltipState& t = render_->tooltip;
    // Starting from a default state lets the two runs be compared, since nothing shown or cooling
    // down carries over from the first.
    t = CanvasTooltipState{};
    t.reopenWindowMs = 300;
    t.timingHook = hooked ? timingProgram : nullptr;
    gPlaced = 0;
    std::vector<Seen> out;
    for (const Step& s : steps) {
      state_->views[0].windowFocused = s.focused;
      if (s.pending != 0) t.pending = s.pending, t.showDeadlineNs = s.showDeadline;
      if (s.hideDeadline != 0) t.hideDeadlineNs = s.hideDeadline;
      // No step can take the pin away again, so a pinned step affects those after it.
      if (s.pinned != 0) t.pinned = 1;
      EXPECT_EQ(runTooltipTimers(*state_, 0, s.now), PlatformError::Success);
      out.push_back({t.shown, t.pending, t.hideDeadlineNs, t.reopenCooldownEndNs, t.pinned, gPlaced});
    }
    return out;
  }

  null_platform::NullPlatformState* platform_ = nullptr;
  RuntimeState* state_ = nullptr;
  CanvasRenderState* render_ = nullptr;
};

TEST_F(TooltipTimingHook, TheBuiltInRuleProgramGivesTheSameTimers) {
  state_->applicationActive = 1;
  const std::vector<Step> steps = {
      {50, false, 10, 100, 0, 0},  // unfocused: cleared
      {50, true, 10, 100, 0, 0},   // not yet
      {100, true, 0, 0, 0, 0},     // shown
      {400, true, 0, 0, 400, 0},   // hidden, cooldown
      {500, true, 11, 450, 0, 0},  // shown again at once
      {600, true, 0, 0, 550, 1},   // pinned stays
  };
  const std::vector<Seen> builtIn = run(steps, false);
  const std::vector<Seen> viaHook = run(steps, true);
  EXPECT_EQ(viaHook, builtIn);
  EXPECT_EQ(builtIn[2].shown, 10u);
  // The hide at 400 opens a cooldown of reopenWindowMs: 300 ms is 300'000'000 ns, added to the
  // frame time.
  EXPECT_EQ(builtIn[3].cooldown, 400u + 300'000'000u);
  // The unfocused window ends the stage after the first question; the others ask both.
  ASSERT_GE(gAsked.size(), 4u);
  EXPECT_EQ(gAsked[0], tt::kFirst);
  EXPECT_EQ(gAsked[1], 0);
  EXPECT_EQ(gAsked[2], tt::kFirst);
  EXPECT_EQ(gAsked[3], tt::kEligible);
  EXPECT_EQ(gAsked[4], tt::kSecond);
  EXPECT_EQ(gAsked[5], tt::kPending);
}

TEST_F(TooltipTimingHook, BrokenAnswersEndTheProcess) {
  state_->applicationActive = 1;
  state_->views[0].windowFocused = true;
  render_->tooltip.timingHook = timingProgram;
  gPlan = Plan::AnswerFour;
  EXPECT_DEATH((void)runTooltipTimers(*state_, 0, 10), "^invalid compiled tooltip pointer result\n");
  gPlan = Plan::PromoteAlways;  // nothing is pending
  EXPECT_DEATH((void)runTooltipTimers(*state_, 0, 10), "^ineligible compiled tooltip deadline promotion\n");
}

}  // namespace
}  // namespace ui::frame
