// The terminal program hook: an application's compiled extension that draws a terminal's cells
// in place of the built-in drawing (operation 334). drawTerminal asks it once for metrics and
// once for a program: the model goes out as a TerminalProgramRequest, and the answer is ready
// display-list commands with their path elements and text, checked and appended. Request and
// result come from the page allocator for the call and are released on every path; broken
// answers end the process with their fixed texts.
//
// The byte layouts are fixed here; terminal_program_hook_test pins every offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/terminal_records.h"

namespace ui::widgets {

struct TerminalDrawingContext;

namespace terminal_wire {
inline constexpr std::uint16_t kOperation = 334;
// Metrics request and result (16 bytes each).
inline constexpr std::size_t kMetricsSize = 16;
inline constexpr std::size_t kKindAt = 2, kSignedZeroAt = 3, kFontSizeAt = 4, kSixteenMAt = 8;
inline constexpr std::size_t kMetricsValuesAt = 4;  // result: u32 version, then three f32
// Program request header (272 bytes).
inline constexpr std::size_t kHeader = 272;
inline constexpr std::size_t kFlagsAt = 4, kRowCountAt = 8;
inline constexpr std::size_t kListAt = 12;  // u32 x 12: commands (count, capacity, budget), text (used,
                                            // capacity, in draw_text, reserve), paths (used, capacity, in
                                            // path commands, reserve), glyph budget
inline constexpr std::size_t kIdentityAt = 64, kContentAt = 72, kFrameAt = 88;
inline constexpr std::size_t kMetricsAt = 104;  // the metrics result's third, first and second values
inline constexpr std::size_t kColorsAt = 120;   // background, foreground, cursor, selection, palette 24, palette 5
inline constexpr std::size_t kCursorAt = 216;   // column, row, style
inline constexpr std::size_t kOutlineAt = 228;  // column, row
inline constexpr std::size_t kScrollAt = 236;   // offset, visible lines, total lines
inline constexpr std::uint32_t kCursorEmphasis = 1, kFocused = 2, kCursorVisible = 4, kOutlineVisible = 8,
                               kFillFrame = 16;
// Rows: a 16-byte header (cell count, has selection, selection start, selection end), then
// 48-byte cells (codepoint, flags: bits 0-1 width class, 2 underline, 3 background; text length;
// 0; foreground; background) each followed by its text.
inline constexpr std::size_t kRowHeader = 16, kCellRecord = 48;
// Result: a 32-byte header (version, commands, path elements, text bytes, rows, status, 8 zero
// bytes), 96-byte commands, 28-byte path elements (verb 0 move, 1 line, 2 quadratic; three
// points), the text.
inline constexpr std::size_t kResultHeader = 32, kCommand = 96, kElement = 28;
inline constexpr std::size_t kCommandsAt = 4, kElementsAt = 8, kTextAt = 12, kRowsAt = 16, kStatusAt = 20;
// A command: u32 kind (0 fill_rect, 1 stroke_rect, 2 push_clip, 3 draw_text, 4 draw_line,
// 5 stroke_path, 6 pop_clip), u64 identity, u32 0, four f32 geometry, colour, f32 width or font
// size, u32 text offset and length, u32 first element and count, u32 unread, f32 line height, 20
// zero bytes.
inline constexpr std::size_t kCmdKindAt = 0, kCmdIdentityAt = 4, kCmdReservedAt = 12, kCmdGeometryAt = 16,
                             kCmdColorAt = 32, kCmdWidthAt = 48, kCmdTextOffsetAt = 52, kCmdTextLengthAt = 56,
                             kCmdFirstElementAt = 60, kCmdElementCountAt = 64, kCmdLineHeightAt = 72,
                             kCmdTailAt = 76;
}  // namespace terminal_wire

// The cells through the hook: Success, DisplayListFull or ChartPathElementListFull.
[[nodiscard]] PlatformError drawTerminalThroughHook(ExtensionHook hook, const TerminalModel& model,
                                                    paint::DisplayListBuffer& list,
                                                    const TerminalDrawingContext& dc) noexcept;

}  // namespace ui::widgets
