/*
 * Checks run events as exact JSON text, first straight from the serializer and then as they arrive
 * at a Session's event callback. The serializer tests compare whole strings, so a renamed, moved
 * or extra member fails them. The delivery and run-state tests build an EventSessionFixture, whose
 * recorder is both the callback's user data and the store the assertions read. They share the
 * Session's runEvents: beginRunState starts a run's record, emitRunStateEvent sends it as it
 * stands, and finishRunState closes it, so the order of those calls decides the sequence numbers
 * expected.
 */
#include "engine/core/run_events.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/session.h"
#include "engine/core/run_events_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::IsOkAndHolds;

// A failed serialization is recorded as a non-fatal failure and yields an empty string, so a table
// loop goes on to its next row. ASSERT_TRUE could not be used here, because gtest's fatal
// assertions need a function returning void.
std::string document(const RunEvent& event) {
  auto text = serializeRunEvent(event);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

TEST(RunEventsTest, EveryKindIsWrittenWithItsMembersInOrder) {
  const std::vector<InFlightTool> tools = {{"toolu_1", "Read"}, {"toolu_2", "Bash"}};
  const FileReference refs[] = {
      {.locator = {.kind = LocatorKind::workspacePath, .text = "src/a.cpp"},
       .title = "a",
       .kind = "definition",
       .range = TextRange{.start = {1, 2}, .end = {3, 4}}},
      {.locator = {.kind = LocatorKind::uri, .text = "file:///b"}, .title = "b", .kind = "ref", .range = std::nullopt}};
  // An absent title must be written as null; the member is not left out.
  const FileReference untitled[] = {
      {.locator = {.kind = LocatorKind::uri, .text = "https://h/x"}, .title = std::nullopt, .kind = "read"}};
  // Kind and status are numeric codes here and names in the JSON: kind 3 becomes "moved" and 0
  // "created", status 4 "partial" and 1 "no_change". The first entry sets every member; the second
  // leaves out what it can, pinning the defaults: null for from_locator and unified_diff, 0 for
  // the counts and false for diff_complete.
  const FileChangeEntry changes[] = {
      {.locator = {.kind = LocatorKind::absolutePath, .text = "/w/new.txt"},
       .fromLocator = EventLocator{.kind = LocatorKind::workspacePath, .text = "old.txt"},
       .kind = 3,
       .status = 4,
       .tool = "Edit",
       .toolUseId = "toolu_9",
       .agentDepth = 1,
       .beforeBytes = 10,
       .afterBytes = 12,
       .unifiedDiff = std::string_view("--- a\n"),
       .diffComplete = true},
      {.locator = {.kind = LocatorKind::workspacePath, .text = "x"}, .kind = 0, .status = 1, .tool = "Write",
       .toolUseId = "t"}};
  // A negative order checks that the number is written signed. The digests are text already and
  // are copied as they are; turning raw digest bytes into hex is covered by
  // ThePromptManifestCarriesHexDigests.
  const PromptManifestSectionEvent sections[] = {
      {.id = "quarniks:identity", .order = -5, .origin = PromptSectionOrigin::kernel, .sectionClass = 0,
       .sha256 = "ab"},
      {.id = "host:x", .order = 7, .origin = PromptSectionOrigin::host, .sectionClass = 2, .sha256 = "cd"}};

  struct Case {
    std::string_view name;
    RunEvent event;
    std::string_view want;
  };
  // Absence is written in three ways, and the rows pin each one. Without a reason, retry_notice
  // drops both reason members; file_refs and the optional permission members become null; an empty
  // in_flight_tools stays []. A zero code is still a value: callbackOutcome 0 gives "answered",
  // while an unset one gives null. Tool input is carried as an escaped string, not as a nested
  // object, so {"file_path":"a"} arrives with its quotes escaped.
  const Case cases[] = {
      {"text_chunk", TextChunkEvent{"hi \"you\"\n"}, R"({"text_chunk":"hi \"you\"\n"})"},
      {"thinking_chunk", ThinkingChunkEvent{"hm"}, R"({"thinking_chunk":"hm"})"},
      {"output_segment_begin", OutputSegmentBeginEvent{1, 2, 3},
       R"({"output_segment_begin":{"index":1,"turn":2,"group":3}})"},
      {"output_segment_end", OutputSegmentEndEvent{1, 2, 3, 4, 99},
       R"({"output_segment_end":{"index":1,"turn":2,"group":3,"disposition":"discarded","bytes":99}})"},
      {"tool_start", ToolStartEvent{"toolu_1", "Read", R"({"file_path":"a"})"},
       R"({"tool_start":{"id":"toolu_1","name":"Read","input":"{\"file_path\":\"a\"}"}})"},
      {"tool_progress", ToolProgressEvent{"toolu_1", "half"}, R"({"tool_progress":{"id":"toolu_1","text":"half"}})"},
      {"progress", ProgressEvent{2, "Bash", "{}", 5},
       R"({"progress":{"turn":2,"tool_name":"Bash","tool_input":"{}","tool_calls":5}})"},
      {"tool_result without references",
       ToolResultEvent{.id = "t", .name = "Read", .input = "{}", .content = "1\tx", .isError = true, .elapsedMs = 7},
       R"({"tool_result":{"id":"t","name":"Read","input":"{}","content":"1\tx","is_error":true,"elapsed_ms":7,"file_refs":null}})"},
      {"tool_result with references",
       ToolResultEvent{.id = "t", .name = "N", .input = "", .content = "", .fileRefs = std::span<const FileReference>(refs)},
       R"({"tool_result":{"id":"t","name":"N","input":"","content":"","is_error":false,"elapsed_ms":0,"file_refs":[)"
       R"({"locator":{"workspace_path":"src/a.cpp"},"title":"a","kind":"definition","range":{"start":{"line":1,"column":2},"end":{"line":3,"column":4}}},)"
       R"({"locator":{"uri":"file:///b"},"title":"b","kind":"ref","range":null}]}})"},
      {"tool_result with a reference without a title",
       ToolResultEvent{.id = "t", .name = "Read", .input = "", .content = "",
                       .fileRefs = std::span<const FileReference>(untitled)},
       R"({"tool_result":{"id":"t","name":"Read","input":"","content":"","is_error":false,"elapsed_ms":0,"file_refs":[)"
       R"({"locator":{"uri":"https://h/x"},"title":null,"kind":"read","range":null}]}})"},
      {"file_changes", FileChangesEvent{.id = "toolu_9", .name = "Edit", .changes = changes, .overflow = true},
       R"({"file_changes":{"id":"toolu_9","name":"Edit","changes":[)"
       R"({"locator":{"absolute_path":"/w/new.txt"},"from_locator":{"workspace_path":"old.txt"},"kind":"moved","status":"partial","tool":"Edit","tool_use_id":"toolu_9","agent_depth":1,"before_bytes":10,"after_bytes":12,"unified_diff":"--- a\n","diff_complete":true},)"
       R"({"locator":{"workspace_path":"x"},"from_locator":null,"kind":"created","status":"no_change","tool":"Write","tool_use_id":"t","agent_depth":0,"before_bytes":0,"after_bytes":0,"unified_diff":null,"diff_complete":false}],"overflow":true,"lost":false}})"},
      {"usage", UsageEvent{1, 2, 3, 4},
       R"({"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"},
      {"context_warning", ContextWarningEvent{10, 20, 30, 40, "medium"},
       R"({"context_warning":{"current_tokens":10,"warning_threshold":20,"auto_compact_threshold":30,"blocking_limit":40,"level":"medium"}})"},
      {"auto_compact", AutoCompactEvent{3, 4, 500, 100, "threshold"},
       R"({"auto_compact":{"dropped":3,"kept":4,"before_tokens":500,"after_tokens":100,"cause":"threshold"}})"},
      {"retry_notice", RetryNoticeEvent{2, 5, 1500}, R"({"retry_notice":{"attempt":2,"max":5,"delay_ms":1500}})"},
      {"retry_notice with its reason", RetryNoticeEvent{3, 10, 4000, "no_answer", 120},
       R"({"retry_notice":{"attempt":3,"max":10,"delay_ms":4000,"reason":"no_answer","reason_value":120}})"},
      {"run_state", RunStateEvent{.runId = 1, .transitionSeq = 3, .phase = RunPhase::executing_tools, .turn = 1,
                                  .toolCalls = 2, .inFlightTools = tools},
       R"({"run_state":{"run_id":1,"transition_seq":3,"phase":"executing_tools","turn":1,"tool_calls":2,"in_flight_tools":[{"tool_call_id":"toolu_1","name":"Read"},{"tool_call_id":"toolu_2","name":"Bash"}]}})"},
      {"run_state with nothing in flight", RunStateEvent{.runId = 1, .transitionSeq = 1},
       R"({"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})"},
      {"permission_provenance without a round trip",
       PermissionProvenanceEvent{.decision = 2, .source = 6, .sessionId = "0123456789abcdef01234567", .runId = 4,
                                 .toolCallId = "toolu_3", .toolNamespace = 0, .toolName = "Write",
                                 .binding = "00", .canonicalArgumentsDigest = "11", .policyGeneration = 2,
                                 .usedSessionRule = true},
       R"({"permission_provenance":{"decision":"allow","source":"session_allow","matched_rule_id":null,"session_id":"0123456789abcdef01234567","run_id":4,"tool_call_id":"toolu_3","request_id":null,"tool":{"namespace":"builtin","name":"Write","binding":"00"},"canonical_arguments_digest":"11","policy_generation":2,"used_session_rule":true,"callback_outcome":null,"response":null}})"},
      {"permission_provenance of a round trip",
       PermissionProvenanceEvent{.decision = 0, .source = 9, .matchedRuleId = std::string_view("ee"),
                                 .sessionId = "s", .runId = 1, .toolCallId = "c",
                                 .requestId = std::string_view("ff"), .toolNamespace = 1, .toolName = "Deploy",
                                 .binding = "b", .canonicalArgumentsDigest = "d", .policyGeneration = 1,
                                 .callbackOutcome = std::uint8_t{0}, .response = std::uint8_t{1}},
       R"({"permission_provenance":{"decision":"deny","source":"callback","matched_rule_id":"ee","session_id":"s","run_id":1,"tool_call_id":"c","request_id":"ff","tool":{"namespace":"host","name":"Deploy","binding":"b"},"canonical_arguments_digest":"d","policy_generation":1,"used_session_rule":false,"callback_outcome":"answered","response":"deny_session"}})"},
      {"prompt_manifest", PromptManifestEvent{.sha256 = "99", .sections = sections},
       R"({"prompt_manifest":{"sha256":"99","sections":[{"id":"quarniks:identity","order":-5,"origin":"kernel","class":"locked","sha256":"ab"},{"id":"host:x","order":7,"origin":"host","class":"removable","sha256":"cd"}]}})"},
      {"stream_done", StreamDoneEvent{}, R"({"stream_done":{}})"},
  };
  for (const Case& c : cases) {
    // All rows fail at the same EXPECT_EQ, so the trace is what names the row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document(c.event), c.want);
  }
}

// Valid UTF-8 is written as a JSON string, and text that is not valid UTF-8 as an array of its
// byte values, so a reader must accept both forms for the same member.
TEST(RunEventsTest, TextsAreEscapedOrWrittenAsBytesAndNumbersStayExact) {
  struct Case {
    std::string_view name;
    // This one is an owning string, unlike the views beside it: the rows build their text from
    // temporaries, and a view of one would dangle once the table is initialized.
    std::string text;
    std::string_view want;
  };
  // The literal "a\x01" "b" is split because a hex escape takes every hex digit that follows, so
  // "\x01b" would be the single byte 0x1B. The expected texts holding non-ASCII or DEL bytes use
  // ordinary literals, since a raw literal would keep the backslashes as characters.
  const Case cases[] = {
      {"invalid UTF-8 as its byte values", std::string("\xFF\xFE", 2), R"({"text_chunk":[255,254]})"},
      {"a control byte as \\u00XX", std::string("a\x01" "b"), R"({"text_chunk":"a\u0001b"})"},
      {"the short escapes", std::string("\b\t\n\f\r\"\\"), R"({"text_chunk":"\b\t\n\f\r\"\\"})"},
      {"non-ASCII UTF-8 as is", std::string("gr\xC3\xBC\xC3\x9F"), "{\"text_chunk\":\"gr\xC3\xBC\xC3\x9F\"}"},
      {"slash and DEL raw", std::string("a/b\x7F"), "{\"text_chunk\":\"a/b\x7F\"}"},
      {"the empty text", std::string(), R"({"text_chunk":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document(TextChunkEvent{c.text}), c.want);
  }
  // Both counts lie above 2^53, where a double no longer holds every integer: UINT64_MAX would
  // round to 18446744073709551616. As a signed 64-bit number it would come out as -1. The two
  // counts left unset are still written, as 0.
  EXPECT_EQ(document(UsageEvent{.inputTokens = std::uint64_t{1} << 60, .outputTokens = UINT64_MAX}),
            R"({"usage":{"input_tokens":1152921504606846976,"output_tokens":18446744073709551615,)"
            R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0}})");
  // A tool name that is not UTF-8 inside a nested document.
  EXPECT_EQ(document(ToolStartEvent{.id = "i", .name = std::string_view("\x80", 1), .input = "{}"}),
            R"({"tool_start":{"id":"i","name":[128],"input":"{}"}})");
}

