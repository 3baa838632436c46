#include "ui/widgets/span_query_hook.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/internal/test_lists.h"

namespace ui::widgets {
namespace {

namespace w = span_query_wire;
using testing::itemFor;
using testing::TestList;

std::vector<std::uint8_t> gFirstPacket;
std::function<void(std::uint8_t*)> gEdit;
bool gNeverFinish = false;

// A span query owner clipping by the built-in rule (test code): it asks for the run's advances
// (service 2), then answers the range the rule keeps over them.
std::size_t builtinClipper(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* p = static_cast<const std::uint8_t*>(question);
  if (get32(p + w::kServedAt) == 0) gFirstPacket.assign(p, p + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, w::kAnswerSize);
  std::memcpy(a, p, w::kEchoedEnd);
  const std::uint32_t count = get32(p + w::kAdvanceCountAt);
  if (get32(p + w::kAdvancesWrittenAt) == 0 || gNeverFinish) {
    a[w::kStatusAt] = w::kAsks;
    put32(a + w::kStepAt, 2);
    put32(a + w::kServiceAt, 1);
    put32(a + w::kRAt, count);
  } else {
    const char* text = reinterpret_cast<const char*>(p + get32(p + w::kTextOffsetAt));
    std::vector<float> advances(count);
    std::memcpy(advances.data(), p + get32(p + w::kAdvanceTableAt), 4 * std::size_t(count));
    const ClippedRun kept = clipRunByAdvances(text, get32(p + w::kTextLengthAt), getF(p + w::kPairsAt + 8),
                                              advances.data(), getF(p + w::kPairsAt), getF(p + w::kPairsAt + 4));
    a[w::kStatusAt] = w::kFinal;
    const auto start = static_cast<std::uint32_t>(kept.text - text);
    put32(a + w::kStartAt, start);
    put32(a + w::kEndAt, start + static_cast<std::uint32_t>(kept.length));
    put32(a + w::kRangeFlagAt, 1);
    putF(a + w::kXOffsetAt, kept.xOffset);
    put32(a + w::kValidAt, kept.valid ? 1 : 0);
  }
  if (gEdit) gEdit(a);
  return w::kAnswerSize;
}

struct SampleRun {
  std::string text = "ab \xC3\xA9" "cd efgh";
  TextRun span{};
  layout::LineItem item{};
  layout::TextLayoutParams style{};
  SampleRun() {
    span.text = text.data();
    span.length = text.size();
    item.text = text.data() + 1;
    item.length = text.size() - 1;
    item.fontSize = 14;
    item.width = layout::measureSpanWidth(span, item.text, item.length, style);
  }
};

bool sameClip(const ClippedRun& a, const ClippedRun& b) {
  return a.text == b.text && a.length == b.length && a.xOffset == b.xOffset && a.valid == b.valid;
}

TEST(SpanQueryHook, AClipperThroughServiceTwoKeepsTheBuiltInRange) {
  gEdit = nullptr;
  gNeverFinish = false;
  SampleRun r;
  const void* hook = paint::paintHookSlot(builtinClipper);
  const float w = r.item.width;
  for (const auto& [from, to] : std::vector<std::pair<float, float>>{
           {0, w}, {-5, w + 5}, {w * 0.3f, w * 0.6f}, {w * 0.9f, w * 2}, {-10, 1}, {w + 1, w + 9}, {0, 0}}) {
    SCOPED_TRACE(::testing::Message() << from << " " << to);
    const ClippedRun plain = clipRunToRange(r.style, r.item, r.span, from, to);
    const ClippedRun hooked = clipRunToRange(r.style, r.item, r.span, from, to, hook);
    EXPECT_TRUE(sameClip(plain, hooked)) << plain.length << " vs " << hooked.length;
  }
}

TEST(SpanQueryHook, ThePacketKeepsEveryFieldAtItsOffset) {
  gEdit = nullptr;
  gNeverFinish = false;
  SampleRun r;
  (void)clipRunToRange(r.style, r.item, r.span, 3, 20, paint::paintHookSlot(builtinClipper));
  const std::uint8_t* p = gFirstPacket.data();
  const std::uint64_t n = r.item.length, s = r.span.length;
  ASSERT_EQ(gFirstPacket.size(), 512 + 16 + 5120 + n + 4 * n + n + s);
  EXPECT_EQ(p[0] | (p[1] << 8), 0x0138);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(get32(p + w::kPacketSizeAt), gFirstPacket.size());
  EXPECT_EQ(get32(p + w::kTextLengthAt), n);
  EXPECT_EQ(get32(p + w::kAnswerSizeAt), 512u);
  EXPECT_EQ(get32(p + w::kSourceCountAt), 1u);
  EXPECT_EQ(get32(p + w::kRunTableAt), 512u + 16);
  EXPECT_EQ(get32(p + w::kAdvanceTableAt), 512u + 16 + 5120 + n);
  EXPECT_EQ(get32(p + w::kAdvanceCountAt), n);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt), 3);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 4), 20);
  EXPECT_FLOAT_EQ(getF(p + w::kPairsAt + 8), r.item.width);
  const std::uint32_t text = get32(p + w::kTextOffsetAt);
  EXPECT_EQ(text, 512u + 16 + 5120 + 5 * n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + text), n), r.text.substr(1));
  const std::uint8_t* source = p + 512;
  EXPECT_EQ(get32(source), text + n);
  EXPECT_EQ(get32(source + 4), s);
  EXPECT_EQ(get32(source + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + text + n), s), r.text);
  const std::uint8_t* record = p + 512 + 16;
  EXPECT_EQ(get32(record + 4), text + n + 1) << "the run's bytes inside its source";
  EXPECT_EQ(get32(record + 8), n);
  EXPECT_EQ(get32(record + 24), 1u);
  EXPECT_EQ(get32(record + 28), 1u);
}

