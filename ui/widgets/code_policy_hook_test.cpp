/*
 * Checks the byte records passed between the code highlighter and a policy hook, and what the
 * highlighter makes of the answers. Two test policies stand behind the hook: one runs the built-in
 * tokenizer and so must change nothing, the other sends a fixed two-span answer that a test may
 * damage first. Both copy the request into a shared buffer, which holds the latest call's bytes
 * for the tests to read. The damaging function is shared too, so tests set or clear it before they
 * highlight.
 */
#include "ui/widgets/code_policy_hook.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/runtime/packet_fields.h"
#include "tests/support/ui_widgets/test_lists.h"
#include "ui/widgets/rich_text_block.h"

namespace ui::widgets {
namespace {

namespace w = code_policy_wire;
using testing::itemFor;
using testing::TestList;

// A code policy answering by the built-in tokenizer (test code): the request's text and state
// highlighted without a hook, the spans sent back as offsets.
std::vector<std::uint8_t> gRequest;

std::size_t builtinCodePolicy(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  gRequest.assign(r, r + length);
  const char* text = reinterpret_cast<const char*>(r + w::kTextAt);
  const std::uint64_t n = get32(r + w::kLengthAt);
  CodeHighlightState state = readCodeStateRecord(r + w::kStateAt);
  TextSpan spans[kMaxCodeSpans];
  // The null hook selects the built-in tokenizer, so this policy is not called again from inside
  // itself. The call advances state in place, which is why the state record is written only after
  // it.
  const CodeSpans out = highlightCode(nullptr, text, n, r[w::kLanguageAt], spans, state);
  auto* a = static_cast<std::uint8_t*>(answer);
  writeCodeStateRecord(a, state);
  for (std::uint64_t i = 0; i < out.count; ++i) {
    std::uint8_t* s = a + w::kStateRecord + w::kSpanRecord * i;
    // A span points into the request's text, and a pointer means nothing to the receiver, so its
    // distance from the text's start is sent instead.
    const std::uint64_t start = static_cast<std::uint64_t>(spans[i].text - text);
    put64(s + w::kSpanStartAt, start);
    put64(s + w::kSpanEndAt, start + spans[i].length);
    // Slot 6 goes out as class 0 and slot 12 as class 6.
    put32(s + w::kSpanClassAt, static_cast<std::uint32_t>(spans[i].style.colorSlot - 6));  // slots 6 to 12 by class
    put32(s + w::kSpanReservedAt, 0);
  }
  return w::kStateRecord + w::kSpanRecord * out.count;
}

// Copies the bytes because a record in a byte array need not be aligned for a 64-bit read.
std::uint64_t u64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// Offsets are written as plain numbers so that a moved field fails here even if the named
// constants move with it. Setting the last entry of an array pins its length as well: entry 31 of
// the saved depths sits at 16 + 8 * 31 = 264, right before the next field at 272.
TEST(CodePolicyHook, TheStateRecordKeepsEveryFieldAtItsOffset) {
  CodeHighlightState s = initialCodeHighlightState();
  s.braceDepth = 3;
  s.tagBraceDepth = 2;
  s.savedTagBraceDepths[31] = 9;
  s.tagContextDepth = 1;
  s.elementStack[0] = 4;
  s.elementDepth = 1;
  s.savedTagNamePending[1] = 1;
  s.savedOpeningTag[31] = 1;
  s.inTag = s.inString = 1;
  s.lastSignificant = '=';
  s.stringQuote = '"';
  s.fenceChar = '`';
  s.fenceLength = 4;
  s.inlineCodeLength = 2;
  std::uint8_t r[w::kStateRecord];
  writeCodeStateRecord(r, s);
  EXPECT_EQ(u64(r + 0), 3u);
  EXPECT_EQ(u64(r + 8), 2u);
  EXPECT_EQ(u64(r + 16 + 8 * 31), 9u);
  EXPECT_EQ(u64(r + 272), 1u);
  EXPECT_EQ(u64(r + 280), 4u);
  EXPECT_EQ(u64(r + 536), 1u);
  EXPECT_EQ(r[544 + 1], 1);
  EXPECT_EQ(r[576 + 31], 1);
  // The flags are two bytes, low byte first. The line-start bit is expected although the test sets
  // only inTag and inString.
  EXPECT_EQ(r[608] | (r[609] << 8), w::kInTag | w::kInString | w::kMarkdownLineStart);
  EXPECT_EQ(r[610], '=');
  EXPECT_EQ(r[611], '"');
  EXPECT_EQ(r[612], '`');
  EXPECT_EQ(r[613], 4);
  EXPECT_EQ(r[614], 2);
  EXPECT_EQ(r[615], 0);
  // Compares the records and not the structs, whose padding bytes could differ between equal
  // states.
  const CodeHighlightState back = readCodeStateRecord(r);
  std::uint8_t again[w::kStateRecord];
  writeCodeStateRecord(again, back);
  EXPECT_EQ(std::memcmp(r, again, sizeof r), 0);
}

// A code view of text in JavaScript, laid out over its frame.
struct CodeView {
  // The node and the span hold bare pointers into this string, and the node points at the span, so
  // a view must stay where it was built; a copy would still point into the first one.
  std::string text;
  TextRun span{};
  WidgetNode node{};
  explicit CodeView(std::string t) : text(std::move(t)) {
    span.text = text.data();
    span.length = text.size();
    span.monospace = 1;
    node.id = 8;
    node.kind = 26;
    node.label = text.data();
    node.labelLength = text.size();
    node.spans = &span;
    node.spanCount = 1;
    node.monospace = 1;
    node.noWrap = 1;
    node.codeLanguage = 2;
    node.frame = node.layoutFrame = {0, 0, 600, 400};
  }
};

TEST(CodePolicyHook, ABuiltInRulePolicyColoursTheBlockAsWithout) {
  // The comment opened on the first line closes on the second, so the colours match only if the
  // state survives the trip through the policy between lines.
  CodeView v("let a = 1; /* open\nstill comment */ f(\"s\")\n// done\nconst b = `t` + 2;\n");
  TestList plain, hooked;
  PaintContext c = kDefaultPaintContext;
  ASSERT_EQ(drawRichTextBlock(plain.buffer, itemFor(v.node), c, {0, 0, 600, 400}, {}), PlatformError::Success);
  c.codePolicyHook = paint::paintHookSlot(builtinCodePolicy);
  ASSERT_EQ(drawRichTextBlock(hooked.buffer, itemFor(v.node), c, {0, 0, 600, 400}, {}), PlatformError::Success);
  // Keeps the comparison below from passing on two empty or nearly empty lists.
  ASSERT_GT(plain.count(), 8u);
  ASSERT_EQ(plain.count(), hooked.count());
  for (std::uint64_t i = 0; i < plain.count(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], hooked[i])) << i;
  // The request of the last line: its text after the header and the state.
  ASSERT_EQ(gRequest.size(), w::kTextAt + 19);
  EXPECT_EQ(gRequest[0] | (gRequest[1] << 8), 20);
  EXPECT_EQ(gRequest[2], 2);
  // The last line has 18 characters and its newline, which travels with it.
  EXPECT_EQ(get32(gRequest.data() + 4), 19u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gRequest.data() + w::kTextAt), 19), "const b = `t` + 2;\n");
}

