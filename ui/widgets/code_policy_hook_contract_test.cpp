// A code policy answering more spans than a line may have: the answer area holds the state record
// and 32 spans, so a 33rd span is an answer past the area and ends the highlighting.
#include <gtest/gtest.h>

#include <string>

#include "ui/paint/appearance_hooks.h"
#include "ui/runtime/packet_fields.h"
#include "ui/widgets/code_highlighter.h"
#include "ui/widgets/code_policy_hook.h"

namespace ui::widgets {
namespace {

namespace w = code_policy_wire;

std::uint64_t gSpans = 0;

// One-byte plain spans over the text, as many as gSpans says; the carried state comes back as it
// went out. Only the spans that fit the area are written.
std::size_t oneByteSpans(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  const CodeHighlightState state = readCodeStateRecord(r + w::kStateAt);
  writeCodeStateRecord(a, state);
  for (std::uint64_t i = 0; i < gSpans && w::kStateRecord + w::kSpanRecord * (i + 1) <= capacity; ++i) {
    std::uint8_t* s = a + w::kStateRecord + w::kSpanRecord * i;
    put64(s + w::kSpanStartAt, i);
    put64(s + w::kSpanEndAt, i + 1);
    put32(s + w::kSpanClassAt, 0);
    put32(s + w::kSpanReservedAt, 0);
  }
  return w::kStateRecord + w::kSpanRecord * gSpans;
}

CodeSpans highlight(const std::string& text) {
  TextSpan out[kMaxCodeSpans];
  CodeHighlightState state = initialCodeHighlightState();
  return highlightCode(paint::paintHookSlot(oneByteSpans), text.data(), text.size(), 2, out, state);
}

TEST(CodePolicyHookContracts, ThirtyTwoSpansColourALineAndAThirtyThirdEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gSpans = kMaxCodeSpans;
  EXPECT_EQ(highlight(std::string(kMaxCodeSpans, 'a')).count, kMaxCodeSpans);
  gSpans = kMaxCodeSpans + 1;
  EXPECT_DEATH((void)highlight(std::string(kMaxCodeSpans + 1, 'a')), "^invalid compiled code result size\n");
}

}  // namespace
}  // namespace ui::widgets
