/*
 * Checks the whole-reply request at three levels. The scanner functions are fed literal texts,
 * sendMessage runs against a loopback server that answers with queued replies, and the debug line
 * is checked from a child process, whose log settings come from its environment. The child test
 * prints its request tag to the error stream, and the parent uses it to build the exact log prefix
 * it expects.
 */
#include "engine/providers/messages_once.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::HttpServer;
using testing_support::IsOk;
using transport_testing::makeMessagesClient;
using transport_testing::oneUserMessage;
using transport_testing::reply;
namespace testing_logs = engine::support::testing_logs;

// The message span is only borrowed, so the caller's transcript must outlive the sendMessage call
// that uses the result.
SendMessageArgs argsFor(std::span<const TranscriptMessage> messages,
                        std::optional<std::string_view> system = std::nullopt,
                        std::optional<std::string_view> model = std::nullopt) {
  SendMessageArgs args;
  args.messages = messages;
  args.system = system;
  args.model = model;
  return args;
}

// This has to match the suite and test name of the disabled test below, or the child runs nothing.
constexpr std::string_view kChild = "MessagesOnceLogChild.DISABLED_Run";

// The text block holds a lone closing brace inside its string. A scanner that counted it would
// reach depth zero at the object's own brace and lose the array's final bracket.
constexpr std::string_view kReply =
    R"({"id":"msg_1","type":"message","role":"assistant",)"
    R"("content":[{"type":"text","text":"a [bracket] and \"quote\" }"}],)"
    R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":5}})";

TEST(BracketEnd, CountsOutsideStringsOnly) {
  struct Case {
    std::string_view text;
    std::size_t start;
    BracketEnd want;
  };
  // The second case covers a bare bracket, an escaped quote and an escaped backslash inside
  // strings; its real closing bracket is at index 17, so the end is 18. The last two never return
  // to depth zero and report the text's size, 6 and 11.
  const Case cases[] = {
      {"[1,[2],{\"a\":[3]}] tail", 0, {17, true}},
      {R"(["]", "\"]", "\\"] x)", 0, {18, true}},
      {"x{\"k\":\"}\"}", 1, {10, true}},
      {"[1,[2]", 0, {6, false}},
      {"[\"unclosed]", 0, {11, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(findBracketEnd(c.text, c.start), c.want) << c.text;
}

TEST(JsonStringValue, RawBytesUpToTheClosingQuote) {
  EXPECT_EQ(findJsonStringValue(R"({"id":"a\"b","n":1})", "id"), R"(a\"b)");
  EXPECT_EQ(findJsonStringValue(R"({"id":"tail)", "id"), "tail");
  // The text stops on a backslash, so the escape step overshoots the end and the value must still
  // stop at the last byte.
  EXPECT_EQ(findJsonStringValue(R"({"id":"x\)", "id"), "x\\");
  EXPECT_EQ(findJsonStringValue(R"({"n":1})", "n"), std::nullopt);        // not a string
  EXPECT_EQ(findJsonStringValue(R"({"id" : "spaced"})", "id"), std::nullopt);  // no spaces
  // A plain byte search: the first occurrence wins, nested or not.
  EXPECT_EQ(findJsonStringValue(R"({"meta":{"id":"inner"},"id":"outer"})", "id"), "inner");
}

TEST(ReplyScan, ContentAndStopReasonWithoutToolCalls) {
  const MessagesReply r = parseMessagesReply(kReply);
  EXPECT_EQ(r.content, R"([{"type":"text","text":"a [bracket] and \"quote\" }"}])");
  // The quotes are part of the expected value, since the stop reason is cut out as raw JSON and
  // not as a string's contents.
  EXPECT_EQ(r.stopReason, R"("end_turn")");
  EXPECT_TRUE(r.toolCalls.empty());
}

TEST(ReplyScan, EdgeShapes) {
  // The array never closes, so the content runs to the end of the text.
  EXPECT_EQ(parseMessagesReply(R"({"content":[{"type":"text")").content,
            R"([{"type":"text")");
  EXPECT_EQ(parseMessagesReply(R"({"a":1,"stop_reason":"max_tokens"})").stopReason,
            R"("max_tokens")");
  // With neither a comma nor a closing brace after the key, the value runs to the end, both spaces
  // included.
  EXPECT_EQ(parseMessagesReply(R"({"stop_reason": null )").stopReason, " null ");
  EXPECT_EQ(parseMessagesReply(R"({"content" :[1]})").content, "");  // not the key pattern
  const MessagesReply empty = parseMessagesReply("{}");
  EXPECT_EQ(empty.content, "");
  EXPECT_EQ(empty.stopReason, "");
}

// The first input has one opening and two closing braces inside its string, so the object's end is
// right only if strings are skipped. The second element is dropped because its input is an object.
// The third gives its name before its id, which makes no difference to a search by key.
TEST(ReplyScan, ToolCallsWithAllThreeStrings) {
  const MessagesReply r = parseMessagesReply(
      R"({"tool_calls":[ {"id":"t1","name":"Read","input":"{\"p\":\"}\"}"},)"
      R"({"id":"t2","name":"Skip","input":{"p":1}},)"
      "\n\t"
      R"({"name":"Grep","id":"t3","input":"x"}],"stop_reason":"tool_use"})");
  ASSERT_EQ(r.toolCalls.size(), 2u);
  EXPECT_EQ(r.toolCalls[0].id, "t1");
  EXPECT_EQ(r.toolCalls[0].name, "Read");
  EXPECT_EQ(r.toolCalls[0].input, R"({\"p\":\"}\"})");
  EXPECT_EQ(r.toolCalls[1].id, "t3");
  EXPECT_EQ(r.toolCalls[1].name, "Grep");
  EXPECT_EQ(r.stopReason, R"("tool_use")");

  // Anything but an object ends the scan.
  EXPECT_EQ(parseMessagesReply(R"({"tool_calls":[{"id":"a","name":"b","input":"c"},7,)"
                               R"({"id":"d","name":"e","input":"f"}]})")
                .toolCalls.size(),
            1u);
}

