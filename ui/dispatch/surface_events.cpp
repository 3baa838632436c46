// Frames and native canvas views: frame requests (media uploads, one automation command, the
// publication), GPU surface frames, input, scroll drivers and resizes, and the actions chosen in
// context menus and by assistive technology.
#include "ui/dispatch/internal/dispatch_internal.h"

namespace ui::dispatch {
namespace {

// At most one command per frame. A command file that cannot be read or parsed is traced; what a
// command does (and whether it fails) is the command's own business.
void runOneAutomationCommand(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  const LayerServices& ls = state.layerServices;
  if (ls.parseAutomationCommand == nullptr) return;
  AutomationCommand command{};
  ls.parseAutomationCommand(ls.context, &command, &state.options.automation, state.automationCommandBuffer,
                            sizeof state.automationCommandBuffer);
  if (failed(command.error)) {
    emitTraceRecord(state, "automation.command", command.error, std::string_view());
    return;
  }
  if (command.present != 0 && ls.runAutomationCommand != nullptr)
    (void)ls.runAutomationCommand(ls.context, &state, &descriptor, &command);
}

void publishFrame(RuntimeState& state, std::uint64_t startNs) noexcept {
  const std::uint64_t dirty = state.dirtyRegionCount;
  ++state.frameCounter;
  state.lastFrame.frameIndex = state.frameCounter;
  state.lastFrame.commands = state.routedBridgeMessages;
  state.lastFrame.dirtyRegions = dirty;
  state.lastFrame.reserved = 0;
  const std::uint64_t now = wallClockNs();
  state.lastFrame.publishTimeNs = now >= startNs ? now - startNs : 0;
  state.pendingFrame.pending = 0;
  state.routedBridgeMessages = 0;
  state.dirtyRegionCount = 0;
  if (state.options.logEnabled) {
    const LogField fields[] = {logUint("frame", state.frameCounter), logUint("dirty_regions", dirty)};
    emitObserverRecord(state, "runtime.frame", "frame published", fields, 2);
  }
}

PlatformError unsupported() noexcept { return PlatformError::UnsupportedService; }

}  // namespace


PlatformError handleFrameRequested(RuntimeState& state, const HostDescriptor& descriptor) noexcept {
  const std::uint64_t startNs = wallClockNs();
  const LayerServices& ls = state.layerServices;
  if (ls.uploadMediaSurfaceTextures != nullptr) ls.uploadMediaSurfaceTextures(ls.context, &state);
  if (state.options.automationEnabled != 0) runOneAutomationCommand(state, descriptor);
  if (state.pendingFrame.pending != 1) return PlatformError::Success;
  // A snapshot that cannot be written fails the event; the frame stays pending and the next
  // request tries again.
  if (state.options.automationEnabled != 0 && ls.publishAutomationSnapshot != nullptr)
    if (PlatformError e = ls.publishAutomationSnapshot(ls.context, &state); failed(e)) return e;
  publishFrame(state, startNs);
  if (descriptor.eventHandler == nullptr) return PlatformError::Success;
  // Straight to the handler: a frame every display refresh would flood the "runtime.event" log.
  RuntimeEvent frame = makeRuntimeEvent(RuntimeEventKind::lifecycle);
  frame.payload.lifecycle.phase = static_cast<std::uint64_t>(LifecyclePhase::frame);
  return absorb(state, "lifecycle", descriptor.eventHandler(descriptor.context, &state, &frame));
}

PlatformError handleSurfaceEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                 const PlatformEvent& event) noexcept {
  const LayerServices& ls = state.layerServices;
  const PlatformEventPayload& p = event.payload;
  PlatformError e = PlatformError::Success;
  switch (event.eventKind()) {
    case PlatformEventKind::gpu_surface_frame:
      e = ls.runFrameStep != nullptr ? ls.runFrameStep(ls.context, &state, &descriptor, &p.gpuSurfaceFrame)
                                     : unsupported();
      break;
    case PlatformEventKind::gpu_surface_input:
      e = ls.dispatchInput != nullptr ? ls.dispatchInput(ls.context, &state, &descriptor, &p.gpuSurfaceInput)
                                      : unsupported();
      break;
    case PlatformEventKind::gpu_surface_scroll_driver:
      e = ls.applyScrollDriverEvent != nullptr
              ? ls.applyScrollDriverEvent(ls.context, &state, &descriptor, &p.gpuSurfaceScrollDriver)
              : unsupported();
      break;
    case PlatformEventKind::context_menu_action:
      e = ls.handleTextClipboardCommand != nullptr
              ? ls.handleTextClipboardCommand(ls.context, &state, &descriptor, &p.contextMenuAction)
              : unsupported();
      break;
    case PlatformEventKind::widget_context_menu_action:
      e = ls.performWidgetContextMenuAction != nullptr
              ? ls.performWidgetContextMenuAction(ls.context, &state, &descriptor, &p.widgetContextMenuAction)
              : unsupported();
      break;
    case PlatformEventKind::widget_accessibility_action: {
      const WidgetAccessibilityActionPayload& a = p.widgetAccessibilityAction;
      AccessibilityActionRequest request{};
      request.widgetId = a.widgetId;
      request.text = a.text;
      if (a.selectionPresent) {
        request.selection.start = a.selectionStart;
        request.selection.end = a.selectionEnd;
        request.selection.present = 1;
      }
      request.actionKind = accessibilityActionKind(a.action);
      e = ls.performWidgetAccessibilityAction != nullptr
              ? ls.performWidgetAccessibilityAction(ls.context, &state, &descriptor, a.windowId, a.label, &request)
              : unsupported();
      break;
    }
    default:
      return PlatformError::Success;
  }
  return absorb(state, platformEventKindName(event.kind), e);
}

