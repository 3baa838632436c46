// Reading a render command list: which commands carry an element id, and the whole-list budgets a
// finished list must keep before a view takes it (commands, path elements, gradient stops, text
// bytes, glyphs). The budget check is the one admission test for every producer of a list.
#pragma once

#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::frame {

// The command's element id; 0 when it has none. pop_clip, push_opacity, pop_opacity and transform
// never carry one, whatever their payload bytes hold.
[[nodiscard]] std::uint64_t renderCommandElementId(const RenderCommand& command) noexcept;

// The paint of a fill_rect, stroke_rect, fill_rounded_rect, draw_line, fill_path or stroke_path
// command; null for every other kind.
[[nodiscard]] const Paint* commandPaint(const RenderCommand& command) noexcept;

// The status of the first budget exceeded, in command order: CanvasCommandLimitReached (more than
// 2048 commands), CanvasPathElementLimitReached, CanvasGradientStopLimitReached,
// CanvasTextTooLarge, CanvasGlyphLimitReached; Success when the list keeps them all.
[[nodiscard]] PlatformError checkRenderCommandBudgets(const RenderCommand* commands, std::uint64_t count) noexcept;

}  // namespace ui::frame
