#include "ui/layout/document_width_hook.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ui/layout/text_field.h"
#include "ui/runtime/runtime_state.h"

namespace ui::layout {
namespace {

namespace dw = document_width;

// Each byte is 0.6 of the font size wide, 8.4 at size 14. advancesOf uses the same figure, so both
// ways of measuring agree.
float widthOf(void*, std::uint64_t, const char*, std::uint64_t length, float size) {
  return 0.6f * size * static_cast<float>(length);
}
bool advancesOf(void*, std::uint64_t, const char*, std::uint64_t length, float* out, std::uint64_t, float size) {
  for (std::uint64_t i = 0; i < length; ++i) out[i] = 0.6f * size;
  return true;
}
const TextMeasurer kMeasurer{nullptr, widthOf, advancesOf, nullptr};
const TextMeasurer kWidthOnly{nullptr, widthOf, nullptr, nullptr};

template <typename T>
T at(const void* p, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(p) + offset, sizeof v);
  return v;
}
template <typename T>
void put(void* p, std::size_t offset, T v) {
  std::memcpy(static_cast<std::uint8_t*>(p) + offset, &v, sizeof v);
}

enum class Plan { BuiltIn, WrongStatus, SkipRange, AskForever };
Plan gPlan = Plan::BuiltIn;
int gCalls = 0;

// A test stand-in for an application's compiled hook answering the built-in rules: the cache holds
// under the built-in key test; the widest line is measured line by line, from the advances when
// the host offers them, else from each line's width.
std::size_t builtInRule(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gCalls;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Echoes the request's first 64 bytes, zeroes the rest and then replaces byte 3 with the status;
  // doing the echo last would overwrite that status.
  std::memcpy(a, q, dw::kEchoEnd);
  std::memset(a + dw::kEchoEnd, 0, dw::kHeader - dw::kEchoEnd);
  a[dw::kStatusAt] = gPlan == Plan::WrongStatus ? 3 : 2;
  if (q[dw::kKindAt] == dw::kCacheCheck) {
    // Bit 0x80 of the number column turns the cache off. The sizes are compared as bits, and a
    // negative, infinite or NaN width does not hold.
    const bool holds = (at<std::uint32_t>(q, dw::kFlagsAt) & 0x80u) == 0 &&
                       at<std::uint64_t>(q, dw::kGenerationAt) == at<std::uint64_t>(q, dw::kCachedGenerationAt) &&
                       at<std::uint64_t>(q, dw::kCachedFamilyAt) == at<std::uint64_t>(q, dw::kAskedFamilyAt) &&
                       at<std::uint32_t>(q, dw::kCachedSizeBitsAt) == at<std::uint32_t>(q, dw::kAskedSizeAt) &&
                       at<float>(q, dw::kCachedWidthAt) >= 0.0f && std::isfinite(at<float>(q, dw::kCachedWidthAt));
    put<std::uint32_t>(a, dw::kDecisionAt, holds ? 1 : 0);
    return capacity;
  }
  // The document: progress and the widest line so far live in the request's decision words.
  const std::uint64_t length = at<std::uint64_t>(q, dw::kLengthAt);
  const char* text = reinterpret_cast<const char*>(q + at<std::uint32_t>(q, dw::kTextAt));
  const bool advances = (at<std::uint32_t>(q, dw::kFlagsAt) & 2u) != 0;
  // The runtime returns these fields from the previous answer, so they say which range was just
  // measured. On the first call they are zero and there is nothing to add.
  std::uint64_t start = at<std::uint64_t>(q, dw::kRangeStartAt), end = at<std::uint64_t>(q, dw::kRangeEndAt);
  float widest = at<float>(q, dw::kFinalWidthAt);
  if (end != 0 || start != 0) {
    // A line feed asked on its own is no line.
    float line = end - start == 1 && text[start] == '\n' ? 0.0f : at<float>(q, dw::kWidthAnswerAt);
    if (at<std::uint32_t>(q, dw::kRangeKindAt) == 1) {
      line = 0;
      // An advance range includes its line feed, whose advance must not count towards the line.
      for (std::uint64_t i = 0; i < end - start; ++i)
        if (text[start + i] != '\n') line += at<float>(q, dw::kHeader + 4 * i);
    }
    if (line > widest) widest = line;
  }
  // Such an empty width range is valid by itself, so it is the runtime's call limit that ends the
  // exchange.
  if (gPlan == Plan::AskForever) {
    // An empty range where the last one ended, forever.
    a[dw::kStatusAt] = 1;
    put<std::uint32_t>(a, dw::kRangeKindAt, 2);
    put<std::uint64_t>(a, dw::kRangeStartAt, end);
    put<std::uint64_t>(a, dw::kRangeEndAt, end);
    return capacity;
  }
  // The range check comes before the search below, which therefore reads text[next] within the
  // text.
  if (end >= length && length != 0) {
    put<float>(a, dw::kFinalWidthAt, widest);
    return capacity;
  }
  // An empty text is answered at once: the status is already final and the width zero.
  if (length == 0) return capacity;
  // The next line: with advances its line feed included; by widths the line feed on its own.
  std::uint64_t next = end;
  // For "ab\\ncd" the advance path asks [0, 3) and [3, 5), the width path [0, 2), [2, 3) and [3,
  // 5).
  if (!advances && text[next] == '\n') {
    ++next;
  } else {
    while (next < length && text[next] != '\n') ++next;
    if (advances && next < length) ++next;
  }
  a[dw::kStatusAt] = 1;
  put<std::uint32_t>(a, dw::kRangeKindAt, advances ? 1 : 2);
  // SkipRange begins at 1 while the runtime expects 0, so the first question is refused.
  put<std::uint64_t>(a, dw::kRangeStartAt, gPlan == Plan::SkipRange ? end + 1 : end);
  put<std::uint64_t>(a, dw::kRangeEndAt, next);
  put<float>(a, dw::kFinalWidthAt, widest);  // the widest line so far, carried to the next call
  return capacity;
}

const LayoutHook kHook = reinterpret_cast<const void*>(builtInRule);

class DocumentWidthHook : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gCalls = 0;
  }
};

