/*
 * Checks the placeholder copy, the rendered estimate body and the cheap transcript sum, and then
 * that the precise estimate treats a PNG tool result as one image too. Images appear in three
 * forms: raw PNG bytes in a tool result, a JSON image object in a tool result, and an image block.
 * The shared list of messages holds one of each, which is why three is the expected count and
 * 4,800 the expected allowance. Clients are built locally with a fixed model list or none, and no
 * test here sends a request.
 */
#include "engine/context/estimate_render.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/repair.h"
#include "engine/context/token_estimate.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using namespace std::string_literals;
using providers::ContentBlock;
using providers::ModelListEntry;
using providers::ProviderOptions;
using providers::RequestBlock;
using providers::RequestKind;
using providers::RequestMessage;
using providers::Transcript;
using providers::TranscriptMessage;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The s suffix keeps the embedded NUL bytes. Built from a plain character pointer, the string
// would end at the first NUL, after eight bytes.
const std::string kPngBytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01"s;
// The same payload "AAAA" is used in the image block of imageList, so one search of the body can
// look for both.
const std::string kJsonImage = R"({"type":"image","media_type":"image/png","data":"AAAA"})";

// The list is handed over by pointer, and limitsPresent is set only when there is one. A failed
// creation is recorded with EXPECT, since gtest's ASSERT macros cannot be used in a function that
// returns a value; the caller then gets an empty handle.
providers::ProviderHandle makeClient(std::uint8_t family, const char* model,
                                     const std::vector<ModelListEntry>* list) {
  ProviderOptions options;
  options.modelList = list;
  options.limitsPresent = list != nullptr;
  auto made = providers::makeProvider(family, "key", model, std::nullopt, false,
                                      providers::builtinDialectLookup(), options);
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : providers::ProviderHandle{};
}

// The two tool results differ in their error bit, true for t1 and false for t2, so a placeholder
// that fixed the bit either way would be caught. The text between the images shows that neighbours
// keep their place.
std::vector<RequestMessage> imageList() {
  std::vector<RequestMessage> list(2);
  list[0].role = 1;
  list[0].blocks = {RequestBlock::text("look"), RequestBlock::toolUse("t1", "Read", "{}"),
                    RequestBlock::toolUse("t2", "Read", "{}")};
  list[1].blocks = {RequestBlock::toolResult("t1", kPngBytes, true),
                    RequestBlock::toolResult("t2", kJsonImage, false), RequestBlock::text("and this"),
                    RequestBlock::image("image/png", "AAAA")};
  return list;
}

TEST(EstimateRenderPlaceholders, NoImageMeansNoCopy) {
  std::vector<RequestMessage> list(1);
  list[0].blocks = {RequestBlock::text("plain"), RequestBlock::toolResult("t", "a result", false)};
  // The tool result here is ordinary text, so this also shows that the kind of block alone does
  // not make it an image.
  auto result = renderImagePlaceholders(list);
  ASSERT_THAT(result, IsOk());
  EXPECT_FALSE(result->owned);
  EXPECT_TRUE(result->messages.empty());
  EXPECT_EQ(result->imageCount, 0u);
}

TEST(EstimateRenderPlaceholders, ReplacesEveryImageAndSharesTheOtherTexts) {
  const std::vector<RequestMessage> list = imageList();
  auto result = renderImagePlaceholders(list);
  ASSERT_THAT(result, IsOk());
  ASSERT_TRUE(result->owned);
  EXPECT_EQ(result->imageCount, 3u);
  ASSERT_EQ(result->messages.size(), 2u);
  EXPECT_EQ(result->messages[0].role, 1);
  // Compares addresses, not contents: a deep copy would have equal text and still fail here. The
  // source list must therefore outlive the placeholder copy.
  EXPECT_EQ(result->messages[0].blocks[0].text().data(), list[0].blocks[0].text().data());
  const std::vector<RequestBlock>& b = result->messages[1].blocks;
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].kind, RequestKind::ToolResult);
  EXPECT_EQ(b[0].toolUseId(), "t1");
  EXPECT_EQ(b[0].content(), "[image tool result]");
  EXPECT_TRUE(b[0].isError());
  EXPECT_EQ(b[1].content(), "[image tool result]");
  EXPECT_FALSE(b[1].isError());
  EXPECT_EQ(b[2].text(), "and this");
  EXPECT_EQ(b[3].kind, RequestKind::Text);
  EXPECT_EQ(b[3].text(), "[image]");
  // The original list is untouched.
  EXPECT_EQ(list[1].blocks[0].content(), kPngBytes);
}

