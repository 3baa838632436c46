/*
 * Compiles a canvas view's render commands into a frame plan and, on commit, makes that plan the
 * state the next frame is compared with. A compile merges the motion overrides, tests whether
 * anything changed, and then plans entries, batches, resources and text before it works out the
 * damage. Each cache step reads the view's retained entries and writes its new list into frame
 * storage, so a failed or uncommitted compile leaves the retained entries as they were. That frame
 * storage is shared by the views of a runtime, so a plan must be used and committed before the
 * next compile overwrites it.
 */
#include "ui/frame/canvas_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include <sys/mman.h>

#include "ui/frame/cache_hooks.h"
#include "ui/frame/commands/render_command_list.h"
#include "ui/frame/frame_hooks.h"
#include "ui/frame/motion_hooks.h"
#include "ui/frame/packet_hooks.h"
#include "ui/frame/render_hooks.h"
#include "ui/frame/resource_plan_hooks.h"
#include "ui/frame/text_cache_hooks.h"
#include "ui/frame/vector_plan_hooks.h"
#include "ui/frame/resources/plan_stages.h"
#include "ui/frame/resources/retained_cache.h"
#include "ui/frame/packets/draw_packets.h"
#include "ui/frame/scene/scene_damage.h"
#include "ui/frame/scene/text_caches.h"
#include "ui/runtime/panic.h"

namespace ui::frame {

namespace {

bool differs(float a, float b) noexcept { return !(a == b); }  // a NaN always differs

struct Viewport {
  float width, height;
};

// Picks the first size whose width and height are both positive, and takes the pair as a whole: an
// input of 800 by 0 with a GPU size of 640 by 480 gives 640 by 480. The last choice, the view's
// frame, is not tested, so the result can still be zero or negative.
Viewport chooseViewport(const CanvasFrameInput& in, const ViewRecord& view) noexcept {
  if (in.viewportWidth > 0 && in.viewportHeight > 0) return {in.viewportWidth, in.viewportHeight};
  if (view.gpu.width > 0 && view.gpu.height > 0) return {view.gpu.width, view.gpu.height};
  return {static_cast<float>(view.frame.width), static_cast<float>(view.frame.height)};
}


}  // namespace

// Finds the view's render state by view id, not by index, so a view keeps its state when its place
// in the view table moves. With create set, a view without a slot takes over one whose id is 0 or
// belongs to no current view. Null comes back for missing pools, a bad index, a view id of 0, or
// when no slot can be found or taken.
CanvasRenderState* canvasRenderState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept {
  if (state.canvasPools == nullptr || viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) return nullptr;
  const std::uint64_t id = state.views[viewIndex].id;
  if (id == 0) return nullptr;
  CanvasRenderState* free = nullptr;
  for (CanvasRenderState& slot : state.canvasPools->views) {
    if (slot.viewId == id) return &slot;
    // The search goes on after a free slot is noted, because a later slot may already hold this
    // view. Taking the free one at once would leave the view with two states.
    if (free != nullptr || !create) continue;
    bool live = false;
    // Compares the slot's id with every current view. A slot id of 0 was never claimed and counts
    // as not live.
    for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews && !live; ++v)
      live = slot.viewId != 0 && state.views[v].id == slot.viewId;
    if (!live) free = &slot;
  }
  if (free == nullptr) return nullptr;
  // Only the counters and scalars need clearing: the arrays are read up to their counts.
  free->viewId = id;
  free->commandCount = free->revision = free->motionCount = free->departingCount = 0;
  free->previousOverrideCount = free->compiledRevision = 0;
  free->compiledWidth = free->compiledHeight = free->compiledScale = 0;
  // Both revisions start at 0 and so look unchanged; it is retainedSceneValid at 0 that keeps the
  // built-in change test from taking the shortcut on a view that has never been committed.
  free->retainedSceneValid = free->fullRepaint = free->previousPackets = 0;
  free->sceneCount = free->packetCount = free->glyphCount = free->textLayoutCount = 0;
  // With these counts at 0, nothing the slot's former view retained is offered to the caches as a
  // previous entry.
  free->resources.pipelineCount = free->resources.pathCount = free->resources.imageCount = 0;
  free->resources.layerCount = free->resources.resourceCount = free->resources.effectCount = 0;
  for (std::uint64_t& b : free->gpuBudgets) b = 0;
  free->background = {0, 0, 0, 0};
  // A canvas view paints from its creation: moved or changed content is drawn again at once.
  free->paintOnMotion = 1;
  free->motionHook = nullptr;
  free->tooltip.timingHook = nullptr;
  return free;
}

// Replaces the view's command list. The budget check comes before the slot is claimed or written,
// so a rejected list changes nothing in the view.
PlatformError installRenderCommandsForTesting(RuntimeState& state, std::size_t viewIndex, const RenderCommand* commands,
                                              std::uint64_t count) noexcept {
  if (PlatformError e = checkRenderCommandBudgets(commands, count); e != PlatformError::Success) return e;
  CanvasRenderState* r = canvasRenderState(state, viewIndex, true);
  if (r == nullptr) return PlatformError::ViewNotFound;
  // The count is tested because memcpy must not be given a null pointer, even for zero bytes.
  if (count != 0) std::memcpy(r->commands, commands, count * sizeof(RenderCommand));
  r->commandCount = count;
  // Raised even when the new commands equal the old ones: a view compiled at revision 4 now stands
  // at 5, and the next compile sees changed commands.
  ++r->revision;
  return PlatformError::Success;
}

