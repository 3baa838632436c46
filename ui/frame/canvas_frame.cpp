#include "ui/frame/canvas_frame.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "ui/frame/commands/render_command_list.h"

namespace ui::frame {

namespace {

bool differs(float a, float b) noexcept { return !(a == b); }  // a NaN always differs

struct Viewport {
  float width, height;
};

Viewport chooseViewport(const CanvasFrameInput& in, const ViewRecord& view) noexcept {
  if (in.viewportWidth > 0 && in.viewportHeight > 0) return {in.viewportWidth, in.viewportHeight};
  if (view.gpu.width > 0 && view.gpu.height > 0) return {view.gpu.width, view.gpu.height};
  return {static_cast<float>(view.frame.width), static_cast<float>(view.frame.height)};
}

bool anyHook(const CanvasFrameInput& in) noexcept {
  return in.renderPlanningHook != nullptr || in.renderOverrideHook != nullptr || in.damageHook != nullptr ||
         in.sceneObservationHook != nullptr || in.textCacheHook != nullptr;
}

}  // namespace

CanvasRenderState* canvasRenderState(RuntimeState& state, std::size_t viewIndex, bool create) noexcept {
  if (state.canvasPools == nullptr || viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) return nullptr;
  const std::uint64_t id = state.views[viewIndex].id;
  if (id == 0) return nullptr;
  CanvasRenderState* free = nullptr;
  for (CanvasRenderState& slot : state.canvasPools->views) {
    if (slot.viewId == id) return &slot;
    if (free != nullptr || !create) continue;
    bool live = false;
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
  free->retainedSceneValid = 0;
  free->background = {0, 0, 0, 0};
  return free;
}

PlatformError installRenderCommandsForTesting(RuntimeState& state, std::size_t viewIndex, const RenderCommand* commands,
                                              std::uint64_t count) noexcept {
  if (PlatformError e = checkRenderCommandBudgets(commands, count); e != PlatformError::Success) return e;
  CanvasRenderState* r = canvasRenderState(state, viewIndex, true);
  if (r == nullptr) return PlatformError::ViewNotFound;
  if (count != 0) std::memcpy(r->commands, commands, count * sizeof(RenderCommand));
  r->commandCount = count;
  ++r->revision;
  return PlatformError::Success;
}

void compileCanvasFrame(CanvasFrameOutput& output, RuntimeState& state, std::size_t viewIndex,
                        const CanvasFrameInput& input, const CanvasFrameWorkspace& workspace) noexcept {
  auto fail = [&output](PlatformError e) { output.status = e; };
  if (anyHook(input)) return fail(PlatformError::UnsupportedService);
  if (viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews || state.canvasPools == nullptr)
    return fail(PlatformError::ViewNotFound);
  ViewRecord& view = state.views[viewIndex];
  CanvasRenderState* render = canvasRenderState(state, viewIndex, true);
  if (render == nullptr) return fail(PlatformError::ViewNotFound);
  CanvasFrameLists& lists = state.canvasPools->frame;

  CanvasFramePlan plan{};
  plan.frameNumber = input.frameNumber;
  plan.frameTimeNs = input.frameTimeNs;
  plan.rasterScale = std::string_view(state.options.platform.name.data, state.options.platform.name.size) == "macos" ? 3.0f : 1.0f;
  const Viewport viewport = chooseViewport(input, view);
  plan.viewportWidth = viewport.width;
  plan.viewportHeight = viewport.height;
  plan.deviceScale = input.deviceScale;
  plan.commands = render->commands;
  plan.commandCount = render->commandCount;
  plan.commandRevision = render->revision;

  if (PlatformError e = sampleCanvasMotions(render->motions, render->motionCount, input.frameTimeNs, lists.sampled,
                                            lists.sampledCount);
      e != PlatformError::Success)
    return fail(e);
  if (PlatformError e = mergeRenderOverrides(lists.sampled, lists.sampledCount, input.explicitOverrides,
                                             input.explicitOverrideCount, lists.merged, lists.mergedCount);
      e != PlatformError::Success)
    return fail(e);
  const RenderOverride* previous = input.previousOverrideCount != 0 ? input.previousOverrides : render->previousOverrides;
  const std::uint64_t previousCount =
      input.previousOverrideCount != 0 ? input.previousOverrideCount : render->previousOverrideCount;

  const bool commandsChanged = render->revision != render->compiledRevision;
  const bool geometryChanged = differs(viewport.width, render->compiledWidth) ||
                               differs(viewport.height, render->compiledHeight) ||
                               differs(input.deviceScale, render->compiledScale);
  if (input.forceFullCompile == 0 && !commandsChanged && render->retainedSceneValid == 1 && !geometryChanged &&
      lists.mergedCount == 0 && previousCount == 0) {
    plan.commands = nullptr;
    plan.commandCount = 0;
    plan.unchanged = 1;
    view.canvas.revision = render->revision;
    view.canvas.commandCount = render->commandCount;
    output.plan = plan;
    output.status = PlatformError::Success;
    return;
  }

  const RenderPlanResult planned =
      planRenderCommands(render->commands, render->commandCount, workspace.planEntries, workspace.planCapacity);
  if (planned.status != PlatformError::Success) return fail(planned.status);
  const OverrideOutcome applied =
      applyRenderOverrides(workspace.planEntries, planned.count, lists.merged, lists.mergedCount, previous,
                           previousCount, render->departing, render->departingCount);
  plan.plan = workspace.planEntries;
  plan.planCount = planned.count;
  plan.sceneBounds = applied.sceneBounds;
  plan.changeDamage = applied.changeDamage;
  plan.departingDamage = applied.departingDamage;

  // Until damage tracking exists every frame repaints whole: the viewport, or the scene bounds
  // when the viewport is empty.
  plan.damage = viewport.width > 0 && viewport.height > 0 ? CommandExtent{0, 0, viewport.width, viewport.height, 1}
                                                          : applied.sceneBounds;
  plan.fullRepaint = 1;

  view.canvas.revision = render->revision;
  view.canvas.commandCount = render->commandCount;
  view.canvas.requiresRender = true;
  view.canvas.fullRepaint = true;
  output.plan = plan;
  output.status = PlatformError::Success;
}

}  // namespace ui::frame