// appendRunEvent must add to the end of the buffer without clearing it, so a caller can put text
// of its own in front.
TEST(RunEventsTest, AppendingKeepsWhatTheBufferHeld) {
  std::string out = "prefix:";
  ASSERT_TRUE(appendRunEvent(out, StreamDoneEvent{}).has_value());
  EXPECT_EQ(out, R"(prefix:{"stream_done":{}})");
}

TEST(RunEventDeliveryTest, EventsReachTheCallbackWithTheirHeader) {
  EventSessionFixture fixture;
  // Run id 7 differs from the recorder's default of 0, so a run id that was not passed on would
  // show.
  ASSERT_TRUE(deliverRunEvent(fixture.session(), fixture.sessionId(), 7, TextChunkEvent{"x"}));
  // This has to be fatal, because the next line indexes the first event.
  ASSERT_EQ(fixture.recorder.events.size(), 1u);
  const RecordedEvent& e = fixture.recorder.events[0];
  EXPECT_EQ(e.json, R"({"text_chunk":"x"})");
  // The size is the one the header reports about itself. The literal makes a change to the
  // header's layout visible here.
  EXPECT_EQ(e.structSize, 56u);
  EXPECT_EQ(e.session, &fixture.session());
  EXPECT_EQ(e.runId, 7u);
  EXPECT_EQ(e.sessionId, fixture.sessionId());
  EXPECT_EQ(e.userData, &fixture.recorder);
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), 0u);
}

