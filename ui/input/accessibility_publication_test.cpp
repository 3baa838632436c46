/*
 * Drives the semantic tree rebuild, the publication and the input scopes through a fixture that
 * puts a recording function in the platform slot. A test edits the widget nodes, rebuilds the tree
 * of view 0, publishes, and then reads what arrived or the tree itself. The rebuild has to come
 * before the publication, because publishing works from the tree last built. The recorder is
 * reached through a static pointer that the fixture sets for each test. Since an unchanged tree
 * sends nothing, the number of recorded calls is as much a result as their content.
 */
#include "ui/input/accessibility_publication.h"

#include "ui/input/input_test_support.h"
#include "ui/input/semantic_tree.h"
#include "ui/layout/virtual_window.h"
#include "ui/runtime/frame_profile.h"

namespace ui::input {
namespace {

// Widget kinds as node() takes them, which are not the published role codes: a checkbox is kind 47
// here and is expected as role 16.
constexpr std::uint8_t kGroup = 0, kList = 7, kListItem = 42, kCheckbox = 47, kTable = 4, kRow = 43, kCell = 44,
                       kDisclosure = 14, kTextInput = 35, kButton = 31, kText = 26;

// The record is kept beside the copied fields, but its own texts are only views. Tests therefore
// compare `name`, which owns its bytes and outlasts the call.
struct Published {
  std::uint64_t id;
  std::uint64_t parentId;
  bool parentPresent;
  std::string name;
  AccessibilityNodeRecord record;
};

// What slot 96 received, record by record, the texts copied.
struct Receiver {
  // One entry per call of the slot, so size() counts publications.
  std::vector<std::vector<Published>> calls;
  PlatformError answer = PlatformError::Success;
  // The slot is a plain function pointer and its first argument is not used, so the receiver is
  // found here. It must be set before anything is published, since publish() does not check it for
  // null.
  static Receiver* current;
  static PlatformError publish(void*, const AccessibilityPublication* p) noexcept {
    std::vector<Published> call;
    for (std::size_t i = 0; i < p->count; ++i) {
      const AccessibilityNodeRecord& r = p->records[i];
      // The order follows the members of Published; the presence byte becomes a bool.
      call.push_back({r.id, r.parentId, r.parentPresent != 0, std::string(r.name.view()), r});
    }
    current->calls.push_back(std::move(call));
    return current->answer;
  }
};
Receiver* Receiver::current = nullptr;

class AccessibilityTest : public InputFixture {
 protected:
  void SetUp() override {
    InputFixture::SetUp();
    // GoogleTest makes a new fixture object for each test, so the pointer has to be moved to the
    // new receiver_ each time.
    Receiver::current = &receiver_;
    state_->options.platform.slots.publishAccessibilityNodes = &Receiver::publish;
  }
  // A failed rebuild returns before publishing, so its error reaches the test and nothing is sent.
  // Because mayDefer is true, a call inside an open input scope would only mark the view.
  PlatformError rebuildAndPublish() {
    if (PlatformError e = rebuildSemanticTree(*state_, 0); failed(e)) return e;
    return publishAccessibilityTree(*state_, 0, true);
  }
  // Looks only in the latest call. Null means either that nothing was published or that the id was
  // left out, so a test expecting null should also find some other id. After an unchanged
  // publication the answer still comes from the earlier call.
  const Published* find(std::uint64_t id) const {
    if (receiver_.calls.empty()) return nullptr;
    for (const Published& p : receiver_.calls.back())
      if (p.id == id) return &p;
    return nullptr;
  }
  Receiver receiver_;
};

TEST_F(AccessibilityTest, ACheckedCheckboxUnderAGroup) {
  // The first argument is the parent's index, -1 for a root, and the third is the widget id.
  // node() returns an index, so it is `root` and not 1 that the children take.
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t box = node(root, kCheckbox, 7, {10, 10, 20, 20});
  // This is the only state set on the box; both the value 1.0 and selected 1 expected below come
  // from it.
  at(box).expanded = 1;
  at(box).label = "Done";
  at(box).labelLength = 4;
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  const Published* p = find(7);
  ASSERT_NE(p, nullptr);
  const AccessibilityNodeRecord& r = p->record;
  EXPECT_EQ(p->name, "Done");
  EXPECT_EQ(r.role, 16);
  EXPECT_TRUE(p->parentPresent);
  EXPECT_EQ(p->parentId, 1u);
  EXPECT_EQ(r.valuePresent, 1);
  EXPECT_EQ(r.value, 1.0f);
  EXPECT_EQ(r.selected, 1);
  EXPECT_EQ(r.focusable, 1);
  // One byte per action. Indices 5 and 6, the text actions, stay 0 for a checkbox.
  const std::uint8_t actions[11] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(r.actions, actions, 11), 0);
}

TEST_F(AccessibilityTest, ListPositionsAndTableCounts) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int list = static_cast<int>(node(root, kList, 2));
  for (std::uint64_t i = 0; i < 3; ++i) node(list, kListItem, 10 + i);
  const int table = static_cast<int>(node(root, kTable, 3));
  // Ids carry the position: rows are 100, 110 up to 140, and the cell in row 2, column 2 is 101 +
  // 20 + 2 = 123.
  for (std::uint64_t r = 0; r < 5; ++r) {
    const int row = static_cast<int>(node(table, kRow, 100 + r * 10));
    for (std::uint64_t c = 0; c < 3; ++c) node(row, kCell, 101 + r * 10 + c);
  }
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  const InputViewState& in = input();
  for (std::uint64_t i = 0; i < in.semanticCount; ++i) {
    const SemanticNode& e = in.semantics[i];
    SCOPED_TRACE(e.id);
    if (e.id >= 10 && e.id < 13) {
      EXPECT_EQ(e.listPresent, 1);
      EXPECT_EQ(e.listIndex, e.id - 10);
      EXPECT_EQ(e.listCount, 3u);
    }
    // Leaves out the rows, whose ids end in 0. For cell 123 the checks give row 23 / 10 = 2 and
    // column 22 % 10 = 2.
    if (e.id > 100 && e.id % 10 != 0) {
      EXPECT_EQ(e.countsPresent, 1);
      EXPECT_EQ(e.rowCount, 5u);
      EXPECT_EQ(e.columnCount, 3u);
      EXPECT_EQ(e.rowIndex, (e.id - 100) / 10);
      EXPECT_EQ(e.columnIndex, (e.id - 101) % 10);
    }
  }
  // One group, one list, three items, one table, five rows and fifteen cells.
  EXPECT_EQ(in.semanticCount, 26u);
}

