/*
 * Lets an extension hook decide how the shell's window records change, and carries those decisions
 * out. A question is packed with a snapshot of the windows and views, sent to the hook, checked
 * against the rules of its phase and unpacked. A command asks phase 0 for admission, calls the
 * platform, then asks phase 1 what to do with the outcome. Phases 2, 3 and 6 settle focus, phase 4
 * handles a window report and phase 5 a release. Later snapshots show the changes already made, so
 * the order of record updates and questions matters.
 */
#include "ui/bridge/window_lifecycle.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// A request is one header, then a row for each window, then a row for each view, with no gaps
// between used rows.
constexpr std::size_t kHeaderBytes = 128, kWindowBytes = 128, kViewBytes = 16;
constexpr std::size_t kMaxRequestBytes =
    kHeaderBytes + kMaxShellWindows * kWindowBytes + kWindowLifecycleViews * kViewBytes;

// The action flags each phase may answer.
constexpr std::uint32_t kAllowed[7] = {0x10, 0x0F, 0x20, 0x01, 0x94, 0x47, 0x00};

// Sizing and packing a request both use this capped count; if they differed, rows would be written
// past the computed size.
std::size_t viewCount(const RuntimeState& runtime) noexcept { return std::min(runtime.viewCount, kMaxRuntimeViews); }

void writeRequest(std::uint8_t* r, std::size_t size, const WindowShell& shell, const RuntimeState& runtime,
                  const WindowLifecycleQuestion& q) noexcept {
  // Clearing first gives unused fields, short labels and row padding the value zero, so the same
  // state packs to the same bytes.
  std::memset(r, 0, size);
  put16(r, kWindowLifecycleOperation);
  r[2] = q.phase;
  r[3] = q.command;
  put32(r + 4, static_cast<std::uint32_t>(shell.windowCount));
  put32(r + 8, static_cast<std::uint32_t>(viewCount(runtime)));
  put32(r + 12, q.focused);
  put64(r + 16, q.windowId);
  put32(r + 24, q.indexA);
  put32(r + 28, q.indexB);
  putF(r + 32, q.width);
  putF(r + 36, q.height);
  // A label over 64 bytes is sent as length 65 with no text. One of 70 bytes gives 65 and an empty
  // text area; one of 64 is copied whole and ends exactly at the 128-byte header's end.
  put32(r + 40, static_cast<std::uint32_t>(std::min<std::size_t>(q.label.size(), 65)));
  put32(r + 44, runtime.applicationActive != 0 ? 1 : 0);
  put32(r + 48, q.outcome);
  r[52] = q.open, r[53] = q.reportFocused, r[54] = q.hidden, r[55] = shell.closeTolerance;
  if (q.label.size() <= 64 && !q.label.empty()) std::memcpy(r + 64, q.label.data(), q.label.size());
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    const WindowRecord& w = shell.windows[i];
    std::uint8_t* at = r + kHeaderBytes + i * kWindowBytes;
    // The row keeps its label in bytes 64 to 127, so a longer one would run into the next row.
    requireCompiled(w.labelLength <= 64, "window lifecycle label capacity");
    put64(at, w.id);
    // The low three bits match those setFlags reads: an open, focused window that is not hidden
    // sends 3.
    put32(at + 8, (w.open ? 1u : 0u) | (w.focused ? 2u : 0u) | (w.hidden ? 4u : 0u) | (w.activateOnShow ? 8u : 0u) |
                      (w.mainWebViewFramePinned ? 16u : 0u));
    put32(at + 12, static_cast<std::uint32_t>(w.labelLength));
    if (w.labelLength != 0) std::memcpy(at + 64, w.label, w.labelLength);
  }
  for (std::size_t v = 0; v < viewCount(runtime); ++v) {
    // View rows begin after the windows in use, not after the greatest number allowed. With two
    // windows they start at 128 + 2 * 128 = 384.
    std::uint8_t* at = r + kHeaderBytes + shell.windowCount * kWindowBytes + v * kViewBytes;
    put64(at, runtime.views[v].windowId);
    at[8] = runtime.views[v].windowFocused;
  }
}

