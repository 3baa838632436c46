// The rectangle each render command may touch, in its local units: render planning maps it to
// device bounds and tests it against the clip. Text bounds come from the laid-out lines, grown by
// fixed fractions of the font size (room for accents and descenders the advances do not show),
// united with the ink a measurer reports.
//
// No allocation: a layout of up to 64 lines is measured in local storage, longer text line by
// line. With an extension's text hook set, its bounds query answers instead.
#pragma once

#include <cstdint>

#include "ui/text/text_lines.h"
#include "ui/runtime/render_records.h"

namespace ui::frame {

using ui::CommandExtent;

// Rectangles are normalised first. Both present: the union when both are non-empty, the non-empty
// one when only one is, a present all-zero rectangle when neither. One present: that one. None:
// absent.
[[nodiscard]] CommandExtent unionOptionalRects(const CommandExtent& a, const CommandExtent& b) noexcept;

// The extent of any kind 0-14 (kind 15 answers like push_clip); the state kinds pop_clip,
// push_opacity, pop_opacity and transform, and a path with no point, are absent.
[[nodiscard]] CommandExtent renderCommandExtent(const RenderCommand& command) noexcept;

// Bounds of a draw_text payload.
[[nodiscard]] CommandExtent measureTextBounds(const TextSource& source) noexcept;

// Bounds of one laid-out line: its box, united with the ink of its visible bytes and of its
// ellipsis when the measurer reports ink.
[[nodiscard]] TextBox measureTextLineBounds(const TextSource& source, const TextLine& line) noexcept;

}  // namespace ui::frame
