// The control gallery that the paint tests share: every control recipe in every state (at rest,
// hovered, pressed, focused, disabled, small and large), one row per control, as a widget tree
// to lay out on a canvas. Test code only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/runtime/widget_records.h"

namespace ui::paint::gallery {

// Builds the widget trees that gallery paint tests lay out and paint, as flat lists of leaf nodes
// under one root. Builder functions such as controls() describe controls as Cell values; Gallery
// turns each into a WidgetNode, sets its state and places it in the next row. Rows stack downwards
// through a running y, so the order of calls fixes both positions and widget ids. When all rows
// are in, the caller reads height() for the canvas size and root() for the tree. Nodes borrow
// their text, and the root borrows the node array, so the Gallery and its strings must outlive any
// use of the tree.
enum class State { Rest, Hovered, Pressed, Focused, Disabled, Small, Large };
// This order is the left-to-right order of the cells in a states() row. A new enumerator gets no
// cell there until it is listed here as well.
inline constexpr State kStates[] = {State::Rest,     State::Hovered, State::Pressed, State::Focused,
                             State::Disabled, State::Small,   State::Large};

// The width is 8 * 104 + 2 * 8 = 848, so a row has room for eight slots of kCell. A 96 wide
// control plus the gap of 8 fills one slot exactly.
inline constexpr float kCell = 104, kMargin = 8, kWidth = 8 * kCell + 2 * kMargin;

// Stores a pointer and a length without copying, so the characters must outlive the node. The
// string literals used below do.
inline void setText(const char*& at, std::uint64_t& length, std::string_view text) {
  at = text.data();
  length = text.size();
}

// The builders fill this aggregate by position, as in {31, 96, 32, "Secondary", {}, 0, 1}, where
// {} skips the icon and 0 the value to reach the tone. Reordering or inserting fields shifts those
// arguments, sometimes without a compile error.
struct Cell {
  std::uint8_t kind;
  float width, height;
  std::string_view label = {};
  std::string_view icon = {};
  float value = 0;
  std::uint8_t tone = 0;
  bool selected = false;
  std::string_view placeholder = {};
  // Text fields: a selection (anchor, focus), a composition (start, end), the gutter byte, the
  // presentation bits and the changed-line masks.
  int selectionAnchor = -1, selectionFocus = -1;
  int compositionStart = -1, compositionEnd = -1;
  std::uint8_t gutter = 0, presentation = 0;
  std::uint64_t added = 0, removed = 0;
  std::string_view hint = {};
};

class Gallery {
 public:
  // One cell per state of the control.
  void states(const Cell& c) {
    std::vector<WidgetNode> row;
    for (State s : kStates) row.push_back(node(c, s));
    place(row);
  }
  // The given cells side by side, each at rest unless its state is given.
  void row(std::initializer_list<std::pair<Cell, State>> cells) {
    std::vector<WidgetNode> row;
    for (const auto& [c, s] : cells) row.push_back(node(c, s));
    place(row);
  }
  void wide(const Cell& c) {
    std::vector<WidgetNode> row{node(c, State::Rest)};
    place(row);
  }
  float height() const { return y_ + kMargin; }
  // Rebuilds the root on each call, pointing it at the current node storage. Call it after the
  // last row and once the Gallery has reached its final place: adding a row can reallocate the
  // nodes, and a move leaves the returned reference on the old object.
  WidgetNode& root() {
    root_ = WidgetNode{};
    root_.id = 1;
    root_.frame = {0, 0, kWidth, height()};
    root_.overrideColors[kFillOverride] = {1, 1, 1, 1, 1};
    root_.children = nodes_.data();
    root_.childCount = nodes_.size();
    return root_;
  }

