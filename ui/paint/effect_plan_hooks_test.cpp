/*
 * Compares effect drawing decided by a hook with the built-in drawing, and checks what happens
 * when the hook answers differently or breaks the rules. One hook function answers every question
 * by the built-in rules, saves the request in a global and lets a test change the answer through
 * another global. The first tests expect equal commands, clips and extents from both paths; later
 * ones edit the answer and expect the edit to be followed or the process to end. The globals
 * outlive a test, so each test sets them before it draws.
 */
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/surface_recipes.h"
#include "tests/support/ui_paint/builtin_effect_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace e = effect_plan_wire;

// Holds the latest request only. A test has to read it before anything else asks the hook.
std::vector<std::uint8_t> gRequest;
// Runs on the finished answer. When empty, the built-in answer goes back unchanged.
std::function<void(std::uint8_t*)> gEdit;
// Handed to the built-in answer. The death test sets it to make the owner ask for the state colour
// a second time.
bool gAskAgain = false;

// An effect plan owner answering by the built-in rules (test code), recording the request.
std::size_t builtinEffects(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  // Reads a full request without looking at the size argument, relying on the caller to pass
  // exactly kRequestSize bytes.
  gRequest.assign(q, q + e::kRequestSize);
  auto* r = static_cast<std::uint8_t*>(answer);
  const std::size_t n = testing_programs::builtinEffectAnswer(q, r, gAskAgain);
  // The length is already fixed here, so an edit can change the bytes of an answer but not its
  // size.
  if (gEdit) gEdit(r);
  return n;
}

// The buffer points at this object's own array and side tables, so a List must stay where it was
// built. The buffer is declared last because members are initialised in order and it needs the
// side pointer.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[8]{};
  DisplayListBuffer buffer{commands, 0, 8, side.get()};
};

// The item refers to n and does not copy it: cases change blurFlags after this call and the
// request must show the change. So n has to outlive the item.
PaintItem container(WidgetNode& n, std::uint8_t kind) {
  n.kind = kind;
  PaintItem item = makePaintItem(n, {2, 3, 80, 40}, false, false, false, 0);
  return item;
}

// A count mismatch leaves this function at once, so the loop does not compare slots that only one
// list has filled.
void expectSame(const List& a, const List& b) {
  ASSERT_EQ(a.buffer.count, b.buffer.count);
  for (std::uint64_t i = 0; i < a.buffer.count; ++i) EXPECT_TRUE(commandsEqual(a.commands[i], b.commands[i])) << i;
}

TEST(EffectPlans, ABuiltInRuleOwnerDecidesBackgroundsBlursAndClipsAsWithout) {
  gEdit = nullptr;
  gAskAgain = false;
  PaintContext owned = kDefaultPaintContext;
  owned.controlExtensionHook = paintHookSlot(builtinEffects);
  struct Case {
    const char* name;
    std::function<void(WidgetNode&, PaintItem&)> set;
  };
  // Actions 2 and 4 are the press and toggle bits. Without one of the interactive bits the hover,
  // press and selection cases would not change the background at all.
  const Case cases[] = {
      {"plain", [](WidgetNode&, PaintItem&) {}},
      {"half-transparent fill", [](WidgetNode&, PaintItem& i) { i.overrides[kFillOverride] = {1, 0, 0, 0.5f, 1}; }},
      {"hovered button", [](WidgetNode& n, PaintItem& i) { n.actions = 2, i.hovered = true; }},
      {"hover ignored", [](WidgetNode& n, PaintItem& i) { n.actions = 2, i.hovered = i.hoverIgnored = true; }},
      {"pressed and selected", [](WidgetNode& n, PaintItem& i) { n.actions = 4, i.pressed = i.selected = true; }},
      {"rounded and disabled", [](WidgetNode& n, PaintItem& i) {
         // The trailing 1 in the radius and the fill marks them as present. A disabled item paints
         // its own fill as it is, even though it has a press action.
         n.actions = 2, i.disabled = true, i.cornerRadius = {6, 1}, i.overrides[kFillOverride] = {0, 0, 1, 1, 1};
       }},
      {"own blur", [](WidgetNode& n, PaintItem&) { n.blurRadius = 5; }},
      {"theme blur level 3", [](WidgetNode& n, PaintItem&) { n.blurFlags = 1 | (3 << 1); }},
  };
  // Kinds 15, 19, 22 and 40 each take their clip radius from a different source, while 0 and 1
  // stay square. Kind 40 must come last, because the checks after the loop read its request.
  for (const int k : {0, 1, 15, 19, 22, 40}) {
    const auto kind = static_cast<std::uint8_t>(k);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " kind " << int(kind));
      WidgetNode n{};
      n.id = 6;
      // Without this the built-in clip returns square corners before it looks at the kind.
      n.clipsContent = 1;
      PaintItem item = container(n, kind);
      c.set(n, item);
      List a, b;
      ASSERT_EQ(drawWidgetBlur(a.buffer, item, kDefaultPaintContext), PlatformError::Success);
      ASSERT_EQ(drawWidgetBlur(b.buffer, item, owned), PlatformError::Success);
      if (kind <= 2) {
        ASSERT_EQ(drawContainerBackground(a.buffer, item, kDefaultPaintContext), PlatformError::Success);
        ASSERT_EQ(drawContainerBackground(b.buffer, item, owned), PlatformError::Success);
      }
      expectSame(a, b);
      // The owned clip has to stay the last hook call of the loop, as its request is the one
      // examined below.
      const ClipCommand x = effectClip(item, kDefaultPaintContext), y = effectClip(item, owned);
      EXPECT_EQ(x.elementId, y.elementId);
      EXPECT_EQ(x.radii.topLeft, y.radii.topLeft);
      EXPECT_EQ(x.radii.bottomRight, y.radii.bottomRight);
    }
  }
  // The request of the last question (the clip shape of kind 40, blurred at the theme's level 3).
  const std::uint8_t* q = gRequest.data();
  EXPECT_EQ(q[0], 52);
  EXPECT_EQ(q[1], e::kClipShape);
  EXPECT_EQ(q[2], 1);
  // The last case sets blurFlags to 7, which is bit 0 for the theme blur and level 3 above it. It
  // has no fill, radius or action, so exactly these two state bits are expected.
  EXPECT_EQ(get32(q + e::kStateAt), e::kThemeBlur | e::kClipsChildren);
  std::uint64_t id;
  std::memcpy(&id, q + e::kDrawingIdAt, 8);
  EXPECT_EQ(id, 6u);
  // The frame is four floats, so the width is 8 bytes in.
  EXPECT_FLOAT_EQ(getF(q + e::kFrameAt + 8), 80);
  EXPECT_FLOAT_EQ(getF(q + e::kThemeBlurAt), kDefaultPaintContext.blurRadii[1]);
  EXPECT_FLOAT_EQ(getF(q + e::kScrimAt + 12), kDefaultPaintContext.scrimColor.a);
  EXPECT_FLOAT_EQ(getF(q + e::kBackdropBlurAt), kDefaultPaintContext.backdropBlurRadius);
  EXPECT_EQ(get32(q + e::kKindAt), 40u);
}

