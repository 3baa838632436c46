/*
 * Checks the semantic-actions question through the call itself, the semantic tree and the focus
 * query. A program that follows the built-in rule must publish the same entries as no program at
 * all, and fixed answers show that the program's actions and focusable byte are the ones used. The
 * exact request bytes are compared, and answers with a wrong length or out-of-range fields must
 * end the process. The small programs are lambdas without captures, so what they record or replay
 * lives in static variables.
 */
#include "ui/input/semantic_hooks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ui/input/input_test_support.h"
#include "ui/input/routing.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/semantic_tree.h"

namespace ui::input {
namespace {

namespace sa = semantic_actions;

class SemanticHooksTest : public InputFixture {
 protected:
  // Every kind, plain, disabled, read-only, focusable, a tree item and with a command.
  void build(const void* program) {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, 0, 1));
    std::uint64_t id = 10;
    // 63 kinds in 6 variants give 378 widgets; variant 0 stays plain and variant 4 replaces the
    // button role.
    for (std::uint8_t kind = 1; kind < 64; ++kind)
      for (int variant = 0; variant < 6; ++variant) {
        const std::size_t i = node(root, kind, id++, {0, 0, 10, 10});
        WidgetNode& n = at(i);
        n.semanticRole = static_cast<std::uint8_t>(SemanticRole::button);
        if (variant == 1) n.disabled = 1;
        if (variant == 2) n.readOnly = 1, n.actions = kActionSetText | kActionDismiss;
        if (variant == 3) n.focusable = 1;
        if (variant == 4) n.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
        if (variant == 5) n.command = "go", n.commandLength = 2;
        n.policyHook = program;
      }
  }
  // Rebuilds the semantic tree first, so the entries belong to the latest build, and flattens each
  // to 12 bytes: 11 action bytes and the focusable byte.
  std::vector<std::vector<std::uint8_t>> entries() {
    EXPECT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint64_t i = 0; i < input().semanticCount; ++i) {
      const SemanticNode& e = input().semantics[i];
      std::vector<std::uint8_t> v(e.actions, e.actions + 11);
      v.push_back(e.focusable);
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(SemanticHooksTest, ABuiltInRuleProgramGivesTheBuiltInActionsAndFocus) {
  build(nullptr);
  const auto plain = entries();
  // Keeps the comparison below from passing on two empty or nearly empty lists.
  ASSERT_GT(plain.size(), 300u);
  BuiltInPolicy::calls = 0;
  build(reinterpret_cast<const void*>(&BuiltInPolicy::program));
  EXPECT_EQ(entries(), plain);
  // Shows that the equal entries came from asking the program; equality alone would also hold
  // without a call.
  EXPECT_GT(BuiltInPolicy::calls, 300);
}

// A plain widget gets the default focus action exactly for the kinds of the focus set (6, 14,
// 31-39, 41, 42, 44, 46-51, 58, 62): not for resizable panels, overlays, dialogs or menus, which
// can be pressed but are not focus stops, and so their entries are not published as focusable.
TEST_F(SemanticHooksTest, TheDefaultFocusActionFollowsTheFocusKindSet) {
  const std::vector<int> focusKinds = {6, 14, 31, 32, 33, 34, 35, 36, 37, 38, 39, 41, 42, 44, 46, 47, 48, 49, 50, 51, 58, 62};
  for (int kind = 1; kind < 64; ++kind) {
    // Apart from its id and kind the node is zero, so it has no program and the kind alone decides
    // the answer.
    WidgetNode n{};
    n.id = 3;
    n.kind = static_cast<std::uint8_t>(kind);
    const bool focus = std::find(focusKinds.begin(), focusKinds.end(), kind) != focusKinds.end();
    EXPECT_EQ((defaultSemanticActions(n) & kActionFocus) != 0, focus) << "kind " << kind;
  }
  nodes_.clear();
  const int root = static_cast<int>(node(-1, 0, 1));
  node(root, 20, 7, {0, 0, 10, 10});  // a dialog
  node(root, 31, 8, {0, 0, 10, 10});  // a button
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  int found = 0;
  for (std::uint64_t i = 0; i < input().semanticCount; ++i) {
    const SemanticNode& e = input().semantics[i];
    if (e.id == 7) {
      EXPECT_EQ(e.focusable, 0) << "the dialog";
      ++found;
    }
    if (e.id == 8) {
      EXPECT_EQ(e.focusable, 1) << "the button";
      ++found;
    }
  }
  // Without this count a missing entry would pass, because the checks above run only for ids that
  // are found.
  EXPECT_EQ(found, 2);
}

TEST_F(SemanticHooksTest, TheQuestionIsPinnedAndTheAnswerUsed) {
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t) -> std::size_t {
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    auto* out = static_cast<std::uint8_t*>(a);
    // The two masks differ by the dismiss action, so mixing up the effective and default fields
    // would show.
    put16(out + sa::kEffectiveAt, kActionPress | kActionDismiss);
    put16(out + sa::kDefaultAt, kActionPress);
    out[sa::kFocusableAt] = 1;
    return sa::kResult;
  };
  WidgetNode n{};
  n.id = 4;
  n.kind = 26;
  n.readOnly = 1;
  n.focusable = 1;
  n.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  n.activationCommand = 9;
  n.actions = kActionDrag | kActionSelect;
  n.policyHook = reinterpret_cast<const void*>(capture);
  const SemanticActionsAnswer a = askSemanticActions(n);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[sa::kOperationAt], 17);
  EXPECT_EQ(seen[sa::kKindAt], 26);
  EXPECT_EQ(seen[sa::kZeroAt], 0);
  // Four of the five flags are set, 2 + 4 + 8 + 16 = 30; the widget is not disabled yet.
  EXPECT_EQ(seen[sa::kFlagsAt], sa::kFlagReadOnly | sa::kFlagTreeItem | sa::kFlagFocusable | sa::kFlagCommand);
  EXPECT_EQ(seen[sa::kActionsAt] | seen[sa::kActionsAt + 1] << 8, kActionDrag | kActionSelect);
  EXPECT_EQ(a.effective, kActionPress | kActionDismiss);
  EXPECT_EQ(a.defaults, kActionPress);
  // The program's answer replaces the drag and select actions set on the widget itself.
  EXPECT_EQ(resolveSemanticActions(n), kActionPress | kActionDismiss);
  EXPECT_EQ(defaultSemanticActions(n), kActionPress);
  // In a tree the program's focusable answer stands for a widget that is not focusable otherwise.
  const int root = static_cast<int>(node(-1, 0, 1));
  const std::size_t text = node(root, 26, 5, {0, 0, 10, 10});
  at(text).policyHook = n.policyHook;
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  const SemanticNode* entry = nullptr;
  for (std::uint64_t i = 0; i < input().semanticCount; ++i)
    if (input().semantics[i].id == 5) entry = &input().semantics[i];
  // Has to be an assertion that stops the test, because entry is dereferenced next.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->focusable, 1);
  // Actions are published as one byte each: press has index 1 and focus index 0.
  EXPECT_EQ(entry->actions[1], 1) << "press";
  EXPECT_EQ(entry->actions[0], 0) << "no focus action";
  n.disabled = 1;
  // Cleared so that the empty vector afterwards proves that the program was not called.
  seen.clear();
  EXPECT_EQ(resolveSemanticActions(n), 0) << "a disabled widget offers nothing, unasked";
  EXPECT_TRUE(seen.empty());
}

