/*
 * Runs the budgeted adapter against a fake HTTP server: a real messages-API client sends the
 * requests, and the adapter wraps that client's record. Most tests queue a reply, call through
 * record_ and compare the account's view (state, base, in-flight and required bytes) with sums
 * worked out by hand. open() builds client, account, adapter and record in that order; tests call
 * it again to change the budget, which also drops the state an earlier refusal left. The fake
 * server and its queue of replies live on across those calls. Two further tests check the size
 * arithmetic directly, without sending anything.
 */
#include "engine/core/budgeted_provider.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/dialect.h"
#include "engine/providers/messages_body.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using providers::StreamEvent;
using providers::TranscriptMessage;
using testing_support::ErrorIs;

constexpr std::string_view kModel = "zoziri-sonnet-4-5";

// A messages-API event stream of one text block streamed as `pieces` deltas of `bytes` bytes.
std::string textStream(std::size_t pieces, std::size_t bytes) {
  // This part is a fmt format string, so each literal JSON brace is written twice. The text block
  // opens empty; its text comes from the deltas that follow.
  std::string sse = fmt::format(
      "event: message_start\ndata: {{\"type\":\"message_start\",\"message\":{{\"id\":\"msg_01\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"{}\",\"stop_reason\":"
      "null,\"stop_sequence\":null,\"usage\":{{\"input_tokens\":5,\"output_tokens\":0}}}}}}\n\n"
      "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{{\"type\":\"text\",\"text\":\"\"}}}}\n\n",
      kModel);
  for (std::size_t i = 0; i < pieces; ++i) {
    // A delta repeats one letter: a for the first piece, b for the second, a again for the 27th.
    // Letters need no JSON escaping, so the decoded text has exactly `bytes` bytes and the size
    // sums in the tests hold.
    sse += fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"{}\"}}}}\n\n",
        std::string(bytes, static_cast<char>('a' + i % 26)));
  }
  // Appended as a plain literal, not through fmt, so braces stand single here.
  sse +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":7}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return sse;
}

// Not zero, so an expectation that nothing was committed also tells an untouched base from one
// that was reset.
constexpr std::uint64_t kBase = 10000;

// A real messages-API client against the fake provider, wrapped by a budgeted adapter over an
// account that starts at kBase.
class BudgetedProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { open(PayloadBudget{}); }

  void open(const PayloadBudget& budget) {
    auto made = providers::makeProvider(0, "test-key", kModel, std::string_view(url_), false,
                                        providers::builtinDialectLookup(), {});
    ASSERT_TRUE(made.has_value());
    handle_ = std::move(*made);
    // The adapter stores a pointer to the account and a copy of the client's record, so both must
    // exist before it is made, and it is rebuilt whenever they are replaced.
    account_.emplace(budget, kBase);
    adapter_.emplace(*account_, handle_.record(), kCommitDurable);
    // Taken afresh on every open(), because word 0 of the record refers to the adapter just
    // constructed.
    record_ = adapter_->record();
  }

  providers::StreamRequestArgs args() const {
    providers::StreamRequestArgs a;
    a.messages = transcript_;
    a.system = "You are a coding agent.";
    return a;
  }

  // The events of the whole stream, or the error that ended it.
  std::expected<std::vector<StreamEvent>, Error> drain(providers::ModelStream& stream) {
    std::vector<StreamEvent> events;
    for (;;) {
      // Three answers are possible: an error, an empty optional at the end, or an event. A stream
      // cut off by the allowance also ends with the empty optional, so a test must read the
      // account's state to tell the two ends apart.
      auto next = stream.nextEvent();
      if (!next) return std::unexpected(next.error());
      if (!*next) return events;
      events.push_back(std::move(**next));
    }
  }

  // Counts text events alone, since a stream can also yield others, such as token usage, that
  // carry no text.
  static std::size_t textEvents(const std::vector<StreamEvent>& events) {
    std::size_t n = 0;
    for (const StreamEvent& e : events) n += e.kind() == providers::StreamEventKind::Text ? 1 : 0;
    return n;
  }

  // Declaration order matters from here on: url_ is initialised from provider_, and destruction
  // runs in reverse, so the adapter goes before the account and the client it refers to, and the
  // server goes last.
  testing_support::FakeProvider provider_;
  std::string url_ = provider_.url("/v1/messages");
  std::vector<TranscriptMessage> transcript_{TranscriptMessage{
      .blocks = {providers::ContentBlock::text("say something")}, .assistant = false}};
  providers::ProviderHandle handle_;
  std::optional<PayloadAccount> account_;
  std::optional<BudgetedProvider> adapter_;
  providers::ProviderRecord record_;
};

