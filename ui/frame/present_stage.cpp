/*
 * Keeps the last drawn pixels of each view and hands them to the platform as an overlay. A present
 * drops the buffers of views that are gone, resizes the view's own buffer if needed, draws the
 * plan into it and passes the platform a pointer to it. Because the buffer survives between
 * presents, a partial repaint only has to redraw its damage.
 */
#include "ui/frame/present_stage.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "ui/frame/frame_render.h"

namespace ui::frame {
namespace {

struct KeptPixels {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Per runtime and view id. Entries of views that are gone are dropped on the next present.
using KeptTable = std::map<std::pair<const RuntimeState*, std::uint64_t>, KeptPixels>;
// One table per thread, so it needs no lock, but pixels kept by one thread are not found from
// another.
KeptTable& keptPixels() noexcept {
  thread_local KeptTable table;
  return table;
}

void dropGoneViews(const RuntimeState& state, KeptTable& table) {
  // Keys sort by runtime first, so this runtime's entries are contiguous, and the walk stops at
  // the first one of another runtime.
  for (auto it = table.lower_bound({&state, 0}); it != table.end() && it->first.first == &state;) {
    bool live = false;
    for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews && !live; ++v)
      live = state.views[v].id == it->first.second;
    it = live ? std::next(it) : table.erase(it);
  }
}

}  // namespace

std::uint8_t canvasFrameOptionsFor(std::string_view platformName) noexcept {
  if (platformName == "null") return kCompileCanvasFrames;
  if (platformName == "linux") return kCompileCanvasFrames | kPresentCanvasPixels;
  return 0;
}

bool presentsCanvasPixels(const RuntimeState& state) noexcept {
  return (state.options.canvasFrameOptions & kPresentCanvasPixels) != 0;
}

PlatformError presentCanvasFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan,
                                 RenderPlanEntry* entries, float scale) noexcept {
  const ViewRecord& view = state.views[viewIndex];
  const FramePixelSize size = computePixelSize(plan.viewportWidth, plan.viewportHeight, scale);
  if (size.error != PlatformError::Success) return size.error;
  const bool full = plan.fullRepaint != 0;
  KeptTable& table = keptPixels();
  dropGoneViews(state, table);
  // A view seen for the first time gets a 0 by 0 entry, which then counts as resized.
  KeptPixels& kept = table[{&state, view.id}];
  const bool resized = kept.width != size.width || kept.height != size.height;
  if (!full && plan.damage.present == 0 && !resized) return PlatformError::Success;
  try {
    // The size is recorded only after the allocation succeeds, so it never describes pixels that
    // are not there.
    if (resized) kept.rgba.assign(size.bytes, 0), kept.width = size.width, kept.height = size.height;
  } catch (...) {
    table.erase({&state, view.id});
    return PlatformError::OutOfMemory;
  }
  if (PlatformError e = drawCompiledFrame(state, viewIndex, plan, entries, scale, size, kept.rgba.data(), nullptr, 0,
                                          resized);
      e != PlatformError::Success)
    return e;
  const PlatformInterface& p = state.options.platform;
  if (p.slots.updateOverlayView == nullptr) return PlatformError::UnsupportedService;
  OverlayRecord overlay{};
  overlay.windowId = view.windowId;
  overlay.label = Text(view.labelText());
  overlay.width = size.width;
  overlay.height = size.height;
  overlay.scale = scale;
  // After a full repaint or a resize the whole buffer is new, so no damage rectangle is given.
  overlay.rectPresent = !full && !resized;
  if (overlay.rectPresent) overlay.rect = Rect{plan.damage.x, plan.damage.y, plan.damage.width, plan.damage.height};
  // The overlay borrows this memory; the table still owns it and may replace it on a later resize.
  overlay.pixels = kept.rgba.data();
  overlay.byteLength = kept.rgba.size();
  return p.slots.updateOverlayView(p.context, &overlay);
}

PresentedPixels presentedPixelsForTesting(const RuntimeState& state, std::uint64_t viewId) noexcept {
  const KeptTable& table = keptPixels();
  auto it = table.find({&state, viewId});
  if (it == table.end()) return {};
  return {it->second.width, it->second.height, it->second.rgba};
}

}  // namespace ui::frame