TEST_F(AccessibilityTest, SkippedAndHiddenWidgets) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t disclosure = node(root, kDisclosure, 2, {0, 0, 100, 20});
  // Above 0 yet still expected as closed, so being open is not a plain test for non-zero.
  at(disclosure).value = 0.3f;
  node(static_cast<int>(disclosure), kButton, 3, {0, 20, 100, 20});
  const std::size_t hidden = node(root, kGroup, 4);
  at(hidden).hidden = 1;
  node(static_cast<int>(hidden), kButton, 5);
  node(root, kButton, 6);
  const int anonymous = static_cast<int>(node(root, kGroup, 0));
  node(anonymous, kButton, 8);
  // This local hides the fixture's input() for the rest of the test.
  const std::size_t input = node(root, kTextInput, 9);
  at(input).readOnly = 1;
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  const Published* d = find(2);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->record.expandedPresent, 1);
  EXPECT_EQ(d->record.expanded, 0);
  EXPECT_EQ(find(3), nullptr) << "a closed disclosure hides its content";
  EXPECT_EQ(find(4), nullptr);
  EXPECT_EQ(find(5), nullptr) << "a hidden widget hides its subtree";
  EXPECT_NE(find(6), nullptr) << "its next sibling is published again";
  const Published* child = find(8);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->parentId, 1u) << "an id-0 group's child takes its parent";
  const Published* ro = find(9);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->record.actions[6], 1) << "set_selection";
  EXPECT_EQ(ro->record.actions[5], 0) << "no set_text";
}

TEST_F(AccessibilityTest, DepthAndCapacityLimitsKeepThePreviousTree) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(input().semanticCount, 2u);
  int parent = root;
  // The root is depth 0, so these 31 groups end at depth 31.
  for (std::uint64_t d = 1; d < 32; ++d) parent = static_cast<int>(node(parent, kGroup, 100 + d));
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success) << "depth 31 is still fine";
  node(parent, kGroup, 200);  // depth 32
  EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::WidgetDepthExceeded);
  // Root, button and 31 groups from the last good rebuild; the failed one must not leave a partial
  // tree.
  EXPECT_EQ(input().semanticCount, 33u) << "the previous tree stays";
  nodes_.clear();
  const int r2 = static_cast<int>(node(-1, kGroup, 1));
  // With the root this makes exactly 1024 nodes, the most the tree takes; the next button is one
  // too many.
  for (std::uint64_t i = 0; i < 1023; ++i) node(r2, kButton, 10 + i);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  EXPECT_EQ(input().semanticCount, 1024u);
  node(r2, kButton, 5000);
  EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::WidgetSemanticsListFull);
  EXPECT_EQ(input().semanticCount, 1024u);
}

