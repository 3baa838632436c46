/*
 * Checks the three focus questions in two ways. Equivalence tests run the same key presses with
 * and without a hook that follows the built-in rules and expect the same focus path and events.
 * Pinning tests install a capturing hook, compare the request bytes with the layout, and feed back
 * wrong lengths, wrong indices and ineligible nodes to see the process end with the fixed text.
 * The capturing hooks are lambdas without captures, so they talk to the test through static
 * variables that must be set before each ask.
 */
#include "ui/input/focus_hooks.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "ui/input/focus_moves.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/routing.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace tf = tab_focus;

// These must agree with the kind numbers the request builders test for: 48 and 11 set the radio
// and radio group flags.
constexpr std::uint8_t kGroup = 0, kButton = 31, kRadioGroup = 11, kRadio = 48, kDialog = 19;
// Runs one Tab sequence over a freshly built tree, hooked or not, so that two runs can be compared
// as plain vectors.
class FocusHooksTest : public PolicyFixture {
 protected:
  // Builds the tree, then presses the keys (true: Shift+Tab) and records where focus goes.
  std::vector<std::uint64_t> tabs(const std::function<void()>& build, std::uint64_t start,
                                  const std::vector<bool>& shifts, bool hooked) {
    // Nodes and events left from an earlier run would shift the indices and add to the record, so
    // both are emptied before the build.
    nodes_.clear();
    events_.clear();
    build();
    state_->views[0].tabFocusHook = hooked ? reinterpret_cast<const void*>(&BuiltInTab::program) : nullptr;
    focusOn(start);
    std::vector<std::uint64_t> seen;
    for (bool shift : shifts) {
      EXPECT_EQ(key("Tab", {.shift = shift}), PlatformError::Success);
      seen.push_back(focus());
    }
    // The recorded events join the focus path in the same vector, offset by 1000 to stand apart
    // from the widget ids, which stay below 100 in these trees. A hook that moves focus correctly
    // but raises different events therefore fails too.
    for (const RecordedEvent& e : events_) seen.push_back(1000 + static_cast<std::uint64_t>(e.kind));
    // The view state belongs to the fixture, so the hook is taken off before the next run or
    // direct key press.
    state_->views[0].tabFocusHook = nullptr;
    return seen;
  }
};

TEST_F(FocusHooksTest, ABuiltInRuleProgramMovesTabFocusAsTheBuiltInWalk) {
  // Radio 12 is the middle one and is marked through expanded, so entering the group at the marked
  // radio can be told from entering at the first, 11. Button 4 is disabled and gives the walk a
  // node to pass over at the end.
  const auto radios = [&] {
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 40, 20});
    const int group = static_cast<int>(node(root, kRadioGroup, 10, {0, 30, 200, 20}));
    node(group, kRadio, 11, {0, 30, 40, 20});
    at(node(group, kRadio, 12, {50, 30, 40, 20})).expanded = 1;
    node(group, kRadio, 13, {100, 30, 40, 20});
    node(root, kButton, 3, {0, 60, 40, 20});
    at(node(root, kButton, 4, {0, 90, 40, 20})).disabled = 1;
  };
  // Buttons 31 to 33 lie in the dialog, 2 and 4 outside it, so the walk can be started on either
  // side of the scope boundary.
  const auto dialog = [&] {
    const int root = static_cast<int>(node(-1, kGroup, 1));
    node(root, kButton, 2, {0, 0, 40, 20});
    const int d = static_cast<int>(node(root, kDialog, 30, {50, 50, 200, 100}));
    node(d, kButton, 31, {60, 60, 40, 20});
    node(d, kButton, 32, {110, 60, 40, 20});
    node(d, kButton, 33, {160, 60, 40, 20});
    node(root, kButton, 4, {0, 200, 40, 20});
  };
  // Three steps forward, three back, then one each way: the sequence covers turning round as well
  // as running on past the last stop.
  const std::vector<bool> walk = {false, false, false, true, true, true, false, true};
  struct Case {
    const char* what;
    std::function<void()> build;
    std::uint64_t start;
  };
  // Radio 13 is a start inside the group that is not the marked radio, and start 0 stands for no
  // focused widget.
  const Case cases[] = {{"radios from before", radios, 2}, {"radios from inside", radios, 13},
                        {"radios without focus", radios, 0}, {"inside a dialog", dialog, 33},
                        {"outside a dialog", dialog, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The run without a hook supplies the expected values, so the test fixes agreement between the
    // two and not a particular path.
    const std::vector<std::uint64_t> plain = tabs(c.build, c.start, walk, false);
    EXPECT_EQ(tabs(c.build, c.start, walk, true), plain);
  }
  // Agreement alone would also hold if neither walk treated radios specially. This anchors the
  // first Tab from button 2 at the marked radio 12.
  EXPECT_EQ(tabs(radios, 2, {false, false}, false)[0], 12u) << "the table reaches the radio rule";
}

