#include "platform/json/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/json/parse_test_cases.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"
#include "tests/support/watched_memory.h"

namespace platform::json {

std::ostream& operator<<(std::ostream& os, const ParseError& e);

namespace {

using namespace test_cases;

// The document must read every text as json::parse does: the same value or the same refusal.
void expectSameAsParse(Document& doc, std::string_view text, const Limits& limits = {}) {
  const auto want = parse(text, limits);
  const auto got = doc.parse(text, limits);
  if (!want) {
    ASSERT_THAT(got, ErrorIs(want.error()));
    return;
  }
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->toValue(), *want);
  EXPECT_TRUE(*got == *want);
}

const std::string_view kDocuments[] = {
    R"({"s":"a\u00e9\ud83d\ude00","i":-42,"u":18446744073709551615,)"
    R"("f":1.0,"big":123456789012345678901,"b":true,"n":null,"a":[1,"x"]})",
    R"({"z":1.0,"a":[1E5,-0,0.10,1e-7],"m":{"y":null,"b":true,"x":"t"}})",
    R"([123456789012345678901234567890,-9223372036854775808,2.50])",
    R"("\u0001\"\\\b\f\n\r\t/é")",
    R"(["cut \ud83d", "\ud800", {"k\n":"v\t"}])",
};

TEST(JsonDocument, RefusesExactlyAsParse) {
  Document doc;
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(doc.parse(c.text), ErrorIs(ParseError{c.code, c.offset}));
  }
  EXPECT_THAT(doc.parse(R"(["0123456789"])", Limits{.maxBytes = 13}), ErrorIs(ParseError{Code::TooLarge, 13}));
  const Limits three{.maxBytes = 1024, .maxDepth = 3};
  EXPECT_THAT(doc.parse(R"({"a":[{"b":[]}]})", three), ErrorIs(ParseError{Code::TooDeep, 11}));
  EXPECT_THAT(doc.parse(R"({"a":[{"b":1}]})", three), IsOk());
}

TEST(JsonDocument, ReadsTheSameValuesAsParse) {
  Document doc;
  for (std::string_view text : kValidTexts) {
    SCOPED_TRACE(text);
    expectSameAsParse(doc, text);
  }
  for (std::string_view text : kDocuments) {
    SCOPED_TRACE(text);
    expectSameAsParse(doc, text);
  }
  // Objects past the pairwise duplicate check.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
  text.back() = '}';
  expectSameAsParse(doc, text);
  text.insert(text.size() - 1, ",\"k57\":0");
  expectSameAsParse(doc, text);
}

// Mutations of valid documents reach the edges of both readers; one document is reused for
// every text, valid or refused.
TEST(JsonDocument, RandomTextsAgreeWithParse) {
  std::mt19937 rng(4242);
  const Limits limits{.maxBytes = 1 << 16, .maxDepth = 3};
  Document doc;
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string text = test_cases::mutatedSeed(i, rng);
    SCOPED_TRACE(text);
    if (!parse(text, limits)) ++refused;
    expectSameAsParse(doc, text, limits);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(refused, 500);
  EXPECT_LT(refused, 9900);
}

std::string bigArray(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    text += R"({"type":"text","n":)" + std::to_string(i) + R"(,"text":"hello \"world\""},)";
  }
  text.back() = ']';
  return text;
}

TEST(JsonDocument, ReusedAcrossParsesOfDifferentSizes) {
  Document doc;
  const std::string big = bigArray(3u << 20);
  const std::string texts[] = {big, "[1]", bigArray(100), big, R"({"a":"b"})"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    auto root = doc.parse(text);
    ASSERT_THAT(root, IsOk());
    EXPECT_EQ(write(root->toValue()), text);
    // A refusal in between leaves the document ready for the next text.
    EXPECT_THAT(doc.parse("[1,]"), ErrorIs(ParseError{Code::TrailingComma, 2}));
  }
  auto root = doc.parse(big);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ((*root)[7].find("n")->asInt64(), 7);
  // A moved document keeps its nodes; the moved-from one can parse again.
  Document moved = std::move(doc);
  EXPECT_EQ((*root)[7].find("text")->asString(), "hello \"world\"");
  EXPECT_THAT(doc.parse("[2]"), IsOk());
}