namespace {

// The text layout lists of a compile, in the calling thread's canvas scratch.
struct TextFrameScratch {
  // A compiled plan points into these arrays rather than owning copies, so the same thread's next
  // full compile overwrites them. Commit copies the retained layouts into the view before that
  // happens.
  TextLayoutSummary plans[kMaxTextLayoutPlans];
  TextLine lines[kMaxTextLayoutLines];
  RetainedTextLayout retained[kMaxTextLayoutPlans];
  TimedCacheAction<TextLayoutCacheKey> actions[kMaxFrameCacheActions];
};

// Null when the scratch's pages cannot be had: the compile then fails with OutOfMemory, and the
// next compile tries again.
TextFrameScratch* textFrameScratch() noexcept {
  // One block per thread, mapped on first use and kept for later compiles, so compiles on
  // different threads do not write into each other's text lists.
  thread_local TextFrameScratch* scratch = nullptr;
  if (scratch == nullptr) {
    // Anonymous pages arrive zero filled and take physical memory when first touched, so large
    // lists with few entries cost little. No constructor runs on the block.
    void* p = ::mmap(nullptr, sizeof(TextFrameScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null. The pointer stays null here, and that
    // is what makes the next call map again.
    if (p == MAP_FAILED) return nullptr;
    scratch = static_cast<TextFrameScratch*>(p);
  }
  return scratch;
}

// Tallies one cache's actions by kind for the frame report: upload, retain, retain, evict gives 1,
// 2 and 1. With n at 0 the pointer is not read, so an empty span may carry null.
template <class Key>
CacheCounts countActions(const CacheAction<Key>* actions, std::uint64_t n) noexcept {
  CacheCounts c{};
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (actions[i].action) {
      case CacheActionKind::Upload: ++c.upload; break;
      case CacheActionKind::Retain: ++c.retain; break;
      case CacheActionKind::Evict: ++c.evict; break;
    }
  }
  return c;
}

// The same tally for the glyph and text layout caches, whose actions are of the timed type. Only
// the action kind is read.
template <class Key>
CacheCounts countTimed(const TimedCacheAction<Key>* actions, std::uint64_t n) noexcept {
  CacheCounts c{};
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (actions[i].action) {
      case CacheActionKind::Upload: ++c.upload; break;
      case CacheActionKind::Retain: ++c.retain; break;
      case CacheActionKind::Evict: ++c.evict; break;
    }
  }
  return c;
}

// The caller's capacities, each bounded by the storage of its list.
CanvasFrameCapacities storedCapacities(const CanvasFrameCapacities& c) noexcept {
  // A request for 500 with storage for 300 becomes 300, and a request for 100 stays 100. A
  // capacity of 0 stays 0 and leaves that list no room.
  auto at = [](std::uint64_t capacity, std::uint64_t storage) { return capacity < storage ? capacity : storage; };
  // A capacity added to the struct needs its own line here, with the size of the array it fills;
  // otherwise the caller's number would not be held to the storage.
  CanvasFrameCapacities s;
  s.batches = at(c.batches, kMaxFramePlanItems);
  s.retainedPipelines = at(c.retainedPipelines, kMaxRetainedPipelines);
  s.pipelineActions = at(c.pipelineActions, kMaxPipelineActions);
  s.paths = at(c.paths, kMaxFramePlanItems);
  s.retainedPaths = at(c.retainedPaths, kMaxFramePlanItems);
  s.pathActions = at(c.pathActions, kMaxFrameCacheActions);
  s.images = at(c.images, kMaxFramePlanItems);
  s.retainedImages = at(c.retainedImages, kMaxFramePlanItems);
  s.imageActions = at(c.imageActions, kMaxFrameCacheActions);
  s.layers = at(c.layers, kMaxFramePlanItems);
  s.retainedLayers = at(c.retainedLayers, kMaxFramePlanItems);
  s.layerActions = at(c.layerActions, kMaxFrameCacheActions);
  s.resources = at(c.resources, kMaxFramePlanItems);
  s.retainedResources = at(c.retainedResources, kMaxFramePlanItems);
  s.resourceActions = at(c.resourceActions, kMaxFrameCacheActions);
  s.effects = at(c.effects, kMaxFramePlanItems);
  s.retainedEffects = at(c.retainedEffects, kMaxFramePlanItems);
  s.effectActions = at(c.effectActions, kMaxFrameCacheActions);
  s.glyphs = at(c.glyphs, kMaxGlyphAtlasEntries);
  s.retainedGlyphs = at(c.retainedGlyphs, kMaxGlyphAtlasEntries);
  s.glyphActions = at(c.glyphActions, kMaxGlyphActions);
  s.textLayoutPlans = at(c.textLayoutPlans, kMaxTextLayoutPlans);
  s.textLayoutLines = at(c.textLayoutLines, kMaxTextLayoutLines);
  s.retainedTextLayouts = at(c.retainedTextLayouts, kMaxTextLayoutPlans);
  s.textLayoutActions = at(c.textLayoutActions, kMaxFrameCacheActions);
  s.sceneChanges = at(c.sceneChanges, kMaxSceneChanges);
  return s;
}

// Exact comparison, so a transform with a NaN component differs even from itself.
bool sameTransform(const RenderTransform& a, const RenderTransform& b) noexcept {
  return a.a == b.a && a.b == b.b && a.c == b.c && a.d == b.d && a.e == b.e && a.f == b.f;
}

// The compile workspace's hook and buffers; a null hook keeps the built-in caches.
struct CacheHook {
  ExtensionHook hook;
  // Must be set whenever hook is, since runCache dereferences it without a test. It may be null
  // only together with the hook.
  CompileWorkspace* workspace;
};

// Runs one retained cache, through the hook when there is one and built in otherwise. The previous
// and retained lists must not share storage: previous keys are still read for the actions after
// retained entries have been written. That is why the new list goes to frame storage and reaches
// the view at commit.
template <class Entry, class Key, class KeyOf>
PlatformError runCache(const CacheHook& cacheHook, const Entry* items, std::uint64_t count, KeyOf keyOf, const RetainedEntry<Key>* previous,
                       std::uint64_t previousCount, RetainedEntry<Key>* retained, std::uint64_t retainedCapacity,
                       CacheAction<Key>* actions, std::uint64_t actionCapacity, std::uint64_t frame,
                       RetainedCacheOptions options, CacheResult<Key>& result) noexcept {
  RetainedCacheLists<Key> lists;
  lists.previous = previous;
  lists.previousCount = previousCount;
  lists.retained = retained;
  lists.retainedCapacity = retainedCapacity;
  lists.actions = actions;
  lists.actionCapacity = actionCapacity;
  // Lets the cache ask for a key by item index, so the cache code needs to know nothing of the
  // entry type being planned.
  auto key = [&](std::uint64_t j) { return keyOf(items[j]); };
  const PlatformError e = cacheHook.hook != nullptr
                              ? reconcileRetainedThroughHook<Key>(cacheHook.hook, *cacheHook.workspace, count, key,
                                                                  lists, frame, options)
                              : reconcileRetained<Key>(count, key, lists, frame, options);
  // Filled in before the error is returned. When the hook answers that a list is full, both counts
  // are still 0, so no half-made list is exposed.
  result.retained = {retained, lists.retainedCount};
  result.actions = {actions, lists.actionCount};
  return e;
}

// The frame's image table: the registered images of the runtime, then one entry per texture
// channel that holds a media frame (its surface id with bit 63 set, media byte 1).
std::uint64_t buildImageTable(const RuntimeState& state, ImageTableEntry* table, std::uint64_t capacity) noexcept {
  // Registered images go in first, so they win when room runs out: with a capacity of 20, 18
  // registered images and 5 filled media channels, just 2 channels get an entry. Entries hold the
  // addresses of pixels, not copies, so the buffers must outlive the use of the table.
  const CanvasRenderPools& pools = *state.canvasPools;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < pools.imageCount && i < kMaxImageSources && n < capacity; ++i) {
    const ImageSource& s = pools.images[i];
    table[n++] = {s.id, s.width, s.height, 0, s.bytes, s.texture, s.pixels, 0};
  }
  for (std::uint64_t c = 0; c < pools.mediaChannelCount && c < kMaxMediaChannels && n < capacity; ++c) {
    const MediaChannel& m = pools.mediaChannels[c];
    // Channel c and staging buffer c belong together; the shared index is the only link between
    // them.
    const OwnedBuffer& texture = state.mediaStaging[c];
    // A channel without a buffer or with a frame serial of 0 has no picture to draw and takes no
    // entry.
    if (texture.address == nullptr || m.frameSerial == 0) continue;
    const auto* pixels = static_cast<const std::uint8_t*>(texture.address);
    // The added top bit sets media ids apart from registered ids: surface 5 is listed as
    // 0x8000000000000005. The pixel address also serves as the texture value.
    table[n++] = {m.surfaceId | kMediaImageBit, m.width, m.height, m.frameSerial, m.byteLength,
                  reinterpret_cast<std::uintptr_t>(pixels), pixels, 1};
  }
  return n;
}

}  // namespace