TEST_F(BudgetedProviderTest, AStreamCommitsItsTotalsAtItsEndOrDropsTheEventThatPassesTheAllowance) {
  struct Case {
    std::uint64_t turnReserve;
    std::size_t delivered;
    std::uint8_t state;
    std::uint64_t base;
    std::uint64_t required;
  };
  // Ten events of 100 bytes: content 1,000, durable 10 x 114 = 1,140.
  const Case cases[] = {{1000, 10, kAccountWithinBudget, kBase + 1140 + 4096, 0},
                        {999, 9, kAccountPayloadLimit, kBase, 1000}};
  // With a reserve of 1,000 the tenth event lands exactly on the allowance and is kept, so the
  // base becomes 10,000 + 1,140 + 4,096 = 15,236. With 999, nine events make 900 bytes and the
  // tenth would make 1,000: it is dropped, 1,000 is reported as required, and the base stays at
  // 10,000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turnReserve);
    PayloadBudget budget;
    budget.turnReserve = c.turnReserve;
    open(budget);
    provider_.enqueue("/v1/messages", testing_support::sseResponse(textStream(10, 100)));
    auto opened = record_.streamRequest(record_.client, args());
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    // The request's reservation stays in flight while the stream is open; the zero checked after
    // close() shows that it was given back.
    EXPECT_GT(account_->view().inFlightBytes, 0u);
    auto events = drain(*opened);
    // Holds in both cases: passing the allowance ends the stream early but gives the reader no
    // error.
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(textEvents(*events), c.delivered);
    opened->close();
    PayloadAccountView v = account_->view();
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.baseBytes, c.base);
    EXPECT_EQ(v.requiredBytes, c.required);
    EXPECT_EQ(v.inFlightBytes, 0u);
  }
}

