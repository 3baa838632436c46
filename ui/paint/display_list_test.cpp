/*
 * Checks how a list of render commands is copied into a view together with the variable-length
 * data the commands point to. Small builders make one command each and borrow the caller's strings
 * and vectors, so these must live until the copy is done. Two tests commit whole lists and look at
 * the view's count, revision and side tables after success and after a budget error. The last one
 * copies single commands into a bare buffer, where the side tables keep filling from call to call.
 */
#include "ui/paint/display_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ui::paint {
namespace {

// Value-initialising leaves the paint tag at 0, the solid case, so the gradient fields count for
// nothing until a test sets the tag to 1.
RenderCommand fillRect(std::uint64_t id, float x = 0) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.elementId = id;
  c.fillRect.rect = {x, 0, 10, 10};
  c.fillRect.paint.color = {1, 0, 0, 1};
  return c;
}

// The command keeps a pointer into bytes, so pass a named string: a temporary would be gone before
// the command is copied. The length leaves out the terminator.
RenderCommand text(std::uint64_t id, const std::string& bytes) {
  RenderCommand c{};
  c.kind = 12;
  c.text.source.id = id;
  c.text.source.text = bytes.data();
  c.text.source.textLength = bytes.size();
  c.text.source.size = 12;
  return c;
}

// Tag 1 makes the paint a gradient, so its stops are copied. Elements and stops still belong to
// the caller's vectors.
RenderCommand gradientPath(std::uint64_t id, const std::vector<PathElement>& elements,
                           const std::vector<GradientStop>& stops) {
  RenderCommand c{};
  c.kind = 9;
  c.fillPath.elementId = id;
  c.fillPath.path = {elements.data(), elements.size()};
  c.fillPath.paint.tag = 1;
  c.fillPath.paint.gradient.stops = stops.data();
  c.fillPath.paint.gradient.stopCount = stops.size();
  return c;
}

std::unique_ptr<CanvasRenderState> newView() { return std::unique_ptr<CanvasRenderState>(new CanvasRenderState()); }

// The range is half open. Callers pass sizeof of a whole side table, which works because the
// tables are arrays inside the struct and not pointers.
bool inside(const void* p, const void* begin, std::size_t bytes) {
  auto* b = static_cast<const char*>(begin);
  return static_cast<const char*>(p) >= b && static_cast<const char*>(p) < b + bytes;
}

