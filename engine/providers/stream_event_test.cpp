/*
 * Checks the kind names, the usage fold, the stop-word tables and the lifetime of a stream handle.
 * The table-driven tests call the free functions directly. The handle tests put a scripted source
 * behind a ModelStream and mostly pull it through drain, which collects events as a caller's loop
 * would. The scripted source adds to a counter owned by the test when it is destroyed, which is
 * how closes are observed. That counter must therefore outlive the handle.
 */
#include "engine/providers/stream_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "engine/providers/stream_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Optional;

TEST(StreamEventKindName, EveryKind) {
  // The names are spelled out again in numeric order, so swapping two entries of the library's
  // table fails here.
  const std::string_view want[] = {"text",
                                   "thinking",
                                   "tool_use_start",
                                   "web_search_result",
                                   "web_search_query",
                                   "reasoning_item",
                                   "usage",
                                   "done"};
  for (std::uint8_t value = 0; value < 8; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(streamEventKindName(static_cast<StreamEventKind>(value)), want[value]);
  }
  EXPECT_EQ(streamEventKindName(StreamEventKind{5}), "reasoning_item");
  // Only the low 3 bits carry the kind.
  EXPECT_EQ(streamEventKindName(static_cast<StreamEventKind>(8 + 6)), "usage");
}