// A widget's semantic actions hook alone says whether it may hold focus; a scroll still makes it
// a target. The target record carries the widget's states.
TEST_F(SemanticHooksTest, TheHooksFocusableAnswerDecidesFocusEligibility) {
  // Offers press but refuses focus, on a button kind that the built-in set would accept.
  const ExtensionHook refuse = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    auto* out = static_cast<std::uint8_t*>(a);
    put16(out + sa::kEffectiveAt, kActionPress);
    put16(out + sa::kDefaultAt, kActionPress);
    out[sa::kFocusableAt] = 0;
    return sa::kResult;
  };
  // Offers no actions at all yet accepts focus, so the result cannot come from the action masks.
  const ExtensionHook accept = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    auto* out = static_cast<std::uint8_t*>(a);
    put16(out + sa::kEffectiveAt, 0);
    put16(out + sa::kDefaultAt, 0);
    out[sa::kFocusableAt] = 1;
    return sa::kResult;
  };
  const int root = static_cast<int>(node(-1, 0, 1));
  const std::size_t button = node(root, 31, 2, {0, 0, 10, 10});
  at(button).policyHook = reinterpret_cast<const void*>(refuse);
  const std::size_t text = node(root, 26, 3, {0, 20, 10, 10});
  at(text).policyHook = reinterpret_cast<const void*>(accept);
  // This button has no program, so the built-in rule decides; being read-only does not bar it from
  // focus.
  const std::size_t plain = node(root, 31, 4, {0, 40, 10, 10});
  at(plain).hoveredState = 1;
  at(plain).pressedState = 1;
  at(plain).focusedState = 1;
  at(plain).required = 1;
  at(plain).readOnly = 1;
  at(plain).invalid = 1;
  at(plain).expandedPresent = 1;
  at(plain).expandedValue = 1;
  const NodeSpan tree = viewTree(state_->views[0]);
  const paint::ScrollObservationRequest scroll = builtInScrollRequest(tree, defaultLayoutContext());
  EXPECT_EQ(queryFocusEligibility(tree, button, scroll).present, 0) << "a focusable kind the hook refuses";
  EXPECT_EQ(queryFocusEligibility(tree, text, scroll).present, 1) << "a text widget the hook accepts";
  const FocusTarget t = queryFocusEligibility(tree, plain, scroll);
  ASSERT_EQ(t.present, 1);
  EXPECT_EQ(t.widgetId, 4u);
  // The fields disabled and selected were not set above and are the two zeros in expected.
  const std::uint8_t states[] = {t.hovered,         t.pressed,  t.focused,  t.disabled, t.selected, t.expandedValue,
                                 t.expandedPresent, t.required, t.readOnly, t.invalid};
  const std::uint8_t expected[] = {1, 1, 1, 0, 0, 1, 1, 1, 1, 1};
  EXPECT_TRUE(std::equal(std::begin(states), std::end(states), std::begin(expected)));
}

