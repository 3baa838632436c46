/*
 * Draws control recipes into small display lists and checks both the requests they send to their
 * owners and the commands that come out. The owners are plain functions put into the hook slots;
 * they pass questions on to the built-in rules, record them, change one answer or play back a
 * script. Such functions carry no state of their own, so they share file-level globals with the
 * tests, and a test has to set or clear these before it draws. The death tests expect the process
 * to end with an exact message, and the last test paints whole galleries with and without owners.
 */
#include "ui/paint/control_recipe_programs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/control_recipe_wire.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace rw = recipe_wire;
namespace cw = command_wire;
using recipe_testing::FixedAdvanceMeasurer;
using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;
using testing_programs::builtinControlProgram;
using testing_programs::opOf;
using K = RenderCommandKind;
using Recipe = PlatformError (*)(DisplayListBuffer&, const PaintItem&, const PaintContext&) noexcept;

// Maps a widget kind to the recipe that draws it. Only 58 is used here for the divider, but it has
// no case of its own: a kind missing from the switch is drawn as a divider too, so a new kind
// needs its own line to be tested at all.
Recipe recipeOf(std::uint8_t kind) {
  switch (kind) {
    case 46: return drawTab;
    case 47: return drawCheckbox;
    case 48: return drawRadio;
    case 49: return drawSwitch;
    case 51: return drawSlider;
    case 52: return drawProgressBar;
    case 53: return drawSeparator;
    case 54: return drawSkeleton;
    default: return drawDivider;
  }
}

PaintContext withExtension(PaintContext c, ExtensionHook hook) { return recipe_testing::withControlExtension(hook, c); }

// --- The built-in rule through the exchange --------------------------------------------------

struct Case {
  const char* name;
  std::uint8_t kind;
  RenderRect frame;
  // May be empty, as in the skeleton case, so it is tested before the call. It can change the
  // widget, the context or both, and it runs after the measurer, scale and snapping are set, so a
  // case could override those as well.
  std::function<void(RecipeWidget&, PaintContext&)> setUp;
};

void on(RecipeWidget& w, PaintContext&) { w.node.value = 1; }
void labelled(RecipeWidget& w, PaintContext&) { w.label("Label"); }

// The controlFamilies index used in a case goes with its kind: 0 for 46, 1 for 47, 2 for 48, 3 for
// 49, 4 for 51 and 5 for 52. A frame is x, y, width and height, and most start at (3, 4), so a
// recipe that forgot the frame's origin would show up.
const Case kCases[] = {
    {"empty progress", 52, {3, 4, 96, 8}, {}},
    {"half progress", 52, {3, 4, 96, 8}, [](RecipeWidget& w, PaintContext&) { w.node.value = 0.5f; }},
    {"full progress", 52, {3, 4, 96, 8}, on},
    {"NaN progress",
     52,
     {3, 4, 96, 20},
     [](RecipeWidget& w, PaintContext&) { w.node.value = std::numeric_limits<float>::quiet_NaN(); }},
    {"small progress with a family",
     52,
     {3, 4, 96, 40},
     [](RecipeWidget& w, PaintContext& c) {
       // A value of 0.3 over a width of 96 is 28.8, and 43.2 at scale 1.5, so this case does not
       // land on whole pixels at either scale.
       w.node.value = 0.3f, w.node.sizeClass = 1;
       c.controlFamilies[5].colors[kRestFill] = {0, 1, 0, 1, 1};
       c.controlFamilies[5].scalars[kCornerRadius] = {3, 1};
     }},
    {"slider at rest", 51, {3, 4, 200, 20}, [](RecipeWidget& w, PaintContext&) { w.node.value = 0.25f; }},
    {"slider at 0, focused", 51, {3, 4, 200, 20}, [](RecipeWidget& w, PaintContext&) { w.focused = true; }},
    {"disabled slider with a disabled fill",
     51,
     {3, 4, 200, 20},
     [](RecipeWidget& w, PaintContext& c) {
       w.node.value = 0.7f, w.node.disabled = 1;
       c.controlFamilies[4].colors[kDisabledFill] = {0, 0, 1, 1, 1};
     }},
    {"disabled slider with a border override",
     51,
     {3, 4, 200, 3},
     [](RecipeWidget& w, PaintContext&) {
       // The frame is only 3 high, less than the track height of 4 that a slider in a 20 high
       // frame gets further down, so this also covers a track that does not fit its frame.
       w.node.value = 0.5f, w.node.disabled = 1, w.node.sizeClass = 2;
       w.node.overrideColors[kBorderOverride] = {1, 0, 0, 1, 1};
     }},
    {"switch off", 49, {3, 4, 200, 24}, labelled},
    {"switch on, focused",
     49,
     {3, 4, 200, 24},
     [](RecipeWidget& w, PaintContext&) { w.node.value = 1, w.focused = true, w.label("On"); }},
    {"switch with a border, hovered, small",
     49,
     {3, 4, 200, 30},
     [](RecipeWidget& w, PaintContext& c) {
       w.hovered = true, w.node.sizeClass = 1, w.label("Wi-Fi");
       c.controlFamilies[3].colors[kBorder] = {1, 0, 0, 1, 1};
       c.controlFamilies[3].colors[kHoveredFill] = {0, 1, 1, 1, 1};
     }},
    {"disabled switch with a radius override",
     49,
     {3, 4, 200, 24},
     [](RecipeWidget& w, PaintContext&) {
       // Sets expanded and leaves value alone, where the switch case before last uses value, so
       // both fields go through the comparison.
       w.node.expanded = 1, w.node.disabled = 1, w.node.cornerRadiusOverride = 3,
       w.node.cornerRadiusOverridePresent = 1;
     }},
    {"radio", 48, {3, 4, 100, 40}, labelled},
    {"radio chosen, focused",
     48,
     {3, 4, 100, 10},
     [](RecipeWidget& w, PaintContext&) { w.node.value = 0.5f, w.focused = true, w.label("One"); }},
    {"disabled radio with a disabled content colour",
     48,
     {3, 4, 100, 24},
     [](RecipeWidget& w, PaintContext& c) {
       w.node.value = 1, w.node.disabled = 1, w.label("Two");
       c.controlFamilies[2].colors[kDisabledContent] = {0.5f, 0, 0, 1, 1};
     }},
    {"checkbox", 47, {3, 4, 96, 24}, labelled},
    {"checkbox checked, focused, large",
     47,
     {3, 4, 96, 24},
     [](RecipeWidget& w, PaintContext&) { w.node.value = 1, w.focused = true, w.node.sizeClass = 2, w.label("Yes"); }},
    {"disabled checked checkbox with a border",
     47,
     {3, 4, 96, 16},
     [](RecipeWidget& w, PaintContext& c) {
       w.node.expanded = 1, w.node.disabled = 1;
       c.controlFamilies[1].colors[kBorder] = {0, 0, 1, 1, 1};
       w.node.overrideColors[kAccentContentOverride] = {1, 1, 0, 1, 1};
     }},
    {"pill tab selected", 46, {3, 4, 96, 32}, [](RecipeWidget& w, PaintContext&) { w.node.value = 1, w.label("Tab"); }},
    {"pill tab focused with a fill",
     46,
     {3, 4, 96, 32},
     [](RecipeWidget& w, PaintContext& c) {
       w.focused = true, w.hovered = true, w.label("Tab"), w.icon("settings");
       c.controlFamilies[0].colors[kRestFill] = {0, 1, 0, 1, 1};
       c.controlFamilies[0].colors[kHoveredFill] = {0, 0, 1, 1, 1};
     }},
    {"small pill tab in a rounded container",
     46,
     {3, 4, 96, 32},
     [](RecipeWidget& w, PaintContext& c) {
       // The radius is put on the panel family here, not on the tab's own family 0, so the pill's
       // corners are compared with a rounded container around them.
       w.node.expanded = 1, w.node.sizeClass = 1, w.label("Tab");
       c.panelFamily.scalars[kCornerRadius] = {12, 1};
     }},
    {"pill tab without a label", 46, {3, 4, 96, 32}, [](RecipeWidget& w, PaintContext&) { w.node.value = 1; }},
    {"underline tab selected",
     46,
     {3, 4, 100, 32},
     [](RecipeWidget& w, PaintContext& c) { c.underlineTabs = 1, w.node.value = 1, w.label("Tab"); }},
    {"underline tab with an icon",
     46,
     {3, 4, 100, 32},
     [](RecipeWidget& w, PaintContext& c) {
       c.underlineTabs = 1, w.node.value = 1, w.label("Home"), w.icon("settings");
     }},
    {"underline tab with an unknown icon and no label, hovered",
     46,
     {3, 4, 100, 32},
     [](RecipeWidget& w, PaintContext& c) { c.underlineTabs = 1, w.hovered = true, w.icon("app:thing"); }},
    {"disabled hovered underline tab with a radius",
     46,
     {3, 4, 100, 32},
     [](RecipeWidget& w, PaintContext& c) {
       // Disabled and hovered at once, with a fill override and a family radius on top: both
       // drawings have to agree on which of the states and colours wins.
       c.underlineTabs = 1, w.hovered = true, w.node.disabled = 1, w.label("Off");
       c.controlFamilies[0].scalars[kCornerRadius] = {5, 1};
       w.node.overrideColors[kFillOverride] = {1, 0, 1, 1, 1};
     }},
    {"skeleton", 54, {3, 4, 96, 16}, {}},
    {"large skeleton of no width", 54, {3, 4, 0, 16}, [](RecipeWidget& w, PaintContext&) { w.node.sizeClass = 2; }},
    {"separator", 53, {3, 4, 96, 1}, {}},
    {"square separator", 53, {3, 4, 20, 20}, {}},
    {"vertical separator with a width",
     53,
     {3, 4, 10, -100},
     [](RecipeWidget& w, PaintContext&) { w.node.overrideScalar = 3, w.node.overrideScalarPresent = 1; }},
    {"empty separator", 53, {3, 4, 0, 10}, {}},
    {"divider", 58, {3, 4, 8, 40}, {}},
    {"hovered focused divider",
     58,
     {3, 4, 8, 40},
     [](RecipeWidget& w, PaintContext&) { w.hovered = true, w.focused = true; }},
    {"pressed divider with a thin width",
     58,
     {3.3f, 4, 8, 40},
     [](RecipeWidget& w, PaintContext&) {
       // At scale 1.5 the width of 0.5 becomes 0.75 of a pixel and the x of 3.3 becomes 4.95, so
       // neither the thickness nor the edge falls on a whole pixel before snapping.
       w.pressed = true, w.node.overrideScalar = 0.5f, w.node.overrideScalarPresent = 1;
     }},
    {"empty divider", 58, {3, 4, 8, 0}, [](RecipeWidget& w, PaintContext&) { w.focused = true; }},
};

