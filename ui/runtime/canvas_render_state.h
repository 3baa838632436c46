// The render state the runtime keeps for canvas views: each view's command list, motions and
// what its last committed frame left for the next one to compare with (retained caches, draw
// packets, the retained scene, overrides, the compiled revision and viewport), and the lists
// every compile rewrites. They live in the canvas pages of the runtime's block, untouched until a
// canvas view draws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/render_records.h"
#include "ui/runtime/widget_records.h"

namespace ui {

inline constexpr std::uint64_t kGpuPlanningBudgetWords = 23;
inline constexpr std::uint64_t kMaxCanvasWidgetNodes = 1024;
inline constexpr std::uint64_t kMaxScrolledNodes = 8;

// A view's scroll settings.
struct ScrollPhysics {
  float velocityRetention;            // kept after one second of free motion, clamped to 0..1
  float minimumVelocity;              // at or below it motion stops; negative counts as 0
  float overscrollFraction;           // of the viewport extent; negative counts as 0
  float overscrollMaximum;            // cap in units; 0 or less: no cap
  float springBackRate;               // of the overscroll distance per second
  float springBackVelocityRetention;  // per second while springing back, clamped to 0..1
  float settleDistance;               // a slow spring-back this close to the range snaps home
  std::uint8_t overscroll;            // bit 0: overscroll allowed (the view's default)
};

// What the frame step keeps per widget node beside the view's node array, by node index.
struct WidgetNodeFrameState {
  WidgetRect presented;  // the frame as last presented
  float insetTop, insetRight, insetBottom, insetLeft;  // content insets of a scroll container
  std::uint8_t overscrollOverride;  // 2 bits: 0 the view's default, 1 off, 2 on
  std::uint8_t driven;              // bit 0: the host drives this container's scrolling
  std::uint8_t suppressExclusion;   // bit 0: the node and its subtree make no exclusion region
};

inline constexpr std::uint64_t kMaxScrollDrivers = 16;

inline constexpr std::uint64_t kMaxRevealEntries = 256;

struct RevealEntry {
  std::uint64_t nodeIndex;
  float fromY, fromHeight, toY, toHeight;
};

// Rows sliding and growing to their new place. reset() restores mass 1, stiffness 220,
// damping 28, smoothstep, no entries, inactive.
struct RevealTransition {
  std::uint64_t startNs;
  RevealEntry entries[kMaxRevealEntries];
  std::uint64_t entryCount;
  std::uint32_t durationMs;
  float mass, stiffness, damping;
  float progress;
  std::uint8_t active;
  std::uint8_t easing;
  void reset() noexcept {
    entryCount = 0;
    durationMs = 0;
    mass = 1.0f;
    stiffness = 220.0f;
    damping = 28.0f;
    progress = 0;
    active = 0;
    easing = 1;
  }
};

inline constexpr std::uint64_t kMaxWidgetMotions = 8;
inline constexpr std::uint64_t kMaxSettlingOffsets = 64;
inline constexpr std::uint64_t kMaxSettledMotions = 4;

// A split container's ratio gliding to a target.
struct WidgetMotion {
  std::uint64_t nodeId;
  float targetRatio;
  std::uint32_t durationMs;
  float mass, stiffness, damping;
  std::uint8_t easing;
  std::uint64_t startNs;
  float startRatio;
};

// A displacement of a node that decays to zero.
struct SettlingOffset {
  std::uint64_t nodeId;
  std::uint64_t startNs;
  float initialX, initialY;
  float currentX, currentY;
  std::uint32_t durationMs;
  float mass, stiffness, damping;
  std::uint8_t flags;
  std::uint8_t easing;
};

// The tooltip a canvas view shows or is about to show; deadlines are frame-clock nanoseconds.
struct CanvasTooltipState {
  std::uint64_t shown;  // node id; 0: none
  WidgetRect shownAnchor;
  std::uint64_t hideDeadlineNs;  // 0: none
  std::uint8_t pinned;
  std::uint64_t pending;
  WidgetRect pendingAnchor;
  std::uint64_t showDeadlineNs;
  std::uint64_t reopenCooldownEndNs;
  std::uint32_t reopenWindowMs;
  // The view's compiled tooltip timing hook (an ExtensionHook); null: the built-in timers.
  std::size_t (*timingHook)(const void* question, std::size_t length, void* answer, std::size_t capacity);
};



inline constexpr std::uint64_t kChartLabelStoreBytes = 2048;

// The variable-length data a retained display list owns: every slice of the view's commands
// points into these tables once the list is committed, so whoever built the list may discard it.
struct DisplayListSideData {
  GradientStop stops[kMaxRenderGradientStops];
  std::uint64_t stopCount;
  PathElement pathElements[kMaxRenderPathElements];
  std::uint64_t pathElementCount;
  char textBytes[kMaxRenderTextBytes];
  std::uint64_t textByteCount;
  PositionedGlyph glyphs[kMaxRenderGlyphs];
  std::uint64_t glyphCount;
  // The texts a hovered chart's readout formats itself (its category label and values).
  char chartLabels[kChartLabelStoreBytes];
  std::uint64_t chartLabelByteCount;
};

// The render state of one canvas view: its command list, motions, departing elements, the
// overrides of its previous frame and what its last compile saw. Found by view id (see
// canvasRenderState in canvas_frame.h), so the view table may move its records freely.
struct CanvasRenderState {
  std::uint64_t viewId;  // 0: a free slot
  RenderCommand commands[kMaxRenderCommands];
  std::uint64_t commandCount;
  std::uint64_t revision;  // grows by one each time a list passes the budget check
  CanvasMotion motions[kMaxCanvasMotions];
  std::uint64_t motionCount;
  DepartingElement departing[kMaxDepartingElements];
  std::uint64_t departingCount;
  RenderOverride previousOverrides[kMaxRenderOverrides];
  std::uint64_t previousOverrideCount;
  RenderColor background;  // the clear colour of a software render; transparent by default
  std::uint64_t compiledRevision;  // of the last committed frame
  float compiledWidth, compiledHeight, compiledScale;
  std::uint8_t retainedSceneValid;
  std::uint8_t fullRepaint;  // the next changed frame repaints in full
  // The retained scene: each identified command of the last committed frame with its extent.
  RetainedSceneObject scene[kMaxRenderCommands];
  std::uint64_t sceneCount;
  // The draw packets of the last committed frame and the viewport they were gathered for.
  std::uint8_t previousPackets;
  float packetWidth, packetHeight, packetScale;
  DrawPacket packets[kMaxDrawPackets];
  std::uint64_t packetCount;
  RetainedResourceLists resources;
  RetainedGlyph glyphs[kMaxGlyphAtlasEntries];
  std::uint64_t glyphCount;
  RetainedTextLayout textLayouts[kMaxTextLayoutPlans];
  std::uint64_t textLayoutCount;
  std::uint64_t gpuBudgets[kGpuPlanningBudgetWords];  // the stored GPU planning group; 0: no limit
  std::uint64_t compiledFrameIndex;  // frame number and time of the last committed frame
  std::uint64_t compiledTimestampNs;
  ScrollPhysics scroll;
  WidgetNodeFrameState nodes[kMaxCanvasWidgetNodes];
  std::uint64_t scrolledNodes[kMaxScrolledNodes];  // ids of the containers that moved, in order
  std::uint64_t scrolledNodeCount;
  // The drivers of the last successful scroll-driver sync: node ids and (x, y) offsets.
  std::uint64_t lastDriverIds[kMaxScrollDrivers];
  float lastDriverOffsets[kMaxScrollDrivers][2];
  std::uint64_t lastDriverCount;
  WidgetMotion widgetMotions[kMaxWidgetMotions];
  std::uint64_t widgetMotionCount;
  RevealTransition reveal;
  SettlingOffset settling[kMaxSettlingOffsets];
  std::uint64_t settlingCount;
  std::uint64_t settledMotions[kMaxSettledMotions];
  std::uint64_t settledMotionCount;
  CanvasTooltipState tooltip;
  std::uint8_t paintOnMotion;  // moved content is repainted at once
  // The view's compiled motion hook (an ExtensionHook): the timing and poses of its widget
  // motions, reveal transition and settling offsets; null: the built-in rules.
  std::size_t (*motionHook)(const void* question, std::size_t length, void* answer, std::size_t capacity);
  DisplayListSideData retainedData;  // what a committed list's slices point into
};

// What every compile rebuilds: the frame's sampled and merged overrides, and the lists of the
// frame plan (batches, the six resource families with their caches, glyphs, scene changes).
struct CanvasFrameLists {
  RenderOverride sampled[kMaxRenderOverrides];
  std::uint64_t sampledCount;
  RenderOverride merged[kMaxRenderOverrides];
  std::uint64_t mergedCount;
  RenderBatch batches[kMaxFramePlanItems];
  RetainedEntry<PipelineKey> pipelines[kMaxRetainedPipelines];
  CacheAction<PipelineKey> pipelineActions[kMaxPipelineActions];
  PathGeometryEntry paths[kMaxFramePlanItems];
  RetainedEntry<PathGeometryKey> retainedPaths[kMaxFramePlanItems];
  CacheAction<PathGeometryKey> pathActions[kMaxFrameCacheActions];
  ImagePlanEntry images[kMaxFramePlanItems];
  RetainedEntry<ImageKey> retainedImages[kMaxFramePlanItems];
  CacheAction<ImageKey> imageActions[kMaxFrameCacheActions];
  LayerEntry layers[kMaxFramePlanItems];
  RetainedEntry<LayerKey> retainedLayers[kMaxFramePlanItems];
  CacheAction<LayerKey> layerActions[kMaxFrameCacheActions];
  RenderResourceEntry resources[kMaxFramePlanItems];
  RetainedEntry<RenderResourceKey> retainedResources[kMaxFramePlanItems];
  CacheAction<RenderResourceKey> resourceActions[kMaxFrameCacheActions];
  VisualEffectEntry effects[kMaxFramePlanItems];
  RetainedEntry<VisualEffectKey> retainedEffects[kMaxFramePlanItems];
  CacheAction<VisualEffectKey> effectActions[kMaxFrameCacheActions];
  GlyphAtlasEntry glyphs[kMaxGlyphAtlasEntries];
  RetainedGlyph retainedGlyphs[kMaxGlyphAtlasEntries];
  TimedCacheAction<GlyphKey> glyphActions[kMaxGlyphActions];
  SceneChange changes[kMaxSceneChanges];
  ImageTableEntry imageTable[20];  // the registered images, then the media-surface textures
};

inline constexpr std::size_t kCanvasRenderSlots = 128;  // one per native view
inline constexpr std::size_t kMaxImageSources = 16;

// A registered RGBA image (straight alpha, rows of width pixels, top row first) that draw_image
// commands name by id. The pixels are borrowed from whoever registered it. flags bit 0: never
// drawn.
struct ImageSource {
  std::uint64_t id;
  std::uint64_t width, height;
  const std::uint8_t* pixels;
  std::uint64_t bytes;
  std::uint64_t texture;  // a media surface's texture; 0 for a registered image
  std::uint8_t flags;
};

// A texture channel: the media surface whose newest frame it holds. The channel's texture is the
// image surface id | 2^63 in the image table and on the GPU surface.
struct MediaChannel {
  std::uint64_t surfaceId;
  std::uint64_t width, height;
  std::uint64_t byteLength;
  std::uint64_t frameSerial;
};

inline constexpr std::size_t kMaxMediaChannels = 4;
inline constexpr std::uint64_t kMediaTextureBytes = 8'388'608;
inline constexpr std::uint64_t kMediaImageBit = 1ULL << 63;

struct CanvasRenderPools {
  MediaChannel mediaChannels[kMaxMediaChannels];
  std::uint64_t mediaChannelCount;
  CanvasRenderState views[kCanvasRenderSlots];
  CanvasFrameLists frame;
  ImageSource images[kMaxImageSources];
  std::uint64_t imageCount;
};

}  // namespace ui
