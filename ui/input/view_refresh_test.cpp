#include "ui/input/view_refresh.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_shell.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/semantic_tree.h"
#include "ui/paint/paint_services.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31;
constexpr std::uint64_t kButtons = 80;  // more than the 64 published entries

// A row of 80 buttons (ids 100 to 179) under a root, its semantic tree built, and a receiver on
// the publication slot that counts the calls.
class InteractionSyncTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    state_->options.platform.slots.publishAccessibilityNodes = &InteractionSyncTest::publish;
    calls_ = 0;
    const int root = static_cast<int>(node(-1, kGroup, 1));
    for (std::uint64_t i = 0; i < kButtons; ++i)
      node(root, kButton, 100 + i, {static_cast<float>(i % 16) * 20.0f, static_cast<float>(i / 16) * 20.0f, 18, 18});
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  }
  static PlatformError publish(void*, const AccessibilityPublication*) noexcept {
    ++calls_;
    return PlatformError::Success;
  }
  // As a layout pass of the same array: the tree's generation moves on.
  void relaidOut() { ++state_->views[0].retained.generation; }

  // Every widget's and every entry's states are what the view's ids say, and what was published
  // last is what the tree gives now.
  void expectCurrent(const char* what) {
    InputViewState& in = input();
    const std::uint64_t focused = in.inputActive != 0 ? in.focusedWidgetId : 0;
    for (const WidgetNode& n : nodes_) {
      EXPECT_EQ(n.focusedState, n.id == focused ? 1 : 0) << what << ": widget " << n.id;
      EXPECT_EQ(n.hoveredState, n.id == in.hoveredWidgetId ? 1 : 0) << what << ": widget " << n.id;
    }
    for (std::uint64_t i = 0; i < in.semanticCount; ++i) {
      const SemanticNode& e = in.semantics[i];
      EXPECT_EQ(e.focused, e.id == focused ? 1 : 0) << what << ": entry " << e.id;
      EXPECT_EQ(e.hovered, e.id == in.hoveredWidgetId ? 1 : 0) << what << ": entry " << e.id;
    }
    AccessibilityNodeRecord records[kMaxPublishedNodes];
    const std::size_t count = buildAccessibilityRecords(*state_, 0, records);
    EXPECT_EQ(in.published, 1) << what;
    EXPECT_EQ(in.fingerprint, fingerprintAccessibilityRecords(records, count)) << what;
  }
  static int calls_;
};
int InteractionSyncTest::calls_ = 0;

