#include "ui/input/focus_moves.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/input/decision_hooks.h"
#include "ui/input/focus_hooks.h"
#include "ui/input/routing_program.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/input/selection.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/surface_hooks.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/widget_layers.h"

namespace ui::input {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool bit(std::uint16_t f, int b) noexcept { return ((f >> b) & 1u) != 0; }

// A kind encoded as 0x100 + kind when present.
bool kindIs(std::uint16_t k, std::uint8_t kind) noexcept { return k == 0x100u + kind; }
bool kindIn(std::uint16_t k, std::initializer_list<std::uint8_t> kinds) noexcept {
  for (std::uint8_t kind : kinds)
    if (kindIs(k, kind)) return true;
  return false;
}

bool horizontal(std::uint8_t direction) noexcept { return direction == 2 || direction == 3; }
bool vertical(std::uint8_t direction) noexcept { return direction == 4 || direction == 5; }

std::uint8_t nextAfterSetFocus(std::uint16_t f, std::uint8_t k1) noexcept {
  if (!bit(f, 0)) return 0;
  if (k1 == 48 && bit(f, 5)) return bit(f, 2) && bit(f, 10) && bit(f, 11) ? 15 : 0;
  return 14;
}

std::uint8_t nextAction(const FocusQuestion& q) noexcept {
  const std::uint16_t f = q.flags;
  switch (q.op) {
    case 0:
      if (q.phase == 1 || q.phase == 2) return 1;
      if (q.phase == 0) return 0;
      if ((f & 0xC0u) != 0x40u) return 0;
      if (q.phase == 3 || q.phase == 4) return 9;
      if (q.phase == 5 || q.phase == 6) return 11;
      if (q.phase == 7 || q.phase == 8)
        return q.k1Present != 0 && (q.k1 == 31 || q.k1 == 33 || q.k1 == 34 || q.k1 == 38) ? 8 : 11;
      return 0;
    case 1: return bit(f, 0) ? 2 : 0;
    case 2: return bit(f, 1) ? 7 : bit(f, 2) ? 3 : 7;
    case 3: return bit(f, 0) && !bit(f, 3) ? 4 : 5;
    case 4: return bit(f, 1) ? 7 : 5;
    case 5: return bit(f, 0) && !bit(f, 3) ? 6 : 0;
    case 6: return 7;
    case 7: return bit(f, 1) ? (bit(f, 9) ? 18 : 17) : 0;
    case 8: return bit(f, 0) ? 14 : 11;
    case 9: return bit(f, 0) ? 14 : 10;
    case 10: return nextAfterSetFocus(f, q.k1);
    case 11: return bit(f, 0) ? 14 : 12;
    case 12: return bit(f, 0) ? nextAfterSetFocus(f, q.k1) : 13;
    case 13: return bit(f, 0) && bit(f, 12) ? 14 : 0;
    case 14: return bit(f, 1) ? 17 : 0;
    case 15: return bit(f, 1) ? 17 : 16;
    case 16: return (f & 0xC1Du) == 0xC05u ? 15 : 0;
    default: return 0;
  }
}

// Normalised edges and centre of a frame.
struct Box {
  float l, t, r, b, cx, cy;
};
Box boxOf(WidgetRect f) noexcept {
  float l = f.x, w = f.width, t = f.y, h = f.height;
  if (w < 0) l += w, w = -w;
  if (h < 0) t += h, h = -h;
  return {l, t, l + w, t + h, l + w * 0.5f, t + h * 0.5f};
}
float gapBetween(float lo, float hi, float clo, float chi) noexcept {
  if (std::fmin(hi, chi) > std::fmax(lo, clo)) return 0;
  return clo >= hi ? clo - hi : lo - chi;
}

FocusTarget candidateAt(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t i) noexcept {
  return queryVisibleFocusTarget(tree, i, scroll);
}

bool isRadio(const WidgetNode& n) noexcept { return kindOf(n) == 48; }
bool isCheckedRadio(const WidgetNode& n) noexcept { return isSelected(n) || n.value >= 0.5f; }

// The radios of the group that are focus targets, in document order, each handed to visit until
// it answers true.
template <typename Visit>
void eachGroupRadio(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t group, Visit visit) noexcept {
  const std::uint64_t end = subtreeEnd(tree, group);
  for (std::uint64_t i = group + 1; i < end && i < tree.count; ++i) {
    if (!isRadio(tree.nodes[i]) || radioGroupOf(tree, i) != group) continue;
    const FocusTarget t = candidateAt(tree, scroll, i);
    if (t.present != 0 && visit(t)) return;
  }
}

// No node: the Tab walk keeps its indexes as plain words with this mark rather than as optionals,
// which GCC keeps in memory and reads back whole after writing their flag byte (a stall on store
// forwarding at each step).
constexpr std::uint64_t kNoIndex = UINT64_MAX;

// The radio group of a radio, kNoIndex for any other node or a radio outside a group.
std::uint64_t groupOfRadio(NodeSpan tree, std::uint64_t index) noexcept {
  if (index >= tree.count || !isRadio(tree.nodes[index])) return kNoIndex;
  const std::optional<std::uint64_t> group = radioGroupOf(tree, index);
  return group ? *group : kNoIndex;
}

}  // namespace

