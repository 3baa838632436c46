/*
 * Tests the selection questions from both ends: BuiltInSelection programs rebuild the built-in
 * groups from the request bytes and must give the same results as a tree without programs, and
 * fixed replies pin the byte offsets and show that the answer decides. The fixture's scenario
 * builds one tree, runs a list of selections and records each outcome as text, so two runs can be
 * compared. Broken returns malformed replies, and each must end the process with the text of its
 * policy. Programs are plain function pointers, so their replies, records and counters live in
 * static storage.
 */
#include "ui/input/selection_hooks.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/input/input_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/selection.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sp = selection_policy;

constexpr std::uint8_t kGroup = 0, kList = 7, kListItem = 42, kTab = 46, kTabBar = 12, kMenu = 24, kMenuItem = 41,
                       kRadio = 48, kRadioGroup = 11, kTree = 59, kText = 26, kCell = 44;

std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// Test programs standing in for an application's compiled selection policies, one per policy:
// each names the group by the built-in rule, read back from the request bytes alone, and leaves
// the widget's other questions to the built-in policy program.
template <SelectionPolicy P>
struct BuiltInSelection {
  static constexpr std::size_t kEntrySize = P == SelectionPolicy::tree ? sp::kTreeEntry : sp::kEntry;
  // Each policy's instantiation has its own counter, which counts selection and target questions
  // and not those passed on to BuiltInPolicy.
  static inline int calls = 0;
  static const std::uint8_t* entry(const std::uint8_t* q, std::uint16_t i) { return q + sp::kHead + i * kEntrySize; }
  static std::uint16_t parent(const std::uint8_t* q, std::uint16_t i) { return read16(entry(q, i) + sp::kParentAt); }
  // The nearest ancestor (not the node) of the group class: a radio group, a tree root.
  static std::uint16_t groupOf(const std::uint8_t* q, std::uint16_t i) {
    const std::uint16_t n = read16(q + sp::kCountAt);
    // The walk starts at the parent, so a node is not its own group, and the step bound ends it if
    // the parent links form a loop.
    for (std::uint16_t at = parent(q, i), steps = 0; at != sp::kNone && steps <= n; at = parent(q, at), ++steps) {
      const std::uint8_t c = entry(q, at)[sp::kClassAt];
      if (P == SelectionPolicy::tree ? (c & sp::kTreeRoot) != 0 : c == 2) return at;
    }
    return sp::kNone;
  }
  static std::size_t program(const void* question, std::size_t length, void* answer, std::size_t capacity) {
    const auto* q = static_cast<const std::uint8_t*>(question);
    auto* a = static_cast<std::uint8_t*>(answer);
    const std::uint16_t asker = read16(q + sp::kAskerAt), n = read16(q + sp::kCountAt);
    // The question byte alone does not settle it; the length must also equal the head plus one
    // entry per node, or BuiltInPolicy answers.
    const bool selection = (q[0] == sp::kSelect || q[0] == sp::kTarget) && length == sp::kHead + kEntrySize * n;
    if (!selection) return BuiltInPolicy::program(question, length, answer, capacity);
    ++calls;
    if (q[sp::kQuestionAt] == sp::kTarget) return put16(a, groupOf(q, asker)), 2;
    bool held = false;
    for (std::uint16_t k = 0; k < n; ++k) {
      const std::uint8_t c = entry(q, k)[sp::kClassAt];
      bool member;
      if (P == SelectionPolicy::tree) {
        // Two tree items without a root both give kNone and so count as one group.
        member = (c & sp::kTreeItem) != 0 && groupOf(q, k) == groupOf(q, asker);
      } else if (P == SelectionPolicy::radio) {
        const std::uint16_t g = groupOf(q, asker);
        // Radios of one group match even under different parents; without a group they must share
        // a parent.
        member = c == 1 && groupOf(q, k) == g && (g != sp::kNone || parent(q, k) == parent(q, asker));
      } else {
        member = c == 1 && parent(q, k) == parent(q, asker);
      }
      a[k] = member ? 1 : 0;
      if ((member || k == asker) && (entry(q, k)[sp::kFlagsAt] & sp::kSelected) != 0) held = true;
    }
    // The menu answer ends with the permission byte: 0 when neither the asker nor a member holds a
    // selection, which refuses the request.
    if (P == SelectionPolicy::menu && capacity == n + 1u) return a[n] = held ? 1 : 0, n + 1u;
    return n;
  }
};

