/*
 * Runs background agent jobs against a scripted provider and checks what a caller sees through the
 * Task and TaskOutput handlers. The usual path is to queue a reply with enqueue, launch a job,
 * then read its output by byte offset until the status is no longer "running". The reply has to be
 * queued before the launch, because the job's thread sends its request on its own. Where a run
 * must still be alive for a check, the scripted response hangs, so limits, aborts, stops and
 * closing do not depend on timing. Some tests go past the handlers and work on the registry or the
 * output sink directly.
 */
#include "engine/tools/agents/agent_jobs.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/run/run_filters.h"
#include "engine/tools/agents/agent_tools_fixture_test.h"
#include "engine/tools/agents/task_output.h"
#include "engine/tools/agents/task_tool.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_agents::AgentToolsTest;
using testing_agents::Reply;
using testing_support::ScriptedResponse;

// One TaskOutput answer, unpacked. The parsed document is kept beside the plain fields because
// keys such as final_text, stop_reason and error are present only in some answers, and tests check
// their absence too.
struct Read {
  std::string status;
  std::string output;
  std::uint64_t next = 0;
  std::uint64_t size = 0;
  bool truncated = false;
  platform::json::Value document;
};

// The helpers go through the same JSON handlers a model's tool call would reach, so argument
// parsing and answer formatting are covered along with the job itself.
class AgentJobsTest : public AgentToolsTest {
 protected:
  // Launches a background job through the Task tool and returns its id.
  std::string launch(std::string_view input = R"({"prompt":"work","subagent_type":"x","run_in_background":true})") {
    // The default input names the subagent type "x"; a test that wants its own definition to apply
    // has to register it under that name. On a refusal the test is marked failed and the id comes
    // back empty.
    auto answer = taskToolHandler(context_, input);
    if (!answer) {
      ADD_FAILURE() << errorName(answer.error());
      return {};
    }
    auto parsed = platform::json::parse(*answer);
    return std::string(*parsed->find("agent_job_id")->asString());
  }
  // `extra` is spliced in straight after the id, so it must be empty or start with a comma, as in
  // `,"since_byte":10`. Handler errors are passed on rather than failed here, which lets callers
  // match them with ErrorIs.
  std::expected<Read, Error> read(std::string_view id, std::string_view extra = "") {
    auto answer = taskOutputHandler(context_, fmt::format(R"({{"agent_job_id":"{}"{}}})", id, extra));
    if (!answer) return std::unexpected(answer.error());
    auto parsed = platform::json::parse(*answer);
    EXPECT_TRUE(parsed.has_value()) << *answer;
    Read r;
    r.status = std::string(*parsed->find("status")->asString());
    r.output = std::string(*parsed->find("output")->asString());
    r.next = *parsed->find("output_next_offset")->asUint64();
    r.size = *parsed->find("output_size_bytes")->asUint64();
    // The answer carries the size under two keys, and they have to agree in every answer read
    // through this helper.
    EXPECT_EQ(*parsed->find("output_total_bytes")->asUint64(), r.size);
    r.truncated = *parsed->find("output_truncated")->asBool();
    // Moved last: the lookups above point into the parsed value.
    r.document = std::move(*parsed);
    return r;
  }
  // Reads until the job has ended; the last answer.
  Read readToEnd(std::string_view id) {
    for (;;) {
      // Each pass reads from the start again, so the result holds the output from byte 0 and not
      // only the newest piece. A failed read ends the loop with an empty Read, whose blank status
      // then fails the caller's check.
      auto r = read(id);
      if (!r || r->status != "running") return r.value_or(Read{});
    }
  }
};