// The server is declared first because the url initializer calls it, and members are initialized
// in declaration order.
class MessagesOnceTest : public testing::Test {
 protected:
  HttpServer server;
  std::string url = server.url("/v1/messages");
  std::vector<TranscriptMessage> messages = oneUserMessage("what is up");
};

TEST_F(MessagesOnceTest, SendsAWholeRequestAndScansTheReply) {
  server.enqueue(reply(200, std::string(kReply), {{"x-sorvik-request-id", "req_once"}}));
  ProviderHandle handle = makeMessagesClient(url);
  ProviderRecord record = handle.record();
  const std::string_view system = "be brief";
  auto sent = sendMessage(record.client, argsFor(messages, system));
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(sent->stopReason, R"("end_turn")");
  EXPECT_THAT(sent->content, HasSubstr("bracket"));
  EXPECT_EQ(sent->serverRequestId, "req_once");
  // The call has returned, so its request must no longer be registered with the client.
  EXPECT_TRUE(handle.client->inFlight().requestsForTesting().empty());

  ASSERT_TRUE(server.waitForRequests(1, transport_testing::kHangBound));
  const std::string body = server.requests()[0].body;
  EXPECT_THAT(body, HasSubstr(R"("model":"zoziri-sonnet-4-5")"));
  EXPECT_THAT(body, HasSubstr(R"("stream":false)"));
  EXPECT_THAT(body, HasSubstr(R"("cache_control":{"type":"ephemeral"})"));
  EXPECT_THAT(body, HasSubstr("be brief"));
  EXPECT_THAT(body, HasSubstr("what is up"));
}

// The replies are used up in order, one for each sendMessage call. The 400 would not reach the
// last call if the 429 had been retried.
TEST_F(MessagesOnceTest, GivenModelAndTransportErrors) {
  // This reply has no stop_reason, and the call still succeeds.
  server.enqueue(reply(200, R"({"content":[]})"));
  server.enqueue(reply(429, "slow"));
  server.enqueue(reply(400, "prompt is too long: 9 tokens > 8 maximum"));
  ProviderHandle handle = makeMessagesClient(url);
  const std::string_view model = "zoziri-haiku-4-5";
  ASSERT_THAT(sendMessage(handle.client.get(), argsFor(messages, std::nullopt, model)), IsOk());
  ASSERT_TRUE(server.waitForRequests(1, transport_testing::kHangBound));
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("model":"zoziri-haiku-4-5")"));
  EXPECT_THAT(sendMessage(handle.client.get(), argsFor(messages)),
              ErrorIs(Error::RateLimited));
  EXPECT_THAT(sendMessage(handle.client.get(), argsFor(messages)),
              ErrorIs(Error::ContextWindowExceeded));
  // The 8 is read out of the error text, from "8 maximum".
  EXPECT_EQ(handle.client->lastContextWindowDetails().statedLimit, 8u);
}

// ---- The response body's debug line, in a child process ----

TEST(MessagesOnceLogChild, DISABLED_Run) {
  // Fails if the test is started by hand without the scenario the parent sets up.
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  HttpServer server;
  const std::string url = server.url("/v1/messages");
  server.enqueue(reply(200, R"({"content":[],"stop_reason":"end_turn"})"));
  ProviderHandle handle = makeMessagesClient(url);
  const auto messages = oneUserMessage();
  ASSERT_THAT(sendMessage(handle.client.get(), argsFor(messages)), IsOk());
  // Printed after the send, because only then does the client hold this request's id.
  fmt::print(stderr, "tag={}\n", handle.client->lastLocalRequestId());
}

TEST(MessagesOnceLog, ResponseBodyOnlyAtDebug) {
  using engine::support::LogLevel;
  const auto run = testing_logs::runLoggerScenario(kChild, "once", {"QUARNIKS_LOG=client:debug"});
  const std::size_t at = run.err.find("tag=");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Skips the four characters of "tag=" and takes exactly one id.
  const std::string tag = run.err.substr(at + 4, kLocalRequestIdLength);
  // The JSON text is 39 bytes long, so the logged size and the logged body are checked against
  // each other.
  EXPECT_THAT(run.err, HasSubstr(testing_logs::linePrefix(LogLevel::Debug, "client", tag) +
                                 "response body (39 bytes):\n"
                                 R"({"content":[],"stop_reason":"end_turn"})"
                                 "\n"));
  // The same child at info level proves that the line depends on the level.
  const auto quiet = testing_logs::runLoggerScenario(kChild, "once", {"QUARNIKS_LOG=client:info"});
  EXPECT_THAT(quiet.err, testing::Not(HasSubstr("response body (")));
}

}  // namespace
}  // namespace engine::providers
