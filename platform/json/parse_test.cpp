/*
 * Runs parse() on texts whose outcome is known and checks either the value it gives or the exact
 * code and byte offset of its refusal. Small cases come from the tables in parse_test_cases.h,
 * while the other tests build their texts in place to reach block boundaries, limits and large
 * sizes. Where a loop builds the text, the expected offset is taken from the string itself. The
 * last test gives mutated documents to parse() and internal::locateFault() under the same limits,
 * so that each checks the other, and sends the accepted ones through write() and back.
 */
#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "platform/json/document.h"
#include "platform/json/internal/fault_locator.h"
#include "platform/json/parse_test_cases.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace platform::json {

// Must stay outside the unnamed namespace: gtest finds it through the namespace of ParseError, and
// reference_parse_test.cpp declares this same function and links to this definition. A failure
// then prints as "DuplicateKey@13".
std::ostream& operator<<(std::ostream& os, const ParseError& e) {
  return os << parseErrorName(e.code) << "@" << e.offset;
}

namespace {

using namespace test_cases;

TEST(JsonParse, RefusesWithTheOffsetOfTheFirstFault) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse(c.text), ErrorIs(ParseError{c.code, c.offset}));
  }
}

// A zero-length text may come with a null pointer; nothing reads through it (under the
// sanitizers a copy from it would end the test).
TEST(JsonParse, AZeroLengthTextWithANullPointerIsNeverRead) {
  const std::string_view none;
  ASSERT_EQ(none.data(), nullptr);
  EXPECT_FALSE(parse(none).has_value());
  Document doc;
  EXPECT_FALSE(doc.parse(none).has_value());
  EXPECT_EQ(write(Value(none)), "\"\"");
}

TEST(JsonParse, AcceptsValidTexts) {
  for (std::string_view text : kValidTexts) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parse(text), IsOk());
  }
}

TEST(JsonParse, ReadsValues) {
  auto doc = parse(R"({"s":"a\u00e9\ud83d\ude00","i":-42,"u":18446744073709551615,)"
                   R"("f":1.0,"big":123456789012345678901,"b":true,"n":null,"a":[1,"x"]})");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->find("s")->asString(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(doc->find("i")->asInt64(), -42);
  // The integer accessors give nullopt when the value doesn't fit the type, rather than wrapping:
  // -42 has no unsigned form, and 18446744073709551615 is one more than twice INT64_MAX.
  EXPECT_EQ(doc->find("i")->asUint64(), std::nullopt);
  EXPECT_EQ(doc->find("u")->asUint64(), UINT64_MAX);
  EXPECT_EQ(doc->find("u")->asInt64(), std::nullopt);
  EXPECT_EQ(doc->find("f")->asDouble(), 1.0);
  EXPECT_EQ(doc->find("f")->asInt64(), std::nullopt);  // not written as an integer
  // With 21 digits this fits neither 64-bit type. The text keeps every digit, while asDouble()
  // gives the nearest double.
  EXPECT_EQ(doc->find("big")->asNumber()->text(), "123456789012345678901");
  EXPECT_DOUBLE_EQ(*doc->find("big")->asDouble(), 1.2345678901234568e20);
  EXPECT_EQ(doc->find("b")->asBool(), true);
  EXPECT_TRUE(doc->find("n")->isNull());
  ASSERT_EQ(doc->find("a")->size(), 2u);
  EXPECT_EQ((*doc->find("a")->asArray())[1].asString(), "x");
}

TEST(JsonParse, UnpairedSurrogateEscapesDecodeToReplacementCharacter) {
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\udc00b")", "a\xEF\xBF\xBD" "b"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone high, then a pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"(["cut \ud83d"])", "cut \xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_THAT(v, IsOk());
    // One case wraps its string in an array, so that the lone escape is also followed by more text
    // after the closing quote; the string is taken from whichever shape came back.
    const Value& s = v->isArray() ? (*v->asArray())[0] : *v;
    EXPECT_EQ(s.asString(), c.want);
  }
}

// Strings are decoded sixteen bytes at a time; put each kind of special byte at every
// position across a few blocks.
TEST(JsonParse, DecodesSpecialBytesAtEveryPosition) {
  struct Special {
    std::string_view escaped, decoded;
  };
  const Special kSpecials[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\\u00e9", "\xC3\xA9"},
                               {"\xE2\x82\xAC", "\xE2\x82\xAC"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}};
  for (const Special& sp : kSpecials) {
    // Forty starts in a row cover every offset within a sixteen-byte block at least twice,
    // wherever the blocks begin. Escapes longer than one byte therefore also straddle a block
    // edge, the surrogate pair with its twelve bytes most often.
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(at);
      const std::string before(at, 'a'), after(40 - at, 'b');
      const std::string text = "[\"" + before + std::string(sp.escaped) + after + "\"]";
      auto v = parse(text);
      ASSERT_THAT(v, IsOk());
      EXPECT_EQ((*v->asArray())[0].asString(), before + std::string(sp.decoded) + after);
      // The same string again as a key, since a key could be decoded on a different path from a
      // value.
      const std::string key = "{\"" + before + std::string(sp.escaped) + after + "\":0}";
      auto o = parse(key);
      ASSERT_THAT(o, IsOk());
      EXPECT_EQ(o->asObject()->front().key, before + std::string(sp.decoded) + after);
    }
  }
}

