// Comparing a canvas view's new display list with the one it retained: which commands changed,
// as rectangles of view space to redraw. Commands are paired by object id (a keyed command: a
// non-zero id on any kind but pop_clip, push_opacity, pop_opacity and transform); the unkeyed
// ones are compared in order as one group.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::paint {

inline constexpr std::uint64_t kMaxChangeRecords = 4097;

// The change records of one comparison; an absent record means "somewhere unknown", which the
// paint walk turns into the whole view.
struct ChangeRecords {
  CommandExtent records[kMaxChangeRecords];
  std::uint64_t count;
};

// Paints equal: both solid with equal colours, or both gradients with equal end points and
// equal stops by content.
[[nodiscard]] bool paintsEqual(const Paint& a, const Paint& b) noexcept;
// A stroke's paint with its width.
[[nodiscard]] bool fillsEqual(const Paint& a, float widthA, const Paint& b, float widthB) noexcept;
// Whether b draws exactly what a draws: numbers compare as floats (-0 equals 0, NaN equals
// nothing), slices by content.
[[nodiscard]] bool commandsEqual(const RenderCommand& a, const RenderCommand& b) noexcept;

// The union of every command's extent; absent when none has one, and absent as soon as the list
// holds a draw_text (text may reach anywhere).
[[nodiscard]] CommandExtent displayListExtent(const RenderCommand* commands, std::uint64_t count) noexcept;

// Two keyed commands of one list sharing an object id give DuplicateObjectId; retained first.
[[nodiscard]] PlatformError checkDisplayListObjectIds(const RenderCommand* retained, std::uint64_t retainedCount,
                                                      const RenderCommand* next, std::uint64_t nextCount) noexcept;

// Checks the object ids, then writes the change records of going from retained to next:
// DuplicateObjectId, DiffListFull past 4,097 records, else Success.
[[nodiscard]] PlatformError compareDisplayLists(ChangeRecords& out, const RenderCommand* retained,
                                                std::uint64_t retainedCount, const RenderCommand* next,
                                                std::uint64_t nextCount) noexcept;

}  // namespace ui::paint
