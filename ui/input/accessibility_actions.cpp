/*
 * Turns an accessibility request on a canvas widget into the focus changes, input events and
 * runtime events that user input would cause. performWidgetAccessibilityAction resolves window,
 * view and widget, checks that the widget's semantics offer the action, then branches to one
 * helper per kind. Most helpers begin with focusWidget, because the key and text events they send
 * name no widget and must land on the focused one. They share the per-view InputViewState; a
 * dispatch may replace the view table, so state is looked up again afterwards.
 * dispatchSyntheticEvent separately plays a list of automation steps through the same platform
 * dispatch.
 */
#include "ui/input/accessibility_actions.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/view_coordination.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/automation_decoders.h"
#include "ui/input/decision_hooks.h"
#include "ui/input/label_admission.h"
#include "ui/input/routing.h"
#include "ui/input/scroll_semantics_hooks.h"
#include "ui/input/scrolling.h"
#include "ui/input/selection.h"
#include "ui/input/semantic_program.h"
#include "ui/input/semantic_tree.h"
#include "ui/input/surfaces.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_refresh.h"
#include "ui/paint/scroll_observations.h"
#include "ui/paint/widget_layers.h"
#include "ui/runtime/automation_interaction.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {
namespace {

// Returns 0 when the clock cannot be read, so callers treat 0 as "no time" and not as an instant.
// A reading of 2 s and 5 ns gives 2,000,000,005.
std::uint64_t monotonicNs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Counts one interaction on the view and stamps its time. The counter stops at UINT64_MAX instead
// of wrapping to 0, and a failed clock reading leaves the earlier stamps in place, so neither
// value jumps backwards.
void recordInteraction(RuntimeState& state, std::size_t vi) noexcept {
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return;
  if (input->inputCounter != UINT64_MAX) ++input->inputCounter;
  if (const std::uint64_t now = monotonicNs(); now != 0) input->lastInputNs[0] = input->lastInputNs[1] = now;
}

// Builds one surface input event for the view and sends it through platform dispatch. No widget id
// is carried, so callers must set the focus or the pointer target first. vi must be in range: it
// is used as an index unchecked.
PlatformError dispatchInputEvent(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                 std::uint8_t kind, std::string_view key, std::string_view text, ModifierFlags mods,
                                 std::uint64_t timestamp, float x = 0, float y = 0, float dx = 0,
                                 float dy = 0) noexcept {
  const ViewRecord& view = state.views[vi];
  // The label is copied: the dispatch may replace the view table it lives in.
  char label[64];
  // Labels longer than the 64-byte buffer are cut to fit; n, not a terminator, marks the end.
  const std::size_t n = std::min<std::size_t>(view.labelLength, sizeof label);
  std::copy(view.label, view.label + n, label);
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
  GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
  p.windowId = view.windowId;
  p.label = Text(label, n);
  p.kind = kind;
  p.timestampNs = timestamp;
  p.key = Text(key);
  p.text = Text(text);
  p.modifiers = mods;
  p.x = x, p.y = y, p.deltaX = dx, p.deltaY = dy;
  return dispatchPlatformEvent(state, descriptor, e);
}

// The answer of interactionEligible. index, cx and cy mean something only when error is Success;
// every refusal fills them with zeros.
struct Eligible {
  std::uint64_t index;
  float cx, cy;
  PlatformError error;
};

// The widget a drag or a drop may act on, with its centre.
Eligible interactionEligible(const ViewRecord& view, std::uint64_t widgetId) noexcept {
  // Refuses with InvalidCommand unless the widget exists, is visible through its ancestors and
  // clips, is enabled, is of an interactive sort and has an area. It reads the tree without
  // changing it, so callers can run it before touching any state.
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return {0, 0, 0, PlatformError::InvalidCommand};
  const WidgetNode& n = tree.nodes[*at];
  if (hiddenOnChain(tree, *at) || !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at) || isDisabled(n))
    return {0, 0, 0, PlatformError::InvalidCommand};
  // Each set bit is a widget kind that qualifies even without a press, toggle or drag action. The
  // shifted runs cover ranges: 0x1FFF has 13 bits, so shifted by 14 it admits kinds 14 to 26;
  // 0x1FF has 9, so it admits 31 to 39 and 44 to 52.
  constexpr std::uint64_t kKinds = (1ULL << 6) | (0x1FFFULL << 14) | (0x1FFULL << 31) | (1ULL << 41) | (1ULL << 42) |
                                   (0x1FFULL << 44) | (1ULL << 58) | (1ULL << 62);
  const std::uint8_t k = kindOf(n);
  // Kind 56 is outside the mask and qualifies by kind only while the low bit of passiveHits is
  // set; otherwise it needs one of the three actions like any unlisted kind.
  const bool acts = (n.actions & (kActionPress | kActionToggle | kActionDrag)) != 0 || inKindSet(kKinds, k) ||
                    (k == 56 && (n.passiveHits & 1u) != 0);
  if (!acts) return {0, 0, 0, PlatformError::InvalidCommand};
  const WidgetRect f = normalisedFrame(n);
  // Written as a negated comparison so that a NaN size is refused too, not just zero and negative
  // ones.
  if (!(f.width > 0) || !(f.height > 0)) return {0, 0, 0, PlatformError::InvalidCommand};
  // The centre stands in for the pointer position: a frame at (10, 20) sized 100 by 40 gives (60,
  // 40).
  return {*at, f.x + f.width * 0.5f, f.y + f.height * 0.5f, PlatformError::Success};
}

