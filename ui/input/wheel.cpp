/*
 * Turns a wheel event's two deltas into scroll moves along the event's route, handling the
 * vertical axis before the horizontal. For each axis, runWheelStage gets a candidate from the
 * shared depth search, and canTake judges whether it can move. A refusal repeats the search
 * strictly above that depth, until a node accepts or none is left. The accepted node is then
 * scrolled and its view marked changed, so a failure on the first axis leaves the second untried.
 */
#include "ui/input/wheel.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/input/scroll_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/input/view_refresh.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

bool locked(const WidgetNode& n) noexcept { return (n.scrollLock & 1u) != 0; }

// Picks by depth, not by position in the route, and skips entries whose index lies outside the
// tree. The limit is exclusive and is read only when limited is set.
template <typename Qualifies>
std::optional<std::uint64_t> deepest(NodeSpan tree, const RouteEntry* entries, std::uint64_t count,
                                     std::uint64_t limit, bool limited, Qualifies qualifies) noexcept {
  std::optional<std::uint64_t> best;
  for (std::uint64_t i = 0; i < count && entries != nullptr; ++i) {
    const std::uint64_t at = entries[i].nodeIndex;
    if (at >= tree.count) continue;
    const WidgetNode& n = tree.nodes[at];
    const std::uint8_t k = kindOf(n);
    if ((k != 6 && k != 39) || !qualifies(n)) continue;
    if (limited && n.depth >= limit) continue;
    if (!best || n.depth > tree.nodes[*best].depth) best = at;
  }
  return best;
}

struct AxisState {
  float offset, max;
};

// Whether the candidate can move by delta on the axis, with the offset its scroll policy named
// when the policy decided.
struct Take {
  bool takes;
  // Tested for presence, not value, so a named offset of 0 is still carried out.
  std::optional<float> named;
};

// Expects an index inside the tree and a nonzero delta, since 0 would count as a move towards the
// start.
Take canTake(const RuntimeState& state, const ViewRecord& view, std::uint64_t index, bool vertical,
             float delta) noexcept {
  const NodeSpan tree = viewTree(view);
  const WidgetNode& n = tree.nodes[index];
  if (kindOf(n) == 39) {
    // A text area moves its text until its first or last line shows.
    if (!vertical && !scrollsTextSideways(n)) return {};
    const float m = textScrollLimit(state, view, n, vertical);
    if (!(m > 0)) return {};
    const float raw = vertical ? n.textScrollY : n.textScrollX;
    // A stale offset is judged as if at the nearest end: with a limit of 40, an offset of 55
    // counts as 40, so only a negative delta is taken.
    const float o = std::clamp(std::isfinite(raw) ? raw : 0.0f, 0.0f, m);
    return {(delta > 0 && o < m) || (delta <= 0 && o > 0), std::nullopt};
  }
  const WidgetRect box = paint::widgetContentBox(n);
  // The negated comparisons also turn away NaN sizes, and do so before a policy is asked.
  if (!(box.width > 0) || !(box.height > 0)) return {};
  const paint::ScrollObservationRequest scroll = scrollRequestOf(view);
  const paint::ScrollObservation o = vertical ? paint::collectVerticalScrollObservation(scroll, index, box)
                                              : paint::collectHorizontalScrollObservation(scroll, index, box);
  // The vertical offset is kept in the node's value, the horizontal one in scrollX.
  const float o0 = vertical ? n.value : n.scrollX;
  // A scroll policy decides by the offset it names for the wheel's change: the container takes the
  // wheel when that offset moves it (an answer of 0 from an offset above 0 is a move to the start),
  // and then moves to that offset.
  if (const ScrollPolicyAnswer p = evaluateScrollPolicy(n, o0, o.viewport, o.content, delta); p.present)
    return {p.offset != o0, p.offset};
  // Content of 500 in a viewport of 200 gives a limit of 300; content that fits gives 0.
  const float m = std::max(std::max(o.content, 0.0f) - std::max(o.viewport, 0.0f), 0.0f);
  // Outside the range only a move back towards it is taken: at 320 of 300, -10 is accepted and +10
  // passes on.
  if (o0 > m) return {delta < 0, std::nullopt};
  if (o0 < 0) return {delta > 0, std::nullopt};
  return {(delta > 0 && o0 < m) || (delta <= 0 && o0 > 0), std::nullopt};
}

}  // namespace

std::optional<std::uint64_t> innermostScrollCandidate(NodeSpan tree, const RouteEntry* entries, std::uint64_t count,
                                                      std::uint64_t limit, bool limited) noexcept {
  return deepest(tree, entries, count, limit, limited, [](const WidgetNode& n) {
    if (kindOf(n) == 6) return (n.scrollAxes & 3u) != 0 && !locked(n);
    return (n.textScrollable & 1u) != 0 && (n.presentation & 1u) != 0;
  });
}

std::optional<std::uint64_t> innermostWheelCandidate(NodeSpan tree, const RouteEntry* entries, std::uint64_t count,
                                                     std::uint64_t limit, bool limited) noexcept {
  return deepest(tree, entries, count, limit, limited, [](const WidgetNode& n) {
    // A locked container, or one with no axis bits, remains a candidate here, unlike in the
    // horizontal search.
    if (kindOf(n) == 6) return !((n.scrollAxes & 3u) == 1 && !locked(n));
    return true;
  });
}

PlatformError runWheelStage(RuntimeState& state, const HostDescriptor&, InputStageContext& stage) noexcept {
  // Only the low four bits of the kind are compared, and the event is read only once a view and a
  // route are known.
  if (stage.viewFound == 0 || stage.route == nullptr || (stage.event->kind & 0x0F) != 5) return PlatformError::Success;
  const InputRoute& route = *stage.route;
  const std::size_t vi = stage.viewIndex;
  for (const bool vertical : {true, false}) {
    const float delta = vertical ? stage.event->deltaY : stage.event->deltaX;
    if (delta == 0 || !std::isfinite(delta)) continue;
    // Fetched anew for each axis, so the horizontal pass doesn't work from a span taken before the
    // vertical move.
    const NodeSpan tree = viewTree(state.views[vi]);
    const auto candidate = [&](std::uint64_t limit, bool limited) {
      return vertical ? innermostWheelCandidate(tree, route.entries, route.entryCount, limit, limited)
                      : innermostScrollCandidate(tree, route.entries, route.entryCount, limit, limited);
    };
    std::optional<std::uint64_t> at = candidate(0, false);
    Take take{};
    // Each refusal lowers the limit, so the loop ends: with candidates at depths 7, 4 and 2,
    // refusing 7 leads to 4. On exit, take belongs to the node in at.
    while (at && !(take = canTake(state, state.views[vi], *at, vertical, delta)).takes)
      at = candidate(tree.nodes[*at].depth, true);
    if (!at) continue;
    // Copied before the scroll, so the repaint covers the old frame as well as the area the scroll
    // reports.
    const WidgetRect before = normalisedFrame(tree.nodes[*at]);
    // A container its policy took the wheel for goes to the offset the policy named; the others
    // move by the delta.
    const ScrollAnswer a = take.named ? scrollContainerToNamedOffset(state, vi, *at, vertical, *take.named)
                           : vertical ? scrollContainerVertically(state, vi, *at, 1, true, delta)
                                      : scrollContainerHorizontally(state, vi, *at, 1, true, delta);
    if (failed(a.status)) return a.status;
    if (a.present != 0)
      if (PlatformError e = markViewChanged(state, vi, uniteRects(before, a.repaint)); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace ui::input
