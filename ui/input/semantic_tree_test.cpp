#include "ui/input/semantic_tree.h"

#include <cstring>
#include <optional>
#include <vector>

#include "ui/input/input_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/widget_queries.h"
#include "ui/paint/scroll_observations.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31, kListItem = 42, kList = 7;

// One widget of a case, in document order (pre-order): its parent (-1 a root), kind, id (0: no
// entry) and hidden flag.
struct Widget {
  int parent;
  std::uint8_t kind;
  std::uint64_t id;
  bool hidden = false;
};

struct TreeCase {
  const char* name;
  std::vector<Widget> widgets;
};

class SemanticTreeTest : public InputFixture {
 protected:
  void build(const std::vector<Widget>& widgets) {
    nodes_.clear();
    for (const Widget& w : widgets) {
      const std::size_t i = node(w.parent, w.kind, w.id);
      at(i).hidden = w.hidden ? 1 : 0;
    }
  }
  // The id of the entry a widget's entry should hang under, derived the long way: up the
  // widget parents to the first one that is published (id and role, not under a hidden one).
  std::optional<std::uint64_t> expectedParentId(std::size_t index) const {
    std::optional<std::uint64_t> at = parentOf(tree(), index);
    while (at) {
      if (nodes_[*at].id != 0) return nodes_[*at].id;
      at = parentOf(tree(), *at);
    }
    return std::nullopt;
  }
};

