/*
 * Checks that a hook following the built-in rule describes a container's children exactly as the
 * runtime does by itself, and that malformed answers end the process. axisEntryProgram is that
 * hook: called again and again for one child, it asks for an intrinsic size when it needs one,
 * reads it from the next request and finally gives the entry. The tests reach it through a
 * LayoutContext and compare the hooked result with the plain one, for single children and for
 * whole row widths. Globals select one deviation and count calls, so each test relies on the
 * fixture's reset.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/measurement_hooks.h"
#include "tests/support/ui_layout/row_plan.h"
#include "tests/support/ui_layout/widget_trees.h"

namespace ui::layout {
namespace {

using namespace for_testing;

namespace am = axis_measurement;
namespace ac = axis_child;

// Each value but None bends one detail of axisEntryProgram's answer, and
// BrokenAnswersEndTheProcess pairs it with the message expected. A new value needs a branch in the
// program and a row in that table.
enum class Break {
  None,
  VersionTwo,
  ContinuationThree,
  OneByteShort,
  ReservedWord,
  AskWithEntry,
  MainTwice,
  CrossUnwanted,
  FlagsAbove31,
  FlagsNotInFlow,
  CrossRuledOut,
};
Break gBreak = Break::None;
// The counters prove that the hooks ran; the comparisons alone would also pass if the hooks were
// ignored.
int gEntries = 0, gMainAsks = 0, gCrossAsks = 0, gRowPlans = 0;

// Test stand-in for an application's wrapped-measurement hook answering the entry by the built-in
// rule: it asks for the intrinsic main size when the child has neither a declared main size nor a
// weight, for the cross size when it is wanted and undeclared, then gives the entry.
std::size_t axisEntryProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Clearing the whole answer lets each path write just its own fields. An ask must leave the
  // entry area zero, which AskWithEntry violates on purpose.
  std::memset(a, 0, capacity);
  wru(a, am::kVersionAt, gBreak == Break::VersionTwo ? 2 : 1);
  if (gBreak == Break::ReservedWord) wru(a, 8, 1);
  const bool vertical = q[am::kAxisAt] == 1, wants = (q[am::kFlagsAt] & am::kWantsCross) != 0;
  const std::uint8_t kind = q[am::kKindAt], sizing = q[am::kSizingAt], answered = q[am::kAnsweredAt];
  const float x = rdf(q, am::kFrameAt), y = rdf(q, am::kFrameAt + 4), w = rdf(q, am::kFrameAt + 8),
              h = rdf(q, am::kFrameAt + 12), weight = rdf(q, am::kWeightAt);
  const float declaredMain = vertical ? h : w, declaredCross = vertical ? w : h;
  // Written as !(x > 0) so that zero, negative and NaN sizes all count as undeclared. The child
  // framed {3, 4, 70, 0} has main size 70 in a row and needs no ask, but main size 0 in a column,
  // where its height must be asked for.
  const bool needMain = !(declaredMain > 0) && !(weight > 0), needCross = wants && !(declaredCross > 0);
  // Ends this call with a question. The program keeps no progress of its own: the next request
  // carries the measured size and sets a bit in the answered byte, 1 for main and 2 for cross. A
  // child needing both sizes therefore takes three calls: main, cross, entry.
  auto ask = [&](std::uint32_t step) {
    wru(a, am::kContinuationAt, gBreak == Break::ContinuationThree ? 3 : step);
    if (gBreak == Break::AskWithEntry) wru(a, am::kEntryAt, 1);
    (step == am::kMain ? gMainAsks : gCrossAsks) += 1;
    return gBreak == Break::OneByteShort ? capacity - 1 : capacity;
  };
  // The answered bit stops the question from being repeated; MainTwice ignores it and asks for a
  // size already given.
  if (needMain && ((answered & 1u) == 0 || gBreak == Break::MainTwice)) return ask(am::kMain);
  if (needCross && (answered & 2u) == 0) return ask(am::kCross);
  if (gBreak == Break::CrossUnwanted && (answered & 2u) == 0) return ask(am::kCross);
  ++gEntries;
  std::uint8_t* e = a + am::kEntryAt;
  // Stretching needs kind 12, sizing bits 1 and 2 clear, and both theme flags; one theme flag
  // alone is not enough.
  const bool stretch = kind == 12 && (sizing & 6u) == 0 && (q[am::kFlagsAt] & am::kPanelTheme) != 0 &&
                       (q[am::kFlagsAt] & am::kFillTheme) != 0;
  std::uint32_t flags = ac::kInFlow | (stretch ? ac::kStretch : 0u) | (kind == 15 && sizing != 4 ? ac::kLimitedTo80 : 0u);
  // 32 | 1 gives 33, above the limit of 31, while the next deviation sends 8 without the in-flow
  // bit.
  if (gBreak == Break::FlagsAbove31) flags = 32 | ac::kInFlow;
  if (gBreak == Break::FlagsNotInFlow) flags = ac::kLimitedTo80;
  wru(e, ac::kFlagsAt, flags);
  wrf(e, ac::kWeightAt, weight);
  wrf(e, ac::kDeclaredMainAt, declaredMain);
  wrf(e, ac::kDeclaredCrossAt, declaredCross);
  wrf(e, ac::kOffsetMainAt, vertical ? y : x);
  wrf(e, ac::kOffsetCrossAt, vertical ? x : y);
  std::memcpy(e + ac::kLimitsAt, q + am::kLimitsAt, 16);
  // The measured pair sits side by side in the request, main first and cross 4 bytes later. A size
  // that was not needed is given as 0; CrossRuledOut puts 5 there instead.
  wrf(e, ac::kIntrinsicMainAt, needMain ? rdf(q, am::kIntrinsicAt) : 0.0f);
  wrf(e, ac::kIntrinsicCrossAt, needCross ? rdf(q, am::kIntrinsicAt + 4) : gBreak == Break::CrossRuledOut ? 5.0f : 0.0f);
  return capacity;
}

// Test stand-in for the container-plan hook: the built-in row allocation.
std::size_t rowPlanProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gRowPlans;
  return for_testing::builtInRowPlan(static_cast<const std::uint8_t*>(request), static_cast<std::uint8_t*>(answer), capacity);
}

class AxisMeasurement : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs each death test in a freshly started process, which goes through
    // the test body again and so sets gBreak itself before the dying statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gBreak = Break::None;
    gEntries = gMainAsks = gCrossAsks = gRowPlans = 0;
    // Only the measurement hook is installed here; the row test adds the plan hook to its own
    // copy.
    hooked_ = defaultLayoutContext();
    hooked_.wrappedMeasurementHook = reinterpret_cast<const void*>(axisEntryProgram);
  }
  LayoutContext hooked_{};
};

// All checks happen at compile time, so a moved offset stops the build instead of failing a run.
TEST_F(AxisMeasurement, TheLayoutIsPinned) {
  static_assert(ac::kEntry == 48 && ac::kFlagsAt == 0 && ac::kWeightAt == 4 && ac::kDeclaredMainAt == 8 &&
                ac::kDeclaredCrossAt == 12 && ac::kOffsetMainAt == 16 && ac::kOffsetCrossAt == 20 &&
                ac::kLimitsAt == 24 && ac::kIntrinsicMainAt == 40 && ac::kIntrinsicCrossAt == 44 && ac::kInFlow == 1 &&
                ac::kStretch == 4 && ac::kLimitedTo80 == 8 && ac::kFlagsLimit == 31);
  static_assert(am::kOperation == 291 && am::kRequest == 80 && am::kAxisAt == 2 && am::kFlagsAt == 3 &&
                am::kKindAt == 4 && am::kSizingAt == 5 && am::kAnsweredAt == 6 && am::kFrameAt == 8 &&
                am::kLimitsAt == 24 && am::kWeightAt == 40 && am::kIntrinsicAt == 44 && am::kWantsCross == 4 &&
                am::kPanelTheme == 8 && am::kFillTheme == 16 && am::kResult == 64 && am::kVersionAt == 0 &&
                am::kContinuationAt == 4 && am::kEntryAt == 16 && am::kFinal == 0 && am::kMain == 1 && am::kCross == 2);
  // 16 + 48 = 64: the entry fills the answer to its last byte.
  static_assert(am::kEntryAt + ac::kEntry == am::kResult);
}

// One child per rule branch: declared, weighted, limited to 80 %, exempt from that limit,
// stretching, separator, bounded, anchored and plain. The order matters, as a test picks kids[2]
// for the 80 % flag.
std::vector<WidgetNode> children() {
  WidgetNode declared = labelled(31, "Declared");
  declared.frame = {3, 4, 70, 0};
  WidgetNode weighted = labelled(28, "Weighted");
  weighted.weight = 2;
  weighted.maxWidth = 40;
  // A layered child whose natural width (600) the row holds to 80 % of its width.
  static WidgetNode broad = widget(28);
  // The node is static because the returned copies of wide and full keep a pointer to it; a local
  // would be gone by then.
  broad.frame = {0, 0, 600, 10};
  WidgetNode wide = widget(15);
  wide.children = &broad;
  wide.childCount = 1;
  WidgetNode full = wide;
  full.sizingMode = 4;
  WidgetNode stretching = widget(12);
  stretching.minWidth = 30;
  WidgetNode limited = labelled(31, "Limited");
  limited.minWidth = 90;
  limited.maxHeight = 6;
  WidgetNode anchored = labelled(31, "Anchored");
  anchored.anchored = 1;
  return {declared, weighted, wide, full, stretching, widget(53), limited, anchored, labelled(28, "Plain")};
}

// Compares bytes, not values, so 0.0 and -0.0 count as different while identical NaN bits match.
bool sameEntry(const AxisChildEntry& x, const AxisChildEntry& y) { return std::memcmp(&x, &y, sizeof x) == 0; }

TEST_F(AxisMeasurement, ABuiltInRuleHookDescribesEveryChildAsTheBuiltInEntry) {
  const std::vector<WidgetNode> kids = children();
  for (const bool fill : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    // Both switches move together because the stretch rule wants both; the two passes cover it off
    // and on.
    plain.panelTheme = plain.fillTheme = fill ? 1 : 0;
    LayoutContext hooked = hooked_;
    hooked.panelTheme = hooked.fillTheme = plain.panelTheme;
    for (const WidgetNode& child : kids) {
      for (const bool vertical : {false, true}) {
        for (const bool wantCross : {false, true}) {
          const AxisChildEntry builtIn = describeAxisChild(child, vertical, wantCross, plain);
          EXPECT_TRUE(sameEntry(describeAxisChild(child, vertical, wantCross, hooked), builtIn));
        }
      }
    }
  }
  // The separator's main size is its intrinsic height on either axis; the limited-to-80 % flag.
  const AxisChildEntry separator = describeAxisChild(widget(53), false, true, defaultLayoutContext());
  const Size s = measureIntrinsicSize(widget(53), defaultLayoutContext(), 0);
  EXPECT_EQ(separator.intrinsicMain, s.height);
  EXPECT_EQ(separator.intrinsicCross, s.width);
  // kids[2] is the kind 15 child with default sizing, so its flags are 1 | 8 = 9.
  EXPECT_EQ(describeAxisChild(kids[2], false, false, defaultLayoutContext()).flags, ac::kInFlow | ac::kLimitedTo80);
  EXPECT_GT(gMainAsks, 10);
  EXPECT_GT(gCrossAsks, 10);
}

TEST_F(AxisMeasurement, ARowPlanThroughTheDescribedEntriesGivesTheBuiltInWidths) {
  const std::vector<WidgetNode> kids = children();
  WidgetNode row = widget(1);
  // The row borrows the vector's storage, so kids must stay alive and unresized while row is used.
  row.children = kids.data();
  row.childCount = kids.size();
  row.spacing = 6;
  for (const bool fill : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    plain.panelTheme = plain.fillTheme = fill ? 1 : 0;
    LayoutContext hooked = hooked_;
    hooked.panelTheme = hooked.fillTheme = plain.panelTheme;
    hooked.containerPlanHook = reinterpret_cast<const void*>(rowPlanProgram);
    for (const float available : {0.0f, 150.0f, 420.0f, 1200.0f}) {
      // The loop runs one past the last child on purpose: index 9 of 9 children must also give the
      // same width with and without hooks.
      for (std::uint64_t i = 0; i <= kids.size(); ++i) {
        EXPECT_EQ(rowChildWidth(row, i, hooked, available), rowChildWidth(row, i, plain, available)) << i;
      }
    }
  }
  // 2 themes x 4 widths x 10 indices make 80 hooked calls, so the bound of 70 fails if the plan
  // hook is bypassed for a sizeable share of them.
  EXPECT_GT(gRowPlans, 70);
  EXPECT_GT(gEntries, 300);
}

TEST_F(AxisMeasurement, BrokenAnswersEndTheProcess) {
  struct Case {
    Break how;
    const char* text;
  };
  // The leading ^ and closing newline pin the message to the start of the error output and to its
  // full line.
  const Case cases[] = {{Break::VersionTwo, "^invalid axis measurement result\n"},
                        {Break::ContinuationThree, "^invalid axis measurement result\n"},
                        {Break::OneByteShort, "^invalid axis measurement result\n"},
                        {Break::ReservedWord, "^invalid absent measurement fields\n"},
                        {Break::AskWithEntry, "^invalid absent measurement fields\n"},
                        {Break::MainTwice, "^invalid axis continuation\n"},
                        {Break::CrossUnwanted, "^invalid axis continuation\n"},
                        {Break::FlagsAbove31, "^invalid axis child flags\n"},
                        {Break::FlagsNotInFlow, "^invalid axis child flags\n"},
                        {Break::CrossRuledOut, "^invalid wrapped measurement query\n"}};
  const WidgetNode child = labelled(31, "Child");
  for (const Case& k : cases) {
    gBreak = k.how;
    // The cross size is not wanted here, which is what makes the CrossUnwanted question and the
    // CrossRuledOut value wrong.
    EXPECT_DEATH((void)describeAxisChild(child, false, false, hooked_), k.text) << static_cast<int>(k.how);
  }
}

}  // namespace
}  // namespace ui::layout