TEST_F(FocusHooksTest, TheRequestIsPinned) {
  // Static because the lambda has to convert to a plain function pointer and so cannot capture a
  // local.
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    // The answer is a node index, not a widget id: index 2 is the radio with id 11, where focus is
    // expected below.
    put16(static_cast<std::uint8_t*>(a), 2);
    return 2;
  };
  // Nodes are numbered in the order they are added: root 0, radio group 1, radio 2, dialog 3,
  // button 4. The expectations below use these indices.
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int group = static_cast<int>(node(root, kRadioGroup, 10, {0, 0, 200, 20}));
  // Marks the radio as checked through its value, the other route besides isSelected.
  at(node(group, kRadio, 11, {0, 0, 40, 20})).value = 1;
  const int d = static_cast<int>(node(root, kDialog, 30, {50, 50, 200, 100}));
  at(node(d, kButton, 31, {60, 60, 40, 20})).disabled = 1;
  state_->views[0].tabFocusHook = reinterpret_cast<const void*>(capture);
  // The focused button is disabled. It is still reported as the focused node, index 4, although
  // its own flags are 0.
  focusOn(31);
  ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
  EXPECT_EQ(focus(), 11u) << "the hook's target";
  // 6 bytes of head and 5 entries of 7 make 41; a request padded to full capacity would fail here.
  ASSERT_EQ(seen.size(), tf::kHead + 5 * tf::kEntry);
  EXPECT_EQ(seen[tf::kOperationAt], 20);
  EXPECT_EQ(seen[tf::kBackwardAt], 1);
  // Puts the low byte first, as the layout is little-endian; the shift binds tighter than the or.
  const auto u16At = [&](std::size_t at) { return static_cast<std::uint16_t>(seen[at] | seen[at + 1] << 8); };
  EXPECT_EQ(u16At(tf::kCountAt), 5);
  EXPECT_EQ(u16At(tf::kFocusedAt), 4) << "the focused node's index";
  // Offset of a field in an entry: the parent of node 2 is at 6 + 7 * 2 + 3 = 23.
  const auto e = [&](std::size_t i, std::size_t at) { return tf::kHead + tf::kEntry * i + at; };
  EXPECT_EQ(seen[e(0, tf::kFlagsAt)], 0);
  EXPECT_EQ(u16At(e(0, tf::kParentAt)), tf::kNone);
  EXPECT_EQ(u16At(e(0, tf::kScopeAt)), tf::kNone);
  // Compared for equality, so the group must carry the radio group bit and neither the focusable
  // nor the Tab-stop bit.
  EXPECT_EQ(seen[e(1, tf::kFlagsAt)], tf::kFlagRadioGroup);
  // 1 + 2 + 4 + 16 = 23: each bit except the radio group's.
  EXPECT_EQ(seen[e(2, tf::kFlagsAt)], tf::kFlagFocusable | tf::kFlagTabStop | tf::kFlagRadio | tf::kFlagChecked);
  EXPECT_EQ(u16At(e(2, tf::kDepthAt)), 2);
  EXPECT_EQ(u16At(e(2, tf::kParentAt)), 1);
  EXPECT_EQ(seen[e(4, tf::kFlagsAt)], 0) << "a disabled button takes no focus";
  EXPECT_EQ(u16At(e(4, tf::kScopeAt)), 3) << "inside the dialog";
  EXPECT_EQ(u16At(e(3, tf::kScopeAt)), 3) << "the dialog is its own scope";
  // Arrow keys never ask the hook.
  seen.clear();
  // The hook is still installed and would refill seen on any call, so an empty vector shows that
  // it was not asked.
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_TRUE(seen.empty());
  state_->views[0].tabFocusHook = nullptr;
}

