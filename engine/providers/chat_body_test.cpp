/*
 * Checks the chat body through the same two steps a caller takes, preparation and then writing,
 * with bodyFor joining them. One test compares the fixture transcript with a golden file; the
 * others build small inputs and compare exact text or fragments, so that key order and commas are
 * checked too. chatOf serves the tests that look at messages alone: it uses default settings and
 * also requires valid JSON. Refusals are checked by their error code, and image handling also by
 * the ImageAccounting counts.
 */
#include "engine/providers/chat_body.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/body_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using body_fixture::Fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ErrorIs;
using testing_support::IsOk;

OpenAiClientSettings gpt5Client() {
  OpenAiClientSettings c;
  c.model = "gpt-5";
  c.reasoningEffort = {ReasoningEffort::High, true};
  c.sampling.temperature = 0.7f;
  c.sampling.promptCacheKey = "k1";          // dropped for this model family
  c.sampling.parallelToolCalls = {false, true};  // likewise
  return c;
}

// The prepared settings borrow texts from `client` and `input`, which both live until the body is
// written.
std::expected<std::string, Error> bodyFor(const OpenAiClientSettings& client, const OpenAiRequestInput& input,
                                          ImageAccounting& acc) {
  const PreparedOpenAiRequest p = prepareOpenAiRequest(client, input);
  return writeOpenAiBody(client, input, p, acc);
}

TEST(ChatBodyTest, FixtureTranscriptMatchesItsGolden) {
  const Fixture f;
  const auto tools = body_fixture::fixtureTools();
  OpenAiRequestInput in;
  in.messages = f.view;
  in.system = "You are a test.";
  in.tools = std::span<const ToolDefinition>(tools);
  ImageAccounting acc;
  const auto body = bodyFor(gpt5Client(), in, acc);
  ASSERT_TRUE(body.has_value());
  body_fixture::expectGolden(*body, "chat.json");
  // The fixture has two images, one in the first user message and one as a tool result. Only the
  // tool result is counted.
  EXPECT_EQ(acc.imagesSeen, 1u);
  EXPECT_EQ(acc.imagesOmitted, 0u);
}

TEST(ChatBodyTest, PreparationTakesTheCallsToolChoiceAndTheEffectiveEffort) {
  OpenAiClientSettings c = gpt5Client();
  // A stored choice that differs from the call's, so the check below fails if the client's value
  // survives.
  c.sampling.toolChoiceType = "auto";
  c.sampling.toolChoicePresent = true;
  OpenAiRequestInput in;
  in.toolChoice = {"tool", "Read", true};
  PreparedOpenAiRequest p = prepareOpenAiRequest(c, in);
  EXPECT_EQ(p.model, "gpt-5");
  EXPECT_EQ(p.options.toolChoice(), (ToolChoiceRequest{"tool", "Read", true}));
  EXPECT_EQ(p.effort, (ReasoningEffortSetting{ReasoningEffort::High, true}));
  EXPECT_EQ(p.table, selectDialect(WireFamily::OpenAi, "gpt-5"));

  // Now both places set an effort: High on the client and Low in the sampling options, which must
  // win. The model override must also change the dialect table.
  c.sampling.reasoningEffort = {ReasoningEffort::Low, true};
  in.model = "kimi-k2";
  p = prepareOpenAiRequest(c, in);
  EXPECT_EQ(p.model, "kimi-k2");
  EXPECT_EQ(p.effort, (ReasoningEffortSetting{ReasoningEffort::Low, true}));
  EXPECT_EQ(p.table, builtinDialect(BuiltinDialect::Kimi));
}

TEST(ChatBodyTest, MessageWithImageAndToolResultIsRefusedAndWritesNothing) {
  RequestMessage m;
  // The tool result comes before the image, so a writer that noticed the conflict only on reaching
  // the image would already have written a tool message. The empty body shows that the check comes
  // first.
  m.blocks.push_back(RequestBlock::toolResult("c1", "ok", false));
  m.blocks.push_back(RequestBlock::image("image/png", "AAAA"));
  const DialectTable t = selectDialect(WireFamily::OpenAi, "gpt-5");
  const ModelTraits traits = effectiveTraits(t, WireFamily::OpenAi, "gpt-5");
  std::string body;
  ImageAccounting acc;
  EXPECT_THAT(writeChatMessage(body, m, t, traits, acc), ErrorIs(Error::ImageWithToolResultUnsupported));
  EXPECT_EQ(body, "");
}

TEST(ChatBodyTest, ImageResultForModelWithoutImageInputBecomesTheNotice) {
  // Leaves out the message image, which would fail the whole body for this model before the tool
  // result's notice could be checked.
  const Fixture f(/*messageImage=*/false);
  OpenAiClientSettings c;
  c.model = "gpt-3.5-turbo";
  OpenAiRequestInput in;
  in.messages = f.view;
  ImageAccounting acc;
  const auto body = bodyFor(c, in, acc);
  ASSERT_TRUE(body.has_value());
  body_fixture::expectValidJson(*body);
  // No image was accepted, so no user message with parts follows, and the text "Both done." stays
  // a plain string.
  EXPECT_THAT(*body, HasSubstr(R"({"role":"tool","tool_call_id":"toolu_2","content":"[image (image/png) )"
                               R"(was read successfully but omitted: this model does not support image input]"},)"
                               R"({"role":"user","content":"Both done."})"));
  EXPECT_THAT(acc.omittedToolUseIds, ElementsAre("toolu_2"));
  EXPECT_EQ(acc.imagesSeen, 1u);
  EXPECT_EQ(acc.imagesOmitted, 1u);

  // Same client, but the image now sits in the user message itself, where it is an error rather
  // than a notice.
  const Fixture withImage(/*messageImage=*/true);
  in.messages = withImage.view;
  EXPECT_THAT(bodyFor(c, in, acc), ErrorIs(Error::ImageInputUnsupported));
}

