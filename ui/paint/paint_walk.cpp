/*
 * Builds a list of render commands from a view's retained widget nodes, compares it with the list
 * committed last and turns the differences into dirty rectangles. paintWalk gathers the
 * interaction inputs, paintWalkWithInputs checks the view and picks a scratch by nesting depth,
 * and walk does the rest: it resolves the targets, lets paintTree run its passes, then compares,
 * commits and records what changed. The passes share the published plans, lane, root bounds and
 * child index, which are put back before walk returns. A painting error returns before the commit,
 * so the retained list stays as it was.
 */
#include "ui/paint/paint_walk.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_hooks.h"
#include "ui/layout/scroll_content.h"
#include "ui/layout/text_field.h"
#include "ui/paint/chart_readout.h"
#include "ui/paint/child_painting.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/interaction_targets.h"
#include "ui/paint/motion_tracks.h"
#include "ui/paint/paint_walk_plan.h"
#include "ui/paint/presentation.h"
#include "ui/paint/walk_support.h"
#include "ui/paint/widget_layers.h"
#include "ui/paint/widget_wrappers.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/frame_profile.h"
#include "ui/runtime/panic.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/snapshot_operation.h"

namespace ui::paint {

namespace {

// One walk's list, side tables and change records.
struct WalkScratch {
  RenderCommand commands[kMaxRenderCommands];
  DisplayListSideData side;
  ChangeRecords changes;
  ChildIndex children;
  PaintContext context;
  DisplayListBuffer list;
};

// Walks may nest on a thread (a walk started while another one's state is published); each
// depth has its own scratch.
inline constexpr int kScratchDepth = 4;

// Per-thread memory that outlives a walk. depth counts the walks now running on the thread and
// picks the scratch, so the outermost walk uses slot 0 and one nested inside it uses slot 1. last
// points into one of these scratches and stays valid between walks, because a filled slot is not
// freed before the thread ends.
struct ThreadPaintState {
  std::unique_ptr<WalkScratch> scratch[kScratchDepth];
  int depth = 0;
  CommandExtent rootBounds{};
  const DisplayListBuffer* last = nullptr;
};

thread_local ThreadPaintState tPaint;

// Allocates the slot on first use and hands out the same object afterwards, still holding what the
// previous walk at that depth left in it. depth must lie in 0 to 3, which paintWalkWithInputs
// checks before it calls.
WalkScratch& scratchAt(int depth) noexcept {
  std::unique_ptr<WalkScratch>& slot = tPaint.scratch[depth];
  if (!slot) {
    slot.reset(new (std::nothrow) WalkScratch);
    if (!slot) frameworkPanic("out of memory allocating per-thread canvas scratch");
  }
  return *slot;
}

// Publishes the walk's per-thread values (its plans, lane A, then the root bounds, which may
// read the presentation plan) and puts the previous ones back when it ends.
struct PublishedState {
  CommandExtent savedBounds;
  std::uint8_t savedLane;
  const CompiledPaintWalkPlan* savedPlan;
  const CompiledPresentationPlan* savedPresentation;
  // Each setter installs the new value and returns the old one, which the destructor needs. The
  // lane starts at 0 even when this walk is nested inside a replica drawn with lane 1.
  PublishedState(const PaintTree& tree, const CompiledPaintWalkPlan* plan,
                 const CompiledPresentationPlan* presentation) noexcept
      : savedBounds(tPaint.rootBounds),
        savedLane(setPaintWalkLane(0)),
        savedPlan(publishCompiledPaintWalkPlan(plan)),
        savedPresentation(publishCompiledPresentation(presentation)) {
    const std::optional<RenderRect> bounds = presentationRootBounds(tree);
    // The trailing 1 marks the extent as present. With no answer the default extent still replaces
    // the outer walk's bounds, so a nested walk does not report them as its own.
    tPaint.rootBounds = bounds ? CommandExtent{bounds->x, bounds->y, bounds->width, bounds->height, 1} : CommandExtent{};
  }
  ~PublishedState() {
    tPaint.rootBounds = savedBounds;
    setPaintWalkLane(savedLane);
    publishCompiledPaintWalkPlan(savedPlan);
    publishCompiledPresentation(savedPresentation);
  }
  PublishedState(const PublishedState&) = delete;
  PublishedState& operator=(const PublishedState&) = delete;
};

// A walk's presentation plan, released when the walk ends however it ends.
struct OwnedPresentationPlan {
  CompiledPresentationPlan plan{};
  bool held = false;
  OwnedPresentationPlan(const PaintTree& tree, const PaintContext& context, const InteractionTargets& targets) noexcept {
    // Without a hook, held stays false: paintTree then publishes a null plan and the destructor
    // has nothing to release.
    if (tree.presentationHook == nullptr) return;
    encodePresentationTree(plan, tree.presentationHook, tree, (context.snapGeometry & 1) != 0, targets, true,
                           context.scale);
    if (plan.error != PlatformError::Success) frameworkPanic("presentation plan allocation failed");
    held = true;
  }
  ~OwnedPresentationPlan() {
    if (held) releaseCompiledPresentation(plan);
  }
  // The address of plan is published during the walk, and a copy would release the same plan a
  // second time.
  OwnedPresentationPlan(const OwnedPresentationPlan&) = delete;
  OwnedPresentationPlan& operator=(const OwnedPresentationPlan&) = delete;
};

// Picks the widgets that surfacePass draws and that the scan in motionPass skips. An anchor or one
// of the kinds 19 to 21 is enough; the mask keeps the low six bits of kind.
bool isSurface(const WidgetNode& n) noexcept {
  const unsigned kind = n.kind & 63u;
  return n.anchored != 0 || (kind >= 19 && kind <= 21);
}

// Hidden on its chain, or under a disclosure (not itself) whose content is not shown.
bool suppressed(const WidgetNode* nodes, std::uint64_t count, std::uint64_t index) noexcept {
  // Climbs from the node through its parents and stops at a root, at a suppressing node or at an
  // index outside the array, so the parent links must not form a cycle.
  for (std::uint64_t at = index; at < count;) {
    const WidgetNode& n = nodes[at];
    if ((n.hidden & 1) != 0) return true;
    // A closed disclosure still draws itself. If node 3 is a closed kind 14 and node 5 is its
    // child, the test succeeds for 5 when the climb reaches 3, while a query for 3 itself passes
    // over it because at equals index.
    if (at != index && (n.kind & 63u) == 14 && !layout::isExpanderContentRevealed(nodes, count, at)) return true;
    if (n.hasParent == 0) return false;
    at = n.parentIndex;
  }
  return false;
}

// Carries the arguments of dispatchRenderCapability through the untyped pointer that dispatchCall
// receives. It holds borrowed pointers and lives on the caller's stack, so it must not be kept
// after the paint call returns.
struct DispatchCall {
  const PaintTree* tree;
  std::uint64_t index;
  const PaintContext* context;
  const InteractionTargets* targets;
};

PlatformError dispatchCall(void* opaque, DisplayListBuffer& list) noexcept {
  const DispatchCall& c = *static_cast<const DispatchCall*>(opaque);
  return dispatchRenderCapability(list, *c.tree, c.index, *c.context, *c.targets, 0);
}

// A plan's lane from its header link: the nodes in link order, at most one visit per node (a
// cyclic lane is a broken plan).
template <typename Visit>
PlatformError walkPlanLane(const CompiledPaintWalkPlan& plan, std::size_t headerAt,
                           std::optional<std::uint32_t> PaintWalkSlot::*next, Visit&& visit) noexcept {
  std::optional<std::uint32_t> at = paintWalkHeaderLink(plan, headerAt);
  for (std::uint64_t steps = 0; at; ++steps) {
    // With a count of 3, steps 0, 1 and 2 pass and a fourth node fails the check, so a lane that
    // loops back cannot run on. checkPlan tests the range of the links but not that they come to
    // an end.
    requireCompiled(steps < plan.count, "invalid compiled paint walk slot");
    if (PlatformError e = visit(std::uint64_t{*at}); e != PlatformError::Success) return e;
    at = decodePaintWalkSlot(plan, *at).*next;
  }
  return PlatformError::Success;
}

PlatformError motionPass(DisplayListBuffer& list, const PaintTree& tree, const PaintContext& context,
                         const InteractionTargets& targets) noexcept {
  if (tree.count == 0 || targets.motionCount == 0 || targets.replica != 0) return PlatformError::Success;
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree))
    return walkPlanLane(*plan, paint_walk_wire::kFirstMotionAt, &PaintWalkSlot::nextMotion,
                        [&](std::uint64_t i) noexcept {
                          if (suppressed(tree.nodes, tree.count, i)) return PlatformError::Success;
                          DispatchCall call{&tree, i, &context, &targets};
                          return paintWithPresentationTransform(list, tree, i, dispatchCall, &call);
                        });
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    // Own-layer widgets are left to surfacePass, which would otherwise draw them a second time.
    // Nodes with id 0 are not looked up among the motion entries.
    if (isSurface(n) || n.id == 0) continue;
    const PaintMotionEntry* m = findMotionEntry(targets, n.id);
    if (m == nullptr || (m->flags & 1) == 0 || suppressed(tree.nodes, tree.count, i)) continue;
    DispatchCall call{&tree, i, &context, &targets};
    if (PlatformError e = paintWithPresentationTransform(list, tree, i, dispatchCall, &call); e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

PlatformError surfacePass(DisplayListBuffer& list, const PaintTree& tree, const PaintContext& context,
                          const InteractionTargets& targets) noexcept {
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree))
    return walkPlanLane(*plan, paint_walk_wire::kFirstSurfaceAt, &PaintWalkSlot::nextSurface,
                        [&](std::uint64_t i) noexcept {
                          if (suppressed(tree.nodes, tree.count, i)) return PlatformError::Success;
                          return dispatchRenderCapability(list, tree, i, context, targets, 0);
                        });
  std::uint64_t surfaces = 0;
  for (std::uint64_t i = 0; i < tree.count; ++i)
    if (isSurface(tree.nodes[i])) ++surfaces;
  const LayerSettings layers = layerSettingsOf(context);
  // Layers are signed, so no starting value of lastLayer could stand for "nothing drawn yet"; this
  // flag does.
  bool first = true;
  std::int32_t lastLayer = 0;
  std::uint64_t lastIndex = 0;
  // Each round draws the surface with the smallest layer and index pair above the last one taken,
  // a selection sort that needs no storage. With surfaces at index 2 on layer 5, index 4 on layer
  // 1 and index 7 on layer 5, the rounds pick 4, then 2, then 7.
  for (std::uint64_t round = 0; round < surfaces; ++round) {
    std::uint64_t pick = tree.count;
    std::int32_t pickLayer = 0;
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      if (!isSurface(tree.nodes[i])) continue;
      const std::int32_t layer = resolveWidgetLayer(tree.nodes, tree.count, i, layers);
      if (!first && !(layer > lastLayer || (layer == lastLayer && i > lastIndex))) continue;
      // The strict comparison keeps the lower index among equal layers, which the filter above
      // relies on: a higher index taken first would shut out the lower one.
      if (pick == tree.count || layer < pickLayer) pick = i, pickLayer = layer;
    }
    if (pick == tree.count) break;
    first = false;
    // The position advances before the suppression test. Otherwise a hidden surface would be
    // picked again in each remaining round, and the surfaces above it would not be drawn.
    lastLayer = pickLayer;
    lastIndex = pick;
    if (suppressed(tree.nodes, tree.count, pick)) continue;
    if (PlatformError e = dispatchRenderCapability(list, tree, pick, context, targets, 0); e != PlatformError::Success)
      return e;
  }
  return PlatformError::Success;
}