class SelectionHooksTest : public InputFixture {
 protected:
  // Tabs, list items, two radio groups and loose radios, menu items with and without a selection,
  // two trees and grid cells; every selectable widget carries its policy's program when asked.
  void build(bool programs) {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    auto give = [&](std::size_t i, ExtensionHook h) {
      if (programs) at(i).policyHook = reinterpret_cast<const void*>(h);
    };
    const int bar = static_cast<int>(node(root, kTabBar, 2));
    for (std::uint64_t i = 0; i < 3; ++i) {
      const std::size_t t = node(bar, kTab, 10 + i, {10.0f * static_cast<float>(i), 0, 10, 10});
      give(t, &BuiltInSelection<SelectionPolicy::tabs>::program);
      // Bit 0 of expanded is the selected flag that isSelected reads; the open state of a tree
      // item lies in expandedValue instead.
      if (i == 0) at(t).expanded = 1, at(t).value = 1;
    }
    const int list = static_cast<int>(node(root, kList, 3));
    for (std::uint64_t i = 0; i < 3; ++i) {
      const std::size_t t = node(list, kListItem, 20 + i, {0, 20.0f + 10.0f * static_cast<float>(i), 50, 10});
      give(t, &BuiltInSelection<SelectionPolicy::list>::program);
      // Selected through the value alone, since 0.7 reaches the 0.5 limit while the flag stays
      // clear.
      if (i == 2) at(t).value = 0.7f;
    }
    for (int g = 0; g < 2; ++g) {
      const int group = static_cast<int>(node(root, kRadioGroup, 30 + 10 * static_cast<std::uint64_t>(g)));
      for (std::uint64_t i = 0; i < 2; ++i)
        give(node(group, kRadio, 31 + 10 * static_cast<std::uint64_t>(g) + i, {0, 60, 10, 10}),
             &BuiltInSelection<SelectionPolicy::radio>::program);
    }
    for (std::uint64_t i = 0; i < 2; ++i)
      give(node(root, kRadio, 50 + i, {0, 80, 10, 10}), &BuiltInSelection<SelectionPolicy::radio>::program);
    for (int m = 0; m < 2; ++m) {
      const int menu = static_cast<int>(node(root, kMenu, 60 + 10 * static_cast<std::uint64_t>(m)));
      for (std::uint64_t i = 0; i < 2; ++i) {
        const std::size_t t = node(menu, kMenuItem, 61 + 10 * static_cast<std::uint64_t>(m) + i, {0, 90, 10, 10});
        give(t, &BuiltInSelection<SelectionPolicy::menu>::program);
        // Menu 60 starts with a selected item and menu 70 with none, so selecting 62 is allowed
        // and 71 is refused.
        if (m == 0 && i == 0) at(t).expanded = 1;
      }
    }
    for (int r = 0; r < 2; ++r) {
      const int tree = static_cast<int>(node(root, kTree, 80 + 10 * static_cast<std::uint64_t>(r)));
      const int group = static_cast<int>(node(tree, kGroup, 0));
      for (std::uint64_t i = 0; i < 2; ++i) {
        // The first item is a child of the tree and the second sits one level deeper in a plain
        // group; the role, not the kind, makes both tree items.
        const std::size_t t = node(i == 0 ? tree : group, i == 0 ? kText : kListItem,
                                   81 + 10 * static_cast<std::uint64_t>(r) + i, {0, 100, 10, 10});
        at(t).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
        give(t, &BuiltInSelection<SelectionPolicy::tree>::program);
      }
    }
    for (std::uint64_t i = 0; i < 2; ++i) node(root, kCell, 100 + i, {0, 120, 10, 10});
  }
  std::string state() {
    std::string s;
    for (std::size_t i = 0; i < nodes_.size(); ++i) s += fmt::format("{}:{}/{} ", at(i).id, at(i).expanded & 1, at(i).value);
    return s;
  }
  std::vector<std::string> scenario(bool programs) {
    build(programs);
    std::vector<std::string> out;
    // The list selects 11 twice, which covers a repeat, moves between the two radio groups and the
    // two trees, and ends with an unknown id, 999, and the tab bar, 2, whose kind has no selection
    // policy.
    const std::uint64_t ids[] = {11, 11, 10, 22, 21, 31, 42, 32, 51, 50, 62, 71, 82, 91, 81, 101, 999, 2};
    for (std::uint64_t id : ids) {
      const SelectionAnswer a = selectWidget(*state_, 0, id);
      out.push_back(fmt::format("{} -> {} {} {},{},{},{} | {}", id, a.present, static_cast<int>(a.status), a.repaint.x,
                                a.repaint.y, a.repaint.width, a.repaint.height, state()));
    }
    const NodeSpan tree = viewTree(state_->views[0]);
    // Asks for both targets at each node, so nodes that are neither radios nor tree items are
    // compared too; -1 stands for no target.
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      const std::optional<std::uint64_t> g = radioGroupOf(tree, i), r = treeRootOf(tree, i);
      out.push_back(fmt::format("{}: group {} root {}", i, g ? static_cast<std::int64_t>(*g) : -1,
                                r ? static_cast<std::int64_t>(*r) : -1));
    }
    return out;
  }
};

