// "orvane.tasks.compact" and "orvane.tasks.cancelCompact" over the real engine: a compaction
// after six finished Runs, the refusals, a cancel before the worker starts and a refused work
// item.
#include "app/commands/compact_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/base/app_log.h"
#include "app/commands/cancel_command.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/stores/job_queue.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/session_restore.h"

namespace app::commands::road_test {
namespace {

std::string longText(std::string_view head) { return std::string(head) + " " + std::string(1500, 'x'); }

class CompactRoad : public CommandRoad {
 protected:
  void TearDown() override {
    blocker_.release();
    CommandRoad::TearDown();
  }
  // Runs `count` turns of the task through the router, each folded in.
  void runTurns(TaskSlot& task, int count) {
    for (int i = 1; i <= count; ++i) {
      provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({longText("answer " + std::to_string(i))})));
      ASSERT_NE(router_.call(kRunMethod, runPayload(task.id, task.bindingEpoch, longText("request " + std::to_string(i))))
                    .find("\"accepted\":true"),
                std::string::npos);
      const std::uint64_t runId = task.activeOperationId;
      ASSERT_TRUE(runFolded(task, runId));
    }
  }
  std::string compact(std::uint64_t taskId = 1, std::uint64_t epoch = 1) {
    return router_.call(kCompactMethod, "{\"taskId\":\"" + std::to_string(taskId) + "\",\"expectedBindingEpoch\":\"" +
                                            std::to_string(epoch) + "\"}");
  }
  CompactionRow* row(TaskSlot& task, std::uint64_t id) {
    for (CompactionRow& r : task.compacts)
      if (r.present != 0 && r.id == id) return &r;
    return nullptr;
  }
  ::testing::AssertionResult rowPublished(TaskSlot& task, std::uint64_t id) {
    return stepUntil(
        [&] {
          CompactionRow* r = row(task, id);
          return r != nullptr && r->resultLatch.load() == 2 && task.activeOperationKind == 0 && task.leaseCounter == 0;
        },
        "the compaction row published and taken in");
  }
  // The engine's compaction answers `status` with `text` as its error text: a text of the test's,
  // which the engine's free leaves alone.
  void engineErrorText(std::string text, AbiStatus status) {
    errorText() = std::move(text);
    errorStatus() = status;
    scripted_.abi.freeAbiBuffer = [](AbiBuffer* buffer) {
      if (buffer->bytes == reinterpret_cast<std::uint8_t*>(errorText().data())) {
        buffer->bytes = nullptr;
        buffer->length = 0;
        return;
      }
      getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION)->freeAbiBuffer(buffer);
    };
    scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1*, AbiBuffer* error) -> AbiStatus {
      error->bytes = reinterpret_cast<std::uint8_t*>(errorText().data());
      error->length = errorText().size();
      return errorStatus();
    };
  }
  static std::string& errorText() {
    static std::string text;
    return text;
  }
  static AbiStatus& errorStatus() {
    static AbiStatus status = 0;
    return status;
  }
  // Occupies every Executor worker (and, with `fill`, every waiting slot) until released.
  ExecutorBlocker blocker_;
};

TEST_F(CompactRoad, ACompactionAfterFinishedRunsPublishesTheEnginesTokenCounts) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"no_history"})"));
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 6));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The user asked for six things."})));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->result.phase, kCompactCompacted);
  EXPECT_EQ(r->result.causePresent, 0);
  EXPECT_EQ(r->notRun, 0);
  EXPECT_GT(r->beforeContextTokens, r->afterContextTokens);
  EXPECT_GT(r->afterContextTokens, 0u);
  EXPECT_EQ(r->usage.inputTokens, 0u);
  // The session is usable again: another Run goes through.
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));

  EXPECT_EQ(compact(1, 2), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"binding_changed"})"));
  EXPECT_EQ(compact(0, 1), router_.failed("InvalidTaskCompactResult"));
  EXPECT_EQ(compact(4, 1), router_.ok(R"({"accepted":false,"taskId":"4","operationId":null,"reason":"task_unavailable"})"));
}

// The checkpoint files of the task in the checkpoint store.
std::vector<std::string> checkpointFiles(const std::string& root, std::uint64_t taskId) {
  std::vector<std::string> names;
  const std::filesystem::path folder = root + "/checkpoints/" + std::to_string(taskId);
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST_F(CompactRoad, ACompactionIsFollowedByACheckpointAnchoredToItThatTheTaskAdopts) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 6));
  ASSERT_TRUE(stepUntil([&] { return task->hasCheckpoint != 0 && task->leaseCounter == 0; }, "the Run's checkpoint"));
  ASSERT_EQ(task->checkpoint.terminalKind, 0);
  ASSERT_EQ(task->checkpoint.terminalId, 6u);
  const std::uint64_t runGeneration = task->checkpoint.blobGeneration;

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The user asked for six things."})));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  ASSERT_EQ(r->result.phase, kCompactCompacted);
  // The export's lease is held until the fold, so once the lease is back the checkpoint is in.
  EXPECT_EQ(r->followUp.state.load(), 4u);
  EXPECT_EQ(r->followUp.adopted, 1);
  EXPECT_EQ(r->coverage, 1);
  ASSERT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(task->checkpoint.terminalKind, 1);
  EXPECT_EQ(task->checkpoint.terminalId, 1u);
  EXPECT_EQ(task->checkpoint.lastCompactId, 1u);
  EXPECT_EQ(task->checkpoint.lastRunId, 6u);
  EXPECT_EQ(task->checkpoint.bindingEpoch, task->bindingEpoch);
  EXPECT_EQ(task->checkpoint.model.view(), task->model.view());
  EXPECT_GT(task->checkpoint.blobGeneration, runGeneration);
  EXPECT_EQ(task->checkpointAttempt, 0);
  // Only the compaction's file is left: the Run's checkpoint it superseded is gone.
  char digest[65];
  for (int i = 0; i < 32; ++i) std::snprintf(digest + 2 * i, 3, "%02x", task->checkpoint.blobDigest[i]);
  EXPECT_EQ(checkpointFiles(temp_.path(), 1),
            std::vector<std::string>{std::to_string(task->checkpoint.blobGeneration) + "-" + digest + ".ckpt"});

  // The next Run goes on from the compacted session and its checkpoint records the compaction.
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_TRUE(stepUntil([&] { return task->checkpoint.terminalId == 7 && task->leaseCounter == 0; }, "the next checkpoint"));
  EXPECT_EQ(task->checkpoint.terminalKind, 0);
  EXPECT_EQ(task->checkpoint.lastCompactId, 1u);
}

