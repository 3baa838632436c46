/*
 * Builds bare widget nodes, runs them through font size, insets, line layout, content rectangle
 * and overflow, and compares the results with numbers worked out by hand. The expectations rest on
 * the default metrics (base size 14, line height 17.5, inset 12), so changing one of those breaks
 * many cases at once. Several tests pass 14 and 12 as literals where a caller would pass the
 * computed font size and leading inset. The width cache test advances the shared measurement
 * generation, and one test runs in a child process because it takes away its own address space.
 */
#include "ui/layout/text_field.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>

#include <bit>
#include <string>
#include <string_view>

#include "ui/text/text_measure.h"
#include "ui/layout/paragraph.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

// The node borrows the label's bytes, so the string behind the view must outlive it; the callers
// pass literals or locals. Fields not set here are zero. The default frame leaves 200 - 12 - 12 =
// 176 for text.
WidgetNode field(std::uint8_t kind, std::string_view label = "", WidgetRect frame = {0, 0, 200, 32}) {
  WidgetNode w{};
  w.kind = kind;
  w.label = label.data();
  w.labelLength = label.size();
  w.frame = frame;
  return w;
}

const LayoutContext kContext = defaultLayoutContext();

TEST(NumberColumn, DigitCountsAndSizes) {
  WidgetNode w = field(26);
  EXPECT_EQ(measureNumberColumnWidth(w, kContext), 0.0f);
  struct Case {
    std::uint8_t column;
    int digits;
  };
  // The low seven bits are a digit count held between 3 and 20, so 1 gives 3 and 30 gives 20. 0x80
  // alone gives one digit, while 0x80 | 5 gives 5. A digit is 0.6 of the font size wide and 12 is
  // added: 3 digits at 14 take 25.2 + 12 = 37.2.
  const Case cases[] = {{0x80, 1}, {1, 3}, {2, 3}, {3, 3}, {7, 7}, {20, 20}, {30, 20}, {0x80 | 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.column));
    w.numberColumn = c.column;
    EXPECT_FLOAT_EQ(measureNumberColumnWidth(w, kContext), 0.6f * 14 * float(c.digits) + 12);
  }
  w.numberColumn = 3;
  w.sizeClass = 5;
  EXPECT_FLOAT_EQ(measureNumberColumnWidth(w, kContext), 0.6f * 48 * 3 + 12);  // display size
  w.sizeClass = 4;
  EXPECT_FLOAT_EQ(measureNumberColumnWidth(w, kContext), 0.6f * 28 * 3 + 12);  // heading size
  for (const std::uint8_t sizeClass : {std::uint8_t{6}, std::uint8_t{7}}) {  // the display size is for class 5 only
    w.sizeClass = sizeClass;
    EXPECT_FLOAT_EQ(measureNumberColumnWidth(w, kContext), 0.6f * 14 * 3 + 12) << int(sizeClass);
  }
  WidgetNode small = field(35);
  small.numberColumn = 3;
  small.sizeClass = 1;
  LayoutContext tiny = kContext;
  // A base of 8.5 is low enough for size class 1 to hit the floor, so the width is 0.6 * 8 * 3 +
  // 12 = 26.4.
  tiny.fontSize = 8.5f;
  EXPECT_FLOAT_EQ(measureNumberColumnWidth(small, tiny), 0.6f * 8 * 3 + 12);  // never below 8
  small.sizeClass = 5;  // display size is for kind 26 only
  EXPECT_FLOAT_EQ(measureNumberColumnWidth(small, tiny), 0.6f * 8.5f * 3 + 12);
}

