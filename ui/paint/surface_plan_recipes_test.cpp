// The surfaces drawn through a surface recipe owner: with the built-in-rule owner every surface
// recipe appends what it appends without one, and each recipe sends its own surface type.
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/container_recipes.h"
#include "ui/paint/disclosure_group_recipes.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/effect_plans.h"
#include "tests/support/ui_paint/builtin_surface_program.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/surface_plans.h"
#include "ui/paint/surface_recipes.h"
#include "ui/paint/surfaces.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace w = surface_wire;
using testing_programs::builtinSurfaceProgram;

// A display list of its own for one draw. The buffer points into the commands array and at the
// side data, so side has to be declared before buffer, and a List is handed on by reference: in a
// moved one the buffer would still point at the old array. The capacity given to the buffer must
// match the array's 128.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[128]{};
  DisplayListBuffer buffer{commands, 0, 128, side.get()};
};

void expectSameCommands(const List& builtIn, const List& planned) {
  // Stops this helper when the counts differ, so the loop never compares a command that only one
  // list has. The calling test goes on with its next combination, as an ASSERT leaves just the
  // function it stands in.
  ASSERT_EQ(builtIn.buffer.count, planned.buffer.count);
  for (std::uint64_t i = 0; i < builtIn.buffer.count; ++i)
    EXPECT_TRUE(commandsEqual(builtIn.commands[i], planned.commands[i]))
        << "command " << i << " kind " << int(builtIn.commands[i].kind);
}

// Takes the context by value and returns the changed copy, so a test can draw with the plain
// context and with the owner from one variable. Changes made to a context must come before this
// call to be seen in both draws.
PaintContext withOwner(PaintContext c = kDefaultPaintContext) {
  c.controlQueryHook = paintHookSlot(builtinSurfaceProgram);
  return c;
}

// Width depends on the byte count alone, whatever the font or size: "Heading text" measures 120
// and "Tone" 40. Layouts that depend on text width therefore come out the same on every machine.
float tenPerByte(void*, std::uint64_t, const char*, std::uint64_t length, float) {
  return 10.0f * static_cast<float>(length);
}
// Contexts keep a pointer to this object, so it lives at namespace scope rather than inside a
// test.
const TextMeasurer kMeasurer{nullptr, tenPerByte, nullptr, nullptr};

// The variations each surface is drawn in.
struct Variant {
  const char* name;
  // Changes a node that already has its id, kind and label, so a variant can also take the label
  // away again.
  std::function<void(WidgetNode&)> node;
  std::function<void(PaintContext&)> context;
  // The fractional origin makes a draw path that rounds a coordinate differ from one that does
  // not, even in the variants that leave snapping off.
  RenderRect frame = {10.3f, 20.6f, 200, 90};
};

