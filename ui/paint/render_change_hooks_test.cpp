/*
 * Checks render change detection through hooks against the native rules, against the documented
 * byte offsets and against deliberately broken answers. Small programs stand in for compiled
 * hooks; they are plain functions without a user pointer, so tests steer and observe them through
 * globals such as gExchange, gMeasured and the edit functions. A typical test builds the five-node
 * Fixture, installs a program in its paint context and calls detectRenderChanges with oldTargets
 * and newTargets. Tests set or clear the globals they depend on before the first call, since
 * values left by another test would alter the answers.
 */
#include "ui/paint/render_change_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ui/text/text_measure.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/control_queries.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_presentation_program.h"
#include "tests/support/ui_paint/builtin_render_change_program.h"
#include "tests/support/ui_paint/interaction_compare.h"
#include "tests/support/ui_paint/interaction_sequence.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace rw = render_change_wire;
namespace bw = paint_bounds_wire;
using testing_programs::builtinRenderChangeProgram;
using testing_programs::gPaintBoundsView;

using testing_programs::expectSameRect;

// Runs both sequences in step; answers how many steps changed something in the plain run.
int expectSameSteps(testing_programs::InteractionRun& a, testing_programs::InteractionRun& b) {
  int changes = 0;
  // Counting the changing steps lets the caller insist that the comparison covered real changes
  // and not just idle steps.
  testing_programs::expectSameSteps(a, b, [&changes](const auto& run, const CanvasRenderState&) {
    if (run.changed.present != 0) ++changes;
  });
  return changes;
}

// The program reads the nodes and paint settings through this global. It holds pointers into v, so
// v has to stay alive while the hook can be called.
void aimPaintBounds(ViewRecord& v) { gPaintBoundsView = {v.retained.nodes, v.retained.count, &v.paintSettings}; }

// --- With the built-in-rule programs, the same rectangles, dirty lists and pictures -------------

