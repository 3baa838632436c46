// The WebSearch row through the executor: the tool's context reaches the search's own, the
// search runs against the fake provider, and a context without a provider gets the envelope.
#include "engine/tools/core/web_search_tool.h"

#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "engine/tools/core/executor.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/source_tree.h"
#include "tests/support/fake_provider.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;

// A failed read adds a test failure and yields an empty string; text.error() is only evaluated
// when the expectation fails.
std::string messagesFixture(std::string_view name) {
  auto text = testing_support::readTextFile(testing_support::sourcePath("tests/fixtures/messages") / name);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

// The reference points into result, so the caller's result has to outlive each use of it.
const CompletedCall& completed(const std::expected<ToolCallResult, Error>& result) {
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<CompletedCall>(*result));
  return std::get<CompletedCall>(*result);
}

TEST(WebSearchTool, SearchesThroughTheChildRunProviderOfTheContext) {
  testing_support::FakeProvider provider;
  provider.enqueue("/v1/messages",
                   testing_support::sseResponse(messagesFixture("web_search_results.sse"), "r1"));
  const std::string url = provider.url("/v1/messages");

  ToolContext context;
  support::AbortFlag abort{0};
  context.abortFlag = &abort;
  // The client is built when the search calls the factory. url is captured by reference, so it is
  // declared before the context and stays alive through executeTool.
  context.childRunProviderFactory = [&url]() -> std::expected<providers::ProviderHandle, Error> {
    return providers::transport_testing::makeMessagesClient(url);
  };
  // The callback only counts. At least two reports are expected rather than an exact number, so
  // the test does not depend on how the progress is split up.
  int reports = 0;
  context.reportSearchProgress = [&reports](std::uint64_t, std::uint64_t, bool, std::string_view,
                                            std::uint64_t) { ++reports; };

  auto result = executeTool(context, "WebSearch", R"({"query":"zoziri release notes"})", "c1",
                            "req000000001");
  const CompletedCall& call = completed(result);
  EXPECT_FALSE(call.isError) << call.outputText;
  EXPECT_THAT(call.outputText, HasSubstr("[Web search: 2 results]"));
  EXPECT_GE(reports, 2);
  // One tool call makes one request to the provider, matching the single response queued above.
  EXPECT_EQ(provider.requests().size(), 1u);
}

// Neither a run provider nor a factory is set. The failure still arrives as a completed call with
// isError set, not as an Error from executeTool.
TEST(WebSearchTool, WithoutAnyProviderTheCallFailsWithTheUnavailableEnvelope) {
  ToolContext context;
  auto result = executeTool(context, "WebSearch", R"({"query":"x"})", "c2", "req000000002");
  const CompletedCall& call = completed(result);
  EXPECT_TRUE(call.isError);
  EXPECT_THAT(call.outputText, HasSubstr("WebSearchUnavailable"));
}

}  // namespace
}  // namespace engine::tools