// The hook hears of a focused node only when the focused id names one: an id found nowhere in the
// tree, an empty tree and no focus at all each send no index, and a tree of one focusable widget
// sends that widget's.
TEST_F(FocusHooksTest, TheRequestNamesAFocusedNodeOnlyWhenTheIdFindsOne) {
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    // Answering none keeps the target checks out of play, so only the request differs from case to
    // case.
    put16(static_cast<std::uint8_t*>(a), tf::kNone);
    return 2;
  };
  struct Case {
    const char* what;
    int widgets;  // a root group and this many buttons under it, ids 2, 3, ...
    std::uint64_t focusId;
    bool hasFocus;
    std::uint16_t focusedIndex;
  };
  // A count of -1 leaves out even the root, whereas 0 would leave one node. With the root at index
  // 0, ids 2, 3 and 4 sit at 1, 2 and 3, so id 4 is expected as index 3.
  const Case cases[] = {
      {"an id no node carries", 3, 77, true, tf::kNone},
      {"an empty tree", -1, 2, true, tf::kNone},
      {"no focus", 3, 0, false, tf::kNone},
      {"the one focusable widget", 1, 2, true, 1},
      {"the last of several", 3, 4, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nodes_.clear();
    if (c.widgets >= 0) {
      const int root = static_cast<int>(node(-1, kGroup, 1));
      for (int w = 0; w < c.widgets; ++w)
        node(root, kButton, static_cast<std::uint64_t>(2 + w), {0, 30.0f * static_cast<float>(w), 40, 20});
    }
    seen.clear();
    // Calls moveTabFocus directly, since the cases need a focused id and a focus flag that are set
    // independently of the tree, such as id 77 that no node carries.
    const FocusTarget t =
        moveTabFocus(tree(), builtInScrollRequest(tree(), state_->views[0].layoutContext), c.focusId, c.hasFocus,
                     kFocusNext, reinterpret_cast<const void*>(capture));
    EXPECT_EQ(t.present, 0) << "the hook answered none";
    // For the empty tree this expects the 6-byte head alone: the hook is asked even when there are
    // no nodes.
    ASSERT_EQ(seen.size(), tf::kHead + tf::kEntry * nodes_.size());
    EXPECT_EQ(static_cast<std::uint16_t>(seen[tf::kFocusedAt] | seen[tf::kFocusedAt + 1] << 8), c.focusedIndex);
  }
}

TEST_F(FocusHooksTest, BrokenAnswersEndTheProcess) {
  // The threadsafe style runs the test again from its start in a child process, so the hook and
  // the static variables are set up there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 2, {0, 0, 40, 20});
  at(node(root, kButton, 3, {0, 30, 40, 20})).disabled = 1;
  // The hook reads both at each call, so a case changes the answer by assignment without
  // installing another hook.
  static std::uint16_t index;
  static std::size_t size;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    put16(static_cast<std::uint8_t*>(a), index);
    return size;
  };
  state_->views[0].tabFocusHook = reinterpret_cast<const void*>(fixed);
  struct Case {
    std::uint16_t index;
    std::size_t size;
    const char* text;
  };
  // Each case breaks one rule. Index 1 is a good target sent with one byte instead of two; 3 is
  // the first index past a tree of three; 2 is the disabled button; 0 is the root group, which
  // takes no focus.
  for (const Case& c : {Case{1, 1, "invalid compiled Tab focus result"}, Case{3, 2, "invalid compiled Tab focus index"},
                        Case{2, 2, "ineligible compiled Tab focus target"},
                        Case{0, 2, "ineligible compiled Tab focus target"}}) {
    index = c.index, size = c.size;
    EXPECT_DEATH((void)key("Tab"), c.text) << c.index;
  }
  // From here the answers are valid and the process must live on, first with none and then with a
  // target.
  index = tf::kNone, size = 2;
  focusOn(2);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 2u) << "no target: focus stays";
  // Index 1 is widget 2, which already has focus; naming it again is an acceptable answer.
  index = 1;
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  EXPECT_EQ(focus(), 2u);
  state_->views[0].tabFocusHook = nullptr;
}

