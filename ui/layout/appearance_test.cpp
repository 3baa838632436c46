/*
 * Checks the scalar rule, the byte layout of the appearance request and the mapping of families to
 * storage slots. Compiled functions are played by local ones with the hook's signature, which are
 * put into a node's appearanceOwner and reached through resolveAppearanceScalar or the intrinsic
 * measurement. The one that follows the built-in rule copies each request it accepts into a shared
 * buffer, so a test must read that buffer before the next call overwrites it. Death tests cover
 * the two inputs that end the process.
 */
#include "ui/layout/appearance.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ui/layout/intrinsic.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/paint_context.h"

namespace ui::layout {
namespace {

// The steps build on one another: style and override stay set once given, so each new value must
// beat the ones before it. The final -3 must give 0 rather than fall back to the style's 5.
TEST(Appearance, ScalarsComeFromTheWidgetThenTheStyleThenTheDefault) {
  WidgetNode w{};
  VisualStyle style{};
  EXPECT_EQ(resolveAppearanceScalar(w, style, 3), 3.0f);
  style.scalar = 5;
  style.scalarPresent = 1;
  EXPECT_EQ(resolveAppearanceScalar(w, style, 3), 5.0f);
  w.overrideScalar = 7;
  w.overrideScalarPresent = 1;
  EXPECT_EQ(resolveAppearanceScalar(w, style, 3), 7.0f);
  w.overrideScalar = -3;
  EXPECT_EQ(resolveAppearanceScalar(w, style, 3), 0.0f);
}

namespace ar = appearance_request;

// Copies the bytes out, as a request is a byte array and a cast pointer could be misaligned for a
// float.
float floatAt(const std::uint8_t* at) {
  float v;
  std::memcpy(&v, at, 4);
  return v;
}
std::uint32_t wordAt(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// A compiled appearance function answering the scalar query by the built-in rule, read from the
// request alone (test code standing in for an application's function). The last request is kept.
std::uint8_t gLastRequest[ar::kSize];
std::size_t builtinScalarFunction(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // A question of the wrong size, tag or query gets a 0-byte answer, which the caller rejects as
  // the wrong size, so a malformed request cannot pass unnoticed.
  if (length != ar::kSize || capacity < 4 || r[ar::kTagAt] != ar::kTag || r[ar::kQueryAt] != ar::kScalarQuery) return 0;
  std::memcpy(gLastRequest, r, ar::kSize);
  float v = floatAt(r + ar::kDefaultValueAt);
  // Bit 7 of the override mask and bit 10 of the style mask are the two scalars; the override is
  // looked at first, as in the built-in rule.
  if ((wordAt(r + ar::kOverrideMaskAt) & (1u << 7)) != 0) v = floatAt(r + ar::kOverrideScalarAt);
  else if ((wordAt(r + ar::kStyleMaskAt) & (1u << 10)) != 0) v = floatAt(r + ar::kStyleScalarAt);
  v = v < 0 ? 0 : v;
  std::memcpy(answer, &v, 4);
  return 4;
}
std::size_t ownScalarFunction(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // Runs the built-in answer first for its request checks and its recording, then overwrites the
  // value. No case below resolves to 4.5, so seeing it proves that the function's own answer was
  // used.
  if (builtinScalarFunction(question, length, answer, capacity) != 4) return 0;
  const float own = 4.5f;
  std::memcpy(answer, &own, 4);
  return 4;
}
// Claims 3 bytes, which fit the 4-byte buffer but are not the exact size required.
std::size_t shortScalarFunction(const void*, std::size_t, void*, std::size_t) { return 3; }

// The inverse of the cast resolveAppearanceScalar makes before it calls the hook.
AppearanceOwner ownerOf(ExtensionHook hook) { return reinterpret_cast<const void*>(hook); }

// The theme bytes 272 to 451 of a request: the built-in theme's nine colours, then its nine
// values, where paint's appearance requests carry them.
void expectBuiltInTheme(const std::uint8_t* r) {
  // The offsets 272 and 416 are written out here rather than taken from the header's constants, so
  // moving a constant makes this fail.
  const PaintContext& t = kDefaultPaintContext;
  const PaintColor colors[] = {t.surfaceColor, t.controlColor,  t.controlHoverColor,   t.controlActiveColor, t.foregroundColor,
                               t.borderColor,  t.primaryColor,  t.primaryContentColor, t.tintColor};
  for (std::size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* at = r + 272 + 16 * i;
    EXPECT_EQ(floatAt(at), colors[i].r);
    EXPECT_EQ(floatAt(at + 4), colors[i].g);
    EXPECT_EQ(floatAt(at + 8), colors[i].b);
    EXPECT_EQ(floatAt(at + 12), colors[i].a);
  }
  const float values[] = {t.disabledOpacity, t.hoverAlphaFactor, t.pressAlphaFactor, t.secondaryHoverAlphaFactor,
                          t.tintAlpha,       t.tintHoverAlpha,   t.tintPressAlpha,   t.defaultBorderWidth,
                          t.cornerRadius};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(floatAt(r + 416 + 4 * i), values[i]) << "value " << i;
  // The theme is not blank: the foreground is dark on a white surface, and some value is set.
  EXPECT_EQ(floatAt(r + 272), 1.0f);
  // The foreground is colour 4, so its red component lies at 272 + 64 = 336.
  EXPECT_LT(floatAt(r + 272 + 16 * 4), 0.5f);
  EXPECT_NE(floatAt(r + 416), 0.0f);
}

// Each case is measured without an owner, then with a function that applies the same rule to the
// request alone. Equal sizes show that the request carries everything the rule needs.
TEST(Appearance, TheAppearanceFunctionAnswersTheSeparatorsThickness) {
  LayoutContext c = defaultLayoutContext();
  c.separatorThickness = 2;
  struct Case {
    const char* name;
    float override;
    std::uint8_t overridePresent;
    float style;
    std::uint8_t stylePresent;
  };
  // With the default of 2 set above, the rule gives 2, 3, 6 and 0 for these cases.
  const Case cases[] = {{"default", 0, 0, 0, 0}, {"family", 0, 0, 3, 1}, {"override", 6, 1, 3, 1},
                        {"negative override", -3, 1, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WidgetNode w{};
    w.kind = 53;
    w.sizeClass = 2;
    w.disabled = 1;
    w.overrideScalar = k.override;
    w.overrideScalarPresent = k.overridePresent;
    // The context is shared by all cases, so value and flag are both rewritten each time;
    // otherwise the 3 of an earlier case would leak into the last one.
    c.visuals[42].scalar = k.style;  // family 40 lies in the last slot
    c.visuals[42].scalarPresent = k.stylePresent;
    const Size plain = measureIntrinsicSize(w, c, 0);
    w.appearanceOwner = ownerOf(builtinScalarFunction);
    const Size owned = measureIntrinsicSize(w, c, 0);
    EXPECT_EQ(owned.height, plain.height);
    EXPECT_EQ(owned.width, plain.width);
    EXPECT_EQ(gLastRequest[ar::kKindAt], 53);
    EXPECT_EQ(gLastRequest[ar::kSizeClassAt], 2);
    EXPECT_EQ(gLastRequest[ar::kStateAt], ar::kStateDisabled);
    EXPECT_EQ(floatAt(gLastRequest + ar::kDefaultValueAt), 2.0f);
    // Byte 12 of the default colour is its alpha, 1 for the opaque black the scalar query passes.
    EXPECT_EQ(floatAt(gLastRequest + ar::kDefaultColorAt + 12), 1.0f);
    expectBuiltInTheme(gLastRequest);
    w.appearanceOwner = ownerOf(ownScalarFunction);
    EXPECT_EQ(measureIntrinsicSize(w, c, 0).height, 4.5f);
  }
}

TEST(Appearance, TheRequestPinsEveryField) {
  LayoutContext c = defaultLayoutContext();
  c.stackGapTheme = 1;
  c.visualExtraColor = {0.1f, 0.2f, 0.3f, 0.4f, 1};
  WidgetNode w{};
  w.kind = 64 + 53;  // only the low 6 bits travel
  w.sizingMode = 3;
  w.sizeClass = 1;
  w.stateFlag1 = 1, w.expanded = 1, w.stateFlag3 = 1, w.overrideState = 1;
  w.presentation = 2;
  w.overrideColors[5] = {1, 2, 3, 4, 1};
  w.overrideInteger = 77, w.overrideIntegerPresent = 1;
  w.overrideScalar = 1.5f, w.overrideScalarPresent = 1;
  VisualStyle style{};
  style.colors[8] = {5, 6, 7, 8, 1};
  style.colors[3] = {9, 9, 9, 9, 0};  // absent: zero on the wire
  style.integer = 12, style.integerPresent = 1;
  style.scalar = 2.5f, style.scalarPresent = 1;
  std::uint8_t r[ar::kSize];
  // Filling the buffer with a non-zero pattern first makes the zero checks below meaningful: they
  // hold only if the fill clears what it does not write.
  std::memset(r, 0xA5, sizeof r);
  EXPECT_EQ(fillAppearanceRequest(r, w, c, 24, style, {0, 0, 0, 1, 1}, 6.0f), 6.0f);
  EXPECT_EQ(r[0], 16);
  EXPECT_EQ(r[1], 24);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 53);
  EXPECT_EQ(r[4], 3);
  EXPECT_EQ(r[5], 1);
  // The disabled bit (1) is missing because the node is left enabled, so the byte is 30.
  EXPECT_EQ(r[6], 2 | 4 | 8 | 16);
  EXPECT_EQ(r[7], 3);
  EXPECT_EQ(wordAt(r + 8), (1u << 8) | (1u << 9) | (1u << 10));
  // Style colour 8 starts at 12 + 128 = 140 and ends at 155, right before the integer at 156.
  EXPECT_EQ(floatAt(r + 12 + 16 * 8), 5.0f);
  EXPECT_EQ(floatAt(r + 12 + 16 * 8 + 12), 8.0f);
  EXPECT_EQ(wordAt(r + 12 + 16 * 3), 0u);
  EXPECT_EQ(wordAt(r + 156), 12u);
  EXPECT_EQ(floatAt(r + 160), 2.5f);
  EXPECT_EQ(wordAt(r + 164), (1u << 5) | (1u << 6) | (1u << 7));
  EXPECT_EQ(floatAt(r + 168 + 16 * 5), 1.0f);
  EXPECT_EQ(floatAt(r + 168 + 16 * 5 + 12), 4.0f);
  EXPECT_EQ(wordAt(r + 264), 77u);
  EXPECT_EQ(floatAt(r + 268), 1.5f);
  expectBuiltInTheme(r);
  EXPECT_EQ(r[452], 1);
  EXPECT_EQ(floatAt(r + 456), 0.1f);
  EXPECT_EQ(floatAt(r + 468), 0.4f);
  // Alpha of the default colour, at 472 + 12.
  EXPECT_EQ(floatAt(r + 484), 1.0f);
  EXPECT_EQ(floatAt(r + 488), 6.0f);
  EXPECT_EQ(wordAt(r + 492), 0u);
}

TEST(AppearanceDeathTest, AScalarAnswerOfTheWrongSizeEndsTheProcess) {
  WidgetNode w{};
  w.kind = 53;
  w.appearanceOwner = ownerOf(shortScalarFunction);
  EXPECT_DEATH((void)resolveAppearanceScalar(w, VisualStyle{}, 1), "invalid compiled appearance scalar");
}

TEST(Appearance, FamiliesMapToTheirStorageSlots) {
  LayoutContext c = defaultLayoutContext();
  // Each record is stamped with its own slot number, so the integer read back through a family
  // code names the slot it came from.
  for (std::uint8_t slot = 0; slot < 43; ++slot) {
    c.visuals[slot].integer = slot;
    c.visuals[slot].integerPresent = 1;
  }
  struct Case {
    std::uint8_t family, slot;
  };
  // The pairs sit mostly where runs of consecutive codes start, end or are broken, as a misplaced
  // entry in the order shifts what follows it.
  const Case cases[] = {{21, 0}, {14, 1}, {2, 2}, {5, 5}, {6, 6}, {13, 13}, {22, 14}, {15, 15}, {20, 20}, {1, 21},
                        {0, 22}, {35, 23}, {24, 24}, {42, 25}, {25, 26}, {41, 27}, {26, 28}, {34, 36}, {23, 37},
                        {36, 38}, {40, 42}};
  for (const Case& k : cases) EXPECT_EQ(themeVisual(c, k.family).integer, k.slot) << int(k.family);
  // Every theme record has its integer flag set by now, so a clear flag shows that the empty
  // record came from outside the theme.
  EXPECT_EQ(themeVisual(c, kEmptyAppearanceFamily).integerPresent, 0);
}

TEST(AppearanceDeathTest, AnUnknownFamilyEndsTheProcess) {
  const LayoutContext c = defaultLayoutContext();
  // 43 is the first code past the last family.
  EXPECT_DEATH((void)themeVisual(c, 43), "invalid compiled appearance table");
}

}  // namespace
}  // namespace ui::layout
