// Selection in text inputs by pointer, through the runtime's event dispatch with the text
// services installed: a press places the caret under the point, a double click selects the
// word, a triple click the line (all of a single-line input), and a drag extends from the press.
#include <gtest/gtest.h>

#include "ui/text/text_measure.h"
#include "ui/text_editing/text_editing_fixture.h"

namespace ui::widgets {
namespace {

class PointerSelection : public TextEditingFixture {};

TEST_F(PointerSelection, PressesDoubleAndTripleClicksAndDrags) {
  const std::size_t f = field(35, 7, "hello big world", {10, 10, 300, 24});
  // Locate "big" by the caret the editor itself reports for the point after "hello b".
  CaretPosition mid{};
  const LayerServices& ls = state_->layerServices;
  ASSERT_NE(ls.locateCaretFromPoint, nullptr);
  float x = 10;
  for (; x < 300; x += 1) {
    ls.locateCaretFromPoint(ls.context, &mid, &at(f), x, 22, &state_->views[0].layoutContext);
    if (mid.present != 0 && mid.offset == 7) break;
  }
  ASSERT_EQ(mid.offset, 7u);
  ASSERT_EQ(press(x, 22, 1'000), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 7u);
  EXPECT_EQ(at(f).selection.focus, 7u) << "the press places the caret under the point";
  ASSERT_EQ(release(x, 22, 2'000), PlatformError::Success);
  ASSERT_EQ(press(x, 22, 3'000), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 6u);
  EXPECT_EQ(at(f).selection.focus, 9u) << "a double click selects \"big\"";
  ASSERT_EQ(release(x, 22, 4'000), PlatformError::Success);
  ASSERT_EQ(press(x, 22, 5'000), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 0u);
  EXPECT_EQ(at(f).selection.focus, 15u) << "a triple click selects a single-line input whole";
  ASSERT_EQ(release(x, 22, 6'000), PlatformError::Success);
  ASSERT_EQ(press(12, 22, 9'000'000'000), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, 0u);
  ASSERT_EQ(send(4, 305, 22, 9'000'000'100), PlatformError::Success);
  EXPECT_EQ(at(f).selection.anchor, 0u);
  EXPECT_EQ(at(f).selection.focus, 15u) << "a drag extends from the press";
  at(f).disabled = 1;
  ASSERT_EQ(release(305, 22, 9'000'000'200), PlatformError::Success);
  ASSERT_EQ(press(x, 22, 19'000'000'000), PlatformError::Success);
  EXPECT_EQ(at(f).selection.focus, 15u) << "a disabled input keeps its selection";
}

}  // namespace
}  // namespace ui::widgets