// Each entry departs from the rest state in one respect or a small group of them. Several aim at
// the edges of the layout: side insets of 150 in a frame 200 wide leave -100 for content, the
// empty text keeps its pointer but has length 0, the short frame is 8 high and the last one has no
// width.
std::vector<Variant> variants() {
  const auto none = [](WidgetNode&) {};
  const auto theme = [](PaintContext&) {};
  return {
      {"rest", none, theme},
      {"hovered", [](WidgetNode& n) { n.hoveredState = 1; }, theme},
      {"pressed and focused", [](WidgetNode& n) { n.pressedState = 1, n.focusedState = 1; }, theme},
      {"small", [](WidgetNode& n) { n.sizeClass = 1; }, theme},
      {"large and centred", [](WidgetNode& n) { n.sizeClass = 2, n.textAlignment = 1; }, theme},
      {"end aligned", [](WidgetNode& n) { n.textAlignment = 3; }, theme},
      {"tone 5 with an accent", [](WidgetNode& n) { n.tone = 5, n.overrideColors[kAccentOverride] = {0, 0.5f, 0, 1, 1}; },
       theme},
      {"tone 1", [](WidgetNode& n) { n.tone = 1; }, theme},
      {"tone 3", [](WidgetNode& n) { n.tone = 3; }, theme},
      {"tone 4", [](WidgetNode& n) { n.tone = 4; }, theme},
      {"open", [](WidgetNode& n) { n.expanded = 1; }, theme},
      {"half open", [](WidgetNode& n) { n.value = 0.5f; }, theme},
      {"overrides",
       [](WidgetNode& n) {
         n.overrideColors[kFillOverride] = {0.2f, 0.3f, 0.4f, 0.5f, 1};
         n.overrideColors[kBorderOverride] = {0.9f, 0.1f, 0.1f, 1, 1};
         n.overrideColors[kAccentContentOverride] = {0.1f, 0.1f, 0.9f, 1, 1};
         // Both scalar overrides are set together with their Present fields.
         n.cornerRadiusOverride = 3, n.cornerRadiusOverridePresent = 1;
         n.overrideScalar = 2.5f, n.overrideScalarPresent = 1;
       },
       theme},
      {"padded", [](WidgetNode& n) { n.padding = {4, 8, 4, 8}; }, theme},
      {"padding past the frame", [](WidgetNode& n) { n.padding = {0, 150, 0, 150}, n.focusedState = 1; }, theme},
      {"empty text", [](WidgetNode& n) { n.labelLength = 0; }, theme},
      {"snapped at scale 2",
       none,
       [](PaintContext& c) {
         // None of the four frame numbers below is whole when doubled (10.3 gives 20.6), so
         // snapping at this scale has something to move in position and in size.
         c.snapGeometry = 1, c.snapText = 1, c.scale = 2;
       },
       {10.3f, 20.6f, 200.7f, 90.2f}},
      {"flat panels and families",
       [](WidgetNode& n) { n.focusedState = 1; },
       [](PaintContext& c) {
         // Gives the panel, overlay, group and menu families values of their own, so that colours
         // and a radius taken from the theme's families are compared too, not only the defaults.
         c.flatPanels = 1;
         c.panelFamily.colors[kRestFill] = {0.95f, 0.9f, 0.85f, 1, 1};
         c.panelFamily.colors[kBorder] = {0.5f, 0.5f, 0.5f, 1, 1};
         c.panelFamily.colors[kContent] = {0.3f, 0.2f, 0.1f, 1, 1};
         c.overlayBaseFamily.colors[kRestFill] = {0.9f, 0.9f, 1, 0.6f, 1};
         c.groupContainerFamily.colors[kContent] = {0.2f, 0.4f, 0.6f, 1, 1};
         c.groupContainerFamily.colors[kRestFill] = {0.8f, 0.8f, 0.7f, 1, 1};
         c.menuFamily.scalars[kCornerRadius] = {5, 1};
         c.density = 2;
       }},
      {"no shadow, compact", none,
       [](PaintContext& c) {
         // Both the large and the small shadow lose offset, blur and spread, so neither path has a
         // shadow extent to draw from.
         c.shadowOffsetY = 0, c.shadowBlur = 0, c.shadowSpread = 0, c.density = 0;
         c.smallShadowOffsetY = 0, c.smallShadowBlur = 0, c.smallShadowSpread = 0;
       }},
      {"short frame", none, theme, {0, 0, 120, 8}},
      {"empty frame", none, theme, {5, 5, 0, 30}},
  };
}

using Recipe = PlatformError (*)(DisplayListBuffer&, const PaintItem&, const PaintContext&);

struct Surface {
  const char* name;
  // Put into the node before the draw, since one recipe can serve several kinds:
  // drawLargeOverlaySurface is listed for 19 and 20, drawPanelSurface for 16 and 22,
  // drawMenuSurface for 24 and 25.
  std::uint8_t kind;
  Recipe recipe;
};

// Kind 15 has two rows because its background and its caption are separate recipes. A new surface
// recipe needs a row here to be compared with and without the owner.
const Surface kSurfaces[] = {
    {"banner", 17, drawNoticeBanner},
    {"card", 18, drawTitledCard},
    {"large overlay", 19, drawLargeOverlaySurface},
    {"large overlay 20", 20, drawLargeOverlaySurface},
    {"standard overlay", 21, drawStandardOverlaySurface},
    {"elevated surface", 23, drawElevatedSurface},
    {"gripped panel", 16, drawPanelSurface},
    {"panel surface", 22, drawPanelSurface},
    {"menu", 24, drawMenuSurface},
    {"submenu", 25, drawMenuSurface},
    {"disclosure header", 14, drawDisclosureHeader},
    {"group background", 15, drawGroupBackground},
    {"group caption", 15, drawGroupCaption},
    {"panel", 12, drawPanel},
};

