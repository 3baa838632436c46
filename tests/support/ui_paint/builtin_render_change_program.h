// A render-change and paint-bounds hook (operations 25 and 26, one function serving both) that
// answers by the built-in rules: from the render-change request alone it names the widgets whose
// live hover, press or focus state differs between the old and the new targets, the terminals
// whose focused look changes with the window's focus, the focus groups
// around the old and new visibly focused widget, and whether the chart readouts and the
// presentation root count; asked for paint bounds it first asks for the width of every labelled
// widget (at the control font size), then answers the union the built-in bounds rules give over
// the view it was made for. Test code only, standing in for an application's compiled extension,
// which knows its own widget tree and paint settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/text/command_extent.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/render_change_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

namespace rcw = render_change_wire;
namespace pbw = paint_bounds_wire;

// What the paint-bounds answer is computed over.
struct PaintBoundsView {
  // The view borrows its node array and paint context and owns neither. A change result's node
  // indices are looked up directly in this array, so it must hold the same nodes in the same order
  // as the request that produced the result, and context must be set before a bounds question is
  // answered.
  const WidgetNode* nodes = nullptr;
  std::uint64_t count = 0;
  const PaintContext* context = nullptr;
};
// The hook's signature has no parameter for a caller's view, so builtinPaintBoundsAnswer gets it
// through this global. Only the bounds phase reads it; the measure phase works from the question
// alone.
inline PaintBoundsView gPaintBoundsView;

// An id, the pointer and the drag point count only while their mask bit is set. Decoding fills
// every slot regardless, so test has() before using one.
struct ChangeTargets {
  std::uint32_t mask;
  std::uint64_t ids[5];  // focused, focus-visible, hovered, pressed, dragged
  float pointer[2], dragPoint[2], dragOffset[2];
  bool has(std::uint32_t bit) const { return (mask & bit) != 0; }
};

inline ChangeTargets decodeChangeTargets(const std::uint8_t* r) {
  ChangeTargets t{};
  t.mask = get32(r + rcw::kMaskAt);
  for (int i = 0; i < 5; ++i) std::memcpy(&t.ids[i], r + rcw::kIdsAt + 8 * i, 8);
  for (int i = 0; i < 2; ++i) {
    t.pointer[i] = getF(r + rcw::kPointerAt + 4 * i);
    t.dragPoint[i] = getF(r + rcw::kDragPointAt + 4 * i);
    t.dragOffset[i] = getF(r + rcw::kDragOffsetAt + 4 * i);
  }
  return t;
}

// Two absent ids are equal whatever their slots hold, and present against absent is a change. With
// the bit set on both sides, 7 against 7 is the same and 7 against 9 is not.
inline bool sameChangeId(const ChangeTargets& a, const ChangeTargets& b, std::uint32_t bit, int slot) {
  return a.has(bit) == b.has(bit) && (!a.has(bit) || a.ids[slot] == b.ids[slot]);
}

// parent is an index into the same node list, and a value at or past the node count ends the
// chain.
struct ChangeNode {
  std::uint32_t kind, parent, state, terminal;
  std::uint64_t id;
};

// A terminal whose look follows the window's focus: whether it draws focused under t.
inline bool focusStyledTerminal(const ChangeNode& n) {
  // All three bits are needed: a node of kind 62 with only two of them set never counts as focus
  // styled.
  const std::uint32_t all = rcw::kTerminal | rcw::kTerminalFocusStyled | rcw::kTerminalSecondFocus;
  return n.kind == 62 && (n.terminal & all) == all;
}
// The order of the tests decides. An unfocused window makes every terminal inactive, then a
// present focused id settles it alone. A focus-visible id without a focused one means inactive,
// and only with neither id does the node's own kFocused bit count.
inline bool terminalActive(const ChangeNode& n, const ChangeTargets& t) {
  if (!t.has(rcw::kWindowFocused)) return false;
  if (t.has(rcw::kHasFocused)) return n.id != 0 && n.id == t.ids[0];
  if (t.has(rcw::kHasFocusVisible)) return false;
  return (n.state & rcw::kFocused) != 0;
}