// The mask a phase takes: phase 0 by command (none without a window), phases 1 and 4 any, the
// others none.
bool maskFits(std::uint32_t phase, std::uint32_t command, bool refusal, bool selected, std::uint32_t mask) noexcept {
  if (phase == 0) {
    if (refusal || !selected) return mask == 0;
    // The mask must equal the entry and not merely fit within it. Command 0 sets open, focused and
    // hidden (7), command 1 focused and hidden (6), command 2 hidden (4), and command 3 none.
    constexpr std::uint32_t kCommandMask[4] = {7, 6, 4, 0};
    return command < 4 && mask == kCommandMask[command];
  }
  return phase == 1 || phase == 4 || mask == 0;
}

// Returns empty text for an acceptable answer, else the message for the first rule broken. The
// functions below index windows by the selection without a further range test, so they depend on
// these checks.
std::string_view checkAnswer(CompiledAnswerView a, const WindowLifecycleQuestion& q, std::size_t windows) noexcept {
  const std::uint32_t phase = q.phase;
  // The answer must repeat the phase it was asked for, and its values may not set a bit outside
  // its mask: mask 6 with values 1 is refused, since bit 1 is not being changed.
  if (a.u32(0) != 1 || a.u32(4) != phase || a.u32(8) > 1 || a.u32(20) >= 8 || (a.u32(24) & ~a.u32(20)) != 0 ||
      a.u32(28) > 1)
    return "invalid compiled window lifecycle shape";
  const std::uint32_t selection = a.u32(12), actions = a.u32(16);
  if (selection != kNoWindowSelection && selection >= windows) return "invalid compiled window lifecycle selection";
  // A refusal belongs to phase 0, and an answer without a window to phases 0, 3 and 5. Phases 1,
  // 2, 4 and 6 therefore have a window selected.
  if ((actions & ~kAllowed[phase]) != 0 || (a.u32(8) != 0 && phase != 0) ||
      (selection == kNoWindowSelection && phase != 0 && phase != 3 && phase != 5))
    return "invalid compiled window lifecycle admission";
  if (!maskFits(phase, q.command, a.u32(8) != 0, selection != kNoWindowSelection, a.u32(20)))
    return "invalid compiled window lifecycle program";
  // Among the phases, 4 alone may answer 0x80, which brings a frame for the main web view. Its
  // origin must be 0,0. Without that action the 16 frame bytes must be zero.
  if ((actions & 0x80) != 0) {
    if (a.f32(32) != 0.0f || a.f32(36) != 0.0f) return "invalid compiled window lifecycle content origin";
  } else if (!a.zero(32, 48)) {
    return "invalid compiled window lifecycle unused frame";
  }
  if (!a.zero(48, 64)) return "invalid compiled window lifecycle reserved bytes";
  return "";
}

// A flag outside the mask keeps its value. Mask 6 with values 2 sets focused, clears hidden and
// leaves open alone.
void setFlags(WindowRecord& w, std::uint32_t mask, std::uint32_t values) noexcept {
  if ((mask & 1) != 0) w.open = (values & 1) != 0;
  if ((mask & 2) != 0) w.focused = (values & 2) != 0;
  if ((mask & 4) != 0) w.hidden = (values & 4) != 0;
}