// wipe() zeroes the copy of the text where every string was read, escaped ones too.
TEST(JsonDocument, WipeZeroesEveryStringItRead) {
  const std::string text = R"({"plain":"secret","esc":"se\ncret\u00e9"})";
  Document doc;
  EXPECT_EQ(doc.text(), "");
  auto root = doc.parse(text);
  ASSERT_THAT(root, IsOk());
  const std::string_view plain = *root->find("plain")->asString();
  const std::string_view escaped = *root->find("esc")->asString();
  EXPECT_EQ(doc.text().size(), text.size());
  doc.wipe();
  EXPECT_EQ(doc.text().size(), text.size());
  EXPECT_EQ(doc.text().find_first_not_of('\0'), std::string_view::npos);
  // The views still point into the document's buffer: it is reused, not freed, by a wipe.
  EXPECT_EQ(plain.find_first_not_of('\0'), std::string_view::npos);
  EXPECT_EQ(escaped.find_first_not_of('\0'), std::string_view::npos);
  EXPECT_THAT(doc.parse(R"(["again"])"), IsOk());
}

TEST(JsonDocument, StringsWithoutEscapesAreSlicesOfTheText) {
  const std::string text = R"({"plain":"abc","esc":"a\nb","key\u0041":"tail","last":"x\u00e9y"})";
  Document doc;
  auto root = doc.parse(text);
  ASSERT_THAT(root, IsOk());
  const std::string_view plain = *root->find("plain")->asString();
  const auto at = [&](std::string_view s) { return plain.data() + (text.find(s) - text.find("abc")); };
  EXPECT_EQ(plain, "abc");
  EXPECT_EQ(root->find("keyA")->asString()->data(), at("tail"));
  EXPECT_EQ(root->find("last")->asString(), "x\xC3\xA9y");
  EXPECT_NE(root->find("last")->asString()->data(), at("x\\u00e9y"));
  EXPECT_EQ(root->find("esc")->asString(), "a\nb");
  EXPECT_NE(root->find("esc")->asString()->data(), at("a\\nb"));
  std::vector<std::string_view> keys;
  for (NodeMember m : root->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"plain", "esc", "keyA", "last"}));
  EXPECT_EQ(keys[0].data(), at("plain\""));
  EXPECT_NE(keys[2].data(), at("key\\u0041"));
}

// Strings with escapes are decoded within their own bytes: runs of every length around each
// kind of escape, repeated so that the decoded text trails the raw one by more and more bytes,
// and the values after them read intact.
TEST(JsonDocument, EscapedStringsDecodeWithinTheirOwnBytes) {
  Document doc;
  const std::string_view kEscapes[] = {"\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\ud800"};
  for (std::size_t run = 0; run < 40; ++run) {
    for (std::string_view escape : kEscapes) {
      std::string s;
      for (char c : std::string_view("abcdefgh")) s += std::string(run, c) + std::string(escape);
      const std::string text = "{\"" + s + "\":[\"" + s + "\",\"" + s + "\",17],\"after\":\"tail\"}";
      SCOPED_TRACE(text);
      expectSameAsParse(doc, text);
    }
  }
  // Keys decoded in place past the pairwise duplicate check still collide when equal.
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"\\u006b" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::size_t repeatAt = text.size();
  text += "\"k7\":0}";
  EXPECT_THAT(doc.parse(text), ErrorIs(ParseError{Code::DuplicateKey, repeatAt}));
  expectSameAsParse(doc, text);
  text.replace(repeatAt, 4, "\"k20\"");
  expectSameAsParse(doc, text);
}

// With repeats allowed every member stays, in source order, and find() gives the first; the
// fault locator, naming the fault of a text refused for another reason, passes them by too.
TEST(JsonDocument, RepeatedKeysKeptWhenAllowed) {
  Document doc;
  const Limits allowing{.refuseDuplicateKeys = false};
  std::string large = "{";
  for (int i = 0; i < 30; ++i) large += "\"k" + std::to_string(i % 15) + "\":" + std::to_string(i) + ",";
  large += "\"a\":5}";
  struct Case {
    const char* name;
    std::string text;
    std::size_t members;  // of the root
    std::string_view firstA;  // number text of the first "a"
  };
  const Case cases[] = {
      {"one object", R"({"a":1,"a":2})", 2, "1"},
      {"nested", R"({"a":7,"o":{"b":1,"b":{"b":[]}},"a":8})", 3, "7"},
      {"past the pairwise check", large, 31, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = doc.parse(c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, Code::DuplicateKey);
    auto root = doc.parse(c.text, allowing);
    ASSERT_THAT(root, IsOk());
    EXPECT_EQ(root->size(), c.members);
    EXPECT_EQ(*root->find("a")->numberText(), c.firstA);
    expectSameAsParse(doc, c.text, allowing);
  }
  EXPECT_THAT(doc.parse(R"({"a":1,"a":2} x)", allowing), ErrorIs(ParseError{Code::TrailingContent, 14}));
}

TEST(JsonDocument, NumbersKeepTheirTextAndExactValues) {
  Document doc;
  auto root = doc.parse(R"([1.0,-0,1E5,-42,18446744073709551615,123456789012345678901,2.50,"7"])");
  ASSERT_THAT(root, IsOk());
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    double d;
  };
  const Case kCases[] = {
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"-0", 0, 0, -0.0},
      {"1E5", std::nullopt, std::nullopt, 1e5},
      {"-42", -42, std::nullopt, -42},
      {"18446744073709551615", std::nullopt, UINT64_MAX, 1.8446744073709552e19},
      {"123456789012345678901", std::nullopt, std::nullopt, 1.2345678901234568e20},
      {"2.50", std::nullopt, std::nullopt, 2.5},
  };
  ASSERT_EQ(root->size(), std::size(kCases) + 1);
  std::size_t i = 0;
  for (Node n : root->elements()) {
    if (i == std::size(kCases)) {
      EXPECT_EQ(n.numberText(), std::nullopt);
      EXPECT_EQ(n.asInt64(), std::nullopt);
      EXPECT_EQ(n.asDouble(), std::nullopt);
      break;
    }
    const Case& c = kCases[i++];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(n.numberText(), c.text);
    EXPECT_EQ(n.asInt64(), c.i64);
    EXPECT_EQ(n.asUint64(), c.u64);
    EXPECT_EQ(n.asDouble(), c.d);
    EXPECT_EQ(std::signbit(*n.asDouble()), std::signbit(c.d));
  }
}