TEST(RenderChangeHooks, BuiltInRulePrograms) {
  struct Case {
    const char* name;
    std::function<void(ViewRecord&)> install;
  };
  // The first setup leaves the rectangle to the runtime's own rules. The other two set a
  // paint-bounds hook as well, which is why they aim the global view first.
  const Case cases[] = {
      {"render change hook",
       [](ViewRecord& v) { v.paintSettings.renderChangeHook = paintHookSlot(builtinRenderChangeProgram); }},
      {"paint-bounds hook alone, serving both requests",
       [](ViewRecord& v) {
         aimPaintBounds(v);
         v.paintSettings.paintBoundsHook = paintHookSlot(builtinRenderChangeProgram);
       }},
      {"both, with the presentation program",
       [](ViewRecord& v) {
         aimPaintBounds(v);
         v.paintSettings.renderChangeHook = paintHookSlot(builtinRenderChangeProgram);
         v.paintSettings.paintBoundsHook = paintHookSlot(builtinRenderChangeProgram);
         v.paintSettings.presentationHook = paintHookSlot(testing_programs::builtinPresentationProgram);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run without an installer is the reference that the hooked run has to match step by step.
    testing_programs::InteractionRun plain(nullptr), hooked(c.install);
    // The minimum of 10 changing steps keeps the test from passing on a sequence in which nothing
    // happens.
    EXPECT_GE(expectSameSteps(plain, hooked), 10);
  }
}

// Adds one hook at a time, from the lowest priority to the highest, and checks who wins after
// each. The hooks are compared and not called, so addresses of plain ints are enough.
TEST(RenderChangeHooks, ThePaintSettingsSlotsComeFirst) {
  const int a = 0, b = 0, c = 0, d = 0;
  PaintContext context = kDefaultPaintContext;
  PaintTree tree{};
  EXPECT_EQ(renderChangeHookOf(tree, context), nullptr);
  tree.paintBoundsHook = &a;
  EXPECT_EQ(renderChangeHookOf(tree, context), &a);  // the only hook serves both requests
  EXPECT_EQ(paintBoundsHookOf(tree, context), &a);
  tree.renderChangeHook = &b;
  EXPECT_EQ(renderChangeHookOf(tree, context), &b);
  context.paintBoundsHook = &c;
  // The settings' paint-bounds hook takes over the bounds request but does not displace the tree's
  // render-change hook.
  EXPECT_EQ(renderChangeHookOf(tree, context), &b);
  EXPECT_EQ(paintBoundsHookOf(tree, context), &c);
  context.renderChangeHook = &d;
  EXPECT_EQ(renderChangeHookOf(tree, context), &d);
}

// --- The requests and results at their offsets ---------------------------------------------------

struct Exchange {
  // Each question is copied, because the buffer behind it is released when detection returns.
  std::vector<std::vector<std::uint8_t>> requests;
  // Runs on the finished answer; changing size changes the length the program reports, apart from
  // the bytes themselves.
  std::function<void(std::uint8_t* answer, std::size_t& size, const std::uint8_t* request)> edit;
};
Exchange gExchange;

// Records the question, lets the rule program answer, then applies the edit. An edit can therefore
// spoil a single word of an otherwise valid answer, or overwrite the whole of it.
std::size_t recordingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gExchange.requests.emplace_back(q, q + length);
  std::size_t n = builtinRenderChangeProgram(question, length, answer, capacity);
  if (gExchange.edit) gExchange.edit(static_cast<std::uint8_t*>(answer), n, q);
  return n;
}

// Two small trees in one array: node 0 holds nodes 1 and 2, and node 3 holds node 4. The nodes
// differ in the fields they set, so a value written to the wrong entry or offset shows up.
struct Fixture {
  WidgetNode nodes[5]{};
  PaintContext context = kDefaultPaintContext;
  Fixture() {
    nodes[0].id = 1;
    nodes[0].kind = 60;  // a focus group
    nodes[0].layoutFrame = {0, 0, 200, 100};
    // Wider than 32 bits, so an id cut to one word would be noticed.
    nodes[1].id = 0x1234567890ull;
    nodes[1].kind = 31;
    nodes[1].hasParent = 1;
    nodes[1].parentIndex = 0;
    nodes[1].layoutFrame = {10, 10, 100, 30};
    nodes[1].label = "Press";
    nodes[1].labelLength = 5;
    // Together these three flags make the state word 16 + 128 + 512 = 656.
    nodes[1].expanded = 1;
    nodes[1].required = 1;
    nodes[1].invalid = 1;
    nodes[1].overrideScalar = 3, nodes[1].overrideScalarPresent = 1;
    nodes[2].id = 3;
    nodes[2].kind = 47;
    nodes[2].hasParent = 1;
    nodes[2].parentIndex = 0;
    nodes[2].layoutFrame = {10, 50, 120, 24};
    // Hovered by its own state, in addition to the old targets that hover id 3. With the flags
    // below the state word is 1 + 8 + 256 + 32 + 64 = 361.
    nodes[2].hoveredState = 1;
    nodes[2].disabled = 1;
    nodes[2].readOnly = 1;
    nodes[2].expandedPresent = 1, nodes[2].expandedValue = 1;
    nodes[2].label = "Option";
    nodes[2].labelLength = 6;
    nodes[2].hasTransform = 1;
    // A pure translation by (5, 6), easy to follow in the expected rectangles.
    const float t[6] = {1, 0, 0, 1, 5, 6};
    std::memcpy(nodes[2].transform, t, sizeof t);
    nodes[3].id = 4;
    nodes[3].kind = 63;
    nodes[4].id = 5;
    nodes[4].kind = 41;
    nodes[4].hasParent = 1;
    // A parent other than node 0, so the parent word cannot pass by being zero.
    nodes[4].parentIndex = 3;
    nodes[4].layoutFrame = {150, 10, 40, 20};
  }
  // The tree points into this fixture, which has to outlive it. Its hooks stay unset, so the ones
  // in context decide.
  PaintTree tree() const { return PaintTree{nodes, 5, {}, {}, {}, {}, {}, false, nullptr}; }
};

// Sets the hovered, pointer and window-focused bits: 4 + 32 + 128 = 164. In the braces the last
// number is the present flag.
InteractionTargets oldTargets() {
  InteractionTargets t{};
  t.hovered = {3, 1};
  t.pointer = {12, 55, 1};
  t.windowFocused = 1;
  return t;
}

// Uses the fields the old targets leave out, giving the mask 1 + 2 + 8 + 16 + 64 = 91. The drag
// offsets differ in sign, so swapping them would show.
InteractionTargets newTargets() {
  InteractionTargets t{};
  t.focused = {0x1234567890ull, 1};
  t.focusVisible = {0x1234567890ull, 1};
  t.pressed = {5, 1};
  t.dragged = {3, 1};
  t.dragPoint = {7, 8, 1};
  t.dragOffsetX = 2, t.dragOffsetY = -3;
  return t;
}

// Offsets are written as numbers instead of the wire constants, so that changing a constant by
// accident fails here.
TEST(RenderChangeHooks, TheRequestCarriesTheTreeAndBothTargets) {
  gExchange = {};
  Fixture f;
  f.context.renderChangeHook = paintHookSlot(recordingProgram);
  (void)detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context);
  ASSERT_EQ(gExchange.requests.size(), 1u);
  const std::vector<std::uint8_t>& q = gExchange.requests[0];
  ASSERT_EQ(q.size(), 160u + 24 * 5);
  const std::uint8_t* r = q.data();
  EXPECT_EQ(r[0], 25);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 0);
  EXPECT_EQ(get32(r + 4), 5u);
  std::uint64_t v;
  const std::uint8_t* o = r + 8;
  EXPECT_EQ(get32(o), 4u | 32u | 128u);
  // The ids start at 4 with 8 bytes each, in the order focused, focus-visible, hovered, pressed,
  // dragged; hovered is the third, at 4 + 16.
  std::memcpy(&v, o + 4 + 16, 8);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(getF(o + 44), 12);
  EXPECT_EQ(getF(o + 48), 55);
  const std::uint8_t* n = r + 76;
  EXPECT_EQ(get32(n), 1u | 2u | 8u | 16u | 64u);
  std::memcpy(&v, n + 4, 8);
  EXPECT_EQ(v, 0x1234567890ull);
  std::memcpy(&v, n + 4 + 24, 8);
  EXPECT_EQ(v, 5u);
  std::memcpy(&v, n + 4 + 32, 8);
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(getF(n + 52), 7);
  EXPECT_EQ(getF(n + 56), 8);
  EXPECT_EQ(getF(n + 60), 2);
  EXPECT_EQ(getF(n + 64), -3);
  // The tail of the header is reserved and must reach the hook as zeros.
  for (std::size_t i = 144; i < 160; ++i) EXPECT_EQ(r[i], 0) << i;
  const std::uint8_t* e = r + 160;
  EXPECT_EQ(get32(e), 60u);
  EXPECT_EQ(get32(e + 4), 0xFFFFFFFFu);
  // Entries are 24 bytes apart, so 24, 48, 72 and 96 lead to nodes 1 to 4. Node 1 has parent 0,
  // which must differ from the no-parent word of node 0.
  EXPECT_EQ(get32(e + 24 + 4), 0u);
  std::memcpy(&v, e + 24 + 8, 8);
  EXPECT_EQ(v, 0x1234567890ull);
  EXPECT_EQ(get32(e + 24 + 16), 16u | 128u | 512u);
  EXPECT_EQ(get32(e + 48 + 16), 1u | 8u | 32u | 64u | 256u);
  EXPECT_EQ(get32(e + 72), 0u);  // kind 63 goes as 0
  EXPECT_EQ(get32(e + 96 + 4), 3u);
  EXPECT_EQ(get32(e + 96 + 20), 0u);  // no terminal record
}

