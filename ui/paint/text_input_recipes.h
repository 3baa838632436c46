// The drawing of text inputs: kinds 35 and 36, and kind 39 drawn as a field (presentation bit 0
// clear). Background, border, focus ring, an optional clip to the content box, the selection
// highlight, the text (or the placeholder), the selected text, the composition underline and the
// caret. The preparation (family, radii, font size, content box, laid-out text, normalised
// ranges, clip decision) is shared with the search and combo inputs and the text area.
// Identities are drawing id x 16 + part; nothing allocates.
#pragma once

#include <cstdint>

#include "ui/paint/display_list.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/text_rects.h"
#include "ui/paint/text_support.h"

namespace ui::paint {

// A byte range of a widget's text, low <= high, both on character starts.
struct TextByteRange {
  std::uint64_t low, high;
  bool present;

  [[nodiscard]] bool empty() const noexcept { return low == high; }
};

// Clamps a and b to the text, orders them and moves each end back over UTF-8 continuation bytes.
[[nodiscard]] TextByteRange normaliseTextRange(const char* text, std::uint64_t length, std::uint64_t a,
                                               std::uint64_t b) noexcept;

// The identity of a field's clip: drawing id x 16 + 16, the drawing id itself when that wraps to
// 0, 0 without a drawing id.
[[nodiscard]] std::uint64_t fieldClipIdentity(std::uint64_t drawingId) noexcept;

struct TextInputPreparation {
  AppearanceFamily family;
  CornerRadii radii;
  float fontSize;
  RenderRect contentBox;
  RenderColor textColor;
  DrawTextCommand run;  // the laid-out text, part 0; its bytes may live in the list's text table
  ControlTextLayout layout;
  TextByteRange selection;
  TextByteRange composition;
  bool clip;
};

// The field's family: 35 the input overlay over the input family, 36 the input family, 39 the
// text area family, 37 the search family, 38 the combo overlay over the search family.
[[nodiscard]] AppearanceFamily textFieldFamily(const PaintItem& item, const PaintContext& context) noexcept;

// Everything a field's drawing needs; the laid-out bytes of a single-line field are copied into
// the list's text table when they fit.
[[nodiscard]] TextInputPreparation prepareTextInput(DisplayListBuffer& list, const PaintItem& item,
                                                    const PaintContext& context,
                                                    const AppearanceFamily& family) noexcept;

// The field's border: the override, the family's, else borderColor; width override, family,
// else defaultBorderWidth; snapped.
[[nodiscard]] PlatformError drawTextFieldBorder(DisplayListBuffer& list, const PaintItem& item,
                                                const PaintContext& context, const AppearanceFamily& family,
                                                CornerRadii radii) noexcept;
// Its colour, and the same stroke under the given identity and colour (a control command
// program's border).
[[nodiscard]] RenderColor textFieldBorderColor(const PaintItem& item, const PaintContext& context,
                                               const AppearanceFamily& family) noexcept;
[[nodiscard]] PlatformError drawTextFieldBorderAs(DisplayListBuffer& list, const PaintItem& item,
                                                  const PaintContext& context, const AppearanceFamily& family,
                                                  CornerRadii radii, std::uint64_t identity,
                                                  RenderColor color) noexcept;

// Kinds 35, 36 and 39 without presentation bit 0.
[[nodiscard]] PlatformError drawTextInput(DisplayListBuffer& list, const PaintItem& item,
                                          const PaintContext& context) noexcept;

}  // namespace ui::paint