// Which built-in-rule owners the paint settings carry.
enum class Owners { Extension, Query, Both };

// Each test rules out the one value that leaves its hook unset, so Both passes the two of them and
// gets both hooks. The context is taken by value, which keeps the caller's copy free of owners for
// the comparison drawing.
PaintContext withOwners(PaintContext c, Owners owners) {
  if (owners != Owners::Query) c.controlExtensionHook = paintHookSlot(builtinControlProgram);
  if (owners != Owners::Extension) c.controlQueryHook = paintHookSlot(testing_programs::builtinControlQueryProgram);
  return c;
}

// Draws each case twice, once without owners and once with the built-in rules answering through
// the hooks, and expects equal lists. Three owner sets, two scales and two ids make 12 passes over
// the table, so a difference that needs snapping, a zero id or both hooks together is met as well.
TEST(ControlRecipePrograms, BuiltInRuleProgramsDrawEveryRecipeAsWithout) {
  FixedAdvanceMeasurer m;
  for (const Owners owners : {Owners::Extension, Owners::Query, Owners::Both})
    for (const float scale : {1.0f, 1.5f})
      for (const std::uint64_t id : {std::uint64_t{7}, std::uint64_t{0}})
        for (const Case& k : kCases) {
          SCOPED_TRACE(testing::Message()
                       << k.name << " at scale " << scale << " id " << id << " owners " << static_cast<int>(owners));
          RecipeWidget w(k.kind, k.frame, id);
          PaintContext plain = kDefaultPaintContext;
          plain.textMeasurer = &m.measurer;
          plain.scale = scale;
          // Snapping is on only at scale 1.5. The passes at scale 1 therefore compare unsnapped
          // coordinates.
          plain.snapGeometry = scale != 1 ? 1 : 0;
          plain.snapText = scale != 1 ? 1 : 0;
          // Has to run before withOwners copies the context below, or the two drawings would start
          // from different families and settings.
          if (k.setUp) k.setUp(w, plain);
          RecipeList a(64), b(64);
          ASSERT_EQ(recipeOf(k.kind)(a.buffer, w.item(), plain), PlatformError::Success);
          ASSERT_EQ(recipeOf(k.kind)(b.buffer, w.item(), withOwners(plain, owners)), PlatformError::Success);
          ASSERT_NO_FATAL_FAILURE(recipe_testing::expectSameCommands(a, b));
          // Path elements are stored beside the commands and are compared on their own. The count
          // is asserted first because the loop reads both lists up to a's count. The first point
          // of each element is what gets compared here.
          ASSERT_EQ(a.side->pathElementCount, b.side->pathElementCount);
          for (std::uint64_t i = 0; i < a.side->pathElementCount; ++i) {
            EXPECT_EQ(a.side->pathElements[i].points[0].x, b.side->pathElements[i].points[0].x) << i;
            EXPECT_EQ(a.side->pathElements[i].points[0].y, b.side->pathElements[i].points[0].y) << i;
          }
        }
}

// --- What the requests carry ---------------------------------------------------------------

std::vector<std::vector<std::uint8_t>> gAsked;

// Keeps a copy of the request, because the bytes belong to the caller and may be gone once the
// call returns: queryControlPartRadius, for one, builds its record on the stack. The built-in
// program then answers, so the drawing goes on as usual and later requests are recorded too.
std::size_t recordingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gAsked.emplace_back(q, q + length);
  return builtinControlProgram(question, length, answer, capacity);
}

// Finds the nth recorded request with this operation, counting from 0. The count drops only when
// the operation matches, since && stops before nth-- otherwise: with nth 1, the first match lowers
// it to 0 and the second is returned. The reference points into gAsked, so it must not be used
// after the next clear or the next recorded draw.
const std::vector<std::uint8_t>& askedOp(std::uint16_t op, int nth = 0) {
  for (const auto& r : gAsked)
    if (opOf(r.data()) == op && nth-- == 0) return r;
  // ADD_FAILURE records the failure but does not leave the function, so the caller needs a buffer
  // it can go on indexing.
  static const std::vector<std::uint8_t> none(600, 0);
  ADD_FAILURE() << "op " << op << " not asked";
  return none;
}

