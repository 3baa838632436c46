/*
 * Applies pointer input to sliders, split panes, resizable panes, toggles and charts by editing
 * the retained widget nodes in place. runControlPointerPolicies picks the control and calls the
 * function for its kind, which returns a ControlChange holding an error or the visible region to
 * mark as changed. Slider and split changes also put the widget's id on a pending list in the
 * view's input state. flushSplitNotifications later turns the split list into events, so several
 * moves of one split between flushes yield one event with the latest value. The chart lookup
 * stands apart and changes nothing.
 */
#include "ui/input/pointer_policies.h"

#include <algorithm>
#include <cmath>

#include "ui/input/control_hooks.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/layout/layout_program.h"
#include "ui/paint/chart_model.h"
#include "ui/paint/chart_plan.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::input {
namespace {

constexpr float kMinimumPaneWidth = 48;

// Called once the node geometry is already written. The semantic tree is rebuilt first, even when
// the clipped rectangle turns out empty, so it follows changes nobody can see. present stays 0
// when the ancestors clip everything away, and on an error.
ControlChange visibleChange(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, WidgetRect rect) noexcept {
  ControlChange c{};
  if (PlatformError e = rebuildSemanticTree(state, viewIndex); failed(e)) {
    c.error = e;
    return c;
  }
  const ViewRecord& view = state.views[viewIndex];
  const CommandExtent clipped = paint::clipRectToAncestors(view.retained.nodes, view.retained.count, index, rect);
  if (clipped.present != 0) {
    c.region = {clipped.x, clipped.y, clipped.width, clipped.height};
    c.present = 1;
  }
  return c;
}

// Id 0 and ids already listed are ignored, so a long drag takes one slot. Once the list holds
// kMaxPendingChanges ids, a further one is dropped.
void listOnce(std::uint64_t* list, std::uint64_t& count, std::uint64_t id) noexcept {
  if (id == 0) return;
  for (std::uint64_t i = 0; i < count; ++i)
    if (list[i] == id) return;
  if (count < kMaxPendingChanges) list[count++] = id;
}

// Both frames are written together, because later steps read layoutFrame while other code works
// from frame.
void setFrameX(WidgetNode& n, float x) noexcept {
  n.frame.x = x;
  n.layoutFrame.x = x;
}
void setFrameWidth(WidgetNode& n, float w) noexcept {
  n.frame.width = w;
  n.layoutFrame.width = w;
}

// Nodes lie in preorder, so a subtree is the unbroken run of deeper nodes after its root; the
// first node at the root's depth or above ends it. The root itself is not moved.
void shiftDescendantsX(WidgetNode* nodes, std::uint64_t count, std::uint64_t index, float dx) noexcept {
  for (std::uint64_t i = index + 1; i < count && nodes[i].depth > nodes[index].depth; ++i) {
    nodes[i].frame.x += dx;
    nodes[i].layoutFrame.x += dx;
  }
}

struct SplitParts {
  std::optional<std::uint64_t> divider, first, second;
};

// Only direct children count; deeper nodes are passed over by the parent check. The divider is
// found by kind wherever it stands, and the first two other children become the panes in tree
// order. Further children are ignored.
SplitParts splitPartsOf(NodeSpan tree, std::uint64_t c) noexcept {
  SplitParts p;
  for (std::uint64_t i = c + 1; i < tree.count && tree.nodes[i].depth > tree.nodes[c].depth; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if (n.hasParent == 0 || n.parentIndex != c) continue;
    if (kindOf(n) == 58) {
      if (!p.divider) p.divider = i;
    } else if (!p.first) {
      p.first = i;
    } else if (!p.second) {
      p.second = i;
    }
  }
  return p;
}

}  // namespace

