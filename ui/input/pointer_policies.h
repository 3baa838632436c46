// Pointer policies of canvas controls: split panes (a requested ratio turned into divider and
// pane geometry within the panes' minimum widths, one "canvas_widget_resize" per changed split
// at the end of a dispatch or frame), slider drags (the pointer's place along the track), the
// edge of a resizable pane (at least 48 wide), the data index of a chart under the pointer, and
// the pointer stage that applies them by phase: presses and drags move sliders, drags move
// dividers and pane edges, a release inside a toggle flips it and slides a switch's thumb.
//
// A control's policy program decides a slider's value, a toggle's state and a pane's width, and a
// split's compiled policy its ratio (control_hooks.h, the layout's split policy); nothing in
// this system installs one.
// UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/control_keys.h"
#include "ui/input/input_dispatch.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// The container at index (kind 57) takes ratio: the divider moves to content left + available x
// ratio (the ratio held to what both panes' minimum widths allow), the second pane and its
// content follow. With notify the container is queued for "canvas_widget_resize".
[[nodiscard]] ControlChange updateSplitPanes(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                             bool notify, float ratio) noexcept;
// Emits the queued "canvas_widget_resize" events of a canvas view (the queue empties first).
[[nodiscard]] PlatformError flushSplitNotifications(RuntimeState& state, const HostDescriptor& descriptor,
                                                    std::size_t viewIndex) noexcept;

// A slider's value from the pointer x: (x - track start) / track length, the track being its
// frame. A change lists the slider for "canvas_widget_change" (at most 4 per dispatch).
[[nodiscard]] ControlChange dragSlider(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                       float x) noexcept;
// A resizable pane (kind 16) widened by dx: max(minimum width, 48, width + dx).
[[nodiscard]] ControlChange dragResizablePane(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                              float dx) noexcept;

// The data index of a chart (kind 56, tracking the pointer) under x: nearest point of line
// series, the bar slot when every series is a bar series. With the paint settings' chart plan
// owner (the control extension hook) the owner's found item at (x, y), none when it finds none.
[[nodiscard]] std::optional<std::uint64_t> chartIndexAtPoint(const RuntimeState& state, std::size_t viewIndex,
                                                             std::uint64_t widgetId, float x, float y) noexcept;

// The control pointer policies of one pointer event.
[[nodiscard]] PlatformError runControlPointerPolicies(RuntimeState& state, const HostDescriptor& descriptor,
                                                      InputStageContext& stage) noexcept;

// The layer service entries of split panes for the frame step.
void installSplitPaneServices(LayerServices& services) noexcept;

}  // namespace ui::input