TEST_F(BudgetedProviderTest, ARequestJustAboveTheTurnCapIsRefusedBeforeAnythingIsSent) {
  // The request's estimate, measured through a held reservation.
  std::vector<providers::RequestMessage> messages{providers::RequestMessage{
      .blocks = {providers::requestBlockOf(transcript_[0].blocks[0])}, .role = 0}};
  auto measured = estimateRequestBytes(
      *adapter_, BudgetedRequestView{.messages = messages, .system = "You are a coding agent.", .tools = {}, .model = {}});
  ASSERT_TRUE(measured.has_value());
  // A held reservation covers the estimate plus the turn reserve and 4,096 bytes, so both are
  // taken off to get the bare estimate.
  const std::uint64_t estimate = measured->reservedBytes - PayloadBudget{}.turnReserve - 4096;
  // Given back while its account still exists; the open() below replaces that account.
  releasePayload(*measured);
  EXPECT_GT(estimate, 100u);

  PayloadBudget budget;
  budget.maxTurnBytes = estimate - 1;
  open(budget);
  // Neither refused call below takes this reply. It stays queued for the request that goes out at
  // the end of the test.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(textStream(1, 10)));
  EXPECT_THAT(record_.streamRequest(record_.client, args()),
              ErrorIs(Error::CheckpointBudgetExhausted));
  PayloadAccountView v = account_->view();
  EXPECT_EQ(v.state, kAccountBudgetExhausted);
  // The turn cap is compared with the estimate alone: the turn reserve and the 4,096 bytes are
  // left out of the required size, which is why a cap equal to the estimate is enough further
  // down.
  EXPECT_EQ(v.requiredBytes, estimate);
  EXPECT_EQ(v.inFlightBytes, 0u);
  // The second way of opening a stream must refuse as well. By now the account is already
  // exhausted from the first call.
  EXPECT_THAT(record_.sendMessageStream(record_.client, args()),
              ErrorIs(Error::CheckpointBudgetExhausted));
  EXPECT_TRUE(provider_.requests().empty());

  // At the cap itself the request goes out.
  budget.maxTurnBytes = estimate;
  // A fresh account is needed here, as the exhausted state of the old one would not go away by
  // raising the cap.
  open(budget);
  auto opened = record_.streamRequest(record_.client, args());
  ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
  EXPECT_TRUE(drain(*opened).has_value());
  // One request in total, counting the two refused calls above, since the server was not replaced.
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(BudgetedProviderTest, AStreamClosedBeforeItsEndCommitsNothing) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(textStream(10, 100)));
  auto opened = record_.streamRequest(record_.client, args());
  ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
  std::size_t texts = 0;
  // Stops after 300 of the 1,000 bytes. The assertion inside fails the test if the stream ends
  // sooner, so the loop neither spins nor reads an empty optional.
  while (texts < 3) {
    auto next = opened->nextEvent();
    ASSERT_TRUE(next.has_value() && next->has_value());
    texts += (*next)->kind() == providers::StreamEventKind::Text ? 1 : 0;
  }
  opened->close();
  PayloadAccountView v = account_->view();
  EXPECT_EQ(v.inFlightBytes, 0u);
  EXPECT_EQ(v.baseBytes, kBase);
  EXPECT_EQ(v.state, kAccountWithinBudget);
  // The count of reservations made is not undone by closing: the bytes in flight return to zero,
  // yet the exchange still counts as one.
  EXPECT_EQ(v.reservations[kPayloadModelExchange], 1u);
}

TEST_F(BudgetedProviderTest, TheContextWindowRefusalAsksForAnExplicitCompaction) {
  testing_support::ScriptedResponse refusal;
  refusal.status = 400;
  refusal.headers = {{"content-type", "application/json"}};
  refusal.body =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210345 tokens > 200000 maximum"}})";
  provider_.enqueue("/v1/messages", refusal);
  // The refusal arrives as an HTTP 400 and must surface as the call's error. It is the model's
  // limit and not the account's, so the reservation is returned and the account stays within
  // budget, open to further requests.
  EXPECT_THAT(record_.streamRequest(record_.client, args()),
              ErrorIs(Error::DuvadAvazContextLimitRequiresExplicitCompact));
  PayloadAccountView v = account_->view();
  EXPECT_EQ(v.inFlightBytes, 0u);
  EXPECT_EQ(v.baseBytes, kBase);
  EXPECT_EQ(v.state, kAccountWithinBudget);
}