std::uint8_t focusKeyClass(std::string_view key) noexcept {
  static constexpr std::string_view kNames[] = {"tab",       "home",       "end",     "arrowleft",
                                                "arrowright", "arrowup", "arrowdown"};
  for (std::uint8_t i = 0; i < 7; ++i)
    if (equalsIgnoringCase(key, kNames[i])) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

std::uint8_t focusModifierBits(const ModifierFlags& m) noexcept {
  return static_cast<std::uint8_t>((m.shift ? 1 : 0) | (m.control ? 2 : 0) | (m.option ? 4 : 0) |
                                   (m.command ? 8 : 0) | (m.primary ? 16 : 0));
}

std::uint8_t decideKeyboardFocus(const FocusQuestion& q) noexcept {
  const std::uint16_t f = q.flags;
  const std::uint8_t m = q.modifiers & 0x1Fu;
  const bool a = kindIn(q.k2, {8, 9, 10});
  const bool b = kindIn(q.k2, {9, 13});
  const std::uint8_t k1 = q.k1Present != 0 ? q.k1 : 0xFF;
  switch (q.family) {
    case 0: {
      if (q.phase != 0) return 0;
      switch (q.op) {
        case 1:
          if (bit(f, 0)) return 0;
          if (bit(f, 1) && m == 0) return 0;
          return (m & 1u) != 0 ? 2 : 1;
        case 2:
        case 3: return m == 0 ? static_cast<std::uint8_t>(q.op + 1) : 0;
        case 4:
        case 5:
        case 6:
        case 7: return (m & ~1u) == 0 ? static_cast<std::uint8_t>(q.op + 1) : 0;
        default: return 0;
      }
    }
    case 1: return q.op == 1 && bit(f, 0) && q.phase <= 1 ? static_cast<std::uint8_t>(q.phase + 1) : 0;
    case 2: {
      const std::uint8_t d = q.phase;
      const std::uint8_t answer = d == 2 || d == 4 ? 1 : d == 3 || d == 5 ? 2 : 0;
      if (answer == 0) return 0;
      const bool across = horizontal(d) && (((k1 == 31 || k1 == 33) && a) || (k1 == 32 && kindIs(q.k2, 13)) ||
                                            (k1 == 46 && kindIs(q.k2, 12)));
      const bool along = vertical(d) && ((k1 == 41 && kindIn(q.k2, {24, 25})) || (k1 == 42 && kindIs(q.k2, 7)));
      return across || along ? answer : 0;
    }
    case 3:
      return k1 == 41 || k1 == 42 || k1 == 44 || k1 == 46 || k1 == 48 || ((k1 == 31 || k1 == 33) && a) ||
                     (k1 == 32 && b)
                 ? 1
                 : 0;
    case 4: {
      if (q.k1Present == 0 || q.k3 < 0x100u || q.k3 != 0x100u + q.k1) return 0;
      if (k1 == 44) return 1;
      if (k1 == 48) {
        if (!bit(f, 1) && !bit(f, 2)) return bit(f, 0) ? 1 : 0;
        return bit(f, 1) && bit(f, 3) ? 1 : 0;
      }
      if (!bit(f, 0)) return 0;
      const std::uint8_t d = q.phase;
      if ((k1 == 41 || k1 == 42) && vertical(d)) return 1;
      if (k1 == 46 && horizontal(d)) return 1;
      if ((k1 == 31 || k1 == 33) && horizontal(d) && a) return 1;
      if (k1 == 32 && horizontal(d) && b) return 1;
      return 0;
    }
    case 5: return nextAction(q);
    case 6:
      if (bit(f, 0) && bit(f, 1)) return 0;
      return q.phase == 1 && bit(f, 2) ? 7 : 1;
    case 7: return f != 0 || q.phase == 1 || q.phase == 2 ? 1 : 0;
    default: return f == 7 ? 1 : 0;
  }
}

FocusTarget findFocusNeighbour(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t focusId, bool hasFocus,
                               std::uint8_t direction, const void* routingProgram) noexcept {
  if (routingProgram != nullptr) {
    const RoutingQuestion q{10, static_cast<std::uint8_t>(direction & 7u), std::nullopt, hasFocus ? focusId : 0,
                            hasFocus, 0, 0};
    const RoutingAnswer a = askRoutingProgram(routingProgram, tree, scroll, q);
    return a.firstPresent != 0 ? routingTargetAt(tree, a.first) : FocusTarget{};
  }
  if (tree.count == 0) return {};
  direction &= 7u;
  if (direction >= 6) direction = kFocusPrevious;
  std::optional<std::uint64_t> current;
  if (hasFocus)
    for (std::uint64_t i = 0; i < tree.count; ++i)
      if (tree.nodes[i].id == focusId) {
        current = i;
        break;
      }
  if (direction == kFocusNext) {
    const std::uint64_t start = current ? *current + 1 : 0;
    for (std::uint64_t i = start; i < tree.count; ++i)
      if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    for (std::uint64_t i = 0; current && i < *current; ++i)
      if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    return {};
  }
  if (direction == kFocusPrevious) {
    const std::uint64_t start = current ? *current : tree.count;
    for (std::uint64_t i = start; i-- > 0;)
      if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    for (std::uint64_t i = tree.count; current && i-- > *current + 1;)
      if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    return {};
  }
  if (!current || candidateAt(tree, scroll, *current).present == 0) return {};
  const Box c = boxOf(tree.nodes[*current].layoutFrame);
  FocusTarget best{};
  float bestScore = 0;
  for (std::uint64_t i = 0; i < tree.count; ++i) {
    if (i == *current) continue;
    const FocusTarget t = candidateAt(tree, scroll, i);
    if (t.present == 0) continue;
    const Box k = boxOf(tree.nodes[i].layoutFrame);
    bool side = false;
    switch (direction) {
      case kFocusLeft: side = k.r <= c.cx; break;
      case kFocusRight: side = k.l >= c.cx; break;
      case kFocusUp: side = k.b <= c.cy; break;
      default: side = k.t >= c.cy; break;
    }
    if (!side) continue;
    const float gx = gapBetween(c.l, c.r, k.l, k.r), gy = gapBetween(c.t, c.b, k.t, k.b);
    const float dx = std::fabs(k.cx - c.cx), dy = std::fabs(k.cy - c.cy);
    const float score = horizontal(direction) ? dy + 4096 * dx + 4096 * gy : dx + 4096 * dy + 4096 * gx;
    if (std::isnan(score)) continue;
    if (best.present == 0 || score < bestScore) best = t, bestScore = score;
  }
  return best;
}

FocusTarget firstRadioTarget(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t group) noexcept {
  if (group >= tree.count || kindOf(tree.nodes[group]) != 11) return {};
  // A group with a radio policy names its first radio (direction byte 2).
  if (tree.nodes[group].policyHook != nullptr) return askPolicyTarget(PolicyTarget::radio, tree, scroll, group, 2);
  FocusTarget first{};
  eachGroupRadio(tree, scroll, group, [&](const FocusTarget& t) {
    first = t;
    return true;
  });
  return first;
}

FocusTarget radioGroupEntryTarget(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t group) noexcept {
  if (group >= tree.count || kindOf(tree.nodes[group]) != 11) return {};
  // A group with a radio policy names where focus enters it (direction byte 1).
  if (tree.nodes[group].policyHook != nullptr) return askPolicyTarget(PolicyTarget::radio, tree, scroll, group, 1);
  FocusTarget first{}, checked{};
  eachGroupRadio(tree, scroll, group, [&](const FocusTarget& t) {
    if (first.present == 0) first = t;
    if (isCheckedRadio(tree.nodes[t.nodeIndex])) {
      checked = t;
      return true;
    }
    return false;
  });
  return checked.present != 0 ? checked : first;
}

FocusTarget keyboardGroupStep(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t group,
                              std::uint64_t currentId, std::uint8_t itemKind, bool forward) noexcept {
  if (group >= tree.count) return {};
  FocusTarget previous{};
  bool passed = false;
  const std::uint64_t end = subtreeEnd(tree, group);
  for (std::uint64_t i = group + 1; i < end && i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    if (n.hasParent == 0 || n.parentIndex != group || kindOf(n) != itemKind) continue;
    const FocusTarget t = candidateAt(tree, scroll, i);
    if (t.present == 0) continue;
    if (passed) return t;  // forward: the first counted item after the current one
    if (n.id == currentId) {
      if (!forward) return previous;  // backward: the last counted item before it
      passed = true;
      continue;
    }
    previous = t;
  }
  return {};
}

FocusTarget stepRadioGroup(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index,
                           std::uint8_t direction) noexcept {
  if (index >= tree.count || !isRadio(tree.nodes[index])) return {};
  if (direction < 2 || direction > 5) return {};
  const bool forward = direction == 3 || direction == 5;
  // A radio with a radio policy is stepped where its policy says (byte 4 backward, 5 forward).
  if (tree.nodes[index].policyHook != nullptr)
    return askPolicyTarget(PolicyTarget::radio, tree, scroll, index, forward ? 5 : 4);
  const std::optional<std::uint64_t> group = radioGroupOf(tree, index);
  if (!group) return {};
  FocusTarget first{}, last{}, before{}, after{};
  eachGroupRadio(tree, scroll, *group, [&](const FocusTarget& t) {
    if (first.present == 0) first = t;
    last = t;
    if (t.nodeIndex < index) before = t;
    if (t.nodeIndex > index && after.present == 0) after = t;
    return false;
  });
  if (forward) return after.present != 0 ? after : first;
  return before.present != 0 ? before : last;
}

FocusTarget moveTabFocus(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t focusId, bool hasFocus,
                         std::uint8_t direction, const void* tabFocusHook, const void* routingProgram,
                         const ViewRecord* scopeView) noexcept {
  std::uint64_t focused = hasFocus && focusId != 0 ? findNodeIndexById(tree, focusId) : kNoIndex;
  if (focused >= tree.count) focused = kNoIndex;
  if (tabFocusHook != nullptr && (direction == kFocusNext || direction == kFocusPrevious))
    return askTabFocusHook(tabFocusHook, tree, scroll,
                           focused != kNoIndex ? std::optional<std::uint64_t>(focused) : std::nullopt,
                           direction == kFocusPrevious, scopeView != nullptr ? programSurfaceScopes(*scopeView) : nullptr);
  std::uint64_t currentGroup = kNoIndex;
  std::uint64_t startId = focusId;
  bool startHas = hasFocus;
  if (focused != kNoIndex) {
    if (const std::uint64_t g = groupOfRadio(tree, focused); g != kNoIndex) {
      currentGroup = g;
      if (const FocusTarget first = firstRadioTarget(tree, scroll, g); first.present != 0) {
        startId = first.widgetId;
        focused = first.nodeIndex;
      }
    }
  }
  // While focus is inside an open surface, Tab cycles inside it: every step of the walk, the
  // skipped radios' repeats included, searches the surface from the node it starts at.
  std::uint64_t scope = kNoIndex;
  if (focused != kNoIndex && (direction == kFocusNext || direction == kFocusPrevious)) {
    const SurfaceScopeTable* scopes = scopeView != nullptr ? programSurfaceScopes(*scopeView) : nullptr;
    const OwnLayerNodes* layers = scopeView != nullptr ? ownLayerNodesOf(*scopeView) : nullptr;
    scope = surfaceScopeIndexIn(tree, focused, scopes, layers);
    if (scope >= tree.count) scope = kNoIndex;
  }
  const auto inScopeFrom = [&](std::uint64_t from) {
    FocusTarget found{};
    const auto test = [&](std::uint64_t i) {
      if (!insideSurface(tree, i, scope)) return false;
      found = candidateAt(tree, scroll, i);
      return found.present != 0;
    };
    bool hit = false;
    if (direction == kFocusPrevious) {
      for (std::uint64_t i = from; i-- > 0 && !hit;) hit = test(i);
      for (std::uint64_t i = tree.count; !hit && i-- > from;) hit = test(i);
    } else {
      for (std::uint64_t i = from + 1; i < tree.count && !hit; ++i) hit = test(i);
      for (std::uint64_t i = scope; !hit && i <= from; ++i) hit = test(i);
    }
    return hit ? found : FocusTarget{};
  };
  FocusTarget candidate = scope != kNoIndex ? inScopeFrom(focused) : FocusTarget{};
  const bool searchedInScope = candidate.present != 0;
  for (std::uint64_t round = 0; round <= tree.count; ++round) {
    if (round > 0 && searchedInScope)
      candidate = inScopeFrom(candidate.nodeIndex);
    else if (!searchedInScope)
      candidate = findFocusNeighbour(tree, scroll, startId, startHas, direction, routingProgram);
    if (candidate.present == 0) return {};
    const std::uint64_t g = groupOfRadio(tree, candidate.nodeIndex);
    if (g == kNoIndex) return candidate;
    const FocusTarget first = firstRadioTarget(tree, scroll, g);
    if (first.present != 0 && first.nodeIndex == candidate.nodeIndex && currentGroup != g) {
      const FocusTarget entry = radioGroupEntryTarget(tree, scroll, g);
      return entry.present != 0 ? entry : candidate;
    }
    startId = candidate.widgetId;
    startHas = true;
  }
  return currentGroup != kNoIndex ? radioGroupEntryTarget(tree, scroll, currentGroup) : FocusTarget{};
}

SurfaceDismissal dismissTopSurface(RuntimeState& state, std::size_t viewIndex, std::uint64_t focusedId) noexcept {
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  std::optional<std::uint64_t> surface;
  if (const std::optional<std::uint64_t> focused = findNodeById(tree, focusedId))
    surface = surfaceScopeOf(state.views[viewIndex], *focused);
  if (!surface && state.views[viewIndex].viewProgram != nullptr && tree.count <= kMaxProgramSurfaceNodes) {
    // The view program names the surface Escape closes (its dismissal table's head).
    static SurfaceScopeTable table;
    computeSurfaceScopes(state.views[viewIndex], surface_scope::kDismissal, table);
    if (table.head == kNoSurfaceIndex) return {};
    return dismissSurface(state, viewIndex, table.head);
  }
  if (!surface) {
    // The topmost open anchored surface: a dialog, a menu or a shown tooltip.
    std::int32_t bestLayer = 0;
    for (std::uint64_t i = 0; i < tree.count; ++i) {
      const WidgetNode& n = tree.nodes[i];
      if (!isOwnLayer(n) || isHidden(n) || !inKindSet(kSurfaceKinds, kindOf(n)) || hiddenOnChain(tree, i)) continue;
      const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, i);
      if (!surface || layer >= bestLayer) surface = i, bestLayer = layer;
    }
  }
  if (!surface) return {};
  return dismissSurface(state, viewIndex, *surface);
}