// Between two Tabs something else changes; the second Tab's sync and publication must still
// show it, though the Tab itself only moves focus from one widget to the next.
TEST_F(InteractionSyncTest, EachTabShowsWhatChangedBesidesTheFocus) {
  struct Case {
    const char* what;
    std::uint64_t focusFrom;  // focus before the change
    std::function<void()> change;
    bool republished;  // the published records differ
  };
  const Case cases[] = {
      {"a Tab between widgets the publication leaves out", 170, [] {}, false},
      {"a Tab into the published widgets", 100, [] {}, true},
      {"a published widget disabled, the tree laid out and rebuilt twice (its entries back in the same buffer)",
       170,
       [this] {
         at(5).disabled = 1;
         relaidOut();
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
       },
       true},
      {"the tree laid out anew in the same array, two widgets with states they do not have",
       170,
       [this] {
         at(10).focusedState = 1;
         at(11).hoveredState = 1;
         relaidOut();
       },
       false},
      {"the ids laid out anew in the same array",
       170,
       [this] {
         // Focus and hover stay on ids that now stand elsewhere.
         std::swap(at(72).id, at(3).id);
         std::swap(at(73).id, at(4).id);
         relaidOut();
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
       },
       true},
      {"the pointer over a published widget",
       170,
       [this] { ASSERT_EQ(move(2 * 20.0f + 5, 5), PlatformError::Success); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    focusOn(c.focusFrom - 1);
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    ASSERT_EQ(focus(), c.focusFrom);
    expectCurrent("before the change");
    const std::uint64_t fingerprint = input().fingerprint;
    const int calls = calls_;
    c.change();
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    expectCurrent(c.what);
    EXPECT_EQ(calls_ - calls, c.republished ? 1 : 0) << c.what;
    EXPECT_EQ(input().fingerprint != fingerprint, c.republished) << c.what;
  }
}

// The publication hands over its last records again only while no id that changed is held by a
// published entry, before or now, whatever order the published ids stand in.
TEST_F(InteractionSyncTest, AFocusMovedOntoOrOffAPublishedEntryIsPublishedWhateverOrderItsIdsStandIn) {
  // Two published widgets take the ids of two that are left out: the published ids no longer
  // ascend with their entries.
  std::swap(at(72).id, at(3).id);
  std::swap(at(73).id, at(4).id);
  relaidOut();
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  const struct {
    std::uint64_t focus;
    bool republished;
  } steps[] = {{171, true}, {172, true}, {102, true}, {103, false}, {150, true}, {1, true}, {0, true}};
  for (const auto& step : steps) {
    const std::uint64_t fingerprint = input().fingerprint;
    const int calls = calls_;
    focusOn(step.focus);  // the id alone, without a sync of the entries
    ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
    AccessibilityNodeRecord records[kMaxPublishedNodes];
    const std::size_t count = buildAccessibilityRecords(*state_, 0, records);
    EXPECT_EQ(input().fingerprint, fingerprintAccessibilityRecords(records, count)) << "focus on " << step.focus;
    EXPECT_EQ(calls_ - calls, step.republished ? 1 : 0) << "focus on " << step.focus;
    EXPECT_EQ(input().fingerprint != fingerprint, step.republished) << "focus on " << step.focus;
  }
}

// A view that stops being input-active keeps its focused widget id, but the widget's entry is no
// longer focused; with the window unfocused the published record says so.
TEST_F(InteractionSyncTest, AViewThatStopsBeingInputActivePublishesItsFocusedEntryUnfocused) {
  focusOn(99);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(focus(), 100u);
  state_->views[0].windowFocused = false;
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  expectCurrent("the window unfocused");
  const std::uint64_t fingerprint = input().fingerprint;
  const InteractionSnapshot before = takeInteractionSnapshot(*state_, 0);
  input().inputActive = 0;
  ASSERT_EQ(refreshIfChanged(*state_, 0, before), PlatformError::Success);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  expectCurrent("the view no longer input-active");
  EXPECT_NE(input().fingerprint, fingerprint);
}

// With the paint layer installed a step counts as a change when the interaction targets the view
// draws with differ: the pointer cursor alone, or the raw press moving between two labels of one
// button (the pressed target is the button either way), changes nothing drawn.
TEST_F(PolicyFixture, AStepChangesTheViewWhenTheTargetsItDrawsWithDiffer) {
  paint::installPaintServices(state_->layerServices);
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int button = static_cast<int>(node(root, kButton, 3, {0, 0, 100, 20}));
  node(button, 26, 5, {0, 0, 40, 20});
  node(button, 26, 6, {50, 0, 40, 20});
  InputViewState& in = input();
  in.inputActive = 1;
  in.hoveredWidgetId = 5;
  in.pointerTargetId = 5;
  in.pointerPresent = 1;
  in.pointerX = 10, in.pointerY = 10;
  const InteractionSnapshot before = takeInteractionSnapshot(*state_, 0);
  const struct {
    std::function<void()> change;
    bool same;
    const char* what;
  } rows[] = {
      {[&] { state_->views[0].cursor = 2; }, true, "only the pointer cursor"},
      {[&] { in.pointerTargetId = 6; }, true, "the raw press moves to the other label of the button"},
      {[&] { in.hoveredWidgetId = 6; }, false, "another hovered widget"},
      {[&] { in.pointerX = 11; }, false, "the pointer moved"},
      {[&] { in.focusedWidgetId = 3; }, false, "the button took focus"},
  };
  for (const auto& row : rows) {
    const InputViewState kept = in;
    const std::uint8_t cursor = state_->views[0].cursor;
    row.change();
    EXPECT_EQ(sameInteractionState(before, takeInteractionSnapshot(*state_, 0)), row.same) << row.what;
    in = kept;
    state_->views[0].cursor = cursor;
  }
}

// The shell's focus change compares the paint layer's targets field by field too: a drag offset
// that is NaN is never equal, so the view is refreshed (its root is marked changed); -0 and 0
// offsets that stay as they are change nothing.
TEST_F(PolicyFixture, AShellFocusChangeComparesTheTargetsFieldByField) {
  paint::installPaintServices(state_->layerServices);
  registerPlatformView();  // the refresh paints the view on the platform
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 3, {0, 0, 100, 20});
  auto shell = std::make_unique<bridge::WindowShell>();
  bridge::initWindowShell(*shell);
  const struct {
    float offset;
    bool refreshed;
    const char* what;
  } rows[] = {
      {std::numeric_limits<float>::quiet_NaN(), true, "a NaN drag offset"},
      {-0.0f, false, "a -0 drag offset"},
      {0.0f, false, "no drag offset"},
  };
  for (const auto& row : rows) {
    input().drag.deltaX = row.offset;
    state_->views[0].focused = false;
    state_->dirtyRegionCount = 0;
    ASSERT_EQ(bridge::applyViewFocus(*shell, *state_, 1, "canvas"), PlatformError::Success) << row.what;
    EXPECT_TRUE(state_->views[0].focused) << row.what;
    EXPECT_EQ(state_->dirtyRegionCount != 0, row.refreshed) << row.what;
  }
}

}  // namespace
}  // namespace ui::input