// Compares the constants with plain numbers, so that renumbering one fails here even if the
// recipes and the test programs, which use the same names, still agree with each other. The state
// flags from 0x80 to 0x800 are single neighbouring bits and can be combined freely in one word.
TEST(ControlRecipePrograms, TheWireValuesStayFixed) {
  EXPECT_EQ(rw::kTabProgram, 11);
  EXPECT_EQ(rw::kCheckboxProgram, 12);
  EXPECT_EQ(rw::kRadioProgram, 13);
  EXPECT_EQ(rw::kSwitchProgram, 14);
  EXPECT_EQ(rw::kSliderProgram, 15);
  EXPECT_EQ(rw::kProgressProgram, 16);
  EXPECT_EQ(rw::kOn, 0x80u);
  EXPECT_EQ(rw::kBordered, 0x100u);
  EXPECT_EQ(rw::kUnderline, 0x200u);
  EXPECT_EQ(rw::kHasFill, 0x400u);
  EXPECT_EQ(rw::kIndicator, 0x800u);
  EXPECT_EQ(rw::part_radius::kRequestSize, 32u);
  EXPECT_EQ(rw::part_radius::kAnswerSize, 4u);
  EXPECT_EQ(rw::kLineGeometry, 10);
  // The leaf state is read as a single byte in the divider part of the next test, so this flag has
  // to stay below 256.
  EXPECT_EQ(rw::kLeafHasLabel, 64);
}

// One recording context serves the whole test. gAsked is cleared before each drawing whose
// requests are looked up, so the nth argument of askedOp counts within that drawing alone.
TEST(ControlRecipePrograms, TheRecipesAskWithTheirStateAndGeometry) {
  FixedAdvanceMeasurer m;
  PaintContext c = withExtension(kDefaultPaintContext, recordingProgram);
  c.textMeasurer = &m.measurer;
  // A checked, focused, small checkbox with a label.
  RecipeWidget box(47, {2, 4, 96, 24}, 3);
  box.label("Yes");
  box.node.value = 1;
  box.focused = true;
  box.node.sizeClass = 1;
  gAsked.clear();
  RecipeList a;
  ASSERT_EQ(drawCheckbox(a.buffer, box.item(), c), PlatformError::Success);
  const std::vector<std::uint8_t>& q = askedOp(301);
  ASSERT_EQ(q.size(), cw::kRequestSize);
  EXPECT_EQ(q[cw::kCapabilityAt], rw::kCheckboxProgram);
  // Compared for equality and not bit by bit, so a stray flag, such as hovered or the icon bit,
  // fails as well.
  EXPECT_EQ(get32(q.data() + cw::kStateAt), cw::kFocused | cw::kSmall | cw::kHasText | rw::kOn);
  // A rectangle is four floats of 4 bytes, so 8 bytes in is its width.
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kRectAt + 8), 96);
  EXPECT_FLOAT_EQ(getF(q.data() + cw::kScalarAt), 1);
  // The mark asked with the snapped box, the label with the box, the frame and the small gap.
  const std::vector<std::uint8_t>& mark = askedOp(302, 0);
  EXPECT_EQ(mark[payload_geometry_wire::kPartAt], rw::kMarkPart);
  const std::vector<std::uint8_t>& label = askedOp(302, 1);
  EXPECT_EQ(label[payload_geometry_wire::kPartAt], rw::kLabelPart);
  // Each rectangle takes 16 bytes: offset 16 starts the second one and 8 more reaches its width,
  // while offset 32 is the start of the third slot, whose first float carries the gap.
  EXPECT_FLOAT_EQ(getF(label.data() + payload_geometry_wire::kRectsAt + 16 + 8), 96);  // the frame's width
  EXPECT_FLOAT_EQ(getF(label.data() + payload_geometry_wire::kRectsAt + 32), 6);       // 8 - 2
  // The colours: fill, border, mark, label in the order the steps ask them.
  const std::uint8_t variants[] = {rw::kFillVariant, rw::kBorderVariant, rw::kMarkVariant, rw::kLabelVariant};
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::uint8_t>& color = askedOp(46, i);
    EXPECT_EQ(color[payload_color_wire::kCapabilityAt], rw::kCheckboxProgram);
    EXPECT_EQ(color[payload_color_wire::kVariantAt], variants[i]) << i;
    // The value is exactly 2, so bit 0 is clear; the tab requests below use that bit for the
    // underline setting.
    EXPECT_EQ(color[payload_color_wire::kStateAt], 2);  // focused
  }
  // In these lists an identity is the widget's id times 16 plus the part: 3 * 16 is 48, so the
  // parts here are 1, 2, 3, 4 and 6.
  EXPECT_EQ(a.identities(), (std::vector<std::uint64_t>{49, 50, 51, 52, 54}));

  // A switch asks its thumb's radius: the round rule, the item's override and the thumb's half.
  RecipeWidget sw(49, {0, 0, 200, 24}, 2);
  sw.node.cornerRadiusOverride = 5, sw.node.cornerRadiusOverridePresent = 1, sw.node.sizeClass = 2;
  gAsked.clear();
  RecipeList b;
  ASSERT_EQ(drawSwitch(b.buffer, sw.item(), c), PlatformError::Success);
  namespace pr = rw::part_radius;
  const std::vector<std::uint8_t>& radius = askedOp(559);
  ASSERT_EQ(radius.size(), pr::kRequestSize);
  EXPECT_EQ(radius[pr::kVersionAt], 1);
  EXPECT_EQ(radius[pr::kSizeClassAt], 2);
  EXPECT_EQ(radius[pr::kRuleAt], pr::kRoundRule);
  // Only the override bit may be set: the item gives a radius and the switch family of the default
  // context gives none. No appearance owner is attached, so the 5 goes out as the item set it.
  EXPECT_EQ(radius[pr::kPresenceAt], pr::kOverridePresent);
  EXPECT_FLOAT_EQ(getF(radius.data() + pr::kOverrideAt), 5);
  // The default is checked against the thumb that was really drawn, command 1 after the track, so
  // the test need not know the thumb's size.
  EXPECT_FLOAT_EQ(getF(radius.data() + pr::kDefaultAt), b[1].fillRoundedRect.rect.height / 2);
  EXPECT_FLOAT_EQ(b[1].fillRoundedRect.radii.topLeft, 5);

  // Tabs: the underline style rides in the colour requests' settings bit and the command state.
  PaintContext u = c;
  // Works on a copy, because c is used again below for the pill tab and must stay without the
  // underline.
  u.underlineTabs = 1;
  RecipeWidget tab(46, {0, 0, 100, 32}, 4);
  tab.label("Tab").icon("settings");
  tab.node.value = 1;
  gAsked.clear();
  RecipeList t;
  ASSERT_EQ(drawTab(t.buffer, tab.item(), u), PlatformError::Success);
  EXPECT_EQ(askedOp(46)[payload_color_wire::kVariantAt], rw::kLabelVariant);  // asked first
  EXPECT_EQ(askedOp(46)[payload_color_wire::kStateAt] & 1, 1);
  const std::vector<std::uint8_t>& tq = askedOp(301);
  EXPECT_EQ(get32(tq.data() + cw::kStateAt), cw::kHasIcon | cw::kHasText | rw::kOn | rw::kUnderline | rw::kIndicator);
  EXPECT_FLOAT_EQ(getF(tq.data() + cw::kWidthAt), 30);  // three bytes of 10
  EXPECT_FLOAT_EQ(getF(tq.data() + cw::kScalarAt), 14);
  EXPECT_EQ(askedOp(559)[pr::kRuleAt], pr::kRoundRule);
  EXPECT_EQ(t.kinds().front(), K::FillRect);  // the bar
  gAsked.clear();
  RecipeList pill;
  // The same tab drawn with c becomes a pill: the settings bit goes back to 0, and the radius is
  // asked with the pill rule and a default of 10 in place of the round rule.
  ASSERT_EQ(drawTab(pill.buffer, tab.item(), c), PlatformError::Success);
  EXPECT_EQ(askedOp(46)[payload_color_wire::kStateAt] & 1, 0);
  EXPECT_EQ(askedOp(559)[pr::kRuleAt], pr::kPillTabRule);
  EXPECT_FLOAT_EQ(getF(askedOp(559).data() + pr::kDefaultAt), 10);

  // A divider's leaf program and geometry.
  RecipeWidget divider(58, {0, 0, 8, 40}, 5);
  divider.hovered = true;
  divider.focused = true;
  divider.label("Split");
  gAsked.clear();
  RecipeList d;
  ASSERT_EQ(drawDivider(d.buffer, divider.item(), c), PlatformError::Success);
  const std::vector<std::uint8_t>& leaf = askedOp(49);
  EXPECT_EQ(leaf[leaf_wire::kLeafKindAt], rw::kDividerLeaf);
  EXPECT_EQ(leaf[leaf_wire::kStateAt], leaf_wire::kHovered | leaf_wire::kFocused | rw::kLeafHasLabel);
  namespace lg = leaf_geometry_wire;
  // The divider asks for geometry twice, first for its line and then for its focus ring. The
  // second request differs in the float after the thickness, which is the emphasised width for the
  // line and the ring's value for the ring.
  const std::vector<std::uint8_t>& line = askedOp(305, 0);
  EXPECT_EQ(line[lg::kKindAt], rw::kLineGeometry);
  EXPECT_EQ(line[lg::kVariantAt], rw::kDividerVariant);
  EXPECT_FLOAT_EQ(getF(line.data() + lg::kSecondAt), 1);  // the thickness before emphasis
  EXPECT_FLOAT_EQ(getF(line.data() + lg::kSecondAt + 4), rw::kDividerEmphasised);
  EXPECT_FLOAT_EQ(getF(askedOp(305, 1).data() + lg::kSecondAt + 4), rw::kDividerRing);
  // Id 5 times 16 is 80, so the line is part 1 and the ring part 2.
  EXPECT_EQ(d.identities(), (std::vector<std::uint64_t>{81, 82}));
  // The line comes out 2 wide although a thickness of 1 was sent, so it is the emphasis that
  // decides the width of a hovered, focused divider.
  EXPECT_FLOAT_EQ(d[0].fillRect.rect.width, 2);
}

