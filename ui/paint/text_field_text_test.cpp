/*
 * Checks the text command and its font size rules on small hand-built nodes, mostly against the
 * default paint context. The cases cover baseline centring, size classes, agreement with the
 * layout engine's size, and pixel snapping.
 */
#include "ui/paint/text_field_text.h"

#include <gtest/gtest.h>

#include <string_view>

#include "ui/layout/intrinsic.h"

namespace ui::paint {
namespace {

// The node keeps a pointer into text and copies nothing, so the characters must outlive the node;
// the tests here pass string literals.
WidgetNode textWidget(std::string_view text, WidgetRect frame, std::uint8_t kind = 26, std::uint8_t sizeClass = 0) {
  WidgetNode n{};
  n.id = 7;
  n.kind = kind;
  n.sizeClass = sizeClass;
  n.label = text.data();
  n.labelLength = text.size();
  n.frame = frame;
  return n;
}

TEST(TextFieldText, CentresTheBaselineAndCarriesTheTextAndLayout) {
  PaintContext c = kDefaultPaintContext;
  c.foregroundColor = {0.25f, 0.5f, 0.75f, 1};
  WidgetNode n = textWidget("hello", {10, 30, 200, 20});
  n.textAlignment = 2;
  n.clipsContent = 1;
  DrawTextCommand t{};
  // A stale id set beforehand shows that the call replaces the command's old contents.
  t.source.id = 99;
  textFieldTextOrigin(t, n, c);
  EXPECT_EQ(t.source.id, 0u);
  EXPECT_EQ(t.source.face, c.textStyles[0]);
  EXPECT_EQ(std::string_view(t.source.text, t.source.textLength), "hello");
  EXPECT_FLOAT_EQ(t.source.size, 14);
  EXPECT_FLOAT_EQ(t.source.layout.lineHeight, 17.5f);
  EXPECT_FLOAT_EQ(t.source.layout.maxWidth, 200);
  EXPECT_EQ(t.source.layout.align, 2);
  EXPECT_EQ(t.source.layout.overflow, 1);
  EXPECT_EQ(t.source.hasLayout, 1);
  EXPECT_FLOAT_EQ(t.source.originX, 10);
  EXPECT_FLOAT_EQ(t.source.originY, 30 + 15.25f);  // max(14, 14 + (20 - 17.5) / 2)
  EXPECT_FLOAT_EQ(t.color.b, 0.75f);
  n.secondStyle = 1;
  textFieldTextOrigin(t, n, c);
  EXPECT_EQ(t.source.face, c.textStyles[1]);
}

TEST(TextFieldText, ALowFrameKeepsTheBaselineAtTheFontSize) {
  // Unclamped this would be 14 + (10 - 17.5) / 2 = 10.25, which would push the glyphs above the
  // frame's top, so the font size wins.
  EXPECT_FLOAT_EQ(centredBaselineOffset(10, 14), 14);
  EXPECT_FLOAT_EQ(centredBaselineOffset(20, 14), 15.25f);
}

TEST(TextFieldText, FontSizeBySizeClassAndKind) {
  // The default theme: base 14, a text widget's class 4 at the title size 28 and classes 5 to 7
  // at the display size 48; any other kind keeps the base above class 2.
  const PaintContext& c = kDefaultPaintContext;
  struct Case {
    std::uint8_t kind, sizeClass;
    float size;
  };
  // Kinds 35 and 39 stay at 14 from class 4 up, while kind 90 takes the title size at class 4 as
  // kind 26 does.
  const Case cases[] = {
      {26, 0, 14}, {26, 1, 13}, {26, 2, 15}, {26, 3, 14}, {26, 4, 28}, {26, 5, 48}, {26, 6, 48}, {26, 7, 48},
      {35, 1, 13}, {35, 2, 15}, {35, 4, 14}, {35, 5, 14}, {39, 7, 14}, {90, 4, 28},
  };
  for (const Case& k : cases) {
    const WidgetNode n = textWidget("x", {0, 0, 10, 10}, k.kind, k.sizeClass);
    EXPECT_FLOAT_EQ(textWidgetFontSize(n, c), k.size) << int(k.kind) << " class " << int(k.sizeClass);
    // The same size must come out through the command, since its line height and origin are
    // derived from it.
    DrawTextCommand t{};
    textFieldTextOrigin(t, n, c);
    EXPECT_FLOAT_EQ(t.source.size, k.size) << int(k.kind) << " class " << int(k.sizeClass);
  }
  // Class 1 never goes below 8.
  PaintContext small = kDefaultPaintContext;
  // Class 1 gives 8.5 - 1 = 7.5 here, which the lower bound raises to 8.
  small.baseFontSize = 8.5f;
  EXPECT_FLOAT_EQ(textWidgetFontSize(textWidget("x", {0, 0, 10, 10}, 26, 1), small), 8);
}

TEST(TextFieldText, LayoutAndPaintGiveATextTheSameSize) {
  // What layout measured a text at is what paint draws it at and what the pointer hit-tests.
  const LayoutContext layoutContext = defaultLayoutContext();
  for (std::uint8_t kind : {std::uint8_t{26}, std::uint8_t{35}, std::uint8_t{38}}) {
    for (std::uint8_t cls = 0; cls < 8; ++cls) {
      const WidgetNode n = textWidget("x", {0, 0, 10, 10}, kind, cls);
      EXPECT_FLOAT_EQ(textWidgetFontSize(n, kDefaultPaintContext), layout::textFontSize(n, layoutContext))
          << int(kind) << " class " << int(cls);
    }
  }
}

TEST(TextFieldText, SnapsTheOriginToDevicePixelsUnderTextSnapping) {
  PaintContext c = kDefaultPaintContext;
  c.scale = 2;
  c.snapText = 1;
  // The x origin becomes 10.3 x 2 = 20.6, rounded to 21 and divided back to 10.5.
  const WidgetNode n = textWidget("a", {10.3f, 0.1f, 50, 20});
  DrawTextCommand t{};
  textFieldTextOrigin(t, n, c);
  EXPECT_FLOAT_EQ(t.source.originX, 10.5f);
  EXPECT_FLOAT_EQ(t.source.originY, 15.5f);  // 15.35 x 2 = 30.7 -> 31
  // Snapping is still requested, but a scale of 0 cannot be divided by, so x keeps its exact
  // value.
  c.scale = 0;
  textFieldTextOrigin(t, n, c);
  EXPECT_FLOAT_EQ(t.source.originX, 10.3f);
}

}  // namespace
}  // namespace ui::paint
