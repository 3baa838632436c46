// The messages-API record's wire slots reach the real streaming and whole-reply requests: a
// caller that only holds the record gets a stream and a reply from the fake provider.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/provider_client.h"
#include "engine/providers/stream_fixture_test.h"
#include "engine/providers/transport_fixture_test.h"
#include "tests/support/fake_provider.h"

namespace engine::providers {
namespace {

using transport_testing::makeMessagesClient;
using transport_testing::oneUserMessage;

std::string messagesFixture(std::string_view name) {
  return stream_testing::fixtureText("messages", name);
}

// Three replies are queued for one path and used up by three calls: the two streaming slots, then
// the whole reply. Queue order and call order have to agree, or sendMessage would be handed an
// event stream instead of JSON.
TEST(MessagesRecordSlots, StreamAndWholeReplyGoOverTheWire) {
  testing_support::FakeProvider provider;
  provider.enqueue("/v1/messages",
                   testing_support::sseResponse(messagesFixture("text_thinking_tool.sse"), "r1"));
  provider.enqueue("/v1/messages",
                   testing_support::sseResponse(messagesFixture("text_thinking_tool.sse"), "r2"));
  testing_support::ScriptedResponse whole;
  whole.status = 200;
  whole.body = messagesFixture("reply_text.json");
  provider.enqueue("/v1/messages", whole);

  ProviderHandle handle = makeMessagesClient(provider.url("/v1/messages"));
  // From here on the calls go through the record's slots and its client, while the handle stays in
  // scope until the test ends.
  const ProviderRecord record = handle.record();
  const auto messages = oneUserMessage();
  // The arguments keep a pointer to this flag, so it has to outlive the calls made with them. Zero
  // is its value throughout the test.
  AbortFlag abort{0};
  StreamRequestArgs args;
  args.messages = messages;
  args.abortFlag = &abort;

  // A braced list in a range-for needs one element type, so this also compiles only while both
  // streaming slots have the same type.
  for (auto slot : {record.streamRequest, record.sendMessageStream}) {
    ModelStreamResult opened = slot(record.client, args);
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    int events = 0;
    // Each result has two layers: the outer one carries an error, the inner one is empty at the
    // end of the stream. The assertion leaves the test on an error, so the loop cannot go on
    // reading a failed stream.
    while (true) {
      StreamEventResult next = opened->nextEvent();
      ASSERT_TRUE(next.has_value()) << errorName(next.error());
      if (!next->has_value()) break;
      ++events;
    }
    // A lower bound shows that the stream arrives as several events without tying the test to the
    // exact number in the fixture.
    EXPECT_GT(events, 3);
    EXPECT_EQ(opened->stopReason(), ModelStopReason::ToolUse);
  }

  SendMessageArgs once;
  once.messages = messages;
  auto reply = record.sendMessage(record.client, once);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_FALSE(reply->content.empty());
  // Two streams and one whole reply make three requests; a repeated attempt in any of the three
  // calls would raise the number.
  EXPECT_EQ(provider.requests().size(), 3u);
}

// A provider that takes the key in one header only: the client made with its family's own
// settings gets the stream, one sending the key in another header is refused before a stream.
TEST(FamilyAuthSettings, TheFamilysOwnHeaderIsTheOneAKeyOnlyProviderTakes) {
  constexpr std::string_view kKey = "sk-own-key-0123";
  // One family with the header name and exact header value its provider accepts, plus the stream
  // served in return. The messages row expects the bare key, the OpenAi row the key behind "Bearer
  // ".
  struct Row {
    WireFamily family;
    std::string path, header, value, sse;
  };
  const std::string chat = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},"
                           "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  const Row rows[] = {
      {WireFamily::Messages, "/v1/messages", "x-api-key", std::string(kKey), messagesFixture("text_thinking_tool.sse")},
      {WireFamily::OpenAi, "/v1/chat/completions", "authorization", "Bearer " + std::string(kKey), chat},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(providerKindWord(row.family)));
    // Two routes share the path: one demands the header value, the other takes whatever is left
    // and answers 401. A request with the right header fits both, so the test needs the
    // header-checked route to win.
    testing_support::FakeScenario scenario;
    scenario.routes.push_back({.path = row.path,
                               .responses = {testing_support::sseResponse(row.sse)},
                               .headerEquals = std::pair{row.header, row.value},
                               .repeatLast = true});
    testing_support::ScriptedResponse refused;
    refused.status = 401;
    refused.headers = {{"content-type", "application/json"}};
    refused.body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    scenario.routes.push_back({.path = row.path, .responses = {refused}, .repeatLast = true});
    testing_support::FakeProvider provider(std::move(scenario));
    const std::string url = provider.url(row.path);
    const auto messages = oneUserMessage();
    AbortFlag abort{0};
    StreamRequestArgs args;
    args.messages = messages;
    args.abortFlag = &abort;

    const AuthSettings own = familyAuthSettings(row.family);
    // The other header of the two: a bearer token for the messages API, a raw key otherwise.
    const AuthSettings other = row.family == WireFamily::Messages
                                   ? AuthSettings{}
                                   : AuthSettings{.headerName = "x-api-key", .kind = kAuthKindRaw, .present = true};
    // The own header goes first, which is what lets the checks below read requests[0] as the
    // accepted request and requests[1] as the refused one.
    for (const bool takesOwn : {true, false}) {
      SCOPED_TRACE(takesOwn ? "own header" : "other header");
      auto handle = makeProvider(static_cast<std::uint8_t>(row.family), kKey, "zoziri-sonnet-4-5",
                                 std::string_view(url), false, builtinDialectLookup(),
                                 ProviderOptions{.auth = takesOwn ? own : other});
      ASSERT_TRUE(handle.has_value()) << errorName(handle.error());
      const ProviderRecord record = handle->record();
      ModelStreamResult opened = record.streamRequest(record.client, args);
      // A refusal has to show when the stream is opened, not at its first event. There is then
      // nothing to read, so the iteration ends here.
      if (!takesOwn) {
        EXPECT_FALSE(opened.has_value());
        continue;
      }
      ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
      for (;;) {
        StreamEventResult next = opened->nextEvent();
        ASSERT_TRUE(next.has_value()) << errorName(next.error());
        if (!next->has_value()) break;
      }
      EXPECT_FALSE(opened->cutShort());
    }
    const auto requests = provider.requests();
    // Two clients make two requests, so the 401 must not lead to another attempt.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header(row.header), std::optional<std::string_view>(row.value));
    // The refused request lacks the expected header altogether; sending it with a different value
    // would fail here too.
    EXPECT_EQ(requests[1].header(row.header), std::nullopt);
  }
}

}  // namespace
}  // namespace engine::providers