// A task's session restored after a compaction numbers its next compaction after the task's
// own rows, so that compaction is accepted and taken in like the first.
TEST_F(CompactRoad, ACompactionAfterARestoreIsNumberedAfterTheTasksRows) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 6));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The user asked for six things."})));
  ASSERT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  ASSERT_TRUE(stepUntil([&] { return task->checkpoint.terminalKind == 1 && task->leaseCounter == 0; },
                        "the compaction's checkpoint"));
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)) & 0xFFFF, 0u);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  const RestoreStart restore = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
  ASSERT_EQ(restore.error, 0) << errorName(static_cast<Error>(restore.error));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  ASSERT_EQ(taskSessionState(*task), 1);

  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The user asked for seven things."})));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"2","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 2));
  EXPECT_EQ(row(*task, 2)->result.phase, kCompactCompacted);
}

// A Run cancelled before it reached the engine needs no checkpoint (its coverage is excluded):
// the compaction that follows is recorded after the last Run its session holds, so the checkpoint
// anchored to the compaction covers the task and is adopted. A task whose only finished Run is
// such a one has no history to compact.
TEST_F(CompactRoad, ARunThatNeedsNoCoverageIsNotTheRunACompactionFollows) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 6));
  ASSERT_TRUE(stepUntil([&] { return task->hasCheckpoint != 0 && task->leaseCounter == 0; }, "the Run's checkpoint"));
  TaskSlot* fresh = createTask();
  ASSERT_NE(fresh, nullptr);
  // One more Run of each task, taken back out of the queue before it starts.
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  for (TaskSlot* t : {task, fresh}) {
    const std::string id = std::to_string(t->id);
    const std::string runId = t == task ? "7" : "1";
    ASSERT_EQ(router_.call(kRunMethod, runPayload(t->id, t->bindingEpoch, "never started")),
              router_.ok(R"({"accepted":true,"taskId":")" + id + R"(","runId":")" + runId + R"(","reason":null})"));
    ASSERT_EQ(router_.call(kCancelMethod, R"({"taskId":")" + id + R"(","runId":")" + runId + R"("})"),
              router_.ok(R"({"taskId":")" + id + R"(","runId":")" + runId + R"(","cancelRequested":true})"));
    ASSERT_TRUE(runFolded(*t, std::stoull(runId)));
    ASSERT_EQ(findRun(*t, std::stoull(runId))->coverage, 2);
  }
  blocker_.release();

  EXPECT_EQ(compact(fresh->id, fresh->bindingEpoch),
            router_.ok(R"({"accepted":false,"taskId":"2","operationId":null,"reason":"no_history"})"));
  for (const CompactionRow& r : fresh->compacts) EXPECT_EQ(r.present, 0);

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"The user asked for six things."})));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_NE(row(*task, 1), nullptr);
  EXPECT_EQ(row(*task, 1)->afterRunId, 6u);
  ASSERT_TRUE(rowPublished(*task, 1));
  ASSERT_EQ(row(*task, 1)->result.phase, kCompactCompacted);
  EXPECT_EQ(row(*task, 1)->coverage, 1);
  EXPECT_EQ(task->checkpoint.terminalKind, 1);
  EXPECT_EQ(task->checkpoint.terminalId, 1u);
  EXPECT_EQ(task->checkpoint.lastRunId, 6u);
}

TEST_F(CompactRoad, AQueuedInputRefusesBeforeThePump) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  int pumped = 0;
  context_.pump.reviewStart = {&pumped, [](void* c, TaskRuntime&) noexcept {
                                 ++*static_cast<int*>(c);
                                 return false;
                               }};
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInputId = 1;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"queued_input_present"})"));
  EXPECT_EQ(pumped, 0);
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
  context_.pump.reviewStart = {};
}

TEST_F(CompactRoad, ACancelBeforeTheWorkerStartsAbortsWithTheUsersCause) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  EXPECT_EQ(router_.call(kCancelCompactMethod, R"({"taskId":"1","operationId":"2"})"), router_.failed("NoSuchCompact"));
  AppLogCapture log;
  EXPECT_EQ(router_.call(kCancelCompactMethod, R"({"taskId":"1","operationId":"1"})"),
            router_.ok(R"({"taskId":"1","operationId":"1","cancelRequested":true})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("Executor removed queued compact"), std::string::npos);
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->result.phase, kCompactAborted);
  EXPECT_EQ(r->result.causePresent, 1);
  EXPECT_EQ(r->result.cause, kCauseUserCancel);
  EXPECT_EQ(r->notRun, 1);
  EXPECT_EQ(r->sessionHealth, 0) << "a user's cancel leaves the session usable";
  // Taken into the task, the compaction is no longer one a cancel can reach, though its row stays.
  EXPECT_EQ(router_.call(kCancelCompactMethod, R"({"taskId":"1","operationId":"1"})"), router_.failed("NoSuchCompact"));
  blocker_.release();
  // The session took no harm.
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
}

// The engine's compaction, counted: tests that must never reach the engine read the count.
std::atomic<int> compactCalls{0};
AbiStatus countedCompactSession(Session*, std::uint64_t, CompactResultV1* result, AbiBuffer*) {
  ++compactCalls;
  result->struct_size = 88;
  result->outcome = 1;
  return 0;
}

