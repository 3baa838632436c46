/*
 * Sends a key event through a chain in which the first answer wins: a history step already in the
 * event, the history shortcut, the boundary decision of the field's program, the multi-line caret
 * rules, then the key map. The chosen edit is admitted unless it is a history step, written into
 * the event, then reduced and committed. The column for vertical moves lives in the view's text
 * state between calls, tied to the text and caret position it was kept for. After the commit the
 * text state and the field are looked up again instead of being reused.
 */
#include "ui/text_editing/text_editor.h"

#include <algorithm>

#include "ui/input/view_refresh.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/committed_text.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/editor_keys.h"
#include "ui/text_editing/text_admission.h"
#include "ui/text_editing/text_commit.h"
#include "ui/text_editing/text_composition.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_scratch.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

bool on(std::uint8_t flag) noexcept { return (flag & 1u) != 0; }

// Only key is lowered, and only A to Z, so name must be given in lower case: "ArrowUp" as key
// matches "arrowup", but as name it would match nothing.
bool keyIs(std::string_view key, std::string_view name) noexcept {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

// A sum that would wrap stays at the top of the range: UINT64_MAX - 1 plus 5 gives UINT64_MAX, not
// 3. The storage test in handleTextEditorKey needs this, since a wrapped sum would look as if it
// fitted.
u64 saturatingAdd(u64 a, u64 b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

OptionalTextEditIntent some(const TextEditIntent& intent) noexcept { return OptionalTextEditIntent{intent, 1}; }

// What the multi-line editor's caret rules decide: an intent, no edit at all, or the key map.
enum class CaretRule : std::uint8_t { intent, stop, keyMap };

struct CaretDecision {
  CaretRule rule;
  TextEditIntent intent;
};

CaretDecision decided(const TextEditIntent& intent) noexcept { return {CaretRule::intent, intent}; }

// The column holds only while the caret stands where the last vertical move put it, in the same
// text and the same field size, because another width may wrap the lines elsewhere. The field's x
// and y are stored but not compared: preferredX is relative to the field's left edge.
bool memoryValid(const VerticalCaretMemory& m, const WidgetNode& node, u64 hash, u64 caret,
                 std::uint8_t affinity) noexcept {
  return m.widgetId != 0 && m.widgetId == node.id && m.textLength == node.labelLength && m.textHash == hash &&
         m.caret == caret && m.affinity == affinity && m.width == node.layoutFrame.width &&
         m.height == node.layoutFrame.height;
}

// The multi-line editor's horizontal and vertical caret rules (kind 39, key down, no text, no
// command modifier).
CaretDecision multiLineCaret(const WidgetNode& node, const EditorKeyEvent& key, VerticalCaretMemory& memory,
                             TextHistoryStore& history, const LayoutContext& context) noexcept {
  const bool left = keyIs(key.key, "arrowleft");
  const bool right = keyIs(key.key, "arrowright");
  const bool up = keyIs(key.key, "arrowup");
  const bool down = keyIs(key.key, "arrowdown");
  if (!left && !right && !up && !down) return {CaretRule::keyMap, {}};
  const TextEditState s = fieldEditState(node);
  const u64 anchor = std::min(s.anchor, s.length);
  const u64 focus = std::min(s.focus, s.length);
  const std::uint8_t affinity = static_cast<std::uint8_t>(s.affinity & 1u);
  const u64 start = std::min(anchor, focus);
  const u64 end = std::max(anchor, focus);
  if (left || right) {
    if (on(key.shift)) return {CaretRule::keyMap, {}};
    // A selection collapses without a step: with 3 to 7 selected, left goes to 3 and right to 7,
    // whichever end is the focus.
    if (anchor != focus) {
      if (left) return decided(setSelectionIntent(start, start, resolveCaretAffinity(node, context, start)));
      return decided(setSelectionIntent(end, end, 0));
    }
    // At a soft wrap one offset has two places: affinity 0 on the upper line, 1 on the lower. The
    // move then changes only the affinity. With a wrap at offset 5 and lines at y 0 and 20, left
    // from affinity 1 (y 20) goes to affinity 0 (y 0), still at 5. Where both places share a y,
    // the normal step follows.
    if ((left && affinity != 0) || (right && affinity == 0)) {
      const CaretGeometry mine = caretGeometryAt(node, context, focus, affinity);
      const CaretGeometry other = caretGeometryAt(node, context, focus, affinity != 0 ? 0 : 1);
      if (mine.present != 0 && other.present != 0 && (left ? mine.y > other.y : mine.y < other.y))
        return decided(setSelectionIntent(focus, focus, left ? 0 : 1));
    }
    if (left) {
      // The left step is tried on a local state first, only to learn where the caret would land;
      // nothing is committed here. If that offset resolves to a set affinity, an explicit
      // selection carries it; otherwise the key map makes the move. A failed trial ends the key
      // without an edit.
      TextEditState moved{};
      const TextEditIntent stepLeft = moveCaretIntent(CaretDirection::left, false);
      if (failed(applyEditIntent(moved, s, stepLeft, reducerScratch(), kTextBudget))) return {CaretRule::stop, {}};
      if (resolveCaretAffinity(node, context, moved.focus) != 0)
        return decided(setSelectionIntent(moved.focus, moved.focus, 1));
    }
    return {CaretRule::keyMap, {}};
  }
  // Vertical moves keep the column the first move started from.
  const bool extend = on(key.shift);
  // Without shift a selection is left from its start, for down as well as up; with shift the move
  // goes on from the focus.
  u64 from = focus;
  std::uint8_t fromAffinity = affinity;
  if (!extend && anchor != focus) {
    from = start;
    fromAffinity = resolveCaretAffinity(node, context, start);
  }
  const CaretGeometry caret = caretGeometryAt(node, context, from, fromAffinity);
  if (caret.present == 0) return {CaretRule::stop, {}};
  const u64 hash = hashStoredText(history, s.text, s.length);
  const float fieldX = node.layoutFrame.x;
  const float preferred = memoryValid(memory, node, hash, from, fromAffinity) ? memory.preferredX : caret.x - fieldX;
  const float x = fieldX + preferred;
  // The point aimed at lies half a caret height beyond the caret: with y 40 and height 20, up
  // looks at 30 and down at 70, the middle of a neighbouring line of equal height.
  const float y = caret.y + caret.height * (up ? -0.5f : 1.5f);
  const CaretPosition to = locateCaretFromPoint(node, x, y, context);
  if (to.present == 0) return {CaretRule::stop, {}};
  // The memory is filed under the caret's destination, because that is where the next key will
  // find it, while preferred goes on unchanged. Starting at x 120 and passing a short line that
  // ends at 40, the next move aims at 120 again, not at 40.
  memory = VerticalCaretMemory{node.id,           s.length,         hash,
                               to.offset,         to.affinity,      node.layoutFrame.x,
                               node.layoutFrame.y, node.layoutFrame.width, node.layoutFrame.height,
                               preferred};
  return decided(setSelectionIntent(extend ? anchor : to.offset, to.offset, to.affinity));
}

// Reads the payload's text only for the two kinds listed; other kinds count as needing no room.
u64 intentTextLength(const TextEditIntent& intent) noexcept {
  if (intent.kind == TextEditKind::insertText || intent.kind == TextEditKind::setComposition)
    return intent.payload.text.length;
  return 0;
}

// Gives every view up to this one that has not grown yet its text storage.
PlatformError growStorage(RuntimeState& state, std::size_t viewIndex) noexcept {
  // viewIndex itself is included. Views are taken in ascending order and the first failure stops
  // the walk, leaving the later ones as they were.
  for (std::size_t v = 0; v <= viewIndex && v < state.viewCount; ++v) {
    if ((state.views[v].kind & 0x1F) != 17) continue;
    ViewTextEditState* t = viewTextState(state, v);
    if (t == nullptr || t->grown != 0) continue;
    if (const PlatformError e = growViewTextStorage(state, v); failed(e)) return e;
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError handleTextEditorKey(RuntimeState& state, WidgetKeyboardEvent& event) noexcept {
  // 1. The target.
  bool found = false;
  const std::size_t vi = findViewIndex(state, event.windowId, event.label, &found);
  if (!found || (state.views[vi].kind & 0x1F) != 17 || event.targetFound == 0 || event.targetWidgetId == 0)
    return PlatformError::Success;
  ViewRecord& view = state.views[vi];
  const u64 id = event.targetWidgetId;
  WidgetNode* node = findViewNode(view, id, nullptr);
  if (node == nullptr) return PlatformError::Success;
  ViewTextEditState* text = viewTextState(state, vi);
  if (text == nullptr) return PlatformError::Success;
  const std::uint8_t kind = fieldKind(*node);
  const bool input = kind >= 35 && kind <= 39;

  EditorKeyEvent key{};
  key.key = event.key.view();
  key.text = event.text.view();
  // The mask leaves 0 to 3 and the clamp folds 3 onto 2, so the cast gets nothing above 2.
  key.phase = static_cast<KeyboardPhase>(std::min<std::uint8_t>(event.phase & 3u, 2));
  key.shift = event.shift;
  key.control = event.control;
  key.option = event.option;
  key.primary = event.primary;
  key.preset = OptionalTextEditIntent{event.intent, static_cast<std::uint8_t>(event.intentPresent & 1u)};

  OptionalTextEditIntent chosen{};
  bool historyStep = on(event.historyStep);
  HistoryStep step = on(event.redo) ? HistoryStep::redo : HistoryStep::undo;
  // A history step that brings its own intent skips the shortcut, the key rules and admission.
  if (historyStep && on(event.intentPresent)) chosen = some(event.intent);

  // 2. The history shortcut.
  if (!historyStep && input && !fieldDisabled(*node) && !fieldComposing(*node)) {
    OptionalHistoryStep shortcut{};
    if (node->policyHook != nullptr) {
      const std::uint8_t answer =
          askEditorShortcut(node->policyHook, true, static_cast<std::uint8_t>(key.phase),
                            editModifierBits(key.shift, key.control, key.option, key.primary),
                            shortcutLetterCode(key.key));
      // The compiled answer is 0 for no shortcut, 1 for undo and 2 for redo.
      requireCompiled(answer < 3, "invalid compiled history shortcut");
      if (answer != 0) shortcut = OptionalHistoryStep{1, answer == 2 ? HistoryStep::redo : HistoryStep::undo};
    } else {
      shortcut = editorHistoryShortcut(key, editorField(*node));
    }
    HistoryStepIntent next{};
    if (shortcut.present != 0) {
      text->caretMemory = VerticalCaretMemory{};
      if (const PlatformError e = findHistoryStep(next, text->history, fieldRef(*node), shortcut.step); failed(e))
        return e;
      // Without a step the built-in shortcut ends the key; a program's key map may still edit.
      if (next.present == 0 && node->policyHook == nullptr) return PlatformError::Success;
    }
    // The entry's sequence goes into the event because the step is confirmed by it after the
    // commit.
    if (shortcut.present != 0 && next.present != 0) {
      historyStep = true;
      step = shortcut.step;
      chosen = some(next.intent);
      event.historyStep = 1;
      event.historySequence = next.sequence;
      event.redo = shortcut.step == HistoryStep::redo ? 1 : 0;
    }
  }

  if (chosen.present == 0) {
    // 3. Only enabled text inputs edit; every key but a multi-line vertical move forgets the column.
    if (!input || fieldDisabled(*node)) return PlatformError::Success;
    const bool command = on(event.control) || on(event.option) || on(event.primary);
    const bool vertical = keyIs(key.key, "arrowup") || keyIs(key.key, "arrowdown");
    if (!(kind == 39 && key.phase != KeyboardPhase::text && key.text.empty() && !command && vertical))
      text->caretMemory = VerticalCaretMemory{};
    // 4. A field's program decides the boundary keys before any caret rule.
    const EditorField fieldView = editorField(*node);
    const bool program = node->policyHook != nullptr;
    if (program) {
      // A boundary decision without an intent swallows the key; no decision lets the later rules
      // run.
      const BoundaryDecision b = decideBoundaryByProgram(key, fieldView);
      if (b.decided && b.intent.present == 0) return PlatformError::Success;
      if (b.decided) chosen = b.intent;
    }
    // 7. The multi-line caret rules come before the key map.
    bool viaKeyMap = chosen.present == 0;
    if (viaKeyMap && kind == 39 && key.phase == KeyboardPhase::keyDown && key.text.empty() && !command &&
        key.preset.present == 0) {
      const LayoutContext context = view.layoutContext;
      const CaretDecision d = multiLineCaret(*node, key, text->caretMemory, text->history, context);
      if (d.rule == CaretRule::stop) return PlatformError::Success;
      if (d.rule == CaretRule::intent) {
        chosen = some(d.intent);
        viaKeyMap = false;
      }
    }
    // 4. to 7. Boundary keys, code indentation, Enter and the key map.
    if (viaKeyMap) chosen = program ? decideAfterBoundaryByProgram(key, fieldView) : decideEditorKey(key, fieldView);
    if (chosen.present == 0) return PlatformError::Success;
  }

  // 8. Admission; the admitted edit travels in the event.
  if (!historyStep) {
    OptionalTextEditIntent admitted{};
    const TextAdmissionMode mode =
        chosen.intent.kind == TextEditKind::setComposition ? TextAdmissionMode::composition : TextAdmissionMode::typed;
    if (const PlatformError e = admitTextInput(admitted, node->policyHook, kind, chosen.intent, mode); failed(e))
      return e;
    // A refused edit is wiped from the event too, so that the event does not report an edit that
    // was not made.
    if (admitted.present == 0) {
      event.intent = TextEditIntent{};
      event.intentPresent = 0;
      return PlatformError::Success;
    }
    chosen = admitted;
  }
  event.intent = chosen.intent;
  event.intentPresent = 1;

  // 9. The view's text storage, once, when the edit would not fit.
  if (text->grown == 0 &&
      saturatingAdd(viewStringBytes(view, UINT64_MAX, 0), intentTextLength(chosen.intent)) > text->arena.capacity)
    if (const PlatformError e = growStorage(state, vi); failed(e)) return e;

  // 10. Reduce and commit.
  const TextEditResult r = reduceTextEdit(state, vi, id, chosen.intent, !historyStep);
  // An error that comes with a commit does not return here: the field has already changed, so the
  // input method and repaint steps still run, and the last line returns the error.
  if (failed(r.error) && r.committed == 0) return r.error;
  if (r.committed == 0) return PlatformError::Success;

  // 11. The input method follows the field.
  text = viewTextState(state, vi);
  CompositionContext context{};
  locateFocusedTextInput(context, state, vi);
  GpuSurfaceInputPayload imeEvent{};
  imeEvent.windowId = event.windowId;
  imeEvent.label = event.label;
  imeEvent.kind = key.phase == KeyboardPhase::keyDown ? 6 : 8;
  const CompositionAnswer answer = applyInputComposition(state.views[vi].compositionHook, 10, &imeEvent, context);
  // Without an answer, a cancel on key down releases the input method only if this field holds it,
  // so a record of another field stays.
  if (answer.present != 0) {
    text->composition.imeWidgetId = answer.widgetId;
    text->composition.imeState[0] = answer.stateCodes[0];
    text->composition.imeState[1] = answer.stateCodes[1];
  } else if (chosen.intent.kind == TextEditKind::cancelComposition && key.phase == KeyboardPhase::keyDown &&
             text->composition.imeWidgetId == id) {
    text->composition.imeWidgetId = 0;
  }

  // 12. A history step marks its entry once the field reached it.
  if (historyStep)
    if (WidgetNode* field = findViewNode(state.views[vi], id, nullptr); field != nullptr)
      confirmHistoryStep(text->history, fieldRef(*field), step, event.historySequence);

  // 13. Repaint and publication, or the pending marks inside an input scope.
  const WidgetRect area = r.changed != 0 ? r.repaint : WidgetRect{};
  // Runs with an empty area too, when the edit was committed but left nothing to repaint.
  const PlatformError marked = input::markViewChanged(state, vi, area);
  return failed(r.error) ? r.error : marked;
}

}  // namespace ui::widgets