TEST_F(SelectionHooksTest, BuiltInRuleProgramsSelectAsTheBuiltInGroups) {
  const std::vector<std::string> plain = scenario(false);
  BuiltInSelection<SelectionPolicy::tabs>::calls = BuiltInSelection<SelectionPolicy::radio>::calls =
      BuiltInSelection<SelectionPolicy::tree>::calls = BuiltInSelection<SelectionPolicy::menu>::calls = 0;
  EXPECT_EQ(scenario(true), plain);
  // Equal results alone would also come out if no program were called; the counters rule that out.
  // Tabs are selected three times (11, 11, 10) and menu items twice (62, 71).
  EXPECT_GT(BuiltInSelection<SelectionPolicy::tabs>::calls, 2);
  EXPECT_GT(BuiltInSelection<SelectionPolicy::radio>::calls, 6) << "selections and group targets";
  EXPECT_GT(BuiltInSelection<SelectionPolicy::tree>::calls, 4);
  EXPECT_GT(BuiltInSelection<SelectionPolicy::menu>::calls, 1);
}

TEST_F(SelectionHooksTest, TheRequestsArePinnedAndTheAnswersDecide) {
  static std::vector<std::uint8_t> seen;
  static std::vector<std::uint8_t> reply;
  // Replays reply and keeps the latest selection or target request in seen. It does not look at
  // the capacity, so the test must size reply for the question: n bytes for a list, n + 1 for a
  // menu, 2 for a target.
  const ExtensionHook fixed = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if ((b[0] != sp::kSelect && b[0] != sp::kTarget) || length < sp::kHead)
      return BuiltInPolicy::program(q, length, a, capacity);
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    std::memcpy(a, reply.data(), reply.size());
    return reply.size();
  };
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int list = static_cast<int>(node(root, kList, 2));
  const std::size_t a = node(list, kListItem, 3, {0, 0, 10, 10});
  const std::size_t b = node(root, kListItem, 4, {20, 0, 10, 10});  // no sibling of a
  at(b).expanded = 1, at(b).value = 1;
  const std::size_t menu = node(root, kMenu, 5);
  const std::size_t item = node(static_cast<int>(menu), kMenuItem, 6, {0, 20, 10, 10});
  at(item).expanded = 1;
  const std::size_t other = node(static_cast<int>(menu), kMenuItem, 7, {0, 30, 10, 10});
  const std::size_t tree = node(root, kTree, 8);
  const std::size_t leaf = node(static_cast<int>(tree), kText, 9);
  at(leaf).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  // Both fields are needed for kExpanded in the request: the state must be present and its low bit
  // set.
  at(leaf).expandedPresent = 1, at(leaf).expandedValue = 1;
  // Only the widgets that do the asking carry the program; b and item are deselected just because
  // a reply names them.
  for (std::size_t i : {a, other, leaf}) at(i).policyHook = reinterpret_cast<const void*>(fixed);
  const std::size_t n = nodes_.size();
  reply.assign(n, 0);
  reply[b] = 1;
  const SelectionAnswer s = selectWidget(*state_, 0, 3);
  ASSERT_EQ(s.present, 1);
  EXPECT_EQ(at(b).expanded & 1, 0) << "the program put a non-sibling in the group";
  EXPECT_EQ(at(a).value, 1.0f);
  // With the 9 nodes above this is 5 + 36 = 41 bytes; the tree request further down takes 5 + 54 =
  // 59.
  ASSERT_EQ(seen.size(), 5 + 4 * n);
  EXPECT_EQ(seen[0], 8);
  EXPECT_EQ(read16(&seen[1]), a);
  EXPECT_EQ(read16(&seen[3]), n);
  EXPECT_EQ(read16(&seen[5]), 0xFFFF);
  EXPECT_EQ(read16(&seen[5 + 4 * a]), list);
  EXPECT_EQ(seen[5 + 4 * a + 2], 1);
  EXPECT_EQ(seen[5 + 4 * list + 2], 2);
  // Both the flag and the value are set on b, yet a list request reports kSelected alone; the
  // separate flag bit belongs to menu entries.
  EXPECT_EQ(seen[5 + 4 * b + 3], sp::kSelected) << "selected before the change";
  EXPECT_EQ(seen[5 + 4 * a + 3], 0);

  // A menu reply needs the extra byte at n. It is 0 here, so item keeps its selection although the
  // reply names it as a member.
  reply.assign(n + 1, 0);
  reply[item] = 1;
  ASSERT_EQ(selectWidget(*state_, 0, 7).present, 0) << "the final byte 0 refuses the selection";
  EXPECT_EQ(at(item).expanded & 1, 1);
  EXPECT_EQ(seen[5 + 4 * item + 2], 1);
  EXPECT_EQ(seen[5 + 4 * menu + 2], 2);
  EXPECT_EQ(seen[5 + 4 * a + 2], 3);
  EXPECT_EQ(seen[5 + 4 * item + 3], sp::kSelected | sp::kSelectedFlag);
  reply[n] = 1;
  ASSERT_EQ(selectWidget(*state_, 0, 7).present, 1);
  EXPECT_EQ(at(item).expanded & 1, 0);
  EXPECT_EQ(at(other).value, 1.0f);

  // The index is sent low byte first; tree is node 7, so the reply is 7, 0.
  reply = {static_cast<std::uint8_t>(tree), 0};
  EXPECT_EQ(treeRootOf(viewTree(state_->views[0]), leaf), tree);
  ASSERT_EQ(seen.size(), 5 + 6 * n);
  EXPECT_EQ(seen[0], 0) << "the target question";
  EXPECT_EQ(read16(&seen[1]), leaf);
  EXPECT_EQ(seen[5 + 6 * leaf + 2], sp::kTreeItem);
  EXPECT_EQ(seen[5 + 6 * tree + 2], sp::kTreeRoot);
  EXPECT_EQ(seen[5 + 6 * leaf + 3], sp::kExpanded);
  EXPECT_EQ(read16(&seen[5 + 6 * leaf + 4]), kText);
  reply = {0xFF, 0xFF};
  EXPECT_EQ(treeRootOf(viewTree(state_->views[0]), leaf), std::nullopt);
}