// Each edit discards the program's answer and writes a minimal one, so the resulting rectangle
// comes from a single rule. No paint-bounds hook is set, which leaves the bounds to the runtime.
TEST(RenderChangeHooks, TheRuntimeBoundsFollowTheEntries) {
  gExchange = {};
  Fixture f;
  f.context.renderChangeHook = paintHookSlot(recordingProgram);
  const PaintTree tree = f.tree();
  InteractionTargets none{};
  // A painted-extent entry for node 2 (its authored look under its chain transform), nothing
  // else.
  gExchange.edit = [](std::uint8_t* a, std::size_t& size, const std::uint8_t* q) {
    // One entry and no groups: 32 + 16 = 48 bytes.
    std::memset(a, 0, 48);
    put32(a, rw::kResultWord);
    put32(a + 4, 1);
    put32(a + 32, 2);
    put32(a + 36, rw::kPaintedExtent);
    // Both state words are copied from node 2's entry in the request (160 + 2 * 24 + 16), because
    // an answer whose fixed state bits differ from the authored ones is refused.
    put32(a + 40, get32(q + 160 + 48 + 16));
    put32(a + 44, get32(q + 160 + 48 + 16));
    size = 48;
  };
  const PaintItem item = detectionPaintItem(f.nodes[2], none, f.context);
  const CommandExtent expected =
      clipBoundsToVisibleAncestors(f.nodes, 5, 2, paintedExtent(item, chainTransform(f.nodes, 5, 2), f.context));
  ASSERT_EQ(expected.present, 1);
  // The expected rectangle is built with the same functions as the result, so this number pins it
  // independently: 10 + 5 - 0.5 = 14.5.
  EXPECT_FLOAT_EQ(expected.x, 14.5f);  // moved by its own transform, grown by half its outline
  expectSameRect(detectRenderChanges(tree, none, none, f.context), expected);
  // A focus group entry: its ring; flag bit 1: the presentation root bounds.
  gExchange.edit = [](std::uint8_t* a, std::size_t& size, const std::uint8_t*) {
    std::memset(a, 0, 36);
    put32(a, rw::kResultWord);
    // One new group. Its index word at byte 32 stays zero from the memset and so names node 0, and
    // the answer is 32 + 4 = 36 bytes long.
    put32(a + 12, 1);
    size = 36;
  };
  PaintItem group = detectionPaintItem(f.nodes[0], none, f.context);
  group.focused = true;
  expectSameRect(detectRenderChanges(tree, none, none, f.context), focusRingBounds(group, f.context));
  gExchange.edit = [](std::uint8_t* a, std::size_t& size, const std::uint8_t*) {
    std::memset(a, 0, 32);
    put32(a, rw::kResultWord);
    put32(a + 16, rw::kRootBounds);
    size = 32;
  };
  // With no entries and no groups, the rectangle comes from the root flag alone.
  expectSameRect(detectRenderChanges(tree, none, none, f.context), {0, 0, 200, 100, 1});
  // Clears the last edit so that it does not act on answers in later tests.
  gExchange = {};
}

