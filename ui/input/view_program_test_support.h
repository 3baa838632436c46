// Test code standing in for an application's compiled view program: the built-in rules of the
// view program's questions, read back from the request bytes alone. builtInViewProgram answers
// every question a dispatched sequence of pointer events, keys and frames asks of a view program
// (press focus, hover and cursor, click sequences, keyboard focus, drags, release targets,
// keyboard participation, command activation, surface scopes and dismissals, host input
// regions); with it installed, a view behaves as without a program. Tests whose own programs
// answer some questions differently hand the others to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/input/activation_program.h"
#include "ui/input/click_sequence_hooks.h"
#include "ui/input/decision_hooks.h"
#include "ui/input/host_input_region_hooks.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/pointer_intent_hooks.h"
#include "ui/input/press_focus_hooks.h"
#include "ui/input/surface_hooks.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {

// The press-focus questions (family 29, operations 0 and 5) by the built-in rule: a press target
// that can take focus becomes the focus (and the text-input focus for a text input), anything
// else clears both; the focus-visible flag clears; a change is stored when there is one.
// Answers 0 bytes for any other question.
inline std::size_t builtInPressFocus(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace pf = press_focus;
  if (length != pf::kRequest || q[pf::kFamilyAt] != pf::kFamily) return 0;
  if (q[pf::kOperationAt] == pf::kCommit) return a[0] = q[pf::kChangesAt] != 0 ? 1 : 0, pf::kResult;
  if (q[pf::kOperationAt] != pf::kTarget) return 0;
  const std::uint16_t kind = static_cast<std::uint16_t>(q[pf::kKindAt] | q[pf::kKindAt + 1] << 8);
  const bool text = (kind >= 35 && kind <= 39) || kind == 62;
  a[0] = pf::kDecides | pf::kClearVisible;
  if (q[pf::kStateAt] == pf::kTargetFocusable) a[0] |= static_cast<std::uint8_t>(pf::kFocus | (text ? pf::kTextFocus : 0));
  return pf::kResult;
}

// The click-sequence question (family 31) by the built-in rule: a primary press that passes every
// chaining test counts one more than the stored count (at most 3), any other primary press 1, a
// press of another button resets; drags and releases use the stored count, at least 1.
inline std::size_t builtInClickSequence(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace cs = click_sequence;
  if (length != cs::kRequest || q[cs::kFamilyAt] != cs::kFamily) return 0;
  const std::uint8_t phase = q[cs::kPhaseAt], stored = q[cs::kCountAt], flags = q[cs::kFlagsAt];
  a[0] = cs::kKeep, a[1] = 0;
  if (phase == 2 || phase == 3) {
    a[0] = cs::kUse, a[1] = stored == 0 ? 1 : stored;
  } else if (phase == 1 && (flags & cs::kPrimary) == 0) {
    a[0] = cs::kReset;
  } else if (phase == 1) {
    a[0] = cs::kStore;
    a[1] = flags == 0xFF ? static_cast<std::uint8_t>((stored < 2 ? stored : 2) + 1) : 1;
  }
  return cs::kResult;
}

// The pointer-stage questions (family 29, operations 1 to 3) by the built-in rule: every phase
// but a cancel tracks the point (a release outside the view stops tracking) and hovers the route's
// hit (the point's hit while a drag holds the pointer) with the hover's cursor, and a release
// clears the press; a cancel stops tracking,
// clears the hover, the cursor and the press and tells the tooltips the pointer left. A press
// stores its targets; every change is kept, a changed cursor reported, the view refreshed.
inline std::size_t builtInPointerIntents(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace pi = pointer_stage;
  if (length != pi::kRequest || q[pi::kFamilyAt] != pi::kFamily) return 0;
  const std::uint8_t phase = q[pi::kPhaseAt];
  switch (q[pi::kOperationAt]) {
    case pi::kSelectors:
      if (phase == 4) {
        a[pi::kHoverAt] = pi::kHoverNone, a[pi::kTrackingAt] = pi::kTrackStop, a[pi::kCursorAt] = pi::kCursorDefault;
        a[pi::kIntentFlagsAt] = pi::kReleasePress | pi::kTooltipsLeave;
      } else {
        a[pi::kHoverAt] = (q[pi::kFlagsAt] & pi::kCaptured) != 0 ? pi::kHoverPoint : pi::kHoverRouteHit;
        a[pi::kTrackingAt] = phase == 3 && (q[pi::kFlagsAt] & pi::kInsideView) == 0 ? pi::kTrackStop : pi::kTrack;
        a[pi::kCursorAt] = pi::kCursorHover;
        a[pi::kIntentFlagsAt] = phase == 3 ? pi::kReleasePress : 0;
      }
      return pi::kSelectorResult;
    case pi::kPress: return a[0] = phase == 1 ? 1 : 0, pi::kResult;
    case pi::kChanges:
      a[0] = static_cast<std::uint8_t>(pi::kStoreHover | pi::kRefresh |
                                       ((q[pi::kChangesAt] & pi::kCursorChanged) != 0 ? pi::kReportCursor : 0));
      return pi::kResult;
    default: return 0;
  }
}

