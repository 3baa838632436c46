/*
 * Compares scroll observations that travelled through a semantic program with those the built-in
 * rules compute directly. The test program reads gTree, runs the built-in rules on it and encodes
 * the result, so a difference between the two sides points at the wire encoding or decoding. gEdit
 * can then alter the finished answer, while gAsked and gQuestion record what was sent. The tests
 * go from direct calls, through the paint walk and a wheel event, to answers and allocations that
 * must end the process.
 */
#include "ui/input/scroll_semantics_hooks.h"

#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/input_test_support.h"
#include "ui/input/scroll_answer_test_support.h"
#include "ui/input/semantic_program.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace sq = semantic_request;
namespace sa = semantic_answer;
namespace ss = semantic_scroll;

constexpr std::uint8_t kGroup = 0, kScroll = 6, kList = 3, kDisclosure = 14, kOverlay = 19;

// A semantic program answering one widget's scroll question by the built-in rules (test code): it
// runs the built-in observations over the widgets the test names and sends them over the wire,
// so the answer's decoding must give back the built-in observations. Every question is kept.
NodeSpan gTree{};
// Counts single-widget questions only; requests for the whole tree return before the increment.
int gAsked = 0;
std::vector<std::uint8_t> gQuestion;
std::function<void(std::uint8_t*)> gEdit;

// The target in the request is used as an index into gTree, so gTree must describe the same nodes
// the request was encoded from.
std::size_t builtInScrollSemantics(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (q[sq::kSingleAt] == 0) {
    // The whole tree, as the built-in build makes it.
    gSemanticProgramTree = gTree;
    return builtInSemantics(question, length, answer, capacity);
  }
  ++gAsked;
  // Keeps a copy of the latest question only, because the request's pages are released once the
  // call returns.
  gQuestion.assign(q, q + length);
  const std::uint32_t target = get32(q + sq::kTargetAt);
  const WidgetRect box = scroll_answer_testing::askedBox(q, target, gTree.nodes[target]);
  const LayoutContext context = defaultLayoutContext();
  const ScrollSemantics chosen = paint::collectScrollSemantics(gTree.nodes, gTree.count, target, context);
  // Has neither program nor service, so horizontalContentExtent below uses the built-in rules and
  // does not come back into this function.
  const paint::ScrollObservationRequest plain{gTree.nodes, gTree.count, nullptr, nullptr, nullptr, &context};
  const std::size_t size = scroll_answer_testing::putScrollAnswer(
      answer, capacity, target, chosen,
      paint::collectVerticalScrollObservation(gTree.nodes, gTree.count, target, box, context),
      paint::collectHorizontalScrollObservation(gTree.nodes, gTree.count, target, box),
      paint::horizontalContentExtent(plain, target, box));
  auto* a = static_cast<std::uint8_t*>(answer);
  // Runs last, on the complete answer, so a test can overwrite any field and leave the others as
  // the built-in rules gave them.
  if (gEdit) gEdit(a);
  return size;
}

const void* program() { return reinterpret_cast<const void*>(&builtInScrollSemantics); }

class ScrollSemanticsHooksTest : public InputFixture {
 protected:
  // These globals outlive a test; an edit left from an earlier one would change the next test's
  // answers.
  void SetUp() override {
    InputFixture::SetUp();
    gEdit = nullptr;
    gAsked = 0;
  }
  ViewRecord& view() { return state_->views[0]; }

