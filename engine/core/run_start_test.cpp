/*
 * Drives startRun as a host would, through the ABI table, against a scripted provider, and checks
 * what comes back on four sides: the status and result record, the error text, the event stream
 * and the request bodies sent. Most tests follow one path: set up the fixture, open the Session,
 * queue the provider's replies, start the Run, then inspect. The order matters because startRun
 * does not return until the Run is over, so anything that must happen during a Run comes from a
 * second thread or from inside the event callback. A Session's state carries over between Runs, so
 * many tests start a second Run to show whether the first left the Session usable or poisoned. The
 * part conversion and the two status maps are also tested on their own, without a Session.
 */
#include "engine/core/run_start.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/run_execution.h"
#include "engine/core/run_fixture_test.h"
#include "engine/journal/journal_file.h"

namespace engine::core {
namespace {

using testing_run::Reply;
using testing_run::RunAnswer;
using testing_run::RunFixture;

// The members are public because RunWatch, which is no subclass, calls them from the event
// callback.
class StartRunTest : public RunFixture {
 public:
  // The count is read from the open Session's snapshot, so a Session must be open. It is an atomic
  // load and can be taken from inside a Run.
  std::uint64_t policyReferences() const { return session->policySnapshot->references.load(); }
  // The host aborts the Run in progress (the last one started).
  void abortCurrentRun() {
    // The id comes from lastRunId, which only startNext moves. A Run started by startText with an
    // id of its own would not be the one aborted here.
    AbiBuffer error{};
    EXPECT_EQ(abi->session->abortRun(session, lastRunId, 1, &error), 0u) << takeText(error);
  }
  // The id is raised before use: the first Run gets 1, the next 2. That keeps clear of id 0, which
  // is refused as invalid, and of ids not above the last, which are stale.
  RunAnswer startNext(std::string_view prompt) { return startText(++lastRunId, prompt); }
  std::uint64_t lastRunId = 0;
  testing_run::EventLog& eventLog() { return log; }
};

TEST_F(StartRunTest, ATextPromptRunsThroughTheTurnLoopAndFillsTheResult) {
  openSession();
  // The reply is queued first, because startText holds this thread until the Run has ended.
  enqueue(Reply().text("All done."));
  RunAnswer a = startText(1, "say hello");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.result.struct_size, 72u);
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  EXPECT_EQ(a.result.turns, 1u);
  EXPECT_EQ(a.result.tool_calls, 0u);
  // One turn makes one request. The list of bodies grows over the whole test, so the second Run's
  // request is found at index 1 below.
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_THAT(bodies()[0], testing::HasSubstr("say hello"));
  EXPECT_THAT(bodies()[0], testing::HasSubstr("You are Quarnik, a local CLI agent for software engineering."));
  EXPECT_THAT(bodies()[0], testing::HasSubstr(" - Platform: linux"));