 private:
  WidgetNode node(const Cell& c, State s) {
    WidgetNode n{};
    n.id = nextId_++;
    n.kind = c.kind;
    n.frame = {0, 0, c.width, c.height};
    n.value = c.value;
    n.tone = c.tone;
    // Selection travels in the expanded field. Checked boxes, chosen radios and selected tabs are
    // marked through value = 1 instead.
    n.expanded = c.selected ? 1 : 0;
    if (!c.label.empty()) setText(n.label, n.labelLength, c.label);
    if (!c.icon.empty()) setText(n.iconName, n.iconNameLength, c.icon);
    if (!c.placeholder.empty()) setText(n.placeholder, n.placeholderLength, c.placeholder);
    if (!c.hint.empty()) setText(n.hint, n.hintLength, c.hint);
    // Only the anchor is tested, so -1 there means no selection. A cell that sets the anchor must
    // set the focus too, or its -1 would turn into a huge unsigned offset. The composition below
    // works the same way.
    if (c.selectionAnchor >= 0)
      n.selection = {1, std::uint64_t(c.selectionAnchor), std::uint64_t(c.selectionFocus), 0, 0};
    if (c.compositionStart >= 0)
      n.composition = {1, std::uint64_t(c.compositionStart), std::uint64_t(c.compositionEnd), nullptr, 0};
    n.numberColumn = c.gutter;
    n.presentation = c.presentation;
    // Only the first mask word is filled, so a cell can mark just the first 64 lines.
    n.addedLines[0] = c.added;
    n.removedLines[0] = c.removed;
    // Each state sets one field and Rest none, so a cell never combines two states, such as
    // hovered and focused.
    switch (s) {
      case State::Hovered: n.hoveredState = 1; break;
      case State::Pressed: n.pressedState = 1; break;
      case State::Focused: n.focusedState = 1; break;
      case State::Disabled: n.disabled = 1; break;
      case State::Small: n.sizeClass = 1; break;
      case State::Large: n.sizeClass = 2; break;
      case State::Rest: break;
    }
    return n;
  }
  void place(std::vector<WidgetNode>& row) {
    float x = kMargin, tallest = 0;
    for (WidgetNode& n : row) {
      n.frame.x = x;
      n.frame.y = y_;
      // Narrow controls still take a full slot, while wide ones push the next further: a width of
      // 200 advances x by 208, two slots.
      x += std::max(n.frame.width + 8, kCell);
      tallest = std::max(tallest, n.frame.height);
      nodes_.push_back(n);
    }
    // The tallest cell sets the row height. After a first row 32 high, y_ goes from 8 to 8 + 32 +
    // 12 = 52, and height() answers 60.
    y_ += tallest + 12;
  }

