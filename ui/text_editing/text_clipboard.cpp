/*
 * Moves text between the clipboard and a view's widgets and carries out context menu choices.
 * handleTextClipboardCommand is the entry for a choice: it retires the pending menu, finds the
 * view again and branches on the menu's origin. Cut, Paste and Select All on a text input do not
 * touch the node here; they become a keyboard event that handleTextEditorKey runs and that is then
 * emitted to the application. Clipboard reads share the reducer's scratch with the edit that
 * follows, so their offset into it matters.
 */
#include "ui/text_editing/text_clipboard.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/clipboard_admission.h"
#include "ui/input/routing_program.h"
#include "ui/input/widget_queries.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/runtime_event.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_admission.h"
#include "ui/text_editing/text_editor.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

// Steps back over UTF-8 continuation bytes to the start of the character. In "é" (C3 A9) offset 1
// becomes 0. An offset at or past the end becomes length, and the loop then does not read
// text[length].
u64 scalarStart(const char* text, u64 length, u64 at) noexcept {
  at = std::min(at, length);
  while (at > 0 && at < length && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool enabledInput(const WidgetNode& n) noexcept {
  return fieldKind(n) >= 35 && fieldKind(n) <= 39 && !fieldDisabled(n);
}

// The common part of an event aimed at a node already found. Key and text are empty and no intent
// is set; the caller fills in whichever of them carries its action.
WidgetKeyboardEvent editorEventFor(const ViewRecord& view, const WidgetNode& node) noexcept {
  WidgetKeyboardEvent e{};
  e.windowId = view.windowId;
  e.label = Text(view.labelText());
  e.key = Text("", 0);
  e.text = Text("", 0);
  e.targetWidgetId = node.id;
  e.targetKind = fieldKind(node);
  e.targetFound = 1;
  return e;
}

// Cut depends on the returned error to decide whether the text may be removed; the Copy paths
// discard it.
PlatformError writePlainText(RuntimeState& state, const char* bytes, u64 length) noexcept {
  return admitClipboardWrite(state, ClipboardWriteRequest{Text("text/plain"), Text(bytes, length)});
}

PlatformError emitMenuEvent(RuntimeState& state, const HostDescriptor& descriptor, RuntimeEventKind kind,
                            std::uint64_t windowId, Text label, std::uint64_t serial, std::uint64_t widgetId,
                            float item) noexcept {
  RuntimeEvent event = makeRuntimeEvent(kind);
  CanvasWidgetPayload& p = event.payload.canvasWidget;
  p.windowId = windowId;
  p.label = label;
  p.serial = serial;
  p.widgetId = widgetId;
  // The item travels twice, as a float in value and as an integer in first.
  p.value = item;
  p.first = static_cast<std::uint64_t>(item);
  return emitRuntimeEvent(state, descriptor, event);
}

// A kind-62 widget's selected text, when its text state holds a selection.
Text terminalSelection(const WidgetNode& node) noexcept {
  const TerminalTextState* t = node.terminalText;
  if (fieldKind(node) != 62 || fieldDisabled(node) || t == nullptr || (t->hasSelection & 1u) == 0 ||
      t->selectedText == nullptr)
    return Text("", 0);
  return Text(t->selectedText, t->selectedLength);
}

// The kind-62 menu: Copy writes the text state's selection; Paste hands the clipboard's text to
// the application as typed text (the widget itself is not edited).
PlatformError terminalMenuChoice(RuntimeState& state, const HostDescriptor& descriptor, ViewRecord& view,
                                 u64 anchor, std::uint32_t item) noexcept {
  // The menu kept only an id, so the widget is looked up anew. One that has gone, changed kind or
  // been disabled since makes the choice a quiet no-op.
  const WidgetNode* node = findViewNode(view, anchor, nullptr);
  if (node == nullptr || fieldKind(*node) != 62 || fieldDisabled(*node)) return PlatformError::Success;
  if (item == 2) {
    const Text selected = terminalSelection(*node);
    if (selected.size != 0) (void)writePlainText(state, selected.data, selected.size);
    return PlatformError::Success;
  }
  if (item != 3 || node->terminalText == nullptr || (node->terminalText->editable & 1u) == 0)
    return PlatformError::Success;
  // Same offset as the text input's Paste: the first kTextBudget bytes of the scratch are left to
  // the reducer.
  char* buffer = reducerScratch() + kTextBudget;
  const ClipboardReadResult read = admitClipboardRead(state, Text("text/plain"), buffer, kClipboardTransferBytes);
  if (failed(read.error) || read.data.size == 0) return PlatformError::Success;
  WidgetKeyboardEvent e = editorEventFor(view, *node);
  e.phase = 2;
  // The text goes out in the event's text field with no intent, and the event skips
  // handleTextEditorKey, so no field is edited.
  e.text = read.data;
  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::canvas_widget_keyboard);
  event.payload.canvasKeyboard = e;
  return emitRuntimeEvent(state, descriptor, event);
}

// The node an edit of the anchor reaches: the node the view's routing program routes the anchor
// to, or without a program the anchor itself. Null when the program finds no route; a route
// status comes back as the error.
WidgetNode* routeTargetOf(RuntimeState& state, ViewRecord& view, WidgetNode* anchor, PlatformError& error) noexcept {
  error = PlatformError::Success;
  if (view.paintSettings.routingProgram == nullptr) return anchor;
  const input::ProgramWidgetRoute routed = input::askWidgetRoute(state, view, anchor->id);
  error = routed.route.error;
  // The routed index is checked against the retained count before it is used, so an index outside
  // the present tree counts as no route.
  if (failed(error) || !routed.node || view.retained.nodes == nullptr || *routed.node >= view.retained.count)
    return nullptr;
  return &view.retained.nodes[*routed.node];
}

}  // namespace