// Summarises the plan and stores the report in both the plan and the view. The counts are taken
// from the plan as it stands, so this has to run after its lists, damage and repaint flag are
// final.
void publishCanvasFrameReport(ViewRecord& view, CanvasFramePlan& plan) noexcept {
  plan.report = summariseCanvasFrame(gpuPlanningInput(plan), plan.commandRevision, plan.commandCount);
  view.canvas = plan.report;
}

// Flattens a plan into the counts and totals that the report is made from. It only reads the plan,
// and an unchanged frame's empty lists simply give zeros.
GpuPlanningInput gpuPlanningInput(const CanvasFramePlan& p) noexcept {
  GpuPlanningInput in{};
  in.hook = p.sceneObservationHook;
  in.plan = p.plan;
  in.planCount = p.planCount;
  in.batches = p.batches.items;
  in.batchCount = p.batches.count;
  // The same index stands for the same cache in actionCounts and familyCounts, so a cache moved or
  // added in one block must be moved or added in the other.
  in.actionCounts[0] = p.pipelines.actions.count;
  in.actionCounts[1] = p.pathCache.actions.count;
  in.actionCounts[2] = p.imageCache.actions.count;
  in.actionCounts[3] = p.layerCache.actions.count;
  in.actionCounts[4] = p.resourceCache.actions.count;
  in.actionCounts[5] = p.effectCache.actions.count;
  in.actionCounts[6] = p.glyphActions.count;
  in.actionCounts[7] = p.textLayoutActions.count;
  in.familyCounts[0] = countActions(p.pipelines.actions.items, p.pipelines.actions.count);
  in.familyCounts[1] = countActions(p.pathCache.actions.items, p.pathCache.actions.count);
  in.familyCounts[2] = countActions(p.imageCache.actions.items, p.imageCache.actions.count);
  in.familyCounts[3] = countActions(p.layerCache.actions.items, p.layerCache.actions.count);
  in.familyCounts[4] = countActions(p.resourceCache.actions.items, p.resourceCache.actions.count);
  in.familyCounts[5] = countActions(p.effectCache.actions.items, p.effectCache.actions.count);
  in.familyCounts[6] = countTimed(p.glyphActions.items, p.glyphActions.count);
  in.familyCounts[7] = countTimed(p.textLayoutActions.items, p.textLayoutActions.count);
  in.damage = p.damage;
  in.fullRepaint = p.fullRepaint;
  in.viewportWidth = p.viewportWidth;
  in.viewportHeight = p.viewportHeight;
  in.retainedPipelineCount = p.pipelines.retained.count;
  in.pathCount = p.paths.count;
  // The totals start from the zeroed struct: paths with 4 and 6 vertices give 10.
  for (std::uint64_t i = 0; i < p.paths.count; ++i) {
    in.pathVertices += p.paths.items[i].vertexCount;
    in.pathIndices += p.paths.items[i].indexCount;
  }
  in.imageCount = p.images.count;
  in.layerCount = p.layers.count;
  for (std::uint64_t i = 0; i < p.layers.count; ++i) {
    const LayerEntry& l = p.layers.items[i];
    // The three tallies overlap. A layer with opacity 0.5 and a clip counts in both, so their sum
    // can exceed the layer count.
    in.layerOpacityCount += l.opacity != 1.0f ? 1 : 0;
    in.layerClipCount += l.clip.present != 0 ? 1 : 0;
    in.layerTransformCount += sameTransform(l.transform, kIdentityTransform) ? 0 : 1;
  }
  in.resourceCount = p.resources.count;
  in.effectCount = p.effects.count;
  // The conditional picks which counter to raise: an effect without the blur flag counts as a
  // shadow.
  for (std::uint64_t i = 0; i < p.effects.count; ++i) (p.effects.items[i].blurFlag != 0 ? in.blurCount : in.shadowCount) += 1;
  in.glyphCount = p.glyphs.count;
  in.textLayoutCount = p.textLayouts.count;
  in.textLayoutLineCount = p.textLayoutLineCount;
  in.changeCount = p.changes.count;
  for (std::uint64_t i = 0; i < kCanvasBudgetCount; ++i) in.budgets[i] = p.gpuBudgets[i];
  return in;
}

