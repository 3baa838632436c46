// Runtime events: what the runtime delivers to the application's event handler. A payload
// area followed by the kind byte (RuntimeEventKind, 5 bits). The lifecycle event's first word
// holds its phase in the low 3 bits; a command event carries its CommandInvocation, whose
// command id is also the name the delivery log writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "ui/runtime/platform_event.h"
#include "ui/runtime/platform_types.h"
#include "ui/runtime/text_edit_records.h"
#include "ui/runtime/view_records.h"

namespace ui {

enum class RuntimeEventKind : std::uint8_t {
  lifecycle = 0,
  appearance_changed = 1,
  command = 2,
  shortcut = 3,
  timer = 4,
  effects_wake = 5,
  audio = 6,
  video = 7,
  files_dropped = 8,
  gpu_surface_frame = 9,
  gpu_surface_resized = 10,
  gpu_surface_input = 11,
  canvas_widget_pointer = 12,
  canvas_widget_keyboard = 13,
  canvas_widget_scroll = 14,
  canvas_widget_file_drop = 15,
  canvas_widget_drag = 16,
  canvas_widget_context_menu = 17,
  canvas_widget_context_menu_shown = 18,
  canvas_widget_context_menu_dismissed = 19,
  canvas_widget_context_menu_request = 20,
  canvas_widget_dismiss = 21,
  canvas_widget_context_press = 22,
  canvas_widget_resize = 23,
  canvas_widget_change = 24,
  window_closed = 25,
  automation_provenance = 26,
};

// Phases of a lifecycle event; any value from 4 up is a stop (the runtime writes 4).
enum class LifecyclePhase : std::uint64_t { start = 0, activate = 1, deactivate = 2, frame = 3, stop = 4 };

// Where a command came from.
enum class CommandSource : std::uint8_t {
  runtime = 0,
  menu = 1,
  shortcut = 2,
  toolbar = 3,  // a native command raised in a view of kind toolbar or inside one
  tray = 4,
  notification = 5,
  native_view = 6,  // any other native command
  bridge = 7,
};

// A command as the event handlers fill it; it travels unchanged inside the command event.
struct CommandInvocation {
  Text commandId;
  std::uint64_t windowId;  // 0 for a tray action
  Text viewLabel;  // the view that raised a native command; empty otherwise
  std::uint32_t statusItemId;
  std::uint32_t itemId;  // menu item of a tray action; 0 otherwise
  CommandSource source;
};

struct LifecyclePayload {
  std::uint64_t phase;  // low 3 bits
};

// The report of one frame of a canvas view: the frame record as the host sent it, with the view's
// timing and latency figures, and the canvas report of the frame's compile.
struct GpuSurfaceFrameReport {
  GpuSurfaceFramePayload frame;
  CanvasFrameStatistics canvas;
};

// The canvas_widget_* events of input routing: the view, the widget and what the kind carries
// (the context-menu serial, a slider's value, the virtual window of a scroll, a drag's delta).
struct CanvasWidgetPayload {
  std::uint64_t windowId;
  Text label;
  std::uint64_t widgetId;
  std::uint64_t serial;
  float value;
  float x, y;
  std::uint64_t first, last;
  std::uint8_t phase;
  std::uint8_t drop;
};

union RuntimeEventPayload {
  LifecyclePayload lifecycle;
  AppearancePayload appearance;
  CommandInvocation command;
  ShortcutPayload shortcut;
  TimerPayload timer;  // id = the armed WakeTag, then the time stamp
  AudioPayload audio;
  VideoPayload video;
  FilesDroppedPayload filesDropped;
  GpuSurfaceResizedPayload gpuSurfaceResized;
  GpuSurfaceFrameReport gpuSurfaceFrame;
  WindowLabelPayload windowClosed;  // the window's id and label
  std::uint8_t canvasDrop[128];  // canvas_widget_file_drop: the route's canvas drop record
  GpuSurfaceInputPayload gpuSurfaceInput;  // the input event as dispatched
  CanvasWidgetPayload canvasWidget;
  WidgetKeyboardEvent canvasKeyboard;  // canvas_widget_keyboard
  unsigned char bytes[1];
};

struct RuntimeEvent {
  RuntimeEventPayload payload;
  std::uint8_t kind;  // RuntimeEventKind in the low 5 bits

  RuntimeEventKind eventKind() const noexcept { return static_cast<RuntimeEventKind>(kind & 0x1F); }
};

inline RuntimeEvent makeRuntimeEvent(RuntimeEventKind kind) noexcept {
  RuntimeEvent e;
  std::memset(static_cast<void*>(&e), 0, sizeof e);
  e.kind = static_cast<std::uint8_t>(kind);
  return e;
}

inline RuntimeEvent makeCommandEvent(const CommandInvocation& command) noexcept {
  RuntimeEvent e = makeRuntimeEvent(RuntimeEventKind::command);
  e.payload.command = command;
  return e;
}

// The name the delivery log writes: the phase word for lifecycle, the command's own id for
// commands, else the kind's name ("unknown" past 26).
std::string_view runtimeEventName(const RuntimeEvent& event) noexcept;
// The label a handler failure is traced under: "lifecycle", "command", else the kind's name.
std::string_view runtimeEventFailureName(const RuntimeEvent& event) noexcept;

}  // namespace ui
