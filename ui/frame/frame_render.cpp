/*
 * Finds an open window's canvas view by label, works out its pixel size, and draws its compiled
 * plan on the CPU. Measuring and rendering share one lookup and one size rule; a render then
 * compiles the frame into a per-thread block and takes its final size from the plan's viewport
 * before it touches the caller's pixels. The layer entries wrap the same two calls for callers
 * that hold a view index, and carry the scale from the measurement to the render in a second
 * thread-local. Because of that, a measurement and its render belong on the same thread, in that
 * order.
 */
#include "ui/frame/frame_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "ui/bridge/shell_admission.h"
#include "ui/bridge/window_shell.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_hooks.h"
#include "ui/frame/pixel_blend.h"
#include "ui/frame/reference_render.h"
#include "ui/runtime/panic.h"

namespace ui::frame {

namespace {

constexpr std::uint8_t kCanvasKind = 17;

// The plan must survive from the compile to the last draw, while the edges are working space
// during drawing. Keeping them as separate members lets drawing use the edges without disturbing
// the entries it is walking.
struct RenderScratch {
  RenderPlanEntry plan[kRenderPlanCapacity];
  EdgeList edges;
};

// The thread's scratch, mapped on its first render and unmapped when the thread ends.
struct RenderScratchRegion {
  RenderScratch* scratch = nullptr;
  RenderScratchRegion() = default;
  // The region owns its mapping, so a copy would unmap the same pages twice.
  RenderScratchRegion(const RenderScratchRegion&) = delete;
  RenderScratchRegion& operator=(const RenderScratchRegion&) = delete;
  ~RenderScratchRegion() {
    if (scratch == nullptr) return;
    // The object was built by placement new in mapped memory, so its destructor has to be called
    // by hand; munmap only gives back the pages.
    scratch->~RenderScratch();
    ::munmap(scratch, sizeof(RenderScratch));
  }
};

thread_local RenderScratchRegion tRenderScratch;

// Null when the scratch's pages cannot be had: the render then answers OutOfMemory, and the next
// render tries again.
RenderScratch* renderScratch() noexcept {
  if (tRenderScratch.scratch == nullptr) {
    void* p = ::mmap(nullptr, sizeof(RenderScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null. The thread's pointer stays null here,
    // and that is what makes the next call try again.
    if (p == MAP_FAILED) return nullptr;
    tRenderScratch.scratch = new (p) RenderScratch;
  }
  return tRenderScratch.scratch;
}

// The index and sizes mean something only when error is Success, except that a view of the wrong
// kind also reports its index.
struct ResolvedView {
  std::size_t index;
  float width, height, scale;
  PlatformError error;
};

ResolvedView resolveView(RuntimeState& state, std::uint64_t windowId, std::string_view label, FrameScale scale) noexcept {
  bool open = false;
  // A closed record with the same id does not end the search; it goes on until an open one
  // matches.
  for (std::size_t w = 0; w < state.windowCount && w < kMaxRuntimeWindows && !open; ++w)
    open = state.windows[w].windowId == windowId && state.windows[w].open;
  if (!open) return {0, 0, 0, 0, PlatformError::WindowNotFound};
  // Admission comes before the view search, so a refused request gets the admission's error
  // whether or not the label exists.
  if (PlatformError e = bridge::admitShellRequest(state.hooks.shellAdmission, 0, label); e != PlatformError::Success) return {0, 0, 0, 0, e};
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    const ViewRecord& view = state.views[v];
    if (view.windowId != windowId || view.labelText() != label) continue;
    // Only the low five bits hold the kind that is compared: 17 and 49 both pass, as 49 & 31 is
    // 17.
    if ((view.kind & 31) != kCanvasKind) return {v, 0, 0, 0, PlatformError::InvalidViewOptions};
    if (const ExtensionHook hook = state.hooks.sceneObservation; hook != nullptr) {
      // The runtime's frame program decides the size and scale of a software frame.
      CoordinationRecord r;
      // The hook receives both candidate sizes and the requested scale as given, with its presence
      // flag, not the result of effectiveFrameScale.
      r.values[2] = view.gpu.width, r.values[3] = view.gpu.height;
      r.values[4] = static_cast<float>(view.frame.width), r.values[5] = static_cast<float>(view.frame.height);
      r.values[6] = 1.0f;
      r.hasScalar = scale.present;
      r.scalar = scale.value;
      const CoordinationAnswer a = callFrameCoordinationHook(r, 6, hook);
      return {v, a.width, a.height, a.scale, PlatformError::Success};
    }
    // Both axes come from the same source: a surface of 100 x 0 falls back to the whole frame size
    // instead of mixing the two.
    const bool surface = view.gpu.width > 0 && view.gpu.height > 0;
    return {v, surface ? view.gpu.width : view.frame.width, surface ? view.gpu.height : view.frame.height,
            effectiveFrameScale(scale), PlatformError::Success};
  }
  return {0, 0, 0, 0, PlatformError::ViewNotFound};
}

void fillClear(std::uint8_t* pixels, std::uint64_t count, const RenderColor& c) noexcept {
  const std::uint8_t rgba[4] = {toByte(c.r), toByte(c.g), toByte(c.b), toByte(c.a)};
  if (count == 0) return;
  // Clear black and opaque white are one byte repeated; any other colour is doubled from the
  // first pixel on.
  if (rgba[0] == rgba[1] && rgba[1] == rgba[2] && rgba[2] == rgba[3]) {
    std::memset(pixels, rgba[0], count * 4);
    return;
  }
  std::memcpy(pixels, rgba, 4);
  // Done counts finished pixels. For 5 pixels the copies add 1, 2 and 1, taking done from 1 to 2,
  // 4 and 5. As n never exceeds done, source and destination do not overlap, which memcpy
  // requires.
  for (std::uint64_t done = 1; done < count;) {
    const std::uint64_t n = std::min(done, count - done);
    std::memcpy(pixels + done * 4, pixels, n * 4);
    done += n;
  }
}

// Multiplies an entry's geometry by the device scale, applied after its own transform.
void scaleEntry(RenderPlanEntry& e, float s) noexcept {
  // This changes the entry itself, so it must run once per compiled plan: a second pass at scale 2
  // would leave the geometry at 4 times its size.
  RenderTransform& t = e.transform;
  t = {t.a * s, t.b * s, t.c * s, t.d * s, t.e * s, t.f * s};
  // The translation scales with the rest of the transform, and the clip and bounds must follow it
  // or they would cut the drawing in the wrong place.
  if (e.clip.present != 0) e.clip.x *= s, e.clip.y *= s, e.clip.width *= s, e.clip.height *= s;
  e.deviceBounds.x *= s, e.deviceBounds.y *= s, e.deviceBounds.width *= s, e.deviceBounds.height *= s;
}

// The render entry has no scale parameter, so the measurement leaves its scale here together with
// the view it belongs to.
struct MeasuredScale {
  const RuntimeState* state;
  std::size_t viewIndex;
  float scale;
};
thread_local MeasuredScale tMeasured{nullptr, 0, 1};

PlatformError measureEntry(void*, RuntimeState* state, std::size_t viewIndex, Text label, float scale,
                           std::size_t* bytes) noexcept {
  if (state == nullptr || viewIndex >= state->viewCount) return PlatformError::ViewNotFound;
  const FramePixelSize size =
      measureFramePixels(*state, state->views[viewIndex].windowId, label.view(), {scale, true});
  if (size.error != PlatformError::Success) return size.error;
  // Stored only after a successful measurement, so a failed one leaves the earlier scale in place.
  tMeasured = {state, viewIndex, scale};
  *bytes = size.bytes;
  return PlatformError::Success;
}

PlatformError renderEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint8_t* pixels,
                          std::uint8_t* scratch, std::size_t bytes, std::uint32_t* width,
                          std::uint32_t* height) noexcept {
  if (state == nullptr || viewIndex >= state->viewCount) return PlatformError::ViewNotFound;
  const ViewRecord& view = state->views[viewIndex];
  // A render with no matching measurement on this thread draws at 1.
  const float scale = tMeasured.state == state && tMeasured.viewIndex == viewIndex ? tMeasured.scale : 1.0f;
  // The one byte count is given as the capacity of both buffers, so pixels and scratch must each
  // hold that many bytes.
  const RenderedFrame frame =
      renderFrameToPixels(*state, view.windowId, view.labelText(), {scale, true}, pixels, bytes, scratch, bytes);
  if (frame.error != PlatformError::Success) return frame.error;
  *width = static_cast<std::uint32_t>(frame.width);
  *height = static_cast<std::uint32_t>(frame.height);
  return PlatformError::Success;
}

}  // namespace

float effectiveFrameScale(const FrameScale& scale) noexcept {
  return scale.present && std::isfinite(scale.value) && scale.value > 0 ? scale.value : 1.0f;
}

FramePixelSize computePixelSize(float width, float height, float scale) noexcept {
  // The product is taken in double so that float rounding cannot push it across a whole number
  // before the ceiling: 10.2 at scale 2 is about 20.4 and gives 21.
  const double w = std::ceil(static_cast<double>(scale) * width), h = std::ceil(static_cast<double>(scale) * height);
  // These checks must precede the casts, since converting a NaN or out-of-range double to an
  // integer is undefined. At the limit the byte count is 16384 x 16384 x 4 = 1,073,741,824, far
  // inside 64 bits.
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0) || !(h > 0) || w > kMaxFramePixels || h > kMaxFramePixels)
    return {0, 0, 0, PlatformError::InvalidGpuSurfacePixels};
  const auto pw = static_cast<std::uint64_t>(w), ph = static_cast<std::uint64_t>(h);
  return {pw, ph, pw * ph * 4, PlatformError::Success};
}

