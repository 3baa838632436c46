// The one-walk key lookups of the stream parsers against the straightforward searches they
// replace, kept here as the reference: random payloads built from keys, quotes, escapes,
// brackets and white space (valid, broken and cut at random offsets) must give the same first
// positions, the same call positions and the same top-level member.
#include "engine/providers/internal/chunk_walk.h"
#include "engine/providers/internal/key_scan.h"
#include "engine/providers/internal/responses_keys.h"
#include "engine/providers/internal/string_blocks.h"

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/gemini_stream.h"
#include "engine/providers/openai_stream.h"
#include "engine/support/json_scan.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

std::size_t referenceFind(std::string_view text, std::string_view pattern) {
  return text.find(pattern);
}

std::vector<std::size_t> referenceAll(std::string_view text, std::string_view pattern) {
  std::vector<std::size_t> all;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    all.push_back(at);
  }
  return all;
}

// Whether `"key"` occurs followed by white space and then a colon.
bool referenceSpacedKey(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // A hit without a colon does not end the search, and it resumes one byte on because the closing
  // quote of one hit may open the next. In "usage"usage": the hit at 0 is followed by a letter;
  // the next one starts at 6, and the colon at 13 makes the result true.
  for (std::size_t at = text.find(quoted); at != std::string_view::npos;
       at = text.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < text.size() && internal::isKeyScanSpace(text[i])) ++i;
    if (i < text.size() && text[i] == ':') return true;
  }
  return false;
}

// The count must equal the number of pieces: with fewer initialisers the rest of the array would
// be empty views, which add nothing to a payload.
constexpr std::array<std::string_view, 46> kPieces = {
    R"("type":"response.output_text.delta")", R"("type":"message")", R"("type": "error")",
    R"("type":"response.function_call_arguments.done")", R"("type":"response.incomplete")",
    R"("type":"response.function_call_arguments.delta")",
    R"("reason":"max_output_tokens")", R"("message":"boom")",
    R"("delta":"Hi")", R"("output_index":2)", R"("arguments":"{\"a\":1}")",
    R"("finishReason":)", R"("finishReason" :)", R"("text":)", R"("text" : )",
    R"("functionCall":)", R"("functionCall")", R"("functionCall": {"name":"Read","args":{}})",
    R"("usageMetadata":)", R"("usageMetadata": {"promptTokenCount": 3})", R"("promptTokenCount":	17)", R"("usage":)",
    R"("usage" :)", R"("usage"usage":)", R"("content":)", R"("tool_calls":[)",
    R"("finish_reason":)", R"(\")", R"(\\)", R"(\\\")", "\"", "{", "}", "[", "]", ":", ",", " ",
    "\t", "abc", "12", R"("x":"y")", R"("a":[1,{"b":"c"}])", R"("s":"q\"u\\")", "text",
    R"({"candidates": [{"content": {"parts": [{"text": "hi"}]}}],)"};

// About one payload in four starts without the opening brace and about one in three is cut, so
// broken texts are common. Zero pieces with no brace gives an empty payload, which the lookups
// must accept too.
std::string randomPayload(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> count(0, 80);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::string out = rng() % 4 == 0 ? "" : "{";
  const std::size_t n = count(rng);
  for (std::size_t k = 0; k < n; ++k) out += kPieces[piece(rng)];
  // The remainder is below the size, so a cut drops at least one byte and may leave nothing; the
  // emptiness test keeps the divisor from being zero.
  if (rng() % 3 == 0 && !out.empty()) out.resize(rng() % out.size());  // cut anywhere
  return out;
}

// Recorded chunk shapes, whole and cut at every offset.
constexpr std::array<std::string_view, 3> kChunks = {
    R"({"candidates": [{"content": {"parts": [{"text": "I will read \"src/main.cpp\" first."}],"role": "model"},"index": 0}],"usageMetadata": {"promptTokenCount": 31,"candidatesTokenCount": 8,"totalTokenCount": 39},"modelVersion": "gemini-2.5-flash","responseId": "r-0002"})",
    R"({"candidates": [{"content": {"parts": [{"functionCall": {"name": "Read","args": {"file_path": "/work/src/main.cpp","limit": 200}}}],"role": "model"},"finishReason": "STOP","index": 0}],"usageMetadata": {"promptTokenCount": 31,"candidatesTokenCount": 22,"totalTokenCount": 53,"cachedContentTokenCount": 11},"modelVersion": "gemini-2.5-flash","responseId": "r-0002"})",
    R"({"id":"chatcmpl-9xA4","object":"chat.completion.chunk","model":"deepseek-reasoner","choices":[{"index":0,"delta":{"content":"Hello\n","tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]},"finish_reason":null}],"usage" : {"prompt_tokens":3}})"};

