/*
 * Turns one keyboard event plus the field's state into at most one edit intent, keeping no state
 * between calls. decideEditorKey turns away disabled fields and kinds that take no text, then
 * chooses a path by policyHook. With a null hook the built-in rules run in order: Escape, vertical
 * arrows and Tab, then Enter, then the history check, then mapEditorKey. With a hook, the boundary
 * question comes first and a decided answer ends the matter; otherwise Tab indentation, the Enter
 * question and the key-map question follow.
 */
#include "ui/text_editing/editor_keys.h"

#include <limits>

#include "ui/text_editing/code_indentation.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_admission.h"

namespace ui::widgets {
namespace {

// Folds only `key`, so `name` has to be passed in lower case: "Esc" matches "esc", while a name
// spelled "Esc" could never match.
bool keyIs(std::string_view key, std::string_view name) noexcept {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

bool on(std::uint8_t flag) noexcept { return (flag & 1) != 0; }

// Drops the top two bits before kinds are compared, so 39 and 103 (39 + 64) both read as 39.
std::uint8_t code(const EditorField& f) noexcept { return static_cast<std::uint8_t>(f.kind & 0x3F); }

bool anyCommandModifier(const EditorKeyEvent& e) noexcept { return on(e.control) || on(e.option) || on(e.primary); }

OptionalTextEditIntent some(const TextEditIntent& intent) noexcept { return OptionalTextEditIntent{intent, 1}; }
// `present` stays 0 from the zero initialisation. The insertText kind is only a filler, so callers
// must test `present` before they read the intent.
OptionalTextEditIntent none() noexcept {
  OptionalTextEditIntent out{};
  out.intent = plainIntent(TextEditKind::insertText);
  return out;
}

}  // namespace

// Control is not examined: control with primary passes, control alone fails for want of primary.
OptionalHistoryStep editorHistoryShortcut(const EditorKeyEvent& event, const EditorField& field) noexcept {
  if (!isTextInputKind(field.kind) || on(field.disabled) || on(field.composing)) return {};
  if (event.phase != KeyboardPhase::keyDown || !keyIs(event.key, "z")) return {};
  if (!on(event.primary) || on(event.option)) return {};
  return OptionalHistoryStep{1, on(event.shift) ? HistoryStep::redo : HistoryStep::undo};
}

// None has two meanings here: the key is not Enter, or it is an Enter that must not insert.
// decideEditorKey compares the key again to tell them apart.
OptionalTextEditIntent mapEnterKey(const EditorKeyEvent& event, const EditorField& field) noexcept {
  if (code(field) != 39) return none();
  if (event.phase != KeyboardPhase::keyDown || !event.text.empty() || anyCommandModifier(event)) return none();
  if (!keyIs(event.key, "enter") && !keyIs(event.key, "return")) return none();
  // With submitOnEnter off, Enter inserts a newline with or without Shift; with it on, only
  // Shift+Enter does.
  if (!on(field.submitOnEnter) || on(event.shift)) return some(insertTextIntent("\n", 1));
  return none();
}

OptionalTextEditIntent mapEditorKey(const EditorKeyEvent& event, const EditorField& field) noexcept {
  // A preset wins before phase, key and modifiers are looked at. Its one adjustment is for
  // single-line kinds, where deleting to the line start becomes deleting to the start of the text.
  if (event.preset.present != 0) {
    OptionalTextEditIntent out = event.preset;
    if (out.intent.kind == TextEditKind::deleteToLineStart && isSingleLineInputKind(field.kind))
      out.intent = plainIntent(TextEditKind::deleteToStart);
    return out;
  }
  if (event.phase == KeyboardPhase::keyUp) return none();
  if (event.phase == KeyboardPhase::text) {
    // Option is let through on purpose of the rule: text typed with it held still inserts, while
    // control or primary suppresses it.
    if (event.text.empty() || on(event.control) || on(event.primary)) return none();
    return some(insertTextIntent(event.text.data(), event.text.size()));
  }
  const std::string_view k = event.key;
  const bool shift = on(event.shift);
  const bool control = on(event.control);
  const bool option = on(event.option);
  const bool primary = on(event.primary);
  // The focus is the largest 64-bit value, not field.length, so whoever applies the intent has to
  // bound it to the text.
  if (keyIs(k, "a") && (control || primary) && !option && !shift)
    return some(setSelectionIntent(0, std::numeric_limits<std::uint64_t>::max(), 0));
  if (primary && !option) {
    if (keyIs(k, "arrowleft")) return some(moveCaretIntent(CaretDirection::textStart, shift));
    if (keyIs(k, "arrowright")) return some(moveCaretIntent(CaretDirection::textEnd, shift));
  }
  // Exactly one of control and option, without primary, moves by word. Control with primary was
  // already taken above as a move to the text's start or end.
  if (!primary && control != option) {
    if (keyIs(k, "arrowleft")) return some(moveCaretIntent(CaretDirection::wordLeft, shift));
    if (keyIs(k, "arrowright")) return some(moveCaretIntent(CaretDirection::wordRight, shift));
  }
  // Word deletion accepts control alone, option alone, or control with primary. Primary with
  // option fails the last term, and control with option fails the first.
  if (control != option && !shift && !(primary && !control)) {
    if (keyIs(k, "backspace")) return some(plainIntent(TextEditKind::deleteWordBackward));
    if (keyIs(k, "delete")) return some(plainIntent(TextEditKind::deleteWordForward));
  }
  // Below this point only Shift can be held. It extends caret moves and has no effect on the two
  // deletions.
  if (control || option || primary) return none();
  if (keyIs(k, "delete")) return some(plainIntent(TextEditKind::deleteForward));
  if (keyIs(k, "backspace")) return some(plainIntent(TextEditKind::deleteBackward));
  if (keyIs(k, "arrowleft")) return some(moveCaretIntent(CaretDirection::left, shift));
  if (keyIs(k, "arrowright")) return some(moveCaretIntent(CaretDirection::right, shift));
  if (keyIs(k, "home")) return some(moveCaretIntent(CaretDirection::textStart, shift));
  if (keyIs(k, "end")) return some(moveCaretIntent(CaretDirection::textEnd, shift));
  return none();
}

namespace {

std::uint8_t modifierBits(const EditorKeyEvent& e) noexcept {
  return editModifierBits(e.shift, e.control, e.option, e.primary);
}

// `mode` is 0 for the Enter question and 1 for the key-map question; the rest of the question is
// the same for both.
TextPolicyQuestion policyQuestion(std::uint8_t mode, const EditorKeyEvent& event, const EditorField& field) noexcept {
  return TextPolicyQuestion{mode,
                            static_cast<std::uint8_t>(code(field) == 39 ? 1 : 0),
                            static_cast<std::uint8_t>(event.phase),
                            modifierBits(event),
                            field.submitOnEnter,
                            event.key,
                            event.text};
}

}  // namespace

// An undecided result, `{}`, means go on to decideAfterBoundaryByProgram. An event with a preset
// skips the program, since its edit is already settled.
BoundaryDecision decideBoundaryByProgram(const EditorKeyEvent& event, const EditorField& field) noexcept {
  if (event.preset.present != 0) return {};
  const BoundaryQuestion q{code(field),
                           static_cast<std::uint8_t>(event.phase),
                           modifierBits(event),
                           event.key,
                           static_cast<std::uint8_t>(event.text.empty() ? 0 : 1),
                           field.composing,
                           field.expandable,
                           field.expanded};
  const BoundaryAnswer b = askEditorBoundary(field.policyHook, q);
  switch (b.action) {
    case BoundaryAction::goOn: return {};
    // Decided with no intent: the key is consumed, and the later rules must not run for it.
    case BoundaryAction::stop: return {true, none()};
    case BoundaryAction::cancelComposition: return {true, some(plainIntent(TextEditKind::cancelComposition))};
    case BoundaryAction::clearText: return {true, some(plainIntent(TextEditKind::clearText))};
    case BoundaryAction::toStart: return {true, some(moveCaretIntent(CaretDirection::textStart, b.extend != 0))};
    case BoundaryAction::toEnd: return {true, some(moveCaretIntent(CaretDirection::textEnd, b.extend != 0))};
  }
  return {};
}

// Expects the field checks of decideEditorKey to have been made, as it tests neither the kind nor
// `disabled` itself.
OptionalTextEditIntent decideAfterBoundaryByProgram(const EditorKeyEvent& event, const EditorField& field) noexcept {
  const std::uint8_t kind = code(field);
  if (event.preset.present != 0) return mapEditorKey(event, field);
  if (kind == 39 && on(field.codeMode) && event.phase == KeyboardPhase::keyDown && event.text.empty() &&
      !on(event.shift) && !anyCommandModifier(event) && keyIs(event.key, "tab")) {
    std::string_view unit;
    (void)inferCodeIndentation(unit, field.policyHook, field.text, field.length, field.caret);
    return some(insertTextIntent(unit.data(), unit.size()));
  }
  // An absent answer to mode 0 does not end the decision: the same event is then asked again with
  // mode 1.
  if (kind == 39) {
    const OptionalTextEditIntent enter = askTextPolicy(field.policyHook, policyQuestion(0, event, field));
    if (enter.present != 0) return enter;
  }
  return askTextPolicy(field.policyHook, policyQuestion(1, event, field));
}

namespace {

// The edit of a field whose policy program decides the boundary keys, Enter and the key map.
OptionalTextEditIntent decideByProgram(const EditorKeyEvent& event, const EditorField& field) noexcept {
  const BoundaryDecision b = decideBoundaryByProgram(event, field);
  if (b.decided) return b.intent;
  return decideAfterBoundaryByProgram(event, field);
}

}  // namespace

OptionalTextEditIntent decideEditorKey(const EditorKeyEvent& event, const EditorField& field) noexcept {
  if (!isTextInputKind(field.kind) || on(field.disabled)) return none();
  if (field.policyHook != nullptr) return decideByProgram(event, field);
  const std::uint8_t kind = code(field);
  // Command modifiers and presets bypass this block, so Ctrl+Escape, for instance, neither cancels
  // a composition nor clears the field.
  if (event.preset.present == 0 && event.phase == KeyboardPhase::keyDown && !anyCommandModifier(event)) {
    if (!on(event.shift) && (keyIs(event.key, "escape") || keyIs(event.key, "esc"))) {
      // Composition is tested before the kind, so the first Escape in a composing field of kind 37
      // or 38 cancels the composition instead of clearing the text.
      if (on(field.composing)) return some(plainIntent(TextEditKind::cancelComposition));
      if (kind == 37 || kind == 38) return some(plainIntent(TextEditKind::clearText));
      return none();
    }
    if (kind != 39 && event.text.empty() && (keyIs(event.key, "arrowup") || keyIs(event.key, "arrowdown"))) {
      // Kind 38 needs both bits set before the arrows move its caret; expandable but collapsed
      // gives none.
      if (kind == 38 && !(on(field.expandable) && on(field.expanded))) return none();
      return some(moveCaretIntent(keyIs(event.key, "arrowup") ? CaretDirection::textStart : CaretDirection::textEnd,
                                  on(event.shift)));
    }
    if (kind == 39 && on(field.codeMode) && event.text.empty() && !on(event.shift) && keyIs(event.key, "tab")) {
      const std::string_view unit = inferCodeIndentation(field.text, field.length, field.caret);
      return some(insertTextIntent(unit.data(), unit.size()));
    }
  }
  if (event.preset.present == 0 && kind == 39) {
    OptionalTextEditIntent enter = mapEnterKey(event, field);
    if (enter.present != 0) return enter;
    // Reached when mapEnterKey gave none. On key down that is an Enter held with a command
    // modifier, carrying text, or meant to submit, and it stops here.
    if (keyIs(event.key, "enter") || keyIs(event.key, "return")) {
      if (event.phase == KeyboardPhase::keyDown) return none();
    }
    if (event.phase == KeyboardPhase::keyDown && event.text.empty() && !anyCommandModifier(event) &&
        (keyIs(event.key, "arrowup") || keyIs(event.key, "arrowdown")))
      return none();
  }
  // Runs after the Enter rules and before the key map, and applies to events with a preset too.
  // While composing, the shortcut is not recognised and the event goes on to mapEditorKey.
  if (editorHistoryShortcut(event, field).present != 0) return none();
  return mapEditorKey(event, field);
}

}  // namespace ui::widgets