TEST_F(AccessibilityTest, PublicationLimitsAndRepeats) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  // 100 nodes in the tree, of which 64 are published.
  for (std::uint64_t i = 0; i < 99; ++i) node(root, kButton, 10 + i);
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  ASSERT_EQ(receiver_.calls.size(), 1u);
  EXPECT_EQ(receiver_.calls[0].size(), 64u);
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  EXPECT_EQ(receiver_.calls.size(), 1u) << "an unchanged tree calls nothing";
  // Index 5 is the button with id 14, well within the first 64. A change beyond the published
  // records would leave the fingerprint as it was and send nothing.
  at(5).label = "changed";
  at(5).labelLength = 7;
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  EXPECT_EQ(receiver_.calls.size(), 2u);
}

TEST_F(AccessibilityTest, RolesAndSelectedByValue) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t box = node(root, kCheckbox, 2);
  at(box).explicitValue = 1.0f;
  at(box).explicitValuePresent = 1;
  const std::size_t link = node(root, kText, 3);
  // An explicit semantic role wins over the one that would follow from the kind, here kText.
  at(link).semanticRole = static_cast<std::uint8_t>(SemanticRole::link);
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  ASSERT_NE(find(2), nullptr);
  EXPECT_EQ(find(2)->record.selected, 1) << "a checkbox of value 1.0 without selected";
  ASSERT_NE(find(3), nullptr);
  EXPECT_EQ(find(3)->record.role, 4);
}

TEST_F(AccessibilityTest, InputScopesDeferPublication) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  openInputScope(*state_);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, true), PlatformError::Success);
  EXPECT_TRUE(receiver_.calls.empty());
  EXPECT_EQ(input().accessibilityDirty, 1);
  // Set by hand, without painting, to choose the branch: the scope end leaves a painted view dirty
  // for the frame's flush.
  input().painted = 1;
  ASSERT_EQ(repaintAndPublishView(*state_), PlatformError::Success);
  EXPECT_TRUE(receiver_.calls.empty()) << "a painted view waits for the frame";
  ASSERT_EQ(flushAccessibility(*state_), PlatformError::Success);
  EXPECT_EQ(receiver_.calls.size(), 1u) << "the frame flush publishes it";

  node(root, kButton, 3);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  input().painted = 0;
  openInputScope(*state_);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, true), PlatformError::Success);
  EXPECT_EQ(receiver_.calls.size(), 1u);
  ASSERT_EQ(repaintAndPublishView(*state_), PlatformError::Success);
  EXPECT_EQ(receiver_.calls.size(), 2u) << "the scope end publishes a view never painted";
  // An end without a matching open has to be harmless, and must not take the depth below zero.
  EXPECT_EQ(repaintAndPublishView(*state_), PlatformError::Success) << "no scope open: nothing";
}

TEST_F(AccessibilityTest, NestedSyntheticDispatchesPublishOnce) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {0, 0, 50, 50});
  node(root, kButton, 3, {100, 0, 50, 50});
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);
  // Clears only the recorder. The view still remembers its last fingerprint, so a further call
  // needs a real change.
  receiver_.calls.clear();
  openInputScope(*state_);  // an outer dispatch, with two events synthesised inside it
  // The first press lands in button 2 and the second in button 3. With a single call recorded, the
  // state in between, focus on button 2, was never sent.
  ASSERT_EQ(press(10, 10), PlatformError::Success);
  ASSERT_EQ(press(110, 10), PlatformError::Success);
  EXPECT_TRUE(receiver_.calls.empty());
  ASSERT_EQ(repaintAndPublishView(*state_), PlatformError::Success);
  ASSERT_EQ(receiver_.calls.size(), 1u);
  EXPECT_EQ(find(3)->record.focused, 1) << "the last state is what is published";
  EXPECT_EQ(find(2)->record.focused, 0);
}

TEST_F(AccessibilityTest, HoverThatMovesOnLeavesNoStaleState) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {0, 0, 50, 50});
  ASSERT_EQ(move(10, 10), PlatformError::Success);
  ASSERT_EQ(rebuildAndPublish(), PlatformError::Success);  // a frame rebuilds while it is hovered
  ASSERT_NE(find(2), nullptr);
  EXPECT_EQ(find(2)->record.hovered, 1);
  // Outside the 50 by 50 button. The test does not rebuild the tree afterwards, so the old hover
  // must be gone without waiting for the next frame.
  ASSERT_EQ(move(200, 200), PlatformError::Success);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(find(2)->record.hovered, 0);
}

TEST_F(AccessibilityTest, AnOverLongLabelIsRefusedAndLeftUnpublished) {
  node(-1, kButton, 1);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  // Only the view label's length changes; 65 is refused where 6 passes.
  state_->views[0].labelLength = 65;
  EXPECT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::InvalidViewOptions);
  // Still unpublished, so a refusal is not taken for a publication and a later attempt is not
  // skipped as unchanged.
  EXPECT_EQ(input().published, 0);
  EXPECT_TRUE(receiver_.calls.empty());
  state_->views[0].labelLength = 6;
}