// Every window asks phase 6 for its focused value while index takes the focus.
PlatformError recomputeFocus(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                             std::size_t index) noexcept {
  // An error does not stop the loop, so the remaining windows still get their focus value; the
  // first error is what the caller sees.
  PlatformError first = PlatformError::Success;
  for (std::size_t i = 0; i < shell.windowCount; ++i) {
    WindowLifecycleQuestion q;
    q.phase = 6;
    q.windowId = shell.windows[i].id;
    // indexA is the window being asked about and indexB the one taking the focus. They are equal
    // in one round of the loop.
    q.indexA = static_cast<std::uint32_t>(i);
    q.indexB = static_cast<std::uint32_t>(index);
    const bool focused = runWindowLifecycleProgram(hook, shell, runtime, q).boolean;
    const PlatformError e = setWindowFocusedByProgram(hook, shell, runtime, i, focused);
    if (first == PlatformError::Success) first = e;
  }
  return first;
}

PlatformError callPlatform(const PlatformInterface& platform, WindowCommand command, std::uint64_t id) noexcept {
  // The starting value doubles as the default: a command without a case below runs minimizeWindow.
  PlatformError (*PlatformSlots::*slot)(void*, std::uint64_t) = &PlatformSlots::minimizeWindow;
  switch (command) {
    case WindowCommand::close: slot = &PlatformSlots::closeWindow; break;
    case WindowCommand::hide: slot = &PlatformSlots::hideWindow; break;
    case WindowCommand::show: slot = &PlatformSlots::showWindow; break;
    case WindowCommand::focus: slot = &PlatformSlots::focusWindow; break;
    default: break;
  }
  if (platform.slots.*slot == nullptr) return PlatformError::UnsupportedService;
  return (platform.slots.*slot)(platform.context, id);
}

}  // namespace

WindowLifecycleAnswer runWindowLifecycleProgram(ExtensionHook hook, const WindowShell& shell,
                                                const RuntimeState& runtime,
                                                const WindowLifecycleQuestion& q) noexcept {
  // Must come before the packing, because the request buffer on the stack is sized for exactly
  // these two limits.
  requireCompiled(shell.windowCount <= kMaxShellWindows && viewCount(runtime) <= kWindowLifecycleViews,
                  "window lifecycle observation capacity");
  std::uint8_t request[kMaxRequestBytes];
  const std::size_t size = kHeaderBytes + shell.windowCount * kWindowBytes + viewCount(runtime) * kViewBytes;
  writeRequest(request, size, shell, runtime, q);
  std::uint8_t answer[64];
  const std::size_t windows = shell.windowCount;
  // The answer is checked against the window count sent in the request, so an accepted selection
  // fits the table the hook was shown.
  callCompiledHook(hook, request, size, answer, exactAnswer("invalid compiled window lifecycle shape"),
                   [&](CompiledAnswerView a) { return checkAnswer(a, q, windows); });
  // The values fill the answer by position, so this order must follow the struct's fields:
  // refusal, selection, actions, mask, values, boolean, frame.
  return {get32(answer + 8) != 0,
          get32(answer + 12),
          get32(answer + 16),
          get32(answer + 20),
          get32(answer + 24),
          get32(answer + 28) != 0,
          {getF(answer + 32), getF(answer + 36), getF(answer + 40), getF(answer + 44)}};
}

WindowLifecycleAnswer askWindowRelease(ExtensionHook hook, const WindowShell& shell, const RuntimeState& runtime,
                                       std::uint64_t windowId, std::uint32_t index) noexcept {
  WindowLifecycleQuestion q;
  q.phase = 5;
  q.windowId = windowId;
  q.indexA = index;
  // index may be kNoWindowSelection, which must not be used on the table; the label then stays
  // empty.
  if (index != kNoWindowSelection) q.label = shell.windows[index].labelText();
  return runWindowLifecycleProgram(hook, shell, runtime, q);
}

