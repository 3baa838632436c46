/*
 * Checks that the installed recipe table is what connects the paint code to the rich widgets. The
 * first test draws text areas and a grid cell, then removes the table to see the cell's text
 * disappear. The second sends a terminal through the paint dispatch and compares the commands with
 * lists drawn directly, to see which focus it was given. The table is state shared by the whole
 * process, so each test installs it first.
 */
#include "ui/widgets/rich_widget_recipes.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/paint/display_list_diff.h"
#include "ui/paint/render_dispatch.h"
#include "ui/paint/row_recipes.h"
#include "ui/paint/text_area_recipes.h"
#include "tests/support/ui_widgets/test_lists.h"
#include "ui/widgets/terminal_view.h"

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
  // Selects the first five bytes, hello, which is why a second text command is expected.
  area.selection = {1, 0, 5, 0, 0};
  TestList list;
  ASSERT_EQ(paint::drawTextArea(list.buffer, itemFor(area), kDefaultPaintContext), PlatformError::Success);
  // Holds pointers into list, which therefore has to stay unchanged while they are in use; the
  // scrolled case below still reads texts[0].
  std::vector<const RenderCommand*> texts;
  for (std::uint64_t i = 0; i < list.count(); ++i)
    if (list.kind(i) == RenderCommandKind::DrawText) texts.push_back(&list[i]);
  ASSERT_EQ(texts.size(), 2u) << "the text, then its selected part again";
  EXPECT_EQ(std::string(texts[0]->text.source.text, texts[0]->text.source.textLength), text);
  EXPECT_NE(texts[1]->text.source.id, texts[0]->text.source.id);
  EXPECT_EQ(texts[1]->text.color.r, kDefaultPaintContext.primaryContentColor.r) << "in the selected-text colour";

  WidgetNode scrolled = area;
  scrolled.value = 5;
  // Without a selection the text is drawn once, so each text command found can be compared with
  // texts[0].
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

  // Draws the same cell with no table installed. The call still succeeds, but the text is gone, so
  // the text above must have come through the table.
  paint::installWidgetRecipes(nullptr);
  TestList bare;
  ASSERT_EQ(paint::drawGridCell(bare.buffer, itemFor(cell), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(bare.countOf(RenderCommandKind::DrawText), 0u);
  // Puts the table back for whatever runs later in the same process.
  installRichWidgetRecipes();
}

TEST(RichWidgetRecipes, ATerminalDrawsItsFocusFromTheWindowAndTheFocusedWidget) {
  installRichWidgetRecipes();
  const std::string a = "a";
  TerminalCell cells[1]{};
  cells[0] = {a.data(), 1, 'a', {1, 1, 1, 1}, {}, 0, 0, 0};
  TerminalRow row{cells, 1, 0, 0};
  TerminalModel model{};
  model.rows = &row;
  model.rowCount = 1;
  model.background = {0, 0, 0, 1};
  model.foreground = {1, 1, 1, 1};
  model.cursorColor = {0, 1, 0, 1};
  model.cursorVisible = 1;
  model.cursorStyle = 2;
  // The two cursor forms need different numbers of filled rectangles, and that makes the focus
  // visible in the command list.
  model.cursorEmphasis = 1;  // a focused terminal fills its cursor, an unfocused one outlines it
  model.visibleLines = 1;
  model.totalLines = 1;
  WidgetNode nodes[2]{};
  nodes[0].id = 1;
  nodes[0].frame = nodes[0].layoutFrame = {0, 0, 400, 300};
  nodes[1].id = 5;
  nodes[1].kind = 62;
  nodes[1].hasParent = 1;
  nodes[1].depth = 1;
  nodes[1].frame = nodes[1].layoutFrame = {10, 10, 300, 200};
  nodes[1].terminal = &model;
  // Draws the terminal directly with a given focus to get the reference lists. It uses EXPECT
  // because the ASSERT macros return without a value, which a lambda returning a list cannot do.
  const auto drawn = [&](bool focused) {
    TestList l;
    EXPECT_EQ(drawTerminalView(l.buffer, testing::itemFor(nodes[1]), kDefaultPaintContext, focused),
              PlatformError::Success);
    return l;
  };
  const TestList focusedList = drawn(true), unfocusedList = drawn(false);
  // If both lists were alike, the cases below would pass whichever focus was handed on.
  ASSERT_NE(focusedList.countOf(RenderCommandKind::FillRect), unfocusedList.countOf(RenderCommandKind::FillRect));
  struct Case {
    const char* name;
    std::uint8_t windowFocused;
    paint::OptionalId focused, focusVisible;
    std::uint8_t focusedState;
    bool want;
  };
  // An id is written as its value and a present flag, so {5, 1} names the terminal and {} means
  // none. In the third case both the visible focus and the node's own state point to the terminal,
  // yet the focused id 9 decides. The own state counts only when no id is focused, and an
  // unfocused window overrides them all.
  const Case cases[] = {
      {"window unfocused", 0, {5, 1}, {5, 1}, 1, false},
      {"the focused widget, focus not visible", 1, {5, 1}, {}, 0, true},
      {"another widget focused", 1, {9, 1}, {5, 1}, 1, false},
      {"no focus: its own state", 1, {}, {}, 1, true},
      {"no focus and its own state clear", 1, {}, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodes[1].focusedState = c.focusedState;
    paint::InteractionTargets targets{};
    targets.windowFocused = c.windowFocused;
    targets.focused = c.focused;
    targets.focusVisible = c.focusVisible;
    paint::PaintTree tree{};
    tree.nodes = nodes;
    tree.count = 2;
    TestList l;
    // Index 1 is the terminal; node 0 is its parent and is not drawn here.
    ASSERT_EQ(paint::dispatchRenderCapability(l.buffer, tree, 1, kDefaultPaintContext, targets, 0),
              PlatformError::Success);
    const TestList& want = c.want ? focusedList : unfocusedList;
    // Has to hold before the loop, which reads both lists at the same index.
    ASSERT_EQ(l.count(), want.count());
    for (std::uint64_t i = 0; i < l.count(); ++i) EXPECT_TRUE(paint::commandsEqual(l[i], want[i])) << i;
  }
}

}  // namespace
}  // namespace ui::widgets