  // The transcript keeps the conversation: the next Run continues it.
  enqueue(Reply().text("Again."));
  RunAnswer b = startText(2, "once more");
  ASSERT_EQ(b.status, 0u) << b.error;
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_THAT(bodies()[1], testing::HasSubstr("All done."));
  EXPECT_THAT(bodies()[1], testing::HasSubstr("once more"));
}

TEST_F(StartRunTest, ARunIdNotAboveTheLastIsStale) {
  openSession();
  enqueue(Reply().text("ok"));
  ASSERT_EQ(startText(5, "first").status, 0u);
  // Equal is already too low: after Run 5 the next id must be 6 or more. The refusal comes before
  // any request, so the count of bodies stays at 1, and the result record stays zero.
  RunAnswer again = startText(5, "second");
  EXPECT_EQ(again.status, 4u);
  EXPECT_EQ(again.error, "stale run: StaleRun");
  EXPECT_EQ(again.result.struct_size, 0u);
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(StartRunTest, TheRunIsShownAsRunStateEventsAroundTheStreamAndAnUnchangedPromptIsNotSentAgain) {
  openSession();
  enqueue(Reply().text("Hello there."));
  ASSERT_EQ(startText(1, "hi").status, 0u);
  const std::vector<std::string> events = log.events();
  ASSERT_GE(events.size(), 4u);
  // The first event is compared whole, so a new field or another field order in run_state fails
  // here. transition_seq counts within a Run: the second Run below begins again at 1.
  EXPECT_EQ(events.front(),
            R"({"run_state":{"run_id":1,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
  EXPECT_THAT(events.back(), testing::HasSubstr(R"("phase":"completed")"));
  EXPECT_THAT(events.back(), testing::HasSubstr(R"("in_flight_tools":[]}})"));
  ASSERT_EQ(log.ofKind("prompt_manifest").size(), 1u);
  EXPECT_EQ(log.ofKind("text_chunk"), std::vector<std::string>{R"({"text_chunk":"Hello there."})"});
  // The manifest comes before the first streamed text.
  std::size_t manifestAt = 0, textAt = 0;
  // Each index keeps the last match. The checks above found exactly one manifest and one text
  // chunk, so both indexes are set and the comparison does not rest on their starting zeros.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with(R"({"prompt_manifest")")) manifestAt = i;
    if (events[i].starts_with(R"({"text_chunk")")) textAt = i;
  }
  EXPECT_LT(manifestAt, textAt);

  // Without the clear, the first Run's manifest would still be in the log and the check for none
  // would fail.
  log.clear();
  enqueue(Reply().text("Again."));
  ASSERT_EQ(startText(2, "hi again").status, 0u);
  EXPECT_TRUE(log.ofKind("prompt_manifest").empty());
  EXPECT_EQ(log.ofKind("run_state").front(),
            R"({"run_state":{"run_id":2,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
}

TEST_F(StartRunTest, AHostRefusingTheFirstRunStateFailsTheRunBeforeAnyRequestAndPoisonsTheSession) {
  openSession();
  // Events are counted from 1, so this refuses the "starting" run_state, the first thing a Run
  // shows.
  log.refuseAt(1);
  enqueue(Reply().text("never asked"));
  RunAnswer a = startText(1, "hi");
  EXPECT_EQ(a.status, 8u);
  EXPECT_EQ(a.error, "callback failed: CallbackFailed");
  EXPECT_EQ(a.result.struct_size, 0u);
  EXPECT_TRUE(provider.requests().empty());
  {
    // The transcript is read under its shared lock. The inner scope gives the lock back before the
    // next startText, which runs on this same thread.
    std::shared_lock guard(session->core->transcript.lock);
    // The prompt was not kept either: a Run that fails at its first event leaves no trace in the
    // conversation.
    EXPECT_TRUE(session->core->transcript.messages.empty());
  }
  RunAnswer next = startText(2, "hi");
  // Status 6 comes from the poisoned Session, not from the id: 2 is above the last one and would
  // otherwise be admitted.
  EXPECT_EQ(next.status, 6u);
  EXPECT_EQ(next.error, "Session is poisoned by a previous admitted Run failure");
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(StartRunTest, RepliesCutAtTheOutputLimitEndWithApiErrorAndLeaveTheSessionUsable) {
  openSession();
  // Four replies in a row stop at the output limit, which ends the Run with the loop's
  // max_tokens_exhausted reason.
  for (int i = 0; i < 4; ++i) enqueue(Reply().stop("max_tokens"));
  RunAnswer a = startText(1, "write a lot");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.struct_size, 72u);
  // The call itself succeeds; the trouble shows in the stop reason and in the "failed" phase of
  // the last run_state. A caller that looks only at status 0 would miss it.
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_API_ERROR));
  EXPECT_THAT(log.ofKind("run_state").back(), testing::HasSubstr(R"("phase":"failed")"));
  auto journal = testing_support::readTextFile(session->core->runJournalDirectory + "/tool-observations.jsonl");
  ASSERT_TRUE(journal.has_value()) << journal.error();
  // ABI stop reason 5 stands for both api_error and max_tokens_exhausted, so the host cannot tell
  // them apart from the result. The journal keeps the loop's own reason, and this check proves
  // which one it was.
  EXPECT_THAT(*journal, testing::HasSubstr(R"("max_tokens_exhausted")"));

  enqueue(Reply().text("short"));
  RunAnswer next = startText(2, "write less");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

TEST_F(StartRunTest, AnAbortFromAnotherThreadDuringASlowStreamEndsTheRunAborted) {
  openSession();
  Reply slow = Reply().text("first part").text("second part");
  testing_support::ScriptedResponse response = slow.response();
  // The frames are sent with pauses of 100 ms, which leaves the aborter time to act between the
  // first text and the end of the stream.
  response.pieces = testing_support::sseFrames(slow.sse(), std::chrono::milliseconds(100));
  provider.enqueue("/v1/messages", response);

  std::thread aborter([&] {
    // Abort as soon as the stream has shown its first text.
    for (int i = 0; i < 2000 && log.ofKind("text_chunk").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The id given to abortRun must be that of the Run started below, 1.
    AbiBuffer error{};
    EXPECT_EQ(abi->session->abortRun(session, 1, 1, &error), 0u) << takeText(error);
  });
  RunAnswer a = startText(1, "stream slowly");
  // The join stands before the first ASSERT, since a failing ASSERT returns from the test and
  // destroying a joinable std::thread ends the process.
  aborter.join();
  ASSERT_EQ(a.status, 0u) << a.error;
  // An abort the host asked for is an ordinary end: status 0 with its own stop reason, not an
  // error.
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_ABORTED));
  EXPECT_THAT(log.ofKind("run_state").back(), testing::HasSubstr(R"("phase":"aborted")"));

  // The abort stopped that Run only.
  enqueue(Reply().text("fine"));
  RunAnswer next = startText(2, "again");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

// The host's event callback, wrapped: it notes how many references the Session's policy
// snapshot has while the Run streams, and can abort the Run from within its first text chunk.
struct RunWatch {
  // Borrowed: the test object outlives the watch, which lives in the test's body.
  StartRunTest* test = nullptr;
  bool abortAtFirstText = false;
  // Overwritten at each text chunk, so it holds the count seen at the latest one.
  std::uint64_t referencesDuringRun = 0;
  // Set before the abort is sent, so that later text chunks do not send a second one.
  bool aborted = false;

  static std::uint8_t onEvent(void* user, const RunEventHeaderV1* header, const std::uint8_t* json,
                              std::uint64_t length) {
    // The ABI hands back the plain pointer stored in callbacks.user_data, so that must point to a
    // RunWatch whenever this function is the callback.
    auto& self = *static_cast<RunWatch*>(user);
    const std::string_view event(reinterpret_cast<const char*>(json), length);
    if (event.starts_with("{\"text_chunk\":")) {
      self.referencesDuringRun = self.test->policyReferences();
      if (self.abortAtFirstText && !self.aborted) {
        self.aborted = true;
        // The abort is sent from within the event callback, on the thread that is inside startRun.
        // So abortRun has to work while the Run's own call is still on the stack.
        self.test->abortCurrentRun();
      }
    }
    // Each event is passed on with the log as its user pointer, so the log's checks work as in the
    // other tests. The log's answer is returned, which keeps its power to refuse an event.
    return testing_run::EventLog::onEvent(&self.test->eventLog(), header, json, length);
  }
};

// A Run holds its own reference on the Session's policy snapshot while it runs and drops it when
// it ends; and a Run the host aborts stops at its next stream event: the rest of a reply already
// on the wire is never shown.
TEST_F(StartRunTest, ARunHoldsThePolicySnapshotAndStopsAtTheStreamEventAfterItsCancel) {
  // The callbacks are replaced before openSession, so the Session is opened with the watch in
  // place.
  RunWatch watch{.test = this};
  callbacks.user_data = &watch;
  callbacks.on_event = &RunWatch::onEvent;
  openSession();
  // With no Run in progress the one reference is the Session's own. During the Run the count is 2,
  // and it must fall back to 1: a count that stayed at 2 would mean the Run had leaked its hold.
  ASSERT_EQ(policyReferences(), 1u);
  enqueue(Reply().text("All done."));
  ASSERT_EQ(startNext("say hello").status, 0u);
  EXPECT_EQ(watch.referencesDuringRun, 2u);
  EXPECT_EQ(policyReferences(), 1u);

  // The flag is changed between the Runs; the Session still calls the same watch, so no new
  // Session is needed.
  watch.abortAtFirstText = true;
  enqueue(Reply().text("first part").text(" second part").text(" third part"));
  RunAnswer a = startNext("stream");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_TRUE(watch.aborted);
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_ABORTED));
  // The log was not cleared, so the first Run's "All done." is in this list too. The last entry
  // belongs to the aborted Run: it must be "first part", which shows that no chunk followed the
  // abort.
  const std::vector<std::string> chunks = log.ofKind("text_chunk");
  ASSERT_FALSE(chunks.empty());
  EXPECT_THAT(chunks.back(), testing::HasSubstr("first part"));
  for (const std::string& chunk : chunks) EXPECT_THAT(chunk, testing::Not(testing::HasSubstr("third part")));
  EXPECT_EQ(policyReferences(), 1u);
}

