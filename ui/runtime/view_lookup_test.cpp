#include "ui/runtime/view_lookup.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace ui {
namespace {

struct FreeState {
  void operator()(RuntimeState* s) const noexcept { freeRuntimeState(s); }
};

void addView(RuntimeState& state, std::uint64_t windowId, std::string_view label, std::uint8_t kind) {
  ViewRecord& v = state.views[state.viewCount++];
  v.windowId = windowId;
  std::memcpy(v.label, label.data(), label.size());
  v.labelLength = static_cast<std::uint8_t>(label.size());
  v.kind = kind;
}

TEST(ViewLookup, FindsByWindowAndExactLabel) {
  std::unique_ptr<RuntimeState, FreeState> state(allocateRuntimeState());
  ASSERT_NE(state, nullptr);
  addView(*state, 1, "main-toolbar", 1);
  addView(*state, 2, "side", 3);
  addView(*state, 1, "side", 7);
  EXPECT_EQ(findViewByLabel(*state, 1, "side"), 2u);
  EXPECT_EQ(findViewByLabel(*state, 2, "side"), 1u);
  EXPECT_EQ(findViewByLabel(*state, 1, "Side"), std::nullopt);
  EXPECT_EQ(findViewByLabel(*state, 1, "sid"), std::nullopt);
  EXPECT_EQ(findViewByLabel(*state, 3, "side"), std::nullopt);
}

TEST(ViewLookup, SnapshotCopiesTheRecord) {
  std::unique_ptr<RuntimeState, FreeState> state(allocateRuntimeState());
  ASSERT_NE(state, nullptr);
  addView(*state, 4, "run", 7);
  ViewRecord& v = state->views[0];
  v.id = 9;
  std::memcpy(v.parentLabel, "bar", 3);
  v.parentLabelLength = 3;
  v.hasParent = true;
  v.frame = Rect{1, 2, 30, 40};
  v.layer = -2;
  v.visible = true;
  v.enabled = false;
  v.focused = true;
  const ViewStateSnapshot s = snapshotViewState(v);
  EXPECT_EQ(s.id, 9u);
  EXPECT_EQ(s.label, "run");
  EXPECT_EQ(s.windowId, 4u);
  EXPECT_EQ(s.kindName, "button");
  EXPECT_TRUE(s.hasParent);
  EXPECT_EQ(s.parent, "bar");
  EXPECT_EQ(s.frame.width, 30);
  EXPECT_EQ(s.layer, -2);
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.focused);
  EXPECT_TRUE(s.open);
  EXPECT_TRUE(s.present);
  v.hasParent = false;
  EXPECT_EQ(snapshotViewState(v).parent, "");
}

}  // namespace
}  // namespace ui