PlatformError replicaPass(DisplayListBuffer& list, const PaintTree& tree, const PaintContext& context,
                          const InteractionTargets& targets) noexcept {
  if (targets.dragged.present == 0 || tree.count == 0) return PlatformError::Success;
  std::uint64_t index = tree.count;
  // A plan without a dragged link leaves index at tree.count, so nothing is drawn and the ids are
  // not searched. The scan without a plan takes the first node that has the dragged id.
  if (const CompiledPaintWalkPlan* plan = lookupCompiledPaintWalkPlan(tree)) {
    if (const std::optional<std::uint32_t> dragged = paintWalkHeaderLink(*plan, paint_walk_wire::kDraggedAt))
      index = *dragged;
  } else {
    for (std::uint64_t i = 0; i < tree.count; ++i)
      if (tree.nodes[i].id == targets.dragged.value) {
        index = i;
        break;
      }
  }
  if (index == tree.count) return PlatformError::Success;
  const unsigned kind = tree.nodes[index].kind & 63u;
  if (kind == 16 || kind == 58 || suppressed(tree.nodes, tree.count, index)) return PlatformError::Success;
  const std::optional<RenderTransform> t = lookupPresentationTransform(tree, index);
  if (!t) return PlatformError::InvalidTransform;
  const bool identity = isIdentityTransform(*t);
  std::optional<RenderTransform> inverse;
  if (!identity) {
    // The inverse is computed before the first append, so a transform that cannot be inverted is
    // refused before this pass has added anything to the list.
    inverse = invertAffineTransform(*t);
    if (!inverse) return PlatformError::InvalidTransform;
  }
  std::optional<RenderPoint> point;
  if (targets.dragPoint.present != 0) point = RenderPoint{targets.dragPoint.x, targets.dragPoint.y};
  const RenderTransform d = lookupDragTranslation(tree, index, point, {targets.dragOffsetX, targets.dragOffsetY}, *t);
  // The appended transforms nest: drag translation, widget transform, the widget's commands,
  // inverse widget transform, inverse translation. The last two undo the first two in opposite
  // order.
  if (PlatformError e = appendTransform(list, d); e != PlatformError::Success) return e;
  if (!identity)
    if (PlatformError e = appendTransform(list, *t); e != PlatformError::Success) return e;
  // The replica starts from empty targets and takes over just the drag, reveal and offset values,
  // so the hover, press, focus and motion state in targets does not reach it.
  InteractionTargets replica{};
  replica.dragged = targets.dragged;
  replica.revealIds = targets.revealIds;
  replica.revealCount = targets.revealCount;
  replica.dragPoint = targets.dragPoint;
  replica.dragOffsetX = targets.dragOffsetX;
  replica.dragOffsetY = targets.dragOffsetY;
  replica.windowFocused = 1;
  replica.replica = 1;
  const std::uint8_t savedLane = setPaintWalkLane(1);
  const PlatformError drawn = dispatchRenderCapability(list, tree, index, context, replica, 0);
  // Put back before the result is examined, so a failed draw does not leave lane 1 set.
  setPaintWalkLane(savedLane);
  if (drawn != PlatformError::Success) return drawn;
  if (!identity)
    if (PlatformError e = appendTransform(list, *inverse); e != PlatformError::Success) return e;
  // d is undone as a pure translation by negating e and f: for d.e = 12 and d.f = -4 the closing
  // transform carries -12 and 4.
  return appendTransform(list, RenderTransform{1, 0, 0, 1, -d.e, -d.f});
}