// The live hovered, pressed and focused bits of a node under targets (the node's own ones where
// no such widget is present).
inline std::uint32_t liveStates(const ChangeNode& n, const ChangeTargets& t) {
  // Each live bit starts from the node's own state and is replaced only if the targets name a
  // widget for it. With hovered id 9 present, node 9 gains kHovered and every other node loses it;
  // with none present, each node keeps what it had.
  std::uint32_t s = n.state & rcw::kLiveStates;
  const bool idOk = n.id != 0;
  if (t.has(rcw::kHasHovered)) s = (s & ~rcw::kHovered) | (idOk && n.id == t.ids[2] ? rcw::kHovered : 0u);
  if (t.has(rcw::kHasPressed)) s = (s & ~rcw::kPressed) | (idOk && n.id == t.ids[3] ? rcw::kPressed : 0u);
  // Either focus id being present overrides the node's own bit, but kind 41 follows the focused id
  // and other kinds the focus-visible one. If only the focused id 9 is present, a kind 41 node
  // with id 9 is focused, while any other kind ends up unfocused.
  if (t.has(rcw::kHasFocused) || t.has(rcw::kHasFocusVisible)) {
    const bool byFocus = n.kind == 41;
    const bool present = t.has(byFocus ? rcw::kHasFocused : rcw::kHasFocusVisible);
    const bool focused = present && idOk && n.id == t.ids[byFocus ? 0 : 1];
    s = (s & ~rcw::kFocused) | (focused ? rcw::kFocused : 0u);
  }
  return s;
}

