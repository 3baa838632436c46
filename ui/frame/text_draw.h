// Software text drawing: a draw_text command laid out into lines (or one line without layout
// options) and each line walked character by character or glyph by glyph into drawGlyph; plus
// the conversion of a float rectangle into the whole pixels it touches.
#pragma once

#include <cstdint>

#include "ui/frame/glyph_render.h"
#include "ui/text/text_lines.h"

namespace ui::frame {

struct PixelRect {
  std::uint64_t x, y, width, height;
  std::uint8_t present;
};

// floor / ceil of the normalised rectangle clamped to the surface; absent when empty.
[[nodiscard]] PixelRect pixelBoundsOfRect(float x, float y, float width, float height, std::uint64_t surfaceWidth,
                                          std::uint64_t surfaceHeight) noexcept;

// One UTF-8 sequence at text[0, length): its code point and byte count; valid false (with count
// 1) when the bytes do not form a well-formed sequence.
struct DecodedCharacter {
  std::uint32_t codePoint;
  std::uint32_t length;
  bool valid;
};
[[nodiscard]] DecodedCharacter decodeUtf8Character(const char* text, std::uint64_t length) noexcept;

// Draws one line; spaces, tabs and line breaks advance the pen without a glyph.
void drawTextLine(const RenderPlanEntry& entry, const ReferenceRenderContext& context, const TextSource& source,
                  const RenderColor& colour, const RenderRect& clip, const TextLine& line) noexcept;

// The draw_text kind: Success, or the status of a layout that fails for another reason than
// having more than 64 lines (such text is drawn as one line).
[[nodiscard]] PlatformError drawTextCommand(const ReferenceRenderContext& context, const RenderPlanEntry& entry,
                                            const RenderRect& clip) noexcept;

}  // namespace ui::frame
