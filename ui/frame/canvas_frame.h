// The canvas frame compiler: turns one canvas view's command list, motions and overrides into a
// frame plan: the culled and clipped render plan with its overrides applied; its batches; the
// path meshes, images, layers, render resources, visual effects, glyphs and text layouts it needs,
// each reconciled with the view's retained copies into upload, retain and evict actions; the
// scene changes since the last committed frame and the damage to redraw; and the GPU planning
// report. The frame step and the software renderer call it on the UI thread.
//
// A compile only reads what the view kept from its last committed frame; commitCanvasFrame
// stores the new retained lists, packets, overrides and the compiled revision and viewport, and
// only the frame step calls it, after a compile that succeeded. A failed compile changes nothing.
//
// The scene-observation and damage hooks of a frame input take the frame's coordination, scene,
// packet, damage and GPU planning decisions through the exchanges of frame_hooks.h and
// packet_hooks.h; the render-planning hook takes planning and batches (render_hooks.h); the
// render-override hook motions, the override merge and override application (motion_hooks.h);
// the text-cache hook the glyph atlas and the glyph and text layout caches (text_cache_hooks.h).
// Without hooks a compile allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/gpu_planning.h"
#include "ui/frame/render_overrides.h"
#include "ui/text/text_lines.h"
#include "ui/frame/reference_render.h"
#include "ui/frame/render_planning.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr std::uint64_t kRenderPlanCapacity = 2048;
inline constexpr std::uint64_t kDefaultRetentionFrames = 120;

struct CanvasFrameInput {
  ExtensionHook renderPlanningHook = nullptr;
  ExtensionHook renderOverrideHook = nullptr;
  ExtensionHook damageHook = nullptr;
  std::uint64_t frameNumber = 0;
  std::uint64_t frameTimeNs = 0;  // motions are sampled at it
  const RenderOverride* explicitOverrides = nullptr;  // merged over the sampled ones
  std::uint64_t explicitOverrideCount = 0;
  const RenderOverride* previousOverrides = nullptr;  // count 0: the view's stored list
  std::uint64_t previousOverrideCount = 0;
  ExtensionHook sceneObservationHook = nullptr;
  ExtensionHook textCacheHook = nullptr;
  std::uint64_t textLayoutRetentionFrames = kDefaultRetentionFrames;
  // The frame's image and font tables; a count of 0 builds the table from the runtime.
  const ImageTableEntry* imageTable = nullptr;
  std::uint64_t imageTableCount = 0;
  const FontTableEntry* fontTable = nullptr;
  std::uint64_t fontTableCount = 0;
  std::uint64_t glyphRetentionFrames = kDefaultRetentionFrames;
  // The frame's default text layout options; a text command carrying its own layout uses those.
  TextLayoutOptions textOptions{};
  float viewportWidth = 0;  // not above 0: the view's surface size, else its frame size
  float viewportHeight = 0;
  float deviceScale = 1;
  std::uint8_t forceFullCompile = 0;  // 1 disables the unchanged-frame shortcut
  std::uint64_t gpuBudgets[kCanvasBudgetCount] = {};  // all 0: the view's stored budgets
};

// How many entries each output list of a compile may hold. The lists themselves live in the
// runtime's canvas pages (the text layout lists in the calling thread's scratch), so a capacity
// above a list's storage counts as that storage. A full list fails the compile with its status;
// both capacities of a resource cache other than render resources at 0 skip that cache, and both
// text layout capacities at 0 skip the text layout plans and their cache.
struct CanvasFrameCapacities {
  std::uint64_t batches = kMaxFramePlanItems;
  std::uint64_t retainedPipelines = kMaxRetainedPipelines, pipelineActions = kMaxPipelineActions;
  std::uint64_t paths = kMaxFramePlanItems, retainedPaths = kMaxFramePlanItems, pathActions = kMaxFrameCacheActions;
  std::uint64_t images = kMaxFramePlanItems, retainedImages = kMaxFramePlanItems, imageActions = kMaxFrameCacheActions;
  std::uint64_t layers = kMaxFramePlanItems, retainedLayers = kMaxFramePlanItems, layerActions = kMaxFrameCacheActions;
  std::uint64_t resources = kMaxFramePlanItems, retainedResources = kMaxFramePlanItems,
                resourceActions = kMaxFrameCacheActions;
  std::uint64_t effects = kMaxFramePlanItems, retainedEffects = kMaxFramePlanItems, effectActions = kMaxFrameCacheActions;
  std::uint64_t glyphs = kMaxGlyphAtlasEntries, retainedGlyphs = kMaxGlyphAtlasEntries, glyphActions = kMaxGlyphActions;
  std::uint64_t textLayoutPlans = kMaxTextLayoutPlans, textLayoutLines = kMaxTextLayoutLines,
                retainedTextLayouts = kMaxTextLayoutPlans, textLayoutActions = kMaxFrameCacheActions;
  std::uint64_t sceneChanges = kMaxSceneChanges;
};

