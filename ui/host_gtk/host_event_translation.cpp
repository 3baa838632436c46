// Host events become platform events: one record per host event, handed to the runtime's
// callback. A failing callback marks the run failed and ends the loop.
#include <vector>

#include "ui/host_gtk/linux_platform.h"

namespace ui::host_gtk {
namespace {

// The limit counts kept paths: an empty stretch between zero bytes adds none, so it uses up no
// room. Once it is reached the rest of the drop is ignored, and the event still goes out with the
// paths gathered so far.
constexpr std::size_t kMaxDroppedPaths = 4'097;

// The braces fill ModifierFlags by position, so the bit order here has to agree with the member
// order there. A mask of 21 (1 + 4 + 16) sets primary, control and shift and leaves command and
// option clear.
ModifierFlags modifierFlags(std::uint32_t m) {
  return {(m & 1u) != 0, (m & 2u) != 0, (m & 4u) != 0, (m & 8u) != 0, (m & 16u) != 0};
}

// The way to the runtime for translated events and bridge messages alike. Without a callback or
// its user data the event is dropped, and the run does not count as failed. The event is passed by
// address from the caller's stack, so a callback that wants to keep it has to copy it.
void deliver(RunRecord& run, const PlatformEvent& event) {
  if (run.callback == nullptr || run.userData == nullptr) return;
  if (run.callback(run.userData, &event) != PlatformError::Success) {
    run.failed = true;
    // The failure is recorded even without a context; only the request to leave the loop needs the
    // host that the context holds.
    if (run.context != nullptr) postQuit(run.context->host);
  }
}

// The label, title, frame and flags of a window the host reported without a label, from the
// declarations start-up made.
void fillFromDeclarations(const LinuxPlatformContext& context, std::uint64_t windowId, WindowFramePayload& p) {
  // The list holds pointers into the context and not copies, so it must not outlive this call.
  // With no declared windows the main window stands in as a list of one, and the loop below
  // handles both cases.
  std::vector<const WindowDeclaration*> list;
  if (context.declaredWindows.empty()) {
    list.push_back(&context.mainWindow);
  } else {
    for (const WindowDeclaration& d : context.declaredWindows) list.push_back(&d);
  }
  p.id = windowId;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WindowDeclaration& d = *list[i];
    // A declared id of 0 or 1 means the id comes from the position: 1 for the first entry, index +
    // 1 for later ones. Declared ids 0, 0, 9 therefore answer to 1, 2 and 9. The first entry whose
    // id matches wins.
    const std::uint64_t id = (d.id == 0 || d.id == 1) ? (i == 0 ? 1 : i + 1) : d.id;
    if (id != windowId) continue;
    // The first declaration is labelled "main" whatever label it carries; a later one without a
    // label becomes "window".
    p.label = i == 0 ? Text("main") : (d.label.empty() ? Text("window") : Text(d.label));
    p.title = d.title.empty() ? Text(context.defaultTitle) : Text(d.title);
    p.frame = d.frame;
    p.scaleFactor = 1.0f;
    p.open = true;
    p.hidden = d.visibilityMode == 2 && d.frame.x == 0 && d.frame.y == 0;
    return;
  }
  // No declaration has this id. The event still goes out, with an empty label, the default title
  // and a 720 by 480 frame, so the receiver can tell the case by the empty label.
  p.label = Text("", 0);
  p.title = Text(context.defaultTitle);
  p.frame = Rect{0, 0, 720, 480};
  p.scaleFactor = 1.0f;
  p.open = true;
}

}  // namespace

