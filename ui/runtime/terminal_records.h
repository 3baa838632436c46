// The screen of a terminal widget (kind 62) as its drawing reads it: rows of character cells
// with their colours, a selection per row, the cursor, an outline box around one cell and the
// scroll position. Plain data owned by whoever runs the terminal; the widget only draws it.
#pragma once

#include <cstdint>

#include "ui/runtime/paint_context.h"

namespace ui {

struct TerminalCell {
  const char* text;  // UTF-8: a base character, possibly with combining marks
  std::uint64_t length;
  std::uint32_t codepoint;  // low 21 bits: the first character; 0 for an empty cell
  PaintColor foreground;
  PaintColor background;
  std::uint8_t hasBackground;
  std::uint8_t flags;       // bit 0 underline
  std::uint8_t widthClass;  // low 2 bits: 0 normal, 1 wide (covers the next cell too), 2 continuation
};

struct TerminalRow {
  const TerminalCell* cells;
  std::uint64_t cellCount;
  std::uint32_t selection;  // start column in the low 16 bits, end column (inclusive) in the high 16
  std::uint8_t hasSelection;
};

struct TerminalModel {
  const TerminalRow* rows;
  std::uint64_t rowCount;
  PaintColor background;
  PaintColor foreground;
  PaintColor cursorColor;     // alpha unused
  PaintColor selectionColor;  // alpha unused
  std::uint32_t scrollOffset;  // the first visible line in the whole buffer
  std::uint32_t visibleLines;
  std::uint32_t totalLines;
  std::uint16_t cursorColumn, cursorRow;  // the row counts from the first row of rows
  std::uint8_t cursorStyle;               // low 2 bits: 0 block, 1 bar, 2 underline, 3 bar
  std::uint8_t cursorVisible;
  std::uint16_t outlineColumn, outlineRow;
  std::uint8_t outlineVisible;
  std::uint8_t cursorEmphasis;  // non-zero: opacity 0.45 (filled when focused), else a 0.22 outline
  // With focusStyled equal to 1 and secondFocus non-zero the terminal looks different while its
  // window has the focus: render change detection then repaints it when the window focus changes.
  std::uint8_t focusStyled;
  std::uint8_t secondFocus;
};

}  // namespace ui