TEST(TextFieldInsets, IconFieldsReserveTheirSlots) {
  WidgetNode empty37 = field(37);
  const float size = textFieldFontSize(empty37, kContext);
  EXPECT_EQ(size, 14.0f);
  const float leading = textFieldLeadingInset(empty37, kContext);
  EXPECT_EQ(leading, 32.0f);  // 12 + max(8, 12) + 8
  EXPECT_EQ(textFieldTrailingInset(empty37, kContext, size, leading), 32.0f);
  const WidgetNode typed37 = field(37, "query");
  // Text in an enabled kind 37 field widens the trailing inset by 10; an empty or disabled one
  // stays at 32.
  EXPECT_EQ(textFieldTrailingInset(typed37, kContext, size, leading), 42.0f);
  WidgetNode disabled37 = typed37;
  disabled37.disabled = 1;
  EXPECT_EQ(textFieldTrailingInset(disabled37, kContext, size, leading), 32.0f);
  const WidgetNode plain38 = field(38);
  // Kind 38 takes the wider inset even when its label is empty.
  EXPECT_EQ(textFieldTrailingInset(plain38, kContext, size, textFieldLeadingInset(plain38, kContext)), 42.0f);

  WidgetNode small35 = field(35);
  small35.sizeClass = 1;
  EXPECT_EQ(textFieldFontSize(small35, kContext), 13.0f);
  EXPECT_EQ(textFieldLeadingInset(small35, kContext), 10.0f);
  WidgetNode large35 = field(35);
  large35.sizeClass = 2;
  EXPECT_EQ(textFieldLeadingInset(large35, kContext), 14.0f);
  LayoutContext compact = kContext;
  compact.density = 0;
  EXPECT_EQ(textFieldLeadingInset(field(35), compact), 12.0f * 0.875f);

  WidgetNode code = field(39);
  code.monospace = 1;
  EXPECT_EQ(textFieldLeadingInset(code, kContext), 0.0f);  // no number column
  code.numberColumn = 3;
  EXPECT_FLOAT_EQ(textFieldLeadingInset(code, kContext), 0.6f * 14 * 3 + 12);
  // A monospace field has no trailing inset even with a number column in front; 37.2 is the
  // leading inset of three digits at 14.
  EXPECT_EQ(textFieldTrailingInset(code, kContext, 14, 37.2f), 0.0f);
}

TEST(TextFieldLayoutRules, WrapModeAndContentRectangle) {
  // A single-line field is centred vertically.
  WidgetNode w = field(35, "", {0, 0, 200, 20});
  TextFieldLayout l = textFieldLayout(w, kContext, 14, 12);
  EXPECT_EQ(l.wrapMode, 0);
  EXPECT_EQ(l.lineHeight, 17.5f);
  EXPECT_EQ(l.wrapWidth, 176.0f);
  EXPECT_EQ(l.flag1, 1);
  WidgetRect r = computeWidgetContentSize(w, kContext, l, 14, 12);
  // Half of the spare height goes above the line: (20 - 17.5) / 2 = 1.25.
  EXPECT_FLOAT_EQ(r.y, 1.25f);
  EXPECT_FLOAT_EQ(r.height, 17.5f);
  EXPECT_EQ(r.x, 12.0f);
  EXPECT_EQ(r.width, 176.0f);
  w.frame.height = 10;
  // A frame shorter than the line is not centred, which would give y = -3.75; the rectangle starts
  // at the top and is cut to the frame's height.
  r = computeWidgetContentSize(w, kContext, textFieldLayout(w, kContext, 14, 12), 14, 12);
  EXPECT_EQ(r.y, 0.0f);
  EXPECT_EQ(r.height, 10.0f);

  // Kind 36 wraps from 2.25 line heights.
  WidgetNode area = field(36, "", {0, 0, 200, 2.25f * 17.5f});
  EXPECT_EQ(textFieldLayout(area, kContext, 14, 12).wrapMode, 1);
  // The limit is 2.25 * 17.5 = 39.375 and is inclusive, so losing 0.01 is enough to turn wrapping
  // off.
  area.frame.height -= 0.01f;
  EXPECT_EQ(textFieldLayout(area, kContext, 14, 12).wrapMode, 0);
  WidgetNode multi = field(39, "", {0, 0, 200, 100});
  l = textFieldLayout(multi, kContext, 14, 12);
  EXPECT_EQ(l.wrapMode, 1);
  r = computeWidgetContentSize(multi, kContext, l, 14, 12);
  EXPECT_EQ(r.y, 8.0f);  // spaceSm
  // The vertical padding of 8 is taken off at top and bottom: 100 - 16 = 84.
  EXPECT_EQ(r.height, 84.0f);
  WidgetNode code = field(35);
  code.monospace = 1;
  EXPECT_EQ(textFieldLayout(code, kContext, 14, 0).wrapMode, 1);
  code.noWrap = 1;
  EXPECT_EQ(textFieldLayout(code, kContext, 14, 0).wrapMode, 0);

  // Narrower than both insets.
  WidgetNode narrow = field(35, "text", {0, 0, 10, 32});
  l = textFieldLayout(narrow, kContext, 14, 12);
  // 10 - 12 - 12 is negative. The wrap width is held at 1, while the content width below goes to 0
  // and so reports no overflow.
  EXPECT_EQ(l.wrapWidth, 1.0f);
  r = computeWidgetContentSize(narrow, kContext, l, 14, 12);
  EXPECT_EQ(r.width, 0.0f);
  EXPECT_EQ(measureTextOverflow(narrow, kContext, l, 14, 12), 0.0f);

  // A negative width extends to the left of the origin.
  WidgetNode left = field(35, "", {100, 50, -80, 32});
  r = computeWidgetContentSize(left, kContext, textFieldLayout(left, kContext, 14, 12), 14, 12);
  // The frame spans 20 to 100, so the content starts at 20 + 12 = 32 and is 80 - 24 = 56 wide.
  EXPECT_EQ(r.x, 100.0f - 80.0f + 12.0f);
  EXPECT_EQ(r.width, 56.0f);
}

