// GPU planning: what submitting a compiled frame plan would cost the GPU surface. The packet plan
// counts the plan entries inside the damage and those that rely on GPU-side cached resources or
// that the GPU path cannot draw; the encoder plan counts begin, scissor, cache actions, pipeline
// binds and draws; the budget check flags which of the view's 23 budgets the frame exceeds; the
// profile estimates the work and a risk class. Together they make the canvas report of a frame.
#pragma once

#include <cstdint>

#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/view_records.h"

namespace ui::frame {

inline constexpr std::uint64_t kCanvasBudgetCount = 23;
static_assert(sizeof(CanvasFrameStatistics::budgetExceeded) == kCanvasBudgetCount);

// What GPU planning reads of a frame plan.
struct GpuPlanningInput {
  ExtensionHook hook;  // the frame's scene-observation hook: the packet and encoder plans ask it
  const RenderPlanEntry* plan;
  std::uint64_t planCount;
  const RenderBatch* batches;
  std::uint64_t batchCount;
  // Action counts in family order: pipelines, paths, images, layers, resources, effects, glyphs,
  // text layouts; and each family's upload, retain and evict counts.
  std::uint64_t actionCounts[8];
  CacheCounts familyCounts[8];
  CommandExtent damage;
  std::uint8_t fullRepaint;
  float viewportWidth, viewportHeight;
  std::uint64_t retainedPipelineCount;
  std::uint64_t pathCount, pathVertices, pathIndices;
  std::uint64_t imageCount;
  std::uint64_t layerCount, layerOpacityCount, layerClipCount, layerTransformCount;
  std::uint64_t resourceCount;
  std::uint64_t effectCount, shadowCount, blurCount;
  std::uint64_t glyphCount;
  std::uint64_t textLayoutCount, textLayoutLineCount;
  std::uint64_t changeCount;
  std::uint64_t budgets[kCanvasBudgetCount];
};

struct GpuPacketPlan {
  std::uint64_t commandCount, cacheActionCount, cachedResourceCommandCount, unsupportedCommandCount;
  std::uint8_t mode;  // 0 inactive, 1 damage, 2 full repaint
};

struct GpuEncoderPlan {
  std::uint64_t commandCount, cacheActionCount, bindPipelineCount, drawBatchCount;
};

[[nodiscard]] GpuPacketPlan planGpuPackets(const GpuPlanningInput& in) noexcept;
[[nodiscard]] GpuEncoderPlan planGpuEncoder(const GpuPlanningInput& in) noexcept;

struct CanvasBudgetFlags {
  std::uint8_t exceeded[kCanvasBudgetCount];
  std::uint64_t count;
};
[[nodiscard]] CanvasBudgetFlags checkCanvasFrameBudgets(const GpuPlanningInput& in, const GpuEncoderPlan& encoder) noexcept;

struct CanvasFrameProfile {
  std::uint64_t workUnits;
  std::uint8_t risk;
  float surfaceArea, dirtyArea, dirtyRatio;
};
[[nodiscard]] CanvasFrameProfile profileCanvasFrame(const GpuPlanningInput& in, const GpuEncoderPlan& encoder) noexcept;

// The canvas part of the frame report (revision and command count are the caller's): the
// summary, the 23 budget flags and the profile.
[[nodiscard]] CanvasFrameStatistics summariseCanvasFrame(const GpuPlanningInput& in, std::uint64_t revision,
                                                         std::uint64_t commandCount) noexcept;

}  // namespace ui::frame
