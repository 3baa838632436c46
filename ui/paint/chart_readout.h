// The hover readout of a chart widget (kind 56) that asks for one: the data index under the
// pointer, a guide line there, a dot on every line series and a box with the category label and
// one row per series (swatch, name, value). The paint walk draws it above everything else;
// render change detection dirties its box. Commands carry hashed object ids of their own, so the
// display list comparison sees the readout as one set of commands.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/interaction_targets.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/presentation.h"

namespace ui::paint {

struct ChartReadout {
  std::uint64_t index;  // the hovered data index
  bool present;
  RenderRect plot;
  float guideX;
  RenderRect box;
};

// Object id seeds of the guide, shadow, box and label; of the series dots; of the series rows.
inline constexpr std::uint64_t kChartReadoutSeed = 0x84daa1b6ed8a9c1fULL;
inline constexpr std::uint64_t kChartDotSeed = 0xe3de20454cfec5c2ULL;
inline constexpr std::uint64_t kChartRowSeed = 0xcac15f6b2b322ae5ULL;

// The Wyhash of the three words (little-endian) under seed; 0 and 1 become 1.
[[nodiscard]] std::uint64_t chartReadoutIdentity(std::uint64_t seed, std::uint64_t drawingId, std::uint64_t series,
                                                 std::uint64_t part) noexcept;

// The value precision of the readout: 0 to 3 by the hundredth of the chart's value range; 2 for
// a range that is not a positive finite number.
[[nodiscard]] std::uint8_t chartReadoutPrecision(const WidgetNode& chart) noexcept;

// The readout of the chart item at pointer (x, y), its box kept inside area (4 units in from
// every edge, flipped left of the guide when it would pass the right edge). Not present unless
// the item is a chart with its readout flag, a non-empty plot and series with points.
void computeChartReadout(ChartReadout& out, const PaintItem& item, const PaintContext& context, RenderRect area,
                         float x, float y) noexcept;

// Appends the readout of the hovered chart, when the targets hover one that asks for it and is
// not hidden. DisplayListFull, or ChartLabelBytesFull when the label store of the list's side
// tables cannot take the texts.
[[nodiscard]] PlatformError drawChartReadout(DisplayListBuffer& list, const PaintTree& tree,
                                             const InteractionTargets& targets, const PaintContext& context) noexcept;

// The area the hovered chart's readout changes (the chart's frame with its box); absent without
// a readout.
[[nodiscard]] CommandExtent chartReadoutChangeBounds(const PaintTree& tree, const InteractionTargets& targets,
                                                     const PaintContext& context) noexcept;

}  // namespace ui::paint
