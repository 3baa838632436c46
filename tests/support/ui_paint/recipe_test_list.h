// For the recipe tests: a display list with its own side tables, paint items over a widget node,
// readers of the commands a recipe appended, and the default paint context with a control
// extension hook in its slot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/paint_item.h"
#include "ui/runtime/paint_context.h"

namespace ui::paint::recipe_testing {

struct RecipeList {
  explicit RecipeList(std::uint64_t capacity = 64)
      : commands(capacity),
        side(std::make_unique<DisplayListSideData>()),
        buffer{commands.data(), 0, capacity, side.get()} {}
  std::vector<RenderCommand> commands;
  std::unique_ptr<DisplayListSideData> side;
  DisplayListBuffer buffer;

  std::uint64_t size() const { return buffer.count; }
  const RenderCommand& operator[](std::uint64_t i) const { return commands[i]; }
  RenderCommandKind kind(std::uint64_t i) const { return static_cast<RenderCommandKind>(commands[i].kind & 15); }
  std::string_view text(std::uint64_t i) const {
    const TextSource& s = commands[i].text.source;
    return {s.text, static_cast<std::size_t>(s.textLength)};
  }
  // The element id of command i, whatever its kind.
  std::uint64_t identity(std::uint64_t i) const {
    const RenderCommand& c = commands[i];
    switch (kind(i)) {
      case RenderCommandKind::PushClip:
        return c.clip.elementId;
      case RenderCommandKind::FillRect:
        return c.fillRect.elementId;
      case RenderCommandKind::StrokeRect:
        return c.strokeRect.elementId;
      case RenderCommandKind::FillRoundedRect:
        return c.fillRoundedRect.elementId;
      case RenderCommandKind::DrawLine:
        return c.line.elementId;
      case RenderCommandKind::FillPath:
        return c.fillPath.elementId;
      case RenderCommandKind::StrokePath:
        return c.strokePath.elementId;
      case RenderCommandKind::DrawText:
        return c.text.source.id;
      case RenderCommandKind::DrawImage:
        return c.image.elementId;
      default:
        return 0;
    }
  }
  std::vector<std::uint64_t> identities() const {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < size(); ++i) out.push_back(identity(i));
    return out;
  }
  std::vector<RenderCommandKind> kinds() const {
    std::vector<RenderCommandKind> out;
    for (std::uint64_t i = 0; i < size(); ++i) out.push_back(kind(i));
    return out;
  }
  // The index of the first command of the kind, or size().
  std::uint64_t find(RenderCommandKind k, std::uint64_t from = 0) const {
    for (std::uint64_t i = from; i < size(); ++i)
      if (kind(i) == k) return i;
    return size();
  }
};

// Two recipe lists hold the same commands one for one, the texts drawn included. Callers wrap it
// in ASSERT_NO_FATAL_FAILURE to stop at kinds that differ.
inline void expectSameCommands(const RecipeList& a, const RecipeList& b) {
  ASSERT_EQ(a.kinds(), b.kinds());
  for (std::uint64_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(commandsEqual(a[i], b[i])) << i;
    if (a.kind(i) == RenderCommandKind::DrawText) {
      EXPECT_EQ(a.text(i), b.text(i)) << i;
    }
  }
}

// A widget of the kind with its frame, and the paint item over it.
struct RecipeWidget {
  explicit RecipeWidget(std::uint8_t kind, RenderRect rect = {0, 0, 200, 20}, std::uint64_t id = 1) : frame(rect) {
    node.id = id;
    node.kind = kind;
  }
  RenderRect frame;
  WidgetNode node{};
  bool hovered = false, pressed = false, focused = false;
  std::uint8_t groupPosition = 0;
  RecipeWidget& label(std::string_view text) {
    node.label = text.data();
    node.labelLength = text.size();
    return *this;
  }
  RecipeWidget& icon(std::string_view name) {
    node.iconName = name.data();
    node.iconNameLength = name.size();
    return *this;
  }
  PaintItem item() const { return makePaintItem(node, frame, hovered, pressed, focused, groupPosition); }
};

// A measurer giving every byte the same advance (10 units unless set), whatever the size.
struct FixedAdvanceMeasurer {
  float advance = 10;
  TextMeasurer measurer{this, &width, nullptr, nullptr};
  static float width(void* self, std::uint64_t, const char*, std::uint64_t length, float) {
    return static_cast<FixedAdvanceMeasurer*>(self)->advance * static_cast<float>(length);
  }
};

// The context with the hook as its control extension program.
inline PaintContext withControlExtension(ExtensionHook hook, PaintContext c = kDefaultPaintContext) {
  c.controlExtensionHook = paintHookSlot(hook);
  return c;
}

}  // namespace ui::paint::recipe_testing
