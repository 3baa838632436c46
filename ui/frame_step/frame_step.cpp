/*
 * Carries one host frame through a view: it records surface and timing figures, advances scrolling
 * and motion, rebuilds semantics, flushes pending events, and compiles and presents the canvas
 * where enabled. The collected figures then go out in one runtime event, after which input latency
 * is settled and accessibility flushed. Stage order matters, because later stages read what
 * earlier ones stored in the view's GPU and render state. Most stages return their error at once,
 * which leaves earlier changes in place and skips the rest. The remaining functions support this
 * step or install it in the layer services.
 */
#include "ui/frame_step/frame_step.h"

#include <array>
#include <initializer_list>
#include <cstring>
#include <optional>

#include <sys/mman.h>
#include <string_view>

#include "ui/frame/canvas_frame.h"
#include "ui/frame/commands/media_textures.h"
#include "ui/frame/present_stage.h"
#include "ui/frame_step/motion_stages.h"
#include "ui/frame_step/scroll_drivers.h"
#include "ui/frame_step/scroll_momentum.h"
#include "ui/paint/paint_services.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"
#include "ui/widgets/rich_widget_recipes.h"

namespace ui::frame {

namespace {

constexpr std::uint8_t kCanvasViewKind = 17;

// An id of zero marks a slot without a view; the kind is held in the low five bits.
bool isCanvasView(const ViewRecord& v) noexcept { return v.id != 0 && (v.kind & 31) == kCanvasViewKind; }

// The render plan of a live compile; the frame step runs on the UI thread only. Null when its
// pages cannot be had: the step then answers OutOfMemory before it compiles, and the next step
// tries again.
RenderPlanEntry* livePlan() noexcept {
  // Mapped on first use and then reused for each later frame on the same thread, so a plan's
  // contents last only until the next compile.
  thread_local RenderPlanEntry* plan = nullptr;
  if (plan == nullptr) {
    void* p = ::mmap(nullptr, kRenderPlanCapacity * sizeof(RenderPlanEntry), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    plan = static_cast<RenderPlanEntry*>(p);
  }
  return plan;
}

// Flattens the statistics into the payload. The counters are positional: their index follows
// solely from the order of the calls below, so inserting or moving one shifts every later counter
// for whoever reads the event.
void copyCanvasFields(GpuSurfaceFramePayload& f, const CanvasFrameStatistics& c) noexcept {
  f.canvasRevision = c.revision;
  const auto cache = [](const CacheCounts& k) { return std::array<std::uint64_t, 3>{k.upload, k.retain, k.evict}; };
  std::size_t at = 0;
  const auto put = [&](std::initializer_list<std::uint64_t> values) {
    // The index is not checked, so canvasCounters must hold all 52 values written here. For
    // example, the pipeline cache fills indices 7 to 9 and the image count lands at 16.
    for (const std::uint64_t v : values) f.canvasCounters[at++] = v;
  };
  const auto putCache = [&](const CacheCounts& k) {
    for (const std::uint64_t v : cache(k)) f.canvasCounters[at++] = v;
  };
  put({c.commandCount, c.batchCount, c.encoderCommandCount, c.encoderCacheActionCount, c.encoderBindPipelineCount,
       c.encoderDrawBatchCount, c.pipelineCount});
  putCache(c.pipelines);
  put({c.pathGeometryCount, c.pathGeometryVertexCount, c.pathGeometryIndexCount});
  putCache(c.pathGeometries);
  put({c.imageCount});
  putCache(c.images);
  put({c.layerCount, c.layerOpacityCount, c.layerClipCount, c.layerTransformCount});
  putCache(c.layers);
  put({c.resourceCount});
  putCache(c.resources);
  put({c.visualEffectCount, c.visualEffectShadowCount, c.visualEffectBlurCount});
  putCache(c.visualEffects);
  put({c.glyphAtlasEntryCount});
  putCache(c.glyphAtlas);
  put({c.textLayoutCount, c.textLayoutLineCount});
  putCache(c.textLayouts);
  put({c.gpuPacketCommandCount, c.gpuPacketCacheActionCount, c.gpuPacketCachedResourceCommandCount,
       c.gpuPacketUnsupportedCommandCount, c.changeCount, c.budgetExceededCount});
  f.canvasFrameRequiresRender = c.requiresRender;
  f.canvasFrameFullRepaint = c.fullRepaint;
  f.canvasFrameGpuPacketRepresentable = c.gpuPacketRepresentable;
  f.canvasFrameBudgetOk = c.budgetOk;
  f.canvasFrameDirtyBoundsPresent = c.dirtyBoundsPresent;
  f.canvasFrameDirtyBounds = c.dirtyBounds;
  f.canvasFrameProfileWorkUnits = c.profileWorkUnits;
  f.canvasFrameProfileRisk = c.profileRisk;
  f.canvasFrameProfileSurfaceArea = c.profileSurfaceArea;
  f.canvasFrameProfileDirtyArea = c.profileDirtyArea;
  f.canvasFrameProfileDirtyRatio = c.profileDirtyRatio;
}

void uploadEntry(void*, RuntimeState* state) noexcept { uploadMediaSurfaceTextures(*state); }

// Adapts the service table's pointer signature to runFrameStep. All three pointers are
// dereferenced, so none may be null.
PlatformError stepEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                        const GpuSurfaceFramePayload* frame) noexcept {
  return runFrameStep(*state, *descriptor, *frame);
}

}  // namespace

// The platform named exactly "null" compiles canvas frames without being asked; others need the
// option bit.
bool compilesCanvasFrames(const RuntimeState& state) noexcept {
  return std::string_view(state.options.platform.name.data, state.options.platform.name.size) == "null" ||
         (state.options.canvasFrameOptions & kCompileCanvasFrames) != 0;
}

// Marks the view's full rectangle dirty and asks for another frame. With the region list at its
// limit no rectangle is added, but the frame is still requested.
void invalidateWholeView(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = state.views[viewIndex].frame;
  requestRuntimeFrame(state, 3);
}

PlatformError runFrameStep(RuntimeState& state, const HostDescriptor& descriptor,
                           const GpuSurfaceFramePayload& frame) noexcept {
  const LayerServices& ls = state.layerServices;
  // Runs before the lookup, so textures are uploaded even when the label matches no view.
  uploadMediaSurfaceTextures(state);
  GpuSurfaceFrameReport report{};
  // The report starts as a copy of the host's frame. If no view is found, the event still goes out
  // with these values.
  report.frame = frame;
  std::optional<std::size_t> found = findViewByLabel(state, frame.windowId, frame.label.view());
  bool hadPendingInput = false;
  if (found) {
    const std::size_t vi = *found;
    ViewRecord& view = state.views[vi];
    GpuSurfaceState& g = view.gpu;
    // Remembered now because the pending stamp may be cleared by the end of the step, where the
    // two states are compared.
    hadPendingInput = g.pendingInputTimestampNs != 0;
    // Stays null for views of other kinds, which makes the scroll, motion, semantic and compile
    // stages skip them.
    CanvasRenderState* render = isCanvasView(view) ? canvasRenderState(state, vi, true) : nullptr;

    // Surface and timing bookkeeping. A new size or scale means the surface no longer holds the
    // previous frame, so the next compile repaints in full.
    if (g.width != frame.width || g.height != frame.height || g.scale != frame.scaleFactor) {
      // The comparison has to precede the assignments below, which overwrite the old size and
      // scale.
      if (render != nullptr) render->retainedSceneValid = 0;
    }
    g.width = frame.width;
    g.height = frame.height;
    g.scale = frame.scaleFactor;
    g.frame = frame.frameIndex;
    // While profiling is on the gap since the last profiled frame is the interval sample; the
    // first frame after profiling is switched on has no predecessor and records none.
    FrameProfileStore& profile = state.frameProfile;
    const bool profiling = (profile.enabled & 1) != 0;
    // The previous stamp must be strictly earlier, so a repeated or backward timestamp records no
    // interval.
    if (profiling && g.lastProfiledTimestampNs != 0 && g.lastProfiledTimestampNs < frame.timestampNs)
      recordProfileSample(profile, kProfileInterval, frame.timestampNs - g.lastProfiledTimestampNs);
    // Zero while profiling is off, so the pause is not counted as an interval once profiling
    // resumes.
    g.lastProfiledTimestampNs = profiling ? frame.timestampNs : 0;
    g.timestampNs = frame.timestampNs;
    // A host that reports no interval gets the default. The value also serves as the time step for
    // scroll momentum.
    g.frameIntervalNs = frame.frameIntervalNs != 0 ? frame.frameIntervalNs : kDefaultFrameIntervalNs;
    // Unless pinned, the budget follows the frame interval, so the last measured latency is judged
    // again. With an interval of 16,666,667 ns a latency of 20,000,000 ns exceeds it, while an
    // equal one does not.
    if (!g.inputLatencyBudgetPinned) {
      g.inputLatencyBudgetNs = g.frameIntervalNs;
      g.inputLatencyBudgetExceededCount = g.inputLatencyNs > g.inputLatencyBudgetNs ? 1 : 0;
      g.inputLatencyBudgetOk = g.inputLatencyBudgetExceededCount == 0;
    }
    bool firstFrameNow = false;
    // Taken once per view. A frame stamped before the creation time does not count, and a later
    // one is used instead.
    if (!g.firstFramePresented && g.creationTimeNs != 0 && g.creationTimeNs <= frame.timestampNs) {
      g.firstFramePresented = true;
      firstFrameNow = true;
      g.firstFrameLatencyNs = frame.timestampNs - g.creationTimeNs;
      // A budget of zero means no limit. Created at 1,000 and shown at 5,000, the latency is
      // 4,000, which exceeds a budget of 3,000.
      g.firstFrameLatencyBudgetExceededCount =
          g.firstFrameLatencyBudgetNs != 0 && g.firstFrameLatencyNs > g.firstFrameLatencyBudgetNs ? 1 : 0;
      g.firstFrameLatencyBudgetOk = g.firstFrameLatencyBudgetExceededCount == 0;
    }
    if (profiling) {
      // Zero durations are left out so that they do not enter the profile as samples.
      if (frame.packetDecodeNs != 0) recordProfileSample(profile, kProfileHostDecode, frame.packetDecodeNs);
      if (frame.packetDrawNs != 0) recordProfileSample(profile, kProfileHostDraw, frame.packetDrawNs);
    }

    // Scroll momentum.
    if (render != nullptr) {
      // Nanoseconds become milliseconds, about 16.67 for 16,666,667. The division is done in
      // double and narrowed afterwards.
      if (PlatformError e = advanceScrollMomentum(state, vi, static_cast<float>(static_cast<double>(g.frameIntervalNs) / 1e6));
          e != PlatformError::Success)
        return e;
    }

    // Widget motions, the reveal transition and settling offsets, then the tooltip timers.
    if (render != nullptr) {
      // These stages precede the semantic tree, so the tree is built after this frame's movement
      // has been applied.
      if (PlatformError e = advanceWidgetMotions(state, vi, frame.timestampNs); e != PlatformError::Success) return e;
      if (PlatformError e = advanceRevealStage(state, vi, frame.timestampNs); e != PlatformError::Success) return e;
      if (PlatformError e = advanceSettlingOffsets(state, vi, frame.timestampNs); e != PlatformError::Success) return e;
    }
    // The semantic tree of the laid-out view and its accessibility publication (only marked while
    // an input scope is open). A tree the builder refuses (too deep, too many entries) stays as it
    // was; the frame goes on.
    if (render != nullptr) {
      if (ls.buildSemanticTree != nullptr) (void)ls.buildSemanticTree(ls.context, &state, vi);
      // Unlike a refused tree, a failed publication ends the step.
      if (ls.publishAccessibilityTree != nullptr)
        if (PlatformError e = ls.publishAccessibilityTree(ls.context, &state, vi, false); e != PlatformError::Success)
          return e;
    }
    if (render != nullptr)
      if (PlatformError e = runTooltipTimers(state, vi, frame.timestampNs); e != PlatformError::Success) return e;

    // Pending canvas events and notifications.
    if (ls.flushPendingCanvasEvents != nullptr)
      if (PlatformError e = ls.flushPendingCanvasEvents(ls.context, &state, &descriptor, vi); e != PlatformError::Success)
        return e;
    if (ls.flushPendingCanvasNotifications != nullptr)
      if (PlatformError e = ls.flushPendingCanvasNotifications(ls.context, &state, &descriptor, vi);
          e != PlatformError::Success)
        return e;

    // Surface properties.
    if (frame.nonblank != g.nonblank || frame.occluded != g.occluded || (frame.backend & 3) != g.backend || firstFrameNow)
      invalidateWholeView(state, vi);
    // Stored only after the comparison above, so the next frame is measured against this one.
    g.nonblank = frame.nonblank;
    g.occluded = frame.occluded;
    g.sampleColor = frame.sampleColor;
    // Masked just as in the comparison; otherwise a host value with higher bits set would count as
    // a change on every frame.
    g.backend = frame.backend & 3;
    g.pixelFormat = frame.pixelFormat & 1;
    g.presentMode = frame.presentMode & 1;
    g.colorSpace = frame.colorSpace & 3;
    g.vsync = frame.vsync;
    g.status = frame.status & 3;

    // The canvas frame.
    CanvasFrameStatistics canvas = snapshotViewState(view).canvas;
    // When nothing is compiled, canvas keeps the statistics of the view's snapshot and the report
    // carries those.
    if (render != nullptr && compilesCanvasFrames(state)) {
      CanvasFrameInput input;
      input.frameNumber = frame.frameIndex;
      input.frameTimeNs = frame.timestampNs;
      input.viewportWidth = frame.width;
      input.viewportHeight = frame.height;
      input.deviceScale = frame.scaleFactor;
      // The host can demand a full compile, independently of the size check above.
      input.forceFullCompile = frame.canvasFrameFullRepaint ? 1 : 0;
      CanvasFrameOutput out{};
      RenderPlanEntry* plan = livePlan();
      if (plan == nullptr) return PlatformError::OutOfMemory;
      compileCanvasFrame(out, state, vi, input, {plan, kRenderPlanCapacity});
      if (out.status != PlatformError::Success) return out.status;
      // Commits only a successful compile, and does so before presenting. If presenting fails, the
      // step returns with the frame already committed.
      commitCanvasFrame(state, vi, out.plan);
      canvas = out.plan.report;
      if (presentsCanvasPixels(state)) {
        // Presenting reads the plan entries the compile has just written, so the shared plan must
        // not be refilled in between.
        if (PlatformError e = presentCanvasFrame(state, vi, out.plan, plan, frame.scaleFactor);
            e != PlatformError::Success)
          return e;
        g.presentPath = 2;  // the view's frames reach the screen as pixels
      }
    }
    // The host's demand shows in the report even if no compile ran for this view.
    if (frame.canvasFrameFullRepaint) canvas.requiresRender = canvas.fullRepaint = true;

    // Scroll drivers: a failure only writes its warning line. Then the view's host input regions.
    syncScrollDrivers(state, vi);
    // An optional service whose result is dropped, so a failure here does not stop the frame.
    if (const LayerServices& services = state.layerServices; services.syncHostInputRegions != nullptr)
      (void)services.syncHostInputRegions(services.context, &state, vi, 1);

    // The report carries the view's figures and the canvas report.
    GpuSurfaceFramePayload& r = report.frame;
    // From here the view's own figures replace those copied from the host.
    r.frameIntervalNs = g.frameIntervalNs;
    // These latency figures come from an earlier frame. Input shown by this one is measured after
    // the event and reaches the view's next report.
    r.inputTimestampNs = g.inputTimestampNs;
    r.inputLatencyNs = g.inputLatencyNs;
    r.inputLatencyBudgetNs = g.inputLatencyBudgetNs;
    r.inputLatencyBudgetExceededCount = g.inputLatencyBudgetExceededCount;
    r.inputLatencyBudgetOk = g.inputLatencyBudgetOk;
    r.firstFrameLatencyNs = g.firstFrameLatencyNs;
    r.firstFrameLatencyBudgetNs = g.firstFrameLatencyBudgetNs;
    r.firstFrameLatencyBudgetExceededCount = g.firstFrameLatencyBudgetExceededCount;
    r.firstFrameLatencyBudgetOk = g.firstFrameLatencyBudgetOk;
    copyCanvasFields(r, canvas);
    r.widgetRevision = view.retained.revision;
    r.widgetNodeCount = view.retained.count;
    r.widgetSemanticsCount = view.retained.semanticsCount;
    report.canvas = canvas;
  }

  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::gpu_surface_frame);
  event.payload.gpuSurfaceFrame = report;
  // Sent whether or not a view was found. An error here skips the latency update and the
  // accessibility flush.
  if (PlatformError e = emitRuntimeEvent(state, descriptor, event); e != PlatformError::Success) return e;