TEST(TextFieldLines, SingleLineKindsSeeLineBreaksAsSpaces) {
  const WidgetNode single = field(35, "ab\ncd");
  TextFieldLayout l = textFieldLayout(single, kContext, 14, 12);
  EXPECT_EQ(wrapWidgetText(single, 1, l, 14), 1u);
  EXPECT_EQ(controlIntrinsicHeight(single, kContext), 17.5f);
  const WidgetNode multi = field(39, "a\n", {0, 0, 200, 100});
  EXPECT_EQ(wrapWidgetText(multi, 1, textFieldLayout(multi, kContext, 14, 12), 14), 2u);
  EXPECT_EQ(controlIntrinsicHeight(multi, kContext), 35.0f);
  const WidgetNode wrapped = field(39, "aaaa bbbb cccc", {0, 0, 24 + 40, 100});  // 40 wide for text
  // The 64 wide frame less two insets of 12 leaves 40, room for one four-letter word per line.
  EXPECT_EQ(wrapWidgetText(wrapped, 1, textFieldLayout(wrapped, kContext, 14, 12), 14), 3u);
  EXPECT_EQ(wrapWidgetText(field(39), 1, textFieldLayout(field(39), kContext, 14, 12), 14), 1u);
  EXPECT_EQ(controlIntrinsicHeight(field(26, "x"), kContext), 0.0f);
}

// With no address space left for the single-line copy, a field's label is measured as it stands
// and the process goes on.
void measureFieldWithoutAddressSpace() {
  // Exit code 2 means the setup failed and 1 means the measurement was wrong, so only 0 passes the
  // test.
  const WidgetNode single = field(35, "ab\ncd");
  // This library's thread storage is allocated on first touch: touch it while pages can be had.
  if (paragraphStoreCountsForTesting().misses != 0) std::_Exit(2);
  rlimit none{0, 0};
  if (getrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  // Lowering the soft limit to 0 leaves existing mappings usable but makes new ones fail, which is
  // what the single-line copy then meets.
  none.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &none) != 0) std::_Exit(2);
  const float height = controlIntrinsicHeight(single, kContext);
  // Only a lower bound is checked, because without the copy the line feed may count as a break and
  // give more than one line. _Exit skips destructors and exit handlers, which might need memory.
  std::_Exit(std::isfinite(height) && height >= 17.5f ? 0 : 1);
}

TEST(TextFieldLines, AFieldWhoseCopyCannotBeAllocatedIsMeasuredAsItStands) {
  // The threadsafe style starts the test program afresh for the child, so no scratch copy mapped
  // by an earlier test is inherited. A plain fork could carry one over and hide the failing
  // allocation.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measureFieldWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST(TextFieldOverflow, ASingleLinePastItsBoxOverflowsByTheRest) {
  // "abcd" at 14: (5.61 + 6.15 + 5.27... ) measured through the estimate.
  const std::string_view text = "abcdefghijklmnopqrstuvwxyz";
  // A null measurer selects the built-in estimate, so the expected values follow it and need no
  // font.
  const float textWidth = frame::hostMeasureTextWidth(nullptr, 1, text.data(), text.size(), 14);
  WidgetNode w = field(35, text, {0, 0, 124, 32});  // 100 wide content
  const TextFieldLayout l = textFieldLayout(w, kContext, 14, 12);
  EXPECT_FLOAT_EQ(measureTextOverflow(w, kContext, l, 14, 12), textWidth + 1 - 100);
  EXPECT_FLOAT_EQ(controlIntrinsicWidth(w, kContext), textWidth + 1);
  w.frame.width = 1000;
  EXPECT_EQ(measureTextOverflow(w, kContext, textFieldLayout(w, kContext, 14, 12), 14, 12), 0.0f);
  // The intrinsic width is the larger of text width + 1 and the content width, here 1000 - 24 =
  // 976.
  EXPECT_EQ(controlIntrinsicWidth(w, kContext), 976.0f);
}

