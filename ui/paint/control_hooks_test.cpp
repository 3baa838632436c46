/*
 * Tests that drawing through a control extension hook matches drawing without one, and that the
 * hook's byte exchange is laid out and checked as fixed. The comparison tests draw the same input
 * twice, once with the plain context and once through builtinControlProgram, and compare the two
 * command lists. The offset test swaps in a hook that records the request and replays prepared
 * bytes. The death tests spoil an answer and expect the process to end with the matching text.
 * Hooks are plain functions without captures, so the tests steer them through globals
 * (gWashCapability, gAnswer, gFault), which must be set before the drawing call.
 */
#include "ui/paint/control_hooks.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/container_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "ui/paint/leaf_programs.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using testing_programs::builtinControlProgram;
using testing_programs::gWashCapability;
using testing_programs::opOf;

// --- Helpers ------------------------------------------------------------------------------------

struct List {
  // Must be declared before buffer: members initialise in declaration order, and buffer takes
  // side.get().
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[32]{};
  // Points into this object's own commands array, so a List is built and used in place; a moved
  // one would still point at the old array. The capacity 32 has to agree with the array's length.
  DisplayListBuffer buffer{commands, 0, 32, side.get()};
};

// The same commands, as the display list comparison sees them.
void expectSameCommands(const List& a, const List& b) {
  // A fatal check, so that differing counts return from the helper before the loop reads commands
  // that only one list has.
  ASSERT_EQ(a.buffer.count, b.buffer.count);
  for (std::uint64_t i = 0; i < a.buffer.count; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
}

// Copies the default context and changes nothing but the hook, so a difference in the drawn
// commands can only come from the extension.
PaintContext hooked(ExtensionHook hook) {
  PaintContext c = kDefaultPaintContext;
  c.controlExtensionHook = paintHookSlot(hook);
  return c;
}

// child is false only for the grid itself, the root of the sample.
WidgetNode node(std::uint64_t id, std::uint8_t kind, WidgetRect frame, bool child = true) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.layoutFrame = frame;
  n.hasParent = child ? 1 : 0;
  return n;
}

// The grid comes first because the tests pass grid index 0. The row edges are fractional on
// purpose: 30.3 and 60.4 + 30 = 90.4 become 60.6 and 180.8 pixels at scale 2, so the two roads
// agree there only if they snap alike.
std::vector<WidgetNode> sampleGrid() {
  std::vector<WidgetNode> v{node(1, 4, {0, 0, 100, 120}, false), node(2, 43, {0, 0, 100, 30.3f}),
                            node(3, 12, {0, 30, 100, 30}),       node(4, 43, {0, 30, 100, 0}),
                            node(5, 43, {0, 60.4f, 100, 30}),    node(6, 43, {0, 90, 100, 30}),
                            node(7, 43, {0, 100, 100, 10})};
  v[6].hidden = 1;  // a hidden last row: row 6 is the last visible one
  return v;
}

// Carries the id, kind and frame of sampleGrid's first node, so item and node describe the same
// grid. Other tests take it as a base and overwrite the kind or the drawing id.
PaintItem gridItem() {
  PaintItem p{};
  p.drawingId = 1;
  p.kind = 4;
  p.frame = {0, 0, 100, 120};
  return p;
}

// Runs the four combinations of clip and scale; geometry snapping is on only at scale 2, so both
// the snapped and the unsnapped answers are compared.
TEST(ControlHooks, BuiltInRuleLeafProgramsDrawTheSameRowLines) {
  const std::vector<WidgetNode> nodes = sampleGrid();
  for (const bool clip : {false, true})
    for (const float scale : {1.0f, 2.0f}) {
      SCOPED_TRACE(testing::Message() << "clip " << clip << " scale " << scale);
      PaintContext plain = kDefaultPaintContext;
      plain.scale = scale;
      plain.snapGeometry = scale != 1 ? 1 : 0;
      PaintContext extended = plain;
      extended.controlExtensionHook = paintHookSlot(builtinControlProgram);
      List a, b;
      ASSERT_EQ(drawLeafRows(a.buffer, nodes.data(), nodes.size(), 0, plain, gridItem(), clip), PlatformError::Success);
      ASSERT_EQ(drawLeafRows(b.buffer, nodes.data(), nodes.size(), 0, extended, gridItem(), clip),
                PlatformError::Success);
      // The visible nodes of kind 43 are ids 2, 4, 5 and 6. Id 4 has no height and id 6 is the
      // last visible row, so neither gets a line; clipping adds two commands, 2 + 2 = 4. The fixed
      // count also keeps two equally empty lists from passing.
      ASSERT_EQ(a.buffer.count, clip ? 4u : 2u);  // lines under rows 2 and 5
      expectSameCommands(a, b);
    }
}