  // Scrollers of every kind of content: children below and beside, an overlay, an own-layer
  // child, a collapsed and an open disclosure, a sideways-only and a nested scroller, padding
  // larger than a frame, and a virtualised list.
  void build() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1, {0, 0, 320, 240}));
    const int outer = static_cast<int>(node(root, kScroll, 2, {0, 0, 200, 100}));
    at(outer).value = 25;
    at(outer).scrollAxes = 2;
    at(outer).scrollX = 30;
    at(outer).padding = {4, 6, 4, 2};
    // Starts at y -25 because the scroller's value is already 25: the frames are laid out as
    // scrolled.
    node(outer, kGroup, 3, {0, -25, 260, 140});
    // The overlay, the own-layer child and the collapsed content reach far past the 200 by 100
    // scroller, so it shows clearly in the extents whether a rule counts them.
    const int overlay = static_cast<int>(node(outer, kOverlay, 4, {0, 0, 900, 900}));
    node(overlay, kGroup, 5, {0, 0, 950, 950});
    const std::size_t layer = node(outer, kGroup, 6, {0, 0, 40, 700});
    at(layer).anchored = 1;
    const int closed = static_cast<int>(node(outer, kDisclosure, 7, {0, 120, 180, 20}));
    node(closed, kGroup, 8, {0, 140, 500, 300});
    const int open = static_cast<int>(node(outer, kDisclosure, 9, {0, 150, 210, 80}));
    at(static_cast<std::size_t>(open)).expanded = 1;
    node(open, kGroup, 10, {0, 160, 205, 60});
    const int sideways = static_cast<int>(node(root, kScroll, 11, {0, 110, 100, 50}));
    at(static_cast<std::size_t>(sideways)).scrollAxes = 1;
    at(static_cast<std::size_t>(sideways)).scrollX = 500;
    const int inner = static_cast<int>(node(sideways, kScroll, 12, {0, 110, 300, 40}));
    node(inner, kGroup, 13, {0, 110, 300, 45});
    const std::size_t padded = node(root, kScroll, 14, {0, 170, 100, 20});
    // Top and bottom padding add up to 30 in a frame 20 high, which leaves no room for content.
    at(padded).padding = {15, 0, 15, 0};
    const std::size_t fits = node(root, kScroll, 15, {0, 200, 100, 30});
    node(static_cast<int>(fits), kGroup, 16, {0, 200, 100, 30});
    const std::size_t list = node(root, kList, 17, {200, 110, 100, 100});
    at(list).virtualized = 1;
    // The list has no child nodes: its 40 items exist only as this count.
    at(list).itemCount = 40;
    at(list).value = 9000;
    // Taken last, because a span made earlier would not cover the nodes added after it.
    gTree = tree();
  }

  // Changes the view as well as returning a request, so the latest call decides which program the
  // view holds afterwards.
  paint::ScrollObservationRequest request(bool withProgram) {
    view().semanticProgram = withProgram ? program() : nullptr;
    return scrollRequestOf(view());
  }
};

void expectSame(const ScrollObservation& a, const ScrollObservation& b, const char* what) {
  EXPECT_EQ(a.present, b.present) << what;
  EXPECT_FLOAT_EQ(a.offset, b.offset) << what;
  EXPECT_FLOAT_EQ(a.viewport, b.viewport) << what;
  EXPECT_FLOAT_EQ(a.content, b.content) << what;
}

TEST_F(ScrollSemanticsHooksTest, ABuiltInRuleProgramObservesWhatTheBuiltInRulesDo) {
  build();
  int scrolling = 0;
  // Runs one index past the last node, where both sides must give the same answer.
  for (std::uint64_t i = 0; i < nodes_.size() + 1; ++i) {
    SCOPED_TRACE(i);
    const WidgetRect box = i < nodes_.size() ? paint::widgetContentBox(at(i)) : WidgetRect{};
    // Each request holds the program pointer as it was when made, so plain stays without a program
    // after the second call sets one on the view.
    const paint::ScrollObservationRequest plain = request(false), asked = request(true);
    expectSame(paint::collectVerticalScrollObservation(plain, i, box),
               paint::collectVerticalScrollObservation(asked, i, box), "vertical");
    expectSame(paint::collectHorizontalScrollObservation(plain, i, box),
               paint::collectHorizontalScrollObservation(asked, i, box), "horizontal");
    EXPECT_FLOAT_EQ(paint::horizontalContentExtent(plain, i, box), paint::horizontalContentExtent(asked, i, box));
    expectSame(paint::collectContentScrollObservation(plain, i), paint::collectContentScrollObservation(asked, i),
               "content");
    const ScrollSemantics s = paint::collectScrollSemantics(plain, i), t = paint::collectScrollSemantics(asked, i);
    expectSame(s.observation, t.observation, "chosen");
    EXPECT_EQ(s.hasFraction, t.hasFraction);
    EXPECT_EQ(s.scrollable, t.scrollable);
    // The fraction means something only when hasFraction is set, so it is compared only then.
    if (s.hasFraction != 0) {
      EXPECT_FLOAT_EQ(s.fraction, t.fraction);
    }
    scrolling += s.scrollable;
  }
  // Guards against a tree in which nothing scrolls, where the comparisons above would hold for
  // empty observations alone.
  EXPECT_GE(scrolling, 3) << "the fixture scrolls";
  // Five calls per node go through the asking request: vertical, horizontal, extent, content and
  // semantics. With 17 nodes that makes 85, so the index past the end must not have reached the
  // program.
  EXPECT_EQ(gAsked, 5 * static_cast<int>(nodes_.size())) << "every question of a widget was asked";
}

