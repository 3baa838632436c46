/*
 * Admits requests to create or update views inside a window, passes them to the platform layer,
 * and records what the platform accepted. A request first goes through window, field, label and
 * parent checks; where an extension hook is installed, its answer takes the place of some built-in
 * checks. Creation then splits by kind: web views are stored in the shell, other kinds in the
 * runtime's view table. Updates find their target by label, call the matching platform slot and
 * copy the new values into the record after that call succeeds. Both paths request a runtime frame
 * and answer with a snapshot of the resulting view state.
 */
#include "ui/bridge/views/view_admission.h"

#include <time.h>

#include <bit>
#include <cstring>

#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/shell_admission.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/view_coordination_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_commands.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::bridge {
namespace {

// The kinds are cast once to bytes so they can be compared directly with the kind a descriptor
// carries.
constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

// Pairs the error with an empty snapshot, so a caller must look at the error before reading the
// state.
ViewAdmissionResult refuse(PlatformError e) noexcept { return {ViewStateSnapshot{}, e}; }

// A zero origin or size passes; only a component below zero counts as negative.
bool negativeFrame(Rect f) noexcept { return f.x < 0 || f.y < 0 || f.width < 0 || f.height < 0; }

// A closed window gives the same null answer as an unknown id. The pointer leads into the shell's
// own window array, so it is a view of the live record and not a copy.
const WindowRecord* openWindow(const WindowShell& shell, std::uint64_t windowId) noexcept {
  auto index = findWindowById(shell, windowId);
  if (!index || !shell.windows[*index].open) return nullptr;
  return &shell.windows[*index];
}

// Limits are in bytes, not characters, and a text exactly at its limit passes. The first text that
// is too large decides the error, in the order role, accessibility label, text.
PlatformError checkTexts(std::string_view role, std::string_view accessibilityLabel, std::string_view text) noexcept {
  if (role.size() > kMaxViewRoleBytes) return PlatformError::ViewRoleTooLarge;
  if (accessibilityLabel.size() > kMaxViewAccessibilityLabelBytes) return PlatformError::ViewAccessibilityLabelTooLarge;
  if (text.size() > kMaxViewTextBytes) return PlatformError::ViewTextTooLarge;
  return PlatformError::Success;
}

// Each setting must hold one of the listed values. Backend 3 with alpha mode 2 and the rest at 1
// passes, while backend 2 fails whatever the others say.
bool gpuSettingsSupported(const GpuSurfaceOptions& g) noexcept {
  return (g.backend == 1 || g.backend == 3) && g.pixelFormat == 1 && g.presentMode == 1 &&
         (g.alphaMode == 1 || g.alphaMode == 2) && g.colorSpace == 1 && g.vsync == 1;
}

// Steps that need no table: label, frame, parent length, texts, command, url, GPU settings.
PlatformError admitDescriptorFields(const ViewDescriptor& d) noexcept {
  // The 0 takes the hook's place: this function is reached when no shell-admission hook is
  // installed, so the label is judged without one.
  if (PlatformError e = admitShellRequest(0, d.label); failed(e)) return e;
  if (negativeFrame(d.frame)) return PlatformError::InvalidViewOptions;
  // An absent parent is fine, but a parent that is present and empty is refused, so later code can
  // treat a present parent as a real label.
  if (d.parent && (d.parent->empty() || d.parent->size() > kMaxWindowLabelBytes)) return PlatformError::InvalidViewOptions;
  if (PlatformError e = checkTexts(d.role, d.accessibilityLabel, d.text); failed(e)) return e;
  // An empty command means the view has none, so it is not put through the segment check.
  if (!d.command.empty()) {
    if (PlatformError e = validateCommandSegment(d.command); failed(e)) return e;
  }
  // A url is accepted for web views alone; on another kind it is refused instead of being silently
  // dropped.
  if (!d.url.empty() && d.kind != kWebViewKind) return PlatformError::InvalidViewOptions;
  if (d.kind == kGpuSurfaceKind && !gpuSettingsSupported(d.gpu)) return PlatformError::UnsupportedViewKind;
  return PlatformError::Success;
}

// The shell-admission hook's view requests (layouts in view_admission.h); the view's command
// follows as its own text stream.
void putLength(std::uint8_t* at, std::size_t n) noexcept { put64(at, n); }

// Packs the descriptor into one fixed-size, zero-filled request and asks the hook for a verdict.
// Only lengths travel for the variable texts, apart from the label's first bytes and the command,
// which is streamed afterwards.
PlatformError admitCreateByHook(ExtensionHook hook, const ViewDescriptor& d) noexcept {
  std::uint8_t r[kShellViewRequestBytes] = {};
  put16(r, kShellAdmissionOperation);
  r[2] = 8;
  r[3] = d.kind;
  // One bit per optional field. A view with a parent and a url, and nothing else, gives 1 + 32 =
  // 33. The parent bit tests presence and the others test for non-empty text, so an empty parent
  // differs from an absent one although both have length 0.
  const std::uint32_t present = (d.parent ? 1u : 0u) | (!d.role.empty() ? 2u : 0u) |
                                (!d.accessibilityLabel.empty() ? 4u : 0u) | (!d.text.empty() ? 8u : 0u) |
                                (!d.command.empty() ? 16u : 0u) | (!d.url.empty() ? 32u : 0u);
  put32(r + 4, present);
  const std::uint8_t gpu[6] = {d.gpu.backend, d.gpu.pixelFormat, d.gpu.presentMode,
                               d.gpu.alphaMode, d.gpu.colorSpace, d.gpu.vsync};
  std::memcpy(r + 8, gpu, sizeof gpu);
  r[14] = d.reserved;
  putF(r + 16, d.frame.x), putF(r + 20, d.frame.y), putF(r + 24, d.frame.width), putF(r + 28, d.frame.height);
  const std::size_t lengths[7] = {d.label.size(), d.parent.value_or("").size(), d.role.size(),
                                  d.accessibilityLabel.size(), d.text.size(), d.command.size(), d.url.size()};
  // The seven lengths take eight bytes each from offset 32: the label's at 32, the url's at 80,
  // ending before 88. The label bytes start at 96, so a further length would still fit, but two
  // would overrun them.
  for (std::size_t i = 0; i < 7; ++i) putLength(r + 32 + 8 * i, lengths[i]);
  // At most 64 label bytes are copied, while the first length holds the full size. A 70-byte label
  // therefore shows 64 bytes and a length of 70, which lets the hook tell that it was cut.
  if (!d.label.empty()) std::memcpy(r + 96, d.label.data(), std::min<std::size_t>(d.label.size(), 64));
  std::uint32_t outcome = askShellAdmission(hook, r, sizeof r, 8);
  // The command is streamed only after the fixed request was accepted with 0; otherwise the first
  // refusal stands and the stream is skipped.
  if (outcome == 0 && !d.command.empty()) outcome = streamAdmissionText(hook, kCommandTextFamily, d.command);
  return shellAdmissionOutcome(outcome);
}

// The update counterpart of admitCreateByHook. Its mask tests whether each field is present, not
// whether it is empty, because an update may set a text to the empty string. Changing only layer
// and url gives 2 + 256 = 258.
PlatformError admitUpdateByHook(ExtensionHook hook, std::string_view label, const ViewUpdate& u) noexcept {
  std::uint8_t r[kShellViewRequestBytes] = {};
  put16(r, kShellAdmissionOperation);
  r[2] = 9;
  const std::uint32_t present = (u.frame ? 1u : 0u) | (u.layer ? 2u : 0u) | (u.visible ? 4u : 0u) |
                                (u.enabled ? 8u : 0u) | (u.role ? 16u : 0u) | (u.accessibilityLabel ? 32u : 0u) |
                                (u.text ? 64u : 0u) | (u.command ? 128u : 0u) | (u.url ? 256u : 0u);
  put32(r + 4, present);
  // Absent and false both write 0 here; bits 4 and 8 of the mask tell the hook which one was
  // meant.
  r[8] = u.visible.value_or(false) ? 1 : 0;
  r[9] = u.enabled.value_or(false) ? 1 : 0;
  // The signed layer is carried bit for bit, so -1 becomes 0xFFFFFFFF. An absent layer writes 0
  // and leaves its mask bit clear.
  put32(r + 12, std::bit_cast<std::uint32_t>(u.layer.value_or(0)));
  const Rect f = u.frame.value_or(Rect{});
  putF(r + 16, f.x), putF(r + 20, f.y), putF(r + 24, f.width), putF(r + 28, f.height);
  const std::size_t lengths[6] = {label.size(),
                                  u.role.value_or("").size(),
                                  u.accessibilityLabel.value_or("").size(),
                                  u.text.value_or("").size(),
                                  u.command.value_or("").size(),
                                  u.url.value_or("").size()};
  for (std::size_t i = 0; i < 6; ++i) putLength(r + 32 + 8 * i, lengths[i]);
  if (!label.empty()) std::memcpy(r + 96, label.data(), std::min<std::size_t>(label.size(), 64));
  std::uint32_t outcome = askShellAdmission(hook, r, sizeof r, 9);
  // Unlike creation, a command that is present but empty is streamed too, since here it is a
  // requested change.
  if (outcome == 0 && u.command) outcome = streamAdmissionText(hook, kCommandTextFamily, *u.command);
  return shellAdmissionOutcome(outcome);
}

// Builds the options for the platform's createView. The frame is a separate argument because a
// child web view passes its placed frame, while a native view passes the descriptor's frame
// unchanged. The options are filled from the descriptor's texts, so the descriptor has to outlive
// the platform call.
ViewOptions platformOptions(const ViewDescriptor& d, Rect frame) noexcept {
  ViewOptions o{};
  o.windowId = d.windowId;
  o.label = d.label;
  o.text = d.text;
  o.role = d.role;
  o.accessibilityLabel = d.accessibilityLabel;
  // An absent parent is passed as a null pointer with length zero.
  o.parent = d.parent ? Text(*d.parent) : Text(nullptr, 0);
  o.command = d.command;
  o.url = d.url;
  o.frame = frame;
  o.value = std::bit_cast<std::uint32_t>(d.layer);  // the layer travels in the value word
  o.enabled = d.enabled;
  o.visible = d.visible;
  o.flags[0] = d.reserved;
  o.flags[1] = d.transparent ? 1 : 0;
  o.flags[2] = d.bridge ? 1 : 0;
  const std::uint8_t gpu[6] = {d.gpu.backend, d.gpu.pixelFormat, d.gpu.presentMode,
                               d.gpu.alphaMode, d.gpu.colorSpace, d.gpu.vsync};
  std::memcpy(o.gpuOptions, gpu, sizeof gpu);
  o.kind = d.kind;
  return o;
}

// Copies a text without a terminator, so readers depend on the stored length. Text that does not
// fit leaves both buffer and length untouched. Empty text skips memcpy, as its data pointer may be
// null, and still sets the length to 0.
bool copyInto(char* buffer, std::size_t capacity, std::uint16_t& length, std::string_view text) noexcept {
  if (text.size() > capacity) return false;
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  length = static_cast<std::uint16_t>(text.size());
  return true;
}

// Stops at the first text that does not fit, so earlier ones may already be written when it
// returns false. createNativeView can accept that because the slot is not yet counted at that
// point.
bool copyTexts(ViewTexts& t, std::string_view role, std::string_view accessibilityLabel, std::string_view text,
               std::string_view command) noexcept {
  return copyInto(t.role, sizeof t.role, t.roleLength, role) &&
         copyInto(t.accessibilityLabel, sizeof t.accessibilityLabel, t.accessibilityLabelLength, accessibilityLabel) &&
         copyInto(t.text, sizeof t.text, t.textLength, text) &&
         copyInto(t.command, sizeof t.command, t.commandLength, command);
}

// Combines seconds and nanoseconds: 2 s and 5 ns give 2000000005. If the clock cannot be read the
// result is 0.
std::uint64_t monotonicNs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Undoes a platform creation whose record cannot be written.
void undoCreation(const PlatformInterface& platform, std::uint64_t windowId, std::string_view label) noexcept {
  if (platform.slots.closeView != nullptr) platform.slots.closeView(platform.context, windowId, Text(label));
}

// Runs the checks that need the shell's state, creates the view on the platform, then appends its
// record. The capacity check comes before the platform call, so a full table leaves nothing to
// undo.
ViewAdmissionResult createChildWebView(BridgeRouter& router, const ViewDescriptor& d) noexcept {
  WindowShell& shell = *router.shell;
  RuntimeState& runtime = *router.runtime;
  if (!shell.webLayerBuilt) return refuse(PlatformError::WebViewLayerNotBuilt);
  if (PlatformError e = admitShellRequest(runtime.hooks.shellAdmission, 2, d.label); failed(e)) return refuse(e);
  if (PlatformError e = admitWebViewUrl(runtime.hooks.bridgeDescriptor, runtime.hooks.bridgeAuthorization, router.settings.admission.builtinOrigins,
                                        d.url);
      failed(e))
    return refuse(e);
  if (PlatformError e = admitShellFrame(runtime.hooks.shellAdmission, 2, d.frame); failed(e)) return refuse(e);
  if (shell.webViewCount >= kMaxShellWebViews) return refuse(PlatformError::WebViewLimitReached);
  // Placement takes the parent and the requested frame and can fail. Its result is what the
  // platform receives; the requested frame is kept separately in the record.
  auto placed = placeWebViewFrame(shell, runtime, d.windowId, d.parent, d.frame);
  if (!placed) return refuse(placed.error());
  const PlatformInterface& platform = runtime.options.platform;
  // This error stands if the platform offers neither creation slot.
  PlatformError created = PlatformError::UnsupportedService;
  // The general createView slot is preferred. The createWebView fallback takes a smaller set of
  // options, without the parent, role, texts or command.
  if (platform.slots.createView != nullptr) {
    const ViewOptions options = platformOptions(d, *placed);
    created = platform.slots.createView(platform.context, &options);
  } else if (platform.slots.createWebView != nullptr) {
    const WebViewOptions options{d.windowId, Text(d.label), Text(d.url), *placed, d.layer,
                                 {d.reserved, static_cast<std::uint8_t>(d.transparent), static_cast<std::uint8_t>(d.bridge)}};
    created = platform.slots.createWebView(platform.context, &options);
  }
  if (failed(created)) return refuse(created);
  // The platform view already exists here, so a url too long for the record has to close it again
  // before refusing.
  if (d.url.size() > kMaxWebViewUrlBytes) {
    undoCreation(platform, d.windowId, d.label);
    return refuse(PlatformError::NoSpaceLeft);
  }
  // The count rises only now, after the platform call succeeded and the url is known to fit.
  WebViewRecord& v = shell.webViews[shell.webViewCount++];
  v = WebViewRecord{};
  v.creationOrder = ++shell.serial;
  v.windowId = d.windowId;
  std::memcpy(v.label, d.label.data(), d.label.size());
  v.labelLength = d.label.size();
  if (d.parent) {
    std::memcpy(v.parentLabel, d.parent->data(), d.parent->size());
    v.parentLabelLength = d.parent->size();
    v.hasParent = true;
  }
  if (!d.url.empty()) std::memcpy(v.url, d.url.data(), d.url.size());
  v.urlLength = d.url.size();
  v.zoom = 1.0;
  // Both frames are stored: the placed one as given to the platform, and the requested one as the
  // caller stated it. An update to the frame replaces both.
  v.frame = *placed;
  v.relativeFrame = d.frame;
  v.layer = d.layer;
  // Only the lowest bit of the reserved byte counts: 3 sets the flag and 2 does not.
  v.shellFlag = (d.reserved & 1u) != 0;
  v.transparent = d.transparent;
  v.bridge = d.bridge;
  v.open = true;
  requestRuntimeFrame(runtime, 2);
  ViewStateSnapshot entries[kWindowViewListCapacity];
  const std::size_t n = listWindowViews(shell, runtime, d.windowId, entries, kWindowViewListCapacity);
  // The answer comes from the window's view list instead of the new record. The search runs from
  // the end and compares the kind as well as the label, so an entry of another kind cannot match.
  for (std::size_t i = n; i > 0; --i)
    if (entries[i - 1].label == d.label && entries[i - 1].kind == kWebViewKind) return {entries[i - 1], PlatformError::Success};
  return refuse(PlatformError::WebViewNotFound);
}

// Creates the platform view first, then fills the next free slot of the runtime's view table.
// Until viewCount is raised the slot is not part of the table, so a refusal before that adds no
// view.
ViewAdmissionResult createNativeView(BridgeRouter& router, const ViewDescriptor& d) noexcept {
  WindowShell& shell = *router.shell;
  RuntimeState& runtime = *router.runtime;
  if (runtime.viewCount >= kMaxNativeViews) return refuse(PlatformError::ViewLimitReached);
  const PlatformInterface& platform = runtime.options.platform;
  if (platform.slots.createView == nullptr) return refuse(PlatformError::UnsupportedViewKind);
  const ViewOptions options = platformOptions(d, d.frame);
  if (PlatformError e = platform.slots.createView(platform.context, &options); failed(e)) return refuse(e);
  ViewRecord& v = runtime.views[runtime.viewCount];
  // The slot keeps the history buffers it owns; everything else starts afresh.
  const OwnedBuffer history[2] = {v.history[0], v.history[1]};
  const bool historyPresent[2] = {v.historyPresent[0], v.historyPresent[1]};
  // Assigning a default record wipes the whole slot, including the buffer fields saved above. They
  // are put back before the text checks, so they also survive when the creation is undone.
  v = ViewRecord{};
  v.history[0] = history[0];
  v.history[1] = history[1];
  v.historyPresent[0] = historyPresent[0];
  v.historyPresent[1] = historyPresent[1];
  if (!copyTexts(v.texts, d.role, d.accessibilityLabel, d.text, d.command) || d.label.size() > sizeof v.label ||
      (d.parent && d.parent->size() > sizeof v.parentLabel)) {
    undoCreation(platform, d.windowId, d.label);
    return refuse(PlatformError::NoSpaceLeft);
  }
  ++runtime.viewCount;
  // Id 0 is skipped: with the counter at 0 the view gets id 1 and the counter moves to 2.
  if (runtime.viewIdCounter == 0) runtime.viewIdCounter = 1;
  v.id = runtime.viewIdCounter++;
  v.windowId = d.windowId;
  std::memcpy(v.label, d.label.data(), d.label.size());
  v.labelLength = static_cast<std::uint8_t>(d.label.size());
  if (d.parent) {
    std::memcpy(v.parentLabel, d.parent->data(), d.parent->size());
    v.parentLabelLength = static_cast<std::uint8_t>(d.parent->size());
    v.hasParent = true;
  }
  v.kind = d.kind;
  v.frame = d.frame;
  v.layer = d.layer;
  v.visible = d.visible;
  v.enabled = d.enabled;
  v.transparent = d.transparent;
  v.bridge = d.bridge;
  setUndrawnViewFigures(v.gpu, v.canvas);
  if (d.kind == kGpuSurfaceKind) {
    v.gpuOptions = d.gpu;
    // The creation time is written after setUndrawnViewFigures, which is handed the same gpu
    // figures.
    v.gpu.creationTimeNs = monotonicNs();
  }
  const WindowRecord* window = openWindow(shell, d.windowId);
  // The window may be null here, because a coordination hook can accept the window lookup in
  // admitViewCreate without openWindow being asked. Such a view starts as not focused.
  v.windowFocused = runtime.applicationActive != 0 && window != nullptr && window->focused;
  v.layoutContext = defaultLayoutContext();
  v.paintSettings = kDefaultPaintContext;
  requestRuntimeFrame(runtime, 2);
  return {snapshotViewState(v), PlatformError::Success};
}

// The view an update addresses.
enum class Target { main, webView, native };

}  // namespace