TEST_F(AgentJobsTest, ABackgroundJobStreamsInOrderAndEndsDone) {
  // Spacing the pieces 20 ms apart gives the reader a chance to see the job while it is still
  // running, so the text may arrive over several reads.
  enqueue(slowed(Reply().text("Hello, ").text("streamed ").text("world").usage(3, 4),
                 std::chrono::milliseconds(20)));
  auto answer = taskToolHandler(context_, R"({"prompt":"work","subagent_type":"x","run_in_background":true})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  // MatchesRegex has to match the whole answer, so this also pins the key order and rules out
  // extra keys.
  EXPECT_THAT(*answer, MatchesRegex(R"(\{"agent_job_id":"agent_[0-9a-f]{10}","status":"running","subagent_type":"x"\})"));
  const std::string id = std::string(*platform::json::parse(*answer)->find("agent_job_id")->asString());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], "started " + id + " x x 0");

  std::string seen;
  std::uint64_t cursor = 0;
  Read last;
  for (;;) {
    auto r = read(id, fmt::format(R"(,"since_byte":{})", cursor));
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    seen += r->output;
    // The next offset advances by exactly the bytes returned. If "Hello, " comes alone, the cursor
    // goes from 0 to 7; after all three pieces it stands at 7 + 9 + 5 = 21.
    EXPECT_EQ(r->next, cursor + r->output.size());
    cursor = r->next;
    // Both conditions are needed: a job may have ended while bytes past the cursor are still
    // unread, and a cursor at the end of a running job says nothing about text yet to come.
    if (r->status != "running" && cursor == r->size) {
      last = std::move(*r);
      break;
    }
  }
  EXPECT_EQ(seen, "Hello, streamed world");
  EXPECT_EQ(last.status, "done");
  EXPECT_EQ(*last.document.find("final_text")->asString(), "Hello, streamed world");
  EXPECT_EQ(*last.document.find("stop_reason")->asString(), "end_turn");
  EXPECT_EQ(*last.document.find("turns")->asUint64(), 1u);
  EXPECT_EQ(*last.document.find("tool_calls")->asUint64(), 0u);
  // A successful job leaves the key out instead of answering an empty error.
  EXPECT_EQ(last.document.find("error"), nullptr);
  const run::AgentJobCounts counts = run::countAgentJobs(*registry_);
  EXPECT_EQ(counts.total, 1u);
  EXPECT_EQ(counts.unfinished, 0u);
}

TEST_F(AgentJobsTest, ANinthRunningJobIsRefusedAndOtherFamiliesDoNotSeeJobs) {
  ScriptedResponse hang;
  // With no response head ever sent, none of these runs can finish, so all eight still count
  // against the limit when the ninth is asked for.
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    enqueue(hang);
    ids.push_back(launch());
  }
  // Waits until every run has its request out, so no response is left in the queue and the refusal
  // below meets eight live jobs.
  ASSERT_TRUE(provider_.waitForRequests(8, std::chrono::seconds(60)));
  EXPECT_THAT(taskToolHandler(context_, R"({"prompt":"w","run_in_background":true})"),
              ErrorIs(Error::TooManyBackgroundJobs));
  EXPECT_EQ(run::countAgentJobs(*registry_).unfinished, 8u);

  // Same services, different owner: the job exists, yet the answer is the same JobNotFound as for
  // an id that was never issued, so an owner learns nothing about another's jobs.
  ToolContext other = context_;
  other.ownerKey = testing_agents::scopeOf("ffffffffffffffffffffffff");
  EXPECT_THAT(taskOutputHandler(other, fmt::format(R"({{"agent_job_id":"{}"}})", ids[0])),
              ErrorIs(Error::JobNotFound));
  EXPECT_EQ(registry_->acquireAgentJob(ids[0] + "x", {}, context_.ownerKey), nullptr);
  EXPECT_THAT(taskOutputHandler(context_, R"({"agent_job_id":"agent_0000000000"})"),
              ErrorIs(Error::JobNotFound));
  // An id that does not have the agent job form is no error: the handler answers a fixed text,
  // whereas the well-formed but unknown id above gives JobNotFound.
  auto foreign = taskOutputHandler(context_, R"({"agent_job_id":"foo"})");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(*foreign, kTaskOutputNotApplicable);
  EXPECT_EQ(foreign->size(), 103u);
  EXPECT_THAT(taskOutputHandler(context_, R"({"since_byte":0})"), ErrorIs(Error::MissingJobId));
  // Cleared only now because the launches above needed the registry. Both handlers must report its
  // absence, even for the id of a job that exists.
  services_.registry = nullptr;
  EXPECT_THAT(taskOutputHandler(context_, fmt::format(R"({{"agent_job_id":"{}"}})", ids[0])),
              ErrorIs(Error::AgentJobsUnavailable));
  EXPECT_THAT(taskToolHandler(context_, R"({"prompt":"w","run_in_background":true})"),
              ErrorIs(Error::AgentJobsUnavailable));
}