namespace kg = keyboard_group;
// Same method as for Tab: the arrow path through the built-in rules is recorded first, then
// compared with the path through the callback.
TEST_F(FocusHooksTest, ABuiltInRuleGroupCallbackStepsAsTheBuiltInArrows) {
  const auto build = [&] {
    const int root = static_cast<int>(node(-1, kGroup, 1));
    const int bar = static_cast<int>(node(root, 9, 2, {0, 0, 300, 30}));  // a button group
    for (std::uint64_t i = 0; i < 4; ++i) node(bar, kButton, 10 + i, {static_cast<float>(i) * 60, 0, 50, 30});
    // Index 4 is button 12: the root and the bar take 0 and 1, and the four buttons 2 to 5.
    at(4).disabled = 1;  // the third button
    node(root, kButton, 20, {0, 100, 50, 30});
    const int list = static_cast<int>(node(root, 7, 30, {0, 150, 100, 90}));
    for (std::uint64_t i = 0; i < 3; ++i) node(list, 42, 31 + i, {0, 150 + 30 * static_cast<float>(i), 100, 30});
  };
  const auto run = [&](bool hooked) {
    nodes_.clear();
    build();
    state_->views[0].groupCallback = hooked ? reinterpret_cast<const void*>(&builtInGroup) : nullptr;
    std::vector<std::uint64_t> seen;
    focusOn(10);
    // Four presses to the right are more than the three enabled buttons need, so the end of the
    // bar is reached and what happens there is compared too.
    for (const char* k : {"ArrowRight", "ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "ArrowLeft", "ArrowLeft"}) {
      EXPECT_EQ(key(k), PlatformError::Success);
      seen.push_back(focus());
    }
    // The second part does the same down the list, whose items are the kind-42-in-kind-7 pair that
    // askKeyboardGroup looks for.
    focusOn(31);
    for (const char* k : {"ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp"}) {
      EXPECT_EQ(key(k), PlatformError::Success);
      seen.push_back(focus());
    }
    state_->views[0].groupCallback = nullptr;
    return seen;
  };
  const std::vector<std::uint64_t> plain = run(false);
  // These two anchor the plain run itself; without them two runs that never moved would also
  // agree.
  EXPECT_EQ(plain[0], 11u);
  EXPECT_EQ(plain[1], 13u) << "the disabled button is passed over";
  EXPECT_EQ(run(true), plain);
}

TEST_F(FocusHooksTest, TheGroupRequestIsPinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::vector<std::uint8_t> seen;
  static std::uint16_t reply;
  static std::size_t size = 2;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    put16(static_cast<std::uint8_t*>(a), reply);
    return size;
  };
  // The indices are root 0, bar 1, then buttons 10, 11 and 12 at 2, 3 and 4, so a reply of 4 names
  // button 12.
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int bar = static_cast<int>(node(root, 9, 2, {0, 0, 300, 30}));
  node(bar, kButton, 10, {0, 0, 50, 30});
  at(node(bar, kButton, 11, {60, 0, 50, 30})).disabled = 1;
  node(bar, kButton, 12, {120, 0, 50, 30});
  state_->views[0].groupCallback = reinterpret_cast<const void*>(capture);
  reply = 4;
  focusOn(10);
  ASSERT_EQ(key("ArrowRight"), PlatformError::Success);
  EXPECT_EQ(focus(), 12u) << "the callback's item";
  // 9 + 4 * 5 = 29 bytes.
  ASSERT_EQ(seen.size(), kg::kHead + kg::kEntry * 5);
  EXPECT_EQ(seen[0], 34);
  EXPECT_EQ(seen[1], 10);
  EXPECT_EQ(seen[kg::kDirectionAt], 3);
  EXPECT_EQ(seen[kg::kTargetKindAt], kButton);
  EXPECT_EQ(seen[kg::kGroupKindAt], 9);
  EXPECT_EQ(seen[kg::kGroupAt] | seen[kg::kGroupAt + 1] << 8, 1);
  EXPECT_EQ(seen[kg::kCountAt] | seen[kg::kCountAt + 1] << 8, 5);
  const auto e = [](std::size_t i, std::size_t at) { return kg::kHead + kg::kEntry * i + at; };
  EXPECT_EQ(seen[e(0, kg::kParentAt)] | seen[e(0, kg::kParentAt) + 1] << 8, 0xFFFF);
  // The low byte is enough here because the parent's index is 1.
  EXPECT_EQ(seen[e(2, kg::kParentAt)], 1);
  EXPECT_EQ(seen[e(2, kg::kKindAt)], kButton);
  EXPECT_EQ(seen[e(2, kg::kFlagsAt)], 1 | 2 | 4) << "the current item";
  EXPECT_EQ(seen[e(3, kg::kFlagsAt)], 0) << "disabled";
  EXPECT_EQ(seen[e(4, kg::kFlagsAt)], 1 | 4);
  // With five nodes, 5 is the first index outside the tree, which tests the bound itself.
  reply = 5;
  EXPECT_DEATH((void)key("ArrowRight"), "compiled keyboard group index out of bounds");
  // Index 4 is a good answer, so only the one-byte length can be what ends the process.
  reply = 4, size = 1;
  EXPECT_DEATH((void)key("ArrowRight"), "invalid compiled keyboard group result");
  size = 2, reply = kg::kNone;
  focusOn(12);
  // Button 10 is free to the left and the built-in walk could reach it, so staying on 12 shows
  // that none is final and does not fall back to that walk.
  ASSERT_EQ(key("ArrowLeft"), PlatformError::Success);
  EXPECT_EQ(focus(), 12u) << "none: focus stays";
  state_->views[0].groupCallback = nullptr;
}

}  // namespace
}  // namespace ui::input

