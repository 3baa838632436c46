/*
 * Checks the recognition of a context-window refusal and the reading of its numbers, using tables
 * of texts with the result each must give. Loops feed each row to one function and attach the
 * row's name to a failure, and since the checks on whole records do not stop the loop, one run can
 * report several broken rows. The two number readers are tested directly for grammar and window
 * size. The windows are then tested again through readContextWindowDetails, which shows that they
 * are measured from the edge of the phrase. The tests share only constant tables, so they can run
 * in any order.
 */
#include "engine/providers/api_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "engine/providers/stream_fixture_test.h"

namespace engine::providers {
namespace {

using ::testing::Optional;

// An empty optional of the readers' own result type, so that "no number" can stand in a table row
// and be compared like a number. It is not equal to a present 0.
constexpr std::optional<std::uint64_t> kAbsent = std::nullopt;

// A text and the full record it must yield. Fields a row does not name stay absent, and their
// absence is part of what is expected.
struct DetailsCase {
  std::string_view name;
  std::string_view text;
  ContextWindowDetails want;
};

// The wordings of the providers we talk to, and the numbers each must yield.
const DetailsCase kProviderWordings[] = {
    {"messages api",
     "prompt is too long: 210000 tokens > 200000 maximum",
     {.statedLimit = 200000, .inputTokens = 210000}},
    {"input token count",
     "The input token count (1500000) exceeds the maximum number of tokens allowed (1048576).",
     {.statedLimit = 1048576, .inputTokens = 1500000}},
    {"maximum context length",
     "This model's maximum context length is 128000 tokens. However, you requested 130000 tokens "
     "(120000 in the messages, 10000 in the completion).",
     {.contextLength = 128000,
      .inputTokens = 120000,
      .requestedTokens = 130000,
      .completionTokens = 10000}},
    {"context length",
     "context length 32768 exceeded: 40000 tokens from the input messages and 2000 for the "
     "completion",
     {.contextLength = 32768, .inputTokens = 40000, .completionTokens = 2000}},
};

TEST(ReadContextWindowDetails, ProviderWordings) {
  for (const DetailsCase& c : kProviderWordings) {
    SCOPED_TRACE(c.name);
    // Compares all five fields at once, so a number read into the wrong field fails the row just
    // as a missing one does.
    EXPECT_EQ(readContextWindowDetails(c.text), c.want);
  }
}

// These rows fix precedence and what happens when a number is missing. For "input token count", 95
// and 85 replace the earlier 90 and 80, but when no number follows, 90 and 80 stay. In "too long
// for this model, shorten it > 200000" the first digit is 30 bytes after the phrase, beyond the
// last allowed offset of 24, so the limit after ">" is not taken either. In the escape rows the
// limit must be read from behind the escape, whose own digits would otherwise be read as 3.
const DetailsCase kDetailEdges[] = {
    {"no phrases", "something else went wrong 12345", {}},
    {"empty", "", {}},
    {"escaped greater-than in a JSON body",
     R"({"message":"prompt is too long: 210000 tokens \u003e 200000 maximum"})",
     {.statedLimit = 200000, .inputTokens = 210000}},
    {"escape in capitals",
     "prompt is too long: 5 tokens \\u003E 4 maximum",
     {.statedLimit = 4, .inputTokens = 5}},
    {"earlier of > and its escape wins",
     "prompt is too long: 5 \\u003e 7 > 9",
     {.statedLimit = 7, .inputTokens = 5}},
    {"no greater-than: no limit", "prompt is too long: 210000 tokens", {.inputTokens = 210000}},
    {"no number after prompt is too long: no limit either",
     "prompt is too long for this model, shorten it > 200000",
     {}},
    {"capitals", "PROMPT IS TOO LONG: 7 TOKENS > 6 MAXIMUM", {.statedLimit = 6, .inputTokens = 7}},
    {"requested before the phrase is ignored",
     "you requested 999 tokens; maximum context length is 4096 tokens",
     {.contextLength = 4096}},
    {"context length phrase does not look for requested",
     "context length 8192, you requested 9000",
     {.contextLength = 8192}},
    {"from the input messages beats in the messages",
     "maximum context length 100: 70 tokens from the input messages, 60 in the messages",
     {.contextLength = 100, .inputTokens = 70}},
    {"prompt is too long beats both",
     "prompt is too long: 90 tokens; 70 from the input messages, 60 in the messages",
     {.inputTokens = 90}},
    {"input token count replaces prompt is too long",
     "prompt is too long: 90 > 80; input token count 95, tokens allowed 85",
     {.statedLimit = 85, .inputTokens = 95}},
    {"input token count without numbers keeps earlier values",
     "prompt is too long: 90 > 80; input token count is unknown; tokens allowed: many",
     {.statedLimit = 80, .inputTokens = 90}},
    {"tokens allowed before input token count is not looked at",
     "tokens allowed 85; input token count 95",
     {.inputTokens = 95}},
    {"in the completion when for the completion has no number",
     "for the completion; 300 in the completion",
     {.completionTokens = 300}},
    {"for completion last",
     "context length 10: 12 in the messages, 4 for completion",
     {.contextLength = 10, .inputTokens = 12, .completionTokens = 4}},
    {"a stated zero is present", "maximum context length 0", {.contextLength = 0}},
};

TEST(ReadContextWindowDetails, EdgeCases) {
  for (const DetailsCase& c : kDetailEdges) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readContextWindowDetails(c.text), c.want);
  }
}

