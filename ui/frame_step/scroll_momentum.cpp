/*
 * Advances the scroll containers of one view by a frame step and carries the result through to
 * painting. A read-only pass first asks whether any container needs motion, so a view at rest
 * returns before the window and label checks. The second pass steps the physics, writes the
 * offsets back to the nodes and their scroll state, shifts the content frames and gathers one
 * dirty rectangle. After that the order is semantic tree, revision, tooltips, cursor, dirty
 * region, paint. The shared state is the view's retained layout and the render state, both indexed
 * by node.
 */
#include "ui/frame_step/scroll_momentum.h"

#include <algorithm>
#include <optional>

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/frame_step.h"
#include "ui/frame_step/motion_stages.h"
#include "ui/frame_step/motion_physics.h"
#include "ui/bridge/shell_admission.h"
#include "ui/bridge/window_shell.h"
#include "ui/layout/scroll_content.h"
#include "ui/paint/dirty_regions.h"
#include "ui/text/command_extent.h"
#include "ui/runtime/view_lookup.h"

namespace ui::frame {

namespace {

// The tooltip event that re-evaluates tooltips at the stored pointer point.
constexpr std::uint8_t kTooltipEventScroll = 4;

// The kind is in the low six bits; a stored 70 (64 + 6) still reads as 6.
std::uint8_t kindOf(const WidgetNode& n) noexcept { return n.kind & 63; }

bool isOverlay(const WidgetNode& n) noexcept { return kindOf(n) >= 19 && kindOf(n) <= 21; }

// A container marked driven is moved by the platform, and stepping it here too would scroll it
// twice. A virtualized one without items has nothing to scroll.
bool isScrollContainer(const WidgetNode& n, const WidgetNodeFrameState& s) noexcept {
  if (kindOf(n) != 6 || (s.driven & 1) != 0) return false;
  return (n.virtualized & 1) == 0 || n.itemCount >= 1;
}

// The frame less its insets. The origin stops at the far edge and the size at 0: a width of 100
// with a left inset of 120 gives x + 100 and width 0, which the callers then skip.
WidgetRect viewportOf(const WidgetNode& n, const WidgetNodeFrameState& s) noexcept {
  const WidgetRect f = n.layoutFrame;
  return {f.x + std::min(s.insetLeft, f.width), f.y + std::min(s.insetTop, f.height),
          std::max(f.width - s.insetLeft - s.insetRight, 0.0f), std::max(f.height - s.insetTop - s.insetBottom, 0.0f)};
}

// Of the low two bits, 1 forces overscroll to 0 and 2 forces it to 1; 0 and 3 keep the view's
// setting.
ScrollPhysics physicsFor(const ScrollPhysics& view, const WidgetNodeFrameState& s) noexcept {
  ScrollPhysics p = view;
  if ((s.overscrollOverride & 3) == 1) p.overscroll = 0;
  if ((s.overscrollOverride & 3) == 2) p.overscroll = 1;
  return p;
}

struct Axes {
  bool x, y;
};

// A virtualized container is vertical whatever its scrollAxes say. Otherwise 0 is vertical, 1
// horizontal, and 2 or 3 both.
Axes axesOf(const WidgetNode& n) noexcept {
  if ((n.virtualized & 1) != 0) return {false, true};
  switch (n.scrollAxes & 3) {
    case 0: return {false, true};
    case 1: return {true, false};
    default: return {true, true};
  }
}

struct Geometry {
  ScrollAxis x, y;
};

// Velocities come from slots 2 and 3 of the node's scroll state. Without a scroll array they are
// 0, so only a container pulled past its ends can still move.
Geometry geometryOf(const ViewRecord& view, std::uint64_t i, const WidgetRect& viewport) noexcept {
  const RetainedLayout& r = view.retained;
  const float vx = r.scroll != nullptr ? r.scroll[i].values[2] : 0.0f;
  const float vy = r.scroll != nullptr ? r.scroll[i].values[3] : 0.0f;
  const layout::ScrollGeometry g = layout::measureScrollGeometry(r.nodes, r.count, i, viewport, vx, vy, view.layoutContext);
  return {{g.offsetX, g.motionX, g.viewportWidth, g.contentWidth}, {g.offsetY, g.motionY, g.viewportHeight, g.contentHeight}};
}

}  // namespace

PlatformError requestViewFrame(RuntimeState& state, std::size_t vi) noexcept {
  ViewRecord& view = state.views[vi];
  if (view.labelLength < 1 || view.labelLength > 64) return PlatformError::InvalidViewOptions;
  const PlatformInterface& p = state.options.platform;
  if (p.slots.invalidateView != nullptr) {
    const PlatformError e = p.slots.invalidateView(p.context, view.windowId, Text(view.labelText()));
    // Any other platform error returns before the flag below is set.
    if (e != PlatformError::Success && e != PlatformError::UnsupportedService) return e;
  }
  view.gpu.frameRequested = true;
  return PlatformError::Success;
}

PlatformError advanceScrollMomentum(RuntimeState& state, std::size_t vi, float stepMs) noexcept {
  ViewRecord& view = state.views[vi];
  RetainedLayout& r = view.retained;
  if (r.nodes == nullptr || r.count == 0) return PlatformError::Success;
  CanvasRenderState* render = canvasRenderState(state, vi, true);
  if (render == nullptr) return PlatformError::Success;
  // The render state is indexed by the same node number, so the walk stops at its capacity even if
  // the layout holds more.
  const std::uint64_t count = std::min<std::uint64_t>(r.count, kMaxCanvasWidgetNodes);

  // Tells whether node i would move this frame. It must apply the same filters as the moving loop
  // below, or the two passes would disagree.
  auto needs = [&](std::uint64_t i, Geometry& g) {
    const WidgetNode& n = r.nodes[i];
    const WidgetNodeFrameState& s = render->nodes[i];
    if (!isScrollContainer(n, s)) return false;
    const WidgetRect vp = viewportOf(n, s);
    if (!(vp.width > 0) || !(vp.height > 0)) return false;
    g = geometryOf(view, i, vp);
    const ScrollPhysics p = physicsFor(render->scroll, s);
    const Axes a = axesOf(n);
    return (a.x && scrollAxisNeedsMotion(g.x, p)) || (a.y && scrollAxisNeedsMotion(g.y, p));
  };
  bool any = false;
  for (std::uint64_t i = 0; i < count && !any; ++i) {
    Geometry g;
    any = needs(i, g);
  }
  if (!any) return PlatformError::Success;
  // No offset or velocity is touched here, so the glide resumes once the input has been shown.
  if (view.gpu.pendingInputTimestampNs != 0) return requestViewFrame(state, vi);

  // Before moving anything: the view's window is open, its label admissible, and the view is
  // still the canvas view of that window and label.
  bool windowOpen = false;
  for (std::size_t w = 0; w < state.windowCount && w < kMaxRuntimeWindows; ++w)
    windowOpen = windowOpen || (state.windows[w].windowId == view.windowId && state.windows[w].open);
  if (!windowOpen) return PlatformError::WindowNotFound;
  if (PlatformError e = bridge::admitShellRequest(state.hooks.shellAdmission, 0, view.labelText()); e != PlatformError::Success) return e;
  const std::optional<std::size_t> again = findViewByLabel(state, view.windowId, view.labelText());
  // The lookup must lead back to this very view; another index means the label now belongs to a
  // different one.
  if (!again || *again != vi) return PlatformError::ViewNotFound;
  if ((view.kind & 31) != 17) return PlatformError::InvalidViewOptions;

  bool moved = false;
  CommandExtent dirty{};  // absent until a moved container shows
  for (std::uint64_t i = 0; i < count; ++i) {
    WidgetNode& n = r.nodes[i];
    const WidgetNodeFrameState& s = render->nodes[i];
    if (!isScrollContainer(n, s)) continue;
    // Measured afresh and not kept from the first pass: an outer container handled earlier in this
    // loop may have shifted this one's frame.
    const WidgetRect vp = viewportOf(n, s);
    ScrollState* st = r.scroll != nullptr ? &r.scroll[i] : nullptr;
    if (!(vp.width > 0) || !(vp.height > 0)) {
      if (st != nullptr) st->values[2] = st->values[3] = 0;
      continue;
    }
    const Geometry g = geometryOf(view, i, vp);
    const ScrollPhysics p = physicsFor(render->scroll, s);
    const Axes a = axesOf(n);
    ScrollAxis x = g.x, y = g.y;
    const bool stepX = a.x && scrollAxisNeedsMotion(x, p), stepY = a.y && scrollAxisNeedsMotion(y, p);
    if (stepX) x = stepScrollPhysics(x, p, stepMs);
    if (stepY) y = stepScrollPhysics(y, p, stepMs);
    // Written for a container at rest as well. An axis that was not stepped gets velocity 0, so a
    // leftover speed at or below the minimum is dropped.
    if (st != nullptr) {
      st->values[0] = x.offset, st->values[1] = y.offset;
      st->values[2] = stepX ? x.velocity : 0.0f, st->values[3] = stepY ? y.velocity : 0.0f;
      st->values[4] = x.viewport, st->values[5] = y.viewport, st->values[6] = x.content, st->values[7] = y.content;
    }
    // The distance really travelled, after the physics has had its say. With a step from 0 to
    // 16.67, a row at y = 100 goes to 83.33.
    const float dx = stepX ? x.offset - g.x.offset : 0.0f, dy = stepY ? y.offset - g.y.offset : 0.0f;
    // The new velocity is already stored, but without displacement there is nothing to list or
    // redraw.
    if (dx == 0 && dy == 0) continue;
    if (stepX) n.scrollX = x.offset;
    if (stepY) n.value = y.offset;
    // The content moves the other way: every deeper node after the container, except overlays
    // and the container's own-layer children, each with its subtree.
    for (std::uint64_t j = i + 1; j < count && r.nodes[j].depth > n.depth;) {
      WidgetNode& d = r.nodes[j];
      // Overlays stay put at any depth, own-layer nodes only as direct children; an anchored node
      // further down moves with the content around it.
      const bool skip = isOverlay(d) || (d.depth == n.depth + 1 && d.anchored != 0);
      if (skip) {
        const std::uint64_t depth = d.depth;
        ++j;
        while (j < count && r.nodes[j].depth > depth) ++j;
        continue;
      }
      d.layoutFrame.x -= dx;
      d.layoutFrame.y -= dy;
      // Kept equal to the layout frame, so the presented position follows the scroll.
      render->nodes[j].presented = d.layoutFrame;
      ++j;
    }
    bool listed = false;
    // The list holds ids without duplicates. When it is full the id is left out, yet the container
    // has still moved.
    for (std::uint64_t k = 0; k < render->scrolledNodeCount; ++k) listed = listed || render->scrolledNodes[k] == n.id;
    if (!listed && render->scrolledNodeCount < kMaxScrolledNodes) render->scrolledNodes[render->scrolledNodeCount++] = n.id;
    moved = true;
    // The container's frame under its clipping ancestors is what shows the move.
    Rect area{n.layoutFrame.x, n.layoutFrame.y, n.layoutFrame.width, n.layoutFrame.height};
    const LayerServices& ls = state.layerServices;
    // The service may shrink the area in place and answers false when nothing of it shows. Without
    // the service the whole frame counts as visible.
    const bool visible = ls.clipRectToAncestors == nullptr || ls.clipRectToAncestors(ls.context, &state, vi, i, &area);
    if (visible) dirty = unionOptionalRects(dirty, CommandExtent{area.x, area.y, area.width, area.height, 1});
  }
  if (!moved) return PlatformError::Success;
  const LayerServices& ls = state.layerServices;
  if (ls.buildSemanticTree != nullptr)
    if (PlatformError e = ls.buildSemanticTree(ls.context, &state, vi); e != PlatformError::Success) return e;
  // Raised once for each advance that moved something, however many containers took part.
  ++r.revision;
  // Everything that moved was clipped away: the layout has changed, but there is nothing to
  // repaint and no tooltip pass.
  if (dirty.present == 0 || !(dirty.width > 0) || !(dirty.height > 0)) return PlatformError::Success;
  // Content moved under the pointer: the tooltips follow the scroll, and a changed overlay mode
  // of the surface goes to the host.
  const std::uint8_t cursorBefore = view.cursor & 3u;
  if (ls.reconcileTooltips != nullptr)
    if (PlatformError e = ls.reconcileTooltips(ls.context, &state, vi, kTooltipEventScroll); e != PlatformError::Success)
      return e;
  const PlatformInterface& platform = state.options.platform;
  // The tooltip pass may change the low two bits of the cursor; the host is called only if they
  // differ from the value saved before it.
  if ((view.cursor & 3u) != cursorBefore && platform.slots.configureGpuSurface != nullptr)
    if (PlatformError e = platform.slots.configureGpuSurface(platform.slots.servicesContext, view.windowId,
                                                              Text(view.labelText()), Text(""),
                                                              static_cast<std::uint8_t>(view.cursor & 3u));
        e != PlatformError::Success)
      return e;
  // The rectangle is recorded here; publication and painting follow once, as moved content asks.
  paint::recordViewDirtyRegion(state, vi, Rect{dirty.x, dirty.y, dirty.width, dirty.height});
  return publishAndPaint(state, vi);
}

}  // namespace ui::frame