TEST_F(ScrollSemanticsHooksTest, TheQuestionAndTheAnswerKeepEveryFieldAtItsOffset) {
  build();
  const paint::ScrollObservationRequest asked = request(true);
  // Four different values, none of them the widget's own content box, so a swapped field or a box
  // taken from the node would show.
  const WidgetRect box{1, 2, 30, 40};
  (void)paint::collectHorizontalScrollObservation(asked, 1, box);
  const std::uint8_t* q = gQuestion.data();
  // With the 17 nodes of the fixture this is 16 + 128 * 17 = 2192 bytes.
  ASSERT_EQ(gQuestion.size(), 16 + 128 * nodes_.size());
  EXPECT_EQ(q[sq::kKindAt], 9);
  EXPECT_EQ(q[sq::kSingleAt], 1);
  EXPECT_EQ(q[sq::kAxisAt], 1) << "a horizontal question";
  EXPECT_EQ(q[sq::kVersionAt], 1);
  EXPECT_EQ(get32(q + sq::kCountAt), nodes_.size());
  EXPECT_EQ(get32(q + sq::kTargetAt), 1u);
  EXPECT_EQ(get32(q + sq::kCapacityAt), 1u);
  // Index 1 is the outer scroller, so its record starts one record after the head, at byte 16 +
  // 128 = 144. The 30 and 25 checked below are the scrollX and value that build gave it.
  const std::uint8_t* r = q + sq::kHead + sq::kRecord;
  EXPECT_NE(get32(r + sq::kStructureAt) & sq::kStructureBox, 0u);
  const float sent[] = {1, 2, 30, 40};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(getF(r + sq::kBoxAt + 4 * k), sent[k]) << k;
  EXPECT_FLOAT_EQ(getF(r + sq::kScrollXAt), 30);
  EXPECT_FLOAT_EQ(getF(r + sq::kValueAt), 25);
  (void)paint::collectScrollSemantics(asked, 1);
  EXPECT_EQ(gQuestion[sq::kAxisAt], 0);
  EXPECT_EQ(get32(gQuestion.data() + sq::kHead + sq::kRecord + sq::kStructureAt) & sq::kStructureBox, 0u)
      << "the widget's own content box is not sent";

  // The answer is read from its offsets: the chosen observation at 76, vertical at 100,
  // horizontal at 116 (of the entry at 16).
  gEdit = [](std::uint8_t* a) {
    std::uint8_t* e = a + 16;
    // Offsets are written as plain numbers, so a changed layout constant makes the test fail
    // instead of moving along with it. The three observations hold different values, so reading
    // one in place of another is noticed.
    put32(e + 76, 1), putF(e + 80, 3), putF(e + 84, 4), putF(e + 88, 9), putF(e + 92, 0.6f), put32(e + 96, 1);
    put32(e + 100, 1), putF(e + 104, 1), putF(e + 108, 2), putF(e + 112, 3);
    put32(e + 116, 1), putF(e + 120, 5), putF(e + 124, 6), putF(e + 128, 7);
  };
  const ScrollSemantics s = paint::collectScrollSemantics(asked, 1);
  expectSame(s.observation, {3, 4, 9, 1}, "chosen");
  EXPECT_EQ(s.hasFraction, 1);
  EXPECT_FLOAT_EQ(s.fraction, 0.6f);
  EXPECT_EQ(s.scrollable, 1);
  expectSame(paint::collectVerticalScrollObservation(asked, 1, box), {1, 2, 3, 1}, "vertical");
  // The content observation must match the vertical record rather than the chosen one, which holds
  // 3, 4 and 9.
  expectSame(paint::collectContentScrollObservation(asked, 1), {1, 2, 3, 1}, "content");
  expectSame(paint::collectHorizontalScrollObservation(asked, 1, box), {5, 6, 7, 1}, "horizontal");
  // Reads the same bytes as the horizontal observation's content: 116 + 12 = 128 in the entry.
  EXPECT_FLOAT_EQ(paint::horizontalContentExtent(asked, 1, box), 7);

  struct Case {
    const char* what;
    std::function<void(std::uint8_t*)> edit;
    std::uint8_t present, hasFraction;
  };
  // These answers all keep the contract, so the process must go on and simply observe less. The
  // second sets the scrollable flag on an absent observation, which must still give no fraction.
  // The last two leave the entry's bytes filled in, so only the count or the status can stop them
  // from being read.
  const Case cases[] = {
      {"not scrollable: no fraction", [](std::uint8_t* a) { put32(a + 16 + 76, 1), put32(a + 16 + 96, 0); }, 1, 0},
      {"an absent chosen observation", [](std::uint8_t* a) { put32(a + 16 + 76, 0), put32(a + 16 + 96, 1); }, 0, 0},
      {"no entry", [](std::uint8_t* a) { put32(a + sa::kCountAt, 0); }, 0, 0},
      {"status 2 (list full)", [](std::uint8_t* a) { put32(a + sa::kStatusAt, 2); }, 0, 0},
  };
  for (const Case& c : cases) {
    gEdit = c.edit;
    const ScrollSemantics t = paint::collectScrollSemantics(asked, 1);
    EXPECT_EQ(t.observation.present, c.present) << c.what;
    EXPECT_EQ(t.hasFraction, c.hasFraction) << c.what;
  }
}

