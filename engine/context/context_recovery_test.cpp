/*
 * Tests recovery at three depths: the pure steps through tables of numbers, whole recoveries
 * inside this process, and full scenarios in a child process. The in-process cases share a fixture
 * whose transcript, attempts and cap store persist between calls, so consecutive recoveries act as
 * one turn. The child runs a test that is disabled by name; the parent tests start it with a
 * scenario word and environment settings, then check its error output and the caps file it wrote.
 */
#include "engine/context/context_recovery.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/token_estimate.h"
#include "engine/run/run_status.h"
#include "engine/providers/provider_client.h"
#include "engine/support/log_capture_test.h"
#include "tests/support/fake_provider.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"
#include "engine/context/context_test_support.h"

namespace engine::context {
namespace {

using ::testing::HasSubstr;
using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;
namespace testing_logs = support::testing_logs;

// The expected log line spells this name out, and the child later looks its cap up in capitals, so
// those places have to change with it.
constexpr std::string_view kModel = "zoziri-sonnet-4-5";

using testing_messages::assistantText;
using testing_messages::userText;
std::string fixture(std::string_view name) { return testing_messages::compactionFixture(name); }
// Pass the same id to userToolResult to make a matching pair.
TranscriptMessage assistantToolUse(std::string id) {
  TranscriptMessage m;
  m.assistant = true;
  m.blocks.push_back(ContentBlock::toolUse(std::move(id), "Read", R"({"file_path":"a.txt"})"));
  return m;
}
// A message not marked as assistant whose first block is a tool result is exactly the shape that
// the trim skips when it would lead.
TranscriptMessage userToolResult(std::string id) {
  TranscriptMessage m;
  m.blocks.push_back(ContentBlock::toolResult(std::move(id), "     1\thello\n"));
  return m;
}

// The notices a recovery reported, with their texts copied out.
struct Notices {
  std::vector<std::uint8_t> kinds;
  std::vector<run::CompactionPayload> compactions;
  std::vector<std::string> causes;

