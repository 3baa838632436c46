/*
 * Checks the Gemini body writer by comparing bodies, or long pieces of them, with expected JSON
 * text, so a change in part order or commas shows up at once. Messages are built by hand or taken
 * from Fixture and go through geminiOf or writeGeminiBody; the float test calls its function
 * directly. The expected text includes what the built-in dialect adds, such as tool_config and
 * thinking_level.
 */
#include "engine/providers/gemini_body.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/body_fixture_test.h"
#include "engine/support/fnv1a.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using body_fixture::Fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;

// A lookup that returns the built-in Gemini table with image input switched off.
DialectTable noImageLookup(const void*, WireFamily family, std::string_view model) {
  // Alters a local copy, so the built-in table stays as it is for the other tests.
  DialectTable t = selectDialect(family, model);
  t.imageInputOverride = {false, true};
  return t;
}

// The result's omitted ids point into view, so the messages must live as long as the result; c and
// in may go, since the body owns its text.
std::expected<GeminiBody, Error> geminiOf(std::span<const RequestMessage> view,
                                          std::string_view model = "gemini-2.5-pro", bool imageInput = true) {
  GeminiClientSettings c;
  c.model = model;
  if (!imageInput) c.dialectLookup = {nullptr, &noImageLookup};
  GeminiRequestInput in;
  in.messages = view;
  return writeGeminiBody(c, in);
}

TEST(GeminiBodyTest, FixtureTranscriptMatchesItsGolden) {
  const Fixture f;
  // Kept in a local because in.tools only views the definitions.
  const auto tools = body_fixture::fixtureTools();
  GeminiClientSettings c;
  c.model = "gemini-2.5-pro";
  c.reasoningEffort = {ReasoningEffort::High, true};
  c.sampling.temperature = 0.7f;
  c.sampling.topP = 0.95f;
  GeminiRequestInput in;
  in.messages = f.view;
  in.system = "You are a test.";
  in.tools = tools;
  const auto out = writeGeminiBody(c, in);
  ASSERT_TRUE(out.has_value());
  body_fixture::expectGolden(out->body, "gemini.json");
  EXPECT_EQ(out->accounting.imagesSeen, 1u);
  EXPECT_EQ(out->accounting.imagesOmitted, 0u);
}

TEST(GeminiBodyTest, ImageResultRoutes) {
  const Fixture f(/*messageImage=*/false);
  // Stops right after "result": of the second function response, where the routes begin to differ;
  // each check appends its own ending. The \t is a backslash and a t, the JSON escape of a tab.
  const std::string prefix =
      R"({"functionResponse":{"name":"Read","response":{"result":"line1\tend"}}},{"functionResponse":{"name":"Read","response":{"result":)";

  // Inline in the function response (Gemini 3 and a PNG).
  auto out = geminiOf(f.view, "gemini-3-pro");
  ASSERT_TRUE(out.has_value());
  body_fixture::expectValidJson(out->body);
  EXPECT_THAT(out->body, HasSubstr(prefix + R"("[image (image/png) attached]"},"parts":[{"inlineData":)"
                                            R"({"mimeType":"image/png","data":"iVBORw0KGgo="}}]}},{"text":"Both done."}]})"));

  // Omitted: no image input.
  out = geminiOf(f.view, "gemini-2.5-pro", /*imageInput=*/false);
  ASSERT_TRUE(out.has_value());
  body_fixture::expectValidJson(out->body);
  EXPECT_THAT(out->body, HasSubstr(prefix + R"("[image (image/png) was read successfully but omitted: this model )"
                                            R"(does not support image input]"}}},{"text":"Both done."}]})"));
  EXPECT_EQ(out->accounting.imagesOmitted, 1u);
  EXPECT_THAT(out->accounting.omittedToolUseIds, ElementsAre("toolu_2"));
  // Equal pointers, not just equal text: the id is borrowed from the transcript rather than
  // copied.
  EXPECT_EQ(out->accounting.omittedToolUseIds[0].data(), f.transcript[2].blocks[1].first.data());

  // A GIF is never inlined, even where the traits allow it; two deferred images keep their order.
  const std::string gif = R"({"type":"image","media_type":"image/gif","data":"R0lG"})";
  // No assistant message comes before, so both responses take their tool_use ids, a and b, as
  // names.
  std::vector<RequestMessage> v(1);
  v[0].blocks = {RequestBlock::toolResult("a", gif, false), RequestBlock::toolResult("b", gif, false)};
  out = geminiOf(v, "gemini-3-pro");
  ASSERT_TRUE(out.has_value());
  // A deferred image has the dialect's snake_case form, unlike the inlineData written inside a
  // function response.
  const std::string part = R"({"inline_data":{"mime_type":"image/gif","data":"R0lG"}})";
  // Both captions come after both responses, which shows that deferred parts are held back until
  // the last response. thinking_level is there although no effort was set.
  EXPECT_EQ(out->body,
            R"({"contents":[{"role":"user","parts":[)"
            R"({"functionResponse":{"name":"a","response":{"result":"[image (image/gif) attached in this message]"}}},)"
            R"({"functionResponse":{"name":"b","response":{"result":"[image (image/gif) attached in this message]"}}},)"
            R"({"text":"Image result of a:"},)" + part + R"(,{"text":"Image result of b:"},)" + part +
                R"(]}],"generation_config":{"thinking_level":"low"}})");
}