// Answers two spans: the first three bytes a keyword, the rest a comment; edit breaks them.
std::function<void(std::uint8_t*, std::size_t&)> gEdit;

std::size_t twoSpans(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  gRequest.assign(r, r + length);
  auto* a = static_cast<std::uint8_t*>(answer);
  writeCodeStateRecord(a, initialCodeHighlightState());
  const std::uint64_t n = get32(r + w::kLengthAt);
  // For the 11 bytes of "var x // y\n" the spans are 0 to 3 and 3 to 11. The text must have at
  // least three bytes, or the second span would end before it starts.
  const std::uint64_t cuts[3] = {0, 3, n};
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* s = a + w::kStateRecord + w::kSpanRecord * i;
    put64(s, cuts[i]);
    put64(s + 8, cuts[i + 1]);
    put32(s + 16, i == 0 ? 2 : 1);
    put32(s + 20, 0);
  }
  std::size_t size = w::kStateRecord + 2 * w::kSpanRecord;
  // The edit gets a complete, valid answer and its size, so a case breaks just the one thing it
  // changes.
  if (gEdit) gEdit(a, size);
  return size;
}

TEST(CodePolicyHook, TwoSpansColourTheLineAndALongTextTravelsWhole) {
  gEdit = nullptr;
  TextSpan out[kMaxCodeSpans];
  CodeHighlightState state = initialCodeHighlightState();
  // Set here and clear in the answer, so the test sees both directions: the request must carry the
  // flag out and the answer must clear it.
  state.inString = 1;
  const std::string line = "var x // y\n";
  const CodeSpans s = highlightCode(paint::paintHookSlot(twoSpans), line.data(), line.size(), 2, out, state);
  ASSERT_EQ(s.count, 2u);
  EXPECT_EQ(s.spans[0].text, line.data());
  EXPECT_EQ(s.spans[0].length, 3u);
  EXPECT_EQ(s.spans[0].style.colorSlot, 8);
  EXPECT_EQ(s.spans[1].text, line.data() + 3);
  EXPECT_EQ(s.spans[1].length, line.size() - 3);
  EXPECT_EQ(s.spans[1].style.colorSlot, 7);
  EXPECT_EQ(s.spans[1].monospace, 1);
  EXPECT_EQ(state.inString, 0) << "the answer's state replaces the carried one";
  // The 32-bit read also takes in the two bytes after the flags; the mask drops them.
  EXPECT_EQ(get32(gRequest.data() + w::kStateAt + w::kFlagsAt) & w::kInString, w::kInString);
  // Above the stack size the text goes in a page-allocated packet, whole.
  const std::string longText(5000, 'q');
  (void)highlightCode(paint::paintHookSlot(twoSpans), longText.data(), longText.size(), 2, out, state);
  ASSERT_EQ(gRequest.size(), w::kTextAt + 5000);
  EXPECT_EQ(get32(gRequest.data() + w::kLengthAt), 5000u);
  EXPECT_EQ(gRequest.back(), 'q');
}