// All checks come before the first write, so an empty result means the geometry is untouched. An
// error from the rebuild at the end, however, arrives with the new geometry already in place.
ControlChange updateSplitPanes(RuntimeState& state, std::size_t viewIndex, std::uint64_t c, bool notify,
                               float ratio) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  WidgetNode* nodes = view.retained.nodes;
  const NodeSpan tree = viewTree(view);
  if (nodes == nullptr || c + 1 >= tree.count) return {};
  WidgetNode& split = nodes[c];
  if (kindOf(split) != 57 || isDisabled(split) || !std::isfinite(ratio)) return {};
  const SplitParts parts = splitPartsOf(tree, c);
  if (!parts.divider || !parts.first || !parts.second) return {};
  WidgetNode& divider = nodes[*parts.divider];
  WidgetNode& first = nodes[*parts.first];
  WidgetNode& second = nodes[*parts.second];
  const WidgetRect f = split.layoutFrame;
  const float contentLeft = f.x + std::min(split.padding.left, f.width);
  const float contentWidth = std::max(f.width - split.padding.left - split.padding.right, 0.0f);
  const float d = divider.layoutFrame.width;
  // The divider's own width is taken out first, so the ratio shares only what the two panes can
  // fill. A content width of 304 with a divider of 4 leaves 300.
  const float available = std::max(contentWidth - d, 0.0f);
  const float m1 = std::max(first.minWidth, 0.0f), m2 = std::max(second.minWidth, 0.0f);
  // The requested and the stored ratio both go through the policy before they are compared. A drag
  // that pushes on against a limit therefore gives equal results and ends here, without a repaint
  // or a notification.
  const float a = layout::evaluateSplitPolicy(split.splitPolicy, 57, 1, ratio, available, m1, m2);
  const float b = layout::evaluateSplitPolicy(split.splitPolicy, 57, 0, divider.value, available, m1, m2);
  if (a == b) return {};
  // With content from 0 to 304, a divider of 4 and a ratio of 0.25, the first pane is 75 wide, the
  // divider stands at 75, and the second pane starts at 79 and is 225 wide.
  const float x = contentLeft + available * a;
  // Different ratios can still land on the divider's present place; then not even the stored ratio
  // is updated.
  if (x == divider.layoutFrame.x) return {};
  setFrameWidth(first, available * a);
  split.value = divider.value = a;
  setFrameX(divider, x);
  const float secondX = x + d;
  // Read before the pane moves, since the descendants must shift by the difference. The first pane
  // keeps its left edge, so its content needs no shift.
  const float oldSecondX = second.layoutFrame.x;
  setFrameX(second, secondX);
  setFrameWidth(second, std::max(contentLeft + contentWidth - secondX, 0.0f));
  shiftDescendantsX(nodes, tree.count, *parts.second, secondX - oldSecondX);
  if (notify)
    if (InputViewState* input = inputViewState(state, viewIndex, true); input != nullptr)
      listOnce(input->pendingSplits, input->pendingSplitCount, split.id);
  return visibleChange(state, viewIndex, c, normalisedFrame(split));
}

PlatformError flushSplitNotifications(RuntimeState& state, const HostDescriptor& descriptor,
                                      std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex])) return PlatformError::Success;
  InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr || input->pendingSplitCount == 0) return PlatformError::Success;
  // The ids are copied out and the queue emptied before anything is emitted, so an id queued
  // during an emit starts a new list. If an emit fails, the remaining ids are not put back.
  std::uint64_t ids[kMaxPendingChanges];
  const std::uint64_t n = std::min<std::uint64_t>(input->pendingSplitCount, kMaxPendingChanges);
  std::copy(input->pendingSplits, input->pendingSplits + n, ids);
  input->pendingSplitCount = 0;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The queue holds ids, not indices, because the tree may have changed since. An id whose node
    // is gone or is no longer a split is skipped.
    const std::optional<std::uint64_t> at = findNodeById(tree, ids[i]);
    if (!at || kindOf(tree.nodes[*at]) != 57) continue;
    RuntimeEvent e = makeRuntimeEvent(RuntimeEventKind::canvas_widget_resize);
    CanvasWidgetPayload& p = e.payload.canvasWidget;
    p.windowId = view.windowId;
    p.label = Text(view.labelText());
    p.widgetId = ids[i];
    p.value = tree.nodes[*at].value;
    if (PlatformError err = emitRuntimeEvent(state, descriptor, e); failed(err)) return err;
  }
  return PlatformError::Success;
}

// The place along the track is passed on unclamped: with a track from 100 that is 200 wide, x 150
// gives 0.25 and x 80 gives -0.1.
ControlChange dragSlider(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId, float x) noexcept {
  if (viewIndex >= state.viewCount) return {};
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {};
  const WidgetNode& n = tree.nodes[*at];
  const WidgetRect track = normalisedFrame(n);
  // Written as a negated comparison so that a NaN width is refused along with zero and negative
  // ones before the division.
  if (kindOf(n) != 51 || isDisabled(n) || !(track.width > 0)) return {};
  // Copied, because n refers to the node that applySliderValue may change. The slider is listed
  // whenever its value differs, even if no visible region comes back.
  const float before = n.value;
  const ControlChange c = applySliderValue(state, viewIndex, *at, (x - track.x) / track.width);
  if (tree.nodes[*at].value != before)
    if (InputViewState* input = inputViewState(state, viewIndex, true); input != nullptr)
      listOnce(input->pendingChanges, input->pendingChangeCount, widgetId);
  return c;
}