// Crosses the 14 surfaces with the 21 variants, 294 combinations, and draws each twice from the
// same item: once with the plain context and once with the owner. The command lists must match one
// for one.
TEST(SurfacePlanRecipes, TheBuiltInRuleOwnerDrawsEverySurfaceAsWithoutIt) {
  for (const Surface& s : kSurfaces)
    for (const Variant& v : variants()) {
      SCOPED_TRACE(std::string(s.name) + ", " + v.name);
      WidgetNode n{};
      n.id = 9;
      n.kind = s.kind;
      n.label = "Heading text";
      n.labelLength = 12;
      // Runs after the label is set, because the empty text variant works by putting the length
      // back to 0.
      v.node(n);
      PaintContext c = kDefaultPaintContext;
      c.textMeasurer = &kMeasurer;
      v.context(c);
      // The interaction flags are passed separately from the node, so they are read from its
      // fields here to make item and node agree in the hovered, pressed and focused variants.
      const PaintItem item = makePaintItem(n, v.frame, n.hoveredState != 0, n.pressedState != 0, n.focusedState != 0, 0);
      List builtIn, planned;
      ASSERT_EQ(s.recipe(builtIn.buffer, item, c), PlatformError::Success);
      ASSERT_EQ(s.recipe(planned.buffer, item, withOwner(c)), PlatformError::Success);
      expectSameCommands(builtIn, planned);
    }
}

// Covers the group helpers that return values instead of appending commands: the inner context's
// ink, the caption box and the clip radius. A list comparison would not show a difference in
// these.
TEST(SurfacePlanRecipes, TheBuiltInRuleOwnerGivesTheGroupsInkCaptionBoxAndClipRadius) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    WidgetNode n{};
    n.id = 9;
    n.kind = 15;
    n.label = "Tone";
    n.labelLength = 4;
    v.node(n);
    PaintContext c = kDefaultPaintContext;
    c.textMeasurer = &kMeasurer;
    v.context(c);
    const PaintItem item = makePaintItem(n, v.frame, false, false, false, 0);
    const PaintContext a = groupContentPaintContext(item, c), b = groupContentPaintContext(item, withOwner(c));
    // Compares the bits, which is stricter than comparing floats: 0 and -0 would count as
    // different.
    EXPECT_EQ(std::memcmp(&a.foregroundColor, &b.foregroundColor, sizeof a.foregroundColor), 0);
    EXPECT_EQ(std::memcmp(&a.mutedForegroundColor, &b.mutedForegroundColor, sizeof a.mutedForegroundColor), 0);
    const std::optional<RenderRect> boxA = layoutGroupCaption(item, c), boxB = layoutGroupCaption(item, withOwner(c));
    ASSERT_EQ(boxA.has_value(), boxB.has_value());
    // The check above has made sure that both boxes are there or neither is, so looking at one is
    // enough before reading both.
    if (boxA) {
      EXPECT_EQ(std::memcmp(&*boxA, &*boxB, sizeof *boxA), 0);
    }
    const CornerRadii ra = surfaceClipRadius(item, c), rb = surfaceClipRadius(item, withOwner(c));
    EXPECT_EQ(std::memcmp(&ra, &rb, sizeof ra), 0);
  }
}

// --- What each recipe asks -----------------------------------------------------------------------

struct Asked {
  // One entry for each request, in the order asked; states runs in step with it, so index 1 in
  // both is the second request.
  std::vector<std::uint8_t> types;
  std::vector<std::uint32_t> states;
};
// The hook is a plain function with no argument for test data, so the record is reached through
// this global. It must point at a live Asked before anything is drawn through recordingOwner,
// which does not test it for null.
Asked* gAsked = nullptr;

// Notes the type and state of the request, then lets the built-in rules answer it, so that the
// recipe gets a usable plan and goes on to any second request.
std::size_t recordingOwner(const void* q, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(q);
  gAsked->types.push_back(r[w::kTypeAt]);
  gAsked->states.push_back(get32(r + w::kStateAt));
  return builtinSurfaceProgram(q, length, answer, capacity);
}