// An abort the session recorded before the worker reached the engine: the engine is never asked,
// the compaction ends aborted and not run with the recorded cause, and no checkpoint follows it.
TEST_F(CompactRoad, AnAbortRecordedBeforeTheEngineCallEndsUnrunWithoutACheckpoint) {
  compactCalls.store(0);
  scripted_.settings.compactSession = &countedCompactSession;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_TRUE(stepUntil([&] { return task->hasCheckpoint != 0 && task->leaseCounter == 0; }, "the Run's checkpoint"));
  const std::vector<std::string> checkpoints = checkpointFiles(temp_.path(), 1);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  ASSERT_EQ(slot.state, 4);
  slot.compactionCancelled = true;
  slot.compactionCause = 2;  // a close of the session
  slot.compactionCauseSet = true;
  unlockTaskSessionSlot(slot);
  blocker_.release();
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(compactCalls.load(), 0);
  EXPECT_EQ(r->result.phase, kCompactAborted);
  EXPECT_EQ(r->result.cause, kCauseSessionClose);
  EXPECT_EQ(r->notRun, 1);
  EXPECT_EQ(r->followUp.state.load(), 0u) << "nothing was compacted to checkpoint";
  EXPECT_EQ(task->checkpoint.terminalKind, 0);
  EXPECT_EQ(task->checkpoint.lastCompactId, 0u);
  EXPECT_EQ(checkpointFiles(temp_.path(), 1), checkpoints);
}

// A queued compaction whose session no longer holds its reservation when the cancel takes it
// back: the breach is logged with the compaction's id and the application goes on; the row still
// ends aborted and the leases come back.
TEST_F(CompactRoad, AReservationLostBeforeTheCancelIsLoggedAndTheApplicationGoesOn) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  TaskSessionSlot& slot = *task->session.slot;
  lockTaskSessionSlot(slot);
  poisonSessionSlot(slot);
  unlockTaskSessionSlot(slot);
  AppLogCapture log;
  EXPECT_EQ(router_.call(kCancelCompactMethod, R"({"taskId":"1","operationId":"1"})"),
            router_.ok(R"({"taskId":"1","operationId":"1","cancelRequested":true})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  EXPECT_EQ(row(*task, 1)->result.phase, kCompactAborted);
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "error: Executor removed queued compact 1, but Agent rejected prepared cancellation: "
                       "NoSuchCompact\n"),
            1);
  EXPECT_EQ(slot.state, 7);  // left as it was found
  blocker_.release();
}

// A cancel that reaches the engine while it compacts: the engine's answer to the abort decides
// whether the "aborted" result it then returns can be trusted. An answer that leaves the engine's
// word in doubt turns the compaction into a broken contract that poisons the session.
TEST_F(CompactRoad, TheEnginesAnswerToACompactionAbortDecidesWhetherItsResultIsTrusted) {
  static std::atomic<bool> inEngine{false};
  static std::atomic<bool> cancelled{false};
  static std::atomic<AbiStatus> abortAnswer{0};
  // What the engine answers the compaction itself, once the abort reached it.
  static std::atomic<AbiStatus> engineStatus{0};
  static std::atomic<std::uint32_t> engineOutcome{4};
  scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1* result, AbiBuffer*) -> AbiStatus {
    inEngine.store(true);
    while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (engineStatus.load() != 0) return engineStatus.load();
    result->struct_size = 88;
    result->outcome = engineOutcome.load();
    return 0;
  };
  scripted_.settings.abortCompact = [](Session*, std::uint64_t, AbiBuffer*) -> AbiStatus { return abortAnswer.load(); };
  struct Case {
    AbiStatus answer;
    AbiStatus status;  // the compaction's own status
    std::uint32_t outcome;  // and its outcome, with status 0
    std::uint8_t phase;
    std::int16_t cause;  // -1: none
    std::uint8_t health;
  };
  const Case kCases[] = {
      {0, 0, 4, kCompactAborted, kCauseUserCancel, 0},
      {17, 0, 4, kCompactAborted, kCauseUserCancel, 0},
      {3, 0, 4, kCompactFailed, kCauseContractFailure, 1},
      {26, 0, 4, kCompactFailed, kCauseContractFailure, 1},
      // An abort the engine accepted must end in "aborted": a finished compaction or a plain
      // failure after it breaks the contract.
      {0, 0, 1, kCompactFailed, kCauseContractFailure, 1},
      {0, 3, 0, kCompactFailed, kCauseContractFailure, 1},
      // An abort the engine found stale leaves the compaction's own result standing.
      {17, 0, 1, kCompactCompacted, -1, 0},
  };
  std::uint64_t taskId = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "abort answered with status " << c.answer);
    // A poisoned session takes no second compaction: each case gets its own task.
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    taskId = task->id;
    ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
    inEngine.store(false);
    cancelled.store(false);
    abortAnswer.store(c.answer);
    engineStatus.store(c.status);
    engineOutcome.store(c.outcome);
    const std::string id = std::to_string(taskId);
    ASSERT_EQ(compact(taskId, task->bindingEpoch),
              router_.ok(R"({"accepted":true,"taskId":")" + id + R"(","operationId":"1","reason":null})"));
    while (!inEngine.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(router_.call(kCancelCompactMethod, R"({"taskId":")" + id + R"(","operationId":"1"})"),
              router_.ok(R"({"taskId":")" + id + R"(","operationId":"1","cancelRequested":true})"));
    cancelled.store(true);
    ASSERT_TRUE(rowPublished(*task, 1));
    CompactionRow* r = row(*task, 1);
    EXPECT_EQ(r->result.phase, c.phase);
    EXPECT_EQ(r->result.causePresent, c.cause >= 0 ? 1 : 0);
    if (c.cause >= 0) {
      EXPECT_EQ(r->result.cause, c.cause);
    }
    EXPECT_EQ(r->sessionHealth, c.health);
    EXPECT_EQ(r->notRun, 0);
  }
}

