/*
 * Tests the label lookup, the label comparison and the view snapshot against a real allocated
 * runtime state. Each test allocates its own state, appends views straight to the table and then
 * reads them back through the functions under test. The snapshot tests go on to edit the record in
 * place and take new snapshots.
 */
#include "ui/runtime/view_lookup.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ui {
namespace {

// unique_ptr skips its deleter for null, so a failed allocation ends at the ASSERT without a free.
struct FreeState {
  void operator()(RuntimeState* s) const noexcept { freeRuntimeState(s); }
};

// Nothing is bounds-checked: the label has to fit the record's buffer and the table needs a free
// slot. No terminator is written; labelLength alone marks the end.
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
  // Index 2 shows that the equal label of window 2, met first at index 1, is passed over.
  EXPECT_EQ(findViewByLabel(*state, 1, "side"), 2u);
  EXPECT_EQ(findViewByLabel(*state, 2, "side"), 1u);
  EXPECT_EQ(findViewByLabel(*state, 1, "Side"), std::nullopt);
  EXPECT_EQ(findViewByLabel(*state, 1, "sid"), std::nullopt);
  EXPECT_EQ(findViewByLabel(*state, 3, "side"), std::nullopt);
}

// Labels are compared word by word: at every length up to 64 bytes, one byte changed anywhere
// (in the words, in the overlapping tail, in a label shorter than a word) finds no view, and the
// label comparison on its own says they differ.
TEST(ViewLookup, ALabelDifferingInAnyOneByteFindsNoView) {
  std::unique_ptr<RuntimeState, FreeState> state(allocateRuntimeState());
  ASSERT_NE(state, nullptr);
  for (std::size_t n = 0; n <= 64; ++n) {
    std::string label;
    // The letters run a, h, o, v, c and repeat only after 26 bytes, so neighbouring bytes always
    // differ.
    for (std::size_t i = 0; i < n; ++i) label.push_back(static_cast<char>('a' + (i * 7) % 26));
    // Slot 0 is reused; as n only grows, the new label overwrites all bytes of the last one.
    state->viewCount = 0;
    addView(*state, 1, label, 1);
    EXPECT_EQ(findViewByLabel(*state, 1, label), 0u) << "length " << n;
    // The copy has its own storage, so equality cannot come from equal pointers.
    EXPECT_TRUE(sameViewLabel(label, std::string(label))) << "length " << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string other = label;
      // Flips a single bit, turning a lowercase letter into its capital.
      other[i] = static_cast<char>(other[i] ^ 0x20);
      EXPECT_EQ(findViewByLabel(*state, 1, other), std::nullopt) << "length " << n << ", byte " << i;
      EXPECT_FALSE(sameViewLabel(label, other)) << "length " << n << ", byte " << i;
    }
    if (n < 64) {
      EXPECT_EQ(findViewByLabel(*state, 1, label + "x"), std::nullopt) << "length " << n;
    }
    EXPECT_FALSE(sameViewLabel(label, label + "x")) << "length " << n;
    // At n = 0, n - 1 would wrap and substr would return the same empty label, which compares
    // equal.
    if (n > 0) {
      EXPECT_FALSE(sameViewLabel(label, label.substr(0, n - 1))) << "length " << n;
    }
  }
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
  // Only the flag is cleared; the bytes of "bar" and their length stay in the record.
  v.hasParent = false;
  EXPECT_EQ(snapshotViewState(v).parent, "");
}

TEST(ViewLookup, SnapshotCountsTheContextMenuItemsOfTheViewsWidgets) {
  std::unique_ptr<RuntimeState, FreeState> state(allocateRuntimeState());
  ASSERT_NE(state, nullptr);
  addView(*state, 1, "canvas", 17);
  ViewRecord& v = state->views[0];
  EXPECT_EQ(snapshotViewState(v).contextMenuItemCount, 0u) << "no widget tree";
  const WidgetMenuItem items[3]{};
  WidgetNode nodes[3]{};
  nodes[0].menuItems = items;
  nodes[0].menuItemCount = 2;
  nodes[2].menuItems = items;
  nodes[2].menuItemCount = 3;
  nodes[1].menuItemCount = 5;  // a count without items counts nothing
  v.retained.nodes = nodes;
  v.retained.count = 3;
  EXPECT_EQ(snapshotViewState(v).contextMenuItemCount, 5u);
  v.retained.count = 2;
  EXPECT_EQ(snapshotViewState(v).contextMenuItemCount, 2u);
  // nodes is destroyed before state, so the record must let go of it before freeRuntimeState runs.
  v.retained.nodes = nullptr;
  v.retained.count = 0;
}

}  // namespace
}  // namespace ui
