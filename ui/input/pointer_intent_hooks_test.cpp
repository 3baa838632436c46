// The pointer stage through a canvas view's view program: a program answering the built-in rule
// keeps hover, tracking, cursor and press as no program does, its selectors and answers decide
// them, broken answers end the process, and the request layouts are pinned here.
#include "ui/input/pointer_intent_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ui/input/input_dispatch.h"
#include "ui/input/input_test_support.h"
#include "ui/input/view_program_test_support.h"

namespace ui::input {
namespace {

namespace pi = pointer_stage;

constexpr std::uint8_t kGroup = 0, kButton = 31, kField = 35, kSplit = 57, kDivider = 58;

// A test program standing in for an application's view program: each pointer-stage question by
// the built-in rule or by a fixed answer, every other question by the built-in rules. It keeps
// every pointer-stage request.
struct StageProgram {
  static inline std::vector<std::uint8_t> selectors, press, changes;  // empty: the built-in rule
  static inline std::vector<std::vector<std::uint8_t>> asked;
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    const std::uint8_t op = length == pi::kRequest && q[pi::kFamilyAt] == pi::kFamily ? q[pi::kOperationAt] : 0;
    const std::vector<std::uint8_t>* fixed = op == pi::kSelectors ? &selectors
                                             : op == pi::kPress   ? &press
                                             : op == pi::kChanges ? &changes
                                                                  : nullptr;
    if (fixed == nullptr) return builtInViewProgram(question, length, answer, 1);
    asked.emplace_back(q, q + length);
    if (fixed->empty()) return builtInPointerIntents(q, length, a);
    std::memcpy(a, fixed->data(), std::min(fixed->size(), capacity));
    return fixed->size();
  }
  static void reset() {
    selectors.clear(), press.clear(), changes.clear();
    asked.clear();
  }
};

class PointerIntentHooksTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    registerPlatformView();  // the cursor reaches the platform
    StageProgram::reset();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 50, 20});
    node(root, kField, 3, {60, 0, 80, 20});
    const int split = static_cast<int>(node(root, kSplit, 4, {0, 100, 300, 100}));
    node(split, kDivider, 5, {150, 100, 4, 100});
  }
  void install(bool program) {
    state_->views[0].viewProgram = program ? reinterpret_cast<const void*>(&StageProgram::program) : nullptr;
  }
  std::vector<std::uint64_t> stageState() {
    return {input().hoveredWidgetId, state_->views[0].cursor,   input().pressedWidgetId, input().pointerTargetId,
            input().pointerPresent,  input().listenerPresent, at(1).pressedState,      at(2).pressedState};
  }
};

TEST_F(PointerIntentHooksTest, ABuiltInRuleProgramKeepsTheStageAsNoProgram) {
  const struct {
    std::uint8_t kind;
    float x, y;
  } steps[] = {{3, 10, 10},  {3, 70, 10},  {0, 70, 10},  {4, 100, 10}, {4, 10, 10},  {1, 10, 10},
               {3, 151, 150}, {0, 151, 150}, {4, 200, 150}, {1, 200, 150}, {3, 400, 10}, {3, 70, 10},
               {2, 70, 10},  {3, 10, 10},  {0, 10, 10},  {2, 10, 10}};
  std::vector<std::vector<std::uint64_t>> results[2];
  for (int hooked = 0; hooked < 2; ++hooked) {
    install(hooked != 0);
    input().hoveredWidgetId = input().pressedWidgetId = input().pointerTargetId = 0;
    input().pointerPresent = input().listenerPresent = 0;
    state_->views[0].cursor = 0;
    for (const auto& s : steps) {
      ASSERT_EQ(send(s.kind, s.x, s.y), PlatformError::Success);
      results[hooked].push_back(stageState());
    }
  }
  for (std::size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(results[1][i], results[0][i]) << "step " << i;
  // What the rule gave: the text cursor over the field, the resize cursor on the divider.
  EXPECT_EQ(results[0][1][1], 2u);
  EXPECT_EQ(results[0][6][1], 3u);
  EXPECT_EQ(results[0][12], (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0, 0, 0})) << "a cancel clears everything";
  std::size_t ops[4] = {};
  for (const auto& q : StageProgram::asked) ++ops[q[pi::kOperationAt]];
  EXPECT_EQ(ops[pi::kSelectors], std::size(steps));
  EXPECT_EQ(ops[pi::kPress], std::size(steps));
  EXPECT_EQ(ops[pi::kChanges], std::size(steps));
}

