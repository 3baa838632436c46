/*
 * Snapshots a view's input-method state into a CompositionContext, puts it to the view's
 * composition hook and, when syncing, writes the outcome back. syncInputComposition and
 * queryViewTextInput both reach the hook through applyInputComposition; the sync stores the answer
 * in the view's ViewCompositionState, while the query only hands it to its caller. The
 * CompositionOwner in the input pools belongs to the runtime, not to one view, so a sync without
 * an answer releases it only after matching window and label. The surface resize stands apart: it
 * updates the view's record, then emits its event.
 */
#include "ui/text_editing/text_composition.h"

#include <cmath>
#include <cstring>

#include "ui/input/widget_queries.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/runtime_event.h"
#include "ui/text_editing/composition_program.h"
#include "ui/text_editing/view_fields.h"

namespace ui::widgets {
namespace {

// NaN on either side counts as different, so a resize carrying NaN is a change every time, even
// when NaN is already stored.
bool sameFloat(float a, float b) noexcept { return !std::isnan(a) && !std::isnan(b) && a == b; }

// The lengths are compared before the bytes, so a label that is merely a prefix of the other does
// not match.
bool ownedBy(const CompositionOwner& owner, const ViewRecord& view) noexcept {
  return owner.windowId == view.windowId && owner.labelLength == view.labelLength &&
         std::memcmp(owner.label, view.label, owner.labelLength) == 0;
}

// Bit 8 marks that a node was found, which keeps a node of kind 0 (0x100) apart from no node (0).
// Only the low six bits of the kind survive: kind 37 gives 0x125.
std::uint16_t kindWithPresence(const WidgetNode* n) noexcept {
  return n != nullptr ? static_cast<std::uint16_t>((n->kind & 0x3F) | 0x100) : 0;
}

}  // namespace

// The context is reset first, so an index past the views leaves it all zero. Without text state
// the input state is not looked up either, and both widget ids stay 0.
void locateFocusedTextInput(CompositionContext& out, RuntimeState& state, std::size_t viewIndex) noexcept {
  out = CompositionContext{};
  if (viewIndex >= state.viewCount) return;
  ViewRecord& view = state.views[viewIndex];
  const ViewTextEditState* text = viewTextState(state, viewIndex);
  const InputViewState* input = text != nullptr ? input::inputViewState(state, viewIndex, false) : nullptr;
  out.composingWidgetId = text != nullptr ? text->composition.composingWidgetId : 0;
  out.focusedWidgetId = input != nullptr ? input->focusedWidgetId : 0;
  if (state.inputPools != nullptr) {
    // Copied whichever view owns the composition; window id and label go along so that the reader
    // can tell.
    const CompositionOwner& owner = state.inputPools->compositionOwner;
    out.ownerWidgetId = owner.widgetId;
    out.ownerWindowId = owner.windowId;
    out.ownerLabel = Text(owner.label, owner.labelLength);
    out.runtimePending = owner.pending;
  }
  out.canvasView = (view.kind & 0x1F) == 17 ? 1 : 0;
  const WidgetNode* composing = findViewNode(view, out.composingWidgetId, nullptr);
  const WidgetNode* focused = findViewNode(view, out.focusedWidgetId, nullptr);
  // An id can outlive its node, so presence is reported apart from composingWidgetId.
  out.composingNodePresent = composing != nullptr ? 1 : 0;
  out.composingKind = kindWithPresence(composing);
  out.focusedKind = kindWithPresence(focused);
  if (text != nullptr) {
    out.viewPending = text->composition.pending;
    out.stateCodes[0] = text->composition.stateCodes[0] & 3u;
    out.stateCodes[1] = text->composition.stateCodes[1] & 3u;
  }
}

CompositionAnswer applyInputComposition(const void* viewProgram, std::uint8_t step, const GpuSurfaceInputPayload* event,
                                        const CompositionContext& context) noexcept {
  return askCompositionStep(viewProgram, step, event, context);
}

void syncInputComposition(RuntimeState& state, std::size_t viewIndex) noexcept {
  if (viewIndex >= state.viewCount) return;
  ViewTextEditState* text = viewTextState(state, viewIndex);
  if (text == nullptr) return;
  CompositionContext context{};
  // The context is taken before any state is cleared, so the hook sees the composition as it
  // stood.
  locateFocusedTextInput(context, state, viewIndex);
  GpuSurfaceInputPayload event{};
  event.windowId = state.views[viewIndex].windowId;
  event.label = Text(state.views[viewIndex].labelText());
  event.kind = 11;
  const CompositionAnswer answer = applyInputComposition(state.views[viewIndex].compositionHook, 7, &event, context);
  ViewCompositionState& c = text->composition;
  CompositionOwner* owner = state.inputPools != nullptr ? &state.inputPools->compositionOwner : nullptr;
  // With an answer the owner is touched only through the flags: bit 9 drops its widget id, bit 11
  // its pending mark, each without the other. The return keeps the default clearing below from
  // wiping the codes just stored.
  if (answer.present != 0) {
    c.composingWidgetId = answer.widgetId;
    c.stateCodes[0] = answer.stateCodes[0] & 3u;
    c.stateCodes[1] = answer.stateCodes[1] & 3u;
    c.pending = c.cursor = 0;
    if (owner != nullptr && (answer.flags & (1u << 9)) != 0) owner->widgetId = 0;
    if (owner != nullptr && (answer.flags & (1u << 11)) != 0) owner->pending = 0;
    return;
  }
  c.composingWidgetId = 0;
  c.stateCodes[0] = c.stateCodes[1] = 0;
  c.pending = c.cursor = 0;
  // A pending mark alone is enough to release the owner, even when its widget id is already 0.
  if (owner != nullptr && (owner->widgetId != 0 || owner->pending == 1) && ownedBy(*owner, state.views[viewIndex])) {
    owner->widgetId = 0;
    owner->pending = 0;
  }
}

CompositionAnswer queryViewTextInput(RuntimeState& state, std::uint8_t operation, const GpuSurfaceInputPayload& event,
                                     std::uint64_t word, const std::uint8_t flags[5]) noexcept {
  for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v) {
    const ViewRecord& view = state.views[v];
    if (view.windowId != event.windowId || view.labelText() != event.label.view()) continue;
    CompositionContext context{};
    // Operation 0 gets a context holding only word and flags. Both are set after this call because
    // locateFocusedTextInput resets the whole context.
    if (operation != 0) locateFocusedTextInput(context, state, v);
    context.word = word;
    if (flags != nullptr) std::memcpy(context.flags, flags, sizeof context.flags);
    return applyInputComposition(view.compositionHook, operation, &event, context);
  }
  return CompositionAnswer{};
}