TEST_F(StartRunTest, TheJournalKeepsTheManifestAtRunStartedAndTheStopReasonAtRunFinished) {
  openSession();
  enqueue(Reply().text("noted"));
  ASSERT_EQ(startText(1, "hi").status, 0u);
  const std::string path = session->core->runJournalDirectory + "/tool-observations.jsonl";
  auto text = testing_support::readTextFile(path);
  ASSERT_TRUE(text.has_value()) << text.error();
  // The checks look for the entries anywhere in the file. They prove that each was written, not
  // the order they stand in.
  EXPECT_THAT(*text, testing::HasSubstr(R"("run_started")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("quarniks:identity")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("run_finished")"));
  EXPECT_THAT(*text, testing::HasSubstr(R"("end_turn")"));
}

TEST_F(StartRunTest, AFirstMessagePastTheMessageLimitAsksForALargerBudgetBeforeAnythingRuns) {
  openSession();
  // The size is 8,388,608 - 13 = 8,388,595 bytes. The limit applies to the message built around
  // the prompt, not to the prompt alone, which is why the border lies a few bytes below the round
  // number.
  const std::string prompt(0x800000 - 13, 'a');  // its message is one byte past max_message_bytes
  RunAnswer a = startText(1, prompt);
  EXPECT_EQ(a.status, 18u);
  EXPECT_EQ(a.error, "checkpoint budget required: CheckpointBudgetRequired");
  // The one failure that fills the result: struct_size is 72 so the host can read the checkpoint
  // fields, while the stop reason stays 0 because no Run took place.
  EXPECT_EQ(a.result.struct_size, 72u);
  EXPECT_EQ(a.result.stop_reason, 0u);
  EXPECT_EQ(a.result.checkpoint_state, 1u);
  // One byte more than 64 MiB: 67,108,864 + 1.
  EXPECT_EQ(a.result.required_checkpoint_budget, 67108865u);
  EXPECT_TRUE(provider.requests().empty());
  // Not even the "starting" run_state was sent, so the host sees this refusal in the answer alone.
  // The Session is not poisoned by it, as the next Run shows.
  EXPECT_TRUE(log.events().empty());

  // One byte less fits, and the Run goes ahead.
  enqueue(Reply().text("read it"));
  // Dropping the first character through the view avoids a second copy of 8 MiB. The view borrows
  // from prompt, which lives until the end of the test.
  RunAnswer fits = startText(2, std::string_view(prompt).substr(1));
  ASSERT_EQ(fits.status, 0u) << fits.error;
  EXPECT_EQ(fits.result.checkpoint_state, 0u);
  EXPECT_EQ(fits.result.required_checkpoint_budget, 0u);
  EXPECT_GT(fits.result.checkpoint_size_estimate, prompt.size());
}

// One way to spoil a valid call, with the status and the exact text expected for it.
struct InputCase {
  std::string_view name;
  // The run id is passed by reference along with the records, so a case can change it as well;
  // "run id 0" does.
  std::function<void(RunInputV1&, RunOptionsV1&, std::uint64_t&)> change;
  AbiStatus status;
  std::string_view error;
};

// Only pointers are stored, so label and text must outlive the call that reads them; the string
// literals used here do. The zero start leaves the fields not set here at zero.
ContextBlockV1 block(std::string_view label, std::string_view text) {
  ContextBlockV1 b{};
  b.struct_size = CONTEXT_BLOCK_V1_SIZE;
  b.label = reinterpret_cast<const std::uint8_t*>(label.data());
  b.label_length = label.size();
  b.text = reinterpret_cast<const std::uint8_t*>(text.data());
  b.text_length = text.size();
  return b;
}