// The surface-scope tables (operations 21, 277 and 533) by the built-in rules, from the node
// classes, parents and layers of the request.
inline std::size_t builtInSurfaceScopes(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace ss = surface_scope;
  if (length < ss::kHead) return 0;
  const std::uint16_t operation = static_cast<std::uint16_t>(q[0] | q[1] << 8);
  const std::uint16_t n = static_cast<std::uint16_t>(q[2] | q[3] << 8);
  if ((operation != ss::kDismissal && operation != ss::kSurfaces && operation != ss::kMenus) ||
      length != ss::kHead + ss::kNode * n)
    return 0;
  const auto node = [&](std::uint16_t i) { return q + ss::kHead + ss::kNode * i; };
  const auto cls = [&](std::uint16_t i) { return static_cast<std::uint8_t>(node(i)[ss::kClassAt] & 3u); };
  const auto hidden = [&](std::uint16_t i) { return (node(i)[ss::kClassAt] & ss::kHidden) != 0; };
  const auto anchored = [&](std::uint16_t i) { return (node(i)[ss::kClassAt] & ss::kOwnLayer) != 0; };
  const auto parent = [&](std::uint16_t i) { return static_cast<std::uint16_t>(node(i)[1] | node(i)[2] << 8); };
  const auto layer = [&](std::uint16_t i) { return static_cast<std::int32_t>(get32(node(i) + ss::kLayerAt)); };
  const auto hiddenOnChain = [&](std::uint16_t i) {
    for (std::uint16_t at = i, steps = 0; at != kNoSurfaceIndex && steps <= n; at = parent(at), ++steps)
      if (hidden(at)) return true;
    return false;
  };
  // The open anchored child of the node on the highest layer (ties: the later one), among classes.
  const auto anchoredChild = [&](std::uint16_t at, auto accepts) {
    std::uint16_t best = kNoSurfaceIndex;
    for (std::uint16_t k = 0; k < n; ++k)
      if (parent(k) == at && anchored(k) && !hidden(k) && accepts(cls(k)) &&
          (best == kNoSurfaceIndex || layer(k) >= layer(best)))
        best = k;
    return best;
  };
  const auto dialogOrMenu = [](std::uint8_t c) { return c == ss::kClassDialog || c == ss::kClassMenu; };
  const auto anySurface = [](std::uint8_t c) { return c != 0; };
  std::memset(a, 0xFF, 2 + 6u * n);
  std::uint16_t head = kNoSurfaceIndex;
  for (std::uint16_t i = 0; i < n; ++i) {
    if (!anchored(i) || cls(i) == 0 || hiddenOnChain(i)) continue;
    if (operation == ss::kSurfaces && !dialogOrMenu(cls(i))) continue;
    if (operation == ss::kMenus) continue;
    // Escape closes the later of equal layers; an outside press tests the first.
    const bool above = head == kNoSurfaceIndex || layer(i) > layer(head) ||
                       (operation == ss::kDismissal && layer(i) == layer(head));
    if (above) head = i;
  }
  put16(a, head);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::uint8_t* e = a + 2 + 6 * i;
    if (operation == ss::kSurfaces) {
      put16(e, anchoredChild(i, dialogOrMenu));
    } else if (operation == ss::kMenus) {
      put16(e, anchoredChild(i, [&](std::uint8_t c) { return c == ss::kClassMenu; }));
      // The owning menu: an open menu up the chain, or the open menu anchored to a node on it; an
      // open dialog or tooltip ends the walk.
      for (std::uint16_t at = i, steps = 0; at != kNoSurfaceIndex && steps <= n; at = parent(at), ++steps) {
        if (!hidden(at) && cls(at) == ss::kClassMenu) {
          put16(e + 2, at);
          break;
        }
        if (!hidden(at) && cls(at) != 0) break;
        if (const std::uint16_t m = anchoredChild(at, [&](std::uint8_t c) { return c == ss::kClassMenu; });
            m != kNoSurfaceIndex) {
          put16(e + 2, m);
          break;
        }
      }
    } else {
      std::uint16_t found = kNoSurfaceIndex;
      for (std::uint16_t at = i, steps = 0; at != kNoSurfaceIndex && steps <= n && found == kNoSurfaceIndex;
           at = parent(at), ++steps) {
        if (cls(at) != 0 && !hidden(at)) found = at;
        else found = anchoredChild(at, anySurface);
      }
      put16(e, found);
    }
  }
  return 2 + 6u * n;
}

