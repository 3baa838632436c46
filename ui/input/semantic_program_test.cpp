#include "ui/input/semantic_program.h"

#include <cstring>
#include <functional>
#include <vector>

#include "ui/input/accessibility_actions.h"
#include "ui/input/input_test_support.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sq = semantic_request;
namespace sa = semantic_answer;

// Each test installs its program in view 0 after adding its widgets; tree() then rebuilds and
// flattens whatever view 0 publishes.
class SemanticProgramTest : public InputFixture {
 protected:
  // Twenty widgets picked so that most groups of entry fields get filled: expanded state, value,
  // list and grid positions, scroll, texts and selection. The hidden widget and its child get no
  // entry, which leaves 18.
  void build() {
    const int root = static_cast<int>(node(-1, 0, 1));
    const std::size_t save = node(root, 31, 2, {0, 0, 50, 20});
    at(save).label = "Save";
    at(save).labelLength = 4;
    node(root, 34, 20, {60, 0, 50, 20});  // a popup button: collapsed
    at(node(root, 14, 21, {120, 0, 50, 20})).value = 1;  // an open disclosure
    // A checkbox counts as on from 0.5, so its entry's value is 1; the slider below keeps its 0.4.
    at(node(root, 47, 3, {0, 30, 20, 20})).value = 1;
    at(node(root, 51, 4, {0, 60, 100, 20})).value = 0.4f;
    const int list = static_cast<int>(node(root, 7, 5, {0, 90, 100, 60}));
    // Without explicit positions the items are counted among their siblings: list index 0, 1 and 2
    // of 3.
    for (std::uint64_t i = 0; i < 3; ++i) node(list, 42, 6 + i, {0, 90 + 20 * static_cast<float>(i), 100, 20});
    // One row with two cells, so the cells get column index 0 and 1 in a grid of 1 by 2.
    const int grid = static_cast<int>(node(root, 4, 10, {0, 160, 100, 40}));
    const int row = static_cast<int>(node(grid, 43, 11, {0, 160, 100, 20}));
    node(row, 44, 12, {0, 160, 50, 20});
    node(row, 44, 13, {50, 160, 50, 20});
    const int scroller = static_cast<int>(node(root, 6, 14, {0, 210, 100, 50}));
    at(static_cast<std::size_t>(scroller)).scrollAxes = 2;
    // Four times as tall as its container, so there is something to scroll.
    node(scroller, 31, 15, {0, 210, 100, 200});
    const std::size_t input = node(root, 35, 16, {0, 270, 100, 20});
    at(input).label = "hello";
    at(input).labelLength = 5;
    at(input).selection = {1, 1, 3, 0, 0};
    at(input).secondaryText = "hint";
    at(input).secondaryTextLength = 4;
    const int hidden = static_cast<int>(node(root, 0, 17, {0, 300, 10, 10}));
    at(static_cast<std::size_t>(hidden)).hidden = 1;
    // Not hidden itself; it drops out because the subtree of a hidden widget is skipped.
    node(hidden, 31, 18, {0, 300, 10, 10});
    at(node(root, 31, 19, {0, 320, 10, 10})).disabled = 1;
  }
  // Entries become rows of numbers, so two builds can be compared after the second has replaced
  // the first.
  std::vector<std::vector<double>> tree() {
    EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    std::vector<std::vector<double>> out;
    for (std::uint64_t i = 0; i < input().semanticCount; ++i) out.push_back(fieldsOf(input().semantics[i]));
    return out;
  }
  void TearDown() override {
    // Any rebuild during the base teardown then takes the built-in path rather than a test's
    // program.
    state_->views[0].semanticProgram = nullptr;
    InputFixture::TearDown();
  }
};

TEST_F(SemanticProgramTest, ABuiltInRuleProgramGivesTheBuiltInTree) {
  build();
  // Taken while no program is set, so this is the built-in build.
  const auto plain = tree();
  // Keeps the comparison below from passing on two empty or nearly empty trees.
  ASSERT_GT(plain.size(), 15u);
  // The hook's arguments carry only bytes, so the widgets are handed over in this global. It
  // points into nodes_, so no widget may be added between here and the rebuild.
  gSemanticProgramTree = NodeSpan{nodes_.data(), nodes_.size()};
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(&builtInSemantics);
  EXPECT_EQ(tree(), plain);
}