// Builds the view's frame plan stage by stage, each stage using a hook if one is set for it and
// the built-in code if not. The first stage that fails sets the status and ends the compile,
// leaving the output's plan and the view's report untouched; both are written in publish alone.
// The resulting plan points into the caller's workspace, the shared frame lists and the thread's
// text scratch, so it is valid only while those hold this frame.
void compileCanvasFrame(CanvasFrameOutput& output, RuntimeState& state, std::size_t viewIndex,
                        const CanvasFrameInput& given, const CanvasFrameWorkspace& workspace) noexcept {
  // An empty hook slot of the frame input takes the runtime's slot of the same name.
  CanvasFrameInput input = given;
  const CompiledHookTable& table = state.hooks;
  // A hook in the input wins over the runtime's table. If both are null, the stage runs built in.
  if (input.textCacheHook == nullptr) input.textCacheHook = table.textCache;
  if (input.sceneObservationHook == nullptr) input.sceneObservationHook = table.sceneObservation;
  if (input.renderPlanningHook == nullptr) input.renderPlanningHook = table.renderPlanning;
  if (input.renderOverrideHook == nullptr) input.renderOverrideHook = table.renderOverride;
  if (input.damageHook == nullptr) input.damageHook = table.damage;
  auto fail = [&output](PlatformError e) { output.status = e; };
  // Tested here as well as in canvasRenderState, because the view record is taken from the array
  // before that call is made.
  if (viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews || state.canvasPools == nullptr)
    return fail(PlatformError::ViewNotFound);
  ViewRecord& view = state.views[viewIndex];
  // Claims a slot if the view has none, so a view that was never given commands compiles as an
  // empty scene. ViewNotFound below therefore also covers the case where every slot belongs to a
  // live view.
  CanvasRenderState* render = canvasRenderState(state, viewIndex, true);
  if (render == nullptr) return fail(PlatformError::ViewNotFound);
  CanvasFrameLists& lists = state.canvasPools->frame;

  // Set-up: raster scale, viewport, image table, budgets.
  CanvasFramePlan plan{};
  plan.frameNumber = input.frameNumber;
  plan.frameTimeNs = input.frameTimeNs;
  const ExtensionHook observe = input.sceneObservationHook;
  plan.sceneObservationHook = observe;
  const bool macos = std::string_view(state.options.platform.name.data, state.options.platform.name.size) == "macos";
  // Reads as three cases: the observation hook's answer if there is a hook, else 3 on macOS, else
  // 1.
  plan.rasterScale = observe != nullptr ? observeRasterScale(observe, macos) : macos ? 3.0f : 1.0f;
  Viewport viewport = chooseViewport(input, view);
  bool buildImages = input.imageTableCount == 0;
  bool buildFonts = input.fontTableCount == 0;
  bool anyBudget = false;
  // One nonzero budget makes the whole input group count.
  for (std::uint64_t b : input.gpuBudgets) anyBudget = anyBudget || b != 0;
  // With an observation hook, its answer replaces the table, budget and viewport choices made
  // above. Those then matter only when there is no hook.
  if (observe != nullptr) {
    CoordinationRecord r;
    r.words[4] = input.imageTableCount;
    r.words[5] = input.fontTableCount;
    r.group = input.gpuBudgets;
    // The three candidate sizes go in the order chooseViewport tries them: input, GPU surface,
    // view frame.
    const float sizes[6] = {input.viewportWidth, input.viewportHeight, view.gpu.width, view.gpu.height,
                            static_cast<float>(view.frame.width), static_cast<float>(view.frame.height)};
    for (std::size_t k = 0; k < 6; ++k) r.values[k] = sizes[k];
    r.values[6] = r.values[13] = 1.0f;
    const CoordinationAnswer a = callFrameCoordinationHook(r, 0, observe);
    buildImages = (a.flags & coordination::kBuildImageTable) != 0;
    buildFonts = (a.flags & coordination::kBuildFontTable) != 0;
    // The flag asks for the budgets stored with the view, so its absence is what selects the
    // input's.
    anyBudget = (a.flags & coordination::kStoredGroup) == 0;
    viewport = {a.width, a.height};
  }
  plan.viewportWidth = viewport.width;
  plan.viewportHeight = viewport.height;
  plan.deviceScale = input.deviceScale;
  plan.commands = render->commands;
  plan.commandCount = render->commandCount;
  // Kept in the plan so that commit records the revision this frame was compiled from.
  plan.commandRevision = render->revision;
  plan.imageTable = buildImages ? FrameSpan<ImageTableEntry>{lists.imageTable, buildImageTable(state, lists.imageTable, 20)}
                                : FrameSpan<ImageTableEntry>{input.imageTable, input.imageTableCount};
  // The runtime registers no fonts of its own: a built font table is empty.
  plan.fontTable = buildFonts ? FrameSpan<FontTableEntry>{} : FrameSpan<FontTableEntry>{input.fontTable, input.fontTableCount};
  // The groups are not mixed. If the input sets one budget to 5 and leaves the rest at 0, those
  // zeros are used as they are and the view's stored values are ignored.
  for (std::uint64_t b = 0; b < kCanvasBudgetCount; ++b) plan.gpuBudgets[b] = anyBudget ? input.gpuBudgets[b] : render->gpuBudgets[b];

  // The report is made before the plan is copied out, so the caller's copy contains it too.
  auto publish = [&]() {
    publishCanvasFrameReport(view, plan);
    output.plan = plan;
    output.status = PlatformError::Success;
  };

  // The compile workspace: hook buffers for planning, batches, overrides and the caches, taken
  // when one of the compile's hooks is present and released when the compile ends.
  const ExtensionHook planner = input.renderPlanningHook;
  // The first hook present also runs the six resource caches. The text cache hook is not a
  // candidate: its calls take no workspace, so when it is the only hook, no buffers are made and
  // those caches stay built in.
  const ExtensionHook workspaceHook = observe != nullptr             ? observe
                                      : planner != nullptr           ? planner
                                      : input.renderOverrideHook != nullptr ? input.renderOverrideHook
                                                                     : input.damageHook;
  std::optional<CompileWorkspace> hookBuffers;
  if (workspaceHook != nullptr) {
    // A bound on the plan's length: 300 commands with room for 200 entries can give at most 200.
    const std::uint64_t entries = std::min(render->commandCount, workspace.planCapacity);
    // An upper bound on the overrides of one call: the sampled and explicit ones plus the longer
    // of the two possible previous lists, since only one of those is used.
    const std::uint64_t overrides = kMaxRenderOverrides + input.explicitOverrideCount +
                                    std::max(input.previousOverrideCount, render->previousOverrideCount);
    // The hook calls run one after another and reuse the same buffers, so the size is the largest
    // single need, not the sum.
    const std::size_t request = std::max({renderRequestSize(render->commandCount, workspace.planCapacity),
                                          kCacheRequestSize,
                                          overrideRequestSize(entries, render->departingCount, overrides)});
    const std::size_t result = std::max({renderResultSize(render->commandCount, workspace.planCapacity),
                                         kCacheResultSize, overrideResultSize(entries, overrides)});
    // The optional frees the buffers on every way out of the function, early failures included.
    hookBuffers.emplace(request, result);
  }
  // Null only if none of the four hooks is set. Wherever the planner or overrider is present,
  // buffers is too, and that is why it can be dereferenced below.
  CompileWorkspace* buffers = hookBuffers ? &*hookBuffers : nullptr;
  const CacheHook cacheHook{workspaceHook, buffers};

  // Motions and overrides.
  const ExtensionHook overrider = input.renderOverrideHook;
  // Motions are sampled at the frame's own time rather than at a clock read here, so the same
  // input time samples the same moment.
  if (PlatformError e = overrider != nullptr
                            ? sampleCanvasMotionsThroughHook(overrider, render->motions, render->motionCount,
                                                             input.frameTimeNs, lists.sampled, lists.sampledCount)
                            : sampleCanvasMotions(render->motions, render->motionCount, input.frameTimeNs,
                                                  lists.sampled, lists.sampledCount);
      e != PlatformError::Success)
    return fail(e);
  // With no sampled and no explicit overrides the hook is passed over and the built-in merge
  // handles the empty case.
  if (PlatformError e =
          overrider != nullptr && lists.sampledCount + input.explicitOverrideCount != 0
              ? mergeRenderOverridesThroughHook(overrider, *buffers, lists.sampled, lists.sampledCount,
                                                input.explicitOverrides, input.explicitOverrideCount, lists.merged,
                                                lists.mergedCount)
              : mergeRenderOverrides(lists.sampled, lists.sampledCount, input.explicitOverrides,
                                     input.explicitOverrideCount, lists.merged, lists.mergedCount);
      e != PlatformError::Success)
    return fail(e);
  // An empty caller list means that the view's last committed overrides are used; it cannot say
  // that there were none. The buffer sizing above allows for either list.
  const RenderOverride* previous = input.previousOverrideCount != 0 ? input.previousOverrides : render->previousOverrides;
  const std::uint64_t previousCount =
      input.previousOverrideCount != 0 ? input.previousOverrideCount : render->previousOverrideCount;

  // Change test.
  bool commandsChanged = render->revision != render->compiledRevision;
  // Compared exactly with the sizes of the last commit. A NaN size differs each time, so it keeps
  // the built-in test from taking the shortcut.
  bool geometryChanged = differs(viewport.width, render->compiledWidth) ||
                         differs(viewport.height, render->compiledHeight) ||
                         differs(input.deviceScale, render->compiledScale);
  // Previous overrides block the shortcut even when none are left now. If one element was moved
  // last frame and its motion has ended, the frame must still be compiled to draw it back in its
  // own place.
  bool shortcut = input.forceFullCompile == 0 && !commandsChanged && render->retainedSceneValid == 1 &&
                  !geometryChanged && lists.mergedCount == 0 && previousCount == 0;
  bool probeScene = false;
  // The observation hook gets the same facts and its answer replaces all three results. It is also
  // the only source of probeScene.
  if (observe != nullptr) {
    CoordinationRecord r;
    r.words[0] = render->revision;
    r.words[1] = render->compiledRevision;
    r.words[2] = previousCount;
    r.words[3] = lists.mergedCount;
    const float values[12] = {viewport.width, viewport.height, 0, 0, render->compiledWidth, render->compiledHeight,
                              input.deviceScale, 1.0f, render->compiledScale, render->packetWidth,
                              render->packetHeight, render->packetScale};
    for (std::size_t k = 0; k < 12; ++k) r.values[k] = values[k];
    r.flagBytes[0] = input.forceFullCompile;
    r.flagBytes[1] = render->retainedSceneValid;
    r.flagBytes[2] = render->fullRepaint;
    r.flagBytes[4] = render->previousPackets;
    const CoordinationAnswer a = callFrameCoordinationHook(r, 1, observe);
    shortcut = (a.flags & coordination::kShortcut) != 0;
    commandsChanged = (a.flags & coordination::kCommandsChanged) != 0;
    geometryChanged = (a.flags & coordination::kGeometryChanged) != 0;
    probeScene = (a.flags & coordination::kProbeScene) != 0;
  }
  // Nothing needs drawing, so the plan goes out with empty lists, no damage and the unchanged
  // mark. Commit then updates just the frame number and time, and the retained state stays good
  // for the next comparison.
  if (shortcut) {
    plan.commands = nullptr;
    plan.commandCount = 0;
    plan.unchanged = 1;
    return publish();
  }

  // Render planning and override application.

  const RenderPlanResult planned =
      planner != nullptr ? planRenderCommandsThroughHook(planner, buffers, render->commands, render->commandCount,
                                                         workspace.planEntries, workspace.planCapacity)
                         : planRenderCommands(render->commands, render->commandCount, workspace.planEntries,
                                              workspace.planCapacity);
  // Entries may already be in the workspace at this point, but the output does not refer to them
  // after a failure.
  if (planned.status != PlatformError::Success) return fail(planned.status);
  // Has to run before batches, paths, images and layers are planned, because those stages read
  // this same entry array. The previous overrides and departing elements are passed along so that
  // their areas can be reported as damage.
  const OverrideOutcome applied =
      overrider != nullptr
          ? applyRenderOverridesThroughHook(overrider, *buffers, workspace.planEntries, planned.count, lists.merged,
                                            lists.mergedCount, previous, previousCount, render->departing,
                                            render->departingCount)
          : applyRenderOverrides(workspace.planEntries, planned.count, lists.merged, lists.mergedCount, previous,
                                 previousCount, render->departing, render->departingCount);
  plan.plan = workspace.planEntries;
  plan.planCount = planned.count;
  plan.sceneBounds = applied.sceneBounds;
  plan.changeDamage = applied.changeDamage;
  plan.departingDamage = applied.departingDamage;
  const RenderPlanEntry* entries = workspace.planEntries;
  const std::uint64_t frame = input.frameNumber;
  const CanvasFrameCapacities cap = storedCapacities(workspace.capacities);
  // The view's retained lists are only read during the compile. Commit is what replaces them.
  RetainedResourceLists& kept = render->resources;

  // Batches and the pipeline cache.
  BatchList batches{lists.batches, cap.batches, 0};
  // Starts as the bounds found by planning, before overrides. The batch hook may replace them,
  // while the built-in batching leaves them alone.
  CommandExtent batchSceneBounds = planned.sceneBounds;
  if (PlatformError e = planner != nullptr ? planRenderBatchesThroughHook(planner, buffers, entries, planned.count, batches,
                                                                          batchSceneBounds)
                                           : planRenderBatches(entries, planned.count, batches);
      e != PlatformError::Success)
    return fail(e);
  plan.batches = {lists.batches, batches.count};
  plan.batchSceneBounds = batchSceneBounds;
  // The pipeline is chosen by the low three bits of the batch kind, so several batches can ask for
  // the same key.
  if (PlatformError e = runCache(cacheHook, lists.batches, batches.count, [](const RenderBatch& b) { return PipelineKey{static_cast<std::uint8_t>(b.kind & 7)}; },
                                 kept.pipelines, kept.pipelineCount, lists.pipelines, cap.retainedPipelines,
                                 lists.pipelineActions, cap.pipelineActions, frame,
                                 {PlatformError::RenderPipelineCacheListFull}, plan.pipelines);
      e != PlatformError::Success)
    return fail(e);

  // Path meshes, images, layers, render resources and visual effects, each with its cache.
  PlanList<PathGeometryEntry> paths{lists.paths, cap.paths, 0};
  // Planning comes first because the cache step takes its keys from the entries just written to
  // the list. The stages below follow the same pattern.
  if (PlatformError e = observe != nullptr ? planPathGeometryThroughHook(observe, entries, planned.count, paths)
                                           : planPathGeometry(entries, planned.count, paths);
      e != PlatformError::Success)
    return fail(e);
  plan.paths = {lists.paths, paths.count};
  // Each cache has its own list-full status, so a caller can tell which capacity was too small.
  if (PlatformError e = runCache(cacheHook, lists.paths, paths.count, pathGeometryKey, kept.paths, kept.pathCount, lists.retainedPaths,
                                 cap.retainedPaths, lists.pathActions, cap.pathActions, frame,
                                 {PlatformError::PathGeometryCacheListFull}, plan.pathCache);
      e != PlatformError::Success)
    return fail(e);
  PlanList<ImagePlanEntry> images{lists.images, cap.images, 0};
  // Needs the image table settled during set-up, whether it came from the caller or was built from
  // the runtime's images and media channels.
  if (PlatformError e = observe != nullptr ? planImagesThroughHook(observe, entries, planned.count, plan.imageTable.items,
                                                                   plan.imageTable.count, images)
                                           : planImages(entries, planned.count, plan.imageTable.items,
                                                        plan.imageTable.count, images);
      e != PlatformError::Success)
    return fail(e);
  plan.images = {lists.images, images.count};
  if (PlatformError e = runCache(cacheHook, lists.images, images.count, imageKey, kept.images, kept.imageCount, lists.retainedImages,
                                 cap.retainedImages, lists.imageActions, cap.imageActions, frame,
                                 {PlatformError::ImageCacheListFull}, plan.imageCache);
      e != PlatformError::Success)
    return fail(e);
  PlanList<LayerEntry> layers{lists.layers, cap.layers, 0};
  if (PlatformError e = observe != nullptr ? planLayersThroughHook(observe, entries, planned.count, layers)
                                           : planLayers(entries, planned.count, layers);
      e != PlatformError::Success)
    return fail(e);
  plan.layers = {lists.layers, layers.count};
  if (PlatformError e = runCache(cacheHook, lists.layers, layers.count, layerKey, kept.layers, kept.layerCount, lists.retainedLayers,
                                 cap.retainedLayers, lists.layerActions, cap.layerActions, frame,
                                 {PlatformError::LayerCacheListFull}, plan.layerCache);
      e != PlatformError::Success)
    return fail(e);
  PlanList<RenderResourceEntry> resources{lists.resources, cap.resources, 0};
  // Works from the view's commands, not the plan entries, so overrides applied to the entries do
  // not reach these resources.
  if (PlatformError e = observe != nullptr
                            ? planRenderResourcesThroughHook(observe, render->commands, render->commandCount, resources)
                            : planRenderResources(render->commands, render->commandCount, resources);
      e != PlatformError::Success)
    return fail(e);
  plan.resources = {lists.resources, resources.count};
  // The false turns off the early exit for zero capacities: this cache runs even when the caller
  // gave it no room for either list.
  if (PlatformError e = runCache(cacheHook, lists.resources, resources.count, renderResourceKey, kept.resources, kept.resourceCount,
                                 lists.retainedResources, cap.retainedResources, lists.resourceActions,
                                 cap.resourceActions, frame, {PlatformError::RenderResourceCacheListFull, false},
                                 plan.resourceCache);
      e != PlatformError::Success)
    return fail(e);
  PlanList<VisualEffectEntry> effects{lists.effects, cap.effects, 0};
  // Also read from the commands, so an override does not change which effects are planned or their
  // keys.
  if (PlatformError e = observe != nullptr
                            ? planVisualEffectsThroughHook(observe, render->commands, render->commandCount, effects)
                            : planVisualEffects(render->commands, render->commandCount, effects);
      e != PlatformError::Success)
    return fail(e);
  plan.effects = {lists.effects, effects.count};
  if (PlatformError e = runCache(cacheHook, lists.effects, effects.count, visualEffectKey, kept.effects, kept.effectCount,
                                 lists.retainedEffects, cap.retainedEffects, lists.effectActions, cap.effectActions,
                                 frame, {PlatformError::VisualEffectCacheListFull}, plan.effectCache);
      e != PlatformError::Success)
    return fail(e);

  // Glyphs and text layouts.
  TextList<GlyphAtlasEntry> atlas{lists.glyphs, cap.glyphs, 0};
  const ExtensionHook texter = input.textCacheHook;
  // Glyphs and their cache go through the text cache hook, independently of the hook that serves
  // the six caches above.
  if (PlatformError e = texter != nullptr ? planGlyphAtlasThroughHook(texter, render->commands, render->commandCount, atlas)
                                          : planGlyphAtlas(render->commands, render->commandCount, atlas);
      e != PlatformError::Success)
    return fail(e);
  plan.glyphs = {lists.glyphs, atlas.count};
  GlyphCacheLists glyphLists;
  glyphLists.previous = render->glyphs;
  glyphLists.previousCount = render->glyphCount;
  glyphLists.retained = lists.retainedGlyphs;
  glyphLists.retainedCapacity = cap.retainedGlyphs;
  glyphLists.actions = lists.glyphActions;
  glyphLists.actionCapacity = cap.glyphActions;
  // Besides the frame number, this cache takes a retention length set by the input, which the six
  // caches above do not have.
  if (PlatformError e =
          texter != nullptr
              ? reconcileGlyphsThroughHook(texter, lists.glyphs, atlas.count, glyphLists, frame, input.glyphRetentionFrames)
              : reconcileGlyphs(lists.glyphs, atlas.count, glyphLists, frame, input.glyphRetentionFrames);
      e != PlatformError::Success)
    return fail(e);
  plan.retainedGlyphs = {lists.retainedGlyphs, glyphLists.retainedCount};
  plan.glyphActions = {lists.glyphActions, glyphLists.actionCount};
  // Fetched only now, so a shortcut frame never needs the scratch. The views of a thread share it.
  TextFrameScratch* textScratch = textFrameScratch();
  if (textScratch == nullptr) return fail(PlatformError::OutOfMemory);
  TextFrameScratch& text = *textScratch;
  // Layout planning has no hook form here. It runs built in even when the text cache hook is set,
  // and the hook then gets the finished plans to reconcile.
  const TextLayoutPlanResult laid = planTextLayouts(render->commands, render->commandCount, input.textOptions,
                                                    text.plans, cap.textLayoutPlans, text.lines, cap.textLayoutLines);
  if (laid.status != PlatformError::Success) return fail(laid.status);
  plan.textLayouts = {text.plans, laid.planCount};
  plan.textLayoutLineCount = laid.linesUsed;
  TextLayoutCacheLists layoutLists;
  layoutLists.previous = render->textLayouts;
  layoutLists.previousCount = render->textLayoutCount;
  layoutLists.retained = text.retained;
  layoutLists.retainedCapacity = cap.retainedTextLayouts;
  layoutLists.actions = text.actions;
  layoutLists.actionCapacity = cap.textLayoutActions;
  // The previous layouts come from the view and the new ones go to the scratch, so the two lists
  // never overlap.
  if (PlatformError e = texter != nullptr ? reconcileTextLayoutsThroughHook(texter, text.plans, laid.planCount, layoutLists,
                                                                           frame, input.textLayoutRetentionFrames)
                                          : reconcileTextLayouts(text.plans, laid.planCount, layoutLists, frame,
                                                                 input.textLayoutRetentionFrames);
      e != PlatformError::Success)
    return fail(e);
  plan.retainedTextLayouts = {text.retained, layoutLists.retainedCount};
  plan.textLayoutActions = {text.actions, layoutLists.actionCount};

  // Scene changes.
  const bool packetViewport = render->packetWidth == viewport.width && render->packetHeight == viewport.height &&
                              render->packetScale == input.deviceScale;
  SceneRepaintDecision decision{};
  // Shared storage with a count of 0: if the decision below is a full repaint, the list simply
  // stays empty.
  SceneChangeList changes{lists.changes, cap.sceneChanges, 0};
  if (observe == nullptr) {
    decision = decideSceneRepaint({input.forceFullCompile != 0, commandsChanged, geometryChanged,
                                   render->retainedSceneValid == 1, render->fullRepaint != 0,
                                   render->previousPackets != 0, packetViewport},
                                  render->commands, render->commandCount);
    // Unchanged commands give no scene changes, so such a frame's damage comes from packets or
    // overrides alone.
    if (!decision.fullRepaint && commandsChanged) {
      if (PlatformError e = listSceneChanges(render->commands, render->commandCount, render->scene, render->sceneCount, changes);
          e != PlatformError::Success)
        return fail(e);
    }
  } else {
    // The observation program is asked in the thread's buffer; without its pages the frame fails.
    if (sceneObservationBuffer() == nullptr) return fail(PlatformError::OutOfMemory);
    // The probe runs only if the earlier answer asked for it. Its result is one of the inputs to
    // the repaint decision that follows.
    const bool probed = probeScene && probeSceneBounds(observe, render->commands, render->commandCount);
    CoordinationRecord r;
    r.flagBytes[0] = input.forceFullCompile;
    r.flagBytes[1] = commandsChanged ? 1 : 0;
    r.flagBytes[2] = geometryChanged ? 1 : 0;
    r.flagBytes[3] = render->retainedSceneValid;
    r.flagBytes[4] = render->fullRepaint;
    r.words[0] = render->revision;
    r.words[1] = render->compiledRevision;
    r.words[2] = render->previousPackets;
    r.words[3] = probeScene ? 1 : 0;
    r.words[4] = probed ? 1 : 0;
    const float values[8] = {viewport.width, viewport.height, render->packetWidth, render->packetHeight, 0, 0,
                             input.deviceScale, render->packetScale};
    for (std::size_t k = 0; k < 8; ++k) r.values[k] = values[k];
    // This call needs the results of the change test, so it cannot be joined with the earlier one.
    const CoordinationAnswer a = callFrameCoordinationHook(r, 2, observe);
    decision.fullRepaint = (a.flags & coordination::kFullRepaint) != 0;
    decision.packetDamageAllowed = (a.flags & coordination::kPacketDamage) != 0;
    if (!decision.fullRepaint) {
      // Gets both revisions, because this branch does not test commandsChanged itself as the
      // built-in one does.
      if (PlatformError e = observeSceneChanges(observe, render->commands, render->commandCount, render->scene,
                                                render->sceneCount, render->revision, render->compiledRevision,
                                                lists.changes, cap.sceneChanges, changes.count);
          e != PlatformError::Success)
        return fail(e);
    }
  }

  // Damage. The packets are gathered whenever the frame may be committed, so the next frame has
  // them to compare with.
  const DrawPacketList packets =
      observe != nullptr
          ? gatherCompiledDrawPackets(observe, entries, planned.count, viewport.width, viewport.height, batchSceneBounds)
          : gatherDrawPackets(entries, planned.count, viewport.width, viewport.height, batchSceneBounds);
  // Null packets and an empty list mean different things: commit notes that packets exist when the
  // pointer is set, even with a count of 0.
  plan.packets = packets.packets;
  plan.packetCount = packets.count;
  bool full = decision.fullRepaint;
  // The damage hook takes over the whole decision: it receives the packets, changes, bounds and
  // repaint request, and both the blur test and the full-repaint block below are skipped.
  if (input.damageHook != nullptr) {
    DamageExchange d{};
    d.viewportWidth = viewport.width;
    d.viewportHeight = viewport.height;
    d.deviceScale = input.deviceScale;
    d.rasterScale = plan.rasterScale;
    d.sceneBounds = applied.sceneBounds;
    d.changeDamage = applied.changeDamage;
    d.departingDamage = applied.departingDamage;
    d.previous = render->packets;
    // Without packets from the last commit the count is sent as 0, so old array contents are not
    // compared.
    d.previousCount = render->previousPackets != 0 ? render->packetCount : 0;
    d.current = packets.packets;
    d.currentCount = packets.count;
    d.changes = lists.changes;
    d.changeCount = changes.count;
    d.plan = entries;
    d.planCount = planned.count;
    d.fullRequested = full;
    d.packetDamageAllowed = decision.packetDamageAllowed;
    const DamageDecision answer = exchangeDamage(input.damageHook, d);
    full = answer.fullRepaint;
    plan.damage = answer.damage;
    plan.damageRectCount = answer.rectCount;
    for (std::uint64_t k = 0; k < answer.rectCount; ++k) plan.damageRects[k] = answer.rects[k];
    // A full repaint drops the partial lists but keeps the damage the hook returned.
    if (full) changes.count = 0, plan.damageRectCount = 0;
  } else if (!full) {
    // The area touched by overrides that changed or by elements that are leaving. Both damage
    // routes below must include it, or a moved element would leave traces.
    const CommandExtent overrideDamage = unionOptionalRects(applied.changeDamage, applied.departingDamage);
    DamageRegion region{};
    // If the comparison is not allowed, the region keeps its zeroed valid flag and the code falls
    // back to the scene changes.
    if (decision.packetDamageAllowed && packets.packets != nullptr)
      diffPacketDamage(region, render->packets, render->packetCount, packets.packets, packets.count);
    if (region.valid != 0) {
      // Added before snapping, so the override area is part of both the union and the rectangle
      // list.
      if (overrideDamage.present != 0)
        addDamageRect(region, {overrideDamage.x, overrideDamage.y, overrideDamage.width, overrideDamage.height});
      plan.damage = snapDamageToPixels(region.unionRect, input.deviceScale, viewport.width, viewport.height);
      // A single rectangle says nothing that the union does not, so a list is made for two or
      // more.
      if (plan.damage.present != 0 && region.count >= 2) {
        for (std::uint64_t k = 0; k < region.count; ++k) {
          const CommandExtent r = snapDamageToPixels({region.rects[k].x, region.rects[k].y, region.rects[k].width,
                                                      region.rects[k].height, 1},
                                                     input.deviceScale, viewport.width, viewport.height);
          // A rectangle with nothing left after snapping is dropped.
          if (r.present != 0) plan.damageRects[plan.damageRectCount++] = {r.x, r.y, r.width, r.height};
        }
        // If two of three rectangles were dropped, the remaining count of 1 goes back to 0 and
        // plan.damage alone describes the area.
        if (plan.damageRectCount < 2) plan.damageRectCount = 0;
      }
    } else {
      CommandExtent u{};
      // The union starts empty, so with no changes and no override damage the result is an empty
      // area rather than the viewport.
      for (std::uint64_t k = 0; k < changes.count; ++k) u = unionOptionalRects(u, lists.changes[k].bounds);
      u = unionOptionalRects(u, overrideDamage);
      plan.damage = snapDamageToPixels(u, input.deviceScale, viewport.width, viewport.height);
    }
    // A blur draws from pixels around it, so repainting only part of what it samples would leave
    // it out of step. Such a frame is turned into a full repaint.
    bool blurred = false;
    if (plan.damageRectCount != 0) {
      // Each rectangle is tested, not the union. Two 10 by 10 areas at 0,0 and 90,90 have a 100 by
      // 100 union that would take in a blur in the middle which neither of them touches.
      for (std::uint64_t k = 0; k < plan.damageRectCount && !blurred; ++k) {
        const RenderRect& r = plan.damageRects[k];
        blurred = blurSamplesDamage(entries, planned.count, {r.x, r.y, r.width, r.height, 1}, plan.rasterScale);
      }
    } else {
      blurred = blurSamplesDamage(entries, planned.count, plan.damage, plan.rasterScale);
    }
    full = blurred;
  }
  // Reached both when full repaint was decided at the start and when a blur forced it. Partial
  // lists gathered so far are dropped, since the damage now covers everything.
  if (full && input.damageHook == nullptr) {
    changes.count = 0;
    plan.damageRectCount = 0;
    if (observe != nullptr) {
      CoordinationRecord r;
      r.values[0] = viewport.width;
      r.values[1] = viewport.height;
      r.values[6] = input.deviceScale;
      r.rect = applied.sceneBounds;
      plan.damage = callFrameCoordinationHook(r, 3, observe).rect;
    } else {
      CommandExtent whole{0, 0, viewport.width, viewport.height, 1};
      // A negative size is turned into the same area with a positive one: width -200 at x 0
      // becomes x -200 with width 200.
      if (whole.width < 0) whole.x += whole.width, whole.width = -whole.width;
      if (whole.height < 0) whole.y += whole.height, whole.height = -whole.height;
      // A zero or NaN size fails this test, and the scene bounds with overrides applied stand in
      // for the viewport.
      plan.damage = whole.width > 0 && whole.height > 0 ? whole : applied.sceneBounds;
    }
  }
  // Set before publish, because the report reads the repaint flag and the change count.
  plan.fullRepaint = full ? 1 : 0;
  plan.changes = {lists.changes, changes.count};
  publish();
}