// The view is 320 by 240: a release at or past an edge has left it and ends the tracking, with
// and without a program answering the built-in rule; one inside keeps tracking at its point.
TEST_F(PointerIntentHooksTest, AReleaseOutsideTheViewStopsTracking) {
  const struct {
    float x, y;
    std::uint64_t tracking;
  } releases[] = {{70, 10, 1}, {320, 10, 0}, {-1, 10, 0}, {70, 240, 0}, {319, 239, 1}};
  for (int hooked = 0; hooked < 2; ++hooked)
    for (const auto& r : releases) {
      SCOPED_TRACE(testing::Message() << "hooked " << hooked << " at " << r.x << ", " << r.y);
      install(hooked != 0);
      ASSERT_EQ(press(10, 10), PlatformError::Success);
      ASSERT_EQ(input().pointerPresent, 1u);
      ASSERT_EQ(release(r.x, r.y), PlatformError::Success);
      EXPECT_EQ(input().pointerPresent, r.tracking);
      EXPECT_EQ(input().listenerPresent, r.tracking);
      if (r.tracking != 0) {
        EXPECT_EQ(input().pointerX, r.x);
      }
      ASSERT_EQ(send(2, 70, 10), PlatformError::Success);
    }
}

TEST_F(PointerIntentHooksTest, TheAnswersDecideHoverTrackingCursorAndPress) {
  install(true);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> selectors, press, changes;
    std::uint8_t kind;
    std::vector<std::uint64_t> want;  // hovered, cursor, pressed, press target, pointer, listener, pressed states
  };
  // Every case starts hovering the button, pressed on it, tracking, with the link cursor.
  const Case cases[] = {
      {"nothing changes", {pi::kHoverKeep, pi::kTrackKeep, pi::kCursorHover, 0}, {}, {}, 3, {2, 1, 2, 2, 1, 1, 1, 0}},
      {"the hover alone", {pi::kHoverRouteHit, pi::kTrackStop, pi::kCursorKeep, 0}, {}, {}, 3, {3, 1, 2, 2, 0, 0, 1, 0}},
      {"no hover, default cursor", {pi::kHoverNone, pi::kTrack, pi::kCursorHover, pi::kReleasePress}, {}, {}, 3,
       {0, 0, 0, 0, 1, 1, 0, 0}},
      {"the field's cursor", {pi::kHoverPoint, pi::kTrack, pi::kCursorOnHoverChange, 0}, {}, {}, 3, {3, 2, 2, 2, 1, 1, 1, 0}},
      {"default cursor", {pi::kHoverPoint, pi::kTrack, pi::kCursorDefault, 0}, {}, {}, 3, {3, 0, 2, 2, 1, 1, 1, 0}},
      {"a move stores a press", {}, {1}, {}, 3, {3, 2, 3, 3, 1, 1, 0, 1}},
      {"a press stores none", {}, {0}, {}, 0, {3, 2, 2, 2, 1, 1, 1, 0}},
      {"the hover goes back", {}, {}, {pi::kRefresh}, 0, {2, 1, 3, 3, 1, 1, 0, 1}},
      {"kept but not refreshed", {}, {1}, {pi::kStoreHover}, 3, {3, 2, 3, 3, 1, 1, 1, 0}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageProgram::reset();
    install(false);
    ASSERT_EQ(move(10, 10), PlatformError::Success);
    ASSERT_EQ(press(10, 10), PlatformError::Success);
    state_->views[0].cursor = 1;
    install(true);
    StageProgram::selectors = c.selectors, StageProgram::press = c.press, StageProgram::changes = c.changes;
    ASSERT_EQ(send(c.kind, 70, 10), PlatformError::Success);
    EXPECT_EQ(stageState(), c.want);
    install(false);
    ASSERT_EQ(send(2, 70, 10), PlatformError::Success);  // cancel: a clean start for the next case
  }
}