// Called with the RunRecord as an untyped pointer, which must not be null. Each case builds a
// fresh event and fills the payload member that belongs to its kind; reading another member of the
// payload for that kind would be wrong. All cases but the dropped files leave by the shared
// deliver at the end.
void translateHostEvent(void* runRecord, const HostEvent* h) {
  auto& run = *static_cast<RunRecord*>(runRecord);
  PlatformEvent e{};
  switch (h->type) {
    case HostEventType::frame: e = makePlatformEvent(PlatformEventKind::frame_requested); break;
    case HostEventType::stop: e = makePlatformEvent(PlatformEventKind::app_shutdown); break;
    case HostEventType::activated: e = makePlatformEvent(PlatformEventKind::app_activated); break;
    case HostEventType::deactivated: e = makePlatformEvent(PlatformEventKind::app_deactivated); break;
    case HostEventType::wake: e = makePlatformEvent(PlatformEventKind::wake); break;
    case HostEventType::surfaceResized: {
      e = makePlatformEvent(PlatformEventKind::surface_resized);
      SurfaceRecord& s = e.payload.surfaceResized;
      s.windowId = h->windowId;
      s.width = static_cast<float>(h->width);
      s.height = static_cast<float>(h->height);
      s.scaleFactor = static_cast<float>(h->scale);
      // Stored before the event is delivered, so a callback that reads the context's current
      // surface already finds the new size. The last resize wins, whichever window it came from.
      if (run.context != nullptr) run.context->currentSurface = s;
      break;
    }
    case HostEventType::windowFrame: {
      e = makePlatformEvent(PlatformEventKind::window_frame_changed);
      WindowFramePayload& p = e.payload.windowFrame;
      // The size of the label decides who describes the window: with a label the host's own fields
      // are used, without one the declarations are. With neither a label nor a context the payload
      // stays as makePlatformEvent built it.
      if (h->windowLabel.size != 0) {
        p.id = h->windowId;
        p.label = h->windowLabel;
        // The host's title is kept when it has text, and also when there is no context to take a
        // default from.
        p.title = h->windowTitle.size != 0 || run.context == nullptr ? h->windowTitle : Text(run.context->defaultTitle);
        p.frame = Rect{static_cast<float>(h->x), static_cast<float>(h->y), static_cast<float>(h->width),
                       static_cast<float>(h->height)};
        p.scaleFactor = static_cast<float>(h->scale);
        p.open = h->windowOpen != 0;
        p.focused = h->windowFocused != 0;
        p.maximized = h->windowMaximized != 0;
        p.hidden = h->windowHidden != 0;
      } else if (run.context != nullptr) {
        fillFromDeclarations(*run.context, h->windowId, p);
      }
      break;
    }
    case HostEventType::shortcut:
      e = makePlatformEvent(PlatformEventKind::shortcut);
      e.payload.shortcut = {h->shortcutId, h->shortcutKey, h->windowId, modifierFlags(h->modifiers)};
      break;
    case HostEventType::nativeCommand:
      e = makePlatformEvent(PlatformEventKind::native_command);
      e.payload.nativeCommand = {h->command, h->windowId, h->viewLabel};
      break;
    case HostEventType::filesDropped: {
      // The paths live in this frame for the length of the callback.
      std::vector<Text> paths;
      const std::string_view bytes = h->droppedPaths.view();
      std::size_t start = 0;
      // The test is <= so that a last path without a closing zero byte is handled the same way as
      // one with it. For the five bytes a, 0, 0, b, 0 the start moves through 0, 2, 3 and 5,
      // giving "a", nothing, "b" and nothing, and then 6 ends the loop.
      while (start <= bytes.size() && paths.size() < kMaxDroppedPaths) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) paths.emplace_back(bytes.data() + start, end - start);
        start = end + 1;
      }
      e = makePlatformEvent(PlatformEventKind::files_dropped);
      FilesDroppedPayload& p = e.payload.filesDropped;
      p.windowId = h->windowId;
      p.viewLabel = Text("", 0);
      p.paths = paths.data();
      p.pathCount = paths.size();
      // Delivered here and not after the switch, because the payload points into the local vector,
      // which is gone once this block ends.
      deliver(run, e);
      return;
    }
    case HostEventType::menuCommand:
      e = makePlatformEvent(PlatformEventKind::menu_command);
      e.payload.menuCommand = {h->command, h->windowId};
      break;
    case HostEventType::notificationCommand:
      e = makePlatformEvent(PlatformEventKind::notification_command);
      e.payload.notificationCommand = {h->command, h->windowId};
      break;
    case HostEventType::trayCommand:
      e = makePlatformEvent(PlatformEventKind::tray_command);
      // The tray events carry the fixed status item id 1, whatever window the host names.
      e.payload.trayCommand = {h->command, h->windowId, 1};
      break;
    case HostEventType::trayAction:
      e = makePlatformEvent(PlatformEventKind::tray_action);
      e.payload.trayAction = {1, h->trayItemId};
      break;
    case HostEventType::gpuSurfaceFrame: {
      e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
      GpuSurfaceFramePayload& p = e.payload.gpuSurfaceFrame;
      p.windowId = h->windowId;
      p.label = h->viewLabel;
      p.width = static_cast<float>(h->width);
      p.height = static_cast<float>(h->height);
      p.scaleFactor = static_cast<float>(h->scale);
      p.frameIndex = h->frameNumber;
      p.timestampNs = h->timestampNs;
      p.frameIntervalNs = h->frameIntervalNs;
      // In nanoseconds, about one sixtieth of a second per frame; the first frame gets 150
      // milliseconds. Both are constants and do not follow the frame interval the host measured.
      p.inputLatencyBudgetNs = 16'666'667;
      p.firstFrameLatencyBudgetNs = 150'000'000;
      p.nonblank = h->centerColorValid != 0;
      p.sampleColor = h->centerColor;
      p.packetDecodeNs = h->decodeNs;
      p.packetDrawNs = h->drawNs;
      p.occluded = h->occluded != 0;
      break;
    }
    case HostEventType::gpuSurfaceResized:
      e = makePlatformEvent(PlatformEventKind::gpu_surface_resized);
      e.payload.gpuSurfaceResized = {h->windowId, h->viewLabel,
                                     Rect{static_cast<float>(h->x), static_cast<float>(h->y),
                                          static_cast<float>(h->width), static_cast<float>(h->height)},
                                     static_cast<float>(h->scale)};
      break;
    case HostEventType::gpuSurfaceInput: {
      // Indexed by the host's input kind, so the order of the entries is the mapping. Several host
      // kinds share one platform kind, and the table cannot be read backwards.
      static constexpr std::uint8_t kKinds[16] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 2, 3, 3, 3, 5};
      e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
      GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
      p.windowId = h->windowId;
      p.label = h->viewLabel;
      // The bound keeps the index inside the table; a host kind of 16 or more becomes 3.
      p.kind = h->inputKind < 16 ? kKinds[h->inputKind] : 3;
      p.timestampNs = h->timestampNs;
      p.x = static_cast<float>(h->x);
      p.y = static_cast<float>(h->y);
      p.button = h->button;
      p.deltaX = static_cast<float>(h->wheelDeltaX);
      p.deltaY = static_cast<float>(h->wheelDeltaY);
      // Host kinds 4 and 15 both map to 5, and this flag is what still tells them apart.
      p.scrollIsDetented = h->inputKind == 15;
      p.key = h->keyName;
      p.text = h->text;
      p.compositionCursorPresent = h->hasCursor != 0;
      p.compositionCursor = static_cast<std::uint32_t>(h->cursor);
      p.modifiers = modifierFlags(h->modifiers);
      break;
    }
    case HostEventType::timer:
      e = makePlatformEvent(PlatformEventKind::timer);
      e.payload.timer = {h->timerTag, h->timestampNs};
      break;
    case HostEventType::appearance:
      e = makePlatformEvent(PlatformEventKind::appearance_changed);
      // Only a darkMode of exactly 1 gives colour scheme 1; any other value gives 0.
      e.payload.appearance = {static_cast<std::uint8_t>(h->darkMode == 1 ? 1 : 0), h->reducedMotion != 0,
                              h->highContrast != 0};
      break;
    case HostEventType::audio: {
      e = makePlatformEvent(PlatformEventKind::audio);
      AudioPayload& p = e.payload.audio;
      // States 0 to 4 pass through unchanged and anything above becomes 3, so a state of 9 is
      // reported as 3.
      p.kind = static_cast<std::uint8_t>(h->audioState < 5 ? h->audioState : 3);
      p.positionMs = h->positionMs;
      p.durationMs = h->durationMs;
      p.playing = h->playing != 0;
      p.buffering = h->buffering != 0;
      // Copies as many bands as the host event has, so the payload's array must be at least that
      // long.
      std::copy(std::begin(h->bands), std::end(h->bands), std::begin(p.bands));
      break;
    }
    case HostEventType::contextMenuAction:
      e = makePlatformEvent(PlatformEventKind::context_menu_action);
      e.payload.contextMenuAction = {h->windowId, h->viewLabel, h->contextMenuToken, h->contextMenuChoice};
      break;
    case HostEventType::viewFocused:
      e = makePlatformEvent(PlatformEventKind::view_focused);
      e.payload.viewFocused = {h->windowId, h->viewLabel};
      break;
    // A type that has no case of its own is reported as a start as well, so a new host type needs
    // a case here before it can mean anything else.
    case HostEventType::start:
    default: e = makePlatformEvent(PlatformEventKind::app_start); break;
  }
  deliver(run, e);
}

// Bridge messages come with their own arguments instead of a HostEvent but end in the same
// deliver, so a failing callback stops the run here too.
void forwardBridgeMessage(void* runRecord, std::uint64_t windowId, Text label, Text message, Text origin) {
  auto& run = *static_cast<RunRecord*>(runRecord);
  PlatformEvent e = makePlatformEvent(PlatformEventKind::bridge_message);
  // The payload takes message and origin before the window and label, unlike the parameters. Three
  // of the four are Text, so a swapped pair would still compile.
  e.payload.bridgeMessage = {message, origin, windowId, label};
  deliver(run, e);
}

}  // namespace ui::host_gtk
