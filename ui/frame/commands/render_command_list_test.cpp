/*
 * Checks which commands answer with an element id and where each whole-list budget begins to
 * refuse a list. ListMaker builds the commands and owns the buffers behind them, and a table of
 * named cases runs through it. The limits are met exactly and then passed by one, often with the
 * amount split over two commands, so that the running sums are tested as well as single counts.
 */
#include "ui/frame/commands/render_command_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ui::frame {
namespace {

// The rest of the command is zero, so the paint has tag 0 and adds no gradient stops.
RenderCommand fillRect(std::uint64_t id) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.elementId = id;
  c.fillRect.rect = {0, 0, 10, 10};
  return c;
}

TEST(RenderCommandList, ElementIdsBelongToDrawingCommandsAndClipsOnly) {
  EXPECT_EQ(renderCommandElementId(fillRect(0)), 0u);
  EXPECT_EQ(renderCommandElementId(fillRect(0x35)), 0x35u);
  for (std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
    RenderCommand c = fillRect(0x35);  // payload bytes that would read as an id
    c.kind = kind;
    EXPECT_EQ(renderCommandElementId(c), 0u) << int(kind);
  }
  RenderCommand clip = fillRect(7);
  // Kind 0 is the clip, whose id sits at the same place as the rectangle's, so the 7 written
  // through fillRect is read back through clip.
  clip.kind = 0;
  EXPECT_EQ(renderCommandElementId(clip), 7u);
  RenderCommand text{};
  text.kind = 12;
  // Text keeps its id inside source, so it has a case of its own in the function under test.
  text.text.source.id = 9;
  EXPECT_EQ(renderCommandElementId(text), 9u);
}

// Paths and stops are vectors of vectors: when the outer one grows, the inner ones are moved and
// keep their heap blocks, so pointers in earlier commands stay valid. The budget check reads
// counts only and never follows the pointers.
struct ListMaker {
  std::vector<RenderCommand> commands;
  std::vector<std::vector<PathElement>> paths;
  std::vector<std::vector<GradientStop>> stops;
  std::vector<std::string> texts;

  void path(std::uint64_t n, bool stroke) {
    paths.emplace_back(n);
    RenderCommand c{};
    c.kind = stroke ? 10 : 9;
    c.fillPath.path = {paths.back().data(), n};  // the same place in both payloads
    if (stroke) c.strokePath.path = {paths.back().data(), n};
    commands.push_back(c);
  }
  void gradient(std::uint8_t kind, std::uint64_t n) {
    stops.emplace_back(n);
    RenderCommand c{};
    c.kind = kind;
    Paint p{};
    // The check looks at the low bit of the tag, so 1 counts as a gradient while 2, used in a case
    // below, does not.
    p.tag = 1;
    p.gradient.stops = stops.back().data();
    p.gradient.stopCount = n;
    // The paint lies at a different offset in different kinds, so it is written through the member
    // that matches the kind. This is what tests the offset table.
    if (kind == 5) c.fillRect.paint = p;
    if (kind == 6) c.strokeRect.paint = p;
    if (kind == 7) c.fillRoundedRect.paint = p;
    if (kind == 8) c.line.paint = p;
    if (kind == 9) c.fillPath.paint = p;
    if (kind == 10) c.strokePath.paint = p;
    commands.push_back(c);
  }
  // The glyph count is set without any glyph array, which is enough because only the number is
  // read.
  void text(std::uint64_t bytes, std::uint64_t glyphs = 0) {
    texts.emplace_back(bytes, 'a');
    RenderCommand c{};
    c.kind = 12;
    c.text.source.text = texts.back().data();
    c.text.source.textLength = bytes;
    c.text.source.glyphCount = glyphs;
    commands.push_back(c);
  }
};

