/*
 * Checks the exact command sequence that drawInsideWrappers puts around a widget's own drawing.
 * Each test builds a List, passes drawOne as the widget callback, then reads the command kinds,
 * counts and matrices straight out of the list's array. The callback appends one easily recognised
 * command, so whatever surrounds it came from the wrappers.
 */
#include "ui/paint/widget_wrappers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace ui::paint {
namespace {

PlatformError drawOne(void*, DisplayListBuffer& list) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.elementId = 99;
  c.fillRect.rect = {0, 0, 5, 5};
  return copyDisplayListCommand(list, c);
}

// The buffer holds raw pointers into its sibling members, so it has to be declared after side,
// whose pointer its initialiser reads. The 16 repeats the length of commands.
struct List {
  std::unique_ptr<DisplayListSideData> side = std::make_unique<DisplayListSideData>();
  RenderCommand commands[16]{};
  DisplayListBuffer buffer{commands, 0, 16, side.get()};
};

TEST(WidgetWrappers, OpacityOffsetAndTransformWrapTheWidgetInOrder) {
  List l;
  const float s = std::sin(0.5f), c = std::cos(0.5f);
  // With an angle of 0.5, s is about 0.479. The inverse of a rotation is its transpose, so b turns
  // from s into -s in the undoing command, within a rounding tolerance.
  const RenderTransform rotation{c, s, -s, c, 0, 0};
  ASSERT_EQ(drawInsideWrappers(l.buffer, 0.5f, {3, 4}, rotation, drawOne, nullptr), PlatformError::Success);
  // An assertion rather than an expectation, because the lines below index commands that exist
  // only if the count is right.
  ASSERT_EQ(l.buffer.count, 7u);
  const std::uint8_t kinds[7] = {2, 4, 4, 5, 4, 4, 3};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(l.commands[i].kind, kinds[i]) << i;
  EXPECT_FLOAT_EQ(l.commands[0].opacity.opacity, 0.5f);
  EXPECT_FLOAT_EQ(l.commands[1].transform.e, 3);
  EXPECT_FLOAT_EQ(l.commands[1].transform.f, 4);
  EXPECT_FLOAT_EQ(l.commands[2].transform.b, s);
  EXPECT_NEAR(l.commands[4].transform.b, -s, 1e-6);
  EXPECT_FLOAT_EQ(l.commands[5].transform.e, -3);
  EXPECT_FLOAT_EQ(l.commands[5].transform.f, -4);
}

TEST(WidgetWrappers, InvisibleAndSingularWidgetsAppendNothing) {
  // Negative zero equals 0 in a comparison but has different bits, so a bytewise identity test
  // would add transforms and break the count of two below.
  const RenderTransform identity{1, 0, 0, 1, -0.0f, 0};
  List zero;
  EXPECT_EQ(drawInsideWrappers(zero.buffer, 0, {}, identity, drawOne, nullptr), PlatformError::Success);
  EXPECT_EQ(drawInsideWrappers(zero.buffer, -1, {}, identity, drawOne, nullptr), PlatformError::Success);
  EXPECT_EQ(zero.buffer.count, 0u);
  // The determinant is 1 * 4 - 2 * 2 = 0, so no inverse exists to undo this transform. The error
  // must come before anything is appended.
  EXPECT_EQ(drawInsideWrappers(zero.buffer, 1, {}, RenderTransform{1, 2, 2, 4, 0, 0}, drawOne, nullptr),
            PlatformError::InvalidTransform);
  EXPECT_EQ(zero.buffer.count, 0u);
  // -0 counts as identity; opacity 1.5 and NaN draw without push_opacity.
  List plain;
  EXPECT_EQ(drawInsideWrappers(plain.buffer, 1.5f, {}, identity, drawOne, nullptr), PlatformError::Success);
  EXPECT_EQ(drawInsideWrappers(plain.buffer, std::numeric_limits<float>::quiet_NaN(), {}, identity, drawOne, nullptr),
            PlatformError::Success);
  ASSERT_EQ(plain.buffer.count, 2u);
  EXPECT_EQ(plain.commands[0].kind, 5);
  EXPECT_EQ(plain.commands[1].kind, 5);
}

}  // namespace
}  // namespace ui::paint
