// Wheel scrolling of canvas views: a scroll event is offered to the scrollable widgets on its
// route, innermost first, once per axis; the first that can still move in the wheel's direction
// takes it, and the scroll chains no further. Multi-line text inputs scroll their text through
// the text editor's range (without the editor they cannot scroll and pass the wheel on); scroll
// containers move their content. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ui/input/input_dispatch.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// The deepest route node below depthLimit (when limited) that can scroll: horizontally (kind 6
// with a scroll axis and no scroll lock, or a scrollable multi-line kind 39), or under the wheel
// vertically (any kind 39; kind 6 unless it scrolls only sideways without a lock). Ties: the
// earlier entry.
[[nodiscard]] std::optional<std::uint64_t> innermostScrollCandidate(NodeSpan tree, const RouteEntry* entries,
                                                                    std::uint64_t count, std::uint64_t depthLimit,
                                                                    bool limited) noexcept;
[[nodiscard]] std::optional<std::uint64_t> innermostWheelCandidate(NodeSpan tree, const RouteEntry* entries,
                                                                   std::uint64_t count, std::uint64_t depthLimit,
                                                                   bool limited) noexcept;

// The wheel stage of a scroll event.
[[nodiscard]] PlatformError runWheelStage(RuntimeState& state, const HostDescriptor& descriptor,
                                          InputStageContext& stage) noexcept;

}  // namespace ui::input