// A session closed under a compaction inside the engine (the quit closing every session, or a
// release): the close records its reason on the session and aborts the engine's call, and the
// "aborted" the engine then returns carries the close's cause, not an abort of the engine's own.
TEST_F(CompactRoad, AnAbortTheSessionsCloseRecordedGivesTheAbortedCompactionItsCause) {
  static std::atomic<bool> inEngine{false};
  static std::atomic<bool> aborted{false};
  scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1* result, AbiBuffer*) -> AbiStatus {
    inEngine.store(true);
    while (!aborted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result->struct_size = 88;
    result->outcome = 4;  // aborted
    return 0;
  };
  scripted_.settings.abortCompact = [](Session*, std::uint64_t, AbiBuffer*) -> AbiStatus {
    aborted.store(true);
    return 0;
  };
  struct Case {
    std::uint8_t reason;  // the close's reason
    std::uint8_t cause;
  };
  const Case kCases[] = {{3, kCauseAppShutdown}, {2, kCauseSessionClose}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "closed for reason " << int{c.reason});
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
    inEngine.store(false);
    aborted.store(false);
    const std::string id = std::to_string(task->id);
    ASSERT_EQ(compact(task->id, task->bindingEpoch),
              router_.ok(R"({"accepted":true,"taskId":")" + id + R"(","operationId":"1","reason":null})"));
    while (!inEngine.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    TaskSessionSlot& slot = *task->session.slot;
    // The close waits for the compaction's job to give the session back.
    std::thread closer([&slot, reason = c.reason] { (void)closeSessionSlot(slot, reason); });
    ASSERT_TRUE(rowPublished(*task, 1));
    closer.join();
    CompactionRow* r = row(*task, 1);
    EXPECT_EQ(r->result.phase, kCompactAborted);
    EXPECT_EQ(r->result.causePresent, 1);
    EXPECT_EQ(r->result.cause, c.cause);
    EXPECT_EQ(r->sessionHealth, 2);
    EXPECT_EQ(r->notRun, 0);
  }
}

// Deleting a task whose compaction is inside the engine asks the compaction to stop as a close
// would: the engine's abort is called, the compaction ends aborted for the session's close and
// its lease comes back, and only then is the task removed.
TEST_F(CompactRoad, DeletingATaskStopsItsCompactionInsideTheEngine) {
  static std::atomic<bool> inEngine{false};
  static std::atomic<bool> aborted{false};
  inEngine.store(false);
  aborted.store(false);
  scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1* result, AbiBuffer*) -> AbiStatus {
    inEngine.store(true);
    while (!aborted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    result->struct_size = 88;
    result->outcome = 4;  // aborted
    return 0;
  };
  scripted_.settings.abortCompact = [](Session*, std::uint64_t, AbiBuffer*) -> AbiStatus {
    aborted.store(true);
    return 0;
  };
  // The engine lets go of the compaction when the test ends, whatever the deletion did.
  struct LetGo {
    ~LetGo() { aborted.store(true); }
  } letGo;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_EQ(compact(task->id, task->bindingEpoch),
            router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  while (!inEngine.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task->archived = 1;
  EXPECT_EQ(router_.call("orvane.tasks.delete", R"({"taskId":"1"})"), router_.ok(R"({"taskId":"1","deleting":true})"));
  EXPECT_EQ(task->present, 1) << "the compaction still holds the task's lease";
  for (int i = 0; i < 2000 && !aborted.load(); ++i) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(aborted.load()) << "the deletion never asked the engine to abort the compaction";
  CompactionRow* r = row(*task, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->stopKind.load(), 3);  // a session close
  aborted.store(true);
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
}

// An engine error text longer than the diagnostic buffer is shown cut and marked truncated.
TEST_F(CompactRoad, AnEngineErrorTextLongerThanTheDiagnosticIsMarkedTruncated) {
  engineErrorText(std::string(600, 'e'), 10);  // resource limit: a plain failure
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->result.phase, kCompactFailed);
  EXPECT_EQ(r->result.cause, kCauseResourceLimit);
  EXPECT_EQ(r->sessionHealth, 0);
  EXPECT_EQ(r->diagnostic.view(), std::string(512, 'e'));
  EXPECT_EQ(r->diagnosticTruncated, 1);
  EXPECT_EQ(r->diagnosticRedacted, 0);

  // A host configured with no room for the text keeps none of it, and says it was cut.
  TaskSlot* second = createTask();
  ASSERT_NE(second, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*second, 1));
  host_->limits.diagnosticCapacity = 0;
  EXPECT_EQ(compact(second->id, second->bindingEpoch),
            router_.ok(R"({"accepted":true,"taskId":"2","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*second, 1));
  host_->limits.diagnosticCapacity = 512;
  r = row(*second, 1);
  EXPECT_EQ(r->result.cause, kCauseResourceLimit);
  EXPECT_EQ(r->diagnostic.size, 0u);
  EXPECT_EQ(r->diagnosticTruncated, 1);
}

// The worker pool's shutdown with every Executor thread busy: a queued compaction and a queued
// Run are taken off the queue unrun, end for the shutdown, and give their leases and their Task
// Sessions back.
TEST_F(CompactRoad, AtShutdownAQueuedCompactionAndAQueuedRunEndUnrunWithTheirLeasesBack) {
  TaskSlot* compacting = createTask();
  ASSERT_NE(compacting, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*compacting, 1));
  TaskSlot* running = createTask();
  ASSERT_NE(running, nullptr);
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_));
  EXPECT_EQ(compact(compacting->id),
            router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(running->id, running->bindingEpoch, "never started")),
            router_.ok(R"({"accepted":true,"taskId":"2","runId":"1","reason":null})"));
  RunSlot& run = running->runs[0];
  ASSERT_NE(run.completionLatch.load(), 2);
  // The Executor's threads go back once its queue is closing: the queued jobs were taken off it
  // then.
  std::thread letGo([&] {
    while (jobQueueHasRoom(executor_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    blocker_.release();
  });
  EXPECT_EQ(workerPoolShutdown(runtime_), 0);
  letGo.join();

  CompactionRow* r = row(*compacting, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->resultLatch.load(), 2);
  EXPECT_EQ(r->result.phase, kCompactAborted);
  EXPECT_EQ(r->result.cause, kCauseAppShutdown);
  EXPECT_EQ(r->notRun, 1);
  EXPECT_EQ(r->sessionHealth, 2) << "dropped for the shutdown: the session is closed";
  EXPECT_EQ(run.completionLatch.load(), 2);
  EXPECT_EQ(run.completion.phase & 0xF, 7);
  EXPECT_EQ(run.completion.outcome & 7, 3);
  EXPECT_EQ(run.completion.cause & 0x1F, 3) << "app_shutdown";
  for (TaskSlot* task : {compacting, running}) {
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), 0u);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
  }
}