TEST_F(SemanticTreeTest, EachEntryHangsUnderItsNearestPublishedAncestor) {
  const TreeCase cases[] = {
      {"deep then shallow: a stale deeper ancestor is never taken",
       {{-1, kGroup, 1}, {0, kGroup, 2}, {1, kGroup, 3}, {2, kButton, 4}, {0, kButton, 5}, {0, kGroup, 6},
        {5, kButton, 7}, {-1, kGroup, 8}, {7, kGroup, 9}, {8, kGroup, 10}, {9, kButton, 11}, {7, kButton, 12}}},
      {"unpublished groups in the chain hand their children to the group above",
       {{-1, kGroup, 1}, {0, kGroup, 0}, {1, kGroup, 0}, {2, kButton, 4}, {1, kButton, 5}, {0, kButton, 6}}},
      {"a hidden subtree is left out and its next sibling hangs under the parent again",
       {{-1, kGroup, 1}, {0, kGroup, 2, true}, {1, kButton, 3}, {2, kButton, 4}, {0, kList, 5},
        {4, kListItem, 6}, {4, kListItem, 7}, {0, kButton, 8}}},
      {"an unpublished widget after a shallower sibling does not reach back into the earlier subtree",
       {{-1, kGroup, 1}, {0, kGroup, 2}, {1, kGroup, 3}, {0, kGroup, 4}, {3, kGroup, 0}, {4, kButton, 5}}},
      {"a root after a subtree starts without a parent",
       {{-1, kGroup, 1}, {0, kGroup, 2}, {1, kButton, 3}, {-1, kGroup, 4}, {3, kButton, 5}}},
      {"under an unpublished first root the entries have no parent",
       {{-1, kGroup, 0}, {0, kButton, 2}, {0, kGroup, 3}, {2, kButton, 4}}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    build(c.widgets);
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    const InputViewState& in = input();
    std::size_t published = 0;
    for (std::size_t w = 0; w < c.widgets.size(); ++w) {
      bool underHidden = c.widgets[w].hidden;
      for (std::optional<std::uint64_t> p = parentOf(tree(), w); p; p = parentOf(tree(), *p))
        underHidden = underHidden || c.widgets[*p].hidden;
      if (c.widgets[w].id == 0 || underHidden) continue;
      ++published;
      const SemanticNode* entry = nullptr;
      for (std::uint64_t e = 0; e < in.semanticCount; ++e)
        if (in.semantics[e].id == c.widgets[w].id) entry = &in.semantics[e];
      ASSERT_NE(entry, nullptr) << "widget " << c.widgets[w].id;
      const std::optional<std::uint64_t> want = expectedParentId(w);
      ASSERT_EQ(entry->parentPresent != 0, want.has_value()) << "widget " << c.widgets[w].id;
      if (want) {
        ASSERT_LT(entry->parent, in.semanticCount);
        EXPECT_EQ(in.semantics[entry->parent].id, *want) << "widget " << c.widgets[w].id;
      }
    }
    EXPECT_EQ(in.semanticCount, published);
  }
}

TEST_F(SemanticTreeTest, AnEntryIsWrittenWholeOverWhatTheBufferHeld) {
  build({{-1, kGroup, 1}, {0, kList, 2}, {1, kListItem, 3}, {1, kListItem, 4}, {0, kButton, 5}});
  at(4).label = "Go";
  at(4).labelLength = 2;
  std::vector<SemanticNode> clean(kMaxSemanticNodes), dirty(kMaxSemanticNodes);
  std::memset(static_cast<void*>(clean.data()), 0, clean.size() * sizeof(SemanticNode));
  std::memset(static_cast<void*>(dirty.data()), 0xA5, dirty.size() * sizeof(SemanticNode));
  const SemanticBuild a = buildSemanticTree(tree(), state_->views[0].layoutContext, clean.data());
  const SemanticBuild b = buildSemanticTree(tree(), state_->views[0].layoutContext, dirty.data());
  ASSERT_EQ(a.status, PlatformError::Success);
  ASSERT_EQ(b.status, PlatformError::Success);
  ASSERT_EQ(a.count, 5u);
  ASSERT_EQ(b.count, a.count);
  EXPECT_EQ(std::memcmp(clean.data(), dirty.data(), a.count * sizeof(SemanticNode)), 0)
      << "every byte of an entry, padding included, is the builder's";
}

// A policy program that offers selection alone and calls every widget focusable.
std::size_t selectOnly(const void*, std::size_t, void* answer, std::size_t) {
  auto* a = static_cast<std::uint8_t*>(answer);
  const std::uint16_t select = kActionSelect;
  std::memcpy(a + semantic_actions::kEffectiveAt, &select, 2);
  std::memcpy(a + semantic_actions::kDefaultAt, &select, 2);
  a[semantic_actions::kFocusableAt] = 1;
  return semantic_actions::kResult;
}

// The single write of a plain widget's entry against the entry built field by field: every kind
// under every kind of container (groups, item grids, tables and their rows, lists, scroll views,
// open and closed disclosures) with the flags, texts, values and states that reach an entry, bits
// beside bit 0 set, policy programs, hidden and unpublished subtrees and a deep chain. The two
// builds write over different garbage; their counts and every byte of their entries agree.
TEST_F(SemanticTreeTest, PlainEntriesAreTheEntriesTheGeneralRulesBuild) {
  nodes_.clear();
  static const char* kLabel = "h\xC3\xA9llo";
  static const char* kOwnName = "Open file";
  static const char* kHint = "hint";
  static const char* kCommand = "open";
  constexpr int kVariants = 19;
  auto vary = [&](std::size_t i, int v) {
    WidgetNode& n = at(i);
    n.label = kLabel, n.labelLength = 6;
    switch (v) {
      case 1: n.focusable = 1; break;
      case 2: n.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem); break;
      case 3: n.activationCommand = 7; break;
      case 4: n.command = kCommand, n.commandLength = 4; break;
      case 5: n.readOnly = 1, n.actions = kActionSetText | kActionPress; break;
      case 6: n.disabled = 1, n.focusable = 1, n.actions = kActionPress; break;
      case 7: n.actions = 0x7FF; break;
      case 8: n.semanticRole = static_cast<std::uint8_t>(SemanticRole::button); break;
      case 9:
        n.explicitValue = 0.25f, n.explicitValuePresent = 1;
        n.explicitPosition = 2, n.explicitPositionPresent = 1, n.explicitCount = 5, n.explicitCountPresent = 1;
        break;
      case 10: n.expandedPresent = 1, n.expandedValue = 1; break;
      case 11: n.expandedPresent = 2, n.expandedValue = 2, n.expanded = 1; break;
      case 12:
        n.hoveredState = 1, n.pressedState = 3, n.focusedState = 1, n.required = 1, n.invalid = 1;
        n.accessibilityLabel = kOwnName, n.accessibilityLabelLength = 9;
        break;
      case 13:
        n.selection = {1, 5, 2, 0, 0};
        n.composition = {1, 0, 6, nullptr, 0};
        n.secondaryText = kHint, n.secondaryTextLength = 4;
        n.value = 0.7f;
        break;
      case 14: n.disabled = 2, n.hidden = 2, n.readOnly = 2, n.focusable = 2, n.required = 2, n.hoveredState = 2; break;
      case 15: n.virtualized = 1, n.itemCount = 40, n.scrollAxes = 1; break;
      case 16: n.explicitValue = -0.0f, n.explicitValuePresent = 1, n.expanded = 3; break;
      case 17: n.policyHook = reinterpret_cast<const void*>(&BuiltInPolicy::program); break;
      case 18: n.policyHook = reinterpret_cast<const void*>(&selectOnly); break;
      default: break;
    }
  };
  std::uint64_t id = 1;
  node(-1, kGroup, id++);
  // Containers of each kind, each holding a widget of every kind and a button of every variant.
  struct Container {
    std::uint8_t kind;
    std::uint8_t role;  // explicit role
    std::uint64_t itemCount;
    std::uint8_t expanded;
    bool underTable;
  };
  const Container containers[] = {
      {kGroup, 0, 0, 0, false}, {3, static_cast<std::uint8_t>(SemanticRole::grid), 9, 0, false},
      {3, 0, 0, 0, false},      {4, 0, 0, 0, false},
      {43, 0, 0, 0, true},      {kList, 0, 0, 0, false},
      {6, 0, 0, 0, false},      {14, 0, 0, 1, false},
      {14, 0, 0, 0, false},     {kButton, 0, 0, 0, false},
  };
  int c = 0;
  for (const Container& shape : containers) {
    int parent = 0;
    if (shape.underTable) parent = static_cast<int>(node(0, 4, id++));
    const std::size_t box = node(parent, shape.kind, id++, {0, 30.0f * static_cast<float>(c), 400, 30});
    at(box).semanticRole = shape.role;
    at(box).itemCount = shape.itemCount;
    at(box).columns = shape.itemCount != 0 ? 4 : 0;
    at(box).expanded = shape.expanded;
    at(box).scrollAxes = shape.kind == 6 ? 1 : 0;
    for (std::uint8_t kind = 0; kind < 64; ++kind) {
      const std::size_t i = node(static_cast<int>(box), kind, id++,
                                 {static_cast<float>(kind) * 6.0f, 30.0f * static_cast<float>(c), 5.5f, 20.25f});
      vary(i, (kind * 7 + c) % kVariants);
    }
    for (int v = 0; v < kVariants; ++v) vary(node(static_cast<int>(box), kButton, id++), v);
    ++c;
  }
  // Every variant of a few plain kinds under a group.
  const std::size_t group = node(0, kGroup, id++);
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{27}, kButton, std::uint8_t{40}, std::uint8_t{59}})
    for (int v = 0; v < kVariants; ++v) vary(node(static_cast<int>(group), kind, id++), v);
  // A hidden subtree, an unpublished widget with published children and a chain 30 deep.
  const std::size_t hidden = node(0, kGroup, id++);
  at(hidden).hidden = 1;
  const std::size_t inHidden = node(static_cast<int>(hidden), kButton, id++);
  node(static_cast<int>(inHidden), kButton, id++);
  const std::size_t anonymous = node(0, kGroup, 0);
  node(static_cast<int>(anonymous), kButton, id++);
  node(static_cast<int>(node(static_cast<int>(anonymous), kButton, 0)), kButton, id++);
  int chain = 0;
  for (int d = 0; d < 29; ++d) chain = static_cast<int>(node(chain, d % 3 == 0 ? kButton : kGroup, d % 5 == 4 ? 0 : id++));
  node(0, kButton, id++);

  const LayoutContext& context = state_->views[0].layoutContext;
  std::vector<SemanticNode> shortcut(kMaxSemanticNodes), general(kMaxSemanticNodes);
  std::memset(static_cast<void*>(shortcut.data()), 0xA5, shortcut.size() * sizeof(SemanticNode));
  std::memset(static_cast<void*>(general.data()), 0x5A, general.size() * sizeof(SemanticNode));
  const SemanticBuild a = buildSemanticTree(tree(), context, shortcut.data());
  const SemanticBuild b = buildSemanticTreeEntryByEntry(tree(), context, general.data());
  ASSERT_EQ(a.status, PlatformError::Success);
  ASSERT_EQ(b.status, PlatformError::Success);
  ASSERT_EQ(a.count, b.count);
  ASSERT_GT(a.count, 600u);
  for (std::uint64_t k = 0; k < a.count; ++k) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(&shortcut[k]);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(&general[k]);
    for (std::size_t byte = 0; byte < sizeof(SemanticNode); ++byte)
      ASSERT_EQ(int{x[byte]}, int{y[byte]}) << "entry " << k << " (id " << general[k].id << "), byte " << byte;
  }
}

