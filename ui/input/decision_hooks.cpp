/*
 * Packs each input question into a small fixed-size byte request, has a view's program answer it
 * with one byte, and turns that byte into the caller's decision. A request starts zeroed, gets its
 * operation code in byte 0 and its fields at the header's offsets, then goes through
 * callCompiledHook with a check that knows the allowed answers. Keyboard focus, drag and
 * participation fall back to a built-in rule when there is no program. askSelectionPress has no
 * such path, so its caller must hold a program.
 */
#include "ui/input/decision_hooks.h"

#include <string_view>

#include "ui/input/input_dispatch.h"
#include "ui/input/widget_queries.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

ExtensionHook hookOf(const void* program) noexcept {
  return reinterpret_cast<ExtensionHook>(const_cast<void*>(program));
}

// A kind as the program reads it: the kind code with 63 sent as 0, 63 for an absent kind.
std::uint8_t wireKind(bool present, std::uint8_t kind) noexcept {
  if (!present) return keyboard_focus::kAbsent;
  // A present 63 has to move because 63 already marks an absent kind; the program then reads it
  // the same as a present 0.
  return kind == 63 ? 0 : kind;
}

// Kinds k2 and k3 of a question are 0x100 + kind when present.
std::uint8_t wireKind(std::uint16_t code) noexcept {
  // Any code from 0x100 up counts as present: 0x10C gives 12, 0x13F gives 0, and a bare 0 gives
  // 63.
  return wireKind(code >= 0x100, static_cast<std::uint8_t>(code & 0xFFu));
}

// Families above 6 share the default and may answer just 0 or 1, so a new family with more answers
// needs its own case.
bool keyboardAnswerValid(std::uint8_t family, std::uint8_t a) noexcept {
  switch (family) {
    case 0: return a <= 8;
    case 1:
    case 2: return a <= 2;
    case 3:
    case 4: return a <= 1;
    case 5: return a <= 18;
    case 6: return a == 0 || a == 1 || a == 7;
    default: return a <= 1;
  }
}

// The sets have gaps, so an upper bound is not enough: family 3 takes 0 and 3 but not 1. Families
// 2, 4 and above 7 use the default.
bool dragAnswerValid(std::uint8_t family, std::uint8_t a) noexcept {
  switch (family) {
    case 0: return a <= 3 || a == 19;
    case 1: return a == 4 || a == 6 || a == 7 || a == 8 || a == 36 || a == 37 || a == 71;
    case 3: return a == 0 || a == 3;
    case 5: return a <= 2;
    case 6: return a == 0 || a == 5 || a == 6 || a == 9 || a == 10 || a == 32;
    case 7: return a <= 1 || (a >= 3 && a <= 5);
    default: return a <= 1;
  }
}

}  // namespace

std::uint8_t decideKeyboardFocusFor(const void* program, const FocusQuestion& q) noexcept {
  if (program == nullptr) return decideKeyboardFocus(q);
  namespace kf = keyboard_focus;
  std::uint8_t request[kf::kRequest]{};
  request[0] = kf::kOperation;
  request[kf::kFamilyAt] = q.family;
  request[kf::kPhaseAt] = q.phase;
  request[kf::kOpAt] = q.op;
  request[kf::kModifiersAt] = q.modifiers;
  request[kf::kKind1At] = wireKind(q.k1Present != 0, q.k1);
  request[kf::kKind2At] = wireKind(q.k2);
  request[kf::kKind3At] = wireKind(q.k3);
  put16(request + kf::kFlagsAt, q.flags);
  std::uint8_t answer[1];
  constexpr std::string_view kText = "invalid compiled keyboard focus result";
  const std::uint8_t family = q.family;
  // The check returns an empty text to accept the byte and the failure text to reject it. For
  // family 6, 7 passes and 2 does not.
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kText),
                   [family, kText](CompiledAnswerView a) -> std::string_view {
                     return keyboardAnswerValid(family, a.u8(0)) ? std::string_view() : kText;
                   });
  return answer[0];
}