TEST(StreamEvent, KindFollowsThePayload) {
  // Each payload type is paired with its kind by hand. The kind comes from the variant index, so
  // this also notices a change in the order of the alternatives.
  const struct {
    StreamEvent event;
    StreamEventKind kind;
  } cases[] = {
      {{TextPiece{"a"}}, StreamEventKind::Text},
      {{ThinkingPiece{"b"}}, StreamEventKind::Thinking},
      {{ToolUseStart{"id", "Read", "{}"}}, StreamEventKind::ToolUseStart},
      {{WebSearchResult{"progress", "[]"}}, StreamEventKind::WebSearchResult},
      {{WebSearchQuery{"q"}}, StreamEventKind::WebSearchQuery},
      {{ReasoningItem{"{}"}}, StreamEventKind::ReasoningItem},
      {{TokenUsage{1, 2, 3, 4}}, StreamEventKind::Usage},
      {{StreamDone{}}, StreamEventKind::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(streamEventKindName(c.kind));
    EXPECT_EQ(c.event.kind(), c.kind);
  }
}

// The reports are folded in order, starting from all-zero counts.
struct UsageCase {
  std::string_view name;
  std::vector<TokenUsage> reports;
  TokenUsage want;
};

TEST(LargestPerCount, FoldsReportsOfOneStream) {
  // The fold takes maxima and never adds. The last case shows it: adding 5 to UINT64_MAX would
  // wrap to 4, while the maximum stays at UINT64_MAX.
  const UsageCase cases[] = {
      {"no reports", {}, {}},
      {"input 10 then 8 keeps 10", {{10, 0, 0, 0}, {8, 0, 0, 0}}, {10, 0, 0, 0}},
      {"start and end reports of the messages api",
       {{120, 1, 50, 7}, {0, 340, 0, 0}},
       {120, 340, 50, 7}},
      {"each count on its own", {{1, 9, 2, 8}, {9, 1, 8, 2}}, {9, 9, 8, 8}},
      {"largest counts near the top of the range",
       {{UINT64_MAX, 0, 0, 0}, {5, UINT64_MAX, 0, 0}},
       {UINT64_MAX, UINT64_MAX, 0, 0}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TokenUsage kept;
    // Zero is the neutral start for a maximum of unsigned counts, so the first report passes
    // through unchanged and an empty list leaves zeros.
    for (const TokenUsage& report : c.reports) kept = largestPerCount(kept, report);
    EXPECT_EQ(kept, c.want);
  }
}

// Shared by the three word tables below. The chat-completions test wraps the wanted reason in
// Optional, since that function can also return nothing.
struct StopWordCase {
  std::string_view word;
  ModelStopReason want;
};

TEST(StopReason, MessagesWords) {
  // Near misses matter as much as the known words: a change of case or one trailing space must
  // give None, so trimming or case folding in the lookup would fail here.
  const StopWordCase cases[] = {
      {"end_turn", ModelStopReason::EndTurn},
      {"tool_use", ModelStopReason::ToolUse},
      {"max_tokens", ModelStopReason::MaxTokens},
      {"stop_sequence", ModelStopReason::StopSequence},
      {"pause_turn", ModelStopReason::PauseTurn},
      {"refusal", ModelStopReason::Refusal},
      {"END_TURN", ModelStopReason::None},  // exact match only
      {"end_turn ", ModelStopReason::None},
      {"model_context_window_exceeded", ModelStopReason::None},
      {"", ModelStopReason::None},
  };
  for (const StopWordCase& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(stopReasonFromMessagesWord(c.word), c.want);
  }
}

TEST(StopReason, ChatCompletionsFinishReasons) {
  const StopWordCase cases[] = {
      {"stop", ModelStopReason::EndTurn},       {"tool_calls", ModelStopReason::ToolUse},
      {"length", ModelStopReason::MaxTokens},   {"content_filter", ModelStopReason::None},
      {"function_call", ModelStopReason::None}, {"", ModelStopReason::None},
  };
  for (const StopWordCase& c : cases) {
    SCOPED_TRACE(c.word);
    // Optional matches only when a value is present. Unknown words and the empty text must thus
    // report None, which replaces an earlier reason, unlike "null" below.
    EXPECT_THAT(stopReasonFromFinishReason(c.word), Optional(c.want));
  }
  // A JSON null is no report: the reason seen so far stays.
  EXPECT_EQ(stopReasonFromFinishReason("null"), std::nullopt);
}

TEST(StopReason, ResponsesIncompleteReasons) {
  EXPECT_EQ(stopReasonFromIncompleteReason("max_output_tokens"), ModelStopReason::MaxTokens);
  EXPECT_EQ(stopReasonFromIncompleteReason("content_filter"), ModelStopReason::None);
  EXPECT_EQ(stopReasonFromIncompleteReason(""), ModelStopReason::None);
}

TEST(StopReason, GeminiFinishReasons) {
  // Lower-case "stop" is a known word for chat completions but must be None here, which keeps the
  // two tables from being merged.
  const StopWordCase cases[] = {
      {"STOP", ModelStopReason::EndTurn}, {"MAX_TOKENS", ModelStopReason::MaxTokens},
      {"SAFETY", ModelStopReason::None},  {"RECITATION", ModelStopReason::None},
      {"stop", ModelStopReason::None},    {"", ModelStopReason::None},
  };
  for (const StopWordCase& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(stopReasonFromGeminiFinishReason(c.word), c.want);
  }
}

// A family source driven by a script of results, standing in for the parsers that fill the
// interface. It counts how often it was closed and answers end of stream once its script is
// used up.
class ScriptedSource final : public ModelStreamSource {
 public:
  // What the source will hand out. An entry in results may be an event or an error, and the two
  // AtEnd values stay hidden until the script has ended or failed.
  struct Script {
    std::deque<StreamEventResult> results;
    std::vector<std::string> omittedIds;
    ModelStopReason stopReasonAtEnd = ModelStopReason::None;
    ContextWindowDetails detailsAtEnd;
    // Takes precedence over results: each pull throws, and the source never counts as ended.
    bool throwBadAlloc = false;
  };

  ScriptedSource(Script script, int* closes) : script_(std::move(script)), closes_(closes) {}
  // Destruction is the close, so this count is what the tests compare with 1. The pointer is not
  // owned and must still be valid here.
  ~ScriptedSource() override { ++*closes_; }

  StreamEventResult nextEvent() override {
    if (script_.throwBadAlloc) throw std::bad_alloc();
    // An empty script keeps giving the end on each further call, as the interface requires after
    // the end.
    if (script_.results.empty()) {
      ended_ = true;
      return std::optional<StreamEvent>{};
    }
    // The result is moved out before pop_front destroys the emptied slot, so the event's texts are
    // not copied.
    StreamEventResult next = std::move(script_.results.front());
    script_.results.pop_front();
    // A failure ends the stream as well, which makes the stop reason and the context-window
    // details readable after an error.
    if (!next) ended_ = true;
    return next;
  }

  std::span<const std::string> omittedImageToolIds() const noexcept override {
    return script_.omittedIds;
  }
  ModelStopReason stopReason() const noexcept override {
    // Held back until the end, so a test can tell a value read too early from one read after
    // draining.
    return ended_ ? script_.stopReasonAtEnd : ModelStopReason::None;
  }
  // Twelve characters, to keep to kLocalRequestIdLength.
  std::string_view localRequestId() const noexcept override { return "req000000042"; }
  std::string_view serverRequestId() const noexcept override { return "srv-abc"; }
  std::uint16_t httpStatus() const noexcept override { return 200; }
  std::uint32_t retryAttempt() const noexcept override { return 1; }
  ContextWindowDetails contextWindowDetails() const noexcept override {
    return ended_ ? script_.detailsAtEnd : ContextWindowDetails{};
  }

 private:
  Script script_;
  int* closes_;
  bool ended_ = false;
};

// The source of a family whose streams carry no context-window details.
class MinimalSource final : public ModelStreamSource {
 public:
  // Ends at the first pull. The class overrides only the pure virtual methods, so what a handle
  // reports for the others comes from the interface's defaults.
  StreamEventResult nextEvent() override { return std::optional<StreamEvent>{}; }
  std::span<const std::string> omittedImageToolIds() const noexcept override { return {}; }
  ModelStopReason stopReason() const noexcept override { return ModelStopReason::None; }
  std::string_view localRequestId() const noexcept override { return "req000000001"; }
  std::string_view serverRequestId() const noexcept override { return {}; }
  std::uint16_t httpStatus() const noexcept override { return 200; }
  std::uint32_t retryAttempt() const noexcept override { return 0; }
};

// The counter is passed by pointer because the handle takes over the source and the test cannot
// reach it afterwards.
ModelStream openScripted(ScriptedSource::Script script, int* closes) {
  return ModelStream(std::make_unique<ScriptedSource>(std::move(script), closes));
}

// Wraps the payload twice, as a present event inside a successful result, so scripts can list
// events beside std::unexpected errors.
StreamEventResult event(StreamEventPayload payload) {
  return std::optional<StreamEvent>(StreamEvent{std::move(payload)});
}

// What a turn collects from one stream, pulled the way the turn loop pulls it.
struct Drained {
  // Kinds are kept in arrival order, while usage is folded into one value. An empty error means
  // the stream ended normally.
  std::vector<StreamEventKind> kinds;
  TokenUsage usage;
  std::optional<Error> error;
};

// Leaves the stream open on both ways out, so the caller can still read the stop reason and the
// ids. A Done event is recorded like any other and does not stop the loop.
Drained drain(ModelStream& stream) {
  Drained out;
  for (;;) {
    StreamEventResult next = stream.nextEvent();
    // The error test must come first: the optional inside may be looked at only when the result
    // holds a value.
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!*next) return out;
    out.kinds.push_back((*next)->kind());
    if (const auto* usage = std::get_if<TokenUsage>(&(*next)->payload)) {
      out.usage = largestPerCount(out.usage, *usage);
    }
  }
}

TEST(ModelStream, EventsInOrderDoneDoesNotEndTheStream) {
  int closes = 0;
  ScriptedSource::Script script;
  // Usage comes twice, 10 in and 1 out, then 8 in and 40 out. The fold keeps 10 and 40, where
  // taking the last report would give 8 and 40.
  script.results = {event(TokenUsage{10, 1, 0, 0}), event(TextPiece{"Hel"}),
                    event(TextPiece{"lo"}),         event(ToolUseStart{"t1", "Read", "{}"}),
                    event(TokenUsage{8, 40, 0, 0}), event(StreamDone{})};
  script.stopReasonAtEnd = ModelStopReason::ToolUse;
  ModelStream stream = openScripted(std::move(script), &closes);

  EXPECT_EQ(stream.stopReason(), ModelStopReason::None);  // before the first event
  const Drained got = drain(stream);
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_THAT(got.kinds, ElementsAre(StreamEventKind::Usage, StreamEventKind::Text,
                                     StreamEventKind::Text, StreamEventKind::ToolUseStart,
                                     StreamEventKind::Usage, StreamEventKind::Done));
  EXPECT_EQ(got.usage, (TokenUsage{10, 40, 0, 0}));
  EXPECT_EQ(stream.stopReason(), ModelStopReason::ToolUse);  // readable after the end
  // Reaching the end does not release the source; that takes close or the handle's destruction.
  EXPECT_EQ(closes, 0);
  stream.close();
  EXPECT_EQ(closes, 1);
}

TEST(ModelStream, EndWithoutDoneStillEnds) {
  int closes = 0;
  ScriptedSource::Script script;
  script.results = {event(TextPiece{"partial"})};
  ModelStream stream = openScripted(std::move(script), &closes);
  const Drained got = drain(stream);
  EXPECT_THAT(got.kinds, ElementsAre(StreamEventKind::Text));
  EXPECT_EQ(got.error, std::nullopt);
  // One more pull after the end must again give no event, not an error.
  EXPECT_THAT(stream.nextEvent(), IsOkAndHolds(Eq(std::nullopt)));
}

TEST(ModelStream, FailureCarriesNoEventAndLeavesTheHandleReadable) {
  int closes = 0;
  ScriptedSource::Script script;
  // The text before the failure is still delivered. The error comes on the next pull, and drain
  // returns both.
  script.results = {event(TextPiece{"x"}), std::unexpected(Error::Aborted)};
  script.detailsAtEnd = ContextWindowDetails{.inputTokens = 210000};
  {
    // The inner block makes the handle's destructor run before the count is checked, with no
    // explicit close.
    ModelStream stream = openScripted(std::move(script), &closes);
    const Drained got = drain(stream);
    EXPECT_THAT(got.kinds, ElementsAre(StreamEventKind::Text));
    EXPECT_EQ(got.error, Error::Aborted);
    EXPECT_EQ(stream.localRequestId(), "req000000042");
    EXPECT_EQ(stream.serverRequestId(), "srv-abc");
    EXPECT_EQ(stream.httpStatus(), 200);
    EXPECT_EQ(stream.retryAttempt(), 1u);
    EXPECT_EQ(stream.contextWindowDetails(), (ContextWindowDetails{.inputTokens = 210000}));
  }
  EXPECT_EQ(closes, 1);  // a failed stream is still closed, by the handle going away
}

TEST(ModelStream, OmittedImageIdsAreReadableUntilClose) {
  int closes = 0;
  ScriptedSource::Script script;
  script.omittedIds = {"toolu_1", "toolu_2"};
  ModelStream stream = openScripted(std::move(script), &closes);
  // The ids are checked before any event is pulled, since they must be readable from the moment
  // the stream opens.
  EXPECT_THAT(stream.omittedImageToolIds(), ElementsAre("toolu_1", "toolu_2"));
  stream.close();
  EXPECT_TRUE(stream.omittedImageToolIds().empty());
}

TEST(ModelStream, ClosesExactlyOnce) {
  int closes = 0;
  {
    ModelStream stream = openScripted({}, &closes);
    stream.close();
    // The second call finds no source, and neither does the destructor at the end of the block, so
    // the count stays at 1.
    stream.close();
  }
  EXPECT_EQ(closes, 1);

  closes = 0;
  {
    ModelStream first = openScripted({}, &closes);
    // Both handles are destroyed at the end of the block, but only the second still owns the
    // source, which gives one close and not two.
    ModelStream second = std::move(first);
    EXPECT_FALSE(first.isOpen());  // a moved-from handle is closed
    EXPECT_TRUE(second.isOpen());
  }
  EXPECT_EQ(closes, 1);

  // Assigning over an open handle closes the stream it held.
  closes = 0;
  // Separate counters show which of the two sources was destroyed: after the assignment the old
  // one reads 1 and the new one 0.
  int otherCloses = 0;
  ModelStream target = openScripted({}, &closes);
  target = openScripted({}, &otherCloses);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(otherCloses, 0);
  target.close();
  EXPECT_EQ(otherCloses, 1);
}

TEST(ModelStream, ClosedHandleReportsTheEndAndEmptyValues) {
  // A default-made handle has no source, the same state as after close, so these checks cover the
  // branches taken without one.
  ModelStream stream;
  EXPECT_FALSE(stream.isOpen());
  EXPECT_THAT(stream.nextEvent(), IsOkAndHolds(Eq(std::nullopt)));
  EXPECT_EQ(stream.stopReason(), ModelStopReason::None);
  EXPECT_EQ(stream.localRequestId(), "");
  EXPECT_EQ(stream.serverRequestId(), "");
  EXPECT_EQ(stream.httpStatus(), 0);
  EXPECT_EQ(stream.retryAttempt(), 0u);
  EXPECT_FALSE(stream.contextWindowDetails().anyPresent());
}

TEST(ModelStream, AllocationFailureInTheParserIsOutOfMemory) {
  int closes = 0;
  ScriptedSource::Script script;
  script.throwBadAlloc = true;
  ModelStream stream = openScripted(std::move(script), &closes);
  // The exception thrown inside the source arrives as an error value. The handle keeps its source,
  // so the close below still counts.
  EXPECT_THAT(stream.nextEvent(), ErrorIs(Error::OutOfMemory));
  stream.close();
  EXPECT_EQ(closes, 1);
}

TEST(ModelStream, FamiliesWithoutDetailsReportEveryFieldAbsent) {
  // MinimalSource does not override contextWindowDetails, so the value compared here comes from
  // the base class by way of the handle.
  ModelStream stream(std::make_unique<MinimalSource>());
  EXPECT_EQ(stream.contextWindowDetails(), ContextWindowDetails{});
  EXPECT_EQ(stream.localRequestId().size(), kLocalRequestIdLength);
}

}  // namespace
}  // namespace engine::providers