// Chunks where strings counted from the first byte differ from a byte-by-byte reading: a quote
// inside a bare value, a backslash outside any string.
constexpr std::array<std::string_view, 3> kOddChunks = {
    R"({"a":x"y,"c":{"d":"]"},"usageMetadata":{"b":1}})",
    R"({"a":1,"c":[\"x"],"usageMetadata":{"b":2}})",
    R"({"c":[1,\\"],"usageMetadata":{"b":3},"d":"]"})"};

// The generator is created here with a fixed seed, so each test gets the same texts. Each text is
// a string of its own, so a cut chunk really ends at the cut instead of being a view with more
// bytes behind it.
std::vector<std::string> payloads() {
  std::vector<std::string> all;
  for (std::string_view chunk : kOddChunks) all.emplace_back(chunk);
  for (std::string_view chunk : kChunks) {
    for (std::size_t cut = 0; cut <= chunk.size(); ++cut) all.emplace_back(chunk.substr(0, cut));
  }
  // The engine's numbers are fixed by the standard, but the mapping done by
  // uniform_int_distribution is not, so the random texts may differ between standard libraries.
  std::mt19937 rng(20261227);
  for (int k = 0; k < 4000; ++k) all.push_back(randomPayload(rng));
  return all;
}

// Compares each hit with a plain search for the quoted key and a colon directly after it. Hits are
// indexed in the order of kKeys, so usage has to stay first: the white-space check reads index 0.
TEST(KeyScanTest, FirstKeyHitsMatchPatternSearches) {
  static constexpr std::array<std::string_view, 5> kKeys = {"usage", "finish_reason", "content",
                                                            "tool_calls", "text"};
  for (const std::string& payload : payloads()) {
    SCOPED_TRACE(payload);
    const internal::KeyHits<5> hits = internal::firstKeyHits(payload, kKeys);
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      const std::string pattern = "\"" + std::string(kKeys[k]) + "\":";
      EXPECT_EQ(hits.at[k], referenceFind(payload, pattern)) << kKeys[k];
    }
    // A key that may be followed by white space and a colon is always flagged.
    if (referenceSpacedKey(payload, "usage")) {
      // The check runs one way only: a spaced flag raised without such a key does not fail here.
      EXPECT_TRUE(hits.at[0] != internal::kKeyNotFound || hits.spaced[0]);
    }
  }
}

// Brackets inside strings are expected too, since the cursor reports bytes and does not read
// strings. For {"a":[ the positions are 0, 1, 3 and 5.
TEST(KeyScanTest, StructuralCursorStopsAtEveryQuoteAndBracket) {
  for (const std::string& payload : payloads()) {
    SCOPED_TRACE(payload);
    internal::StructuralCursor cursor(payload);
    std::vector<std::size_t> got;
    // One cursor serves the whole text at rising offsets. The last request may start at size(),
    // and it has to answer kKeyNotFound, as does next(0) on an empty text.
    for (std::size_t p = cursor.next(0); p != internal::kKeyNotFound; p = cursor.next(p + 1)) {
      got.push_back(p);
    }
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (std::string_view("\"{}[]").find(payload[i]) != std::string_view::npos) want.push_back(i);
    }
    EXPECT_EQ(got, want);
  }
}

// The calls list holds each "functionCall": with the colon directly after it, while
// anyFunctionCall needs no colon: for "functionCall" : {} the flag is true and the list stays
// empty.
TEST(KeyScanTest, ChunkWalkMatchesTheSeparateLookups) {
  for (const std::string& payload : payloads()) {
    SCOPED_TRACE(payload);
    const internal::ChunkKeys keys = internal::ChunkWalk(payload).run();
    EXPECT_EQ(keys.finishReason, referenceFind(payload, R"("finishReason":)"));
    EXPECT_EQ(keys.text, referenceFind(payload, R"("text":)"));
    EXPECT_EQ(keys.anyFunctionCall, referenceFind(payload, R"("functionCall")") != std::string::npos);
    EXPECT_EQ(keys.calls, referenceAll(payload, R"("functionCall":)"));
    const auto member = jsonObjectMember(payload, "usageMetadata");
    ASSERT_EQ(keys.usageMetadata.has_value(), member.has_value());
    if (member) {
      // Comparing pointers and not text proves that both views lie at the same place in the
      // payload; an equal member elsewhere would not pass.
      EXPECT_EQ(keys.usageMetadata->data(), member->data());
      EXPECT_EQ(keys.usageMetadata->size(), member->size());
    }
  }
}