// Whether the node is an enabled text input, kinds 35 to 39, that is neither hidden by itself or
// an ancestor nor clipped away. index must lie inside the tree.
bool textInputUsable(NodeSpan tree, std::uint64_t index) noexcept {
  const WidgetNode& n = tree.nodes[index];
  const std::uint8_t k = kindOf(n);
  return k >= 35 && k <= 39 && !isDisabled(n) && !hiddenOnChain(tree, index) &&
         paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, index);
}

// Walks from the node itself up to the root, so a node is inert when its own flag or that of any
// ancestor is set.
bool inertOnChain(NodeSpan tree, std::uint64_t index) noexcept {
  for (std::optional<std::uint64_t> at = index; at; at = parentOf(tree, *at))
    if ((tree.nodes[*at].inert & 1u) != 0) return true;
  return false;
}

// Dismisses the surface scope the widget belongs to, repaints what it covered and reports the
// dismissal to the application.
PlatformError performDismissAction(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                   std::uint64_t widgetId) noexcept {
  if (vi >= state.viewCount) return PlatformError::ViewNotFound;
  // Recorded before the lookup, so a request that turns out to dismiss nothing still counts as an
  // interaction.
  recordInteraction(state, vi);
  const std::optional<std::uint64_t> at = findNodeById(viewTree(state.views[vi]), widgetId);
  if (!at) return PlatformError::InvalidCommand;
  const SurfaceDismissal d = dismissSurfaceScope(state, vi, *at);
  if (failed(d.status)) return d.status;
  // No surface was there to dismiss, which is reported as an invalid command rather than as a
  // silent success.
  if (d.present == 0) return PlatformError::InvalidCommand;
  syncWidgetStates(state, vi);
  if (PlatformError e = markViewChanged(state, vi, d.visible); failed(e)) return e;
  // Without a surface id the dismissal is complete but there is nothing to name in an event, so
  // the application is not told.
  if (d.surfaceId == 0) return PlatformError::Success;
  const ViewRecord& view = state.views[vi];
  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::canvas_widget_dismiss);
  event.payload.canvasWidget.windowId = view.windowId;
  event.payload.canvasWidget.label = Text(view.labelText());
  event.payload.canvasWidget.widgetId = d.surfaceId;
  return emitRuntimeEvent(state, descriptor, event);
}

PlatformError performDropFilesAction(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                     std::uint64_t widgetId, std::string_view text) noexcept {
  if (vi >= state.viewCount) return PlatformError::ViewNotFound;
  // Eligibility is settled before allocating or decoding, so a refused widget costs nothing. The
  // centre found here becomes the drop point.
  const Eligible e = interactionEligible(state.views[vi], widgetId);
  if (failed(e.error)) return e.error;
  // The event points into this array, so it has to stay alive until dispatchPlatformEvent returns;
  // the unique_ptr frees it on every exit. A failed allocation yields null and is reported as
  // OutOfMemory.
  const std::unique_ptr<Text[]> paths(new (std::nothrow) Text[kMaxAutomationStrings]);
  if (!paths) return PlatformError::OutOfMemory;
  const AutomationStrings decoded = decodeAutomationStrings(state.hooks.automationConversion, text, paths.get(), kMaxAutomationStrings);
  if (failed(decoded.status)) return decoded.status;
  const ViewRecord& view = state.views[vi];
  char label[64];
  const std::size_t n = std::min<std::size_t>(view.labelLength, sizeof label);
  std::copy(view.label, view.label + n, label);
  PlatformEvent drop = makePlatformEvent(PlatformEventKind::files_dropped);
  FilesDroppedPayload& p = drop.payload.filesDropped;
  p.windowId = view.windowId;
  p.viewLabel = Text(label, n);
  p.paths = paths.get();
  p.pathCount = decoded.count;
  p.x = e.cx, p.y = e.cy;
  p.pointPresent = true;
  return dispatchPlatformEvent(state, descriptor, drop);
}

