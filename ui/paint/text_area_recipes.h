// The drawing of the multi-line text area (kind 39 with presentation bit 0): clipped to its
// frame, the band of the line holding a collapsed caret, the text as a rich text block, the
// selection (its text redrawn inside each selection rectangle), the composition underline, the
// caret, and a gutter with line numbers and added or removed line markers. The rich text block
// belongs to the text widgets and is reached through their installed recipe (without it the two
// block draws append nothing, the clips around them still do). The caret, band, selection and
// gutter lines keep to the block's text origin: scrolled by the text scroll offsets on both axes
// in code mode (the monospace flag, whose text they measure in the monospace face), else up by
// the value. Only the visible lines are walked; nothing allocates.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"

namespace ui::paint {

// Seeds of the hashed identities of the text area's commands.
inline constexpr std::uint64_t kTextAreaBandSeed = 0x7a11b0a4d3c10001ULL;
inline constexpr std::uint64_t kTextAreaGutterSeed = 0x7a11b0a4d3c10002ULL;
inline constexpr std::uint64_t kTextAreaSelectionClipSeed = 0x7a11b0a4d3c10003ULL;
inline constexpr std::uint64_t kTextAreaMarkerBandSeed = 0x7a11b0a4d3c10004ULL;
inline constexpr std::uint64_t kTextAreaMarkerGlyphSeed = 0x7a11b0a4d3c10005ULL;
inline constexpr std::uint64_t kTextAreaLineNumberSeed = 0x7a11b0a4d3c10006ULL;

// Kind 39 with presentation bit 0.
[[nodiscard]] PlatformError drawTextArea(DisplayListBuffer& list, const PaintItem& item,
                                         const PaintContext& context) noexcept;

}  // namespace ui::paint
