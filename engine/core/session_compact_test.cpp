#include "engine/core/session_compact.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/checkpoint_feed_test.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/run_fixture_test.h"
#include "engine/core/session.h"
#include "engine/core/session_ground_test.h"
#include "tests/support/fake_provider.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;
using namespace std::chrono_literals;

using Answer = EntryAnswer;

using testing_image::Feed;

// A long text, so that a short summary saves well over the five percent the compaction asks.
std::string longText(std::string_view head) { return std::string(head) + " " + std::string(1500, 'x'); }

class SessionCompactTest : public testing_run::RunFixture {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RunFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(openSession());
  }

  // Six Runs of one long prompt and one long answer each: twelve messages, two more than the
  // compaction keeps.
  void runSixTurns() {
    for (std::uint64_t run = 1; run <= 6; ++run) {
      enqueue(Reply().text(longText("answer " + std::to_string(run))));
      const RunAnswer a = startText(run, longText("request " + std::to_string(run)));
      ASSERT_EQ(a.status, 0u) << a.error;
    }
    ASSERT_EQ(session->core->transcript.messages.size(), 12u);
  }

  Answer compact(std::uint64_t id, CompactResultV1* result) {
    return answerOf([&](AbiBuffer* e) { return abi->settings->compactSession(session, id, result, e); });
  }
  Answer abortCompact(Session* target, std::uint64_t id) {
    return answerOf([&](AbiBuffer* e) { return abi->settings->abortCompact(target, id, e); });
  }

  // The Session's next checkpoint image, decoded.
  CheckpointHeader exportedHeader() {
    const testing_image::Bytes bytes = testing_image::exportImage(*abi, session);
    Feed feed{&bytes};
    auto decoded = decodeCheckpointImage(CheckpointSource{&Feed::read, &feed},
                                         testing_image::decodeLimits());
    EXPECT_TRUE(decoded.has_value());
    return decoded ? decoded->header : CheckpointHeader{};
  }
};

TEST_F(SessionCompactTest, ArgumentsAreRefusedWithTheirTexts) {
  CompactResultV1 result{};
  result.outcome = 77;
  EXPECT_EQ(compact(0, &result), (Answer{1, "invalid argument: InvalidOperationId"}));
  EXPECT_EQ(result.outcome, 0u);  // zeroed before anything else
  EXPECT_EQ(compact(1, nullptr), (Answer{1, "out_result is required"}));
  EXPECT_EQ(abortCompact(session, 0), (Answer{1, "operation_id must be nonzero"}));
  EXPECT_EQ(abortCompact(nullptr, 1), (Answer{1, "session is required"}));
  // A Session that never compacted knows no compaction id.
  EXPECT_EQ(abortCompact(session, 1), (Answer{1, "invalid argument: InvalidOperationId"}));
  // The zero id is refused before the owner is looked at.
  Runtime* owner = std::exchange(session->runtime, nullptr);
  EXPECT_EQ(abortCompact(session, 0), (Answer{1, "operation_id must be nonzero"}));
  EXPECT_EQ(abortCompact(session, 1), (Answer{6, "Session has no owning Runtime"}));
  session->runtime = owner;
  // None of these spent an id: 1 is still admitted.
  EXPECT_EQ(session->core->highestCompactId, 0u);
}

TEST_F(SessionCompactTest, ACompactionSummarisesCommitsAndSettlesTheNextImage) {
  ASSERT_NO_FATAL_FAILURE(runSixTurns());
  enqueue(Reply().text("The user asked for six things; all were answered."));
  CompactResultV1 result{};
  ASSERT_EQ(compact(7, &result), (Answer{0, ""}));
  EXPECT_EQ(result.struct_size, 88u);
  EXPECT_EQ(result.outcome, 1u);
  EXPECT_GT(result.tokens_before, result.tokens_after);
  EXPECT_EQ(result.dropped_messages, 2u);
  EXPECT_EQ(result.active_messages, 10u);
  EXPECT_TRUE(std::all_of(std::begin(result.reserved), std::end(result.reserved), [](auto w) { return w == 0; }));
  EXPECT_EQ(session->core->transcript.startIndex, 2u);
  EXPECT_NE(session->core->transcript.summary.find("six things"), std::string::npos);
  EXPECT_EQ(session->core->state, 0u);

  const CheckpointHeader header = exportedHeader();
  EXPECT_EQ(header.settledBy, 2u);
  EXPECT_EQ(header.settledById, 7u);
  EXPECT_EQ(header.lastCompactId, 7u);
  EXPECT_EQ(header.lastRunId, 6u);
  EXPECT_EQ(header.summaryPresent, 1u);
  AbiBuffer description{};
  AbiBuffer error{};
  ASSERT_EQ(abi->settings->describeSession(session, &description, &error), 0u) << takeText(error);
  EXPECT_NE(takeText(description).find(R"("last_run_id":6,"last_compact_id":7,)"), std::string::npos);

  // The finished id is too late to abort, older ones are stale, newer ones unknown; an id must
  // grow to be admitted again.
  EXPECT_EQ(abortCompact(session, 7), (Answer{5, "abort too late: AbortTooLate"}));
  EXPECT_EQ(abortCompact(session, 6), (Answer{17, "stale compact operation: StaleCompact"}));
  EXPECT_EQ(abortCompact(session, 8), (Answer{1, "invalid argument: InvalidOperationId"}));
  EXPECT_EQ(compact(7, &result), (Answer{17, "stale compact operation: StaleCompact"}));
  EXPECT_EQ(result.struct_size, 0u);
  EXPECT_EQ(compact(3, &result), (Answer{17, "stale compact operation: StaleCompact"}));
}