FramePixelSize computePixelSize(float width, float height, ExtensionHook coordination, float scale) noexcept {
  if (coordination == nullptr) return computePixelSize(width, height, scale);
  CoordinationRecord r;
  r.values[0] = width, r.values[1] = height;
  r.values[6] = scale;
  const CoordinationAnswer a = callFrameCoordinationHook(r, 5, coordination);
  if ((a.flags & coordination::kSoftwareRefuse) != 0) return {0, 0, 0, PlatformError::InvalidGpuSurfacePixels};
  return {a.values[0], a.values[1], a.values[2], PlatformError::Success};
}

FramePixelSize measureFramePixels(RuntimeState& state, std::uint64_t windowId, std::string_view label,
                                  FrameScale scale) noexcept {
  const ResolvedView view = resolveView(state, windowId, label, scale);
  if (view.error != PlatformError::Success) return {0, 0, 0, view.error};
  return computePixelSize(view.width, view.height, state.hooks.sceneObservation, view.scale);
}

RenderedFrame renderFrameToPixels(RuntimeState& state, std::uint64_t windowId, std::string_view label,
                                  FrameScale scale, std::uint8_t* pixels, std::uint64_t pixelCapacity,
                                  std::uint8_t* scratch, std::uint64_t scratchCapacity) noexcept {
  const ResolvedView view = resolveView(state, windowId, label, scale);
  if (view.error != PlatformError::Success) return {0, 0, pixels, 0, view.error};
  const ViewRecord& record = state.views[view.index];
  // Fetched before the compile because the compile writes its entries into this block.
  RenderScratch* scratchBlock = renderScratch();
  if (scratchBlock == nullptr) return {0, 0, pixels, 0, PlatformError::OutOfMemory};
  RenderScratch& work = *scratchBlock;
  CanvasFrameInput input;
  input.frameNumber = record.gpu.frame;
  input.frameTimeNs = record.gpu.timestampNs;
  input.viewportWidth = view.width;
  input.viewportHeight = view.height;
  input.deviceScale = view.scale;
  input.forceFullCompile = 1;
  CanvasFrameOutput out{};
  compileCanvasFrame(out, state, view.index, input, {work.plan, kRenderPlanCapacity});
  if (out.status != PlatformError::Success) return {0, 0, pixels, 0, out.status};
  // The size is computed again from the plan's viewport, since that is what will be drawn; the
  // buffer check therefore has to wait until after the compile.
  const FramePixelSize size = computePixelSize(out.plan.viewportWidth, out.plan.viewportHeight, state.hooks.sceneObservation, view.scale);
  if (size.error != PlatformError::Success) return {0, 0, pixels, 0, size.error};
  // The needed size is returned with the error, so the caller can allocate and call again.
  if (pixels == nullptr || pixelCapacity < size.bytes)
    return {size.width, size.height, pixels, size.bytes, PlatformError::ReferenceRenderSurfaceTooSmall};

  const PlatformError e = drawCompiledFrame(state, view.index, out.plan, work.plan, view.scale, size, pixels, scratch,
                                            scratchCapacity, false);
  return {size.width, size.height, pixels, size.bytes, e};
}

