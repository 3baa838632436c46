/*
 * Packs a widget node's state into small fixed-layout requests, sends them to the node's policy
 * program and unpacks the checked answers. A key takes one or two rounds: askKeyboardControl
 * settles activate, toggle and select itself, and passes code 4 on to askStepControl, which
 * settles value changes and scrolling. Slider, toggle and pane-width questions take one round
 * each. The node is only read, so the caller applies each result.
 */
#include "ui/input/control_hooks.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

constexpr std::string_view kKeyboardResult = "invalid compiled keyboard control result";
constexpr std::string_view kStepResult = "invalid compiled step control result";
constexpr std::string_view kStepArguments = "invalid compiled step control arguments";

ExtensionHook policyProgram(const WidgetNode& n) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(n.policyHook));
}

bool expandable(const WidgetNode& n) noexcept { return n.expandedPresent != 0; }
bool expanded(const WidgetNode& n) noexcept { return n.expandedPresent != 0 && (n.expandedValue & 1u) != 0; }
bool hasCommand(const WidgetNode& n) noexcept { return n.command != nullptr && n.commandLength != 0; }
// These are class numbers, not kinds: 17 to 21 are the last five entries of the table in
// keyboardControlClass, kinds 3, 6, 7, 4 and 5.
bool containerClass(std::uint8_t c) noexcept { return c >= 17 && c <= 21; }

// The answer flag byte each keyboard code must carry.
std::uint8_t expectedFlags(std::uint8_t code, const WidgetNode& n) noexcept {
  switch (code) {
    case 1: return 1;
    case 2: return 2;
    // Bit 0 is activate, bit 1 toggle and bit 2 select. Selecting a node that has a command must
    // also activate it, hence 4 + 1 = 5; without a command the same answer is refused.
    case 3: return hasCommand(n) ? 5 : 4;
    default: return 0;
  }
}

std::string_view checkStep(CompiledAnswerView a) noexcept {
  const std::uint8_t action = a.u8(step_control::kActionAt), direction = a.u8(step_control::kDirectionAt);
  if (action > 4 || direction > 2 || a.u8(step_control::kReservedAt) != 0 || a.u8(step_control::kReservedAt + 1) != 0)
    return kStepResult;
  const float v = a.f32(step_control::kAnswerValueAt), dx = a.f32(step_control::kDeltaXAt),
              dy = a.f32(step_control::kDeltaYAt);
  // Needed before the cases below: action 2 puts no limit on its deltas and action 0 looks at the
  // direction alone, so an infinity or NaN would otherwise pass there.
  if (!std::isfinite(v) || !std::isfinite(dx) || !std::isfinite(dy)) return kStepArguments;
  const bool noDeltas = dx == 0 && dy == 0;
  bool ok = true;
  // Each action must leave the fields it does not use at zero. Scrolling to the start has to be
  // marked as decreasing (2) and to the end as increasing (1), so action 3 with direction 1 is
  // refused. Setting a value or scrolling by an amount accepts any of the three directions.
  switch (action) {
    case 0: ok = direction == 0; break;
    case 1: ok = v >= 0 && v <= 1 && noDeltas; break;
    case 2: ok = v == 0; break;
    case 3: ok = direction == 2 && v == 0 && noDeltas; break;
    case 4: ok = direction == 1 && v == 0 && noDeltas; break;
  }
  return ok ? std::string_view() : kStepArguments;
}

}  // namespace

std::uint8_t keyboardControlClass(std::uint8_t kind) noexcept {
  // The order is part of the contract with policy programs, because the position plus one is the
  // class they receive: kind 31 is class 1 and kind 51 is class 15. Inserting a kind in the middle
  // renumbers those after it and shifts the range containerClass tests; a new one at the end
  // leaves the existing numbers alone.
  static constexpr std::uint8_t kKinds[] = {31, 33, 34, 38, 14, 47, 49, 50, 32, 48, 42,
                                            41, 44, 46, 51, 58, 3,  6,  7,  4,  5};
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == kind) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