TEST_F(SemanticHooksTest, BrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::uint8_t reply[5];
  static std::size_t size;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t) -> std::size_t {
    // Copies five bytes whatever size says, so the case with size 4 differs only in the reported
    // length.
    std::memcpy(a, reply, 5);
    return size;
  };
  WidgetNode n{};
  n.id = 4;
  n.kind = 31;
  n.policyHook = reinterpret_cast<const void*>(fixed);
  struct Case {
    std::uint16_t effective, defaults;
    std::uint8_t focusable;
    std::size_t size;
  };
  // Each case breaks one rule: a length of 4, bit 11 in the effective mask, bit 11 in the default
  // mask, and a focusable value of 2.
  for (const Case& c : {Case{1, 1, 1, 4}, Case{0x800, 0, 0, 5}, Case{0, 0x800, 0, 5}, Case{0, 0, 2, 5}}) {
    put16(reply, c.effective);
    put16(reply + 2, c.defaults);
    reply[4] = c.focusable;
    size = c.size;
    EXPECT_DEATH((void)askSemanticActions(n), "invalid compiled semantic actions result");
  }
  // The largest mask that fits eleven bits, 0x7FF, still passes.
  put16(reply, 0x7FF), put16(reply + 2, 0), reply[4] = 0, size = 5;
  EXPECT_EQ(askSemanticActions(n).effective, 0x7FF);
}

}  // namespace
}  // namespace ui::input