// A byte-by-byte reading of a text's strings: outside a string a quote opens one; inside, a
// backslash escapes the byte after it and a quote closes the string.
struct ReferenceStrings {
  std::vector<std::size_t> closeOf;  // for an opening quote, its closing quote (npos: none)
  std::vector<bool> outside;         // the byte is read outside any string
  bool escapeOutside = false;        // a backslash stands outside a string
};

// An opening quote counts as outside and its closing quote as inside, because open is set only
// after the byte is marked. For {"a":1} the bytes 0, 1, 4, 5 and 6 are outside, and closeOf[1] is
// 3. A string that never ends keeps npos.
ReferenceStrings referenceStrings(std::string_view t) {
  ReferenceStrings r;
  r.closeOf.assign(t.size(), std::string_view::npos);
  r.outside.assign(t.size(), false);
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (open == std::string_view::npos) {
      r.outside[i] = true;
      if (t[i] == '"') open = i;
      if (t[i] == '\\') r.escapeOutside = true;
    } else if (t[i] == '\\') {
      // Together with the loop's own increment this steps over the escaped byte, so \" does not
      // close the string. A backslash as the last byte just ends the loop.
      ++i;
    } else if (t[i] == '"') {
      r.closeOf[open] = i;
      open = std::string_view::npos;
    }
  }
  return r;
}

// The index after the bracket closing the one at i, strings honoured, either kind nesting in
// either.
std::size_t referenceAfterBrackets(std::string_view t, std::size_t i) {
  const ReferenceStrings r = referenceStrings(t);
  // The byte at i has to be an opening bracket outside any string, or a closing one could take the
  // unsigned depth below zero. In [{"b":"]"}] from 0 the depth goes to 1 and 2, the bracket at 7
  // is skipped, then it drops to 1 at 9 and to 0 at 10, so the result is 11.
  std::size_t depth = 0;
  for (; i < t.size(); ++i) {
    if (!r.outside[i]) continue;
    const char c = t[i];
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// Compares closing quotes and bracket ends only in texts with no backslash outside a string; for
// the others it is enough that exact() says no.
TEST(KeyScanTest, StringBlocksReadStringsAndBracketsAsTheByteScansDo) {
  std::size_t exactTexts = 0;
  for (const std::string& payload : payloads()) {
    SCOPED_TRACE(payload);
    const ReferenceStrings r = referenceStrings(payload);
    {
      internal::StringBlocks blocks(payload);
      // The request at the last byte comes before exact(), whose answer is compared with a flag
      // taken over the whole text. An empty payload has no last byte, and size() - 1 would wrap.
      if (!payload.empty()) (void)blocks.nextQuote(payload.size() - 1);
      EXPECT_EQ(blocks.exact(), !r.escapeOutside);
    }
    if (r.escapeOutside) continue;
    ++exactTexts;
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (!r.outside[i]) continue;
      const char c = payload[i];
      if (c == '"') {
        internal::StringBlocks blocks(payload);
        EXPECT_EQ(blocks.nextQuote(i + 1), r.closeOf[i]) << "string at " << i;
      } else if (c == '{' || c == '[') {
        internal::StringBlocks blocks(payload);
        EXPECT_EQ(blocks.afterBrackets(i), referenceAfterBrackets(payload, i)) << i;
      }
    }
  }
  // Most texts keep their backslashes inside strings, so the blocks answer for them.
  EXPECT_GT(exactTexts, 1000u);
}

TEST(KeyScanTest, KeyStringAtReadsWhatJsonStringFieldReads) {
  static constexpr std::string_view kKeys[] = {"type", "delta", "text", "s", "x", "message",
                                               "finishReason", "arguments"};
  std::size_t strings = 0;
  for (const std::string& payload : payloads()) {
    SCOPED_TRACE(payload);
    for (std::string_view key : kKeys) {
      const std::string pattern = "\"" + std::string(key) + "\":";
      for (const std::size_t at : referenceAll(payload, pattern)) {
        // The substring starts at the occurrence, so the field search meets this one first. It is
        // taken from a string_view because std::string::substr would copy, and the pointer
        // comparison below would then fail.
        const auto want = engine::support::jsonStringField(std::string_view(payload).substr(at), key);
        const auto got = internal::keyStringAt(payload, at, key);
        ASSERT_EQ(got.has_value(), want.has_value()) << key << " at " << at;
        if (!want) continue;
        ++strings;
        EXPECT_EQ(got->data(), want->data()) << key << " at " << at;
        EXPECT_EQ(got->size(), want->size()) << key << " at " << at;
      }
    }
    // A missing position is a valid argument and gives no value, so a hit can be passed on without
    // a test.
    EXPECT_EQ(internal::keyStringAt(payload, internal::kKeyNotFound, "type"), std::nullopt);
  }
  EXPECT_GT(strings, 1000u);
}

TEST(KeyScanTest, KeyNumberAtReadsWhatJsonKeyNumberReads) {
  static constexpr std::array<std::string_view, 3> kKeys = {"promptTokenCount", "usage", "text"};
  std::vector<std::string> all = payloads();
  all.emplace_back(R"({"promptTokenCount": 31,"candidatesTokenCount":	22})");
  all.emplace_back(R"({"promptTokenCount": 99999999999999999999999})");
  for (const std::string& payload : all) {
    SCOPED_TRACE(payload);
    const internal::KeyHits<3> hits = internal::firstKeyHits(payload, kKeys);
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      EXPECT_EQ(internal::keyNumberAt(payload, hits.at[k], kKeys[k]), jsonKeyNumber(payload, kKeys[k]));
    }
  }
}

