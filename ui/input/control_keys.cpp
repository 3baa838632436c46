/*
 * Decides what a key or pointer event means for a widget, stores the result and runs the widget's
 * command. decideKeyboardControl only computes an answer; focusedControlTakesKey uses it to
 * predict, and applyFocusedKeyboardControl uses it to change the node, mark the repaint region and
 * start the switch motion. Commands run separately, through activateByKey and activateByPointer,
 * which end in activateWidgetCommand. The stages share the InputStageContext, whose handled bits
 * tell later steps what happened to the key. A node's policyHook replaces the key rules, and a
 * view's viewProgram replaces the activation rules.
 */
#include "ui/input/control_keys.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ui/frame/canvas_frame.h"
#include "ui/input/activation_program.h"
#include "ui/input/control_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/input/selection.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/runtime_commands.h"

namespace ui::input {
namespace {

// Bit k stands for widget kind k, so the set can hold kinds 0 to 63 and needs 64-bit shifts. It
// counts only in views without a viewProgram. Kinds 51 and 58 are absent, so a command on them
// does not run by this rule.
constexpr std::uint64_t kCommandKinds = (1ULL << 14) | (1ULL << 31) | (1ULL << 32) | (1ULL << 33) | (1ULL << 34) |
                                        (1ULL << 38) | (1ULL << 41) | (1ULL << 42) | (1ULL << 44) | (1ULL << 46) |
                                        (1ULL << 47) | (1ULL << 48) | (1ULL << 49) | (1ULL << 50);

bool expandable(const WidgetNode& n) noexcept { return n.expandedPresent != 0; }
// Also false for a node that has no expansion state, so "not expanded" alone does not mean
// collapsed; test expandable as well where that matters.
bool expanded(const WidgetNode& n) noexcept { return n.expandedPresent != 0 && (n.expandedValue & 1u) != 0; }
bool hasCommand(const WidgetNode& n) noexcept { return n.command != nullptr && n.commandLength != 0; }
bool virtualContent(const WidgetNode& n) noexcept { return (n.virtualized & 1u) != 0; }

// Sets the flag that belongs to the action. setValue and scrollBy take the default branch, because
// their direction depends on numbers that valueResult and decideContainerKey fill in afterwards.
KeyboardControlResult handledAs(ControlAction action) noexcept {
  KeyboardControlResult r{};
  r.action = action;
  r.handled = 1;
  switch (action) {
    case ControlAction::activate: r.activates = 1; break;
    case ControlAction::toggle: r.toggles = 1; break;
    case ControlAction::select: r.selects = 1; break;
    case ControlAction::scrollToStart: r.decreases = 1; break;
    case ControlAction::scrollToEnd: r.increases = 1; break;
    default: break;
  }
  return r;
}

// The activates flag just reports that a command is attached. Applying the result selects the
// widget; the command itself is run by activateByKey.
KeyboardControlResult selectResult(const WidgetNode& n) noexcept {
  KeyboardControlResult r = handledAs(ControlAction::select);
  r.activates = hasCommand(n) ? 1 : 0;
  return r;
}

// The direction comes from the value before clamping. At 1.0 a right arrow asks for 1.05, which
// gives value 1 and increases 1, so the key counts as handled although nothing will move.
KeyboardControlResult valueResult(float v, float current) noexcept {
  KeyboardControlResult r = handledAs(ControlAction::setValue);
  r.value = std::max(std::min(v, 1.0f), 0.0f);
  r.valuePresent = 1;
  r.increases = v > current ? 1 : 0;
  r.decreases = v < current ? 1 : 0;
  return r;
}

bool navigationKey(std::string_view k) noexcept {
  return keyNameIs(k, "arrowup") || keyNameIs(k, "arrowdown") || keyNameIs(k, "arrowleft") ||
         keyNameIs(k, "arrowright") || keyNameIs(k, "home") || keyNameIs(k, "end");
}

// An unhandled result is not final: decideKeyboardControl then tries the rules of the node's kind.
KeyboardControlResult treeItemKey(const WidgetNode& n, const KeyControlRequest& q) noexcept {
  if (isActivationKey(q.key)) return selectResult(n);
  if (!navigationKey(q.key)) return {};
  // Comes before the expansion rules, so when selection follows focus, left and right select
  // instead of opening or closing.
  if (q.followsFocus != 0) return selectResult(n);
  if (!expandable(n)) return {};
  // Left acts on an open item and right on a closed one, so the plain toggle goes the way the
  // arrow points. The other navigation keys stay unhandled here.
  if ((keyNameIs(q.key, "arrowleft") && expanded(n)) || (keyNameIs(q.key, "arrowright") && !expanded(n)))
    return handledAs(ControlAction::toggle);
  return {};
}

// The step of a slider (all four arrows) or a divider (left and right only).
KeyboardControlResult stepValue(const WidgetNode& n, const KeyControlRequest& q, bool slider) noexcept {
  // Shift doubles the step. From 0.5, a right arrow gives 0.55, or 0.6 with shift; valueResult
  // keeps the ends.
  const float step = q.shift ? 0.1f : 0.05f;
  if (keyNameIs(q.key, "home")) return valueResult(0, n.value);
  if (keyNameIs(q.key, "end")) return valueResult(1, n.value);
  if (keyNameIs(q.key, "arrowright") || (slider && keyNameIs(q.key, "arrowup"))) return valueResult(n.value + step, n.value);
  if (keyNameIs(q.key, "arrowleft") || (slider && keyNameIs(q.key, "arrowdown")))
    return valueResult(n.value - step, n.value);
  return {};
}

// present tells a key without a scroll meaning apart from a real distance.
struct Delta {
  float dx, dy;
  bool present;
};

// Turns a key into a signed distance along one axis; the other component is zero. Content 100 high
// gives a line of 35 and a page of 85. Content 40 high gives 24 and 34, because the line has a
// floor of 24, and at 20 high the page is raised to the line's 24.
Delta containerScrollDelta(const WidgetNode& n, std::string_view key) noexcept {
  const WidgetRect f = normalisedFrame(n);
  // Padding larger than the frame would make the extent negative; held at 0, it still yields the
  // 24 minimum.
  const float ex = std::max(f.width - n.padding.left - n.padding.right, 0.0f);
  const float ey = std::max(f.height - n.padding.top - n.padding.bottom, 0.0f);
  const auto line = [](float e) { return std::max(0.35f * e, 24.0f); };
  const auto page = [&](float e) { return std::max(line(e), 0.85f * e); };
  const bool scrollContainer = kindOf(n) == 6 && !virtualContent(n);
  const unsigned axis = n.scrollAxes & 3u;
  const bool back = keyNameIs(key, "arrowleft") || keyNameIs(key, "arrowup");
  const bool on = keyNameIs(key, "arrowright") || keyNameIs(key, "arrowdown");
  const bool pageUp = keyNameIs(key, "pageup"), pageDown = keyNameIs(key, "pagedown");
  // Axes value 2 lets left and right move sideways while up, down and the page keys move
  // vertically.
  if (scrollContainer && axis == 2) {
    if (keyNameIs(key, "arrowleft")) return {-line(ex), 0, true};
    if (keyNameIs(key, "arrowright")) return {line(ex), 0, true};
    if (keyNameIs(key, "arrowup")) return {0, -line(ey), true};
    if (keyNameIs(key, "arrowdown")) return {0, line(ey), true};
    if (pageUp) return {0, -page(ey), true};
    if (pageDown) return {0, page(ey), true};
    return {};
  }
  // With the single sideways axis all arrows and page keys run along the width. Otherwise they all
  // run along the height, so a left arrow scrolls up.
  const bool sideways = scrollContainer && axis == 1;
  const float e = sideways ? ex : ey;
  float d = 0;
  if (back) d = -line(e);
  else if (on) d = line(e);
  else if (pageUp) d = -page(e);
  else if (pageDown) d = page(e);
  else return {};
  return sideways ? Delta{d, 0, true} : Delta{0, d, true};
}

KeyboardControlResult decideContainerKey(const WidgetNode& n, const KeyControlRequest& q) noexcept {
  // Home and End need no distance, so they are answered before the extents are worked out.
  if (keyNameIs(q.key, "home")) return handledAs(ControlAction::scrollToStart);
  if (keyNameIs(q.key, "end")) return handledAs(ControlAction::scrollToEnd);
  const Delta d = containerScrollDelta(n, q.key);
  if (!d.present) return {};
  KeyboardControlResult r = handledAs(ControlAction::scrollBy);
  r.deltaX = d.dx, r.deltaY = d.dy;
  // One component at most is non-zero, so its sign alone gives the direction.
  const float s = d.dy != 0 ? d.dy : d.dx;
  r.increases = s > 0 ? 1 : 0;
  r.decreases = s < 0 ? 1 : 0;
  return r;
}

// Call this after the node has been changed. It rebuilds the semantic tree and reports the part of
// the widget that its ancestors leave visible. A fully clipped widget returns present 0, which
// means nothing to repaint, not that the value stayed the same. When the rebuild fails, the error
// is returned with the node's new value already stored.
ControlChange finishChange(RuntimeState& state, std::size_t viewIndex, std::uint64_t index) noexcept {
  ControlChange c{};
  if (PlatformError e = rebuildSemanticTree(state, viewIndex); failed(e)) {
    c.error = e;
    return c;
  }
  const ViewRecord& view = state.views[viewIndex];
  const CommandExtent clipped =
      paint::clipRectToAncestors(view.retained.nodes, view.retained.count, index, normalisedFrame(view.retained.nodes[index]));
  if (clipped.present != 0) {
    c.region = {clipped.x, clipped.y, clipped.width, clipped.height};
    c.present = 1;
  }
  return c;
}

// Left and top edges are inside, right and bottom edges outside: a frame 100 wide at 0 contains x
// = 0 but not x = 100. A negative size is turned round first, so x 100 with width -20 covers 80 to
// 100.
bool inFrame(WidgetRect f, float x, float y) noexcept {
  if (f.width < 0) f.x += f.width, f.width = -f.width;
  if (f.height < 0) f.y += f.height, f.height = -f.height;
  // Written as a negated comparison so that a NaN size is rejected along with an empty one.
  if (!(f.width > 0) || !(f.height > 0)) return false;
  return x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
}

PlatformError markChange(RuntimeState& state, std::size_t vi, const ControlChange& c) noexcept {
  if (failed(c.error)) return c.error;
  return c.present != 0 ? markViewChanged(state, vi, c.region) : PlatformError::Success;
}

}  // namespace

// Just the first argument is folded, and just for ASCII letters, so lowerName must be passed in
// lower case: "ArrowUp" matches "arrowup", but a second argument of "Home" would match nothing.
bool keyNameIs(std::string_view key, std::string_view lowerName) noexcept {
  if (key.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  return true;
}

bool isActivationKey(std::string_view key) noexcept { return keyNameIs(key, "space") || keyNameIs(key, "enter"); }
bool isVerticalArrowKey(std::string_view key) noexcept {
  return keyNameIs(key, "arrowup") || keyNameIs(key, "arrowdown");
}

// Kinds 6 and 7 become phases 0 and 1; other kinds return a request with present 0.
// decideKeyboardControl accepts phase 0, so a kind 7 event produces a valid request that no
// control handles.
KeyControlRequest keyRequestFromInput(const GpuSurfaceInputPayload& event, std::uint64_t target) noexcept {
  const std::uint8_t kind = event.kind & 0x0F;
  if (kind != 6 && kind != 7) return {};
  KeyControlRequest r{};
  r.target = target;
  r.targetPresent = 1;
  r.key = event.key.view();
  r.text = event.text.view();
  r.phase = kind == 6 ? 0 : 1;
  r.shift = event.modifiers.shift;
  r.control = event.modifiers.control;
  r.option = event.modifiers.option;
  // Primary and command are merged, and either one keeps the key away from the control rules.
  r.command = event.modifiers.primary || event.modifiers.command;
  r.present = 1;
  return r;
}

// Builds a request from the composition program's answer in one of two forms. With step set,
// codes[2] describes a composition step; without it, codes[1] gives the key phase. A zero in the
// code that applies means there is no request.
KeyControlRequest keyRequestFromTextInput(const CompositionAnswer& answer, const GpuSurfaceInputPayload& event,
                                          std::uint64_t target, bool step) noexcept {
  const std::uint32_t composition = answer.codes[2];
  if (answer.present == 0 || (step ? composition == 0 : answer.codes[1] == 0)) return {};
  KeyControlRequest r{};
  r.target = target;
  // Id 0 counts as no target here, while keyRequestFromInput marks its target present whatever the
  // id.
  r.targetPresent = target != 0 ? 1 : 0;
  r.key = event.key.view();
  r.text = event.text.view();
  if (step) {
    // decideKeyboardControl turns phase 2 away, so a composition step cannot trigger a control.
    r.phase = 2;
    // Steps 1 and 2 carry text, and step 2 also carries the cursor. Steps 3 and 4 leave both empty
    // and are told apart by the code below.
    if (composition <= 2) r.compositionText = event.text.view();
    if (composition == 2) {
      r.compositionCursor = event.compositionCursor;
      r.compositionCursorPresent = event.compositionCursorPresent ? 1 : 0;
    }
    r.compositionCode = composition == 2 ? 10 : composition == 3 ? 11 : composition == 4 ? 12 : 0;
    r.compositionPresent = 1;
  } else {
    r.phase = answer.codes[1] == 1 ? 0 : 1;
  }
  const std::uint32_t m = answer.codes[3];
  r.shift = (m & 1u) != 0;
  r.control = (m & 2u) != 0;
  r.option = (m & 4u) != 0;
  r.command = (m & 8u) != 0;
  r.present = 1;
  return r;
}

// Changes nothing, so it can be asked ahead of time. The first test applies to policy programs
// too: they are not asked about modified keys, other phases or disabled widgets. Shift is let
// through because it enlarges the value step.
KeyboardControlResult decideKeyboardControl(const WidgetNode& n, const KeyControlRequest& q) noexcept {
  if (q.present == 0 || (q.phase & 3u) != 0 || q.control || q.option || q.command || isDisabled(n)) return {};
  // A widget's policy program decides instead of the rules below.
  if (n.policyHook != nullptr) return askKeyboardControl(n, q);
  // The tree item role outranks the kind, but a key it does not use still reaches the switch
  // below.
  if (explicitRole(n) == SemanticRole::treeitem)
    if (const KeyboardControlResult r = treeItemKey(n, q); r.handled != 0) return r;
  const bool activation = isActivationKey(q.key);
  switch (kindOf(n)) {
    case 14:
    case 32:
    case 50:
    case 47:
    case 49: return activation ? handledAs(ControlAction::toggle) : KeyboardControlResult{};
    case 31:
    case 33: return activation ? handledAs(ControlAction::activate) : KeyboardControlResult{};
    case 34:
    case 38:
      if (activation) return handledAs(ControlAction::activate);
      // Up and down open a closed popup. Once it is open they are left unhandled, so that they
      // stay free for other use.
      if (isVerticalArrowKey(q.key) && !(expandable(n) && expanded(n))) return handledAs(ControlAction::activate);
      return {};
    case 48:
      // Navigation keys select just when the request says so; in other cases this kind behaves
      // like the selectable kinds below.
      if (q.arrowsSelect != 0 && navigationKey(q.key)) return selectResult(n);
      [[fallthrough]];
    case 41:
    case 42:
    case 44:
    case 46: return activation ? selectResult(n) : KeyboardControlResult{};
    case 51: return stepValue(n, q, true);
    case 58: return stepValue(n, q, false);
    case 4:
    case 5:
    case 6:
    case 7: return decideContainerKey(n, q);
    // A kind 3 widget scrolls by key when its content is virtualised; otherwise it ignores these
    // keys.
    case 3: return virtualContent(n) ? decideContainerKey(n, q) : KeyboardControlResult{};
    // A kind without its own rule needs the press action and some sign of being focusable, given
    // by either the flag or the focus action.
    default: {
      const bool pressable = (n.actions & kActionPress) != 0;
      const bool focusable = (n.focusable & 1u) != 0 || (n.actions & kActionFocus) != 0;
      return activation && pressable && focusable ? handledAs(ControlAction::activate) : KeyboardControlResult{};
    }
  }
}

namespace {

// The view's text-input query about the event, through the text services: the view's
// composition program answers; without one (nothing installs one) there is no answer.
CompositionAnswer askViewTextInput(RuntimeState& state, std::size_t viewIndex, std::uint8_t operation,
                                   const GpuSurfaceInputPayload& event) noexcept {
  const LayerServices& ls = state.layerServices;
  const ViewRecord& view = state.views[viewIndex];
  if (view.compositionHook == nullptr || ls.applyInputComposition == nullptr) return {};
  CompositionContext context{};
  // Operation 0 goes out with an empty context; for other operations the focused text input is
  // located first when the service exists.
  if (operation != 0 && ls.locateFocusedTextInput != nullptr)
    ls.locateFocusedTextInput(ls.context, &context, &state, viewIndex);
  CompositionAnswer answer{};
  ls.applyInputComposition(ls.context, &answer, view.compositionHook, operation, &event, &context);
  return answer;
}

}  // namespace

// Predicts whether the focused widget would use the key, without applying it. It shares
// decideKeyboardControl with applyFocusedKeyboardControl, so a rule changed there changes both. No
// input state, no focus or a focused id missing from the tree gives false.
bool focusedControlTakesKey(RuntimeState& state, std::size_t viewIndex, const GpuSurfaceInputPayload& event) noexcept {
  const InputViewState* input = inputViewState(state, viewIndex, false);
  if (input == nullptr || input->focusedWidgetId == 0) return false;
  const NodeSpan tree = viewTree(state.views[viewIndex]);
  const std::optional<std::uint64_t> at = findNodeById(tree, input->focusedWidgetId);
  if (!at) return false;
  // The key: the query's decision (its last code: 0 none, 1 the event's key, above 1 Space),
  // else the event's key, a typed space counting as "space".
  std::string_view key = event.key.view();
  if (const CompositionAnswer decision = askViewTextInput(state, viewIndex, 12, event); decision.present != 0) {
    if (decision.code == 0) return false;
    if (decision.code != 1) key = "space";
  } else if (key.empty()) {
    // An event with an empty key is accepted for exactly one typed space; other typed text belongs
    // to no control.
    if (event.text.view() != " ") return false;
    key = "space";
  }
  KeyControlRequest r{};
  r.target = input->focusedWidgetId;
  r.targetPresent = 1;
  r.key = key;
  // The modifiers: the query's bits (fourth code), else the event's.
  if (const CompositionAnswer m = askViewTextInput(state, viewIndex, 0, event); m.present != 0) {
    r.shift = (m.codes[3] & 1u) != 0;
    r.control = (m.codes[3] & 2u) != 0;
    r.option = (m.codes[3] & 4u) != 0;
    r.command = (m.codes[3] & 8u) != 0;
  } else {
    r.shift = event.modifiers.shift;
    r.control = event.modifiers.control;
    r.option = event.modifiers.option;
    r.command = event.modifiers.primary || event.modifiers.command;
  }
  r.present = 1;
  const WidgetNode copy = tree.nodes[*at];
  return decideKeyboardControl(copy, r).handled != 0;
}

// Takes a node index, not a widget id. An index out of range or a value that is not finite returns
// an empty change and leaves the node alone.
ControlChange applySliderValue(RuntimeState& state, std::size_t viewIndex, std::uint64_t index, float value) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  if (view.retained.nodes == nullptr || index >= view.retained.count || !std::isfinite(value)) return {};
  WidgetNode& n = view.retained.nodes[index];
  // Kind 51 lets its policy program choose the stored value; without a program, and for other
  // kinds, the value is clamped, so 1.7 becomes 1.
  const float v = kindOf(n) == 51 && n.policyHook != nullptr ? askSliderPolicy(n, value)
                                                             : std::max(std::min(value, 1.0f), 0.0f);
  // An unchanged value skips the semantic rebuild and the repaint.
  if (v == n.value) return {};
  n.value = v;
  return finishChange(state, viewIndex, index);
}

ControlChange scrollContainerToEdge(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                    bool toEnd) noexcept {
  if (viewIndex >= state.viewCount) return {};
  const ViewRecord& view = state.views[viewIndex];
  if (view.retained.nodes == nullptr || index >= view.retained.count) return {};
  const ScrollAnswer a = jumpContainerToEdge(state, viewIndex, index, toEnd);
  if (failed(a.status)) return {{}, 0, a.status};
  ControlChange c{};
  if (a.present != 0) {
    c.region = a.repaint;
    // An answer with an empty repaint area is reported as no visible change.
    c.present = c.region.width > 0 && c.region.height > 0 ? 1 : 0;
  }
  return c;
}

// The accepted kinds are the ones decideKeyboardControl answers with toggle, so a kind added there
// has to be added here too or its key is consumed without effect.
ControlChange toggleWidgetState(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  if (viewIndex >= state.viewCount) return {};
  ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {};
  WidgetNode& n = view.retained.nodes[*at];
  const std::uint8_t k = kindOf(n);
  if ((k != 14 && k != 32 && k != 47 && k != 49 && k != 50) || isDisabled(n)) return {};
  // Either field can say "on". Both are written below, so after a toggle they agree: value 0 with
  // the expansion bit set counts as on and ends with both cleared.
  const bool on = n.value >= 0.5f || (n.expanded & 1u) != 0;
  // A program may answer with the state the widget is already in; the fields are then written
  // again unchanged.
  const bool next = n.policyHook != nullptr ? askToggleState(n, on) : !on;
  // Touches bit 0 and keeps the other bits of the field.
  n.expanded = static_cast<std::uint8_t>(next ? (n.expanded | 1u) : (n.expanded & ~1u));
  n.value = next ? 1.0f : 0.0f;
  // Remembers each toggled accordion once. When the list is full, the id is left out, but the
  // toggle itself still stands.
  if (k == 14)
    if (InputViewState* input = inputViewState(state, viewIndex, true); input != nullptr) {
      bool listed = false;
      for (std::uint64_t i = 0; i < input->changedAccordionCount && !listed; ++i)
        listed = input->changedAccordions[i] == n.id;
      if (!listed && input->changedAccordionCount < kMaxChangedAccordions)
        input->changedAccordions[input->changedAccordionCount++] = n.id;
    }
  return finishChange(state, viewIndex, *at);
}

// The hit frame counts separately just when it belongs to another widget than the one pressed; for
// the same widget the pressed frame decides alone.
bool pointInTargets(const WidgetHit& press, const WidgetHit& hit, float x, float y) noexcept {
  if (inFrame(press.frame, x, y)) return true;
  return press.widgetId != hit.widgetId && inFrame(hit.frame, x, y);
}

// An unknown view is an error. Id 0, a widget missing from the tree, a kind that may not run
// commands and a widget without a command all return Success and do nothing, so callers need not
// check first.
PlatformError activateWidgetCommand(RuntimeState& state, const HostDescriptor& descriptor, std::size_t viewIndex,
                                    std::uint64_t widgetId) noexcept {
  if (viewIndex >= state.viewCount) return PlatformError::ViewNotFound;
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = widgetId != 0 ? findNodeById(tree, widgetId) : std::nullopt;
  if (!at) return PlatformError::Success;
  const WidgetNode& n = tree.nodes[*at];
  // The view's decision program says whether a widget of this kind runs its command; without
  // one only the command-capable kinds do.
  const std::uint8_t k = kindOf(n);
  // Kind 63 is presented to the program as kind 0.
  const bool runs = view.viewProgram != nullptr
                        ? askCommandActivation(view.viewProgram, activation_request::kCommand, 0, 0, 0, k == 63 ? 0 : k)
                        : inKindSet(kCommandKinds, k);
  if (!runs || !hasCommand(n)) return PlatformError::Success;
  CommandInvocation c{};
  c.commandId = Text(n.command, n.commandLength);
  c.windowId = view.windowId;
  c.viewLabel = Text(view.labelText());
  c.source = CommandSource::native_view;
  return dispatchRuntimeCommand(state, descriptor, c);
}

namespace {

// The distance the thumb of switch n moves between its off and on ends. With a control query
// owner its switch geometry (shapes 2 and 3: the thumb when off and when on) says; an answer
// without both thumbs gives no travel.
float switchTravel(const WidgetNode& n, const PaintContext& pc) noexcept {
  const WidgetRect f = n.layoutFrame;
  if (paint::hasControlQueryOwner(pc)) {
    constexpr std::uint8_t kSwitchGeometry = 1;
    const paint::PaintItem item = paint::makePaintItem(n, {f.x, f.y, f.width, f.height}, false, false, false, 0);
    const paint::ControlGeometryAnswer a = paint::queryControlGeometry(item, pc, kSwitchGeometry);
    // Bits 1 and 2 of presence, 6 together, vouch for the two thumb shapes read here.
    return (a.presence & 6u) == 6u ? a.shapes[2].x - a.shapes[1].x : 0.0f;
  }
  // The masks below keep the indexes inside these tables, eight size classes and four densities.
  static constexpr float kScale[] = {1.0f, 0.875f, 1.125f, 1.0f, 1.0f, 1.0f, 0, 0};
  static constexpr float kTrackHeight[] = {21, 24, 27, 0}, kTrackWidth[] = {38.5f, 44, 49.5f, 0},
                         kInset[] = {1.75f, 2.0f, 2.25f, 0};
  const float s = kScale[n.sizeClass & 7u];
  const unsigned d = pc.density & 3u;
  const float th = kTrackHeight[d] * s, tw = kTrackWidth[d] * s, inset = kInset[d] * s;
  // Example before snapping: a frame of 100 by 40 with density 1 and scale 1 gives a track 24 high
  // and max(44, 40 * 1.75) = 70 wide. The thumb is 24 - 2 * 2 = 20, it starts at 2 and ends at 70
  // - 20 - 2 = 48, so the travel is 46.
  RenderRect track{f.x, f.y + (f.height - th) * 0.5f, std::min(f.width, std::max(tw, f.height * 1.75f)),
                   std::min(f.height, th)};
  track = paint::snapRectToDevicePixels(track, pc);
  const float thumb = std::max(track.height - 2 * inset, 0.0f);
  float start = track.x + inset, end = track.x + track.width - thumb - inset;
  // Both ends are rounded to device pixels before subtracting: at scale 2 an offset of 1.75
  // becomes 2. The scale test avoids dividing by zero or by a value that is not finite.
  if ((pc.snapGeometry & 1u) != 0 && std::isfinite(pc.scale) && pc.scale > 0) {
    start = std::round(start * pc.scale) / pc.scale;
    end = std::round(end * pc.scale) / pc.scale;
  }
  return end - start;
}

}  // namespace

// Records the thumb as it is now, so call it before the toggle; startSwitchThumbMotion needs the
// old state in "on" to know where the motion begins. Widgets other than an enabled kind 49 return
// present 0.
SwitchThumb switchThumbTravel(const RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept {
  if (viewIndex >= state.viewCount) return {};
  const ViewRecord& view = state.views[viewIndex];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {};
  const WidgetNode& n = tree.nodes[*at];
  if (kindOf(n) != 49 || isDisabled(n)) return {};
  const float travel = switchTravel(n, view.paintSettings);
  // The negated test also drops a NaN travel.
  if (!(travel > 0)) return {};
  SwitchThumb t{};
  t.widgetId = widgetId;
  t.travel = travel;
  const CommandExtent clipped = paint::clipRectToAncestors(tree.nodes, tree.count, *at, normalisedFrame(n));
  if (clipped.present != 0) {
    t.region = {clipped.x, clipped.y, clipped.width, clipped.height};
    t.regionPresent = 1;
  }
  t.on = n.value >= 0.5f || (n.expanded & 1u) != 0 ? 1 : 0;
  t.present = 1;
  return t;
}

// Call it after the toggle with the thumb measured before it. The node is then drawn in its new
// state, and the motion shifts the thumb back to its old place and lets it run to zero.
void startSwitchThumbMotion(RuntimeState& state, std::size_t viewIndex, const SwitchThumb& thumb) noexcept {
  if (viewIndex >= state.viewCount || !isCanvasView(state.views[viewIndex]) || thumb.present == 0 ||
      thumb.widgetId == 0 || !(thumb.travel > 0))
    return;
  CanvasRenderState* render = frame::canvasRenderState(state, viewIndex, true);
  if (render == nullptr) return;
  // Gives this motion its own key derived from the widget, so widget 5 yields 83. Motion and
  // region must use the same key, because both removers search by it.
  const std::uint64_t key = thumb.widgetId * 16 + 3;
  const PaintContext& pc = state.views[viewIndex].paintSettings;
  // Compacts the array in place: w does not overtake r, and the remaining motions keep their
  // order.
  const auto removeMotion = [&] {
    std::uint64_t w = 0;
    for (std::uint64_t r = 0; r < render->motionCount; ++r)
      if (render->motions[r].elementId != key) render->motions[w++] = render->motions[r];
    render->motionCount = w;
  };
  const auto removeRegion = [&] {
    std::uint64_t w = 0;
    for (std::uint64_t r = 0; r < render->departingCount; ++r)
      if (render->departing[r].elementId != key) render->departing[w++] = render->departing[r];
    render->departingCount = w;
  };
  // A duration of 0 means no animation. Entries left from an earlier toggle are dropped, or they
  // would keep acting on the thumb.
  if (pc.longMotionDurationMs == 0) {
    removeMotion();
    removeRegion();
    return;
  }
  CanvasMotion m{};
  m.elementId = key;
  // Now, as the paint walk reads it: the later of the frame clock and the input clock (the last
  // compiled frame can be long past on a view that sat idle).
  const GpuSurfaceState& clocks = state.views[viewIndex].gpu;
  m.startTimeNs = std::max(clocks.timestampNs, clocks.inputTimestampNs);
  m.durationMs = pc.longMotionDurationMs;
  // The fifth number is the horizontal shift. With a travel of 46, a switch that was on is now
  // drawn at its off end and starts at +46; one that was off starts at -46.
  m.matrixFrom = {1, 0, 0, 1, thumb.on != 0 ? thumb.travel : -thumb.travel, 0};
  m.hasMatrixFrom = 1;
  m.matrixTo = {1, 0, 0, 1, 0, 0};
  m.hasMatrixTo = 1;
  m.easing = static_cast<std::uint8_t>(pc.motionMode & 3u);
  // A second toggle during the motion replaces the entry, so a key does not occupy two slots. When
  // the list is full, no motion is added and the thumb simply appears in its new place.
  bool stored = false;
  for (std::uint64_t i = 0; i < render->motionCount && !stored; ++i)
    if (render->motions[i].elementId == key) render->motions[i] = m, stored = true;
  if (!stored && render->motionCount < kMaxCanvasMotions) render->motions[render->motionCount++] = m;
  // Without a visible region, one stored by an earlier toggle must go as well.
  if (thumb.regionPresent == 0) {
    removeRegion();
    return;
  }
  const DepartingElement region{key, {thumb.region.x, thumb.region.y, thumb.region.width, thumb.region.height}, 1};
  for (std::uint64_t i = 0; i < render->departingCount; ++i)
    if (render->departing[i].elementId == key) {
      render->departing[i] = region;
      return;
    }
  if (render->departingCount < kMaxDepartingElements) render->departing[render->departingCount++] = region;
}

// The state half of key handling. Bit 0 of handled means the key was already taken, so this stage
// stops. When a control takes the key, this stage sets bit 1 instead, which activateByKey does not
// test, so one key can both select a widget and run its command.
PlatformError applyFocusedKeyboardControl(RuntimeState& state, const HostDescriptor&, InputStageContext& stage) noexcept {
  const GpuSurfaceInputPayload& event = *stage.event;
  if (stage.viewFound == 0 || stage.focused.present == 0 || (stage.focused.handled & 1u) != 0 ||
      stage.keyWithheld != 0)
    return PlatformError::Success;
  const std::uint8_t kind = event.kind & 0x0F;
  if (kind != 6 && kind != 7) return PlatformError::Success;
  const std::size_t vi = stage.viewIndex;
  ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, stage.focused.widgetId);
  if (!at) return PlatformError::Success;
  // The switch below changes the stored node; the copy keeps the id, kind and expansion with which
  // the key was decided.
  const WidgetNode copy = tree.nodes[*at];
  const KeyboardControlResult r = decideKeyboardControl(copy, keyRequestFromInput(event, copy.id));
  if (r.handled == 0) return PlatformError::Success;
  // Set before the change is applied, so a key that has no further effect, such as a right arrow
  // on a slider at its end, is still consumed.
  stage.focused.handled |= 2;
  stage.keyConsumed = 1;
  // Must precede the switch, which overwrites the old on state that gives the motion its
  // direction.
  const SwitchThumb thumb = switchThumbTravel(state, vi, copy.id);
  ControlChange change{};
  switch (r.action) {
    case ControlAction::scrollToStart:
    case ControlAction::scrollToEnd:
      change = scrollContainerToEdge(state, vi, *at, r.action == ControlAction::scrollToEnd);
      break;
    case ControlAction::scrollBy: {
      // An axis with zero delta is not scrolled. Movement on either axis is enough to report a
      // change.
      const ScrollAnswer v = r.deltaY != 0 ? scrollContainerVertically(state, vi, *at, 1, false, r.deltaY) : ScrollAnswer{};
      if (failed(v.status)) return v.status;
      const ScrollAnswer h =
          r.deltaX != 0 ? scrollContainerHorizontally(state, vi, *at, 1, false, r.deltaX) : ScrollAnswer{};
      if (failed(h.status)) return h.status;
      if (v.present != 0 || h.present != 0) {
        change.region = uniteRects(v.present != 0 ? v.repaint : WidgetRect{}, h.present != 0 ? h.repaint : WidgetRect{});
        change.present = 1;
      }
      break;
    }
    case ControlAction::setValue:
      // A divider has no value written here; its parent's split panes take the new fraction.
      // Without a parent or that service the key is consumed and nothing changes.
      if (kindOf(copy) == 58) {
        const std::optional<std::uint64_t> parent = parentOf(tree, *at);
        const LayerServices& ls = state.layerServices;
        if (parent && ls.updateSplitPanes != nullptr) {
          bool changed = false;
          Rect area{};
          if (PlatformError e = ls.updateSplitPanes(ls.context, &state, vi, *parent, true, r.value, &changed, &area);
              failed(e))
            return e;
          if (changed) change = {{area.x, area.y, area.width, area.height}, 1, PlatformError::Success};
        }
      } else {
        change = applySliderValue(state, vi, *at, r.value);
        // Lists the slider's id once as pending, however many keys arrive. This depends on a
        // visible change, and ids beyond the limit are left out.
        if (change.present != 0 && kindOf(copy) == 51)
          if (InputViewState* input = inputViewState(state, vi, true); input != nullptr) {
            bool listed = false;
            for (std::uint64_t i = 0; i < input->pendingChangeCount; ++i) listed |= input->pendingChanges[i] == copy.id;
            if (!listed && input->pendingChangeCount < kMaxPendingChanges)
              input->pendingChanges[input->pendingChangeCount++] = copy.id;
          }
      }
      break;
    case ControlAction::toggle:
      // A tree item keeps its expansion in expandedValue, apart from the expanded and value fields
      // that toggleWidgetState writes.
      if (explicitRole(copy) == SemanticRole::treeitem && expandable(copy)) {
        WidgetNode& n = view.retained.nodes[*at];
        n.expandedValue = static_cast<std::uint8_t>(expanded(n) ? 0 : 1);
        n.expandedPresent = 1;
        change = finishChange(state, vi, *at);
      } else {
        change = toggleWidgetState(state, vi, copy.id);
      }
      break;
    case ControlAction::select: {
      const SelectionAnswer s = selectWidget(state, vi, copy.id);
      if (failed(s.status)) return s.status;
      change = {s.repaint, s.present, PlatformError::Success};
      break;
    }
    // Nothing to store; activateByKey runs the command.
    case ControlAction::activate: break;
  }
  if (PlatformError e = markChange(state, vi, change); failed(e)) return e;
  // thumb is present just for an enabled switch, so other widgets start no motion.
  if (change.present != 0 && thumb.present != 0) startSwitchThumbMotion(state, vi, thumb);
  // Scrolling kind 6 shifts what lies under its tooltips, so they are reconciled even when the
  // scroll was already at its edge.
  if (kindOf(copy) == 6 && (r.action == ControlAction::scrollBy || r.action == ControlAction::scrollToStart ||
                            r.action == ControlAction::scrollToEnd))
    return reconcileViewTooltips(state, vi, 4);
  return PlatformError::Success;
}

// The command half of key handling. Without a viewProgram it reacts to event kind 6 and refuses
// control, option, primary and command; with one, kinds 7 and 8 and modified keys also go to the
// program, which decides.
PlatformError activateByKey(RuntimeState& state, const HostDescriptor& descriptor, InputStageContext& stage) noexcept {
  const GpuSurfaceInputPayload& event = *stage.event;
  if (stage.viewFound == 0 || stage.focused.present == 0 || stage.keyWithheld != 0) return PlatformError::Success;
  const std::uint8_t eventKind = event.kind & 0x0F;
  const void* program = state.views[stage.viewIndex].viewProgram;
  if (eventKind != 6 && (program == nullptr || (eventKind != 7 && eventKind != 8))) return PlatformError::Success;
  const ModifierFlags& m = event.modifiers;
  const bool blocked = m.control || m.option || m.primary || m.command;
  if (blocked && program == nullptr) return PlatformError::Success;
  const NodeSpan tree = viewTree(state.views[stage.viewIndex]);
  const std::optional<std::uint64_t> at = findNodeById(tree, stage.focused.widgetId);
  if (!at) return PlatformError::Success;
  const WidgetNode& n = tree.nodes[*at];
  const std::string_view key = event.key.view();
  const std::uint8_t k = kindOf(n);
  bool activate = false;
  if (program != nullptr) {
    namespace r = activation_request;
    const std::uint8_t code = keyNameIs(key, "space")       ? 1
                              : keyNameIs(key, "enter")     ? 2
                              : keyNameIs(key, "arrowup")   ? 3
                              : keyNameIs(key, "arrowdown") ? 4
                                                            : 0;
    // These facts are passed on rather than acted on: with a program, a blocked or already
    // consumed key does not stop the call.
    const std::uint8_t flags = static_cast<std::uint8_t>((blocked ? r::kBlocked : 0) |
                                                         (expandable(n) && expanded(n) ? r::kExpanded : 0) |
                                                         ((stage.focused.handled & 1u) != 0 ? r::kConsumed : 0));
    // The program's phase numbers differ from the event kinds: 6 becomes 0, 8 becomes 1 and 7
    // becomes 2.
    const std::uint8_t phase = eventKind == 6 ? 0 : eventKind == 8 ? 1 : 2;
    activate = askCommandActivation(program, r::kKeyboard, phase, code, flags, k);
  } else {
    activate = isActivationKey(key);
    // For popup kinds this replaces the false just computed for an arrow. The popup must be closed
    // and bit 0 of handled clear; bit 1, set when the control itself took the arrow, does not
    // prevent opening.
    if ((k == 34 || k == 38) && isVerticalArrowKey(key))
      activate = !(expandable(n) && expanded(n)) && (stage.focused.handled & 1u) == 0;
  }
  if (!activate) return PlatformError::Success;
  return activateWidgetCommand(state, descriptor, stage.viewIndex, stage.focused.widgetId);
}

// Runs the command of the press target, not of the widget under the pointer. Both must be present,
// and the button must be 0.
PlatformError activateByPointer(RuntimeState& state, const HostDescriptor& descriptor, InputStageContext& stage) noexcept {
  if (stage.viewFound == 0 || stage.route == nullptr) return PlatformError::Success;
  const InputRoute& route = *stage.route;
  if (route.hit.present == 0 || route.pressTarget.present == 0 || stage.event->button != 0) return PlatformError::Success;
  const std::uint8_t k = route.pressTarget.kind;
  const bool opensOnPress = k == 34 || k == 38;
  if (const void* program = state.views[stage.viewIndex].viewProgram; program != nullptr) {
    namespace r = activation_request;
    const InputViewState* input = inputViewState(state, stage.viewIndex, false);
    const std::uint64_t focusedId = input != nullptr ? input->focusedWidgetId : 0;
    const bool same = stage.pressedBefore == route.pressTarget.widgetId;
    // The program receives the raw comparisons, including the two frames separately, and its
    // answer replaces the phase rules below entirely.
    const std::uint8_t flags = static_cast<std::uint8_t>(
        (same ? r::kSamePressed : 0) | (route.pressTarget.widgetId != focusedId ? r::kNotFocused : 0) |
        (inFrame(route.pressTarget.frame, route.x, route.y) ? r::kInPress : 0) |
        (inFrame(route.hit.frame, route.x, route.y) ? r::kInHit : 0));
    if (!askCommandActivation(program, r::kPointer, route.phase, 0, flags, k)) return PlatformError::Success;
    return activateWidgetCommand(state, descriptor, stage.viewIndex, route.pressTarget.widgetId);
  }
  // Popup kinds 34 and 38 open on phase 1 and ignore phase 3, so one click does not run their
  // command twice. Other kinds do the reverse.
  if (route.phase == 1) {
    if (!opensOnPress || !pointInTargets(route.pressTarget, route.hit, route.x, route.y)) return PlatformError::Success;
  } else if (route.phase == 3) {
    if (opensOnPress || !pointInTargets(route.pressTarget, route.hit, route.x, route.y)) return PlatformError::Success;
    // The widget must have been the pressed one before this event, so a release without its own
    // earlier press runs nothing.
    if (stage.pressedBefore != route.pressTarget.widgetId) return PlatformError::Success;
  } else {
    return PlatformError::Success;
  }
  return activateWidgetCommand(state, descriptor, stage.viewIndex, route.pressTarget.widgetId);
}

}  // namespace ui::input
