// The input dispatch: the one entry through which a gpu_surface_input event reaches a canvas
// view. It opens an input scope, makes the view its window's input-active view on a press or key
// press, routes the event through the widget tree (hit test or drag capture, the event route,
// the press target), runs the stages in order (drag; click counting, dismissal of an open surface
// pressed outside, window-drag regions; hover, cursor and tooltips, press focus; then the keyboard
// and text stage), reports a closed surface as canvas_widget_dismiss, forwards the event itself
// as gpu_surface_input, and closes the scope, which repaints and republishes what changed once.
//
// Errors: WindowNotFound, ViewNotFound and InvalidViewOptions end only the stage that met them;
// any other error ends the dispatch after its closing repaint. An event for an unknown view is
// still forwarded. The stages come from the stage table: the keyboard focus, control-key,
// control-pointer, wheel and secondary-button stages of the policies (policy_stages.h) and the
// text stages of the text editor; a secondary-button pointer event takes the secondary-button
// stage instead of the others. A widget carrying a compiled policy program is routed as any
// other; the stages ask the program their questions. UI thread only; re-entrant
// through synthetic events, which share the outermost dispatch's closing repaint.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/hit_testing.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/text_edit_records.h"

namespace ui::input {

inline constexpr std::uint64_t kDoubleClickNs = 500'000'000;
inline constexpr float kDoubleClickDistance = 4.0f;
inline constexpr float kDragThreshold = 6.0f;

// Pointer phase of a route: 0 move, 1 press, 2 drag, 3 release, 4 cancel, 5 scroll.
struct InputRoute {
  std::uint64_t windowId;
  std::uint64_t capturedWidget;
  std::uint8_t capturedPresent;
  std::uint64_t pressKey;  // the event's pointer id
  float x, y, dx, dy;
  std::uint32_t button;
  std::uint8_t phase;
  std::uint8_t pointer;  // the route carries a pointer phase
  std::uint8_t detented;  // the wheel steps in detents
  // The modifiers the pointer event is read with (primaryOrCommand: either of the two).
  std::uint8_t shift, control, option, primaryOrCommand;
  WidgetHit hit;
  WidgetHit pressTarget;
  const RouteEntry* entries;
  std::uint64_t entryCount;
  PlatformError error;
};

}  // namespace ui::input

namespace ui {

// The view's focused widget as key events reach it: routed like a pointer target, with the key,
// its phase (0 down, 1 up) and the modifiers.
struct FocusedControl {
  std::uint64_t widgetId;
  std::uint64_t nodeIndex;
  std::uint8_t present;
  Text key;
  std::uint8_t phase;
  ModifierFlags modifiers;
  const RouteEntry* route;
  std::uint64_t routeLength;
  std::uint8_t handled;  // bit 0: focus took the key; bit 1: a control took it
};

// What a stage of the stage table (input_records.h) receives. A stage that closes a surface sets
// dismissedSurface; the dispatch reports it as canvas_widget_dismiss.
struct InputStageContext {
  const GpuSurfaceInputPayload* event;
  std::size_t viewIndex;
  std::uint8_t viewFound;  // a canvas view
  input::InputRoute* route;
  std::uint8_t clickCount;
  FocusedControl focused;
  std::uint64_t dismissedSurface;
  // Set by a stage that took the key (a focus move, a control policy); later stages leave it.
  std::uint8_t keyConsumed;
  // Set by the view's text-input query when its answers keep the key from the focused control:
  // the control's key policy and key activation leave it, and a focused text input's editor takes it.
  std::uint8_t keyWithheld;
  // The pointer stage ran for this event (a press that began a window drag skips it).
  std::uint8_t pointerStageRan;
  // An edit an earlier stage decided for the text editor (the selection removed by Cut, the
  // pasted text), and the editor's event for this key once it ran.
  TextEditIntent editorIntent;
  std::uint8_t editorIntentPresent;
  std::uint8_t pasteTruncated;
  WidgetKeyboardEvent keyboard;
  std::uint8_t keyboardPresent;
  std::uint64_t pressedBefore;  // the view's press target before the pointer stage ran
};

}  // namespace ui

namespace ui::input {

using ui::FocusedControl;
using ui::InputStageContext;

[[nodiscard]] PlatformError dispatchInput(RuntimeState& state, const HostDescriptor& descriptor,
                                          const GpuSurfaceInputPayload& event) noexcept;

// The route of one event (all zero for events without a pointer phase). A view's composition
// program may read the event as another pointer phase, or as none, and give its modifiers.
[[nodiscard]] InputRoute resolveInputRoute(RuntimeState& state, const GpuSurfaceInputPayload& event) noexcept;

// The drag decision table: family, pointer phase (0 press, 1 drag, 2 release, 3 cancel, 4 move
// or not a pointer), the family's flags and extra flag, and the delta from the press point.
[[nodiscard]] std::uint8_t decideDrag(std::uint8_t family, std::uint8_t phase, std::uint8_t flags,
                                      std::uint8_t extra, float dx, float dy) noexcept;

// Makes the labelled view its window's input-active view ("main": the window's main web view).
[[nodiscard]] PlatformError activateInputView(RuntimeState& state, std::uint64_t windowId, Text label) noexcept;

// Installs the input library's layer service entries.
void installInputServices(LayerServices& services) noexcept;

}  // namespace ui::input