// The build that writes plain entries at once keeps the entry each depth hangs under and the last
// parent's kind; the general build keeps a stack of ancestors and looks at every parent. Trees that
// make the two disagree if either keeps a stale answer: depths that skip levels (deeper than the
// widget before, after a hidden or unpublished one), hidden widgets at the end of a deeper chain,
// closed and open disclosures without an id,
// siblings under a list and a group interleaved with their subtrees, a parent index outside the
// array, a disabled widget with a command and roots after subtrees. Built both ways over different
// garbage, every byte agrees.
TEST_F(SemanticTreeTest, TheSingleWriteHangsAndFillsEntriesAsTheGeneralRulesDo) {
  struct Shaped {
    int parent;
    std::uint8_t kind;
    std::uint64_t id;
    int depth = -1;  // -1: one below the parent
    bool hidden = false;
    int parentIndex = -1;  // >= 0: the parent index written as it stands
    std::uint8_t expanded = 0;
  };
  struct ShapedCase {
    const char* name;
    std::vector<Shaped> widgets;
  };
  const ShapedCase cases[] = {
      {"a child two levels below its parent, then one level below",
       {{-1, kGroup, 1}, {0, kButton, 2, 2}, {1, kButton, 3, 3}, {0, kButton, 4, 1}, {3, kButton, 5, 3}}},
      {"a jump after an unpublished widget and after a hidden one",
       {{-1, kGroup, 1}, {0, kGroup, 0}, {1, kButton, 3, 4}, {0, kGroup, 4, 1, true}, {0, kButton, 5, 3},
        {0, kButton, 6, 1}, {5, kButton, 7, 5}}},
      {"a hidden widget at the end of a deep chain, then shallower widgets",
       {{-1, kGroup, 1}, {0, kGroup, 2}, {1, kGroup, 3}, {2, kButton, 4, -1, true}, {3, kButton, 5},
        {1, kButton, 6}, {0, kButton, 7}, {6, kButton, 8}}},
      {"list children interleaved with a group's",
       {{-1, kGroup, 1}, {0, kList, 2}, {1, kListItem, 3}, {1, kGroup, 4}, {3, kListItem, 5}, {3, kButton, 6},
        {1, kListItem, 7}, {1, kButton, 8}, {0, kGroup, 9}, {8, kButton, 10}, {0, kList, 11}, {10, kButton, 12}}},
      {"an item grid's children after a group's, and a parent index outside the array",
       {{-1, kGroup, 1}, {0, kGroup, 2}, {1, kButton, 3}, {0, 3, 4}, {3, kButton, 5}, {3, kButton, 6},
        {3, kButton, 7, -1, false, 100000}, {0, kButton, 8}}},
      {"disclosures without an id: a closed one hides its content, an open one hands it up",
       {{-1, kGroup, 1}, {0, 14, 0}, {1, kButton, 3}, {1, kGroup, 4}, {3, kButton, 5}, {0, 14, 0, -1, false, -1, 1},
        {5, kButton, 7}, {0, kButton, 8}}},
      {"roots after subtrees, the first unpublished, the last a lone root",
       {{-1, kGroup, 0}, {0, kButton, 2}, {-1, kGroup, 3}, {2, kButton, 4, 3}, {-1, kButton, 5}}},
  };
  static const char* kCommand = "open";
  for (const ShapedCase& c : cases) {
    SCOPED_TRACE(c.name);
    nodes_.clear();
    for (const Shaped& w : c.widgets) {
      const std::size_t i = node(w.parent, w.kind, w.id);
      if (w.depth >= 0) at(i).depth = static_cast<std::uint64_t>(w.depth);
      if (w.parentIndex >= 0) at(i).parentIndex = static_cast<std::uint64_t>(w.parentIndex);
      at(i).hidden = w.hidden ? 1 : 0;
      at(i).expanded = w.expanded;
    }
    WidgetNode& grid = at(3);
    if (grid.kind == 3) grid.semanticRole = static_cast<std::uint8_t>(SemanticRole::grid), grid.itemCount = 3, grid.columns = 2;
    WidgetNode& last = at(nodes_.size() - 1);
    last.disabled = 1, last.command = kCommand, last.commandLength = 4;
    const LayoutContext& context = state_->views[0].layoutContext;
    std::vector<SemanticNode> shortcut(kMaxSemanticNodes), general(kMaxSemanticNodes);
    std::memset(static_cast<void*>(shortcut.data()), 0xA5, shortcut.size() * sizeof(SemanticNode));
    std::memset(static_cast<void*>(general.data()), 0x5A, general.size() * sizeof(SemanticNode));
    const SemanticBuild a = buildSemanticTree(tree(), context, shortcut.data());
    const SemanticBuild b = buildSemanticTreeEntryByEntry(tree(), context, general.data());
    ASSERT_EQ(a.status, PlatformError::Success);
    ASSERT_EQ(b.status, PlatformError::Success);
    ASSERT_EQ(a.count, b.count);
    for (std::uint64_t k = 0; k < a.count; ++k) {
      const unsigned char* x = reinterpret_cast<const unsigned char*>(&shortcut[k]);
      const unsigned char* y = reinterpret_cast<const unsigned char*>(&general[k]);
      for (std::size_t byte = 0; byte < sizeof(SemanticNode); ++byte)
        ASSERT_EQ(int{x[byte]}, int{y[byte]}) << "entry " << k << " (id " << general[k].id << "), byte " << byte;
    }
  }
}