  // The reporter takes a plain function and a context pointer. The context must be a live Notices
  // object for as long as recoveries can report to it.
  static void collect(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
    auto* self = static_cast<Notices*>(context);
    self->kinds.push_back(notice.kind);
    // Other payloads leave just their kind, so `kinds` may be longer than `compactions`, while
    // `causes` and `compactions` share their indexes.
    if (const auto* p = std::get_if<run::CompactionPayload>(&notice.payload)) {
      self->compactions.push_back(*p);
      self->causes.emplace_back(p->cause);
      // Emptied once its text is copied, so no stored payload refers to text that may end with the
      // callback.
      self->compactions.back().cause = {};
    }
  }
};

// ---- Pure steps ----

TEST(ContextRecoveryCapChoice, ServerNumbersAndObservedSizes) {
  // In the expected columns, nullopt means the value must be absent, which differs from a present
  // 0.
  struct Case {
    std::string_view name;
    ServerContextNumbers numbers;
    std::uint64_t allowance;
    std::uint64_t observed;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> actual;
    std::uint64_t cap;
    ContextCapSource source;
  };
  using S = ContextCapSource;
  // The observed size of 5 in the rows that state a limit would show up as the cap if the fallback
  // were taken by mistake. The fourth row matters most: 1000 less 4000 floors to a present limit
  // of 0, so the cap is 0 and not 5. The last row shows that a stated actual size alone does not
  // set the cap.
  const Case cases[] = {
      {"total limit less requested output",
       {.statedTotalLimit = 200000, .requestedOutputTokens = 32000}, 8192, 5, 168000, std::nullopt,
       168000, S::ServerMessage},
      {"total limit less the allowance", {.statedTotalLimit = 200000, .statedTotalTokens = 230000},
       8192, 5, 191808, 221808, 191808, S::ServerMessage},
      {"input limit wins", {.statedInputLimit = 100000, .statedTotalLimit = 200000, .statedInputTokens = 120000},
       8192, 5, 100000, 120000, 100000, S::ServerMessage},
      {"total limit below the output part", {.statedTotalLimit = 1000, .requestedOutputTokens = 4000},
       8192, 5, 0, std::nullopt, 0, S::ServerMessage},
      {"no numbers", {}, 8192, 150000, std::nullopt, std::nullopt, 150000, S::Observed},
      {"only the actual size", {.statedInputTokens = 210345}, 8192, 150000, std::nullopt, 210345,
       150000, S::Observed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveryCapChoice got = chooseRecoveryCap(c.numbers, c.allowance, c.observed);
    EXPECT_EQ(got.serverLimit, c.limit);
    EXPECT_EQ(got.serverActual, c.actual);
    EXPECT_EQ(got.cap, c.cap);
    EXPECT_EQ(got.source, c.source);
  }
}

TEST(ContextRecoveryCapChoice, ClientDetailsMapInOrder) {
  // Five different values, so swapping two fields in the mapping fails the test.
  const providers::ContextWindowDetails d{.statedLimit = 1, .contextLength = 2, .inputTokens = 3,
                                          .requestedTokens = 4, .completionTokens = 5};
  const ServerContextNumbers n = serverContextNumbers(d);
  EXPECT_EQ(n.statedInputLimit, 1u);
  EXPECT_EQ(n.statedTotalLimit, 2u);
  EXPECT_EQ(n.statedInputTokens, 3u);
  EXPECT_EQ(n.statedTotalTokens, 4u);
  EXPECT_EQ(n.requestedOutputTokens, 5u);
  // The low 32 bits of 2^40 are zero, so a truncating cast would give 0 instead of the maximum.
  EXPECT_EQ(recoveryContextGeneration({.count = std::uint64_t{1} << 40}), 0xFFFFFFFFu);
  EXPECT_EQ(recoveryContextGeneration({.count = 3}), 3u);
}

TEST(ContextRecoveryLearn, OutcomesInOrder) {
  using S = ContextCapSource;
  ContextCapTable table;
  (void)loadContextCapsFrom(table, nullptr);
  struct Step {
    std::string_view name;
    std::string model;
    std::uint64_t cap;
    S source;
    CapLearnOutcome want;
    std::uint64_t storedCap;  // afterwards, for `model`
  };
  // All steps act on one table, so each result depends on the cap left by the step before. The
  // capital "M" has to find the entry of "m", or it would insert a second one. The fourth step
  // changes only the source, yet counts as a replacement.
  const Step steps[] = {
      {"first observed", "m", 150000, S::Observed, CapLearnOutcome::Inserted, 150000},
      {"smaller observed", "m", 140000, S::Observed, CapLearnOutcome::Tightened, 140000},
      {"larger observed", "M", 160000, S::Observed, CapLearnOutcome::Unchanged, 140000},
      {"server over observed", "m", 140000, S::ServerMessage, CapLearnOutcome::Replaced, 140000},
      {"same server limit", "m", 140000, S::ServerMessage, CapLearnOutcome::Unchanged, 140000},
      {"other server limit", "m", 120000, S::ServerMessage, CapLearnOutcome::Replaced, 120000},
      {"nothing to learn", "m", 0, S::ServerMessage, CapLearnOutcome::Unchanged, 120000},
  };
  // Each step adds one before it learns, so the steps run at times 1001 to 1007.
  std::int64_t now = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(learnContextCap(table, "https://e", s.model, s.cap, s.source, ++now), s.want);
    // Fatal, because the next line dereferences the entry.
    ASSERT_NE(lookupContextCap(table, "https://e", s.model), nullptr);
    EXPECT_EQ(lookupContextCap(table, "https://e", s.model)->inputCap, s.storedCap);
  }
  EXPECT_EQ(table.entries()[0].source, S::ServerMessage);
  // The sixth step was the last to change the entry, at 1006. The zero cap at 1007 must not
  // refresh the time.
  EXPECT_EQ(table.entries()[0].learnedAtMs, 1006);
  // A model name of 129 characters is turned down by the insert, and the table keeps its single
  // entry.
  EXPECT_EQ(learnContextCap(table, "https://e", std::string(129, 'x'), 5, S::Observed, now),
            CapLearnOutcome::RejectedKey);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(capLearnOutcomeWord(CapLearnOutcome::RejectedKey), "rejected_key");
}

// ---- Whole recoveries against a provider client ----

class ContextRecoveryTest : public ::testing::Test {
 protected:
  // The record is taken from `handle_` after the move, so it comes from the handle that the
  // fixture keeps. The caps go to the fixture's own store, not to the process-wide one.
  void SetUp() override {
    auto made = providers::makeProvider(0, "test-key", kModel, std::string_view(url_), false,
                                        providers::builtinDialectLookup(), {});
    ASSERT_TRUE(made.has_value());
    handle_ = std::move(*made);
    record_ = handle_.record();
    (void)loadContextCapsFrom(caps_.table, nullptr);
  }

