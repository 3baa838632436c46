// Keys and values of focused controls: the keyboard policy of one control (activate, toggle,
// select, set a value, scroll by a line or page, scroll to an edge), whether the focused control
// takes a key at all, the stored changes those answers make (a slider's value, a container
// scrolled to its start or end, a toggle or accordion flipped), and command activation: the
// command a control declares runs as a "command" runtime event from the native view.
//
// A control's policy program answers the key questions instead (control_hooks.h); nothing
// installs one (the built-in rules below are the behaviour). UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/input/input_dispatch.h"
#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// A key as the control policies see it.
struct KeyControlRequest {
  std::uint64_t target;
  std::uint8_t targetPresent;
  std::string_view key;
  std::string_view text;
  // A text-input step's composition: its text, cursor and code (10, 11 or 12; 0 none).
  std::string_view compositionText;
  std::uint64_t compositionCursor;
  std::uint8_t compositionCursorPresent;
  std::uint8_t compositionCode;
  std::uint8_t compositionPresent;
  std::uint8_t phase;  // 0 key down, 1 key up, 2 a text-input step
  std::uint8_t followsFocus;
  std::uint8_t arrowsSelect;
  bool shift, control, option, command;
  std::uint8_t present;
};

enum class ControlAction : std::uint8_t {
  activate = 0,
  toggle = 1,
  select = 2,
  setValue = 3,
  scrollBy = 4,
  scrollToStart = 5,
  scrollToEnd = 6,
};

struct KeyboardControlResult {
  float value;
  std::uint8_t valuePresent;
  float deltaX, deltaY;
  ControlAction action;
  std::uint8_t activates, toggles, increases, decreases, selects;
  std::uint8_t handled;
};

// The visible rectangle of a changed control; all zero: nothing changed.
struct ControlChange {
  WidgetRect region;
  std::uint8_t present;
  PlatformError error;
};

// "space" and "enter" / "arrowup" and "arrowdown", without regard to ASCII case.
[[nodiscard]] bool isActivationKey(std::string_view key) noexcept;
[[nodiscard]] bool isVerticalArrowKey(std::string_view key) noexcept;
[[nodiscard]] bool keyNameIs(std::string_view key, std::string_view lowerName) noexcept;

// The request of a key down (phase 0) or key up (phase 1) event; all zero for other kinds.
[[nodiscard]] KeyControlRequest keyRequestFromInput(const GpuSurfaceInputPayload& event, std::uint64_t target) noexcept;
// The request a view's text-input answer gives for the key or text event, with its modifier bits
// (fourth code: bit 0 shift, 1 control, 2 option, 3 command) and the event's key and text. For a
// key, the phase word (second code: 0 none, the all-zero request; 1 key down; above 1 key up);
// for a text-input step (step set), the composition kind (third code: 0 none, the all-zero
// request; 1 the event's text, 2 the text and cursor, code 10; 3 code 11; 4 code 12).
[[nodiscard]] KeyControlRequest keyRequestFromTextInput(const CompositionAnswer& answer,
                                                        const GpuSurfaceInputPayload& event,
                                                        std::uint64_t target, bool step = false) noexcept;

// The keyboard policy of one node.
[[nodiscard]] KeyboardControlResult decideKeyboardControl(const WidgetNode& node,
                                                          const KeyControlRequest& request) noexcept;

// Whether the view's focused widget would consume this key down (or a typed space). A view's
// composition program names the key (query 12) and the modifiers (query 0) instead.
[[nodiscard]] bool focusedControlTakesKey(RuntimeState& state, std::size_t viewIndex,
                                          const GpuSurfaceInputPayload& event) noexcept;

// A slider's value clamped to [0, 1] (any kind takes it); NaN or the same value changes nothing.
[[nodiscard]] ControlChange applySliderValue(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                             float value) noexcept;
// A scroll container (kind 6) to its start or end along the axes it scrolls.
[[nodiscard]] ControlChange scrollContainerToEdge(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                                  bool toEnd) noexcept;
// Flips a toggle (kinds 32, 47, 49, 50) or an accordion section (14) that is not disabled.
[[nodiscard]] ControlChange toggleWidgetState(RuntimeState& state, std::size_t viewIndex,
                                              std::uint64_t widgetId) noexcept;

// Whether (x, y) lies in the press target's frame, or in a different hit target's (left and top
// edges inside, right and bottom outside).
[[nodiscard]] bool pointInTargets(const WidgetHit& press, const WidgetHit& hit, float x, float y) noexcept;

// Runs the command of a command-capable widget as a "command" event from the native view (source
// 6, the view's window and label). A widget without one, or of another kind, runs nothing; a view
// with a decision program lets the program say which kinds run theirs.
[[nodiscard]] PlatformError activateWidgetCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                                  std::size_t viewIndex, std::uint64_t widgetId) noexcept;

// How far a switch's thumb travels between off and on, with its visible region.
struct SwitchThumb {
  std::uint64_t widgetId;
  float travel;
  WidgetRect region;
  std::uint8_t regionPresent;
  std::uint8_t on;
  std::uint8_t present;
};
[[nodiscard]] SwitchThumb switchThumbTravel(const RuntimeState& state, std::size_t viewIndex,
                                            std::uint64_t widgetId) noexcept;
// Starts (or, with motions off, removes) the slide of the thumb under key id x 16 + 3.
void startSwitchThumbMotion(RuntimeState& state, std::size_t viewIndex, const SwitchThumb& thumb) noexcept;

// Applies the focused control's keyboard answer to it (value, toggle, select, scroll); sets
// handled bit 1 when a policy took the key.
[[nodiscard]] PlatformError applyFocusedKeyboardControl(RuntimeState& state, const HostDescriptor& descriptor,
                                                        InputStageContext& stage) noexcept;
// Activation by key: Space or Enter (and an arrow on a closed drop-down) without a blocking
// modifier run the focused widget's command.
[[nodiscard]] PlatformError activateByKey(RuntimeState& state, const HostDescriptor& descriptor,
                                          InputStageContext& stage) noexcept;
// Activation by pointer: a press on kinds 34 and 38, a release on the pressed widget for others.
[[nodiscard]] PlatformError activateByPointer(RuntimeState& state, const HostDescriptor& descriptor,
                                              InputStageContext& stage) noexcept;

}  // namespace ui::input
