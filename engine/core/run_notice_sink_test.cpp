/*
 * Drives runNoticeSink with hand-built notices and checks the JSON documents a recording host
 * receives, their order, and the run record kept in the session. Each test calls start() first,
 * which opens run 1 and drops the events of that opening, so the sequence numbers a test sees for
 * run 1 begin at 2. Notices of one test share one session: a notice may send an event, change the
 * phase, the counters or the tools in flight, and a run_state document reports such a change. Most
 * expected strings are compared whole, so field order and null fields are part of what is tested.
 */
#include "engine/core/run_notice_sink.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_events.h"
#include "engine/core/run_events_test.h"
#include "engine/tools/core/change_set.h"

namespace engine::core {
namespace {

using run::NoticeKind;
using run::RunStatusNotice;
using testing::ElementsAre;

// Builds the expected run_state document for run 1; the run id is fixed, so a test with another
// run spells its document out. inFlight is pasted unquoted between the brackets and must already
// be finished JSON, while the default gives an empty list.
std::string runState(std::uint64_t seq, std::string_view phase, std::uint32_t turn, std::uint32_t calls,
                     std::string_view inFlight = "") {
  return R"({"run_state":{"run_id":1,"transition_seq":)" + std::to_string(seq) + R"(,"phase":")" +
         std::string(phase) + R"(","turn":)" + std::to_string(turn) + R"(,"tool_calls":)" + std::to_string(calls) +
         R"(,"in_flight_tools":[)" + std::string(inFlight) + "]}}";
}

// GoogleTest makes a new object for each test, so neither the sequence number nor the list of
// tools in flight passes from one test to the next.
class RunNoticeSinkTest : public testing::Test {
 protected:
  // The default run id is the one start() opened; another id makes the notice belong to a
  // different run. The result is false when the host refuses an event.
  bool sink(const RunStatusNotice& notice, std::uint64_t runId = 1) {
    return runNoticeSink(fixture.session(), fixture.sessionId(), runId, notice);
  }
  // A failed ASSERT here only leaves start(), not the calling test. Clearing the events leaves the
  // session's record alone, so its sequence number stays at 1.
  void start() {
    ASSERT_TRUE(beginRunState(fixture.session(), fixture.sessionId(), 1));
    fixture.recorder.events.clear();
  }
  std::vector<std::string> documents() const { return fixture.recorder.documents(); }

  EventSessionFixture fixture;
};

// Progress sets the turn (2), ColourStart moves the phase (3), and the text changes neither, so it
// sends only its chunk. A tool's own event comes before the run_state that shows its effect:
// tool_start before 4, tool_result before 5.
TEST_F(RunNoticeSinkTest, AToolCallMovesThePhaseAndTheListOfToolsInFlight) {
  start();
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::Progress, run::ProgressPayload{.turn = 1, .toolCalls = 0})));
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::ColourStart)));
  ASSERT_TRUE(sink(RunStatusNotice::text("Let me look.")));
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::ToolCallStart,
                                         run::ToolCallPayload{.first = "toolu_1", .toolName = "Read", .input = "{}"})));
  ASSERT_TRUE(sink(RunStatusNotice::make(
      NoticeKind::ToolResult,
      run::ToolResultPayload{.toolUseId = "toolu_1", .toolName = "Read", .input = "{}", .output = "1\tx",
                             .durationMs = 3})));
  // The count of tool calls rises here and not at the tool result: run_state 5 still says 0,
  // run_state 6 says 1.
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::TurnEnded, run::TurnEndedPayload{.turn = 1, .further = 1, .runIdentity = {}})));
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::RunFinished, run::RunFinishedPayload{})));
  EXPECT_THAT(documents(),
              ElementsAre(R"({"progress":{"turn":1,"tool_name":"","tool_input":"","tool_calls":0}})",
                          runState(2, "starting", 1, 0), runState(3, "generating", 1, 0),
                          R"({"text_chunk":"Let me look."})",
                          R"({"tool_start":{"id":"toolu_1","name":"Read","input":"{}"}})",
                          runState(4, "executing_tools", 1, 0, R"({"tool_call_id":"toolu_1","name":"Read"})"),
                          R"({"tool_result":{"id":"toolu_1","name":"Read","input":"{}","content":"1\tx","is_error":false,"elapsed_ms":3,"file_refs":null}})",
                          runState(5, "generating", 1, 0), runState(6, "generating", 1, 1),
                          runState(7, "finalizing", 1, 1)));
}