namespace ui::input {
namespace {

namespace pt = policy_target;

// Composite widgets: toggles in a toggle group (13), tabs in a tab list (12), menu items in a
// menu (24) with a separator, list items in a list (7), radios in a radio group (11); each group
// laid out along its axis, one item disabled in each.
class PolicyTargetTest : public PolicyFixture {
 protected:
  // One composite widget to build: the kind of the group, the kind of its items, and whether they
  // run across or down.
  struct Group {
    std::uint8_t groupKind, itemKind;
    bool across;
  };
  // Each group takes five nodes, so group g is at index 1 + 5 * g with its items in the next four:
  // toggles 2 to 5, tabs 7 to 10, menu 12 to 15, list 17 to 20, radios 22 to 25.
  static constexpr Group kGroups[] = {{13, 32, true}, {12, 46, true}, {24, 41, false}, {7, 42, false}, {11, 48, false}};
  void build(bool hooked) {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, 0, 1));
    // Ids count up from 100 in step with the nodes after the root, so an id is its index plus 99:
    // index 17, the first list item, is widget 116.
    std::uint64_t id = 100;
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
      const Group& k = kGroups[g];
      const float top = static_cast<float>(g) * 200;
      const int group = static_cast<int>(node(root, k.groupKind, id++, {0, top, 400, 190}));
      for (int i = 0; i < 4; ++i) {
        const WidgetRect f = k.across ? WidgetRect{static_cast<float>(i) * 90, top, 80, 30}
                                      : WidgetRect{0, top + static_cast<float>(i) * 40, 200, 30};
        // The third menu place gets kind 0, and below it is neither focusable nor given a program.
        const std::uint8_t kind = k.itemKind == 41 && i == 2 ? std::uint8_t{0} : k.itemKind;  // a menu separator
        const std::size_t item = node(group, kind, id++, f);
        at(item).focusable = kind != 0 ? 1 : 0;
        // The second item is disabled in each group but the radios, where all four stay enabled.
        if (i == 1 && k.itemKind != 48) at(item).disabled = 1;
        if (hooked && kind != 0) at(item).policyHook = reinterpret_cast<const void*>(&BuiltInPolicy::program);
      }
    }
  }
  std::vector<std::uint64_t> run(bool hooked) {
    build(hooked);
    events_.clear();
    std::vector<std::uint64_t> seen;
    static const char* const kKeys[] = {"arrowright", "arrowright", "arrowright", "arrowleft", "arrowleft",
                                        "arrowdown",  "arrowdown",  "arrowdown",  "arrowup",   "arrowup"};
    // The first item of each group, and 124, the last radio, so that stepping from the far end is
    // covered too. Six starts of ten keys give the 60 focus entries that the test reads from the
    // front.
    for (std::uint64_t start : {101u, 106u, 111u, 116u, 121u, 124u}) {
      focusOn(start);
      for (const char* k : kKeys) {
        EXPECT_EQ(key(k), PlatformError::Success);
        seen.push_back(focus());
      }
    }
    // Selection is recorded as well as focus, so a program that moved focus rightly but left a
    // different item selected would be noticed.
    for (const WidgetNode& n : nodes_) seen.push_back(isSelected(n) ? 1 : 0);
    for (const RecordedEvent& e : events_) seen.push_back(1000 + static_cast<std::uint64_t>(e.kind));
    return seen;
  }
};