// Taking the vector by value keeps the blocks alive for the span in `in.messages`. On failure it
// returns "", which is not valid JSON, so the helper's own checks report the problem as well.
std::string chatOf(std::vector<RequestMessage> view, std::string_view model = "gpt-5") {
  OpenAiClientSettings c;
  c.model = model;
  OpenAiRequestInput in;
  in.messages = view;
  ImageAccounting acc;
  auto body = bodyFor(c, in, acc);
  EXPECT_TRUE(body.has_value());
  body_fixture::expectValidJson(body.value_or(""));
  return body.value_or("");
}

// What comes before the first message when no effort, sampling option or system text is set. It
// names "gpt-5", so it fits only chatOf's default model.
constexpr std::string_view kHead =
    R"({"model":"gpt-5","stream":true,"stream_options":{"include_usage":true},"messages":[)";

TEST(ChatBodyTest, MessageShapes) {
  EXPECT_EQ(chatOf({}), std::string(kHead) + "]}");

  std::vector<RequestMessage> v(3);
  // The thinking block sits between two texts to show that they join without a gap, and the
  // reasoning item must vanish although it names the request's own model.
  v[0].blocks = {RequestBlock::text("ab"), RequestBlock::thinking("x"), RequestBlock::text("cd"),
                 RequestBlock::reasoningItem("gpt-5", "{}")};
  // Role 1 is the assistant. This message has a call but no text, so its content is expected as ""
  // and not left out.
  v[1].role = 1;
  v[1].blocks = {RequestBlock::toolUse("c1", "Read", R"({"a":1})")};
  // v[2] has no blocks.
  EXPECT_EQ(chatOf(v), std::string(kHead) +
                           R"({"role":"user","content":"abcd"},)"
                           R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
                           R"("function":{"name":"Read","arguments":"{\"a\":1}"}}]},)"
                           R"({"role":"user","content":""}]})");
}

TEST(ChatBodyTest, ToolResultMessageWritesToolMessagesThenOneUserMessage) {
  const std::string png = std::string(body_fixture::kPngResult);
  std::vector<RequestMessage> v(1);
  // Results are mixed with texts and a tool call to show the reordering: both tool messages first,
  // then one user message with the images in result order and the joined text last. The call is
  // dropped, and the error flag on "b" changes nothing in the output.
  v[0].blocks = {RequestBlock::text("t1"), RequestBlock::toolResult("a", png, false),
                 RequestBlock::toolUse("ignored", "X", "{}"), RequestBlock::toolResult("b", png, true),
                 RequestBlock::text("t2")};
  const std::string part = R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})";
  const std::string attached = R"("[image (image/png) attached in the following user message]")";
  EXPECT_EQ(chatOf(v), std::string(kHead) +
                           R"({"role":"tool","tool_call_id":"a","content":)" + attached + "}," +
                           R"({"role":"tool","tool_call_id":"b","content":)" + attached + "}," +
                           R"({"role":"user","content":[{"type":"text","text":"Image result of tool call a:"},)" +
                           part + R"(,{"type":"text","text":"Image result of tool call b:"},)" + part +
                           R"(,{"type":"text","text":"t1t2"}]}]})");
}

TEST(ChatBodyTest, SystemMessageAndDialectFields) {
  OpenAiClientSettings c;
  c.model = "kimi-k2";
  c.sampling.topP = 0.5f;
  // An empty key is still a key and must appear in the body as "".
  c.sampling.promptCacheKey = "";
  c.sampling.responseFormatPresent = true;
  c.sampling.responseFormatKind = ResponseFormatKind::JsonObject;
  const auto tools = body_fixture::fixtureTools();
  OpenAiRequestInput in;
  in.system = "S";
  in.toolChoice = {"required", "", true};
  in.tools = std::span<const ToolDefinition>(tools);
  ImageAccounting acc;
  const auto body = bodyFor(c, in, acc);
  ASSERT_TRUE(body.has_value());
  body_fixture::expectValidJson(*body);
  // The dialect's "thinking" field must come directly after the model and before the sampling
  // members; temperature is unset, so "top_p" is next.
  EXPECT_THAT(*body, HasSubstr(R"({"model":"kimi-k2","thinking":{"type":"enabled","keep":"all"},"top_p":0.5,)"));
  EXPECT_THAT(*body, HasSubstr(R"("messages":[{"role":"system","content":"S"}],"tools":[)"));
  // Starts at the end of the tool list and runs to the closing brace, so it fixes the order of the
  // trailing fields and shows that nothing follows the cache key.
  EXPECT_THAT(*body, HasSubstr(R"(}}],"tool_choice":"required","response_format":{"type":"json_object"},)"
                               R"("prompt_cache_key":""})"));

  // An empty system text and an empty tool list leave no trace.
  in.system = "";
  const std::vector<ToolDefinition> none;
  in.tools = std::span<const ToolDefinition>(none);
  in.toolChoice = {};
  // Clears the response format and cache key too; otherwise they would follow the messages and the
  // expected ending "]} " without the space could not match.
  c.sampling = {};
  const auto plain = bodyFor(c, in, acc);
  ASSERT_THAT(plain, IsOk());
  EXPECT_THAT(*plain, HasSubstr(R"("messages":[]})"));
  EXPECT_THAT(*plain, Not(HasSubstr("tools")));
}

}  // namespace
}  // namespace engine::providers
