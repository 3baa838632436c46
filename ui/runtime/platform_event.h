// The platform event record: one fixed-size record per event that reaches the runtime, whether a
// host raised it, the null platform's script produced it, a replay read it back or the runtime
// made it itself. A payload area whose layout depends on the kind, then the kind byte.
//
// Texts in a payload are borrowed for the duration of the callback that receives the record; a
// receiver that keeps an event copies them. Kinds without a payload (app_start, app_activated,
// app_deactivated, frame_requested, app_shutdown, wake) carry an all-zero payload area.
//
//   PlatformEvent e = makePlatformEvent(PlatformEventKind::timer);
//   e.payload.timer = {.id = tag, .timestampNs = now};
#pragma once

#include <cstdint>
#include <cstring>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"

namespace ui {

struct ModifierFlags {
  bool primary, command, control, option, shift;
};

struct AppearancePayload {
  std::uint8_t colorScheme;  // 0 light, 1 dark
  bool reduceMotion;
  bool highContrast;
};

struct WindowFramePayload {
  std::uint64_t id;
  Text label;
  Text title;
  Rect frame;
  float scaleFactor;
  bool open, focused, maximized, fullscreen, hidden;
};

struct WindowLabelPayload {  // window_focused, view_focused
  std::uint64_t windowId;
  Text label;
};

struct BridgeMessagePayload {
  Text bytes;
  Text origin;
  std::uint64_t windowId;
  Text webviewLabel;
};

struct TrayActionPayload {
  std::uint32_t statusItemId;
  std::uint32_t itemId;
};

struct ShortcutPayload {
  Text id;
  Text key;
  std::uint64_t windowId;
  ModifierFlags modifiers;
};

struct NativeCommandPayload {
  Text name;
  std::uint64_t windowId;
  Text viewLabel;
};

struct MenuCommandPayload {  // menu_command, notification_command
  Text name;
  std::uint64_t windowId;
};

struct TrayCommandPayload {
  Text name;
  std::uint64_t windowId;
  std::uint32_t statusItemId;
};

struct TimerPayload {
  std::uint64_t id;
  std::uint64_t timestampNs;
};

struct FilesDroppedPayload {
  std::uint64_t windowId;
  Text viewLabel;
  const Text* paths;
  std::size_t pathCount;
  float x, y;
  bool pointPresent;
};

inline constexpr std::size_t kGpuFrameCanvasCounts = 52;

struct GpuSurfaceFramePayload {
  std::uint64_t windowId;
  Text label;
  float width, height;
  float scaleFactor;
  std::uint64_t frameIndex;
  std::uint64_t timestampNs;
  std::uint64_t frameIntervalNs;
  std::uint64_t inputTimestampNs;
  std::uint64_t inputLatencyNs;
  std::uint64_t inputLatencyBudgetNs;
  std::uint64_t inputLatencyBudgetExceededCount;
  bool inputLatencyBudgetOk;
  std::uint64_t firstFrameLatencyNs;
  std::uint64_t firstFrameLatencyBudgetNs;
  std::uint64_t firstFrameLatencyBudgetExceededCount;
  bool firstFrameLatencyBudgetOk;
  bool nonblank;
  std::uint32_t sampleColor;
  std::uint64_t packetDecodeNs;
  std::uint64_t packetDrawNs;
  bool occluded;
  std::uint8_t backend, pixelFormat, presentMode, alphaMode, colorSpace;
  bool vsync;
  std::uint8_t status;
  std::uint64_t canvasRevision;
  // canvas_command_count (0); the canvas frame statistics' counts in their order, from
  // canvas_frame_batch_count (1) to canvas_frame_gpu_packet_unsupported_command_count (49): the
  // encoder, pipeline, path geometry, image, layer, resource, visual effect, glyph atlas, text
  // layout and GPU packet counts with their upload, retain and evict counts; then
  // canvas_frame_change_count (50) and canvas_frame_budget_exceeded_count (51).
  std::uint64_t canvasCounters[kGpuFrameCanvasCounts];
  bool canvasFrameRequiresRender, canvasFrameFullRepaint, canvasFrameGpuPacketRepresentable,
      canvasFrameBudgetOk;
  bool canvasFrameDirtyBoundsPresent;
  Rect canvasFrameDirtyBounds;
  std::uint64_t canvasFrameProfileWorkUnits;
  std::uint8_t canvasFrameProfileRisk;
  float canvasFrameProfileSurfaceArea, canvasFrameProfileDirtyArea, canvasFrameProfileDirtyRatio;
  std::uint64_t widgetRevision;
  std::uint64_t widgetNodeCount, widgetSemanticsCount;
};

struct GpuSurfaceResizedPayload {
  std::uint64_t windowId;
  Text label;
  Rect frame;
  float scaleFactor;
};

struct GpuSurfaceInputPayload {
  std::uint64_t windowId;
  Text label;
  std::uint8_t kind;  // 0 to 14
  std::uint64_t timestampNs;
  std::uint64_t pointerId;
  float x, y;
  std::uint32_t button;
  float pressure;
  float deltaX, deltaY;
  bool scrollIsDetented;
  Text key;
  Text text;
  bool compositionCursorPresent;
  std::uint32_t compositionCursor;
  ModifierFlags modifiers;
  float scale;
};

struct GpuSurfaceScrollDriverPayload {
  std::uint64_t windowId;
  Text label;
  std::uint64_t driverId;
  float offsetX, offsetY;
  std::uint64_t timestampNs;
};

struct ContextMenuActionPayload {
  std::uint64_t windowId;
  Text label;
  std::uint64_t id;
  std::uint32_t itemIndex;
};

struct WidgetAccessibilityActionPayload {
  std::uint64_t windowId;
  Text label;
  std::uint8_t action;
  bool textPresent;
  Text text;
  bool selectionPresent;
  std::uint32_t selectionStart, selectionEnd;
  std::uint64_t widgetId;
};

struct WidgetContextMenuActionPayload {
  std::uint64_t windowId;
  Text viewLabel;
  std::uint64_t token;
  std::uint64_t itemId;
};

struct AudioPayload {
  std::uint64_t positionMs;
  std::uint64_t durationMs;
  std::uint8_t kind;  // 0 to 4
  bool playing;
  bool buffering;
  std::uint8_t bands[32];
};

struct VideoPayload {
  std::uint8_t kind;  // 0 to 3
  std::uint64_t token;
  std::uint64_t positionMs, durationMs;
  bool playing, buffering;
  std::uint32_t width, height;
};

union PlatformEventPayload {
  AppearancePayload appearance;
  SurfaceRecord surfaceResized;
  WindowFramePayload windowFrame;
  WindowLabelPayload windowFocused;
  WindowLabelPayload viewFocused;
  BridgeMessagePayload bridgeMessage;
  TrayActionPayload trayAction;
  ShortcutPayload shortcut;
  NativeCommandPayload nativeCommand;
  MenuCommandPayload menuCommand;
  TrayCommandPayload trayCommand;
  MenuCommandPayload notificationCommand;
  TimerPayload timer;
  FilesDroppedPayload filesDropped;
  GpuSurfaceFramePayload gpuSurfaceFrame;
  GpuSurfaceResizedPayload gpuSurfaceResized;
  GpuSurfaceInputPayload gpuSurfaceInput;
  GpuSurfaceScrollDriverPayload gpuSurfaceScrollDriver;
  ContextMenuActionPayload contextMenuAction;
  WidgetAccessibilityActionPayload widgetAccessibilityAction;
  WidgetContextMenuActionPayload widgetContextMenuAction;
  AudioPayload audio;
  VideoPayload video;
  unsigned char bytes[1];
};

struct PlatformEvent {
  PlatformEventPayload payload;
  std::uint8_t kind;  // PlatformEventKind in the low 5 bits

  PlatformEventKind eventKind() const noexcept { return static_cast<PlatformEventKind>(kind & 0x1F); }
};

// A record of the kind with an all-zero payload.
inline PlatformEvent makePlatformEvent(PlatformEventKind kind) noexcept {
  PlatformEvent e;
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.kind = static_cast<std::uint8_t>(kind);
  return e;
}

// The event callback given to the platform's run slot: (user data, event) -> error.
using PlatformEventCallback = PlatformError (*)(void* userData, const PlatformEvent* event);

}  // namespace ui