// The paint-bounds hook gets the paint values, the nodes and the change answer, asks for widths
// and answers the rectangle.
std::vector<std::uint8_t> gMeasured;
// Optional changes to the answers of phase 1 and phase 2; an empty function leaves the answer as
// it is.
std::function<void(std::uint8_t*, std::size_t&)> gSlotsEdit, gBoundsEdit;

// Serves three questions: the change request, passed to the rule program, then the two paint
// phases with fixed answers. The phase 2 request is the one kept, since by then the measured
// widths have been filled in.
std::size_t measuringProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  if (q[0] == rw::kOperation) return builtinRenderChangeProgram(question, length, answer, capacity);
  std::size_t n;
  if (q[bw::kPhaseAt] == bw::kMeasurePhase) {
    put32(a, 1);
    // Two slots, node 2 at size 20 and node 1 at size 12, deliberately not in node order. The
    // answer takes 8 + 2 * 8 = 24 bytes.
    put32(a + 4, 2);
    put32(a + 8, 2), putF(a + 12, 20);
    put32(a + 16, 1), putF(a + 20, 12);
    n = 24;
    if (gSlotsEdit) gSlotsEdit(a, n);
    return n;
  }
  gMeasured.assign(q, q + length);
  std::memset(a, 0, 28);
  put32(a, bw::kBoundsWord);
  put32(a + 4, 1);
  put32(a + 8, 1);
  // Starts to the right of the 200-wide root, so its share in a union with the root bounds is
  // visible.
  const float r[4] = {300, 2, 3, 4};
  for (int k = 0; k < 4; ++k) putF(a + 12 + 4 * k, r[k]);
  n = 28;
  if (gBoundsEdit) gBoundsEdit(a, n);
  return n;
}