TEST_F(PointerIntentHooksTest, TheRequestsArePinned) {
  static_assert(pi::kRequest == 6 && pi::kFamilyAt == 0 && pi::kOperationAt == 1 && pi::kPhaseAt == 2 &&
                pi::kFlagsAt == 3 && pi::kPressFlagAt == 3 && pi::kChangesAt == 2);
  static_assert(pi::kSelectorResult == 4 && pi::kHoverAt == 0 && pi::kTrackingAt == 1 && pi::kCursorAt == 2 &&
                pi::kIntentFlagsAt == 3 && pi::kResult == 1);
  install(true);
  ASSERT_EQ(move(70, 10), PlatformError::Success);   // onto the field from nowhere
  ASSERT_EQ(press(70, 10), PlatformError::Success);  // tracking now, nothing changes
  ASSERT_EQ(move(400, 10), PlatformError::Success);  // outside the view, over nothing
  const std::uint8_t onField = pi::kInsideView | pi::kHit | pi::kPressTarget;
  const std::vector<std::vector<std::uint8_t>> want = {
      {29, 1, 0, onField, 0, 0},
      {29, 2, 0, 1, 0, 0},
      {29, 3, pi::kHoverChanged | pi::kCursorChanged | pi::kTargetsChanged, 0, 0, 0},
      {29, 1, 1, static_cast<std::uint8_t>(pi::kTracking | onField), 0, 0},
      {29, 2, 1, 1, 0, 0},
      {29, 3, pi::kTargetsChanged, 0, 0, 0},  // the press target is new
      {29, 1, 0, pi::kTracking, 0, 0},
      {29, 2, 0, 0, 0, 0},
      {29, 3, pi::kHoverChanged | pi::kCursorChanged | pi::kTargetsChanged, 0, 0, 0},
  };
  EXPECT_EQ(StageProgram::asked, want);
}

TEST_F(PointerIntentHooksTest, BrokenAnswersEndTheProcess) {
  install(true);
  const struct {
    std::vector<std::uint8_t> selectors, press, changes;
    const char* text;
  } broken[] = {
      {{0, 0, 0}, {}, {}, "invalid compiled pointer intent result"},
      {{4, 0, 0, 0}, {}, {}, "invalid compiled pointer intent selectors"},
      {{0, 3, 0, 0}, {}, {}, "invalid compiled pointer intent selectors"},
      {{0, 0, 4, 0}, {}, {}, "invalid compiled pointer intent selectors"},
      {{0, 0, 0, 32}, {}, {}, "invalid compiled pointer intent selectors"},
      {{}, {2}, {}, "invalid compiled pointer intent action"},
      {{}, {1, 0}, {}, "invalid compiled pointer intent result"},
      {{}, {}, {8}, "invalid compiled pointer intent action"},
      {{}, {}, {}, nullptr},
  };
  for (const auto& b : broken) {
    if (b.text == nullptr) break;
    SCOPED_TRACE(b.text);
    StageProgram::selectors = b.selectors, StageProgram::press = b.press, StageProgram::changes = b.changes;
    EXPECT_DEATH((void)move(70, 10), b.text);
  }
  StageProgram::reset();
  StageProgram::selectors = {pi::kHoverNone, pi::kTrackStop, pi::kCursorOnHoverChange, 31};
  EXPECT_EQ(move(70, 10), PlatformError::Success) << "the largest values pass";
}

}  // namespace
}  // namespace ui::input