TEST_F(CompactRoad, ARefusedWorkItemStillAnswersAcceptedAndTheRowFails) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_NO_FATAL_FAILURE(blocker_.block(executor_, true));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  CompactionRow* r = row(*task, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->resultLatch.load(), 2);
  EXPECT_EQ(r->result.phase, kCompactFailed);
  EXPECT_EQ(r->result.cause, kCauseResourceLimit);
  EXPECT_EQ(r->notRun, 1);
  EXPECT_EQ(r->sessionHealth, 0);
  EXPECT_EQ(r->absorbed, 1);
  EXPECT_EQ(r->coverage, 2);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(sessionState(*task->session.slot), 0) << "the reservation went back with the refused job";
  blocker_.release();
  // The Task Session took no harm: the next Run goes through.
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
}

// A host allocator that refuses by size: every block of `size` (`only` false), or every block
// but those of `size` (`only` true); the compaction's room for the engine's text is given a size
// nothing else asks for.
struct SizeFilteringAllocator {
  std::size_t size = 0;
  bool only = false;
  std::atomic<int> refusals{0};
  StateAllocator inner;
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};
  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<SizeFilteringAllocator*>(self);
    if ((size == me->size) != me->only) {
      ++me->refusals;
      return nullptr;
    }
    return me->inner.allocate(size, alignment);
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    static_cast<SizeFilteringAllocator*>(self)->inner.free(block, size, alignment);
  }
};

// The room for the engine's error text is taken with the reservation: a refusal fails the method
// with OutOfMemory before the session is reserved, and the worker never allocates for the text.
// A session host that is closing refuses the reservation with RuntimeShuttingDown. Either way the
// task, its rows, its leases and its session are left as they were.
TEST_F(CompactRoad, TheReservationFailsForNoRoomAndForAClosingHostLeavingEverythingAsItWas) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  auto untouched = [&] {
    for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), 0u);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
  };
  SizeFilteringAllocator refusing;
  refusing.size = 777;
  refusing.inner = host_->allocator;
  host_->limits.diagnosticCapacity = 777;
  host_->allocator = refusing.allocator;
  EXPECT_EQ(compact(), router_.failed("OutOfMemory"));
  host_->allocator = refusing.inner;
  EXPECT_EQ(refusing.refusals.load(), 1);
  untouched();

  host_->closing.store(1);
  EXPECT_EQ(compact(), router_.failed("RuntimeShuttingDown"));
  host_->closing.store(0);
  untouched();

  // The room is the host's: an engine text longer than it is cut to it and marked truncated.
  engineErrorText(std::string(900, 'e'), 1);
  host_->limits.diagnosticCapacity = 300;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"))
      << "the reservations refused took no operation id";
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->result.phase, kCompactFailed);
  EXPECT_EQ(r->result.cause, kCauseAgentFailure);
  EXPECT_EQ(r->diagnostic.view(), std::string(300, 'e'));
  EXPECT_EQ(r->diagnosticTruncated, 1);
  host_->limits.diagnosticCapacity = 512;
}

// What fails after the reservation gives back all that was taken: a diagnostic the state's byte
// budget has no room for refuses with "capacity_reached", and a job record the host's allocator
// refuses fails the method with OutOfMemory. Either way the rows, the leases, the budget and the
// Task Session are as they were, and the next compaction goes through.
TEST_F(CompactRoad, AFailureAfterTheReservationGivesBackAllItTook) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  const std::uint64_t budgetUsed = wb_->budgetUsed;
  auto untouched = [&] {
    for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), 0u);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
    EXPECT_EQ(wb_->budgetUsed, budgetUsed);
  };
  const std::uint64_t budgetLimit = wb_->limits.budgetLimit;
  wb_->limits.budgetLimit = budgetUsed + wb_->limits.diagnosticBytes - 1;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"capacity_reached"})"));
  wb_->limits.budgetLimit = budgetLimit;
  untouched();

  SizeFilteringAllocator only;
  only.size = 777;
  only.only = true;
  only.inner = host_->allocator;
  host_->limits.diagnosticCapacity = 777;
  host_->allocator = only.allocator;
  EXPECT_EQ(compact(), router_.failed("OutOfMemory"));
  host_->allocator = only.inner;
  host_->limits.diagnosticCapacity = 512;
  EXPECT_GE(only.refusals.load(), 1);
  untouched();

  // The save before the start refused for want of memory, which it does not count as done: the
  // active operation, the recent order and its counter go back too.
  const std::uint64_t recentOrder = task->recentOrder, nextRecentOrder = wb_->nextTaskRecentOrder;
  SizeFilteringAllocator saving;
  saving.size = static_cast<std::size_t>(wb_->limits.diagnosticBytes);
  saving.only = true;
  saving.inner = *wb_->allocator;
  const StateAllocator* workbenchAllocator = wb_->allocator;
  wb_->allocator = &saving.allocator;
  EXPECT_EQ(compact(), router_.failed("OutOfMemory"));
  wb_->allocator = workbenchAllocator;
  EXPECT_GE(saving.refusals.load(), 1);
  untouched();
  EXPECT_EQ(task->recentOrder, recentOrder);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextRecentOrder);

  // A binding not yet bound is found by the binding check that yields the secret list, once the
  // reservation and the diagnostic's room are taken: both go back.
  task->bindingState = 1;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"binding_unavailable"})"));
  task->bindingState = 2;
  untouched();

  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"5","reason":null})"))
      << "each reservation given back took its id";
  ASSERT_TRUE(rowPublished(*task, 5));
}