PlatformError paintTree(DisplayListBuffer& list, const PaintTree& tree, const PaintContext& context,
                        const InteractionTargets& targets) noexcept {
  // The plans are asked before anything is published, and released after the publication
  // ends.
  std::optional<OwnedPaintWalkPlan> plan;
  if (tree.paintWalkPlanHook != nullptr) buildCompiledPaintWalkPlan(plan, tree, context, targets);
  const OwnedPresentationPlan presentation(tree, context, targets);
  const PublishedState published(tree, plan ? &plan->plan : nullptr, presentation.held ? &presentation.plan : nullptr);
  // Later passes draw on top of earlier ones, so their order is the stacking order. The first
  // error ends the walk with the list unfinished.
  if (PlatformError e = paintChildrenInLayerOrder(list, tree, 0, 0, context, targets); e != PlatformError::Success)
    return e;
  if (PlatformError e = motionPass(list, tree, context, targets); e != PlatformError::Success) return e;
  if (PlatformError e = surfacePass(list, tree, context, targets); e != PlatformError::Success) return e;
  if (PlatformError e = drawChartReadout(list, tree, targets, context); e != PlatformError::Success) return e;
  return replicaPass(list, tree, context, targets);
}

Rect normalisedRect(Rect r) noexcept {
  // The origin moves first, while width is still negative: x 10 with width -4 becomes x 6 with
  // width 4.
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

void appendDirty(RuntimeState& state, const Rect& r) noexcept {
  // The frame is requested first and does not depend on there being room in the region array.
  requestRuntimeFrame(state, 3);
  if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = r;
}

void recordDirtyRectangles(RuntimeState& state, const ViewRecord& view, const ChangeRecords& changes) noexcept {
  const Rect frame = normalisedRect(view.frame);
  bool any = false;
  for (std::uint64_t i = 0; i < changes.count; ++i) {
    const CommandExtent& c = changes.records[i];
    if (c.present == 0) continue;
    const Rect r = normalisedRect({c.x, c.y, c.width, c.height});
    // Changes are relative to the view, so they are clipped to 0 and the frame's size and then
    // shifted by its origin. For a frame at 100, 50 sized 200 by 80, a change at -10, 70 sized 30
    // by 20 is cut to 0..20 by 70..80 and gives the dirty rectangle 100, 120, 20, 10.
    const float left = std::fmax(r.x, 0.0f), top = std::fmax(r.y, 0.0f);
    const float right = std::fmin(r.x + r.width, frame.width), bottom = std::fmin(r.y + r.height, frame.height);
    // fmax and fmin return the other operand when one is NaN, so a change with a NaN x spans the
    // frame's full width. The negated comparisons also drop a rectangle whose size is itself NaN.
    if (!(right - left > 0) || !(bottom - top > 0)) continue;
    // Set before the hook is asked, so a visible change for which the hook answers nothing does
    // not trigger the full-frame fallback below.
    any = true;
    const Rect dirty{frame.x + left, frame.y + top, right - left, bottom - top};
    if (const ExtensionHook hook = state.hooks.sceneObservation; hook != nullptr) {
      // The scene's own owner decides what the change dirties; an absent answer dirties nothing.
      const CommandExtent b = frame::resolveSceneBounds(hook, {}, {dirty.x, dirty.y, dirty.width, dirty.height, 1});
      if (b.present != 0) appendDirty(state, {b.x, b.y, b.width, b.height});
      continue;
    }
    appendDirty(state, dirty);
  }
  // The lists did differ, yet no record gave a visible rectangle, so the whole view is repainted.
  if (!any) appendDirty(state, view.frame);
}

std::uint64_t profileStart(const RuntimeState& state) noexcept {
  return (state.frameProfile.enabled & 1) != 0 ? readMonotonicClock() : 0;
}

// The walk is a span of the frame profile: an "emit" sample, and a trace record while tracing.
// The walk's span; a walk that failed also leaves an event on the paint-error trace channel
// naming the span's place in the ring.
void profileEnd(RuntimeState& state, std::uint64_t start, PlatformError error) noexcept {
  if ((state.frameProfile.enabled & 1) == 0) return;
  const std::uint64_t at = recordProfileSpan(state.frameProfile, kSpanPaintWalk, kProfileEmit, start, readMonotonicClock());
  if (error != PlatformError::Success) appendTraceEvent(state.frameProfile, kTraceChannelPaintError, at);
}

// Every text input remembers the frame this walk drew it in, so that an edit after the field
// moved or shrank repaints the area it left as well.
void recordPaintedFieldFrames(ViewRecord& view) noexcept {
  if (view.retained.nodes == nullptr) return;
  for (std::uint64_t i = 0; i < view.retained.count; ++i) {
    WidgetNode& n = view.retained.nodes[i];
    if (!layout::isTextFieldKind(n.kind)) continue;
    n.paintedFrame = n.layoutFrame;
    n.paintedFramePresent = 1;
  }
}

PlatformError walk(PaintWalkResult& result, RuntimeState& state, std::size_t viewIndex, const InteractionInputs& inputs,
                   WalkScratch& s) noexcept {
  ViewRecord& view = state.views[viewIndex];
  CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  if (render == nullptr) return PlatformError::OutOfMemory;
  PaintTree tree = viewPaintTree(view);
  tree.askSemanticScroll = state.layerServices.semanticScrollObservation;
  tree.askContext = state.layerServices.context;
  s.context = view.paintSettings;
  // Refused before the scratch list is reset and published, so lastWalkDisplayList still shows the
  // earlier walk.
  if (carriesPaintHook(s.context, state.layerServices)) return PlatformError::UnsupportedService;
  // The scratch is reused, so the counts must return to 0, or this walk would append its side data
  // behind the data of the last one.
  s.side.stopCount = s.side.pathElementCount = s.side.textByteCount = s.side.glyphCount = s.side.chartLabelByteCount = 0;
  s.list = {s.commands, 0, kMaxRenderCommands, &s.side};
  tPaint.last = &s.list;
  const InteractionTargets targets =
      resolveInteractionTargets(inputs, view.paint, tree.nodes, tree.count, pressedRoutingOf(state, viewIndex));
  const bool indexed = buildChildIndex(s.children, tree.nodes, tree.count);
  // A null index is installed when none could be built, so that an outer walk's index is not used
  // for this tree. The previous one returns before the error check, on success and failure alike.
  const ChildIndex* previous = installChildIndex(indexed ? &s.children : nullptr);
  const PlatformError painted = paintTree(s.list, tree, s.context, targets);
  installChildIndex(previous);
  if (painted != PlatformError::Success) return painted;
  // The comparison needs the retained commands as the last walk committed them, so it has to
  // precede the commit.
  if (PlatformError e = compareDisplayLists(s.changes, render->commands, render->commandCount, s.commands, s.list.count);
      e != PlatformError::Success)
    return e;
  if (PlatformError e = commitDisplayList(*render, s.commands, s.list.count); e != PlatformError::Success) return e;
  recordPaintedFieldFrames(view);
  const std::uint64_t now = std::max(view.gpu.timestampNs, view.gpu.inputTimestampNs);
  // Runs ahead of the exit for an unchanged list, so the caret and loops are stepped even when
  // nothing else differs.
  stepCaretAndLoops(*render, view.paint, inputs, tree.nodes, tree.count, s.context, now);
  view.paint.presented = presentedFrom(targets);
  if (s.changes.count == 0) return PlatformError::Success;
  result.changed = 1;
  recordDirtyRectangles(state, view, s.changes);
  if (viewIndex >= state.viewCount || (view.kind & 31) != 17) return PlatformError::Success;
  if (view.labelLength < 1 || view.labelLength > 64) return PlatformError::InvalidViewOptions;
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.invalidateView != nullptr) {
    const PlatformError e = platform.slots.invalidateView(platform.context, view.windowId, Text(view.labelText()));
    // A platform without support for invalidation is no failure: the dirty regions are already
    // recorded, and framePending is still set below.
    if (e != PlatformError::Success && e != PlatformError::UnsupportedService) return e;
  }
  view.paint.framePending = 1;
  return PlatformError::Success;
}

}  // namespace