// The dismissal questions (family 28) by the built-in rule.
inline std::size_t builtInSurfaceDismissal(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace sd = surface_dismissal;
  if (length < sd::kRequest || q[0] != sd::kFamily) return 0;
  switch (q[sd::kQuestionAt]) {
    case sd::kPermit: return a[0] = 1, 1;
    case sd::kReturnFocus: return a[0] = q[sd::kArgumentAt], 1;
    case sd::kClearStates: {
      const std::uint8_t in = q[sd::kArgumentAt];
      a[0] = static_cast<std::uint8_t>(((in & sd::kFocusVisibleInside) != 0 ? 3 : 0) |
                                       ((in & sd::kHoveredInside) != 0 ? 12 : 0) |
                                       ((in & sd::kPressedInside) != 0 ? 16 : 0));
      return 1;
    }
    case sd::kListeners: {
      const std::uint16_t n = static_cast<std::uint16_t>(q[sd::kListenerCountAt] | q[sd::kListenerCountAt + 1] << 8);
      for (std::uint16_t i = 0; i < n; ++i) a[i] = q[sd::kListenerEntriesAt + i] != 0 ? 0 : 1;
      return n;
    }
    default: return 0;
  }
}

// The decision tables (keyboard focus 34, drags 35, release targets 32, keyboard participation
// 33) and command activation (family 30) by the built-in rules.
inline std::size_t builtInDecisions(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace kf = keyboard_focus;
  namespace dd = drag_decision;
  namespace kp = keyboard_participation;
  namespace sp = selection_press;
  namespace ar = activation_request;
  const auto kindCode = [](std::uint8_t wire) -> std::uint16_t {
    return wire == kf::kAbsent ? 0 : static_cast<std::uint16_t>(0x100u + (wire == 0 ? 63u : wire));
  };
  if (length == kf::kRequest && q[0] == kf::kOperation) {
    FocusQuestion f{};
    f.family = q[kf::kFamilyAt], f.phase = q[kf::kPhaseAt], f.op = q[kf::kOpAt], f.modifiers = q[kf::kModifiersAt];
    f.k1Present = q[kf::kKind1At] != kf::kAbsent ? 1 : 0;
    f.k1 = f.k1Present != 0 ? static_cast<std::uint8_t>(kindCode(q[kf::kKind1At]) & 0xFF) : 0;
    f.k2 = kindCode(q[kf::kKind2At]);
    f.k3 = kindCode(q[kf::kKind3At]);
    f.flags = static_cast<std::uint16_t>(q[kf::kFlagsAt] | q[kf::kFlagsAt + 1] << 8);
    return a[0] = decideKeyboardFocus(f), 1;
  }
  if (length == dd::kRequest && q[0] == dd::kOperation)
    return a[0] = decideDrag(q[dd::kFamilyAt], q[dd::kPhaseAt], q[dd::kFlagsAt], q[dd::kExtraAt], getF(q + dd::kDxAt),
                             getF(q + dd::kDyAt)),
           1;
  if (length == sp::kRequest && q[0] == sp::kOperation) return a[0] = (q[sp::kFlagsAt] & sp::kSpans) == 0 ? 1 : 0, 1;
  if (length == kp::kRequest && q[0] == kp::kOperation) {
    const std::uint8_t f = q[kp::kFlagsAt];
    return a[0] = (f & (kp::kWidget | kp::kExists)) == (kp::kWidget | kp::kExists) &&
                          (f & (kp::kAlreadyTarget | kp::kTreeItem)) == 0 && (q[kp::kKindAt] | q[kp::kKindAt + 1] << 8) == 42
                      ? 1
                      : 0,
           1;
  }
  if (length == ar::kSize && q[0] == ar::kFamily) {
    const std::uint16_t kind = static_cast<std::uint16_t>(q[ar::kKindAt] | q[ar::kKindAt + 1] << 8);
    const std::uint8_t phase = q[ar::kPhaseAt], flags = q[ar::kFlagsAt], key = q[ar::kKeyAt];
    const bool opensOnPress = kind == 34 || kind == 38;
    if (q[ar::kOperationAt] == ar::kCommand) {
      constexpr std::uint64_t kCommandKinds = (1ULL << 14) | (1ULL << 31) | (1ULL << 32) | (1ULL << 33) |
                                              (1ULL << 34) | (1ULL << 38) | (1ULL << 41) | (1ULL << 42) |
                                              (1ULL << 44) | (1ULL << 46) | (1ULL << 47) | (1ULL << 48) |
                                              (1ULL << 49) | (1ULL << 50);
      return a[0] = kind < 64 && ((kCommandKinds >> kind) & 1u) != 0 ? 1 : 0, 1;
    }
    if (q[ar::kOperationAt] == ar::kPointer) {
      const bool inside = (flags & (ar::kInPress | ar::kInHit)) != 0;
      if (phase == 1) return a[0] = opensOnPress && inside ? 1 : 0, 1;
      if (phase == 3) return a[0] = !opensOnPress && inside && (flags & ar::kSamePressed) != 0 ? 1 : 0, 1;
      return a[0] = 0, 1;
    }
    if (phase != 0 || (flags & ar::kBlocked) != 0) return a[0] = 0, 1;
    if (opensOnPress && (key == 3 || key == 4)) return a[0] = (flags & (ar::kExpanded | ar::kConsumed)) == 0 ? 1 : 0, 1;
    return a[0] = key == 1 || key == 2 ? 1 : 0, 1;
  }
  return 0;
}