// Plays a drag as two input events, one of kind 4 with the offset and one of kind 1 at the end
// point, with the widget set as pointer target beforehand. text holds the offset as a pair of
// floats.
PlatformError performDragAction(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                std::uint64_t widgetId, std::string_view text) noexcept {
  if (vi >= state.viewCount) return PlatformError::ViewNotFound;
  // The text is decoded and the widget checked before any input state is written, so a malformed
  // or refused request leaves the pointer as it was.
  const AutomationFloatPair delta = decodeAutomationFloatPair(state.hooks.automationConversion, text);
  if (failed(delta.status)) return delta.status;
  const Eligible e = interactionEligible(state.views[vi], widgetId);
  if (failed(e.error)) return e.error;
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::UnsupportedService;
  // Kept so that a failed dispatch can put the earlier pointer target back.
  const std::uint64_t remembered = input->pointerTargetId;
  // The snapshot must precede the writes below, since refreshIfChanged compares against it to
  // decide whether the view needs refreshing.
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  input->pointerTargetId = widgetId;
  input->pointerX = e.cx, input->pointerY = e.cy, input->pointerPresent = 1;
  // Clears what an earlier drag left, so that this one starts from the centre with no carried-over
  // state.
  input->drag = {};
  if (PlatformError err = refreshIfChanged(state, vi, before); failed(err)) return err;
  const std::uint64_t now = monotonicNs();
  // The offset is relative to the centre: from (60, 40) an offset of (15, -5) ends at (75, 35).
  // Both events use this end point, and the first also carries the offset as its delta.
  const float x = e.cx + delta.x, y = e.cy + delta.y;
  PlatformError err = dispatchInputEvent(state, descriptor, vi, 4, {}, {}, {}, now, x, y, delta.x, delta.y);
  if (!failed(err)) err = dispatchInputEvent(state, descriptor, vi, 1, {}, {}, {}, now, x, y);
  if (failed(err)) {
    // The input state is looked up again because the dispatch may have changed the views. The old
    // target is restored only if the widget is still the target; a target set meanwhile by an
    // event handler is left alone.
    if (InputViewState* again = inputViewState(state, vi, false); again != nullptr && again->pointerTargetId == widgetId)
      again->pointerTargetId = remembered;
    return err;
  }
  // After success the target is cleared to 0 rather than restored, as the synthetic pointer has
  // let go. A fresh snapshot is needed because the events above may have altered the state since
  // the first one.
  if (InputViewState* again = inputViewState(state, vi, false); again != nullptr && again->pointerTargetId == widgetId) {
    const InteractionSnapshot held = takeInteractionSnapshot(state, vi);
    again->pointerTargetId = 0;
    return refreshIfChanged(state, vi, held);
  }
  return PlatformError::Success;
}

// Selects a widget of kind 41, 42, 44, 46 or 48, focusing it first when routing can reach it. vi
// must already be valid, as it is not checked here.
PlatformError performSelectAction(RuntimeState& state, std::size_t vi, std::uint64_t widgetId) noexcept {
  const NodeSpan tree = viewTree(state.views[vi]);
  if (tree.count == 0) return PlatformError::InvalidCommand;
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at) return PlatformError::InvalidCommand;
  const WidgetNode& n = tree.nodes[*at];
  const std::uint8_t k = kindOf(n);
  if (hiddenOnChain(tree, *at) || isDisabled(n) || !(k == 41 || k == 42 || k == 44 || k == 46 || k == 48))
    return PlatformError::InvalidCommand;
  const WidgetRect f = normalisedFrame(n);
  // A frame without area cannot be tested against clips, so the ancestors decide instead: one
  // scroll container of kind 6 or one clipping ancestor is enough to refuse. With no such ancestor
  // the widget can still be selected.
  if (!(f.width > 0) || !(f.height > 0)) {
    for (std::optional<std::uint64_t> p = parentOf(tree, *at); p; p = parentOf(tree, *p))
      if (kindOf(tree.nodes[*p]) == 6 || tree.nodes[*p].clipsContent != 0) return PlatformError::InvalidCommand;
  } else if (!paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at)) {
    return PlatformError::InvalidCommand;
  }
  // A widget that routing does not find is selected without moving focus, instead of failing the
  // whole action. tree and n are not read after this point, since focusWidget may rebuild them.
  if (runRoutingObservation(tree, widgetId, scrollRequestOf(state.views[vi])).present != 0)
    if (PlatformError e = focusWidget(state, vi, widgetId); failed(e)) return e;
  const SelectionAnswer s = selectWidget(state, vi, widgetId);
  if (failed(s.status)) return s.status;
  // No selection resulted, which counts as success but leaves the interaction counter and the
  // painting untouched.
  if (s.present == 0) return PlatformError::Success;
  recordInteraction(state, vi);
  return markViewChanged(state, vi, s.repaint);
}

PlatformError performCompositionAction(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                       std::uint64_t widgetId, std::uint8_t kind, std::string_view text) noexcept {
  // Focus comes first because it may scroll the field into view; the tree is then read afresh, so
  // that visibility is judged on the scrolled layout and not on the earlier one.
  if (PlatformError e = focusWidget(state, vi, widgetId); failed(e)) return e;
  const NodeSpan tree = viewTree(state.views[vi]);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at || !textInputUsable(tree, *at)) return PlatformError::InvalidCommand;
  return dispatchInputEvent(state, descriptor, vi, kind, {}, text, {}, monotonicNs());
}