ControlChange dragResizablePane(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId, float dx) noexcept {
  if (viewIndex >= state.viewCount || !std::isfinite(dx) || dx == 0) return {};
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {};
  WidgetNode& n = view.retained.nodes[*at];
  if (kindOf(n) != 16 || isDisabled(n) || !std::isfinite(n.frame.width)) return {};
  const WidgetRect before = normalisedFrame(n);
  // A policy hook replaces the whole formula, including the floor of 48. Without one, a pane 60
  // wide dragged by -20 stops at 48, or at its minimum width if that is larger.
  const float width = n.policyHook != nullptr
                          ? askResizablePaneWidth(n, n.minWidth, n.layoutFrame.width, dx)
                          : std::max({n.minWidth, kMinimumPaneWidth, n.layoutFrame.width + dx});
  if (width == n.layoutFrame.width) return {};
  n.layoutFrame.width = width;
  n.frame.width = width;
  // The old and new frames are united so that a shrinking pane also repaints the strip it gives
  // up.
  return visibleChange(state, viewIndex, *at, uniteRects(before, normalisedFrame(n)));
}

std::optional<std::uint64_t> chartIndexAtPoint(const RuntimeState& state, std::size_t viewIndex,
                                               std::uint64_t widgetId, float x, float y) noexcept {
  if (viewIndex >= state.viewCount) return std::nullopt;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return std::nullopt;
  const WidgetNode& chart = tree.nodes[*at];
  // With a control extension hook the owner's answer is final: the kind and tracking checks and
  // the built-in index rule below are not reached.
  if (view.paintSettings.controlExtensionHook != nullptr) {
    // The chart's plan owner finds the item under the point (purpose 2).
    const WidgetRect& f = chart.layoutFrame;
    paint::ChartQuery query(chart, {f.x, f.y, f.width, f.height}, view.paintSettings, 2, {}, x, y);
    paint::runChartQuery(query);
    if (!query.found()) return std::nullopt;
    return query.foundIndex();
  }
  if (kindOf(chart) != 56 || (chart.passiveHits & 1u) == 0) return std::nullopt;
  const RenderRect plot = paint::layoutChart(chart, view.paintSettings);
  if (!(plot.width > 0) || !(plot.height > 0)) return std::nullopt;
  std::uint64_t n = 0;
  bool barsOnly = true;
  for (std::uint64_t s = 0; s < chart.chartSeriesCount && chart.chartSeries != nullptr; ++s) {
    const ChartSeries& series = chart.chartSeries[s];
    n = std::max(n, series.valueCount);
    const std::uint8_t kind = series.kind & 3u;
    // Series without values don't affect the choice. One non-empty series of another kind is
    // enough to switch the whole chart to nearest-point lookup.
    if (series.valueCount != 0 && kind != paint::kChartBarSeries && kind != 3) barsOnly = false;
  }
  if (n == 0) return std::nullopt;
  float f = (x - plot.x) / plot.width;
  // Must precede the clamp, which lets NaN through; converting NaN to an integer is undefined.
  if (!std::isfinite(f)) return std::nullopt;
  if (n == 1) return 0;
  f = std::clamp(f, 0.0f, 1.0f);
  const auto last = static_cast<float>(n - 1);
  // Bars split the width into n equal slots, while points sit at n - 1 even steps. With 4 values
  // and f 0.2, bars give floor(0.8) = 0 and points give round(0.6) = 1. At f = 1 the bar formula
  // yields n, which the min below brings back to the last index.
  const float index = barsOnly ? std::floor(f * static_cast<float>(n)) : std::round(f * last);
  return static_cast<std::uint64_t>(std::min(index, last));
}