TEST_F(StartRunTest, RecordsAreCheckedInOrderWithTheirOwnTexts) {
  openSession();
  // These are static because the lambdas below capture nothing, and such a lambda can name a local
  // variable like these only when it has static storage. The closing tag alone is enough for a
  // refusal.
  static ContextBlockV1 tagged[1] = {block("notes", "see </system-reminder> here")};
  // An underscore is allowed within a label but not as its first character, so this breaks the
  // rule for the start, while "a#b" below breaks the one for the character set.
  static ContextBlockV1 underscore[1] = {block("_x", "text")};
  static ContextBlockV1 hash[1] = {block("a#b", "text")};
  static ContextBlockV1 empty[1] = {block("notes", "")};
  // The empty literal has a real address, so the pointer is cleared by hand. Null with length 0
  // must read as an empty text, not as a broken pointer.
  empty[0].text = nullptr;
  // One block above the limit of 32. Each is valid by itself, so the count alone causes the
  // refusal.
  static std::vector<ContextBlockV1> many(33, block("notes", "text"));
  static const std::uint8_t skill[] = "skill";
  // The byte 0xff cannot occur in valid UTF-8.
  static const std::uint8_t bad[] = {0xff};
  // Where a length is too large, the pointer still leads to a short text: the 16,777,217-byte
  // prompt (16 MiB + 1) is really "hello". Such a length must be refused before the bytes are
  // read. Cases with the same status differ in their text, so the text shows which check answered.
  const InputCase cases[] = {
      {"run id 0", [](RunInputV1&, RunOptionsV1&, std::uint64_t& id) { id = 0; }, 1,
       "invalid run id, RunInputV1, or RunOptionsV1"},
      {"max_turns 0", [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) { o.max_turns = 0; }, 1,
       "invalid run id, RunInputV1, or RunOptionsV1"},
      {"input size", [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) { i.struct_size = 96; }, 1,
       "invalid run id, RunInputV1, or RunOptionsV1"},
      {"options reserved", [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) { o.reserved[1] = 1; }, 1,
       "invalid run id, RunInputV1, or RunOptionsV1"},
      {"max_turns 1001", [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) { o.max_turns = 1001; }, 10,
       "max_turns exceeds DuvadAvaz ABI v1 limit"},
      {"system-reminder tag",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) {
         o.context_blocks = tagged;
         o.context_block_count = 1;
       },
       1, "context block 0: the block text contains a system-reminder tag"},
      {"label starting with _",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) {
         o.context_blocks = underscore;
         o.context_block_count = 1;
       },
       1, "context block 0: the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] starting with a letter or digit"},
      {"label with #",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) {
         o.context_blocks = hash;
         o.context_block_count = 1;
       },
       1, "context block 0: the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] starting with a letter or digit"},
      {"empty block text",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) {
         o.context_blocks = empty;
         o.context_block_count = 1;
       },
       1, "context block 0: the block text is empty"},
      {"33 blocks",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) {
         o.context_blocks = many.data();
         o.context_block_count = many.size();
       },
       10, "resource limit: ResourceLimit"},
      {"blocks pointer without count",
       [](RunInputV1&, RunOptionsV1& o, std::uint64_t&) { o.context_blocks = tagged; }, 1,
       "invalid argument: InvalidContextBlocks"},
      {"text with a Skill id",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) {
         // The length 5 leaves out the array's closing zero byte.
         i.skill_id = skill;
         i.skill_id_length = 5;
       },
       1, "TextInput Skill fields must be canonical empty"},
      {"text with parts", [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) { i.part_count = 1; }, 1,
       "TextInput parts must be null with zero count"},
      {"prompt past 16 MiB",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) { i.prompt_length = 16777217; }, 10,
       "prompt exceeds DuvadAvaz ABI v1 limit"},
      {"prompt without bytes",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) {
         // A null pointer is refused when a length claims bytes behind it.
         i.prompt = nullptr;
         i.prompt_length = 3;
       },
       1, "invalid argument: InvalidArgument"},
      {"prompt not UTF-8",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) {
         i.prompt = bad;
         i.prompt_length = 1;
       },
       1, "invalid argument: InvalidUtf8"},
      {"unknown kind", [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) { i.kind = 4; }, 1,
       "unknown RunInputV1 kind"},
      {"Skill input with context",
       [](RunInputV1& i, RunOptionsV1& o, std::uint64_t&) {
         i.kind = RUN_INPUT_SKILL_INVOCATION;
         o.context_blocks = underscore + 0;
         o.context_blocks = hash;  // framed only when valid: use a valid block instead
         static ContextBlockV1 valid[1] = {block("notes", "text")};
         o.context_blocks = valid;
         o.context_block_count = 1;
       },
       1, "context blocks are not accepted with SkillInvocation input"},
      {"Skill id of 65 bytes",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) {
         // One byte above the limit of 64. The string is static because the record keeps a pointer
         // to it, and start reads that after this lambda has returned.
         static const std::string id(65, 's');
         i.kind = RUN_INPUT_SKILL_INVOCATION;
         i.prompt = nullptr;
         i.prompt_length = 0;
         i.skill_id = reinterpret_cast<const std::uint8_t*>(id.data());
         i.skill_id_length = id.size();
       },
       1, "Skill identity exceeds its canonical length"},
      {"empty Skill arguments with a pointer",
       [](RunInputV1& i, RunOptionsV1&, std::uint64_t&) {
         i.kind = RUN_INPUT_SKILL_INVOCATION;
         i.prompt = nullptr;
         i.prompt_length = 0;
         // The pointer is set while the arguments are empty. An empty field must have a null
         // pointer as well, and this refusal has a status of its own, 14 instead of 1.
         i.skill_arguments = skill;
       },
       14, "empty Skill arguments must be canonical"},
  };
  // Each case takes a fresh, higher id, so that no case can be answered as a stale Run.
  std::uint64_t nextId = 1;
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both records are built anew for each case, so one case's change cannot reach the next.
    RunInputV1 input = textInput("hello");
    RunOptionsV1 opts = options();
    std::uint64_t id = nextId++;
    c.change(input, opts, id);
    RunAnswer a = start(id, &input, &opts);
    // EXPECT lets the remaining cases run after a mismatch, and the trace above names the one that
    // failed.
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.result.struct_size, 0u);
  }
  // All the cases share one Session. None sent a request, and the Run after them succeeds, so
  // refused records do not poison it.
  EXPECT_TRUE(provider.requests().empty());

  // max_turns 1000 is accepted.
  enqueue(Reply().text("ok"));
  // 1000 is the highest value taken, as 1001 was refused above. Id 100 lies above every id the
  // loop used.
  EXPECT_EQ(startText(100, "hello", 1000).status, 0u);
}

