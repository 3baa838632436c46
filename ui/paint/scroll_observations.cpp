/*
 * Works out offset, viewport and content size for a scrolling widget from its laid-out nodes. The
 * overloads taking a request check the index first, then either pass the question to the semantic
 * program and return its answer, or fall back to the overloads taking a node array. Those measure
 * the content, and observe limits the offset to what can be scrolled. collectScrollSemantics puts
 * both axes together and picks one. Nodes must be in tree order with correct depths, since
 * subtrees are found by depth alone.
 */
#include "ui/paint/scroll_observations.h"

#include <algorithm>

#include "ui/layout/scroll_content.h"
#include "ui/runtime/runtime_state.h"

namespace ui::paint {

namespace {

bool virtualised(const WidgetNode& n) noexcept { return (n.virtualized & 1) != 0; }
unsigned kindOf(const WidgetNode& n) noexcept { return n.kind & 63u; }
// Scroll axes: 0 vertical, 1 horizontal, 2 and 3 both.
bool horizontalOnly(const WidgetNode& n) noexcept { return (n.scrollAxes & 3) == 1; }

bool overlayKind(unsigned k) noexcept { return k >= 19 && k <= 21; }

// Returns the index just past j's subtree: the first later node that is no deeper than j, or
// count. Depths 0, 1, 2, 1 with j = 1 give 3. j must be below count.
std::uint64_t subtreeEnd(const WidgetNode* nodes, std::uint64_t count, std::uint64_t j) noexcept {
  std::uint64_t k = j + 1;
  while (k < count && nodes[k].depth > nodes[j].depth) ++k;
  return k;
}

// How far the content reaches below the content box's top: one forward scan of the subtree,
// passing over overlays and the widget's own-layer children with their subtrees; a disclosure
// counts its own frame (which holds its content while open) and not its subtree.
float verticalContentExtent(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, WidgetRect box) noexcept {
  // Starting at the box's bottom makes the content at least as tall as the viewport, so short
  // content gives a range of 0.
  float bottom = box.y + box.height;
  // Children are laid out shifted up by the raw offset, so adding it back gives their unscrolled
  // place. It must not be limited first: with value 90, a child at y -65 and 115 tall reaches 90 -
  // 65 + 115 = 140.
  const float offset = nodes[index].value;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  for (std::uint64_t j = index + 1; j < end;) {
    const WidgetNode& n = nodes[j];
    // Only direct children of the scrolling widget count here; an anchored node deeper down is
    // measured like others.
    const bool ownLayerChild = n.anchored != 0 && n.hasParent != 0 && n.parentIndex == index;
    if (overlayKind(kindOf(n)) || ownLayerChild) {
      j = subtreeEnd(nodes, count, j);
      continue;
    }
    bottom = std::max(bottom, offset + n.layoutFrame.y + n.layoutFrame.height);
    j = kindOf(n) == 14 ? subtreeEnd(nodes, count, j) : j + 1;
  }
  return std::max(bottom - box.y, 0.0f);
}

// With viewport 100 and content 140 the range is 40, so offset 90 becomes 40 and -5 becomes 0.
ScrollObservation observe(float offset, float viewport, float content) noexcept {
  const float range = std::max(content - viewport, 0.0f);
  return {std::min(std::max(offset, 0.0f), range), viewport, content, 1};
}

// Both the program and the function that reaches it are needed; with either one null the built-in
// rules answer.
bool asksProgram(const ScrollObservationRequest& r) noexcept { return r.semanticHook != nullptr && r.ask != nullptr; }

// The answer starts out empty, so fields the program leaves alone read as absent. box is null for
// questions asked without a content box, and otherwise points at the caller's local copy, valid
// only during the call.
SemanticScrollAnswer askProgram(const ScrollObservationRequest& r, std::uint64_t index, const WidgetRect* box,
                                ScrollQuestion question) noexcept {
  SemanticScrollAnswer a{};
  r.ask(r.askContext, r.semanticHook, r.nodes, r.count, index, box, question, &a);
  return a;
}

// The default is static because a reference to it is returned.
const LayoutContext& layoutOf(const ScrollObservationRequest& r) noexcept {
  static constexpr LayoutContext kDefault = defaultLayoutContext();
  return r.layout != nullptr ? *r.layout : kDefault;
}

}  // namespace

// A null node array gets count 0, so the index checks refuse every index before a node is read.
// The request points into the view and the nodes, which must outlive it.
ScrollObservationRequest scrollObservationRequest(const ViewRecord& view, const LayerServices& services) noexcept {
  const bool nodes = view.retained.nodes != nullptr;
  return {view.retained.nodes, nodes ? view.retained.count : 0, view.semanticProgram,
          services.semanticScrollObservation, services.context, &view.layoutContext};
}

// Opposite paddings can together exceed the frame even after each is limited, hence the last max:
// height 50 with 30 above and below gives 0, not -10.
WidgetRect widgetContentBox(const WidgetNode& n) noexcept {
  const WidgetRect f = n.layoutFrame;
  const float w = std::max(f.width, 0.0f), h = std::max(f.height, 0.0f);
  const float left = std::min(std::max(n.padding.left, 0.0f), w), top = std::min(std::max(n.padding.top, 0.0f), h);
  const float right = std::min(std::max(n.padding.right, 0.0f), w), bottom = std::min(std::max(n.padding.bottom, 0.0f), h);
  return {f.x + left, f.y + top, std::max(w - left - right, 0.0f), std::max(h - top - bottom, 0.0f)};
}

ScrollObservation collectVerticalScrollObservation(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                   WidgetRect box, const LayoutContext& context) noexcept {
  if (index >= count) return {};
  const WidgetNode& n = nodes[index];
  // A virtualised widget is observed vertically whatever its scroll axes say. Other kinds are not
  // refused here; collectScrollSemantics makes that check.
  if (kindOf(n) == 6 && !virtualised(n) && horizontalOnly(n)) return {};
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const float viewport = box.height;
  float content;
  if (virtualised(n)) {
    // The plan works from a copy, which keeps the array's node out of its reach.
    const WidgetNode copy = n;
    content = std::max(layout::planVirtualFlow(copy, context, viewport), viewport);
  } else {
    content = verticalContentExtent(nodes, count, index, box);
  }
  return observe(n.value, viewport, content);
}

ScrollObservation collectHorizontalScrollObservation(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                     WidgetRect box) noexcept {
  if (index >= count) return {};
  const WidgetNode& n = nodes[index];
  // Sideways scrolling belongs to kind 6 without virtualisation, and its offset is scrollX, where
  // the vertical one is value.
  if (kindOf(n) != 6 || virtualised(n)) return {};
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const float content = std::max(layout::measureContentWidth(nodes, count, index, box), 0.0f);
  return observe(n.scrollX, box.width, content);
}

ScrollSemantics collectScrollSemantics(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                       const LayoutContext& context) noexcept {
  if (index >= count) return {};
  const WidgetNode& n = nodes[index];
  const unsigned k = kindOf(n);
  // Kind 6 always qualifies; kinds 3, 4, 5 and 7 only while virtualised.
  if (!(k == 6 || ((k == 3 || k == 4 || k == 5 || k == 7) && virtualised(n)))) return {};
  const WidgetRect box = widgetContentBox(n);
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const ScrollObservation v = collectVerticalScrollObservation(nodes, count, index, box, context);
  const ScrollObservation h = collectHorizontalScrollObservation(nodes, count, index, box);
  ScrollSemantics out{};
  // An axis that really scrolls beats one that merely fits, and vertical beats horizontal within
  // each group. Content that fits is still reported, just without a fraction.
  if (v.present != 0 && v.content > v.viewport) out.observation = v;
  else if (h.present != 0 && h.viewport < h.content) out.observation = h;
  else if (v.present != 0) out.observation = v;
  else if (h.present != 0) out.observation = h;
  else return {};
  const float range = std::max(out.observation.content - out.observation.viewport, 0.0f);
  // Guards the division: a range of 0 leaves the fraction unset. Offset 25 in a range of 40 gives
  // 0.625.
  if (range > 0) {
    out.fraction = out.observation.offset / range;
    out.hasFraction = 1;
    out.scrollable = 1;
  }
  return out;
}

ScrollObservation collectVerticalScrollObservation(const ScrollObservationRequest& r, std::uint64_t index,
                                                   WidgetRect box) noexcept {
  if (index >= r.count) return {};
  if (asksProgram(r)) return askProgram(r, index, &box, ScrollQuestion::Vertical).vertical;
  return collectVerticalScrollObservation(r.nodes, r.count, index, box, layoutOf(r));
}

ScrollObservation collectHorizontalScrollObservation(const ScrollObservationRequest& r, std::uint64_t index,
                                                     WidgetRect box) noexcept {
  if (index >= r.count) return {};
  if (asksProgram(r)) return askProgram(r, index, &box, ScrollQuestion::Horizontal).horizontal;
  return collectHorizontalScrollObservation(r.nodes, r.count, index, box);
}

// Unlike the horizontal observation, the built-in path has no check on kind, virtualisation or an
// empty box, and gives a plain width. The program gets the same Horizontal question, but another
// field of its answer is read.
float horizontalContentExtent(const ScrollObservationRequest& r, std::uint64_t index, WidgetRect box) noexcept {
  if (index >= r.count) return 0;
  if (asksProgram(r)) return askProgram(r, index, &box, ScrollQuestion::Horizontal).horizontalExtent;
  return std::max(layout::measureContentWidth(r.nodes, r.count, index, box), 0.0f);
}

// The program is asked without a box; only the built-in path works out the widget's content box
// itself.
ScrollObservation collectContentScrollObservation(const ScrollObservationRequest& r, std::uint64_t index) noexcept {
  if (index >= r.count) return {};
  if (asksProgram(r)) return askProgram(r, index, nullptr, ScrollQuestion::Content).vertical;
  return collectVerticalScrollObservation(r.nodes, r.count, index, widgetContentBox(r.nodes[index]), layoutOf(r));
}

ScrollSemantics collectScrollSemantics(const ScrollObservationRequest& r, std::uint64_t index) noexcept {
  if (index >= r.count) return {};
  if (asksProgram(r)) return askProgram(r, index, nullptr, ScrollQuestion::Semantics).chosen;
  return collectScrollSemantics(r.nodes, r.count, index, layoutOf(r));
}

}  // namespace ui::paint