namespace {
std::optional<std::uint64_t> anchoredMenuOf(NodeSpan tree, std::uint64_t index) noexcept;
std::optional<std::uint64_t> anchoredMenuOf(NodeSpan tree, std::uint64_t index, const OwnLayerNodes& layers) noexcept;
std::optional<std::uint64_t> anchoredMenuOf(const ViewRecord& view, NodeSpan tree, std::uint64_t index) noexcept;
}  // namespace

SurfaceDismissal dismissOwningMenu(RuntimeState& state, std::size_t viewIndex, std::uint64_t focusedId) noexcept {
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  const std::optional<std::uint64_t> focused = findNodeById(tree, focusedId);
  if (!focused) return {};
  if (state.views[viewIndex].viewProgram != nullptr && tree.count <= kMaxProgramSurfaceNodes) {
    // The view program names the menu a node's activation closes (the second index of its entry).
    static SurfaceScopeTable table;
    computeSurfaceScopes(state.views[viewIndex], surface_scope::kMenus, table);
    const std::uint16_t menu = table.entries[3 * *focused + 1];
    return menu == kNoSurfaceIndex ? SurfaceDismissal{} : dismissSurface(state, viewIndex, menu);
  }
  // Up from the node: an open menu closes; an open dialog or tooltip ends the walk; any other node
  // (a closed surface too) closes the open menu anchored to it, if any. The tree's own-layer list
  // is asked for once: nothing changes the tree before the walk ends. A tree without own-layer
  // widgets anchors no menu to any node.
  const OwnLayerNodes* layers = ownLayerNodesOf(state.views[viewIndex]);
  for (std::optional<std::uint64_t> at = focused; at; at = parentOf(tree, *at)) {
    const WidgetNode& n = tree.nodes[*at];
    const std::uint8_t k = kindOf(n);
    if (!isHidden(n)) {
      if (k == 24 || k == 25) return dismissSurface(state, viewIndex, *at);
      if (isOverlayKind(k) || k == 23 || k == 40) return {};
    }
    if (layers != nullptr && layers->count == 0) continue;
    if (const std::optional<std::uint64_t> menu = layers != nullptr ? anchoredMenuOf(tree, *at, *layers)
                                                                     : anchoredMenuOf(tree, *at))
      return dismissSurface(state, viewIndex, *menu);
  }
  return {};
}

