/*
 * Checks the Responses body mostly by comparing whole strings, so key order and omitted keys are
 * tested along with the values. One helper supplies a default model and its dialect table. The
 * cases cover a golden transcript, image refusals and notices, effort words, tool choice with
 * response format, and the way blocks become input items.
 */
#include "engine/providers/responses_body.h"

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

// The dialect table is selected with the same model id that goes into the body, so a case changes
// both by naming another model.
std::expected<std::string, Error> responsesOf(std::span<const RequestMessage> view, const SamplingOptions& o,
                                              ImageAccounting& acc, std::string_view model = "gpt-5",
                                              std::optional<std::string_view> system = std::nullopt,
                                              std::optional<std::span<const ToolDefinition>> tools = std::nullopt) {
  return writeResponsesBody(model, view, system, tools, o, selectDialect(WireFamily::OpenAi, model), acc);
}

TEST(ResponsesBodyTest, FixtureTranscriptMatchesItsGolden) {
  const Fixture f;
  const auto tools = body_fixture::fixtureTools();
  SamplingOptions o;
  // The second member marks the effort as set; without it no reasoning key would be written.
  o.reasoningEffort = {ReasoningEffort::High, true};
  o.temperature = 0.7f;
  o.toolChoiceType = "auto";
  o.toolChoicePresent = true;
  o.promptCacheKey = "k1";
  // The value is false and the setting is present, so the body must carry an explicit false.
  o.parallelToolCalls = {false, true};
  ImageAccounting acc;
  const auto body = responsesOf(f.view, o, acc, "gpt-5", "You are a test.", std::span<const ToolDefinition>(tools));
  ASSERT_TRUE(body.has_value());
  body_fixture::expectGolden(*body, "responses.json");
  // Only images found in tool results are counted; image blocks of a message never reach the
  // accounting.
  EXPECT_EQ(acc.imagesSeen, 1u);
  EXPECT_EQ(acc.imagesOmitted, 0u);

  // The client flag chooses this writer.
  OpenAiClientSettings c;
  c.model = "gpt-5";
  c.responses = true;
  c.sampling = o;
  // On this path the tool choice comes with the request input instead of the client settings.
  // Clearing it here shows that the two are merged into the same body, byte for byte.
  c.sampling.toolChoicePresent = false;
  OpenAiRequestInput in;
  in.messages = f.view;
  in.system = "You are a test.";
  in.tools = std::span<const ToolDefinition>(tools);
  in.toolChoice = {"auto", "", true};
  ImageAccounting acc2;
  const auto viaClient = writeOpenAiBody(c, in, prepareOpenAiRequest(c, in), acc2);
  ASSERT_TRUE(viaClient.has_value());
  EXPECT_EQ(*viaClient, *body);
}

TEST(ResponsesBodyTest, ImageRefusals) {
  SamplingOptions o;
  ImageAccounting acc;
  // One message holds both an image and a tool result. The default model is used, and the error
  // must be about the mix.
  std::vector<RequestMessage> both(1);
  both[0].blocks = {RequestBlock::image("image/png", "AAAA"), RequestBlock::toolResult("c", "x", false)};
  EXPECT_THAT(responsesOf(both, o, acc), ErrorIs(Error::ImageWithToolResultUnsupported));
  const Fixture f;
  // Here the fixture's own message image is what a model without image input refuses.
  EXPECT_THAT(responsesOf(f.view, o, acc, "gpt-3.5-turbo"), ErrorIs(Error::ImageInputUnsupported));
}

TEST(ResponsesBodyTest, ImageResultForModelWithoutImageInputBecomesTheNotice) {
  // The message image is left out because it would fail the request before the image result could
  // be turned into a notice.
  const Fixture f(/*messageImage=*/false);
  ImageAccounting acc;
  const auto body = responsesOf(f.view, {}, acc, "gpt-3.5-turbo");
  ASSERT_TRUE(body.has_value());
  body_fixture::expectValidJson(*body);
  // The notice takes the place of the output under the same call id, so the tool call still has
  // its answer.
  EXPECT_THAT(*body, HasSubstr(R"({"type":"function_call_output","call_id":"toolu_2","output":"[image (image/png) )"
                               R"(was read successfully but omitted: this model does not support image input]"})"));
  EXPECT_THAT(acc.omittedToolUseIds, ElementsAre("toolu_2"));
  // Reasoning items of another model are not sent.
  EXPECT_THAT(*body, Not(HasSubstr("rs_1")));
}