TEST_F(DocumentWidthHook, TheLayoutIsPinned) {
  static_assert(dw::kOperation == 315 && dw::kHeader == 128 && dw::kKindAt == 2 && dw::kStatusAt == 3);
  static_assert(dw::kFlagsAt == 4 && dw::kFloatMaskAt == 8 && dw::kKindCodeAt == 12 && dw::kLengthAt == 16);
  static_assert(dw::kAdvanceAreaAt == 24 && dw::kTextAt == 28 && dw::kWindowAt == 32 && dw::kFamilyAt == 40 &&
                dw::kFontSizeAt == 48);
  static_assert(dw::kGenerationAt == 16 && dw::kCachedGenerationAt == 24 && dw::kCachedFamilyAt == 32 &&
                dw::kCachedWidthAt == 40 && dw::kCachedSizeBitsAt == 44 && dw::kAskedFamilyAt == 48 &&
                dw::kAskedSizeAt == 56 && dw::kEchoEnd == 64);
  static_assert(dw::kDecisionAt == 64 && dw::kPresentAt == 72 && dw::kRangeKindAt == 80 && dw::kRangeStartAt == 88 &&
                dw::kRangeEndAt == 96 && dw::kFinalWidthAt == 104 && dw::kWidthAnswerAt == 108 &&
                dw::kZeroTailAt == 112);
}

TEST_F(DocumentWidthHook, TheBuiltInRuleProgramMeasuresTheSameWidestLine) {
  // The text has an empty line and a closing line feed; its widest line has 21 bytes, 176.4 at
  // size 14 with the measurers above.
  const std::string doc = "short\nthe longest line here\n\nmid line\n";
  // At 12,001 bytes the packet takes 128 + 5 x 12,001 = 60,133 bytes, which exceeds the stack
  // buffer and covers the allocated one.
  const std::string big = std::string(3000, 'a') + "\n" + std::string(9000, 'b');
  for (const TextMeasurer* m : {&kMeasurer, &kWidthOnly, static_cast<const TextMeasurer*>(nullptr)}) {
    for (const std::string* text : {&doc, &big}) {
      const float builtIn = measureDocumentWidth(m, nullptr, 2, text->data(), text->size(), 14);
      gCalls = 0;
      EXPECT_FLOAT_EQ(measureDocumentWidth(m, kHook, 2, text->data(), text->size(), 14), builtIn);
      // More than one call shows that the hook was used and went through at least one question.
      EXPECT_GT(gCalls, 1);
    }
  }
  EXPECT_FLOAT_EQ(measureDocumentWidth(&kMeasurer, kHook, 2, "", 0, 14), 0.0f);
}

TEST_F(DocumentWidthHook, TheBuiltInRuleProgramKeepsTheCacheDecisions) {
  WidgetNode w{};
  w.kind = 39;
  w.monospace = 1;
  w.cachedDocumentWidth = 77;
  w.cachedWidthGeneration = textMeasurementGeneration();
  w.documentWidthFamily = 2;
  w.cachedWidthFontSize = std::bit_cast<std::uint32_t>(14.0f);
  WidgetNode bypass = w;
  bypass.numberColumn = 0x80;
  WidgetNode bad = w;
  bad.cachedDocumentWidth = -1;
  struct Case {
    const WidgetNode* widget;
    std::uint64_t family;
    float size;
  };
  // The first case matches on every key; each of the others spoils one condition: family, size,
  // bypass bit or width.
  const Case cases[] = {{&w, 2, 14}, {&w, 1, 14}, {&w, 2, 13}, {&bypass, 2, 14}, {&bad, 2, 14}};
  for (const Case& c : cases) {
    EXPECT_EQ(documentWidthCached(*c.widget, c.family, kHook, c.size),
              documentWidthCached(*c.widget, c.family, nullptr, c.size));
  }
  // Guards against a pass in which both sides refuse every case.
  EXPECT_TRUE(documentWidthCached(w, 2, kHook, 14));
}

TEST_F(DocumentWidthHook, BrokenAnswersEndTheProcess) {
  const std::string doc = "ab\ncd";
  // When measuring, WrongStatus surfaces on the closing call, because each question writes status
  // 1 over the 3. A cache check meets it on its single call.
  for (Plan plan : {Plan::WrongStatus, Plan::SkipRange}) {
    gPlan = plan;
    EXPECT_DEATH((void)measureDocumentWidth(&kMeasurer, kHook, 2, doc.data(), doc.size(), 14),
                 "^invalid document width decision\n");
  }
  gPlan = Plan::WrongStatus;
  WidgetNode w{};
  EXPECT_DEATH((void)documentWidthCached(w, 2, kHook, 14), "^invalid document width decision\n");
  // The text has 5 bytes, so the runtime gives up after 2 x 5 + 3 = 13 calls.
  gPlan = Plan::AskForever;
  EXPECT_DEATH((void)measureDocumentWidth(&kWidthOnly, kHook, 2, doc.data(), doc.size(), 14),
               "^document width did not finish\n");
}

}  // namespace
}  // namespace ui::layout
