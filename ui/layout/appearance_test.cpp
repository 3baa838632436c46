#include "ui/layout/appearance.h"

#include <gtest/gtest.h>

namespace ui::layout {
namespace {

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

TEST(Appearance, FamiliesMapToTheirStorageSlots) {
  LayoutContext c = defaultLayoutContext();
  for (std::uint8_t slot = 0; slot < 43; ++slot) {
    c.visuals[slot].integer = slot;
    c.visuals[slot].integerPresent = 1;
  }
  struct Case {
    std::uint8_t family, slot;
  };
  const Case cases[] = {{21, 0}, {14, 1}, {2, 2}, {5, 5}, {6, 6}, {13, 13}, {22, 14}, {15, 15}, {20, 20}, {1, 21},
                        {0, 22}, {35, 23}, {24, 24}, {42, 25}, {25, 26}, {41, 27}, {26, 28}, {34, 36}, {23, 37},
                        {36, 38}, {40, 42}};
  for (const Case& k : cases) EXPECT_EQ(themeVisual(c, k.family).integer, k.slot) << int(k.family);
  EXPECT_EQ(themeVisual(c, kEmptyAppearanceFamily).integerPresent, 0);
}

TEST(AppearanceDeathTest, AnUnknownFamilyEndsTheProcess) {
  const LayoutContext c = defaultLayoutContext();
  EXPECT_DEATH((void)themeVisual(c, 43), "invalid compiled appearance table");
}

}  // namespace
}  // namespace ui::layout