// Zero stands for a missing key, a string, a minus sign or a number too large. The bound is exact:
// 18446744073709551615 is kept and one more gives 0. 1844674407370955162 is just above a tenth of
// that maximum and must be kept, so an overflow check may reject it only when another digit
// follows.
TEST(KeyScanTest, KeyNumbersReadDigitsUpToTheLargestCount) {
  const struct {
    std::string_view payload;
    std::uint64_t value;
  } kCases[] = {
      {R"({"n":12})", 12},
      {"{\"n\": \t7,\"m\":3}", 7},
      {R"({"n":18446744073709551615})", 18446744073709551615u},
      {R"({"n":18446744073709551616})", 0},
      {R"({"n":1844674407370955162})", 1844674407370955162u},
      {R"({"n":"5"})", 0},
      {R"({"n":-1})", 0},
      {R"({"m":4})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(jsonKeyNumber(c.payload, "n"), c.value);
  }
}

// The top-level keys each Responses event reads, as the parser's handlers read them.
std::vector<std::string_view> keysReadBy(std::string_view type) {
  if (type == "response.output_text.delta") return {"delta"};
  if (type == "response.output_item.added") return {"output_index"};
  if (type == "response.function_call_arguments.delta") return {"delta", "output_index"};
  if (type == "response.function_call_arguments.done") return {"arguments", "output_index"};
  if (type == "response.incomplete") return {"reason"};
  if (type == "response.failed" || type == "error") return {"message"};
  return {};
}

// Positions are compared only for the keys the event's type reads; what the scan reports for other
// keys is left open. A payload without a type checks just that both sides find none.
TEST(KeyScanTest, ResponsesWalkMatchesTheSeparateLookups) {
  std::vector<std::string> all = payloads();
  all.emplace_back(R"({"type":"response.output_text.delta","item_id":"m","output_index":1,"delta":"Hi"})");
  all.emplace_back(R"({"item":{"type":"message"},"type":"response.output_item.done","output_index":0})");
  for (const std::string& payload : all) {
    SCOPED_TRACE(payload);
    const internal::ResponsesKeys keys = internal::scanResponsesPayload(payload);
    const auto type = responsesEventType(payload);
    ASSERT_EQ(keys.type.has_value(), type.has_value());
    if (type) {
      EXPECT_EQ(keys.type->data(), type->data());
    }
    // The keys the type's events read are always found where a search finds them.
    for (std::string_view key : type ? keysReadBy(*type) : std::vector<std::string_view>{}) {
      // Turns the key's name into its index in kResponsesKeys, which is also its index in hits. An
      // unknown name gives the array's size, which the assertion below stops before it is used.
      const std::size_t k = static_cast<std::size_t>(
          std::find(internal::kResponsesKeys.begin(), internal::kResponsesKeys.end(), key) -
          internal::kResponsesKeys.begin());
      ASSERT_LT(k, internal::kResponsesKeys.size()) << key;
      EXPECT_EQ(keys.hits.at[k], referenceFind(payload, "\"" + std::string(key) + "\":")) << key;
    }
  }
}

}  // namespace
}  // namespace engine::providers