TEST(JsonParse, RoundTripKeepsMemberOrderAndNumberText) {
  const std::string_view kTexts[] = {
      R"({"z":1.0,"a":[1E5,-0,0.10,1e-7],"m":{"y":null,"b":true,"x":"t"}})",
      R"([123456789012345678901234567890,-9223372036854775808,2.50])",
      R"("\u0001\"\\\b\f\n\r\t/é")",
  };
  for (std::string_view text : kTexts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_THAT(v, IsOk());
    const std::string out = write(*v);
    if (text.front() != '"') {
      EXPECT_EQ(out, text);
    }
    EXPECT_THAT(parse(out), IsOkAndHolds(*v));
  }
  auto v = parse(R"({"k":1.0})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->find("k")->asNumber()->text(), "1.0");
}

// nested(3) is "[[[]]]", so the bracket that opens level n stands at offset n - 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, DepthLimitAtAndPastTheLimit) {
  EXPECT_THAT(parse(nested(256)), IsOk());
  // The 257th bracket is the first past the default limit, and it stands at offset 256.
  EXPECT_THAT(parse(nested(257)), ErrorIs(ParseError{Code::TooDeep, 256}));
  const Limits three{.maxBytes = 1024, .maxDepth = 3};
  EXPECT_THAT(parse(R"({"a":[{"b":1}]})", three), IsOk());
  // Objects and arrays count alike: '{' at 0, '[' at 5 and '{' at 6 use up the three levels, so
  // the '[' at 11 is refused.
  EXPECT_THAT(parse(R"({"a":[{"b":[]}]})", three), ErrorIs(ParseError{Code::TooDeep, 11}));
  const Limits scalarsOnly{.maxBytes = 1024, .maxDepth = 0};
  EXPECT_THAT(parse("7", scalarsOnly), IsOk());
  // Depth 0 still admits scalars but no container, not even an empty one. The leading space shows
  // that the offset is the bracket's own and not the start of the text.
  EXPECT_THAT(parse(" []", scalarsOnly), ErrorIs(ParseError{Code::TooDeep, 1}));
  // A limit above simdjson's own default depth.
  const Limits deep{.maxBytes = 1 << 20, .maxDepth = 2000};
  EXPECT_THAT(parse(nested(2000), deep), IsOk());
  EXPECT_THAT(parse(nested(2001), deep), ErrorIs(ParseError{Code::TooDeep, 2000}));
}

TEST(JsonParse, SizeLimitAtAndPastTheLimit) {
  const std::string text = R"(["0123456789"])";  // 14 bytes
  EXPECT_THAT(parse(text, Limits{.maxBytes = 14}), IsOk());
  // The offset is the limit, the first byte that may not be there, and not the size of the text.
  EXPECT_THAT(parse(text, Limits{.maxBytes = 13}), ErrorIs(ParseError{Code::TooLarge, 13}));
  // The default limit, 64 MiB.
  std::string big(std::size_t{64} << 20, ' ');
  // A one-digit number padded with spaces fills the limit exactly. Whitespace after the value
  // counts towards the size, so one more space is enough to be refused.
  big.front() = '1';
  EXPECT_THAT(parse(big), IsOk());
  big.push_back(' ');
  EXPECT_THAT(parse(big), ErrorIs(ParseError{Code::TooLarge, std::size_t{64} << 20}));
}

TEST(JsonParse, LargeObjectsAreCheckedForDuplicateKeys) {
  std::string text = "{";
  for (int i = 0; i < 500; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The text ends in a comma here, so its size is the offset of the opening quote of the key added
  // next.
  const std::size_t dupAt = text.size();
  text += "\"k250\":0}";
  EXPECT_THAT(parse(text), ErrorIs(ParseError{Code::DuplicateKey, dupAt}));
  // Both keys take six bytes with their quotes, so nothing but the name changes. The text is now
  // accepted with 500 + 1 members, which shows that the repeated key alone caused the refusal.
  text.replace(dupAt, 6, "\"k500\"");
  auto v = parse(text);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->size(), 501u);
}

TEST(JsonParse, LargeDocumentsUseTheirOwnBuffers) {
  // Past the per-thread reusable buffer, and again a small one after it.
  std::string text = "[";
  while (text.size() < (3u << 20)) text += R"({"type":"text","text":"hello \"world\""},)";
  // Overwrites the comma after the last element, which would otherwise be refused as a trailing
  // comma.
  text.back() = ']';
  auto v = parse(text);
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(write(*v), text);
  EXPECT_THAT(parse("[1]"), IsOk());
}