// The text editor (a higher layer, reached through the layer services) takes a set-selection
// command for the range; the application then hears of it as "canvas_widget_keyboard".
PlatformError performSetSelectionAction(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                        std::uint64_t widgetId, std::uint64_t start, std::uint64_t end) noexcept {
  // As with composition, focusing can move the widget, so the tree lookup and the checks below
  // must follow it.
  if (PlatformError e = focusWidget(state, vi, widgetId); failed(e)) return e;
  const NodeSpan tree = viewTree(state.views[vi]);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (!at || !textInputUsable(tree, *at)) return PlatformError::InvalidCommand;
  // Unlike composition, a selection also requires that routing can find the widget, because the
  // event below claims it as a found target.
  if (runRoutingObservation(tree, widgetId, scrollRequestOf(state.views[vi])).present == 0)
    return PlatformError::InvalidCommand;
  recordInteraction(state, vi);
  const LayerServices& ls = state.layerServices;
  if (ls.handleTextEditorKey == nullptr) return PlatformError::UnsupportedService;
  const ViewRecord& view = state.views[vi];
  char label[64];
  const std::size_t n = std::min<std::size_t>(view.labelLength, sizeof label);
  std::copy(view.label, view.label + n, label);
  // The keyboard event is filled in directly rather than dispatched as input, since a selection
  // range corresponds to no key. The target fields name the widget, and the range travels in the
  // edit intent.
  WidgetKeyboardEvent event{};
  event.windowId = view.windowId;
  event.label = Text(label, n);
  event.key = Text("", 0);
  event.text = Text("", 0);
  event.targetWidgetId = widgetId;
  event.targetKind = kindOf(tree.nodes[*at]);
  event.targetFound = 1;
  event.intent.kind = TextEditKind::setSelection;
  event.intent.payload.selection = {start, end, 0};
  event.intentPresent = 1;
  // The editor must accept the range before the application hears of it; on failure no runtime
  // event is emitted.
  if (PlatformError e = ls.handleTextEditorKey(ls.context, &state, &event); failed(e)) return e;
  RuntimeEvent keyboard = makeRuntimeEvent(RuntimeEventKind::canvas_widget_keyboard);
  keyboard.payload.canvasKeyboard = event;
  return emitRuntimeEvent(state, descriptor, keyboard);
}

// Maps an action kind to the capability bit the widget must offer. Text setting, the three
// composition kinds and kind 14 share the set-text bit. Kinds above 14 give 0, which
// semanticOffers refuses.
std::uint16_t requiredAction(std::uint8_t kind) noexcept {
  static constexpr std::uint16_t kRequired[15] = {kActionFocus,     kActionPress,       kActionToggle,  kActionIncrement,
                                                  kActionDecrement, kActionSetText,     kActionSetSelection,
                                                  kActionSetText,   kActionSetText,     kActionSetText, kActionSelect,
                                                  kActionDrag,      kActionDropFiles,   kActionDismiss, kActionSetText};
  return kind < 15 ? kRequired[kind] : 0;
}

// Looks the action up in the view's stored semantics, not in the widget tree, so a widget missing
// from that list offers nothing. The first entry with the id decides.
bool semanticOffers(const InputViewState* input, std::uint64_t widgetId, std::uint16_t action) noexcept {
  if (input == nullptr || input->semantics == nullptr || action == 0) return false;
  // Turns the single-bit flag into its array index: 0b1000 gives 3. The zero check above is what
  // guarantees that this loop ends.
  int bitIndex = 0;
  while (((action >> bitIndex) & 1u) == 0) ++bitIndex;
  for (std::uint64_t i = 0; i < input->semanticCount; ++i)
    if (input->semantics[i].id == widgetId) return input->semantics[i].actions[bitIndex] != 0;
  return false;
}

// The platform's action number of an action kind (the inverse of the dispatcher's mapping).
std::uint8_t actionNumberOf(std::uint8_t kind) noexcept {
  // Takes the first number that maps to the kind; a kind no number maps to comes back as 0.
  for (std::uint8_t n = 0; n < 16; ++n)
    if (accessibilityActionKind(n) == kind) return n;
  return 0;
}

// While the session is recorded, an action the widget supports is journalled as the platform
// event that asks for it: staged before it is performed and committed on every way out, so the
// input it synthesises falls under the action's suppression and a replay performs it once.
class JournalledAction {
 public:
  JournalledAction(RuntimeState& state, std::uint64_t windowId, Text label,
                   const AccessibilityActionRequest& request) noexcept
      : state_(state) {
    const LayerServices& ls = state.layerServices;
    // With no recorder or without both journal calls, recorder_ stays null and the destructor
    // commits nothing, so stage and commit are paired.
    if (state.journalRecorder == nullptr || ls.stageJournalEvent == nullptr || ls.commitJournalEvent == nullptr)
      return;
    PlatformEvent event = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
    WidgetAccessibilityActionPayload& a = event.payload.widgetAccessibilityAction;
    a.windowId = windowId;
    a.label = label;
    a.action = actionNumberOf(request.actionKind & 0x0Fu);
    a.textPresent = !request.text.empty();
    a.text = request.text;
    a.selectionPresent = request.selection.present != 0;
    a.selectionStart = static_cast<std::uint32_t>(request.selection.start);
    a.selectionEnd = static_cast<std::uint32_t>(request.selection.end);
    a.widgetId = request.widgetId;
    recorder_ = state.journalRecorder;
    ls.stageJournalEvent(ls.context, recorder_, &event);
  }
  ~JournalledAction() {
    const LayerServices& ls = state_.layerServices;
    if (recorder_ != nullptr && ls.commitJournalEvent != nullptr) ls.commitJournalEvent(ls.context, recorder_);
  }
  // Not copyable: a second object holding the same recorder would commit the staged event twice.
  JournalledAction(const JournalledAction&) = delete;
  JournalledAction& operator=(const JournalledAction&) = delete;

 private:
  RuntimeState& state_;
  void* recorder_ = nullptr;
};

}  // namespace