// The rows run in order on one session, so each expected sequence number depends on the rows above
// it. A new row that changes the phase shifts every later number by one.
TEST_F(RunNoticeSinkTest, NoticesWithoutAnEventOfTheirOwnMoveOnlyThePhase) {
  start();
  struct Step {
    RunStatusNotice notice;
    std::vector<std::string> want;
  };
  const Step steps[] = {
      {RunStatusNotice::make(NoticeKind::PendingCall, run::PendingCallPayload{}), {runState(2, "waiting_ui", 0, 0)}},
      // A host request ended (kind 0 without a payload), no tool in flight.
      {RunStatusNotice::make(NoticeKind::TextChunk), {runState(3, "generating", 0, 0)}},
      {RunStatusNotice::make(NoticeKind::CompactionStarted, run::CompactionStartedPayload{}),
       {runState(4, "compacting", 0, 0)}},
      {RunStatusNotice::make(NoticeKind::CompactionFinished, run::CompactionFinishedPayload{}),
       {runState(5, "generating", 0, 0)}},
      {RunStatusNotice::retry(1000, 1, 3),
       {R"({"retry_notice":{"attempt":1,"max":3,"delay_ms":1000}})", runState(6, "retrying", 0, 0)}},
      {RunStatusNotice::make(NoticeKind::StatusLineCleared), {runState(7, "generating", 0, 0)}},
      // The phase did not change: nothing.
      {RunStatusNotice::make(NoticeKind::StatusLineCleared), {}},
      {RunStatusNotice::make(NoticeKind::RequestOutcome, run::RequestOutcomePayload{}), {R"({"stream_done":{}})"}},
      {RunStatusNotice::make(NoticeKind::Usage, run::UsagePayload{{5, 6, 7, 8}}),
       {R"({"usage":{"input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7,"cache_creation_input_tokens":8}})"}},
      {RunStatusNotice::make(NoticeKind::AgentEventA, run::AgentEventPayload{.event = "e", .reporterIdentity = "r"}),
       {R"({"tool_progress":{"id":"r","text":"e"}})"}},
      {RunStatusNotice::make(NoticeKind::SegmentEnd, run::SegmentEndPayload{1, 2, 0, 1, 9}),
       {R"({"output_segment_end":{"index":1,"turn":2,"group":0,"disposition":"final","bytes":9}})"}},
      // Kinds without an event or a phase.
      {RunStatusNotice::statusLine("working"), {}},
      {RunStatusNotice::make(NoticeKind::CacheBreak, run::CacheBreakPayload{}), {}},
  };
  for (const Step& step : steps) {
    // All rows share the same assertions, so the notice kind in the trace tells which row failed.
    SCOPED_TRACE(step.notice.kind);
    // Only the recorded events are dropped between rows; the phase and sequence number carry on,
    // which the row with a repeated StatusLineCleared relies on.
    fixture.recorder.events.clear();
    ASSERT_TRUE(sink(step.notice));
    EXPECT_EQ(documents(), step.want);
  }
}

// Run 1 leaves tool "a" in flight. The first notice of run 2 starts the record again at sequence 1
// with an empty list, and the text chunk follows without a further phase change.
TEST_F(RunNoticeSinkTest, ANoticeOfAnotherRunResetsTheRecordFirst) {
  start();
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::ToolCallStart,
                                         run::ToolCallPayload{.first = "a", .toolName = "Bash", .input = "{}"})));
  fixture.recorder.events.clear();
  ASSERT_TRUE(sink(RunStatusNotice::text("x"), 2));
  EXPECT_THAT(documents(),
              ElementsAre(R"({"run_state":{"run_id":2,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})",
                          R"({"text_chunk":"x"})"));
}

TEST_F(RunNoticeSinkTest, PastSixtyFourToolsInFlightTheTrackingStops) {
  start();
  for (int i = 0; i < 65; ++i) {
    // The ids must differ, because a repeated id takes only one place and would never reach the
    // limit.
    const std::string id = "toolu_" + std::to_string(i);
    ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::ToolCallStart,
                                           run::ToolCallPayload{.first = id, .toolName = "Read", .input = "{}"})));
  }
  // This is a reference into the session, so the checks after the later notices read the current
  // state and not a copy.
  const RunStateRecord& record = fixture.session().runEvents.record;
  EXPECT_TRUE(record.inFlightOverflowed);
  EXPECT_EQ(record.inFlight.size(), kMaxTrackedInFlightTools);
  fixture.recorder.events.clear();
  // Events still flow, the record no longer moves.
  ASSERT_TRUE(sink(RunStatusNotice::make(
      NoticeKind::ToolResult, run::ToolResultPayload{.toolUseId = "toolu_0", .toolName = "Read", .input = "{}", .output = "ok"})));
  // In a record that still moved, this notice would send a waiting_ui run_state. Here it succeeds
  // and sends nothing, so the tool_result stays the only document.
  ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::PendingCall, run::PendingCallPayload{})));
  // This has to be an ASSERT, since the next check reads element 0.
  ASSERT_EQ(documents().size(), 1u);
  EXPECT_THAT(documents()[0], testing::StartsWith(R"({"tool_result":)"));
  EXPECT_EQ(record.phase, RunPhase::executing_tools);
}

// Both starts are accepted and carry the same id, yet the record holds one entry.
TEST_F(RunNoticeSinkTest, ARepeatedToolStartIsTrackedOnce) {
  start();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sink(RunStatusNotice::make(NoticeKind::ToolCallStart,
                                           run::ToolCallPayload{.first = "same", .toolName = "Read", .input = "{}"})));
  }
  EXPECT_EQ(fixture.session().runEvents.record.inFlight.size(), 1u);
}

