/*
 * Checks the focus group drawing by comparing command lists: the fixed sequence against a control
 * program, and the text field rules against an appearance hook. Other cases swap in hooks with
 * answers of their own to see that colours, radii, step order and part numbers reach the commands.
 * The hook that plays chosen steps reads them from globals, so a test fills those before it draws.
 * Failure is covered by a list with too little room and by a step number the drawing code rejects.
 */
#include "ui/paint/focus_group_recipes.h"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using testing_programs::builtinControlProgram;

// Storage and buffer in one object. The buffer refers to the commands and side data beside it, so
// a List has to stay where it was built.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[8]{};
  DisplayListBuffer buffer;
  // Capacity may be lower than 8 to force a full list, but must not exceed the length of commands.
  // The side data is declared first, so it exists when side.get() runs.
  explicit List(std::uint64_t capacity = 8) : buffer{commands, 0, capacity, side.get()} {}
};

PaintItem group(std::uint64_t id, bool focused, std::uint8_t sizeClass, bool disabled) {
  PaintItem p{};
  p.drawingId = id;
  p.kind = 60;
  // The x of 4.25 lands on 8.5 device pixels at scale 2, which gives the snapping case a fraction
  // to deal with.
  p.frame = {4.25f, 8, 120, 48};
  p.focused = focused;
  p.sizeClass = sizeClass;
  p.disabled = disabled;
  return p;
}

PaintContext extended(ExtensionHook hook) {
  PaintContext c = kDefaultPaintContext;
  c.controlExtensionHook = paintHookSlot(hook);
  return c;
}

// Runs 24 combinations: two settings, two ids, focused or not, and three sizes, each drawn once
// without and once with the control program.
TEST(FocusGroupRecipe, ABuiltInRuleProgramDrawsAsTheRecipe) {
  PaintContext snapped = kDefaultPaintContext;
  snapped.snapGeometry = 1;
  snapped.scale = 2;
  for (const PaintContext& settings : {kDefaultPaintContext, snapped})
    for (const std::uint64_t id : {0u, 7u})
      for (const bool focused : {false, true})
        for (const std::uint8_t size : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
          SCOPED_TRACE(testing::Message() << "id " << id << " focused " << focused << " size " << int(size));
          // Size 2 doubles as the disabled case, which saves another loop.
          const PaintItem item = group(id, focused, size, size == 2);
          List plain, played;
          PaintContext withProgram = settings;
          withProgram.controlExtensionHook = paintHookSlot(builtinControlProgram);
          ASSERT_EQ(drawFocusGroup(plain.buffer, item, settings), PlatformError::Success);
          ASSERT_EQ(drawFocusGroup(played.buffer, item, withProgram), PlatformError::Success);
          // The counts are asserted before the comparison, so the loop reads only entries that
          // both draws filled.
          ASSERT_EQ(plain.buffer.count, focused ? 3u : 2u);
          ASSERT_EQ(plain.buffer.count, played.buffer.count);
          for (std::uint64_t i = 0; i < plain.buffer.count; ++i)
            EXPECT_TRUE(commandsEqual(plain.commands[i], played.commands[i])) << i;
        }
}

TEST(FocusGroupRecipe, ABuiltInRuleAppearanceOwnerDrawsAsWithout) {
  PaintContext themed = kDefaultPaintContext;
  // These values are set on the text area family, so the themed runs have a border, fill, radius
  // and width of their own to carry through both routes.
  themed.textAreaFamily.colors[kBorder] = {0.2f, 0.4f, 0.6f, 1, 1};
  themed.textAreaFamily.colors[kRestFill] = {0.9f, 0.9f, 0.8f, 1, 1};
  themed.textAreaFamily.scalars[kCornerRadius] = {5, 1};
  themed.textAreaFamily.scalars[kBorderWidth] = {1.5f, 1};
  PaintContext withProgram = themed;
  withProgram.controlExtensionHook = paintHookSlot(builtinControlProgram);
  for (const PaintContext& settings : {kDefaultPaintContext, themed, withProgram})
    for (const bool focused : {false, true})
      for (const std::uint8_t size : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(testing::Message() << "focused " << focused << " size " << int(size));
        PaintItem item = group(7, focused, size, size == 1);
        // Size 2 also puts a negative width and a separate radius on the item itself, so both
        // routes must agree on item overrides as well.
        if (size == 2) item.borderWidth = {-3, 1}, item.cornerRadius = {4, 1};
        List plain, owned;
        ASSERT_EQ(drawFocusGroup(plain.buffer, item, settings), PlatformError::Success);
        // The hook is set only after the plain draw; everything else about the item stays the same
        // for the second one.
        item.appearanceHook = paintHookSlot(testing_programs::builtinAppearanceProgram);
        ASSERT_EQ(drawFocusGroup(owned.buffer, item, settings), PlatformError::Success);
        ASSERT_EQ(plain.buffer.count, owned.buffer.count);
        for (std::uint64_t i = 0; i < plain.buffer.count; ++i)
          EXPECT_TRUE(commandsEqual(plain.commands[i], owned.commands[i])) << i;
      }
}

