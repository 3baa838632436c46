// Thin overlay scroll bars: a rounded track along the right or bottom edge of a scrolling
// widget's frame and a rounded thumb that follows the axis's scroll observation. Drawn only
// while there is something to scroll.
#pragma once

#include <cstdint>

#include "ui/paint/control_geometry.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/display_list.h"
#include "ui/paint/scroll_observations.h"

namespace ui::paint {

struct ScrollBarColors {
  RenderColor border{0.898f, 0.898f, 0.898f, 1};          // the track, its alpha at most 0.22
  RenderColor mutedForeground{0.451f, 0.451f, 0.451f, 1};  // the thumb, at alpha 0.55
  // The scroll bar family: its rest fill is the track, its content (else selected fill) the
  // thumb, its corner radius (not below 0) the bars' radius; absent entries keep the rules above
  // and half the track's cross size.
  AppearanceFamily family{};
};

// The built-in track and thumb of one bar (rounded to device pixels under geometry snapping);
// absent when the axis does not scroll or the bar has no room.
[[nodiscard]] ControlPartRects scrollBarRects(RenderRect frame, const ScrollObservation& o,
                                              const ControlGeometrySettings& s, bool vertical,
                                              float cornerInset) noexcept;

// Appends the track (identity drawingId x 16 + basePart) and the thumb (+ 1), or nothing when
// the axis does not scroll. DisplayListFull when the list is full.
[[nodiscard]] PlatformError drawScrollBar(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& o,
                                          const ControlGeometrySettings& s, const ScrollBarColors& colors,
                                          std::uint64_t drawingId, bool vertical, std::uint64_t basePart,
                                          float cornerInset) noexcept;

// The vertical bar (parts 2 and 3), then the horizontal one (4 and 5), each stopping short of
// the corner the other takes.
[[nodiscard]] PlatformError drawScrollBars(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& vertical,
                                           const ScrollObservation& horizontal, const ControlGeometrySettings& s,
                                           const ScrollBarColors& colors, std::uint64_t drawingId) noexcept;

// The same with a view's paint settings: the colours are its border and muted foreground
// colours, and with a control query owner the track and thumb are the owner's
// (queryControlPartRects; an answer without a track draws no bar) and each corner inset is its
// queryControlShape answer.
[[nodiscard]] PlatformError drawScrollBar(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& o,
                                          const PaintContext& context, std::uint64_t drawingId, bool vertical,
                                          std::uint64_t basePart, float cornerInset) noexcept;
[[nodiscard]] PlatformError drawScrollBars(DisplayListBuffer& list, RenderRect frame, const ScrollObservation& vertical,
                                           const ScrollObservation& horizontal, const PaintContext& context,
                                           std::uint64_t drawingId) noexcept;

}  // namespace ui::paint
