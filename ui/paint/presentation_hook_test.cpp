/*
 * Exercises a presentation hook, a program that receives a paint tree encoded as bytes and answers
 * with bounds, transforms and text rectangles. Picture tests paint the same scene without a hook
 * and with the built-in program, and expect equal commands. Byte-level tests go through a
 * recording hook that keeps the request and lets a test alter the built-in answer before it is
 * decoded. A plan is encoded, published for the lookups, unpublished and then released. The edit
 * callback, reported size, recorded request, allocator and published plan are process-wide state,
 * so tests reset or restore them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_presentation_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/interaction_compare.h"
#include "tests/support/ui_paint/interaction_sequence.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/presentation.h"
#include "ui/paint/text_rects.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = presentation_wire;
using testing_programs::builtinPresentationProgram;

// --- A hook that records the request and lets a test edit the built-in answer ------------------

std::vector<std::uint8_t> gRequest;
// Called after the built-in program has written its answer, with the number of bytes that program
// reported. Empty means the answer goes back unchanged.
std::function<void(std::uint8_t* answer, std::size_t size)> gEdit;
std::size_t gAnswerSize = 0;  // non-zero: report this size instead

// The request is copied before the built-in program runs, so a test can read it once the call is
// over. A non-zero gAnswerSize changes only the size reported to the caller, not the bytes
// written.
std::size_t editedProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gRequest.assign(q, q + length);
  const std::size_t n = builtinPresentationProgram(question, length, answer, capacity);
  if (gEdit) gEdit(static_cast<std::uint8_t*>(answer), n);
  return gAnswerSize != 0 ? gAnswerSize : n;
}

// Tests using editedProgram call this first, because an edit or a request left by an earlier test
// would otherwise show up in theirs.
void resetEdits() {
  gEdit = nullptr;
  gAnswerSize = 0;
  gRequest.clear();
}

// An allocator over the page allocator that counts, and fails on request.
struct Counts {
  // A refused attempt raises attempts but not allocated, so allocated == released still means
  // balance after a forced failure.
  int attempts = 0, allocated = 0, released = 0;
  // With -1 no attempt matches and nothing is refused.
  int failAt = -1;  // the attempt (from 0) that fails
};

// The post-increment compares the number from before this call: with failAt = 1 the first call
// compares 0 and goes through, the second compares 1 and gets null.
std::uint8_t* countingAllocate(void* context, std::size_t size) {
  auto& c = *static_cast<Counts*>(context);
  if (c.attempts++ == c.failAt) return nullptr;
  ++c.allocated;
  const PresentationAllocator page = pagePresentationAllocator();
  return page.allocate(page.context, size);
}

void countingRelease(void* context, std::uint8_t* bytes, std::size_t size) {
  ++static_cast<Counts*>(context)->released;
  const PresentationAllocator page = pagePresentationAllocator();
  page.release(page.context, bytes, size);
}

// Swaps the process-wide allocator for its own lifetime. The installed context points at the
// counts member, so the object has to stay where it was built, and counts is declared before
// previous so that it exists when the constructor hands out its address.
struct CountingAllocator {
  Counts counts;
  PresentationAllocator previous;
  CountingAllocator() : previous(setPresentationAllocatorForTesting({countingAllocate, countingRelease, &counts})) {}
  ~CountingAllocator() { setPresentationAllocatorForTesting(previous); }
};

void installProgram(ViewRecord& view, ExtensionHook hook) { view.paintSettings.presentationHook = paintHookSlot(hook); }

// Runs both sequences in step; answers how many visible text rectangles the plain run drew in
// all.
std::size_t expectSameSteps(testing_programs::InteractionRun& a, testing_programs::InteractionRun& b) {
  // The total lets the caller show that the compared pictures did contain text; two empty runs
  // would match as well. The low four bits of a command's kind hold the RenderCommandKind.
  std::size_t texts = 0;
  testing_programs::expectSameSteps(a, b, [&texts](const auto&, const CanvasRenderState& x) {
    for (std::uint64_t i = 0; i < x.commandCount; ++i)
      if (static_cast<RenderCommandKind>(x.commands[i].kind & 15) == RenderCommandKind::FillRect &&
          x.commands[i].fillRect.elementId % 16 == 9)
        ++texts;
  });
  return texts;
}

// --- With the built-in program, the same pictures and dirty rectangles ----------------------------

TEST(PresentationHook, ABuiltInRuleProgramPresentsTheSequenceAsWithout) {
  resetEdits();
  CountingAllocator allocator;
  testing_programs::InteractionRun plain(nullptr);
  testing_programs::InteractionRun hooked([](ViewRecord& v) { installProgram(v, builtinPresentationProgram); });
  // The scene draws text (clipped by the scroller and the surface), the motion pass, the surface
  // and the dragged replica; every plan was released.
  EXPECT_GE(expectSameSteps(plain, hooked), 30u);
  // Without this the balance below would also hold if the hook had never been reached, as 0 equals
  // 0.
  EXPECT_GT(allocator.counts.allocated, 0);
  EXPECT_EQ(allocator.counts.allocated, allocator.counts.released);
  // Publishing returns what was published before, so a null here shows that the walks left no plan
  // behind.
  EXPECT_EQ(publishCompiledPresentation(nullptr), nullptr);
}

TEST(PresentationHook, ABuiltInRuleProgramPaintsTheControlGalleryAsWithout) {
  // Canvas 0 paints without a hook and canvas 1 with the built-in program. Each has its own
  // gallery, so neither walk can influence the other's nodes.
  std::vector<std::unique_ptr<testing_support::UiCanvas>> canvases;
  gallery::Gallery galleries[2] = {gallery::controls(), gallery::controls()};
  for (int k = 0; k < 2; ++k) {
    canvases.push_back(std::make_unique<testing_support::UiCanvas>(gallery::kWidth, galleries[k].height()));
    testing_support::UiCanvas& c = *canvases.back();
    ASSERT_EQ(c.setTree(&galleries[k].root()), PlatformError::Success);
    if (k == 1) installProgram(c.view(), builtinPresentationProgram);
    InteractionInputs inputs{};
    inputs.windowFocused = 1;
    PaintWalkResult r{};
    paintWalkWithInputs(r, c.state(), 0, inputs);
    ASSERT_EQ(r.error, PlatformError::Success);
  }
  const CanvasRenderState& a = *frame::canvasRenderState(canvases[0]->state(), 0, false);
  const CanvasRenderState& b = *frame::canvasRenderState(canvases[1]->state(), 0, false);
  // The lower bound keeps the comparison from passing on nearly empty pictures, and the equal
  // counts are asserted first because the loop indexes both lists up to a's count.
  ASSERT_GT(a.commandCount, 100u);
  ASSERT_EQ(a.commandCount, b.commandCount);
  for (std::uint64_t i = 0; i < a.commandCount; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
}

// --- The request and the result at their offsets ------------------------------------------------

struct SmallTree {
  // The trees and targets handed out below point into this object, and node 1 points at run, so it
  // must outlive them and must not be copied. The parent chain is 0 for nodes 1 and 2, and 2 for
  // node 3.
  WidgetNode nodes[4]{};
  TextRun run{};
  // The first id has distinct bytes so that swapped halves would show. The second entry's 0xFE has
  // every bit but the lowest set, to prove that the other bits are dropped.
  PaintMotionEntry motions[2] = {{0x1122334455667788ull, 3, -4, 1}, {9, 0.5f, 0.25f, 0xFE}};
  SmallTree() {
    nodes[0].id = 1;
    nodes[0].kind = 63;
    nodes[0].layoutFrame = {1, 2, 300, 200};
    nodes[1].id = 0xAABBCCDD00000002ull;
    nodes[1].kind = 26;
    nodes[1].hasParent = 1;
    nodes[1].parentIndex = 0;
    nodes[1].spans = &run;
    nodes[1].spanCount = 1;
    nodes[1].layoutFrame = {10, 20, 30, 40};
    // Only this node has a transform. Its six values all differ, so a wrong order in the request
    // cannot go unnoticed.
    nodes[1].hasTransform = 1;
    const float t[6] = {2, 0.5f, -0.5f, 3, 7, 8};
    std::memcpy(nodes[1].transform, t, sizeof t);
    nodes[2].id = 3;
    nodes[2].kind = 6;
    nodes[2].hasParent = 1;
    nodes[2].parentIndex = 0;
    nodes[2].anchored = 1;
    nodes[2].clipsContent = 1;
    nodes[3].id = 4;
    nodes[3].kind = 26;  // no spans
    nodes[3].hasParent = 1;
    nodes[3].parentIndex = 2;
  }
  PaintTree tree() {
    PaintTree t{};
    t.nodes = nodes;
    t.count = 4;
    // The recording hook is used rather than the built-in program directly, so that gRequest is
    // filled.
    t.presentationHook = paintHookSlot(editedProgram);
    return t;
  }
  InteractionTargets targets() {
    InteractionTargets t{};
    t.motions = motions;
    t.motionCount = 2;
    // The dragged id is that of node 1, with both 32-bit halves in use.
    t.dragged = {0xAABBCCDD00000002ull, 1};
    t.dragPoint = {15, 25, 1};
    t.dragOffsetX = -6, t.dragOffsetY = 9;
    return t;
  }
};

std::uint64_t u64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

TEST(PresentationHook, TheRequestCarriesTheTreeAtItsOffsets) {
  resetEdits();
  SmallTree s;
  PaintTree tree = s.tree();
  tree.hasExplicitBounds = true;
  // The negative width has to reach the program as it stands; turning it into a positive extent is
  // not the encoder's job here.
  tree.explicitBounds = {5, 6, -70, 80};
  CompiledPresentationPlan plan{};
  encodePresentationTree(plan, tree.presentationHook, tree, true, s.targets(), true, 2.5f);
  ASSERT_EQ(plan.error, PlatformError::Success);
  // A request is a 64-byte header, 64 bytes for each node and 24 for each motion: 64 + 256 + 48 =
  // 368 bytes for this tree.
  ASSERT_EQ(gRequest.size(), 64u + 64 * 4 + 24 * 2);
  EXPECT_EQ(plan.requestLength, gRequest.size());
  // An answer is a 56-byte header and 152 bytes for each node, here 56 + 608 = 664.
  EXPECT_EQ(plan.resultLength, 56u + 152 * 4);
  EXPECT_EQ(plan.nodes, s.nodes);
  EXPECT_EQ(plan.count, 4u);
  const std::uint8_t* r = gRequest.data();
  EXPECT_EQ(r[0], 27);
  EXPECT_EQ(r[1], 1);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(r[3], 3);  // min(-0, +0) is -0, max(-0, +0) is +0 here
  EXPECT_EQ(get32(r + 4), 4u);
  EXPECT_EQ(get32(r + 8), 2u);
  EXPECT_EQ(get32(r + 12), 1u | 2u | 4u | 8u);
  EXPECT_EQ(getF(r + 16), 5);  // the explicit bounds as stored
  EXPECT_EQ(getF(r + 24), -70);
  EXPECT_EQ(getF(r + 28), 80);
  EXPECT_EQ(u64(r + 32), 0xAABBCCDD00000002ull);
  EXPECT_EQ(getF(r + 40), 15);
  EXPECT_EQ(getF(r + 44), 25);
  EXPECT_EQ(getF(r + 48), -6);
  EXPECT_EQ(getF(r + 52), 9);
  EXPECT_EQ(getF(r + 56), 2.5f);
  EXPECT_EQ(get32(r + 60), 0u);
  // Node records follow the header, so node i starts at 64 * (i + 1) and the motions start at 64 *
  // 5 = 320. In a record the flags are at 4, the parent at 8, the id at 16, the frame at 24 and
  // the transform at 40.
  const std::uint8_t* n0 = r + 64;
  EXPECT_EQ(get32(n0), 0u);  // kind 63 goes as 0
  EXPECT_EQ(get32(n0 + 4), 0u);
  EXPECT_EQ(u64(n0 + 8), 0u);
  EXPECT_EQ(getF(n0 + 28), 2);
  EXPECT_EQ(getF(n0 + 40), 1);  // identity without a transform
  EXPECT_EQ(getF(n0 + 52), 1);
  const std::uint8_t* n1 = r + 64 * 2;
  EXPECT_EQ(get32(n1), 26u);
  // Bit 1 is set for a node with a parent and bit 8 for this text node with spans. Node 3 has the
  // same kind but no spans, and its flags below lack the 8.
  EXPECT_EQ(get32(n1 + 4), 1u | 8u);
  EXPECT_EQ(u64(n1 + 8), 0u);
  // Ids travel as two 32-bit halves, the low one first.
  EXPECT_EQ(get32(n1 + 16), 2u);
  EXPECT_EQ(get32(n1 + 20), 0xAABBCCDDu);
  EXPECT_EQ(getF(n1 + 24), 10);
  EXPECT_EQ(getF(n1 + 36), 40);
  const float t[6] = {2, 0.5f, -0.5f, 3, 7, 8};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(getF(n1 + 40 + 4 * k), t[k]) << k;
  EXPECT_EQ(get32(r + 64 * 3 + 4), 1u | 2u | 4u);
  EXPECT_EQ(get32(r + 64 * 4 + 4), 1u);  // kind 26 without spans
  EXPECT_EQ(u64(r + 64 * 4 + 8), 2u);
  const std::uint8_t* m = r + 64 * 5;
  EXPECT_EQ(get32(m), 0x55667788u);
  EXPECT_EQ(get32(m + 4), 0x11223344u);
  EXPECT_EQ(getF(m + 8), 3);
  EXPECT_EQ(getF(m + 12), -4);
  EXPECT_EQ(get32(m + 16), 1u);
  EXPECT_EQ(get32(m + 20), 0u);
  EXPECT_EQ(get32(m + 24 + 16), 0u);  // only the hidden bit travels
  // Releasing also clears the pointers, so the plan no longer refers to freed memory.
  releaseCompiledPresentation(plan);
  EXPECT_EQ(plan.request, nullptr);
  EXPECT_EQ(plan.result, nullptr);
}

TEST(PresentationHook, LookupsReadThePublishedPlansSlots) {
  resetEdits();
  SmallTree s;
  PaintTree tree = s.tree();
  gEdit = [](std::uint8_t* a, std::size_t) {
    // Clears both header optionals, the root bounds at 8 and the drag translation at 28. Each is a
    // 32-bit presence word followed by its floats, 4 + 16 and 4 + 24 bytes, which fills the header
    // up to 56.
    std::memset(a + 8, 0, 48);
    put32(a + 8, 1);
    const float bounds[4] = {-1, -2, 33, 44};
    for (int k = 0; k < 4; ++k) putF(a + 12 + 4 * k, bounds[k]);
    put32(a + 28, 1);
    const float drag[6] = {1, 0, 0, 1, 70, 80};
    for (int k = 0; k < 6; ++k) putF(a + 32 + 4 * k, drag[k]);
    // A node's 152 bytes are four optional transforms of 28 bytes, at 0, 28, 56 and 84, then two
    // optional rectangles of 20 bytes, at 112 and 132.
    std::uint8_t* n2 = a + 56 + 152 * 2;
    std::memset(n2, 0, 152);
    put32(n2 + 28, 1);  // transform slot 2
    const float t[6] = {2, 0, 0, 2, 5, 6};
    for (int k = 0; k < 6; ++k) putF(n2 + 32 + 4 * k, t[k]);
    put32(n2 + 0, 1);  // slot 1: validated, unused
    putF(n2 + 4, 9);
    put32(n2 + 112, 1);  // rectangle 1
    putF(n2 + 116, 11);
    put32(n2 + 132, 1);  // rectangle 2
    putF(n2 + 136, 22);
    std::memset(a + 56 + 152 * 3, 0, 152);  // node 3: everything absent
  };
  CompiledPresentationPlan plan{};
  encodePresentationTree(plan, tree.presentationHook, tree, false, s.targets(), true, 1);
  // The published pointer refers to this local plan, so the previous one is kept and put back
  // before the plan is released.
  const CompiledPresentationPlan* previous = publishCompiledPresentation(&plan);
  const auto bounds = presentationRootBounds(tree);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->x, -1);  // as answered, not normalised
  EXPECT_EQ(bounds->height, 44);
  const auto t2 = lookupPresentationTransform(tree, 2);
  ASSERT_TRUE(t2.has_value());
  EXPECT_EQ(t2->a, 2);
  EXPECT_EQ(t2->f, 6);
  // Node 3 is in the plan but its slot is empty, while 4 lies past the last node. Both give an
  // empty result and do not end the process.
  EXPECT_FALSE(lookupPresentationTransform(tree, 3).has_value());
  EXPECT_FALSE(lookupPresentationTransform(tree, 4).has_value());
  // With no drag point and a zero offset, the computed translation would be zero, so 70 and 80 can
  // only come from the answer.
  const RenderTransform d = lookupDragTranslation(tree, 0, std::nullopt, {}, {1, 0, 0, 1, 0, 0});
  EXPECT_EQ(d.e, 70);
  EXPECT_EQ(d.f, 80);
  const PresentationSlot slot = readPresentationSlot(plan, 2);
  EXPECT_EQ(slot.transforms[0]->a, 9);
  EXPECT_FALSE(slot.transforms[2].has_value());
  // The replica flag picks the rectangle: the widget in place reads rectangle 1, at 112, and the
  // dragged copy reads rectangle 2, at 132.
  InteractionTargets inPlace{}, replica{};
  replica.replica = 1;
  EXPECT_EQ(computeVisibleTextRect(tree, 2, {0, 0, 1, 1}, inPlace)->x, 11);
  EXPECT_EQ(computeVisibleTextRect(tree, 2, {0, 0, 1, 1}, replica)->x, 22);
  EXPECT_FALSE(computeVisibleTextRect(tree, 3, {0, 0, 1, 1}, inPlace).has_value());
  EXPECT_FALSE(computeVisibleTextRect(tree, 4, {0, 0, 1, 1}, inPlace).has_value());
  publishCompiledPresentation(previous);
  releaseCompiledPresentation(plan);
  resetEdits();
}

TEST(PresentationHook, RootBoundsOutsideAWalkAskForAPlanOfTheirOwn) {
  resetEdits();
  CountingAllocator allocator;
  SmallTree s;
  const PaintTree tree = s.tree();
  // No plan is published here, so the call encodes one, asks the hook, reads the bounds and
  // releases both blocks before it returns. The other lookups end the process in the same
  // situation.
  const auto bounds = presentationRootBounds(tree);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->x, 1);
  EXPECT_EQ(bounds->width, 300);
  // No per-node results, no interaction state, snapping off, scale 1.
  ASSERT_EQ(gRequest.size(), 64u + 64 * 4);
  EXPECT_EQ(gRequest[1], 0);
  EXPECT_EQ(get32(gRequest.data() + 8), 0u);
  EXPECT_EQ(get32(gRequest.data() + 12), 0u);
  EXPECT_EQ(getF(gRequest.data() + 56), 1.0f);
  EXPECT_EQ(allocator.counts.allocated, 2);
  EXPECT_EQ(allocator.counts.released, 2);
}

TEST(PresentationHook, AFailedAllocationHoldsNothing) {
  resetEdits();
  SmallTree s;
  const PaintTree tree = s.tree();
  // A plan takes two allocations. Whichever one fails, the other must not stay held, and both must
  // succeed before the hook is called.
  for (int failAt : {0, 1}) {
    SCOPED_TRACE(failAt);
    CountingAllocator allocator;
    allocator.counts.failAt = failAt;
    CompiledPresentationPlan plan{};
    encodePresentationTree(plan, tree.presentationHook, tree, false, s.targets(), true, 1);
    EXPECT_EQ(plan.error, PlatformError::OutOfMemory);
    EXPECT_EQ(plan.request, nullptr);
    EXPECT_EQ(plan.result, nullptr);
    EXPECT_EQ(allocator.counts.allocated, allocator.counts.released);
    EXPECT_TRUE(gRequest.empty());  // the hook was not asked
  }
}

// A walk that fails (the dragged widget's presentation transform is absent) still restores the
// published state and releases its plan.
TEST(PresentationHook, AFailingWalkReleasesItsPlan) {
  resetEdits();
  CountingAllocator allocator;
  testing_programs::PresentationScene scene;
  testing_support::UiCanvas canvas(testing_programs::PresentationScene::kWidth,
                                   testing_programs::PresentationScene::kHeight);
  ASSERT_EQ(canvas.setTree(&scene.root), PlatformError::Success);
  installProgram(canvas.view(), editedProgram);
  // The answer is indexed by position in the retained tree and not by widget id, so the node with
  // id 30 is searched for first.
  std::uint64_t dragged = 0;
  for (std::uint64_t i = 0; i < canvas.view().retained.count; ++i)
    if (canvas.view().retained.nodes[i].id == 30) dragged = i;
  // Clears the whole optional at 28, presence word and floats. An absent value with leftover
  // non-zero bytes would be rejected as an invalid optional and end the process, instead of giving
  // the error expected here.
  gEdit = [dragged](std::uint8_t* a, std::size_t) { std::memset(a + 56 + 152 * dragged + 28, 0, 28); };
  InteractionInputs in{};
  in.windowFocused = 1;
  in.draggedWidgetId = 30, in.dragActive = 1;
  // What an enclosing walk published comes back.
  SmallTree s;
  // Stands in for the plan of an enclosing walk. It has no request or result, so it is only good
  // for checking that the same pointer comes back.
  const CompiledPresentationPlan outer{pagePresentationAllocator(), nullptr, 0, nullptr, 0, s.nodes, 4,
                                       PlatformError::Success};
  const CompiledPresentationPlan* previous = publishCompiledPresentation(&outer);
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, in);
  EXPECT_EQ(r.error, PlatformError::InvalidTransform);
  EXPECT_EQ(allocator.counts.allocated, 2);
  EXPECT_EQ(allocator.counts.released, 2);
  // One call both puts the earlier state back and shows that the failed walk had restored outer.
  EXPECT_EQ(publishCompiledPresentation(previous), &outer);
  EXPECT_EQ(publishedPresentationRootBounds().present, 0);
  resetEdits();
}

// --- Broken answers and missing plans end the process ---------------------------------------

void walkScene(ExtensionHook hook, bool drag) {
  // A failed setup returns quietly, which a death test then reports as a process that did not die.
  testing_programs::PresentationScene scene;
  testing_support::UiCanvas canvas(testing_programs::PresentationScene::kWidth,
                                   testing_programs::PresentationScene::kHeight);
  if (canvas.setTree(&scene.root) != PlatformError::Success) return;
  installProgram(canvas.view(), hook);
  InteractionInputs in{};
  in.windowFocused = 1;
  if (drag) in.draggedWidgetId = 30, in.dragActive = 1;
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, in);
}

TEST(PresentationHookDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*, std::size_t)> edit;
    std::size_t size = 0;
    bool drag = false;
  };
  // In order: a size without the node records, a changed first word, a wrong node count, a
  // presence word of 2, then absent optionals with non-zero bytes. The 0x80 in the last byte makes
  // a negative zero, which equals 0 as a float, so the check has to look at bits. The 7 lands in
  // node 1's fourth transform. The last answer is well formed, and it fails only because an active
  // drag needs the translation.
  const Case cases[] = {
      {"^invalid compiled presentation result\n", nullptr, 56},
      {"^invalid compiled presentation result\n", [](std::uint8_t* a, std::size_t) { put32(a, 1); }},
      {"^invalid compiled presentation result\n", [](std::uint8_t* a, std::size_t) { put32(a + 4, get32(a + 4) - 1); }},
      {"^invalid compiled presentation optional\n", [](std::uint8_t* a, std::size_t) { put32(a + 8, 2); }},
      {"^invalid compiled presentation optional\n", [](std::uint8_t* a, std::size_t) {
         std::memset(a + 28, 0, 28);
         a[55] = 1;
       }},
      {"^invalid compiled presentation optional\n", [](std::uint8_t* a, std::size_t n) {
         std::uint8_t* last = a + n - 20;  // the last node's rectangle 2
         std::memset(last, 0, 20);
         a[n - 1] = 0x80;
       }},
      {"^invalid compiled presentation optional\n", [](std::uint8_t* a, std::size_t) { put32(a + 56 + 152 + 84, 7); }},
      {"^missing compiled drag translation\n", [](std::uint8_t* a, std::size_t) { std::memset(a + 28, 0, 28); }, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The edits are set inside the statement, so they change only the child process and the
    // parent's globals stay as they were.
    EXPECT_DEATH(
        {
          gEdit = c.edit;
          gAnswerSize = c.size;
          walkScene(editedProgram, c.drag);
        },
        c.text);
  }
  resetEdits();
}

TEST(PresentationHookDeathTest, AllocationFailuresEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The encoder itself only reports OutOfMemory, as AFailedAllocationHoldsNothing shows. Ending
  // the process is up to its callers, and the walk and the root bounds each have their own text.
  EXPECT_DEATH(
      {
        CountingAllocator allocator;
        allocator.counts.failAt = 1;
        walkScene(builtinPresentationProgram, false);
      },
      "^presentation plan allocation failed\n");
  EXPECT_DEATH(
      {
        CountingAllocator allocator;
        allocator.counts.failAt = 0;
        SmallTree s;
        (void)presentationRootBounds(s.tree());
      },
      "^presentation root allocation failed\n");
}

TEST(PresentationHookDeathTest, LookupsWithoutTheirPlanEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SmallTree s;
  const PaintTree tree = s.tree();
  EXPECT_DEATH((void)lookupPresentationTransform(tree, 0), "^missing compiled presentation plan\n");
  EXPECT_DEATH((void)lookupDragTranslation(tree, 0, std::nullopt, {}, {1, 0, 0, 1, 0, 0}),
               "^missing compiled presentation plan\n");
  EXPECT_DEATH((void)computeVisibleTextRect(tree, 0, {0, 0, 1, 1}, InteractionTargets{}),
               "^missing compiled presentation plan\n");
  // It shares the tree's nodes pointer but covers 3 nodes instead of 4, so the count alone is
  // enough for a mismatch.
  const CompiledPresentationPlan other{pagePresentationAllocator(), nullptr, 0, nullptr, 0, s.nodes, 3,
                                       PlatformError::Success};
  const CompiledPresentationPlan* previous = publishCompiledPresentation(&other);
  EXPECT_DEATH((void)lookupPresentationTransform(tree, 0), "^mismatched compiled presentation layout\n");
  EXPECT_DEATH((void)computeVisibleTextRect(tree, 0, {0, 0, 1, 1}, InteractionTargets{}),
               "^mismatched compiled presentation layout\n");
  publishCompiledPresentation(previous);
}

TEST(PresentationHookDeathTest, CapacitiesAreCheckedBeforeAnything) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint64_t nodes, motions;
    const char* text;
  };
  // 2^58 nodes of 64 bytes make 2^64, one more than 64 bits hold, and 2^62 motions of 24 bytes
  // overflow too. In the third case the nodes take 2^64 - 64 bytes and three motions add 72, so
  // only the sum overflows. The last two fit in 64 bits, but the counts travel in 32-bit fields.
  const Case cases[] = {
      {std::uint64_t{1} << 58, 0, "^presentation node capacity\n"},
      {1, std::uint64_t{1} << 62, "^presentation motion capacity\n"},
      {(std::uint64_t{1} << 58) - 1, 3, "^presentation byte capacity\n"},
      {std::uint64_t{1} << 32, 0, "^presentation wire capacity\n"},
      {1, std::uint64_t{1} << 32, "^presentation wire capacity\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PaintTree tree{};
    // With null nodes, a read before the capacity checks would crash without the expected text.
    tree.nodes = nullptr;
    tree.count = c.nodes;
    InteractionTargets targets{};
    targets.motionCount = c.motions;
    CompiledPresentationPlan plan{};
    EXPECT_DEATH(encodePresentationTree(plan, paintHookSlot(builtinPresentationProgram), tree, false, targets, true, 1),
                 c.text);
  }
}

}  // namespace
}  // namespace ui::paint