TEST_F(ScrollSemanticsHooksTest, ThePaintWalkAsksTheViewsProgramThroughTheService) {
  build();
  // Returns a copy of the commands, so that the lists of successive walks can be held side by
  // side.
  const auto walk = [&]() {
    paint::InteractionInputs inputs{};
    inputs.windowFocused = 1;
    paint::PaintWalkResult r{};
    paint::paintWalkWithInputs(r, *state_, 0, inputs);
    EXPECT_TRUE(r.error == PlatformError::Success || r.error == PlatformError::ViewNotFound);
    const paint::DisplayListBuffer& l = paint::lastWalkDisplayList();
    return std::vector<RenderCommand>(l.commands, l.commands + l.count);
  };
  view().semanticProgram = nullptr;
  const std::vector<RenderCommand> plain = walk();
  ASSERT_EQ(gAsked, 0);
  view().semanticProgram = program();
  // Clears the view's paint state so that this walk starts as fresh as the first; the later walks
  // do the same.
  view().paint = {};
  const std::vector<RenderCommand> asked = walk();
  EXPECT_GT(gAsked, 0) << "the scroll bars asked the program";
  ASSERT_EQ(plain.size(), asked.size());
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], asked[i])) << i;
  // A program that sees twice the content draws other scroll bars.
  gEdit = [](std::uint8_t* a) { putF(a + 16 + ss::kVerticalAt + 12, getF(a + 16 + ss::kVerticalAt + 12) * 2); };
  view().paint = {};
  const std::vector<RenderCommand> doubled = walk();
  // A different number of commands is already a difference; otherwise one unequal command is
  // enough.
  bool differs = doubled.size() != plain.size();
  for (std::size_t i = 0; !differs && i < plain.size(); ++i) differs = !paint::commandsEqual(plain[i], doubled[i]);
  EXPECT_TRUE(differs);
  // Without input routing's service the built-in rules answer.
  gEdit = nullptr;
  gAsked = 0;
  // The view still has its program here. Only the service that would call it is gone, so gAsked
  // must stay 0.
  state_->layerServices.semanticScrollObservation = nullptr;
  view().paint = {};
  EXPECT_EQ(walk().size(), plain.size());
  EXPECT_EQ(gAsked, 0);
}

