// Application and window state: activation, appearance, surface size, window reports and focus.
#include <algorithm>
#include <cstring>

#include <span>

#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_events.h"
#include "ui/dispatch/internal/dispatch_internal.h"

namespace ui::dispatch {
namespace {

// An installed layer hook takes over completely: its result is the answer, and applicationActive
// is not written here. The flag is set directly only when no hook is present.
PlatformError setApplicationActive(RuntimeState& state, std::uint8_t active) noexcept {
  const LayerServices& ls = state.layerServices;
  if (ls.setApplicationActive != nullptr) return ls.setApplicationActive(ls.context, &state, active);
  state.applicationActive = active;
  return PlatformError::Success;
}

// The event to every open window in table order; the first failing window ends the loop and is
// logged once, and the dispatch goes on.
void sendToOpenWindows(RuntimeState& state, std::string_view name, std::string_view failureRecord) noexcept {
  bridge::WindowShell* shell = shellOf(state);
  if (shell == nullptr) return;
  for (std::size_t i = 0; i < shell->windowCount; ++i) {
    // Closed windows can still hold a slot below windowCount, so the flag has to be tested for
    // each entry.
    if (!shell->windows[i].open) continue;
    const PlatformError e = bridge::emitWindowEvent(state, shell->windows[i].id, name, "{}");
    if (failed(e)) {
      // The option silences only the record. The failure is noted in either case, so turning
      // logging off does not hide it from noteLoggedFailure.
      if (state.options.logEnabled) emitObserverRecord(state, failureRecord, platformErrorName(e), nullptr, 0);
      noteLoggedFailure(e);
      return;
    }
  }
}

// Returns nothing on purpose of its callers' flow: a failing layout is logged and noted, and the
// resize or frame report that asked for it goes on with its next step. Without a hook there is
// nothing to do.
void relayout(RuntimeState& state, std::uint64_t windowId) noexcept {
  const LayerServices& ls = state.layerServices;
  if (ls.relayoutWindowShell == nullptr) return;
  const PlatformError e = ls.relayoutWindowShell(ls.context, &state, windowId);
  if (!failed(e)) return;
  if (state.options.logEnabled) {
    const LogField field = logUint("window_id", windowId);
    emitObserverRecord(state, "shell.relayout_failed", platformErrorName(e), &field, 1);
  }
  noteLoggedFailure(e);
}

}  // namespace

// Runs one numbered step of the two sequences in handleAppActivation. Steps 13 to 17 can fail the
// dispatch; 18 and 19 answer Success whatever happens to the sends, and an unknown code does
// nothing.
PlatformError activationStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code) noexcept {
  const LayerServices& ls = state.layerServices;
  switch (code) {
    case 13: return setApplicationActive(state, 1);
    case 14: return setApplicationActive(state, 0);
    // The loop is bounded by viewCount and by kMaxRuntimeViews. The first view that fails ends it,
    // and because the handler stops on a failure, steps 17 and 19 are then not run either.
    case 15:
      // Tooltips go away with the application's focus.
      if (ls.reconcileTooltips != nullptr)
        for (std::size_t v = 0; v < state.viewCount && v < kMaxRuntimeViews; ++v)
          if (PlatformError e = ls.reconcileTooltips(ls.context, &state, v, 0); failed(e)) return e;
      return PlatformError::Success;
    case 16: return deliverLifecycle(state, descriptor, LifecyclePhase::activate);
    case 17: return deliverLifecycle(state, descriptor, LifecyclePhase::deactivate);
    case 18: sendToOpenWindows(state, "app:activate", "app.activate.emit_failed"); return PlatformError::Success;
    case 19: sendToOpenWindows(state, "app:deactivate", "app.deactivate.emit_failed"); return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleAppActivation(RuntimeState& state, const HostDescriptor& descriptor, bool active) noexcept {
  // The order matters: the active state changes first, the application's lifecycle callback
  // follows, and the windows hear last. If step 13 fails, neither the application nor a window is
  // told about the activation.
  static constexpr std::uint8_t kActivate[] = {13, 16, 18};
  static constexpr std::uint8_t kDeactivate[] = {14, 15, 17, 19};
  // The two arrays have different lengths, three and four, so without the spans the conditional
  // would decay to a plain pointer, which a range-for cannot walk.
  for (const std::uint8_t code : active ? std::span<const std::uint8_t>(kActivate) : std::span<const std::uint8_t>(kDeactivate))
    if (PlatformError e = activationStep(state, descriptor, code); failed(e)) return e;
  return PlatformError::Success;
}

PlatformError appearanceStep(RuntimeState& state, const HostDescriptor& descriptor, const AppearancePayload& payload,
                             std::uint8_t code) noexcept {
  switch (code) {
    // Stored before the application is told, so code that reacts to the event already finds the
    // new value in the state.
    case 20: state.appearance = payload; return PlatformError::Success;
    case 21:
      // Every cached text measurement is measured again against the new appearance.
      advanceTextMeasurementGeneration();
      return PlatformError::Success;
    case 22: {
      RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::appearance_changed);
      event.payload.appearance = payload;
      return emitRuntimeEvent(state, descriptor, event);
    }
    default: return PlatformError::Success;
  }
}

// Steps 20 and 21 always succeed, so a failure here comes from delivering the event. By then the
// new appearance is stored and the measurement generation has moved on; neither is rolled back.
PlatformError handleAppearanceChanged(RuntimeState& state, const HostDescriptor& descriptor,
                                      const AppearancePayload& payload) noexcept {
  for (const std::uint8_t code : {std::uint8_t{20}, std::uint8_t{21}, std::uint8_t{22}})
    if (PlatformError e = appearanceStep(state, descriptor, payload, code); failed(e)) return e;
  return PlatformError::Success;
}

// Of the steps 23 to 28, only 26 can answer a failure, and only when the JSON cannot be written.
// In that case 27 and 28 are skipped, so no frame is requested and nothing is marked dirty.
PlatformError surfaceResizedStep(RuntimeState& state, const SurfaceRecord& payload, std::uint8_t code) noexcept {
  switch (code) {
    case 23: state.lastSurface = payload; return PlatformError::Success;
    // Only the size and the scale are taken over; the window's position stays as it was. A window
    // id the shell does not know changes no record, and the remaining steps still run for it.
    case 24:
      if (bridge::WindowShell* shell = shellOf(state))
        if (auto index = bridge::findWindowById(*shell, payload.windowId)) {
          bridge::WindowRecord& record = shell->windows[*index];
          record.frame.width = payload.width;
          record.frame.height = payload.height;
          record.scale = payload.scaleFactor;
        }
      return PlatformError::Success;
    // Comes after step 24, so the layout hook can read the new size from the window's record.
    case 25: relayout(state, payload.windowId); return PlatformError::Success;
    case 26: {
      // The detail text is built in this stack buffer and has to be used before the case ends.
      char buffer[512];
      bridge::BridgeWriter detail{buffer, sizeof buffer};
      if (PlatformError e = bridge::writeShellMetricsJson(detail, payload); failed(e)) return e;
      // Unlike a failed write above, a failed send does not end the resize: it is noted, and the
      // frame is still requested.
      if (PlatformError e = bridge::emitWindowEvent(state, payload.windowId, "resize", detail.text()); failed(e)) {
        if (state.options.logEnabled)
          emitObserverRecord(state, "window.resize.emit_failed", platformErrorName(e), nullptr, 0);
        noteLoggedFailure(e);
      }
      return PlatformError::Success;
    }
    case 27:
      requestRuntimeFrame(state, 1);
      // When the list is full, the rectangle is dropped but the frame requested above stays.
      // Otherwise the whole surface is added from its origin, so a resize to 800 by 600 gives {0,
      // 0, 800, 600}.
      if (state.dirtyRegionCount < kMaxDirtyRegions)
        state.dirtyRegions[state.dirtyRegionCount++] = Rect{0, 0, payload.width, payload.height};
      return PlatformError::Success;
    case 28:
      if (state.options.logEnabled) {
        // The count passed below must match the number of entries in this array.
        const LogField fields[] = {logFloat("width", payload.width), logFloat("height", payload.height),
                                   logFloat("scale", payload.scaleFactor)};
        emitObserverRecord(state, "surface.resize", "surface updated", fields, 3);
      }
      return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleSurfaceResized(RuntimeState& state, const SurfaceRecord& payload) noexcept {
  // The steps are run by counting, so the codes have to stay contiguous and in the order in which
  // they must happen.
  for (std::uint8_t code = 23; code <= 28; ++code)
    if (PlatformError e = surfaceResizedStep(state, payload, code); failed(e)) return e;
  return PlatformError::Success;
}

// Copies the shell's windows into the runtime's own table, index for index. The count is cut to
// kMaxRuntimeWindows, so windows beyond it are not mirrored, and entries past the new count keep
// their old contents.
void mirrorWindowTable(RuntimeState& state, const bridge::WindowShell& shell) noexcept {
  const std::size_t count = std::min<std::size_t>(shell.windowCount, kMaxRuntimeWindows);
  for (std::size_t i = 0; i < count; ++i) {
    const bridge::WindowRecord& w = shell.windows[i];
    RuntimeWindowRecord& r = state.windows[i];
    r.windowId = w.id;
    // The length is clamped to the destination before the copy. No terminator is added, so readers
    // must use labelLength: "main" is stored as four bytes and the length 4.
    r.labelLength = static_cast<std::uint8_t>(std::min<std::size_t>(w.labelLength, sizeof r.label));
    std::memcpy(r.label, w.label, r.labelLength);
    r.open = w.open;
  }
  state.windowCount = count;
}

// wasOpen carries a value between calls: step 29 writes it and handleWindowFrameChanged reads it
// after the other steps to decide on step 34.
PlatformError windowFrameStep(RuntimeState& state, const HostDescriptor& descriptor, const WindowFramePayload& payload,
                              bool& wasOpen, std::uint8_t code) noexcept {
  bridge::WindowShell* shell = shellOf(state);
  // The saved entry takes maximized from the report; the report carries no fullscreen state.
  const ui::WindowRecord report{payload.id,          payload.label, payload.title,     payload.frame,
                                payload.scaleFactor, payload.open,  payload.focused,   payload.maximized,
                                false};
  switch (code) {
    // Has to run before step 30, which hands the report's open flag to the shell; afterwards the
    // earlier state could no longer be relied on. A window the shell does not know counts as not
    // open.
    case 29:
      wasOpen = false;
      if (shell != nullptr)
        if (auto index = bridge::findWindowById(*shell, payload.id)) wasOpen = shell->windows[*index].open;
      return PlatformError::Success;
    case 30:
      // The shell logs its own update and save failures; neither fails the dispatch.
      if (shell != nullptr) {
        // The table is mirrored even when recording failed, so the runtime's copy matches whatever
        // the shell holds now.
        if (PlatformError e = bridge::recordWindowFrame(*shell, state, report); failed(e)) noteLoggedFailure(e);
        mirrorWindowTable(state, *shell);
      }
      return PlatformError::Success;
    case 31: relayout(state, payload.id); return PlatformError::Success;
    // Tried independently of step 30: a report that could not be recorded is still offered for
    // saving.
    case 32:
      if (shell != nullptr)
        if (PlatformError e = bridge::saveWindowFrame(*shell, state, report); failed(e)) noteLoggedFailure(e);
      return PlatformError::Success;
    case 33:
      if (state.options.logEnabled) {
        const LogField fields[] = {logText("label", payload.label.view()), logFloat("x", payload.frame.x),
                                   logFloat("y", payload.frame.y), logFloat("width", payload.frame.width),
                                   logFloat("height", payload.frame.height)};
        emitObserverRecord(state, "window.frame", "window frame updated", fields, 5);
      }
      return PlatformError::Success;
    case 34: {
      // The caller has decided that the window closes.
      RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::window_closed);
      event.payload.windowClosed.windowId = payload.id;
      // The label comes from the shell's record, not from the report. It stays empty when the id
      // is no longer found, and the event is delivered all the same.
      event.payload.windowClosed.label = Text("", 0);
      if (shell != nullptr)
        if (auto index = bridge::findWindowById(*shell, payload.id)) {
          const bridge::WindowRecord& record = shell->windows[*index];
          event.payload.windowClosed.label = Text(record.label, record.labelLength);
        }
      return emitRuntimeEvent(state, descriptor, event);
    }
    default: return PlatformError::Success;
  }
}

PlatformError handleWindowFrameChanged(RuntimeState& state, const HostDescriptor& descriptor,
                                       const WindowFramePayload& payload) noexcept {
  bool wasOpen = false;
  // Results can be discarded because steps 29 to 33 answer Success on every path.
  for (std::uint8_t code = 29; code <= 33; ++code) (void)windowFrameStep(state, descriptor, payload, wasOpen, code);
  // Only the change from open to closed goes on. A first closing report finds wasOpen true and
  // leads to step 34; a repeated one finds it false and ends here, as does one for an unknown
  // window.
  if (shellOf(state) == nullptr || !wasOpen || payload.open) return PlatformError::Success;
  return windowFrameStep(state, descriptor, payload, wasOpen, 34);
}

PlatformError focusStep(RuntimeState& state, const WindowLabelPayload& payload, std::uint8_t code) noexcept {
  switch (code) {
    case 35: {
      PlatformError first = PlatformError::Success;
      bridge::WindowShell* shell = shellOf(state);
      // An unknown id leaves every window's focus as it was and still counts as success. Without
      // this check the loop would take the focus away from all of them.
      if (shell != nullptr && bridge::findWindowById(*shell, payload.windowId)) {
        // Every window is visited; the first failure is answered after the loop.
        for (std::size_t i = 0; i < shell->windowCount; ++i) {
          // One call per window both gives and takes the focus: with windows 1 and 2 and a report
          // for 2, window 1 gets false and window 2 gets true.
          const PlatformError e =
              bridge::setWindowFocused(*shell, state, i, shell->windows[i].id == payload.windowId);
          if (!failed(first)) first = e;
        }
      }
      return first;
    }
    // Sets only the pending flag; a reason already stored in pendingFrame is left alone.
    case 36: state.pendingFrame.pending = 1; return PlatformError::Success;
    case 37:
      // The focus moves inside the window: every view's flag follows the label, and a native view
      // that loses it has its tooltips and composition brought along.
      if (bridge::WindowShell* shell = shellOf(state))
        return bridge::applyViewFocus(*shell, state, payload.windowId, payload.label.view());
      return PlatformError::Success;
    default: return PlatformError::Success;
  }
}

PlatformError handleWindowFocused(RuntimeState& state, const WindowLabelPayload& payload) noexcept {
  // The frame is marked pending even when focusing failed; the failure is answered after it.
  const PlatformError first = focusStep(state, payload, 35);
  (void)focusStep(state, payload, 36);
  return first;
}

// Stricter than handleWindowFocused: when the view focus cannot be applied, the failure is
// answered at once and this handler does not mark a frame pending.
PlatformError handleViewFocused(RuntimeState& state, const WindowLabelPayload& payload) noexcept {
  if (PlatformError e = focusStep(state, payload, 37); failed(e)) return e;
  return focusStep(state, payload, 36);
}

}  // namespace ui::dispatch