// A Session without a callback is a valid setup: delivery reports success and leaves the status at
// 0. If a missing callback counted as a refusal, beginRunState would fail such a Run at its start.
TEST(RunEventDeliveryTest, WithoutACallbackEventsAreDroppedAsDelivered) {
  EventSessionFixture fixture;
  fixture.session().callbacks.on_event = nullptr;
  EXPECT_TRUE(deliverRunEvent(fixture.session(), fixture.sessionId(), 1, TextChunkEvent{"x"}));
  EXPECT_TRUE(beginRunState(fixture.session(), fixture.sessionId(), 1));
  EXPECT_TRUE(finishRunState(fixture.session(), fixture.sessionId(), 1, RunPhase::completed));
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), 0u);
}

TEST(RunEventDeliveryTest, ARefusedEventFailsTheRunOnceAndTheFirstStatusStays) {
  EventSessionFixture fixture;
  // The recorder stores an event first and then refuses it if the count exceeds refuseFrom. With
  // 0, the first event makes the count 1, and 1 > 0 returns 0, the refusal.
  fixture.recorder.refuseFrom = 0;
  EXPECT_FALSE(beginRunState(fixture.session(), fixture.sessionId(), 1));
  SessionCore& core = *fixture.session().core;
  // One refusal must show in four places: the callback status, the core's hostCallbackFailed, the
  // abort code and the abort bit. endSessionRun reads hostCallbackFailed to choose between Failed
  // and Idle, while the turn loop watches the abort bytes.
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), kCallbackContractFailure);
  EXPECT_TRUE(core.hostCallbackFailed.load());
  EXPECT_EQ(core.abortCode.load(), 6);
  // Only the abort bit is compared, so other bits in the flag do not matter to this test.
  EXPECT_EQ(core.abortFlag.load() & support::kAbortBit, support::kAbortBit);

  // Later failures keep the first status; the end of the Run sends nothing more.
  EXPECT_FALSE(setCallbackStatus(fixture.session().runEvents.callbackStatus, kCallbackOutOfMemory));
  EXPECT_EQ(fixture.session().runEvents.callbackStatus.load(), kCallbackContractFailure);
  // Refused events are recorded too, so anything finishRunState still sent would raise this count.
  const std::size_t seen = fixture.recorder.events.size();
  EXPECT_FALSE(finishRunState(fixture.session(), fixture.sessionId(), 1, RunPhase::failed));
  EXPECT_EQ(fixture.recorder.events.size(), seen);
}