std::uint8_t decideDragFor(const void* program, std::uint8_t family, std::uint8_t phase, std::uint8_t flags,
                           std::uint8_t extra, float dx, float dy) noexcept {
  if (program == nullptr) return decideDrag(family, phase, flags, extra, dx, dy);
  namespace dd = drag_decision;
  std::uint8_t request[dd::kRequest]{};
  request[0] = dd::kOperation;
  request[dd::kFamilyAt] = family;
  request[dd::kPhaseAt] = phase;
  request[dd::kFlagsAt] = flags;
  request[dd::kExtraAt] = extra;
  putF(request + dd::kDxAt, dx);
  putF(request + dd::kDyAt, dy);
  std::uint8_t answer[1];
  // A wrong answer size and a disallowed value end with different texts here, unlike the keyboard
  // question, where both share one.
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer("invalid compiled drag result size"),
                   [family](CompiledAnswerView a) -> std::string_view {
                     return dragAnswerValid(family, a.u8(0)) ? std::string_view() : "invalid compiled drag decision";
                   });
  return answer[0];
}

bool askSelectionPress(const void* program, std::uint8_t phase, const WidgetNode& hit) noexcept {
  namespace sp = selection_press;
  const std::uint8_t k = kindOf(hit);
  const bool text = k == 26 || k == 62;
  const bool owner = text && hit.selection.present != 0;
  // A caret, with anchor equal to focus, still makes the text an owner but spans nothing.
  const bool spans = owner && hit.selection.anchor != hit.selection.focus;
  // Kind 26 with a selection from 1 to 4 gives 1+2+4+8+16+32 = 63; with anchor and focus both 2 it
  // gives 15, and with no selection 3.
  std::uint8_t flags = sp::kHit | sp::kAlways;
  if (owner) flags |= sp::kOwner | sp::kActive;
  if (spans) flags |= sp::kSpans;
  if (spans && k == 26) flags |= sp::kOwnText;
  if (spans && k == 62) flags |= sp::kRichText;
  std::uint8_t request[sp::kRequest]{};
  request[0] = sp::kOperation;
  request[sp::kPhaseAt] = phase;
  request[sp::kFlagsAt] = flags;
  put16(request + sp::kKindAt, k == 63 ? 0 : k);
  std::uint8_t answer[1];
  constexpr std::string_view kText = "invalid compiled selection press result";
  callCompiledHook(hookOf(program), request, sizeof request, answer, exactAnswer(kText),
                   [kText](CompiledAnswerView a) -> std::string_view { return a.u8(0) <= 1 ? std::string_view() : kText; });
  return answer[0] == 1;
}

bool keyboardParticipates(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId, bool pressing) noexcept {
  if (viewIndex >= state.viewCount) return false;
  const ViewRecord& view = state.views[viewIndex];
  const InputViewState* input = inputViewState(state, viewIndex, false);
  const std::uint64_t target = input != nullptr ? input->focusedTextInputId : 0;
  const NodeSpan tree = viewTree(view);
  // Id 0 means no widget and is never looked up, so `at` stays empty for it as for an id missing
  // from the tree.
  const std::optional<std::uint64_t> at = widgetId != 0 ? findNodeById(tree, widgetId) : std::nullopt;
  const bool treeItem = at && explicitRole(tree.nodes[*at]) == SemanticRole::treeitem;
  if (view.viewProgram != nullptr) {
    namespace kp = keyboard_participation;
    std::uint8_t flags = 0;
    if (widgetId != 0) flags |= kp::kWidget;
    // The test for 0 matters: with no target, target is 0 too, and a missing widget would
    // otherwise count as the target.
    if (widgetId != 0 && widgetId == target) flags |= kp::kAlreadyTarget;
    if (at) flags |= kp::kExists;
    if (treeItem) flags |= kp::kTreeItem;
    std::uint8_t request[kp::kRequest]{};
    request[0] = kp::kOperation;
    request[kp::kPressingAt] = pressing ? 1 : 0;
    request[kp::kFlagsAt] = flags;
    // The kind goes out unmapped here, 63 included. A 0 can be a real kind or no widget; kExists
    // tells them apart.
    put16(request + kp::kKindAt, at ? kindOf(tree.nodes[*at]) : 0);
    std::uint8_t answer[1];
    constexpr std::string_view kText = "invalid compiled keyboard participation result";
    callCompiledHook(hookOf(view.viewProgram), request, sizeof request, answer, exactAnswer(kText),
                     [kText](CompiledAnswerView a) -> std::string_view { return a.u8(0) <= 1 ? std::string_view() : kText; });
    return answer[0] == 1;
  }
  // The built-in rule ignores `pressing`; that value reaches the program alone.
  if (widgetId == 0 || widgetId == target || tree.count == 0 || !at) return false;
  return kindOf(tree.nodes[*at]) == 42 && !treeItem;
}

}  // namespace ui::input
