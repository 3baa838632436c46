// The plan stages that list what a frame needs on the GPU side, each for its retained cache:
//
// - planPathGeometry: one mesh per fill_path and stroke_path of the render plan, sized from its
//   verb counts (curves at 12 segments) with a content key;
// - planImages: the draw_image commands of the plan, one entry per distinct image and key, with
//   use counts and the union of their bounds;
// - planLayers: runs of consecutive plan entries under the same non-plain opacity, clip and
//   transform;
// - planRenderResources: gradients, images as drawn, text runs, shadows and blurs of the whole
//   command list (visible or not);
// - planVisualEffects: every shadow and blur of the command list with the area it may touch.
//
// Each writes into a caller's list of fixed capacity and ends with the list's own status when it
// is full; a capacity of 0 leaves the list empty where the stage allows it. Nothing allocates.
#pragma once

#include <cstdint>

#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/platform_error.h"

namespace ui::frame {

template <class Entry>
struct PlanList {
  Entry* entries = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
};

// Appends the mesh of one path (nothing when it yields no vertex or index), or answers
// PathGeometryListFull.
[[nodiscard]] PlatformError appendPathGeometry(PlanList<PathGeometryEntry>& list, bool stroke,
                                               const RenderPlanEntry& entry, std::uint64_t planIndex,
                                               const PathElement* elements, std::uint64_t count,
                                               float strokeWidth) noexcept;

[[nodiscard]] PlatformError planPathGeometry(const RenderPlanEntry* plan, std::uint64_t planCount,
                                             PlanList<PathGeometryEntry>& list) noexcept;

[[nodiscard]] std::uint64_t imageContentKey(std::uint64_t imageId, const ImageTableEntry* record) noexcept;

[[nodiscard]] PlatformError planImages(const RenderPlanEntry* plan, std::uint64_t planCount,
                                       const ImageTableEntry* table, std::uint64_t tableCount,
                                       PlanList<ImagePlanEntry>& list) noexcept;

[[nodiscard]] PlatformError planLayers(const RenderPlanEntry* plan, std::uint64_t planCount,
                                       PlanList<LayerEntry>& list) noexcept;

[[nodiscard]] PlatformError planRenderResources(const RenderCommand* commands, std::uint64_t count,
                                                PlanList<RenderResourceEntry>& list) noexcept;

[[nodiscard]] PlatformError planVisualEffects(const RenderCommand* commands, std::uint64_t count,
                                              PlanList<VisualEffectEntry>& list) noexcept;

// The union of two bounds as the image and layer plans take it: both normalised; empty and empty
// give zeros, one empty gives the other, else the bounding box (a NaN edge yields the other).
[[nodiscard]] RenderRect unionPlanBounds(const RenderRect& a, const RenderRect& b) noexcept;

// The key fields each family's cache matches on; the anchor is the item's plan or command
// position when it has no element id.
[[nodiscard]] PathGeometryKey pathGeometryKey(const PathGeometryEntry& e) noexcept;
[[nodiscard]] ImageKey imageKey(const ImagePlanEntry& e) noexcept;
[[nodiscard]] LayerKey layerKey(const LayerEntry& e) noexcept;
[[nodiscard]] RenderResourceKey renderResourceKey(const RenderResourceEntry& e) noexcept;
[[nodiscard]] VisualEffectKey visualEffectKey(const VisualEffectEntry& e) noexcept;

}  // namespace ui::frame