PlatformError gpuSurfaceResizedStep(RuntimeState& state, const HostDescriptor& descriptor,
                                    const GpuSurfaceResizedPayload& payload, std::uint8_t code) noexcept {
  if (code == 65) {
    const LayerServices& ls = state.layerServices;
    PlatformError e;
    if (ls.applyGpuSurfaceResize != nullptr) {
      e = ls.applyGpuSurfaceResize(ls.context, &state, &descriptor, &payload);
    } else {
      // Without the view layer nothing is stored; the application still hears of the resize.
      RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::gpu_surface_resized);
      event.payload.gpuSurfaceResized = payload;
      e = emitRuntimeEvent(state, descriptor, event);
    }
    return absorb(state, "gpu_surface_resized", e);
  }
  if (code == 44 && state.options.logEnabled) {
    const LogField fields[] = {logText("label", payload.label.view()), logFloat("width", payload.frame.width),
                               logFloat("height", payload.frame.height), logFloat("scale", payload.scaleFactor)};
    emitObserverRecord(state, "gpu_surface.resize", "gpu surface resized", fields, 4);
  }
  return PlatformError::Success;
}

PlatformError handleGpuSurfaceResized(RuntimeState& state, const HostDescriptor& descriptor,
                                      const GpuSurfaceResizedPayload& payload) noexcept {
  if (PlatformError stop = gpuSurfaceResizedStep(state, descriptor, payload, 65); failed(stop)) return stop;
  return gpuSurfaceResizedStep(state, descriptor, payload, 44);
}

}  // namespace ui::dispatch

namespace ui {

std::uint8_t accessibilityActionKind(std::uint32_t actionNumber) noexcept {
  // Action numbers follow the order actions are published in (focus .. dismiss, then the three
  // composition actions); kinds follow the widget action words (compositions before select).
  static constexpr std::uint8_t kKinds[16] = {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 7, 8, 9, 0, 0};
  return kKinds[actionNumber & 0xFu];
}

}  // namespace ui