TEST(GeminiBodyTest, ImageRefusals) {
  std::vector<RequestMessage> both(1);
  // Image input is on here, so the refusal comes from the mix of blocks alone.
  both[0].blocks = {RequestBlock::toolResult("c", "x", false), RequestBlock::image("image/png", "AAAA")};
  EXPECT_THAT(geminiOf(both), ErrorIs(Error::ImageWithToolResultUnsupported));
  const Fixture f;
  // An image in a message has no omission notice to fall back on, unlike one in a tool result, so
  // the whole request fails.
  EXPECT_THAT(geminiOf(f.view, "gemini-2.5-pro", /*imageInput=*/false), ErrorIs(Error::ImageInputUnsupported));
}

TEST(GeminiBodyTest, ContentShapes) {
  EXPECT_EQ(geminiOf({})->body, R"({"contents":[]})");

  std::vector<RequestMessage> v(5);
  v[0].role = 1;
  // An empty input becomes {}, and other text is passed through unchanged, even when it is not
  // JSON.
  v[0].blocks = {RequestBlock::toolUse("c1", "Read", ""), RequestBlock::toolUse("c2", "Grep", "not json")};
  v[1].blocks = {RequestBlock::text("between")};
  // The search for c1 steps over the user message at 1 and finds Read in message 0; c9 matches no
  // call and is sent as its own name. The text moves behind the responses.
  v[2].blocks = {RequestBlock::text("first"), RequestBlock::toolResult("c1", "r1", true),
                 RequestBlock::toolResult("c9", "r9", false)};
  v[3].role = 1;
  // This message yields an empty text part, and as the nearest assistant message it also ends the
  // search for c2, which therefore is not sent as Grep.
  v[3].blocks = {RequestBlock::thinking("only thinking")};
  v[4].blocks = {RequestBlock::toolResult("c2", "r2", false)};
  const auto out = geminiOf(v);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body,
            R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"Read","args":{}}},)"
            R"({"functionCall":{"name":"Grep","args":not json}}]},)"
            R"({"role":"user","parts":[{"text":"between"}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"Read","response":{"result":"r1"}}},)"
            R"({"functionResponse":{"name":"c9","response":{"result":"r9"}}},{"text":"first"}]},)"
            R"({"role":"model","parts":[{"text":""}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"c2","response":{"result":"r2"}}}]}]})");
}

TEST(GeminiBodyTest, GenerationConfigAndToolConfig) {
  GeminiClientSettings c;
  c.model = "gemini-2.5-pro";
  // Zero must still be sent, which a check for a non-zero value would lose.
  c.sampling.temperature = 0.0f;
  c.sampling.responseFormatPresent = true;
  c.sampling.responseFormatKind = ResponseFormatKind::JsonSchema;
  GeminiRequestInput in;
  in.toolChoice = {"tool", "Read", true};
  auto out = writeGeminiBody(c, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body,
            R"({"contents":[],"tool_config":{"function_calling_config":{"mode":"ANY","allowed_function_names":["Read"]}},)"
            R"("generation_config":{"response_mime_type":"application/json","temperature":0}})");

  // The sampling options' effort wins over the stored one.
  GeminiClientSettings e;
  e.model = "gemini-3-pro";
  e.reasoningEffort = {ReasoningEffort::High, true};
  e.sampling.reasoningEffort = {ReasoningEffort::Medium, true};
  out = writeGeminiBody(e, GeminiRequestInput{});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->body, R"({"contents":[],"generation_config":{"thinking_level":"medium"}})");
}

TEST(GeminiBodyTest, CachedContentIsUsedUntilItExpires) {
  const auto tools = body_fixture::fixtureTools();
  GeminiRequestInput in;
  in.system = "sys";
  in.tools = tools;
  const std::uint64_t key = cachedContentKey("gemini-2.5-pro", "sys", tools);
  EXPECT_EQ(key, support::fnv1a64("gemini-2.5-prosysRead"));

  std::vector<CachedContentEntry> table;
  // A fresh entry with another key comes first, so the scan has to go past it.
  table.push_back({key + 1, "other", std::numeric_limits<std::uint64_t>::max()});
  table.push_back({key, "cachedContents/abc", std::numeric_limits<std::uint64_t>::max()});
  GeminiClientSettings c;
  c.model = "gemini-2.5-pro";
  c.cachedContents = &table;
  auto out = writeGeminiBody(c, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(out->body, HasSubstr(R"({"cachedContent":"cachedContents/abc","systemInstruction":)"));
  EXPECT_EQ(table.size(), 2u);

  // The unsigned clock can never be below 0, so the entry counts as stale.
  table[1].expiryMs = 0;
  // Also expired, but under another key: it must survive and move into slot 1, as only the
  // matching entry is dropped.
  table.push_back({key + 2, "last", 0});
  out = writeGeminiBody(c, in);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(out->body, Not(HasSubstr("cachedContent")));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].name, "last");
}

TEST(GeminiBodyTest, Float32Texts) {
  struct Case {
    float value;
    const char* want;
  };
  const Case cases[] = {{0.7f, "0.7"},   {1.0f, "1"},      {0.0f, "0"},           {0.95f, "0.95"},
                        {-1.5f, "-1.5"}, {100.0f, "100"},  {1e-7f, "0.0000001"},  {0.1f, "0.1"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const Case& c : cases) {
    std::string s;
    appendFloat32(s, c.value);
    EXPECT_EQ(s, c.want);
  }
  std::string big;
  appendFloat32(big, std::numeric_limits<float>::max());
  // The largest float is about 3.4e38, so plain notation takes 39 digits.
  EXPECT_EQ(big.size(), 39u);
  EXPECT_EQ(big.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace engine::providers