namespace {

// What focusWidget needs to know after the caret reveal: whether the text moved, and which part of
// the field to repaint. The defaults stand for "no usable text field has focus".
struct FocusedTextReveal {
  bool scrolled = false;
  CommandExtent visible{};  // the focused field's part left under its clips
};

// The focused text input, when it can be seen and used, scrolled so that its caret shows (the
// text service's reveal); whether that moved either of its text-scroll offsets.
FocusedTextReveal revealFocusedTextCaret(RuntimeState& state, std::size_t vi) noexcept {
  FocusedTextReveal out;
  const InputViewState* input = inputViewState(state, vi, false);
  if (input == nullptr) return out;
  ViewRecord& view = state.views[vi];
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, input->focusedWidgetId);
  if (!at) return out;
  const WidgetNode& n = tree.nodes[*at];
  const std::uint8_t k = kindOf(n);
  if (k < 35 || k > 39 || isDisabled(n) || inertOnChain(tree, *at) ||
      !paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at))
    return out;
  // Computed before the service check, so the visible part is known even when no reveal service is
  // installed; focusWidget needs it to repaint a caret that was merely placed.
  out.visible = paint::clipRectToAncestors(tree.nodes, tree.count, *at, normalisedFrame(n));
  const LayerServices& ls = state.layerServices;
  if (ls.revealTextCaret == nullptr) return out;
  // Copied by value, because the service may write to the very node that n refers to and the
  // comparison below needs the old offsets.
  const float x = n.textScrollX, y = n.textScrollY;
  ls.revealTextCaret(ls.context, &state, vi, *at);
  const WidgetNode& after = view.retained.nodes[*at];
  out.scrolled = after.textScrollX != x || after.textScrollY != y;
  return out;
}

}  // namespace

// Moves focus to a widget: focuses its view in the shell, scrolls the widget into view, updates
// the focus fields, places and reveals the caret, then repaints and publishes the accessibility
// tree. Each step depends on the one before it, so the order matters. Refocusing the same widget
// with nothing to move returns early without publishing.
PlatformError focusWidget(RuntimeState& state, std::size_t vi, std::uint64_t widgetId) noexcept {
  if (vi >= state.viewCount) return PlatformError::ViewNotFound;
  if (!canWidgetTakeFocus(state, vi, widgetId)) return PlatformError::InvalidCommand;
  ViewRecord& view = state.views[vi];
  // Views are focused through the shell only when a bridge router with a shell is attached;
  // otherwise this step is skipped and widget focus proceeds alone.
  if (bridge::BridgeRouter* router = attachedBridgeRouter(state); router != nullptr && router->shell)
    if (PlatformError e = bridge::focusViewByLabel(*router->shell, state, view.windowId, view.labelText()); failed(e))
      return e;
  const RevealAnswer reveal = revealFocusedWidget(state, vi, widgetId);
  if (failed(reveal.status)) return reveal.status;
  if (reveal.target.present == 0) return PlatformError::InvalidCommand;
  InputViewState* input = inputViewState(state, vi, true);
  if (input == nullptr) return PlatformError::UnsupportedService;
  // Focus follows the id in the reveal answer. The text-input focus is that same id for a text
  // input and 0 for other kinds, so leaving a field also ends its hold on typed text.
  const std::uint64_t target = reveal.target.widgetId;
  const std::uint64_t keyboard = isTextInputKind(reveal.target.kind) ? target : 0;
  // Taken before the focus fields change, so that refreshIfChanged can see the difference.
  const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
  const bool changed = input->focusedWidgetId != target || input->focusedTextInputId != keyboard;
  if (changed) {
    input->focusedWidgetId = target;
    input->focusedTextInputId = keyboard;
    // Cleared only when focus really moves; a repeated focus request leaves a visible focus mark
    // as it is.
    input->focusVisible = 0;
    input->focusVisibleWidgetId = 0;
    if (PlatformError e = reconcileTooltips(state, vi, TooltipEvent{6, target, 0, 0, 0}); failed(e)) return e;
  }
  const CaretAnswer caret = giveFocusedInputCaret(state, vi);
  if (failed(caret.status)) return caret.status;
  const FocusedTextReveal text = revealFocusedTextCaret(state, vi);
  // The reveal moved the text after the tree was last brought up to date, so the semantics are
  // rebuilt before the refresh and repaint steps below use the view.
  if (text.scrolled)
    if (PlatformError e = rebuildSemanticTree(state, vi); failed(e)) return e;
  // Any of the four effects counts as one interaction; a request that changed nothing is not
  // counted.
  if (changed || caret.changed != 0 || text.scrolled || reveal.scrolled != 0) recordInteraction(state, vi);
  if (changed) {
    if (PlatformError e = refreshIfChanged(state, vi, before); failed(e)) return e;
  } else if ((caret.changed != 0 || text.scrolled) && text.visible.present != 0) {
    // Focus stayed, but its caret was placed or its text moved: the field's visible part is drawn again.
    const WidgetRect part{text.visible.x, text.visible.y, text.visible.width, text.visible.height};
    if (PlatformError e = markViewChanged(state, vi, part); failed(e)) return e;
  }
  if (reveal.repaintPresent != 0)
    if (PlatformError e = markViewChanged(state, vi, reveal.repaint); failed(e)) return e;
  // Rebuilding and publishing are skipped when nothing moved, so repeated focus requests do not
  // flood assistive clients with identical trees.
  if (!changed && caret.changed == 0 && !text.scrolled && reveal.scrolled == 0) return PlatformError::Success;
  if (PlatformError e = rebuildSemanticTree(state, vi); failed(e)) return e;
  return publishAccessibilityTree(state, vi, true);
}

