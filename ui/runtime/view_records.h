// The records a native view carries beside its identity: the GPU surface settings the page
// chose, the surface's live figures, the statistics of its last compiled canvas frame and the
// texts it shows. Plain data; the view JSON writes them as they stand, and the frame step and
// the GPU host fill the figures (zero until they run).
#pragma once

#include <cstdint>

#include "ui/runtime/platform_types.h"

namespace ui {

// The six settings of a GPU surface view, each one byte, in their fixed order. Text forms:
// backend 0 "none", 1 "metal", 2 "direct2d", 3 "software"; pixel format 0 "none",
// 1 "bgra8_unorm"; present mode 0 "none", 1 "timer"; alpha mode 0 "none", 1 "opaque",
// 2 "premultiplied"; colour space 0 "none", 1 "srgb", 2 "display_p3"; vsync 0 or 1.
struct GpuSurfaceOptions {
  std::uint8_t backend;
  std::uint8_t pixelFormat;
  std::uint8_t presentMode;
  std::uint8_t alphaMode;
  std::uint8_t colorSpace;
  std::uint8_t vsync;
};

// The settings of a view created without GPU keys: "metal", "bgra8_unorm", "timer", "opaque",
// "srgb", vsync on.
inline constexpr GpuSurfaceOptions kDefaultGpuSurfaceOptions{1, 1, 1, 1, 1, 1};

// A GPU surface's live figures. status: 0 unavailable, 1 initializing, 2 ready, 3 lost.
struct GpuSurfaceState {
  float width, height, scale;
  std::uint64_t frame;
  std::uint64_t timestampNs;
  std::uint64_t frameIntervalNs;
  std::uint64_t inputCount;
  std::uint64_t inputTimestampNs;
  std::uint64_t inputLatencyNs;
  std::uint64_t inputLatencyBudgetNs;
  std::uint64_t inputLatencyBudgetExceededCount;
  bool inputLatencyBudgetOk;
  std::uint64_t firstFrameLatencyNs;
  std::uint64_t firstFrameLatencyBudgetNs;
  std::uint64_t firstFrameLatencyBudgetExceededCount;
  bool firstFrameLatencyBudgetOk;
  bool nonblank;
  bool occluded;
  std::uint32_t sampleColor;
  std::uint8_t status;
  std::uint64_t creationTimeNs;  // CLOCK_MONOTONIC at creation; 0 when the clock failed
  // Kept by the frame step.
  std::uint64_t pendingInputTimestampNs;  // input not yet shown; 0: none
  bool inputLatencyBudgetPinned;          // clear: the budget follows the frame interval
  bool firstFramePresented;
  bool frameRequested;
  bool surfaceCached;        // a drawn surface of the current size and scale is kept; cleared by a resize
  std::uint8_t layoutState;  // 2 bits; 0: no layout pending, 2: the surface changed size
  std::uint64_t lastProfiledTimestampNs;  // 0 while profiling is off
  std::uint8_t backend, pixelFormat, presentMode, colorSpace;
  bool vsync;
  // How the view's last presented frame left: 0 none yet, 1 as a draw packet, 2 as pixels.
  std::uint8_t presentPath;
};

// Upload, retain and evict counts of one cache of the frame compiler.
struct CacheCounts {
  std::uint64_t upload, retain, evict;
};

// The statistics of a view's last compiled canvas frame. risk: 0 idle, 1 low, 2 moderate, 3 high.
struct CanvasFrameStatistics {
  std::uint64_t revision;
  std::uint64_t commandCount;
  bool requiresRender;
  bool fullRepaint;
  std::uint64_t batchCount;
  std::uint64_t encoderCommandCount, encoderCacheActionCount, encoderBindPipelineCount, encoderDrawBatchCount;
  std::uint64_t pipelineCount;
  CacheCounts pipelines;
  std::uint64_t pathGeometryCount, pathGeometryVertexCount, pathGeometryIndexCount;
  CacheCounts pathGeometries;
  std::uint64_t imageCount;
  CacheCounts images;
  std::uint64_t layerCount, layerOpacityCount, layerClipCount, layerTransformCount;
  CacheCounts layers;
  std::uint64_t resourceCount;
  CacheCounts resources;
  std::uint64_t visualEffectCount, visualEffectShadowCount, visualEffectBlurCount;
  CacheCounts visualEffects;
  std::uint64_t glyphAtlasEntryCount;
  CacheCounts glyphAtlas;
  std::uint64_t textLayoutCount, textLayoutLineCount;
  CacheCounts textLayouts;
  std::uint64_t gpuPacketCommandCount, gpuPacketCacheActionCount, gpuPacketCachedResourceCommandCount,
      gpuPacketUnsupportedCommandCount;
  bool gpuPacketRepresentable;
  std::uint64_t changeCount;
  std::uint64_t budgetExceededCount;
  bool budgetOk;
  // One flag per budget word, in budget order: 1 when the frame exceeds that budget.
  std::uint8_t budgetExceeded[23];
  bool dirtyBoundsPresent;
  Rect dirtyBounds;
  std::uint64_t profileWorkUnits;
  std::uint8_t profileRisk;
  float profileSurfaceArea, profileDirtyArea, profileDirtyRatio;
};

inline constexpr std::size_t kMaxViewRoleBytes = 64;
inline constexpr std::size_t kMaxViewAccessibilityLabelBytes = 256;
inline constexpr std::size_t kMaxViewTextBytes = 1024;
inline constexpr std::size_t kMaxViewCommandBytes = 128;

// The texts a native view keeps, each in its fixed buffer.
struct ViewTexts {
  char role[kMaxViewRoleBytes];
  std::uint16_t roleLength;
  char accessibilityLabel[kMaxViewAccessibilityLabelBytes];
  std::uint16_t accessibilityLabelLength;
  char text[kMaxViewTextBytes];
  std::uint16_t textLength;
  char command[kMaxViewCommandBytes];
  std::uint16_t commandLength;
};

// The view an input method composes text in, while a composition is active.
struct CompositionTarget {
  std::uint64_t windowId;
  char label[64];
  std::uint8_t labelLength;
  bool active;
};

}  // namespace ui