// An engine error text that quotes the task's credential: the row shows it masked, and the
// room the text was copied into is wiped before it goes back to the host's allocator.
TEST_F(CompactRoad, AnEngineErrorTextQuotingTheCredentialIsMaskedAndWipedFromItsRoom) {
  engineErrorText("the provider refused " + std::string(kKey) + " for this summary", 3);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->diagnosticRedacted, 1);
  EXPECT_EQ(r->diagnostic.view().find(kKey), std::string_view::npos) << r->diagnostic.view();
  EXPECT_NE(r->diagnostic.view().find("the provider refused"), std::string_view::npos);
  EXPECT_EQ(keys_.freedInClear.load(), 0) << "the engine's text went back to the allocator unwiped";
}

// The engine's answer to a compaction, status by status: a valid result gives its phase, a plain
// failure leaves the session usable, a failure of the engine poisons it, and a result that breaks
// the record's contract (a reserved word set, an unknown outcome, a status outside the contract)
// fails with dependency_contract_failure and poisons the session.
TEST_F(CompactRoad, TheEnginesAnswerToACompactionGivesThePhaseTheCauseAndTheSessionsHealth) {
  struct Case {
    const char* name;
    AbiStatus status;
    std::uint32_t size, outcome;
    std::uint64_t reserved;
    std::uint8_t phase;
    std::int16_t cause;  // -1: none
    std::uint8_t health;
  };
  static const Case* current = nullptr;
  const Case kCases[] = {
      {"compacted", 0, 88, 1, 0, kCompactCompacted, -1, 0},
      {"no change", 0, 88, 2, 0, kCompactNoChange, -1, 0},
      {"degraded", 0, 88, 3, 0, kCompactDegraded, -1, 0},
      {"aborted by the engine alone", 0, 88, 4, 0, kCompactAborted, kCauseAgentFailure, 0},
      {"a reserved word set", 0, 88, 1, 1, kCompactFailed, kCauseContractFailure, 1},
      {"an unknown outcome", 0, 88, 5, 0, kCompactFailed, kCauseContractFailure, 1},
      {"a record of another size", 0, 80, 1, 0, kCompactFailed, kCauseContractFailure, 1},
      {"invalid argument", 1, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 0},
      {"busy", 3, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 0},
      {"resource limit", 10, 0, 0, 0, kCompactFailed, kCauseResourceLimit, 0},
      {"stale compact operation", 17, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 0},
      {"checkpoint budget required", 18, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 0},
      {"out of memory", 2, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 1},
      {"invalid state", 6, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 1},
      {"an engine error", 9, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 1},
      {"an engine error of the other kind", 7, 0, 0, 0, kCompactFailed, kCauseAgentFailure, 1},
      {"a status outside the contract", 4, 0, 0, 0, kCompactFailed, kCauseContractFailure, 1},
      {"a status past the last", 29, 0, 0, 0, kCompactFailed, kCauseContractFailure, 1},
  };
  scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1* result, AbiBuffer*) -> AbiStatus {
    result->struct_size = current->size;
    result->outcome = current->outcome;
    result->tokens_before = 40;
    result->tokens_after = 10;
    result->reserved[2] = current->reserved;
    return current->status;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    current = &c;
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
    const std::string id = std::to_string(task->id);
    ASSERT_EQ(compact(task->id, task->bindingEpoch),
              router_.ok(R"({"accepted":true,"taskId":")" + id + R"(","operationId":"1","reason":null})"));
    ASSERT_TRUE(rowPublished(*task, 1));
    CompactionRow* r = row(*task, 1);
    EXPECT_EQ(r->result.phase, c.phase);
    EXPECT_EQ(r->result.causePresent, c.cause >= 0 ? 1 : 0);
    if (c.cause >= 0) {
      EXPECT_EQ(r->result.cause, c.cause);
    }
    EXPECT_EQ(r->sessionHealth, c.health);
    EXPECT_EQ(r->notRun, 0);
    const bool valid = c.phase != kCompactFailed;
    EXPECT_EQ(r->beforeContextTokens, valid ? 40u : 0u);
    EXPECT_EQ(r->afterContextTokens, valid ? 10u : 0u);
  }
}

// An error text with a length and no bytes breaks the engine's contract, whatever the status and
// the result say: the compaction fails as such, with no token counts, and poisons the session.
TEST_F(CompactRoad, AnErrorTextWithALengthButNoBytesIsABrokenContract) {
  // The engine's own buffers (the turn's, the checkpoint's description) are still freed; only
  // the broken one, a length without bytes, is merely emptied.
  static void (*engineFree)(AbiBuffer*) = nullptr;
  engineFree = scripted_.abi.freeAbiBuffer;
  scripted_.abi.freeAbiBuffer = [](AbiBuffer* buffer) {
    if (buffer->bytes != nullptr) return engineFree(buffer);
    buffer->length = 0;
  };
  scripted_.settings.compactSession = [](Session*, std::uint64_t, CompactResultV1* result, AbiBuffer* error) -> AbiStatus {
    result->struct_size = 88;
    result->outcome = 1;
    result->tokens_before = 40;
    result->tokens_after = 10;
    error->bytes = nullptr;
    error->length = 5;
    return 0;
  };
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  CompactionRow* r = row(*task, 1);
  EXPECT_EQ(r->result.phase, kCompactFailed);
  EXPECT_EQ(r->result.causePresent, 1);
  EXPECT_EQ(r->result.cause, kCauseContractFailure);
  EXPECT_EQ(r->sessionHealth, 1);
  EXPECT_EQ(r->beforeContextTokens, 0u);
  EXPECT_EQ(r->diagnostic.size, 0u);
}

