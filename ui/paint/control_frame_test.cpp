/*
 * Checks the shared control rules in two ways: by calling them on a widget whose node fields are
 * set by hand, and by drawing whole recipes into a list and reading the commands back. The drawing
 * tests put an appearance owner into the node, a function that receives a rule's question as bytes
 * and writes the answer. The answering programs talk to the tests through globals: gOwnOp selects
 * the question to treat specially, gOwnAsked counts it and gOwnRequest keeps its bytes. A test
 * therefore sets gOwnOp and, where it counts, zeroes gOwnAsked just before the draw. The last
 * tests pin the font, inset and text line metrics to worked numbers.
 */
#include "ui/paint/control_frame.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/button_recipes.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_control_program.h"
#include "tests/support/ui_paint/recipe_test_list.h"
#include "ui/paint/line_recipes.h"
#include "ui/paint/slider_recipes.h"
#include "ui/paint/tab_recipes.h"
#include "ui/paint/toggle_recipes.h"
#include "ui/paint/tooltip_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

using recipe_testing::RecipeList;
using recipe_testing::RecipeWidget;

// An empty label succeeds without adding a command, so a caller needs no check of its own. With
// the label set, the small class gives 13 - 1 = 12, and the line may run from x = 40 to the
// frame's right edge at 10 + 200 = 210, which leaves 170.
TEST(ControlFrame, LabelsDrawFromTheEdgeAtTheControlFontSize) {
  RecipeWidget w(47, {10, 0, 200, 20}, 3);
  RecipeList l;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), kDefaultPaintContext, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  EXPECT_EQ(l.size(), 0u);
  w.label("Remember");
  w.node.sizeClass = 1;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), kDefaultPaintContext, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  ASSERT_EQ(l.size(), 1u);
  const TextSource& s = l[0].text.source;
  // Without a control extension the identity is drawing id x 16 + part, here 3 x 16 + 6 = 54.
  EXPECT_EQ(s.id, 3u * 16 + 6);
  EXPECT_EQ(l.text(0), "Remember");
  EXPECT_FLOAT_EQ(s.size, 12);
  EXPECT_FLOAT_EQ(s.originX, 40);
  EXPECT_FLOAT_EQ(s.layout.maxWidth, 170);
  EXPECT_EQ(s.layout.align, 0);
  PaintContext tiny = kDefaultPaintContext;
  // The small step would give 8 - 1 = 7, so this reaches the lower limit of 8. The list still
  // holds the earlier label, which is why the new one is read at index 1.
  tiny.controlFontSize = 8;
  ASSERT_EQ(drawControlLabel(l.buffer, w.item(), tiny, 6, {0, 0, 0, 1}, 40), PlatformError::Success);
  EXPECT_FLOAT_EQ(l[1].text.source.size, 8);
}

// With neither disabled slot in the family, alpha is multiplied by the opacity: 0.8 becomes 0.4.
// Once a family names one disabled colour, that role takes the colour and the other role keeps its
// alpha of 0.8, so a family that styles the disabled state is not dimmed on top of that. The
// border has no slot of its own and stays undimmed when either slot is present.
TEST(ControlFrame, DisabledRulesKeepAlphaWhenTheOtherSlotIsSet) {
  RecipeWidget w(47);
  w.node.disabled = 1;
  const PaintItem item = w.item();
  const RenderColor c{0.2f, 0.3f, 0.4f, 0.8f};
  AppearanceFamily none{};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  EXPECT_FLOAT_EQ(dimmedBorderColor(item, none, kDefaultPaintContext, c).a, 0.4f);
  AppearanceFamily content{};
  content.colors[kDisabledContent] = {1, 0, 0, 1, 1};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, content, kDefaultPaintContext, c).a, 0.8f);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, content, kDefaultPaintContext, c).r, 1);
  EXPECT_FLOAT_EQ(dimmedBorderColor(item, content, kDefaultPaintContext, c).a, 0.8f);
  AppearanceFamily fill{};
  fill.colors[kDisabledFill] = {0, 1, 0, 1, 1};
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(item, fill, kDefaultPaintContext, c).g, 1);
  EXPECT_FLOAT_EQ(resolveDisabledContentColor(item, fill, kDefaultPaintContext, c).a, 0.8f);
  w.node.disabled = 0;
  // The family still has its green disabled fill, but an enabled item must ignore it and keep its
  // own 0.3.
  EXPECT_FLOAT_EQ(resolveDisabledFillColor(w.item(), fill, kDefaultPaintContext, c).g, 0.3f);
}