TEST(CommitDisplayList, TheViewOwnsEverySliceOfACommittedList) {
  auto view = newView();
  std::vector<PathElement> elements(3, PathElement{{{1, 2}, {3, 4}, {5, 6}}, 1});
  std::vector<GradientStop> stops{{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  std::string words = "hello";
  std::vector<PositionedGlyph> glyphs(2, PositionedGlyph{0, 0, 1, 7, 0, 0, 5});
  std::vector<RenderCommand> list{gradientPath(1, elements, stops), text(2, words), fillRect(3)};
  list[1].text.source.glyphs = glyphs.data();
  list[1].text.source.glyphCount = glyphs.size();
  list[2].fillRect.paint.gradient.stopCount = 40;  // a solid paint's stop count means nothing

  ASSERT_EQ(commitDisplayList(*view, list.data(), list.size()), PlatformError::Success);
  EXPECT_EQ(view->commandCount, 3u);
  EXPECT_EQ(view->revision, 1u);
  const DisplayListSideData& side = view->retainedData;
  EXPECT_EQ(side.pathElementCount, 3u);
  // Both stops come from the path. Counting the solid fill's 40 as well would give 42.
  EXPECT_EQ(side.stopCount, 2u);
  EXPECT_EQ(side.textByteCount, 5u);
  EXPECT_EQ(side.glyphCount, 2u);
  EXPECT_TRUE(inside(view->commands[0].fillPath.path.elements, side.pathElements, sizeof side.pathElements));
  EXPECT_TRUE(inside(view->commands[0].fillPath.paint.gradient.stops, side.stops, sizeof side.stops));
  EXPECT_TRUE(inside(view->commands[1].text.source.text, side.textBytes, sizeof side.textBytes));
  EXPECT_TRUE(inside(view->commands[1].text.source.glyphs, side.glyphs, sizeof side.glyphs));

  // The source may go away: the retained data holds its own copies.
  words.assign("XXXXX");
  // The edits reuse the vectors' storage, so a command still pointing at the source would read 99
  // here and not 1.
  elements[0].points[0] = {99, 99};
  stops[1].offset = 0.5f;
  EXPECT_EQ(std::string(view->commands[1].text.source.text, 5), "hello");
  EXPECT_EQ(view->commands[0].fillPath.path.elements[0].points[0].x, 1.0f);
  EXPECT_EQ(view->commands[0].fillPath.paint.gradient.stops[1].offset, 1.0f);

  // A second commit starts the tables over.
  const std::string ab = "ab";
  std::vector<RenderCommand> again{text(5, ab)};
  ASSERT_EQ(commitDisplayList(*view, again.data(), again.size()), PlatformError::Success);
  // Appending to the first commit's five bytes would give 7.
  EXPECT_EQ(view->retainedData.textByteCount, 2u);
  EXPECT_EQ(view->retainedData.pathElementCount, 0u);
  EXPECT_EQ(view->revision, 2u);

  // The view's own list: only the revision moves.
  ASSERT_EQ(commitDisplayList(*view, view->commands, view->commandCount), PlatformError::Success);
  EXPECT_EQ(view->revision, 3u);
  // Source and destination are the same memory in this commit, so clearing the tables before
  // reading them would lose "ab".
  EXPECT_EQ(view->retainedData.textByteCount, 2u);
  EXPECT_EQ(std::string(view->commands[0].text.source.text, 2), "ab");
}

// Each list breaks one limit: 2049 commands against 2048, 40000 text bytes against 32768, 65 stops
// against 64. The view first gets one good command with id 9, so a partial write would show in the
// count, the revision or the id.
TEST(CommitDisplayList, ABudgetErrorLeavesTheViewAsItWas) {
  const std::string big(20000, 'a');
  const std::string exact(32768, 'b');
  // The expected error is the one for stops, so 2048 elements must still fit the path table.
  std::vector<PathElement> elements(2048, PathElement{{{0, 0}, {0, 0}, {0, 0}}, 1});
  std::vector<GradientStop> stops65(65, GradientStop{0, 1, 1, 1, 1});
  struct Case {
    const char* name;
    std::vector<RenderCommand> list;
    PlatformError expected;
  };
  // The commands in the cases borrow big, elements and stops65, which therefore have to outlive
  // this vector.
  std::vector<Case> cases;
  cases.push_back({"2049 commands", std::vector<RenderCommand>(2049, fillRect(0)), PlatformError::CanvasCommandLimitReached});
  cases.push_back({"two 20000-byte texts", {text(1, big), text(2, big)}, PlatformError::CanvasTextTooLarge});
  cases.push_back({"2048 elements then 65 stops", {gradientPath(1, elements, stops65)},
                   PlatformError::CanvasGradientStopLimitReached});
  for (const Case& c : cases) {
    auto view = newView();
    std::vector<RenderCommand> before{fillRect(9, 4)};
    ASSERT_EQ(commitDisplayList(*view, before.data(), before.size()), PlatformError::Success);
    EXPECT_EQ(commitDisplayList(*view, c.list.data(), c.list.size()), c.expected) << c.name;
    EXPECT_EQ(view->commandCount, 1u) << c.name;
    EXPECT_EQ(view->revision, 1u) << c.name;
    EXPECT_EQ(view->commands[0].fillRect.elementId, 9u) << c.name;
  }
  auto view = newView();
  // The limits are inclusive: exactly 2048 commands and exactly 32768 text bytes still commit.
  std::vector<RenderCommand> full(2048, fillRect(0));
  EXPECT_EQ(commitDisplayList(*view, full.data(), full.size()), PlatformError::Success);
  std::vector<RenderCommand> one{text(1, exact)};
  EXPECT_EQ(commitDisplayList(*view, one.data(), one.size()), PlatformError::Success);
  EXPECT_EQ(view->retainedData.textByteCount, 32768u);
}

TEST(CopyDisplayListCommand, SideTablesFillAcrossCommandsAndTheListEndsAtItsCapacity) {
  auto side = std::make_unique<DisplayListSideData>();
  RenderCommand slots[2]{};
  // In order: the slots, the number in use, the capacity and the side tables. The buffer owns none
  // of them.
  DisplayListBuffer list{slots, 0, 2, side.get()};
  std::vector<GradientStop> stops(40, GradientStop{0, 1, 1, 1, 1});
  RenderCommand rect = fillRect(1);
  rect.fillRect.paint.tag = 1;
  rect.fillRect.paint.gradient.stops = stops.data();
  rect.fillRect.paint.gradient.stopCount = stops.size();
  // This takes 40 of the 64 stops. The same command again would need 80 and is refused.
  ASSERT_EQ(copyDisplayListCommand(list, rect), PlatformError::Success);
  // The 65th stop of the list fails, whichever command brings it.
  EXPECT_EQ(copyDisplayListCommand(list, rect), PlatformError::CanvasGradientStopLimitReached);
  RenderCommand pop{};
  pop.kind = 1;
  pop.clip.elementId = 77;
  // The refused fill used no slot, so the pop lands in slots[1] and the list is now full.
  ASSERT_EQ(copyDisplayListCommand(list, pop), PlatformError::Success);
  EXPECT_EQ(slots[1].clip.elementId, 0u);  // a pop is written with a zero payload
  // A solid fill needs no side table, so the missing slot is the only thing that can refuse it.
  EXPECT_EQ(copyDisplayListCommand(list, fillRect(3)), PlatformError::DisplayListFull);
  EXPECT_EQ(list.count, 2u);

  // Text that does not fit is refused before any glyph is copied.
  auto side2 = std::make_unique<DisplayListSideData>();
  RenderCommand more[1]{};
  DisplayListBuffer list2{more, 0, 1, side2.get()};
  // One byte over the text limit, in an otherwise empty list.
  const std::string tooBig(32769, 'c');
  std::vector<PositionedGlyph> glyphs(3);
  RenderCommand t = text(1, tooBig);
  t.text.source.glyphs = glyphs.data();
  t.text.source.glyphCount = 3;
  EXPECT_EQ(copyDisplayListCommand(list2, t), PlatformError::CanvasTextTooLarge);
  EXPECT_EQ(side2->glyphCount, 0u);
}

}  // namespace
}  // namespace ui::paint