// The refusals of the checks before the reservation, each with its reason word, leaving the task
// as it was; a refused task keeps its Task Session idle and takes a compaction afterwards.
TEST_F(CompactRoad, EachCheckBeforeTheReservationRefusesWithItsWord) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  // A lease refuses only while the checkpoint store has not answered ready.
  ASSERT_NE(wb_->checkpointHealth.load(), 1);
  auto refused = [](std::string_view word) {
    return CommandRouter::ok(std::string(R"({"accepted":false,"taskId":"1","operationId":null,"reason":")") +
                             std::string(word) + "\"}");
  };
  struct Case {
    const char* name;
    void (*edit)(TaskSlot&, bool undo);
    std::string want;
  };
  const Case kCases[] = {
      {"every row in use",
       [](TaskSlot& t, bool undo) {
         for (CompactionRow& r : t.compacts) r.present = undo ? 0 : 1;
       },
       refused("capacity_reached")},
      {"an operation active",
       [](TaskSlot& t, bool undo) {
         t.activeOperationKind = undo ? 0 : 3;
         t.activeOperationId = undo ? 0 : 9;
       },
       refused("task_busy")},
      {"a worker lease still held",
       [](TaskSlot& t, bool undo) { std::atomic_ref<std::uint64_t>(t.leaseCounter).store(undo ? 0 : 1); },
       refused("task_busy")},
      {"a Run's published completion not yet taken in",
       [](TaskSlot& t, bool undo) {
         for (RunSlot& r : t.runs)
           if (r.present != 0) r.completionFolded = undo ? 1 : 0;
       },
       refused("task_busy")},
      {"a binding made for another execution generation",
       [](TaskSlot& t, bool undo) { t.boundBinding.executionGeneration += undo ? -1 : 1; },
       refused("binding_unavailable")},
      {"a binding made for another protocol",
       [](TaskSlot& t, bool undo) { t.boundBinding.protocol ^= 1; (void)undo; },
       refused("binding_unavailable")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.edit(*task, false);
    EXPECT_EQ(compact(), c.want);
    c.edit(*task, true);
    for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
  }
  // The quit refuses before the task is looked at, and takes nothing.
  wb_->shuttingDown = 1;
  EXPECT_EQ(compact(), refused("shutting_down"));
  wb_->shuttingDown = 0;
  for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
}

// The admission facts come from a hook that may run code of its own: after it the task is looked
// up again, and a binding replaced while it ran refuses as "binding_changed" with nothing taken.
TEST_F(CompactRoad, ABindingReplacedWhileTheAdmissionHookRanRefuses) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  struct Hook {
    TaskRuntime* runtime = nullptr;
    TaskSlot* task = nullptr;
    bool rebind = false;
  };
  static Hook hook;
  hook = Hook{&runtime_, task, true};
  context_.pump.services.context = &hook;
  context_.pump.services.readAdmissionFacts = [](void* c, const TaskFactsRequest& request) noexcept {
    Hook& h = *static_cast<Hook*>(c);
    if (h.rebind) {
      ++h.task->bindingEpoch;
      h.rebind = false;
    }
    return readTaskAdmissionFacts(h.runtime, request);
  };
  EXPECT_EQ(compact(1, 1), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"binding_changed"})"));
  EXPECT_FALSE(hook.rebind) << "the hook was asked";
  for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  --task->bindingEpoch;
  EXPECT_EQ(compact(1, 1), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"1","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 1));
  context_.pump.services = {};
}

// A task gone while the admission hook ran (the facts it read still admitted it) is refused as
// unavailable: the command finds its task again after the hook instead of using the old record.
TEST_F(CompactRoad, ATaskGoneWhileTheAdmissionHookRanIsUnavailable) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  struct Hook {
    TaskRuntime* runtime = nullptr;
    TaskSlot* task = nullptr;
    bool remove = false;
  };
  static Hook hook;
  hook = Hook{&runtime_, task, true};
  context_.pump.services.context = &hook;
  context_.pump.services.readAdmissionFacts = [](void* c, const TaskFactsRequest& request) noexcept {
    Hook& h = *static_cast<Hook*>(c);
    auto facts = readTaskAdmissionFacts(h.runtime, request);
    if (h.remove) {
      h.task->present = 0;
      h.remove = false;
    }
    return facts;
  };
  EXPECT_EQ(compact(1, 1), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"task_unavailable"})"));
  EXPECT_FALSE(hook.remove) << "the hook was asked";
  task->present = 1;
  for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(sessionState(*task->session.slot), 0);
  context_.pump.services = {};
}

// The reservation's own refusals: a compaction counter at its largest value answers
// "capacity_reached" with the counter left there, and an id the session hands out that a row of
// the task already carries fails the method with CoreCallFailed, the reservation given back.
// Either way the task, its leases and its session stay as they were.
TEST_F(CompactRoad, AnExhaustedCounterAndAnIdAlreadyInARowRefuseTheReservation) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  TaskSessionSlot& slot = *task->session.slot;
  auto untouched = [&] {
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), 0u);
    EXPECT_EQ(sessionState(slot), 0);
  };
  slot.compactionCounter = UINT64_MAX;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"capacity_reached"})"));
  EXPECT_EQ(slot.compactionCounter, UINT64_MAX);
  for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
  untouched();

  slot.compactionCounter = 4;
  ASSERT_GE(task->compacts.count, 2u);
  CompactionRow& held = task->compacts[task->compacts.count - 1];
  held.present = 1;
  held.id = 5;
  EXPECT_EQ(compact(), router_.failed("CoreCallFailed"));
  untouched();
  for (std::uint64_t i = 0; i + 1 < task->compacts.count; ++i) EXPECT_EQ(task->compacts[i].present, 0);
  held.present = 0;
  held.id = 0;
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"6","reason":null})"))
      << "the id given back is not handed out again";
  ASSERT_TRUE(rowPublished(*task, 6));
}