PlatformError focusWidgetByKeyboard(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  InputViewState* input = inputViewState(state, viewIndex, true);
  if (input == nullptr) return PlatformError::Success;
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return PlatformError::Success;
  const InteractionSnapshot before = takeInteractionSnapshot(state, viewIndex);
  input->focusedWidgetId = widgetId;
  input->focusedTextInputId = isTextInputKind(kindOf(tree.nodes[*at])) ? widgetId : 0;
  input->focusVisible = 1;
  input->focusVisibleWidgetId = widgetId;
  if (PlatformError e = reconcileTooltips(state, viewIndex, TooltipEvent{6, widgetId, 0, 0, 0}); failed(e)) return e;
  const RevealAnswer reveal = revealFocusedWidget(state, viewIndex, widgetId, false);
  if (failed(reveal.status)) return reveal.status;
  if (reveal.repaintPresent != 0)
    if (PlatformError e = markViewChanged(state, viewIndex, reveal.repaint); failed(e)) return e;
  if (input->focusedTextInputId != 0)
    if (const CaretAnswer c = giveFocusedInputCaret(state, viewIndex); failed(c.status)) return c.status;
  // A reveal that scrolled and a placed caret rebuilt the tree already; the focus itself reaches
  // the tree's entries with the refresh.
  return refreshIfChanged(state, viewIndex, before);
}

