// What a Run's worker hands the engine and what it makes of the engine's answer, over the
// scripted table: the options and the time context, a failed callback, and an error text
// longer than the diagnostic the task keeps.
#include "app/tasks/runtime/run_worker.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/session_callbacks.h"

namespace app::road_test {
namespace {

// The engine texts the scripted table hands out, and how many came back.
std::atomic<int> freedTexts{0};
void freeScriptedText(AbiBuffer* buffer) {
  std::free(buffer->bytes);
  buffer->bytes = nullptr;
  buffer->length = 0;
  ++freedTexts;
}

class WorkerRoad : public RoadFixture {
 protected:
  void SetUp() override {
    scripted_.abi.freeAbiBuffer = &freeScriptedText;
    freedTexts = 0;
    open(&scripted_);
  }

  RunSlot& runText(TaskSlot& task, std::string_view text = "do it") {
    RunRequest request = prepareText(task, text);
    EXPECT_EQ(request.error, 0);
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task.runs[request.runIndex];
    EXPECT_TRUE(waitSettled(task, run));
    return run;
  }

  testing_support::ScriptedAbi scripted_;
};

TEST_F(WorkerRoad, ATextRunGetsSixteenTurnsAndOneTimeContextBlock) {
  struct Seen {
    std::uint32_t inputSize = 0, kind = 0, optionsSize = 0, maxTurns = 0;
    std::uint64_t blocks = 0;
    std::uint32_t blockSize = 0;
    std::string label, text, prompt;
  } seen;
  scripted_.startRun = [&seen](Session*, std::uint64_t, const RunInputV1* input, const RunOptionsV1* options,
                               RunResultV1* result, AbiBuffer*) -> AbiStatus {
    seen.inputSize = input->struct_size;
    seen.kind = input->kind;
    seen.prompt.assign(reinterpret_cast<const char*>(input->prompt), input->prompt_length);
    seen.optionsSize = options->struct_size;
    seen.maxTurns = options->max_turns;
    seen.blocks = options->context_block_count;
    if (options->context_block_count == 1) {
      const ContextBlockV1& b = options->context_blocks[0];
      seen.blockSize = b.struct_size;
      seen.label.assign(reinterpret_cast<const char*>(b.label), b.label_length);
      seen.text.assign(reinterpret_cast<const char*>(b.text), b.text_length);
    }
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 1;
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runText(*task, "check the time");
  EXPECT_EQ(run.completion.phase, 4);
  EXPECT_EQ(seen.inputSize, RUN_INPUT_V1_SIZE);
  EXPECT_EQ(seen.kind, RUN_INPUT_TEXT);
  EXPECT_EQ(seen.prompt, "check the time");
  EXPECT_EQ(seen.optionsSize, RUN_OPTIONS_V1_SIZE);
  EXPECT_EQ(seen.maxTurns, 16u);
  ASSERT_EQ(seen.blocks, 1u);
  EXPECT_EQ(seen.blockSize, CONTEXT_BLOCK_V1_SIZE);
  EXPECT_EQ(seen.label, "orvane-time-context");
  EXPECT_FALSE(seen.text.empty());
}

// A skill invocation reaches the engine with its id, the bound catalog's revision and its values
// as {"values":[...]}, with sixteen turns and no time context.
TEST_F(WorkerRoad, ASkillInvocationGetsSixteenTurnsAndNoContextBlock) {
  struct Seen {
    std::uint32_t kind = 0, maxTurns = 0;
    std::uint64_t blocks = 99, promptLength = 99, parts = 99;
    std::string skillId, revision, arguments;
  } seen;
  scripted_.startRun = [&seen](Session*, std::uint64_t, const RunInputV1* input, const RunOptionsV1* options,
                               RunResultV1* result, AbiBuffer*) -> AbiStatus {
    seen.kind = input->kind;
    seen.promptLength = input->prompt_length;
    seen.parts = input->part_count;
    seen.skillId.assign(reinterpret_cast<const char*>(input->skill_id), input->skill_id_length);
    seen.revision.assign(reinterpret_cast<const char*>(input->catalog_revision), input->catalog_revision_length);
    seen.arguments.assign(reinterpret_cast<const char*>(input->skill_arguments), input->skill_arguments_length);
    seen.maxTurns = options->max_turns;
    seen.blocks = options->context_block_count;
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 1;
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  OneSkillSelection skill(*task);
  const std::string_view values[] = {"src/main.cpp", "say \"why\""};
  LoadedRunInput input = OneSkillSelection::invocation(values);
  RunRequest request = prepare(*task, input);
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  skill.reset();
  EXPECT_EQ(run.completion.phase, 4);
  EXPECT_EQ(seen.kind, RUN_INPUT_SKILL_INVOCATION);
  EXPECT_EQ(seen.promptLength, 0u);
  EXPECT_EQ(seen.parts, 0u);
  EXPECT_EQ(seen.skillId, "lint-id");
  EXPECT_EQ(seen.revision, "rev");
  EXPECT_EQ(seen.arguments, R"({"values":["src/main.cpp","say \"why\""]})");
  EXPECT_EQ(seen.maxTurns, 16u);
  EXPECT_EQ(seen.blocks, 0u);
}

// A failed callback (8) with no end cause recorded ends the Run as an event pipeline failure
// and retires the session without marking it poisoned.
TEST_F(WorkerRoad, AFailedCallbackIsAnEventPipelineFailureOfARetiredSession) {
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 8;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runText(*task);
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 4);
  EXPECT_EQ(run.completion.causePresent, 1);
  EXPECT_EQ(run.completion.cause, 4);
  EXPECT_EQ(run.completion.sessionClass, 1);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  EXPECT_EQ(slot.state, 7);
  EXPECT_FALSE(slot.poisoned);
  unlockTaskSessionSlot(slot);
}

// The engine's error text is kept as the Run's diagnostic, cut to what the task keeps, and the
// cut is said in the completion; the engine's text is given back once.
TEST_F(WorkerRoad, AnEngineErrorTextLongerThanTheDiagnosticIsKeptCutAndMarkedSo) {
  for (const std::size_t length : {std::size_t{40}, std::size_t{512}, std::size_t{700}}) {
    SCOPED_TRACE(length);
    freedTexts = 0;
    scripted_.startRun = [length](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*,
                                  RunResultV1* result, AbiBuffer* error) -> AbiStatus {
      *result = RunResultV1{};
      error->bytes = static_cast<std::uint8_t*>(std::malloc(length));
      std::memset(error->bytes, 'e', length);
      error->length = length;
      return 1;
    };
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunSlot& run = runText(*task);
    EXPECT_EQ(run.completion.phase, 8);
    EXPECT_EQ(run.completion.outcome, 4);
    EXPECT_EQ(run.completion.sessionClass, 0);
    const std::size_t kept = std::min<std::size_t>(length, 512);
    ASSERT_EQ(run.completionCompanion, kept);
    EXPECT_EQ(std::string(run.worker.diagnostic, kept), std::string(kept, 'e'));
    EXPECT_EQ(run.completion.reportFlagA, length > 512 ? 1 : 0);
    EXPECT_EQ(run.completion.reportFlagB, 0);
    EXPECT_EQ(freedTexts.load(), 1);
    destroyTaskSlot(runtime_, *task);
  }
}

// A Run whose session began closing while it waited in the queue is refused at admission:
// interrupted by the session's close, the engine never called, its prepared input and
// diagnostic given back and the slot's Run marked done.
TEST_F(WorkerRoad, ARunWhoseSessionClosesBeforeItsWorkerStartsIsInterruptedUnrun) {
  HeldQueue queue;
  ASSERT_TRUE(queue.start(io_));
  runtime_.executor = queue.get();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "queued");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  ASSERT_EQ(slot.state, 1);
  ASSERT_NE(slot.diagnostic, nullptr);
  slot.state = 8;  // a close has begun
  unlockTaskSessionSlot(slot);
  queue.release();
  for (int i = 0; i < 30000 && run.worker.workerState.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(run.worker.workerState.load(), 3);
  EXPECT_EQ(run.completion.phase, 7);
  EXPECT_EQ(run.completion.outcome, 3);
  EXPECT_EQ(run.completion.causePresent, 1);
  EXPECT_EQ(run.completion.cause, 2);
  EXPECT_EQ(run.completion.sessionClass, 2);
  EXPECT_EQ(run.worker.titleState.load(), 3);
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.runDone);
  EXPECT_EQ(slot.diagnostic, nullptr);
  EXPECT_EQ(slot.state, 8);
  slot.state = 0;  // no close runs in this test
  unlockTaskSessionSlot(slot);
  queue.close();
  runtime_.executor = executor_;
}

