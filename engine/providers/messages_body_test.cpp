/*
 * Checks the request body as text, against golden files for a fixture transcript and as strings
 * for small requests, and then the tool-route helpers on hand-made transcripts. The body tests go
 * through a dialect chosen by model name, since image input, effort fields and forced tool choice
 * depend on it. Requests hold views, so the tests keep messages and tools alive in local
 * variables. bodyOf covers the plain case: it expects success and valid JSON and drops the
 * accounting.
 */
#include "engine/providers/messages_body.h"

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

// The returned request borrows view and tools, so both must outlive it; a temporary vector would
// leave it with dangling spans. The cache control is default-made, which means type ephemeral and
// no ttl.
MessagesRequest fixtureRequest(std::string_view model, const std::vector<RequestMessage>& view,
                               const std::vector<ToolDefinition>& tools) {
  MessagesRequest r;
  r.model = model;
  r.messages = view;
  r.system = "You are a test.";
  r.tools = std::span<const ToolDefinition>(tools);
  r.cacheControl = CacheControl{};
  r.maxTokens = 1024;
  r.stream = true;
  r.reasoningEffort = {ReasoningEffort::High, true};
  return r;
}

// The empty second member means no model-list override, so the table's own image setting holds.
MessagesDialect dialectFor(std::string_view model) {
  return MessagesDialect{selectDialect(WireFamily::Messages, model), {}};
}

TEST(MessagesBodyTest, FixtureTranscriptMatchesItsGolden) {
  const Fixture f;
  const auto tools = body_fixture::fixtureTools();
  ImageAccounting acc;
  const auto body = writeMessagesBody(fixtureRequest("zoziri-sonnet-4-5", f.view, tools),
                                      dialectFor("zoziri-sonnet-4-5"), acc);
  ASSERT_TRUE(body.has_value());
  body_fixture::expectGolden(*body, "messages.json");
  EXPECT_EQ(acc.imagesSeen, 1u);
  EXPECT_EQ(acc.imagesOmitted, 0u);
  EXPECT_TRUE(acc.omittedToolUseIds.empty());
  // Holds only if the unused part of the reserved room was given back before the return.
  EXPECT_EQ(body->capacity(), body->size());
}

TEST(MessagesBodyTest, ModelWithoutImageInputGetsTheNoticeAndCountsTheId) {
  // Leaves out the image in a message, which would make the whole write fail; the one in a tool
  // result stays, and that is replaced by a notice.
  const Fixture f(/*messageImage=*/false);
  const auto tools = body_fixture::fixtureTools();
  ImageAccounting acc;
  const auto body =
      writeMessagesBody(fixtureRequest("zoziri-2.1", f.view, tools), dialectFor("zoziri-2.1"), acc);
  ASSERT_TRUE(body.has_value());
  body_fixture::expectGolden(*body, "messages_no_image_input.json");
  EXPECT_EQ(acc.imagesSeen, 1u);
  EXPECT_EQ(acc.imagesOmitted, 1u);
  ASSERT_THAT(acc.omittedToolUseIds, ElementsAre("toolu_2"));
  // The id borrows the transcript's text.
  EXPECT_EQ(acc.omittedToolUseIds[0].data(), f.transcript[2].blocks[1].first.data());
}

TEST(MessagesBodyTest, MessageImageForModelWithoutImageInputIsRefused) {
  const Fixture f(/*messageImage=*/true);
  const auto tools = body_fixture::fixtureTools();
  ImageAccounting acc;
  EXPECT_THAT(
      writeMessagesBody(fixtureRequest("zoziri-2.1", f.view, tools), dialectFor("zoziri-2.1"), acc),
      ErrorIs(Error::ImageInputUnsupported));

  // A model-list override can switch image input off for a model that has it.
  MessagesDialect d = dialectFor("zoziri-sonnet-4-5");
  // The value comes first and the present mark second, so this is an override that says no image
  // input.
  d.modelListImageInput = {false, true};
  EXPECT_THAT(writeMessagesBody(fixtureRequest("zoziri-sonnet-4-5", f.view, tools), d, acc),
              ErrorIs(Error::ImageInputUnsupported));
}

