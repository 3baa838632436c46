#include "ui/paint/control_hooks.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/container_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/leaf_programs.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

// --- A control extension answering by the built-in rules (test code) ---------------------------

std::uint16_t opOf(const std::uint8_t* r) {
  std::uint16_t op;
  std::memcpy(&op, r, 2);
  return op;
}
RenderRect rectIn(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
void putRectOut(std::uint8_t* at, RenderRect r) {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
void putColorOut(std::uint8_t* at, RenderColor c) { putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a); }
RenderRect normalised(RenderRect r) {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

std::uint32_t gWashCapability = 0;

std::size_t leafProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_wire;
  put32(a, 1);
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t capability, std::uint64_t value) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability);
    put32(s + 4, 0);
    put64(s + 8, value);
  };
  std::uint64_t id;
  std::memcpy(&id, r + w::kDrawingIdAt, 8);
  if (r[w::kLeafKindAt] == w::kRowWashKind) {
    if (getF(r + w::kValueAt) > 0) step(gWashCapability, id == 0 ? 0 : id * 16 + 1);  // the state colour's alpha
  } else if (r[w::kLeafKindAt] == w::kTableKind) {
    const bool clip = (r[w::kStateAt] & w::kClip) != 0;
    if (clip) step(2, id == 0 ? 0 : id * 16 + 9);
    step(13, 0);
    if (clip) step(4, 0);
  } else {
    const RenderRect f = normalised(rectIn(r + w::kFrameAt));
    if (f.width > 0 && f.height > 0) step(12, id == 0 ? 0 : id * 16 + 2);
  }
  put32(a + w::kCountAt, n);
  std::memset(a + w::kStepsAt + w::kStepSize * n, 0, w::kAnswerSize - w::kStepsAt - w::kStepSize * n);
  return w::kAnswerSize;
}

std::size_t leafGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  put32(a + w::kPresenceAt, 1);
  const RenderRect f = normalised(rectIn(r + w::kRectAt));
  if (r[w::kKindAt] == w::kClipGeometry || r[w::kKindAt] == w::kRowWash)
    putRectOut(a + w::kRectsAt, rectIn(r + w::kRectAt));
  if (r[w::kKindAt] == w::kRowLine) {
    const float scale = getF(r + w::kScaleAt);
    const bool snap = (r[w::kSnappingAt] & 1) != 0 && std::isfinite(scale) && scale > 0;
    auto s = [&](float v) { return snap ? std::round(v * scale) / scale : v; };
    const float y = s(f.y + f.height);
    putRectOut(a + w::kRectsAt + 16, {s(f.x), y, s(f.x + f.width), y});
  }
  return w::kAnswerSize;
}

std::size_t rowPlan(const std::uint8_t* r, std::size_t length, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  const std::uint32_t count = get32(r + w::kPlanCountAt);
  std::uint64_t grid;
  std::memcpy(&grid, r + w::kPlanGridAt, 8);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = r + w::kPlanHeader + w::kPlanEntry * i;
    std::uint64_t parent;
    std::memcpy(&parent, e + 8, 8);
    if (parent == grid && e[0] == 43 && (e[4] & 1) == 0) rows.push_back(i);
  }
  if (!rows.empty()) rows.pop_back();  // the last row gets no line
  std::memset(a, 0, 8 + 4 * std::size_t(count));
  put32(a, 1);
  put32(a + 4, static_cast<std::uint32_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) put32(a + 8 + 4 * i, rows[i]);
  (void)length;
  return 8 + 4 * std::size_t(count);
}

std::size_t vectorTransform(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = vector_transform_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const RenderRect rect = normalised(rectIn(r + w::kRectAt));
  const RenderRect vb = rectIn(r + w::kViewBoxAt);
  if (!(rect.width > 0) || !(rect.height > 0)) return w::kAnswerSize;
  const float scale = std::min(rect.width / vb.width, rect.height / vb.height);
  if (!(scale > 0) || !(scale * scale > 0.000001f)) return w::kAnswerSize;
  const float tx = rect.x + (rect.width - vb.width * scale) / 2 - vb.x * scale;
  const float ty = rect.y + (rect.height - vb.height * scale) / 2 - vb.y * scale;
  put32(a + w::kPresenceAt, 1);
  const float forward[6] = {scale, 0, 0, scale, tx, ty};
  const float inverse[6] = {1 / scale, 0, 0, 1 / scale, -tx / scale, -ty / scale};
  for (int i = 0; i < 6; ++i) putF(a + w::kForwardAt + 4 * i, forward[i]), putF(a + w::kInverseAt + 4 * i, inverse[i]);
  return w::kAnswerSize;
}

std::size_t vectorPaint(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = vector_paint_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const RenderColor current = {getF(r + w::kCurrentColorAt), getF(r + w::kCurrentColorAt + 4),
                               getF(r + w::kCurrentColorAt + 8), getF(r + w::kCurrentColorAt + 12)};
  auto own = [&](std::size_t at) { return RenderColor{getF(r + at), getF(r + at + 4), getF(r + at + 8), getF(r + at + 12)}; };
  if (r[w::kPassAt] == 0 && r[w::kFillModeAt] != 0) {
    put32(a + w::kPresenceAt, 1);
    putColorOut(a + w::kAnswerFillAt, r[w::kFillModeAt] == 1 ? current : own(w::kFillColorAt));
  }
  const float width = getF(r + w::kStrokeWidthAt);
  if (r[w::kPassAt] == 1 && r[w::kStrokeModeAt] != 0 && width > 0) {
    put32(a + w::kPresenceAt, 2);
    putColorOut(a + w::kAnswerStrokeAt, r[w::kStrokeModeAt] == 1 ? current : own(w::kStrokeColorAt));
    putF(a + w::kAnswerWidthAt, width);
    a[w::kAnswerFlagAt] = r[w::kStrokeFlagAt];
  }
  return w::kAnswerSize;
}

