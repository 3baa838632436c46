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

// The open composition entry of a field: the newest entry with the composition flag set.
const TextHistoryEntry* openCompositionEntry(const TextHistoryStore& store, std::uint64_t widgetId) {
  for (std::uint64_t i = store.count; i > 0; --i)
    if (store.entries[i - 1].widgetId == widgetId && store.entries[i - 1].compositionOpen != 0)
      return &store.entries[i - 1];
  return nullptr;
}

TEST_F(PointerSelection, APressAndADragInAComposingFieldCarryTheCompositionEntrysSelection) {
  const std::size_t f = field(35, 7, "ab", {10, 10, 300, 24});
  focus(f);
  ASSERT_EQ(compose("ni"), PlatformError::Success);
  ASSERT_EQ(textOf(f), "abni");
  ASSERT_NE(openCompositionEntry(text().history, 7), nullptr);
  // The press ends the composition with its text kept: the entry becomes an ordinary undo entry
  // whose selection after is the caret the press placed.
  ASSERT_EQ(press(12, 22, 1'000), PlatformError::Success);
  ASSERT_EQ(at(f).selection.focus, 0u);
  EXPECT_EQ(at(f).composition.present, 0);
  ASSERT_EQ(text().history.count, 1u);
  const TextHistoryEntry& ended = text().history.entries[0];
  EXPECT_EQ(ended.compositionOpen, 0);
  EXPECT_EQ(ended.lengthAfter, 4u);
  EXPECT_EQ(ended.anchorAfter, 0u);
  EXPECT_EQ(ended.focusAfter, 0u) << "the ended composition's entry keeps the caret the press placed";
  // A drag while a new composition is open keeps the entry open and moves its selection after.
  ASSERT_EQ(compose("x"), PlatformError::Success);
  ASSERT_EQ(textOf(f), "xabni");
  const TextHistoryEntry* open = openCompositionEntry(text().history, 7);
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(send(4, 305, 22, 1'100), PlatformError::Success);
  ASSERT_EQ(at(f).selection.anchor, 1u);
  ASSERT_EQ(at(f).selection.focus, 5u);
  ASSERT_EQ(openCompositionEntry(text().history, 7), open) << "the composition goes on";
  EXPECT_EQ(open->anchorAfter, 1u);
  EXPECT_EQ(open->focusAfter, 5u);
  EXPECT_EQ(open->lengthAfter, 5u);
}

}  // namespace
}  // namespace ui::widgets