TEST_F(SemanticProgramTest, TheRequestIsPinned) {
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    EXPECT_EQ(capacity, 16u + 144 * 1024);
    // Copied because the request's pages are unmapped before rebuildSemanticTree returns.
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    // All zero is a valid answer, status 0 with no entries, as long as the full capacity is
    // returned as its length.
    std::memset(a, 0, capacity);
    return capacity;
  };
  const int root = static_cast<int>(node(-1, 0, 1));
  // The id fits in 32 bits, so reading the low half of the little-endian u64 below is enough; the
  // item count is read the same way.
  const std::size_t b = node(root, 31, 0x55667788ULL, {1, 2, 3, 4});
  WidgetNode& n = at(b);
  n.hoveredState = n.focusedState = n.required = n.expandedPresent = n.expandedValue = 1;
  n.actions = kActionPress | kActionDrag;
  n.anchored = n.focusable = 1;
  n.explicitPosition = 3, n.explicitPositionPresent = 1;
  n.explicitCount = 9, n.explicitCountPresent = 1;
  n.columns = 4, n.itemCount = 12;
  // No explicit value is set, so the record has to carry this one and leave
  // kStructureExplicitValue clear.
  n.value = 0.5f;
  n.scrollX = 6;
  n.padding = {7, 8, 9, 10};
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(capture);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  EXPECT_EQ(input().semanticCount, 0u) << "the program's empty tree";
  ASSERT_EQ(seen.size(), 16u + 2 * 128);
  const auto u32 = [&](std::size_t at) { return get32(seen.data() + at); };
  EXPECT_EQ(seen[sq::kKindAt], 9);
  EXPECT_EQ(seen[sq::kSingleAt], 0);
  EXPECT_EQ(u32(sq::kCountAt), 2u);
  EXPECT_EQ(u32(sq::kTargetAt), sq::kNone);
  EXPECT_EQ(u32(sq::kCapacityAt), 1024u);
  // The second record, at 16 + 128 = 144: the button, since records follow widget order.
  const std::size_t r = sq::kHead + sq::kRecord;
  EXPECT_EQ(u32(r + sq::kRecordKindAt), 31u);
  EXPECT_EQ(u32(r + sq::kRoleAt), static_cast<std::uint32_t>(semanticRoleOf(n)));
  // Hovered, focused, required, expanded present and expanded: 805 in all.
  EXPECT_EQ(u32(r + sq::kStatesAt), 1u | 4u | 32u | 256u | 512u);
  EXPECT_EQ(u32(r + sq::kActionsAt), static_cast<std::uint32_t>(kActionPress | kActionDrag));
  EXPECT_EQ(u32(r + sq::kStructureAt), sq::kStructureParent | sq::kStructureAnchored | sq::kStructureFocusable |
                                           sq::kStructurePosition | sq::kStructureCount);
  EXPECT_EQ(u32(r + sq::kParentAt), 0u);
  EXPECT_EQ(u32(r + sq::kDepthAt), 1u);
  EXPECT_EQ(getF(seen.data() + r + sq::kValueAt), 0.5f);
  EXPECT_EQ(u32(r + sq::kIdAt), 0x55667788u);
  EXPECT_EQ(u32(r + sq::kPositionAt), 3u);
  EXPECT_EQ(u32(r + sq::kExplicitCountAt), 9u);
  EXPECT_EQ(u32(r + sq::kColumnsAt), 4u);
  EXPECT_EQ(u32(r + sq::kItemsAt), 12u);
  EXPECT_EQ(getF(seen.data() + r + sq::kFrameAt + 12), 4.0f);
  EXPECT_EQ(getF(seen.data() + r + sq::kScrollXAt), 6.0f);
  EXPECT_EQ(getF(seen.data() + r + sq::kPaddingAt), 7.0f);
  EXPECT_EQ(getF(seen.data() + r + sq::kPaddingAt + 12), 10.0f);
  // Back in the first record: the root has no parent.
  EXPECT_EQ(u32(sq::kHead + sq::kParentAt), sq::kNone);
}

