/*
 * Supplies the text-editing steps of input dispatch and the table entries through which other
 * layers call the text editor. The three stages share one InputStageContext and need their order:
 * queryStage may set keyWithheld, editorStage reads it, applies the edit and leaves the keyboard
 * record, and compositionStage emits that record, finishes an undo or redo and delivers text.
 * Composed text not yet delivered lives in the runtime's textInput buffer, with its owner in
 * inputPools, and outlasts a single event. A stage answers 0 or a PlatformError cast to 16 bits.
 */
#include "ui/text_editing/text_stage.h"

#include <algorithm>
#include <cstring>

#include "ui/input/control_keys.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/routing_program.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_refresh.h"
#include "ui/input/widget_queries.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/clipboard_admission.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/runtime_event.h"
#include "ui/text_editing/caret_geometry.h"
#include "ui/text_editing/committed_text.h"
#include "ui/text_editing/composition_program.h"
#include "ui/text_editing/edit_hooks.h"
#include "ui/text_editing/text_clipboard.h"
#include "ui/text_editing/text_commit.h"
#include "ui/text_editing/text_composition.h"
#include "ui/text_editing/text_editor.h"
#include "ui/text_editing/text_history.h"
#include "ui/text_editing/text_reducer.h"
#include "ui/text_editing/text_scratch.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {
namespace {

using u64 = std::uint64_t;

// The values are compared as ranges too: kKeyDown to kCompositionEnd are the events the text
// stages take, those up to kText are keys and text, and those from kCompositionUpdate on belong to
// a composition. A new value must keep that order.
enum : std::uint8_t {
  kPointerDown = 0,
  kPointerUp = 1,
  kKeyDown = 6,
  kKeyUp = 7,
  kText = 8,
  kCompositionUpdate = 9,
  kCompositionCommit = 10,
  kCompositionEnd = 11,
};

// Only the event's key is folded to lower case, and only for A to Z, so name must be given in
// lower case: the key "Enter" matches "enter".
bool keyIs(Text key, std::string_view name) noexcept {
  const std::string_view k = key.view();
  if (k.size() != name.size()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

std::uint8_t eventKind(const InputStageContext& s) noexcept { return s.event->kind & 0x0F; }
bool primaryHeld(const ModifierFlags& m) noexcept { return m.primary || m.command; }
bool blockingModifier(const ModifierFlags& m) noexcept { return m.control || m.option || m.primary || m.command; }
bool textInputKind(std::uint8_t kind) noexcept { return kind >= 35 && kind <= 39; }

// The clipboard transfer buffer: spare room of the reducer's region past the new text.
char* transferBuffer() noexcept { return reducerScratch() + kTextBudget; }

// Answers null both when nothing has the focus and when the focused id is not found in the view.
// viewIndex is used unchecked, so the caller must have seen viewFound set.
WidgetNode* focusedNode(RuntimeState& state, const InputStageContext& s) noexcept {
  if (s.focused.present == 0) return nullptr;
  return findViewNode(state.views[s.viewIndex], s.focused.widgetId, nullptr);
}

// Builds the record from the event alone; an intent and the history fields are added later. Phase
// is 0 for a key press, 1 for a release and 2 for text. With a null target the target fields,
// targetFound among them, stay 0.
WidgetKeyboardEvent keyboardEventOf(const RuntimeState& state, const InputStageContext& s,
                                    const WidgetNode* target) noexcept {
  WidgetKeyboardEvent e{};
  const ViewRecord& view = state.views[s.viewIndex];
  e.windowId = view.windowId;
  e.label = Text(view.labelText());
  e.key = s.event->key;
  e.text = s.event->text;
  const std::uint8_t kind = eventKind(s);
  e.phase = kind == kKeyDown ? 0 : kind == kKeyUp ? 1 : 2;
  const ModifierFlags& m = s.event->modifiers;
  e.shift = m.shift ? 1 : 0;
  e.control = m.control ? 1 : 0;
  e.option = m.option ? 1 : 0;
  e.primary = primaryHeld(m) ? 1 : 0;
  if (target != nullptr) {
    e.targetWidgetId = target->id;
    e.targetKind = fieldKind(*target);
    e.targetFound = 1;
  }
  return e;
}

// Two values travel in fields named for something else: serial carries the id of the press target
// and first the click count. An id of 0 stands for no hit or no press target.
PlatformError emitPointerEvent(RuntimeState& state, const HostDescriptor& descriptor,
                               const InputStageContext& s) noexcept {
  const ViewRecord& view = state.views[s.viewIndex];
  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::canvas_widget_pointer);
  CanvasWidgetPayload& p = event.payload.canvasWidget;
  p.windowId = view.windowId;
  p.label = Text(view.labelText());
  p.widgetId = s.route->hit.present != 0 ? s.route->hit.widgetId : 0;
  p.serial = s.route->pressTarget.present != 0 ? s.route->pressTarget.widgetId : 0;
  p.x = s.route->x;
  p.y = s.route->y;
  p.phase = s.route->phase;
  p.first = s.clickCount;
  return emitRuntimeEvent(state, descriptor, event);
}

// ---- the text-input query ------------------------------------------------------------------------

// Whether the focused control may still take the key the answer describes: the answer names a
// key (its phase word), and either that key is Space or Enter pressed without a blocking modifier,
// which activates the control, or the control would take the event's key.
bool controlMayTakeKey(RuntimeState& state, const InputStageContext& s, const CompositionAnswer& a) noexcept {
  const WidgetNode* node = focusedNode(state, s);
  if (node == nullptr) return false;
  const input::KeyControlRequest r = input::keyRequestFromTextInput(a, *s.event, node->id);
  if (r.present == 0) return false;
  if (r.phase == 0 && !r.control && !r.option && !r.command && input::isActivationKey(r.key)) return true;
  const LayerServices& ls = state.layerServices;
  return ls.focusedControlTakesKey != nullptr && ls.focusedControlTakesKey(ls.context, &state, &s);
}

// Operations 2, 3 and 4 in turn: each answer sets the view's composition state codes, and an
// answer that leaves the focused control no claim on the key withholds it from the control's key
// policy and activation, for the text editor. Without answers the built-in rules decide.
std::uint16_t queryStage(void*, RuntimeState* state, const HostDescriptor*, InputStageContext* s) noexcept {
  if (s->viewFound == 0) return 0;
  const std::uint8_t kind = eventKind(*s);
  if (kind != kKeyDown && kind != kKeyUp && kind != kText) return 0;
  ViewTextEditState* text = viewTextState(*state, s->viewIndex);
  // The operations write the same two codes, so the last answer present wins. keyWithheld is set
  // here and not cleared: one answer that leaves the control no claim is enough, and a later one
  // does not take it back.
  for (std::uint8_t operation : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
    const CompositionAnswer a = queryViewTextInput(*state, operation, *s->event, 0, nullptr);
    if (a.present == 0) continue;
    if (text != nullptr) {
      text->composition.stateCodes[0] = a.stateCodes[0] & 3u;
      text->composition.stateCodes[1] = a.stateCodes[1] & 3u;
    }
    if (!controlMayTakeKey(*state, *s, a)) s->keyWithheld = 1;
  }
  return 0;
}

// ---- editing shortcuts, control keys and activation ------------------------------------------------

// Ctrl (or the primary key) with one letter, without Shift or Option: 1 copy, 2 cut, 3 paste.
std::uint8_t clipboardShortcut(const GpuSurfaceInputPayload& event) noexcept {
  const ModifierFlags& m = event.modifiers;
  // Control with Option is refused, which leaves that pair free to type characters; pendingText
  // treats it as AltGr. Ctrl+C gives 1 in either letter case, while Ctrl+Shift+C and a key named
  // by more than one byte give 0.
  if (!(m.control || primaryHeld(m)) || m.shift || m.option || event.key.size != 1) return 0;
  if (keyIs(event.key, "c")) return 1;
  if (keyIs(event.key, "x")) return 2;
  if (keyIs(event.key, "v")) return 3;
  return 0;
}

// Copy is finished here, but Cut and Paste only leave an insertion in editorIntent; editorStage
// then runs it through handleTextEditorKey like any other edit. Success is also the answer when
// the clipboard refuses or has nothing, so such a key does not end the dispatch with an error.
PlatformError editingShortcuts(RuntimeState& state, InputStageContext& s, WidgetNode& node) noexcept {
  std::uint8_t shortcut = 0;
  // A widget with a policyHook answers for itself and the built-in letters are not consulted.
  // Command and primary reach it as one modifier, and a key longer than one byte as letter code 0.
  if (node.policyHook != nullptr) {
    const ModifierFlags& m = s.event->modifiers;
    shortcut = askEditorShortcut(node.policyHook, false, 0,
                                 editModifierBits(m.shift, m.control, m.option, primaryHeld(m) ? 1 : 0),
                                 s.event->key.size == 1 ? shortcutLetterCode(s.event->key.view()) : 0);
  } else {
    shortcut = clipboardShortcut(*s.event);
  }
  if (shortcut == 0) return PlatformError::Success;
  // Set before the outcome is known: a shortcut that finds nothing to copy, or a field that may
  // not change, still uses up the key, and editorStage then keeps it from the editor.
  s.keyConsumed = 1;
  if (shortcut == 1) {
    // Copy takes at most the transfer buffer: a longer selection copies nothing.
    const u64 n = copyTextSelection(state, s.viewIndex, transferBuffer(), kClipboardTransferBytes);
    if (n != 0) (void)admitClipboardWrite(state, ClipboardWriteRequest{Text("text/plain"), Text(transferBuffer(), n)});
    return PlatformError::Success;
  }
  // Cut and Paste change the field: a disabled or read-only one is left alone.
  if (fieldDisabled(node) || (node.readOnly & 1u) != 0) return PlatformError::Success;
  if (shortcut == 2) {
    const ClipboardTextRange r = clipboardTextRange(node);
    if (r.present == 0) return PlatformError::Success;
    const ClipboardWriteRequest w{Text("text/plain"), Text(node.label + r.start, r.end - r.start)};
    // The clipboard must hold the text before the field loses it; if the write is refused, nothing
    // is removed.
    if (failed(admitClipboardWrite(state, w))) return PlatformError::Success;
    // An insertion replaces the selection, so inserting no text deletes it. With 6 to 11 of "hello
    // world" selected, the clipboard gets "world" and the field keeps "hello ".
    s.editorIntent = insertTextIntent("", 0);
    s.editorIntentPresent = 1;
    return PlatformError::Success;
  }
  const ClipboardReadResult read =
      admitClipboardRead(state, Text("text/plain"), transferBuffer(), kClipboardTransferBytes);
  if (failed(read.error) || read.data.size == 0) return PlatformError::Success;
  ViewTextEditState* text = viewTextState(state, s.viewIndex);
  // The bytes the view's strings already take are read from the arena once the text state has
  // grown, and counted from the view before that. pasteTextIntoField gets the figure and reports
  // through truncated when it shortened the paste.
  const u64 used = text != nullptr && text->grown != 0 ? text->arena.used
                                                         : viewStringBytes(state.views[s.viewIndex], UINT64_MAX, 0);
  const PastedText pasted = pasteTextIntoField(node, used, read.data);
  if (pasted.length == 0) return PlatformError::Success;
  s.editorIntent = insertTextIntent(pasted.text, pasted.length);
  s.editorIntentPresent = 1;
  s.pasteTruncated = pasted.truncated;
  return PlatformError::Success;
}

// A press that moves the caret of a composing field ends its composition with the text kept.
PlatformError endCompositionOnPress(RuntimeState& state, InputStageContext& s) noexcept {
  const input::InputRoute& r = *s.route;
  if (r.phase != 1 || r.hit.present == 0) return PlatformError::Success;
  ViewRecord& view = state.views[s.viewIndex];
  WidgetNode* node = findViewNode(view, r.hit.widgetId, nullptr);
  if (node == nullptr || !textInputKind(fieldKind(*node)) || fieldDisabled(*node) || !fieldComposing(*node))
    return PlatformError::Success;
  if (view.paintSettings.routingProgram != nullptr) {
    // The routing program routes the press to the field: without a route it ends nothing.
    const input::ProgramWidgetRoute routed = input::askWidgetRoute(state, view, node->id);
    if (failed(routed.route.error)) return routed.route.error;
    if (!routed.node) return PlatformError::Success;
  }
  // Two edits in this order: the commit turns the composed text into ordinary text, and only then
  // is the point turned into a caret, so the offset is measured in the field as it stands after
  // the commit. A point that yields no position leaves the caret where the commit put it.
  const TextEditResult ended = reduceTextEdit(state, s.viewIndex, node->id,
                                              plainIntent(TextEditKind::commitComposition), true);
  if (failed(ended.error)) return ended.error;
  node = findViewNode(view, r.hit.widgetId, nullptr);
  if (node == nullptr) return PlatformError::Success;
  const LayoutContext context = view.layoutContext;
  const CaretPosition at = locateCaretFromPoint(*node, r.x, r.y, context);
  if (at.present != 0) {
    const TextEditResult moved =
        reduceTextEdit(state, s.viewIndex, node->id, setSelectionIntent(at.offset, at.offset, at.affinity), true);
    if (failed(moved.error)) return moved.error;
  }
  return input::markViewChanged(state, s.viewIndex, node->layoutFrame);
}

// The editing shortcuts and control keys a key event gives the focused widget before the editor:
// Cut, Copy and Paste of a text input, and Enter or Space over a widget with a tooltip.
PlatformError editingKeys(RuntimeState& state, InputStageContext& s) noexcept {
  if (eventKind(s) != kKeyDown) return PlatformError::Success;
  const InputViewState* input = input::inputViewState(state, s.viewIndex, false);
  if (input == nullptr || input->interactionFlag != 1) return PlatformError::Success;
  WidgetNode* node = focusedNode(state, s);
  if (node == nullptr) return PlatformError::Success;
  if (textInputKind(fieldKind(*node))) return editingShortcuts(state, s, *node);
  // A text input has already returned above, so Enter and Space in a field do not dismiss a
  // tooltip. Shift is not a blocking modifier: Shift+Enter still counts.
  if (!blockingModifier(s.event->modifiers) && (keyIs(s.event->key, "enter") || keyIs(s.event->key, "space"))) {
    return input::dismissTooltipByKey(state, s.viewIndex, s.focused.nodeIndex);
  }
  return PlatformError::Success;
}

// ---- the text editor -------------------------------------------------------------------------------

// The edit a composition event gives a focused text input without a view program.
OptionalTextEditIntent compositionIntent(const GpuSurfaceInputPayload& event) noexcept {
  // A commit that brings text becomes an insertion, which replaces the composed range; a commit
  // without text keeps what was composed, and an end removes it. While "ni" is composed in "anib",
  // a commit of "x" gives "axb", an empty commit leaves "anib" and an end gives "ab".
  switch (event.kind & 0x0F) {
    case kCompositionUpdate:
      return {setCompositionIntent(event.text.data, event.text.size, event.compositionCursor,
                                   event.compositionCursorPresent),
              1};
    case kCompositionCommit:
      if (event.text.size != 0) return {insertTextIntent(event.text.data, event.text.size), 1};
      return {plainIntent(TextEditKind::commitComposition), 1};
    case kCompositionEnd: return {plainIntent(TextEditKind::cancelComposition), 1};
    default: return {};
  }
}

// Decides who gets the event: first the shortcuts of editingKeys, then the focused control's own
// key policy, and last the text editor, which is reached only when a text input has the focus. On
// an error no keyboard record is left for compositionStage.
std::uint16_t editorStage(void*, RuntimeState* state, const HostDescriptor*, InputStageContext* s) noexcept {
  if (s->viewFound == 0) return 0;
  const std::uint8_t kind = eventKind(*s);
  if (kind < kKeyDown || kind > kCompositionEnd) return 0;
  if (PlatformError e = editingKeys(*state, *s); failed(e)) return static_cast<std::uint16_t>(e);
  WidgetNode* node = focusedNode(*state, *s);
  if (node == nullptr || !textInputKind(fieldKind(*node))) return 0;
  // A consumed key goes on only if it left an intent. Ctrl+C stops here, and so does Ctrl+V with
  // an empty clipboard; Ctrl+V with text continues with its insertion.
  if ((kind == kKeyDown || kind == kKeyUp) && s->keyConsumed != 0 && s->editorIntentPresent == 0) return 0;
  const LayerServices& ls = state->layerServices;
  // The control's policy is skipped in two cases: a Cut or Paste already decided above, and a key
  // that queryStage withheld from it. Otherwise a control that takes the key keeps it from the
  // editor.
  if (s->editorIntentPresent == 0 && s->keyWithheld == 0 && ls.focusedControlTakesKey != nullptr &&
      ls.focusedControlTakesKey(ls.context, state, s))
    return 0;
  WidgetKeyboardEvent e = keyboardEventOf(*state, *s, node);
  if (kind >= kCompositionUpdate) {
    // Cut and Paste check for a disabled field themselves; composition events do not pass through
    // that code, so they are checked here.
    if (fieldDisabled(*node)) return 0;
    const OptionalTextEditIntent intent = compositionIntent(*s->event);
    e.intent = intent.intent;
    e.intentPresent = intent.present;
  } else if (s->editorIntentPresent != 0) {
    e.intent = s->editorIntent;
    e.intentPresent = 1;
    e.pasteTruncated = s->pasteTruncated;
  }
  if (PlatformError err = handleTextEditorKey(*state, e); failed(err)) return static_cast<std::uint16_t>(err);
  // Copied after the handler has run, since the handler works on e itself and compositionStage
  // reads the history fields from this copy.
  s->keyboard = e;
  s->keyboardPresent = 1;
  return 0;
}

// ---- text and composition events ---------------------------------------------------------------

bool ownerIs(const TextInputOwner& owner, const GpuSurfaceInputPayload& event) noexcept {
  return owner.present != 0 && owner.windowId == event.windowId && owner.labelLength == event.label.size &&
         std::memcmp(owner.label, event.label.data, owner.labelLength) == 0;
}

void takeOwner(TextInputOwner& owner, const GpuSurfaceInputPayload& event) noexcept {
  owner.present = 1;
  owner.windowId = event.windowId;
  owner.labelLength = static_cast<std::uint8_t>(std::min<std::size_t>(event.label.size, sizeof owner.label));
  std::memcpy(owner.label, event.label.data, owner.labelLength);
}

// Copies the text in as the owner's pending text. When the buffer cannot grow to it, the pending
// text is discarded (a later commit without text must not deliver what was composed before) and
// false is answered: the caller skips the step.
bool storePending(RuntimeState& state, Text text) noexcept {
  TextInputOwner& owner = state.inputPools->textOwner;
  OwnedBuffer& buffer = state.textInput;
  // The buffer only grows; pendingLength, not the buffer's length, tells how much of it is text.
  // Storing "nih" in a buffer of 2 bytes allocates 3, and storing "n" afterwards reuses those 3
  // with pendingLength at 1.
  if (text.size > buffer.length) {
    void* grown = allocateRuntimeBytes(state, text.size);
    if (grown == nullptr) {
      owner.pendingLength = 0;
      return false;
    }
    // The old buffer is released only once the new one is in hand, so a failed allocation leaves
    // textInput intact.
    releaseOwnedBuffer(state, buffer);
    buffer = OwnedBuffer{grown, text.size};
  }
  // memcpy requires valid pointers even for a length of 0, and an empty text or buffer may have
  // none.
  if (text.size != 0) std::memcpy(buffer.address, text.data, text.size);
  owner.pendingLength = text.size;
  return true;
}

// Sends text to the application as a keyboard event of phase 2 with an empty key and no target
// widget. pendingText also runs for events whose view was not found, so the lookup is made here; a
// missing view, or one whose low five kind bits are not 17, gets nothing and counts as success.
PlatformError deliverText(RuntimeState& state, const HostDescriptor& descriptor, const GpuSurfaceInputPayload& event,
                          Text text) noexcept {
  bool found = false;
  const std::size_t vi = findViewIndex(state, event.windowId, event.label, &found);
  if (!found || (state.views[vi].kind & 0x1F) != 17) return PlatformError::Success;
  WidgetKeyboardEvent e{};
  e.windowId = event.windowId;
  e.label = event.label;
  e.key = Text("", 0);
  e.text = text;
  e.phase = 2;
  return emitKeyboardEvent(state, descriptor, e);
}

// The pending composition text of the runtime's text-input owner, and the text it delivers.
PlatformError pendingText(RuntimeState& state, const HostDescriptor& descriptor,
                          const GpuSurfaceInputPayload& event) noexcept {
  TextInputOwner& owner = state.inputPools->textOwner;
  const ModifierFlags& m = event.modifiers;
  // Control with Option counts as AltGr, the pair that types characters on many keyboards. Under
  // the built-in rules its text is delivered, so Ctrl+Option with the text "@" goes out, while
  // Ctrl or Command alone with "v" does not.
  const bool altGr = m.control && m.option;
  const bool belongs = ownerIs(owner, event);
  auto discard = [&] { owner.pendingLength = 0; };
  // A view program decides through the flags of its answer instead: bit 9 discards the owner's
  // pending text, bit 10 stores the event's text as the pending text, bit 14 ends the
  // composition. Typed text, a key's text or committed text that it leaves unconsumed (bits 4
  // and 5 clear) is delivered, and a commit without text delivers the owner's pending text. The
  // composition context does not name the text-input owner, so the query's key record says
  // whether the event is the owner's and how much text the owner holds.
  std::uint8_t record[5] = {};
  record[0] = belongs ? 1 : 0;
  record[1] = owner.pendingLength != 0 ? 1 : 0;
  const CompositionAnswer a = queryViewTextInput(state, 5, event, owner.pendingLength, record);
  // An answer from the program settles the event: the built-in rules further down are not
  // consulted, and the modifiers are not looked at either.
  if (a.present != 0) {
    const std::uint8_t k = event.kind & 0x0F;
    const bool consumed = (a.flags & 0x30u) != 0;
    // The pending text goes out before the flags may discard or replace it.
    PlatformError delivered = PlatformError::Success;
    if (!consumed && k == kCompositionCommit && event.text.size == 0 && belongs && owner.pendingLength != 0)
      delivered = deliverText(state, descriptor, event,
                              Text(static_cast<const char*>(state.textInput.address), owner.pendingLength));
    // Discarding comes before storing, so an answer with both bits replaces the pending text and
    // does not lose the new one.
    if ((a.flags & (1u << 9)) != 0) discard();
    if ((a.flags & (1u << 10)) != 0 && storePending(state, event.text)) takeOwner(owner, event);
    if ((a.flags & (1u << 14)) != 0) owner.compositionEnded = 1;
    // The error is reported only now, so the program's flags take effect even when the delivery
    // failed.
    if (failed(delivered)) return delivered;
    if ((k == kKeyDown || k == kText || k == kCompositionCommit) && event.text.size != 0 && !consumed)
      return deliverText(state, descriptor, event, event.text);
    return PlatformError::Success;
  }
  // Typed or committed text supersedes what was being composed, so the owner's pending text is
  // dropped before the new text goes out. An event that is not the owner's leaves the pending text
  // in place, unless it is an update, which takes ownership over.
  switch (event.kind & 0x0F) {
    case kKeyDown:
      if (!altGr && (m.control || m.primary || m.command)) return PlatformError::Success;
      if (event.text.size == 0) return PlatformError::Success;
      if (belongs) discard();
      return deliverText(state, descriptor, event, event.text);
    case kText:
      if (!altGr && (m.control || m.primary)) return PlatformError::Success;
      if (!altGr && m.command) return PlatformError::Success;
      if (belongs) discard();
      return deliverText(state, descriptor, event, event.text);
    case kCompositionUpdate:
      // Each update replaces the pending text as a whole: after "n" and then "ni", "ni" is
      // pending.
      if (storePending(state, event.text)) takeOwner(owner, event);
      return PlatformError::Success;
    case kCompositionCommit:
      if (event.text.size != 0) {
        if (belongs) discard();
        return deliverText(state, descriptor, event, event.text);
      }
      if (belongs && owner.pendingLength != 0) {
        const Text pending(static_cast<const char*>(state.textInput.address), owner.pendingLength);
        const PlatformError e = deliverText(state, descriptor, event, pending);
        // Dropped whether or not the delivery succeeded, so a second empty commit delivers
        // nothing.
        discard();
        return e;
      }
      return PlatformError::Success;
    case kCompositionEnd:
      if (belongs) {
        discard();
        owner.compositionEnded = 1;
      }
      return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

// The further passes of an undo or redo step: one key press walks the entry's whole sequence.
PlatformError completeHistoryStep(RuntimeState& state, const HostDescriptor& descriptor,
                                  const WidgetKeyboardEvent& first) noexcept {
  const HistoryStep step = (first.redo & 1u) != 0 ? HistoryStep::redo : HistoryStep::undo;
  const u64 id = first.targetWidgetId;
  // The editor has already applied the first intent of the step, so at most two more follow. In
  // "abxyz" with a pasted "xyz", the first pass of an undo only selects "xyz"; the entry counts as
  // undone after a later pass has removed it. Everything is looked up afresh in each pass, because
  // the events emitted between them give the application a chance to change the view.
  for (int pass = 0; pass < 2; ++pass) {
    bool found = false;
    const std::size_t vi = findViewIndex(state, first.windowId, first.label, &found);
    if (!found || (state.views[vi].kind & 0x1F) != 17) return PlatformError::Success;
    ViewTextEditState* text = viewTextState(state, vi);
    const InputViewState* input = input::inputViewState(state, vi, false);
    if (text == nullptr || input == nullptr) return PlatformError::Success;
    // Once the focus is on another widget, the rest of the step would edit a field the user has
    // left, so the passes stop and the field's history is dropped. An id of 0, no focus at all,
    // does not count as a move.
    if (input->focusedWidgetId != 0 && input->focusedWidgetId != id) {
      dropFieldHistory(text->history, id);
      return PlatformError::Success;
    }
    ViewRecord& view = state.views[vi];
    u64 index = 0;
    WidgetNode* node = findViewNode(view, id, &index);
    // Finding the id is not enough: the widget must still be an enabled text input of the same
    // kind with no composition running.
    if (node == nullptr || fieldKind(*node) != first.targetKind || !textInputKind(fieldKind(*node)) ||
        fieldDisabled(*node) || fieldComposing(*node))
      return PlatformError::Success;
    const input::NodeSpan tree = input::viewTree(view);
    if (input::hiddenOnChain(tree, index) || !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, index))
      return PlatformError::Success;
    HistoryStepIntent next{};
    if (const PlatformError e = continueHistoryStep(next, text->history, fieldRef(*node), step, first.historySequence);
        failed(e))
      return e;
    if (next.present == 0) return PlatformError::Success;
    if (view.paintSettings.routingProgram != nullptr) {
      // The routing program routes the step to the field: without a route the passes stop.
      const input::ProgramWidgetRoute routed = input::askWidgetRoute(state, view, id);
      if (failed(routed.route.error)) return routed.route.error;
      if (!routed.node) return PlatformError::Success;
    }
    // Each pass is a copy of the first event with a new intent, applied to the field and then
    // emitted, so the application gets a keyboard event for each edit, all with the same key.
    WidgetKeyboardEvent e = first;
    e.intent = next.intent;
    e.intentPresent = 1;
    e.historyStep = 1;
    if (const PlatformError err = handleTextEditorKey(state, e); failed(err)) return err;
    if (const PlatformError err = emitKeyboardEvent(state, descriptor, e); failed(err)) return err;
  }
  return PlatformError::Success;
}

std::uint16_t compositionStage(void*, RuntimeState* state, const HostDescriptor* descriptor,
                               InputStageContext* s) noexcept {
  // A pointer event ends a composition it presses into, and reaches the application as
  // "canvas_widget_pointer".
  if (s->viewFound != 0 && s->route != nullptr && s->route->pointer != 0) {
    const InputViewState* input = input::inputViewState(*state, s->viewIndex, false);
    if (input == nullptr || input->interactionFlag != 1) return 0;
    if (PlatformError e = endCompositionOnPress(*state, *s); failed(e)) return static_cast<std::uint16_t>(e);
    // By now the press has ended the composition even when the pointer stage did not run; only the
    // application's event is left out.
    if (s->pointerStageRan == 0) return 0;
    return static_cast<std::uint16_t>(emitPointerEvent(*state, *descriptor, *s));
  }
  const std::uint8_t kind = eventKind(*s);
  // pendingText reads the owner through inputPools without a check, so a null pool has to stop
  // here.
  if (kind < kKeyDown || kind > kCompositionEnd || state->inputPools == nullptr) return 0;
  // 2. The composing widget.
  if (s->viewFound != 0 && kind >= kText) {
    if (ViewTextEditState* text = viewTextState(*state, s->viewIndex); text != nullptr) {
      ViewCompositionState& c = text->composition;
      const WidgetNode* node = focusedNode(*state, *s);
      const CompositionAnswer a = queryViewTextInput(*state, 3, *s->event, 0, nullptr);
      // A program's answer names the composing widget outright. Without one, text or a commit
      // clears it and an update sets the focused text input, or 0. An end keeps the id and sets
      // the first state code to 1, provided a widget was composing.
      if (a.present != 0) {
        c.composingWidgetId = a.widgetId;
        c.stateCodes[0] = a.stateCodes[0] & 3u;
        c.stateCodes[1] = a.stateCodes[1] & 3u;
      } else if (kind == kText || kind == kCompositionCommit) c.composingWidgetId = 0;
      else if (kind == kCompositionUpdate)
        c.composingWidgetId = node != nullptr && textInputKind(fieldKind(*node)) ? node->id : 0;
      else if (c.composingWidgetId != 0)
        c.stateCodes[0] = 1;
    }
  }
  // 4. The key or text to the focused widget, and the rest of an undo or redo step.
  if (s->viewFound != 0 && s->focused.present != 0 && kind <= kText) {
    // The editor's record is preferred, as it carries the applied intent and the history fields. A
    // key that did not reach the editor is sent with a record built now.
    const WidgetKeyboardEvent e =
        s->keyboardPresent != 0 ? s->keyboard : keyboardEventOf(*state, *s, focusedNode(*state, *s));
    if (PlatformError err = emitKeyboardEvent(*state, *descriptor, e); failed(err))
      return static_cast<std::uint16_t>(err);
    // The first pass's event is already out at this point; the further passes emit theirs after
    // it, so the application sees the edits in the order they were made.
    if (s->keyboardPresent != 0 && (e.historyStep & 1u) != 0 && e.historySequence != 0 && e.targetWidgetId != 0)
      if (PlatformError err = completeHistoryStep(*state, *descriptor, e); failed(err))
        return static_cast<std::uint16_t>(err);
  }
  // 5. and 6. Pending composition text and delivered text.
  return static_cast<std::uint16_t>(pendingText(*state, *descriptor, *s->event));
}

// ---- the service entries ---------------------------------------------------------------------------

PlatformError editorKeyEntry(void*, RuntimeState* state, WidgetKeyboardEvent* event) noexcept {
  return handleTextEditorKey(*state, *event);
}
void clipboardRangeEntry(void*, ClipboardTextRange* out, const WidgetNode* node) noexcept {
  *out = clipboardTextRange(*node);
}
std::uint64_t copySelectionEntry(void*, RuntimeState* state, std::size_t viewIndex, char* buffer,
                                 std::uint64_t capacity) noexcept {
  return copyTextSelection(*state, viewIndex, buffer, capacity);
}
void pasteEntry(void*, PastedText* out, const WidgetNode* node, std::uint64_t used, Text clipboard) noexcept {
  *out = pasteTextIntoField(*node, used, clipboard);
}
void locateEntry(void*, CompositionContext* out, RuntimeState* state, std::size_t viewIndex) noexcept {
  locateFocusedTextInput(*out, *state, viewIndex);
}
void compositionEntry(void*, CompositionAnswer* out, const void* program, std::uint8_t step,
                      const GpuSurfaceInputPayload* event, const CompositionContext* context) noexcept {
  *out = applyInputComposition(program, step, event, *context);
}
void caretFromPointEntry(void*, CaretPosition* out, const WidgetNode* node, float x, float y,
                         const LayoutContext* layout) noexcept {
  *out = locateCaretFromPoint(*node, x, y, *layout);
}
void queryLayoutEntry(void*, CaretPosition* out, const TextSource* source, const TextLayoutOptions* options, float x,
                      float y) noexcept {
  // The lines live in the thread's shared scratch region and may be overwritten by its next user,
  // so just the position is handed back. A layout that fails answers an empty CaretPosition.
  frame::TextLine* lines = static_cast<frame::TextLine*>(fieldLineScratch(kMaxFieldLines * sizeof(frame::TextLine)));
  const frame::TextLayoutSummary summary = frame::layoutTextLines(*source, *options, lines, kMaxFieldLines);
  *out = summary.status == PlatformError::Success
             ? queryTextLayout(*source, *options, lines, summary.lineCount, x, y)
             : CaretPosition{};
}
void revealEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t nodeIndex) noexcept {
  if (viewIndex < state->viewCount) revealTextCaret(state->views[viewIndex], nodeIndex);
}
PlatformError compositionHistoryEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t widgetId,
                                      const void* hook, std::uint8_t kind, const TextEditState* after) noexcept {
  ViewTextEditState* text = viewTextState(*state, viewIndex);
  if (text == nullptr) return PlatformError::Success;
  return recordCompositionHistory(text->history, widgetId, hook, kind, *after);
}
float maxScrollEntry(void*, const WidgetNode* node, const LayoutContext* layout) noexcept {
  return maxTextScrollOffset(*node, *layout);
}
void measureLayoutEntry(void*, WidgetNode* node, const LayoutContext* layout) noexcept {
  measureTextInputLayout(*node, *layout);
}
float contentHeightEntry(void*, const WidgetNode* node, const LayoutContext* layout) noexcept {
  return measureTextFieldContentHeight(*node, *layout);
}
void availabilityEntry(void*, RuntimeState* state, std::size_t viewIndex, std::uint64_t widgetId,
                       std::uint8_t* canUndo, std::uint8_t* canRedo) noexcept {
  *canUndo = *canRedo = 0;
  // Both answers are already 0, so each early return means neither undo nor redo. A disabled or
  // composing field gets that answer too, as completeHistoryStep would stop on it.
  if (viewIndex >= state->viewCount) return;
  const WidgetNode* node = findViewNode(state->views[viewIndex], widgetId, nullptr);
  ViewTextEditState* text = viewTextState(*state, viewIndex);
  if (node == nullptr || text == nullptr || !textInputKind(fieldKind(*node)) || fieldDisabled(*node) ||
      fieldComposing(*node))
    return;
  const HistoryAvailability a = textHistoryAvailability(text->history, fieldRef(*node));
  *canUndo = a.canUndo;
  *canRedo = a.canRedo;
}
std::uint64_t textHashEntry(void*, RuntimeState* state, std::size_t viewIndex, const char* text,
                            std::uint64_t length) noexcept {
  // The index is checked before viewTextState is called. Without a text state there is no history
  // to go through, and the hash is computed from the bytes alone.
  ViewTextEditState* edit = viewIndex < state->viewCount ? viewTextState(*state, viewIndex) : nullptr;
  return edit != nullptr ? hashStoredText(edit->history, text, length) : hashFieldText(text, length);
}
PlatformError syncEntry(void*, RuntimeState* state, std::size_t viewIndex) noexcept {
  syncInputComposition(*state, viewIndex);
  return PlatformError::Success;
}
PlatformError resizeEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                          const GpuSurfaceResizedPayload* payload) noexcept {
  return applyGpuSurfaceResize(*state, *descriptor, *payload);
}
PlatformError clipboardCommandEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                    const ContextMenuActionPayload* payload) noexcept {
  return handleTextClipboardCommand(*state, *descriptor, *payload);
}

}  // namespace

