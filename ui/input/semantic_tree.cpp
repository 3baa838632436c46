#include "ui/input/semantic_tree.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "ui/input/semantic_hooks.h"
#include "ui/input/semantic_program.h"
#include "ui/paint/scroll_observations.h"

namespace ui::input {
namespace {

using R = SemanticRole;

constexpr std::uint64_t kMaxDepth = 32;

R defaultRole(std::uint8_t k) noexcept {
  if (k <= 3 || k == 6 || (k >= 8 && k <= 10) || (k >= 12 && k <= 18) || k == 22 || k == 57 || k == 60) return R::group;
  if (k == 4 || k == 5) return R::grid;
  if (k == 7) return R::list;
  if (k == 11) return R::radiogroup;
  if (isOverlayKind(k) || k == 23) return R::dialog;
  if (k == 24 || k == 25) return R::menu;
  if (k == 26 || k == 30 || k == 45) return R::text;
  if ((k >= 27 && k <= 29) || k == 61) return R::image;
  if ((k >= 31 && k <= 34) || k == 50) return R::button;
  if ((k >= 35 && k <= 39) || k == 62) return R::textbox;
  switch (k) {
    case 40: return R::tooltip;
    case 41: return R::menuitem;
    case 42: return R::listitem;
    case 43: return R::row;
    case 44: return R::gridcell;
    case 46: return R::tab;
    case 47: return R::checkbox;
    case 48: return R::radio;
    case 49: return R::switch_;
    case 51: return R::slider;
    case 52:
    case 55: return R::progressbar;
    case 56: return R::chart;
    case 58: return R::separator;
    case 59: return R::tree;
    default: return R::none;
  }
}

bool isOn(const WidgetNode& n) noexcept { return isSelected(n) || n.value >= 0.5f; }

std::uint32_t saturate32(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Children of parent with that kind (any kind when kind is 64), and the position of child among them.
struct ChildCount {
  std::uint64_t count;
  std::uint64_t position;
  bool found;
};

ChildCount countChildren(NodeSpan tree, std::uint64_t parent, std::uint8_t kind, std::uint64_t child) noexcept {
  ChildCount c{0, 0, false};
  const std::uint64_t end = subtreeEnd(tree, parent);
  for (std::uint64_t k = parent + 1; k < end; ++k) {
    const WidgetNode& n = tree.nodes[k];
    if (n.hasParent == 0 || n.parentIndex != parent || (kind != 64 && kindOf(n) != kind)) continue;
    if (k == child) c.position = c.count, c.found = true;
    ++c.count;
  }
  return c;
}

std::uint64_t countGridRows(NodeSpan tree, std::uint64_t grid) noexcept {
  const WidgetNode& g = tree.nodes[grid];
  if (g.explicitCountPresent != 0) return g.explicitCount;
  return countChildren(tree, grid, 43, tree.count).count;
}

bool isTableKind(const WidgetNode& n) noexcept { return kindOf(n) == 4 || kindOf(n) == 5; }
bool isItemGrid(const WidgetNode& n) noexcept { return kindOf(n) == 3 && explicitRole(n) == R::grid; }

std::uint64_t itemGridColumns(const WidgetNode& g) noexcept { return g.columns != 0 ? g.columns : g.itemCount; }

std::uint64_t itemGridRows(const WidgetNode& g) noexcept {
  if (g.explicitCountPresent != 0) return g.explicitCount;
  const std::uint64_t cols = itemGridColumns(g);
  if (cols == 0) return 0;
  return g.itemCount / cols + (g.itemCount % cols != 0 ? 1 : 0);
}

void setItemPosition(SemanticNode& e, NodeSpan tree, std::uint64_t grid, std::uint64_t index) noexcept {
  const WidgetNode& g = tree.nodes[grid];
  const WidgetNode& n = tree.nodes[index];
  const std::uint64_t cols = itemGridColumns(g);
  if (cols == 0) return;
  const std::uint64_t item = n.explicitPositionPresent != 0 ? n.explicitPosition
                                                            : countChildren(tree, grid, 64, index).position;
  e.columnIndex = item % cols;
  e.rowIndex = item / cols;
  e.rowIndexPresent = e.columnIndexPresent = 1;
  e.rowCount = itemGridRows(g);
  e.columnCount = cols;
  e.countsPresent = 1;
}

void fillGrid(SemanticNode& e, NodeSpan tree, std::uint64_t i, std::optional<std::uint64_t> parent) noexcept {
  const WidgetNode& n = tree.nodes[i];
  const std::uint8_t k = kindOf(n);
  if (k == 43 && parent && isTableKind(tree.nodes[*parent])) {
    const WidgetNode& table = tree.nodes[*parent];
    if (n.explicitPositionPresent != 0) {
      e.rowIndex = n.explicitPosition, e.rowIndexPresent = 1;
    } else if (ChildCount c = countChildren(tree, *parent, 43, i); c.found) {
      e.rowIndex = c.position, e.rowIndexPresent = 1;
    }
    e.rowCount = table.explicitCountPresent != 0 ? table.explicitCount : countChildren(tree, *parent, 43, i).count;
    e.columnCount = countChildren(tree, i, 44, tree.count).count;
    e.countsPresent = 1;
    return;
  }
  if ((k == 43 || k == 44) && parent && isItemGrid(tree.nodes[*parent]) && tree.nodes[*parent].itemCount != 0) {
    setItemPosition(e, tree, *parent, i);
    return;
  }
  if (k == 44 && parent && kindOf(tree.nodes[*parent]) == 43) {
    const std::optional<std::uint64_t> grid = parentOf(tree, *parent);
    if (grid && isTableKind(tree.nodes[*grid])) {
      const WidgetNode& row = tree.nodes[*parent];
      if (row.explicitPositionPresent != 0) {
        e.rowIndex = row.explicitPosition, e.rowIndexPresent = 1;
      } else if (ChildCount c = countChildren(tree, *grid, 43, *parent); c.found) {
        e.rowIndex = c.position, e.rowIndexPresent = 1;
      }
      const ChildCount cells = countChildren(tree, *parent, 44, i);
      if (cells.found) e.columnIndex = cells.position, e.columnIndexPresent = 1;
      e.rowCount = countGridRows(tree, *grid);
      e.columnCount = cells.count;
      e.countsPresent = 1;
      return;
    }
  }
  if (isTableKind(n)) {
    std::uint64_t widest = 0;
    const std::uint64_t end = subtreeEnd(tree, i);
    for (std::uint64_t r = i + 1; r < end; ++r)
      if (tree.nodes[r].hasParent != 0 && tree.nodes[r].parentIndex == i && kindOf(tree.nodes[r]) == 43)
        widest = std::max(widest, countChildren(tree, r, 44, tree.count).count);
    e.rowCount = countGridRows(tree, i);
    e.columnCount = widest;
    e.countsPresent = 1;
    return;
  }
  if (isItemGrid(n)) {
    e.columnCount = n.itemCount == 0 ? 0 : itemGridColumns(n);
    e.rowCount = n.itemCount == 0 ? (n.explicitCountPresent != 0 ? n.explicitCount : 0) : itemGridRows(n);
    e.countsPresent = 1;
    return;
  }
  if (parent && isItemGrid(tree.nodes[*parent]) && tree.nodes[*parent].itemCount != 0) setItemPosition(e, tree, *parent, i);
}

void fillList(SemanticNode& e, NodeSpan tree, std::uint64_t i, std::optional<std::uint64_t> parent) noexcept {
  if (!parent || kindOf(tree.nodes[*parent]) != 7) return;
  const WidgetNode& n = tree.nodes[i];
  if (n.explicitPositionPresent != 0 && n.explicitCountPresent != 0) {
    e.listIndex = n.explicitPosition;
    e.listCount = n.explicitCount;
    e.listPresent = 1;
  } else if (kindOf(n) == 42) {
    const ChildCount c = countChildren(tree, *parent, 42, i);
    e.listIndex = saturate32(c.position);
    e.listCount = saturate32(c.count);
    e.listPresent = 1;
  }
}

std::uint64_t moveToCharStart(const char* text, std::uint64_t length, std::uint64_t at) noexcept {
  at = std::min(at, length);
  while (at > 0 && at < length && (static_cast<unsigned char>(text[at]) & 0xC0u) == 0x80u) --at;
  return at;
}

void fillTextRanges(SemanticNode& e, const WidgetNode& n) noexcept {
  const std::uint8_t k = kindOf(n);
  const bool input = k >= 35 && k <= 39;
  if ((input || k == 26) && n.selection.present != 0) {
    std::uint64_t a = moveToCharStart(n.label, n.labelLength, n.selection.anchor);
    std::uint64_t b = moveToCharStart(n.label, n.labelLength, n.selection.focus);
    if (a > b) std::swap(a, b);
    e.selectionStart = a, e.selectionEnd = b, e.selectionPresent = 1;
  }
  if (input && n.composition.present != 0) {
    std::uint64_t a = moveToCharStart(n.label, n.labelLength, n.composition.start);
    std::uint64_t b = moveToCharStart(n.label, n.labelLength, n.composition.end);
    if (a > b) std::swap(a, b);
    e.compositionStart = a, e.compositionEnd = b, e.compositionPresent = 1;
  }
}

void fillValue(SemanticNode& e, const WidgetNode& n, const paint::ScrollSemantics& scroll) noexcept {
  const std::uint8_t k = kindOf(n);
  e.valuePresent = 1;
  if (scroll.hasFraction != 0) {
    e.value = scroll.fraction;
  } else if (n.explicitValuePresent != 0) {
    e.value = n.explicitValue;
  } else if (k == 14 || k == 32 || k == 41 || k == 42 || k == 44 || (k >= 46 && k <= 50)) {
    e.value = isOn(n) ? 1.0f : 0.0f;
  } else if (k == 51 || k == 52 || k == 58) {
    e.value = std::clamp(n.value, 0.0f, 1.0f);
  } else if (k == 56 && n.chartSeriesCount != 0 && n.chartSeries != nullptr && n.chartSeries[0].valueCount != 0) {
    e.value = n.chartSeries[0].values[n.chartSeries[0].valueCount - 1];
  } else {
    e.valuePresent = 0;
  }
}

void fillExpanded(SemanticNode& e, const WidgetNode& n) noexcept {
  const std::uint8_t k = kindOf(n);
  if (n.expandedPresent != 0) {
    e.expanded = n.expandedValue & 1u, e.expandedPresent = 1;
  } else if (k == 14) {
    e.expanded = isOn(n) ? 1 : 0, e.expandedPresent = 1;
  } else if (k >= 23 && k <= 25) {
    e.expanded = 1, e.expandedPresent = 1;
  } else if (k == 34 || k == 38) {
    e.expanded = 0, e.expandedPresent = 1;
  }
}

// The eight bytes (0 or 1 each, in memory order) of the low eight bits of a mask.
struct BitBytes {
  std::uint64_t of[256];
};

constexpr BitBytes makeBitBytes() noexcept {
  BitBytes b{};
  for (unsigned v = 0; v < 256; ++v) {
    std::uint64_t word = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (((v >> bit) & 1u) != 0) word |= std::uint64_t{1} << (8 * bit);
    b.of[v] = word;
  }
  return b;
}

constexpr BitBytes kBitBytes = makeBitBytes();
static_assert(std::endian::native == std::endian::little);

// The two words of an entry (at bytes 216 and 224) that its actions and focusability fill:
// focusable at byte 219 and the eleven action bytes from byte 220; the required, read-only and
// invalid bytes (216 to 218) left zero.
struct ActionWords {
  std::uint64_t at216;
  std::uint64_t at224;
};

constexpr ActionWords actionWords(std::uint16_t actions, bool focusable) noexcept {
  const std::uint64_t low = kBitBytes.of[actions & 0xFFu];
  const std::uint64_t high = kBitBytes.of[(actions >> 8) & 7u];
  return {std::uint64_t{focusable ? 1u : 0u} << 24 | low << 32, low >> 32 | high << 32};
}

// What a widget's kind (its low six bits) alone decides for the builder: its default role, the
// default actions of a widget of that kind that is enabled, has no policy program, no focusable
// flag, no explicit role and no command (actions), and with a command (commandActions). Read from
// defaultRole and defaultSemanticActions themselves, once.
struct KindTraits {
  SemanticRole role;
  std::uint16_t actions;
  std::uint16_t commandActions;
  // The kind is focusable by default (kFocusableKinds).
  bool focusable;
  // No field of the entry depends on the kind beyond its role and actions: no value or secondary
  // text, no grid or scroll fields, no value, expanded state or text ranges of its own.
  bool plain;
  // The action words of a widget of the kind without a policy program, focusable flag, own
  // actions, read-only flag or the tree-item role, by (disabled << 1 | has a command).
  ActionWords words[4];
};

struct KindTable {
  KindTraits kinds[64];
};

// The kinds whose entries take fields of their own in fillEntry and the functions it calls:
// value and secondary texts (34 to 39, 62), grid fields (3 to 5, 43, 44), a scroll observation
// (3 to 7), a value (14, 32, 41, 42, 44, 46 to 52, 56, 58), a default expanded state (14, 23 to
// 25, 34, 38) and text ranges (26, 35 to 39).
bool kindHasOwnFields(std::uint8_t k) noexcept {
  return (k >= 3 && k <= 7) || k == 14 || (k >= 23 && k <= 26) || k == 32 || (k >= 34 && k <= 39) || k == 62 ||
         (k >= 41 && k <= 44) || (k >= 46 && k <= 52) || k == 56 || k == 58;
}

KindTable makeKindTable() noexcept {
  KindTable t{};
  WidgetNode n{};
  for (std::uint8_t k = 0; k < 64; ++k) {
    n.kind = k;
    n.activationCommand = 0;
    t.kinds[k].role = defaultRole(k);
    t.kinds[k].actions = defaultSemanticActions(n);
    n.activationCommand = 1;
    t.kinds[k].commandActions = defaultSemanticActions(n);
    t.kinds[k].focusable = inKindSet(kFocusableKinds, k);
    t.kinds[k].plain = !kindHasOwnFields(k);
    for (unsigned v = 0; v < 4; ++v) {
      const bool disabled = (v & 2u) != 0;
      const std::uint16_t a = disabled ? 0 : (v & 1u) != 0 ? t.kinds[k].commandActions : t.kinds[k].actions;
      t.kinds[k].words[v] = actionWords(a, !disabled && ((a & kActionFocus) != 0 || t.kinds[k].focusable));
    }
  }
  return t;
}

const KindTable& kindTable() noexcept {
  static const KindTable table = makeKindTable();
  return table;
}

// entryActions of an enabled widget without a policy program.
[[gnu::always_inline]] inline std::uint16_t ruleActions(const WidgetNode& n, const KindTraits& kind) noexcept {
  const bool command = (n.activationCommand | (n.command != nullptr ? n.commandLength : 0)) != 0;
  std::uint16_t a = command ? kind.commandActions : kind.actions;
  if ((n.focusable & 1u) != 0) a |= kActionFocus;
  if (explicitRole(n) == R::treeitem) a |= kActionFocus | kActionSelect | (command ? kActionPress : 0);
  a = static_cast<std::uint16_t>((n.actions & 0x7FFu) | a);
  if ((n.readOnly & 1u) != 0) a = static_cast<std::uint16_t>(a & ~kActionSetText);
  return a;
}

// resolveSemanticActions, with the kind's part from the table.
std::uint16_t entryActions(const WidgetNode& n, const KindTraits& kind) noexcept {
  if (isDisabled(n)) return 0;
  if (n.policyHook != nullptr) return askSemanticActions(n).effective;
  return ruleActions(n, kind);
}

// Every byte of an entry zero, padding included, so two builds of the same widgets give the same
// bytes. The
// size is fixed, so the stores are unrolled; a string instruction's start-up cost per entry was
// a quarter of a whole build.
void clearEntry(SemanticNode& e) noexcept {
  static_assert(sizeof(SemanticNode) % 8 == 0);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&e);
  using Block = unsigned char __attribute__((vector_size(16)));
  const Block zero{};
  // Written out store by store (a loop of them would be turned back into the string instruction).
  [&]<std::size_t... k>(std::index_sequence<k...>) {
    (std::memcpy(bytes + 16 * k, &zero, 16), ...);
  }(std::make_index_sequence<sizeof(SemanticNode) / 16>{});
  if constexpr (sizeof(SemanticNode) % 16 != 0) std::memcpy(bytes + sizeof(SemanticNode) - 8, &zero, 8);
}

void fillEntry(SemanticNode& e, NodeSpan tree, std::uint64_t i, SemanticRole role, const KindTraits& kind,
               const LayoutContext& context) noexcept {
  const WidgetNode& n = tree.nodes[i];
  const std::uint8_t k = kindOf(n);
  clearEntry(e);
  e.id = n.id;
  e.role = role;
  e.name = n.accessibilityLabelLength != 0 ? SemanticText{n.accessibilityLabel, n.accessibilityLabelLength}
                                           : SemanticText{n.label, n.labelLength};
  if ((k >= 35 && k <= 39) || k == 62) e.valueText = {n.label, n.labelLength};
  if (k >= 34 && k <= 39) e.secondaryText = {n.secondaryText, n.secondaryTextLength};
  // Only a widget whose parent's kind asks for positions, or a grid itself, has grid or list
  // fields; the parent is looked up once for both.
  const std::optional<std::uint64_t> parent =
      n.hasParent != 0 && n.parentIndex < tree.count ? std::optional<std::uint64_t>(n.parentIndex) : std::nullopt;
  // Grid fields belong to grids (kinds 3 to 5), rows and cells (43, 44) and the children of an
  // item grid (kind 3); list fields to the children of a list (kind 7).
  const std::uint8_t parentKind = parent ? kindOf(tree.nodes[*parent]) : std::uint8_t{64};
  if ((k >= 3 && k <= 5) || k == 43 || k == 44 || parentKind == 3) fillGrid(e, tree, i, parent);
  if (parentKind == 7) fillList(e, tree, i, parent);
  // Only kinds 3 to 7 (a scroll view and the containers that can be virtualised) observe a
  // scroll; every other kind's answer is empty.
  const bool mayScroll = k >= 3 && k <= 7;
  const paint::ScrollSemantics scroll =
      mayScroll ? paint::collectScrollSemantics(tree.nodes, tree.count, i, context) : paint::ScrollSemantics{};
  if (scroll.observation.present != 0) {
    e.scrollOffset = scroll.observation.offset;
    e.scrollViewport = scroll.observation.viewport;
    e.scrollContent = scroll.observation.content;
    e.scrollPresent = 1;
  }
  std::uint16_t actions = entryActions(n, kind);
  if (scroll.scrollable != 0 && !isDisabled(n)) actions |= kActionFocus | kActionIncrement | kActionDecrement;
  static_assert(sizeof e.actions == 11);
  std::memcpy(e.actions, &kBitBytes.of[actions & 0xFFu], 8);
  std::memcpy(e.actions + 8, &kBitBytes.of[(actions >> 8) & 7u], 3);
  if (!isDisabled(n)) {
    const bool explicitly = (n.focusable & 1u) != 0 || (n.actions & kActionFocus) != 0 || (actions & kActionFocus) != 0;
    if (explicitly) e.focusable = 1;
    else if (n.policyHook != nullptr) e.focusable = askSemanticActions(n).focusable;
    else e.focusable = explicitRole(n) == R::treeitem || inKindSet(kFocusableKinds, k) ? 1 : 0;
  }
  fillValue(e, n, scroll);
  fillExpanded(e, n);
  if (n.selection.present != 0 || n.composition.present != 0) fillTextRanges(e, n);
  e.x = n.layoutFrame.x, e.y = n.layoutFrame.y, e.width = n.layoutFrame.width, e.height = n.layoutFrame.height;
  e.hovered = n.hoveredState & 1u;
  e.pressed = n.pressedState & 1u;
  e.focused = n.focusedState & 1u;
  e.disabled = isDisabled(n) ? 1 : 0;
  e.selected = isSelected(n) ? 1 : 0;
  e.required = n.required & 1u;
  e.readOnly = n.readOnly & 1u;
  e.invalid = n.invalid & 1u;
}

// The index of a parent entry that is absent.
constexpr std::uint64_t kNoEntry = ~std::uint64_t{0};

// The action words of an enabled widget without a policy program whose own flags change its
// kind's actions; out of line, so the common path keeps its registers.
[[gnu::noinline, gnu::cold]] ActionWords ownActionWords(const WidgetNode& n, const KindTraits& kind) noexcept {
  const std::uint16_t actions = ruleActions(n, kind);
  return actionWords(actions, (actions & kActionFocus) != 0 || kind.focusable);
}

// fillEntry for a widget of a plain kind without a policy program whose parent is neither an item
// grid's container (kind 3) nor a list (kind 7), with its parent entry: every such entry's fields
// beyond the widget's names, flags, frame, actions, explicit value and expanded state are zero,
// so the entry is written once, word by word, instead of cleared and then filled field by field
// through the tests of every kind's fields. Without withOwnActions, a widget whose own flags change
// its kind's actions (an enabled one with a focusable flag, own actions, the read-only flag or the
// tree-item role) is left to the caller: nothing is written and the answer is false.
template <bool withOwnActions>
[[gnu::always_inline]] inline bool writePlainEntry(SemanticNode& e, const WidgetNode& n, SemanticRole role,
                                                   const KindTraits& kind, std::uint64_t parentEntry) noexcept {
  static_assert(sizeof(SemanticNode) == 232 && offsetof(SemanticNode, name) == 8 &&
                offsetof(SemanticNode, valueText) == 24 && offsetof(SemanticNode, parent) == 144 &&
                offsetof(SemanticNode, parentPresent) == 152 && offsetof(SemanticNode, value) == 156 &&
                offsetof(SemanticNode, valuePresent) == 160 && offsetof(SemanticNode, listIndex) == 164 &&
                offsetof(SemanticNode, x) == 192 && offsetof(SemanticNode, role) == 208 &&
                offsetof(SemanticNode, hovered) == 209 && offsetof(SemanticNode, disabled) == 212 &&
                offsetof(SemanticNode, expanded) == 214 && offsetof(SemanticNode, required) == 216 &&
                offsetof(SemanticNode, focusable) == 219 && offsetof(SemanticNode, actions) == 220,
                "the words below follow the entry's layout");
  // Eight flag bytes of the widget in a row: expanded value and presence, required, read-only,
  // invalid, hovered, pressed, focused; and the disabled and selected bytes side by side.
  static_assert(offsetof(WidgetNode, expandedPresent) == offsetof(WidgetNode, expandedValue) + 1 &&
                offsetof(WidgetNode, required) == offsetof(WidgetNode, expandedValue) + 2 &&
                offsetof(WidgetNode, readOnly) == offsetof(WidgetNode, expandedValue) + 3 &&
                offsetof(WidgetNode, invalid) == offsetof(WidgetNode, expandedValue) + 4 &&
                offsetof(WidgetNode, hoveredState) == offsetof(WidgetNode, expandedValue) + 5 &&
                offsetof(WidgetNode, pressedState) == offsetof(WidgetNode, expandedValue) + 6 &&
                offsetof(WidgetNode, focusedState) == offsetof(WidgetNode, expandedValue) + 7 &&
                offsetof(WidgetNode, expanded) == offsetof(WidgetNode, disabled) + 1,
                "the flag bytes are read eight and two at a time");
  std::uint64_t flags;
  std::memcpy(&flags, &n.expandedValue, 8);
  std::uint16_t states;
  std::memcpy(&states, &n.disabled, 2);
  const bool disabled = (states & 1u) != 0;
  // The actions and focusability of the kind, unless a flag of the widget's own changes them.
  const bool command = (n.activationCommand | (n.command != nullptr ? n.commandLength : 0)) != 0;
  ActionWords words = kind.words[(states & 1u) << 1 | (command ? 1u : 0u)];
  const unsigned ownActions = (n.focusable & 1u) | (n.actions & 0x7FFu) | ((flags >> 24) & 1u) |
                              (explicitRole(n) == R::treeitem ? 1u : 0u);
  if (ownActions != 0 && !disabled) [[unlikely]] {
    if constexpr (!withOwnActions) return false;
    else words = ownActionWords(n, kind);
  }

  unsigned char* b = reinterpret_cast<unsigned char*>(&e);
  const auto put = [b](std::size_t at, std::uint64_t word) { std::memcpy(b + at, &word, 8); };
  const bool own = n.accessibilityLabelLength != 0;
  put(0, n.id);
  put(8, reinterpret_cast<std::uintptr_t>(own ? n.accessibilityLabel : n.label));
  put(16, own ? n.accessibilityLabelLength : n.labelLength);
  // Texts, grid, selection and composition fields: none. Stored one by one, as in clearEntry.
  using Block = unsigned char __attribute__((vector_size(16)));
  const Block zero{};
  [&]<std::size_t... k>(std::index_sequence<k...>) {
    (std::memcpy(b + 24 + 16 * k, &zero, 16), ...);
  }(std::make_index_sequence<7>{});
  put(136, 0);
  const bool hasParent = parentEntry != kNoEntry;
  put(144, hasParent ? parentEntry : 0);
  std::uint64_t valueWord = 0, valuePresent = 0;
  if (n.explicitValuePresent != 0) [[unlikely]] {
    std::uint32_t valueBits;
    std::memcpy(&valueBits, &n.explicitValue, 4);
    valueWord = std::uint64_t{valueBits} << 32, valuePresent = 1;
  }
  put(152, (hasParent ? 1u : 0u) | valueWord);
  put(160, valuePresent);
  // List and scroll fields: none.
  std::memcpy(b + 168, &zero, 16);
  put(184, 0);
  std::memcpy(b + 192, &n.layoutFrame, 16);
  // Role; hovered, pressed and focused (the flags' bytes 5 to 7); disabled and selected; the
  // expanded state and its presence.
  const std::uint64_t expanded = n.expandedPresent != 0 ? (flags & 1u) | 0x100u : 0;
  put(208, static_cast<std::uint64_t>(role) | ((flags >> 32) & 0x01010100u) |
               std::uint64_t{states & 0x0101u} << 32 | expanded << 48);
  // Required, read-only and invalid (the flags' bytes 2 to 4), focusable, the action bytes.
  put(216, ((flags >> 16) & 0x010101u) | words.at216);
  put(224, words.at224);
  return true;
}

}  // namespace

void takeWidgetTexts(SemanticNode& e, const WidgetNode& n, std::uint32_t fields) noexcept {
  if ((fields & 1u) != 0)
    e.name = n.accessibilityLabelLength != 0 ? SemanticText{n.accessibilityLabel, n.accessibilityLabelLength}
                                             : SemanticText{n.label, n.labelLength};
  if ((fields & 2u) != 0) e.valueText = {n.label, n.labelLength};
  if ((fields & 4u) != 0) e.secondaryText = {n.secondaryText, n.secondaryTextLength};
  fillTextRanges(e, n);
  e.x = n.layoutFrame.x, e.y = n.layoutFrame.y, e.width = n.layoutFrame.width, e.height = n.layoutFrame.height;
}

SemanticRole semanticRoleOf(const WidgetNode& n) noexcept {
  const SemanticRole r = explicitRole(n);
  return r != R::none ? r : defaultRole(kindOf(n));
}

std::uint16_t defaultSemanticActions(const WidgetNode& n) noexcept {
  if (isDisabled(n)) return 0;
  if (n.policyHook != nullptr) return askSemanticActions(n).defaults;
  const std::uint8_t k = kindOf(n);
  const bool command = n.activationCommand != 0 || (n.command != nullptr && n.commandLength != 0);
  std::uint16_t a = 0;
  if ((n.focusable & 1u) != 0 || explicitRole(n) == R::treeitem || inKindSet(kFocusableKinds, k)) a |= kActionFocus;
  if (k == 14 || k == 32 || k == 47 || k == 49 || k == 50) a |= kActionToggle;
  if (k == 16) a |= kActionDrag;
  if (isOverlayKind(k) || (k >= 23 && k <= 25) || k == 40) a |= kActionDismiss;
  if (k == 31 || k == 33 || k == 34) a |= kActionPress;
  if ((k >= 35 && k <= 37) || k == 39) a |= kActionSetText | kActionSetSelection;
  if (k == 38) a |= kActionPress | kActionSetText | kActionSetSelection;
  if (k == 41) a |= kActionPress | kActionSelect;
  if (k == 42 || k == 44 || k == 46 || k == 48) a |= kActionSelect | (command ? kActionPress : 0);
  if (k == 51) a |= kActionIncrement | kActionDecrement;
  if (k == 58) a |= kActionDrag | kActionIncrement | kActionDecrement;
  if (explicitRole(n) == R::treeitem) a |= kActionSelect | (command ? kActionPress : 0);
  return a;
}

std::uint16_t resolveSemanticActions(const WidgetNode& n) noexcept {
  if (isDisabled(n)) return 0;
  if (n.policyHook != nullptr) return askSemanticActions(n).effective;
  std::uint16_t a = static_cast<std::uint16_t>((n.actions & 0x7FFu) | defaultSemanticActions(n));
  if ((n.readOnly & 1u) != 0) a = static_cast<std::uint16_t>(a & ~kActionSetText);
  return a;
}

namespace {

// The build by the general rules: every entry cleared and filled by fillEntry, the parent entry
// taken from a stack of the published ancestors.
SemanticBuild buildTreeEntryByEntry(NodeSpan tree, const LayoutContext& context, SemanticNode* entries) noexcept {
  const KindTable& kinds = kindTable();
  // The chain of published ancestors of the current widget: their depths (strictly rising) and
  // entry indexes. A widget's parent entry is the last one shallower than it.
  std::uint64_t chainDepth[kMaxDepth];
  std::uint64_t chainEntry[kMaxDepth];
  std::uint64_t chainLength = 0;
  // The subtree of a hidden widget or a closed disclosure is skipped: the widgets deeper than
  // skipBelow that follow it. At most one such subtree is open at a time, since the next widget
  // outside it ends it.
  constexpr std::uint64_t kNoSkip = ~std::uint64_t{0};
  std::uint64_t skipBelow = kNoSkip;
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    // A widget record spans many cache lines and the entry reads fields from most of them: ask
    // for the lines of a widget a few ahead while this one is filled.
    if (i + 3 < tree.count) {
      const char* ahead = reinterpret_cast<const char*>(&tree.nodes[i + 3]);
      __builtin_prefetch(ahead + offsetof(WidgetNode, id));
      __builtin_prefetch(ahead + offsetof(WidgetNode, labelLength));
      __builtin_prefetch(ahead + offsetof(WidgetNode, kind));
      __builtin_prefetch(ahead + offsetof(WidgetNode, hidden));
      __builtin_prefetch(ahead + offsetof(WidgetNode, accessibilityLabelLength));
      __builtin_prefetch(ahead + offsetof(WidgetNode, commandLength));
      __builtin_prefetch(ahead + offsetof(WidgetNode, policyHook));
      __builtin_prefetch(ahead + offsetof(WidgetNode, depth));
      __builtin_prefetch(ahead + offsetof(WidgetNode, layoutFrame) + sizeof(WidgetRect) - 1);
    }
    const std::uint64_t depth = n.depth;
    if (depth >= kMaxDepth) return {0, PlatformError::WidgetDepthExceeded};
    if (depth > skipBelow) continue;
    // Ancestors as deep as this widget or deeper ended with their subtrees.
    while (chainLength != 0 && chainDepth[chainLength - 1] >= depth) --chainLength;
    skipBelow = kNoSkip;
    if (isHidden(n)) {
      skipBelow = depth;
      continue;
    }
    const std::uint8_t k = kindOf(n);
    if (k == 14 && !isDisclosureContentRevealed(tree, i)) skipBelow = depth;
    const KindTraits& kind = kinds.kinds[k];
    const SemanticRole declared = explicitRole(n);
    const SemanticRole role = declared != R::none ? declared : kind.role;
    if (role == R::none || n.id == 0) continue;
    if (count == kMaxSemanticNodes) return {0, PlatformError::WidgetSemanticsListFull};
    SemanticNode& e = entries[count];
    const std::uint64_t parentEntry = chainLength != 0 ? chainEntry[chainLength - 1] : kNoEntry;
    fillEntry(e, tree, i, role, kind, context);
    if (parentEntry != kNoEntry) e.parent = parentEntry, e.parentPresent = 1;
    chainDepth[chainLength] = depth;
    chainEntry[chainLength] = count++;
    ++chainLength;
  }
  return {count, PlatformError::Success};
}

// The build that writes the entry of a plain widget (a plain kind, no policy program, a parent
// that is neither an item grid's container, kind 3, nor a list, kind 7) by writePlainEntry and
// every other entry by fillEntry. The same entries as buildTreeEntryByEntry, found with less work
// per widget: the entry each depth hangs under is kept per depth instead of in a stack to unwind,
// and the parent's kind is looked up once for a run of siblings.
SemanticBuild buildTreeWritingPlainEntries(NodeSpan tree, const LayoutContext& context,
                                           SemanticNode* entries) noexcept {
  const KindTable& kinds = kindTable();
  // under[d]: the entry a widget at depth d hangs under (kNoEntry: none), current for the depths
  // up to known, one below the last widget placed. A widget deeper than that (its depth skips a
  // level) hangs under the entry of the last known depth.
  std::uint64_t under[kMaxDepth + 1];
  under[0] = kNoEntry;
  std::uint64_t known = 0;
  constexpr std::uint64_t kNoSkip = ~std::uint64_t{0};
  std::uint64_t skipBelow = kNoSkip;
  // The last parent index looked up and whether its kind (3 or 7) gives its children fields of
  // their own.
  std::uint64_t lastParent = kNoEntry;
  bool lastParentPositions = false;
  std::uint64_t count = 0;
  const WidgetNode* at = tree.nodes;
  const WidgetNode* const end = tree.nodes + tree.count;
  while (at != end) {
    // The widgets placed without a call: hidden, unpublished and plain ones. The loop stops at
    // any other widget before it changes anything that placing that widget again would not, and
    // the general step below places it: with no call inside, the loop keeps its values in
    // registers instead of saving them around calls it seldom makes.
    for (; at != end; ++at) {
      const WidgetNode& n = *at;
      // A widget record spans many cache lines and the entry reads fields from most of them: ask
      // for the lines of a widget a few ahead while this one is filled (a prefetch past the end of
      // the array does nothing).
      {
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(&n) + 3 * sizeof(WidgetNode);
        const auto line = [ahead](std::size_t offset) {
          __builtin_prefetch(reinterpret_cast<const char*>(ahead + offset));
        };
        line(offsetof(WidgetNode, id));
        line(offsetof(WidgetNode, labelLength));
        line(offsetof(WidgetNode, kind));
        line(offsetof(WidgetNode, hidden));
        line(offsetof(WidgetNode, accessibilityLabelLength));
        line(offsetof(WidgetNode, commandLength));
        line(offsetof(WidgetNode, policyHook));
        line(offsetof(WidgetNode, depth));
        line(offsetof(WidgetNode, layoutFrame) + sizeof(WidgetRect) - 1);
      }
      const std::uint64_t depth = n.depth;
      if (depth >= kMaxDepth) break;
      if (depth > skipBelow) continue;
      skipBelow = kNoSkip;
      for (; known < depth; ++known) under[known + 1] = under[known];
      const std::uint64_t parentEntry = under[depth];
      if (isHidden(n)) {
        // Its subtree is skipped: the next widget placed is no deeper than it, and writes the
        // depth below its own before any widget reads it.
        skipBelow = depth;
        continue;
      }
      // A widget without an entry hands its children the entry it hangs under.
      under[depth + 1] = parentEntry;
      known = depth + 1;
      const std::uint8_t k = kindOf(n);
      if (k == 14) break;  // a disclosure
      const KindTraits& kind = kinds.kinds[k];
      const SemanticRole declared = explicitRole(n);
      const SemanticRole role = declared != R::none ? declared : kind.role;
      if (role == R::none || n.id == 0) continue;
      if (count == kMaxSemanticNodes || !kind.plain || n.policyHook != nullptr) break;
      if (n.hasParent != 0 && n.parentIndex < tree.count) {
        if (n.parentIndex != lastParent) {
          lastParent = n.parentIndex;
          const std::uint8_t parentKind = kindOf(tree.nodes[lastParent]);
          lastParentPositions = parentKind == 3 || parentKind == 7;
        }
        if (lastParentPositions) break;
      }
      if (!writePlainEntry<false>(entries[count], n, role, kind, parentEntry)) break;
      under[depth + 1] = count++;
    }
    if (at == end) break;
    // The widget the loop stopped at, by the general rules.
    const WidgetNode& n = *at;
    const std::uint64_t i = static_cast<std::uint64_t>(at - tree.nodes);
    const std::uint64_t depth = n.depth;
    if (depth >= kMaxDepth) return {0, PlatformError::WidgetDepthExceeded};
    const std::uint64_t parentEntry = under[depth];
    const std::uint8_t k = kindOf(n);
    if (k == 14 && !isDisclosureContentRevealed(tree, i)) skipBelow = depth;
    const KindTraits& kind = kinds.kinds[k];
    const SemanticRole declared = explicitRole(n);
    const SemanticRole role = declared != R::none ? declared : kind.role;
    ++at;
    if (role == R::none || n.id == 0) continue;
    if (count == kMaxSemanticNodes) return {0, PlatformError::WidgetSemanticsListFull};
    SemanticNode& e = entries[count];
    const bool positions = n.hasParent != 0 && n.parentIndex < tree.count &&
                           (kindOf(tree.nodes[n.parentIndex]) == 3 || kindOf(tree.nodes[n.parentIndex]) == 7);
    if (kind.plain && n.policyHook == nullptr && !positions) {
      (void)writePlainEntry<true>(e, n, role, kind, parentEntry);
    } else {
      fillEntry(e, tree, i, role, kind, context);
      if (parentEntry != kNoEntry) e.parent = parentEntry, e.parentPresent = 1;
    }
    under[depth + 1] = count++;
  }
  return {count, PlatformError::Success};
}

}  // namespace

