#include "ui/paint/dirty_regions.h"

#include <algorithm>
#include <cmath>

#include "ui/frame/canvas_frame.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::paint {

void recordViewDirtyRegion(RuntimeState& state, std::size_t viewIndex, Rect rect) noexcept {
  const ViewRecord& view = state.views[viewIndex];
  if (rect.width < 0) rect.x += rect.width, rect.width = -rect.width;
  if (rect.height < 0) rect.y += rect.height, rect.height = -rect.height;
  const float viewWidth = std::fabs(view.frame.width), viewHeight = std::fabs(view.frame.height);
  const float left = std::max(rect.x, 0.0f), top = std::max(rect.y, 0.0f);
  const float right = std::min(rect.x + rect.width, viewWidth), bottom = std::min(rect.y + rect.height, viewHeight);
  Rect record = view.frame;
  if (right - left > 0 && bottom - top > 0) {
    // A view of negative size lies left of or above its stored origin.
    const float originX = view.frame.width < 0 ? view.frame.x + view.frame.width : view.frame.x;
    const float originY = view.frame.height < 0 ? view.frame.y + view.frame.height : view.frame.y;
    record = {originX + left, originY + top, right - left, bottom - top};
  }
  requestRuntimeFrame(state, 3);
  if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = record;
}

namespace {

// The view's input slot, when input has made one (found by the view's id, none is made here).
InputViewState* inputSlotOf(RuntimeState& state, std::size_t viewIndex) noexcept {
  const std::uint64_t id = state.views[viewIndex].id;
  if (state.inputPools == nullptr || id == 0) return nullptr;
  for (InputViewState& slot : state.inputPools->views)
    if (slot.viewId == id) return &slot;
  return nullptr;
}

}  // namespace

PlatformError markViewDirtyRegion(RuntimeState& state, std::size_t viewIndex, Rect rect) noexcept {
  recordViewDirtyRegion(state, viewIndex, rect);
  if ((state.views[viewIndex].kind & 31) != 17) return PlatformError::Success;
  // Inside an input scope the view is only marked: closing the scope publishes and paints it once.
  if (state.inputPools != nullptr && state.inputPools->scopeDepth != 0) {
    if (viewIndex < kDeferredViewCount) {
      state.inputPools->pendingRepaint[viewIndex] = 1;
      state.inputPools->pendingPublication[viewIndex] = 1;
    }
    return PlatformError::Success;
  }
  const LayerServices& ls = state.layerServices;
  if (ls.publishAccessibilityTree != nullptr)
    if (PlatformError e = ls.publishAccessibilityTree(ls.context, &state, viewIndex, true); e != PlatformError::Success)
      return e;
  const CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  if (render == nullptr || render->paintOnMotion == 0 || ls.paintWalk == nullptr) return PlatformError::Success;
  InputViewState* input = inputSlotOf(state, viewIndex);
  if (input != nullptr) input->repaintRequested = 0;
  const PlatformError e = ls.paintWalk(ls.context, &state, viewIndex);
  if (e == PlatformError::Success && input != nullptr) input->painted = 1;
  return e;
}

}  // namespace ui::paint
