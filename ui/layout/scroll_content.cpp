/*
 * Measures how far the content of a scroll container reaches, by walking a flat node array in
 * which a subtree is a run of deeper nodes. Skipping a subtree means jumping to its end index, and
 * the width and height walks differ in what they skip. Virtual containers are not walked; their
 * height is planned from row counts and a row extent instead. measureScrollGeometry picks between
 * these ways by node kind and scroll axes, and joins the result with the offsets and motions.
 */
#include "ui/layout/scroll_content.h"

#include <cmath>
#include <limits>

#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/measurement_hooks.h"
#include "ui/layout/text_field.h"
#include "ui/layout/virtual_window.h"

namespace ui::layout {
namespace {

std::uint8_t kindOf(const WidgetNode& w) noexcept { return static_cast<std::uint8_t>(w.kind & 0x3Fu); }
float maxf(float a, float b) noexcept { return a > b ? a : b; }
float minf(float a, float b) noexcept { return a < b ? a : b; }
bool virtualizedNode(const WidgetNode& w) noexcept { return (w.virtualized & 1u) != 0; }

// One past the last node of j's subtree.
std::uint64_t subtreeEnd(const WidgetNode* nodes, std::uint64_t count, std::uint64_t j) noexcept {
  // With depths 0, 1, 2, 1 the subtree of index 1 ends at 3. The caller must pass a j below count.
  std::uint64_t k = j + 1;
  while (k < count && nodes[k].depth > nodes[j].depth) ++k;
  return k;
}

// The minimum is applied last and so wins over the maximum: height 50 with maximum 40 and minimum
// 45 gives 45. A maximum of zero or less sets no limit.
float clampedHeight(const WidgetNode& child, float h) noexcept {
  const float held = child.maxHeight > 0.0f ? minf(h, child.maxHeight) : h;
  return maxf(maxf(child.minHeight, 0.0f), held);
}

}  // namespace

float measureContentWidth(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, WidgetRect frame) noexcept {
  if (index >= count) return 0.0f;
  if (virtualizedNode(nodes[index])) return frame.width;
  const float left = frame.x;
  // Starting from the frame's own right edge keeps the content at least as wide as the viewport.
  float right = frame.x + frame.width;
  const float sx = nodes[index].scrollX;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  for (std::uint64_t j = index + 1; j < end;) {
    const WidgetNode& n = nodes[j];
    if (n.anchored != 0 || isOverlayKind(n.kind)) {
      j = subtreeEnd(nodes, count, j);
      continue;
    }
    // Laid-out frames already have the scroll offset taken off, so sx is added back: a right edge
    // at 300 with scrollX 7 counts as 307.
    right = maxf(right, sx + (n.layoutFrame.x + n.layoutFrame.width));
    // Such a node still counts with its own frame; only its descendants are passed over.
    const bool closes = kindOf(n) == 6 || n.clipsContent != 0 || virtualizedNode(n) ||
                        (kindOf(n) == 14 && !isExpanderContentRevealed(nodes, count, j));
    j = closes ? subtreeEnd(nodes, count, j) : j + 1;
  }
  return maxf(right - left, 0.0f);
}

float measureContentHeight(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, WidgetRect frame) noexcept {
  if (index >= count) return 0.0f;
  if (virtualizedNode(nodes[index])) {
    // No context reaches this function, so the rows are planned with the default one.
    return maxf(frame.height, planVirtualFlow(nodes[index], defaultLayoutContext(), frame.height));
  }
  const float top = frame.y;
  float bottom = frame.y + frame.height;
  const float sy = nodes[index].value;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  for (std::uint64_t j = index + 1; j < end;) {
    const WidgetNode& n = nodes[j];
    // Only anchored direct children of the measured node are left out. A popover deeper down still
    // counts, and unlike the width walk this one also enters nested scrollers and clipped nodes.
    const bool ownAnchored = n.anchored != 0 && n.hasParent != 0 && n.parentIndex == index;
    if (isOverlayKind(n.kind) || ownAnchored) {
      j = subtreeEnd(nodes, count, j);
      continue;
    }
    bottom = maxf(bottom, sy + (n.layoutFrame.y + n.layoutFrame.height));
    ++j;
  }
  return maxf(bottom - top, 0.0f);
}

bool isExpanderContentRevealed(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  if (index >= count) return false;
  const WidgetNode& e = nodes[index];
  // Either the expanded bit or a value of at least 0.5 counts as open; the negated comparison
  // makes a NaN value count as closed.
  if ((e.expanded & 1u) == 0 && !(e.value >= 0.5f)) return false;
  // A negative height is ignored, so the edge is then y itself.
  auto lowerEdge = [](const WidgetRect& r) { return r.height >= 0.0f ? r.y + r.height : r.y; };
  float lowest = -std::numeric_limits<float>::infinity();
  bool counted = false;
  const std::uint64_t end = subtreeEnd(nodes, count, index);
  for (std::uint64_t j = index + 1; j < end;) {
    const WidgetNode& n = nodes[j];
    if (n.anchored != 0 || isOverlayKind(n.kind)) {
      j = subtreeEnd(nodes, count, j);
      continue;
    }
    lowest = maxf(lowest, lowerEdge(n.layoutFrame));
    counted = true;
    // A nested expander counts with its own frame, whatever its content does.
    j = kindOf(n) == 14 ? subtreeEnd(nodes, count, j) : j + 1;
  }
  // With nothing counted the expander passes. Otherwise a content edge at 90 fails against an
  // expander ending at 40 (limit 40.5) and passes against one ending at 90.
  return !counted || lowest <= lowerEdge(e.layoutFrame) + 0.5f;
}

// The row extent a virtual flow measures when it declares none: the tallest of a grid's first row,
// else the first in-flow child's vertical extent; 0 without an in-flow child.
float measureFlowRowExtent(const WidgetNode& w, const LayoutContext& c, std::uint64_t cols) noexcept {
  const WidgetNode* first = nullptr;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    if (!isInFlow(w.children[i])) continue;
    if (first == nullptr) first = &w.children[i];
    ++n;
  }
  if (first == nullptr) return 0.0f;
  if (kindOf(w) == 3) {
    float extent = 0.0f;
    std::uint64_t seen = 0;
    // seen advances for in-flow children only, so out-of-flow ones do not use up a column of the
    // first row.
    for (std::uint64_t i = 0; i < w.childCount && seen < cols; ++i) {
      const WidgetNode& child = w.children[i];
      if (!isInFlow(child)) continue;
      ++seen;
      const float h = child.frame.height > 0.0f ? child.frame.height : measureIntrinsicSize(child, c, 0).height;
      extent = maxf(extent, clampedHeight(child, h));
    }
    return extent;
  }
  // The tree is const, so the anchored flag is cleared on a copy; the copy still shares the child
  // array.
  WidgetNode copy = *first;
  copy.anchored = 0;
  return measureAxisExtent(copy, 1, c);
}