TEST(ReadContextWindowDetails, AnyPresent) {
  EXPECT_FALSE(ContextWindowDetails{}.anyPresent());
  // A stated 0 counts as present, because the test is whether the optional holds a value, not
  // whether that value is nonzero.
  EXPECT_TRUE(ContextWindowDetails{.completionTokens = 0}.anyPresent());
  EXPECT_FALSE(readContextWindowDetails("overloaded_error").anyPresent());
}

TEST(ReadContextWindowDetails, BytesOutsideAsciiAreNotFolded) {
  // Invalid UTF-8 and high bytes are just bytes; a phrase next to them is still found.
  const std::string text = std::string("\xff\xfe maximum context length \xc3\x28 512");
  // The two bytes before 512 are not a valid UTF-8 sequence, yet each counts as one byte of the
  // window, which puts the 5 at offset 4 after the phrase.
  EXPECT_EQ(readContextWindowDetails(text), ContextWindowDetails{.contextLength = 512});
}

struct ClassifyCase {
  std::string_view name;
  std::string_view text;
  bool want;
};

// Up to the capitals row, each true text meets exactly one of the rules, so dropping a rule makes
// its row fail. "limit reached for input tokens" also shows that the halves of a pair may come in
// either order. The rows ending in "alone" hold at most one half of a pair, which must not be
// enough.
const ClassifyCase kClassify[] = {
    {"error type", R"({"type":"error","error":{"type":"context_window_exceeded"}})", true},
    {"prompt is too long", "prompt is too long: 1 tokens > 0 maximum", true},
    {"context window", "input exceeds the context window of this model", true},
    {"context length", "context length exceeded", true},
    {"maximum context", "over the maximum context", true},
    {"context limit", "hit the context limit", true},
    {"too many input tokens", "too many input tokens", true},
    {"input tokens and limit", "limit reached for input tokens", true},
    {"token limit and input", "the input is over the token limit", true},
    {"max_tokens and context", "max_tokens plus prompt exceed the model's context", true},
    {"capitals", "PROMPT IS TOO LONG", true},
    {"mixed case", "Context Window exceeded", true},
    {"max_tokens alone", "max_tokens: must be at most 8192", false},
    {"input tokens alone", "input tokens must be positive", false},
    {"rate limit alone", "rate limit exceeded, retry later", false},
    {"token limit alone", "daily token limit reached", false},
    {"overload", R"({"type":"overloaded_error","message":"Overloaded"})", false},
    {"empty", "", false},
    {"phrase longer than text", "context", false},
    // Only ASCII capitals fold: a non-ASCII letter in place of an ASCII one does not match.
    {"non-ascii letter", "context wind\xc3\x96w", false},
};

TEST(IsContextWindowError, Phrases) {
  for (const ClassifyCase& c : kClassify) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isContextWindowError(c.text), c.want);
  }
}

// Serves both number readers; the test that uses the table chooses the position. An absent want
// means the reader must return nothing.
struct NumberCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::uint64_t> want;
};

// Each text is read with readNumberAfter from position 0.
const NumberCase kNumbersAfter[] = {
    {"plain", "is 128000 tokens", 128000},
    {"commas", "is 1,048,576 tokens", 1048576},
    {"underscores", "is 1_048_576", 1048576},
    {"full stop ends it", "was 4096.", 4096},
    {"decimal point ends it", "is 12.5", 12},
    {"doubled separator ends it", "12,,345", 12},
    {"trailing separator ends it", "12, then", 12},
    {"separator then letter", "12_a", 12},
    {"15 digits", "123456789012345", 123456789012345},
    {"15 digits with separators", "123,456,789,012,345", 123456789012345},
    {"16 digits is no number", "1234567890123456", kAbsent},
    {"16 digits across separators", "1,234,567,890,123,456", kAbsent},
    {"first digit at offset 24", "........................7", 7},
    {"first digit at offset 25", ".........................7", kAbsent},
    {"no digit", "no numbers here", kAbsent},
    {"leading separator is not a digit", ",5", 5},
};