TEST(SurfacePlanRecipes, EachSurfaceAsksItsOwnSurfaceType) {
  struct Case {
    std::uint8_t kind;
    std::function<void(const PaintItem&, const PaintContext&)> draw;
    // The exact sequence of requests expected: an extra or repeated one fails just as a wrong type
    // does.
    std::vector<std::uint8_t> types;
  };
  // Turns a recipe into a draw function that throws its list away, as only the requests matter
  // here. The inner lambda copies r because the parameter is gone by the time it is called, and it
  // returns nothing because ASSERT_EQ needs a void function.
  const auto recipe = [](Recipe r) {
    return [r](const PaintItem& item, const PaintContext& c) {
      List l;
      ASSERT_EQ(r(l.buffer, item, c), PlatformError::Success);
    };
  };
  const Case cases[] = {
      {17, recipe(drawNoticeBanner), {w::kBanner}},
      {18, recipe(drawTitledCard), {w::kCard}},
      {20, recipe(drawLargeOverlaySurface), {w::kOverlay}},
      {21, recipe(drawStandardOverlaySurface), {w::kOverlay}},
      {23, recipe(drawElevatedSurface), {w::kMenuSurface}},
      {16, recipe(drawPanelSurface), {w::kPanelSurface}},
      {22, recipe(drawPanelSurface), {w::kPanelSurface}},
      {24, recipe(drawMenuSurface), {w::kMenuSurface}},
      {14, recipe(drawDisclosureHeader), {w::kDisclosureHeader}},
      {15, recipe(drawGroupBackground), {w::kGroupBackground}},
      {15, recipe(drawGroupCaption), {w::kCaption, w::kCaption}},
      {12, recipe(drawPanel), {w::kPanel}},
      {15, [](const PaintItem& item, const PaintContext& c) { (void)groupContentPaintContext(item, c); }, {w::kGroupInk}},
      {15, [](const PaintItem& item, const PaintContext& c) { (void)layoutGroupCaption(item, c); },
       {w::kCaptionLayout, w::kCaptionLayout}},
      {15, [](const PaintItem& item, const PaintContext& c) { (void)surfaceClipRadius(item, c); }, {w::kClipRadius}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.kind));
    // A new record for each case, so requests from the case before cannot be counted again.
    Asked asked;
    gAsked = &asked;
    WidgetNode n{};
    n.id = 3;
    n.kind = k.kind;
    n.label = "Label";
    n.labelLength = 5;
    PaintContext c = kDefaultPaintContext;
    c.controlQueryHook = paintHookSlot(recordingOwner);
    k.draw(makePaintItem(n, {0, 0, 160, 60}, false, false, false, 0), c);
    EXPECT_EQ(asked.types, k.types);
    // Only the caption and its layout ask twice. The second request is the same type marked with
    // kContinuation, and the first must not carry that mark.
    if (asked.states.size() == 2) {
      EXPECT_EQ(asked.states[0] & w::kContinuation, 0u);
      EXPECT_NE(asked.states[1] & w::kContinuation, 0u);
    }
  }
}

// With no width or no height the plain panel appends nothing, but the owner must still get its one
// kPanel request. An early return for empty frames placed ahead of the question would break this.
TEST(SurfacePlanRecipes, APanelOfNoSizeIsStillAskedOfThePlanOwner) {
  for (const RenderRect frame : {RenderRect{0, 0, 0, 60}, RenderRect{0, 0, 160, 0}}) {
    Asked asked;
    gAsked = &asked;
    WidgetNode n{};
    n.id = 3;
    n.kind = 12;
    const PaintItem item = makePaintItem(n, frame, false, false, false, 0);
    List plain;
    ASSERT_EQ(drawPanel(plain.buffer, item, kDefaultPaintContext), PlatformError::Success);
    EXPECT_EQ(plain.buffer.count, 0u);
    PaintContext c = kDefaultPaintContext;
    c.controlQueryHook = paintHookSlot(recordingOwner);
    List planned;
    ASSERT_EQ(drawPanel(planned.buffer, item, c), PlatformError::Success);
    EXPECT_EQ(asked.types, std::vector<std::uint8_t>{w::kPanel});
  }
  // A frame of negative width is not empty once normalised: the built-in panel draws it.
  WidgetNode n{};
  n.id = 3;
  n.kind = 12;
  List drawn;
  // Starting at 160 with width -160, the frame covers 0 to 160 once normalised, so an emptiness
  // test on the raw width would wrongly drop it.
  ASSERT_EQ(drawPanel(drawn.buffer, makePaintItem(n, RenderRect{160, 0, -160, 60}, false, false, false, 0),
                      kDefaultPaintContext),
            PlatformError::Success);
  ASSERT_GE(drawn.buffer.count, 1u);
  // The background is part 1 of id 3: 3 x 16 + 1 = 49.
  EXPECT_EQ(drawn.commands[0].fillRoundedRect.elementId, 3u * 16 + 1);
}

