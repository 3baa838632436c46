/*
 * Works out where a widget's text goes and which part of it shows. The content rectangle is built
 * by taking padding and gutter off the frame and then placing a grid cell's paragraph, unless a
 * control query owner answers for the whole step. The visible rectangle is found in layer root
 * coordinates: the walk up the parents narrows a clip there, and the inverse of the node's own
 * transform brings it back to the frame. The layout settings live in one record per thread that
 * the next call rewrites, so code that changes them works on a copy.
 */
#include "ui/paint/text_rects.h"

#include <algorithm>
#include <cmath>

#include "ui/layout/paragraph.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/widget_wrappers.h"

namespace ui::paint {

namespace {

constexpr RenderTransform kIdentity{1, 0, 0, 1, 0, 0};

// A negative extent is flipped so that later overlap tests see the true box: {10, 0, -4, 5}
// becomes {6, 0, 4, 5}. Left as it was, isEmpty would drop it.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

RenderRect rectOf(const WidgetRect& r) noexcept { return normalised({r.x, r.y, r.width, r.height}); }

// The overlap of two rectangles; width or height may come out zero or negative.
RenderRect intersect(RenderRect a, RenderRect b) noexcept {
  const float left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

// The box of the four corners of r mapped through t.
RenderRect mappedBounds(RenderRect r, const RenderTransform& t) noexcept {
  const float xs[2] = {r.x, r.x + r.width}, ys[2] = {r.y, r.y + r.height};
  // Starting from infinities lets the first corner set all four sides. All corners are needed
  // because a rotation or a negative scale can put any of them on the outside.
  float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  for (float x : xs)
    for (float y : ys) {
      const float mx = t.a * x + t.c * y + t.e, my = t.b * x + t.d * y + t.f;
      left = std::min(left, mx), right = std::max(right, mx);
      top = std::min(top, my), bottom = std::max(bottom, my);
    }
  return {left, top, right - left, bottom - top};
}

// Written as negated comparisons so that a NaN extent counts as empty too.
bool isEmpty(const RenderRect& r) noexcept { return !(r.width > 0) || !(r.height > 0); }

// The walks up the tree stop at such a node, so ancestors above it neither clip nor move what is
// below. The kind is in the low six bits.
bool endsLayer(const WidgetNode& n) noexcept {
  const unsigned k = n.kind & 63u;
  return n.anchored != 0 || (k >= 19 && k <= 21);
}

bool clipsChildren(const WidgetNode& n) noexcept { return (n.kind & 63u) == 6 || n.clipsContent != 0; }

bool hiddenByMotion(const WidgetNode& n, const InteractionTargets& targets) noexcept {
  if (n.id == 0) return false;
  const PaintMotionEntry* m = findMotionEntry(targets, n.id);
  return m != nullptr && (m->flags & 1u) != 0;
}

}  // namespace

const LayoutContext& paintLayoutContext(const PaintContext& context) noexcept {
  // Built once per thread; the lines below refresh just the fields that come from the paint
  // context, and the others keep their defaults.
  thread_local LayoutContext layout = defaultLayoutContext();
  layout.hostTextMeasurer = context.textMeasurer;
  layout.fontSize = context.baseFontSize;
  layout.textFamily = context.textStyles[0];
  layout.monoFamily = context.textStyles[1];
  layout.density = context.density;
  return layout;
}

float textGutterWidth(const WidgetNode& widget, const PaintContext& context) noexcept {
  if (widget.numberColumn == 0) return 0;
  return layout::measureNumberColumnWidth(widget, paintLayoutContext(context));
}

RenderRect queryWidgetMetricRect(std::uint8_t code, const PaintItem& item, const PaintContext& context,
                                 RenderRect rect) noexcept {
  // A copy, because setting the owner on the shared record would leave it there for the thread's
  // later callers.
  LayoutContext layout = paintLayoutContext(context);
  layout.widgetMetricOwner = context.controlQueryHook;
  static const WidgetNode kNoWidget{};
  // The item's kind and size class and the given rectangle replace the widget's own in a copy, so
  // the widget stays unchanged and an item without a widget can still be asked about.
  WidgetNode node = item.widget != nullptr ? *item.widget : kNoWidget;
  node.kind = item.kind;
  node.sizeClass = item.sizeClass;
  node.frame = {rect.x, rect.y, rect.width, rect.height};
  const layout::WidgetMetricAnswer a = layout::askWidgetMetric(code, node, layout, 0.0f);
  return {a.values[0], a.values[1], a.values[2], a.values[3]};
}

RenderRect computeTextContentRect(const PaintItem& item, const PaintContext& context) noexcept {
  // The owner's answer is final: no local placement follows it.
  if (hasControlQueryOwner(context)) return queryWidgetMetricRect(kTextContentRectMetric, item, context, item.frame);
  const RenderRect f = item.frame;
  const WidgetInsets pad = item.widget != nullptr ? item.widget->padding : WidgetInsets{};
  const float inner = std::max(f.width - pad.left - pad.right, 0.0f);
  const float gutter = item.widget != nullptr ? textGutterWidth(*item.widget, context) : 0.0f;
  // A gutter wider than the inner width takes all of it, which keeps the text width from going
  // below 0: inner 184 and gutter 212 reserve 184.
  const float reserved = std::min(inner, gutter);
  const RenderRect content{f.x + std::min(pad.left, f.width) + reserved, f.y + std::min(pad.top, f.height),
                           inner - reserved, std::max(f.height - pad.top - pad.bottom, 0.0f)};
  return placeGridCellParagraph(item, content, context);
}

RenderRect placeGridCellParagraph(const PaintItem& item, RenderRect rect, const PaintContext& context) noexcept {
  if (hasControlQueryOwner(context)) return queryWidgetMetricRect(kPlacedTextMetric, item, context, rect);
  const WidgetNode* w = item.widget;
  if (item.kind != 44 || w == nullptr || w->spans == nullptr || w->spanCount == 0 || !(rect.height > 0)) return rect;
  layout::TextLayoutParams params;
  params.textFamily = context.textStyles[0];
  params.monoFamily = context.textStyles[1];
  params.measurer = context.textMeasurer;
  params.fontSize = layout::fontSizeBySizeClass(context.baseFontSize, item.sizeClass);
  params.maxWidth = rect.width;
  params.wrap = (w->presentation & 1u) != 0 ? 0 : 1;
  params.align = static_cast<std::uint8_t>(w->textAlignment & 3u);
  // Scratch space for the measuring, overwritten by the thread's next call; afterwards only the
  // total height is used.
  thread_local layout::LineItem items[layout::kParagraphItemCapacity];
  const layout::ParagraphLayout p = layout::measureParagraph(w->spans, w->spanCount, params, items);
  // With a height of 80 and a paragraph 17.5 high the text moves down 31.25. The height is left as
  // it was, so the rectangle's bottom edge moves down too.
  rect.y += std::max((rect.height - p.totalHeight) * 0.5f, 0.0f);
  return rect;
}

std::optional<RenderTransform> accumulateAncestorTransform(const WidgetNode* nodes, std::uint64_t count,
                                                           std::uint64_t index, const InteractionTargets& targets,
                                                           const RenderTransform& base) noexcept {
  if (index >= count) return std::nullopt;
  std::uint64_t chain[kMaxPresentationAncestors];
  std::uint64_t length = 0;
  for (std::uint64_t at = index;;) {
    // The limit also ends the walk when parent links form a loop.
    if (length == kMaxPresentationAncestors) return std::nullopt;
    chain[length++] = at;
    const WidgetNode& n = nodes[at];
    if (endsLayer(n) || n.hasParent == 0) break;
    if (n.parentIndex >= count) return std::nullopt;
    at = n.parentIndex;
  }
  const bool motions = targets.replica == 0 && targets.motionCount != 0;
  // Without motions and outside the replica pass base is not used, so a caller must not count on
  // it being applied there.
  RenderTransform m = motions || targets.replica != 0 ? base : kIdentity;
  // The chain was gathered from the node upwards, so it is read backwards to compose the outermost
  // transform first; a node's motion offset goes in ahead of its local transform.
  for (std::uint64_t k = length; k-- > 0;) {
    const WidgetNode& n = nodes[chain[k]];
    if (motions && n.id != 0) {
      const PaintMotionEntry* e = findMotionEntry(targets, n.id);
      if (e != nullptr && (e->offsetX != 0 || e->offsetY != 0))
        m = composeAffine(m, RenderTransform{1, 0, 0, 1, e->offsetX, e->offsetY});
    }
    m = composeAffine(m, widgetLocalTransform(n));
  }
  return m;
}

std::optional<RenderRect> computeVisibleTextRect(const PaintTree& tree, std::uint64_t index, RenderRect frame,
                                                 const InteractionTargets& targets) noexcept {
  // The hook's answer replaces the whole computation, and frame plays no part in it.
  if (tree.presentationHook != nullptr) return compiledVisibleTextRect(tree, index, targets.replica != 0);
  if (index >= tree.count) return std::nullopt;
  const std::optional<RenderRect> bounds = presentationRootBounds(tree);
  if (!bounds) return std::nullopt;
  RenderRect clip = normalised(*bounds);
  RenderTransform base = kIdentity;
  const bool replica = targets.replica != 0;
  if (replica) {
    if (targets.dragged.present == 0) return std::nullopt;
    // The count serves as the mark for "not found"; the first node with the dragged id wins.
    std::uint64_t dragged = tree.count;
    for (std::uint64_t i = 0; i < tree.count; ++i)
      if (tree.nodes[i].id == targets.dragged.value) {
        dragged = i;
        break;
      }
    if (dragged == tree.count) return std::nullopt;
    const std::optional<RenderTransform> presented = lookupPresentationTransform(tree, dragged);
    if (!presented) return std::nullopt;
    const std::optional<RenderPoint> point =
        targets.dragPoint.present != 0
            ? std::optional<RenderPoint>(RenderPoint{targets.dragPoint.x, targets.dragPoint.y})
            : std::nullopt;
    base = lookupDragTranslation(tree, dragged, point, {targets.dragOffsetX, targets.dragOffsetY}, *presented);
  }
  for (std::uint64_t at = index;;) {
    const WidgetNode& n = tree.nodes[at];
    // The node is tested before its parent is looked at, and only parents are asked whether they
    // clip, so a node's own clipping flag does not limit its own text.
    if (endsLayer(n) || n.hasParent == 0) break;
    // In the replica pass the ancestors above the dragged widget do not clip; outside it a node
    // flagged as hidden by its motion ends the walk in the same way.
    if (replica && targets.dragged.present != 0 && n.id == targets.dragged.value) break;
    if (!replica && hiddenByMotion(n, targets)) break;
    if (n.parentIndex >= tree.count) return std::nullopt;
    at = n.parentIndex;
    const WidgetNode& parent = tree.nodes[at];
    if (clipsChildren(parent)) {
      const std::optional<RenderTransform> t = accumulateAncestorTransform(tree.nodes, tree.count, at, targets, base);
      if (!t) return std::nullopt;
      // The box around a rotated ancestor is larger than the ancestor itself, so the clip can be
      // too wide but does not cut off text that shows.
      clip = intersect(clip, mappedBounds(rectOf(parent.layoutFrame), *t));
      if (isEmpty(clip)) return std::nullopt;
    }
  }
  const std::optional<RenderTransform> own = accumulateAncestorTransform(tree.nodes, tree.count, index, targets, base);
  if (!own) return std::nullopt;
  // The clip is in layer root coordinates and frame is in the node's own. For a text moved up by
  // 50 the inverse adds 50, so container rows 100 to 200 become rows 150 to 250 of the frame.
  const std::optional<RenderTransform> inverse = invertAffineTransform(*own);
  if (!inverse) return std::nullopt;
  const RenderRect visible = intersect(mappedBounds(clip, *inverse), normalised(frame));
  if (isEmpty(visible)) return std::nullopt;
  return visible;
}

}  // namespace ui::paint