// The first abort code wins, so a Run already stopping keeps its reason. The callback failure is
// not lost: it is held in hostCallbackFailed, which is set regardless of the code.
TEST(RunEventDeliveryTest, AnAbortCodeAlreadySetIsKept) {
  EventSessionFixture fixture;
  fixture.session().core->abortCode.store(2);
  markCoreCallbackFailed(*fixture.session().core);
  EXPECT_EQ(fixture.session().core->abortCode.load(), 2);
  EXPECT_TRUE(fixture.session().core->hostCallbackFailed.load());
}

// The sequence number grows by one for each event sent: begin gives 1, emit 2 and the first finish
// 3. The two later finish calls send nothing.
TEST(RunStateTest, ARunStartsAtSequenceOneAndEndsOnceWithNothingInFlight) {
  EventSessionFixture fixture;
  ::Session& s = fixture.session();
  ASSERT_TRUE(beginRunState(s, fixture.sessionId(), 1));
  // The test writes to the run's record directly. The next emit sends the whole record, so turn 2
  // and the tool appear together while the phase is still "starting".
  s.runEvents.record.inFlight.push_back({"toolu_1", "Read"});
  s.runEvents.record.turn = 2;
  ASSERT_TRUE(emitRunStateEvent(s, fixture.sessionId(), 1));
  // Finishing empties the in-flight list, so toolu_1 is missing from the third document although
  // nothing here removed it; the turn stays at 2.
  ASSERT_TRUE(finishRunState(s, fixture.sessionId(), 1, RunPhase::completed));
  // Final already, and another run's end: nothing is sent.
  ASSERT_TRUE(finishRunState(s, fixture.sessionId(), 1, RunPhase::failed));
  // A finish that is ignored still returns true, because having nothing to send is not a failed
  // delivery.
  ASSERT_TRUE(finishRunState(s, fixture.sessionId(), 2, RunPhase::failed));
  EXPECT_THAT(fixture.recorder.documents(),
              testing::ElementsAre(
                  R"({"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})",
                  R"({"run_state":{"run_id":1,"transition_seq":2,"phase":"starting","turn":2,"tool_calls":0,"in_flight_tools":[{"tool_call_id":"toolu_1","name":"Read"}]}})",
                  R"({"run_state":{"run_id":1,"transition_seq":3,"phase":"completed","turn":2,"tool_calls":0,"in_flight_tools":[]}})"));
  // The next Run starts over.
  ASSERT_TRUE(beginRunState(s, fixture.sessionId(), 2));
  // Turn and sequence are reset as well, so a sequence number identifies an event only together
  // with its run id.
  EXPECT_EQ(fixture.recorder.documents().back(),
            R"({"run_state":{"run_id":2,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
}

