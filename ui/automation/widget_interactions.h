// The widget commands: act on one widget of a canvas view the way a user would, by synthesizing
// the pointer, wheel, key, gesture, timer and context-menu events a real device would produce and
// dispatching them back into the runtime on the UI thread (same routing, focus, policies,
// journal and repaint paths as real input). Positions come from the widget's current layout.
// Every performer takes the command's argument text, decodes it and answers the command's error;
// the first failing dispatch ends an interaction (events already sent stay sent).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::automation {

// Whether the widget can be the target of an interaction: a node has the id, nothing on its
// parent chain (itself included) is inert or hidden, clipping ancestors leave it visible, and it
// is interactive by a flag (focusable, hit-testable, pointer listener), by its kind, or, for
// kinds neither always nor never interactive, by its passive-hit flag.
bool isWidgetInteractable(const RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId) noexcept;

struct ViewPoint {
  float x, y;
};
// Where a click lands (view-local): the indicator's centre for square-indicator (47, 48) and
// track (49) controls, else the frame's centre. InvalidCommand for a widget that is not an
// interaction target or has no area.
std::expected<ViewPoint, PlatformError> resolveWidgetClickPoint(const RuntimeState& state, std::size_t viewIndex,
                                                                std::uint64_t widgetId) noexcept;

PlatformError performWidgetClick(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetHold(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetContextPress(RuntimeState& state, const HostDescriptor& descriptor,
                                        std::string_view text) noexcept;
PlatformError performWidgetDrag(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetWheel(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetKey(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetPinch(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;
PlatformError performWidgetContextMenu(RuntimeState& state, const HostDescriptor& descriptor,
                                       std::string_view text) noexcept;
PlatformError performWidgetAction(RuntimeState& state, const HostDescriptor& descriptor, std::string_view text) noexcept;

}  // namespace ui::automation