TEST_F(StartRunTest, RequiredRecordsAreNamedInParameterOrder) {
  openSession();
  const RunInputV1 input = textInput("x");
  const RunOptionsV1 opts = options();
  AbiBuffer error{};
  RunResultV1 result{};
  // Each call leaves out one argument and gives the others, so this fixes the text for each
  // missing one.
  EXPECT_EQ(abi->session->startRun(session, 1, nullptr, &opts, &result, &error), 1u);
  EXPECT_EQ(takeText(error), "RunInputV1 is required");
  EXPECT_EQ(abi->session->startRun(session, 1, &input, nullptr, &result, &error), 1u);
  EXPECT_EQ(takeText(error), "run options are required");
  EXPECT_EQ(abi->session->startRun(session, 1, &input, &opts, nullptr, &error), 1u);
  EXPECT_EQ(takeText(error), "out_result is required");
  EXPECT_EQ(abi->session->startRun(nullptr, 1, &input, &opts, &result, &error), 1u);
  EXPECT_EQ(takeText(error), "session is required");
}

TEST_F(StartRunTest, TheFramedContextReachesTheRequestAsTheFirstMessageText) {
  openSession();
  // The first text ends with a newline and the second does not, yet in the framed result both are
  // followed by exactly one: the newline is added where it is missing, not doubled.
  ContextBlockV1 blocks[2] = {block("repo/status", "clean\n"), block("ticket 12", "fix the build")};
  RunInputV1 input = textInput("go");
  RunOptionsV1 opts = options();
  opts.context_blocks = blocks;
  opts.context_block_count = 2;
  enqueue(Reply().text("done"));
  RunAnswer a = start(1, &input, &opts);
  ASSERT_EQ(a.status, 0u) << a.error;
  const std::string framed =
      "<system-reminder>\nThe host application provided the following context for this request:\n"
      "# repo/status\nclean\n# ticket 12\nfix the build\n"
      "\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not respond to this "
      "context unless it is highly relevant to your task.\n</system-reminder>";
  ASSERT_EQ(bodies().size(), 1u);
  // The request body is JSON, so the framed text is looked for in its quoted form; its raw
  // newlines would not match.
  EXPECT_THAT(bodies()[0], testing::HasSubstr(Reply::quoted(framed)));
  EXPECT_THAT(bodies()[0], testing::HasSubstr(R"("text":"go")"));
  std::shared_lock guard(session->core->transcript.lock);
  // Two messages: the user's and the model's reply.
  ASSERT_EQ(session->core->transcript.messages.size(), 2u);
  // The context and the prompt are two blocks of one user message, with the context first. The
  // context is thus kept in the transcript and not only sent with this request.
  ASSERT_EQ(session->core->transcript.messages[0].blocks.size(), 2u);
  EXPECT_EQ(session->core->transcript.messages[0].blocks[0].first, framed);
  EXPECT_EQ(session->core->transcript.messages[0].blocks[1].first, "go");
}

// The media type and data fields stay null and zero, as a text part requires; a text part with a
// media type is refused.
RunInputPartV1 textPart(std::string_view text) {
  RunInputPartV1 p{};
  p.struct_size = RUN_INPUT_PART_V1_SIZE;
  p.part_kind = RUN_INPUT_PART_TEXT;
  p.text = reinterpret_cast<const std::uint8_t*>(text.data());
  p.text_length = text.size();
  return p;
}
// The data is base64 text, not raw image bytes, and is borrowed like the media type.
RunInputPartV1 imagePart(std::string_view type, std::string_view data) {
  RunInputPartV1 p{};
  p.struct_size = RUN_INPUT_PART_V1_SIZE;
  p.part_kind = RUN_INPUT_PART_IMAGE;
  p.media_type = reinterpret_cast<const std::uint8_t*>(type.data());
  p.media_type_length = type.size();
  p.data = reinterpret_cast<const std::uint8_t*>(data.data());
  p.data_length = data.size();
  return p;
}

// A multimodal Run input of the parts given.
RunInputV1 multimodalInput(RunInputPartV1* parts, std::uint64_t count) {
  // The zero start leaves the prompt and Skill fields empty, so the parts are the input's whole
  // content.
  RunInputV1 input{};
  input.struct_size = RUN_INPUT_V1_SIZE;
  input.kind = RUN_INPUT_MULTIMODAL;
  input.parts = parts;
  input.part_count = count;
  return input;
}

TEST_F(StartRunTest, AnImagePartNeedsAModelThatTakesImagesWhileTextPartsRunOnAnyModel) {
  // The model is chosen before openSession, as the Session opened there is the one whose model
  // must refuse the image.
  model = "zoziri-instant-1.2";
  sessionConfig.model = text(model);
  openSession();
  // The image stands second, so the refusal shows that one image anywhere in the list is enough.
  RunInputPartV1 parts[2] = {textPart("look at this"), imagePart("image/png", "iVBORw0KGgo=")};
  RunInputV1 input = multimodalInput(parts, 2);
  const RunOptionsV1 opts = options();
  RunAnswer a = start(1, &input, &opts);
  EXPECT_EQ(a.status, 28u);
  EXPECT_EQ(a.error, "session model does not support image input");
  EXPECT_TRUE(provider.requests().empty());

  // Shortening the count to 1 leaves the image out and keeps the text part. The same Session then
  // runs it, so the refusal did no lasting harm.
  input.part_count = 1;
  enqueue(Reply().text("seen"));
  RunAnswer text = start(2, &input, &opts);
  ASSERT_EQ(text.status, 0u) << text.error;
  // The refused Run sent nothing, so the first body belongs to this one.
  EXPECT_THAT(bodies()[0], testing::HasSubstr("look at this"));
}