// The tree borrows the view's nodes and layout context, so it must not outlive the view. Null
// nodes give a count of 0 whatever retained.count holds, which keeps loops over the tree from
// touching them. walk adds the two layer service hooks itself.
PaintTree viewPaintTree(const ViewRecord& view) noexcept {
  const CanvasPaintState& p = view.paint;
  PaintTree t{};
  t.nodes = view.retained.nodes;
  t.count = view.retained.nodes != nullptr ? view.retained.count : 0;
  t.layout = &view.layoutContext;
  t.semanticProgram = view.semanticProgram;
  t.paintWalkPlanHook = view.paintSettings.paintWalkPlanHook;
  t.presentationHook = view.paintSettings.presentationHook;
  t.renderChangeHook = view.paintSettings.renderChangeHook;
  t.paintBoundsHook = view.paintSettings.paintBoundsHook;
  if (p.contentBoundsPresent != 0) {
    t.explicitBounds = {p.contentX, p.contentY, p.contentWidth, p.contentHeight};
    t.hasExplicitBounds = true;
  }
  return t;
}

void paintWalk(PaintWalkResult& result, RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) {
    result = {PlatformError::ViewNotFound, 0};
    return;
  }
  paintWalkWithInputs(result, state, viewIndex, gatherInteractionInputs(state, viewIndex));
}

