// The terminal widget (kind 62): a grid of monospaced cells with per-cell colours, underline,
// wide characters, a selection per row, a cursor, an outline box around one cell and a scroll
// indicator; box-drawing and block characters are drawn as shapes (terminal_glyphs.h).
//
// drawTerminal shares the display list with the rest of the view: it leaves 256 commands, 8,192
// text bytes and 528 path elements to others and draws at most 7,680 distinct glyphs. A screen
// that does not fit is cut at a row boundary (rows that fit are drawn whole; the cursor, outline
// and scroll indicator still follow) and nothing is reported. Text is copied into the list's
// text table, paths into its path table; nothing is allocated (the glyph set lives on the stack).
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/terminal_records.h"

namespace ui::widgets {

inline constexpr std::uint64_t kTerminalTextReserve = 8192;
inline constexpr std::uint64_t kTerminalPathReserve = 528;
inline constexpr std::uint64_t kTerminalGlyphBudget = 7680;
inline constexpr std::uint64_t kTerminalGlyphSlots = 16384;

// Cell geometry from the paint settings: the control text size, line height round(1.4 x size),
// cell width (the monospace width of 16 "M" / 16, or round(0.6 x size)), box stroke
// max(round(size / 8), 1).
struct TerminalMetrics {
  float fontSize;
  float lineHeight;
  float cellWidth;
  float stroke;
};
[[nodiscard]] TerminalMetrics terminalMetrics(const PaintContext& context) noexcept;

struct TerminalDrawingContext {
  const PaintContext* paint;
  std::uint64_t identity;       // the node's; 0 gives every command identity 0
  std::uint64_t commandBudget;  // 0: no command budget
  std::uint64_t textReserve = kTerminalTextReserve;
  std::uint64_t pathReserve = kTerminalPathReserve;
  std::uint64_t glyphBudget = kTerminalGlyphBudget;  // 0: glyphs are not counted
  RenderRect content;
  RenderRect frame;
  std::uint8_t fillFrame = 1;  // the background covers the frame, else the content
  std::uint8_t focused = 0;
};

// The command budget a list of this capacity leaves a terminal: capacity - 256, or all of it at
// 256 or less.
[[nodiscard]] constexpr std::uint64_t terminalCommandBudget(std::uint64_t capacity) noexcept {
  return capacity > 256 ? capacity - 256 : capacity;
}

// The recipe: the normalised frame; with a screen its content rectangle (the node's padding, or 8
// on every side when the paddings sum to 0 or less) and drawTerminal; without one a fill of the
// frame. Then, with the border flag, a stroke around the frame grown by the theme outset (its
// radius and colour the node's appearance owner's answers when it has one). A terminal program
// hook draws the cells instead (terminal_program_hook.h).
[[nodiscard]] PlatformError drawTerminalView(paint::DisplayListBuffer& list, const paint::PaintItem& item,
                                             const PaintContext& context, bool focused) noexcept;

// The cells: background, clip, rows, cursor, outline, scroll indicator, pop. Success (also when
// cut), DisplayListFull when the command array fills while drawing a row's backgrounds, selection
// or text, or the closing commands.
[[nodiscard]] PlatformError drawTerminal(const TerminalModel& model, paint::DisplayListBuffer& list,
                                         const TerminalDrawingContext& dc) noexcept;

}  // namespace ui::widgets