// Fills in this layer's services and leaves the others alone. focusedControlTakesKey is not among
// them, which is why the stages test it for null before calling it.
void installTextServices(LayerServices& services) noexcept {
  services.handleTextEditorKey = editorKeyEntry;
  services.clipboardTextRange = clipboardRangeEntry;
  services.copyTextSelection = copySelectionEntry;
  services.pasteTextIntoField = pasteEntry;
  services.locateFocusedTextInput = locateEntry;
  services.applyInputComposition = compositionEntry;
  services.locateCaretFromPoint = caretFromPointEntry;
  services.queryTextLayout = queryLayoutEntry;
  services.revealTextCaret = revealEntry;
  services.recordCompositionHistory = compositionHistoryEntry;
  services.maxTextScrollOffset = maxScrollEntry;
  services.measureTextInputLayout = measureLayoutEntry;
  services.measureTextFieldContentHeight = contentHeightEntry;
  services.textHistoryAvailability = availabilityEntry;
  services.viewTextHash = textHashEntry;
  services.syncInputComposition = syncEntry;
  services.applyGpuSurfaceResize = resizeEntry;
  services.handleTextClipboardCommand = clipboardCommandEntry;
  installTextStages(services.inputStages);
}

void installTextStages(InputStageTable& stages) noexcept {
  stages.queryTextInput = queryStage;
  stages.textEditorKey = editorStage;
  stages.textComposition = compositionStage;
}

}  // namespace ui::widgets
