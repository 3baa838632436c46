#include "ui/paint/presentation.h"

#include <cmath>

#include "ui/paint/control_primitives.h"
#include "ui/paint/widget_wrappers.h"

namespace ui::paint {

namespace {

constexpr RenderTransform kIdentity{1, 0, 0, 1, 0, 0};

RenderRect normalised(WidgetRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return {r.x, r.y, r.width, r.height};
}

bool empty(const RenderRect& r) noexcept { return !(r.width > 0) || !(r.height > 0); }

bool isOverlay(const WidgetNode& n) noexcept { return (n.kind & 0x3F) >= 19 && (n.kind & 0x3F) <= 21; }

// A node that starts its own presentation: the transform chain stops at it.
bool isLayerRoot(const WidgetNode& n) noexcept { return n.anchored != 0 || isOverlay(n) || (n.hasParent & 1) == 0; }

bool isIdentity(const RenderTransform& t) noexcept {
  return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.e == 0 && t.f == 0;
}

RenderPoint apply(const RenderTransform& t, RenderPoint p) noexcept {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

}  // namespace

RenderTransform widgetLocalTransform(const WidgetNode& n) noexcept {
  if ((n.hasTransform & 1) == 0) return kIdentity;
  const float* t = n.transform;
  return {t[0], t[1], t[2], t[3], t[4], t[5]};
}

RenderTransform composeAffine(const RenderTransform& m, const RenderTransform& a) noexcept {
  return {m.a * a.a + m.c * a.b, m.b * a.a + m.d * a.b, m.a * a.c + m.c * a.d,
          m.b * a.c + m.d * a.d, m.a * a.e + m.c * a.f + m.e, m.b * a.e + m.d * a.f + m.f};
}

std::optional<RenderRect> presentationRootBounds(const PaintTree& tree) noexcept {
  if (tree.hasExplicitBounds) {
    const RenderRect& b = tree.explicitBounds;
    return normalised({b.x, b.y, b.width, b.height});
  }
  std::optional<RenderRect> bounds;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if ((n.hasParent & 1) != 0) continue;
    const RenderRect r = normalised(n.layoutFrame);
    if (!bounds) {
      bounds = r;
    } else if (empty(*bounds)) {
      bounds = empty(r) ? RenderRect{0, 0, 0, 0} : r;
    } else if (!empty(r)) {
      const float x0 = std::fmin(bounds->x, r.x), y0 = std::fmin(bounds->y, r.y);
      const float x1 = std::fmax(bounds->x + bounds->width, r.x + r.width);
      const float y1 = std::fmax(bounds->y + bounds->height, r.y + r.height);
      bounds = RenderRect{x0, y0, x1 - x0, y1 - y0};
    }
  }
  return bounds;
}

std::optional<RenderTransform> lookupPresentationTransform(const PaintTree& tree, std::uint64_t index) noexcept {
  if (index >= tree.count) return std::nullopt;
  const WidgetNode& node = tree.nodes[index];
  if (isLayerRoot(node)) return kIdentity;
  std::uint64_t chain[kMaxPresentationAncestors];
  std::uint64_t length = 0;
  std::uint64_t at = node.parentIndex;
  for (;;) {
    if (at >= tree.count || length == kMaxPresentationAncestors) return std::nullopt;
    chain[length++] = at;
    const WidgetNode& a = tree.nodes[at];
    if (isLayerRoot(a)) break;
    at = a.parentIndex;
  }
  RenderTransform m = kIdentity;
  for (std::uint64_t i = length; i-- > 0;) m = composeAffine(m, widgetLocalTransform(tree.nodes[chain[i]]));
  return m;
}

RenderTransform lookupDragTranslation(const PaintTree& tree, std::uint64_t index, std::optional<RenderPoint> dragPoint,
                                      RenderPoint dragOffset, const RenderTransform& base) noexcept {
  RenderPoint t = dragOffset;
  if (dragPoint && index < tree.count) {
    const RenderRect f = normalised(tree.nodes[index].layoutFrame);
    const RenderPoint p0 = apply(base, {f.x, f.y}), p1 = apply(base, *dragPoint);
    t.x += p1.x - p0.x;
    t.y += p1.y - p0.y;
  }
  return {1, 0, 0, 1, t.x, t.y};
}

PlatformError paintWithPresentationTransform(DisplayListBuffer& list, const PaintTree& tree, std::uint64_t index,
                                             PlatformError (*body)(void* context, DisplayListBuffer& list),
                                             void* context) noexcept {
  const std::optional<RenderTransform> t = lookupPresentationTransform(tree, index);
  if (!t) return PlatformError::InvalidTransform;
  if (isIdentity(*t)) return body(context, list);
  const std::optional<RenderTransform> inverse = invertAffineTransform(*t);
  if (!inverse) return PlatformError::InvalidTransform;
  if (const PlatformError e = appendTransform(list, *t); e != PlatformError::Success) return e;
  if (const PlatformError e = body(context, list); e != PlatformError::Success) return e;
  return appendTransform(list, *inverse);
}

}  // namespace ui::paint