  std::vector<WidgetNode> nodes_;
  WidgetNode root_{};
  // Ids start after the root's 1 and follow creation order, so inserting a cell renumbers all
  // later ones.
  std::uint64_t nextId_ = 2;
  float y_ = kMargin;
};

inline Cell field(std::uint8_t kind, float w, float h, std::string_view text) { return Cell{kind, w, h, text}; }

inline void textFields(Gallery& g) {
  g.states(field(35, 96, 32, "Hello"));
  Cell placeholder = field(35, 96, 32, {});
  placeholder.placeholder = "Name";
  Cell selection = field(35, 96, 32, "Select me");
  selection.selectionAnchor = 0, selection.selectionFocus = 6;
  Cell composing = field(35, 96, 32, "nihon");
  composing.compositionStart = 0, composing.compositionEnd = 5;
  // Anchor and focus both at 5 put the caret at the end of the composed text. The next cell
  // selects its whole composition, 0 to 4, and leaves " go" outside it.
  composing.selectionAnchor = 5, composing.selectionFocus = 5;
  Cell composingSelected = field(35, 96, 32, "kana go");
  composingSelected.compositionStart = 0, composingSelected.compositionEnd = 4;
  composingSelected.selectionAnchor = 0, composingSelected.selectionFocus = 4;
  Cell caret = field(35, 96, 32, "Caret");
  caret.selectionAnchor = caret.selectionFocus = 3;
  g.row({{placeholder, State::Rest},
         {placeholder, State::Focused},
         {selection, State::Focused},
         {composing, State::Focused},
         {composingSelected, State::Focused},
         {caret, State::Focused},
         {caret, State::Rest}});
  g.states(field(36, 96, 32, "Plain"));
  Cell search = field(37, 96, 32, {});
  search.hint = "Search";
  g.row({{search, State::Rest}, {search, State::Focused}, {search, State::Disabled}});
  g.states(field(37, 96, 32, "query"));
  g.states(field(38, 96, 32, "Option"));
  Cell area = field(39, 200, 72, "first line\nsecond line\nthird line");
  area.presentation = 1;
  area.gutter = 0x80 | 2;
  // Added and removed use different bits, 1 and 2, so no line carries both marks.
  area.added = 1u << 1;
  area.removed = 1u << 2;
  // The selection crosses a line break: the first newline is at offset 10, so 3 to 14 covers "st
  // line", the break and "sec".
  area.selectionAnchor = 3, area.selectionFocus = 14;
  Cell areaCaret = area;
  areaCaret.selectionFocus = 3;
  // Four areas of 208 each take all eight slots, from x = 8 to 840.
  g.row({{area, State::Rest}, {area, State::Focused}, {areaCaret, State::Focused}, {area, State::Disabled}});
}

inline Gallery controls() {
  Gallery g;
  g.states({31, 96, 32, "Button"});
  g.states({32, 96, 32, "Secondary", {}, 0, 1});
  g.states({50, 96, 32, "Ghost", {}, 0, 2});
  g.row({{{31, 96, 32, "Tone 0", {}, 0, 0}, State::Rest},
         {{31, 96, 32, "Tone 1", {}, 0, 1}, State::Rest},
         {{31, 96, 32, "Tone 2", {}, 0, 2}, State::Rest},
         {{31, 96, 32, "Tone 3", {}, 0, 3}, State::Rest},
         {{31, 96, 32, "Tone 4", {}, 0, 4}, State::Rest},
         {{31, 96, 32, "Tone 5", {}, 0, 5}, State::Rest},
         {{31, 96, 32, "Add", "plus"}, State::Rest},
         {{31, 96, 32, "Odd", "no-such-icon"}, State::Rest}});
  g.row({{{31, 32, 32, {}, "settings"}, State::Rest},
         {{33, 32, 32, "plus"}, State::Rest},
         {{33, 32, 32, "+"}, State::Rest},
         {{33, 32, 32, {}, "x"}, State::Hovered},
         {{33, 32, 32, {}, "search"}, State::Pressed},
         {{33, 32, 32, {}, "check"}, State::Focused},
         {{33, 32, 32, {}, "trash"}, State::Disabled},
         {{33, 24, 24, {}, "plus"}, State::Small}});
  g.states({34, 96, 32, "Red"});
  // The label stays empty here, so the placeholder is the only text these cells carry.
  g.row({{{34, 96, 32, {}, {}, 0, 0, false, "Pick"}, State::Rest},
         {{34, 96, 32, {}, {}, 0, 0, false, "Pick"}, State::Focused}});
  g.states({47, 96, 24, "Check"});
  g.states({47, 96, 24, "Checked", {}, 1});
  g.states({48, 96, 24, "Radio"});
  g.states({48, 96, 24, "Chosen", {}, 1});
  g.states({49, 96, 24, "Off"});
  g.states({49, 96, 24, "On", {}, 1});
  g.row({{{51, 96, 20, {}, {}, 0}, State::Rest},
         {{51, 96, 20, {}, {}, 0.25f}, State::Rest},
         {{51, 96, 20, {}, {}, 1}, State::Rest},
         {{51, 96, 20, {}, {}, 0.5f}, State::Hovered},
         {{51, 96, 20, {}, {}, 0.5f}, State::Focused},
         {{51, 96, 20, {}, {}, 0.5f}, State::Disabled},
         {{51, 96, 20, {}, {}, 0.5f}, State::Small},
         {{51, 96, 20, {}, {}, 0.5f}, State::Large}});
  g.row({{{52, 96, 8, {}, {}, 0}, State::Rest},
         {{52, 96, 8, {}, {}, 0.5f}, State::Rest},
         {{52, 96, 8, {}, {}, 1}, State::Rest},
         {{52, 96, 20, {}, {}, 0.5f}, State::Rest},
         {{52, 96, 8, {}, {}, 0.5f}, State::Disabled},
         {{52, 96, 8, {}, {}, 0.5f}, State::Small},
         {{52, 96, 20, {}, {}, 0.5f}, State::Large}});
  g.states({46, 96, 32, "Selected", {}, 1});
  g.states({46, 96, 32, "Tab"});
  g.row({{{53, 96, 1}, State::Rest},
         {{53, 20, 20}, State::Rest},
         {{53, 1, 32}, State::Rest},
         {{58, 8, 40}, State::Rest},
         {{58, 8, 40}, State::Hovered},
         {{58, 8, 40}, State::Focused},
         {{54, 96, 16}, State::Rest},
         {{54, 96, 16}, State::Large}});
  // At 824 wide, the bar ends at x = 832, level with the right edge of a 96 wide control in the
  // eighth slot.
  g.wide({45, 8 * kCell - 8, 28, "Ready: 3 files changed"});
  g.row({{{30, 64, 20, "Tone 0", {}, 0, 0}, State::Rest},
         {{30, 64, 20, "Tone 1", {}, 0, 1}, State::Rest},
         {{30, 64, 20, "Tone 2", {}, 0, 2}, State::Rest},
         {{30, 64, 20, "Tone 3", {}, 0, 3}, State::Rest},
         {{30, 64, 20, "Tone 4", {}, 0, 4}, State::Rest},
         {{30, 64, 20, "Tone 4", {}, 0, 4}, State::Hovered},
         {{30, 64, 20, "Tone 5", {}, 0, 5}, State::Rest},
         {{30, 80, 20, "Done", "check", 0, 0}, State::Disabled}});
  g.states({29, 32, 32, "AB"});
  textFields(g);
  g.states({42, 96, 32, "Item"});
  g.states({42, 96, 32, "Folder", "folder"});
  g.states({41, 96, 32, "Open"});
  g.states({41, 96, 32, "Wrap", {}, 0, 0, true});
  g.states({44, 96, 28, "Cell"});
  return g;
}

// Tooltips in every state, and the fields, rows and leaves in the states the main gallery
// leaves out.
inline Gallery tooltipsAndRows() {
  Gallery g;
  g.states({40, 96, 28, "Saved"});
  // An empty label leaves the node's text pointer and length as value-initialized, which covers a
  // tooltip without text. The row and bar cells with {} below do the same for their kinds.
  g.row({{{40, 96, 28, {}}, State::Rest}, {{40, 96, 28, "Chosen", {}, 0, 0, true}, State::Hovered}});
  g.row({{{41, 96, 32, "Print", "settings", 0, 0, true}, State::Pressed},
         {{41, 96, 32, "Quit", "x"}, State::Focused},
         {{42, 96, 32, {}, "folder"}, State::Hovered},
         {{44, 96, 28, {}}, State::Focused},
         {{30, 64, 20, {}, "check", 0, 1}, State::Rest},
         {{30, 64, 20, "Tone 6", {}, 0, 6}, State::Pressed},
         {{29, 32, 32, {}}, State::Rest}});
  g.wide({45, 8 * kCell - 8, 28, {}});
  return g;
}

// Nothing in these cells differs in kind from the 46 rows of controls(), so a different tab look
// has to come from the view's setup, for example the setUp callback of PaintedGallery.
inline Gallery underlineTabs() {
  Gallery g;
  g.states({46, 96, 32, "Selected", {}, 1});
  g.states({46, 96, 32, "Tab"});
  g.states({46, 96, 32, "Home", "settings", 1});
  return g;
}

}  // namespace ui::paint::gallery