TEST(EstimateRenderBody, MessagesFormWithPlaceholdersAndAllowance) {
  const std::vector<ModelListEntry> models = {{.id = "tm-200k", .maxOutputTokens = 8192, .contextWindow = 200000},
                                              {.id = "tm-other", .maxOutputTokens = 1234}};
  auto client = makeClient(0, "tm-200k", &models);
  const std::vector<RequestMessage> list = imageList();
  auto body = renderRequestForTokenEstimate(client.record(), list, "be brief", std::nullopt, std::nullopt);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(body->imageAllowance, 3u * 1600);
  EXPECT_THAT(body->body, StartsWith(R"({"model":"tm-200k","max_tokens":8192,"messages":[)"));
  EXPECT_THAT(body->body, HasSubstr("[image tool result]"));
  EXPECT_THAT(body->body, HasSubstr(R"("text":"[image]")"));
  EXPECT_THAT(body->body, HasSubstr("be brief"));
  // Neither the JSON result nor the image block may leave its payload in the body, or the image
  // would be counted as text on top of its allowance.
  EXPECT_THAT(body->body, Not(HasSubstr("AAAA")));
  // Absent tools leave the key out altogether.
  EXPECT_THAT(body->body, Not(HasSubstr("\"tools\"")));

  // A given model brings its own output limit.
  body = renderRequestForTokenEstimate(client.record(), list, std::nullopt, std::nullopt, "tm-other");
  ASSERT_THAT(body, IsOk());
  EXPECT_THAT(body->body, StartsWith(R"({"model":"tm-other","max_tokens":1234,)"));
}

TEST(EstimateRenderBody, AnOpenAiStyleProviderIsMeasuredInTheMessagesForm) {
  // Without a model list, this client reports the 4096 output tokens expected below.
  auto client = makeClient(1, "gpt-test", nullptr);
  std::vector<RequestMessage> list(1);
  list[0].blocks = {RequestBlock::text("hi")};
  const providers::ToolDefinition tools[] = {{.name = "Read", .description = "reads"}};
  auto body = renderRequestForTokenEstimate(client.record(), list, std::nullopt, tools, std::nullopt);
  ASSERT_THAT(body, IsOk());
  // The message's role was never set, so this also pins the default role as "user".
  EXPECT_THAT(body->body, StartsWith(R"({"model":"gpt-test","max_tokens":4096,"messages":[{"role":"user","content":[)"));
  EXPECT_THAT(body->body, HasSubstr(R"("tools":[{"name":"Read")"));
  EXPECT_EQ(body->imageAllowance, 0u);
}

TEST(EstimateRenderTranscript, SumsTheSummaryAndTheActiveBlocks) {
  Transcript t;
  t.summary = "summary!";  // 2
  t.messages = {
      TranscriptMessage{{ContentBlock::text("not active any more")}, false, false},
      TranscriptMessage{{ContentBlock::text("abcd"), ContentBlock::thinking("abcdefgh")}, true, false},
      TranscriptMessage{{ContentBlock::toolUse("some-long-id", "Read", "{}"),
                         ContentBlock::toolResult("id", kPngBytes),
                         ContentBlock::toolResult("id", kJsonImage), ContentBlock::toolResult("id", "abcde"),
                         ContentBlock::image("image/gif", "AAAA")},
                        false, false},
  };
  t.startIndex = 1;
  // Text costs one token per four bytes, rounded up, so "abcde" is 2. The name "Read" and the
  // input "{}" are rounded separately to 1 each, and the id "some-long-id" adds nothing. The
  // message before startIndex is left out, which brings the total to 4,809.
  EXPECT_EQ(estimateTranscriptTokens(t), 2u + 1 + 2 + (1 + 1) + 1600 + 1600 + 2 + 1600);

  Transcript reasoning;
  reasoning.messages = {TranscriptMessage{{ContentBlock::reasoningItem("m", "{}")}, true, false}};
  // The payload is only "{}", so 2048 is the flat allowance and not a measure of the text.
  EXPECT_EQ(estimateTranscriptTokens(reasoning), 2048u);
  reasoning.summary = "abcdefgh";
  EXPECT_EQ(estimateTranscriptTokens(reasoning), 2050u);
  // The index lies past the only message, so just the summary's 2 tokens remain.
  reasoning.startIndex = 5;
  EXPECT_EQ(estimateTranscriptTokens(reasoning), 2u);
}

TEST(EstimateRenderTranscript, APngResultCountsAsOneImageBothWays) {
  const std::vector<ModelListEntry> models = {{.id = "tm-200k", .maxOutputTokens = 8192, .contextWindow = 200000}};
  auto client = makeClient(0, "tm-200k", &models);
  Transcript t;
  t.messages = {TranscriptMessage{{ContentBlock::toolUse("t1", "Read", "{}")}, true, false},
                TranscriptMessage{{ContentBlock::toolResult("t1", kPngBytes)}, false, false}};
  // The call costs 1 for its name and 1 for its input, and the result costs the flat 1,600,
  // whatever the number of PNG bytes.
  EXPECT_EQ(estimateTranscriptTokens(t), 1u + 1 + 1600);
  auto list = repairTranscript(t);
  ASSERT_THAT(list, IsOk());
  auto body = renderRequestForTokenEstimate(client.record(), list->messages, std::nullopt, std::nullopt,
                                            std::nullopt);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(body->imageAllowance, 1600u);
  // The full estimate must equal the text estimate of the rendered body plus exactly one
  // allowance, which ties the estimator to the renderer: a change in how either one handles images
  // breaks this equality.
  EXPECT_EQ(estimateRequestTokens(client.record(), t, RequestParts{}, std::nullopt),
            estimateTextTokens(body->body) + 1600);
}

}  // namespace
}  // namespace engine::context
