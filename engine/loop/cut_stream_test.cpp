// A stream whose body ends cleanly before the family's end of answer (no "message_stop", no
// finish reason nor "[DONE]", no completed event, no finish reason) against the loopback fake
// provider, for each wire family: the turn fails like a connection lost mid-answer, the Run
// ends with the cut-off words, and the partial text never becomes an assistant turn that a
// later request sends back. A same-turn retry takes the whole answer that follows.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"

namespace engine::loop {
namespace {

using testing_loop::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPartial = "The first half of an answer";
constexpr std::string_view kWhole = "The answer in full.";
constexpr std::string_view kCutWords = "The provider's answer was cut off";

struct CutRow {
  std::string name;
  std::uint8_t family = 0;
  bool responses = false;
  std::string path;  // the route the client sends to
  std::string cut;   // an answer that stops early
  std::string whole; // an answer with its end

  friend void PrintTo(const CutRow& row, std::ostream* os) { *os << row.name; }
};

std::string chatChunk(std::string_view delta, std::string_view finish = {}) {
  std::string chunk = R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)";
  chunk += delta;
  chunk += finish.empty() ? std::string(R"(,"finish_reason":null)") : R"(,"finish_reason":")" + std::string(finish) + "\"";
  chunk += "}]}\n\n";
  return chunk;
}

std::string geminiChunk(std::string_view text, bool finished) {
  std::string chunk = R"(data: {"candidates":[{"content":{"parts":[{"text":)" + Reply::quoted(text) +
                      R"(}],"role":"model"})";
  if (finished) chunk += R"(,"finishReason":"STOP")";
  chunk += "}]";
  if (finished) chunk += R"(,"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3})";
  chunk += "}\n\n";
  return chunk;
}

std::vector<CutRow> rows() {
  const std::string partialDelta = "{\"content\":" + Reply::quoted(kPartial) + "}";
  const std::string wholeDelta = "{\"content\":" + Reply::quoted(kWhole) + "}";
  const std::string responsesText = [](std::string_view t) {
    return R"(data: {"type":"response.output_text.delta","output_index":0,"delta":)" + Reply::quoted(t) + "}\n\n";
  }(kPartial);
  const std::string responsesWhole =
      R"(data: {"type":"response.output_text.delta","output_index":0,"delta":)" + Reply::quoted(kWhole) +
      "}\n\n" +
      R"(data: {"type":"response.completed","response":{"output":[],"usage":{"input_tokens":5,"output_tokens":3}}})" +
      "\n\n";
  return {
      {"messages", 0, false, "/v1/messages", Reply().text(std::string(kPartial)).head(),
       Reply().text(std::string(kWhole)).usage(5, 3).sse()},
      {"chat", 1, false, "/v1/chat/completions", chatChunk(partialDelta),
       chatChunk(wholeDelta) + chatChunk("{}", "stop") + "data: [DONE]\n\n"},
      // A finish reason alone ends a chat answer: some servers send no "[DONE]" after it.
      {"chat_finish_only", 1, false, "/v1/chat/completions", chatChunk(partialDelta),
       chatChunk(wholeDelta) + chatChunk("{}", "stop")},
      {"responses", 1, true, "/v1/responses", responsesText, responsesWhole},
      {"gemini", 2, false, "/v1beta/models/zoziri-sonnet-4-5:streamGenerateContent", geminiChunk(kPartial, false),
       geminiChunk(kWhole, true)},
  };
}

class CutStream : public testing_loop::LoopRun, public ::testing::WithParamInterface<CutRow> {
 protected:
  void SetUp() override {
    LoopRun::SetUp();
    const CutRow& row = GetParam();
    // Gemini's base URL is the origin; the others send to the URL as given.
    const std::string base = row.family == 2 ? provider_.url("") : provider_.url(row.path);
    baseUrl_ = base;
    auto handle = providers::makeProvider(row.family, "test-key", testing_loop::kModel, std::string_view(baseUrl_),
                                          row.responses, providers::builtinDialectLookup(), {});
    ASSERT_TRUE(handle.has_value()) << errorName(handle.error());
    handle_ = std::move(*handle);
    record_ = handle_.record();
    sink_.install(options_);
  }

  void serve(const std::string& body) { provider_.enqueue(GetParam().path, testing_support::sseResponse(body)); }

  // Every text block the transcript's assistant messages hold.
  std::string assistantText() const {
    std::string all;
    for (const providers::TranscriptMessage& m : transcript_.messages) {
      if (!m.assistant) continue;
      for (const std::string& line : testing_loop::blockLines(m)) all += line + "\n";
    }
    return all;
  }

  std::string baseUrl_;
};

TEST_P(CutStream, CutAnswerFailsTheRunAndStaysOutOfTheTranscript) {
  serve(GetParam().cut);
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ApiError);
  EXPECT_EQ(outcome->providerError, kCutWords);
  // The user saw the text as it came; the turn ended toward the host as a failed stream.
  bool shown = false;
  for (const testing_loop::SeenNotice& n : queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::TextChunk))) {
    shown = shown || n.text.find(kPartial) != std::string::npos;
  }
  EXPECT_TRUE(shown);
  EXPECT_THAT(sink_.callsStartingWith("ended"), ::testing::ElementsAre("ended 1/0 1,1"));
  // With no attempt after it, the text closes as the Run's partial answer.
  const auto closes = queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::SegmentEnd));
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].a, static_cast<std::uint64_t>(run::SegmentClose::Fallback));
  EXPECT_THAT(assistantText(), Not(HasSubstr(kPartial)));
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_P(CutStream, RetriedCutTakesTheWholeAnswerAlone) {
  options_.sameTurnRetryLimit = 1;
  serve(GetParam().cut);
  serve(GetParam().whole);
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn) << outcome->providerError;
  EXPECT_THAT(assistantText(), HasSubstr(kWhole));
  EXPECT_THAT(assistantText(), Not(HasSubstr(kPartial)));
  // The cut text is discarded for the retry's answer.
  const auto closes = queue_.ofKind(static_cast<std::uint8_t>(run::NoticeKind::SegmentEnd));
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes[0].a, static_cast<std::uint64_t>(run::SegmentClose::None));
  const std::vector<std::string> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[1], Not(HasSubstr(kPartial)));
}

INSTANTIATE_TEST_SUITE_P(Families, CutStream, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<CutRow>& row) { return row.param.name; });

}  // namespace
}  // namespace engine::loop