std::uint8_t controlKeyCode(std::string_view key, bool pageKeys) noexcept {
  static constexpr std::string_view kNames[] = {"enter", "space", "arrowup", "arrowdown", "arrowleft",
                                                "arrowright", "home", "end", "pageup", "pagedown"};
  // The page keys are the last two names, so shortening the search hides them: "pageup" gives 9
  // with pageKeys and 0 without.
  const std::size_t known = pageKeys ? 10 : 8;
  for (std::size_t i = 0; i < known; ++i)
    if (keyNameIs(key, kNames[i])) return static_cast<std::uint8_t>(i + 1);
  return 0;
}

KeyboardControlResult askKeyboardControl(const WidgetNode& n, const KeyControlRequest& q) noexcept {
  namespace kc = keyboard_control;
  std::uint8_t request[kc::kRequest]{};
  request[kc::kOperationAt] = kc::kOperation;
  request[kc::kClassAt] = keyboardControlClass(kindOf(n));
  request[kc::kKeyAt] = controlKeyCode(q.key, false);
  std::uint8_t flags = 0;
  if (explicitRole(n) == SemanticRole::treeitem) flags |= kc::kFlagTreeItem;
  if (q.followsFocus != 0) flags |= kc::kFlagFollowsFocus;
  if (q.arrowsSelect != 0) flags |= kc::kFlagArrowsSelect;
  if (hasCommand(n)) flags |= kc::kFlagCommand;
  // Either the node's own bit or the focus action is enough to report it as focusable.
  if ((n.focusable & 1u) != 0 || (n.actions & kActionFocus) != 0) flags |= kc::kFlagFocusable;
  if ((n.actions & kActionPress) != 0) flags |= kc::kFlagPressable;
  if ((n.virtualized & 1u) != 0) flags |= kc::kFlagVirtual;
  request[kc::kFlagsAt] = flags;
  request[kc::kExpansionAt] = !expandable(n) ? 0 : expanded(n) ? 2 : 1;
  std::uint8_t answer[kc::kResult];
  callCompiledHook(policyProgram(n), request, sizeof request, answer, exactAnswer(kKeyboardResult),
                   [&n](CompiledAnswerView a) -> std::string_view {
                     const std::uint8_t code = a.u8(0);
                     return code <= kc::kCodeStep && a.u8(1) == expectedFlags(code, n) ? "" : kKeyboardResult;
                   });
  KeyboardControlResult r{};
  switch (answer[0]) {
    case 0: return r;
    case 1: r.action = ControlAction::activate; break;
    case 2: r.action = ControlAction::toggle; break;
    case 3: r.action = ControlAction::select; break;
    // Only code 4 gets here, as the check above refuses larger ones. The key is encoded again for
    // the second question, this time with page keys, so "pagedown" is sent as 0 in the first
    // request and as 10 in the second.
    default: return askStepControl(n, 0, q);
  }
  r.activates = answer[1] & 1u;
  r.toggles = (answer[1] >> 1) & 1u;
  r.selects = (answer[1] >> 2) & 1u;
  r.handled = 1;
  return r;
}