inline std::size_t builtinRenderChangeAnswer(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  const std::uint32_t n = get32(q + rcw::kNodeCountAt);
  std::vector<ChangeNode> nodes(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* e = q + rcw::kHeader + rcw::kNode * i;
    nodes[i].kind = get32(e + rcw::kKindAt);
    nodes[i].parent = get32(e + rcw::kParentAt);
    std::memcpy(&nodes[i].id, e + rcw::kIdAt, 8);
    nodes[i].state = get32(e + rcw::kStateAt);
    nodes[i].terminal = get32(e + rcw::kTerminalAt);
  }
  const ChangeTargets o = decodeChangeTargets(q + rcw::kOldAt), w = decodeChangeTargets(q + rcw::kNewAt);
  std::vector<std::uint64_t> changed;
  // Zero ids and repeats are dropped. Four slots with an old and a new side give at most eight
  // distinct ids, so the limit of 8 loses nothing.
  auto add = [&](const ChangeTargets& t, std::uint32_t bit, int slot) {
    if (!t.has(bit) || t.ids[slot] == 0 || changed.size() >= 8) return;
    for (std::uint64_t id : changed)
      if (id == t.ids[slot]) return;
    changed.push_back(t.ids[slot]);
  };
  auto addChange = [&](std::uint32_t bit, int slot) {
    if (sameChangeId(o, w, bit, slot)) return;
    add(o, bit, slot);
    add(w, bit, slot);
  };
  addChange(rcw::kHasFocused, 0);
  // The focused id may be the same on both sides while the window's focus flips, which still
  // changes a terminal's look. Adding it here brings that node into the comparison; add() drops it
  // if the line above already listed it.
  if (o.has(rcw::kWindowFocused) != w.has(rcw::kWindowFocused)) {
    add(o, rcw::kHasFocused, 0);
    add(w, rcw::kHasFocused, 0);
  }
  addChange(rcw::kHasFocusVisible, 1);
  addChange(rcw::kHasHovered, 2);
  addChange(rcw::kHasPressed, 3);
  // Entries are kept flat, four words each, so the entry count is size() / 4.
  std::vector<std::uint32_t> entries;  // node, kind, old, new
  auto terminalChanged = [&](std::uint32_t i) {
    return focusStyledTerminal(nodes[i]) && terminalActive(nodes[i], o) != terminalActive(nodes[i], w);
  };
  // Only the first node carrying a changed id is compared, because of the break, and it yields an
  // entry only if its live bits or its terminal look differ.
  for (std::uint64_t id : changed)
    for (std::uint32_t i = 0; i < n; ++i) {
      if (nodes[i].id != id) continue;
      const std::uint32_t before = liveStates(nodes[i], o), after = liveStates(nodes[i], w);
      const std::uint32_t kind =
          (before != after ? rcw::kInteractionChange : 0u) | (terminalChanged(i) ? rcw::kPaintedExtent : 0u);
      if (kind != 0) {
        // The bits outside kLiveStates are copied into both words, so an entry's old and new
        // states differ only in live bits.
        const std::uint32_t rest = nodes[i].state & ~rcw::kLiveStates;
        entries.insert(entries.end(), {i, kind, rest | before, rest | after});
      }
      break;
    }
  // Without any focus id on either side, terminalActive falls back to each node's own kFocused
  // bit. No changed id would lead to those terminals, so all nodes are scanned. The state words
  // are equal because only the window's focus moved.
  const bool noFocus = !o.has(rcw::kHasFocused) && !o.has(rcw::kHasFocusVisible) && !w.has(rcw::kHasFocused) &&
                       !w.has(rcw::kHasFocusVisible);
  if (o.has(rcw::kWindowFocused) != w.has(rcw::kWindowFocused) && noFocus)
    for (std::uint32_t i = 0; i < n; ++i)
      if (terminalChanged(i)) entries.insert(entries.end(), {i, rcw::kPaintedExtent, nodes[i].state, nodes[i].state});
  // The focus groups (kind 60) around the first node of each side's visibly focused widget.
  auto groupsOf = [&](const ChangeTargets& t) {
    std::vector<std::uint32_t> groups;
    if (!t.has(rcw::kHasFocusVisible) || t.ids[1] == 0) return groups;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (nodes[i].id != t.ids[1]) continue;
      // The walk starts at the parent, so the focused node itself is not listed, and groups come
      // out innermost first. It stops at the first parent index that is not below n.
      for (std::uint32_t at = nodes[i].parent; at < n; at = nodes[at].parent)
        if (nodes[at].kind == 60) groups.push_back(at);
      break;
    }
    return groups;
  };
  std::vector<std::uint32_t> oldGroups, newGroups;
  if (!sameChangeId(o, w, rcw::kHasFocusVisible, 1)) oldGroups = groupsOf(o), newGroups = groupsOf(w);
  std::uint32_t flags = 0;
  // Coordinates are compared only when both sides have a pointer, so leftover values in an absent
  // pointer do not raise kChartReadouts.
  const bool pointerSame = o.has(rcw::kHasPointer) == w.has(rcw::kHasPointer) &&
                           (!o.has(rcw::kHasPointer) || (o.pointer[0] == w.pointer[0] && o.pointer[1] == w.pointer[1]));
  if (!sameChangeId(o, w, rcw::kHasHovered, 2) || !pointerSame) flags |= rcw::kChartReadouts;
  const bool dragPointSame =
      o.has(rcw::kHasDragPoint) == w.has(rcw::kHasDragPoint) &&
      (!o.has(rcw::kHasDragPoint) || (o.dragPoint[0] == w.dragPoint[0] && o.dragPoint[1] == w.dragPoint[1]));
  if (!sameChangeId(o, w, rcw::kHasDragged, 4) || !dragPointSame || o.dragOffset[0] != w.dragOffset[0] ||
      o.dragOffset[1] != w.dragOffset[1])
    flags |= rcw::kRootBounds;
  const std::size_t e = entries.size() / 4;
  // The full size is worked out before anything is written, so an answer that does not fit returns
  // 0 and leaves the buffer untouched.
  const std::size_t size = rcw::kResultHeader + rcw::kEntry * e + 4 * (oldGroups.size() + newGroups.size());
  if (size > capacity) return 0;
  std::memset(a, 0, size);
  put32(a + rcw::kResultWordAt, rcw::kResultWord);
  put32(a + rcw::kEntryCountAt, static_cast<std::uint32_t>(e));
  put32(a + rcw::kOldGroupsAt, static_cast<std::uint32_t>(oldGroups.size()));
  put32(a + rcw::kNewGroupsAt, static_cast<std::uint32_t>(newGroups.size()));
  put32(a + rcw::kFlagsAt, flags);
  for (std::size_t k = 0; k < e; ++k) {
    std::uint8_t* at = a + rcw::kResultHeader + rcw::kEntry * k;
    put32(at + rcw::kEntryNodeAt, entries[4 * k]);
    put32(at + rcw::kEntryKindAt, entries[4 * k + 1]);
    put32(at + rcw::kEntryOldAt, entries[4 * k + 2]);
    put32(at + rcw::kEntryNewAt, entries[4 * k + 3]);
  }
  // Group indices follow the last entry, old ones before new. builtinChangeUnion reads both lists
  // as one run of 4-byte words, so they must stay adjacent.
  std::uint8_t* g = a + rcw::kResultHeader + rcw::kEntry * e;
  for (std::uint32_t v : oldGroups) put32(g, v), g += 4;
  for (std::uint32_t v : newGroups) put32(g, v), g += 4;
  return size;
}