ClipboardTextRange clipboardTextRange(const WidgetNode& node) noexcept {
  const std::uint8_t kind = fieldKind(node);
  if (!((kind >= 35 && kind <= 39) || kind == 26)) return {};
  ClipboardTextRange r{};
  const char* text = node.label != nullptr ? node.label : "";
  const u64 length = node.label != nullptr ? node.labelLength : 0;
  // For a text input with a hook the hook's answer is final, and it receives the raw selection
  // offsets. Static text (26) takes the built-in path even if it has a hook.
  if (kind != 26 && node.policyHook != nullptr)
    return askClipboardRange(node.policyHook, text, length, node.selection.present != 0, node.selection.anchor,
                             node.selection.focus);
  // Set before the selection is looked at, so a widget with text but no selection still reports
  // hasText.
  r.hasText = length != 0 ? 1 : 0;
  if (node.selection.present == 0) return r;
  // Clamp, order, then align to characters. In "aé" (3 bytes) anchor 3 and focus 2 become 2 and 3,
  // then 1 and 3, which selects "é". Offsets 1 and 2 both align to 1, and the empty range is
  // reported as none.
  u64 a = std::min(node.selection.anchor, length);
  u64 b = std::min(node.selection.focus, length);
  if (a > b) std::swap(a, b);
  a = scalarStart(text, length, a);
  b = scalarStart(text, length, b);
  if (a >= b) return r;
  r.start = a;
  r.end = b;
  r.present = 1;
  return r;
}

// Tries the focused widget first, then static text. Whatever keeps the focus from yielding bytes,
// be it no selection, a disabled field or a selection over capacity, leads on to the static text.
std::uint64_t copyTextSelection(RuntimeState& state, std::size_t viewIndex, char* buffer,
                                std::uint64_t capacity) noexcept {
  if (viewIndex >= state.viewCount) return 0;
  const InputViewState* input = input::inputViewState(state, viewIndex, false);
  const auto copyRange = [&](const WidgetNode& node) -> u64 {
    const ClipboardTextRange r = clipboardTextRange(node);
    if (r.present == 0 || r.end <= r.start) return 0;
    const u64 n = r.end - r.start;
    // A selection past the buffer copies nothing rather than a cut that may end inside a character.
    if (n > capacity) return 0;
    std::memcpy(buffer, node.label + r.start, n);
    return n;
  };
  if (input != nullptr && input->focusedWidgetId != 0) {
    const WidgetNode* node = findViewNode(state.views[viewIndex], input->focusedWidgetId, nullptr);
    // Kind 62 keeps its selection in its terminal text state and not in node.selection, so it
    // needs its own branch.
    if (node != nullptr && fieldKind(*node) == 62) {
      const Text selected = terminalSelection(*node);
      if (selected.size != 0 && selected.size <= capacity) {
        std::memcpy(buffer, selected.data, selected.size);
        return selected.size;
      }
    } else if (node != nullptr && enabledInput(*node)) {
      if (const u64 n = copyRange(*node); n != 0) return n;
    }
  }
  // Nothing from the focus: the view's text selection, held by the first static text widget with
  // a non-empty selection (each widget keeps its own selection, so a selection group's copy is
  // its owner's selected text).
  const ViewRecord& view = state.views[viewIndex];
  if (view.retained.nodes == nullptr) return 0;
  for (u64 i = 0; i < view.retained.count; ++i) {
    const WidgetNode& n = view.retained.nodes[i];
    // Raw offsets are compared here, before any alignment. The first widget that passes settles
    // the answer: if copyRange then gives 0, later widgets are not tried.
    if (n.id == 0 || fieldKind(n) != 26 || n.selection.present == 0 || n.selection.anchor == n.selection.focus)
      continue;
    return copyRange(n);
  }
  return 0;
}