PlatformError applyGpuSurfaceResize(RuntimeState& state, const HostDescriptor& descriptor,
                                    const GpuSurfaceResizedPayload& payload) noexcept {
  bool found = false;
  const std::size_t vi = findViewIndex(state, payload.windowId, payload.label, &found);
  if (found) {
    ViewRecord& view = state.views[vi];
    const Rect f = payload.frame;
    // Both comparisons must run before the record is overwritten below. They differ on a pure
    // move: going from (0, 0, 320, 240) to (5, 0, 320, 240) at the same scale sets frameChanged
    // alone, so a frame is requested but the cached surface is kept.
    const bool frameChanged = !sameFloat(f.x, view.frame.x) || !sameFloat(f.y, view.frame.y) ||
                              !sameFloat(f.width, view.frame.width) || !sameFloat(f.height, view.frame.height);
    const bool surfaceChanged = !sameFloat(f.width, view.gpu.width) || !sameFloat(f.height, view.gpu.height) ||
                                !sameFloat(payload.scaleFactor, view.gpu.scale);
    view.frame = f;
    view.gpu.width = f.width;
    view.gpu.height = f.height;
    view.gpu.scale = payload.scaleFactor;
    if (surfaceChanged) view.gpu.surfaceCached = false;
    // Runs even when nothing changed, but replaces the state only while its low two bits are 0.
    if ((view.gpu.layoutState & 3u) == 0) view.gpu.layoutState = 2;
    if (frameChanged || surfaceChanged) {
      state.pendingFrame = PendingFrame{1, 1};
      if (state.dirtyRegionCount < kMaxDirtyRegions) state.dirtyRegions[state.dirtyRegionCount++] = f;
    }
  }
  RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::gpu_surface_resized);
  event.payload.gpuSurfaceResized = payload;
  return emitRuntimeEvent(state, descriptor, event);
}

}  // namespace ui::widgets