TEST_F(AccessibilityTest, EveryPublicationOutcomeIsAnA11ySpan) {
  node(-1, kButton, 1);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  const FrameProfileStore& profile = state_->frameProfile;
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  EXPECT_EQ(profile.totals[kProfileA11y], 0u) << "profiling off: no sample";
  receiver_.calls.clear();
  // Makes the first case send again; the tree is the same as just published, so it would otherwise
  // count as unchanged.
  input().published = 0;
  setFrameProfiling(state_->frameProfile, true);
  struct Case {
    const char* outcome;
    std::uint8_t labelLength;
    PlatformError want;
  };
  const Case cases[] = {{"published", 6, PlatformError::Success},
                        {"unchanged", 6, PlatformError::Success},
                        {"refused", 65, PlatformError::InvalidViewOptions}};
  std::uint64_t spans = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Keeps the refused case from resting on the publication made by the cases before it.
    if (c.labelLength != 6) input().published = 0;
    state_->views[0].labelLength = c.labelLength;
    EXPECT_EQ(publishAccessibilityTree(*state_, 0, false), c.want);
    ++spans;
    EXPECT_EQ(profile.totals[kProfileA11y], spans);
    // Fatal on mismatch, because the record read next is the one at spans - 1.
    ASSERT_EQ(profile.traceIndex, spans);
    const ProfileTraceRecord& r = profile.traces[spans - 1];
    EXPECT_EQ(r.recordKind, kTraceRecordSpan);
    EXPECT_EQ(r.spanKind, kSpanAccessibility);
    EXPECT_LE(r.startNs, r.endNs);
  }
  state_->views[0].labelLength = 6;
  // Of the three outcomes only "published" reaches the slot, though each one leaves a span.
  EXPECT_EQ(receiver_.calls.size(), 1u);
  const std::size_t other = addView("other", 42, 3);
  EXPECT_EQ(publishAccessibilityTree(*state_, other, false), PlatformError::Success);
  EXPECT_EQ(profile.totals[kProfileA11y], spans) << "a view that is no canvas is not published";
  for (std::size_t phase = 0; phase < kFrameProfilePhaseCount; ++phase) {
    if (phase != kProfileA11y) {
      EXPECT_EQ(profile.totals[phase], 0u) << phase;
    }
  }
}

TEST_F(AccessibilityTest, AScrollEventCarriesTheVisibleRowsOfAVirtualList) {
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::size_t list = node(root, 6, 2, {0, 0, 200, 110});
  // Leaves 110 - 5 - 5 = 100 of height for rows, the viewport passed to computeVirtualWindow
  // below.
  at(list).padding = {5, 5, 5, 5};
  at(list).virtualized = 1;
  at(list).itemCount = 1000;
  at(list).rowExtent = 20;
  at(list).spacing = 2;
  at(list).overscan = 3;
  // Rows repeat every 20 + 2 = 22, so 440 is the top of row 20.
  at(list).value = 440;
  const std::size_t plain = node(root, 6, 3, {0, 120, 200, 100});
  at(plain).value = 30;
  // Queued by hand as widget ids, in the order the events are expected.
  input().pendingScroll[0] = 2;
  input().pendingScroll[1] = 3;
  input().pendingScrollCount = 2;
  ASSERT_EQ(flushPendingCanvasEvents(*state_, descriptor_, 0), PlatformError::Success);
  ASSERT_EQ(count(RuntimeEventKind::canvas_widget_scroll), 2u);
  const layout::VirtualWindow want = layout::computeVirtualWindow({1000, 3, 20, 2, 100, 440});
  // Makes sure the window is not empty, so the comparisons below cannot pass on zeros alone.
  ASSERT_GT(want.lastVisible, want.firstVisible);
  const CanvasWidgetPayload& v = events_[events_.size() - 2].widget;
  EXPECT_EQ(v.widgetId, 2u);
  // The event reports the visible rows, not the range widened by the overscan of 3.
  EXPECT_EQ(v.first, want.firstVisible);
  EXPECT_EQ(v.last, want.lastVisible);
  EXPECT_EQ(v.y, 440.0f);
  const CanvasWidgetPayload& p = events_.back().widget;
  EXPECT_EQ(p.widgetId, 3u);
  EXPECT_EQ(p.first, 0u) << "content that is not virtual has no rows";
  EXPECT_EQ(p.last, 0u);
  EXPECT_EQ(p.y, 30.0f);
  EXPECT_EQ(input().pendingScrollCount, 0u);
}

}  // namespace
}  // namespace ui::input
