#include "ui/widgets/rich_widget_recipes.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/paint/row_recipes.h"
#include "ui/paint/text_area_recipes.h"
#include "tests/support/ui_widgets/test_lists.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

TEST(RichWidgetRecipes, TextAreasAndGridCellsDrawTheirTextThroughTheTable) {
  installRichWidgetRecipes();
  const std::string text = "hello world";
  WidgetNode area{};
  area.id = 11;
  area.kind = 39;
  area.presentation = 1;
  area.label = text.data();
  area.labelLength = text.size();
  area.frame = area.layoutFrame = {0, 0, 300, 100};
  area.selection = {1, 0, 5, 0, 0};
  TestList list;
  ASSERT_EQ(paint::drawTextArea(list.buffer, itemFor(area), kDefaultPaintContext), PlatformError::Success);
  std::vector<const RenderCommand*> texts;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == RenderCommandKind::DrawText) texts.push_back(&list[i]);
  ASSERT_EQ(texts.size(), 2u) << "the text, then its selected part again";
  EXPECT_EQ(std::string(texts[0]->text.source.text, texts[0]->text.source.textLength), text);
  EXPECT_NE(texts[1]->text.source.id, texts[0]->text.source.id);
  EXPECT_EQ(texts[1]->text.color.r, kDefaultPaintContext.primaryContentColor.r) << "in the selected-text colour";

  WidgetNode scrolled = area;
  scrolled.value = 5;
  scrolled.selection = {};
  TestList down;
  ASSERT_EQ(paint::drawTextArea(down.buffer, itemFor(scrolled), kDefaultPaintContext), PlatformError::Success);
  std::uint64_t scrolledTexts = 0;
  for (std::uint64_t i = 0; i < down.count(); ++i) {
    if (down.kind(i) != RenderCommandKind::DrawText) continue;
    ++scrolledTexts;
    EXPECT_FLOAT_EQ(down[i].text.source.originY, texts[0]->text.source.originY - 5) << "the text scrolls with the area";
  }
  EXPECT_EQ(scrolledTexts, 1u);

  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  span.style.underline = 1;
  WidgetNode cell{};
  cell.id = 12;
  cell.kind = 44;
  cell.label = text.data();
  cell.labelLength = text.size();
  cell.spans = &span;
  cell.spanCount = 1;
  cell.frame = cell.layoutFrame = {0, 0, 200, 30};
  TestList cells;
  ASSERT_EQ(paint::drawGridCell(cells.buffer, itemFor(cell), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(cells.countOf(RenderCommandKind::DrawText), 1u);

  paint::installWidgetRecipes(nullptr);
  TestList bare;
  ASSERT_EQ(paint::drawGridCell(bare.buffer, itemFor(cell), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(bare.countOf(RenderCommandKind::DrawText), 0u);
  installRichWidgetRecipes();
}

}  // namespace
}  // namespace ui::widgets
