// The text under the pointer through the paint settings' control query owner: with an owner
// answering the built-in rules every point selects what it selects without one; an owner answering
// its own font size for the widget selects as the built-in rule does at that size.
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ui/input/text_selection.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/control_frame.h"
#include "tests/support/ui_paint/builtin_control_query_program.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

using paint::testing_programs::builtinControlQueryProgram;

constexpr float kOwnedSize = 24;

// The built-in rules, but the font-size metric is kOwnedSize.
std::size_t fontSizeOwner(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const std::size_t n = builtinControlQueryProgram(question, length, answer, capacity);
  const auto* q = static_cast<const std::uint8_t*>(question);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (length == layout::widget_metric::kRequest && op == layout::widget_metric::kOperation &&
      q[layout::widget_metric::kCodeAt] == paint::control_metric::kBodyFont)
    putF(static_cast<std::uint8_t*>(answer) + layout::widget_metric::kValueAt, kOwnedSize);
  return n;
}

constexpr std::string_view kText = "the quick brown fox jumps over the lazy dog\nand runs on";

WidgetNode textWidget(const TextRun* run) {
  WidgetNode n{};
  n.id = 2;
  n.kind = 26;
  n.label = kText.data();
  n.labelLength = kText.size();
  n.frame = n.layoutFrame = {0, 0, 400, 80};
  n.noWrap = 1;
  n.spans = run;
  n.spanCount = run != nullptr ? 1 : 0;
  return n;
}

// The offsets a sweep of points over the first two lines selects.
std::vector<std::uint64_t> sweep(const WidgetNode& n, const PaintContext& context) {
  std::vector<std::uint64_t> out;
  for (const float y : {2.0f, 24.0f, 40.0f})
    for (float x = 0; x < 400; x += 9) {
      const TextPointerRange r = textRangeFromPoint(n, x, y, std::nullopt, context);
      out.push_back(r.present != 0 ? r.end : ~0ULL);
    }
  return out;
}

TEST(TextPointerMetric, TheOwnersFontSizeIsTheSizeThePointerMeasures) {
  TextRun run{};
  run.text = kText.data();
  run.length = kText.size();
  const struct {
    const char* what;
    const TextRun* run;
  } widgets[] = {{"plain text", nullptr}, {"text with spans", &run}};
  for (const auto& w : widgets) {
    SCOPED_TRACE(w.what);
    const WidgetNode n = textWidget(w.run);
    PaintContext plain = kDefaultPaintContext, builtin = plain, owned = plain, larger = plain;
    builtin.controlQueryHook = paint::paintHookSlot(builtinControlQueryProgram);
    owned.controlQueryHook = paint::paintHookSlot(fontSizeOwner);
    larger.baseFontSize = kOwnedSize;
    ASSERT_NE(plain.baseFontSize, kOwnedSize);
    const std::vector<std::uint64_t> atBase = sweep(n, plain);
    EXPECT_EQ(sweep(n, builtin), atBase) << "a built-in-rule owner selects as without";
    const std::vector<std::uint64_t> atOwned = sweep(n, owned);
    EXPECT_NE(atOwned, atBase);
    EXPECT_EQ(atOwned, sweep(n, larger)) << "the owner's size is the size measured";
  }
}

}  // namespace
}  // namespace ui::input