// --- The extension's answers decide ---------------------------------------------------------

// Answers op 301 with the test's steps, colours in red, identities 1000 + part, and the rest by
// the built-in rules.
std::vector<ControlStep> gSteps;

// Serves both step formats from the same gSteps. Operation 301 is the control program, whose steps
// hold a 32-bit value, and operation 49 is the leaf program, whose steps hold a 64-bit one. Either
// answer is a leading 1, the count and then the steps, and it is zeroed first so that unused steps
// read as zero. The script has to fit the answer's step area, since one record is written for each
// entry.
std::size_t scriptedProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  switch (opOf(r)) {
    case 301: {
      std::memset(a, 0, cw::kAnswerSize);
      put32(a, 1);
      put32(a + cw::kCountAt, static_cast<std::uint32_t>(gSteps.size()));
      for (std::size_t i = 0; i < gSteps.size(); ++i) {
        std::uint8_t* s = a + cw::kStepsAt + cw::kStepSize * i;
        put32(s, gSteps[i].capability), put32(s + 4, gSteps[i].operand);
        // The upper half of the value is dropped here, so a script for a control program must keep
        // its values within 32 bits.
        put32(s + 8, static_cast<std::uint32_t>(gSteps[i].value));
      }
      return cw::kAnswerSize;
    }
    case 49: {
      std::memset(a, 0, leaf_wire::kAnswerSize);
      put32(a, 1);
      put32(a + leaf_wire::kCountAt, static_cast<std::uint32_t>(gSteps.size()));
      for (std::size_t i = 0; i < gSteps.size(); ++i) {
        std::uint8_t* s = a + leaf_wire::kStepsAt + leaf_wire::kStepSize * i;
        put32(s, gSteps[i].capability), put32(s + 4, gSteps[i].operand), put64(s + 8, gSteps[i].value);
      }
      return leaf_wire::kAnswerSize;
    }
    case 46: return testing_programs::putAnswerColor(answer, {1, 0, 0, 1});
    case 47: {
      // Copied with memcpy because the part sits at a byte offset that need not be aligned for a
      // 64-bit read. Adding 1000 gives identities clearly unlike the usual id times 16 plus part.
      std::uint64_t part;
      std::memcpy(&part, r + identity_wire::kSecondAt, 8);
      put64(a, 1000 + part);
      return 8;
    }
    default: return builtinControlProgram(question, length, answer, capacity);
  }
}