PlatformError runWindowLifecycleCommand(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                        WindowCommand command, std::uint64_t windowId) noexcept {
  const PlatformInterface& platform = runtime.options.platform;
  // Commands above 3 go straight to the platform: the hook is not asked and no record changes.
  if (static_cast<std::uint8_t>(command) > 3) return callPlatform(platform, command, windowId);
  auto found = findWindowById(shell, windowId);
  WindowLifecycleQuestion q;
  q.command = static_cast<std::uint8_t>(command);
  q.windowId = windowId;
  // An unknown window is still put to the hook, which decides whether that is a refusal or nothing
  // to do.
  q.indexA = found ? static_cast<std::uint32_t>(*found) : kNoWindowSelection;
  if (found) q.label = shell.windows[*found].labelText();
  const WindowLifecycleAnswer admission = runWindowLifecycleProgram(hook, shell, runtime, q);
  if (admission.refusal) return PlatformError::WindowNotFound;
  // No refusal and no window means there is nothing to do: the call succeeds without reaching the
  // platform.
  if (admission.selection == kNoWindowSelection) return PlatformError::Success;
  const std::size_t index = admission.selection;
  // The show command runs to its end first, with its own platform call and record changes. If it
  // fails, this command has not yet touched a flag.
  if ((admission.actions & 0x10) != 0) {
    if (PlatformError e = runWindowLifecycleCommand(hook, shell, runtime, WindowCommand::show, windowId);
        e != PlatformError::Success)
      return e;
  }
  WindowRecord& w = shell.windows[index];
  // Taken after a possible show, so undoing the command returns to the shown state and not to the
  // one before it. The new flags are set before the platform call, and phase 1 sees them in its
  // snapshot.
  const bool open = w.open, focused = w.focused, hidden = w.hidden;
  setFlags(w, admission.mask, admission.values);
  const PlatformError called = callPlatform(platform, command, windowId);

  q.phase = 1;
  q.indexA = static_cast<std::uint32_t>(index);
  // Success is 0, a window the platform does not know is 2 and other errors are 1, so
  // UnsupportedService is sent as 1.
  q.outcome = called == PlatformError::Success ? 0 : called == PlatformError::WindowNotFound ? 2 : 1;
  const WindowLifecycleAnswer after = runWindowLifecycleProgram(hook, shell, runtime, q);
  WindowRecord& again = shell.windows[after.selection];
  // Action 0x1 undoes the flags set before the platform call and hands back the platform's own
  // result; the other actions are then skipped.
  if ((after.actions & 0x1) != 0) {
    w.open = open, w.focused = focused, w.hidden = hidden;
    return called;
  }
  setFlags(again, after.mask, after.values);
  PlatformError e = PlatformError::Success;
  // Release, focus and redraw run in this order, and an error ends the chain: with actions 0x0E a
  // failed release leaves focus and redraw untouched.
  if ((after.actions & 0x2) != 0) e = releaseShellWindow(shell, runtime, again.id);
  if (e == PlatformError::Success && (after.actions & 0x4) != 0)
    e = recomputeFocus(hook, shell, runtime, after.selection);
  if (e == PlatformError::Success && (after.actions & 0x8) != 0) shell.redrawPending = true;
  return e;
}

std::optional<bool> askViewWindowFocus(ExtensionHook hook, const WindowShell& shell, const RuntimeState& runtime,
                                       std::optional<std::size_t> window, std::size_t view, bool focused) noexcept {
  WindowLifecycleQuestion q;
  q.phase = 3;
  q.windowId = runtime.views[view].windowId;
  q.indexA = window ? static_cast<std::uint32_t>(*window) : kNoWindowSelection;
  q.indexB = static_cast<std::uint32_t>(view);
  q.focused = focused ? 1 : 0;
  const WindowLifecycleAnswer a = runWindowLifecycleProgram(hook, shell, runtime, q);
  // No value tells the caller to leave the view's flag as it is, which differs from an answer of
  // false.
  if ((a.actions & 0x1) == 0) return std::nullopt;
  return a.boolean;
}

