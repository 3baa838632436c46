/*
 * Turns a change of interaction targets into one dirty rectangle for a canvas view and then has
 * the view repainted. The entry point compares the targets the view last presented with the live
 * ones and hands both to the refresh, which asks detection for the changed area. Detection gathers
 * the ids whose state moved, builds a paint item for each node under the old and the new targets,
 * and unions the bounds that differ. The bounds helpers all work from the node's stored layout
 * frame, so both items share the same geometry and only the targets can make them differ.
 */
#include "ui/paint/change_detection.h"

#include <algorithm>
#include <cmath>

#include "ui/frame/canvas_frame.h"
#include "ui/text/command_extent.h"
#include "ui/paint/appearance.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/chart_readout.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/focus_group_recipes.h"
#include "ui/paint/control_geometry.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/presentation.h"
#include "ui/paint/render_change_hooks.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/walk_support.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/terminal_records.h"

namespace ui::paint {

namespace {

using frame::unionOptionalRects;

// The last member marks the extent as present, so even a zero-sized rectangle counts as present
// once it passes through here.
CommandExtent extentOf(RenderRect r) noexcept { return {r.x, r.y, r.width, r.height, 1}; }

// Moves the origin before flipping the sign, so the covered area stays the same: x 10 with width
// -4 becomes x 6 with width 4.
RenderRect normalised(RenderRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

RenderRect grown(RenderRect r, float by) noexcept { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

float sizeFactorOf(std::uint8_t sizeClass) noexcept {
  return sizeClass == 1 ? 0.875f : sizeClass == 2 ? 1.125f : 1.0f;
}

// Two absent ids are equal whatever their value fields hold, so a leftover value never reads as a
// change.
bool sameId(const OptionalId& a, const OptionalId& b) noexcept {
  return a.present == b.present && (a.present == 0 || a.value == b.value);
}

bool samePoint(const OptionalPoint& a, const OptionalPoint& b) noexcept {
  return a.present == b.present && (a.present == 0 || (a.x == b.x && a.y == b.y));
}

// A small set of distinct widget ids. Eight slots are enough for detectRenderChanges: focused,
// visible focus, hovered and pressed give at most two ids each, and the window focus step only
// adds the focused ids again.
struct ChangedList {
  std::uint64_t ids[8];
  std::uint64_t count = 0;
  void add(const OptionalId& id) noexcept {
    if (id.present == 0 || id.value == 0 || count >= 8) return;
    for (std::uint64_t i = 0; i < count; ++i)
      if (ids[i] == id.value) return;
    ids[count++] = id.value;
  }
  void addChange(const OptionalId& a, const OptionalId& b) noexcept {
    if (sameId(a, b)) return;
    add(a);
    add(b);
  }
};

// Answers tree.count when no node has the id, so callers must test for that before indexing. With
// duplicate ids the first node wins.
std::uint64_t findNode(const PaintTree& tree, std::uint64_t id) noexcept {
  for (std::uint64_t i = 0; i < tree.count; ++i)
    if (tree.nodes[i].id == id) return i;
  return tree.count;
}

PaintItem detectionItem(const WidgetNode& n, const InteractionTargets& t, const PaintContext& c) noexcept {
  return detectionPaintItem(n, t, c);
}

// The kinds for which focusRingBounds gives a ring; a focused item of another kind gets an absent
// extent there.
bool isFocusRingKind(unsigned k) noexcept {
  return (k >= 31 && k <= 39) || k == 41 || k == 42 || k == 44 || (k >= 46 && k <= 51) || k == 60 || k == 62;
}

// The outline's width: a widget with an appearance owner is asked (its answer stands as given);
// otherwise its own width, the family's, then the fallback, never below 0.
float borderRule(const PaintItem& item, const AppearanceFamily& family, const PaintContext& c,
                 float fallback) noexcept {
  if (item.appearanceHook != nullptr)
    return askAppearanceScalar(item, c, kAppearanceTextFieldBorderWidth, family, fallback);
  float w = fallback;
  if (item.borderWidth.present != 0) w = item.borderWidth.value;
  else if (family.scalars[kBorderWidth].present != 0) w = family.scalars[kBorderWidth].value;
  // fmax also turns a NaN width into 0, so the result can be compared and halved by the callers.
  return std::fmax(w, 0.0f);
}

// A terminal whose look depends on the window's focus.
bool focusStyledTerminal(const WidgetNode& n) noexcept {
  return (n.kind & 63u) == 62 && n.terminal != nullptr && n.terminal->focusStyled == 1 && n.terminal->secondFocus != 0;
}

// Whether such a terminal draws focused under t: its window has the focus and it counts as
// focused (the focused widget when there is one; its own state when no widget has focus).
bool terminalActive(const WidgetNode& n, const InteractionTargets& t) noexcept {
  // The order matters: without window focus nothing is active, then a focused widget decides by
  // id, then visible focus held without a focused widget rules the terminal out. Only after that
  // does the node's own state bit count.
  if (t.windowFocused == 0) return false;
  if (t.focused.present != 0) return n.id != 0 && n.id == t.focused.value;
  if (t.focusVisible.present != 0) return false;
  return (n.focusedState & 1) != 0;
}

// The node as authored, under its chain transform, clipped: all of it repaints.
CommandExtent authoredExtent(const PaintTree& tree, std::uint64_t index, const PaintContext& c) noexcept;

}  // namespace

PaintItem detectionPaintItem(const WidgetNode& n, const InteractionTargets& t, const PaintContext& c) noexcept {
  PaintItem item = buildLivePaintItem(n, t, c, 0);
  const WidgetRect f = n.layoutFrame;
  // Replaces the frame chosen by the builder, so the bounds below follow layoutFrame even when it
  // has moved since the last paint.
  item.frame = {f.x, f.y, f.width, f.height};
  item.drawingId = n.id;
  return item;
}

// The part of a control that hover and press repaint. For the kinds listed it is smaller than the
// frame; for the others it is the frame as stored, negative sizes included, which is why the
// outline and ring helpers normalise it.
RenderRect controlBodyRect(const PaintItem& item, const PaintContext& c) noexcept {
  const RenderRect f = item.frame;
  const float s = sizeFactorOf(item.sizeClass);
  const ControlGeometrySettings g = controlGeometrySettings(c);
  switch (item.kind) {
    case 47:
    case 48: {
      // A control query owner is asked first. Bit 0 of its answer says whether shape 0 was given;
      // without it the built-in sizes below apply.
      if (hasControlQueryOwner(c)) {
        const ControlGeometryAnswer a = queryControlGeometry(item, c, 0);
        if ((a.presence & 1) != 0) return a.shapes[0];
      }
      static constexpr float kMin[4] = {14, 16, 18, 0}, kMax[4] = {17.5f, 20, 22.5f, 0};
      const unsigned d = c.density & 3u;
      // The inner fmax keeps the upper bound at or above the lower one, as std::clamp requires.
      // With density 1, size class 1 and height 40, 0.55 x 40 = 22 is held to 20 x 0.875 = 17.5,
      // and the square starts 11.25 below the frame's top before snapping.
      const float side = std::clamp(0.55f * f.height, kMin[d] * s, std::fmax(kMin[d] * s, kMax[d] * s));
      return snapRectToDevicePixels({f.x, f.y + (f.height - side) / 2, side, side}, g);
    }
    case 49: {
      if (hasControlQueryOwner(c)) {
        const ControlGeometryAnswer a = queryControlGeometry(item, c, 1);
        if ((a.presence & 1) != 0) return a.shapes[0];
      }
      static constexpr float kW[4] = {38.5f, 44, 49.5f, 0}, kH[4] = {21, 24, 27, 0};
      const unsigned d = c.density & 3u;
      const float h = std::fmin(f.height, kH[d] * s);
      // The width grows with the frame's height but never passes the frame's width. With density
      // 1, normal size and a 200 x 40 frame, h is 24 and w is max(44, 70) = 70, placed 8 below the
      // top before snapping.
      const float w = std::fmin(f.width, std::fmax(kW[d] * s, 1.75f * f.height));
      return snapRectToDevicePixels({f.x, f.y + (f.height - h) / 2, w, h}, g);
    }
    case 51: {
      PaintItem slider = item;
      slider.frame = normalised(f);
      return sliderThumbRect(slider, c);
    }
    default:
      return f;
  }
}

// For most kinds focus replaces the border width with the ring width, so gaining focus can change
// the result. Kinds 14 to 25, 29 and 30 keep their border rule when focused, and 41 and 42 have an
// outline only while focused.
float outlineWidth(const PaintItem& item, const PaintContext& c) noexcept {
  const unsigned k = item.kind;
  const bool ring = item.focused;
  if (k >= 14 && k <= 25) return borderRule(item, resolveSurfaceFamily(item, c), c, c.surfaceBorderWidth);
  if (k == 29 || k == 30) return borderRule(item, leafKindFamily(item, c), c, c.surfaceBorderWidth);
  if ((k >= 35 && k <= 39) || k == 60)
    return ring ? c.focusRingWidth : borderRule(item, textInputKindFamily(item, c), c, c.defaultBorderWidth);
  if ((k >= 46 && k <= 49) || k == 51)
    return ring ? c.focusRingWidth : borderRule(item, controlKindFamily(item, c), c, c.defaultBorderWidth);
  if (k == 34) return ring ? c.focusRingWidth : borderRule(item, selectFamily(item, c), c, c.defaultBorderWidth);
  if (k == 44) return ring ? c.focusRingWidth : borderRule(item, rowAppearanceFamily(item, c), c, c.surfaceBorderWidth);
  if ((k >= 31 && k <= 33) || k == 50) return ring ? c.focusRingWidth : queryBorderWidth(item, c);
  if (k == 41 || k == 42) return ring ? c.focusRingWidth : 0;
  return 0;
}

// The stroke is taken as centred on the body's edge, so half its width lies outside: width 2
// around {10, 10, 100, 30} gives {9, 9, 102, 32}.
CommandExtent outlineBounds(const PaintItem& item, const PaintContext& c) noexcept {
  const float w = outlineWidth(item, c);
  // Written as a negated comparison so that a NaN width is rejected along with zero and negative
  // ones.
  if (!(w > 0)) return {};
  return extentOf(grown(normalised(controlBodyRect(item, c)), w / 2));
}

CommandExtent focusRingBounds(const PaintItem& item, const PaintContext& c) noexcept {
  if (!item.focused || !isFocusRingKind(item.kind) || !(c.focusRingWidth > 0)) return {};
  const unsigned k = item.kind;
  const RenderRect body = (k == 47 || k == 48 || k == 49 || k == 51) ? controlBodyRect(item, c) : item.frame;
  // The theme's outset comes first, then half the ring's stroke. With the default context the
  // tests expect a 100 x 30 button at (10, 10) to give 106 x 36 at (7, 7), 3 on each side in
  // total.
  return extentOf(grown(normalised(outsetRectByThemeOutset(body, controlGeometrySettings(c))), c.focusRingWidth / 2));
}

// Each difference contributes both the old and the new bounds, because the old look has to be
// erased as well as the new one drawn.
CommandExtent interactionChangeBounds(const PaintItem& before, const PaintItem& after, const PaintContext& c) noexcept {
  CommandExtent out{};
  if (outlineWidth(before, c) != outlineWidth(after, c)) {
    out = unionOptionalRects(out, outlineBounds(before, c));
    out = unionOptionalRects(out, outlineBounds(after, c));
  }
  if (before.focused != after.focused) {
    out = unionOptionalRects(out, focusRingBounds(before, c));
    out = unionOptionalRects(out, focusRingBounds(after, c));
  }
  // Hover and press cover the control body alone, so for a kind with a small body the rest of its
  // frame stays out of the rectangle.
  if (before.hovered != after.hovered || before.pressed != after.pressed) {
    out = unionOptionalRects(out, extentOf(controlBodyRect(before, c)));
    out = unionOptionalRects(out, extentOf(controlBodyRect(after, c)));
  }
  return out;
}

CommandExtent clipBoundsToVisibleAncestors(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index,
                                           CommandExtent rect) noexcept {
  // An absent rectangle must stay absent here, since clipping its zero fields could otherwise be
  // taken for a real area at the origin.
  if (rect.present == 0 || index >= count) return {};
  return clipRectToAncestors(nodes, count, index, {rect.x, rect.y, rect.width, rect.height});
}

CommandExtent focusGroupRingBounds(const PaintTree& tree, std::uint64_t id, bool present,
                                   const PaintContext& c) noexcept {
  if (!present || id == 0) return {};
  const std::uint64_t index = findNode(tree, id);
  CommandExtent out{};
  if (index == tree.count) return out;
  // Climbs from the widget to the root and unions the ring of every kind 60 ancestor, not just the
  // nearest; the widget itself is not tested. The climb ends at a node without a parent or with a
  // parent index out of range, so parent links must not form a cycle.
  for (const WidgetNode* at = &tree.nodes[index]; at->hasParent != 0 && at->parentIndex < tree.count;) {
    const std::uint64_t parent = at->parentIndex;
    const WidgetNode& p = tree.nodes[parent];
    if ((p.kind & 63u) == 60) {
      PaintItem item = detectionItem(p, InteractionTargets{}, c);
      // The group is not the focused widget itself, so the flag is forced on; focusRingBounds
      // answers absent for an unfocused item.
      item.focused = true;
      out = unionOptionalRects(out, clipBoundsToVisibleAncestors(tree.nodes, tree.count, parent, focusRingBounds(item, c)));
    }
    at = &p;
  }
  return out;
}

// Collects everything the item may paint outside its frame in the node's own coordinates, and only
// then applies the transform, so the effects move, scale and turn with the node.
CommandExtent paintedExtent(const PaintItem& item, const RenderTransform& t, const PaintContext& c) noexcept {
  const RenderRect f = normalised(item.frame);
  CommandExtent out = unionOptionalRects(extentOf(f), outlineBounds(item, c));
  const unsigned k = item.kind;
  float dy = 0, blur = 0, spread = 0;
  bool shadow = false;
  if ((k >= 19 && k <= 21) || (k >= 23 && k <= 25)) {
    dy = c.shadowOffsetY, blur = c.shadowBlur, spread = c.shadowSpread, shadow = true;
  } else if ((k >= 14 && k <= 16) || k == 22 || k == 40) {
    dy = c.smallShadowOffsetY, blur = c.smallShadowBlur, spread = c.smallShadowSpread, shadow = true;
  }
  if (shadow && (dy != 0 || blur != 0 || spread != 0)) {
    const RenderRect moved{f.x, f.y + dy, f.width, f.height};
    // Uses the spread's magnitude, so a negative spread still widens the area. Offset 4, blur 12
    // and spread -2 on {0, 0, 100, 30} move it to y 4 and grow it by 14, giving {-14, -10, 128,
    // 58}.
    out = unionOptionalRects(out, extentOf(grown(moved, std::fmax(blur, 0.0f) + std::fabs(spread))));
  }
  if (const float reach = widgetBlurExtent(item, c); reach > 0) out = unionOptionalRects(out, extentOf(grown(f, reach)));
  if (k == 46)
    if (const std::optional<RenderRect> bar = tabIndicatorRect(item, c)) out = unionOptionalRects(out, extentOf(*bar));
  if (k == 15)
    if (const std::optional<RenderRect> chip = layoutGroupCaption(item, c))
      out = unionOptionalRects(out, extentOf(grown(*chip, 3)));
  // All four corners are transformed because rotation or skew can make any of them the extreme. A
  // quarter turn with a 0, b 1, c -1, d 0 takes {0, 0, 10, 20} to {-20, 0, 20, 10}.
  const float xs[4] = {out.x, out.x + out.width, out.x, out.x + out.width};
  const float ys[4] = {out.y, out.y, out.y + out.height, out.y + out.height};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int i = 0; i < 4; ++i) {
    const float x = t.a * xs[i] + t.c * ys[i] + t.e, y = t.b * xs[i] + t.d * ys[i] + t.f;
    // The first corner seeds both ends of the range; starting from the zeros would always pull the
    // origin into the box.
    if (i == 0) x0 = x1 = x, y0 = y1 = y;
    x0 = std::fmin(x0, x), x1 = std::fmax(x1, x), y0 = std::fmin(y0, y), y1 = std::fmax(y1, y);
  }
  return {x0, y0, x1 - x0, y1 - y0, 1};
}

CommandExtent detectRenderChanges(const PaintTree& tree, const InteractionTargets& a, const InteractionTargets& b,
                                  const PaintContext& c) noexcept {
  // With a hook in place the whole decision is delegated, and none of the steps below run.
  if (renderChangeHookOf(tree, c) != nullptr) return detectCompiledRenderChanges(tree, a, b, c);
  ChangedList list;
  list.addChange(a.focused, b.focused);
  // The focused widget is listed even when its id did not change, because a focus-styled terminal
  // looks different once the window gains or loses focus.
  if (a.windowFocused != b.windowFocused) {
    list.add(a.focused);
    list.add(b.focused);
  }
  list.addChange(a.focusVisible, b.focusVisible);
  list.addChange(a.hovered, b.hovered);
  list.addChange(a.pressed, b.pressed);
  CommandExtent out{};
  for (std::uint64_t i = 0; i < list.count; ++i) {
    const std::uint64_t index = findNode(tree, list.ids[i]);
    // An id can outlive its node; one that is no longer in the tree adds nothing.
    if (index == tree.count) continue;
    const WidgetNode& n = tree.nodes[index];
    if (focusStyledTerminal(n) && terminalActive(n, a) != terminalActive(n, b))
      out = unionOptionalRects(out, authoredExtent(tree, index, c));
    const PaintItem before = detectionItem(n, a, c), after = detectionItem(n, b, c);
    // The list only names candidates. A widget that became focused while visible focus stayed
    // elsewhere may build the same item twice, and then adds nothing.
    if (before.hovered != after.hovered || before.pressed != after.pressed || before.focused != after.focused)
      out = unionOptionalRects(out, clipBoundsToVisibleAncestors(tree.nodes, tree.count, index,
                                                                 interactionChangeBounds(before, after, c)));
  }
  // With no focused or visibly focused widget on either side, a window focus change puts no id in
  // the list, yet terminals that go by their own state bit can still change. Only then is every
  // node scanned.
  const bool noFocus = a.focused.present == 0 && a.focusVisible.present == 0 && b.focused.present == 0 &&
                       b.focusVisible.present == 0;
  if (a.windowFocused != b.windowFocused && noFocus)
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      const WidgetNode& n = tree.nodes[i];
      if (focusStyledTerminal(n) && terminalActive(n, a) != terminalActive(n, b))
        out = unionOptionalRects(out, authoredExtent(tree, i, c));
    }
  // Pointer movement counts even within one hovered widget, since a chart's readout is asked for
  // under both pointer positions.
  if (!sameId(a.hovered, b.hovered) || !samePoint(a.pointer, b.pointer)) {
    out = unionOptionalRects(out, chartReadoutChangeBounds(tree, a, c));
    out = unionOptionalRects(out, chartReadoutChangeBounds(tree, b, c));
  }
  if (!sameId(a.focusVisible, b.focusVisible)) {
    out = unionOptionalRects(out, focusGroupRingBounds(tree, a.focusVisible.value, a.focusVisible.present != 0, c));
    out = unionOptionalRects(out, focusGroupRingBounds(tree, b.focusVisible.value, b.focusVisible.present != 0, c));
  }
  // Any change of the drag, its point or its offset takes the whole root bounds instead of the
  // dragged widget's own area.
  if (!sameId(a.dragged, b.dragged) || !samePoint(a.dragPoint, b.dragPoint) || a.dragOffsetX != b.dragOffsetX ||
      a.dragOffsetY != b.dragOffsetY)
    if (const std::optional<RenderRect> root = presentationRootBounds(tree)) out = unionOptionalRects(out, extentOf(*root));
  return out;
}

namespace {

CommandExtent authoredExtent(const PaintTree& tree, std::uint64_t index, const PaintContext& c) noexcept {
  // Empty targets leave hover, press and focus from the interaction out of the item. The transform
  // is applied before the clip, so ancestors cut the extent where it really lands.
  const PaintItem item = detectionPaintItem(tree.nodes[index], InteractionTargets{}, c);
  return clipBoundsToVisibleAncestors(tree.nodes, tree.count, index,
                                      paintedExtent(item, chainTransform(tree.nodes, tree.count, index), c));
}

}  // namespace

PlatformError refreshViewPresentation(RuntimeState& state, std::size_t viewIndex, const InteractionTargets& a,
                                      const InteractionTargets& b) noexcept {
  if (viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) return PlatformError::Success;
  ViewRecord& view = state.views[viewIndex];
  // Other view kinds report success with nothing recorded, published or painted.
  if ((view.kind & 31) != 17) return PlatformError::Success;
  const CommandExtent changed = detectRenderChanges(viewPaintTree(view), a, b, view.paintSettings);
  if (changed.present != 0) {
    requestRuntimeFrame(state, 3);
    float x = changed.x, y = changed.y, w = changed.width, h = changed.height;
    if (w < 0) x += w, w = -w;
    if (h < 0) y += h, h = -h;
    const float vw = std::fabs(view.frame.width), vh = std::fabs(view.frame.height);
    const float left = std::fmax(x, 0.0f), top = std::fmax(y, 0.0f);
    const float right = std::fmin(x + w, vw), bottom = std::fmin(y + h, vh);
    // The whole view frame is the fallback: a change that lies entirely outside the view still
    // records a region.
    Rect record = view.frame;
    if (right - left > 0 && bottom - top > 0) {
      // The changed area counts from the view's top-left corner, which for a negative size is the
      // opposite edge: x 300 with width -300 starts at 0.
      const float ox = view.frame.width < 0 ? view.frame.x + view.frame.width : view.frame.x;
      const float oy = view.frame.height < 0 ? view.frame.y + view.frame.height : view.frame.y;
      // With a large enough view at (50, 20), a change of {-5, 10, 25, 30} is cut to x 0 to 20 and
      // y 10 to 40, and is recorded as {50, 30, 20, 30}.
      record = {ox + left, oy + top, right - left, bottom - top};
    }
    if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = record;
  }
  // From here on the steps run even when no rectangle changed, so a focus change with no visible
  // effect is still published.
  const bool focusChanged = !sameId(a.focused, b.focused);
  const bool publish = focusChanged || a.windowFocused != b.windowFocused;
  // The region is already recorded by now; publication and painting wait, so several changes
  // within one scope need not each run the walk.
  if (inputScopeOpen(state)) {
    markPendingPresentation(state, viewIndex, publish);
    return PlatformError::Success;
  }
  const LayerServices& ls = state.layerServices;
  // Publication comes before painting, and its error ends the refresh, so the walk does not run
  // after a failed publication.
  if (publish && ls.publishAccessibilityTree != nullptr)
    if (PlatformError e = ls.publishAccessibilityTree(ls.context, &state, viewIndex, true); e != PlatformError::Success)
      return e;
  const CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  // A view that does not paint on motion stops here; its dirty region and frame request stay in
  // place.
  if (render == nullptr || render->paintOnMotion == 0) return PlatformError::Success;
  PaintWalkResult r{};
  paintWalk(r, state, viewIndex);
  return r.error;
}

// The output is reset first, so the caller gets empty targets on an early return too. It must not
// be null.
void interactionTargetsEntry(void*, InteractionTargets* out, RuntimeState* state, std::size_t viewIndex) noexcept {
  *out = InteractionTargets{};
  if (state == nullptr || viewIndex >= state->viewCount || viewIndex >= kMaxRuntimeViews) return;
  *out = resolveViewInteractionTargets(*state, viewIndex);
}

PlatformError refreshViewPresentationEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  if (state == nullptr || viewIndex >= state->viewCount || viewIndex >= kMaxRuntimeViews) return PlatformError::Success;
  ViewRecord& view = state->views[viewIndex];
  const InteractionTargets now = resolveViewInteractionTargets(*state, viewIndex);
  // Until the view has presented targets once, the live ones stand in for the old ones. The first
  // call thus finds no difference and only sets the baseline.
  const InteractionTargets before = view.paint.presented.valid != 0 ? targetsFrom(view.paint.presented) : now;
  // Stored before the refresh and kept even if that returns an error, so the next call compares
  // against these targets.
  view.paint.presented = presentedFrom(now);
  return refreshViewPresentation(*state, viewIndex, before, now);
}

}  // namespace ui::paint