// Answers the border colour and width the way a theme of its own would.
std::size_t redBorderOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // The length is tested before the operation byte is read, so that byte is looked at only in a
  // request of the expected size.
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceTextFieldBorder)
    return testing_programs::putAnswerColor(answer, {1, 0, 0, 1});
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceTextFieldBorderWidth)
    return testing_programs::putAnswerScalar(answer, 3);
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceSurfaceRadius)
    return testing_programs::putAnswerScalar(answer, 6);
  // Other questions, such as the fill, go to the built-in program, so only the border colour,
  // border width and surface radius differ.
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(FocusGroupRecipe, TheAppearanceOwnersBorderAndRadiusAreDrawn) {
  PaintItem item = group(7, false, 0, false);
  item.appearanceHook = paintHookSlot(redBorderOwner);
  List list;
  ASSERT_EQ(drawFocusGroup(list.buffer, item, kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.buffer.count, 2u);
  // One scalar answer of 6 must reach the corners of both commands, so a different corner is
  // checked on each.
  EXPECT_EQ(list.commands[0].fillRoundedRect.radii.bottomLeft, 6.0f);
  const StrokeRectCommand& border = list.commands[1].strokeRect;
  EXPECT_EQ(border.strokeWidth, 3.0f);
  EXPECT_EQ(border.paint.color.r, 1.0f);
  EXPECT_EQ(border.paint.color.g, 0.0f);
  EXPECT_EQ(border.radii.topRight, 6.0f);
}

// A program of the steps a test sets, as (capability, operand) pairs.
std::uint32_t gSteps[4][2];
// Shared by the tests and the hook. The count must not exceed 4, the number of rows in gSteps.
std::uint32_t gStepCount = 0;
// Starts at a value other than kFocusGroupProgram, so a match shows that the hook was asked.
std::uint8_t gAskedCapability = 0xFF;
std::uint32_t gAskedState = 0;

std::size_t chosenSteps(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The operation is read low byte first: 45 and 1 give 45 + 256 = 301. Other requests are passed
  // on to the built-in program.
  if (length != command_wire::kRequestSize || (r[0] | r[1] << 8) != 301)
    return builtinControlProgram(question, length, answer, capacity);
  gAskedCapability = r[command_wire::kCapabilityAt];
  gAskedState = get32(r + command_wire::kStateAt);
  // Cleared first so that bytes not written below read as zero.
  std::memset(a, 0, command_wire::kAnswerSize);
  put32(a, 1);
  put32(a + command_wire::kCountAt, gStepCount);
  for (std::uint32_t i = 0; i < gStepCount; ++i) {
    put32(a + command_wire::kStepsAt + command_wire::kStepSize * i, gSteps[i][0]);
    // The operand sits four bytes after the capability within the same step.
    put32(a + command_wire::kStepsAt + command_wire::kStepSize * i + 4, gSteps[i][1]);
  }
  return command_wire::kAnswerSize;
}

TEST(FocusGroupRecipe, TheProgramDecidesTheStepsTheirOrderAndParts) {
  gStepCount = 2;
  gSteps[0][0] = 2, gSteps[0][1] = 9;  // the ring first, part 9, even though the group is not focused
  gSteps[1][0] = 0, gSteps[1][1] = 5;
  List list;
  PaintItem item = group(3, false, 1, false);
  item.hovered = true;
  ASSERT_EQ(drawFocusGroup(list.buffer, item, extended(chosenSteps)), PlatformError::Success);
  EXPECT_EQ(gAskedCapability, kFocusGroupProgram);
  // Hovered comes from the flag set above and small from size class 1; equality also shows that no
  // other state bit was sent.
  EXPECT_EQ(gAskedState, command_wire::kHovered | command_wire::kSmall);
  ASSERT_EQ(list.buffer.count, 2u);
  EXPECT_EQ(list.commands[0].kind, static_cast<std::uint8_t>(RenderCommandKind::StrokeRect));
  // An element id is the drawing id times 16 plus the part: 3 * 16 + 9 = 57 for the ring, and 53
  // for the fill with part 5.
  EXPECT_EQ(list.commands[0].strokeRect.elementId, 3u * 16 + 9);
  EXPECT_EQ(list.commands[1].kind, static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect));
  EXPECT_EQ(list.commands[1].fillRoundedRect.elementId, 3u * 16 + 5);
}

// With room for one command, the fill takes the slot and the border fails. The item is focused, so
// a count of 1 also shows that no ring followed.
TEST(FocusGroupRecipe, AFullListStopsAtTheBorderWithTheBackgroundKept) {
  for (const bool program : {false, true}) {
    SCOPED_TRACE(program);
    List list(1);
    const PaintContext c = program ? extended(builtinControlProgram) : kDefaultPaintContext;
    EXPECT_EQ(drawFocusGroup(list.buffer, group(3, true, 0, false), c), PlatformError::DisplayListFull);
    ASSERT_EQ(list.buffer.count, 1u);
    EXPECT_EQ(list.commands[0].kind, static_cast<std::uint8_t>(RenderCommandKind::FillRoundedRect));
  }
}

TEST(FocusGroupRecipeDeathTest, AStepTheRecipeDoesNotPlayEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child process, so the steps are set
  // inside the lambda, where the child sets them too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto draw = [] {
    gStepCount = 1;
    // Capability 3 is the first number past the three handled cases, so it reaches the panic.
    gSteps[0][0] = 3, gSteps[0][1] = 1;
    List list;
    (void)drawFocusGroup(list.buffer, group(3, true, 0, false), extended(chosenSteps));
  };
  // The caret and the newline pin the message to the start of the error output and to a complete
  // line.
  EXPECT_DEATH(draw(), "^unsupported control drawing capability\n");
}

}  // namespace
}  // namespace ui::paint