TEST_F(SemanticProgramTest, BrokenAnswersEndTheProcessAndStatusesKeepTheTree) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so it sets the statics itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, 0, 1));
  node(root, 31, 2, {0, 0, 10, 10});
  static std::function<void(std::uint8_t*)> write;
  static std::size_t shorter = 0;
  // Starts from a valid answer, one entry for widget 1 without a parent, then lets write change it
  // and shorter cut the reported length.
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    auto* out = static_cast<std::uint8_t*>(a);
    std::memset(out, 0, capacity);
    put32(out + sa::kCountAt, 1);
    put32(out + sa::kHead + sa::kWidgetAt, 1);
    put32(out + sa::kHead + sa::kParentAt, 0xFFFFFFFF);
    put32(out + sa::kHead + sa::kRoleAt, 2);
    write(out);
    return capacity - shorter;
  };
  // Needed before the first run, since calling an empty std::function throws.
  write = [](std::uint8_t*) {};
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(fixed);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(input().semanticCount, 1u);
  // Entry 0 names widget index 1, whose id is 2.
  EXPECT_EQ(input().semantics[0].id, 2u);
  struct Case {
    const char* what;
    std::function<void(std::uint8_t*)> spoil;
    std::size_t shorter;
    const char* text;
  };
  // Most cases sit one step past a limit: status 3 after 2, 1025 entries for 1024, widget 2 of
  // two, role 27 of 0 to 26. Parent 0 would make entry 0 its own parent.
  const Case cases[] = {
      {"length", [](std::uint8_t*) {}, 1, "invalid compiled semantic tree result"},
      {"status", [](std::uint8_t* a) { put32(a + sa::kStatusAt, 3); }, 0, "invalid compiled semantic tree result"},
      {"reserved", [](std::uint8_t* a) { a[9] = 1; }, 0, "invalid compiled semantic tree result"},
      {"count", [](std::uint8_t* a) { put32(a + sa::kCountAt, 1025); }, 0, "compiled semantics exceeded output capacity"},
      {"widget", [](std::uint8_t* a) { put32(a + sa::kHead + sa::kWidgetAt, 2); }, 0, "invalid compiled semantic source"},
      {"role", [](std::uint8_t* a) { put32(a + sa::kHead + sa::kRoleAt, 27); }, 0, "invalid compiled semantic source"},
      {"parent", [](std::uint8_t* a) { put32(a + sa::kHead + sa::kParentAt, 0); }, 0, "invalid compiled semantic source"},
  };
  for (const Case& c : cases) {
    write = c.spoil;
    shorter = c.shorter;
    // The process that dies is a child, so the published tree here survives for the checks after
    // the loop.
    EXPECT_DEATH((void)rebuildSemanticTree(*state_, 0), c.text) << c.what;
  }
  // Left at a nonzero value, it would end the process on the length before a status is looked at.
  shorter = 0;
  write = [](std::uint8_t* a) { put32(a + sa::kStatusAt, 1); };
  EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::WidgetDepthExceeded);
  write = [](std::uint8_t* a) { put32(a + sa::kStatusAt, 2); };
  EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::WidgetSemanticsListFull);
  // The one entry from the valid answer above: a failed build returns before the buffers are
  // swapped.
  EXPECT_EQ(input().semanticCount, 1u) << "the previous tree stays";
  write = [](std::uint8_t*) {};
}

TEST_F(SemanticProgramTest, ScrollObservationsForStepKeysComeFromTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, 0, 1));
  // A scroll container of 100 by 50 with one child, whose size decides which axes overflow.
  const auto container = [&](std::uint64_t id, float contentWidth, float contentHeight) {
    const std::size_t c = node(root, 6, id, {0, 0, 100, 50});
    at(c).scrollAxes = 2;
    node(static_cast<int>(c), 31, id + 1, {0, 0, contentWidth, contentHeight});
    return c;
  };
  // 300 by 40 overflows only sideways, 80 by 200 only downwards, 300 by 200 both ways.
  const std::size_t wide = container(10, 300, 40), tall = container(20, 80, 200), both = container(30, 300, 200);
  // A reference, so the program installed further down is seen through it.
  const ViewRecord& view = state_->views[0];
  std::vector<std::string_view> plain;
  for (std::uint64_t id : {10, 20, 30})
    for (bool dec : {false, true}) plain.push_back(stepKeyForWidget(view, id, dec));
  // Two keys per container, so index 0 is the wide one and index 2 the tall one, both with dec
  // false.
  EXPECT_EQ(plain[0], "arrowright");
  EXPECT_EQ(plain[2], "pagedown");
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(&builtInScroll);
  std::vector<std::string_view> hooked;
  for (std::uint64_t id : {10, 20, 30})
    for (bool dec : {false, true}) hooked.push_back(stepKeyForWidget(view, id, dec));
  EXPECT_EQ(hooked, plain);
  (void)wide, (void)tall;
  // The last question: the horizontal observation of the third container.
  const std::vector<std::uint8_t>& q = gLastScrollQuestion;
  ASSERT_EQ(q.size(), sq::kHead + sq::kRecord * nodes_.size());
  EXPECT_EQ(q[sq::kKindAt], 9);
  EXPECT_EQ(q[sq::kSingleAt], 1);
  EXPECT_EQ(q[sq::kAxisAt], 1);
  EXPECT_EQ(q[sq::kVersionAt], 1);
  // The target is the widget's index in the tree, not its id 30.
  EXPECT_EQ(get32(q.data() + sq::kTargetAt), both);
  EXPECT_EQ(get32(q.data() + sq::kCapacityAt), 1u);
  const std::uint8_t* r = q.data() + sq::kHead + sq::kRecord * both;
  // This bit marks the box fields as filled; they hold the container's own 100 by 50.
  EXPECT_NE(get32(r + sq::kStructureAt) & sq::kStructureBox, 0u);
  EXPECT_EQ(getF(r + sq::kBoxAt + 8), 100.0f);
  EXPECT_EQ(getF(r + sq::kBoxAt + 12), 50.0f);
  // Answers by the built-in rules but claims two entries, one more than a one-widget question has
  // room for.
  const ExtensionHook two = [](const void* q2, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    builtInScroll(q2, length, a, capacity);
    put32(static_cast<std::uint8_t*>(a) + sa::kCountAt, 2);
    return capacity;
  };
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(two);
  EXPECT_DEATH((void)stepKeyForWidget(view, 10, false), "invalid compiled semantic tree result");
}

}  // namespace
}  // namespace ui::input