TEST_F(BudgetedProviderTest, AWholeReplyIsCommittedOrDroppedWhenItPassesItsAllowance) {
  const std::string body =
      R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
      R"("stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":5}})";
  // A whole reply is measured by the JSON text of its content array, not by the words in it: 29
  // bytes here, although the text is just "hi".
  const std::uint64_t content = std::string_view(R"([{"type":"text","text":"hi"}])").size();
  struct Case {
    std::uint64_t turnReserve;
    bool committed;
  };
  // The allowance is set to exactly the content size, 29, and then to one byte less, 28, to pin
  // down that the limit itself still fits.
  for (const Case& c : {Case{content, true}, Case{content - 1, false}}) {
    SCOPED_TRACE(c.turnReserve);
    PayloadBudget budget;
    budget.turnReserve = c.turnReserve;
    open(budget);
    testing_support::ScriptedResponse response;
    response.headers = {{"content-type", "application/json"}};
    response.body = body;
    provider_.enqueue("/v1/messages", response);
    providers::SendMessageArgs send{.messages = transcript_, .system = "be brief", .tools = {}, .model = {}};
    auto sent = record_.sendMessage(record_.client, send);
    PayloadAccountView v = account_->view();
    EXPECT_EQ(v.inFlightBytes, 0u);
    if (c.committed) {
      ASSERT_TRUE(sent.has_value()) << errorName(sent.error());
      EXPECT_EQ(sent->content, R"([{"type":"text","text":"hi"}])");
      // The durable size adds 14 bytes to the content, and the commit adds 4,096 more: 10,000 + 29
      // + 14 + 4,096 = 14,139.
      EXPECT_EQ(v.baseBytes, kBase + content + 14 + 4096);
      EXPECT_EQ(v.state, kAccountWithinBudget);
    } else {
      EXPECT_THAT(sent, ErrorIs(Error::CheckpointPayloadTooLarge));
      EXPECT_EQ(v.baseBytes, kBase);
      EXPECT_EQ(v.state, kAccountPayloadLimit);
      // The required size names the allowance that would have been enough, 29 bytes, not the
      // excess of one byte.
      EXPECT_EQ(v.requiredBytes, content);
    }
  }
}

TEST_F(BudgetedProviderTest, AStreamEndsWithoutCommittingOnceTheAccountHasAState) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(textStream(10, 100)));
  auto opened = record_.streamRequest(record_.client, args());
  ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
  auto first = opened->nextEvent();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // A tool call on another thread is refused: the account is exhausted for the whole Run.
  EXPECT_THAT(reservePayload(*account_, kPayloadToolCall, PayloadBudget{}.maxMessageBytes + 1),
              ErrorIs(Error::BudgetExhausted));
  // The reply's own allowance is far from used up; the state set by the refused tool call alone
  // ends the stream. The end again comes as an empty optional without an error, and nothing of the
  // reply is committed.
  auto next = opened->nextEvent();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  opened->close();
  PayloadAccountView v = account_->view();
  EXPECT_EQ(v.state, kAccountBudgetExhausted);
  EXPECT_EQ(v.inFlightBytes, 0u);
  EXPECT_EQ(v.baseBytes, kBase);
}

TEST(BudgetedStreamSizesTest, EachEventKindCountsItsContentAndDurableBytes) {
  using namespace providers;
  struct Case {
    StreamEvent event;
    std::uint64_t content;
    std::uint64_t durable;
  };
  const Case cases[] = {
      {{TextPiece{"abcde"}}, 5, 19},
      {{ThinkingPiece{"abc"}}, 3, 17},
      {{ToolUseStart{"id1", "Read", R"({"a":1})"}}, 14, 14 + 3 + 48},
      {{WebSearchResult{"searching", "[1,2]"}}, 14, 9 + 14},
      {{WebSearchQuery{"query"}}, 5, 0},
      {{ReasoningItem{"{\"x\":1}"}}, 7, 7 + 32},
      {{TokenUsage{.inputTokens = 9}}, 0, 0},
      {{StreamDone{}}, 0, 0},
  };
  // Text and thinking cost 14 durable bytes beyond their content, so "abcde" gives 5 and 19. The
  // tool call's content is id, name and input, 3 + 4 + 7 = 14, with 65 durable. A search query
  // counts towards the reply's content but leaves nothing durable, while usage and done events
  // count for neither.
  for (const Case& c : cases) {
    SCOPED_TRACE(streamEventKindName(c.event.kind()));
    const std::optional<ReplyPayload> sizes = measureStreamEvent(c.event);
    ASSERT_TRUE(sizes.has_value());
    EXPECT_EQ(sizes->content, c.content);
    EXPECT_EQ(sizes->durable, c.durable);
  }
}

