#include "ui/input/semantic_tree.h"

#include <cstring>
#include <optional>
#include <vector>

#include "ui/input/input_test_support.h"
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
