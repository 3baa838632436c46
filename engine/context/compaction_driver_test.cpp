// The compaction driver: thresholds and overrides, the task anchor, the summary note, and whole
// calls through the real messages-API client against the fake provider, with the notices they
// report.
#include "engine/context/compaction_driver.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/context_budget.h"
#include "engine/context/summary_compaction.h"
#include "engine/support/clock.h"
#include "tests/support/fake_provider.h"
#include "engine/context/context_test_support.h"
#include "tests/support/scoped_env.h"

namespace engine::context {
namespace {

using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;

using testing_support::ScopedEnv;

using testing_messages::assistantText;
using testing_messages::userText;

// ---- Pure parts ----

TEST(CompactionDriverThresholds, FloorAndForcedValue) {
  // `autoThreshold` and `warning` are the budget's values, `forced` is the parsed override, and
  // `wantA` and `wantM` are the automatic-compaction and microcompact thresholds that must come
  // out.
  struct Case {
    std::uint64_t autoThreshold, warning;
    std::optional<std::uint64_t> forced;
    std::uint64_t wantA, wantM;
  };
  // The first three rows are what makeContextBudget gives for effective windows of 180,000,
  // 936,000 and 100,000 tokens. For 936,000, which is above the fixed-margin size, the automatic
  // threshold is 936,000 - 936,000 * 13 / 200 = 875,160 and the warning is 936,000 - 93,600 =
  // 842,400. The other rows are chosen to reach the floor, the cap of M at A, and the override.
  const Case cases[] = {
      {167000, 160000, std::nullopt, 167000, 160000},
      {875160, 842400, std::nullopt, 875160, 842400},
      {87000, 80000, std::nullopt, 87000, 80000},
      {20000, 10000, std::nullopt, 32000, 32000},   // both floored
      {40000, 60000, std::nullopt, 40000, 40000},   // warning above A: M = A, no band
      {167000, 160000, 1000, 1000, 1000},           // forced below the floor
      {167000, 160000, 0, 167000, 160000},          // 0 is ignored
  };
  for (const Case& c : cases) {
    const CompactionThresholds t = compactionThresholds(c.autoThreshold, c.warning, c.forced);
    EXPECT_EQ(t.autoCompact, c.wantA) << c.autoThreshold;
    EXPECT_EQ(t.microcompact, c.wantM) << c.autoThreshold;
  }
}

TEST(CompactionDriverThresholds, OverrideVariableParsing) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // An underscore counts only between two digits, so a leading, trailing or doubled one rejects
  // the whole value. 18446744073709551615 is 2^64 - 1, the largest value that fits; one more
  // overflows and reads as none instead of wrapping to 0 or being clamped.
  const Case cases[] = {
      {"1000", 1000},       {"+1000", 1000},  {"1_000", 1000},        {"+1_000_000", 1000000},
      {"0", std::nullopt},  {"-5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"_1", std::nullopt}, {"1_", std::nullopt}, {"1__0", std::nullopt}, {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {" 5", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // The name is spelled out here while the read below goes through the constant, so changing the
    // constant's text fails this test.
    ScopedEnv env("QUARNIKS_FORCE_COMPACT_AT", c.value);
    EXPECT_EQ(readCompactOverride(kForceCompactAtVariable), c.want);
  }
}

// Builds a list in the order listInProgressTasks promises: own tasks first (t1, t2, ...), then
// foreign claims (f1, f2, ...). Ids count from 1, so index i holds t(i+1); keep that in mind when
// reading the ranges below.
std::vector<InProgressTask> tasks(std::size_t own, std::size_t foreign) {
  std::vector<InProgressTask> list;
  for (std::size_t i = 0; i < own; ++i) {
    list.push_back({.id = "t" + std::to_string(i + 1), .subject = "subject " + std::to_string(i + 1)});
  }
  for (std::size_t i = 0; i < foreign; ++i) {
    list.push_back({.id = "f" + std::to_string(i + 1), .subject = "other", .claimedElsewhere = true});
  }
  return list;
}

TEST(CompactionDriverAnchor, TaskIdListNewestTenFromTheEnd) {
  const auto list = tasks(13, 0);
  std::string out = "[";
  writeTaskIdList(out, list, 0, 13);
  // Indexes 12 down to 3 are written, which are t13 to t4. The range holds 13 entries, so the
  // remark counts 13 - 10 = 3, and t1 to t3 are the ones left out.
  EXPECT_EQ(out, "[t13、t12、t11、t10、t9、t8、t7、t6、t5、t4(另有 3 个较新的未列出)");
  out.clear();
  // The end of the range is exclusive: [3, 5) covers indexes 3 and 4, written backwards as t5 and
  // t4.
  writeTaskIdList(out, list, 3, 5);
  EXPECT_EQ(out, "t5、t4");
  out.clear();
  writeTaskIdList(out, list, 2, 12);  // exactly ten: no remark
  EXPECT_EQ(out, "t12、t11、t10、t9、t8、t7、t6、t5、t4、t3");
  out.clear();
  writeTaskIdList(out, list, 4, 4);
  EXPECT_EQ(out, "");
}

// The first three own tasks get a line with their subject; from the fourth on, own tasks appear by
// id in a separate paragraph. Foreign claims get a paragraph of their own, written from the last
// backwards, hence f2 before f1. The text is compared byte for byte because it goes into the
// summary the model reads.
TEST(CompactionDriverAnchor, FourOwnTasksAndTwoForeignClaims) {
  EXPECT_EQ(taskAnchorText(tasks(4, 2)),
            "\n\n## Active tasks(compact 任务锚)\n- t1 subject 1\n- t2 subject 2\n- t3 subject 3\n"
            "继续推进以上进行中的任务;完成后用 TaskUpdate(status=completed)闭合,不要遗忘。"
            "\n更早置为进行中、仍未闭合的任务:t4"
            "。已被后续工作完成的用 TaskUpdate 标 completed;被取代或放弃的标 deleted(kg-* 任务标 "
            "failed 并写明原因);仍需继续的保留。"
            "\n其它会话或队友认领、已过租约期的任务:f2、f1"
            "。这些任务由其它会话或队友认领,已超过租约期(2 小时)未再认领,可能已无人在做。确认后先用 "
            "TaskUpdate(status=in_progress)重新认领,再按需处理;不要直接关闭或删除。");
  // With three own tasks or fewer and no foreign claims, both id paragraphs disappear along with
  // their instructions.
  EXPECT_EQ(taskAnchorText(tasks(2, 0)),
            "\n\n## Active tasks(compact 任务锚)\n- t1 subject 1\n- t2 subject 2\n"
            "继续推进以上进行中的任务;完成后用 TaskUpdate(status=completed)闭合,不要遗忘。");
  // With foreign claims alone the heading stays, but the bullet lines and the instruction to
  // continue the tasks are left out, so the model is not told to carry on work claimed elsewhere.
  EXPECT_THAT(taskAnchorText(tasks(0, 1)),
              ::testing::StartsWith("\n\n## Active tasks(compact 任务锚)\n其它会话或队友认领"));
  EXPECT_EQ(taskAnchorText({}), "");
}

TEST(CompactionDriverSummaryNote, AppendsAndAdvancesTheGeneration) {
  Transcript t;
  // An empty note must leave the generation alone, since advancing it would signal a transcript
  // change that never happened.
  appendSummaryNote(t, "");
  EXPECT_EQ(t.generation, 0u);
  appendSummaryNote(t, "first");
  EXPECT_EQ(t.summary, "first");
  appendSummaryNote(t, "hook says");
  EXPECT_EQ(t.summary, "first\n\nhook says");
  // Two non-empty notes were appended, so the generation stands at 2.
  EXPECT_EQ(t.generation, 2u);
  // The input holds real quotes and a real newline. The expected text is a raw literal, so its \n
  // is a backslash followed by n, the escaped form JSON requires.
  EXPECT_EQ(postCompactHookPayload("auto", "a \"b\"\n"),
            R"({"hook_event_name":"PostCompact","trigger":"auto","summary":"a \"b\"\n"})");
}

TEST(CompactionDriverClock, ElapsedMilliseconds) {
  const Int128 now = support::monotonicNanos();
  // A start five seconds ahead must give 0; converting the negative difference to an unsigned
  // value would give a huge duration.
  EXPECT_EQ(elapsedMsSince(now + 5000000000), 0u);
  EXPECT_GE(elapsedMsSince(now - 2000000000), 2000u);
  // The upper bound is loose so that a slow machine still passes, yet it catches a wrong unit: two
  // seconds counted in microseconds would be 2,000,000.
  EXPECT_LT(elapsedMsSince(now - 2000000000), 60000u);
}

// ---- Whole calls ----

struct Collected {
  // Held by collect while it records. The tests read the vectors without it, after compactContext
  // has returned.
  std::mutex lock;
  std::vector<std::uint8_t> kinds;
  std::vector<std::string> words;  // result or status words of 29 and 31, causes of 16
  std::vector<run::UsageCounters> usage;
  std::vector<run::MicrocompactPayload> microcompacts;
};

// Each notice adds its kind, but details are stored for just four payload types, so the vectors do
// not line up by index: the forced compaction below yields five kinds and two words.
void collect(void* context, const run::RunTag& /*runTag*/, const run::RunStatusNotice& notice) {
  // The context must be the Collected that inputs() puts into the status reporter; the cast cannot
  // check it.
  auto& c = *static_cast<Collected*>(context);
  std::lock_guard guard(c.lock);
  c.kinds.push_back(notice.kind);
  if (const auto* p = std::get_if<run::SummaryRequestFinishedPayload>(&notice.payload)) {
    c.words.emplace_back(p->status);
  } else if (const auto* f = std::get_if<run::CompactionFinishedPayload>(&notice.payload)) {
    c.words.emplace_back(f->result);
  } else if (const auto* u = std::get_if<run::UsagePayload>(&notice.payload)) {
    c.usage.push_back(u->counters);
  } else if (const auto* m = std::get_if<run::MicrocompactPayload>(&notice.payload)) {
    c.microcompacts.push_back(*m);
  }
}

// Sends compactContext through a provider client pointed at a local fake server. The transcript,
// abort flag and collected notices are members, so successive calls within one test see what
// earlier calls changed, while each test starts with fresh ones.
class CompactionDriverCall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = providers::makeProvider(0, "test-key", "zoziri-sonnet-4-5", std::string_view(url_),
                                          false, providers::builtinDialectLookup(), {});
    ASSERT_TRUE(handle.has_value());
    handle_ = std::move(*handle);
    record_ = handle_.record();
  }

  // The result points into the fixture and must not outlive it. A keep count of 2 replaces the
  // default 10, under which a six-message conversation would have nothing to compact. `warned` and
  // `summaryReserve` stay null unless a test sets them, so no context warning appears in the tests
  // that leave them alone.
  CompactionInputs inputs() {
    CompactionInputs in;
    in.transcript = &transcript_;
    in.provider = &record_;
    in.request.system = std::string_view("You are a coding agent.");
    in.defaultKeep = 2;
    in.cause = "pre_sampling_pending_turn_threshold";
    in.statusReporter = run::UserMessageQueue{.context = &notices_, .reportStatus = collect};
    in.notice = NoticeContext{.runIdentity = "run-00000001", .turn = 3, .optionByte = 1};
    in.abortFlag = &abort_;
    return in;
  }

  static std::string summaryStream() { return testing_messages::compactionFixture("summary.sse"); }

  // Message 0 is the user's request, odd indexes are assistant texts of 6,000 bytes, and later
  // even indexes are short user messages. With n = 6 that makes 18,000 bytes of assistant text,
  // enough to pass a forced threshold of 1,000 tokens and to leave a summary something to save.
  void conversation(std::size_t n) {
    transcript_.messages.push_back(userText("Write a parser of the log format."));
    for (std::size_t i = 1; i < n; ++i) {
      transcript_.messages.push_back(i % 2 == 1 ? assistantText(std::string(6000, 'a'))
                                                : userText("next " + std::to_string(i)));
    }
  }

  // Model and threshold bound are none, as in inputs(), so these are the limits the driver works
  // from. The estimate of 0 changes nothing but `current_tokens`.
  ContextBudget budget() { return computeContextBudget(record_, std::nullopt, std::nullopt, 0).budget; }

  // Declared before `url_`, whose initializer calls it; members are initialized in declaration
  // order. Destruction runs in reverse, so the provider handle goes before the URL and the server.
  testing_support::FakeProvider provider_;
  std::string url_ = provider_.url("/v1/messages");
  providers::ProviderHandle handle_;
  providers::ProviderRecord record_;
  support::AbortFlag abort_{0};
  Transcript transcript_;
  Collected notices_;
};

