/*
 * Tells the platform which parts of a canvas view it may scroll itself, and which regions lie over
 * them. One pass over the retained nodes gathers the exclusion regions, and a second builds a
 * record for each scroll container, with a mask whose bit n refers to region n. Both lists go out
 * in one call, so the regions must be complete before any mask is made. The ids and offsets of a
 * successful call are kept in the render state, and the next sync compares against them to flag
 * offsets that changed.
 */
#include "ui/frame_step/scroll_drivers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ui/frame/canvas_frame.h"
#include "ui/layout/scroll_content.h"
#include "ui/runtime/log.h"
#include "ui/runtime/packet_fields.h"

namespace ui::frame {

namespace {

// Also the number of mask bits in use. One region more and all of them collapse into a single
// region.
constexpr std::uint64_t kMaxRegions = 8;

std::uint8_t kindOf(const WidgetNode& n) noexcept { return n.kind & 63; }
bool isOverlay(const WidgetNode& n) noexcept { return kindOf(n) >= 19 && kindOf(n) <= 21; }
// A virtualized list without items is no container. The id must not be 0, since 0 stands for "no
// enclosing container" in a driver record.
bool isContainer(const WidgetNode& n) noexcept {
  return kindOf(n) == 6 && n.id != 0 && ((n.virtualized & 1) == 0 || n.itemCount >= 1);
}

// Turns a negative size into the same area with a positive one: x 10 with width -4 becomes x 6
// with width 4.
WidgetRect normalised(WidgetRect r) noexcept {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// A node's exclusion rectangle: its normalised frame, or, under a transform other than the
// identity, the bounding box of the frame's four transformed corners.
WidgetRect exclusionRect(const WidgetNode& n) noexcept {
  const WidgetRect r = normalised(n.layoutFrame);
  const float* t = n.transform;
  if ((n.hasTransform & 1) == 0 || (t[0] == 1 && t[1] == 0 && t[2] == 0 && t[3] == 1 && t[4] == 0 && t[5] == 0))
    return r;
  const float xs[4] = {r.x, r.x + r.width, r.x + r.width, r.x}, ys[4] = {r.y, r.y, r.y + r.height, r.y + r.height};
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (int k = 0; k < 4; ++k) {
    // Columns come first in the matrix, with the translation in the last two values. A quarter
    // turn {0, 1, -1, 0, 0, 0} takes a 20 by 10 frame at the origin to {-10, 0, 10, 20}.
    const float x = t[0] * xs[k] + t[2] * ys[k] + t[4], y = t[1] * xs[k] + t[3] * ys[k] + t[5];
    x0 = k == 0 ? x : std::min(x0, x), x1 = k == 0 ? x : std::max(x1, x);
    y0 = k == 0 ? y : std::min(y0, y), y1 = k == 0 ? y : std::max(y1, y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// A node is not its own ancestor. The walk ends only at a node without a parent, so the parent
// links must not form a loop.
bool isAncestor(const WidgetNode* nodes, std::uint64_t ancestor, std::uint64_t node) noexcept {
  for (std::uint64_t i = node; nodes[i].hasParent != 0;) {
    i = nodes[i].parentIndex;
    if (i == ancestor) return true;
  }
  return false;
}


}  // namespace

void syncScrollDrivers(RuntimeState& state, std::size_t vi) noexcept {
  ViewRecord& view = state.views[vi];
  const PlatformInterface& p = state.options.platform;
  if (view.id == 0 || (view.kind & 31) != 17 || p.slots.setGpuSurfaceScrollDrivers == nullptr) return;
  // A platform without a `supports` function is not ruled out here. Its answer is then the result
  // of the call itself.
  if (p.slots.supports != nullptr &&
      !p.slots.supports(p.context, static_cast<std::uint8_t>(PlatformFeature::gpu_surface_scroll_drivers)))
    return;
  RetainedLayout& r = view.retained;
  if (r.nodes == nullptr || r.count == 0) return;
  CanvasRenderState* render = canvasRenderState(state, vi, true);
  if (render == nullptr) return;
  const WidgetNode* nodes = r.nodes;
  const std::uint64_t count = std::min<std::uint64_t>(r.count, kMaxCanvasWidgetNodes);
  const WidgetRect whole{0, 0, std::fabs(view.frame.width), std::fabs(view.frame.height)};

  // Exclusion regions: layers of their own (tooltips aside) and overlays.
  ScrollRegionRecord regions[kMaxRegions];
  std::uint64_t regionNodes[kMaxRegions];
  std::uint64_t regionCount = 0;
  bool collapsed = false;
  // A node is passed over when it or an ancestor suppresses exclusion, or when it lies inside a
  // disclosure group whose content is not revealed.
  auto suppressed = [&](std::uint64_t i) {
    for (std::uint64_t k = i;; k = nodes[k].parentIndex) {
      if ((render->nodes[k].suppressExclusion & 1) != 0) return true;
      // The group itself is exempt through `k != i`: hidden content affects what lies inside it,
      // not the group's own region.
      if (k != i && kindOf(nodes[k]) == 14 && !layout::isExpanderContentRevealed(nodes, count, k)) return true;
      if (nodes[k].hasParent == 0) return false;
    }
  };
  for (std::uint64_t i = 0; i < count && !collapsed; ++i) {
    const WidgetNode& n = nodes[i];
    WidgetRect rect{};
    // An overlay excludes the whole view when its overlay (backdrop) bit is set.
    if (isOverlay(n) && (n.backdrop & 1) != 0) rect = whole;
    else if (n.anchored != 0 && kindOf(n) != 40) rect = exclusionRect(n);
    else continue;
    // Written as a negated comparison so that a size that is not a number is dropped too.
    if (suppressed(i) || !(rect.width > 0) || !(rect.height > 0)) continue;
    // A ninth region does not fit. The first slot then becomes the whole view and the scan stops,
    // which blocks more than needed but misses no region.
    if (regionCount == kMaxRegions) {
      collapsed = true;
      regionCount = 1;
      rect = whole;
      std::memset(regions[0].bytes, 0, 16);
      putF(regions[0].bytes, rect.x), putF(regions[0].bytes + 4, rect.y);
      putF(regions[0].bytes + 8, rect.width), putF(regions[0].bytes + 12, rect.height);
      break;
    }
    putF(regions[regionCount].bytes, rect.x), putF(regions[regionCount].bytes + 4, rect.y);
    putF(regions[regionCount].bytes + 8, rect.width), putF(regions[regionCount].bytes + 12, rect.height);
    regionNodes[regionCount++] = i;
  }

  // Drivers.
  ScrollDriverRecord drivers[kMaxScrollDrivers];
  std::uint64_t ids[kMaxScrollDrivers];
  float offsets[kMaxScrollDrivers][2];
  std::uint64_t driverCount = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    if (!isContainer(n)) continue;
    WidgetNodeFrameState& st = render->nodes[i];
    st.driven |= 1;
    if (driverCount >= kMaxScrollDrivers) continue;
    const WidgetRect f = n.layoutFrame;
    // The viewport is the frame less its insets. A width of 100 with insets 10 and 20 leaves 70,
    // starting 10 in. Insets larger than the frame give 0, and the container gets no record.
    const WidgetRect vp{f.x + std::min(st.insetLeft, f.width), f.y + std::min(st.insetTop, f.height),
                        std::max(f.width - st.insetLeft - st.insetRight, 0.0f),
                        std::max(f.height - st.insetTop - st.insetBottom, 0.0f)};
    if (!(vp.width > 0) || !(vp.height > 0)) continue;
    const bool virtualList = (n.virtualized & 1) != 0;
    // Axis value 0 scrolls vertically, 1 horizontally, 2 and 3 both ways. A virtual list is
    // vertical whatever its value says.
    const bool horizontal = (n.scrollAxes & 3) != 0 && !virtualList;
    const bool vertical = (n.scrollAxes & 3) != 1 || virtualList;
    const layout::ScrollGeometry g = layout::measureScrollGeometry(nodes, count, i, vp, 0, 0, view.layoutContext);
    // The platform gets the full frame, not the viewport, so the content is the frame plus the
    // overflow. With frame 200, viewport 180 and content 500 this gives 520, which keeps the
    // scroll range at 320.
    const float contentWidth = horizontal ? f.width + std::max(g.contentWidth - vp.width, 0.0f) : f.width;
    const float contentHeight = vertical ? f.height + std::max(g.contentHeight - vp.height, 0.0f) : f.height;
    const float ox = horizontal ? n.scrollX : 0.0f, oy = vertical ? n.value : 0.0f;
    // The count itself means "not found". An unknown container has both offsets flagged as
    // changed.
    std::uint64_t last = render->lastDriverCount;
    for (std::uint64_t k = 0; k < render->lastDriverCount; ++k)
      if (render->lastDriverIds[k] == n.id) last = k;
    const bool known = last != render->lastDriverCount;
    const bool changedX = !known || std::fabs(ox - render->lastDriverOffsets[last % kMaxScrollDrivers][0]) > 0.5f;
    const bool changedY = !known || std::fabs(oy - render->lastDriverOffsets[last % kMaxScrollDrivers][1]) > 0.5f;
    std::uint64_t enclosing = 0;
    for (std::uint64_t k = i; nodes[k].hasParent != 0 && enclosing == 0;) {
      k = nodes[k].parentIndex;
      if (isContainer(nodes[k])) enclosing = nodes[k].id;
    }
    const std::uint8_t override = st.overscrollOverride & 3;
    // Override 2 turns overscroll on, 0 follows the view's setting, and 1 and 3 turn it off.
    const bool overscroll = override == 2 || (override == 0 && (render->scroll.overscroll & 1) != 0);
    // The exclusion mask; with a layered ancestor L, a region lies above L when its layer is
    // higher, or the same with the region's node not before L in the array.
    std::uint32_t mask = collapsed ? 1u : 0u;
    if (!collapsed) {
      // Finds the nearest layer the container sits in, itself included. `count` means it is in
      // none, and then each region counts except its own or one that contains it.
      std::uint64_t layered = count;
      for (std::uint64_t k = i;; k = nodes[k].parentIndex) {
        if (nodes[k].anchored != 0 || isOverlay(nodes[k])) {
          layered = k;
          break;
        }
        if (nodes[k].hasParent == 0) break;
      }
      for (std::uint64_t rn = 0; rn < regionCount; ++rn) {
        const std::uint64_t at = regionNodes[rn];
        const bool ownOrAncestor = at == i || isAncestor(nodes, at, i);
        if (layered == count) {
          if (!ownOrAncestor) mask |= 1u << rn;
        } else if (at != layered && at != i) {
          const LayerServices& ls = state.layerServices;
          const std::int32_t lL = ls.resolveWidgetLayer != nullptr ? ls.resolveWidgetLayer(ls.context, &state, vi, layered) : 0;
          const std::int32_t lR = ls.resolveWidgetLayer != nullptr ? ls.resolveWidgetLayer(ls.context, &state, vi, at) : 0;
          // Without a resolver both layers are 0 and array order decides: with the container's
          // layer at index 5, a region at 7 is above it and one at 3 is not.
          const bool above = lR > lL || (lR == lL && at >= layered);
          if (above && !isAncestor(nodes, at, i)) mask |= 1u << rn;
        }
      }
    }
    std::uint8_t* b = drivers[driverCount].bytes;
    // Bytes 57 to 63 are never written below, so clearing keeps stack contents out of the record.
    std::memset(b, 0, 64);
    put64(b, n.id), put64(b + 8, enclosing);
    putF(b + 16, f.x), putF(b + 20, f.y), putF(b + 24, f.width), putF(b + 28, f.height);
    putF(b + 32, contentWidth), putF(b + 36, contentHeight), putF(b + 40, ox), putF(b + 44, oy);
    put32(b + 48, mask);
    b[52] = changedX ? 1 : 0, b[53] = changedY ? 1 : 0, b[54] = overscroll ? 1 : 0;
    b[55] = horizontal ? 1 : 0, b[56] = vertical ? 1 : 0;
    ids[driverCount] = n.id;
    offsets[driverCount][0] = ox, offsets[driverCount][1] = oy;
    ++driverCount;
  }

  // Sent even when both lists are empty, so the platform also hears that nothing is left to drive.
  const PlatformError e = p.slots.setGpuSurfaceScrollDrivers(p.context, view.windowId, Text(view.labelText()), drivers,
                                                             driverCount, regions, regionCount);
  // The kept ids and offsets change only on success. After a failure the next sync still compares
  // with what the platform last accepted.
  if (e == PlatformError::Success) {
    for (std::uint64_t k = 0; k < driverCount; ++k) {
      render->lastDriverIds[k] = ids[k];
      render->lastDriverOffsets[k][0] = offsets[k][0], render->lastDriverOffsets[k][1] = offsets[k][1];
    }
    render->lastDriverCount = driverCount;
  } else if (e != PlatformError::UnsupportedService) {
    std::string message = "scroll driver sync failed for view '";
    message.append(view.labelText()).append("': ").append(platformErrorName(e));
    writeWarningLine("orbel_scroll_drivers", message);
  }
}

}  // namespace ui::frame