// Plays scripts that the built-in rules would not give, in an unusual order or for parts that are
// normally left out, to show that the recipes follow the answer and do not decide again for
// themselves.
TEST(ControlRecipePrograms, TheProgramDecidesWhatIsDrawnAndInWhichOrder) {
  const PaintContext c = withExtension(kDefaultPaintContext, scriptedProgram);
  // A progress bar at 0 drawing its fill (the empty snapped value width) before its track.
  RecipeWidget bar(52, {0, 0, 96, 8}, 2);
  // A step is capability, operand and value. The operand is the part that goes to the identity
  // question, so 9 and 4 come back as 1009 and 1004, in script order.
  gSteps = {{0, 9, rw::kProgressFill}, {0, 4, rw::kProgressTrack}};
  RecipeList p;
  ASSERT_EQ(drawProgressBar(p.buffer, bar.item(), c), PlatformError::Success);
  EXPECT_EQ(p.identities(), (std::vector<std::uint64_t>{1009, 1004}));
  // The fill is still drawn at width 0: the recipe leaves out nothing that the program asks for.
  EXPECT_FLOAT_EQ(p[0].fillRoundedRect.rect.width, 0);
  EXPECT_FLOAT_EQ(p[1].fillRoundedRect.rect.width, 96);
  // The bar is 8 high, so the fully rounded track has a radius of 4.
  EXPECT_FLOAT_EQ(p[1].fillRoundedRect.radii.topLeft, 4);
  EXPECT_EQ(p[1].fillRoundedRect.paint.color.r, 1.0f);
  EXPECT_EQ(p[1].fillRoundedRect.paint.color.g, 0.0f);
  // A radio that is off still draws the dot the program asks for, and a focus ring as part 12.
  RecipeWidget radio(48, {0, 0, 100, 40}, 3);
  gSteps = {{rw::kMarkStep, 2, 0}, {2, 12, 0}};
  RecipeList r;
  ASSERT_EQ(drawRadio(r.buffer, radio.item(), c), PlatformError::Success);
  EXPECT_EQ(r.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect}));
  EXPECT_FLOAT_EQ(r[0].fillRoundedRect.rect.x, 5);
  EXPECT_FLOAT_EQ(r[0].fillRoundedRect.rect.width, 10);
  EXPECT_EQ(r.identity(1), 1012u);  // the ring's identity is op 47's too
  // A slider's thumb for value 5, its border, and its track.
  RecipeWidget slider(51, {0, 0, 200, 20}, 4);
  slider.node.value = 0.25f;
  // The reverse of the usual order, in which the track comes first and the thumb and its border
  // follow.
  gSteps = {{0, 1, 5}, {1, 2, 0}, {0, 3, rw::kSliderTrack}};
  RecipeList s;
  ASSERT_EQ(drawSlider(s.buffer, slider.item(), c), PlatformError::Success);
  EXPECT_EQ(s.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect, K::FillRoundedRect}));
  // With a width of 12 and a radius of 6 the thumb is a full circle.
  EXPECT_FLOAT_EQ(s[0].fillRoundedRect.rect.width, 12);
  EXPECT_FLOAT_EQ(s[0].fillRoundedRect.radii.topLeft, 6);
  EXPECT_FLOAT_EQ(s[2].fillRoundedRect.rect.height, 4);
  // A separator's program: the step's value is the identity.
  RecipeWidget separator(53, {0, 0, 100, 1}, 5);
  // The number needs 33 bits, so it also proves that a leaf step's value is carried in full and
  // not cut to 32 bits. It comes back without 1000 added, which shows that no identity was asked
  // from operation 47.
  gSteps = {{0, 0, 0x123456789ull}};
  RecipeList l;
  ASSERT_EQ(drawSeparator(l.buffer, separator.item(), c), PlatformError::Success);
  EXPECT_EQ(l.identities(), (std::vector<std::uint64_t>{0x123456789ull}));
  // No steps draw nothing.
  gSteps.clear();
  RecipeList none;
  ASSERT_EQ(drawTab(none.buffer, RecipeWidget(46).item(), c), PlatformError::Success);
  EXPECT_EQ(none.size(), 0u);
}

TEST(ControlRecipePrograms, AFullListStopsTheProgramAndKeepsWhatCameBefore) {
  const PaintContext c = withExtension(kDefaultPaintContext, builtinControlProgram);
  RecipeWidget bar(52, {0, 0, 96, 8}, 2);
  bar.node.value = 0.5f;
  // Room for a single command. The track takes it, the fill is refused, and the recipe returns the
  // error without taking the track back.
  RecipeList l(1);
  EXPECT_EQ(drawProgressBar(l.buffer, bar.item(), c), PlatformError::DisplayListFull);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.rect.width, 96);  // the track
  // A checked box whose path elements do not fit draws its box and border, then stops.
  RecipeWidget box(47, {0, 0, 96, 16}, 3);
  box.node.value = 1;
  RecipeList b;
  // Leaves two free path elements, while the check mark needs three. The box and its border use
  // none, and they are drawn before the mark, so both remain in the list.
  b.side->pathElementCount = kMaxRenderPathElements - 2;
  EXPECT_EQ(drawCheckbox(b.buffer, box.item(), c), PlatformError::ChartPathElementListFull);
  EXPECT_EQ(b.kinds(), (std::vector<K>{K::FillRoundedRect, K::StrokeRect}));
  // A divider keeps its line and loses its ring.
  RecipeWidget divider(58, {0, 0, 8, 40}, 5);
  divider.focused = true;
  RecipeList d(1);
  EXPECT_EQ(drawDivider(d.buffer, divider.item(), c), PlatformError::DisplayListFull);
  EXPECT_EQ(d.kinds(), (std::vector<K>{K::FillRect}));
}

// --- Steps a recipe does not draw, and broken answers ---------------------------------------

void drawWith(std::uint8_t kind, std::vector<ControlStep> steps) {
  // Sets the script itself, so a death test statement that calls this function brings along the
  // state it depends on.
  gSteps = std::move(steps);
  RecipeWidget w(kind, {0, 0, 100, 24}, 2);
  w.label("x");
  RecipeList l;
  (void)recipeOf(kind)(l.buffer, w.item(), withExtension(kDefaultPaintContext, scriptedProgram));
}

TEST(ControlRecipeProgramsDeathTest, AStepARecipeDoesNotDrawEndsTheProcess) {
  // The threadsafe style runs the test binary again for each death statement instead of only
  // forking, so the child repeats this test up to the statement that should end it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Stop {
    std::uint8_t kind;
    ControlStep step;
  };
  // Capabilities the value rules accept but the recipe does not draw.
  const Stop control[] = {{52, {1, 1, 0}}, {52, {2, 1, 0}}, {51, {4, 1, 0}},  {51, {11, 1, 0}}, {49, {11, 4, 0}},
                          {49, {3, 1, 0}}, {48, {3, 1, 0}}, {47, {12, 1, 0}}, {46, {11, 1, 0}}, {46, {13, 1, 0}}};
  for (const Stop& s : control) {
    SCOPED_TRACE(testing::Message() << int(s.kind) << " capability " << s.step.capability);
    // The pattern is tied to the start of the error output and ends in a newline, so the message
    // has to be the whole first line and not just appear somewhere.
    EXPECT_DEATH(drawWith(s.kind, {s.step}), "^unsupported control drawing capability\n");
  }
  EXPECT_DEATH(drawWith(54, {{1, 0, 0}}), "^unsupported skeleton drawing capability\n");
  // The first step is a valid line with identity 17. The second is the one refused, so the check
  // has to cover later steps as well as the first.
  EXPECT_DEATH(drawWith(53, {{0, 0, 17}, {1, 0, 0}}), "^unsupported separator drawing capability\n");
  EXPECT_DEATH(drawWith(58, {{12, 0, 0}}), "^unsupported divider drawing capability\n");
  // The program's own checks still stand.
  EXPECT_DEATH(drawWith(51, {{15, 0, 0}}), "^invalid control command capability\n");
  EXPECT_DEATH(drawWith(54, {{15, 0, 0}}), "^invalid leaf drawing capability\n");
}

// The number of bytes taken off the length of the radius answer; 0 leaves the length right.
std::size_t gRadiusCut;
float gRadius;

// Lets the built-in program answer everything and then replaces only the result of operation 559.
// The other answers stay valid, so if the process ends it is because of the radius. With no cut
// and a usable gRadius it simply acts as an owner with its own radius, as the last test of this
// group needs.
std::size_t brokenRadius(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlProgram(question, length, answer, capacity);
  if (opOf(static_cast<const std::uint8_t*>(question)) != 559) return n;
  putF(static_cast<std::uint8_t*>(answer), gRadius);
  return n - gRadiusCut;
}

void drawSwitchWith(ExtensionHook hook) {
  RecipeWidget w(49, {0, 0, 200, 24}, 2);
  RecipeList l;
  (void)drawSwitch(l.buffer, w.item(), withExtension(kDefaultPaintContext, hook));
}