// Makes a compiled plan the view's new baseline. It has to follow that view's compile before any
// other compile, since the plan's lists and the merged overrides lie in shared frame storage. It
// claims no slot: if the view has none, the call does nothing.
void commitCanvasFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan) noexcept {
  CanvasRenderState* render = canvasRenderState(state, viewIndex, false);
  if (render == nullptr) return;
  render->compiledFrameIndex = plan.frameNumber;
  render->compiledTimestampNs = plan.frameTimeNs;
  if (plan.unchanged != 0) return;  // the shortcut leaves everything as the last frame had it
  RetainedResourceLists& kept = render->resources;
  // An empty span may hold a null pointer, so the copy is skipped, but the count is still written;
  // otherwise entries from the frame before would stay retained.
  auto copy = [](auto* to, std::uint64_t& count, const auto& span) {
    if (span.count != 0) std::memcpy(to, span.items, span.count * sizeof(*span.items));
    count = span.count;
  };
  copy(kept.pipelines, kept.pipelineCount, plan.pipelines.retained);
  copy(kept.paths, kept.pathCount, plan.pathCache.retained);
  copy(kept.images, kept.imageCount, plan.imageCache.retained);
  copy(kept.layers, kept.layerCount, plan.layerCache.retained);
  copy(kept.resources, kept.resourceCount, plan.resourceCache.retained);
  copy(kept.effects, kept.effectCount, plan.effectCache.retained);
  copy(render->glyphs, render->glyphCount, plan.retainedGlyphs);
  copy(render->textLayouts, render->textLayoutCount, plan.retainedTextLayouts);
  const CanvasFrameLists& lists = state.canvasPools->frame;
  // The merged overrides are not part of the plan and are read from the shared lists. They become
  // the previous overrides of the next compile unless its caller supplies its own.
  if (lists.mergedCount != 0) std::memcpy(render->previousOverrides, lists.merged, lists.mergedCount * sizeof(RenderOverride));
  render->previousOverrideCount = lists.mergedCount;
  // Records whether a packet list exists at all, apart from its length, so that an empty list can
  // still be compared with next time.
  render->previousPackets = plan.packets != nullptr ? 1 : 0;
  render->packetCount = 0;
  if (plan.packets != nullptr) {
    if (plan.packetCount != 0) std::memcpy(render->packets, plan.packets, plan.packetCount * sizeof(DrawPacket));
    render->packetCount = plan.packetCount;
  }
  // The viewport and scale these packets were gathered for. The next compile checks them before it
  // relies on a packet comparison.
  render->packetWidth = plan.viewportWidth;
  render->packetHeight = plan.viewportHeight;
  render->packetScale = plan.deviceScale;
  // Taken from the plan, not from the view: if revision 7 was compiled and the view has since
  // moved to 8, 7 is stored and the next compile sees the change.
  render->compiledRevision = plan.commandRevision;
  render->compiledWidth = plan.viewportWidth;
  render->compiledHeight = plan.viewportHeight;
  render->compiledScale = plan.deviceScale;
  render->sceneCount = 0;
  // Records the extent of each identified element for the next scene comparison. Commands with
  // element id 0 are skipped, so ids 4, 0 and 9 leave two records.
  for (std::uint64_t i = 0; i < render->commandCount; ++i) {
    const std::uint64_t id = renderCommandElementId(render->commands[i]);
    if (id == 0) continue;
    render->scene[render->sceneCount++] = {id, 1, renderCommandExtent(render->commands[i])};
  }
  // Only from here can the built-in shortcut be taken, and a pending full repaint request counts
  // as served.
  render->retainedSceneValid = 1;
  render->fullRepaint = 0;
}

}  // namespace ui::frame