  // Hands out pointers to fixture members, so attempts, start index and learned caps carry over
  // from one call to the next. No model is set, which makes recovery ask the provider record for
  // it.
  RecoveryInputs inputs(ServerContextNumbers numbers = {}) {
    RecoveryInputs in;
    in.compaction.transcript = &transcript_;
    in.compaction.provider = &record_;
    in.compaction.request.system = std::string_view("You are a coding agent.");
    in.compaction.statusReporter = run::UserMessageQueue{&notices_, &Notices::collect};
    in.compaction.runTag = run::RunTag{9};
    in.server = numbers;
    in.attempts = &attempts_;
    in.turn = 3;
    in.caps = &caps_;
    return in;
  }

  // `url_` is initialised from `provider_` and must stay declared after it. Members are destroyed
  // in reverse order, so the handle goes before the fake server it points at.
  testing_support::FakeProvider provider_;
  std::string url_ = provider_.url("/v1/messages");
  providers::ProviderHandle handle_;
  providers::ProviderRecord record_;
  ContextCapStore caps_;
  Transcript transcript_;
  // Four attempts leave room for the three recoveries of the trim test without reaching the limit.
  RecoveryAttempts attempts_{.count = 0, .max = 4, .compactionTried = false};
  Notices notices_;
};

TEST_F(ContextRecoveryTest, TrimDropsTheToolResultThatWouldLead) {
  // A tool use, its result and two plain messages: dropping only the first would leave the result
  // leading without its tool use.
  transcript_.messages.push_back(assistantToolUse("toolu_1"));
  transcript_.messages.push_back(userToolResult("toolu_1"));
  transcript_.messages.push_back(assistantText("The file says hello."));
  transcript_.messages.push_back(userText("Thanks; now the next one."));
  const std::uint64_t generation = transcript_.generation;

  ASSERT_TRUE(recoverContextWindow(inputs()));
  // Compaction was tried first and had nothing to do; otherwise the trim would not have been
  // reached.
  EXPECT_TRUE(attempts_.compactionTried);
  EXPECT_EQ(attempts_.count, 1u);
  // The trim starts at 1, passes the tool result there and stops at the assistant message at 2.
  // The messages themselves stay in the vector.
  EXPECT_EQ(transcript_.startIndex, 2u);
  EXPECT_EQ(transcript_.messages.size(), 4u);
  EXPECT_GT(transcript_.generation, generation);
  // Recovery asserted an anchor before compaction, and the trim has to clear it, since it counted
  // messages that are no longer active.
  EXPECT_FALSE(transcript_.usageAnchor.present);
  ASSERT_EQ(notices_.compactions.size(), 1u);
  EXPECT_EQ(notices_.causes.back(), "context_window_exceeded_trim");
  EXPECT_EQ(notices_.compactions.back().dropped, 2u);
  EXPECT_EQ(notices_.compactions.back().kept, 2u);
  EXPECT_GT(notices_.compactions.back().loopField0, notices_.compactions.back().loopField1);
  EXPECT_EQ(notices_.kinds.back(), static_cast<std::uint8_t>(run::NoticeKind::CompactionReport));
  // The forced compaction ended without asking the provider for a summary.
  EXPECT_EQ(provider_.requests().size(), 0u);

  // The refused size was learned as an observed cap for the client's endpoint and model.
  ASSERT_EQ(caps_.table.size(), 1u);
  EXPECT_EQ(caps_.table.entries()[0].endpoint, url_);
  EXPECT_EQ(caps_.table.entries()[0].model, kModel);
  EXPECT_EQ(caps_.table.entries()[0].source, ContextCapSource::Observed);
  EXPECT_GT(caps_.table.entries()[0].inputCap, 0u);

  // A second recovery of the turn trims again without compacting: [assistant, user] -> [user].
  ASSERT_TRUE(recoverContextWindow(inputs()));
  // Two messages were active, so the trim moves from 2 to 3, and the loop that skips tool results
  // does not run because only one would remain.
  EXPECT_EQ(transcript_.startIndex, 3u);
  EXPECT_EQ(notices_.compactions.back().dropped, 1u);
  EXPECT_EQ(notices_.compactions.back().kept, 1u);
  // One active message is left: nothing can be dropped.
  EXPECT_FALSE(recoverContextWindow(inputs()));
  EXPECT_EQ(transcript_.startIndex, 3u);
  // The failed recovery is counted too. Three of four attempts are used, so it was the trim that
  // refused and not the limit.
  EXPECT_EQ(attempts_.count, 3u);
}

TEST_F(ContextRecoveryTest, SingleActiveMessageIsImpossible) {
  transcript_.messages.push_back(userText("one message"));
  // Skips compaction, so the result depends on the trim alone.
  attempts_.compactionTried = true;
  EXPECT_FALSE(recoverContextWindow(inputs()));
  EXPECT_EQ(transcript_.startIndex, 0u);
  EXPECT_TRUE(notices_.compactions.empty());
}

TEST_F(ContextRecoveryTest, ExhaustedAttemptsChangeNothing) {
  transcript_.messages.push_back(userText("a"));
  transcript_.messages.push_back(assistantText("b"));
  // One attempt of one is already used, so the next count of 2 exceeds the maximum. The stated
  // limit of 1000 must not be learned, because the return comes before the learning step.
  attempts_ = RecoveryAttempts{.count = 1, .max = 1, .compactionTried = true};
  EXPECT_FALSE(recoverContextWindow(inputs({.statedInputLimit = 1000})));
  EXPECT_EQ(attempts_.count, 2u);
  EXPECT_EQ(caps_.table.size(), 0u);
  EXPECT_EQ(transcript_.startIndex, 0u);
  EXPECT_FALSE(transcript_.usageAnchor.present);
}

TEST_F(ContextRecoveryTest, ZeroCapLearnsNothingAndAssertsTheActualSize) {
  // The run is aborted, so the forced compaction ends the recovery and leaves the anchor that
  // recovery asserted for the loop to see.
  struct Case {
    std::string_view name;
    ServerContextNumbers numbers;
    std::uint64_t anchor;
  };
  // In both rows 1000 less 4000 gives cap 0. The anchor is then the largest of the cap, the stated
  // actual size and 1: 900000 in the first row, 1 in the second.
  const Case cases[] = {
      {"stated actual", {.statedTotalLimit = 1000, .statedInputTokens = 900000, .requestedOutputTokens = 4000},
       900000},
      {"no actual", {.statedTotalLimit = 1000, .requestedOutputTokens = 4000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case's anchor is still present in the second and covers 14 of 14 messages, so it
    // is usable. It does not become the cap, because the server limit is present, even at 0.
    transcript_.messages.clear();
    transcript_.startIndex = 0;
    // Fourteen long messages against a keep of 4 give compaction work to do, so it reaches the
    // abort. Had it found nothing to do, the trim would have run, moved the start index and
    // cleared the anchor checked below.
    for (int i = 0; i < 7; ++i) {
      transcript_.messages.push_back(userText("question " + std::string(3000, 'q')));
      transcript_.messages.push_back(assistantText("answer " + std::string(3000, 'a')));
    }
    attempts_ = RecoveryAttempts{.count = 0, .max = 1, .compactionTried = false};
    // The abort bit is set before recovery starts.
    support::AbortFlag abort{support::kAbortBit};
    RecoveryInputs in = inputs(c.numbers);
    in.compaction.abortFlag = &abort;
    in.compaction.defaultKeep = 4;
    EXPECT_FALSE(recoverContextWindow(in));
    EXPECT_TRUE(attempts_.compactionTried);
    EXPECT_EQ(caps_.table.size(), 0u);
    EXPECT_TRUE(transcript_.usageAnchor.present);
    EXPECT_EQ(transcript_.usageAnchor.tokens, c.anchor);
    EXPECT_EQ(transcript_.usageAnchor.messageCount, 14u);
    EXPECT_EQ(transcript_.startIndex, 0u);
  }
  EXPECT_EQ(provider_.requests().size(), 0u);
}

// ---- End to end: refusals of real requests, the caps file and the log lines (child) ----

constexpr std::string_view kRefusal =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210345 tokens > 200000 maximum"}})";

// The body's figures, 210345 and 200000, are what the client must read back as the actual size and
// the limit.
testing_support::ScriptedResponse refusal() {
  testing_support::ScriptedResponse r;
  r.status = 400;
  r.headers = {{"content-type", "application/json"}};
  r.body = std::string(kRefusal);
  return r;
}

// Opens the turn's stream; the refusal's numbers as the client read them.
std::optional<ServerContextNumbers> refusedRequest(const providers::ProviderRecord& record,
                                                   const Transcript& transcript) {
  providers::StreamRequestArgs args;
  // Sends only the active part of the transcript, so a recovery that moved the start index changes
  // the next request.
  args.messages = std::span<const TranscriptMessage>(transcript.messages)
                      .subspan(static_cast<std::size_t>(transcript.startIndex));
  args.system = "You are a coding agent.";
  auto opened = record.streamRequest(record.client, args);
  // Fatal assertions need a function returning void, so failures are recorded here and the
  // function returns early by hand.
  EXPECT_FALSE(opened.has_value());
  if (opened.has_value()) return std::nullopt;
  EXPECT_EQ(opened.error(), Error::ContextWindowExceeded) << errorName(opened.error());
  if (opened.error() != Error::ContextWindowExceeded) return std::nullopt;
  return serverContextNumbers(record.lastContextWindowDetails(record.client));
}

// The trim, the impossible trim and a zero cap, for their log lines.
void trimScenario() {
  testing_support::FakeProvider fake;
  const std::string url = fake.url("/v1/messages");
  auto made = providers::makeProvider(0, "test-key", kModel, std::string_view(url), false,
                                      providers::builtinDialectLookup(), {});
  ASSERT_TRUE(made.has_value());
  const providers::ProviderRecord record = made->record();
  ContextCapStore caps;
  (void)loadContextCapsFrom(caps.table, nullptr);
  Transcript transcript;
  transcript.messages.push_back(assistantToolUse("toolu_1"));
  transcript.messages.push_back(userToolResult("toolu_1"));
  transcript.messages.push_back(assistantText("The file says hello."));
  transcript.messages.push_back(userText("Thanks."));
  // With compaction marked as tried, each recovery goes straight to the trim, and a maximum of 5
  // keeps the attempt limit out of the way.
  RecoveryAttempts attempts{.count = 0, .max = 5, .compactionTried = true};
  RecoveryInputs in;
  in.compaction.transcript = &transcript;
  in.compaction.provider = &record;
  in.attempts = &attempts;
  in.turn = 3;
  in.caps = &caps;
  // The limit floors to 0, so the log must show a server limit of 0 with nothing learned.
  in.server = {.statedTotalLimit = 1000, .requestedOutputTokens = 4000};
  EXPECT_TRUE(recoverContextWindow(in));   // zero cap; drops two
  EXPECT_TRUE(recoverContextWindow(in));   // drops one
  EXPECT_FALSE(recoverContextWindow(in));  // one left
  EXPECT_EQ(caps.table.size(), 0u);
}

// The DISABLED_ prefix keeps this out of ordinary runs. It depends on the scenario and environment
// that the parent tests provide.
TEST(ContextRecoveryChild, DISABLED_Run) {
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  if (std::string_view(testing_logs::loggerScenario()) == "trim") {
    trimScenario();
    fmt::print(stderr, "child done\n");
    return;
  }
  const char* capsPath = std::getenv("QUARNIKS_CONTEXT_CAPS_FILE");
  ASSERT_NE(capsPath, nullptr);

  testing_support::FakeProvider fake;
  const std::string url = fake.url("/v1/messages");
  // The replies must be queued in the order of use: the first refusal, the summary requested by
  // the forced compaction, then the second refusal.
  fake.enqueue("/v1/messages", refusal());
  fake.enqueue("/v1/messages", testing_support::sseResponse(fixture("summary.sse")));
  fake.enqueue("/v1/messages", refusal());
  auto made = providers::makeProvider(0, "test-key", kModel, std::string_view(url), false,
                                      providers::builtinDialectLookup(), {});
  ASSERT_TRUE(made.has_value());
  const providers::ProviderRecord record = made->record();

  // Fourteen messages that alternate from the user's first one. The assistant texts have 6000
  // characters, and all but a few recent messages are open to being summarised.
  Transcript transcript;
  transcript.messages.push_back(userText("Write a parser of the log format."));
  for (int i = 1; i < 14; ++i) {
    transcript.messages.push_back(i % 2 == 1 ? assistantText(std::string(6000, 'a'))
                                             : userText(fmt::format("next {}", i)));
  }
  Notices notices;
  RecoveryAttempts attempts{.count = 0, .max = 1, .compactionTried = false};
  RecoveryInputs in;
  in.compaction.transcript = &transcript;
  in.compaction.provider = &record;
  in.compaction.request.system = std::string_view("You are a coding agent.");
  in.compaction.defaultKeep = 4;
  in.compaction.statusReporter = run::UserMessageQueue{&notices, &Notices::collect};
  // `caps` is left null in these inputs, so recovery learns into the process-wide store, which the
  // checks below read.
  in.attempts = &attempts;
  in.turn = 7;

  // First refusal: the stated limit is learned, the forced compaction summarises.
  auto numbers = refusedRequest(record, transcript);
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(numbers->statedInputLimit, 200000u);
  in.server = *numbers;
  EXPECT_TRUE(recoverContextWindow(in));
  // One request was the refused one and the other asked for the summary.
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_GT(transcript.startIndex, 0u);
  EXPECT_FALSE(transcript.summary.empty());

  std::int64_t learnedAt = 0;
  {
    // The time is copied out under the store's lock, and the block releases the lock before the
    // cap is looked up again below.
    ContextCapStore& store = processContextCaps();
    std::lock_guard guard(store.lock);
    ASSERT_EQ(store.table.size(), 1u);
    learnedAt = store.table.entries()[0].learnedAtMs;
  }
  // Compares the whole file. Doubled braces are fmt's escape for single ones, and the time comes
  // from the store because it cannot be known beforehand.
  EXPECT_EQ(testing_support::TempDir::read(capsPath),
            fmt::format("{{\"schema\":\"quarniks.context-caps/v1\",\"entries\":[{{\"endpoint\":\"{}\","
                        "\"model\":\"{}\",\"input_cap\":200000,\"source\":\"server_message\","
                        "\"learned_at_ms\":{}}}]}}\n",
                        url, kModel, learnedAt));
  struct stat st {};
  ASSERT_EQ(::stat(capsPath, &st), 0);
  // The mask drops the file-type bits; what remains must allow reading and writing by the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The capitals show that the lookup ignores the case of the model name.
  EXPECT_EQ(learnedInputCap(url, "ZOZIRI-SONNET-4-5"), 200000u);

  // Second refusal in the same turn: past the limit of one.
  numbers = refusedRequest(record, transcript);
  ASSERT_TRUE(numbers.has_value());
  in.server = *numbers;
  // An exhausted recovery returns before it touches the transcript, so the start index has to stay
  // where compaction put it.
  const std::uint64_t start = transcript.startIndex;
  EXPECT_FALSE(recoverContextWindow(in));
  EXPECT_EQ(transcript.startIndex, start);
  EXPECT_EQ(attempts.count, 2u);
  // A failed fatal assertion above returns before this line, so the parent can tell from this text
  // that the scenario got to its end.
  fmt::print(stderr, "child done\n");
}

TEST(ContextRecoveryEndToEnd, RefusalTeachesTheStatedLimitAndTheSecondExhausts) {
  testing_support::TempDir dir;
  // The path lies in a subdirectory that this test does not create itself.
  const std::string caps = dir.path() + "/state/context-caps.json";
  // Any scenario word other than "trim" selects the refusal path in the child.
  const auto run = testing_logs::runLoggerScenario(
      "ContextRecoveryChild.DISABLED_Run", "recovery",
      {"QUARNIKS_LOG=agent:debug,context_caps:debug", "QUARNIKS_CONTEXT_CAPS_FILE=" + caps});
  EXPECT_THAT(run.err, HasSubstr("child done\n"));
  const std::string warn = testing_logs::linePrefix(support::LogLevel::Warn, "agent");
  // The anchor is null because the transcript had none before its first recovery. The text stops
  // at the local estimate, whose value depends on the estimator.
  EXPECT_THAT(run.err, HasSubstr(warn + "context window exceeded turn=7 attempt=1 model=zoziri-sonnet-4-5 "
                                        "server_limit=200000 server_actual=210345 input_cap=200000 "
                                        "cap_source=server_message learn=inserted anchor=null local_estimate="));
  EXPECT_THAT(run.err, HasSubstr(testing_logs::linePrefix(support::LogLevel::Error, "agent") +
                                 "context-window recovery exhausted turn=7 attempts=2\n"));
  // The exhausted second attempt returns before this line is logged, so it appears once for two
  // recoveries.
  EXPECT_EQ(testing_logs::countOccurrences(run.err, "context window exceeded turn="), 1);
  EXPECT_THAT(testing_support::TempDir::read(caps), HasSubstr("\"input_cap\":200000"));
}

TEST(ContextRecoveryEndToEnd, TrimLinesAndTheImpossibleTrim) {
  const auto run = testing_logs::runLoggerScenario("ContextRecoveryChild.DISABLED_Run", "trim",
                                                   {"QUARNIKS_LOG=agent:debug"});
  EXPECT_THAT(run.err, HasSubstr("child done\n"));
  const std::string warn = testing_logs::linePrefix(support::LogLevel::Warn, "agent");
  // A cap of 0 still names the server as its source, while learning reports no change.
  EXPECT_THAT(run.err, HasSubstr(" server_limit=0 server_actual=null input_cap=0 "
                                 "cap_source=server_message learn=unchanged anchor=null "));
  // The tool use and its result go together, which takes four active messages to two.
  EXPECT_THAT(run.err, HasSubstr(warn + "context-window recovery trim: dropped=2 active_msgs=4->2 "
                                        "before_tokens="));
  EXPECT_THAT(run.err, HasSubstr(warn + "context-window recovery trim: dropped=1 active_msgs=2->1 "
                                        "before_tokens="));
  // The third recovery finds one active message and fails; turn 3 is the value trimScenario sets.
  EXPECT_THAT(run.err, HasSubstr(testing_logs::linePrefix(support::LogLevel::Error, "agent") +
                                 "context-window recovery impossible turn=3 active_msgs=1\n"));
}

}  // namespace
}  // namespace engine::context