TEST(ReadNumberAfter, Grammar) {
  for (const NumberCase& c : kNumbersAfter) {
    SCOPED_TRACE(c.name);
    const auto got = readNumberAfter(c.text, 0);
    if (c.want) {
      // Must be the stopping kind of check, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->value, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(ReadNumberAfter, EndIsJustAfterTheLastDigit) {
  // The end is an index into the whole text, not a distance from the position: the 4 is at index
  // 6, so the end is 7. The comma there is followed by a space, so it does not belong to the
  // number.
  EXPECT_THAT(readNumberAfter("x 1,234, y", 1), Optional(NumberAt{1234, 7}));
  EXPECT_THAT(readNumberAfter("12", 0), Optional(NumberAt{12, 2}));
}

TEST(ReadNumberAfter, PositionAtOrPastTheEnd) {
  EXPECT_FALSE(readNumberAfter("12", 2).has_value());
  // A position far past the end must give an absent result, not a read outside the text.
  EXPECT_FALSE(readNumberAfter("12", 50).has_value());
  EXPECT_FALSE(readNumberAfter("", 0).has_value());
}

TEST(ReadNumberAfter, WindowIsCountedFromThePhraseEnd) {
  // 25 bytes after the phrase is still inside the window; 26 is not.
  const std::string inside = "context length" + std::string(24, ' ') + "9";
  // The phrase is 14 bytes long, so the window covers indexes 14 to 38. The 9 is at index 38 in
  // the first text and at 39 here.
  const std::string outside = "context length" + std::string(25, ' ') + "9";
  EXPECT_EQ(readContextWindowDetails(inside).contextLength, 9u);
  EXPECT_EQ(readContextWindowDetails(outside).contextLength, kAbsent);
}

// Each text is read with readNumberBefore from its end.
const NumberCase kNumbersBefore[] = {
    {"adjacent", "120000", 120000},
    {"space between", "120000 ", 120000},
    {"commas", "(1,200 ", 1200},
    {"leading separator skipped", "x,1_200 ", 1200},
    {"nearest number wins", "7 and 8 ", 8},
    {"last digit 17 bytes back", "5................", 5},
    {"last digit 18 bytes back", "5.................", kAbsent},
    {"long number reaching back past the window", "123456789012345................",
     123456789012345},
    {"16 digits is no number", "1234567890123456 ", kAbsent},
    {"no digit", "tokens ", kAbsent},
    {"empty", "", kAbsent},
};

TEST(ReadNumberBefore, Grammar) {
  for (const NumberCase& c : kNumbersBefore) {
    SCOPED_TRACE(c.name);
    // Passing the size places the position just after the last byte. In the long-number row that
    // is 31, so the window covers indexes 14 to 30 and holds only the final 5; the other 14 digits
    // are found by following the number back beyond the window.
    EXPECT_EQ(readNumberBefore(c.text, c.text.size()), c.want);
  }
}

TEST(ReadNumberBefore, WindowIsCountedFromThePhraseStart) {
  const std::string inside = "9" + std::string(16, ' ') + "in the messages";
  // One more space moves the phrase to index 18. The window then covers indexes 1 to 17 and misses
  // the 9 at index 0, which the 16 spaces above still leave inside.
  const std::string outside = "9" + std::string(17, ' ') + "in the messages";
  EXPECT_EQ(readContextWindowDetails(inside).inputTokens, 9u);
  EXPECT_EQ(readContextWindowDetails(outside).inputTokens, kAbsent);
}

TEST(ReadNumberBefore, PositionPastTheEndLooksOnlyAtRealBytes) {
  // The window is counted from the position given, not from the end of the text. From 5 it reaches
  // back over both digits; from 40 it stops at index 23, where this text has no bytes.
  EXPECT_EQ(readNumberBefore("42", 5), 42u);
  EXPECT_EQ(readNumberBefore("42", 40), kAbsent);
  EXPECT_EQ(readNumberBefore("42", 0), kAbsent);
}

// About a million filler bytes come first, so both functions must search the whole text, not just
// its beginning.
TEST(ReadContextWindowDetails, LongTextWithPhrasesAtTheEnd) {
  std::string text(1 << 20, 'x');
  text += " prompt is too long: 300000 tokens > 200000 maximum";
  EXPECT_TRUE(isContextWindowError(text));
  // The parentheses around the expected record are needed: without them the macro would take the
  // comma between its fields as the start of another argument.
  EXPECT_EQ(readContextWindowDetails(text),
            (ContextWindowDetails{.statedLimit = 200000, .inputTokens = 300000}));
}

}  // namespace
}  // namespace engine::providers