  // Input latency: input that arrived before this frame is now shown.
  found = findViewByLabel(state, frame.windowId, frame.label.view());
  // Looked up again because handling the event may have changed the views; the earlier index and
  // references are not reused.
  if (found) {
    GpuSurfaceState& g = state.views[*found].gpu;
    if (frame.occluded) {
      // An occluded surface shows nothing, so the pending input is dropped without a latency
      // sample.
      g.pendingInputTimestampNs = 0;
    } else if (g.pendingInputTimestampNs != 0 && g.pendingInputTimestampNs <= frame.timestampNs) {
      // Input stamped later than the frame stays pending for a following one. Input at 1,000,000
      // shown at 9,000,000 gives a latency of 8,000,000 ns, within a budget of 16,666,667.
      g.inputTimestampNs = g.pendingInputTimestampNs;
      g.inputLatencyNs = frame.timestampNs - g.pendingInputTimestampNs;
      g.inputLatencyBudgetExceededCount =
          g.inputLatencyBudgetNs != 0 && g.inputLatencyNs > g.inputLatencyBudgetNs ? 1 : 0;
      g.inputLatencyBudgetOk = g.inputLatencyBudgetExceededCount == 0;
      g.pendingInputTimestampNs = 0;
    }
    // Input that was pending at the start is now settled, so another frame is requested, whose
    // report can carry the new latency.
    if (hadPendingInput && g.pendingInputTimestampNs == 0) invalidateWholeView(state, *found);
  }
  // Runs last, and its result becomes the result of the whole step.
  return ls.flushAccessibility != nullptr ? ls.flushAccessibility(ls.context, &state) : PlatformError::Success;
}

// Fills the step and texture upload slots of the given table, then lets the paint services add
// theirs. The widget recipes take no table and are installed separately.
void installFrameStepServices(LayerServices& services) noexcept {
  services.runFrameStep = stepEntry;
  services.uploadMediaSurfaceTextures = uploadEntry;
  // The scroll stages ask for widget layers and ancestor clips.
  paint::installPaintServices(services);
  // The rich widgets' recipes (text, icons, images, charts, terminals ...) for the kind row.
  widgets::installRichWidgetRecipes();
}

}  // namespace ui::frame