// Every kind, plain and with each flag that changes its role, actions or scroll: the builder's
// entry has the role semanticRoleOf gives the widget, its scroll observation, and the action bytes
// of resolveSemanticActions (with focus, increment and decrement where the observation scrolls),
// and only widgets with a role and an id have entries.
TEST_F(SemanticTreeTest, EntriesCarryTheRolesAndActionsOfTheirWidgets) {
  nodes_.clear();
  node(-1, kGroup, 1);
  static const char* kCommand = "open";
  enum Variant { plain, focusable, treeItem, activation, commandText, readOnly, disabled, ownActions, ownRole, virtualised, count };
  std::uint64_t id = 100;
  for (std::uint8_t kind = 0; kind < 64; ++kind) {
    for (int v = 0; v < Variant::count; ++v) {
      const std::size_t i = node(0, kind, ++id, {0, 0, 40, 20});
      WidgetNode& n = at(i);
      if (v == focusable) n.focusable = 1;
      if (v == treeItem) n.semanticRole = static_cast<std::uint8_t>(SemanticRole::treeitem);
      if (v == activation) n.activationCommand = 7;
      if (v == commandText) n.command = kCommand, n.commandLength = 4;
      if (v == readOnly) n.readOnly = 1, n.actions = kActionSetText;
      if (v == disabled) n.disabled = 1;
      if (v == ownActions) n.actions = 0x7FF;
      if (v == ownRole) n.semanticRole = static_cast<std::uint8_t>(SemanticRole::button);
      if (v == virtualised) n.virtualized = 1, n.itemCount = 40;
    }
  }
  std::vector<SemanticNode> entries(kMaxSemanticNodes);
  const LayoutContext& context = state_->views[0].layoutContext;
  const SemanticBuild b = buildSemanticTree(tree(), context, entries.data());
  ASSERT_EQ(b.status, PlatformError::Success);
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (semanticRoleOf(nodes_[i]) != SemanticRole::none) ++expected;
  EXPECT_EQ(b.count, expected);
  int scrolls = 0;
  for (std::uint64_t k = 0; k < b.count; ++k) {
    const SemanticNode& e = entries[k];
    const std::optional<std::uint64_t> at = findNodeById(tree(), e.id);
    ASSERT_TRUE(at.has_value());
    const WidgetNode& n = nodes_[*at];
    EXPECT_EQ(e.role, semanticRoleOf(n)) << "kind " << int{n.kind} << ", id " << e.id;
    const paint::ScrollSemantics scroll = paint::collectScrollSemantics(nodes_.data(), nodes_.size(), *at, context);
    EXPECT_EQ(e.scrollPresent, scroll.observation.present) << "kind " << int{n.kind} << ", id " << e.id;
    if (scroll.observation.present != 0) {
      ++scrolls;
      EXPECT_EQ(e.scrollContent, scroll.observation.content) << "kind " << int{n.kind};
    }
    std::uint16_t actions = resolveSemanticActions(n);
    if (scroll.scrollable != 0 && n.disabled == 0) actions |= kActionFocus | kActionIncrement | kActionDecrement;
    for (int bit = 0; bit < 11; ++bit)
      ASSERT_EQ(e.actions[bit], (actions >> bit) & 1u) << "kind " << int{n.kind} << ", id " << e.id << ", action " << bit;
  }
  EXPECT_GE(scrolls, 5);  // the virtualised kinds 3, 4, 5 and 7 and the scroll view
}