// Kept on request, a number past the largest double keeps its text and reads as an infinity of
// its sign, and what follows it is read as usual; off, it is refused where it stands.
TEST(JsonDocument, NumbersPastADoubleKeptOnRequest) {
  Document doc;
  Limits keeping;
  keeping.keepNumbersPastDouble = true;
  const std::string text = R"({"a":1e400,"b":[-2e308,7],"c":"x"})";
  EXPECT_THAT(doc.parse(text), ErrorIs(ParseError{Code::NumberOutOfRange, 5}));
  auto root = doc.parse(text, keeping);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->find("a")->numberText(), "1e400");
  EXPECT_EQ(root->find("a")->asDouble(), std::numeric_limits<double>::infinity());
  const Node b = *root->find("b");
  ASSERT_EQ(b.size(), 2u);
  std::vector<Node> items(b.elements().begin(), b.elements().end());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].asDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(items[1].asInt64(), 7);
  EXPECT_EQ(root->find("c")->asString(), "x");

  // A lone number, and a later fault still named as such.
  auto lone = doc.parse("-1e400", keeping);
  ASSERT_THAT(lone, IsOk());
  EXPECT_EQ(lone->asDouble(), -std::numeric_limits<double>::infinity());
  EXPECT_THAT(doc.parse(R"({"a":1e400,"b":tru})", keeping), ErrorIs(ParseError{Code::InvalidLiteral, 18}));
  EXPECT_THAT(doc.parse("[1e400,]", keeping), ErrorIs(ParseError{Code::TrailingComma, 6}));
}

TEST(JsonDocument, ReadsOfTheWrongKindAreEmpty) {
  Document doc;
  auto root = doc.parse(R"({"a":[],"b":{},"t":true,"n":null})");
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->find("missing"), std::nullopt);
  EXPECT_EQ(root->find("a")->find("a"), std::nullopt);
  EXPECT_EQ(root->find("a")->size(), 0u);
  EXPECT_EQ(root->find("t")->size(), 0u);
  EXPECT_EQ(root->find("t")->asBool(), true);
  EXPECT_EQ(root->find("t")->asString(), std::nullopt);
  EXPECT_TRUE(root->find("n")->isNull());
  EXPECT_EQ(root->find("t")->elements().begin(), root->find("t")->elements().end());
  EXPECT_EQ(root->find("a")->members().begin(), root->find("a")->members().end());
  EXPECT_FALSE(*root->find("b") == Value::array());
  EXPECT_TRUE(*root->find("b") == Value::object());
}

TEST(JsonDocument, EqualsAValueOnlyWhenDeeplyEqual) {
  Document doc;
  auto root = doc.parse(R"({"s":"x","n":1.0,"a":[1,"y"],"o":{"k":1,"j":2}})");
  ASSERT_THAT(root, IsOk());
  Value same = Value::object();
  same.set("s", "x").set("n", Number::fromText("1.0", 1.0, false));
  same.set("a", Value::array().push(1).push("y")).set("o", Value::object().set("k", 1).set("j", 2));
  EXPECT_TRUE(*root == same);
  struct Case {
    std::string_view name, key;
    Value other;
  };
  const Case kDiffers[] = {
      {"string text", "s", Value("z")},
      {"number text", "n", Value(1)},
      {"element", "a", Value::array().push(1).push("z")},
      {"length", "a", Value::array().push(1)},
      {"member order", "o", Value::object().set("j", 2).set("k", 1)},
      {"member value", "o", Value::object().set("k", 1).set("j", 3)},
      {"member name", "o", Value::object().set("k", 1).set("x", 2)},
      {"kind", "s", Value::array()},
  };
  for (const Case& c : kDiffers) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(*root->find(c.key) == c.other);
    Value changed = same;
    changed.set(std::string(c.key), c.other);
    EXPECT_FALSE(*root == changed);
  }
}