// The first source that applies wins: the hook, a declared extent with items, then rows times
// their extent plus the spacing between them.
float planVirtualFlow(const WidgetNode& w, const LayoutContext& c, float viewport) noexcept {
  if (c.measurementHook != nullptr) {
    return compiledVirtualFlow(layoutHookFunction(c.measurementHook), w, c, viewport, measureFlowRowExtent);
  }
  if (w.contentExtent > 0.0f && w.itemCount != 0) return w.contentExtent;
  std::uint64_t n = 0;
  const WidgetNode* first = nullptr;
  for (std::uint64_t i = 0; i < w.childCount; ++i) {
    if (!isInFlow(w.children[i])) continue;
    if (first == nullptr) first = &w.children[i];
    ++n;
  }
  // A grid without in-flow children is treated as a list, which keeps n - 1 from wrapping and cols
  // from being 0.
  const bool grid = kindOf(w) == 3 && n > 0;
  const std::uint64_t cols = grid ? (w.columns != 0 ? w.columns : n) : 1;
  std::uint64_t rows = 0;
  // itemCount is used as a number of rows, for a grid too, and is raised to cover the leading
  // items plus the children present. Without it a grid rounds up: 7 cells in 3 columns give 6 / 3
  // + 1 = 3 rows.
  if (w.itemCount != 0) rows = w.itemCount > n + w.leadingItemCount ? w.itemCount : n + w.leadingItemCount;
  else if (grid) rows = (n - 1) / cols + 1;
  else if (n > 0) rows = n;
  else rows = w.placeholderRows;
  if (rows == 0) return 0.0f;
  float extent = w.rowExtent;
  if (!(extent > 0.0f)) {
    // With neither a declared extent nor a child to measure, there is no row height to plan with.
    if (first == nullptr) return 0.0f;
    extent = measureFlowRowExtent(w, c, cols);
  }
  // 4 rows of 25 with spacing 2 give 100 + 3 * 2 = 106.
  return computeVirtualWindow({rows, 0, extent, w.spacing, viewport, w.value}).contentExtent;
}

ScrollGeometry measureScrollGeometry(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index, WidgetRect frame,
                                     float m2, float m3, const LayoutContext& c) noexcept {
  ScrollGeometry g{};
  if (index >= count) return g;
  const WidgetNode& n = nodes[index];
  const float w = frame.width;
  const float h = frame.height;
  g.viewportWidth = w;
  g.viewportHeight = h;
  // A lambda, so that branches which take the viewport size instead never pay for the walk.
  auto contentHeight = [&] {
    if (kindOf(n) == 39) return controlIntrinsicHeight(n, c);
    if (n.virtualized == 1) return maxf(h, planVirtualFlow(n, c, h));
    return measureContentHeight(nodes, count, index, frame);
  };
  auto contentWidth = [&] {
    if (kindOf(n) == 39) return (n.monospace & 1u) != 0 ? maxf(w, controlIntrinsicWidth(n, c)) : w;
    if (virtualizedNode(n)) return w;
    return measureContentWidth(nodes, count, index, frame);
  };
  const unsigned axes = n.scrollAxes & 3u;
  if (kindOf(n) == 6) {
    // Virtual nodes are kept out of the horizontal-only case and always take the vertical branch
    // below.
    const bool horizontalOnly = axes == 1 && !virtualizedNode(n);
    g.offsetY = horizontalOnly ? 0.0f : n.value;
    if (axes == 0 || virtualizedNode(n)) {
      g.motionY = m3;
      g.contentHeight = contentHeight();
      g.contentWidth = w;
    } else {
      g.offsetX = n.scrollX;
      g.motionX = m2;
      g.motionY = horizontalOnly ? 0.0f : m3;
      g.contentHeight = horizontalOnly ? h : contentHeight();
      g.contentWidth = contentWidth();
    }
    return g;
  }
  // Sideways scrolling of a kind 39 field needs both the monospace and the noWrap bit; otherwise
  // the width is the viewport's and offsetX stays 0.
  const bool sideways = kindOf(n) == 39 && (n.monospace & 1u) != 0 && (n.noWrap & 1u) != 0;
  g.offsetX = sideways ? n.scrollX : 0.0f;
  g.motionX = sideways ? m2 : 0.0f;
  g.offsetY = n.value;
  g.motionY = m3;
  g.contentHeight = contentHeight();
  g.contentWidth = sideways ? contentWidth() : w;
  return g;
}

}  // namespace ui::layout