// The steps build on one widget, so each expectation depends on the fields set before it. The
// order of precedence shows in the numbers: the default 8 gives way to the family's 5, and that to
// the override.
TEST(ControlFrame, RadiusAndWidthRules) {
  RecipeWidget w(54);
  AppearanceFamily f{};
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 8);
  w.node.sizeClass = 1;
  // A small control takes 1 - 2 = -1, which is floored at 0.
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 1), 0);
  w.node.sizeClass = 2;
  f.scalars[kCornerRadius] = {5, 1};
  // The large step applies to the family's radius, 5 + 2 = 7, and the default 8 plays no part.
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 7);
  w.node.cornerRadiusOverride = 3;
  w.node.cornerRadiusOverridePresent = 1;
  // An override is final: the class is still large, yet 3 does not become 5.
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 3);
  w.node.cornerRadiusOverride = -3;
  EXPECT_FLOAT_EQ(cornerRadiusRule(w.item(), f, 8), 0);
  // Line widths have no size step, so the default 1 stays 1 although the class is large.
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 1);
  f.scalars[kBorderWidth] = {-2, 1};
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 0);
  w.node.overrideScalar = 3;
  w.node.overrideScalarPresent = 1;
  EXPECT_FLOAT_EQ(lineWidthRule(w.item(), f, 1), 3);
}

// An appearance owner answering op gOwnOp with its own colour or scalar and the rest by the
// built-in rules; it keeps the last request of that op.
std::uint8_t gOwnOp;
// How often op gOwnOp was asked since the last reset. Nothing resets it automatically, so a test
// zeroes it before the draw it wants to count.
int gOwnAsked;
// Holds the bytes of the latest matching question and is not cleared between draws, so its content
// means something only when gOwnAsked shows that the current draw asked.
std::uint8_t gOwnRequest[appearance_wire::kRequestSize];
// Each component is an exact binary fraction, which lets isOwnColor compare with == after the trip
// through the answer bytes.
constexpr RenderColor kOwnColor{0.25f, 0.5f, 0.75f, 1};
constexpr float kOwnScalar = 3;

std::size_t ownAnswerProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length is tested first, so the op byte is read only from a question of the full request
  // size.
  if (length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == gOwnOp) {
    ++gOwnAsked;
    std::memcpy(gOwnRequest, r, sizeof gOwnRequest);
    // Scalar and colour answers are encoded differently, and an answer of the wrong size ends the
    // process. A new scalar op used as gOwnOp must be added to this condition.
    const bool scalar =
        gOwnOp == kAppearanceLineWidth || gOwnOp == kAppearanceSizeStep || gOwnOp == kAppearanceSurfaceRadius;
    return scalar ? testing_programs::putAnswerScalar(answer, kOwnScalar)
                  : testing_programs::putAnswerColor(answer, kOwnColor);
  }
  // Other questions get the built-in answer, so a recipe that asks several rules still draws
  // completely and only the rule under test differs.
  return testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
}

using Recipe = PlatformError (*)(DisplayListBuffer&, const PaintItem&, const PaintContext&);

// Compares all four components exactly. A recipe that dimmed or blended the owner's colour after
// receiving it would fail here, which is intended: the answer must be drawn as it is.
bool isOwnColor(const RenderColor& c) {
  return c.r == kOwnColor.r && c.g == kOwnColor.g && c.b == kOwnColor.b && c.a == kOwnColor.a;
}