// The union the built-in bounds rules give over change result c of view v.
inline CommandExtent builtinChangeUnion(const PaintBoundsView& v, const std::uint8_t* c) {
  const PaintContext& context = *v.context;
  CommandExtent out{};
  const std::uint32_t e = get32(c + rcw::kEntryCountAt);
  const std::uint32_t groups = get32(c + rcw::kOldGroupsAt) + get32(c + rcw::kNewGroupsAt);
  // Each rectangle is clipped to the node's visible ancestors before it joins the union; clipping
  // the finished union could not apply each node's own ancestors.
  auto clip = [&](std::uint32_t index, CommandExtent r) {
    out = frame::unionOptionalRects(out, clipBoundsToVisibleAncestors(v.nodes, v.count, index, r));
  };
  for (std::uint32_t i = 0; i < e; ++i) {
    const std::uint8_t* at = c + rcw::kResultHeader + rcw::kEntry * i;
    const std::uint32_t index = get32(at + rcw::kEntryNodeAt), kind = get32(at + rcw::kEntryKindAt);
    // The item is built with empty targets because the live states come from the entry's old and
    // new words instead.
    PaintItem item = detectionPaintItem(v.nodes[index], InteractionTargets{}, context);
    if ((kind & rcw::kPaintedExtent) != 0)
      clip(index, paintedExtent(item, chainTransform(v.nodes, v.count, index), context));
    if ((kind & rcw::kInteractionChange) != 0) {
      PaintItem before = item, after = item;
      const std::uint32_t o = get32(at + rcw::kEntryOldAt), w = get32(at + rcw::kEntryNewAt);
      // Bits 1, 2 and 4 are hovered, pressed and focused. An old word ending in 1 and a new one
      // ending in 3 describe a hovered widget that became pressed too.
      before.hovered = (o & 1) != 0, before.pressed = (o & 2) != 0, before.focused = (o & 4) != 0;
      after.hovered = (w & 1) != 0, after.pressed = (w & 2) != 0, after.focused = (w & 4) != 0;
      clip(index, interactionChangeBounds(before, after, context));
    }
  }
  const std::uint8_t* g = c + rcw::kResultHeader + rcw::kEntry * std::size_t(e);
  for (std::uint32_t i = 0; i < groups; ++i) {
    const std::uint32_t index = get32(g + 4 * i);
    PaintItem item = detectionPaintItem(v.nodes[index], InteractionTargets{}, context);
    // Focus is forced on, since the item was built without targets and the ring's bounds are what
    // is wanted here.
    item.focused = true;
    clip(index, focusRingBounds(item, context));
  }
  return out;
}

// Answers in two phases chosen by the question's phase byte: first a list of widths to measure,
// then the bounds themselves.
inline std::size_t builtinPaintBoundsAnswer(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  const std::uint32_t n = get32(q + pbw::kNodeCountAt);
  if (q[pbw::kPhaseAt] == pbw::kMeasurePhase) {
    std::uint32_t m = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (get32(q + pbw::kHeader + pbw::kNode * i + pbw::kLabelLengthAt) == 0) continue;
      // A slot that would pass the capacity ends the list early. m counts only written slots, so
      // the count stored below matches the list.
      if (pbw::kMeasureHeader + pbw::kSlot * (m + 1) > capacity) break;
      put32(a + pbw::kMeasureHeader + pbw::kSlot * m, i);
      putF(a + pbw::kMeasureHeader + pbw::kSlot * m + 4, getF(q + pbw::kValuesAt + 4 * 11));
      ++m;
    }
    put32(a, 1);
    put32(a + 4, m);
    return pbw::kMeasureHeader + pbw::kSlot * m;
  }
  std::memset(a, 0, pbw::kBoundsAnswer);
  put32(a, pbw::kBoundsWord);
  put32(a + 4, 1);
  // The change result sits directly behind the question's n nodes, which is why the node count is
  // needed to find it.
  const CommandExtent u = builtinChangeUnion(gPaintBoundsView, q + pbw::kHeader + pbw::kNode * std::size_t(n));
  // With nothing to repaint the tag keeps the 0 from the memset, which tells an absent union from
  // an empty rectangle.
  if (u.present != 0) {
    put32(a + pbw::kBoundsTagAt, 1);
    const float r[4] = {u.x, u.y, u.width, u.height};
    for (int k = 0; k < 4; ++k) putF(a + pbw::kBoundsRectAt + 4 * k, r[k]);
  }
  return pbw::kBoundsAnswer;
}

// The first byte picks the operation, and anything other than the render-change code is handled as
// a paint-bounds question.
inline std::size_t builtinRenderChangeProgram(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  return q[0] == rcw::kOperation ? builtinRenderChangeAnswer(q, a, capacity) : builtinPaintBoundsAnswer(q, a, capacity);
}

}  // namespace ui::paint::testing_programs