TEST_F(CompactionDriverCall, ForcedThresholdCompactsThroughTheProvider) {
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "1000");
  provider_.enqueue("/v1/messages", testing_support::sseResponse(summaryStream()));
  conversation(6);
  bool warned = false;
  // An arbitrary non-zero value, so that the reset to 0 can be seen.
  std::uint64_t reserve = 77;
  CompactionInputs in = inputs();
  in.warned = &warned;
  in.summaryReserve = &reserve;

  EXPECT_EQ(compactContext(in), CompactionOutcome::Compacted);
  // keep 2 of six messages: the first four are summarised.
  EXPECT_EQ(transcript_.startIndex, 4u);
  EXPECT_EQ(transcript_.compactionCount, 1u);
  // The numbers in brackets are message positions counted from 1: [1] and [3] are the user
  // messages at indexes 0 and 2. "next 4" at index 4 is missing because it lies past the split and
  // stays in the transcript as it is.
  EXPECT_EQ(transcript_.summary,
            std::string(kEmbeddedSummaryPrefix.substr(0, 399)) +
                "\n1. The user asked for a parser of the log format.\n2. The parser reads headers; "
                "the body is next." + std::string(kPreservedRequestsHead) +
                "\n[1] Write a parser of the log format.\n\n[3] next 2\n");
  EXPECT_EQ(reserve, 0u);  // a committed compaction resets the remembered reserve
  // The estimate is past the forced 1,000, yet no warning is raised: the override moves the
  // compaction thresholds and not the warning.
  EXPECT_FALSE(warned);
  // 30 opens the compaction and 31 closes it; the notices about the summary request must fall
  // between them.
  EXPECT_EQ(notices_.kinds, (std::vector<std::uint8_t>{30, 10, 29, 16, 31}));
  EXPECT_EQ(notices_.words, (std::vector<std::string>{"success", "compacted"}));
  ASSERT_EQ(notices_.usage.size(), 1u);
  EXPECT_EQ(notices_.usage[0][0], 1200u);
  EXPECT_EQ(notices_.usage[0][2], 300u);
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(CompactionDriverCall, AppendDuringTheSummaryRefusesTheCommit) {
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "1000");
  // The summary arrives slowly, so the test appends while the stream is open.
  testing_support::ScriptedResponse slow = testing_support::sseResponse(summaryStream());
  // Keeps the stream open long enough for the append to happen first. Without the delay the
  // compaction could commit before the other thread takes the lock.
  for (auto& piece : slow.pieces) piece.delay = std::chrono::milliseconds(150);
  provider_.enqueue("/v1/messages", slow);
  conversation(6);
  const std::vector<TranscriptMessage> before = transcript_.messages;

  std::atomic<bool> appended{false};
  std::atomic<bool> compactionDone{false};
  std::thread appender([&] {
    // Once the request has arrived, the driver has already read the messages it summarises, so the
    // append is a change behind its back. On a timeout this ASSERT leaves just the lambda, which
    // is why `appended` is checked again after the join.
    ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(20)));
    {
      std::unique_lock lock(transcript_.lock);  // would block if the driver held the lock
      transcript_.messages.push_back(userText("one more thing"));
      // A writer advances the generation under the same lock as its change, as appendSummaryNote
      // does.
      ++transcript_.generation;
    }
    // The append finished while the compaction was still waiting for its summary.
    EXPECT_FALSE(compactionDone.load());
    appended = true;
  });
  const CompactionOutcome outcome = compactContext(inputs());
  compactionDone = true;
  // The join must come before the checks below, which read the transcript without its lock.
  appender.join();

  EXPECT_TRUE(appended.load());
  EXPECT_EQ(outcome, CompactionOutcome::Failed);
  EXPECT_EQ(transcript_.startIndex, 0u);
  EXPECT_EQ(transcript_.summary, "");
  EXPECT_EQ(transcript_.compactionCount, 0u);
  // The refused commit must leave the six old messages untouched and must also keep the one
  // appended meanwhile.
  ASSERT_EQ(transcript_.messages.size(), before.size() + 1);
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_TRUE(messagesEqual(transcript_.messages[i], before[i])) << i;
  }
  // A refused commit is a failed compaction: only its start and its end are reported.
  EXPECT_EQ(notices_.kinds, (std::vector<std::uint8_t>{30, 31}));
  EXPECT_EQ(notices_.words, (std::vector<std::string>{"api_error"}));
}