std::string bodyOf(const MessagesRequest& r) {
  ImageAccounting acc;
  auto body = writeMessagesBody(r, dialectFor(r.model), acc);
  // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(body.has_value());
  body_fixture::expectValidJson(*body);
  return body.value_or("");
}

TEST(MessagesBodyTest, EdgeCases) {
  std::vector<RequestMessage> none;
  MessagesRequest r;
  r.model = "zoziri-sonnet-4-5";
  r.maxTokens = 7;
  r.stream = false;
  // Pins the defaults: no system, tools, tool choice, effort or cache key appears unless it was
  // asked for.
  EXPECT_EQ(bodyOf(r), R"({"model":"zoziri-sonnet-4-5","max_tokens":7,"messages":[],"stream":false})");

  // An empty system text writes no key here, while an empty tool list writes tools with an empty
  // array.
  r.system = "";
  const std::vector<ToolDefinition> noTools;
  r.tools = std::span<const ToolDefinition>(noTools);
  EXPECT_EQ(bodyOf(r),
            R"({"model":"zoziri-sonnet-4-5","max_tokens":7,"messages":[],"stream":false,"tools":[]})");

  // Only reasoning items: an empty content array; two user messages stay two.
  std::vector<RequestMessage> view(2);
  view[0].blocks.push_back(RequestBlock::reasoningItem("m", "{}"));
  view[0].blocks.push_back(RequestBlock::reasoningItem("m", "{}"));
  view[1].blocks.push_back(RequestBlock::text(""));
  view[1].blocks.push_back(RequestBlock::toolResult("t1", "ok", false));
  r.messages = view;
  r.tools.reset();
  r.system.reset();
  EXPECT_EQ(bodyOf(r),
            R"({"model":"zoziri-sonnet-4-5","max_tokens":7,"messages":[{"role":"user","content":[]},)"
            R"({"role":"user","content":[{"type":"text","text":""},)"
            R"({"type":"tool_result","tool_use_id":"t1","content":"ok"}]}],"stream":false})");
}

TEST(MessagesBodyTest, EffortNotSetWritesNoReasoningFields) {
  MessagesRequest r;
  r.model = "zoziri-sonnet-4-5";
  // The second member is the set flag: with false the level is ignored. Further down, Xhigh comes
  // out as max for this model.
  r.reasoningEffort = {ReasoningEffort::High, false};
  EXPECT_THAT(bodyOf(r), Not(HasSubstr("output_config")));
  r.reasoningEffort = {ReasoningEffort::Xhigh, true};
  EXPECT_THAT(bodyOf(r), HasSubstr(R"("output_config":{"effort":"max"})"));
}

TEST(MessagesBodyTest, ToolChoiceAndCacheTtl) {
  MessagesRequest r;
  r.model = "zoziri-sonnet-4-5";
  r.toolChoice = {"tool", "web_search", true};
  r.cacheControl = CacheControl{"ephemeral", "1h"};
  // The expected text ends with the brace that closes the body, so it also pins cache_control as
  // the last key, directly after tool_choice.
  EXPECT_THAT(bodyOf(r), HasSubstr(R"(,"tool_choice":{"type":"tool","name":"web_search"},)"
                                   R"("cache_control":{"type":"ephemeral","ttl":"1h"}})"));
  r.toolChoice = {"auto", "", true};
  EXPECT_THAT(bodyOf(r), HasSubstr(R"("tool_choice":{"type":"auto"})"));
}

ToolDefinition routeTool(std::string_view name, bool required, std::string_view key = {},
                         std::string_view value = {}, bool flag = false) {
  ToolDefinition d;
  d.name = name;
  d.routeRequired = required;
  d.routeArgKey = key;
  d.routeArgValue = value;
  d.routeFlag = flag;
  return d;
}

TEST(ToolRouteTest, SummaryNeedsExactlyOneRequiredTool) {
  const std::vector<ToolDefinition> one = {routeTool("Read", false),
                                           routeTool("Skill", true, "name", "pdf", true)};
  const ToolRoute r = summarizeToolRoute(one);
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.toolName, "Skill");
  EXPECT_EQ(r.argKey, "name");
  EXPECT_EQ(r.argValue, "pdf");
  EXPECT_TRUE(r.routeFlag);
  EXPECT_TRUE(r.hasSkill);

  // Two candidates give no route, rather than the first one.
  const std::vector<ToolDefinition> two = {routeTool("A", true), routeTool("B", true)};
  EXPECT_FALSE(summarizeToolRoute(two).present);
  EXPECT_FALSE(summarizeToolRoute(two).hasSkill);
  EXPECT_FALSE(summarizeToolRoute({}).present);
  // The name is compared with its case, so skill does not count as Skill.
  const std::vector<ToolDefinition> lower = {routeTool("skill", false)};
  EXPECT_FALSE(summarizeToolRoute(lower).hasSkill);
}