TEST_F(SessionCompactTest, ASummaryRequestPastTheBudgetCommitsNothingAndMarksTheBudget) {
  ASSERT_NO_FATAL_FAILURE(runSixTurns());
  // A model exchange may now ask for at most 1 KiB, less than the summary request needs.
  session->checkpoint.budget.maxTurnBytes = 1024;
  CompactResultV1 result{};
  ASSERT_EQ(compact(2, &result), (Answer{0, ""}));
  EXPECT_EQ(result.outcome, 4u);
  EXPECT_EQ(session->core->transcript.startIndex, 0u);
  EXPECT_EQ(session->core->transcript.messages.size(), 12u);
  EXPECT_EQ(session->checkpoint.state, 2u);
  EXPECT_GT(session->checkpoint.requiredBudget, 1024u);
  EXPECT_EQ(session->checkpoint.settleKind, 2u);
  EXPECT_EQ(session->checkpoint.settleId, 2u);
  EXPECT_EQ(exportedHeader().lastCompactId, 2u);
}

TEST_F(SessionCompactTest, TheRunningCompactionIsAbortedDuringItsSlowStream) {
  ASSERT_NO_FATAL_FAILURE(runSixTurns());
  // An earlier compaction with nothing to save: the summary is as long as the conversation.
  enqueue(Reply().text(std::string(40000, 'y')));
  CompactResultV1 first{};
  ASSERT_EQ(compact(4, &first), (Answer{0, ""}));
  EXPECT_EQ(first.outcome, 2u);
  EXPECT_EQ(session->core->transcript.startIndex, 0u);

  // The summary stream sends its head, then nothing until it is cancelled.
  testing_support::ScriptedResponse slow =
      testing_support::sseResponse(Reply().text("never finished").head(), "req_slow");
  testing_support::setBodyFault(slow, testing_support::ScriptedResponse::Fault::HangInBody, 2);
  provider.enqueue("/v1/messages", slow);
  const std::size_t before = provider.requests().size();

  Answer compacted;
  CompactResultV1 result{};
  std::thread compaction([&] { compacted = compact(9, &result); });
  ASSERT_TRUE(provider.waitForRequests(before + 1, 60s));
  EXPECT_EQ(abortCompact(session, 4), (Answer{17, "stale compact operation: StaleCompact"}));
  EXPECT_EQ(abortCompact(session, 10), (Answer{1, "invalid argument: InvalidOperationId"}));
  EXPECT_EQ(abortCompact(session, 9), (Answer{0, ""}));
  compaction.join();
  EXPECT_EQ(compacted, (Answer{0, ""}));
  EXPECT_EQ(result.struct_size, 88u);
  EXPECT_EQ(result.outcome, 4u);
  EXPECT_EQ(session->core->compactAbortCode.load(), kCompactAbortByHost);
  EXPECT_EQ(session->core->transcript.startIndex, 0u);
  EXPECT_EQ(session->core->transcript.messages.size(), 12u);
  // The aborted compaction is the last one that ran.
  EXPECT_EQ(abortCompact(session, 9), (Answer{5, "abort too late: AbortTooLate"}));
  EXPECT_EQ(abortCompact(session, 4), (Answer{17, "stale compact operation: StaleCompact"}));
  EXPECT_EQ(exportedHeader().lastCompactId, 9u);
}

TEST_F(SessionCompactTest, AbortCompactDuringARunIsAnInvalidState) {
  testing_support::ScriptedResponse slow =
      testing_support::sseResponse(Reply().text("never finished").head(), "req_slow");
  testing_support::setBodyFault(slow, testing_support::ScriptedResponse::Fault::HangInBody, 2);
  provider.enqueue("/v1/messages", slow);
  RunAnswer run;
  std::thread runner([&] { run = startText(1, "hello"); });
  ASSERT_TRUE(provider.waitForRequests(1, 60s));
  EXPECT_EQ(abortCompact(session, 1), (Answer{6, "invalid state: InvalidSessionState"}));
  AbiBuffer error{};
  EXPECT_EQ(abi->session->abortRun(session, 1, 1, &error), 0u) << takeText(error);
  runner.join();
}

}  // namespace
}  // namespace engine::core