// Focuses the widget and sends one key event to the view. The key reaches the widget through
// focus, so a refused focus stops the key from being sent elsewhere.
PlatformError pressWidgetKey(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                             std::uint64_t widgetId, std::string_view key) noexcept {
  if (PlatformError e = focusWidget(state, vi, widgetId); failed(e)) return e;
  if (keyboardParticipates(state, vi, widgetId, true)) {
    // The list item takes the keys typed next, as focus arriving by pointer would leave it.
    InputViewState* input = inputViewState(state, vi, true);
    if (input == nullptr) return PlatformError::UnsupportedService;
    const InteractionSnapshot before = takeInteractionSnapshot(state, vi);
    // focusWidget sets this field to 0 for kinds that are not text inputs, so it has to be written
    // after that call.
    input->focusedTextInputId = widgetId;
    input->focusVisible = 0;
    if (PlatformError e = refreshIfChanged(state, vi, before); failed(e)) return e;
  }
  return dispatchInputEvent(state, descriptor, vi, 6, key, {}, {}, monotonicNs());
}

// True for a non-virtualized kind 6 node whose axis bits equal 2 and whose content overflows in
// width but not in height. Content 80 high in a viewport of 100, and 500 wide in one of 200,
// qualifies; equal widths do not.
bool scrollsSidewaysOnly(const ViewRecord& view, std::uint64_t index) noexcept {
  const NodeSpan tree = viewTree(view);
  if (index >= tree.count) return false;
  const WidgetNode& n = tree.nodes[index];
  if (kindOf(n) != 6 || (n.scrollAxes & 3u) != 2 || (n.virtualized & 1u) != 0) return false;
  const WidgetRect box = paint::widgetContentBox(n);
  if (!(box.width > 0) || !(box.height > 0)) return false;
  if (view.semanticProgram != nullptr) {
    // The view's semantic program observes both extents.
    const SemanticScrollExtents v = askSemanticScrollObservation(view.semanticProgram, tree, index, box, false);
    const SemanticScrollExtents h = askSemanticScrollObservation(view.semanticProgram, tree, index, box, true);
    // A missing vertical observation counts as no vertical overflow, while a missing horizontal
    // one makes the answer false, as sideways overflow must be shown to exist.
    return (!v.present || v.content <= v.viewport) && h.present && h.viewport < h.content;
  }
  const paint::ScrollObservation v =
      paint::collectVerticalScrollObservation(tree.nodes, tree.count, index, box, view.layoutContext);
  const paint::ScrollObservation h = paint::collectHorizontalScrollObservation(tree.nodes, tree.count, index, box);
  return v.content <= v.viewport && h.viewport < h.content;
}

// Chooses the key for increment and decrement. Kinds 3 to 7 page up or down, except one that
// scrolls sideways only; it takes arrows like other widgets. So a vertical scroller of kind 6 gets
// "pageup" for a decrement, and a widget that is not found gets "arrowleft".
std::string_view stepKeyForWidget(const ViewRecord& view, std::uint64_t widgetId, bool decrement) noexcept {
  const NodeSpan tree = viewTree(view);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  if (at && kindOf(tree.nodes[*at]) >= 3 && kindOf(tree.nodes[*at]) <= 7 && !scrollsSidewaysOnly(view, *at))
    return decrement ? "pageup" : "pagedown";
  return decrement ? "arrowleft" : "arrowright";
}

// Replaces a field's text by playing the keystrokes for it: select all, then insert the new text,
// or press backspace if it is empty.
PlatformError setWidgetText(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                            std::uint64_t widgetId, std::string_view text) noexcept {
  if (PlatformError e = focusWidget(state, vi, widgetId); failed(e)) return e;
  const NodeSpan tree = viewTree(state.views[vi]);
  const std::optional<std::uint64_t> at = findNodeById(tree, widgetId);
  // Checks for inert ancestors rather than hidden ones, so this test is not interchangeable with
  // textInputUsable.
  const bool reachable =
      at && !inertOnChain(tree, *at) && paint::isWidgetVisibleThroughClips(tree.nodes, tree.count, *at);
  const std::uint8_t k = at ? kindOf(tree.nodes[*at]) : 0;
  const bool textInput = reachable && k >= 35 && k <= 39 && !isDisabled(tree.nodes[*at]);
  if (state.hooks.automationInteraction != nullptr) {
    // The interaction hook decides from the facts whether the text is set.
    AutomationInteractionRecord record{};
    // A usable field given some text yields 4 + 16 = 20, and given empty text 4. An unusable field
    // is passed on without the 4, because with a hook installed the decision is the hook's and the
    // plain check below is bypassed.
    record.flags = (textInput ? 4u : 0u) | (text.empty() ? 0u : 16u);
    record.widgetId = widgetId;
    record.windowId = state.views[vi].windowId;
    record.viewIndex = static_cast<std::uint32_t>(vi);
    const AutomationInteractionAnswer answer =
        admitAutomationInteraction(state.hooks.automationInteraction, AutomationInteractionKind::setText, record);
    if (answer.outcome != 0) return automationOutcomeError(answer.outcome);
  } else if (!textInput) {
    return PlatformError::InvalidCommand;
  }
  const std::uint64_t now = monotonicNs();
  ModifierFlags primary{};
  primary.primary = true;
  // Selecting everything comes first, so that the next event acts on the whole old value and not
  // just at the caret. If it fails, nothing is inserted or deleted. Both events share one
  // timestamp.
  if (PlatformError e = dispatchInputEvent(state, descriptor, vi, 6, "a", {}, primary, now); failed(e)) return e;
  if (text.empty()) return dispatchInputEvent(state, descriptor, vi, 6, "backspace", {}, {}, now);
  return dispatchInputEvent(state, descriptor, vi, 8, {}, text, {}, now);
}

