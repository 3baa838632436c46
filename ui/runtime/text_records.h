// The records through which the framework asks how wide text is and how it breaks into lines.
// They are plain data so that runtime records (views, render commands) can hold them; the
// operations over them live in ui/text.
//
// A measurer is borrowed: nothing keeps it past the call that receives it, except its context
// and advances entry as parts of a cache key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui {

// A real font engine's answers. measureWidth is always present in a supplied measurer; the other
// two may be null and count as not available. Widths and advances are in the size's units.
struct TextMeasurer {
  void* context;
  // The advance width of the whole byte string as one run.
  float (*measureWidth)(void* context, std::uint64_t face, const char* text, std::uint64_t length, float size);
  // One f32 per input byte: a character's whole advance on its first byte, 0 on its continuation
  // bytes. True means the array is filled.
  bool (*measureAdvances)(void* context, std::uint64_t face, const char* text, std::uint64_t length,
                          float* advances, std::uint64_t capacity, float size);
  // Ink extents of the run into four floats that arrive set to 0.
  bool (*measureInk)(void* context, std::uint64_t face, const char* text, std::uint64_t length, float* ink,
                     float size);
};

// The slot of an extension's text hook: a set hook takes over the measurement and line decisions
// through the exchanges of ui/text/text_hooks.h and text_run_hooks.h.
using TextHook = const void*;

// A pre-shaped glyph, placed relative to its run's origin and baseline.
struct PositionedGlyph {
  std::uint64_t face;        // 0: the run's face
  std::uint64_t byteStart;   // the text bytes the glyph covers
  std::uint64_t byteLength;  // 0: the glyph carries no byte range
  std::uint32_t glyphIndex;
  float offsetX;
  float offsetY;
  float advance;
};

struct TextLayoutOptions {
  const TextMeasurer* measurer;  // null: the built-in estimate
  TextHook hook;
  float maxWidth;       // <= 0 or not finite: unlimited
  float lineHeight;     // <= 0: 1.25 x size
  std::uint8_t wrap;    // low 2 bits: 0 none, 1 word wrap, 2 and 3 character wrap
  std::uint8_t align;   // low 2 bits: 0 start, 1 centre, 2 end
  std::uint8_t overflow;  // bit 0: the text may overflow, which turns ellipsis truncation off
};

// One piece of text to lay out (the text payload of a draw command).
struct TextSource {
  std::uint64_t id;
  std::uint64_t face;
  const char* text;
  std::uint64_t textLength;
  const PositionedGlyph* glyphs;  // count 0: plain text
  std::uint64_t glyphCount;
  const TextMeasurer* measurer;
  TextHook hook;
  TextLayoutOptions layout;
  std::uint8_t hasLayout;  // layout holds; the text is laid out as a block of lines
  float size;
  float originX;  // left edge of the lines
  float originY;  // baseline of the first line
};

}  // namespace ui