TEST_F(AgentJobsTest, CursorAndBudgetEdges) {
  // 9 ASCII bytes, a 4-byte character at 9..12, then 3 more bytes: 16 in all.
  enqueue(Reply().text("abcdefghi\xF0\x9F\x98\x80xyz"));
  const std::string id = launch();
  const Read done = readToEnd(id);
  ASSERT_EQ(done.status, "done");
  ASSERT_EQ(done.size, 16u);

  // Offset 10 falls inside the character at 9..12, and 17 lies one past the end. Offset 16, the
  // end itself, is valid and is read further down.
  EXPECT_THAT(read(id, R"(,"since_byte":10)"), ErrorIs(Error::InvalidSinceByte));
  EXPECT_EQ(detail_, "TaskOutput since_byte must be a UTF-8 boundary within output_size_bytes=16");
  EXPECT_THAT(read(id, R"(,"since_byte":17)"), ErrorIs(Error::InvalidSinceByte));
  EXPECT_THAT(read(id, R"(,"since_byte":"x")"), ErrorIs(Error::InvalidSinceByte));
  EXPECT_EQ(detail_, "TaskOutput since_byte must be a non-negative integer");
  // 0 and 262145 sit just outside the range and get the range message; -1 is refused earlier as
  // not being a non-negative integer, hence the different detail text.
  EXPECT_THAT(read(id, R"(,"max_bytes":0)"), ErrorIs(Error::InvalidMaxBytes));
  EXPECT_EQ(detail_, "TaskOutput max_bytes must be in 1..262144");
  EXPECT_THAT(read(id, R"(,"max_bytes":262145)"), ErrorIs(Error::InvalidMaxBytes));
  EXPECT_THAT(read(id, R"(,"max_bytes":-1)"), ErrorIs(Error::InvalidMaxBytes));
  EXPECT_EQ(detail_, "TaskOutput max_bytes must be a non-negative integer");

  // A number written as a string is accepted if it parses, unlike the "x" above.
  auto quoted = read(id, R"(,"max_bytes":"512")");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->output, "abcdefghi\xF0\x9F\x98\x80xyz");
  EXPECT_FALSE(quoted->truncated);

  // Ten bytes would split the 4-byte character, since 9 + 4 = 13 is over the budget. The read
  // therefore ends at 9, and next points at the character so that the following read gets it
  // whole.
  auto cut = read(id, R"(,"max_bytes":10)");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->output, "abcdefghi");
  EXPECT_EQ(cut->next, 9u);
  EXPECT_TRUE(cut->truncated);
  // The final text is left out rather than cut when it exceeds max_bytes.
  EXPECT_EQ(cut->document.find("final_text"), nullptr);
  EXPECT_NE(cut->document.find("stop_reason"), nullptr);

  // Reading at the end gives no output but still the final text: its 16 bytes fit the default
  // budget, and that limit is applied to it separately from the cursor.
  auto atEnd = read(id, R"(,"since_byte":16)");
  ASSERT_TRUE(atEnd.has_value());
  EXPECT_EQ(atEnd->output, "");
  EXPECT_EQ(atEnd->next, 16u);
  EXPECT_EQ(*atEnd->document.find("final_text")->asString(), "abcdefghi\xF0\x9F\x98\x80xyz");
}