TEST(DocumentWidth, TheCacheHoldsOnlyForItsKey) {
  WidgetNode w = field(39, "abc");
  w.monospace = 1;
  w.cachedDocumentWidth = 77;
  // Reading the current generation keeps the test independent of how often other tests have
  // advanced it.
  w.cachedWidthGeneration = textMeasurementGeneration();
  w.documentWidthFamily = 2;
  // The size is stored as the float's bit pattern, so the setup must convert it in the same way.
  w.cachedWidthFontSize = std::bit_cast<std::uint32_t>(14.0f);
  EXPECT_TRUE(documentWidthCached(w, 2, nullptr, 14));
  EXPECT_FALSE(documentWidthCached(w, 1, nullptr, 14));
  EXPECT_FALSE(documentWidthCached(w, 2, nullptr, 13));
  WidgetNode bypass = w;
  // With this number column value the cached width is refused although family, size and generation
  // all match.
  bypass.numberColumn = 0x80;
  EXPECT_FALSE(documentWidthCached(bypass, 2, nullptr, 14));
  WidgetNode bad = w;
  // A negative width counts as no cached value.
  bad.cachedDocumentWidth = -1;
  EXPECT_FALSE(documentWidthCached(bad, 2, nullptr, 14));
  // Advancing the generation makes earlier cached widths stale. It comes last because the checks
  // above need the generation stored in w.
  advanceTextMeasurementGeneration();
  EXPECT_FALSE(documentWidthCached(w, 2, nullptr, 14));
}

// Reached through the measurer's context pointer, it gathers the size of the calls across one
// measurement.
struct WindowLog {
  std::uint64_t largest = 0;
  bool endsAfterLineFeed = true;
  std::uint64_t total = 0;
};

TEST(DocumentWidth, LongDocumentsAreReadInWindowsThatEndAfterLineFeeds) {
  std::string doc;
  // Lines of 0 to 96 characters, empty ones included, keep line ends from falling at regular
  // offsets, so windows have to look for a line feed.
  for (int i = 0; doc.size() < 200000; ++i) doc += std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
  doc += std::string(150, 'y');  // the widest line, last and without a line feed
  WindowLog log;
  const TextMeasurer m{&log,
                       [](void*, std::uint64_t, const char*, std::uint64_t n, float) { return 2.0f * float(n); },
                       [](void* c, std::uint64_t, const char* t, std::uint64_t n, float* out, std::uint64_t, float) {
                         auto* l = static_cast<WindowLog*>(c);
                         l->largest = n > l->largest ? n : l->largest;
                         l->total += n;
                         // Each byte gets an advance of 2, so a line's width is twice its length:
                         // 150 gives 300, against 192 for the longest line of x.
                         for (std::uint64_t i = 0; i < n; ++i) out[i] = 2.0f;
                         (void)t;
                         return true;
                       },
                       nullptr};
  const float widest = measureDocumentWidth(&m, nullptr, 2, doc.data(), doc.size(), 14);
  EXPECT_EQ(widest, 300.0f);
  EXPECT_LE(log.largest, 65536u);
  // The sizes add up to the document exactly, so no byte is skipped or measured twice between
  // windows.
  EXPECT_EQ(log.total, doc.size());
  // Without a measurer: the widest line one by one.
  EXPECT_FLOAT_EQ(measureDocumentWidth(nullptr, nullptr, 2, doc.data(), doc.size(), 10), 150 * 6.0f);
  EXPECT_EQ(measureDocumentWidth(&m, nullptr, 2, "", 0, 14), 0.0f);
  // A line longer than a window is measured whole.
  const std::string longLine(70000, 'z');
  // Cut at 65536 bytes, the line would give at most 131072; the full 140000 shows that it was not
  // split.
  EXPECT_EQ(measureDocumentWidth(&m, nullptr, 2, longLine.data(), longLine.size(), 14), 140000.0f);
}

}  // namespace
}  // namespace ui::layout
