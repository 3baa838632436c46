// The canvas frame compiler: turns one canvas view's command list, motions and overrides into a
// frame plan, the culled and clipped render plan with its overrides applied, the scene bounds and
// the damage to redraw. The frame step and the software renderer call it on the UI thread.
//
// Built so far: set-up (viewport and raster scale), motion sampling, the override merge, the
// unchanged-frame shortcut, render planning, override application and a full-repaint damage. The
// batch, cache, path, image, layer, resource, effect, glyph, text layout and scene-change stages
// give empty lists for now, so every compiled frame repaints in full. Nothing is stored into the
// view after a compile except its canvas report (revision and command count).
//
// The extension hooks of a frame (render planning, overrides, damage, scene observation, text
// cache) are not exchanged yet: a frame input with any of them set answers UnsupportedService.
// Without hooks a compile allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/frame/render_overrides.h"
#include "ui/frame/render_planning.h"
#include "ui/runtime/canvas_render_state.h"
#include "ui/runtime/runtime_state.h"

namespace ui::frame {

inline constexpr std::uint64_t kRenderPlanCapacity = 2048;
inline constexpr std::uint64_t kDefaultRetentionFrames = 120;

struct CanvasFrameInput {
  const void* renderPlanningHook = nullptr;
  const void* renderOverrideHook = nullptr;
  const void* damageHook = nullptr;
  std::uint64_t frameNumber = 0;
  std::uint64_t frameTimeNs = 0;  // motions are sampled at it
  const RenderOverride* explicitOverrides = nullptr;  // merged over the sampled ones
  std::uint64_t explicitOverrideCount = 0;
  const RenderOverride* previousOverrides = nullptr;  // count 0: the view's stored list
  std::uint64_t previousOverrideCount = 0;
  const void* sceneObservationHook = nullptr;
  const void* textCacheHook = nullptr;
  std::uint64_t textLayoutRetentionFrames = kDefaultRetentionFrames;
  std::uint64_t glyphRetentionFrames = kDefaultRetentionFrames;
  float viewportWidth = 0;  // not above 0: the view's surface size, else its frame size
  float viewportHeight = 0;
  float deviceScale = 1;
  std::uint8_t forceFullCompile = 0;  // 1 disables the unchanged-frame shortcut
};

// The caller's storage for the output lists; the compiler writes them and reports their counts.
struct CanvasFrameWorkspace {
  RenderPlanEntry* planEntries;
  std::uint64_t planCapacity;
};

struct CanvasFramePlan {
  std::uint64_t frameNumber;
  std::uint64_t frameTimeNs;
  const RenderCommand* commands;  // the view's list
  std::uint64_t commandCount;
  std::uint64_t commandRevision;
  const RenderPlanEntry* plan;
  std::uint64_t planCount;
  CommandExtent sceneBounds;  // after override application
  CommandExtent changeDamage;
  CommandExtent departingDamage;
  CommandExtent damage;  // the rectangle to redraw
  float rasterScale;
  float deviceScale;
  float viewportWidth, viewportHeight;
  std::uint8_t fullRepaint;
  std::uint8_t unchanged;  // the shortcut was taken: every list is empty and there is no damage
};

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

// Stands in for the paint walk's commit until it is built: checks the list against the budgets,
// copies it into the view and advances its revision.
[[nodiscard]] PlatformError installRenderCommandsForTesting(RuntimeState& state, std::size_t viewIndex,
                                                            const RenderCommand* commands, std::uint64_t count) noexcept;

}  // namespace ui::frame