// Every row draws the same widget twice, first without an owner and then with one that answers the
// row's op. The row's check then looks for the owner's value in the commands and, in some rows,
// for the default that the recipe sent along.
TEST(ControlFrame, TheAppearanceOwnersAnswerToEachRuleIsWhatIsDrawn) {
  namespace aw = appearance_wire;
  PaintContext tabFamily = kDefaultPaintContext;
  tabFamily.controlFamilies[0].colors[kRestFill] = {0, 0, 1, 1, 1};
  // With this hook set the rows named "program radius" draw through the control extension, and the
  // radius question must still reach the appearance owner with the same default.
  PaintContext extension = kDefaultPaintContext;
  extension.controlExtensionHook = paintHookSlot(testing_programs::builtinControlProgram);
  // The radius of the first rounded fill, and the radius question asked with the recipe's default.
  const auto ownRadius = [](float d) {
    // The default is captured by value because the returned check runs long after this call has
    // ended.
    return [d](const RecipeList& l) {
      const CornerRadii r = l[l.find(RenderCommandKind::FillRoundedRect)].fillRoundedRect.radii;
      EXPECT_FLOAT_EQ(r.topLeft, kOwnScalar);
      EXPECT_FLOAT_EQ(r.bottomRight, kOwnScalar);
      EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kDefaultScalarAt), d);
    };
  };
  const float small = kDefaultPaintContext.smallCornerRadius, ring = kDefaultPaintContext.focusRingRadius;
  // A view with a theme of its own: the radius question still carries the built-in theme.
  PaintContext themed = kDefaultPaintContext;
  // Both values differ from the built-in ones on purpose. The default sent must be this view's 9,
  // while the theme inside the same question must not show its 30.
  themed.cornerRadius = 30, themed.smallCornerRadius = 9;
  const auto builtInTheme = [](const RecipeList& l) {
    EXPECT_FLOAT_EQ(l[l.find(RenderCommandKind::FillRoundedRect)].fillRoundedRect.radii.topLeft, kOwnScalar);
    EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kDefaultScalarAt), 9);
    // Theme values are four-byte floats, so this reads the one at index 8, the corner radius.
    EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kThemeValuesAt + 4 * 8), kDefaultPaintContext.cornerRadius);
  };
  // One row of the table. The setup runs once, before both draws, and the context is held by
  // pointer, so it must outlive the loop.
  struct Case {
    const char* name;
    std::uint8_t op;
    std::uint8_t kind;
    Recipe recipe;
    RenderRect frame;
    std::function<void(RecipeWidget&)> setup;
    const PaintContext* context;
    std::function<void(const RecipeList&)> check;
  };
  // Many checks address commands by index and so rely on a recipe's drawing order: for the radio
  // the fill is command 0 and the border command 1. Separator and divider draw their line as a
  // filled rectangle, so the line width appears there as a height or a width.
  const Case cases[] = {
      {"radio border width", kAppearanceLineWidth, 48, drawRadio, {0, 0, 100, 20}, [](RecipeWidget&) {},
       &kDefaultPaintContext, [](const RecipeList& l) { EXPECT_FLOAT_EQ(l[1].strokeRect.strokeWidth, kOwnScalar); }},
      {"slider thumb border width", kAppearanceLineWidth, 51, drawSlider, {0, 0, 200, 20},
       [](RecipeWidget& w) { w.node.value = 0.5f; },
       &kDefaultPaintContext, [](const RecipeList& l) { EXPECT_FLOAT_EQ(l[3].strokeRect.strokeWidth, kOwnScalar); }},
      {"pill tab border width", kAppearanceLineWidth, 46, drawTab, {0, 0, 100, 32},
       [](RecipeWidget& w) { w.node.value = 1; }, &kDefaultPaintContext,
       [](const RecipeList& l) { EXPECT_FLOAT_EQ(l[1].strokeRect.strokeWidth, kOwnScalar); }},
      {"separator thickness", kAppearanceLineWidth, 53, drawSeparator, {0, 0, 100, 10}, [](RecipeWidget&) {},
       &kDefaultPaintContext, [](const RecipeList& l) { EXPECT_FLOAT_EQ(l[0].fillRect.rect.height, kOwnScalar); }},
      {"divider thickness", kAppearanceLineWidth, 58, drawDivider, {0, 0, 8, 300}, [](RecipeWidget&) {},
       &kDefaultPaintContext, [](const RecipeList& l) { EXPECT_FLOAT_EQ(l[0].fillRect.rect.width, kOwnScalar); }},
      {"hovered radio fill", kAppearanceStateFill, 48, drawRadio, {0, 0, 100, 20},
       [](RecipeWidget& w) { w.hovered = w.pressed = w.focused = true; }, &kDefaultPaintContext,
       [](const RecipeList& l) {
         EXPECT_TRUE(isOwnColor(l[0].fillRoundedRect.paint.color));
         // Asked about the rule's state: hovered, not selected, pressed, focused or disabled.
         EXPECT_EQ(gOwnRequest[aw::kStateAt], aw::kStateHovered);
         // No fill of a family applies here, so the default offered to the owner is the fallback,
         // the control colour. The offset points at its red component.
         EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kDefaultColorAt), kDefaultPaintContext.controlColor.r);
       }},
      {"hovered tab background", kAppearanceStateFill, 46, drawTab, {0, 0, 100, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &tabFamily,
       [](const RecipeList& l) {
         EXPECT_TRUE(isOwnColor(l[0].fillRoundedRect.paint.color));
         // Colours are four floats, so + 8 is blue, and 1 comes from the rest fill set in
         // tabFamily.
         EXPECT_EQ(getF(gOwnRequest + aw::kDefaultColorAt + 8), 1.0f);  // the family's rest fill
       }},
      {"disabled checkbox fill", kAppearanceDisabledFill, 47, drawCheckbox, {0, 0, 100, 20},
       [](RecipeWidget& w) { w.node.disabled = 1; }, &kDefaultPaintContext,
       [](const RecipeList& l) {
         EXPECT_TRUE(isOwnColor(l[0].fillRoundedRect.paint.color));
         EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kDefaultColorAt + 12), 1);  // undimmed: the owner dims
       }},
      {"disabled radio label", kAppearanceDisabledContent, 48, drawRadio, {0, 0, 100, 20},
       [](RecipeWidget& w) { w.node.disabled = 1, w.label("Option"); }, &kDefaultPaintContext,
       [](const RecipeList& l) {
         EXPECT_TRUE(isOwnColor(l[l.find(RenderCommandKind::DrawText)].text.color));
         // Fill and content are separate questions: answering the content one must recolour the
         // label and leave the indicator's fill alone.
         EXPECT_FALSE(isOwnColor(l[0].fillRoundedRect.paint.color));
       }},
      {"disabled switch thumb", kAppearanceDisabledContent, 49, drawSwitch, {0, 0, 200, 24},
       [](RecipeWidget& w) { w.node.disabled = 1; }, &kDefaultPaintContext,
       [](const RecipeList& l) { EXPECT_TRUE(isOwnColor(l[1].fillRoundedRect.paint.color)); }},
      {"disabled checkbox border", kAppearanceDimmedBorder, 47, drawCheckbox, {0, 0, 100, 20},
       [](RecipeWidget& w) { w.node.disabled = 1; }, &kDefaultPaintContext,
       [](const RecipeList& l) {
         EXPECT_TRUE(isOwnColor(l[1].strokeRect.paint.color));
         EXPECT_FALSE(isOwnColor(l[0].fillRoundedRect.paint.color));
       }},
      {"small pill tab radius", kAppearanceSizeStep, 46, drawTab, {0, 0, 100, 32},
       [](RecipeWidget& w) { w.node.value = 1, w.node.sizeClass = 1; }, &kDefaultPaintContext,
       [](const RecipeList& l) {
         // The owner's step of cornerRadius, less the pill's 3, floored at 0.
         EXPECT_FLOAT_EQ(l[0].fillRoundedRect.radii.topLeft, 0);
         // The owner's 3 less the pill's 3 is 0, for the border as well as for the fill.
         EXPECT_FLOAT_EQ(l[1].strokeRect.radii.bottomRight, 0);
         // The widget is small, yet the question carries the radius before the step. Sending a
         // stepped value would make an owner that applies the step apply it twice.
         EXPECT_FLOAT_EQ(getF(gOwnRequest + aw::kDefaultScalarAt), kDefaultPaintContext.cornerRadius);
       }},
      {"hovered list item radius", kAppearanceSurfaceRadius, 42, drawListItem, {0, 0, 200, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &kDefaultPaintContext, ownRadius(small)},
      {"hovered menu item radius", kAppearanceSurfaceRadius, 41, drawMenuItem, {0, 0, 200, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &kDefaultPaintContext, ownRadius(ring)},
      {"list item program radius", kAppearanceSurfaceRadius, 42, drawListItem, {0, 0, 200, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &extension, ownRadius(small)},
      {"menu item program radius", kAppearanceSurfaceRadius, 41, drawMenuItem, {0, 0, 200, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &extension, ownRadius(ring)},
      {"select box radius", kAppearanceSurfaceRadius, 34, drawSelectBox, {0, 0, 160, 28},
       [](RecipeWidget& w) { w.label("Pick"); }, &kDefaultPaintContext, ownRadius(small)},
      {"select box program radius", kAppearanceSurfaceRadius, 34, drawSelectBox, {0, 0, 160, 28},
       [](RecipeWidget& w) { w.label("Pick"); }, &extension, ownRadius(small)},
      {"tooltip radius", kAppearanceSurfaceRadius, 40, drawTooltip, {0, 0, 120, 28},
       [](RecipeWidget& w) { w.label("Tip"); }, &kDefaultPaintContext, ownRadius(small)},
      {"tooltip program radius", kAppearanceSurfaceRadius, 40, drawTooltip, {0, 0, 120, 28},
       [](RecipeWidget& w) { w.label("Tip"); }, &extension, ownRadius(small)},
      {"themed list item radius", kAppearanceSurfaceRadius, 42, drawListItem, {0, 0, 200, 32},
       [](RecipeWidget& w) { w.hovered = true; }, &themed, builtInTheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecipeWidget w(c.kind, c.frame, 2);
    c.setup(w);
    RecipeList plain;
    // The draw without an owner has to come first, since the same widget is given its owner on the
    // next line.
    ASSERT_EQ(c.recipe(plain.buffer, w.item(), *c.context), PlatformError::Success);
    w.node.appearanceOwner = paintHookSlot(ownAnswerProgram);
    gOwnOp = c.op, gOwnAsked = 0;
    RecipeList owned;
    ASSERT_EQ(c.recipe(owned.buffer, w.item(), *c.context), PlatformError::Success);
    // Guards the checks that read gOwnRequest: without it, a recipe that stopped asking could pass
    // on bytes left by an earlier row.
    EXPECT_GT(gOwnAsked, 0);
    // An owner changes values, not the number of commands. This also keeps the indices used by the
    // checks valid.
    ASSERT_EQ(owned.size(), plain.size());
    c.check(owned);
  }
}

// Two recipes ask the same op with different defaults, and the question carries only the value to
// fall back on. The built-in program must hand back the asker's own default, so drawing with it
// matches drawing without an owner.
TEST(ControlFrame, TheBuiltInRuleOwnerAnswersALineWidthWithTheAskersDefault) {
  // The separator's default is surfaceBorderWidth, the radio's defaultBorderWidth.
  PaintContext c = kDefaultPaintContext;
  // The two widths must differ, or a recipe that sent the other one's default would go unnoticed.
  c.surfaceBorderWidth = 3;
  c.defaultBorderWidth = 2;
  for (const std::uint8_t kind : {std::uint8_t{53}, std::uint8_t{48}}) {
    SCOPED_TRACE(int(kind));
    RecipeWidget w(kind, {0, 0, 100, 20}, 2);
    const Recipe recipe = kind == 53 ? drawSeparator : drawRadio;
    RecipeList plain;
    ASSERT_EQ(recipe(plain.buffer, w.item(), c), PlatformError::Success);
    w.node.appearanceOwner = paintHookSlot(testing_programs::builtinAppearanceProgram);
    RecipeList owned;
    ASSERT_EQ(recipe(owned.buffer, w.item(), c), PlatformError::Success);
    if (kind == 53) {
      EXPECT_FLOAT_EQ(plain[0].fillRect.rect.height, 3);
      EXPECT_FLOAT_EQ(owned[0].fillRect.rect.height, 3);
    } else {
      EXPECT_FLOAT_EQ(plain[1].strokeRect.strokeWidth, 2);
      EXPECT_FLOAT_EQ(owned[1].strokeRect.strokeWidth, 2);
    }
  }
}

TEST(ControlFrame, ASizeStepAnswerReplacesTheStepOfTheTabFamilysRadius) {
  PaintContext c = kDefaultPaintContext;
  c.controlFamilies[0].scalars[kCornerRadius] = {6, 1};
  RecipeWidget w(46, {0, 0, 100, 32}, 2);
  w.node.value = 1, w.node.sizeClass = 2;
  RecipeList plain;
  ASSERT_EQ(drawTab(plain.buffer, w.item(), c), PlatformError::Success);
  // A radius from the family is stepped, 6 + 2 = 8, and does not lose the 3 that a pill takes off
  // the theme's radius.
  EXPECT_FLOAT_EQ(plain[0].fillRoundedRect.radii.topLeft, 8);
  w.node.appearanceOwner = paintHookSlot(ownAnswerProgram);
  gOwnOp = kAppearanceSizeStep, gOwnAsked = 0;
  RecipeList owned;
  ASSERT_EQ(drawTab(owned.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(gOwnAsked, 1);
  EXPECT_FLOAT_EQ(owned[0].fillRoundedRect.radii.topLeft, kOwnScalar);  // the family case loses nothing
  // The owner is offered the family's 6, not the stepped 8, and its answer 3 stands for the whole
  // result: no further 2 is added.
  EXPECT_FLOAT_EQ(getF(gOwnRequest + appearance_wire::kDefaultScalarAt), 6);
  // The override asks nothing.
  w.node.cornerRadiusOverride = 4, w.node.cornerRadiusOverridePresent = 1;
  gOwnAsked = 0;
  RecipeList set;
  ASSERT_EQ(drawTab(set.buffer, w.item(), c), PlatformError::Success);
  EXPECT_EQ(gOwnAsked, 0);
  // The override is drawn as given, with neither the large step nor the pill's reduction.
  EXPECT_FLOAT_EQ(set[0].fillRoundedRect.radii.topLeft, 4);
}

// The thumb is the exception among the disabled content colours: the slider applies the built-in
// rule itself, so the owner is not asked even though it would answer. Compare the switch thumb,
// which does ask.
TEST(ControlFrame, TheSliderThumbsDisabledColourIsTheBuiltInRuleWithAnOwner) {
  RecipeWidget w(51, {0, 0, 200, 20}, 2);
  w.node.disabled = 1, w.node.value = 0.5f;
  RecipeList plain;
  ASSERT_EQ(drawSlider(plain.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  w.node.appearanceOwner = paintHookSlot(ownAnswerProgram);
  gOwnOp = kAppearanceDisabledContent, gOwnAsked = 0;
  RecipeList owned;
  ASSERT_EQ(drawSlider(owned.buffer, w.item(), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(gOwnAsked, 0);
  // Command 2 is the thumb's fill. Its alpha must equal that of the draw without an owner.
  EXPECT_FLOAT_EQ(owned[2].fillRoundedRect.paint.color.a, plain[2].fillRoundedRect.paint.color.a);
}

// Answers op gOwnOp one byte short.
std::size_t shortAnswerProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // The whole answer is written for every question, and only the reported size is cut by one byte
  // for the chosen op. The recipe thus meets a wrong size, not missing data.
  const std::size_t n = testing_programs::builtinAppearanceProgram(question, length, answer, capacity);
  const auto* r = static_cast<const std::uint8_t*>(question);
  return length == appearance_wire::kRequestSize && r[appearance_wire::kOpAt] == gOwnOp ? n - 1 : n;
}

// An answer whose size does not fit must stop the process with a message naming the expected type,
// rather than be drawn. Each row puts the widget in the state in which its recipe asks the op.
TEST(ControlFrameDeathTest, AWrongSizeAnswerToARuleEndsTheProcess) {
  // In this style the child process runs the test binary again up to the death statement, instead
  // of only forking, so the setup before that statement must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::uint8_t op;
    std::uint8_t kind;
    Recipe recipe;
    const char* text;
  };
  const Case cases[] = {
      {kAppearanceLineWidth, 48, drawRadio, "^invalid compiled appearance scalar\n"},
      {kAppearanceSizeStep, 46, drawTab, "^invalid compiled appearance scalar\n"},
      {kAppearanceStateFill, 48, drawRadio, "^invalid compiled appearance color\n"},
      {kAppearanceDisabledFill, 47, drawCheckbox, "^invalid compiled appearance color\n"},
      {kAppearanceDisabledContent, 49, drawSwitch, "^invalid compiled appearance color\n"},
      {kAppearanceDimmedBorder, 48, drawRadio, "^invalid compiled appearance color\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.op));
    RecipeWidget w(c.kind, {0, 0, 100, 32}, 2);
    // The tab must be on, since it is the selected pill whose radius goes through the size step.
    w.node.value = c.kind == 46 ? 1.0f : 0.0f;
    // Relies on the op numbers: 34, 35 and 36 are the disabled rules, while 22, 24 and 32 lie
    // below them and are tested on an enabled widget.
    w.node.disabled = c.op >= kAppearanceDisabledFill ? 1 : 0;
    w.node.appearanceOwner = paintHookSlot(shortAnswerProgram);
    gOwnOp = c.op;
    // The statement runs in the child, so the list is created inside it, and the message is
    // matched from the start of the error output.
    EXPECT_DEATH(
        {
          RecipeList l;
          (void)c.recipe(l.buffer, w.item(), kDefaultPaintContext);
        },
        c.text);
  }
}

TEST(ControlMetrics, FontSizesInsetsAndIconsBySizeClassAndDensity) {
  struct Case {
    std::uint8_t kind, sizeClass;
    float body, control, badge, inset;
  };
  // For the small class the body goes 14 - 1 = 13, the control 13 - 1 = 12, the badge 12 - 1 = 11
  // and the inset 12 - 2 = 10. Classes 3 and 7 read as regular on an ordinary kind. On kind 26,
  // classes 4 and up change the body size alone; the other metrics stay regular.
  const Case cases[] = {{42, 0, 14, 13, 12, 12}, {42, 1, 13, 12, 11, 10}, {42, 2, 15, 14, 13, 14},
                        {42, 3, 14, 13, 12, 12}, {42, 7, 14, 13, 12, 12}, {26, 4, 28, 13, 12, 12},
                        {26, 5, 48, 13, 12, 12}, {26, 7, 48, 13, 12, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(int(c.kind)) + "/" + ::testing::PrintToString(int(c.sizeClass)));
    RecipeWidget w(c.kind);
    w.node.sizeClass = c.sizeClass;
    EXPECT_FLOAT_EQ(bodyFontSize(w.item(), kDefaultPaintContext), c.body);
    EXPECT_FLOAT_EQ(controlFontSizeFor(w.item(), kDefaultPaintContext), c.control);
    EXPECT_FLOAT_EQ(badgeFontSize(w.item(), kDefaultPaintContext), c.badge);
    EXPECT_FLOAT_EQ(sizedInset(kDefaultPaintContext.iconTextGap, w.item(), kDefaultPaintContext), c.inset);
  }
  RecipeWidget small(42);
  small.node.sizeClass = 1;
  PaintContext c = kDefaultPaintContext;
  c.baseFontSize = 8;
  // The small step would give 7, so the lower limit of 8 holds.
  EXPECT_FLOAT_EQ(bodyFontSize(small.item(), c), 8);
  c.density = 3;
  // The same stepped gap gives 5.25 at density 0 below, so this zero comes from the density factor
  // and not from the floor of the step. Insets are not rounded to whole units.
  EXPECT_FLOAT_EQ(sizedInset(c.labelGap, small.item(), c), 0);
  c.density = 0;
  EXPECT_FLOAT_EQ(sizedInset(c.labelGap, small.item(), c), 5.25f);
  EXPECT_FLOAT_EQ(iconSizeFor(14, c), 16);
}

TEST(ControlMetrics, ALineLowerThanItsBoxKeepsTheBaselineOneSizeBelowTheTop) {
  RecipeWidget w(42, {0, 100, 80, 10});
  // The zeroed fields matter: alignment 0 is start, and face 0 takes the item's text style.
  TextLine line{};
  line.text = "Row";
  line.rect = w.frame;
  line.inset = 12;
  line.fontSize = 14;
  RecipeList l;
  ASSERT_EQ(appendTextLine(l.buffer, w.item(), kDefaultPaintContext, line), PlatformError::Success);
  // The line is 1.25 x 14 = 17.5 high in a box of 10. Centring would move it up by 3.75, but the
  // offset is floored at 0, so the baseline stays at 100 + 14 = 114.
  EXPECT_FLOAT_EQ(l[0].text.source.originY, 114);
  EXPECT_FLOAT_EQ(l[0].text.source.originX, 12);
  EXPECT_FLOAT_EQ(l[0].text.source.layout.maxWidth, 56);
  line.rect = {0, 100, 80, 40};
  line.inset = 50;
  ASSERT_EQ(appendTextLine(l.buffer, w.item(), kDefaultPaintContext, line), PlatformError::Success);
  // Here the box is taller than the line, so the spare height is halved: (40 - 17.5) / 2 = 11.25,
  // and the baseline is at 125.25.
  EXPECT_FLOAT_EQ(l[1].text.source.originY, 100 + 14 + (40 - 17.5f) / 2);
  // Insets of 50 on both sides leave 80 - 100 = -20, so the width falls back to its minimum of 1.
  EXPECT_FLOAT_EQ(l[1].text.source.layout.maxWidth, 1);
}

}  // namespace
}  // namespace ui::paint