TEST(RenderChangeHooks, ThePaintBoundsHookMeasuresAndAnswers) {
  // An edit left over from another test would change the fixed answers.
  gSlotsEdit = gBoundsEdit = nullptr;
  Fixture f;
  f.context.paintBoundsHook = paintHookSlot(measuringProgram);
  // The hook's rectangle, with the presentation root bounds (flag bit 1) added.
  const CommandExtent r = detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context);
  // The hook's rectangle ends at 300 + 3 = 303 and lies within the root's height, so the union is
  // 303 wide and 100 high.
  expectSameRect(r, {0, 0, 303, 100, 1});
  ASSERT_FALSE(gMeasured.empty());
  const std::uint8_t* q = gMeasured.data();
  EXPECT_EQ(q[0], 26);
  EXPECT_EQ(q[1], 2);
  // The request kept is from the bounds phase, so this byte has moved on from 1 to 2.
  EXPECT_EQ(q[2], 2);
  EXPECT_EQ(get32(q + 4), 5u);
  const std::uint32_t changeBytes = get32(q + 8);
  // The change answer comes last and has no fixed size, so its length is taken from the header
  // word at byte 8.
  ASSERT_EQ(gMeasured.size(), 544u + 128 * 5 + changeBytes);
  EXPECT_EQ(getF(q + 16), f.context.focusRingWidth);
  // The scale is the tenth of the twelve floats.
  EXPECT_EQ(getF(q + 16 + 4 * 9), f.context.scale);
  EXPECT_EQ(q[64], f.context.density & 3);
  EXPECT_EQ(get32(q + 80), 4u | 32u | 128u);  // the old targets' mask
  const std::uint8_t* n1 = q + 544 + 128;
  EXPECT_EQ(get32(n1), 31u);
  EXPECT_EQ(get32(n1 + 4), 0u);
  EXPECT_EQ(getF(n1 + 24 + 8), 100);
  EXPECT_EQ(get32(n1 + 72), 1u);
  EXPECT_EQ(getF(n1 + 76), 3);
  EXPECT_EQ(get32(n1 + 92), 5u);
  const std::uint8_t* n2 = q + 544 + 256;
  EXPECT_EQ(getF(n2 + 40 + 16), 5);  // its transform's tx
  // The measured widths are the measurer's.
  struct Slot {
    const std::uint8_t* entry;
    const WidgetNode& node;
    // The sizes are the ones measuringProgram asked for, paired with the nodes by index and not by
    // slot order.
    float size;
  } slots[] = {{n1, f.nodes[1], 12}, {n2, f.nodes[2], 20}};
  for (const Slot& s : slots) {
    EXPECT_EQ(get32(s.entry + 80), 1u);
    EXPECT_EQ(getF(s.entry + 84), s.size);
    EXPECT_EQ(getF(s.entry + 88), frame::measureTextWidth(f.context.textMeasurer, nullptr, f.context.textStyles[0],
                                                          s.node.label, s.node.labelLength, s.size));
    EXPECT_GT(getF(s.entry + 88), 0);
  }
  EXPECT_EQ(get32(q + 544 + 80), 0u);  // node 0 was not measured
  // The change answer follows the nodes as the render change exchange gave it: 5 pressed and
  // 0x1234567890 focused (node 2 stays hovered by its own state), one new focus group.
  const std::uint8_t* change = q + 544 + 128 * 5;
  EXPECT_EQ(get32(change), rw::kResultWord);
  EXPECT_EQ(get32(change + 4), 2u);
  EXPECT_EQ(get32(change + 12), 1u);
  EXPECT_EQ(get32(change + 16), rw::kChartReadouts | rw::kRootBounds);
  // An absent rectangle with flag bit 1 leaves the root bounds.
  gBoundsEdit = [](std::uint8_t* a, std::size_t&) { std::memset(a + 8, 0, 20); };
  expectSameRect(detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context), {0, 0, 200, 100, 1});
  gBoundsEdit = nullptr;
}

