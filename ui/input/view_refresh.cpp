#include "ui/input/view_refresh.h"

#include <algorithm>
#include <cmath>

#include "ui/input/accessibility_publication.h"
#include "ui/input/internal/clear_bytes.h"
#include "ui/input/tooltips.h"
#include "ui/paint/dirty_regions.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::input {
namespace {

void setIfChanged(std::uint8_t& flag, bool on) noexcept {
  const std::uint8_t v = on ? 1 : 0;
  if (flag != v) flag = v;
}

// The ids the states follow: hovered, pressed (the pointer target), focused (only while the view
// is input-active).
struct LiveIds {
  std::uint64_t id[3];
};

LiveIds liveIdsOf(const InputViewState& input) noexcept {
  return {{input.hoveredWidgetId, input.pointerTargetId, input.inputActive != 0 ? input.focusedWidgetId : 0}};
}

[[gnu::always_inline]] inline void writeStates(WidgetNode& n, const LiveIds& ids) noexcept {
  const bool live = n.id != 0;
  setIfChanged(n.hoveredState, live && n.id == ids.id[0]);
  setIfChanged(n.pressedState, live && n.id == ids.id[1]);
  setIfChanged(n.focusedState, live && n.id == ids.id[2]);
}

[[gnu::always_inline]] inline void writeStates(SemanticNode& e, const LiveIds& ids) noexcept {
  const bool live = e.id != 0;
  setIfChanged(e.hovered, live && e.id == ids.id[0]);
  setIfChanged(e.pressed, live && e.id == ids.id[1]);
  setIfChanged(e.focused, live && e.id == ids.id[2]);
}

// Writes the live states into every item of the array, or, when the marks say the last sync wrote
// this same array (same place, size and generations, its marked items still holding their ids),
// only into the items it marked and the items of the new ids: every other item holds neither an
// old nor a new id, so its states are clear before and after. Ids are unique in a tree, so one
// item per id is all there is to write. The marks then describe this sync. Answers whether the
// shortcut was taken, with the items written in touched (the count: none).
template <class Item, class Find>
bool syncStates(Item* items, std::uint64_t count, std::uint64_t generation, std::uint64_t layoutGeneration,
                const LiveIds& ids, InteractionStateMarks& marks, Find find, std::uint64_t (&touched)[6]) noexcept {
  for (std::uint64_t& t : touched) t = count;
  bool same = marks.array == items && marks.count == count && marks.generation == generation &&
              marks.layoutGeneration == layoutGeneration;
  for (int k = 0; k < 3 && same; ++k)
    if (marks.at[k] < count && items[marks.at[k]].id != marks.ids[k]) same = false;
  std::uint64_t at[3] = {count, count, count};
  if (!same) {
    for (std::uint64_t i = 0; i < count; ++i) {
      Item& item = items[i];
      writeStates(item, ids);
      for (int k = 0; k < 3; ++k)
        if (at[k] == count && item.id != 0 && item.id == ids.id[k]) at[k] = i;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      if (ids.id[k] == 0) continue;
      bool known = false;
      for (int j = 0; j < 3 && !known; ++j)
        if (marks.ids[j] == ids.id[k]) at[k] = marks.at[j], known = true;
      for (int j = 0; j < k && !known; ++j)
        if (ids.id[j] == ids.id[k]) at[k] = at[j], known = true;
      if (!known) at[k] = find(ids.id[k]);
    }
    for (int k = 0; k < 3; ++k) {
      touched[k] = marks.at[k];
      touched[3 + k] = at[k];
    }
    for (const std::uint64_t t : touched)
      if (t < count) writeStates(items[t], ids);
  }
  marks.array = items;
  marks.count = count;
  marks.generation = generation;
  marks.layoutGeneration = layoutGeneration;
  for (int k = 0; k < 3; ++k) marks.ids[k] = ids.id[k], marks.at[k] = at[k];
  return same;
}

// The entry of the widget id: entries follow the widgets in order and a widget has at most one,
// so the search starts at the widget's own index and goes down, then up.
std::uint64_t findEntry(const InputViewState& input, NodeSpan tree, std::uint64_t id) noexcept {
  const std::uint64_t count = input.semanticCount;
  if (count == 0) return 0;
  const std::optional<std::uint64_t> node = findNodeById(tree, id);
  const std::uint64_t start = node ? std::min(*node, count - 1) : count - 1;
  for (std::uint64_t i = start + 1; i-- > 0;)
    if (input.semantics[i].id == id) return i;
  for (std::uint64_t i = start + 1; i < count; ++i)
    if (input.semantics[i].id == id) return i;
  return count;
}

}  // namespace

InteractionSnapshot takeInteractionSnapshot(RuntimeState& state, std::size_t viewIndex) noexcept {
  InteractionSnapshot s;
  clearEveryByte(s);
  if (viewIndex >= state.viewCount) return s;
  if (const InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) {
    s.focused = input->inputActive != 0 ? input->focusedWidgetId : 0;
    s.hovered = input->hoveredWidgetId;
    s.pressed = input->pointerTargetId;
    s.focusVisibleWidget = input->focusVisibleWidgetId;
    s.focusVisible = input->focusVisible;
  }
  s.cursor = state.views[viewIndex].cursor;
  // The paint layer's presence is its interaction-targets service.
  if (state.layerServices.resolveInteractionTargets != nullptr && viewIndex < kMaxRuntimeViews) {
    s.targets = paint::resolveViewInteractionTargets(state, viewIndex);
    s.hasTargets = 1;
  }
  return s;
}