// The event is given raw 32-byte digests and must write each as 64 lower-case hex digits.
TEST(RunStateTest, ThePromptManifestCarriesHexDigests) {
  EventSessionFixture fixture;
  platform::crypto::Sha256Digest prompt{};
  prompt.fill(0xAB);
  std::vector<PromptManifestEntry> entries(1);
  entries[0].id = "quarniks:tools";
  entries[0].order = 300;
  entries[0].origin = PromptSectionOrigin::host;
  entries[0].sectionClass = KernelSectionClass::replaceable;
  // The byte 0x01 checks that the leading zero is kept: it must give "01", not "1".
  entries[0].digest.fill(0x01);
  // This calls the emitter directly. The check that skips a manifest already published sits in
  // runWithAssembledPrompt and plays no part here.
  ASSERT_TRUE(emitPromptManifestEvent(fixture.session(), fixture.sessionId(), 1, prompt, entries));
  // Builds the expected hex of a digest whose 32 bytes are all equal, so "ab" gives 64 characters.
  auto repeat = [](std::string_view pair) {
    std::string h;
    for (int i = 0; i < 32; ++i) h += pair;
    return h;
  };
  EXPECT_EQ(fixture.recorder.documents().back(),
            R"({"prompt_manifest":{"sha256":")" + repeat("ab") +
                R"(","sections":[{"id":"quarniks:tools","order":300,"origin":"host","class":"replaceable","sha256":")" +
                repeat("01") + R"("}]}})");
}

}  // namespace
}  // namespace engine::core