namespace {

// The open menu anchored to the node: among its anchored, open menu children (kinds 24 and 25)
// the one on the highest layer (ties: the later one). The node itself is not looked at.
std::optional<std::uint64_t> anchoredMenuOf(NodeSpan tree, std::uint64_t index) noexcept {
  std::optional<std::uint64_t> best;
  std::int32_t bestLayer = 0;
  const std::uint64_t end = subtreeEnd(tree, index);
  for (std::uint64_t i = index + 1; i < end && i < tree.count; ++i) {
    const WidgetNode& n = tree.nodes[i];
    const std::uint8_t k = kindOf(n);
    if ((k != 24 && k != 25) || !isOwnLayer(n) || isHidden(n) || parentOf(tree, i) != index) continue;
    const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, i);
    if (!best || layer >= bestLayer) best = i, bestLayer = layer;
  }
  return best;
}

// The same answer from the tree's own-layer widgets: those whose parent is the node and which lie
// inside its subtree are the children the walk above finds, in the same order.
std::optional<std::uint64_t> anchoredMenuOf(NodeSpan tree, std::uint64_t index, const OwnLayerNodes& layers) noexcept {
  std::optional<std::uint64_t> best;
  std::int32_t bestLayer = 0;
  for (std::size_t e = 0; e < layers.count; ++e) {
    const OwnLayerNodes::Entry& l = layers.entries[e];
    if (l.index <= index || l.hasParent == 0 || l.parent != index || l.insideParent == 0 || l.index >= tree.count)
      continue;
    const WidgetNode& n = tree.nodes[l.index];
    const std::uint8_t k = kindOf(n);
    if ((k != 24 && k != 25) || !isOwnLayer(n) || isHidden(n)) continue;
    const std::int32_t layer = paint::resolveWidgetLayer(tree.nodes, tree.count, l.index);
    if (!best || layer >= bestLayer) best = l.index, bestLayer = layer;
  }
  return best;
}