bool sameInteractionState(const InteractionSnapshot& a, const InteractionSnapshot& b) noexcept {
  if (a.hasTargets != 0 && b.hasTargets != 0) return paint::sameInteractionState(a.targets, b.targets);
  return a.focused == b.focused && a.hovered == b.hovered && a.pressed == b.pressed &&
         a.focusVisibleWidget == b.focusVisibleWidget && a.focusVisible == b.focusVisible && a.cursor == b.cursor &&
         a.hasTargets == b.hasTargets;
}

void syncWidgetStates(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return;
  ViewRecord& view = state.views[viewIndex];
  InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr || view.retained.nodes == nullptr) return;
  // Only the few nodes whose states change are written: a store to every node would dirty the
  // whole tree's cache lines for each hover or focus move, and while the tree is the one the last
  // sync wrote, only the nodes of the old and the new ids are visited.
  const NodeSpan tree = viewTree(view);
  std::uint64_t touched[6];
  (void)syncStates(
      view.retained.nodes, view.retained.count, view.retained.generation, view.retained.layoutGeneration,
      liveIdsOf(*input), input->widgetMarks,
      [&](std::uint64_t id) { return findNodeById(tree, id).value_or(tree.count); }, touched);
  view.retained.focusedWidget = input->focusedWidgetId;
  view.retained.activeWidget = input->pointerTargetId;
}

PlatformError refreshIfChanged(RuntimeState& state, std::size_t viewIndex, const InteractionSnapshot& before) noexcept {
  const InteractionSnapshot after = takeInteractionSnapshot(state, viewIndex);
  if (sameInteractionState(before, after)) return PlatformError::Success;
  syncWidgetStates(state, viewIndex);
  if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) input->repaintRequested = 1;
  // Only the live states changed: the tree's entries take them as a rebuild would.
  if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) {
    const NodeSpan tree = viewTree(state.views[viewIndex]);
    const std::uint64_t generation = input->semanticsGeneration;
    std::uint64_t touched[6];
    const bool onlyTouched = syncStates(
        input->semantics, input->semanticCount, generation, 0, liveIdsOf(*input), input->entryMarks,
        [&](std::uint64_t id) { return findEntry(*input, tree, id); }, touched);
    ++input->semanticsGeneration;
    input->entryMarks.generation = input->semanticsGeneration;
    // The sync wrote interaction states only: records built before stay good when no published
    // entry (the first 64) was written, and otherwise differ from the entries in those states alone.
    PublicationMemo& memo = input->publicationMemo;
    bool published = !onlyTouched;
    for (const std::uint64_t t : touched) published = published || t < kMaxPublishedNodes;
    if (memo.generation == generation) {
      memo.generation = input->semanticsGeneration;
      if (published) memo.statesWritten = 1;
    }
  }
  const LayerServices& ls = state.layerServices;
  if (ls.refreshViewPresentation != nullptr) return ls.refreshViewPresentation(ls.context, &state, viewIndex);
  return markViewChanged(state, viewIndex, {});
}

void markViewDirtyWithoutPainting(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept {
  paint::recordViewDirtyRegion(state, viewIndex, Rect{rect.x, rect.y, rect.width, rect.height});
}

PlatformError markViewChanged(RuntimeState& state, std::size_t viewIndex, WidgetRect rect) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  if (isCanvasView(state.views[viewIndex]))
    if (InputViewState* input = inputViewState(state, viewIndex, false); input != nullptr) input->repaintRequested = 1;
  return paint::markViewDirtyRegion(state, viewIndex, Rect{rect.x, rect.y, rect.width, rect.height});
}

WidgetRect uniteRects(WidgetRect a, WidgetRect b) noexcept {
  auto norm = [](WidgetRect r) {
    if (r.width < 0) r.x += r.width, r.width = -r.width;
    if (r.height < 0) r.y += r.height, r.height = -r.height;
    return r;
  };
  a = norm(a);
  b = norm(b);
  const bool useA = a.width > 0 && a.height > 0, useB = b.width > 0 && b.height > 0;
  if (!useA) return useB ? b : WidgetRect{};
  if (!useB) return a;
  const float l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  const float r = std::max(a.x + a.width, b.x + b.width), bt = std::max(a.y + a.height, b.y + b.height);
  return {l, t, r - l, bt - t};
}

PlatformError reconcileViewTooltips(RuntimeState& state, std::size_t viewIndex, std::uint8_t eventKind) noexcept {
  return reconcileTooltips(state, viewIndex, TooltipEvent{eventKind, 0, 0, 0, 0});
}

PlatformError publishViewCursor(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::Success;
  const ViewRecord& view = state.views[viewIndex];
  const PlatformInterface& p = state.options.platform;
  if (!isCanvasView(view) || p.slots.configureGpuSurface == nullptr) return PlatformError::Success;
  return p.slots.configureGpuSurface(p.slots.servicesContext, view.windowId, Text(view.labelText()), Text(""),
                                     static_cast<std::uint8_t>(view.cursor & 3u));
}

}  // namespace ui::input