PlatformError setWindowFocusedByProgram(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                        std::size_t index, bool focused) noexcept {
  if (index >= shell.windowCount) return PlatformError::WindowNotFound;
  WindowLifecycleQuestion q;
  q.phase = 2;
  q.windowId = shell.windows[index].id;
  q.indexA = static_cast<std::uint32_t>(index);
  q.focused = focused ? 1 : 0;
  q.label = shell.windows[index].labelText();
  const WindowLifecycleAnswer change = runWindowLifecycleProgram(hook, shell, runtime, q);
  WindowRecord& r = shell.windows[index];
  // Set before the views are asked, so their snapshots already hold the window's new focus.
  // q.focused still carries the value requested by the caller, not this answer.
  r.focused = change.boolean;
  const LayerServices& services = runtime.layerServices;
  PlatformError refreshError = PlatformError::Success;
  q.phase = 3;
  for (std::size_t v = 0; v < viewCount(runtime); ++v) {
    ViewRecord& view = runtime.views[v];
    if (view.windowId != r.id) continue;
    q.indexB = static_cast<std::uint32_t>(v);
    const WindowLifecycleAnswer flag = runWindowLifecycleProgram(hook, shell, runtime, q);
    if ((flag.actions & 0x1) == 0) continue;
    // Targets are resolved on both sides of the flag change, and the view is refreshed when the
    // two differ. Moving the assignment out from between them would hide the difference.
    InteractionTargets before{}, after{};
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &before, &runtime, v);
    view.windowFocused = flag.boolean;
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &after, &runtime, v);
    if (!sameInteractionState(before, after) && services.refreshViewPresentation != nullptr) {
      PlatformError e = services.refreshViewPresentation(services.context, &runtime, v);
      // The first refresh error is kept while the other views are still updated.
      if (refreshError == PlatformError::Success) refreshError = e;
    }
  }
  PlatformError tooltipError = PlatformError::Success;
  if ((change.actions & 0x20) != 0 && services.reconcileTooltips != nullptr) {
    // Unlike the refresh loop above, this one stops at its first error. It still runs after a
    // failed refresh, whose error takes precedence in the result.
    for (std::size_t v = 0; v < viewCount(runtime) && tooltipError == PlatformError::Success; ++v)
      if (runtime.views[v].windowId == r.id)
        tooltipError = services.reconcileTooltips(services.context, &runtime, v, 8);
  }
  return refreshError != PlatformError::Success ? refreshError : tooltipError;
}

PlatformError applyWindowObservationByProgram(ExtensionHook hook, WindowShell& shell, RuntimeState& runtime,
                                              std::size_t index, const ui::WindowRecord& report, bool hidden) noexcept {
  if (index >= shell.windowCount) return PlatformError::WindowNotFound;
  WindowRecord& r = shell.windows[index];
  // Frame, scale and maximized are taken from the report as they are. Open, focused and hidden are
  // put to the hook and change through the answer's mask.
  r.frame = report.frame;
  r.scale = report.scaleFactor;
  r.maximized = report.maximized;
  WindowLifecycleQuestion q;
  q.phase = 4;
  q.windowId = r.id;
  q.indexA = static_cast<std::uint32_t>(index);
  q.width = report.frame.width;
  q.height = report.frame.height;
  q.open = report.open;
  q.reportFocused = report.focused;
  q.hidden = hidden;
  q.label = r.labelText();
  const WindowLifecycleAnswer a = runWindowLifecycleProgram(hook, shell, runtime, q);
  WindowRecord& w = shell.windows[a.selection];
  setFlags(w, a.mask, a.values);
  if ((a.actions & 0x80) != 0) w.mainWebViewFrame = a.frame;
  // Action 0x4 goes first: if 0x10 is set too, it is not looked at, as settling focus covers this
  // window as well. 0x10 alone takes the focus from this window without asking about the others.
  if ((a.actions & 0x4) != 0) return recomputeFocus(hook, shell, runtime, a.selection);
  if ((a.actions & 0x10) != 0) return setWindowFocusedByProgram(hook, shell, runtime, a.selection, false);
  return PlatformError::Success;
}

}  // namespace ui::bridge