// The children of an item grid (a kind 3 container with the grid role and an item count), of
// any kind, carry their row and column in it and its row and column counts.
TEST_F(SemanticTreeTest, AnItemGridsChildrenCarryTheirRowAndColumn) {
  nodes_.clear();
  node(-1, kGroup, 1);
  const std::size_t grid = node(0, 3, 2);
  at(grid).semanticRole = static_cast<std::uint8_t>(SemanticRole::grid);
  at(grid).itemCount = 7;
  at(grid).columns = 3;
  const std::uint8_t kinds[] = {kButton, kGroup, 26, kButton, 47, kButton, kListItem};
  for (std::uint64_t k = 0; k < 7; ++k) node(static_cast<int>(grid), kinds[k], 10 + k);
  std::vector<SemanticNode> entries(kMaxSemanticNodes);
  const SemanticBuild b = buildSemanticTree(tree(), state_->views[0].layoutContext, entries.data());
  ASSERT_EQ(b.status, PlatformError::Success);
  int children = 0;
  for (std::uint64_t i = 0; i < b.count; ++i) {
    const SemanticNode& e = entries[i];
    if (e.id < 10) continue;
    SCOPED_TRACE(e.id);
    ++children;
    EXPECT_EQ(e.rowIndexPresent, 1);
    EXPECT_EQ(e.columnIndexPresent, 1);
    EXPECT_EQ(e.rowIndex, (e.id - 10) / 3);
    EXPECT_EQ(e.columnIndex, (e.id - 10) % 3);
    EXPECT_EQ(e.countsPresent, 1);
    EXPECT_EQ(e.rowCount, 3u);
    EXPECT_EQ(e.columnCount, 3u);
  }
  EXPECT_EQ(children, 7);
}

}  // namespace
}  // namespace ui::input