// The two counts on the task's lease counter are taken after the reservation, each refused at
// the counter's largest value: "task_busy", with the count already taken, the row and the
// reservation given back. (The checkpoint store answers ready here, so a held lease alone does
// not refuse earlier.)
TEST_F(CompactRoad, ALeaseCounterAtItsLargestValueRefusesWithEverythingGivenBack) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
  ASSERT_TRUE(stepUntil([&] { return task->leaseCounter == 0; }, "the Run's lease back"));
  const std::uint8_t health = wb_->checkpointHealth.load();
  wb_->checkpointHealth.store(1);
  const std::uint64_t budgetUsed = wb_->budgetUsed;
  for (const std::uint64_t held : {UINT64_MAX, UINT64_MAX - 1}) {
    SCOPED_TRACE(held);
    std::atomic_ref<std::uint64_t>(task->leaseCounter).store(held);
    EXPECT_EQ(compact(), router_.ok(R"({"accepted":false,"taskId":"1","operationId":null,"reason":"task_busy"})"));
    EXPECT_EQ(std::atomic_ref<std::uint64_t>(task->leaseCounter).load(), held);
    for (const CompactionRow& r : task->compacts) EXPECT_EQ(r.present, 0);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(sessionState(*task->session.slot), 0);
    EXPECT_EQ(wb_->budgetUsed, budgetUsed);
  }
  std::atomic_ref<std::uint64_t>(task->leaseCounter).store(0);
  wb_->checkpointHealth.store(health);
  EXPECT_EQ(compact(), router_.ok(R"({"accepted":true,"taskId":"1","operationId":"3","reason":null})"));
  ASSERT_TRUE(rowPublished(*task, 3));
}

// A worker that finds the session no longer holding its reservation (poisoned meanwhile, or
// reserved for another id) never calls the engine: the row ends failed and not run with a broken
// contract, the session counted as poisoned, and the leases come back.
TEST_F(CompactRoad, AWorkerThatFindsTheReservationGoneFailsWithoutCallingTheEngine) {
  compactCalls.store(0);
  scripted_.settings.compactSession = &countedCompactSession;
  const struct {
    const char* name;
    void (*edit)(TaskSessionSlot&);
  } kCases[] = {
      {"the session poisoned", [](TaskSessionSlot& s) { poisonSessionSlot(s); }},
      {"the session reserved for another id", [](TaskSessionSlot& s) { ++s.compactionId; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    ASSERT_NO_FATAL_FAILURE(runTurns(*task, 1));
    ExecutorBlocker blocker;
    ASSERT_NO_FATAL_FAILURE(blocker.block(executor_));
    const std::string id = std::to_string(task->id);
    ASSERT_EQ(compact(task->id, task->bindingEpoch),
              router_.ok(R"({"accepted":true,"taskId":")" + id + R"(","operationId":"1","reason":null})"));
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    const std::uint8_t reserved = slot.state;
    if (reserved == 4) c.edit(slot);
    unlockTaskSessionSlot(slot);
    blocker.release();
    ASSERT_EQ(reserved, 4);
    // The worker publishes on its own thread; the reservation another id left behind is the
    // test's own doing and goes back before the central step sees the session.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (row(*task, 1)->resultLatch.load() != 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(row(*task, 1)->resultLatch.load(), 2);
    lockTaskSessionSlot(slot);
    if (slot.state == 4) slot.state = 0;
    unlockTaskSessionSlot(slot);
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && task->leaseCounter == 0; },
                          "the row taken in and the leases back"));
    const CompactionRow* r = row(*task, 1);
    EXPECT_EQ(r->result.phase, kCompactFailed);
    EXPECT_EQ(r->result.causePresent, 1);
    EXPECT_EQ(r->result.cause, kCauseContractFailure);
    EXPECT_EQ(r->notRun, 1);
    EXPECT_EQ(r->sessionHealth, 1);
    EXPECT_EQ(r->followUp.state.load(), 0u);
    EXPECT_EQ(compactCalls.load(), 0);
  }
}

TEST(CompactReplyTest, RefusesInconsistentRepliesAndChecksTheEnginesRecord) {
  char buffer[128];
  EXPECT_EQ(writeCompactReply(buffer, sizeof buffer, true, 0, 1, {}).error, errorNumber(Error::InvalidTaskCompactResult));
  EXPECT_EQ(writeCompactReply(buffer, sizeof buffer, true, 1, 0, {}).error, errorNumber(Error::InvalidTaskCompactResult));
  EXPECT_EQ(writeCompactReply(buffer, sizeof buffer, false, 1, 1, "x").error, errorNumber(Error::InvalidTaskCompactResult));
  EXPECT_EQ(writeCompactReply(buffer, sizeof buffer, false, 1, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskCompactResult));
  // A reply fits its buffer exactly or not at all.
  const std::string_view accepted = R"({"accepted":true,"taskId":"12","operationId":"7","reason":null})";
  const BridgeMethodReply fits = writeCompactReply(buffer, accepted.size(), true, 12, 7, {});
  ASSERT_EQ(fits.error, 0);
  EXPECT_EQ(std::string_view(buffer, fits.length), accepted);
  EXPECT_EQ(writeCompactReply(buffer, accepted.size() - 1, true, 12, 7, {}).error, errorNumber(Error::NoSpaceLeft));
  CompactResultV1 result{};
  result.struct_size = 88;
  result.outcome = 1;
  EXPECT_TRUE(compactResultValid(result));
  result.reserved[3] = 1;
  EXPECT_FALSE(compactResultValid(result));
  result.reserved[3] = 0;
  for (std::uint32_t outcome : {0u, 5u}) {
    result.outcome = outcome;
    EXPECT_FALSE(compactResultValid(result));
  }
  result.outcome = 4;
  result.struct_size = 80;
  EXPECT_FALSE(compactResultValid(result));
}

}  // namespace
}  // namespace app::commands::road_test