// A text that makes a document take each kind of block: nested containers (frames), numbers,
// an object past the pairwise duplicate check (the key sorting scratch) and a secret.
std::string everyKindOfBlock() {
  std::string text = R"({"access_token":"s3cret-T0ken","expires_in":3600,"scopes":[["a",1.5],{"b":null}],"wide":{)";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  text += "}";
  return text;
}

TEST(JsonDocumentMemory, EveryBlockIsOneOfTheGivenMemoryAndGoesBackToIt) {
  testing_support::WatchedMemory memory;
  const std::string text = everyKindOfBlock();
  {
    Document doc(&memory);
    EXPECT_EQ(memory.allocations(), 0u) << "nothing is taken before the first parse";
    auto root = doc.parse(text);
    ASSERT_THAT(root, IsOk());
    EXPECT_EQ(root->find("access_token")->asString(), "s3cret-T0ken");
    EXPECT_EQ(root->find("expires_in")->asInt64(), 3600);
    EXPECT_EQ(root->find("wide")->find("k19")->asInt64(), 19);
    EXPECT_EQ(root->toValue(), *parse(text));
    EXPECT_TRUE(memory.owns(root->find("access_token")->asString()->data()));
    // The text copy, the nodes, the numbers, the frames and the key scratch, at the least.
    EXPECT_GE(memory.liveBlocks(), 5u);
    // Parsing again reuses or replaces the blocks, still in the same memory.
    EXPECT_THAT(doc.parse(R"({"k":[1,2,{"x":"y"}]})"), IsOk());
    // A duplicate key found by sorting is refused as by json::parse.
    std::string repeated = text;
    repeated.insert(repeated.size() - 2, ",\"k3\":0");
    ASSERT_FALSE(parse(repeated));
    EXPECT_THAT(doc.parse(repeated), ErrorIs(parse(repeated).error()));
  }
  EXPECT_EQ(memory.liveBlocks(), 0u);

  // A moved document gives its blocks back to the memory it took them from.
  testing_support::WatchedMemory other;
  {
    Document a(&memory);
    Document b(&other);
    ASSERT_THAT(a.parse(text), IsOk());
    ASSERT_THAT(b.parse(text), IsOk());
    b = std::move(a);
    EXPECT_EQ(other.liveBlocks(), 0u);
    EXPECT_GT(memory.liveBlocks(), 0u);
    EXPECT_EQ(b.parse(text)->find("access_token")->asString(), "s3cret-T0ken");
  }
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(JsonDocumentMemory, AWipedTextCopyGoesBackZeroed) {
  const std::string text = everyKindOfBlock();
  for (const bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "wiped" : "not wiped");
    testing_support::WatchedMemory memory;
    memory.watch("s3cret-T0ken");
    {
      Document doc(&memory);
      ASSERT_THAT(doc.parse(text), IsOk());
      EXPECT_EQ(memory.liveBlocksHolding("s3cret-T0ken"), 1u);
      if (wiped) doc.wipe();
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
    EXPECT_EQ(memory.givenBackHoldingWatched(), wiped ? 0u : 1u);
    // Wiped, every block goes back zeroed: the nodes, numbers and the record too.
    if (wiped) {
      EXPECT_EQ(memory.givenBackZeroedOfAtLeast(0), memory.allocations());
    }
  }
}

// Each block refused in turn: the parse answers OutOfMemory, never throws, and the document
// gives back every block and reads the text once memory is there again.
TEST(JsonDocumentMemory, ARefusedBlockAnswersOutOfMemory) {
  const std::string text = everyKindOfBlock();
  std::size_t refusals = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 200) << "a parse that takes blocks without end";
    SCOPED_TRACE(n);
    testing_support::WatchedMemory memory;
    bool refused = false;
    {
      Document doc(&memory);
      memory.refuseAt(n);
      auto root = doc.parse(text);
      refused = memory.refused() != 0;
      if (!refused) {
        ASSERT_THAT(root, IsOk());
        break;
      }
      ++refusals;
      EXPECT_THAT(root, ErrorIs(ParseError{ParseErrorCode::OutOfMemory, 0}));
      EXPECT_TRUE(ranOutOfMemory(root));
      memory.refuseAt(-1);
      auto again = doc.parse(text);
      ASSERT_THAT(again, IsOk());
      EXPECT_EQ(again->find("access_token")->asString(), "s3cret-T0ken");
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
  EXPECT_GE(refusals, 5u);
}

}  // namespace
}  // namespace platform::json