// The same, asked of the view program's menu table when the view carries one (the first index of
// the node's entry).
std::optional<std::uint64_t> anchoredMenuOf(const ViewRecord& view, NodeSpan tree, std::uint64_t index) noexcept {
  if (view.viewProgram == nullptr || tree.count > kMaxProgramSurfaceNodes || index >= tree.count) {
    if (const OwnLayerNodes* layers = ownLayerNodesOf(view)) return anchoredMenuOf(tree, index, *layers);
    return anchoredMenuOf(tree, index);
  }
  static SurfaceScopeTable table;
  computeSurfaceScopes(view, surface_scope::kMenus, table);
  const std::uint16_t menu = table.entries[3 * index];
  if (menu == kNoSurfaceIndex) return std::nullopt;
  return menu;
}

FocusTarget firstFocusableInside(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t scope) noexcept {
  const std::uint64_t end = subtreeEnd(tree, scope);
  for (std::uint64_t i = scope + 1; i < end && i < tree.count; ++i)
    if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
  return {};
}

std::uint16_t kindCode(const WidgetNode* n) noexcept {
  return n != nullptr ? static_cast<std::uint16_t>(0x100u + kindOf(*n)) : 0;
}

// The first or last focusable member of the focused widget's keyboard group (same container,
// same kind).
FocusTarget groupEdge(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index, bool last) noexcept {
  const std::optional<std::uint64_t> parent = parentOf(tree, index);
  if (!parent) return {};
  FocusTarget edge{};
  const std::uint64_t end = subtreeEnd(tree, *parent);
  for (std::uint64_t i = *parent + 1; i < end && i < tree.count; ++i) {
    if (parentOf(tree, i) != parent || kindOf(tree.nodes[i]) != kindOf(tree.nodes[index])) continue;
    const FocusTarget t = candidateAt(tree, scroll, i);
    if (t.present == 0) continue;
    edge = t;
    if (!last) break;
  }
  return edge;
}

bool isTreeItem(const WidgetNode& n) noexcept { return explicitRole(n) == SemanticRole::treeitem; }
bool treeItemExpanded(const WidgetNode& n) noexcept { return n.expandedPresent != 0 && (n.expandedValue & 1u) != 0; }