TEST_F(BudgetedProviderTest, TheEstimateAddsToolResultsAndImageTextsToTheRenderedBody) {
  using namespace providers;
  const std::string image = R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="})";
  struct Case {
    std::string content;
    bool image;
  };
  for (const Case& c : {Case{"plain output", false}, Case{image, true}}) {
    SCOPED_TRACE(c.content);
    const std::vector<RequestMessage> messages{
        RequestMessage{.blocks = {RequestBlock::text("look")}, .role = 0},
        RequestMessage{.blocks = {RequestBlock::toolUse("t1", "Read", R"({"p":1})")}, .role = 1},
        RequestMessage{.blocks = {RequestBlock::toolResult("t1", c.content, false)}, .role = 0}};
    const ProviderRecord inner = handle_.record();
    const bool images = inner.supportsCapability(inner.client, kCapabilityImageInput);
    // Without image input the second case would not add the image text a second time, so the
    // capability is asserted first.
    ASSERT_TRUE(images);
    // Rendered with the client's own token limit and reasoning effort, so that this body has the
    // same length as the one the adapter measures.
    MessagesRequest body;
    body.model = kModel;
    body.messages = messages;
    body.system = "sys";
    body.maxTokens = inner.maxOutputTokens(inner.client);
    body.reasoningEffort = inner.getReasoningEffort(inner.client);
    ImageAccounting accounting;
    auto text = writeMessagesBody(
        body, MessagesDialect{selectDialect(WireFamily::Messages, kModel), {}}, accounting);
    ASSERT_TRUE(text.has_value());
    // The 2 is the length of the id "t1". The plain case adds 2 + 12 + 64 = 78 bytes to the
    // rendered body; the image text is 63 bytes long and counts twice, so that case adds 2 + 63 +
    // 64 + 63 = 192.
    const std::uint64_t expected =
        text->size() + 2 + c.content.size() + 64 + (c.image ? c.content.size() : 0);
    auto held = estimateRequestBytes(*adapter_, BudgetedRequestView{.messages = messages,
                                                                    .system = "sys",
                                                                    .tools = {},
                                                                    .model = {}});
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->reservedBytes, expected + PayloadBudget{}.turnReserve + 4096);
    releasePayload(*held);
  }
}

TEST_F(BudgetedProviderTest, TheRecordAnswersTheLargestContextWindowAndPassesTheRestThrough) {
  const providers::ProviderRecord inner = handle_.record();
  EXPECT_EQ(record_.contextWindow(record_.client), 4294967295u);
  // Shows that the wrapped client has a different window, so the value above is the adapter's own
  // and not one passed through.
  EXPECT_NE(inner.contextWindow(inner.client), 4294967295u);
  EXPECT_EQ(record_.modelName(record_.client), kModel);
  EXPECT_EQ(record_.maxOutputTokens(record_.client), inner.maxOutputTokens(inner.client));
  EXPECT_EQ(record_.supportsCapability(record_.client, providers::kCapabilityImageInput),
            inner.supportsCapability(inner.client, providers::kCapabilityImageInput));
  const providers::SamplingOptions sampling = record_.getSamplingOptions(record_.client);
  EXPECT_FALSE(sampling.toolChoicePresent);
  EXPECT_FALSE(sampling.responseFormatPresent);
  // A caller must test these slots for null before calling them, since the adapter fills none of
  // them even where the wrapped record might.
  EXPECT_EQ(record_.maxOutputTokensFor, nullptr);
  EXPECT_EQ(record_.contextWindowFor, nullptr);
  EXPECT_EQ(record_.setReasoningEffort, nullptr);
  EXPECT_EQ(record_.setSamplingOptions, nullptr);
  EXPECT_EQ(record_.supportsCapabilityFor, nullptr);
  EXPECT_EQ(record_.listModels, nullptr);
  EXPECT_EQ(record_.endpoint, nullptr);
}

}  // namespace
}  // namespace engine::core