// Only button 0 is handled, and at most one change comes out of an event. Phases other than 1, 2
// and 3 fall through with an empty change and succeed.
PlatformError runControlPointerPolicies(RuntimeState& state, const HostDescriptor&, InputStageContext& stage) noexcept {
  if (stage.viewFound == 0 || stage.route == nullptr || stage.event->button != 0) return PlatformError::Success;
  const InputRoute& route = *stage.route;
  const std::size_t vi = stage.viewIndex;
  ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::Success;
  // The control: from the pressed widget up, past nodes without an id or disabled, the first with
  // a no-drag flag or an interactive kind.
  const std::uint64_t pressedId = route.phase == 3 ? stage.pressedBefore : input->pointerTargetId;
  std::optional<std::uint64_t> control;
  for (std::optional<std::uint64_t> at = findNodeById(tree, pressedId); at; at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    if (n.id == 0 || isDisabled(n)) continue;
    if ((n.noDrag & 7u) != 0 || inKindSet(kInteractiveKinds, kindOf(n))) {
      control = at;
      break;
    }
  }
  ControlChange change{};
  SwitchThumb thumb{};
  if (route.phase == 1 && route.pressTarget.present != 0) {
    change = dragSlider(state, vi, route.pressTarget.widgetId, route.x);
  } else if (route.phase == 2 && control) {
    const WidgetNode& c = tree.nodes[*control];
    // Tried for any control, since dragSlider returns an empty change unless the kind is 51; the
    // branches below then handle the other kinds.
    change = dragSlider(state, vi, c.id, route.x);
    if (failed(change.error)) return change.error;
    const std::optional<std::uint64_t> parent = parentOf(tree, *control);
    if (kindOf(c) == 58 && parent && kindOf(tree.nodes[*parent]) == 57) {
      const WidgetNode& split = tree.nodes[*parent];
      const float w = split.layoutFrame.width, a = split.padding.left, b = split.padding.right;
      const float d = c.layoutFrame.width;
      // This mirrors the width updateSplitPanes shares out. Half the divider is subtracted from
      // the pointer's place, so the divider's centre follows the pointer: for a split at 0 that is
      // 304 wide with a divider of 4, x 152 gives (152 - 2) / 300 = 0.5. A length of zero or less
      // would make the division meaningless.
      const float length = std::max(w - a - b, 0.0f) - d;
      if (length > 0) {
        const float ratio = (route.x - (split.layoutFrame.x + std::min(a, w)) - 0.5f * d) / length;
        change = updateSplitPanes(state, vi, *parent, true, ratio);
      }
    } else if (kindOf(c) == 16) {
      change = dragResizablePane(state, vi, c.id, route.dx);
    }
  } else if (route.phase == 3 && control && route.pressTarget.present != 0 &&
             tree.nodes[*control].id == route.pressTarget.widgetId &&
             pointInTargets(route.pressTarget, route.pressTarget, route.x, route.y)) {
    const std::uint8_t k = kindOf(tree.nodes[*control]);
    if (k == 49 || k == 32 || k == 47 || k == 50 || k == 14) {
      // The travel is taken before the toggle changes the state. Its motion starts further down,
      // only once the toggle has returned a visible change without an error.
      thumb = switchThumbTravel(state, vi, route.pressTarget.widgetId);
      change = toggleWidgetState(state, vi, route.pressTarget.widgetId);
    }
  }
  if (failed(change.error)) return change.error;
  if (change.present == 0) return PlatformError::Success;
  if (thumb.present != 0) startSwitchThumbMotion(state, vi, thumb);
  return markViewChanged(state, vi, change.region);
}

namespace {

// Adapts updateSplitPanes to the service signature, with done passed as notify. The outputs are
// written only for a visible change, so the caller must set changed to false beforehand.
PlatformError updateSplitEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex, bool done,
                               float ratio, bool* changed, Rect* area) noexcept {
  const ControlChange c = updateSplitPanes(*state, viewIndex, nodeIndex, done, ratio);
  if (failed(c.error)) return c.error;
  if (c.present != 0) {
    *changed = true;
    *area = Rect{c.region.x, c.region.y, c.region.width, c.region.height};
  }
  return PlatformError::Success;
}

PlatformError flushSplitEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                              std::size_t viewIndex) noexcept {
  return flushSplitNotifications(*state, *descriptor, viewIndex);
}

}  // namespace

// Sets just these two entries and leaves the rest of services as it was. Both functions ignore
// their context pointer, so none has to be supplied for them.
void installSplitPaneServices(LayerServices& services) noexcept {
  services.updateSplitPanes = updateSplitEntry;
  services.flushPendingCanvasNotifications = flushSplitEntry;
}

}  // namespace ui::input