// Tree navigation: up and down to the previous or next visible tree item inside the tree, left
// from a collapsed item to its parent item, right from an expanded item to its first child item.
// Expanding and collapsing are the item's own keys.
FocusTarget treeStep(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index, std::uint8_t direction) noexcept {
  const WidgetNode& n = tree.nodes[index];
  const std::optional<std::uint64_t> root = treeRootOf(tree, index);
  const std::uint64_t treeBegin = root ? *root + 1 : 0;
  const std::uint64_t treeEnd = root ? std::min(subtreeEnd(tree, *root), tree.count) : tree.count;
  // Up and down walk the tree's whole subtree, the items of a tree nested in it included; items
  // outside any tree walk the other items outside any tree.
  const auto walked = [&](std::uint64_t i) { return isTreeItem(tree.nodes[i]) && (root || !treeRootOf(tree, i)); };
  if (direction == kFocusDown || direction == kFocusUp) {
    if (index < treeBegin || index >= treeEnd) return {};
  }
  if (direction == kFocusDown) {
    for (std::uint64_t i = index + 1; i < treeEnd; ++i)
      if (walked(i))
        if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    return {};
  }
  if (direction == kFocusUp) {
    for (std::uint64_t i = index; i-- > treeBegin;)
      if (walked(i))
        if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
    return {};
  }
  // Items that carry levels are placed by them (a flat list of items under the tree is enough);
  // items without one by the node structure.
  const std::uint16_t level = n.treeLevel;
  if (direction == kFocusLeft && !(n.expandedPresent != 0 && treeItemExpanded(n))) {
    if (level >= 2) {
      // The nearest tree item before it one level up; a lower level first ends the walk, items
      // without a level or deeper ones are passed over.
      for (std::uint64_t i = index; i-- > treeBegin;) {
        if (!isTreeItem(tree.nodes[i])) continue;
        const std::uint16_t l = tree.nodes[i].treeLevel;
        if (l == level - 1) return candidateAt(tree, scroll, i);
        if (l != 0 && l < level - 1) return {};
      }
      return {};
    }
    // The nearest tree item above that can take focus (one that cannot is passed over), up to the
    // tree itself.
    for (std::optional<std::uint64_t> at = parentOf(tree, index); at && at != root; at = parentOf(tree, *at))
      if (isTreeItem(tree.nodes[*at]))
        if (const FocusTarget t = candidateAt(tree, scroll, *at); t.present != 0) return t;
    return {};
  }
  if (direction == kFocusRight && treeItemExpanded(n) && level != 0) {
    // The next tree item is its first child when it lies one level deeper; otherwise (a collapsed
    // or empty item) there is none.
    for (std::uint64_t i = index + 1; i < treeEnd && i < tree.count; ++i)
      if (isTreeItem(tree.nodes[i]))
        return tree.nodes[i].treeLevel == level + 1 ? candidateAt(tree, scroll, i) : FocusTarget{};
    return {};
  }
  if (direction == kFocusRight && treeItemExpanded(n)) {
    const std::uint64_t end = subtreeEnd(tree, index);
    for (std::uint64_t i = index + 1; i < end && i < tree.count; ++i)
      if (isTreeItem(tree.nodes[i]))
        if (const FocusTarget t = candidateAt(tree, scroll, i); t.present != 0) return t;
  }
  return {};
}

}  // namespace

