/*
 * Checks the built-in appearance rules: which colours, radii, border width and family a widget
 * gets from its tone, kind, state and overrides. No item here has a hook, so the queries settle
 * everything from the item and the context. The tests start from the default context or a copy of
 * it and change entries step by step, so later expectations build on earlier changes and their
 * order matters. Families get distinct greys, so a result shows which one it came from.
 */
#include "ui/paint/appearance.h"

#include <gtest/gtest.h>

namespace ui::paint {
namespace {

void expectColor(const RenderColor& c, float r, float g, float b, float a, const char* what) {
  // The expected colours are written to four decimals, so the tolerance only has to absorb their
  // rounding.
  EXPECT_NEAR(c.r, r, 1e-4) << what;
  EXPECT_NEAR(c.g, g, 1e-4) << what;
  EXPECT_NEAR(c.b, b, 1e-4) << what;
  EXPECT_NEAR(c.a, a, 1e-4) << what;
}

void expectGrey(const RenderColor& c, float v, float a, const char* what) { expectColor(c, v, v, v, a, what); }

// Kind 10 has no family of its own in these tests, so the tone decides unless another kind is
// passed.
PaintItem item(std::uint8_t tone, std::uint8_t kind = 10) {
  PaintItem p{};
  p.drawingId = 7;
  p.frame = {10, 10, 100, 30};
  p.kind = kind;
  p.tone = tone;
  return p;
}

OptionalColor grey(float v) { return {v, v, v, 1, 1}; }

TEST(Appearance, ToneZeroByStateInTheDefaultTheme) {
  const PaintContext& c = kDefaultPaintContext;
  PaintItem p = item(0);
  expectGrey(queryFillColor(p, c), 1, 1, "rest");
  expectGrey(queryContentColor(p, c), 0.0392f, 1, "rest content");
  p.hovered = true;
  expectGrey(queryFillColor(p, c), 0.9608f, 1, "hovered");
  p.hoverIgnored = true;
  expectGrey(queryFillColor(p, c), 1, 1, "hover ignored resolves at rest");
  p.hoverIgnored = false;
  // Hovered is still set here, so the dark 0.0902 shows that pressed ranks above hovered.
  p.pressed = true;
  expectGrey(queryFillColor(p, c), 0.0902f, 1, "pressed");
  expectGrey(queryContentColor(p, c), 0.9804f, 1, "pressed content");
  // Disabled: the rest colour at half alpha whatever the hovered and pressed flags say.
  p.disabled = true;
  expectGrey(queryFillColor(p, c), 1, 0.5f, "disabled");
  expectGrey(queryContentColor(p, c), 0.0392f, 0.5f, "disabled content");
}

TEST(Appearance, ToneFillsAndTheirFamilies) {
  PaintContext c = kDefaultPaintContext;
  // Tone 1 keeps its colour and shows hover and press by alpha 0.9 and 0.8. Tones 5 to 7 share one
  // tint at alpha 0.1, 0.15 and 0.2; the rows spread rest, hover and press over the three tones.
  struct Case {
    std::uint8_t tone;
    bool hovered, pressed, selected;
    RenderColor expected;
  } cases[] = {
      {1, false, false, false, {0.0902f, 0.0902f, 0.0902f, 1}},
      {1, true, false, false, {0.0902f, 0.0902f, 0.0902f, 0.9f}},
      {1, false, true, false, {0.0902f, 0.0902f, 0.0902f, 0.8f}},
      {2, false, false, false, {0.9608f, 0.9608f, 0.9608f, 1}},
      {2, true, false, false, {0.9608f, 0.9608f, 0.9608f, 0.8f}},
      {2, false, false, true, {0.898f, 0.898f, 0.898f, 1}},
      {3, false, false, false, {0, 0, 0, 0}},
      {4, true, false, false, {0.9608f, 0.9608f, 0.9608f, 1}},
      {4, false, false, true, {0, 0, 0, 0}},  // selection shows only on kinds 32 and 50
      {3, false, true, false, {0.898f, 0.898f, 0.898f, 1}},
      {5, false, false, false, {0.9059f, 0, 0.0431f, 0.1f}},
      {6, true, false, false, {0.9059f, 0, 0.0431f, 0.15f}},
      {7, false, true, false, {0.9059f, 0, 0.0431f, 0.2f}},
  };
  for (const Case& k : cases) {
    PaintItem p = item(k.tone);
    p.hovered = k.hovered;
    p.pressed = k.pressed;
    p.selected = k.selected;
    const RenderColor f = queryFillColor(p, c);
    SCOPED_TRACE(testing::Message() << "tone " << int(k.tone) << " h" << k.hovered << " p" << k.pressed);
    expectColor(f, k.expected.r, k.expected.g, k.expected.b, k.expected.a, "fill");
  }
  // Family entries win over theme values; the fill override wins over both (tone 0 at rest) and
  // the accent override over the pressed colour.
  c.toneFamilies[0].colors[kRestFill] = grey(0.3f);
  PaintItem p = item(0);
  expectGrey(queryFillColor(p, c), 0.3f, 1, "family rest");
  p.overrides[kFillOverride] = grey(0.4f);
  expectGrey(queryFillColor(p, c), 0.4f, 1, "fill override");
  // The fill override 0.4 is still set, but it applies at rest; pressed takes the accent override
  // instead.
  p.pressed = true;
  p.overrides[kAccentOverride] = grey(0.6f);
  expectGrey(queryFillColor(p, c), 0.6f, 1, "accent override when pressed");
  // Tone 4 selected on an overlaid kind takes the hover colour.
  PaintItem s = item(4, 32);
  s.selected = true;
  expectGrey(queryFillColor(s, kDefaultPaintContext), 0.9608f, 1, "kind 32 selected");
}

TEST(Appearance, DisabledToneOneContentIsLaidOverTheSurface) {
  PaintItem p = item(1);
  p.disabled = true;
  // a = 0.5, b = 0.5: halfway between the content 0.9804 and the white surface, opaque.
  expectGrey(queryContentColor(p, kDefaultPaintContext), (0.9804f + 1) / 2, 1, "tone 1 disabled");
  PaintContext c = kDefaultPaintContext;
  c.surfaceColor = {0, 0, 0, 1};
  // The result is opaque because the fade is worked into the colour: over black it is 0.9804 * 0.5
  // = 0.4902 with alpha 1, not 0.9804 at alpha 0.5.
  expectGrey(queryContentColor(p, c), 0.9804f / 2, 1, "black surface");
  // A family's own disabled content is taken as it stands, neither halved nor mixed with the black
  // surface.
  c.toneFamilies[1].colors[kDisabledContent] = grey(0.2f);
  expectGrey(queryContentColor(p, c), 0.2f, 1, "family disabled content");
}

// Without attached groups, position 1 keeps the radius on one side, position 3 on the opposite
// side, position 2 nowhere and position 0 on all four corners, each with border width 1. With the
// attached flag, positions 1 to 3 lose their border and draw with the group family.
TEST(Appearance, GroupPositionsGiveRadiiAndAttachedGroupsTheirFamily) {
  PaintContext c = kDefaultPaintContext;
  struct Case {
    std::uint8_t position;
    CornerRadii radii;
  } cases[] = {{0, {10, 10, 10, 10}}, {1, {10, 0, 0, 10}}, {2, {0, 0, 0, 0}}, {3, {0, 10, 10, 0}}};
  for (const Case& k : cases) {
    PaintItem p = item(0);
    p.groupPosition = k.position;
    const CornerRadii r = queryCornerRadii(p, c);
    EXPECT_FLOAT_EQ(r.topLeft, k.radii.topLeft) << int(k.position);
    EXPECT_FLOAT_EQ(r.topRight, k.radii.topRight) << int(k.position);
    EXPECT_FLOAT_EQ(r.bottomRight, k.radii.bottomRight) << int(k.position);
    EXPECT_FLOAT_EQ(r.bottomLeft, k.radii.bottomLeft) << int(k.position);
    EXPECT_FLOAT_EQ(queryBorderWidth(p, c), 1) << int(k.position);
  }
  PaintItem small = item(0);
  small.sizeClass = 1;
  EXPECT_FLOAT_EQ(queryCornerRadii(small, c).topLeft, 8);
  c.attachedGroups = 1;
  c.groupFamily.colors[kRestFill] = grey(0.25f);
  for (int position : {1, 2, 3}) {
    PaintItem p = item(0);
    p.groupPosition = static_cast<std::uint8_t>(position);
    const CornerRadii r = queryCornerRadii(p, c);
    EXPECT_FLOAT_EQ(r.topRight, 10) << int(position);
    EXPECT_FLOAT_EQ(r.bottomLeft, 10) << int(position);
    EXPECT_FLOAT_EQ(queryBorderWidth(p, c), 0) << int(position);
    expectGrey(queryFillColor(p, c), 0.25f, 1, "group family");
  }
  // The group family's 0.25 is set, but the flag alone does not make a widget a member; it also
  // needs a nonzero position.
  PaintItem alone = item(0);
  expectGrey(queryFillColor(alone, c), 1, 1, "position 0 is no member");
}

TEST(Appearance, BorderWidthsAndRadiusOverrides) {
  const PaintContext& c = kDefaultPaintContext;
  EXPECT_FLOAT_EQ(queryBorderWidth(item(4), c), 0);
  EXPECT_FLOAT_EQ(queryBorderWidth(item(5), c), 0);
  EXPECT_FLOAT_EQ(queryBorderWidth(item(6), c), 1);
  PaintItem p = item(4);
  p.borderWidth = {2, 1};
  EXPECT_FLOAT_EQ(queryBorderWidth(p, c), 2);
  p.borderWidth = {-3, 1};
  EXPECT_FLOAT_EQ(queryBorderWidth(p, c), 0);
  PaintContext f = kDefaultPaintContext;
  // Family 5 serves tones 5 to 7. Its width 1.5 replaces the 0 that tone 5 has on its own.
  f.toneFamilies[5].scalars[kBorderWidth] = {1.5f, 1};
  EXPECT_FLOAT_EQ(queryBorderWidth(item(5), f), 1.5f);
  p.cornerRadius = {-4, 1};
  EXPECT_FLOAT_EQ(queryCornerRadii(p, c).topLeft, 0);
  // Surface radii: the caller's default adjusted by size class, the override as it stands.
  PaintItem s = item(0, 24);
  s.sizeClass = 1;
  EXPECT_FLOAT_EQ(querySurfaceCornerRadius(s, kAbsentFamily, c, 10).topLeft, 8);
  s.sizeClass = 2;
  EXPECT_FLOAT_EQ(querySurfaceCornerRadius(s, kAbsentFamily, c, 10).bottomRight, 12);
  // Size class 2 is still set, so the 3 shows that the override skips the step that turned 10 into
  // 12.
  s.cornerRadius = {3, 1};
  EXPECT_FLOAT_EQ(querySurfaceCornerRadius(s, kAbsentFamily, c, 10).topRight, 3);
}

TEST(Appearance, BorderColoursByToneAndDisabledState) {
  PaintContext c = kDefaultPaintContext;
  expectGrey(queryControlBorderColor(item(0), c), 0.898f, 1, "tone 0");
  expectGrey(queryControlBorderColor(item(1), c), 0.0902f, 1, "tone 1 primary");
  expectColor(queryControlBorderColor(item(4), c), 0, 0, 0, 0, "tone 4 transparent");
  PaintItem d = item(0);
  d.disabled = true;
  expectGrey(queryControlBorderColor(d, c), 0.898f, 0.5f, "tone 0 disabled fades");
  // Once the context holds a disabled border colour it is used whole: alpha is 1, not the 0.5 of
  // the faded border.
  c.disabledBorderColor = {0.5f, 0.5f, 0.5f, 1, 1};
  expectGrey(queryControlBorderColor(d, c), 0.5f, 1, "tone 0 disabled border colour");
  // The disabled border colour set above is still there, and tone 6 ignores it and ends up with no
  // visible border.
  PaintItem six = item(6);
  six.disabled = true;
  expectColor(queryControlBorderColor(six, c), 0, 0, 0, 0, "tone 6 disabled without family border");
  PaintItem o = item(4);
  o.overrides[kBorderOverride] = grey(0.1f);
  expectGrey(queryControlBorderColor(o, c), 0.1f, 1, "override");
  // Family state, fill and border colours.
  PaintItem t5 = item(5);
  t5.hovered = true;
  expectColor(queryFamilyFillColor(t5, kAbsentFamily, c), 0.9059f, 0, 0.0431f, 0.15f, "tone 5 family fill");
  expectColor(queryFamilyBorderColor(t5, kAbsentFamily, c), 0.9059f, 0, 0.0431f, 0.5f, "tone 5 border");
  PaintItem t0 = item(0);
  expectGrey(queryFamilyStateColor(t0, kAbsentFamily, c), 1, 1, "state rest");
  t0.selected = true;
  expectGrey(queryFamilyStateColor(t0, kAbsentFamily, c), 0.898f, 1, "state selected");
  t0.disabled = true;
  // The family border fades to alpha 0.5 and does not pick up the context's disabled border
  // colour, unlike queryControlBorderColor for the same tone above.
  expectGrey(queryFamilyBorderColor(t0, kAbsentFamily, c), 0.898f, 0.5f, "family border disabled");
}

TEST(Appearance, FamilySelectors) {
  PaintContext c = kDefaultPaintContext;
  c.toneFamilies[0].colors[kRestFill] = grey(0.1f);
  c.toneFamilies[0].colors[kSelectedContent] = grey(0.15f);
  c.overlayFamily.colors[kRestFill] = grey(0.2f);
  c.overlayFamily.colors[kSelectedContent] = grey(0.25f);
  c.overlayFamily.scalars[kCornerRadius] = {4, 1};
  for (int kind : {32, 50}) {
    const AppearanceFamily f = resolveAppearanceFamily(item(0, static_cast<std::uint8_t>(kind)), c);
    EXPECT_FLOAT_EQ(f.colors[kRestFill].r, 0.2f) << int(kind);
    // Selected content is set in both layers, and the merged family still comes out without it.
    EXPECT_EQ(f.colors[kSelectedContent].present, 0) << int(kind);
    EXPECT_FLOAT_EQ(f.scalars[kCornerRadius].value, 4);
  }
  EXPECT_FLOAT_EQ(resolveAppearanceFamily(item(0, 10), c).colors[kRestFill].r, 0.1f);
  EXPECT_EQ(resolveAppearanceFamily(item(0, 10), c).colors[kSelectedContent].present, 1);
  c.toneFamilies[5].colors[kContent] = grey(0.7f);
  EXPECT_FLOAT_EQ(resolveAppearanceFamily(item(7), c).colors[kContent].r, 0.7f);

  // For merged kinds the border is set in the base and the content in the overlay, so kind 35
  // shows both layers as 0.32 over 0.31. Kind 38 lays the combo overlay over the search family,
  // not the text input family.
  c.textInputFamily.colors[kBorder] = grey(0.31f);
  c.textInputOverlayFamily.colors[kContent] = grey(0.32f);
  c.searchInputFamily.colors[kBorder] = grey(0.33f);
  c.comboInputOverlayFamily.colors[kContent] = grey(0.34f);
  c.textAreaFamily.colors[kBorder] = grey(0.35f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 35), c).colors[kContent].r, 0.32f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 35), c).colors[kBorder].r, 0.31f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 36), c).colors[kBorder].r, 0.31f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 37), c).colors[kBorder].r, 0.33f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 38), c).colors[kContent].r, 0.34f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 38), c).colors[kBorder].r, 0.33f);
  EXPECT_FLOAT_EQ(textInputKindFamily(item(0, 60), c).colors[kBorder].r, 0.35f);

  // Control entries follow kinds 46, 47, 48, 49, 51, 52, so entry 1 is kind 47, while kind 50
  // falls in the gap and finds no border.
  c.controlFamilies[1].colors[kBorder] = grey(0.41f);
  EXPECT_FLOAT_EQ(controlKindFamily(item(0, 47), c).colors[kBorder].r, 0.41f);
  EXPECT_EQ(controlKindFamily(item(0, 50), c).colors[kBorder].present, 0);
  // Leaf entries follow kinds 29, 30, 53, 54, 55, so entry 2 is kind 53; kind 58 is not among
  // them.
  c.leafFamilies[2].colors[kBorder] = grey(0.42f);
  EXPECT_FLOAT_EQ(leafKindFamily(item(0, 53), c).colors[kBorder].r, 0.42f);
  EXPECT_EQ(leafKindFamily(item(0, 58), c).colors[kBorder].present, 0);
  // The base under the select overlay is the family of tone 3, although the item itself has tone
  // 0.
  c.toneFamilies[3].colors[kBorder] = grey(0.43f);
  c.selectOverlayFamily.colors[kContent] = grey(0.44f);
  EXPECT_FLOAT_EQ(selectFamily(item(0, 34), c).colors[kBorder].r, 0.43f);
  EXPECT_FLOAT_EQ(selectFamily(item(0, 34), c).colors[kContent].r, 0.44f);
  // Both families set the hovered fill, so the value tells them apart: kinds 42 and 44 show the
  // list's 0.51, kind 41 the menu item overlay's 0.52, and kind 43 finds neither.
  c.listFamily.colors[kHoveredFill] = grey(0.51f);
  c.menuItemOverlayFamily.colors[kHoveredFill] = grey(0.52f);
  EXPECT_FLOAT_EQ(rowAppearanceFamily(item(0, 42), c).colors[kHoveredFill].r, 0.51f);
  EXPECT_FLOAT_EQ(rowAppearanceFamily(item(0, 41), c).colors[kHoveredFill].r, 0.52f);
  EXPECT_FLOAT_EQ(rowAppearanceFamily(item(0, 44), c).colors[kHoveredFill].r, 0.51f);
  EXPECT_EQ(rowAppearanceFamily(item(0, 43), c).colors[kHoveredFill].present, 0);
  c.panelFamily.colors[kBorder] = grey(0.61f);
  // Surface entries start at kind 14, so entry 2 is kind 16; the border it lacks comes from the
  // panel family.
  c.surfaceFamilies[2].colors[kRestFill] = grey(0.62f);
  c.menuFamily.colors[kRestFill] = grey(0.63f);
  // Kind 25 layers the submenu family over the menu family: the border 0.64 comes from the first
  // and the fill 0.63 from the second.
  c.submenuFamily.colors[kBorder] = grey(0.64f);
  EXPECT_FLOAT_EQ(resolveSurfaceFamily(item(0, 16), c).colors[kRestFill].r, 0.62f);
  EXPECT_FLOAT_EQ(resolveSurfaceFamily(item(0, 16), c).colors[kBorder].r, 0.61f);
  EXPECT_FLOAT_EQ(resolveSurfaceFamily(item(0, 22), c).colors[kBorder].r, 0.61f);
  EXPECT_FLOAT_EQ(resolveSurfaceFamily(item(0, 25), c).colors[kRestFill].r, 0.63f);
  EXPECT_FLOAT_EQ(resolveSurfaceFamily(item(0, 25), c).colors[kBorder].r, 0.64f);
  EXPECT_EQ(resolveSurfaceFamily(item(0, 10), c).colors[kRestFill].present, 0);
}

}  // namespace
}  // namespace ui::paint