TEST_F(CompactionDriverCall, KeepOverrideAndSmallTranscripts) {
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "1000");
  conversation(6);
  {
    // No response is queued yet; the request count at the end of the test confirms that this call
    // sent nothing.
    ScopedEnv keep("QUARNIKS_FORCE_COMPACT_KEEP", "6");  // keep >= count: nothing to compact
    EXPECT_EQ(compactContext(inputs()), CompactionOutcome::NotNeeded);
  }
  {
    ScopedEnv keep("QUARNIKS_FORCE_COMPACT_KEEP", "0");  // ignored: the default keep applies
    provider_.enqueue("/v1/messages", testing_support::sseResponse(summaryStream()));
    EXPECT_EQ(compactContext(inputs()), CompactionOutcome::Compacted);
    EXPECT_EQ(transcript_.startIndex, 4u);
  }
  // The split would not pass the active start: nothing more to do.
  EXPECT_EQ(compactContext(inputs()), CompactionOutcome::NotNeeded);
  EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(CompactionDriverCall, WarningOnceAndMicrocompactBand) {
  const ContextBudget b = budget();
  // Without a gap between the two thresholds there would be no estimate that triggers a
  // microcompact but no summary.
  ASSERT_LT(b.warning_threshold, b.auto_compact_threshold);
  // Old tool results, and a usage anchor that puts the estimate inside the band (M, A].
  for (int i = 0; i < 4; ++i) {
    TranscriptMessage call;
    call.assistant = true;
    call.blocks.push_back(ContentBlock::toolUse("t" + std::to_string(i), "Read", "{}"));
    transcript_.messages.push_back(std::move(call));
    TranscriptMessage result;
    result.blocks.push_back(ContentBlock::toolResult("t" + std::to_string(i), std::string(5000, 'r')));
    transcript_.messages.push_back(std::move(result));
  }
  // One token above the warning threshold is past M but not past A. The anchor spans all eight
  // messages, so it alone decides the estimate.
  transcript_.usageAnchor = {b.warning_threshold + 1, transcript_.messages.size(), true};
  bool warned = false;
  // The same inputs serve all three calls, so the flag set by the first one silences the warning
  // in the later ones.
  CompactionInputs in = inputs();
  in.warned = &warned;
  EXPECT_EQ(compactContext(in), CompactionOutcome::Compacted);
  EXPECT_TRUE(warned);
  EXPECT_EQ(notices_.kinds, (std::vector<std::uint8_t>{15, 17}));
  ASSERT_EQ(notices_.microcompacts.size(), 1u);
  EXPECT_EQ(notices_.microcompacts[0].name, "stale_tool_result_microcompact");
  // Four results less the two kept leaves two cleared, and 2 * 5,000 gives the 10,000 bytes
  // checked next.
  EXPECT_EQ(notices_.microcompacts[0].resultsChanged, 2u);  // the two newest stay
  EXPECT_EQ(notices_.microcompacts[0].bytesBefore, 10000u);
  EXPECT_EQ(notices_.microcompacts[0].activeMessages, 8u);
  EXPECT_THAT(transcript_.messages[1].blocks[0].second,
              ::testing::StartsWith("[tool result cleared to save context]\n"));
  EXPECT_EQ(transcript_.messages[7].blocks[0].second, std::string(5000, 'r'));

  // In the band again: no second warning; nothing left to clear, so not needed.
  transcript_.usageAnchor = {b.warning_threshold + 1, transcript_.messages.size(), true};
  notices_.kinds.clear();
  // The results at indexes 1 and 3 are already cleared and those at 5 and 7 are protected as the
  // newest two, so the microcompact has nothing to change.
  EXPECT_EQ(compactContext(in), CompactionOutcome::NotNeeded);
  EXPECT_TRUE(notices_.kinds.empty());
  // Exactly at M nothing happens either.
  transcript_.usageAnchor = {b.warning_threshold, transcript_.messages.size(), true};
  EXPECT_EQ(compactContext(in), CompactionOutcome::NotNeeded);
}