PlatformError drawCompiledFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan,
                                RenderPlanEntry* entries, float scale, const FramePixelSize& size, std::uint8_t* pixels,
                                std::uint8_t* scratch, std::uint64_t scratchCapacity, bool full) noexcept {
  (void)srgbDecodeTable();
  // Coming from renderFrameToPixels this is the block that already holds the entries; only its
  // edges are used here.
  RenderScratch* scratchBlock = renderScratch();
  if (scratchBlock == nullptr) return PlatformError::OutOfMemory;  // before the buffer is touched
  RenderScratch& work = *scratchBlock;
  const CanvasRenderState* render = canvasRenderState(state, viewIndex, false);
  // A view without render state clears to transparent black.
  const RenderColor background = render != nullptr ? render->background : RenderColor{0, 0, 0, 0};
  FrameClip clip{};
  if (full || plan.fullRepaint != 0) {
    fillClear(pixels, size.width * size.height, background);
  } else if (plan.damage.present != 0) {
    // A partial frame clears and draws its damage only.
    const CommandExtent& d = plan.damage;
    // The clip keeps its fractions while the cleared area is rounded outwards to whole pixels.
    // Damage at x 3, width 5, scale 1.5 gives a clip from 4.5 to 12 and clears columns 4 to 11.
    clip = {d.x * scale, d.y * scale, d.width * scale, d.height * scale, 1};
    // Clamping comes before the cast because a negative float cannot be converted to an unsigned
    // integer; damage starting at -4 clears from 0.
    const auto x0 = static_cast<std::uint64_t>(std::clamp(std::floor(clip.x), 0.0f, static_cast<float>(size.width)));
    const auto y0 = static_cast<std::uint64_t>(std::clamp(std::floor(clip.y), 0.0f, static_cast<float>(size.height)));
    const auto x1 = static_cast<std::uint64_t>(std::clamp(std::ceil(clip.x + clip.width), 0.0f, static_cast<float>(size.width)));
    const auto y1 = static_cast<std::uint64_t>(std::clamp(std::ceil(clip.y + clip.height), 0.0f, static_cast<float>(size.height)));
    // Damage wholly to one side of the image gives x1 equal to x0, so the count is 0 and fillClear
    // returns without writing.
    for (std::uint64_t y = y0; y < y1; ++y) fillClear(pixels + (y * size.width + x0) * 4, x1 > x0 ? x1 - x0 : 0, background);
  } else {
    return PlatformError::Success;
  }

  // The scratch is used whole or not at all; a short one is passed on as null with size 0.
  const bool useScratch = scratch != nullptr && scratchCapacity >= size.bytes;
  const ReferenceRenderContext context{size.width, size.height, pixels, size.bytes,
                                       useScratch ? scratch : nullptr, useScratch ? size.bytes : 0, &work.edges,
                                       state.canvasPools->images,
                                       std::min<std::uint64_t>(state.canvasPools->imageCount, kMaxImageSources),
                                       plan.fontTable.items, plan.fontTable.count};
  // Entries are drawn in plan order, later ones over earlier ones. The first failure ends the
  // frame and leaves what was already drawn in the buffer.
  for (std::uint64_t i = 0; i < plan.planCount; ++i) {
    RenderPlanEntry& entry = entries[i];
    if (scale != 1.0f) scaleEntry(entry, scale);
    if (PlatformError e = drawReferenceCommand(context, entry, clip); e != PlatformError::Success) return e;
  }
  return PlatformError::Success;
}

// Reads the pointer directly, because calling renderScratch() would map the block and change the
// answer.
bool renderScratchMappedForTesting() noexcept { return tRenderScratch.scratch != nullptr; }

PlatformError addImageSourceForTesting(RuntimeState& state, const ImageSource& image) noexcept {
  if (state.canvasPools == nullptr) return PlatformError::ViewNotFound;
  CanvasRenderPools& pools = *state.canvasPools;
  // Checked before the append, which writes at imageCount and then raises it. An id that is
  // already registered is not looked for, so it takes another slot.
  if (pools.imageCount >= kMaxImageSources) return PlatformError::NoSpaceLeft;
  pools.images[pools.imageCount++] = image;
  return PlatformError::Success;
}

void installFrameLayerServices(LayerServices& services) noexcept {
  // Only these two entries are assigned; the table's other services stay as the caller set them.
  services.measureFramePixels = measureEntry;
  services.renderFrameToPixels = renderEntry;
}

}  // namespace ui::frame
