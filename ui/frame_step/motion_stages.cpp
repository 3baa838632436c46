/*
 * Moves one canvas view's widget motions, reveal, settling offsets and tooltips to the time `now`,
 * in nanoseconds. The three motion stages turn the stored start times into progress, through the
 * compiled hook when one is set, and drop what has finished. While anything still moves they ask
 * for another frame, so the motion drives itself until nothing is left. The results leave through
 * optional layer services, each checked for null, and the first error ends the stage. Tooltips
 * work by deadlines alone and request no frame here.
 */
#include "ui/frame_step/motion_stages.h"

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/frame_step.h"
#include "ui/frame_step/motion_hook.h"
#include "ui/frame_step/motion_physics.h"
#include "ui/frame_step/scroll_momentum.h"
#include "ui/frame_step/tooltip_timing_hook.h"
#include "ui/paint/dirty_regions.h"

namespace ui::frame {

namespace {

// Returns `r.count` when no node has the id, so callers must compare with the count before they
// index. The first match wins.
std::uint64_t findNode(const RetainedLayout& r, std::uint64_t id) noexcept {
  for (std::uint64_t i = 0; i < r.count; ++i)
    if (r.nodes[i].id == id) return i;
  return r.count;
}

}  // namespace

// Inside an input scope a view is only marked (the first 32 views); closing the scope publishes
// and paints it once.
namespace {
bool insideInputScope(const RuntimeState& state) noexcept {
  return state.inputPools != nullptr && state.inputPools->scopeDepth != 0;
}
}  // namespace

PlatformError publishAndPaint(RuntimeState& state, std::size_t vi) noexcept {
  if (insideInputScope(state)) {
    if (vi < kDeferredViewCount) {
      state.inputPools->pendingRepaint[vi] = 1;
      state.inputPools->pendingPublication[vi] = 1;
    }
    return PlatformError::Success;
  }
  const LayerServices& ls = state.layerServices;
  // Publishing comes before painting, and an error here leaves the view unpainted.
  if (ls.publishAccessibilityTree != nullptr)
    if (PlatformError e = ls.publishAccessibilityTree(ls.context, &state, vi, true); e != PlatformError::Success) return e;
  const CanvasRenderState* render = canvasRenderState(state, vi, false);
  if (render != nullptr && render->paintOnMotion != 0 && ls.paintWalk != nullptr) return ls.paintWalk(ls.context, &state, vi);
  return PlatformError::Success;
}

// Both the missing-node and the finished case remove an entry by moving the last one into its
// slot. The index then stays put so that the moved entry is stepped in this same frame.
PlatformError advanceWidgetMotions(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept {
  ViewRecord& view = state.views[vi];
  CanvasRenderState* render = canvasRenderState(state, vi, false);
  RetainedLayout& r = view.retained;
  if (render == nullptr || r.nodes == nullptr || r.count == 0) return PlatformError::Success;
  for (std::uint64_t m = 0; m < render->widgetMotionCount;) {
    WidgetMotion& motion = render->widgetMotions[m];
    const std::uint64_t at = findNode(r, motion.nodeId);
    if (at == r.count) {
      motion = render->widgetMotions[--render->widgetMotionCount];
      continue;
    }
    MotionTiming timing{motion.startNs, motion.durationMs, motion.easing, motion.mass, motion.stiffness, motion.damping};
    const ExtensionHook hook = render->motionHook;
    const float p = hook != nullptr ? compiledMotionProgress(hook, timing, now) : timedMotionProgress(timing, now);
    // The progress call may set the start time on the local copy. Without this write back, a
    // motion that has just begun would begin again on each frame.
    motion.startNs = timing.startNs;
    bool done = p >= 1;
    // A finished motion takes the target itself, free of rounding. Before that it interpolates:
    // from 0.2 to 0.5 at progress 0.5 gives 0.35.
    float ratio = done ? motion.targetRatio : motion.startRatio + p * (motion.targetRatio - motion.startRatio);
    // With a hook, the pose replaces both the ratio and the decision that the motion is over, so
    // progress 1 alone does not end it.
    if (hook != nullptr) {
      const MotionPose pose = compiledMotionPose(hook, motion_hook::kPoseMotion, p, motion.startRatio, 0,
                                                 motion.targetRatio, 0);
      done = pose.done;
      ratio = pose.first;
    }
    bool changed = false;
    Rect area{};
    const LayerServices& ls = state.layerServices;
    if (ls.updateSplitPanes != nullptr)
      if (PlatformError e = ls.updateSplitPanes(ls.context, &state, vi, at, done, ratio, &changed, &area);
          e != PlatformError::Success)
        return e;
    if (changed)
      if (PlatformError e = paint::markViewDirtyRegion(state, vi, area); e != PlatformError::Success) return e;
    if (!done) {
      ++m;
      continue;
    }
    // A motion is listed as settled only if its last step changed nothing and the node already
    // holds the target. An id is listed once, and a full list takes no more.
    if (!changed && r.nodes[at].value == motion.targetRatio) {
      bool listed = false;
      for (std::uint64_t k = 0; k < render->settledMotionCount; ++k) listed = listed || render->settledMotions[k] == motion.nodeId;
      if (!listed && render->settledMotionCount < kMaxSettledMotions)
        render->settledMotions[render->settledMotionCount++] = motion.nodeId;
    }
    motion = render->widgetMotions[--render->widgetMotionCount];
  }
  return render->widgetMotionCount != 0 ? requestViewFrame(state, vi) : PlatformError::Success;
}

PlatformError advanceRevealStage(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept {
  ViewRecord& view = state.views[vi];
  CanvasRenderState* render = canvasRenderState(state, vi, false);
  RetainedLayout& r = view.retained;
  if (render == nullptr || render->reveal.active == 0 || r.nodes == nullptr) return PlatformError::Success;
  // The node index also selects the entry in `render->nodes`, so the walk is bounded by
  // `kMaxCanvasWidgetNodes` as well as by the layout's count.
  const std::uint64_t count = r.count < kMaxCanvasWidgetNodes ? r.count : kMaxCanvasWidgetNodes;
  const RevealStep step = advanceRevealTransition(render->reveal, r.nodes, count, render->nodes, now, render->motionHook);
  const LayerServices& ls = state.layerServices;
  if (step.moved) {
    // The layout has changed in place, so its revision rises before the semantic tree is rebuilt
    // from it.
    ++r.revision;
    if (ls.buildSemanticTree != nullptr)
      if (PlatformError e = ls.buildSemanticTree(ls.context, &state, vi); e != PlatformError::Success) return e;
    // Recording the moved area publishes and paints the view.
    const Rect area{step.dirty.x, step.dirty.y, step.dirty.width, step.dirty.height};
    if (PlatformError e = paint::markViewDirtyRegion(state, vi, area); e != PlatformError::Success) return e;
    return step.done ? PlatformError::Success : requestViewFrame(state, vi);
  }
  // Nothing moved, so no area was recorded. A transition that ends this way has to publish and
  // paint here.
  return step.done ? publishAndPaint(state, vi) : requestViewFrame(state, vi);
}

// Survivors are packed to the front in their old order. `kept` never passes `i`, so a write cannot
// overwrite an entry still to be read. The view is painted even when none is left, which shows the
// content at rest.
PlatformError advanceSettlingOffsets(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept {
  ViewRecord& view = state.views[vi];
  CanvasRenderState* render = canvasRenderState(state, vi, false);
  if (render == nullptr || render->settlingCount == 0) return PlatformError::Success;
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < render->settlingCount && i < kMaxSettlingOffsets; ++i) {
    SettlingOffset e = render->settling[i];
    if (e.nodeId == 0 || view.retained.nodes == nullptr || findNode(view.retained, e.nodeId) == view.retained.count)
      continue;
    MotionTiming timing{e.startNs, e.durationMs, e.easing, e.mass, e.stiffness, e.damping};
    const ExtensionHook hook = render->motionHook;
    const float p = hook != nullptr ? compiledMotionProgress(hook, timing, now) : timedMotionProgress(timing, now);
    // The offset shrinks to zero as progress grows: 10 at progress 0.5 leaves 5.
    float x = e.initialX * (1 - p), y = e.initialY * (1 - p);
    bool done = p >= 1;
    if (hook != nullptr) {
      const MotionPose pose = compiledMotionPose(hook, motion_hook::kPoseSettling, p, e.initialX, e.initialY, 0, 0);
      done = pose.done;
      x = pose.first, y = pose.second;
    }
    if (done) continue;
    e.startNs = timing.startNs;
    e.currentX = x;
    e.currentY = y;
    render->settling[kept++] = e;
  }
  render->settlingCount = kept;
  if (insideInputScope(state)) {
    // Only a repaint is marked, not a publication as in `publishAndPaint`.
    if (vi < kDeferredViewCount) state.inputPools->pendingRepaint[vi] = 1;
  } else if (render->paintOnMotion != 0 && state.layerServices.paintWalk != nullptr)
    if (PlatformError e = state.layerServices.paintWalk(state.layerServices.context, &state, vi); e != PlatformError::Success)
      return e;
  return kept != 0 ? requestViewFrame(state, vi) : PlatformError::Success;
}

void clearPendingTooltip(CanvasTooltipState& t) noexcept {
  t.pending = 0;
  t.pendingAnchor = {};
  t.showDeadlineNs = 0;
  t.hideDeadlineNs = 0;
}

void hideShownTooltip(CanvasTooltipState& t, std::uint64_t now) noexcept {
  t.shown = 0;
  t.shownAnchor = {};
  t.hideDeadlineNs = 0;
  t.pinned = 0;
  // The cast makes the multiplication 64 bits wide. A window of 300 ms ends 300,000,000 ns after
  // `now`.
  t.reopenCooldownEndNs = now + static_cast<std::uint64_t>(t.reopenWindowMs) * 1'000'000u;
}

// The pending values must be copied before they are cleared.
void promotePendingTooltip(CanvasTooltipState& t) noexcept {
  t.shown = t.pending;
  t.shownAnchor = t.pendingAnchor;
  t.pending = 0;
  t.pendingAnchor = {};
  t.showDeadlineNs = 0;
  t.hideDeadlineNs = 0;
  t.pinned = 0;
}

PlatformError runTooltipTimers(RuntimeState& state, std::size_t vi, std::uint64_t now) noexcept {
  ViewRecord& view = state.views[vi];
  CanvasRenderState* render = canvasRenderState(state, vi, false);
  if (render == nullptr) return PlatformError::Success;
  const LayerServices& ls = state.layerServices;
  auto place = [&]() { return ls.placeTooltips != nullptr ? ls.placeTooltips(ls.context, &state, vi) : PlatformError::Success; };
  CanvasTooltipState& t = render->tooltip;
  // The hook takes over the whole decision, including the focus check below.
  if (t.timingHook != nullptr) return runCompiledTooltipTimers(state, vi, now);
  // Losing focus or the active application cancels a tooltip still waiting. One already shown
  // stays and loses its hide deadline, so nothing needs placing.
  if (!view.windowFocused || state.applicationActive != 1) {
    clearPendingTooltip(t);
    return PlatformError::Success;
  }
  // A hide deadline of 0 means none, and a pinned tooltip ignores its deadline. Hiding runs before
  // showing, so when both are due the old tooltip is placed away before the new one is promoted.
  if (t.shown != 0 && t.pinned == 0 && t.hideDeadlineNs != 0 && t.hideDeadlineNs <= now) {
    hideShownTooltip(t, now);
    if (PlatformError e = place(); e != PlatformError::Success) return e;
  }
  if (t.pending != 0 && now >= t.showDeadlineNs) {
    promotePendingTooltip(t);
    return place();
  }
  return PlatformError::Success;
}

}  // namespace ui::frame
