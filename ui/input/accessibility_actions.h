// Accessibility actions on canvas widgets and the synthetic input they are performed with. An
// action (focus, press, toggle, increment, decrement, set_text, set_selection, the composition
// steps, select, drag, drop_files, dismiss) is refused unless the widget's semantic entry offers
// it; it is then performed the way a user would cause it: focus moves directly, the others feed
// ordinary key, text, pointer and drop events back through the runtime's event dispatch, so the
// widget reacts as to real input. dispatchSyntheticEvent replays a list of such steps inside one
// input scope for the automation surface. Events carry CLOCK_MONOTONIC nanoseconds.
//
// set_selection hands the text editor (through the layer services) a set-selection command. While
// the session is recorded, an action the widget supports is journalled as one
// widget_accessibility_action event around everything it dispatches; a refused one leaves no
// record. With the runtime's automation-interaction hook, set_text is that hook's decision (from
// whether the target is an enabled text input and whether a text is given); with its conversion
// hook, drop paths and drag deltas are read through that hook's programs. Nothing installs
// either. UI thread only; re-entrant through the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/runtime_state.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {

inline constexpr std::uint64_t kAutomationTimerId = 0xffffffff2e70601dULL;

// Moves focus to the widget (InvalidCommand when it cannot take focus), scrolling it into view.
[[nodiscard]] PlatformError focusWidget(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept;
// Focuses the widget, then dispatches one key down of key (no key up).
[[nodiscard]] PlatformError pressWidgetKey(RuntimeState& state, const HostDescriptor& descriptor,
                                           std::size_t viewIndex, std::uint64_t widgetId,
                                           std::string_view key) noexcept;
// "arrowright" / "arrowleft", or "pagedown" / "pageup" for a container (kinds 3 to 7) that does
// not scroll sideways only.
[[nodiscard]] std::string_view stepKeyForWidget(const ViewRecord& view, std::uint64_t widgetId,
                                                bool decrement) noexcept;
// A scroll container of axis code 2 whose content is wider than its viewport but not taller.
[[nodiscard]] bool scrollsSidewaysOnly(const ViewRecord& view, std::uint64_t index) noexcept;
// Select-all (key "a" with the primary modifier), then "backspace" (empty text) or a text event.
[[nodiscard]] PlatformError setWidgetText(RuntimeState& state, const HostDescriptor& descriptor,
                                          std::size_t viewIndex, std::uint64_t widgetId,
                                          std::string_view text) noexcept;

// One synthetic step: type 0 press, 1 release, 2 drag, 3 scroll, 4 key down (key source 0 the
// arguments' key and modifiers, 1 select-all, 2 "backspace"), 5 text, 6 to 8 input kinds 12 to
// 14, 9 the automation timer, 10 the arguments' input kind, 11 a file drop of the arguments'
// text at the step's position.
struct SyntheticStep {
  std::uint32_t type;
  std::uint32_t code;
  std::uint32_t keySource;
  float x, y, dx, dy, scale;
  std::uint8_t attachText;
};

enum SyntheticFlags : std::uint32_t {
  kSyntheticScope = 1u << 0,       // all steps inside one input scope
  kSyntheticRereadView = 1u << 1,  // the view's window and label read again before every step
  kSyntheticTimestamps = 1u << 2,  // events carry the monotonic clock
  kSyntheticCancelTimer = 1u << 4,  // the automation timer is cancelled after the last step
};

struct SyntheticInteraction {
  const SyntheticStep* steps;
  std::size_t stepCount;
  std::uint32_t flags;
  std::string_view text;
  std::string_view key;
  ModifierFlags modifiers;
  std::uint8_t inputKind;  // of type-10 steps
};

// Dispatches the steps in order for the view; the first error ends them (the scope still closes).
[[nodiscard]] PlatformError dispatchSyntheticEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                                   std::size_t viewIndex,
                                                   const SyntheticInteraction& interaction) noexcept;

// The performer of one action request (kinds 0 to 14) on the labelled view. On success the
// view's state after the action goes into viewState when one is given; a refusal or a failure
// leaves it as it was.
[[nodiscard]] PlatformError performWidgetAccessibilityAction(RuntimeState& state, const HostDescriptor& descriptor,
                                                             std::uint64_t windowId, Text label,
                                                             const AccessibilityActionRequest& request,
                                                             ViewStateSnapshot* viewState = nullptr) noexcept;

void installAccessibilityActionServices(LayerServices& services) noexcept;

}  // namespace ui::input