SemanticBuild buildSemanticTree(NodeSpan tree, const LayoutContext& context, SemanticNode* entries) noexcept {
  return buildTreeWritingPlainEntries(tree, context, entries);
}

SemanticBuild buildSemanticTreeEntryByEntry(NodeSpan tree, const LayoutContext& context,
                                            SemanticNode* entries) noexcept {
  return buildTreeEntryByEntry(tree, context, entries);
}

PlatformError rebuildSemanticTree(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount || state.inputPools == nullptr) return PlatformError::Success;
  ViewRecord& view = state.views[viewIndex];
  if (!isCanvasView(view)) return PlatformError::Success;
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return PlatformError::Success;
  SemanticNode* back =
      input->semantics == input->semanticBuffers[0] ? input->semanticBuffers[1] : input->semanticBuffers[0];
  const SemanticBuild b = view.semanticProgram != nullptr
                              ? buildSemanticTreeWithProgram(view.semanticProgram, viewTree(view), back)
                              : buildSemanticTree(viewTree(view), view.layoutContext, back);
  if (failed(b.status)) return b.status;
  input->semantics = back;
  input->semanticCount = b.count;
  ++input->semanticsGeneration;
  view.retained.semanticsCount = b.count;
  return PlatformError::Success;
}

PlatformError buildDeclaredSemanticTree(RuntimeState& state, std::size_t viewIndex, NodeSpan declared) noexcept {
  if (viewIndex >= state.viewCount || state.inputPools == nullptr) return PlatformError::Success;
  const ViewRecord& view = state.views[viewIndex];
  if (!isCanvasView(view)) return PlatformError::Success;
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return PlatformError::Success;
  // Built where the next rebuild writes: the published tree stays for its readers.
  SemanticNode* back =
      input->semantics == input->semanticBuffers[0] ? input->semanticBuffers[1] : input->semanticBuffers[0];
  const SemanticBuild b = view.semanticProgram != nullptr
                              ? buildSemanticTreeWithProgram(view.semanticProgram, declared, back)
                              : buildSemanticTree(declared, view.layoutContext, back);
  return b.status;
}

}  // namespace ui::input