TEST_F(ScrollSemanticsHooksTest, TheWheelScrollsByTheProgramsExtents) {
  build();
  const auto wheel = [&](float dy) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    p.label = Text("canvas");
    p.kind = 5;
    // The point (50, 50) lies inside the outer scroller, node index 1, whose value the test reads.
    p.x = 50;
    p.y = 50;
    p.deltaY = dy;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  };
  view().semanticProgram = program();
  at(1).value = 0;
  // A delta of 1000 is meant to run past the end, so the value read below is the scroll limit and
  // not the delta.
  ASSERT_EQ(wheel(1000), PlatformError::Success);
  EXPECT_GT(gAsked, 0);
  const float builtIn = at(1).value;
  EXPECT_GT(builtIn, 0);
  // The program's content, one viewport taller, lets the wheel go one viewport further.
  build();
  at(1).value = 0;
  // The viewport is the frame height less the padding: 100 - 4 - 4 = 92. The limit is content
  // minus viewport, so 92 more content moves it by exactly 92.
  gEdit = [](std::uint8_t* a) { putF(a + 16 + ss::kVerticalAt + 12, getF(a + 16 + ss::kVerticalAt + 12) + 92); };
  ASSERT_EQ(wheel(1000), PlatformError::Success);
  EXPECT_FLOAT_EQ(at(1).value, builtIn + 92);
}

TEST_F(ScrollSemanticsHooksTest, BrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*)> edit;
  };
  // Each edit goes one past what is allowed: a count may be at most 1 and a status at most 2. The
  // pattern's anchor and newline also pin the text as a whole line.
  const Case cases[] = {
      {"^invalid compiled semantic tree result\n", [](std::uint8_t* a) { put32(a + sa::kCountAt, 2); }},
      {"^invalid compiled semantic tree result\n", [](std::uint8_t* a) { put32(a + sa::kStatusAt, 3); }},
  };
  for (const Case& c : cases) {
    gEdit = c.edit;
    EXPECT_DEATH((void)paint::collectScrollSemantics(request(true), 1), c.text);
  }
  gEdit = nullptr;
  // Reports 159 bytes where exactly 160 are required, and so fails on size before any field is
  // looked at.
  const ExtensionHook shortAnswer = [](const void*, std::size_t, void*, std::size_t) -> std::size_t {
    return ss::kAnswer - 1;
  };
  view().semanticProgram = reinterpret_cast<const void*>(shortAnswer);
  // Builds the request from the view directly, because request(true) would put the built-in
  // program back in place of the short one.
  EXPECT_DEATH((void)paint::collectVerticalScrollObservation(scrollRequestOf(view()), 1, {0, 0, 10, 10}),
               "^invalid compiled semantic tree result\n");
}

// With no address space left for the question's pages, the process ends with the question's
// allocation text.
void askWithoutAddressSpace(const paint::ScrollObservationRequest& request, bool semantics) {
  // Reads the limits first so that the hard limit keeps its value and only the soft one drops to
  // 0, after which mmap cannot map new pages. The limit holds for the whole process, so this must
  // run only inside a death test's child.
  rlimit none{0, 0};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &none), 0);
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &none), 0);
  if (semantics) (void)paint::collectScrollSemantics(request, 1);
  else (void)paint::collectHorizontalScrollObservation(request, 1, {0, 0, 10, 10});
}

TEST_F(ScrollSemanticsHooksTest, AFailedQuestionAllocationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  // The request is an argument, so it is complete before the limit drops; the question's own pages
  // are what fails. The flag picks the question, and with it the text expected.
  EXPECT_DEATH(askWithoutAddressSpace(request(true), true), "^scroll semantics allocation failed\n");
  EXPECT_DEATH(askWithoutAddressSpace(request(true), false), "^scroll observation allocation failed\n");
}

}  // namespace
}  // namespace ui::input