TEST(RenderCommandList, BudgetsAnswerTheFirstOneExceeded) {
  std::vector<RenderCommand> many(2048, fillRect(1));
  EXPECT_EQ(checkRenderCommandBudgets(many.data(), many.size()), PlatformError::Success);
  // Command 2049 is refused by the count alone, since these rectangles add to no other budget.
  many.push_back(fillRect(1));
  EXPECT_EQ(checkRenderCommandBudgets(many.data(), many.size()), PlatformError::CanvasCommandLimitReached);

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*fill)(ListMaker&);
    PlatformError want;
  };
  const Case cases[] = {
      {"paths 1024 + 1024", [](ListMaker& m) { m.path(1024, false), m.path(1024, true); }, PlatformError::Success},
      {"paths 1024 + 1025", [](ListMaker& m) { m.path(1024, false), m.path(1025, true); },
       PlatformError::CanvasPathElementLimitReached},
      {"stops 40 + 24", [](ListMaker& m) { m.gradient(5, 40), m.gradient(10, 24); }, PlatformError::Success},
      {"stops 40 + 25", [](ListMaker& m) { m.gradient(5, 40), m.gradient(8, 25); },
       PlatformError::CanvasGradientStopLimitReached},
      {"text 20000 + 12768", [](ListMaker& m) { m.text(20000), m.text(12768); }, PlatformError::Success},
      {"text 20000 + 12769", [](ListMaker& m) { m.text(20000), m.text(12769); }, PlatformError::CanvasTextTooLarge},
      {"glyphs 8000 + 192", [](ListMaker& m) { m.text(1, 8000), m.text(1, 192); }, PlatformError::Success},
      {"glyphs 8000 + 193", [](ListMaker& m) { m.text(1, 8000), m.text(1, 193); }, PlatformError::CanvasGlyphLimitReached},
      {"glyphs 8193", [](ListMaker& m) { m.text(1, 8193); }, PlatformError::CanvasGlyphLimitReached},
      // Every paint-bearing kind counts its stops, each at its own place in the command.
      {"stops 64 on a rounded rect", [](ListMaker& m) { m.gradient(7, 64); }, PlatformError::Success},
      {"stops 65 on a rounded rect", [](ListMaker& m) { m.gradient(7, 65); }, PlatformError::CanvasGradientStopLimitReached},
      {"stops 65 on a stroked rect", [](ListMaker& m) { m.gradient(6, 65); }, PlatformError::CanvasGradientStopLimitReached},
      {"stops 65 on a filled path", [](ListMaker& m) { m.gradient(9, 65); }, PlatformError::CanvasGradientStopLimitReached},
      {"stops 65 on a stroked path", [](ListMaker& m) { m.gradient(10, 65); }, PlatformError::CanvasGradientStopLimitReached},
      {"stops 65 on a line", [](ListMaker& m) { m.gradient(8, 65); }, PlatformError::CanvasGradientStopLimitReached},
      // Kinds without a paint, path or text never count what their payload bytes would read as.
      {"paintless kinds", [](ListMaker& m) {
         // Each command is built as kind 5 with 65 stops and then given another kind. If its bytes
         // were still read as a gradient, the first one would already pass the limit of 64.
         for (int k : {0, 1, 2, 3, 4, 11, 13, 14, 15}) m.gradient(5, 65), m.commands.back().kind = std::uint8_t(k);
       }, PlatformError::Success},
      {"solid paint over gradient bytes", [](ListMaker& m) { m.gradient(6, 65), m.commands.back().strokeRect.paint.tag = 2; },
       PlatformError::Success},
      {"a path count that would wrap the sum", [](ListMaker& m) { m.path(1, false), m.path(0, true);
         // Added to the 1 before it, this count would wrap to 0 and look acceptable. The check
         // compares it with the room left, 2048 - 1 = 2047, and refuses it.
         m.commands.back().strokePath.path.count = ~std::uint64_t{0}; }, PlatformError::CanvasPathElementLimitReached},
      // The text budget is passed first in command order, so it is the one answered.
      {"first exceeded wins", [](ListMaker& m) { m.text(40000), m.path(3000, false); }, PlatformError::CanvasTextTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new maker for each case, so no commands or sums carry over from the one before.
    ListMaker m;
    c.fill(m);
    EXPECT_EQ(checkRenderCommandBudgets(m.commands.data(), m.commands.size()), c.want);
  }
}

TEST(RenderCommandList, SolidPaintsCountNoStops) {
  RenderCommand c = fillRect(1);
  c.fillRect.paint.tag = 0;
  c.fillRect.paint.color = {1, 1, 1, 1};
  // 100 is above the limit of 64 stops, so the list would be refused if a solid colour counted as
  // even one.
  std::vector<RenderCommand> list(100, c);
  EXPECT_EQ(checkRenderCommandBudgets(list.data(), list.size()), PlatformError::Success);
}

}  // namespace
}  // namespace ui::frame