// An owner answering the clip radius with four different corners, and a group ink of its own.
std::size_t cornersOwner(const void* q, std::size_t length, void* answer, std::size_t capacity) {
  // The built-in rules fill in the whole answer first, so the code below replaces only the fields
  // under test and the rest stays well formed.
  const std::size_t n = builtinSurfaceProgram(q, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  const auto* r = static_cast<const std::uint8_t*>(q);
  if (r[w::kTypeAt] == w::kClipRadius)
    for (int i = 0; i < 4; ++i) putF(a + w::kGeometryAt + 4 * i, float(i + 1));
  if (r[w::kTypeAt] == w::kGroupInk) {
    // The ink is two colours of four floats, 32 bytes: the foreground at 0 and the muted
    // foreground at 16. Offset 4 is thus the foreground's green, 12 its alpha, and 24 the muted
    // colour's blue (16 + 8); the muted alpha at 28 stays 0.
    std::memset(a + w::kInkAt, 0, 32);
    // Written whole rather than added to the flags already there: an ink answer that also carries
    // kGeometry is rejected, as the death test below shows.
    put32(a + w::kFlagsAt, w::kInk);
    putF(a + w::kInkAt + 4, 1);   // green
    putF(a + w::kInkAt + 12, 1);
    putF(a + w::kInkAt + 24, 1);  // blue, transparent
  }
  return n;
}

// Uses answers the built-in rules would not give, so a recipe that worked out its own values
// beside the owner would be found out. The four radii differ so that a swapped corner shows.
TEST(SurfacePlanRecipes, TheOwnersRadiiAndInkAreUsedAsAnswered) {
  WidgetNode n{};
  n.id = 3;
  n.kind = 15;
  n.tone = 3;  // a tone whose built-in ink is the view's own
  n.clipsContent = 1;
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(cornersOwner);
  const PaintItem item = makePaintItem(n, {0, 0, 100, 50}, false, false, false, 0);
  const CornerRadii r = surfaceClipRadius(item, c);
  EXPECT_EQ(r.topLeft, 1);
  EXPECT_EQ(r.topRight, 2);
  EXPECT_EQ(r.bottomRight, 3);
  EXPECT_EQ(r.bottomLeft, 4);
  const ClipCommand clip = effectClip(item, c);
  EXPECT_EQ(clip.radii.topLeft, 1);  // a clip rounds its four corners alike
  EXPECT_EQ(clip.radii.bottomLeft, 1);
  const PaintContext inner = groupContentPaintContext(item, c);
  EXPECT_EQ(inner.foregroundColor.g, 1);
  EXPECT_EQ(inner.foregroundColor.r, 0);
  EXPECT_EQ(inner.mutedForegroundColor.b, 1);
  // Alpha 0 is a valid answer and is kept, not taken as a missing colour.
  EXPECT_EQ(inner.mutedForegroundColor.a, 0);
  // The ink changes the two foreground colours; the surface colour of the context passes through
  // as it was.
  EXPECT_EQ(inner.surfaceColor.r, c.surfaceColor.r);
}


// --- Broken answers through the recipes -------------------------------------------------------------

// The built-in-rule owner with one fault applied to every surface plan it answers.
void (*gBreak)(std::uint8_t* answer, const std::uint8_t* request) = nullptr;
// Wraps the hook for all control queries, since a whole walk may ask about more than surfaces. A
// surface request is known by its size and by the op in its first two bytes, low byte first; the
// size is compared before those bytes are read. Other answers pass through unchanged. gBreak must
// be set before the walk starts.
std::size_t brokenOwner(const void* q, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = testing_programs::builtinControlQueryHook(q, length, answer, capacity);
  const auto* r = static_cast<const std::uint8_t*>(q);
  if (length == w::kRequestSize && (r[0] | r[1] << 8) == w::kOp) gBreak(static_cast<std::uint8_t*>(answer), r);
  return n;
}

// Paints a root, one child of the given kind and a grandchild through the full walk, so that
// answers reach the recipes the way they do in a real frame. The nodes are locals linked by
// pointers and are declared before the canvas, so they outlive it.
void paintThrough(std::uint8_t kind, bool open = false) {
  WidgetNode root{}, child{}, grandchild{};
  root.id = 1;
  root.frame = {0, 0, 300, 200};
  child.id = 2;
  child.kind = kind;
  child.frame = {10, 10, 200, 80};
  child.label = "Label";
  child.labelLength = 5;
  child.expanded = open ? 1 : 0;
  child.clipsContent = 1;
  // A clip is asked only around children.
  grandchild.id = 3;
  grandchild.frame = {20, 20, 40, 20};
  child.children = &grandchild;
  child.childCount = 1;
  root.children = &child;
  root.childCount = 1;
  testing_support::UiCanvas canvas(300, 200);
  // The walk is given the canvas state and not a PaintContext, so the owner is installed through
  // the view's paint settings.
  canvas.view().paintSettings.controlQueryHook = paintHookSlot(brokenOwner);
  (void)canvas.setTree(&root);
  PaintWalkResult r{};
  paintWalkWithInputs(r, canvas.state(), 0, InteractionInputs{});
}

TEST(SurfacePlanRecipesDeathTest, BrokenAnswersThroughTheWalkEndTheProcess) {
  // In this style GoogleTest starts the test program afresh for each death check and runs this
  // test again up to the statement in question, so the child process sets gBreak for itself on the
  // way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // Serves as trace text and as the pattern for stderr: the ^ ties the message to the start of
    // the output and the line break marks its end.
    const char* text;
    std::uint8_t kind;
    // A plain function pointer, because it is copied to gBreak; the lambdas below can therefore
    // capture nothing.
    void (*fault)(std::uint8_t*, const std::uint8_t*);
    bool open = false;
  };
  // Each row breaks one rule of the answer format and names the message it must end with. Kind 15
  // sends several types of request in one walk, so its rows look at the type first; otherwise an
  // earlier answer would be broken and a different check might fire.
  const Case cases[] = {
      {"^invalid compiled surface copied\n", 17, [](std::uint8_t* a, const std::uint8_t*) { a[w::kReservedAt] = 1; }},
      {"^invalid unused surface command fields\n", 18,
       [](std::uint8_t* a, const std::uint8_t*) { a[w::kCommandsAt + w::kOriginAt] = 1; }},
      {"^invalid surface registry descriptor\n", 14,
       [](std::uint8_t* a, const std::uint8_t*) {
         // The icon's place in the plan is not assumed: the loop steps through the commands by
         // kCommandSize and compares the kind in the first word of each.
         for (std::uint32_t i = 0; i < get32(a + w::kCountAt); ++i)
           if (get32(a + w::kCommandsAt + w::kCommandSize * i) == w::kIcon)
             put32(a + w::kCommandsAt + w::kCommandSize * i + w::kIconAt, 3);
       }},
      {"^invalid surface text layout\n", 21,
       [](std::uint8_t* a, const std::uint8_t*) {
         // Alignment 3 is valid on a node, where the variants above use it for end aligned text,
         // but it is not accepted in a text command of a plan.
         for (std::uint32_t i = 0; i < get32(a + w::kCountAt); ++i)
           if (get32(a + w::kCommandsAt + w::kCommandSize * i) == w::kText)
             put32(a + w::kCommandsAt + w::kCommandSize * i + w::kAlignAt, 3);
       }},
      {"^missing surface radius\n", 15,
       [](std::uint8_t* a, const std::uint8_t* r) {
         // Clears the flags and the 16 bytes of the four corner floats, so the answer holds no
         // radius at all.
         if (r[w::kTypeAt] == w::kClipRadius) put32(a + w::kFlagsAt, 0), std::memset(a + w::kGeometryAt, 0, 16);
       }},
      {"^invalid surface ink result\n", 15,
       [](std::uint8_t* a, const std::uint8_t* r) {
         if (r[w::kTypeAt] == w::kGroupInk) put32(a + w::kFlagsAt, w::kInk | w::kGeometry);
       }},
      {"^invalid surface measurement continuation\n", 15,
       [](std::uint8_t* a, const std::uint8_t* r) {
         // Every caption request gets kMeasure alone as its flags, the continued one included,
         // though a continuation has to bring the final plan.
         if (r[w::kTypeAt] == w::kCaption) std::memset(a, 0, w::kAnswerSize), put32(a, 1), put32(a + w::kFlagsAt, w::kMeasure);
       }},
      {"^unexpected surface auxiliary result\n", 12,
       [](std::uint8_t* a, const std::uint8_t*) { put32(a + w::kFlagsAt, w::kPill); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Set before the death check, since the walk inside it reads the pointer at the first surface
    // request.
    gBreak = c.fault;
    EXPECT_DEATH(paintThrough(c.kind, c.open), c.text);
  }
}

}  // namespace
}  // namespace ui::paint
