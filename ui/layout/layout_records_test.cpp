/*
 * Checks the record rules against fixed values: wire codes, the float mask, scales and families,
 * and the default context. The tests share no state, so they can run in any order. Inside the
 * families test one context is changed step by step, so there the order of the lines matters.
 */
#include "ui/layout/layout_records.h"

#include <gtest/gtest.h>

namespace ui::layout {
namespace {

TEST(LayoutRecords, KindWireCodesAreTheLowSixBitsWith63SentAs0) {
  EXPECT_EQ(widgetKindWireCode(0xFF), 0);
  // 0x7E is 126, whose low six bits are 62, the largest code that is sent unchanged.
  EXPECT_EQ(widgetKindWireCode(0x7E), 62);
  EXPECT_EQ(widgetKindWireCode(37), 37);
  EXPECT_EQ(widgetKindWireCode(63), 0);
  EXPECT_EQ(widgetKindWireCode(64 + 5), 5);
}

TEST(LayoutRecords, FloatSemanticsFollowThisMachinesMinAndMax) {
  // glibc's fmin and fmax are the IEEE 754-2008 minNum and maxNum: a signalling NaN operand
  // gives NaN, while clamping it lands on 0.
  EXPECT_EQ(floatSemanticsMask(), 31);
}

TEST(LayoutRecords, ScalesAndFamilies) {
  const float density[] = {0.875f, 1.0f, 1.125f, 0.0f};
  for (std::uint8_t d = 0; d < 4; ++d) EXPECT_EQ(densityScale(d), density[d]);
  const float size[] = {1.0f, 0.875f, 1.125f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(sizeClassScale(s), size[s]);
  LayoutContext c = defaultLayoutContext();
  c.density = 2;
  // 16 * 1.125 = 18, and 18 * 0.875 = 15.75.
  EXPECT_FLOAT_EQ(scaleByDensityAndSize(16, c, 1), 16 * 1.125f * 0.875f);

  EXPECT_EQ(controlLabelFamily(defaultLayoutContext()), kFamilyMedium);
  c.textFamily = 4;
  EXPECT_EQ(controlLabelFamily(c), 4u);
  // Text family 4 is still set, so getting 6 shows that the override wins over it.
  c.familyOverride = 6;
  c.familyOverridePresent = 1;
  EXPECT_EQ(controlLabelFamily(c), 6u);

  struct Case {
    std::uint8_t weight, italic, monospace;
    std::uint64_t textFamily, want;
  };
  // The last two rows show the precedence: monospace beats bold italic, and text family 3 passes
  // through without being refined.
  const Case cases[] = {{0, 0, 0, 1, 1}, {0, 1, 0, 1, 5}, {1, 0, 0, 1, 3}, {1, 1, 0, 1, 6},
                        {2, 0, 0, 1, 4}, {2, 1, 0, 1, 6}, {2, 1, 1, 1, 2}, {2, 1, 0, 3, 3}};
  for (const Case& k : cases) {
    TextRun run{};
    run.weight = k.weight;
    run.italic = k.italic;
    run.monospace = k.monospace;
    EXPECT_EQ(runFamily(run, k.textFamily, 2), k.want) << int(k.weight) << int(k.italic) << int(k.monospace);
  }
}

TEST(LayoutRecords, TheDefaultContextCarriesNoHooksAndTheThemeValues) {
  const LayoutContext c = defaultLayoutContext();
  EXPECT_EQ(c.hostTextMeasurer, nullptr);
  EXPECT_EQ(c.widgetMetricOwner, nullptr);
  EXPECT_EQ(c.layoutProgramHook, nullptr);
  EXPECT_EQ(c.textFamily, 1u);
  EXPECT_EQ(c.monoFamily, 2u);
  EXPECT_EQ(c.fontSize, 14.0f);
  EXPECT_EQ(c.controlHeight, 32.0f);
  EXPECT_EQ(c.spaceMd, 12.0f);
  EXPECT_EQ(c.density, 1);
}

}  // namespace
}  // namespace ui::layout