PastedText pasteTextIntoField(const WidgetNode& node, std::uint64_t arenaUsed, Text clipboard) noexcept {
  const char* text = node.label != nullptr ? node.label : "";
  const u64 length = node.label != nullptr ? node.labelLength : 0;
  u64 replaced = 0;
  // An active composition is what the paste replaces; the selection counts only when there is
  // none. The replaced bytes leave the arena, so they are given back as room.
  if (node.composition.present != 0) {
    const u64 a = scalarStart(text, length, node.composition.start);
    const u64 b = scalarStart(text, length, node.composition.end);
    replaced = a > b ? a - b : b - a;
  } else if (node.selection.present != 0) {
    const ClipboardTextRange r = clipboardTextRange(node);
    if (r.present != 0) replaced = r.end - r.start;
  }
  // With 100 bytes used and 30 replaced, 70 stay and room is kTextBudget - 70. Both subtractions
  // are guarded because the values are unsigned and would wrap to a huge room.
  const u64 used = arenaUsed > replaced ? arenaUsed - replaced : 0;
  const u64 room = used > kTextBudget ? 0 : kTextBudget - used;
  OptionalTextEditIntent admitted{};
  const TextEditIntent intent = insertTextIntent(clipboard.data, clipboard.size);
  if (node.policyHook != nullptr && fieldKind(node) >= 35 && fieldKind(node) <= 39 && clipboard.size <= kTextBudget) {
    // Mode 2 is TextAdmissionMode::paste. The hook is told the room and reports truncation itself,
    // so its text is not cut again below.
    const AdmittedInput a =
        askTextAdmission(node.policyHook, fieldKind(node), clipboard.data, clipboard.size, 2, false, 0, room);
    if (a.present == 0) return {};
    return PastedText{a.text, a.length, a.truncated};
  }
  // Breaks are removed before the length is measured, so they use up none of the room.
  sanitizeSingleLineInput(admitted, fieldKind(node), intent);
  if (admitted.present == 0) return {};
  const char* bytes = admitted.intent.payload.text.text;
  const u64 n = admitted.intent.payload.text.length;
  if (n <= room) return PastedText{bytes, n, 0};
  // n exceeds room here, so bytes[cut] is within the text. For "aé" with room 2, byte 2 is a
  // continuation byte and cut drops to 1: "a" is pasted and marked truncated, not half a
  // character.
  u64 cut = room;
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return PastedText{bytes, cut, 1};
}

PlatformError emitKeyboardEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                const WidgetKeyboardEvent& event) noexcept {
  RuntimeEvent e = makeRuntimeEvent(RuntimeEventKind::canvas_widget_keyboard);
  e.payload.canvasKeyboard = event;
  return emitRuntimeEvent(state, descriptor, e);
}

PlatformError deliverEditorEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                 const WidgetKeyboardEvent& event) noexcept {
  WidgetKeyboardEvent copy = event;
  if (const PlatformError e = handleTextEditorKey(state, copy); failed(e)) return e;
  return emitKeyboardEvent(state, descriptor, copy);
}