// The wake after the lease's release is what tells the UI thread that the Run's work is gone:
// when it fails at the end of a Run, the process stops.
TEST_F(WorkerRoad, ARunWhoseLastWakeFailsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        struct FailingWake {
          static bool post(void*) noexcept { return false; }
        };
        TaskSlot* task = createTask();
        RunRequest request = prepareText(*task, "woken");
        request.lease->wake.context = nullptr;
        request.lease->wake.wake = &FailingWake::post;
        if (startLeasedRun(runtime_, request).has_value()) {
          for (int i = 0; i < 30000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      "required Run cleanup wake failed");
}

// An abort call still inside the engine when the Run returns is waited for: the worker settles
// the Run only once that call has come back.
TEST_F(WorkerRoad, TheWorkerSettlesTheRunOnlyAfterAnAbortStillInFlightReturns) {
  static TaskSessionSlot* slotSeen = nullptr;
  static RunSlot* runSeen = nullptr;
  static std::atomic<int> latchAtReturn{-1};
  latchAtReturn = -1;
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    for (;;) {
      lockTaskSessionSlot(*slotSeen);
      const bool inFlight = slotSeen->abortsInFlight != 0;
      unlockTaskSessionSlot(*slotSeen);
      if (inFlight) break;
      std::this_thread::yield();
    }
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 3;  // aborted
    return 0;
  };
  const auto engineAbort = scripted_.session.abortRun;
  // Held until the worker waits on the slot for it, or has settled the Run without waiting.
  scripted_.session.abortRun = [](Session*, std::uint64_t, std::uint32_t, AbiBuffer*) -> AbiStatus {
    while ((slotSeen->condition.counts.load() & 0xFFFF) == 0 && runSeen->completionLatch.load() != 2)
      std::this_thread::yield();
    latchAtReturn = runSeen->completionLatch.load();
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  slotSeen = task->session.slot;
  RunRequest request = prepareText(*task, "stop me");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  runSeen = &run;
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  bool inEngine = false;
  for (int i = 0; i < 30000 && !inEngine; ++i) {
    lockTaskSessionSlot(*slotSeen);
    inEngine = slotSeen->engineCallActive;
    unlockTaskSessionSlot(*slotSeen);
    if (!inEngine) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(inEngine);
  EXPECT_EQ(setRunControlState(run, 1), 1);  // the user's cancel, sent to the engine
  ASSERT_TRUE(waitSettled(*task, run));
  scripted_.session.abortRun = engineAbort;
  EXPECT_EQ(latchAtReturn.load(), 0) << "the Run was settled while its abort was still in the engine";
  EXPECT_EQ(run.completion.phase, 6);
  EXPECT_EQ(run.completion.outcome, 2);
  EXPECT_EQ(run.completion.cause, 0);
  EXPECT_EQ(slotSeen->abortsInFlight, 0u);
}

// A Run whose slot no longer holds it prepared when its worker starts is refused without an
// engine call: a slot that runs nothing or another Run refuses it as no such Run, a poisoned one
// as poisoned, a closed one as closing, and the Run carries the session class of the slot.
TEST_F(WorkerRoad, ARunRefusedAtAdmissionTakesItsOutcomeAndSessionClassFromTheSlot) {
  struct Case {
    const char* what;
    std::uint8_t state;
    bool anotherRun;
    std::uint8_t phase, outcome, cause, sessionClass;
  };
  const Case kCases[] = {
      {"idle", 0, false, 8, 5, 18, 0},
      {"running", 2, false, 8, 5, 18, 0},
      {"exporting a checkpoint", 6, false, 8, 5, 18, 0},
      {"poisoned", 7, false, 8, 5, 18, 1},
      {"closed", 9, false, 7, 3, 2, 2},
      {"prepared for another Run", 1, true, 8, 5, 18, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    HeldQueue queue;
    ASSERT_TRUE(queue.start(io_));
    runtime_.executor = queue.get();
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunRequest request = prepareText(*task, "queued");
    ASSERT_EQ(request.error, 0);
    const std::uint64_t runId = request.runId;
    RunSlot& run = task->runs[request.runIndex];
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    TaskSessionSlot& slot = *task->session.slot;
    // A closed slot has given its prepared Run back, as its close does.
    if (c.state == 9) cancelPreparedRun(slot, runId);
    lockTaskSessionSlot(slot);
    slot.state = c.state;
    if (c.anotherRun) slot.currentRunId = runId + 1000;
    unlockTaskSessionSlot(slot);
    queue.release();
    for (int i = 0; i < 30000 && run.worker.workerState.load() != 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run.worker.workerState.load(), 3);
    EXPECT_EQ(run.completion.phase, c.phase);
    EXPECT_EQ(run.completion.outcome, c.outcome);
    EXPECT_EQ(run.completion.causePresent, 1);
    EXPECT_EQ(run.completion.cause, c.cause);
    EXPECT_EQ(run.completion.sessionClass, c.sessionClass);
    EXPECT_EQ(run.worker.runControlState.load(), 3);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(scripted_.startRunCalls.load(), 0);
    // The slot keeps what it held; the prepared input still parked is withdrawn here.
    lockTaskSessionSlot(slot);
    EXPECT_EQ(slot.state, c.state);
    slot.currentRunId = runId;
    const bool parked = !slot.runDone;
    slot.state = parked ? 1 : 0;
    unlockTaskSessionSlot(slot);
    if (parked) cancelPreparedRun(slot, runId);
    queue.close();
    runtime_.executor = executor_;
    destroyTaskSlot(runtime_, *task);
  }
}

// A Run refused at admission takes its outcome from the abort reason recorded before its worker
// ran: a user cancel or a timeout ends it cancelled, a session close or a shutdown interrupted,
// each with its reason as the cause, and the engine is never called.
TEST_F(WorkerRoad, ARefusedRunEndsByTheAbortReasonRecordedBeforeItRan) {
  struct Case {
    std::uint8_t reason, phase, outcome, cause;
  };
  const Case kCases[] = {{1, 6, 2, 0}, {2, 6, 2, 1}, {3, 7, 3, 2}, {4, 7, 3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(int(c.reason));
    HeldQueue queue;
    ASSERT_TRUE(queue.start(io_));
    runtime_.executor = queue.get();
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    RunRequest request = prepareText(*task, "queued");
    ASSERT_EQ(request.error, 0);
    RunSlot& run = task->runs[request.runIndex];
    ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    slot.state = 8;  // a close has begun
    unlockTaskSessionSlot(slot);
    EXPECT_EQ(setRunControlState(run, c.reason), 0);  // not published yet: only recorded
    queue.release();
    for (int i = 0; i < 30000 && run.worker.workerState.load() != 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run.worker.workerState.load(), 3);
    EXPECT_EQ(run.completion.phase, c.phase);
    EXPECT_EQ(run.completion.outcome, c.outcome);
    EXPECT_EQ(run.completion.causePresent, 1);
    EXPECT_EQ(run.completion.cause, c.cause);
    EXPECT_EQ(run.completion.sessionClass, 2);
    lockTaskSessionSlot(slot);
    slot.state = 0;  // no close runs in this test
    unlockTaskSessionSlot(slot);
    queue.close();
    runtime_.executor = executor_;
    destroyTaskSlot(runtime_, *task);
  }
  EXPECT_EQ(scripted_.startRunCalls.load(), 0);
}

// A RunControl published over a slot that holds its Run inside the engine, with the slot put in
// each state by hand: the first stop is sent to the engine once with the first reason, and each
// later state gets its own answer in the order the slot is judged (another Run, then a finished
// one, then a closing session, then a stop already asked).
std::atomic<int> scriptedAborts{0};
std::atomic<std::uint32_t> scriptedAbortReason{0};
AbiStatus countAbort(Session*, std::uint64_t, std::uint32_t reason, AbiBuffer*) {
  ++scriptedAborts;
  scriptedAbortReason = reason;
  return 0;
}

TEST_F(WorkerRoad, APublishedRunControlAnswersEachStateOfItsSlot) {
  scriptedAborts = 0;
  const auto engineAbort = scripted_.session.abortRun;
  scripted_.session.abortRun = &countAbort;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  struct Saved {
    std::uint64_t runId, generation;
    bool runDone, engineCallActive, abortRequested, endCauseSet, waiting, answered, decoded;
    std::uint8_t state;
    std::uint32_t abortStatus;
  };
  lockTaskSessionSlot(slot);
  const Saved saved{slot.currentRunId,      slot.currentRunGeneration, slot.runDone,       slot.engineCallActive,
                    slot.abortRequested,    slot.endCauseSet,          slot.waitingAbortNotify,
                    slot.runAbortAnswered,  slot.runAbortDecoded,      slot.state,         slot.runAbortStatus};
  auto inEngine = [&] {
    slot.currentRunId = 41;
    slot.currentRunGeneration = 3;
    slot.runDone = false;
    slot.engineCallActive = true;
    slot.abortRequested = false;
    slot.endCauseSet = false;
    slot.state = 2;
  };
  inEngine();
  slot.waitingAbortNotify = true;
  unlockTaskSessionSlot(slot);
  RunSlot run;
  run.worker.controlSlot = &slot;
  run.worker.controlRunId = 41;
  run.worker.controlGeneration = 3;
  run.worker.runControlState.store(2);

  // A timeout: asked once, the engine told it is a timeout, the slot's end cause the timeout's.
  EXPECT_EQ(setRunControlState(run, 2), 1);
  EXPECT_EQ(scriptedAborts.load(), 1);
  EXPECT_EQ(scriptedAbortReason.load(), 2u);
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.abortRequested);
  EXPECT_FALSE(slot.waitingAbortNotify);
  EXPECT_TRUE(slot.endCauseSet);
  EXPECT_EQ(slot.endCause.kind, 0);
  EXPECT_EQ(slot.endCause.reason, 1);
  EXPECT_EQ(slot.abortsInFlight, 0u);
  EXPECT_TRUE(slot.runAbortAnswered);
  unlockTaskSessionSlot(slot);

  // A user cancel after it: already asked, nothing sent, the first reason kept everywhere.
  EXPECT_EQ(setRunControlState(run, 1), 2);
  EXPECT_EQ(requestRunControlAbort(run, {0, 0}), 1);
  EXPECT_EQ(scriptedAborts.load(), 1);
  EXPECT_EQ(run.worker.abortReason.load(), 2);
  EXPECT_EQ(slot.endCause.reason, 1);

  struct Case {
    const char* what;
    std::uint64_t generation;  // the slot's
    bool runDone;
    std::uint8_t state;
    bool abortRequested;
    std::uint8_t answer;
  };
  const Case cases[] = {
      {"another Run generation", 4, false, 2, false, 3},
      {"another Run, finished and closing", 4, true, 8, true, 3},
      {"finished", 3, true, 2, false, 2},
      {"finished while closing", 3, true, 8, true, 2},
      {"closing", 3, false, 8, false, 4},
      {"closed", 3, false, 9, false, 4},
      {"closing with a stop asked", 3, false, 8, true, 4},
      {"a stop asked", 3, false, 2, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lockTaskSessionSlot(slot);
    inEngine();
    slot.currentRunGeneration = c.generation;
    slot.runDone = c.runDone;
    slot.state = c.state;
    slot.abortRequested = c.abortRequested;
    unlockTaskSessionSlot(slot);
    EXPECT_EQ(requestRunControlAbort(run, {0, 0}), c.answer);
    EXPECT_EQ(scriptedAborts.load(), 1);
    lockTaskSessionSlot(slot);
    EXPECT_EQ(slot.abortRequested, c.abortRequested);
    EXPECT_FALSE(slot.endCauseSet);
    unlockTaskSessionSlot(slot);
  }

  // Outside the engine call the stop is recorded for the worker, and nothing is sent.
  lockTaskSessionSlot(slot);
  inEngine();
  slot.engineCallActive = false;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(requestRunControlAbort(run, {0, 3}), 0);
  EXPECT_EQ(scriptedAborts.load(), 1);
  EXPECT_TRUE(slot.abortRequested);
  EXPECT_EQ(slot.endCause.reason, 3);

  // An end cause the slot already holds (a close recorded its own) is kept.
  lockTaskSessionSlot(slot);
  inEngine();
  slot.engineCallActive = false;
  slot.endCause = {0, 2};
  slot.endCauseSet = true;
  unlockTaskSessionSlot(slot);
  EXPECT_EQ(requestRunControlAbort(run, {0, 0}), 0);
  EXPECT_TRUE(slot.abortRequested);
  EXPECT_EQ(slot.endCause.reason, 2);

  // A gate that closes, or whose count is saturated, takes no reference: nothing is asked and the
  // Run answers as one that no longer takes a stop. One below saturation still takes one, and
  // drops it again.
  SessionCallbackGate& gate = *slot.gate;
  const std::uint64_t held = gate.count.load();
  const struct {
    std::uint64_t count;
    std::uint8_t answer;
  } gates[] = {{kGateClosingBit - 2, 1}, {kGateClosingBit - 1, 3}, {kGateClosingBit, 3}, {kGateClosingBit + held, 3}};
  for (const auto& g : gates) {
    SCOPED_TRACE(g.count);
    lockTaskSessionSlot(slot);
    inEngine();
    unlockTaskSessionSlot(slot);
    run.worker.abortReason.store(0);
    gate.count.store(g.count);
    const int asked = scriptedAborts.load();
    EXPECT_EQ(setRunControlState(run, 1), g.answer);
    EXPECT_EQ(gate.count.load(), g.count);
    EXPECT_EQ(scriptedAborts.load(), asked + (g.answer == 1 ? 1 : 0));
    EXPECT_EQ(slot.abortRequested, g.answer == 1);
  }
  gate.count.store(held);

  // Retired: the Run no longer takes a stop.
  run.worker.runControlState.store(3);
  const int sent = scriptedAborts.load();
  EXPECT_EQ(setRunControlState(run, 1), 3);
  EXPECT_EQ(scriptedAborts.load(), sent);

  lockTaskSessionSlot(slot);
  slot.currentRunId = saved.runId;
  slot.currentRunGeneration = saved.generation;
  slot.runDone = saved.runDone;
  slot.engineCallActive = saved.engineCallActive;
  slot.abortRequested = saved.abortRequested;
  slot.endCauseSet = saved.endCauseSet;
  slot.waitingAbortNotify = saved.waiting;
  slot.runAbortAnswered = saved.answered;
  slot.runAbortDecoded = saved.decoded;
  slot.runAbortStatus = saved.abortStatus;
  slot.state = saved.state;
  unlockTaskSessionSlot(slot);
  scripted_.session.abortRun = engineAbort;
}

// An admitted Run asks the host's settle probe once it holds the session, before the engine is
// called, and again once it has settled the session, before its outcome is published.
TEST_F(WorkerRoad, AnAdmittedRunWaitsForTheSettleProbeBeforeAndAfterTheEngine) {
  static std::atomic<int> asked{0};
  static std::atomic<int> askedAtCall{-1};
  asked = 0;
  askedAtCall = -1;
  struct Probe {
    static std::uint8_t ask(void*) noexcept {
      ++asked;
      return 0;
    }
  };
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    askedAtCall = asked.load();
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 1;
    return 0;
  };
  host_->settleProbe = {nullptr, &Probe::ask, 1, 10};
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runText(*task);
  host_->settleProbe = {};
  EXPECT_EQ(run.completion.phase, 4);
  EXPECT_EQ(askedAtCall.load(), 1);
  EXPECT_EQ(asked.load(), 2);
}

// A stop asked for while the worker builds the time context, outside the slot's lock, is seen
// when the worker takes the lock again: the engine is never called and the Run is cancelled.
TEST_F(WorkerRoad, AStopAskedForWhileTheTimeContextIsBuiltEndsTheRunUnrun) {
  static std::atomic<int> engineCalls{0};
  engineCalls = 0;
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    ++engineCalls;
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 1;
    return 0;
  };
  struct Stopper {
    RunSlot* run = nullptr;
    std::uint8_t answer = 0;
    static LocalTimeReading read(void* self) noexcept {
      auto* s = static_cast<Stopper*>(self);
      s->answer = setRunControlState(*s->run, 1);  // the user's cancel
      return LocalTimeReading{};
    }
  } stopper;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "stopped early");
  ASSERT_EQ(request.error, 0);
  RunSlot& run = task->runs[request.runIndex];
  stopper.run = &run;
  const LocalTimeProvider saved = host_->localTime;
  host_->localTime = {&stopper, &Stopper::read};
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, run));
  host_->localTime = saved;
  EXPECT_EQ(stopper.answer, 1);  // the stop was asked for
  EXPECT_EQ(engineCalls.load(), 0);
  EXPECT_EQ(run.completion.phase, 6);
  EXPECT_EQ(run.completion.outcome, 2);  // cancelled
  EXPECT_EQ(run.completion.causePresent, 1);
  EXPECT_EQ(run.completion.cause, 0);  // user_cancel
  EXPECT_EQ(run.completion.sessionClass, 0);
}