TEST_F(PolicyTargetTest, ABuiltInRuleProgramMovesArrowFocusInCompositeWidgetsAsWithout) {
  // The counter is shared by the whole program, so it starts from zero here; still 0 after the
  // plain run, it shows that the built-in path asked no program.
  BuiltInPolicy::calls = 0;
  const std::vector<std::uint64_t> plain = run(false);
  EXPECT_EQ(BuiltInPolicy::calls, 0);
  EXPECT_EQ(run(true), plain);
  // Without this the hooked run could agree simply by never asking. More than half of the 60
  // presses must reach the program.
  EXPECT_GT(BuiltInPolicy::calls, 30);
  // The arrows moved focus inside each group, and only there.
  std::vector<std::uint64_t> focused(plain.begin(), plain.begin() + 60);
  std::sort(focused.begin(), focused.end());
  focused.erase(std::unique(focused.begin(), focused.end()), focused.end());
  // The starts alone account for only six widgets, so ten different ones prove that the arrows
  // moved focus.
  EXPECT_GE(focused.size(), 10u);
}

TEST_F(PolicyTargetTest, TheRequestIsPinnedAndBrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::vector<std::uint8_t> seen;
  static std::uint32_t reply = pt::kNone;
  static std::size_t replySize = 2;
  const ExtensionHook fixed = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    EXPECT_EQ(capacity, pt::kResult);
    // Copies two bytes of the wider reply, the low half on a little-endian machine, and never more
    // than the capacity offered. The size returned is set apart from this, so a wrong length can
    // be claimed.
    std::memcpy(a, &reply, std::min<std::size_t>(capacity, 2));
    return replySize;
  };
  build(false);
  const LayoutContext& context = state_->views[0].layoutContext;
  // Gives the program to the asked node only for the length of the call and asks directly, without
  // a key press, so the policy and direction are free to choose.
  const auto ask = [&](PolicyTarget which, std::uint64_t index, std::uint8_t direction) {
    at(index).policyHook = reinterpret_cast<const void*>(fixed);
    const FocusTarget t = askPolicyTarget(which, tree(), builtInScrollRequest(tree(), context), index, direction);
    at(index).policyHook = nullptr;
    return t;
  };
  // The toggle layout: roles for the toggle kinds, flag 2 for a toggle that may take focus.
  reply = 5;  // the fourth toggle
  // Index 5 is widget 104, the fourth toggle.
  EXPECT_EQ(ask(PolicyTarget::toggle, 2, 3).widgetId, 104u);
  ASSERT_EQ(seen.size(), pt::kHead + pt::kEntry * nodes_.size());
  EXPECT_EQ(seen[pt::kDirectionAt], 3);
  EXPECT_EQ(read16(seen.data() + pt::kNodeAt), 2u);
  EXPECT_EQ(read16(seen.data() + pt::kCountAt), nodes_.size());
  const auto entry = [&](std::size_t i) { return seen.data() + pt::kHead + pt::kEntry * i; };
  EXPECT_EQ(read16(entry(0) + pt::kParentAt), pt::kNone);
  EXPECT_EQ(read16(entry(2) + pt::kParentAt), 1u);
  EXPECT_EQ(entry(1)[pt::kRoleAt], 2) << "kind 13";
  EXPECT_EQ(entry(2)[pt::kRoleAt], 1) << "kind 32";
  EXPECT_EQ(entry(0)[pt::kRoleAt], 0);
  EXPECT_EQ(entry(2)[pt::kFlagsAt], 2);
  EXPECT_EQ(entry(3)[pt::kFlagsAt], 0) << "the disabled toggle";
  EXPECT_EQ(entry(1)[pt::kFlagsAt], 0) << "the group is no toggle";
  // The other layouts: wire kinds and the keyboard group's flags.
  reply = 20;  // the fourth list item
  // Direction 5 is the highest that makes a list ask for a Tab stop; item 20 is one, so it is
  // returned.
  EXPECT_EQ(ask(PolicyTarget::list, 17, 5).widgetId, 119u);
  EXPECT_EQ(entry(17)[pt::kRoleAt], 42);
  EXPECT_EQ(entry(16)[pt::kRoleAt], 7);
  EXPECT_EQ(entry(17)[pt::kFlagsAt], 1 | 2 | 4) << "may take focus, the asked node, a Tab stop";
  EXPECT_EQ(entry(18)[pt::kFlagsAt], 0) << "disabled";
  EXPECT_EQ(entry(20)[pt::kFlagsAt], 1 | 4);
  reply = 14;  // the menu separator: it can take no focus
  // Index 14 is inside the tree and passes the answer check; the focus observation then turns it
  // down, which gives no target and does not end the process.
  EXPECT_EQ(ask(PolicyTarget::menu, 12, 5).present, 0);
  EXPECT_EQ(entry(14)[pt::kRoleAt], 0);
  reply = 15;
  EXPECT_EQ(ask(PolicyTarget::menu, 12, 5).widgetId, 114u);
  reply = pt::kNone;
  EXPECT_EQ(ask(PolicyTarget::tabs, 7, 3).present, 0);
  // The program sits on the neighbour, index 8, while 7 is asked about: only the asked node's own
  // hook counts, and seen stays empty.
  at(8).policyHook = reinterpret_cast<const void*>(fixed);
  seen.clear();
  EXPECT_EQ(askPolicyTarget(PolicyTarget::tabs, tree(), builtInScrollRequest(tree(), context), 7, 3).present, 0) << "the node carries no program";
  EXPECT_TRUE(seen.empty());
  at(8).policyHook = nullptr;
  struct Case {
    PolicyTarget which;
    std::uint64_t node;
    std::uint32_t answer;
    std::size_t size;
    const char* text;
  };
  // With 26 nodes this is 26, the first index past the tree.
  const std::uint32_t outside = static_cast<std::uint32_t>(nodes_.size());
  // Each policy is tried with a wrong length and an index in range, then with the right length and
  // an index outside. The lengths 3, 1, 4 and 0 fall on both sides of the required 2, and 0xFFFE
  // is the highest value that does not mean none.
  const Case cases[] = {
      {PolicyTarget::toggle, 2, 4, 3, "invalid toggle focus policy result"},
      {PolicyTarget::toggle, 2, outside, 2, "toggle policy target outside tree"},
      {PolicyTarget::menu, 12, 13, 1, "invalid menu policy target"},
      {PolicyTarget::menu, 12, outside, 2, "menu policy target outside tree"},
      {PolicyTarget::list, 17, 18, 4, "invalid list policy target"},
      {PolicyTarget::list, 17, outside, 2, "list policy target outside tree"},
      {PolicyTarget::tabs, 7, 8, 0, "invalid tabs policy target"},
      {PolicyTarget::tabs, 7, 0xFFFE, 2, "tabs policy target outside tree"},
      {PolicyTarget::radio, 22, 23, 3, "invalid radio policy target"},
      {PolicyTarget::radio, 22, outside, 2, "radio policy target outside tree"},
  };
  for (const Case& c : cases) {
    reply = c.answer;
    replySize = c.size;
    EXPECT_DEATH((void)ask(c.which, c.node, 3), c.text) << c.text;
  }
  // The death cases ran in child processes, but the loop's assignments were made in this one, so a
  // valid answer is put back; only the budget can then end the process.
  replySize = 2;
  reply = pt::kNone;
  // Past 1,024 nodes the tree is over the budget.
  while (nodes_.size() <= pt::kMaxNodes) node(0, 0, 0);
  // In the order of the PolicyTarget enumerators, because the loop below casts its counter to one.
  static constexpr const char* kBudget[] = {"toggle policy tree exceeds native view budget",
                                            "menu policy tree exceeds native view budget",
                                            "list policy tree exceeds native view budget",
                                            "tabs policy tree exceeds native view budget",
                                            "radio policy tree exceeds native view budget"};
  // Node 2 is a toggle but serves all five: askPolicyTarget does not compare the policy with the
  // node's kind, and the budget is tested first.
  for (std::uint8_t w = 0; w < 5; ++w)
    EXPECT_DEATH((void)ask(static_cast<PolicyTarget>(w), 2, 3), kBudget[w]);
}

}  // namespace
}  // namespace ui::input