// The caller's storage for the render plan and the capacities of the frame's other lists; the
// compiler reports the lists' counts in the plan.
struct CanvasFrameWorkspace {
  RenderPlanEntry* planEntries;
  std::uint64_t planCapacity;
  CanvasFrameCapacities capacities{};
};

template <class T>
struct FrameSpan {
  const T* items = nullptr;
  std::uint64_t count = 0;
};

template <class Key>
struct CacheResult {
  FrameSpan<RetainedEntry<Key>> retained;
  FrameSpan<CacheAction<Key>> actions;
};

struct CanvasFramePlan {
  std::uint64_t frameNumber;
  std::uint64_t frameTimeNs;
  ExtensionHook sceneObservationHook;  // GPU planning asks it
  const RenderCommand* commands;  // the view's list
  std::uint64_t commandCount;
  std::uint64_t commandRevision;
  const RenderPlanEntry* plan;
  std::uint64_t planCount;
  CommandExtent sceneBounds;  // after override application
  CommandExtent changeDamage;
  CommandExtent departingDamage;
  FrameSpan<RenderBatch> batches;
  CommandExtent batchSceneBounds;  // the scene bounds as the batch stage hands them on
  CacheResult<PipelineKey> pipelines;
  FrameSpan<PathGeometryEntry> paths;
  CacheResult<PathGeometryKey> pathCache;
  FrameSpan<ImagePlanEntry> images;
  CacheResult<ImageKey> imageCache;
  FrameSpan<LayerEntry> layers;
  CacheResult<LayerKey> layerCache;
  FrameSpan<RenderResourceEntry> resources;
  CacheResult<RenderResourceKey> resourceCache;
  FrameSpan<VisualEffectEntry> effects;
  CacheResult<VisualEffectKey> effectCache;
  FrameSpan<GlyphAtlasEntry> glyphs;
  FrameSpan<RetainedGlyph> retainedGlyphs;
  FrameSpan<TimedCacheAction<GlyphKey>> glyphActions;
  FrameSpan<TextLayoutSummary> textLayouts;
  FrameSpan<RetainedTextLayout> retainedTextLayouts;
  FrameSpan<TimedCacheAction<TextLayoutCacheKey>> textLayoutActions;
  std::uint64_t textLayoutLineCount;
  FrameSpan<SceneChange> changes;
  FrameSpan<ImageTableEntry> imageTable;
  FrameSpan<FontTableEntry> fontTable;  // faces not listed are drawn with the embedded fonts
  // The packets gathered for damage; packets null when the frame has no packet list.
  const DrawPacket* packets;
  std::uint64_t packetCount;
  CommandExtent damage;  // the rectangle to redraw
  RenderRect damageRects[kMaxDamageRects];
  std::uint64_t damageRectCount;  // 0 when fewer than two
  float rasterScale;
  float deviceScale;
  float viewportWidth, viewportHeight;
  std::uint8_t fullRepaint;
  std::uint8_t unchanged;  // the shortcut was taken: every list is empty and there is no damage
  std::uint64_t gpuBudgets[kCanvasBudgetCount];
  CanvasFrameStatistics report;  // the GPU planning report, also stored in the view
};

// What GPU planning reads of a compiled plan.
[[nodiscard]] GpuPlanningInput gpuPlanningInput(const CanvasFramePlan& plan) noexcept;

// The compile's last step: GPU planning on the plan (packet plan, encoder plan, summary, budget
// check, profile) into plan.report, stored in the view too, where snapshots and a frame step that
// did not compile read it.
void publishCanvasFrameReport(ViewRecord& view, CanvasFramePlan& plan) noexcept;

// On a non-zero status the plan part is left as it was.
struct CanvasFrameOutput {
  CanvasFramePlan plan;
  PlatformError status;
};

void compileCanvasFrame(CanvasFrameOutput& output, RuntimeState& state, std::size_t viewIndex,
                        const CanvasFrameInput& input, const CanvasFrameWorkspace& workspace) noexcept;

// The render state of the view at viewIndex, looked up by the view's id; with create, a free
// slot (or one whose view is gone) is taken and cleared. Null when there is none.
[[nodiscard]] CanvasRenderState* canvasRenderState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept;

// Stores what the next frame of the view compares with: the new retained lists of every cache,
// the merged overrides as the previous ones, the gathered packets with the viewport and scale, the
// compiled revision, viewport and scale, the retained scene, and the frame's number and time.
void commitCanvasFrame(RuntimeState& state, std::size_t viewIndex, const CanvasFramePlan& plan) noexcept;

// Stands in for the paint walk's commit until it is built: checks the list against the budgets,
// copies it into the view and advances its revision.
[[nodiscard]] PlatformError installRenderCommandsForTesting(RuntimeState& state, std::size_t viewIndex,
                                                            const RenderCommand* commands, std::uint64_t count) noexcept;

}  // namespace ui::frame
