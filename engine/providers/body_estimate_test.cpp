// The size the body writers reserve before writing: it holds the whole body of an ordinary
// transcript, so the buffer never grows while a large request is written.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/body_fixture_test.h"
#include "engine/providers/chat_body.h"
#include "engine/providers/internal/body_writing.h"
#include "engine/providers/messages_body.h"
#include "engine/providers/responses_body.h"

namespace engine::providers {
namespace {

// A text of `bytes` bytes in which every twentieth byte is a quote, the others letters: five
// per cent of the text doubles when escaped.
std::string quotedProse(std::size_t bytes) {
  std::string s(bytes, 'a');
  for (std::size_t i = 19; i < bytes; i += 20) s[i] = '"';
  return s;
}

std::vector<TranscriptMessage> largeTranscript() {
  std::vector<TranscriptMessage> t;
  for (int i = 0; i < 8; ++i) {
    TranscriptMessage user;
    user.blocks.push_back(ContentBlock::toolResult("toolu_" + std::to_string(i), quotedProse(65536)));
    TranscriptMessage reply;
    reply.assistant = true;
    reply.blocks.push_back(ContentBlock::text(quotedProse(32768)));
    t.push_back(std::move(user));
    t.push_back(std::move(reply));
  }
  return t;
}

TEST(BodyEstimate, ReservedSizeHoldsEveryWritersBody) {
  const body_fixture::Fixture small;
  const std::vector<TranscriptMessage> large = largeTranscript();
  const std::vector<RequestMessage> largeView = body_fixture::viewOf(large);
  const std::string_view system = "You are a \"test\".";
  for (const std::span<const RequestMessage> view :
       {std::span<const RequestMessage>(small.view), std::span<const RequestMessage>(largeView)}) {
    SCOPED_TRACE(view.size());
    const std::size_t estimate = internal::estimatedBodyBytes(view, system, {});

    MessagesRequest request;
    request.model = "zoziri-sonnet-4-5";
    request.messages = view;
    request.system = system;
    request.maxTokens = 1024;
    const MessagesDialect dialect{selectDialect(WireFamily::Messages, request.model), {}};
    ImageAccounting a1;
    const auto messages = writeMessagesBody(request, dialect, a1);
    ASSERT_TRUE(messages.has_value());
    EXPECT_LE(messages->size(), estimate);

    const DialectTable openAi = builtinDialect(BuiltinDialect::OpenAi);
    ImageAccounting a2;
    const auto chat = writeChatBody("gpt-5", view, system, std::nullopt, SamplingOptions{},
                                    ReasoningEffortSetting{}, openAi, a2);
    ASSERT_TRUE(chat.has_value());
    EXPECT_LE(chat->size(), estimate);

    ImageAccounting a3;
    const auto responses =
        writeResponsesBody("gpt-5", view, system, std::nullopt, SamplingOptions{}, openAi, a3);
    ASSERT_TRUE(responses.has_value());
    EXPECT_LE(responses->size(), estimate);

    // Not far above either: at most twice the largest of the bodies.
    EXPECT_LE(estimate, 2 * std::max({messages->size(), chat->size(), responses->size()}));
  }
}

}  // namespace
}  // namespace engine::providers