TEST_F(CompactionDriverCall, BlockingLimitFailsOrClearsItsWayOut) {
  const ContextBudget b = budget();
  // The override replaces both thresholds, so the microcompact band is out of reach too. The
  // blocking limit still comes from the budget, which leaves it as the one check that can act
  // here.
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "100000000");  // no automatic compaction
  conversation(3);
  transcript_.usageAnchor = {b.blocking_limit, transcript_.messages.size(), true};
  // The estimate equals the limit exactly, so reaching it already counts as blocked.
  EXPECT_EQ(compactContext(inputs()), CompactionOutcome::Failed);
  EXPECT_TRUE(notices_.kinds.empty());

  // With old tool results to clear, the request gets below the limit.
  TranscriptMessage call;
  call.assistant = true;
  call.blocks.push_back(ContentBlock::toolUse("t1", "Read", "{}"));
  transcript_.messages.push_back(std::move(call));
  TranscriptMessage result;
  result.blocks.push_back(ContentBlock::toolResult("t1", std::string(5000, 'r')));
  transcript_.messages.push_back(std::move(result));
  transcript_.usageAnchor = {b.blocking_limit, transcript_.messages.size(), true};
  // This single result is cleared although the band test keeps the newest two, so that keep count
  // does not hold at the blocking limit. Since the estimate sat exactly on the limit, the saving
  // is enough to get below it.
  EXPECT_EQ(compactContext(inputs()), CompactionOutcome::Compacted);
  EXPECT_EQ(notices_.kinds, (std::vector<std::uint8_t>{17}));
}

TEST_F(CompactionDriverCall, FailedSummaryRequestIsReportedAndAbortStops) {
  ScopedEnv at("QUARNIKS_FORCE_COMPACT_AT", "1000");
  conversation(6);
  // Set before the call, so the stop has to come before anything is sent. The start and end
  // notices are still reported as a pair, with "aborted" as the result.
  abort_.store(support::kAbortBit);
  EXPECT_EQ(compactContext(inputs()), CompactionOutcome::Aborted);
  EXPECT_EQ(notices_.kinds, (std::vector<std::uint8_t>{30, 31}));
  EXPECT_EQ(notices_.words, (std::vector<std::string>{"aborted"}));
  EXPECT_TRUE(provider_.requests().empty());
  EXPECT_EQ(transcript_.startIndex, 0u);
}

}  // namespace
}  // namespace engine::context
