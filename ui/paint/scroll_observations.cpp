#include "ui/paint/scroll_observations.h"

#include <algorithm>

#include "ui/layout/scroll_content.h"

namespace ui::paint {

namespace {

bool virtualised(const WidgetNode& n) noexcept { return (n.virtualized & 1) != 0; }
unsigned kindOf(const WidgetNode& n) noexcept { return n.kind & 63u; }
// Scroll axes: 0 vertical, 1 horizontal, 2 and 3 both.
bool horizontalOnly(const WidgetNode& n) noexcept { return (n.scrollAxes & 3) == 1; }

ScrollObservation observe(float offset, float viewport, float content) noexcept {
  const float range = std::max(content - viewport, 0.0f);
  return {std::min(std::max(offset, 0.0f), range), viewport, content, 1};
}

}  // namespace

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
  if (kindOf(n) == 6 && !virtualised(n) && horizontalOnly(n)) return {};
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const float viewport = box.height;
  float content;
  if (virtualised(n)) {
    const WidgetNode copy = n;
    content = std::max(layout::planVirtualFlow(copy, context, viewport), viewport);
  } else {
    content = std::max(layout::measureContentHeight(nodes, count, index, box), 0.0f);
  }
  return observe(n.value, viewport, content);
}

ScrollObservation collectHorizontalScrollObservation(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                                     WidgetRect box) noexcept {
  if (index >= count) return {};
  const WidgetNode& n = nodes[index];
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
  if (!(k == 6 || ((k == 3 || k == 4 || k == 5 || k == 7) && virtualised(n)))) return {};
  const WidgetRect box = widgetContentBox(n);
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const ScrollObservation v = collectVerticalScrollObservation(nodes, count, index, box, context);
  const ScrollObservation h = collectHorizontalScrollObservation(nodes, count, index, box);
  ScrollSemantics out{};
  if (v.present != 0 && v.content > v.viewport) out.observation = v;
  else if (h.present != 0 && h.viewport < h.content) out.observation = h;
  else if (v.present != 0) out.observation = v;
  else if (h.present != 0) out.observation = h;
  else return {};
  const float range = std::max(out.observation.content - out.observation.viewport, 0.0f);
  if (range > 0) {
    out.fraction = out.observation.offset / range;
    out.hasFraction = 1;
    out.scrollable = 1;
  }
  return out;
}

}  // namespace ui::paint