// Checks run in a fixed order, which decides the error reported when several things are wrong:
// reserved flag, window, descriptor fields, duplicate label, parent. Creation starts after the
// last of them.
ViewAdmissionResult admitViewCreate(BridgeRouter& router, const ViewDescriptor& d) noexcept {
  WindowShell& shell = *router.shell;
  RuntimeState& runtime = *router.runtime;
  const ExtensionHook admission = runtime.hooks.shellAdmission;
  // The lowest reserved bit is accepted for web views alone; it ends up as the record's shellFlag.
  if ((d.reserved & 1u) != 0 && d.kind != kWebViewKind) return refuse(PlatformError::InvalidViewOptions);
  const ExtensionHook coordination = runtime.hooks.viewCoordination;
  // When a coordination hook is installed, its decision replaces the built-in check for an open
  // window. A decision of 0 means go on, and other values are turned into an error.
  if (coordination != nullptr) {
    const std::uint32_t decision =
        decideViewCoordination(coordination, shell, runtime, {ViewQuestion::windowLookup, d.windowId, d.label})
            .decision;
    if (decision != 0) return refuse(viewCoordinationError(decision));
  } else if (openWindow(shell, d.windowId) == nullptr) {
    return refuse(PlatformError::WindowNotFound);
  }
  if (PlatformError e = admission != nullptr ? admitCreateByHook(admission, d) : admitDescriptorFields(d); failed(e))
    return refuse(e);
  // Labels are unique within a window across native and web views, and "main" is reserved for the
  // window's main view. The same label in another window is no conflict.
  if (d.label == "main" || findViewByLabel(runtime, d.windowId, d.label) || findViewSlot(shell, d.windowId, d.label)) {
    return refuse(PlatformError::DuplicateViewLabel);
  }
  if (coordination != nullptr) {
    // The parent check is the hook's: the view's label and its parent label, when it has one.
    const std::uint32_t decision =
        decideViewCoordination(coordination, shell, runtime,
                               {ViewQuestion::creation, d.windowId, d.label, {}, 0xFFFFFFFFu, 0, {}, d.parent})
            .decision;
    if (decision != 0) return refuse(viewCoordinationError(decision));
  } else if (d.parent) {
    // The duplicate check has shown that this label is not registered yet, so a view naming itself
    // as parent would otherwise end in ViewNotFound. This line reports it as an invalid option
    // instead.
    if (*d.parent == d.label) return refuse(PlatformError::InvalidViewOptions);
    // A parent may be the main view, a native view or a web view, but it must already exist in the
    // same window, so parents are created before their children.
    const bool parentExists = *d.parent == "main" || findViewByLabel(runtime, d.windowId, *d.parent) ||
                              findViewSlot(shell, d.windowId, *d.parent);
    if (!parentExists) return refuse(PlatformError::ViewNotFound);
  }
  return d.kind == kWebViewKind ? createChildWebView(router, d) : createNativeView(router, d);
}