// Plays the steps in order and stops at the first failure. Flags choose timestamps, rereading the
// view before each step, an input scope around the whole run, and cancelling the automation timer
// at the end.
PlatformError dispatchSyntheticEvent(RuntimeState& state, const HostDescriptor& descriptor, std::size_t vi,
                                     const SyntheticInteraction& interaction) noexcept {
  if (vi >= state.viewCount) return PlatformError::ViewNotFound;
  // Read once, so all steps carry the same time; without the flag they carry 0.
  const std::uint64_t now = (interaction.flags & kSyntheticTimestamps) != 0 ? monotonicNs() : 0;
  const bool scoped = (interaction.flags & kSyntheticScope) != 0;
  if (scoped) openInputScope(state);
  std::uint64_t windowId = state.views[vi].windowId;
  char label[64];
  std::size_t labelLength = std::min<std::size_t>(state.views[vi].labelLength, sizeof label);
  std::copy(state.views[vi].label, state.views[vi].label + labelLength, label);
  PlatformError first = PlatformError::Success;
  // Indexed by step types 0 to 8: type 4 becomes input kind 6, the key event, and type 5 becomes
  // kind 8, text. Types 9, 10 and 11 are handled apart and must not reach this table.
  static constexpr std::uint8_t kInputKinds[] = {0, 1, 4, 5, 6, 8, 12, 13, 14};
  for (std::size_t s = 0; s < interaction.stepCount && !failed(first); ++s) {
    const SyntheticStep& step = interaction.steps[s];
    // An earlier step may have removed views, so the index is checked each time; once it is out of
    // range the last known window and label stay in use.
    if ((interaction.flags & kSyntheticRereadView) != 0 && vi < state.viewCount) {
      windowId = state.views[vi].windowId;
      labelLength = std::min<std::size_t>(state.views[vi].labelLength, sizeof label);
      std::copy(state.views[vi].label, state.views[vi].label + labelLength, label);
    }
    PlatformEvent e{};
    if (step.type == 9) {
      e = makePlatformEvent(PlatformEventKind::timer);
      e.payload.timer = {kAutomationTimerId, now};
    } else if (step.type == 11) {
      const std::unique_ptr<Text[]> paths(new (std::nothrow) Text[kMaxAutomationStrings]);
      if (!paths) {
        first = PlatformError::OutOfMemory;
        // Leaves the loop rather than the function, so that an open scope is still closed below.
        // The other failures in this loop do the same.
        break;
      }
      const AutomationStrings decoded = decodeAutomationStrings(state.hooks.automationConversion, interaction.text, paths.get(),
                                                                  kMaxAutomationStrings);
      if (failed(decoded.status)) {
        first = decoded.status;
        break;
      }
      e = makePlatformEvent(PlatformEventKind::files_dropped);
      e.payload.filesDropped = {windowId, Text(label, labelLength), paths.get(), decoded.count, step.x, step.y, true};
      // Dispatched inside the branch because paths is freed when the branch ends; the shared
      // dispatch at the bottom of the loop would read a dead array.
      first = dispatchPlatformEvent(state, descriptor, e);
      continue;
    } else if (step.type <= 10) {
      e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
      GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
      p.windowId = windowId;
      p.label = Text(label, labelLength);
      // Type 10 takes its input kind from the interaction itself, and must be tested first since
      // the table has no entry for it.
      p.kind = step.type == 10 ? interaction.inputKind : kInputKinds[step.type];
      p.timestampNs = now;
      p.x = step.x, p.y = step.y, p.deltaX = step.dx, p.deltaY = step.dy, p.scale = step.scale;
      p.button = step.code;
      if (step.type == 4) {
        // keySource 1 sends primary+A and 2 sends backspace, the same pair setWidgetText uses;
        // other values send the interaction's own key and modifiers.
        if (step.keySource == 1) {
          p.key = Text("a");
          p.modifiers.primary = true;
        } else if (step.keySource == 2) {
          p.key = Text("backspace");
        } else {
          p.key = Text(interaction.key);
          p.modifiers = interaction.modifiers;
        }
      }
      if (step.attachText != 0) p.text = Text(interaction.text);
    } else {
      first = PlatformError::InvalidCommand;
      break;
    }
    first = dispatchPlatformEvent(state, descriptor, e);
  }
  // Runs only after every step succeeded. The result is ignored, so a failed cancellation does not
  // turn a completed interaction into an error.
  if ((interaction.flags & kSyntheticCancelTimer) != 0 && !failed(first)) {
    const PlatformInterface& p = state.options.platform;
    if (p.slots.cancelTimer != nullptr) (void)p.slots.cancelTimer(p.slots.servicesContext, kAutomationTimerId);
  }
  // An open scope is closed even if a step failed, with one retry if closing fails. The step's
  // error takes precedence over the closing one, as it came first.
  if (scoped) {
    PlatformError closing = repaintAndPublishView(state);
    if (failed(closing)) closing = repaintAndPublishView(state);
    if (failed(first)) return first;
    return closing;
  }
  return first;
}