TEST(CodePolicyHookDeathTest, BrokenAnswersEndTheProcessWithTheirText) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so it rebuilds the cases and sets gEdit itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::function<void(std::uint8_t*, std::size_t&)> edit;
  };
  // The valid answer is 616 bytes of state and two 24-byte spans, 664 in all, for 11 bytes of
  // text. Starting the second span at 4 leaves byte 3 uncovered, and dropping that span loses
  // bytes 3 to 10. Class 7 is one past the last, the reserved word must be zero, and 99 lies past
  // the text. A size of 665 is no whole number of spans and 615 is less than the state. Flag 512
  // is no known one, and a context depth of 33 exceeds the 32 saved entries.
  const Case cases[] = {
      {"^compiled code lost source bytes\n", [](std::uint8_t* a, std::size_t&) { put64(a + 616 + 24, 4); }},
      {"^compiled code lost source bytes\n", [](std::uint8_t*, std::size_t& n) { n -= 24; }},
      {"^invalid compiled code span\n", [](std::uint8_t* a, std::size_t&) { put32(a + 616 + 16, 7); }},
      {"^invalid compiled code span\n", [](std::uint8_t* a, std::size_t&) { put32(a + 616 + 20, 1); }},
      {"^invalid compiled code span\n", [](std::uint8_t* a, std::size_t&) { put64(a + 616 + 24 + 8, 99); }},
      {"^invalid compiled code result size\n", [](std::uint8_t*, std::size_t& n) { n += 1; }},
      {"^invalid compiled code result size\n", [](std::uint8_t*, std::size_t& n) { n = 615; }},
      {"^invalid compiled code state\n", [](std::uint8_t* a, std::size_t&) { put16(a + 608, 512); }},
      {"^invalid compiled code state\n", [](std::uint8_t* a, std::size_t&) { a[272] = 33; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEdit = c.edit;
    EXPECT_DEATH(
        {
          TextSpan out[kMaxCodeSpans];
          CodeHighlightState state = initialCodeHighlightState();
          (void)highlightCode(paint::paintHookSlot(twoSpans), "var x // y\n", 11, 2, out, state);
        },
        c.text);
  }
  gEdit = nullptr;
}

}  // namespace
}  // namespace ui::widgets