TEST(ControlHooks, BuiltInRuleRowWashProgramDrawsTheSameWash) {
  // Set here as well as reset by the death test below, so the result does not depend on the order
  // of the tests.
  gWashCapability = 0;
  // The three low bits of s are the hovered, pressed and selected flags, so 0 to 7 covers their
  // combinations; s = 5 is hovered and selected but not pressed.
  for (int s = 0; s < 8; ++s) {
    SCOPED_TRACE(s);
    PaintItem row = gridItem();
    row.kind = 43;
    row.drawingId = 4;
    row.hovered = (s & 1) != 0;
    row.pressed = (s & 2) != 0;
    row.selected = (s & 4) != 0;
    List a, b;
    ASSERT_EQ(drawRowWash(a.buffer, row, kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(drawRowWash(b.buffer, row, hooked(builtinControlProgram)), PlatformError::Success);
    expectSameCommands(a, b);
  }
}

TEST(ControlHooksDeathTest, ARowWashStepOfAnotherKindEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test again from its start in the child process, so the global
  // has to be set inside the test body, ahead of EXPECT_DEATH.
  gWashCapability = 1;
  PaintItem row = gridItem();
  row.kind = 43;
  row.hovered = true;
  EXPECT_DEATH(
      {
        List l;
        (void)drawRowWash(l.buffer, row, hooked(builtinControlProgram));
      },
      "^unsupported row wash capability\n");
  // The parent process survives the death test and keeps its own copy of the global, which would
  // otherwise spoil later wash tests.
  gWashCapability = 0;
}

TEST(ControlHooks, BuiltInRuleVectorOwnerDrawsTheSameIcon) {
  const PathElement elements[3] = {{{{0, 0}, {}, {}}, 0}, {{{24, 24}, {}, {}}, 1}, {{{0, 24}, {}, {}}, 1}};
  // The two paths share element 1: the first takes elements 0 and 1, the second 1 and 2. Between
  // them they mix own and current colours for fill and stroke, with a stroke width of 2 and of 0.
  const VectorPath paths[2] = {{0, 2, {1, 0, 0, 1}, kPaintOwn, {0, 0, 1, 1}, kPaintCurrent, 2, 1},
                               {1, 2, {}, kPaintCurrent, {0, 1, 0, 1}, kPaintOwn, 0, 0}};
  const VectorDrawing drawing{elements, 3, paths, 2, {0, 0, 24, 24}};
  // A stretched rectangle, one without width, and one with negative sizes that covers the same
  // area as the first: 52 - 48 = 4 and 32 - 24 = 8.
  for (const RenderRect rect : {RenderRect{4, 8, 48, 24}, RenderRect{0, 0, 0, 10}, RenderRect{52, 32, -48, -24}}) {
    SCOPED_TRACE(rect.x);
    List a, b;
    ASSERT_EQ(emitControlPrimitive(a.buffer, 7, 3, rect, {0.5f, 0.5f, 0.5f, 1}, drawing), PlatformError::Success);
    ASSERT_EQ(emitControlPrimitive(b.buffer, 7, 3, rect, {0.5f, 0.5f, 0.5f, 1}, drawing,
                                   paintHookSlot(builtinControlProgram)),
              PlatformError::Success);
    expectSameCommands(a, b);
  }
}

TEST(ControlHooks, TheFocusRingTakesTheExtensionsIdentity) {
  PaintItem item = gridItem();
  item.drawingId = 9;
  List a, b;
  ASSERT_EQ(drawFocusRing(a.buffer, item, kDefaultPaintContext, 5, item.frame, {4, 4, 4, 4}), PlatformError::Success);
  ASSERT_EQ(drawFocusRing(b.buffer, item, hooked(builtinControlProgram), 5, item.frame, {4, 4, 4, 4}),
            PlatformError::Success);
  expectSameCommands(a, b);
  // Equal lists alone would not show which identity was used, so the value is pinned: drawing id x
  // 16 + part, here 9 x 16 + 5 = 149.
  EXPECT_EQ(b.commands[0].strokeRect.elementId, 9u * 16 + 5);
}

// The control gallery laid out and painted on a canvas of its own, with the control extension
// in the view's paint settings when one is given.
struct PaintedGallery : painted::PaintedGallery {
  explicit PaintedGallery(ExtensionHook extension)
      : painted::PaintedGallery(gallery::controls(), [extension](ViewRecord& view) {
          // A null extension leaves the slot null, so both galleries go through the same set-up
          // and differ only in this field.
          view.paintSettings.controlExtensionHook = extension != nullptr ? paintHookSlot(extension) : nullptr;
        }) {}
};

TEST(ControlHooks, ABuiltInRuleExtensionPaintsTheGalleryAsWithout) {
  PaintedGallery plain(nullptr);
  PaintedGallery extended(builtinControlProgram);
  const CanvasRenderState &a = plain.render(), &b = extended.render();
  // Guards the comparison below against passing on two nearly empty lists.
  ASSERT_GT(a.commandCount, 100u);
  ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
}

// --- Requests at their offsets --------------------------------------------------------------

std::vector<std::uint8_t> gLast;
// Sized for the largest answer replayed, the command program's 8 + 16 x 12 = 200 bytes; the leaf
// program needs 104 and the leaf geometry 80.
std::uint8_t gAnswer[200];
std::size_t gAnswerSize;

// Copies the request, since it lives on the caller's stack and is gone once the call returns. The
// capacity is ignored, so gAnswerSize must be the exact answer size of the op being asked, or the
// caller ends the process.
std::size_t replaying(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gLast.assign(q, q + length);
  std::memcpy(answer, gAnswer, gAnswerSize);
  return gAnswerSize;
}

TEST(ControlHooks, RequestsAndAnswersKeepTheirOffsets) {
  const PaintContext c = hooked(replaying);
  // A command program: two steps come back as given.
  std::memset(gAnswer, 0, sizeof gAnswer);
  // Version 1, then the step count. Steps are 12 bytes from offset 8, so the second starts at 20.
  put32(gAnswer, 1);
  put32(gAnswer + 4, 2);
  put32(gAnswer + 8, 3), put32(gAnswer + 12, 16), put32(gAnswer + 16, 6);
  put32(gAnswer + 20, 5), put32(gAnswer + 24, 1), put32(gAnswer + 28, 1037);
  gAnswerSize = command_wire::kAnswerSize;
  const ControlProgram program = controlCommandProgram(c, 4, 0xABCDE, 7.5f, {1, 2, 3, 4}, 9.5f);
  ASSERT_EQ(gLast.size(), 32u);
  EXPECT_EQ(opOf(gLast.data()), 301);
  EXPECT_EQ(gLast[2], 4);
  EXPECT_EQ(get32(gLast.data() + 4), 0xABCDEu);
  EXPECT_EQ(getF(gLast.data() + 8), 7.5f);
  // The rectangle starts at 12 and its height is the fourth float, at 12 + 12 = 24.
  EXPECT_EQ(getF(gLast.data() + 12 + 12), 4.0f);
  EXPECT_EQ(getF(gLast.data() + 28), 9.5f);
  ASSERT_EQ(program.count, 2u);
  EXPECT_EQ(program.steps[0].capability, 3u);
  EXPECT_EQ(program.steps[0].operand, 16u);
  EXPECT_EQ(program.steps[1].value, 1037u);
  // A leaf program.
  std::memset(gAnswer, 0, sizeof gAnswer);
  put32(gAnswer, 1);
  put32(gAnswer + 4, 1);
  // Leaf steps are 16 bytes, with a 64-bit value after the two 32-bit words. Capability 14 and
  // operand 9 are the largest allowed, so this also pins the upper limits as accepted.
  put32(gAnswer + 8, 14), put32(gAnswer + 12, 9), put64(gAnswer + 16, 0x1122334455667788ull);
  gAnswerSize = leaf_wire::kAnswerSize;
  PaintItem item = gridItem();
  item.drawingId = 0x0102030405060708ull;
  const ControlProgram leaf = runLeafDrawingProgram(c, 8, 3, item, 0xFF, 0.25f);
  ASSERT_EQ(gLast.size(), 40u);
  EXPECT_EQ(opOf(gLast.data()), 49);
  EXPECT_EQ(gLast[2], 1);
  EXPECT_EQ(gLast[3], 8);
  EXPECT_EQ(gLast[4], 3);
  EXPECT_EQ(gLast[5], 0x7F);  // seven state flags
  EXPECT_EQ(getF(gLast.data() + 8 + 8), 100.0f);
  EXPECT_EQ(getF(gLast.data() + 24), 0.25f);
  std::uint64_t id;
  // Offset 28 is not a multiple of 8, so the id is copied out rather than read through a 64-bit
  // pointer.
  std::memcpy(&id, gLast.data() + 28, 8);
  EXPECT_EQ(id, item.drawingId);
  EXPECT_EQ(get32(gLast.data() + 36), 0u);
  ASSERT_EQ(leaf.count, 1u);
  EXPECT_EQ(leaf.steps[0].value, 0x1122334455667788ull);
  // Leaf geometry.
  std::memset(gAnswer, 0, sizeof gAnswer);
  // Rectangle 1 starts at 8 + 16 = 24, so its y is at 28; the pair starts at 56, which puts
  // pair[1] at 60.
  put32(gAnswer, 1), put32(gAnswer + 4, 1), putF(gAnswer + 8 + 16 + 4, 42), putF(gAnswer + 60, 3), putF(gAnswer + 64, 5);
  put32(gAnswer + 68, 1);
  gAnswerSize = leaf_geometry_wire::kAnswerSize;
  PaintContext snapped = c;
  snapped.snapGeometry = snapped.snapText = 1;
  snapped.scale = 1.5f;
  const LeafGeometry g = queryLeafGeometry(snapped, 7, {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, 2, true);
  ASSERT_EQ(gLast.size(), 112u);
  EXPECT_EQ(opOf(gLast.data()), 305);
  EXPECT_EQ(gLast[3], 7);
  // Compared with the probe instead of a constant, because the flags depend on the processor
  // running the test.
  EXPECT_EQ(gLast[4], numericBehaviour().signedZeros);
  EXPECT_EQ(gLast[5], numericBehaviour().nan);
  EXPECT_EQ(gLast[6], 2);
  // Bit 0 for snapped geometry plus bit 1 for snapped text.
  EXPECT_EQ(gLast[7], 3);
  EXPECT_EQ(getF(gLast.data() + 24), 5.0f);
  EXPECT_EQ(getF(gLast.data() + 40 + 12), 12.0f);
  EXPECT_EQ(getF(gLast.data() + 56), 1.5f);
  EXPECT_EQ(get32(gLast.data() + 76), 1u);
  EXPECT_TRUE(g.present && g.flag);
  EXPECT_EQ(g.rects[1].y, 42.0f);
  EXPECT_EQ(g.pair[1], 3.0f);
  EXPECT_EQ(g.scalar, 5.0f);
}

// --- Broken answers ---------------------------------------------------------------------------

struct Fault {
  // A pattern for the death message; the leading anchor and the closing newline require the whole
  // text, not a part of it.
  const char* text;
  std::function<void(std::uint8_t* answer)> breakAnswer;  // applied to the built-in answer
  // Only answers to this op are spoiled, so call must draw something that asks it.
  std::uint16_t op;
  std::function<void()> call;
  std::size_t cut = 0;  // answer this many bytes short
};

// Null until the loop of the death test sets it; breaking and commandAnswer read it without a
// check.
const Fault* gFault;

// Starts from a valid answer and damages one detail, so the check that fires is the one for that
// detail; answers to other ops pass through and let the drawing reach the spoiled one.
std::size_t breaking(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlProgram(question, length, answer, capacity);
  if (opOf(static_cast<const std::uint8_t*>(question)) != gFault->op) return n;
  if (gFault->breakAnswer) gFault->breakAnswer(static_cast<std::uint8_t*>(answer));
  return n - gFault->cut;
}

// The commands a call draws with the breaking extension.
void drawRowsWith(bool clip) {
  const std::vector<WidgetNode> nodes = sampleGrid();
  List l;
  (void)drawLeafRows(l.buffer, nodes.data(), nodes.size(), 0, hooked(breaking), gridItem(), clip);
}
// With the clip the first geometry answer is the clip's; without it the row plan comes first.
void drawRows() { drawRowsWith(true); }
// Needed for the row plan faults: with the clip on, the same bytes would land in a geometry answer
// and trip a different check.
void drawRowsUnclipped() { drawRowsWith(false); }
void drawIcon() {
  const PathElement elements[2] = {{{{0, 0}, {}, {}}, 0}, {{{24, 24}, {}, {}}, 1}};
  // Filled in its own colour and not stroked. Clearing the presence bits therefore leaves a fill
  // colour behind for an absent fill, and a nonzero byte at 24 is a stroke colour for an absent
  // stroke.
  const VectorPath path{0, 2, {1, 0, 0, 1}, kPaintOwn, {}, kPaintNone, 0, 0};
  List l;
  (void)emitControlPrimitive(l.buffer, 7, 3, {0, 0, 24, 24}, {}, {elements, 2, &path, 1, {0, 0, 24, 24}},
                             paintHookSlot(breaking));
}

// A command program of two steps answered by the fault's own bytes.
std::size_t commandAnswer(const void*, std::size_t, void* answer, std::size_t) {
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, command_wire::kAnswerSize);
  put32(a, 1);
  put32(a + 4, 2);
  // Both values are the largest their step accepts, so the faults only add one: 5 becomes 6, and
  // 1034 = 4 x 256 + 10 becomes 1035. The bound depends on the step, as capability 3 with operand
  // 16 carries 6 in the offset test.
  put32(a + 8, 0), put32(a + 12, 0), put32(a + 16, 5);
  put32(a + 20, 7), put32(a + 24, 16), put32(a + 28, 1034);
  if (gFault->breakAnswer) gFault->breakAnswer(a);
  return command_wire::kAnswerSize - gFault->cut;
}
// The arguments can be zeros because commandAnswer never looks at the question.
void askBrokenCommands() { (void)controlCommandProgram(hooked(commandAnswer), 0, 0, 0, {}, 0); }

TEST(ControlHooksDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Limits are broken by one where there is one: capability 15 over 14, command operand 17 over
  // 16, leaf operand 10 over 9, 7 leaf steps over 6, 8 rows for 7 nodes. Table capability 5 is
  // within the wire limits and is refused by the row recipe instead. The row order fault repeats
  // node 1 as the second row. The missing owner entry installs no hook, so its op 0 is never
  // compared.
  const Fault faults[] = {
      {"^invalid control command capability\n", [](std::uint8_t* a) { put32(a + 8, 15); }, 301, askBrokenCommands},
      {"^invalid control command capability\n", [](std::uint8_t* a) { put32(a + 24, 17); }, 301, askBrokenCommands},
      {"^invalid control command operands\n", [](std::uint8_t* a) { put32(a + 16, 6); }, 301, askBrokenCommands},
      {"^invalid control command operands\n", [](std::uint8_t* a) { put32(a + 28, 1035); }, 301, askBrokenCommands},
      {"^invalid control command tail\n", [](std::uint8_t* a) { a[199] = 1; }, 301, askBrokenCommands},
      {"^invalid control command result\n", [](std::uint8_t* a) { put32(a + 4, 17); }, 301, askBrokenCommands},
      {"^invalid control command result\n", nullptr, 301, askBrokenCommands, 1},
      {"^missing control payload owner\n", nullptr, 0,
       [] { (void)controlCommandProgram(kDefaultPaintContext, 0, 0, 0, {}, 0); }},
      {"^invalid leaf drawing capability\n", [](std::uint8_t* a) { put32(a + 8, 15); }, 49, drawRows},
      {"^invalid leaf drawing capability\n", [](std::uint8_t* a) { put32(a + 12, 10); }, 49, drawRows},
      {"^invalid leaf program header\n", [](std::uint8_t* a) { put32(a + 4, 7); }, 49, drawRows},
      {"^invalid leaf program header\n", [](std::uint8_t* a) { put32(a, 2); }, 49, drawRows},
      {"^invalid leaf program tail\n", [](std::uint8_t* a) { a[103] = 1; }, 49, drawRows},
      {"^invalid leaf plan result length\n", nullptr, 49, drawRows, 1},
      {"^unsupported table drawing capability\n", [](std::uint8_t* a) { put32(a + 8, 5); }, 49, drawRows},
      {"^invalid leaf geometry result\n", [](std::uint8_t* a) { put32(a + 4, 2); }, 305, drawRows},
      {"^invalid leaf geometry result\n", [](std::uint8_t* a) { a[79] = 1; }, 305, drawRows},
      {"^invalid leaf row plan\n", [](std::uint8_t* a) { put32(a + 4, 8); }, 305, drawRowsUnclipped},
      {"^invalid leaf row order\n", [](std::uint8_t* a) { put32(a + 12, 1); }, 305, drawRowsUnclipped},
      {"^invalid vector transform result\n", [](std::uint8_t* a) { a[60] = 1; }, 48, drawIcon},
      {"^invalid empty vector transform\n", [](std::uint8_t* a) { put32(a + 4, 0); }, 48, drawIcon},
      {"^invalid control primitive result\n", nullptr, 48, drawIcon, 1},
      {"^invalid vector paint result\n", [](std::uint8_t* a) { put32(a + 4, 4); }, 304, drawIcon},
      {"^invalid absent vector fill\n", [](std::uint8_t* a) { put32(a + 4, 0); }, 304, drawIcon},
      {"^invalid absent vector stroke\n", [](std::uint8_t* a) { a[24] = 1; }, 304, drawIcon},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.text);
    // Assigned inside the loop and before EXPECT_DEATH, so the child process that runs the test
    // again also points at the fault it has to show.
    gFault = &f;
    EXPECT_DEATH(f.call(), f.text);
  }
}

}  // namespace
}  // namespace ui::paint