// The repaint rectangle of a widget reaches as far as its blur paints: the built-in radius grows
// the frame on every side, a built-in-rule owner gives the same reach, and an owner's own extent
// is the one used.
TEST(EffectPlans, APaintedExtentTakesTheBlurReach) {
  gEdit = nullptr;
  gAskAgain = false;
  PaintContext owned = kDefaultPaintContext;
  owned.controlExtensionHook = paintHookSlot(builtinEffects);
  // With an identity transform the extent stays in the widget's own coordinates and can be
  // compared with the frame directly.
  const RenderTransform identity{1, 0, 0, 1, 0, 0};
  struct Case {
    const char* name;
    float blurRadius;
    std::uint8_t blurFlags;
    float reach;
  };
  // Bit 0 of the flags asks for the theme blur and the next two bits hold the level, so level 2 is
  // 5. In the last case the flag is set too, but the widget's own radius of 3 wins.
  const Case cases[] = {
      {"no blur", 0, 0, 0},
      {"own radius", 5, 0, 5},
      {"theme level 2", 0, 1 | (2 << 1), kDefaultPaintContext.blurRadii[2]},
      {"theme level 3 reads level 1", 0, 1 | (3 << 1), kDefaultPaintContext.blurRadii[1]},
      {"own radius over the theme's", 3, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WidgetNode n{};
    n.id = 6;
    n.blurRadius = c.blurRadius;
    n.blurFlags = c.blurFlags;
    const PaintItem item = container(n, 0);
    const CommandExtent plain = paintedExtent(item, identity, kDefaultPaintContext);
    // A reach of 5 turns the frame 2, 3, 80, 40 into -3, -2, 90, 50.
    EXPECT_FLOAT_EQ(plain.x, 2 - c.reach);
    EXPECT_FLOAT_EQ(plain.y, 3 - c.reach);
    EXPECT_FLOAT_EQ(plain.width, 80 + 2 * c.reach);
    EXPECT_FLOAT_EQ(plain.height, 40 + 2 * c.reach);
    const CommandExtent viaOwner = paintedExtent(item, identity, owned);
    EXPECT_FLOAT_EQ(viaOwner.x, plain.x);
    EXPECT_FLOAT_EQ(viaOwner.width, plain.width);
    EXPECT_FLOAT_EQ(viaOwner.height, plain.height);
  }
  // The owner decides the reach itself: a wider one, and none although the widget blurs.
  for (const float answered : {9.0f, 0.0f, -4.0f}) {
    SCOPED_TRACE(answered);
    gEdit = [answered](std::uint8_t* r) { putF(r + e::kWordAt, answered); };
    WidgetNode n{};
    n.id = 6;
    n.blurRadius = 5;
    const CommandExtent e = paintedExtent(container(n, 0), identity, owned);
    // A negative answer counts as no reach. An answer of 9 gives x = -7 and height 58, while 0 and
    // -4 leave the frame as it is.
    const float reach = answered > 0 ? answered : 0;
    EXPECT_FLOAT_EQ(e.x, 2 - reach);
    EXPECT_FLOAT_EQ(e.height, 40 + 2 * reach);
    // The extent asks the same question as the drawing, so both follow one answer.
    EXPECT_EQ(gRequest[e::kQuestionAt], e::kBackdrop);
  }
  gEdit = nullptr;
}

TEST(EffectPlans, AnOwnerPlansAnOverlaysBackdropOverThePresentationRootBounds) {
  gAskAgain = false;
  // The owner answers one dimming fill over the rectangle it was given.
  gEdit = [](std::uint8_t* r) {
    // A step is an 8-byte id, a word naming the drawing (2 is a plain rectangle) and nine floats
    // from offset 12: the rectangle, the radius and the colour.
    put32(r + e::kCountAt, 1);
    std::uint8_t* step = r + e::kStepsAt;
    put64(step, 77);
    put32(step + 8, 2);
    const float values[9] = {0, 0, 500, 400, 0, 0, 0, 0, 0.4f};
    for (int k = 0; k < 9; ++k) putF(step + 12 + 4 * k, values[k]);
  };
  PaintContext owned = kDefaultPaintContext;
  owned.controlExtensionHook = paintHookSlot(builtinEffects);
  WidgetNode n{};
  n.id = 6;
  const PaintItem item = container(n, 20);  // no backdrop flag: the owner decides all the same
  List l;
  ASSERT_EQ(drawOverlayBackdrop(l.buffer, item, owned, {0, 0, 500, 400}), PlatformError::Success);
  EXPECT_EQ(gRequest[e::kQuestionAt], e::kBackdrop);
  EXPECT_NE(get32(gRequest.data() + e::kStateAt) & e::kHasCallerRect, 0u);
  // The item's own frame is 80 by 40, so 500 and 400 can only have come from the area passed in.
  EXPECT_FLOAT_EQ(getF(gRequest.data() + e::kCallerRectAt + 8), 500);
  EXPECT_FLOAT_EQ(getF(gRequest.data() + e::kCallerRectAt + 12), 400);
  EXPECT_EQ(get32(gRequest.data() + e::kKindAt), 20u);
  ASSERT_EQ(l.buffer.count, 1u);
  EXPECT_EQ(static_cast<RenderCommandKind>(l.commands[0].kind & 15), RenderCommandKind::FillRect);
  // The id of a step is used as the owner gave it and is not derived from the item's drawing id.
  EXPECT_EQ(l.commands[0].fillRect.elementId, 77u);
  EXPECT_FLOAT_EQ(l.commands[0].fillRect.rect.width, 500);
  gEdit = nullptr;
  // Without an owner the built-in rule draws nothing for an overlay without its backdrop flag.
  List plain;
  ASSERT_EQ(drawOverlayBackdrop(plain.buffer, item, kDefaultPaintContext, {0, 0, 500, 400}), PlatformError::Success);
  EXPECT_EQ(plain.buffer.count, 0u);
}

TEST(EffectPlansDeathTest, BrokenPlansEndTheProcessWithTheirText) {
  // In this style the child process runs the test binary again up to the death statement, so it
  // sets the globals for its case itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    bool askAgain;
    std::function<void(std::uint8_t*)> edit;
  };
  // Each text is a pattern for the error output, and the leading ^ ties it to the start.
  const Case cases[] = {
      {"^effect plan repeated its appearance query\n", true, nullptr},
      {"^invalid effect plan tail\n", false, [](std::uint8_t* r) { r[e::kResultSize - 1] = 1; }},
      {"^invalid effect drawing capability\n", false,
       [](std::uint8_t* r) {
         // An answer that asks for the state colour has no steps. Writing into the unused step
         // would fail the tail check first and give the wrong text.
         if (get32(r + e::kCountAt) > 0) put32(r + e::kStepsAt + 8, 3);
       }},
      {"^invalid effect plan result header\n", false, [](std::uint8_t* r) { put32(r + e::kCountAt, 3); }},
      {"^invalid effect clip source\n", false, [](std::uint8_t* r) { put32(r + e::kWordAt, 5); }},
  };
  PaintContext owned = kDefaultPaintContext;
  owned.controlExtensionHook = paintHookSlot(builtinEffects);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gAskAgain = c.askAgain;
    gEdit = c.edit;
    // The block asks for a background and then a clip, so it serves every case. Clip source 5
    // passes through the background, which does not read that word, and ends the process in
    // effectClip.
    EXPECT_DEATH(
        {
          WidgetNode n{};
          n.id = 6;
          n.actions = 2;
          n.clipsContent = 1;
          PaintItem item = container(n, 1);
          item.hovered = true;
          List l;
          (void)drawContainerBackground(l.buffer, item, owned);
          (void)effectClip(item, owned);
        },
        c.text);
  }
  gAskAgain = false;
  gEdit = nullptr;
}

}  // namespace
}  // namespace ui::paint