// Admits the request, performs it, then flushes pending canvas events and accessibility updates so
// the caller sees the result. viewState is written only on success and if the view still exists;
// it may be null.
PlatformError performWidgetAccessibilityAction(RuntimeState& state, const HostDescriptor& descriptor,
                                               std::uint64_t windowId, Text label,
                                               const AccessibilityActionRequest& request,
                                               ViewStateSnapshot* viewState) noexcept {
  bool open = false;
  for (std::size_t i = 0; i < state.windowCount && i < kMaxRuntimeWindows; ++i)
    if (state.windows[i].windowId == windowId) {
      // The first entry with the id decides; an unknown window and a closed one both give
      // WindowNotFound.
      open = state.windows[i].open;
      break;
    }
  if (!open) return PlatformError::WindowNotFound;
  if (PlatformError e = admitViewLabel(state, label); failed(e)) return e;
  if (request.widgetId == 0) return PlatformError::InvalidCommand;
  const std::optional<std::size_t> found = findViewByLabel(state, windowId, label.view());
  if (!found) return PlatformError::ViewNotFound;
  const std::size_t vi = *found;
  if (!isCanvasView(state.views[vi])) return PlatformError::InvalidViewOptions;
  // Only the low four bits select the action, so kind is 0 to 15; 15 has no required action and is
  // refused by the next check.
  const std::uint8_t kind = request.actionKind & 0x0Fu;
  if (!semanticOffers(inputViewState(state, vi, false), request.widgetId, requiredAction(kind)))
    return PlatformError::InvalidCommand;
  // Created after all admission checks, so refused requests are not journalled. It must stay a
  // named local: its destructor commits at function exit, after the action and both flushes,
  // whereas a temporary would commit at once.
  const JournalledAction journalled(state, windowId, label, request);
  const std::uint64_t w = request.widgetId;
  const std::string_view text = request.text.view();
  PlatformError e = PlatformError::Success;
  switch (kind) {
    case 0:
    case 14: e = focusWidget(state, vi, w); break;
    case 1: e = pressWidgetKey(state, descriptor, vi, w, "enter"); break;
    case 2: e = pressWidgetKey(state, descriptor, vi, w, "space"); break;
    case 3:
    // Kinds 3 and 4 differ only in direction: 3 increments and 4 decrements.
    case 4: e = pressWidgetKey(state, descriptor, vi, w, stepKeyForWidget(state.views[vi], w, kind == 4)); break;
    case 5: e = setWidgetText(state, descriptor, vi, w, text); break;
    case 6:
      e = request.selection.present == 0
              ? PlatformError::InvalidCommand
              : performSetSelectionAction(state, descriptor, vi, w, request.selection.start, request.selection.end);
      break;
    case 7: e = performCompositionAction(state, descriptor, vi, w, 9, text); break;
    case 8: e = performCompositionAction(state, descriptor, vi, w, 10, {}); break;
    case 9: e = performCompositionAction(state, descriptor, vi, w, 11, {}); break;
    case 10: {
      const std::optional<std::uint64_t> at = findNodeById(viewTree(state.views[vi]), w);
      // The widget is looked up first because its kind picks the route: kind 48 is selected by
      // pressing space, like a user would, and the others are selected directly.
      if (!at) e = PlatformError::InvalidCommand;
      else if (kindOf(state.views[vi].retained.nodes[*at]) == 48) e = pressWidgetKey(state, descriptor, vi, w, "space");
      else e = performSelectAction(state, vi, w);
      break;
    }
    case 11: e = performDragAction(state, descriptor, vi, w, text); break;
    case 12: e = performDropFilesAction(state, descriptor, vi, w, text); break;
    case 13: e = performDismissAction(state, descriptor, vi, w); break;
    default: e = PlatformError::InvalidCommand; break;
  }
  // A failed action skips the flushes and the snapshot, though the journalled event is still
  // committed on the way out.
  if (failed(e)) return e;
  // The action may have reordered or removed views, so vi is not reused. If the view is gone, its
  // event flush and the snapshot are skipped and the action still succeeds.
  const std::optional<std::size_t> again = findViewByLabel(state, windowId, label.view());
  if (again)
    if (PlatformError f = flushPendingCanvasEvents(state, descriptor, *again); failed(f)) return f;
  if (PlatformError f = flushAccessibility(state); failed(f)) return f;
  if (viewState != nullptr && again) *viewState = snapshotViewState(state.views[*again]);
  return PlatformError::Success;
}

namespace {

// Adapts the layer-service signature to the function above. The context is unused, and state,
// descriptor and request must not be null, since they are dereferenced unchecked.
PlatformError accessibilityActionEntry(void*, RuntimeState* state, const HostDescriptor* descriptor,
                                       std::uint64_t windowId, Text label,
                                       const AccessibilityActionRequest* request) noexcept {
  return performWidgetAccessibilityAction(*state, *descriptor, windowId, label, *request);
}

}  // namespace

// Fills this one slot and leaves the rest of the table alone. Code holding only LayerServices can
// request actions through it once this has run.
void installAccessibilityActionServices(LayerServices& services) noexcept {
  services.performWidgetAccessibilityAction = accessibilityActionEntry;
}

}  // namespace ui::input
