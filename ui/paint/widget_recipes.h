// The recipes of the widget kinds whose drawing lives above this library (ui/widgets): text
// (kind 26), icon (27), image (28), activity indicator (55), chart (56), media frame (61) and
// terminal (62). The kind row reaches them through one process-wide table that the rich-widget
// library installs before anything paints; an empty slot (or no table) draws nothing of the
// widget's own, as before the table existed.
#pragma once

#include "ui/paint/display_list.h"
#include "ui/paint/interaction_targets.h"
#include "ui/paint/paint_item.h"
#include "ui/paint/presentation.h"
#include "ui/runtime/paint_context.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/render_records.h"

namespace ui::paint {

// A redraw of a text block with other identities and colour (a text area's selected text): with
// identityOverride every identity is hashed again with subIdentity and nothing but the runs is
// drawn; with useColor every run takes color.
struct TextDrawOverride {
  std::uint64_t subIdentity = 0;
  std::uint8_t identityOverride = 0;
  RenderColor color{};
  std::uint8_t useColor = 0;
};

struct WidgetRecipeTable {
  // visible: the part of the widget's frame its clipping ancestors leave visible (present 0:
  // nothing is visible).
  PlatformError (*text)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                        CommandExtent visible) noexcept;
  PlatformError (*icon)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept;
  PlatformError (*image)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept;
  PlatformError (*indicator)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept;
  PlatformError (*chart)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context) noexcept;
  PlatformError (*mediaFrame)(DisplayListBuffer& list, const PaintItem& item) noexcept;
  PlatformError (*terminal)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                            bool focused) noexcept;
  // Text other recipes draw through the text widgets: a grid cell's styled spans, and a text
  // area's text block (once plainly, once per selection rectangle with an override).
  PlatformError (*textContent)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                               RenderRect clip) noexcept;
  PlatformError (*richTextBlock)(DisplayListBuffer& list, const PaintItem& item, const PaintContext& context,
                                 RenderRect clip, const TextDrawOverride& override) noexcept;
};

// Makes table (static storage, or null to remove it) the one the kind row calls. Call before
// painting starts; painting threads read it without locks.
void installWidgetRecipes(const WidgetRecipeTable* table) noexcept;
[[nodiscard]] const WidgetRecipeTable* installedWidgetRecipes() noexcept;

// The focus a terminal (kind 62) draws: none while its window is unfocused; with a focused widget,
// whether that is this drawing; otherwise its live focus when no widget shows visible focus.
[[nodiscard]] bool terminalFocus(const PaintItem& item, const InteractionTargets& targets) noexcept;

// The recipe of the node's kind from the installed table; Success with nothing drawn for other
// kinds or an empty slot.
[[nodiscard]] PlatformError drawInstalledWidgetRecipe(DisplayListBuffer& list, const PaintTree& tree,
                                                      std::uint64_t index, const InteractionTargets& targets,
                                                      const PaintItem& item, const PaintContext& context) noexcept;

// The installed text content and rich text block recipes; Success with nothing drawn without them.
[[nodiscard]] PlatformError drawInstalledTextContent(DisplayListBuffer& list, const PaintItem& item,
                                                     const PaintContext& context, RenderRect clip) noexcept;
[[nodiscard]] PlatformError drawInstalledRichTextBlock(DisplayListBuffer& list, const PaintItem& item,
                                                       const PaintContext& context, RenderRect clip,
                                                       const TextDrawOverride& override) noexcept;

}  // namespace ui::paint