// A query owner placing every indicator and switch body at a rectangle named by its sub-kind.
std::size_t bodyOwner(const void* question, std::size_t, void* answer, std::size_t) {
  namespace g = control_geometry_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, g::kAnswerSize);
  put32(a + g::kVersionAt, 1);
  put32(a + g::kPresenceAt, 1);
  // x carries the sub-kind: sub-kind 0 gives 100 and sub-kind 1 gives 101, so the test can see
  // what the query sent.
  const float r[4] = {100.0f + q[g::kSubKindAt], 2, 3, 4};
  for (int k = 0; k < 4; ++k) putF(a + g::kShapesAt + 4 * k, r[k]);
  return g::kAnswerSize;
}

TEST(RenderChangeHooks, ControlBodiesComeFromTheControlQueryOwner) {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(bodyOwner);
  struct Case {
    std::uint8_t kind;
    float x;
  } cases[] = {{47, 100}, {48, 100}, {49, 101}};
  // Kinds 47 and 48 are expected to ask with sub-kind 0 and kind 49 with sub-kind 1. The height of
  // 4, against the frame's 24, shows that the owner's rectangle is used.
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.kind));
    WidgetNode n{};
    n.id = 9;
    n.kind = k.kind;
    n.layoutFrame = {10, 10, 80, 24};
    const RenderRect body = controlBodyRect(detectionPaintItem(n, InteractionTargets{}, c), c);
    EXPECT_EQ(body.x, k.x);
    EXPECT_EQ(body.height, 4);
  }
}

// Covers the two smallest sizes, one node and none, where entry offsets and buffer sizes are at
// their limits. The single paint-bounds hook serves both exchanges.
TEST(RenderChangeHooks, SmallTreesGoThroughBothExchanges) {
  gSlotsEdit = gBoundsEdit = nullptr;
  PaintContext context = kDefaultPaintContext;
  context.paintBoundsHook = paintHookSlot(builtinRenderChangeProgram);
  WidgetNode one{};
  one.id = 1;
  one.kind = 31;
  one.layoutFrame = {0, 0, 50, 20};
  one.label = "Go";
  one.labelLength = 2;
  // Points at locals of this test, so a later test that uses the program has to aim it again.
  gPaintBoundsView = {&one, 1, &context};
  InteractionTargets a{}, b{};
  b.hovered = {1, 1};
  const PaintTree tree{&one, 1, {}, {}, {}, {}, {}, false, nullptr};
  PaintContext plain = kDefaultPaintContext;
  // The context without hooks goes through the native rules and gives the reference rectangle.
  expectSameRect(detectRenderChanges(tree, a, b, context), detectRenderChanges(tree, a, b, plain));
  // The view has to follow the tree, otherwise the program would still see the single node. With
  // no nodes the requests consist of their headers and the change answer.
  gPaintBoundsView = {nullptr, 0, &context};
  const PaintTree none{nullptr, 0, {}, {}, {}, {}, {}, false, nullptr};
  EXPECT_EQ(detectRenderChanges(none, a, b, context).present, 0);
}