std::size_t identity(const std::uint8_t* r, std::uint8_t* a) {
  std::uint64_t id, part;
  std::memcpy(&id, r + identity_wire::kFirstAt, 8);
  std::memcpy(&part, r + identity_wire::kSecondAt, 8);
  std::uint64_t out = 0;
  if (id != 0) out = part + id * 16 == 0 ? id : part + id * 16;
  put64(a, out);
  return 8;
}

std::size_t builtinControlProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  switch (opOf(r)) {
    case 47: return identity(r, a);
    case 48: return vectorTransform(r, a);
    case 49: return leafProgram(r, a);
    case 304: return vectorPaint(r, a);
    case 305: return length == leaf_geometry_wire::kRequestSize ? leafGeometry(r, a) : rowPlan(r, length, a);
    default: return 0;
  }
}

// --- Helpers ------------------------------------------------------------------------------------

struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[32]{};
  DisplayListBuffer buffer{commands, 0, 32, side.get()};
};

// The same commands, as the display list comparison sees them.
void expectSameCommands(const List& a, const List& b) {
  ASSERT_EQ(a.buffer.count, b.buffer.count);
  for (std::uint64_t i = 0; i < a.buffer.count; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
}

PaintContext hooked(ExtensionHook hook) {
  PaintContext c = kDefaultPaintContext;
  c.controlExtensionHook = paintHookSlot(hook);
  return c;
}

WidgetNode node(std::uint64_t id, std::uint8_t kind, WidgetRect frame, bool child = true) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.layoutFrame = frame;
  n.hasParent = child ? 1 : 0;
  return n;
}

std::vector<WidgetNode> sampleGrid() {
  std::vector<WidgetNode> v{node(1, 4, {0, 0, 100, 120}, false), node(2, 43, {0, 0, 100, 30.3f}),
                            node(3, 12, {0, 30, 100, 30}),       node(4, 43, {0, 30, 100, 0}),
                            node(5, 43, {0, 60.4f, 100, 30}),    node(6, 43, {0, 90, 100, 30}),
                            node(7, 43, {0, 100, 100, 10})};
  v[6].hidden = 1;  // a hidden last row: row 6 is the last visible one
  return v;
}

PaintItem gridItem() {
  PaintItem p{};
  p.drawingId = 1;
  p.kind = 4;
  p.frame = {0, 0, 100, 120};
  return p;
}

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
      ASSERT_EQ(a.buffer.count, clip ? 4u : 2u);  // lines under rows 2 and 5
      expectSameCommands(a, b);
    }
}

TEST(ControlHooks, BuiltInRuleRowWashProgramDrawsTheSameWash) {
  gWashCapability = 0;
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
  gWashCapability = 0;
}

TEST(ControlHooks, BuiltInRuleVectorOwnerDrawsTheSameIcon) {
  const PathElement elements[3] = {{{{0, 0}, {}, {}}, 0}, {{{24, 24}, {}, {}}, 1}, {{{0, 24}, {}, {}}, 1}};
  const VectorPath paths[2] = {{0, 2, {1, 0, 0, 1}, kPaintOwn, {0, 0, 1, 1}, kPaintCurrent, 2, 1},
                               {1, 2, {}, kPaintCurrent, {0, 1, 0, 1}, kPaintOwn, 0, 0}};
  const VectorDrawing drawing{elements, 3, paths, 2, {0, 0, 24, 24}};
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
  EXPECT_EQ(b.commands[0].strokeRect.elementId, 9u * 16 + 5);
}

// --- Requests at their offsets --------------------------------------------------------------

std::vector<std::uint8_t> gLast;
std::uint8_t gAnswer[200];
std::size_t gAnswerSize;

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
  std::memcpy(&id, gLast.data() + 28, 8);
  EXPECT_EQ(id, item.drawingId);
  EXPECT_EQ(get32(gLast.data() + 36), 0u);
  ASSERT_EQ(leaf.count, 1u);
  EXPECT_EQ(leaf.steps[0].value, 0x1122334455667788ull);
  // Leaf geometry.
  std::memset(gAnswer, 0, sizeof gAnswer);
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
  EXPECT_EQ(gLast[4], numericBehaviour().signedZeros);
  EXPECT_EQ(gLast[5], numericBehaviour().nan);
  EXPECT_EQ(gLast[6], 2);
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
  const char* text;
  std::function<void(std::uint8_t* answer)> breakAnswer;  // applied to the built-in answer
  std::uint16_t op;
  std::function<void()> call;
  std::size_t cut = 0;  // answer this many bytes short
};

const Fault* gFault;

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
void drawRowsUnclipped() { drawRowsWith(false); }
void drawIcon() {
  const PathElement elements[2] = {{{{0, 0}, {}, {}}, 0}, {{{24, 24}, {}, {}}, 1}};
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
  put32(a + 8, 0), put32(a + 12, 0), put32(a + 16, 5);
  put32(a + 20, 7), put32(a + 24, 16), put32(a + 28, 1034);
  if (gFault->breakAnswer) gFault->breakAnswer(a);
  return command_wire::kAnswerSize - gFault->cut;
}
void askBrokenCommands() { (void)controlCommandProgram(hooked(commandAnswer), 0, 0, 0, {}, 0); }

TEST(ControlHooksDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    gFault = &f;
    EXPECT_DEATH(f.call(), f.text);
  }
}

}  // namespace
}  // namespace ui::paint