TEST_F(AgentJobsTest, AWaitingReadReturnsWhenTextArrivesAndAnAbortEndsIt) {
  // Nothing would end the wait but the text: its deadline lies far beyond the test's time-out.
  services_.setWaitsForTesting(3'600'000, 300'000);
  Reply reply = Reply().text("late text");
  ScriptedResponse response = slowed(reply, std::chrono::milliseconds(0));
  // Delays only the first piece, so the read normally begins while there is no text and has to
  // wait for it.
  response.pieces.front().delay = std::chrono::milliseconds(300);
  enqueue(response);
  const std::string id = launch();
  auto first = read(id);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->output.empty());

  ScriptedResponse hang;
  hang.fault = ScriptedResponse::Fault::HangBeforeHead;
  enqueue(hang);
  const std::string stuck = launch();
  // The abort comes from a second thread because the read below blocks this one. Request 1
  // belonged to the first job, so waiting for 2 means the stuck job has reached the provider.
  std::thread aborter([this] {
    ASSERT_TRUE(provider_.waitForRequests(2, std::chrono::seconds(60)));
    abort_.store(1);
  });
  // The abort ends the read with an error of its own, not with a "running" answer.
  EXPECT_THAT(read(stuck), ErrorIs(Error::Aborted));
  aborter.join();
}

TEST_F(AgentJobsTest, OutputStopsAtItsCapOnACharacterBoundary) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "\xE2\x82\xAC";  // 600,000 bytes of 3-byte characters
  enqueue(Reply().text(big));
  const std::string id = launch();
  const Read done = readToEnd(id);
  ASSERT_EQ(done.status, "done");
  // The exact size is left open: the cap need not be a multiple of 3, so the stored text may end a
  // little below it, but must end between characters.
  EXPECT_LE(done.size, kAgentJobOutputCap);
  EXPECT_EQ(done.size % 3, 0u);
  EXPECT_TRUE(done.truncated);
  // 262144 is 3 * 87381 + 1, so a read that fills this budget has to stop at 262143 to keep the
  // last character whole.
  auto all = read(id, R"(,"max_bytes":262144)");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->output.size() % 3, 0u);
  EXPECT_TRUE(all->truncated);
}

// Feeds the sink by hand, because the place where a provider's text is split could not be chosen
// so exactly through a run.
TEST_F(AgentJobsTest, TheSinkHoldsBackASplitCharacterUntilItsRest) {
  AgentJob* job = registry_->registerForegroundJob("t", "d", "p", context_.ownerKey);
  ASSERT_NE(job, nullptr);
  const run::RunTag tag{};
  // 0xC3 opens a 2-byte UTF-8 character. Stored now, it would let a reader see half a character,
  // so only "a" may appear.
  agentJobOutputSink(job, tag, run::RunStatusNotice::text("a\xC3"));
  {
    std::lock_guard guard(job->lock);
    EXPECT_EQ(job->output, "a");
  }
  // The literal is in two parts because a hex escape takes in every hex digit after it: "\xA9b"
  // would be read as one escape. The same holds for the expected text below.
  agentJobOutputSink(job, tag, run::RunStatusNotice::text("\xA9" "b"));
  {
    std::lock_guard guard(job->lock);
    EXPECT_EQ(job->output, "a\xC3\xA9" "b");
  }
  // Foreground records are never handed to readers.
  EXPECT_EQ(registry_->acquireAgentJob(job->idText(), {}, context_.ownerKey), nullptr);
  registry_->removeAgentJob(job);
}

