// The messages-API record's wire slots reach the real streaming and whole-reply requests: a
// caller that only holds the record gets a stream and a reply from the fake provider.
#include <string>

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
  const ProviderRecord record = handle.record();
  const auto messages = oneUserMessage();
  AbortFlag abort{0};
  StreamRequestArgs args;
  args.messages = messages;
  args.abortFlag = &abort;

  for (auto slot : {record.streamRequest, record.sendMessageStream}) {
    ModelStreamResult opened = slot(record.client, args);
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    int events = 0;
    while (true) {
      StreamEventResult next = opened->nextEvent();
      ASSERT_TRUE(next.has_value()) << errorName(next.error());
      if (!next->has_value()) break;
      ++events;
    }
    EXPECT_GT(events, 3);
    EXPECT_EQ(opened->stopReason(), ModelStopReason::ToolUse);
  }

  SendMessageArgs once;
  once.messages = messages;
  auto reply = record.sendMessage(record.client, once);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_FALSE(reply->content.empty());
  EXPECT_EQ(provider.requests().size(), 3u);
}

}  // namespace
}  // namespace engine::providers