struct Broken {
  static inline std::vector<std::uint8_t> reply;
  static std::size_t program(const void* q, std::size_t length, void* a, std::size_t capacity) {
    const auto* b = static_cast<const std::uint8_t*>(q);
    if ((b[0] != sp::kSelect && b[0] != sp::kTarget) || length < sp::kHead)
      return BuiltInPolicy::program(q, length, a, capacity);
    std::memcpy(a, reply.data(), reply.size());
    return reply.size();
  }
};

TEST_F(SelectionHooksTest, BrokenAnswersEndTheProcess) {
  // The threadsafe style runs the test again from the start in a new process for each death check,
  // so the tree and the reply are set up anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const std::uint8_t kinds[] = {kListItem, kTab, kMenuItem, kRadio, kText};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t w = node(root, kinds[i], 10 + i);
    at(w).policyHook = reinterpret_cast<const void*>(&Broken::program);
    if (kinds[i] == kText) at(w).semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
  }
  const std::size_t n = nodes_.size();
  const char* results[] = {"invalid sibling selection policy result", "invalid sibling selection policy result",
                           "invalid menu selection policy result", "invalid radio selection policy result",
                           "invalid tree selection policy result"};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(results[i]);
    // With 6 nodes the menu program returns 6 bytes instead of 7 and the others 7 instead of 6, so
    // each sends the length that would suit the other shape.
    Broken::reply.assign(n + (i == 2 ? 0 : 1), 0);  // one byte off
    EXPECT_DEATH((void)selectWidget(*state_, 0, 10 + i), results[i]);
  }
  const NodeSpan tree = viewTree(state_->views[0]);
  Broken::reply = {1};
  EXPECT_DEATH((void)radioGroupOf(tree, 4), "invalid radio policy target");
  EXPECT_DEATH((void)treeRootOf(tree, 5), "invalid tree policy target");
  Broken::reply = {static_cast<std::uint8_t>(n), 0};
  EXPECT_DEATH((void)radioGroupOf(tree, 4), "radio policy target outside tree");
  EXPECT_DEATH((void)treeRootOf(tree, 5), "tree policy target outside tree");
  // Node 5 is a text widget, not a radio group; the index is in range and is accepted as it
  // stands.
  Broken::reply = {static_cast<std::uint8_t>(n - 1), 0};
  EXPECT_EQ(radioGroupOf(tree, 4), n - 1) << "the last node is inside";
  const char* budgets[] = {"list policy tree exceeds native view budget", "tabs policy tree exceeds native view budget",
                           "menu policy tree exceeds native view budget", "radio policy tree exceeds native view budget",
                           "tree policy exceeds native view budget"};
  while (nodes_.size() < 1025) node(root, kGroup, 5000 + nodes_.size());
  // The view now holds 1025 nodes, one above the limit, so each call ends on the size check before
  // Broken can answer.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(budgets[i]);
    EXPECT_DEATH((void)selectWidget(*state_, 0, 10 + i), budgets[i]);
  }
}

}  // namespace
}  // namespace ui::input