// --- Broken answers end the process ------------------------------------------------------------

TEST(RenderChangeHooksDeathTest, BrokenChangeAnswers) {
  // In this style the child process starts the test binary anew and runs up to the death
  // statement, so the setup in the test body is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Edit = std::function<void(std::uint8_t*, std::size_t&, const std::uint8_t*)>;
  // Offsets in the edits: the 68-byte answer has its entries at 32 and 48 and its group at 64, the
  // word at n - 4. The values sit just past a limit: 14 entries where 5 + 8 are allowed, 6 groups
  // for 5 nodes, node 5, state 1024. Flipping bit 8 in a state changes disabled, which a hook may
  // not touch, and node 2 exists but is no focus group.
  struct Case {
    // The caret and the newline pin the start and end of the message, so one fixed text cannot
    // pass for a longer one.
    const char* text;
    Edit edit;
  };
  // The built-in answer for the fixture has 2 entries (nodes 4 and 1) and one new focus group.
  const Case cases[] = {
      {"^invalid compiled render change result\n", [](std::uint8_t*, std::size_t& n, const std::uint8_t*) { n = 31; }},
      {"^invalid compiled render change result\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a, 0x102); }},
      {"^invalid compiled render change result\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 16, 4); }},
      {"^invalid compiled render change result\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { a[28] = 1; }},
      {"^invalid compiled render change count\n", [](std::uint8_t*, std::size_t& n, const std::uint8_t*) { n -= 4; }},
      {"^invalid compiled render change count\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 4, 14); }},
      {"^invalid compiled render change count\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 12, 6); }},
      {"^invalid compiled render change entry\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 32, 5); }},
      {"^invalid compiled render change entry\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 36, 4); }},
      {"^invalid compiled render change entry\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 36, 0); }},
      {"^invalid compiled render change entry\n", [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 40, 1024); }},
      {"^invalid compiled render change entry\n",
       [](std::uint8_t* a, std::size_t&, const std::uint8_t*) { put32(a + 44, get32(a + 44) ^ 8u); }},
      {"^invalid compiled focus group\n", [](std::uint8_t* a, std::size_t& n, const std::uint8_t*) { put32(a + n - 4, 2); }},
      {"^invalid compiled focus group\n", [](std::uint8_t* a, std::size_t& n, const std::uint8_t*) { put32(a + n - 4, 5); }},
  };
  Fixture f;
  f.context.renderChangeHook = paintHookSlot(recordingProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gExchange = {};
    // Set before the death statement so that the child process has the edit in place when the hook
    // runs.
    gExchange.edit = c.edit;
    EXPECT_DEATH((void)detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context), c.text);
  }
  gExchange = {};
}

TEST(RenderChangeHooksDeathTest, BrokenPaintBoundsAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Edit = std::function<void(std::uint8_t*, std::size_t&)>;
  struct Case {
    const char* text;
    // Each case breaks one phase and leaves the other function empty. A case for bounds therefore
    // gets past the measurement checks first.
    Edit slots, bounds;
  };
  // The valid measurement answer has 24 bytes and its second slot at 16: 5 there is out of range
  // and 2 repeats the first slot's node. Cutting the size to 16 contradicts the count of 2. In the
  // last case the tag is cleared while the rectangle still holds 300, 2, 3 and 4.
  const Case cases[] = {
      {"^invalid compiled paint measurement header\n", [](std::uint8_t*, std::size_t& n) { n = 4; }, nullptr},
      {"^invalid compiled paint measurement header\n", [](std::uint8_t* a, std::size_t&) { put32(a, 2); }, nullptr},
      {"^invalid compiled paint measurement count\n", [](std::uint8_t* a, std::size_t&) { put32(a + 4, 6); }, nullptr},
      {"^invalid compiled paint measurement count\n", [](std::uint8_t*, std::size_t& n) { n = 16; }, nullptr},
      {"^invalid compiled paint measurement slot\n", [](std::uint8_t* a, std::size_t&) { put32(a + 16, 5); }, nullptr},
      {"^duplicate compiled paint measurement slot\n", [](std::uint8_t* a, std::size_t&) { put32(a + 16, 2); }, nullptr},
      {"^invalid compiled paint result header\n", nullptr, [](std::uint8_t*, std::size_t& n) { n = 27; }},
      {"^invalid compiled paint result header\n", nullptr, [](std::uint8_t* a, std::size_t&) { put32(a, 0x202); }},
      {"^invalid compiled paint result header\n", nullptr, [](std::uint8_t* a, std::size_t&) { put32(a + 4, 2); }},
      {"^invalid compiled paint result presence\n", nullptr, [](std::uint8_t* a, std::size_t&) { put32(a + 8, 2); }},
      {"^invalid compiled absent paint bounds\n", nullptr, [](std::uint8_t* a, std::size_t&) { put32(a + 8, 0); }},
  };
  Fixture f;
  f.context.paintBoundsHook = paintHookSlot(measuringProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gSlotsEdit = c.slots;
    gBoundsEdit = c.bounds;
    EXPECT_DEATH((void)detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context), c.text);
  }
  gSlotsEdit = gBoundsEdit = nullptr;
}

// Counts down and fails one allocation: with 2 in the counter, two calls succeed and the third
// returns null. Afterwards the counter is negative, so further calls succeed again.
std::uint8_t* failingAllocate(void* context, std::size_t size) {
  int& left = *static_cast<int*>(context);
  if (left-- == 0) return nullptr;
  const PresentationAllocator page = pagePresentationAllocator();
  return page.allocate(page.context, size);
}

// The context passed in is the counter, so it is ignored and the page allocator's own context is
// used for the release.
void pageRelease(void*, std::uint8_t* bytes, std::size_t size) {
  const PresentationAllocator page = pagePresentationAllocator();
  page.release(page.context, bytes, size);
}

TEST(RenderChangeHooksDeathTest, FailedAllocationsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  f.context.paintBoundsHook = paintHookSlot(measuringProgram);
  // Detection allocates the change request and its answer, then the paint request and its answer.
  // Each pair is tested after both were requested, so failures 0 and 1 share one text, and 2 and 3
  // the other.
  struct Case {
    int succeeding;  // allocations before the one that fails
    const char* text;
  } cases[] = {{0, "^render change allocation\n"}, {1, "^render change allocation\n"},
               {2, "^render paint allocation\n"}, {3, "^render paint allocation\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.succeeding);
    // The failing allocator is installed inside the death statement, so it takes effect in the
    // child process and leaves the parent's allocator alone.
    EXPECT_DEATH(
        {
          int left = c.succeeding;
          setPresentationAllocatorForTesting({failingAllocate, pageRelease, &left});
          (void)detectRenderChanges(f.tree(), oldTargets(), newTargets(), f.context);
        },
        c.text);
  }
}

// The tree has a count but no nodes. Ending with these texts shows that the count is refused
// before a node is read or a buffer allocated.
TEST(RenderChangeHooksDeathTest, CapacitiesAreCheckedBeforeAnything) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PaintContext context = kDefaultPaintContext;
  context.renderChangeHook = paintHookSlot(builtinRenderChangeProgram);
  PaintTree tree{};
  // 24 * 2^62 does not fit in 64 bits, so the size calculation itself fails.
  tree.count = std::uint64_t{1} << 62;
  EXPECT_DEATH((void)detectRenderChanges(tree, {}, {}, context), "^render change capacity\n");
  // 24 * 2^32 + 160 does fit in 64 bits, so the size passes and the 32-bit limit of the wire is
  // what refuses it.
  tree.count = std::uint64_t{1} << 32;
  EXPECT_DEATH((void)detectRenderChanges(tree, {}, {}, context), "^widget change wire capacity\n");
}

}  // namespace
}  // namespace ui::paint