TEST(SpanQueryHook, ACodeBlockClippedThroughTheHookDrawsAsWithout) {
  gEdit = nullptr;
  gNeverFinish = false;
  const std::string text = "the first line of a long text\nand a second one, longer than the clip is wide\n";
  TextRun span{};
  span.text = text.data();
  span.length = text.size();
  span.monospace = 1;
  WidgetNode n{};
  n.id = 8;
  n.kind = 26;
  n.label = text.data();
  n.labelLength = text.size();
  n.spans = &span;
  n.spanCount = 1;
  n.codeMode = 1;
  n.noWrap = 1;
  n.frame = n.layoutFrame = {0, 0, 600, 100};
  PaintContext c = kDefaultPaintContext;
  TestList plain, hooked;
  ASSERT_EQ(drawRichTextBlock(plain.buffer, itemFor(n), c, {40, 0, 60, 100}, {}), PlatformError::Success);
  c.spanQueryHook = paint::paintHookSlot(builtinClipper);
  ASSERT_EQ(drawRichTextBlock(hooked.buffer, itemFor(n), c, {40, 0, 60, 100}, {}), PlatformError::Success);
  ASSERT_GT(plain.count(), 0u);
  ASSERT_EQ(plain.count(), hooked.count());
  for (std::uint64_t i = 0; i < plain.count(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], hooked[i])) << i;
}

TEST(SpanQueryHookDeathTest, BrokenContinuationsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    bool endless;
    std::function<void(std::uint8_t*)> edit;
  };
  const Case cases[] = {
      // A service of another mode: 21 lays out rows (mode 1).
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kAsks) put32(a + w::kServiceAt, 21);
       }},
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kAsks) put32(a + w::kRAt, 1);
       }},
      {"^invalid span query continuation\n", false, [](std::uint8_t* a) { a[w::kPacketSizeAt] ^= 1; }},
      {"^invalid span query continuation\n", false, [](std::uint8_t* a) { a[w::kAnswerSize - 1] = 1; }},
      {"^invalid span query continuation\n", false,
       [](std::uint8_t* a) {
         if (a[w::kStatusAt] == w::kFinal) put32(a + w::kEndAt, 999);
       }},
      {"^span query did not finish\n", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    gNeverFinish = c.endless;
    EXPECT_DEATH(
        {
          SampleRun r;
          (void)clipRunToRange(r.style, r.item, r.span, 3, 20, paint::paintHookSlot(builtinClipper));
        },
        c.text);
  }
  gEdit = nullptr;
  gNeverFinish = false;
}

}  // namespace
}  // namespace ui::widgets