TEST(ToolRouteTest, SatisfiedOnlyByALaterSuccessfulResult) {
  ToolRoute route;
  route.present = true;
  route.toolName = "Skill";
  route.argKey = "name";
  route.argValue = "pdf";

  struct Case {
    const char* name;
    std::string_view input;
    std::vector<std::pair<std::string_view, bool>> results;  // id, is_error
    bool want;
  };
  const Case cases[] = {
      {"matching call answered", R"({"name":"pdf"})", {{"c1", false}}, true},
      {"spaces around the colon", R"({"name" : "pdf"})", {{"c1", false}}, true},
      {"other value", R"({"name":"pdfx"})", {{"c1", false}}, false},
      {"error result does not count", R"({"name":"pdf"})", {{"c1", true}}, false},
      {"error then success", R"({"name":"pdf"})", {{"c1", true}, {"c1", false}}, true},
      {"no result", R"({"name":"pdf"})", {}, false},
      {"other id", R"({"name":"pdf"})", {{"c2", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RequestMessage> view(1);
    view[0].role = 1;
    view[0].blocks.push_back(RequestBlock::toolUse("c1", "Skill", c.input));
    for (const auto& [id, isError] : c.results) {
      // Each result gets a message of its own after the call, in the listed order, so error then
      // success means two later messages with the same id.
      RequestMessage m;
      m.blocks.push_back(RequestBlock::toolResult(id, "ok", isError));
      view.push_back(std::move(m));
    }
    EXPECT_EQ(isToolRouteSatisfied(view, route), c.want);
  }

  // A route with only a key never matches; one with neither matches on the name.
  std::vector<RequestMessage> view(2);
  view[0].blocks.push_back(RequestBlock::toolUse("c1", "Skill", R"({"name":"pdf"})"));
  view[1].blocks.push_back(RequestBlock::toolResult("c1", "ok", false));
  route.argValue = "";
  EXPECT_FALSE(isToolRouteSatisfied(view, route));
  route.argKey = "";
  EXPECT_TRUE(isToolRouteSatisfied(view, route));
  // A result in the same message as the call does not count.
  std::vector<RequestMessage> same(1);
  // The route has neither key nor value by now, so the call matches on its name and only the place
  // of the result can make the answer false.
  same[0].blocks.push_back(RequestBlock::toolUse("c1", "Skill", "{}"));
  same[0].blocks.push_back(RequestBlock::toolResult("c1", "ok", false));
  EXPECT_FALSE(isToolRouteSatisfied(same, route));
}

// With no call in the transcript the dialect names the tool itself, although the request sets no
// tool choice; once a successful result follows a matching call, the key is gone.
TEST(ToolRouteTest, GlmDialectForcesTheRouteToolUntilItIsSatisfied) {
  const std::vector<ToolDefinition> tools = {routeTool("Skill", true, "name", "pdf")};
  std::vector<RequestMessage> view;
  MessagesRequest r;
  r.model = "glm-4.6";
  r.tools = std::span<const ToolDefinition>(tools);
  r.messages = view;
  EXPECT_THAT(bodyOf(r), HasSubstr(R"("tool_choice":{"type":"tool","name":"Skill"})"));

  view.resize(2);
  view[0].role = 1;
  view[0].blocks.push_back(RequestBlock::toolUse("c1", "Skill", R"({"name":"pdf"})"));
  view[1].blocks.push_back(RequestBlock::toolResult("c1", "ok", false));
  // Needed again after the resize: the span taken before was empty and does not follow the
  // vector's growth.
  r.messages = view;
  EXPECT_THAT(bodyOf(r), Not(HasSubstr("tool_choice")));
}

}  // namespace
}  // namespace engine::providers