// Fields the test leaves unset, such as agent_depth and before_bytes, still appear in the document
// with their defaults. The lost flag belongs to the whole notice, while diff_complete belongs to
// each change.
TEST_F(RunNoticeSinkTest, FileChangesCarryEveryChange) {
  start();
  std::vector<tools::FileChange> changes(1);
  changes[0].locator = {.tag = tools::LocatorTag::WorkspacePath, .text = "notes.txt"};
  changes[0].tool = "Write";
  changes[0].toolUseId = "toolu_4";
  changes[0].afterBytes = 5;
  changes[0].kind = tools::FileChangeKind::Created;
  changes[0].unifiedDiff = "+hello\n";
  ASSERT_TRUE(sink(RunStatusNotice::make(
      NoticeKind::FileChanges,
      run::FileChangesPayload{.toolUseId = "toolu_4", .toolName = "Write", .changes = changes, .lost = true})));
  EXPECT_THAT(documents(),
              ElementsAre(R"({"file_changes":{"id":"toolu_4","name":"Write","changes":[{"locator":{"workspace_path":"notes.txt"},"from_locator":null,"kind":"created","status":"applied","tool":"Write","tool_use_id":"toolu_4","agent_depth":0,"before_bytes":0,"after_bytes":5,"unified_diff":"+hello\n","diff_complete":false}],"overflow":false,"lost":true}})"));
}

// The document joins two sources: decision and call id come from the notice, while source, digest
// and policy generation come from the session's record. The notice says "x" as its source, but
// session_allow is what goes out.
TEST_F(RunNoticeSinkTest, ADecisionTakesTheSessionsProvenanceOfThatCall) {
  start();
  PermissionProvenance& p = fixture.session().permission.provenance;
  p.valid = true;
  p.toolName = "Write";
  p.runId = 1;
  p.binding.digest.fill(0);
  p.source = PermissionSource::SessionAllow;
  p.argumentsDigest.fill(0x22);
  p.policyGeneration = 3;
  p.usedSessionGrant = true;
  ASSERT_TRUE(sink(RunStatusNotice::make(
      NoticeKind::ToolDecision,
      run::ToolDecisionPayload{.toolUseId = "toolu_5", .toolName = "Write", .decision = "allow", .source = "x",
                               .runIdentity = {}, .allowed = 1})));
  const std::string zeros(64, '0');
  std::string twos;
  // Each of the 32 digest bytes is written as two hex digits, which gives 64 characters.
  for (int i = 0; i < 32; ++i) twos += "22";
  EXPECT_THAT(documents(),
              ElementsAre(R"({"permission_provenance":{"decision":"allow","source":"session_allow","matched_rule_id":null,"session_id":"0123456789abcdef01234567","run_id":1,"tool_call_id":"toolu_5","request_id":null,"tool":{"namespace":"builtin","name":"Write","binding":")" +
                          zeros + R"("},"canonical_arguments_digest":")" + twos +
                          R"(","policy_generation":3,"used_session_rule":true,"callback_outcome":null,"response":null}})"));
}

// A call the permission evaluation could not identify (a tool the Run does not offer) left no
// provenance of its own: no provenance event goes to the host, and the Run goes on.
TEST_F(RunNoticeSinkTest, ADecisionWithoutProvenanceOfItsCallSendsNoEvent) {
  start();
  PermissionProvenance& p = fixture.session().permission.provenance;
  p.valid = true;
  p.toolName = "Write";  // an earlier call's record
  p.runId = 1;
  p.policyGeneration = 3;
  // The record is valid and of the same run, so the tool name is what keeps it from matching these
  // two calls.
  for (const std::string_view name : {"mcp__docs__0123456789abcdef0123456789abcdef", "NoSuchTool"}) {
    ASSERT_TRUE(sink(RunStatusNotice::make(
        NoticeKind::ToolDecision,
        run::ToolDecisionPayload{.toolUseId = "toolu_6", .toolName = name, .decision = "deny", .source = "mode_fallback",
                                 .runIdentity = {}, .allowed = 0})));
  }
  EXPECT_THAT(documents(), testing::IsEmpty());
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), 0u);
}

TEST_F(RunNoticeSinkTest, ARefusedEventEndsTheNoticeAndFailsTheRun) {
  start();
  // The recorder refuses from the first event on but still stores what it was offered, which is
  // why one document is expected below.
  fixture.recorder.refuseFrom = 0;
  EXPECT_FALSE(sink(RunStatusNotice::make(NoticeKind::ToolCallStart,
                                          run::ToolCallPayload{.first = "a", .toolName = "Read", .input = "{}"})));
  // The tool_start was refused; no run_state followed it.
  EXPECT_EQ(documents().size(), 1u);
  // The refusal is marked in two places: a status in the session's run events and a flag in the
  // core it belongs to.
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), kCallbackContractFailure);
  EXPECT_TRUE(fixture.session().core->hostCallbackFailed.load());
}

}  // namespace
}  // namespace engine::core