// Every failure a callback can record, as the Run's cause: a failed callback (8) stopped by it
// ends as failed with the cause its class and detail give.
TEST(RunWorkerOutcome, EachRecordedCallbackFailureGivesItsCause) {
  struct Case {
    EndCause recorded;
    std::uint8_t cause;
  };
  const Case kCases[] = {
      {{2, 0}, 4}, {{2, 1}, 6}, {{2, 2}, 4}, {{2, 3}, 6},  // odd: ui_pipeline_failure
      {{3, 0}, 4}, {{3, 1}, 5}, {{3, 2}, 5}, {{3, 3}, 4},  // 1 and 2: queue_capacity_failure
      {{4, 0}, 4},                                         // the lost wake
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "class " << int{c.recorded.kind} << " detail " << int{c.recorded.reason});
    RunOutcomeFacts facts;
    facts.usableError = true;
    facts.causeSet = true;
    facts.cause = c.recorded;
    facts.status = 8;
    facts.engineCalled = true;
    const RunOutcome o = classifyRunOutcome(facts);
    EXPECT_EQ(o.phase, 8);
    EXPECT_EQ(o.outcome, 4);
    EXPECT_TRUE(o.causePresent);
    EXPECT_EQ(o.cause, c.cause);
  }
}

// The engine returns while a host request of the Run still waits for its answer: the worker
// ends that wait, poisons the session and waits until the request is given back before it
// settles the Run, which ends as a contract failure of a poisoned session.
TEST_F(WorkerRoad, AHostRequestStillPendingAfterTheEngineCallPoisonsTheSession) {
  static TaskSessionSlot* asked = nullptr;
  static std::thread asker;
  static std::atomic<std::uint32_t> askerAnswer{99};
  askerAnswer = 99;
  static const std::string sessionId(24, 'b');
  scripted_.startRun = [](Session* session, std::uint64_t runId, const RunInputV1*, const RunOptionsV1*,
                          RunResultV1* result, AbiBuffer*) -> AbiStatus {
    asker = std::thread([session, runId] {
      const std::string document =
          "{\"type\":\"permission\",\"request_id\":\"" + std::string(64, 'a') + "\",\"session_id\":\"" + sessionId +
          "\",\"run_id\":" + std::to_string(runId) +
          ",\"tool_call_id\":\"toolu_01\",\"tool\":{\"namespace\":\"builtin\",\"name\":\"Bash\",\"binding\":\"" +
          std::string(64, '0') + "\"},\"canonical_arguments_digest\":\"" + std::string(64, 'c') +
          "\",\"policy_generation\":\"3\",\"arguments_json\":\"{\\\"command\\\":\\\"touch x\\\"}\"" +
          ",\"responses\":[\"deny_once\",\"allow_once\"],\"candidate\":null}";
      HostRequestV1 id{};
      id.struct_size = 56;
      id.session = session;
      id.run_id = runId;
      id.session_id = reinterpret_cast<const std::uint8_t*>(sessionId.data());
      id.session_id_length = sessionId.size();
      HostReplyV1 answer{};
      askerAnswer = onHostRequest(asked, &id, reinterpret_cast<const std::uint8_t*>(document.data()),
                                  document.size(), &answer);
    });
    for (;;) {
      lockTaskSessionSlot(*asked);
      const bool parked = asked->requestPending;
      unlockTaskSessionSlot(*asked);
      if (parked || askerAnswer.load() != 99) break;
      std::this_thread::yield();
    }
    *result = RunResultV1{};
    result->struct_size = RUN_RESULT_V1_SIZE;
    result->stop_reason = 1;
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  asked = task->session.slot;
  RunSlot& run = runText(*task);
  asker.join();
  EXPECT_EQ(askerAnswer.load(), 1u);  // ended unanswered
  EXPECT_EQ(run.completion.phase, 8);
  EXPECT_EQ(run.completion.outcome, 5);  // dependency_contract_failure
  EXPECT_EQ(run.completion.cause, 18);
  EXPECT_EQ(run.completion.sessionClass, 1);
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  EXPECT_TRUE(slot.poisoned);
  EXPECT_EQ(slot.state, 7);
  EXPECT_FALSE(slot.requestPending);
  EXPECT_EQ(slot.requestDocument, nullptr);
  unlockTaskSessionSlot(slot);
}

}  // namespace
}  // namespace app::road_test