TEST(ControlRecipeProgramsDeathTest, ABrokenOrMissingRadiusOwnerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The value 3 would be accepted, so only the length is wrong: 4 bytes less 1 is 3, and the exact
  // length check refuses it. The next two cases keep the full length and break the value instead.
  gRadiusCut = 1, gRadius = 3;
  EXPECT_DEATH(drawSwitchWith(brokenRadius), "^invalid control primitive result\n");
  gRadiusCut = 0, gRadius = -1;
  EXPECT_DEATH(drawSwitchWith(brokenRadius), "^invalid control primitive result\n");
  gRadius = std::numeric_limits<float>::quiet_NaN();
  EXPECT_DEATH(drawSwitchWith(brokenRadius), "^invalid control primitive result\n");
  // Asks the query directly, because a recipe drawn without an extension takes its built-in path
  // and would not reach this check. The default context has no extension hook, so the call ends
  // before a request is built.
  EXPECT_DEATH(
      {
        RecipeWidget w(49);
        (void)queryControlPartRadius(w.item(), {}, kDefaultPaintContext, rw::part_radius::kRoundRule, 4);
      },
      "^missing control primitive owner\n");
}

TEST(ControlRecipePrograms, TheRadiusOwnersAnswerIsTheRadiusDrawn) {
  gRadiusCut = 0, gRadius = 2.5f;
  RecipeWidget w(49, {0, 0, 200, 24}, 2);
  RecipeList l;
  ASSERT_EQ(drawSwitch(l.buffer, w.item(), withExtension(kDefaultPaintContext, brokenRadius)), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].fillRoundedRect.radii.topLeft, 2.5f);  // the thumb
  // Half of the 24 high frame. The changed answer reaches only the thumb, as the track does not
  // take its radius from operation 559.
  EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 12);    // the track keeps the built-in rule
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

// --- The control query owner's shapes decide ------------------------------------------------

namespace gw = control_geometry_wire;

std::vector<std::vector<std::uint8_t>> gQueries;
// One bit for each of the three shape slots: 1 fills only the first, 7 fills all three and 0
// leaves the owner with no shape to give.
std::uint32_t gShapePresence;
RenderRect gShape;
float gMetric[3];

// Geometry answers with shape gShape in every present slot and metric A gMetric; content by the
// built-in rules.
std::size_t shapingOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // Recorded before the operation is looked at, so content and metric questions are in the list
  // too and firstGeometry has to search for the geometry one.
  gQueries.emplace_back(r, r + length);
  if (opOf(r) != gw::kOperation)
    return testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, gw::kAnswerSize);
  put32(a, 1);
  put32(a + gw::kPresenceAt, gShapePresence);
  for (int i = 0; i < 3; ++i)
    if ((gShapePresence & (1u << i)) != 0)
      testing_programs::putRectAt(a + gw::kShapesAt + 16 * i, gShape);
  put32(a + gw::kMetricAAt, 1);
  // The metric is a presence word followed by three floats, which puts them at 4, 8 and 12 bytes
  // from its start.
  for (int i = 0; i < 3; ++i) putF(a + gw::kMetricAAt + 4 + 4 * i, gMetric[i]);
  return gw::kAnswerSize;
}

// The first geometry question asked since gQueries was cleared.
const std::vector<std::uint8_t>& firstGeometry() {
  for (const auto& q : gQueries)
    if (opOf(q.data()) == gw::kOperation) return q;
  // Filled with 0xFF rather than zero because some tests expect a sub-kind of 0 or inputs of 0.
  // These bytes read as 255 and as NaN, so a missing question cannot pass for such an answer.
  static const std::vector<std::uint8_t> none(gw::kRequestSize, 0xFF);
  ADD_FAILURE() << "no geometry question";
  return none;
}

// Sets only the query hook. The recipes here get their shapes from the owner but no drawing
// program from a control extension.
PaintContext withShapingOwner() {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(shapingOwner);
  return c;
}