// Texts past the per-thread buffer are read through a document of their own: the same values,
// and the same refusals at the same offsets, as a small text read element by element.
TEST(JsonParse, LargeTextsReadAsSmallOnes) {
  const std::string element =
      R"({"s":"a\u00e9\ud83d\ude00 \"q\" \n\t\\ tail","i":-42,"u":18446744073709551615,"f":1.0,)"
      R"("big":123456789012345678901,"b":true,"n":null,"e":[],"o":{},"a":[1,"x",[2.50,{"k":-0}]]})";
  const auto one = parse(element);
  ASSERT_THAT(one, IsOk());
  std::string text = "[";
  Value want = Value::array();
  // The text and the expected array grow in step, with the element parsed alone serving as the
  // expected value of every copy.
  while (text.size() < (2u << 20)) {
    text += element + ",";
    want.push(*one);
  }
  text.back() = ']';
  const auto got = parse(text);
  ASSERT_THAT(got, IsOkAndHolds(want));
  // Equality compares numbers by their text; their values come through as well.
  const Value& last = (*got->asArray()).back();
  EXPECT_EQ(last.find("i")->asInt64(), -42);
  EXPECT_EQ(last.find("u")->asUint64(), UINT64_MAX);
  EXPECT_EQ(last.find("u")->asInt64(), std::nullopt);
  EXPECT_EQ(last.find("f")->asInt64(), std::nullopt);
  EXPECT_EQ(last.find("f")->asDouble(), 1.0);
  EXPECT_EQ(last.find("big")->asDouble(), 1.2345678901234568e20);
  struct Case {
    std::string_view name, from, to;
    Code code;
    std::size_t shift;  // the fault's offset from where `from` was found
  };
  // Each edit breaks one spot of the element. In "trailing comma" the nine bytes of `,{"k":-0}`
  // stay and a comma follows them, just before the inner ']', hence a shift of 9; in "2.5." the
  // second dot is the fourth byte, hence 3.
  const Case kFaults[] = {
      {"duplicate key", R"("b":true)", R"("s":true)", Code::DuplicateKey, 0},
      {"bad escape", R"(\u00e9)", R"(\u00g9)", Code::InvalidEscape, 0},
      {"trailing comma", R"(,{"k":-0})", R"(,{"k":-0},)", Code::TrailingComma, 9},
      {"number", R"(2.50)", R"(2.5.)", Code::InvalidNumber, 3},
  };
  for (const Case& c : kFaults) {
    SCOPED_TRACE(c.name);
    std::string broken = text;
    // The last match lies in the last copy of the element, so the fault sits near the end of more
    // than 2 MiB of valid text and the offset has to be right across all of it.
    const std::size_t at = broken.rfind(c.from);
    broken.replace(at, c.from.size(), c.to);
    EXPECT_THAT(parse(broken), ErrorIs(ParseError{c.code, at + c.shift}));
  }
}

TEST(JsonParse, MessagesNameTheFaultAndOffset) {
  EXPECT_EQ(parseErrorName(Code::DuplicateKey), "DuplicateKey");
  EXPECT_EQ(parseErrorMessage(ParseError{Code::DuplicateKey, 12}), "duplicate object key at byte 12");
}

// The fast reader and the fault locator must agree on every text: whatever one refuses the
// other refuses, at the same place. Mutations of valid documents reach the edges of both.
TEST(JsonParse, FastReaderAndFaultLocatorAgree) {
  // A fixed seed makes a failure repeat. The draws are reduced with % and not with a standard
  // distribution, whose results may differ between libraries.
  std::mt19937 rng(12345);
  // The depth limit is low enough for the seeds to meet it: the second seed, unedited, nests four
  // deep and is refused at offset 14.
  const Limits limits{.maxBytes = 1 << 16, .maxDepth = 3};
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = test_cases::mutatedSeed(i, rng);
    SCOPED_TRACE(text);
    const auto parsed = parse(text, limits);
    const std::optional<ParseError> fault = internal::locateFault(text, limits);
    if (fault) {
      ++refused;
      // ASSERT ends the test at the first disagreement, so the trace shows one text and not
      // thousands.
      ASSERT_THAT(parsed, ErrorIs(*fault));
    } else {
      ASSERT_THAT(parsed, IsOk());
      ASSERT_THAT(parse(write(*parsed), limits), IsOkAndHolds(*parsed));
    }
  }
  // Keeps the test from passing on one-sided input: of the 20000 texts more than 1000 must be
  // refused and more than 100 accepted.
  EXPECT_GT(refused, 1000);
  EXPECT_LT(refused, 19900);
}

}  // namespace
}  // namespace platform::json