// The host input regions (operation 335, mode 1) and the scroll-driver table (mode 3) by the
// built-in rules.
inline std::size_t builtInHostRegions(const std::uint8_t* q, std::size_t length, std::uint8_t* a) {
  namespace hq = host_region_request;
  namespace ha = host_region_answer;
  if (length < hq::kHead || (q[0] | q[1] << 8) != hq::kOperation) return 0;
  const std::uint32_t nodes = get32(q + hq::kNodeCountAt), drivers = get32(q + hq::kDriverCountAt);
  std::memset(a, 0, ha::kHead);
  a[ha::kVersionAt] = 1;
  a[ha::kModeAt] = q[hq::kModeAt];
  const auto entry = [&](std::uint32_t i) { return q + hq::kHead + hq::kNodeEntry * i; };
  if (q[hq::kModeAt] == 3) {
    std::uint64_t id;
    std::memcpy(&id, q + hq::kDriverIdAt, 8);
    std::uint32_t index = drivers < 16 ? drivers : hq::kNone;
    const std::uint8_t* d = q + hq::kHead + hq::kNodeEntry * nodes;
    for (std::uint32_t i = 0; i < drivers; ++i) {
      std::uint64_t known;
      std::memcpy(&known, d + hq::kDriverEntry * i, 8);
      if (known == id) index = i;
    }
    put32(a + ha::kDriverCountAt, 1);
    std::uint8_t* r = a + ha::kHead;
    std::memset(r, 0, ha::kDriver);
    put32(r, index);
    put64(r + 8, id);
    std::memcpy(r + 16, q + hq::kDriverOffsetAt, 8);
    return ha::kHead + ha::kDriver;
  }
  std::vector<std::uint32_t> stamps;
  std::vector<std::uint8_t> flags;
  for (std::uint32_t i = 0; i < nodes && stamps.size() < 16; ++i) {
    const std::uint32_t f = get32(entry(i) + hq::kFlagsAt);
    const bool drag = (f & hq::kFlagDragRegion) != 0;
    bool inside = false;
    for (std::uint32_t p = get32(entry(i) + hq::kParentAt); p != hq::kNone; p = get32(entry(p) + hq::kParentAt))
      inside |= (get32(entry(p) + hq::kFlagsAt) & hq::kFlagDragRegion) != 0;
    const bool stays = !drag && (f & (hq::kFlagNoDrag | hq::kFlagInteractive)) != 0;
    if ((!drag && !(stays && inside)) || (f & hq::kFlagVisible) == 0) continue;
    stamps.push_back(i);
    flags.push_back(drag ? 0 : 1);
  }
  const std::uint32_t count = static_cast<std::uint32_t>(stamps.size());
  put32(a + ha::kStampCountAt, count);
  put32(a + ha::kExclusionCountAt, count);
  std::uint8_t* at = a + ha::kHead;
  for (std::uint32_t s : stamps) put32(at, s), at += ha::kStamp;
  for (std::uint32_t k = 0; k < count; ++k, at += ha::kExclusion) {
    std::memcpy(at, entry(stamps[k]) + hq::kVisibleAt, 16);
    put32(at + 16, flags[k]);
  }
  return static_cast<std::size_t>(at - a);
}

// Every question above; 0 bytes (a broken answer) for any other.
inline std::size_t builtInViewProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  for (auto rule : {&builtInPressFocus, &builtInPointerIntents, &builtInClickSequence, &builtInSurfaceScopes, &builtInHostRegions, &builtInSurfaceDismissal,
                    &builtInDecisions})
    if (const std::size_t n = rule(q, length, a); n != 0) return n;
  return 0;
}

}  // namespace ui::input