TEST_F(StartRunTest, AnImagePartReachesAModelThatTakesImages) {
  openSession();
  RunInputPartV1 parts[2] = {textPart("what is this"), imagePart("image/png", "iVBORw0KGgo=")};
  RunInputV1 input = multimodalInput(parts, 2);
  const RunOptionsV1 opts = options();
  enqueue(Reply().text("a picture"));
  RunAnswer a = start(1, &input, &opts);
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 1u);
  // The base64 text reaches the provider just as the host gave it.
  EXPECT_THAT(bodies()[0], testing::HasSubstr("iVBORw0KGgo="));
  EXPECT_THAT(bodies()[0], testing::HasSubstr("what is this"));
}

// The host's word on images stands over the engine's own rule for the model, both ways: a model
// of the user's own that the engine does not know receives the image when the host says it takes
// images (and is refused it without that word), and a model that would take them refuses the
// image when the host says it takes none.
TEST_F(StartRunTest, TheHostsImageInputWordStandsOverTheModelsOwnRule) {
  RunInputPartV1 parts[2] = {textPart("what is this"), imagePart("image/png", "iVBORw0KGgo=")};
  RunInputV1 input = multimodalInput(parts, 2);
  const RunOptionsV1 opts = options();

  model = "users-own-vision-model";
  sessionConfig.model = text(model);
  openSession();
  // No word from the host has been set yet, so the unknown model is refused the image.
  EXPECT_EQ(start(1, &input, &opts).status, 28u) << "the engine's own rule for a model it does not know";
  AbiBuffer error{};
  // The host's word is changed for a new Session, so the first one is destroyed before the setting
  // is touched.
  ASSERT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
  // The destroyed handle is dropped at once, so nothing can use it before openSession sets a new
  // one.
  session = nullptr;

  // 1 is the host's yes; the next test uses 2 for its no.
  host.image_input = 1;
  openSession();
  enqueue(Reply().text("a picture"));
  // Id 1 is used again without being stale, because the last id belongs to a Session and this one
  // is new.
  RunAnswer taken = start(1, &input, &opts);
  ASSERT_EQ(taken.status, 0u) << taken.error;
  ASSERT_EQ(bodies().size(), 1u) << "stop " << taken.result.stop_reason;
  EXPECT_THAT(bodies()[0], testing::HasSubstr("iVBORw0KGgo="));
}

TEST_F(StartRunTest, AModelTheHostSaysTakesNoImagesRefusesThem) {
  // The fixture's usual model takes images, as an earlier test shows, so the refusal here can come
  // only from the host's word.
  host.image_input = 2;
  openSession();
  RunInputPartV1 parts[2] = {textPart("what is this"), imagePart("image/png", "iVBORw0KGgo=")};
  RunInputV1 input = multimodalInput(parts, 2);
  const RunOptionsV1 opts = options();
  RunAnswer a = start(1, &input, &opts);
  EXPECT_EQ(a.status, 28u);
  EXPECT_EQ(a.error, "session model does not support image input");
  EXPECT_TRUE(provider.requests().empty());
}

// A list of parts and the error its conversion must give.
struct PartCase {
  std::string_view name;
  std::vector<RunInputPartV1> parts;
  Error want;
};

TEST(ConvertRunInputParts, EachPartIsCheckedForItsKind) {
  RunInputPartV1 reserved = textPart("x");
  // Reserved words must be zero; the same rule is checked for the Run options above.
  reserved.reserved[0] = 1;
  RunInputPartV1 textWithType = textPart("x");
  // The length alone is set and the pointer stays null, so a non-zero length is enough for the
  // refusal.
  textWithType.media_type_length = 3;
  RunInputPartV1 unknown = textPart("x");
  unknown.part_kind = 3;
  RunInputPartV1 big = imagePart("image/png", "AAAA");
  // One byte above the limit of 5,000,000, while the pointer leads to four characters. The size
  // must be checked before the data is read, or the check would run past the end of the literal.
  big.data_length = 5000001;
  // The base64 cases cover three separate rules: at most two "=" at the end, nothing but "=" after
  // the first one, and a length that is a multiple of 4. The media type is compared with case, so
  // "image/PNG" is unsupported.
  const PartCase cases[] = {
      {"no parts", {}, Error::EmptyMultimodalInput},
      {"struct size", {[] { auto p = textPart("x"); p.struct_size = 64; return p; }()}, Error::InvalidRunInputPart},
      {"reserved word", {reserved}, Error::InvalidRunInputPart},
      {"image past 5,000,000 bytes", {big}, Error::ResourceLimit},
      {"text with a media type", {textWithType}, Error::InvalidRunInputPart},
      {"empty text", {textPart("")}, Error::EmptyTextPart},
      {"PNG in capitals", {imagePart("image/PNG", "AAAA")}, Error::UnsupportedImageMediaType},
      {"three =", {imagePart("image/png", "A===")}, Error::InvalidImageBase64},
      {"letter after =", {imagePart("image/png", "AA=A")}, Error::InvalidImageBase64},
      {"not a multiple of 4", {imagePart("image/png", "AAAAA")}, Error::InvalidImageBase64},
      {"unknown part kind", {unknown}, Error::UnknownRunInputPartKind},
  };
  for (const PartCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector's data() may or may not be null, so null is passed outright to make the case
    // the same with every library.
    auto converted = convertRunInputParts(c.parts.empty() ? nullptr : c.parts.data(), c.parts.size());
    // ASSERT and not EXPECT, because reading error() from an expected that holds a value is
    // undefined.
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.want);
  }
  // Null with a count of 2 is a broken record, and has another error than null with a count of 0,
  // which is merely empty.
  EXPECT_EQ(convertRunInputParts(nullptr, 2).error(), Error::InvalidMultimodalInput);
  // 65 parts are refused for their number, though each would pass alone.
  std::vector<RunInputPartV1> tooMany(65, textPart("x"));
  EXPECT_EQ(convertRunInputParts(tooMany.data(), tooMany.size()).error(), Error::ResourceLimit);

  // "AA==" is the shortest padded form: four characters with two "=" for one byte of data.
  RunInputPartV1 ok[2] = {textPart("hi"), imagePart("image/webp", "AA==")};
  auto converted = convertRunInputParts(ok, 2);
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->hasImage);
  ASSERT_EQ(converted->parts.size(), 2u);
  EXPECT_EQ(converted->parts[1].mediaType, "image/webp");
}