// The owner's rectangles are chosen to differ from what the recipes would work out from the frame,
// so a matching number can only come from the answer. The globals keep their values from one part
// of the test to the next unless they are set again.
TEST(ControlRecipeQueries, TheOwnersShapesAndFlagsAreWhatIsDrawn) {
  const PaintContext c = withShapingOwner();
  // A progress bar at 0.5 whose owner says: no track, the fill in (1, 2, 3, 4).
  RecipeWidget bar(52, {0, 0, 96, 8}, 2);
  bar.node.value = 0.5f;
  gShapePresence = 1, gShape = {1, 2, 3, 4}, gMetric[0] = 0.5f, gMetric[1] = 0, gMetric[2] = 1;
  gQueries.clear();
  RecipeList p;
  ASSERT_EQ(drawProgressBar(p.buffer, bar.item(), c), PlatformError::Success);
  ASSERT_EQ(p.size(), 1u);
  // Part 2 of id 2, which is 34. A track would have been part 1, with identity 33.
  EXPECT_EQ(p.identity(0), 2u * 16 + 2);
  EXPECT_FLOAT_EQ(p[0].fillRoundedRect.rect.width, 3);
  EXPECT_EQ(firstGeometry()[gw::kSubKindAt], 3);
  // A slider at 0.8 whose owner says the fill is not drawn: track, thumb and border only, all in
  // the owner's rectangle.
  RecipeWidget slider(51, {0, 0, 200, 20}, 3);
  slider.node.value = 0.8f;
  // The third metric still holds the 1 set for the progress bar.
  gShapePresence = 7, gShape = {10, 2, 30, 16}, gMetric[0] = 0.8f, gMetric[1] = 0;
  gQueries.clear();
  RecipeList s;
  ASSERT_EQ(drawSlider(s.buffer, slider.item(), c), PlatformError::Success);
  // Id 3 gives 48 plus parts 1, 3 and 4. Part 2, identity 50, is the fill that the owner turned
  // off.
  EXPECT_EQ(s.identities(), (std::vector<std::uint64_t>{49, 51, 52}));
  EXPECT_FLOAT_EQ(s[0].fillRoundedRect.rect.x, 10);
  EXPECT_FLOAT_EQ(s[0].fillRoundedRect.radii.topLeft, 8);  // half the owner's track height
  const std::vector<std::uint8_t>& q = firstGeometry();
  EXPECT_EQ(q[gw::kSubKindAt], gw::kSliderThumb);
  EXPECT_FLOAT_EQ(getF(q.data() + gw::kValueAt), 0.8f);
  EXPECT_FLOAT_EQ(getF(q.data() + gw::kInputsAt), kDefaultPaintContext.sliderTrackThickness);
  // A switch's track and thumb, and a radio's circle.
  RecipeWidget sw(49, {0, 0, 200, 24}, 4);
  // The three slots hold the same rectangle, so the track and the thumb both start at x 5.
  gShapePresence = 7, gShape = {5, 6, 30, 12};
  gQueries.clear();
  RecipeList t;
  ASSERT_EQ(drawSwitch(t.buffer, sw.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(t[0].fillRoundedRect.rect.width, 30);
  EXPECT_FLOAT_EQ(t[1].fillRoundedRect.rect.x, 5);
  EXPECT_EQ(firstGeometry()[gw::kSubKindAt], 1);
  RecipeWidget radio(48, {0, 0, 100, 24}, 5);
  // The radio reuses the rectangle of the switch, now only in the first slot, hence the height of
  // 12 below.
  gShapePresence = 1;
  gQueries.clear();
  RecipeList rr;
  ASSERT_EQ(drawRadio(rr.buffer, radio.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(rr[0].fillRoundedRect.rect.height, 12);
  EXPECT_EQ(firstGeometry()[gw::kSubKindAt], 0);
  // An underline tab's bar comes from the owner, and is absent when the owner gives none.
  PaintContext u = c;
  u.underlineTabs = 1;
  FixedAdvanceMeasurer m;
  u.textMeasurer = &m.measurer;
  RecipeWidget tab(46, {0, 0, 100, 32}, 6);
  tab.label("Tab");
  tab.node.value = 1;
  gShapePresence = 1, gShape = {7, 30, 20, 2};
  gQueries.clear();
  RecipeList b;
  ASSERT_EQ(drawTab(b.buffer, tab.item(), u), PlatformError::Success);
  ASSERT_EQ(b.kind(0), K::FillRect);
  EXPECT_FLOAT_EQ(b[0].fillRect.rect.x, 7);
  const std::vector<std::uint8_t>& tq = firstGeometry();
  EXPECT_EQ(tq[gw::kSubKindAt], 7);
  // The inputs are floats of 4 bytes, so the offsets 0, 8 and 16 read the first, third and fifth.
  // The measurer gives 10 for each byte of the label, which makes 30 for three letters.
  EXPECT_FLOAT_EQ(getF(tq.data() + gw::kInputsAt), 30);     // the label width
  EXPECT_FLOAT_EQ(getF(tq.data() + gw::kInputsAt + 8), 2);  // the padding
  EXPECT_FLOAT_EQ(getF(tq.data() + gw::kInputsAt + 16), 1);
  gShapePresence = 0;
  RecipeList none;
  ASSERT_EQ(drawTab(none.buffer, tab.item(), u), PlatformError::Success);
  // For a kind that is not in the list, find gives the list's size, so this says that no bar was
  // drawn.
  EXPECT_EQ(none.find(K::FillRect), none.size());
  // A pill tab asks with zero inputs.
  gQueries.clear();
  // The owner still answers with no shapes here, so there is no indicator. The question is sent
  // all the same, and that request is what the loop reads.
  EXPECT_FALSE(tabIndicatorRect(tab.item(), c).has_value());
  for (int i = 0; i < gw::kInputCount; ++i) EXPECT_EQ(getF(firstGeometry().data() + gw::kInputsAt + 4 * i), 0.0f);
}

// Content answers with the label rectangle moved and path points shifted by one.
std::size_t shiftingOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // Starts from the built-in answer and edits single floats in place, so the length and the other
  // fields stay valid. The float at 8 moves the label sideways and the one at 56 moves a path
  // point, as the horizontal shifts of 100 and 1 in the next test show.
  const std::size_t n = testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  if (opOf(r) == control_content_wire::kOperation &&
      r[control_content_wire::kSubKindAt] == control_content_wire::kLabelRect)
    putF(a + 8, getF(a + 8) + 100);
  if (opOf(r) == control_content_wire::kOperation &&
      r[control_content_wire::kSubKindAt] == control_content_wire::kSnapPathPoint)
    putF(a + 56, getF(a + 56) + 1);
  return n;
}

TEST(ControlRecipeQueries, TheLabelRectangleAndMarkPointsAreTheOwnersContentAnswers) {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(shiftingOwner);
  RecipeWidget box(47, {0, 0, 96, 16}, 3);
  box.label("Yes");
  box.node.value = 1;
  RecipeList l, plain;
  ASSERT_EQ(drawCheckbox(l.buffer, box.item(), c), PlatformError::Success);
  ASSERT_EQ(drawCheckbox(plain.buffer, box.item(), kDefaultPaintContext), PlatformError::Success);
  // Has to hold before the positions found in l are used to index plain: with equal kinds in equal
  // order, the same index means the same command in both lists.
  ASSERT_EQ(l.kinds(), plain.kinds());
  const std::uint64_t text = l.find(K::DrawText);
  EXPECT_FLOAT_EQ(l[text].text.source.originX, plain[text].text.source.originX + 100);
  const std::uint64_t mark = l.find(K::StrokePath);
  // The mark has three path elements, and each of them was asked from the owner and shifted by 1.
  for (int i = 0; i < 3; ++i)
    EXPECT_FLOAT_EQ(l[mark].strokePath.path.elements[i].points[0].x,
                    plain[mark].strokePath.path.elements[i].points[0].x + 1);
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

// An appearance owner answering the corner radius (op 19) with 9, the rest by the built-in rules.
int gRadiusAsked;
std::size_t radiusNine(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length is compared first, so the operation byte is read only from a request of the
  // appearance size. That operation is a single byte at its own offset and is not read with opOf,
  // which the control requests use.
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceSurfaceRadius) {
    ++gRadiusAsked;
    return testing_programs::putAnswerScalar(answer, 9);
  }
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(ControlRecipePrograms, TheAppearanceOwnersRadiusGoesToThePartRadiusWhereOneIsSet) {
  const PaintContext c = withExtension(kDefaultPaintContext, builtinControlProgram);
  RecipeWidget sw(49, {0, 0, 200, 24}, 2);
  sw.node.appearanceOwner = paintHookSlot(radiusNine);
  gRadiusAsked = 0;
  RecipeList plain;
  ASSERT_EQ(drawSwitch(plain.buffer, sw.item(), c), PlatformError::Success);
  // With neither the item nor the family setting a radius, queryControlPartRadius does not turn to
  // the appearance owner, even though one is attached.
  EXPECT_EQ(gRadiusAsked, 0);  // no radius set: the default (half the thumb) stands
  // The thumb is 20 high inside the 24 high track, and half of that is 10.
  EXPECT_FLOAT_EQ(plain[1].fillRoundedRect.radii.topLeft, 10);
  // The 3 only switches the question on. The owner's 9 replaces it in the request, and so both
  // shapes are drawn with 9 and not 3.
  sw.node.cornerRadiusOverride = 3, sw.node.cornerRadiusOverridePresent = 1;
  RecipeList set;
  ASSERT_EQ(drawSwitch(set.buffer, sw.item(), c), PlatformError::Success);
  EXPECT_EQ(gRadiusAsked, 2);  // the track's radius rule and the thumb's part radius
  EXPECT_FLOAT_EQ(set[0].fillRoundedRect.radii.topLeft, 9);
  EXPECT_FLOAT_EQ(set[1].fillRoundedRect.radii.topLeft, 9);
  // Without the extension the built-in drawing asks the owner the same way: a checkbox always,
  // a progress bar's radius and a skeleton's too.
  for (const std::uint8_t kind : {std::uint8_t{47}, std::uint8_t{52}, std::uint8_t{54}}) {
    // A new widget for each kind, with no radius of its own. The 9 is still what is drawn, unlike
    // the switch above, which asks only where a radius is set.
    RecipeWidget w(kind, {0, 0, 96, 16}, 3);
    w.node.value = 0.5f;
    w.node.appearanceOwner = paintHookSlot(radiusNine);
    RecipeList l;
    ASSERT_EQ(recipeOf(kind)(l.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 9) << int(kind);
  }
}

// An appearance owner answering the size-class step (op 22) with 9, counting it and op 19.
int gStepAsked, gSurfaceRadiusAsked;
// Answers only the size step itself. A surface radius question is counted and then left to the
// built-in rules, so a wrong call shows in the count without upsetting the drawing.
std::size_t stepNine(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceSurfaceRadius)
    ++gSurfaceRadiusAsked;
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == kAppearanceSizeStep) {
    ++gStepAsked;
    return testing_programs::putAnswerScalar(answer, 9);
  }
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

// A tab calls the radius query with sizeStepOnly, so the family's 6 goes out as the owner's step
// of it and the surface radius is not asked. Both tab styles are tried, since they use different
// radius rules.
TEST(ControlRecipePrograms, ATabsFamilyRadiusGoesToThePartRadiusAsTheOwnersSizeStep) {
  for (const bool underlined : {false, true}) {
    SCOPED_TRACE(underlined);
    PaintContext c = withExtension(kDefaultPaintContext, builtinControlProgram);
    c.underlineTabs = underlined ? 1 : 0;
    c.controlFamilies[0].scalars[kCornerRadius] = {6, 1};
    // Gives the tab a background, so that the first command is a filled rounded rectangle whose
    // radius can be read below.
    c.controlFamilies[0].colors[kRestFill] = {0, 0, 1, 1, 1};
    RecipeWidget tab(46, {0, 0, 100, 32}, 2);
    tab.label("Tab");
    tab.node.sizeClass = 2;
    tab.node.appearanceOwner = paintHookSlot(stepNine);
    gStepAsked = gSurfaceRadiusAsked = 0;
    RecipeList l;
    ASSERT_EQ(drawTab(l.buffer, tab.item(), c), PlatformError::Success);
    // Exactly one step is expected. A second would mean that the radius was stepped once for the
    // request and again when it was drawn.
    EXPECT_EQ(gStepAsked, 1);
    EXPECT_EQ(gSurfaceRadiusAsked, 0);
    EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 9);  // not stepped again
    // The override goes as it is, asking nothing.
    tab.node.cornerRadiusOverride = 4, tab.node.cornerRadiusOverridePresent = 1;
    // Only this counter needs resetting, as the other was just expected to be 0. With an override
    // of 4 neither owner branch of the query applies, so the sum has to stay 0.
    gStepAsked = 0;
    RecipeList set;
    ASSERT_EQ(drawTab(set.buffer, tab.item(), c), PlatformError::Success);
    EXPECT_EQ(gStepAsked + gSurfaceRadiusAsked, 0);
    EXPECT_FLOAT_EQ(set[0].fillRoundedRect.radii.topLeft, 4);
  }
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

// A control query owner answering widget metric code gMetricCode with gMetricValue, the rest by
// the built-in rules.
std::uint8_t gMetricCode;
// Only the metric whose code is in gMetricCode gets this value. Setting the pair again therefore
// puts the metric changed before it back to the built-in rule.
float gMetricValue;

std::size_t metricOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  namespace wm = layout::widget_metric;
  const std::size_t n = testing_programs::builtinControlQueryProgram(question, length, answer, capacity);
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  if (opOf(r) == wm::kOperation && r[wm::kCodeAt] == gMetricCode) putF(a + wm::kValueAt, gMetricValue);
  if (opOf(r) == gw::kOperation && r[gw::kSubKindAt] == 1) {  // the switch's track only: its thumbs by the rule
    put32(a + gw::kPresenceAt, 1);
    // The second and third slots of 16 bytes each. With just the first shape present the recipe
    // has to place the thumb from the widget metrics, and without this the inset under test would
    // not show in the drawing.
    std::memset(a + gw::kShapesAt + 16, 0, 32);
  }
  return n;
}

// Changes one metric before each drawing and reads the position or size that follows from it, so a
// failure points to a single code.
TEST(ControlRecipeQueries, TheOwnersWidgetMetricsPlaceTheLabelThumbAndTabText) {
  PaintContext c = kDefaultPaintContext;
  c.controlQueryHook = paintHookSlot(metricOwner);
  // The gap between a switch's track and its label, and the thumb's inset.
  RecipeWidget sw(49, {0, 0, 200, 24}, 2);
  sw.label("Wi-Fi");
  gMetricCode = 19, gMetricValue = 30;
  RecipeList gap;
  ASSERT_EQ(drawSwitch(gap.buffer, sw.item(), c), PlatformError::Success);
  // The label starts after the track, which is 44 wide, and the gap of 30.
  EXPECT_FLOAT_EQ(gap[gap.find(K::DrawText)].text.source.originX, 44 + 30);
  gMetricCode = 27, gMetricValue = 4;
  RecipeList inset;
  ASSERT_EQ(drawSwitch(inset.buffer, sw.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(inset[1].fillRoundedRect.rect.x, 4);
  // An inset of 4 on both sides of the 24 high track leaves 24 - 8 = 16 for the thumb.
  EXPECT_FLOAT_EQ(inset[1].fillRoundedRect.rect.width, 16);
  // A pill tab's font size and padding.
  RecipeWidget tab(46, {0, 0, 100, 32}, 3);
  tab.label("Tab");
  gMetricCode = 21, gMetricValue = 20;
  RecipeList font;
  ASSERT_EQ(drawTab(font.buffer, tab.item(), c), PlatformError::Success);
  EXPECT_FLOAT_EQ(font[font.find(K::DrawText)].text.source.size, 20);
  gMetricCode = 23, gMetricValue = 5;
  RecipeList padding;
  ASSERT_EQ(drawTab(padding.buffer, tab.item(), c), PlatformError::Success);
  // The frame is 100 wide, and a padding of 5 on each side leaves 90 for the text.
  EXPECT_FLOAT_EQ(padding[padding.find(K::DrawText)].text.source.layout.maxWidth, 90);
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

// The control galleries laid out and painted on a canvas, with the built-in-rule appearance
// owner on every widget, the control extension and the control query owner when asked.
struct PaintedGallery : painted::PaintedGallery {
  PaintedGallery(gallery::Gallery tree, bool underline, bool owners)
      : painted::PaintedGallery(std::move(tree), [underline, owners](ViewRecord& view) {
          // Set before the early return, so the gallery without owners has the same tab style as
          // the one with them.
          view.paintSettings.underlineTabs = underline ? 1 : 0;
          if (!owners) return;
          view.paintSettings.controlExtensionHook = paintHookSlot(builtinControlProgram);
          view.paintSettings.controlQueryHook = paintHookSlot(testing_programs::builtinControlQueryProgram);
          // The appearance owner is kept on each widget, while the two control hooks belong to the
          // view's paint settings, so it has to be attached node by node after the tree is laid
          // out in the view.
          for (std::uint64_t i = 0; i < view.retained.count; ++i)
            view.retained.nodes[i].appearanceOwner = paintHookSlot(testing_programs::builtinAppearanceProgram);
        }) {}
};

TEST(ControlRecipePrograms, EveryBuiltInRuleOwnerTogetherPaintsTheGalleriesAsWithout) {
  for (const bool underline : {false, true}) {
    SCOPED_TRACE(underline);
    // The tree is moved into the gallery, so each of the two has to build its own from the same
    // function.
    PaintedGallery plain(underline ? gallery::underlineTabs() : gallery::controls(), underline, false);
    PaintedGallery owned(underline ? gallery::underlineTabs() : gallery::controls(), underline, true);
    const CanvasRenderState &a = plain.render(), &b = owned.render();
    // Guards against two empty or nearly empty lists passing as equal.
    ASSERT_GT(a.commandCount, 20u);
    ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
  }
}

}  // namespace
}  // namespace ui::paint
