/*
 * Answers three questions about a node in a flat array by climbing its parent indices: its layer,
 * what its ancestors leave of a rectangle, and whether its own frame can be seen. The two clip
 * tests stop clipping at the nearest anchored or overlay ancestor, while the layer search climbs
 * to the root, since a surface may sit inside a higher one. Parent links must not form a cycle,
 * because the climbs keep no record of visited nodes.
 */
#include "ui/paint/widget_layers.h"

#include <algorithm>
#include <cmath>

namespace ui::paint {

namespace {

bool isOverlay(const WidgetNode& n) noexcept {
  const unsigned k = n.kind & 63u;
  return k >= 19 && k <= 21;
}

bool startsSurface(const WidgetNode& n) noexcept { return n.anchored != 0 || isOverlay(n); }

bool clips(const WidgetNode& n) noexcept { return (n.kind & 63u) == 6 || n.clipsContent != 0; }

// The origin moves before the size is negated, so {20, 0, -10, 10} becomes {10, 0, 10, 10} and
// covers the same area.
WidgetRect normalised(WidgetRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// The parent of node, or count when it has none inside the array.
std::uint64_t parentOf(const WidgetNode& n, std::uint64_t count) noexcept {
  return n.hasParent != 0 && n.parentIndex < count ? n.parentIndex : count;
}

}  // namespace

std::int32_t resolveWidgetLayer(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                const LayerSettings& settings) noexcept {
  const WidgetNode& n = nodes[index];
  if ((n.hasLayer & 1) != 0) return n.layer;
  const unsigned kind = n.kind & 63u;
  std::int32_t layer = settings.base;
  if (isOverlay(n)) layer = settings.overlay;
  else if (n.anchored != 0 || (kind >= 23 && kind <= 25)) layer = settings.surface;
  else if (kind == 40) layer = settings.tooltip;
  // Taking the maximum lets ancestors raise the node but never lower it: a tooltip at 100 inside
  // an overlay at 300 ends at 300. An explicit layer on a plain ancestor has no effect.
  for (std::uint64_t a = parentOf(n, count); a < count; a = parentOf(nodes[a], count)) {
    const WidgetNode& p = nodes[a];
    if (!startsSurface(p)) continue;
    const std::int32_t own = (p.hasLayer & 1) != 0 ? p.layer : isOverlay(p) ? settings.overlay : settings.surface;
    layer = std::max(layer, own);
  }
  return layer;
}

CommandExtent clipRectToAncestors(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                  WidgetRect rect) noexcept {
  if (index >= count) return {};
  // This climb goes on past the surface where clipping ends, so a hidden root also hides the
  // content of a popover.
  for (std::uint64_t a = index; a < count; a = parentOf(nodes[a], count))
    if ((nodes[a].hidden & 1) != 0) return {};
  WidgetRect r = normalised(rect);
  if (!(r.width > 0) || !(r.height > 0)) return {};
  auto answer = [&r]() noexcept { return CommandExtent{r.x, r.y, r.width, r.height, 1}; };
  if (startsSurface(nodes[index])) return answer();
  const WidgetNode* at = &nodes[index];
  for (;;) {
    if (at->hasParent == 0) return answer();
    // A parent index outside the array makes the rectangle absent here, whereas
    // isWidgetVisibleThroughClips treats it as the end of the chain.
    if (at->parentIndex >= count) return {};
    const WidgetNode& p = nodes[at->parentIndex];
    if (clips(p)) {
      const WidgetRect c = normalised(p.layoutFrame);
      const float left = std::max(r.x, c.x), top = std::max(r.y, c.y);
      const float right = std::min(r.x + r.width, c.x + c.width), bottom = std::min(r.y + r.height, c.y + c.height);
      if (!(right - left > 0) || !(bottom - top > 0)) return {};
      r = {left, top, right - left, bottom - top};
    }
    // Tested after the clip above, so a surface still clips its content before the climb ends.
    if (startsSurface(p)) return answer();
    at = &p;
  }
}

bool isWidgetVisibleThroughClips(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  if (index >= count) return false;
  const WidgetNode& n = nodes[index];
  if (!(std::fabs(n.layoutFrame.width) > 0) || !(std::fabs(n.layoutFrame.height) > 0)) return false;
  const unsigned kind = n.kind & 63u;
  if (n.anchored != 0 || (kind >= 19 && kind <= 21)) return true;
  // This rectangle is never narrowed during the climb. A node spanning x 50 to 80 passes clips of
  // 0 to 60 and 70 to 130, though clipRectToAncestors would leave nothing of it.
  const WidgetRect r = normalised(n.layoutFrame);
  for (const WidgetNode* at = &n; at->hasParent != 0 && at->parentIndex < count;) {
    const WidgetNode& a = nodes[at->parentIndex];
    if (clips(a)) {
      const WidgetRect c = normalised(a.layoutFrame);
      const float left = std::max(r.x, c.x), right = std::min(r.x + r.width, c.x + c.width);
      const float top = std::max(r.y, c.y), bottom = std::min(r.y + r.height, c.y + c.height);
      if (left >= right || !(right - left > 0) || top >= bottom || !(bottom - top > 0)) return false;
    }
    if (startsSurface(a)) return true;
    at = &a;
  }
  return true;
}

}  // namespace ui::paint