void paintWalkWithInputs(PaintWalkResult& result, RuntimeState& state, std::size_t viewIndex,
                         const InteractionInputs& inputs) noexcept {
  result = {PlatformError::Success, 0};
  if (viewIndex >= state.viewCount || viewIndex >= kMaxRuntimeViews) {
    result.error = PlatformError::ViewNotFound;
    return;
  }
  if ((state.views[viewIndex].kind & 31) != 17) {
    result.error = PlatformError::InvalidViewOptions;
    return;
  }
  const std::uint64_t start = profileStart(state);
  // Depths 0 to 3 have a scratch, so a fifth walk on one thread gets an error instead of
  // overwriting the list of a walk still running.
  if (tPaint.depth >= kScratchDepth) {
    result.error = PlatformError::WidgetDepthExceeded;
  } else {
    WalkScratch& s = scratchAt(tPaint.depth);
    ++tPaint.depth;
    result.error = walk(result, state, viewIndex, inputs, s);
    --tPaint.depth;
  }
  // walk may fail after it has set changed, for example when the platform's invalidation returns
  // an error; the caller then sees the error alone.
  if (result.error != PlatformError::Success) result.changed = 0;
  profileEnd(state, start, result.error);
}

const DisplayListBuffer& lastWalkDisplayList() noexcept {
  static const DisplayListBuffer empty{};
  return tPaint.last != nullptr ? *tPaint.last : empty;
}

CommandExtent publishedPresentationRootBounds() noexcept { return tPaint.rootBounds; }

PlatformError paintWalkEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  if (state == nullptr) return PlatformError::ViewNotFound;
  PaintWalkResult r{};
  paintWalk(r, *state, viewIndex);
  return r.error;
}

}  // namespace ui::paint