KeyboardControlResult askStepControl(const WidgetNode& n, std::uint8_t mode, const KeyControlRequest& q) noexcept {
  namespace sc = step_control;
  std::uint8_t request[sc::kRequest]{};
  const std::uint8_t kind = kindOf(n);
  const std::uint8_t cls = keyboardControlClass(kind);
  request[sc::kOperationAt] = sc::kOperation;
  request[sc::kClassAt] = cls;
  request[sc::kModeAt] = mode;
  const std::uint8_t key = controlKeyCode(q.key, true);
  request[sc::kKeyAt] = key;
  const unsigned axis = n.scrollAxes & 3u;
  // An axis value of 0 or 3 sets neither axis bit. Shift on virtual content with axis 2 gives 1 +
  // 2 + 8 = 11.
  request[sc::kFlagsAt] = static_cast<std::uint8_t>((q.shift ? 1u : 0u) | ((n.virtualized & 1u) << 1) |
                                                    (axis == 1 ? 4u : 0u) | (axis == 2 ? 8u : 0u));
  putF(request + sc::kValueAt, kind == 51 || kind == 58 ? n.value : 0.0f);
  // The extent is the frame less its padding: a width of 200 with 12 on each side sends 176, and
  // padding wider than the frame sends 0 rather than a negative size. Codes 7 and 8 are Home and
  // End, for which both fields keep their initial zero.
  if (containerClass(cls) && key != 7 && key != 8) {
    const WidgetRect f = normalisedFrame(n);
    putF(request + sc::kExtentXAt, std::max(f.width - n.padding.left - n.padding.right, 0.0f));
    putF(request + sc::kExtentYAt, std::max(f.height - n.padding.top - n.padding.bottom, 0.0f));
  }
  std::uint8_t answer[sc::kResult];
  callCompiledHook(policyProgram(n), request, sizeof request, answer, exactAnswer(kStepResult), checkStep);
  const CompiledAnswerView a{answer, sizeof answer};
  KeyboardControlResult r{};
  const std::uint8_t action = a.u8(sc::kActionAt);
  // The result stays all zero, so handled is 0 and any value or deltas in the answer are dropped.
  if (action == 0) return r;
  r.handled = 1;
  r.increases = a.u8(sc::kDirectionAt) == 1 ? 1 : 0;
  r.decreases = a.u8(sc::kDirectionAt) == 2 ? 1 : 0;
  switch (action) {
    case 1:
      r.action = ControlAction::setValue;
      r.value = a.f32(sc::kAnswerValueAt);
      r.valuePresent = 1;
      break;
    case 2:
      r.action = ControlAction::scrollBy;
      r.deltaX = a.f32(sc::kDeltaXAt);
      r.deltaY = a.f32(sc::kDeltaYAt);
      break;
    case 3: r.action = ControlAction::scrollToStart; break;
    // Only action 4 is left here, since checkStep has refused anything above it.
    default: r.action = ControlAction::scrollToEnd; break;
  }
  return r;
}

float askSliderPolicy(const WidgetNode& n, float requested) noexcept {
  namespace sp = slider_policy;
  std::uint8_t request[sp::kRequest]{};
  // Only the requested value is filled in; the phase, the flags and the other two values go out as
  // 0.
  putF(request + sp::kValueAt, requested);
  std::uint8_t answer[sp::kResult];
  callCompiledHook(policyProgram(n), request, sizeof request, answer, exactAnswer("invalid compiled slider policy result"),
                   [](CompiledAnswerView a) -> std::string_view {
                     const float v = a.f32(0);
                     // An answer outside the range is refused, not clamped: 1.2 ends the process.
                     // A wrong length and a bad value have separate texts.
                     return std::isfinite(v) && v >= 0 && v <= 1 ? "" : "invalid compiled slider policy value";
                   });
  return getF(answer);
}

bool askToggleState(const WidgetNode& n, bool on) noexcept {
  namespace tp = state_policy;
  const std::uint8_t request[tp::kRequest] = {tp::kToggleOperation, static_cast<std::uint8_t>(on ? 1 : 0)};
  // The question is the same for every kind; only the failure text differs. The lambda captures it
  // so that a wrong length and a byte above 1 report the same words.
  const std::string_view text =
      kindOf(n) == 14 ? "invalid accordion state policy result" : "invalid toggle state policy result";
  std::uint8_t answer[tp::kResult];
  callCompiledHook(policyProgram(n), request, sizeof request, answer, exactAnswer(text),
                   [text](CompiledAnswerView a) -> std::string_view { return a.u8(0) <= 1 ? std::string_view() : text; });
  return answer[0] == 1;
}

float askResizablePaneWidth(const WidgetNode& n, float minimum, float width, float dx) noexcept {
  namespace rp = resizable_policy;
  std::uint8_t request[rp::kRequest]{};
  putF(request + rp::kMinimumAt, minimum);
  putF(request + rp::kWidthAt, width);
  putF(request + rp::kDeltaAt, dx);
  std::uint8_t answer[rp::kResult];
  callCompiledHook(policyProgram(n), request, sizeof request, answer,
                   exactAnswer("invalid compiled resizable policy result"), [](CompiledAnswerView a) -> std::string_view {
                     const float w = a.f32(0);
                     // The floor tested is the fixed 48, not the minimum sent in the request: with
                     // a minimum of 100, an answer of 60 is accepted and returned as it is.
                     return !std::isnan(w) && w >= 48 ? "" : "invalid compiled resizable policy width";
                   });
  return getF(answer);
}

}  // namespace ui::input