// Validates the fields, resolves the label to one of three targets, applies the change there, then
// marks the region dirty and answers with fresh state. Absent fields leave the stored value as it
// was.
ViewAdmissionResult admitViewUpdate(BridgeRouter& router, std::uint64_t windowId, std::string_view label,
                                    const ViewUpdate& u) noexcept {
  WindowShell& shell = *router.shell;
  RuntimeState& runtime = *router.runtime;
  const ExtensionHook admission = runtime.hooks.shellAdmission;
  auto windowIndex = findWindowById(shell, windowId);
  if (!windowIndex || !shell.windows[*windowIndex].open) return refuse(PlatformError::WindowNotFound);
  WindowRecord& window = shell.windows[*windowIndex];
  if (admission != nullptr) {
    if (PlatformError e = admitUpdateByHook(admission, label, u); failed(e)) return refuse(e);
  } else {
    if (PlatformError e = admitShellRequest(0, label); failed(e)) return refuse(e);
    if (u.frame) {
      if (PlatformError e = admitShellFrame(0, *u.frame); failed(e)) return refuse(e);
    }
    // Absent texts are checked as empty strings, which pass the size limits.
    if (PlatformError e = checkTexts(u.role.value_or(""), u.accessibilityLabel.value_or(""), u.text.value_or(""));
        failed(e)) {
      return refuse(e);
    }
    if (u.command) {
      if (PlatformError e = validateCommandSegment(*u.command); failed(e)) return refuse(e);
    }
  }
  Target target;
  // For a web view this indexes the shell's webViews, for a native view the runtime's views. It
  // stays 0 and unused for the main view, whose state lives in the window record.
  std::size_t index = 0;
  if (label == "main") {
    target = Target::main;
  } else if (auto slot = findViewSlot(shell, windowId, label)) {
    target = Target::webView;
    index = *slot;
  } else if (auto view = findViewByLabel(runtime, windowId, label)) {
    target = Target::native;
    index = *view;
  } else {
    return refuse(PlatformError::ViewNotFound);
  }
  // Fields that the target cannot take are refused before the first platform call. Setting visible
  // on "main", for example, gives InvalidViewOptions and changes nothing.
  if (u.url && target != Target::webView) return refuse(PlatformError::InvalidViewOptions);
  if (target != Target::native && (u.role || u.accessibilityLabel || u.text || u.command || u.visible || u.enabled)) {
    return refuse(PlatformError::InvalidViewOptions);
  }
  const PlatformInterface& platform = runtime.options.platform;
  const PlatformSlots& slots = platform.slots;

  if (target == Target::main) {
    // Without a main web view there is nothing to move on the platform, so frame and layer are
    // only recorded in the window.
    const bool showsWeb = hasMainWebView(shell, window);
    if (u.frame) {
      if (PlatformError e = admitShellFrame(runtime.hooks.shellAdmission, 2, *u.frame); failed(e)) return refuse(e);
      if (showsWeb) {
        if (slots.setWebViewFrame == nullptr) return refuse(PlatformError::UnsupportedService);
        if (PlatformError e = slots.setWebViewFrame(platform.context, windowId, Text("main"), *u.frame); failed(e))
          return refuse(e);
      }
      // Stored after the platform call has succeeded, so a refused move leaves the old frame in
      // the record.
      window.mainWebViewFrame = *u.frame;
      window.mainWebViewFramePinned = true;
      // The call is given no frame, only the label, so the new frame has to be in the record
      // before descendants are repositioned.
      if (PlatformError e = repositionDescendants(shell, runtime, windowId, "main", 0); failed(e)) return refuse(e);
    }
    if (u.layer) {
      if (showsWeb) {
        if (slots.setWebViewLayer == nullptr) return refuse(PlatformError::UnsupportedService);
        if (PlatformError e = slots.setWebViewLayer(platform.context, windowId, Text("main"), *u.layer); failed(e))
          return refuse(e);
      }
      window.mainWebViewLayer = *u.layer;
    }
  } else if (target == Target::webView) {
    WebViewRecord& web = shell.webViews[index];
    // Frame, layer and url are applied in turn, each with its own platform call. If the url is
    // refused, a frame or layer from the same update is already in effect.
    if (u.frame) {
      if (PlatformError e = admitShellFrame(runtime.hooks.shellAdmission, 2, *u.frame); failed(e)) return refuse(e);
      // The requested frame is placed again using the parent recorded at creation, since an update
      // cannot name a new one.
      auto placed = placeWebViewFrame(shell, runtime, windowId,
                                      web.hasParent ? std::optional<std::string_view>(web.parentText()) : std::nullopt,
                                      *u.frame);
      if (!placed) return refuse(placed.error());
      if (slots.setWebViewFrame == nullptr) return refuse(PlatformError::UnsupportedService);
      if (PlatformError e = slots.setWebViewFrame(platform.context, windowId, Text(label), *placed); failed(e))
        return refuse(e);
      web.frame = *placed;
      web.relativeFrame = *u.frame;
      if (PlatformError e = repositionDescendants(shell, runtime, windowId, label, 0); failed(e)) return refuse(e);
    }
    if (u.layer) {
      if (slots.setWebViewLayer == nullptr) return refuse(PlatformError::UnsupportedService);
      if (PlatformError e = slots.setWebViewLayer(platform.context, windowId, Text(label), *u.layer); failed(e))
        return refuse(e);
      web.layer = *u.layer;
    }
    if (u.url) {
      if (PlatformError e =
              admitWebViewUrl(runtime.hooks.bridgeDescriptor, runtime.hooks.bridgeAuthorization, router.settings.admission.builtinOrigins, *u.url);
          failed(e))
        return refuse(e);
      if (slots.navigateWebView == nullptr) return refuse(PlatformError::UnsupportedService);
      // The size is checked before navigating, so the platform does not move to a url that the
      // record has no room for.
      if (u.url->size() > kMaxWebViewUrlBytes) return refuse(PlatformError::NoSpaceLeft);
      if (PlatformError e = slots.navigateWebView(platform.context, windowId, Text(label), Text(*u.url)); failed(e))
        return refuse(e);
      std::memcpy(web.url, u.url->data(), u.url->size());
      web.urlLength = u.url->size();
    }
  } else {
    // A native view takes the whole change in one platform call, unlike the other targets with a
    // slot for each property.
    if (slots.updateView == nullptr) return refuse(PlatformError::UnsupportedViewKind);
    // An absent text becomes a null pointer with length zero.
    auto optionalText = [](const std::optional<std::string_view>& t) { return t ? Text(*t) : Text(nullptr, 0); };
    ui::ViewUpdate change{};
    change.text = optionalText(u.text);
    change.role = optionalText(u.role);
    change.accessibilityLabel = optionalText(u.accessibilityLabel);
    change.command = optionalText(u.command);
    // The present flags are needed because the values alone are ambiguous: visible is false both
    // when it is absent and when the caller asks to hide the view.
    change.framePresent = u.frame.has_value();
    if (u.frame) change.frame = *u.frame;
    change.valuePresent = u.layer.has_value();
    if (u.layer) change.value = std::bit_cast<std::uint32_t>(*u.layer);
    change.visiblePresent = u.visible.has_value();
    change.visible = u.visible.value_or(false);
    change.enabledPresent = u.enabled.has_value();
    change.enabled = u.enabled.value_or(false);
    if (PlatformError e = slots.updateView(platform.context, windowId, Text(label), &change); failed(e))
      return refuse(e);
    // From here the platform has accepted the change, so the record follows field by field.
    ViewRecord& v = runtime.views[index];
    if (u.frame) v.frame = *u.frame;
    if (u.layer) v.layer = *u.layer;
    if (u.visible) v.visible = *u.visible;
    if (u.enabled) v.enabled = *u.enabled;
    ViewTexts& t = v.texts;
    if (u.role) copyInto(t.role, sizeof t.role, t.roleLength, *u.role);
    if (u.accessibilityLabel)
      copyInto(t.accessibilityLabel, sizeof t.accessibilityLabel, t.accessibilityLabelLength, *u.accessibilityLabel);
    if (u.text) copyInto(t.text, sizeof t.text, t.textLength, *u.text);
    if (u.command) copyInto(t.command, sizeof t.command, t.commandLength, *u.command);
    if (u.frame) {
      if (PlatformError e = repositionDescendants(shell, runtime, windowId, label, 0); failed(e)) return refuse(e);
    }
  }
  // When the dirty list is full the region is left out, but the frame below is still requested.
  if (u.frame && runtime.dirtyRegionCount < kMaxDirtyRegions) runtime.dirtyRegions[runtime.dirtyRegionCount++] = *u.frame;
  requestRuntimeFrame(runtime, 2);

  ViewStateSnapshot entries[kWindowViewListCapacity];
  const std::size_t n = listWindowViews(shell, runtime, windowId, entries, kWindowViewListCapacity);
  const ViewStateSnapshot* found = nullptr;
  // The first entry with the label ends the search. The list is read after the changes above, so
  // it shows the new values.
  for (std::size_t i = 0; i < n && found == nullptr; ++i)
    if (entries[i].label == label) found = &entries[i];
  if (found == nullptr) return refuse(PlatformError::ViewNotFound);
  // A view that is closed, hidden or disabled cannot keep the focus. Disabling the focused view,
  // for example, brings the update here so that the window's focus is repaired.
  if (found->focused && (!found->open || !found->visible || !found->enabled)) {
    const ViewStateSnapshot answer = *found;
    if (PlatformError e = repairWindowFocus(shell, runtime, windowId); failed(e)) return refuse(e);
    ViewStateSnapshot after = answer;
    // The repair may have changed the native view's record after the list was filled, so its
    // snapshot is taken again.
    if (target == Target::native) after = snapshotViewState(runtime.views[index]);
    return {after, PlatformError::Success};
  }
  return {*found, PlatformError::Success};
}

}  // namespace ui::bridge