TEST_F(StartRunTest, ARunCallsTheSessionsToolsAndShowsTheCallsAsEvents) {
  openSession();
  {
    // The inner scope closes the file, which writes its content out before the Run's tool reads
    // it.
    std::ofstream notes(workspace + "/notes.txt");
    notes << "first line\nsecond line\n";
  }
  // The path goes into the JSON as it is, so it must hold no quote or backslash.
  const std::string input = R"({"file_path":")" + workspace + R"(/notes.txt"})";
  // Two replies make the two turns: the first asks for the tool, the second answers once the
  // tool's result has been sent back. A Run with a tool call needs a reply queued for the turn
  // after it.
  enqueue(Reply().tool("toolu_1", "Read", input));
  enqueue(Reply().text("The notes have two lines."));
  RunAnswer a = startText(1, "what is in notes.txt?");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(a.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
  EXPECT_EQ(a.result.turns, 2u);
  EXPECT_EQ(a.result.tool_calls, 1u);
  ASSERT_EQ(log.ofKind("tool_start").size(), 1u);
  EXPECT_THAT(log.ofKind("tool_start")[0], testing::HasSubstr(R"("Read")"));
  ASSERT_EQ(log.ofKind("tool_result").size(), 1u);
  EXPECT_THAT(log.ofKind("tool_result")[0], testing::HasSubstr("second line"));
  ASSERT_EQ(bodies().size(), 2u);
  // The file's content is in the second request, so the result went back to the model as well as
  // to the host's event.
  EXPECT_THAT(bodies()[1], testing::HasSubstr("second line"));
  // The Session offers its tools to the model, ReadArtifact among them.
  EXPECT_THAT(bodies()[0], testing::HasSubstr(R"("name":"Read")"));
  EXPECT_THAT(bodies()[0], testing::HasSubstr(R"("name":"ReadArtifact")"));
}

TEST(StartRunMaps, StopReasonsAndDriverErrorsAsTheHostSeesThem) {
  using run::StopReason;
  // Several loop reasons share one ABI value: ApiError and MaxTokensExhausted both give 5,
  // ToolLoop and Stalled both give 6. So the way back from an ABI value to a loop reason is not
  // unique.
  const std::pair<StopReason, std::optional<std::uint32_t>> stops[] = {
      {StopReason::EndTurn, 1},         {StopReason::MaxTurns, 2},  {StopReason::Aborted, 3},
      {StopReason::ToolError, 4},       {StopReason::ApiError, 5},  {StopReason::MaxTokensExhausted, 5},
      {StopReason::ToolLoop, 6},        {StopReason::Stalled, 6},   {StopReason::Suspended, std::nullopt},
      {StopReason::Backgrounded, std::nullopt}, {StopReason::Budget, std::nullopt},
  };
  for (const auto& [reason, abi] : stops) {
    SCOPED_TRACE(run::stopReasonName(reason));
    EXPECT_EQ(mapStopReasonToAbi(reason), abi);
  }
  // Errors without a status of their own come out as 7. UnknownRunInputPartKind is among them,
  // although it is a fault in the host's input.
  const std::pair<Error, AbiStatus> errors[] = {
      {Error::OutOfMemory, 2}, {Error::InvalidSessionState, 6}, {Error::SessionBusy, 3},
      {Error::CheckpointBudgetRequired, 18}, {Error::ImageInputUnsupported, 28}, {Error::StaleRun, 4},
      {Error::CallbackFailed, 8}, {Error::NotImplemented, 7}, {Error::RunJournalFailed, 7},
      {Error::AdmittedCleanupFailed, 7}, {Error::UnknownRunInputPartKind, 7},
  };
  for (const auto& [error, status] : errors) {
    SCOPED_TRACE(errorName(error));
    // The stored status 0 means that none was given, so CallbackFailed falls back to 8.
    EXPECT_EQ(mapTextRunErrorToAbiStatus(error, 0), status);
  }
  // With a stored status, that number itself is the answer: 10 in, 10 out.
  EXPECT_EQ(mapTextRunErrorToAbiStatus(Error::CallbackFailed, 10), 10u);
}

// The name is part of what the host reads, as in "callback failed: CallbackFailed", so renaming an
// error changes the texts as well.
TEST(StartRunErrors, TheRunErrorsKeepTheirNumbersAndNames) {
  const std::tuple<Error, std::uint16_t, std::string_view> cases[] = {
      {Error::CallbackFailed, 824, "CallbackFailed"},
      {Error::AdmittedCleanupFailed, 852, "AdmittedCleanupFailed"},
      {Error::RunJournalFailed, 875, "RunJournalFailed"},
      {Error::UnknownRunInputPartKind, 1126, "UnknownRunInputPartKind"},
      {Error::InternalError, 1127, "InternalError"},
  };
  for (const auto& [error, number, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<std::uint16_t>(error), number);
    EXPECT_EQ(errorName(error), name);
  }
}

TEST_F(StartRunTest, AJournalThatCannotBeClosedAfterACleanEndFailsTheRunButNotTheSession) {
  openSession();
  Reply slow = Reply().text("first part").text("second part");
  testing_support::ScriptedResponse response = slow.response();
  // The pauses keep the stream open after its first text, so the lock file can be removed before
  // the Run comes to close its journal.
  response.pieces = testing_support::sseFrames(slow.sse(), std::chrono::milliseconds(100));
  provider.enqueue("/v1/messages", response);
  // The path is built before the thread starts, so the remover does not have to read the Session
  // while the Run is using it.
  const std::string lockPath =
      session->core->runJournalDirectory + "/" + std::string(journal::kJournalLockFileName);

  std::thread remover([&] {
    // The journal is open once the stream shows text; its lock file then goes away, so the
    // close after the clean end cannot release it.
    for (int i = 0; i < 2000 && log.ofKind("text_chunk").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Removing must succeed: if the file were already gone, the Run would have closed its journal
    // too early or never locked it.
    EXPECT_TRUE(std::filesystem::remove(lockPath));
  });
  RunAnswer a = startText(1, "stream slowly");
  remover.join();
  EXPECT_EQ(a.status, 7u);
  EXPECT_EQ(a.error, "DuvadAvaz error: RunJournalFailed");
  // The last run_state already says "failed", so the journal is closed before that event is sent.
  // Sending it first would have told the host "completed" and then returned an error.
  EXPECT_THAT(log.ofKind("run_state").back(), testing::HasSubstr(R"("phase":"failed")"));
  // The conversation is whole: the next Run starts with a journal of its own.
  enqueue(Reply().text("again"));
  RunAnswer next = startText(2, "again");
  ASSERT_EQ(next.status, 0u) << next.error;
  EXPECT_EQ(next.result.stop_reason, static_cast<std::uint32_t>(RUN_STOP_END_TURN));
}

TEST_F(StartRunTest, AStoredCallbackStatusNamesWhatFailed) {
  // What is stored on the Session before the Run, and the status and error name the host must then
  // get.
  struct Case {
    std::uint32_t stored;
    AbiStatus status;
    std::string_view name;
  };
  const Case cases[] = {
      {kCallbackOutOfMemory, 2, "OutOfMemory"},
      {kCallbackInternalFailure, 9, "InternalError"},
      {kCallbackResourceLimit, 10, "ResourceLimit"},
      {kCallbackContractFailure, 8, "CallbackFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case poisons its Session, so each has a new one.
    if (session != nullptr) {
      AbiBuffer error{};
      ASSERT_EQ(abi->session->destroySession(session, &error), 0u) << takeText(error);
      session = nullptr;
    }
    openSession();
    // A status stored by an earlier host callback failure: the Run's final run_state is not
    // sent, and the answer is that status with its standard message.
    session->runEvents.callbackStatus.store(c.stored, std::memory_order_release);
    enqueue(Reply().text("ok"));
    RunAnswer a = startText(1, "hi");
    EXPECT_EQ(a.status, c.status);
    // The text before the colon differs with the status, so only the error's name at the end is
    // compared.
    EXPECT_THAT(a.error, testing::EndsWith(": " + std::string(c.name)));
    // The final run_state was not delivered, which poisons the Session whichever status was
    // stored.
    EXPECT_EQ(startText(2, "hi").status, 6u);
  }
}

TEST_F(StartRunTest, ASessionWithoutAJournalRunsAndWritesNoJournal) {
  // The mode is set before openSession, so the Session is opened without a journal.
  host.run_journal_mode = 0;
  openSession();
  enqueue(Reply().text("fine"));
  RunAnswer a = startText(1, "hi");
  ASSERT_EQ(a.status, 0u) << a.error;
  EXPECT_EQ(session->core->runJournalDirectory, "");
  // The journal directory is empty here, so a path built from it would point to the file system's
  // root. The artifact directory is searched instead.
  EXPECT_FALSE(std::filesystem::exists(session->core->artifactDirectory + "/tool-observations.jsonl"));
  // The host still gets the manifest as an event; leaving out the journal does not silence the
  // events.
  EXPECT_EQ(log.ofKind("prompt_manifest").size(), 1u);
}

TEST_F(StartRunTest, AHostRefusingAnEventMidRunFailsTheRunAndPoisonsTheSession) {
  openSession();
  log.refuseAt(3);  // run_state starting, prompt_manifest, then the first event of the stream
  enqueue(Reply().text("one").text("two"));
  RunAnswer a = startText(1, "hi");
  EXPECT_EQ(a.status, 8u);
  EXPECT_EQ(a.error, "callback failed: CallbackFailed");
  // The result stays zero although the Run had begun and its first two events were taken.
  EXPECT_EQ(a.result.struct_size, 0u);
  // The core itself ends in Failed, which is one of the reasons a Session is poisoned.
  EXPECT_EQ(session->core->state, static_cast<std::uint8_t>(CoreState::Failed));
  RunAnswer next = startText(2, "hi");
  EXPECT_EQ(next.status, 6u);
  EXPECT_EQ(next.error, "Session is poisoned by a previous admitted Run failure");
}

TEST_F(StartRunTest, ChildRunsGetClientsOfTheSessionsProviderAndModel) {
  openSession();
  // The call makes a new client that the test owns, so it must be given back at the end.
  auto made = makeSessionProvider(*session->core);
  ASSERT_TRUE(made.has_value());
  const providers::ProviderRecord record = made->record();
  EXPECT_EQ(record.modelName(record.client), model);
  // The record holds functions that take a client, so the two endpoints are each read through
  // their own record and client: the new one and the Session's.
  EXPECT_EQ(record.endpoint(record.client), session->core->provider.record().endpoint(session->core->provider.client.get()));
  // The checks above are EXPECTs, so this line is reached even when one fails. The ASSERT returns
  // early only when there is no provider to destroy.
  providers::destroyProvider(*made);
}

}  // namespace
}  // namespace engine::core
