// Batches, scene changes and damage of a frame compile.
//
// - planRenderBatches cuts the render plan into runs one pipeline draws with one opacity and clip.
// - decideSceneRepaint and listSceneChanges compare this frame's identified commands with the
//   view's retained scene: objects added, removed and changed with the bounds each touches, and
//   whether the frame must repaint in full (new geometry, no valid retained scene, or a changed
//   list holding a visible command nothing identifies).
// - diffPacketDamage compares this frame's draw packets with the last committed frame's: the old
//   and new bounds of every packet whose content changed, came or went, in up to 8 rectangles;
//   snapDamageToPixels grows damage outward to whole device pixels; blurSamplesDamage tells
//   whether a visible blur reads pixels inside the damage (the frame then repaints in full).
#pragma once

#include <cstdint>

#include "ui/runtime/frame_plan_records.h"
#include "ui/runtime/platform_error.h"

namespace ui::frame {

struct BatchList {
  RenderBatch* entries = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
};

[[nodiscard]] std::uint8_t renderBatchKind(const RenderCommand& command) noexcept;
[[nodiscard]] PlatformError planRenderBatches(const RenderPlanEntry* plan, std::uint64_t count, BatchList& batches) noexcept;

// A visible command nothing names across frames: element id 0 and an extent.
[[nodiscard]] bool hasAnonymousVisibleCommand(const RenderCommand* commands, std::uint64_t count) noexcept;

struct SceneRepaintInput {
  bool force;
  bool commandsChanged;
  bool geometryChanged;
  bool retainedSceneValid;
  bool viewFullRepaint;
  bool previousPackets;
  bool viewportMatchesPackets;  // width, height and scale equal those of the last committed frame
};

struct SceneRepaintDecision {
  bool fullRepaint;
  bool packetDamageAllowed;
};

[[nodiscard]] SceneRepaintDecision decideSceneRepaint(const SceneRepaintInput& in, const RenderCommand* commands,
                                                      std::uint64_t count) noexcept;

struct SceneChangeList {
  SceneChange* entries = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t count = 0;
};

struct SceneChangeOptions {
  bool forceScan = false;
  bool forceIndex = false;
};

// Removed objects first (retained order), then added and changed ones (command order).
[[nodiscard]] PlatformError listSceneChanges(const RenderCommand* commands, std::uint64_t count,
                                             const RetainedSceneObject* retained, std::uint64_t retainedCount,
                                             SceneChangeList& changes, SceneChangeOptions options = {}) noexcept;

void addDamageRect(DamageRegion& region, const RenderRect& rect) noexcept;

// The region's valid byte is 0 when the packets that kept their content changed order, or when
// the thread cannot get the pages the comparison works in; the caller then falls back to the
// scene changes.
void diffPacketDamage(DamageRegion& region, const DrawPacket* previous, std::uint64_t previousCount,
                      const DrawPacket* current, std::uint64_t count) noexcept;

// Whether the calling thread has mapped the scratch the change lists and packet damage work in.
[[nodiscard]] bool sceneScratchMappedForTesting() noexcept;

struct LogicalSpan {
  float origin, width;
};
[[nodiscard]] LogicalSpan pixelSpanToLogical(double deviceStart, double deviceEnd, float scale) noexcept;

[[nodiscard]] CommandExtent snapDamageToPixels(const CommandExtent& rect, float scale, float surfaceWidth,
                                               float surfaceHeight) noexcept;

[[nodiscard]] bool blurSamplesDamage(const RenderPlanEntry* plan, std::uint64_t count, const CommandExtent& damage,
                                     float rasterScale) noexcept;

}  // namespace ui::frame