TEST(ResponsesBodyTest, EffortWords) {
  struct Case {
    ReasoningEffortSetting effort;
    const char* want;  // nullptr: no reasoning key
  };
  // High with the flag false is the case where an effort is named but not set, and it must send
  // nothing.
  const Case cases[] = {
      {{ReasoningEffort::None, true}, nullptr},   {{ReasoningEffort::Minimal, true}, nullptr},
      {{ReasoningEffort::High, false}, nullptr},  {{ReasoningEffort::Low, true}, "low"},
      {{ReasoningEffort::Medium, true}, "medium"}, {{ReasoningEffort::High, true}, "high"},
      {{ReasoningEffort::Xhigh, true}, "high"},
  };
  for (const Case& c : cases) {
    SamplingOptions o;
    o.reasoningEffort = c.effort;
    // The temperature shows where the reasoning key belongs: after the model and before the
    // sampling members. 1.0f is expected as 1.
    o.temperature = 1.0f;
    ImageAccounting acc;
    const auto body = responsesOf({}, o, acc);
    ASSERT_TRUE(body.has_value());
    if (c.want == nullptr) {
      EXPECT_EQ(*body, R"({"model":"gpt-5","temperature":1,"stream":true,"store":false,"input":[]})");
    } else {
      EXPECT_EQ(*body, std::string(R"({"model":"gpt-5","reasoning":{"effort":")") + c.want +
                           R"("},"temperature":1,"stream":true,"store":false,"input":[]})");
    }
  }
}

TEST(ResponsesBodyTest, ToolChoiceAndResponseFormat) {
  struct Case {
    std::string_view type, name;
    ResponseFormatKind kind;
    std::optional<std::string_view> schema;
    std::string_view want;
  };
  // The rows pair a tool choice with a response format to cover the fallbacks: "tool" without a
  // name becomes "required", a schema kind without a schema becomes json_object, and an unknown
  // type adds nothing.
  const Case cases[] = {
      {"none", "", ResponseFormatKind::None, std::nullopt, R"(,"tool_choice":"none")"},
      {"any", "", ResponseFormatKind::JsonObject, std::nullopt,
       R"(,"tool_choice":"required","text":{"format":{"type":"json_object"}})"},
      {"tool", "", ResponseFormatKind::JsonSchema, std::nullopt,
       R"(,"tool_choice":"required","text":{"format":{"type":"json_object"}})"},
      {"tool", "Read", ResponseFormatKind::JsonSchema, R"({"type":"object"})",
       R"(,"tool_choice":{"type":"function","name":"Read"},"text":{"format":{"type":"json_schema",)"
       R"("name":"response","schema":{"type":"object"}}})"},
      {"bogus", "", ResponseFormatKind::None, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SamplingOptions o;
    o.toolChoiceType = c.type;
    o.toolChoiceName = c.name;
    o.toolChoicePresent = true;
    // Set for each row, so the rows with kind None show that the kind alone can suppress the
    // format.
    o.responseFormatPresent = true;
    o.responseFormatKind = c.kind;
    o.responseSchema = c.schema;
    ImageAccounting acc;
    const auto body = responsesOf({}, o, acc);
    ASSERT_TRUE(body.has_value());
    // The tested keys come last in the body, so each row needs only its own fragment between the
    // fixed start and the closing brace.
    EXPECT_EQ(*body, std::string(R"({"model":"gpt-5","stream":true,"store":false,"input":[])") +
                         std::string(c.want) + "}");
  }
}

// Three messages give exactly three items. The lone tool call brings no assistant message item,
// the two empty texts beside a result vanish, and the empty text beside an image stays as a part
// of its own.
TEST(ResponsesBodyTest, MessageItems) {
  std::vector<RequestMessage> v(3);
  v[0].role = 1;
  v[0].blocks = {RequestBlock::toolUse("c1", "Read", "{}")};
  // The result is marked as failed, yet the expected output is just "ok".
  v[1].blocks = {RequestBlock::text(""), RequestBlock::text(""), RequestBlock::toolResult("c1", "ok", true)};
  v[2].blocks = {RequestBlock::text(""), RequestBlock::image("image/gif", "R0lG")};
  ImageAccounting acc;
  const auto body = responsesOf(v, {}, acc);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"model":"gpt-5","stream":true,"store":false,"input":[)"
                   R"({"type":"function_call","call_id":"c1","name":"Read","arguments":"{}"},)"
                   R"({"type":"function_call_output","call_id":"c1","output":"ok"},)"
                   R"({"role":"user","content":[{"type":"input_text","text":""},)"
                   R"({"type":"input_image","image_url":"data:image/gif;base64,R0lG"}]}]})");
}

}  // namespace
}  // namespace engine::providers