PlatformError handleTextClipboardCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                         const ContextMenuActionPayload& payload) noexcept {
  if (state.inputPools == nullptr) return PlatformError::Success;
  ContextMenuState& menu = state.inputPools->menu;
  // 1. and 2. Only the pending menu's own choice counts; it is then no longer pending.
  if (menu.open == 0 || menu.windowId != payload.windowId || menu.serial != payload.id) return PlatformError::Success;
  // Origin and anchor are read out before the menu is closed. The two low bits give the four
  // origins handled below: 0 declared menu, 1 text input, 2 kind 62, 3 the view's selection.
  const std::uint8_t origin = menu.origin & 3u;
  const std::uint64_t anchor = menu.widgetId;
  // Closed before anything is emitted or edited, so the same action arriving again fails the open
  // test above and is ignored.
  menu.open = 0;
  const std::uint32_t item = payload.itemIndex;
  // 3. Closed without a choice.
  if (item == 0) {
    // Only a declared menu tells the application that it was dismissed.
    if (origin != 0) return PlatformError::Success;
    return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_menu_dismissed, payload.windowId,
                         payload.label, payload.id, 0, 0);
  }
  // 4. and 5.
  bool found = false;
  const std::size_t vi = findViewIndex(state, payload.windowId, payload.label, &found);
  if (!found) return PlatformError::Success;
  ViewRecord& view = state.views[vi];
  // Menu items count from 1 and the application's from 0: item 3 is reported as 2. Item 0 has
  // returned above, so the unsigned subtraction cannot wrap.
  if (origin == 0)
    return emitMenuEvent(state, descriptor, RuntimeEventKind::canvas_widget_context_menu, view.windowId,
                         Text(view.labelText()), payload.id, anchor, static_cast<float>(item - 1));
  if (origin == 1) {
    WidgetNode* node = findViewNode(view, anchor, nullptr);
    if (node == nullptr || !enabledInput(*node)) return PlatformError::Success;
    // Copy takes the anchor's own selection; Cut, Paste and Select All edit the anchor's route target.
    PlatformError routeError = PlatformError::Success;
    // The route program may send the edit to another node than the one the menu was opened on, so
    // from here target and node can differ.
    WidgetNode* target = item == 1 || item == 3 || item == 4 ? routeTargetOf(state, view, node, routeError) : node;
    if (failed(routeError)) return routeError;
    if (target == nullptr) return PlatformError::Success;
    switch (item) {
      case 1: {  // Cut: the selection goes only once the clipboard holds it
        // Range and bytes both come from the target, the same node the deletion is aimed at, so
        // what is copied is what is removed.
        const ClipboardTextRange range = clipboardTextRange(*target);
        if (range.present == 0) return PlatformError::Success;
        if (failed(writePlainText(state, target->label + range.start, range.end - range.start)))
          return PlatformError::Success;
        WidgetKeyboardEvent e = editorEventFor(view, *target);
        // Inserting an empty text over the selection is how the cut range is deleted.
        e.intent = insertTextIntent("", 0);
        e.intentPresent = 1;
        if (const PlatformError err = handleTextEditorKey(state, e); failed(err)) return err;
        return emitKeyboardEvent(state, descriptor, e);
      }
      case 2: {  // Copy
        const ClipboardTextRange range = clipboardTextRange(*node);
        if (range.present != 0) (void)writePlainText(state, node->label + range.start, range.end - range.start);
        return PlatformError::Success;
      }
      case 3: {  // Paste
        // The read lands past the reducer's new-text area, which the edit itself writes.
        char* buffer = reducerScratch() + kTextBudget;
        const ClipboardReadResult read = admitClipboardRead(state, Text("text/plain"), buffer, kClipboardTransferBytes);
        if (failed(read.error) || read.data.size == 0) return PlatformError::Success;
        // Once the view's arena is in use its own count is taken; until then the view's strings
        // are added up. UINT64_MAX is no node's index, so no string's length is replaced in the
        // sum.
        ViewTextEditState* text = viewTextState(state, vi);
        const std::uint64_t used = text != nullptr && text->grown != 0 ? text->arena.used
                                                                        : viewStringBytes(view, UINT64_MAX, 0);
        const PastedText pasted = pasteTextIntoField(*target, used, read.data);
        // Covers a hook or the built-in rule suppressing the text as well as a field without room;
        // the editor is not run and no event goes out.
        if (pasted.length == 0) return PlatformError::Success;
        WidgetKeyboardEvent e = editorEventFor(view, *target);
        // The pasted text may still lie in the read buffer or in admission scratch, so the edit
        // has to run before either is used again.
        e.intent = insertTextIntent(pasted.text, pasted.length);
        e.intentPresent = 1;
        e.pasteTruncated = pasted.truncated;
        return deliverEditorEvent(state, descriptor, e);
      }
      case 4: {  // Select All, through the key map
        // No intent is set: the event imitates the primary-key shortcut and leaves it to the
        // editor to turn the key into a selection.
        WidgetKeyboardEvent e = editorEventFor(view, *target);
        e.key = Text("a");
        e.primary = 1;
        if (const PlatformError err = handleTextEditorKey(state, e); failed(err)) return err;
        return emitKeyboardEvent(state, descriptor, e);
      }
      default: return PlatformError::Success;
    }
  }
  if (origin == 2) return terminalMenuChoice(state, descriptor, view, anchor, item);
  // Copy is the one choice acted on for this origin. The bytes are gathered in a scratch buffer
  // first because copyTextSelection may take them from the focused widget or from static text.
  if (origin == 3 && item == 2) {
    char* buffer = textCopyScratch();
    const std::uint64_t n = copyTextSelection(state, vi, buffer, kTextCopyScratchBytes);
    if (n != 0) (void)writePlainText(state, buffer, n);
  }
  return PlatformError::Success;
}

}  // namespace ui::widgets
