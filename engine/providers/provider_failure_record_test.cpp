// What a client keeps of a request that got no answer, over loopback: a provider that cannot be
// reached is recorded as unreachable with the request's own error, one that stays silent past the
// head idle limit as no answer after that limit. The run's retry notice and its failure words are
// made from this record, so the page's "could not be reached" and "No answer for N s" come from
// here.
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/transport_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;
using transport_testing::makeMessagesClient;

constexpr std::string_view kMessagesPath = "/v1/messages";
constexpr std::string_view kChatPath = "/v1/chat/completions";

// The endpoint of a loopback server that was started and stopped: nobody listens there now.
std::string goneUrl(std::string_view path) {
  HttpServer gone;
  return gone.url(path);
}

TEST(ProviderFailureRecord, AProviderThatCannotBeReachedIsRecordedWithItsError) {
  struct Case {
    std::string_view name;
    bool refused;  // else the server reads the request and then ends the connection
    ScriptedResponse::Fault fault;
  };
  const Case cases[] = {
      {"nobody listens", true, ScriptedResponse::Fault::None},
      {"closed before the head", false, ScriptedResponse::Fault::CloseBeforeHead},
      {"reset before the head", false, ScriptedResponse::Fault::ResetBeforeHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ScriptedResponse answer;
    answer.fault = c.fault;
    server.enqueue(answer);
    const std::string url = c.refused ? goneUrl(kMessagesPath) : server.url(kMessagesPath);
    ProviderHandle handle = makeMessagesClient(url);
    auto sent = sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1);
    ASSERT_FALSE(sent.has_value());
    // Refused at the connect, the error is the connection's own; lost before the head, the
    // request's (a transient network failure).
    EXPECT_EQ(isConnectionError(sent.error()), c.refused) << errorName(sent.error());
    if (!c.refused) {
      EXPECT_EQ(sent.error(), Error::TransientNetwork);
    }
    const ProviderFailure& failure = handle.client->lastFailure();
    EXPECT_EQ(failure.kind, ProviderFailureKind::Unreachable);
    EXPECT_EQ(failure.error, sent.error());
    EXPECT_EQ(failure.message, "");
    EXPECT_EQ(describeProviderFailure(failure),
              std::string("The provider could not be reached (") + std::string(errorName(sent.error())) + ")");
  }
}

TEST(ProviderFailureRecord, ASilentProviderIsNoAnswerAfterTheHeadIdleLimit) {
  struct Case {
    std::string_view name;
    std::uint8_t family;  // 0 the messages API (the shared transport), 1 OpenAI-style (its own send)
    std::string_view path;
  };
  const Case cases[] = {
      {"messages API", 0, kMessagesPath},
      {"OpenAI-style chat", 1, kChatPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    ScriptedResponse hang;
    hang.fault = ScriptedResponse::Fault::HangBeforeHead;
    server.enqueue(hang);
    const std::string url = server.url(c.path);
    ProviderOptions options;
    options.headIdleTimeoutMs = 1600;
    ProviderHandle handle =
        transport_testing::makeClient(c.family, transport_testing::kCredential, "m", std::string_view(url), options);
    transport_testing::HangGuard guard([&] { server.stop(); });
    Error got{};
    if (c.family == 0) {
      auto sent = sendModelRequest(*handle.client, "{}", true, nullptr, nullptr, 1);
      ASSERT_FALSE(sent.has_value());
      got = sent.error();
    } else {
      const std::vector<TranscriptMessage> messages = transport_testing::oneUserMessage();
      StreamRequestArgs args;
      args.messages = messages;
      auto opened = handle.record().sendMessageStream(handle.client.get(), args);
      ASSERT_FALSE(opened.has_value());
      got = opened.error();
    }
    guard.finished();
    ASSERT_FALSE(guard.rescued()) << "the head idle limit did not end the wait";
    EXPECT_EQ(got, Error::TransientNetwork);
    const ProviderFailure& failure = handle.client->lastFailure();
    EXPECT_EQ(failure.kind, ProviderFailureKind::NoAnswer);
    EXPECT_EQ(failure.idleMs, 1600u);
    EXPECT_EQ(failure.message, "");
    EXPECT_EQ(describeProviderFailure(failure), "No answer for 2 s");
  }
}

}  // namespace
}  // namespace engine::providers