TEST_F(AgentJobsTest, AFailingRunEndsFailedWithTheErrorName) {
  // A client of the Gemini family refuses the child's reasoning-effort override.
  AgentJobRegistry gemini([this] {
    return providers::makeProvider(2, "test-key", "gemini-2.5-pro", std::string_view(url_), false,
                                   providers::builtinDialectLookup(), {});
  });
  // Jobs launched from here on belong to this local registry, so the fixture's pointer has to be
  // put back before the test ends.
  services_.registry = &gemini;
  AgentDefinition effortful;
  effortful.name = "x";
  effortful.effort = 3;
  // Named "x" to match launch()'s default input. No reply is queued, as the run is expected to
  // fail without one.
  services_.agentDefinitions->push_back(effortful);
  const std::string id = launch();
  const Read done = readToEnd(id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(*done.document.find("error")->asString(), "AgentEffortUnsupportedProvider");
  EXPECT_EQ(done.document.find("stop_reason"), nullptr);
  EXPECT_EQ(done.document.find("final_text"), nullptr);
  // Closed while everything its job thread uses is still in scope; the fixture's registry is then
  // restored.
  gemini.close();
  services_.registry = registry_.get();
}

// A run that ends normally without a word still has a final answer, the empty text; only a run
// that failed has none.
TEST_F(AgentJobsTest, AnEmptyFinalAnswerIsReportedAndAFailedRunHasNone) {
  // A reply with usage but no text: the run ends normally and its output stays empty.
  enqueue(Reply().usage(3, 1));
  const Read done = readToEnd(launch());
  EXPECT_EQ(done.status, "done");
  ASSERT_NE(done.document.find("stop_reason"), nullptr);
  const platform::json::Value* finalText = done.document.find("final_text");
  // Stops the test here if the key is missing, since the next line dereferences the pointer.
  ASSERT_NE(finalText, nullptr) << "a normal end without text answers final_text \"\"";
  EXPECT_EQ(*finalText->asString(), "");
}

TEST_F(AgentJobsTest, AStoppedJobEndsKilled) {
  // The stream stalls after its first events: only the stop can end the run.
  ScriptedResponse stalled = Reply().text("one ").text("two").response();
  testing_support::setBodyFault(stalled, ScriptedResponse::Fault::HangInBody, 3);
  enqueue(stalled);
  const std::string id = launch();
  // Makes sure the run is under way, so the stop interrupts a live request and not a job that has
  // yet to start.
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(60)));
  AgentJob* job = registry_->findAgentJob(id, context_.ownerKey);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(registry_->stopAgentJob(*job));
  // A second stop reports false, so a caller can tell whether its own call was the one that
  // stopped the job.
  EXPECT_FALSE(registry_->stopAgentJob(*job));
  // Hands back the record obtained from findAgentJob; the pointer is not used after this. The
  // reads below go by id.
  registry_->releaseAgentJob(job);
  const Read done = readToEnd(id);
  EXPECT_EQ(done.status, "killed");
  // A finished job is not found for a stop any more.
  EXPECT_EQ(registry_->findAgentJob(id, context_.ownerKey), nullptr);
}

TEST_F(AgentJobsTest, ClosingDuringAStalledStreamEndsTheJobThread) {
  ScriptedResponse stalled = Reply().text("never ends").response();
  testing_support::setBodyFault(stalled, ScriptedResponse::Fault::HangInBody, 2);
  enqueue(stalled);
  const std::string id = launch();
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(60)));
  // Only cancelling the hung request can end the run: close returns once the thread ended.
  registry_->close();
  EXPECT_TRUE(registry_->closed());
  // Closing also drops the records, not just the threads, and later launches are refused with
  // RegistryClosed.
  EXPECT_EQ(run::countAgentJobs(*registry_).total, 0u);
  EXPECT_THAT(taskToolHandler(context_, R"({"prompt":"w","run_in_background":true})"),
              ErrorIs(Error::RegistryClosed));
}

TEST(AgentJobId, IsAgentAndTenLowercaseHexDigits) {
  // The smallest counters and the largest one: the digits must stay ten wide at both ends of the
  // range.
  for (std::uint32_t counter : {0u, 1u, 0xFFFFFFFFu}) {
    const auto id = makeAgentJobId(counter);
    // Built from data and size, so the check does not rely on a terminating zero.
    EXPECT_THAT(std::string(id.data(), id.size()), MatchesRegex("agent_[0-9a-f]{10}"));
  }
}

}  // namespace
}  // namespace engine::tools::agents