PlatformError runKeyboardFocusStage(RuntimeState& state, const HostDescriptor&, InputStageContext& stage) noexcept {
  const GpuSurfaceInputPayload& event = *stage.event;
  const std::uint8_t kind = event.kind & 0x0F;
  if (stage.viewFound == 0 || (kind != 6 && kind != 7)) return PlatformError::Success;
  const std::size_t vi = stage.viewIndex;
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr || input->interactionFlag != 1) return PlatformError::Success;
  ViewRecord& view = state.views[vi];
  const ModifierFlags& mods = event.modifiers;
  const std::string_view key = event.key.view();
  // Escape and Tab close surfaces; a key up never does, nor does a key the focused input keeps
  // (Escape ends its composition).
  const NodeSpan scope = viewTree(view);
  const std::optional<std::uint64_t> composing = findNodeById(scope, input->focusedTextInputId);
  const bool inputKeeps = composing && scope.nodes[*composing].composition.present != 0;
  if (kind == 6 && !mods.control && !mods.option && !mods.command && !inputKeeps) {
    const bool escape = equalsIgnoringCase(key, "escape") || equalsIgnoringCase(key, "esc");
    const bool tab = equalsIgnoringCase(key, "tab");
    if (escape || tab) {
      const std::uint8_t cursorBefore = view.cursor;
      const SurfaceDismissal closed = tab ? dismissOwningMenu(state, vi, input->focusedWidgetId)
                                          : dismissTopSurface(state, vi, input->focusedWidgetId);
      if (failed(closed.status)) return closed.status;
      if (closed.present != 0) {
        if (view.cursor != cursorBefore)
          if (PlatformError e = publishViewCursor(state, vi); failed(e)) return e;
        syncWidgetStates(state, vi);
        if (PlatformError e = markViewChanged(state, vi, closed.visible); failed(e)) return e;
        stage.dismissedSurface = closed.surfaceId;
        if (escape) {
          stage.focused.handled |= 1;
          stage.keyConsumed = 1;
          return PlatformError::Success;
        }
      }
    }
  }
  const NodeSpan tree = viewTree(view);
  const paint::ScrollObservationRequest scroll = scrollRequestOf(view);
  const void* routing = view.paintSettings.routingProgram;
  const std::optional<std::uint64_t> focused = findNodeById(tree, input->focusedWidgetId);
  const WidgetNode* focusNode = focused ? &tree.nodes[*focused] : nullptr;
  FocusQuestion q{};
  q.family = 0;
  q.phase = kind == 6 ? 0 : 2;
  q.op = focusKeyClass(key);
  q.modifiers = focusModifierBits(mods);
  if (focusNode != nullptr && kindOf(*focusNode) == 39 && !isDisabled(*focusNode)) {
    // A code input indents with Tab; a multi-line input moves focus with Tab only under a
    // modifier.
    if ((focusNode->monospace & 1u) != 0 && !mods.shift) q.flags |= 1;
    if ((focusNode->presentation & 1u) != 0) q.flags |= 2;
  }
  const std::uint8_t intent = decideKeyboardFocusFor(view.viewProgram, q);
  if (intent == 0) return PlatformError::Success;
  FocusTarget target{};
  if (intent == 1 || intent == 2) {
    target = moveTabFocus(tree, scroll, input->focusedWidgetId, input->focusedWidgetId != 0,
                          intent == 1 ? kFocusNext : kFocusPrevious, view.tabFocusHook, routing, &view);
    // Tab belongs to focus even when nothing takes it.
    stage.focused.handled |= 1;
    stage.keyConsumed = 1;
  } else if (focusNode != nullptr) {
    const std::uint64_t fi = *focused;
    const std::optional<std::uint64_t> parent = parentOf(tree, fi);
    FocusQuestion member{};
    member.family = 3;
    member.k1 = kindOf(*focusNode);
    member.k1Present = 1;
    member.k2 = kindCode(parent ? &tree.nodes[*parent] : nullptr);
    const bool inGroup = decideKeyboardFocusFor(view.viewProgram, member) != 0;
    if (intent == 3 || intent == 4) {
      if (inGroup && !isRadio(*focusNode)) target = groupEdge(tree, scroll, fi, intent == 4);
    } else {
      const std::uint8_t direction = static_cast<std::uint8_t>(intent - 3);  // 5..8 -> 2..5
      const std::uint8_t k = kindOf(*focusNode);
      if (vertical(direction) && (k == 31 || k == 33 || k == 34 || k == 38)) {
        if (const std::optional<std::uint64_t> menu = anchoredMenuOf(view, tree, fi))
          target = firstFocusableInside(tree, scroll, *menu);
      }
      const std::optional<PolicyTarget> policy = policyTargetFor(k);
      if (target.present == 0 && policy && focusNode->policyHook != nullptr && !isRadio(*focusNode)) {
        // A composite widget's program names the item; none leaves focus where it is.
        target = askPolicyTarget(*policy, tree, scroll, fi, direction);
      } else if (target.present == 0 && isRadio(*focusNode)) {
        // The step (a radio policy's or the built-in one) selects the radio it lands on.
        target = stepRadioGroup(tree, scroll, fi, direction);
        if (target.present != 0 && target.nodeIndex != fi && isRadio(tree.nodes[target.nodeIndex])) {
          if (const SelectionAnswer s = selectWidget(state, vi, target.widgetId); failed(s.status)) return s.status;
          else if (s.present != 0)
            if (PlatformError e = markViewChanged(state, vi, s.repaint); failed(e)) return e;
        }
      } else if (target.present == 0 && inGroup) {
        FocusQuestion arrow = member;
        arrow.family = 2;
        arrow.phase = direction;
        if (decideKeyboardFocusFor(view.viewProgram, arrow) != 0 && view.groupCallback != nullptr) {
          target = askKeyboardGroup(view.groupCallback, tree, scroll, fi, direction);
        } else if (decideKeyboardFocusFor(view.viewProgram, arrow) != 0 && parent) {
          // The group's next or previous member of the same kind in document order, no wrap.
          const bool forward = direction == kFocusNext || direction == kFocusRight || direction == kFocusDown;
          target = keyboardGroupStep(tree, scroll, *parent, input->focusedWidgetId, k, forward);
        }
      } else if (target.present == 0 && explicitRole(*focusNode) == SemanticRole::treeitem) {
        target = treeStep(tree, scroll, fi, direction);
      } else if (target.present == 0 && !isTextInputKind(k) && k != 51 && k != 58 && !(k >= 3 && k <= 7)) {
        target = findFocusNeighbour(tree, scroll, input->focusedWidgetId, true, direction, routing);
      }
    }
  }
  if (target.present == 0) return PlatformError::Success;
  stage.focused.handled |= 1;
  stage.keyConsumed = 1;
  noteNodeIndex(tree, target.widgetId, target.nodeIndex);
  if (PlatformError e = focusWidgetByKeyboard(state, vi, target.widgetId); failed(e)) return e;
  // The keys that follow this stage go to the new focus.
  stage.focused.widgetId = target.widgetId;
  stage.focused.nodeIndex = target.nodeIndex;
  return PlatformError::Success;
}

}  // namespace ui::input
