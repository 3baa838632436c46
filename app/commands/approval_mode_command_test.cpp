// "orvane.tasks.setApprovalMode" through the router over tasks of the real engine: the replies,
// the refusals, and the change carried through the durable-job collector to the task, its
// history and its engine session.
#include "app/commands/approval_mode_command.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/approval_review_scan.h"
#include "app/commands/cancel_command.h"
#include "app/commands/commands_road_test.h"
#include "app/commands/queue_commands.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/modelcall/http_model_transport.h"
#include "app/stores/run_completion.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "platform/json/write.h"

namespace app::commands::road_test {
namespace {

namespace json = platform::json;

class ApprovalModeRoad : public CommandRoad {
 protected:
  void SetUp() override {
    CommandRoad::SetUp();
    auto t = HttpModelTransport::create({});
    ASSERT_TRUE(t.has_value());
    http_ = std::move(*t);
    reviewUrl_ = reviewer_.url("/v1/messages");
  }
  void TearDown() override {
    workerPoolShutdown(runtime_);
    // Every history write collected first: a loaded disk can hold a file's sync for seconds.
    (void)stepUntil(
        [&] {
          for (const DurableWriteSlot& s : wb_->durableWrites)
            if (s.job != nullptr) return false;
          return true;
        },
        "every durable job collected");
    CommandRoad::TearDown();
  }
  // The reviewer model is the second fake provider.
  void installReviewer() { runtime_.buildModelCallTarget = {this, &build}; }
  static std::expected<ModelCallTarget*, Error> build(void* self, std::string_view, std::string_view modelId,
                                                     ModelCallFamily family, const StateAllocator& a) noexcept {
    auto* me = static_cast<ApprovalModeRoad*>(self);
    return makeModelCallTarget({.allocator = a, .transport = me->http_->transport(), .credential = "sk-reviewer",
                                .endpointUrl = me->reviewUrl_, .modelId = modelId, .family = family});
  }
  static std::string payload(std::uint64_t taskId, std::string_view mode, std::string_view epoch,
                             std::string_view revision) {
    return "{\"taskId\":\"" + std::to_string(taskId) + "\",\"targetMode\":" + std::string(mode) +
           ",\"expectedBindingEpoch\":\"" + std::string(epoch) + "\",\"expectedApprovalRevision\":\"" +
           std::string(revision) + "\"}";
  }
  std::string set(std::uint64_t taskId, std::string_view mode, std::string_view revision = "1") {
    return router_.call(kSetApprovalModeMethod, payload(taskId, mode, "1", revision));
  }
  static std::string accepted(std::uint64_t taskId, std::string_view revision) {
    return CommandRouter::ok("{\"accepted\":true,\"taskId\":\"" + std::to_string(taskId) +
                             "\",\"approvalRevision\":\"" + std::string(revision) + "\",\"reason\":null}");
  }
  static std::string refused(std::uint64_t taskId, std::string_view reason) {
    return CommandRouter::ok("{\"accepted\":false,\"taskId\":\"" + std::to_string(taskId) +
                             "\",\"approvalRevision\":null,\"reason\":\"" + std::string(reason) + "\"}");
  }
  ::testing::AssertionResult changeEnded(TaskSlot& task) {
    return stepUntil(
        [&] {
          if (task.approvalChange.present != 0) return false;
          for (const DurableWriteSlot& s : wb_->durableWrites)
            if (s.job != nullptr && s.taskId == task.id) return false;
          return true;
        },
        "the approval change ended");
  }
  // A Run of the task waiting on a permission request for Bash "touch x".
  ::testing::AssertionResult runWaitingOnBash(TaskSlot& task) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({}, {{"Bash", R"({"command":"touch x"})"}})));
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
    const std::string started = router_.call(kRunMethod, runPayload(task.id, 1, "make a file named x"));
    if (started.find("\"accepted\":true") == std::string::npos) return ::testing::AssertionFailure() << started;
    return stepUntil([&] { return task.pendingRequestId != 0; }, "the Run waits on its permission request");
  }
  // The user's stop of the task's waiting Run, until its worker has ended it (a Run left waiting
  // would hold its worker for good). The fold is not waited for: it waits on the history file's
  // sync, which a loaded disk can hold for long.
  ::testing::AssertionResult stopRun(TaskSlot& task, std::uint64_t runId) {
    const std::string stopped = router_.call(kCancelMethod, "{\"taskId\":\"" + std::to_string(task.id) +
                                                                "\",\"runId\":\"" + std::to_string(runId) + "\"}");
    if (stopped.find("\"cancelRequested\":true") == std::string::npos) return ::testing::AssertionFailure() << stopped;
    return stepUntil(
        [&] {
          RunSlot* run = findRun(task, runId);
          return run != nullptr && run->completionLatch.load() == 2 && run->worker.workerState.load() >= 3;
        },
        "the stopped Run ended");
  }
  static testing_support::ScriptedResponse verdict(std::string_view text) {
    json::Value body = json::Value::object()
                           .set("content", json::Value::array().push(
                                               json::Value::object().set("type", "text").set("text", text)))
                           .set("stop_reason", "end_turn");
    return {.status = 200, .headers = {{"content-type", "application/json"}}, .body = json::write(body)};
  }

  testing_support::FakeProvider reviewer_;
  std::unique_ptr<HttpModelTransport> http_;
  std::string reviewUrl_;
};

TEST_F(ApprovalModeRoad, RepliesAndRefusals) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  struct Case {
    std::string_view name;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"the current mode with the right revision", payload(1, "\"manual\"", "1", "1"), accepted(1, "1")},
      {"the current mode as a number", payload(1, "0", "1", "1"), accepted(1, "1")},
      {"a wrong revision", payload(1, "\"manual\"", "1", "2"), refused(1, "stale_revision")},
      {"a wrong binding epoch", payload(1, "\"auto_review\"", "2", "1"), refused(1, "stale_binding")},
      {"no such task", payload(9, "\"auto_review\"", "1", "1"), refused(9, "task_not_found")},
      {"revision 0", payload(1, "\"auto_review\"", "1", "0"), CommandRouter::failed("InvalidBridgeId")},
      {"task 0", payload(0, "\"auto_review\"", "1", "1"), CommandRouter::failed("InvalidBridgeId")},
      {"a revision with a leading zero", payload(1, "\"auto_review\"", "1", "01"),
       CommandRouter::failed("InvalidBridgeId")},
      {"an unknown mode", payload(1, "\"Auto_review\"", "1", "1"), CommandRouter::failed("InvalidBridgePayload")},
      {"mode 3", payload(1, "3", "1", "1"), CommandRouter::failed("InvalidBridgePayload")},
      {"a mode that is no string or number", payload(1, "true", "1", "1"),
       CommandRouter::failed("InvalidBridgePayload")},
      {"a fifth member",
       R"({"taskId":"1","targetMode":"manual","expectedBindingEpoch":"1","expectedApprovalRevision":"1","x":1})",
       CommandRouter::failed("InvalidBridgePayload")},
      {"a member missing", R"({"taskId":"1","targetMode":"manual","expectedBindingEpoch":"1"})",
       CommandRouter::failed("InvalidBridgePayload")},
      {"a payload over 4096 bytes",
       R"({"taskId":"1","targetMode":"manual","expectedBindingEpoch":"1","expectedApprovalRevision":"1")" +
           std::string(4100, ' ') + "}",
       CommandRouter::failed("InvalidBridgePayload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.call(kSetApprovalModeMethod, c.payload), c.want);
  }
  // An accepted request for the current mode wakes the page; a refusal does not.
  {
    const int before = uiWakes_;
    EXPECT_EQ(router_.call(kSetApprovalModeMethod, payload(1, "\"manual\"", "1", "1")), accepted(1, "1"));
    EXPECT_EQ(uiWakes_, before + 1);
    EXPECT_EQ(router_.call(kSetApprovalModeMethod, payload(1, "\"manual\"", "1", "2")), refused(1, "stale_revision"));
    EXPECT_EQ(uiWakes_, before + 1);
  }
  // None of them changed anything.
  EXPECT_EQ(task->approvalChange.present, 0);
  EXPECT_EQ(task->approvalRevision, 1u);
  EXPECT_EQ(task->review.generation, 0u);

  task->archived = 1;
  EXPECT_EQ(set(1, "\"auto_review\""), refused(1, "task_closed"));
  task->archived = 0;

  // Shutting down, as the Workbench or the task runtime says it: refused before anything else,
  // a wrong revision too.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "the Workbench shutting down" : "the task runtime stopping");
    if (which == 0) {
      wb_->shuttingDown = 1;
    } else {
      runtime_.stopping = true;
    }
    EXPECT_EQ(set(1, "\"auto_review\"", "7"), refused(1, "shutting_down"));
    wb_->shuttingDown = 0;
    runtime_.stopping = false;
  }
  EXPECT_EQ(task->approvalChange.present, 0);
}

TEST_F(ApprovalModeRoad, AChangeBetweenManualAndAutoReviewIsCommittedToTheTaskAndItsHistory) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_); }, "the first history write"));
  const std::uint64_t revision = wb_->revision;
  const int wakes = uiWakes_;
  EXPECT_EQ(set(1, "\"auto_review\""), accepted(1, "2"));
  // The page is told: the Workbench revision moved and its UI wake was asked for.
  EXPECT_GT(wb_->revision, revision);
  EXPECT_EQ(uiWakes_, wakes + 1);
  // The command's own collection of durable jobs carried the change on: its history write runs.
  bool writing = false;
  for (const DurableWriteSlot& s : wb_->durableWrites)
    if (s.job != nullptr && s.taskId == task->id) writing = true;
  EXPECT_TRUE(writing) << "change state " << int(task->approvalChange.state);
  // A second change while this one is pending is busy, whatever it asks.
  EXPECT_EQ(router_.call(kSetApprovalModeMethod, payload(1, "\"full_access\"", "1", "1")), refused(1, "busy"));
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->approvalRevision, 2u);
  EXPECT_EQ(task->permissionReviewDelegated, 1);
  EXPECT_EQ(task->permissionProfile, 0);
  EXPECT_EQ(task->approvalChange.resultPresent, 1);
  EXPECT_EQ(task->approvalChange.resultApprovalRevision, 2u);
  EXPECT_EQ(task->approvalChange.resultCode, 0);
  EXPECT_EQ(wb_->historyHealth, kHistoryHealthReady);
  EXPECT_EQ(task->review.generation, 1u) << "every accepted change makes the reviews of the task stale";
  // The committed history holds the new mode and revision.
  const std::string stored = historyBytes();
  EXPECT_NE(stored.find("\"permission_review_delegated\":true"), std::string::npos);
  EXPECT_TRUE(stored.find("\"approval_revision\":2") != std::string::npos ||
              stored.find("\"approval_revision\":\"2\"") != std::string::npos);

  // The old revision is stale now; the new one switches back.
  EXPECT_EQ(set(1, "\"manual\""), refused(1, "stale_revision"));
  EXPECT_EQ(set(1, "\"manual\"", "2"), accepted(1, "3"));
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->permissionReviewDelegated, 0);
  EXPECT_EQ(task->approvalRevision, 3u);
}

TEST_F(ApprovalModeRoad, ANinthConcurrentChangeIsBusy) {
  std::vector<TaskSlot*> tasks;
  for (int i = 0; i < 9; ++i) {
    TaskSlot* t = createTask(0);
    ASSERT_NE(t, nullptr);
    tasks.push_back(t);
  }
  // Eight changes stay pending while a kept history image (a write of unknown outcome waiting
  // for its retry) holds every commit back.
  ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_); }, "the history writes of the creations"));
  char* kept = static_cast<char*>(wb_->allocator->allocate(1, 1));
  *kept = 'x';
  wb_->pendingHistoryBytes = kept;
  wb_->pendingHistoryLength = 1;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(set(tasks[i]->id, "\"auto_review\""), accepted(tasks[i]->id, "2"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tasks[i]->approvalChange.present, 1);
  EXPECT_EQ(set(tasks[8]->id, "\"auto_review\""), refused(tasks[8]->id, "busy"));
  EXPECT_EQ(tasks[8]->approvalChange.present, 0);
}

TEST_F(ApprovalModeRoad, AnAcceptedChangeHoldsTheQueuedInput) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runWaitingOnBash(*task));
  const std::string queued = router_.call(
      kQueueInputMethod,
      R"({"taskId":"1","runId":"1","operationId":"op","expectedBindingEpoch":"1","input":{"kind":"text","text":"next"}})");
  ASSERT_NE(queued.find("\"accepted\":true"), std::string::npos) << queued;
  EXPECT_EQ(set(1, "\"full_access\""), accepted(1, "2"));
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReasonPresent, 1);
  EXPECT_EQ(task->queuedInput.heldReason, 1) << "approval_mode_changed";
  // The switch stopped the Run; the held input does not start when it ends.
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->permissionProfile, 1);
  EXPECT_EQ(task->queuedInput.present, 1);
}

// An input already held keeps the reason it was held for.
TEST_F(ApprovalModeRoad, AnInputAlreadyHeldKeepsItsReason) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runWaitingOnBash(*task));
  const std::string queued = router_.call(
      kQueueInputMethod,
      R"({"taskId":"1","runId":"1","operationId":"op","expectedBindingEpoch":"1","input":{"kind":"text","text":"next"}})");
  ASSERT_NE(queued.find("\"accepted\":true"), std::string::npos) << queued;
  task->queuedInput.held = 1;
  task->queuedInput.heldReason = 4;  // task_idle
  task->queuedInput.heldReasonPresent = 1;
  EXPECT_EQ(set(1, "\"auto_review\""), accepted(1, "2"));
  EXPECT_EQ(task->queuedInput.held, 1);
  EXPECT_EQ(task->queuedInput.heldReason, 4);
  ASSERT_TRUE(changeEnded(*task));
  ASSERT_TRUE(stopRun(*task, 1));
}

TEST_F(ApprovalModeRoad, SwitchingToManualDuringAReviewCancelsItAndTheRequestIsNeverReviewedAgain) {
  installReviewer();
  testing_support::ScriptedResponse hang;
  hang.fault = testing_support::ScriptedResponse::Fault::HangBeforeHead;
  reviewer_.enqueue("/v1/messages", hang);
  reviewer_.enqueue("/v1/messages", verdict(R"({"decision":"allow_once","reason":"Fine."})"));
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runWaitingOnBash(*task));
  ASSERT_TRUE(stepUntil([&] { return task->review.state == 1 && reviewer_.requests().size() == 1; },
                        "the review is under way"));
  const std::uint64_t request = task->pendingRequestId;
  EXPECT_EQ(set(1, "\"manual\""), accepted(1, "2"));
  // The command itself cancels the stale review, before any further turn of the UI thread.
  bool cancelled = false;
  for (ApprovalReviewJob* job : runtime_.reviewSlots)
    if (job != nullptr) cancelled = job->cancel.cancelled.load() != 0;
  EXPECT_TRUE(cancelled) << "the stale review is cancelled by the command";
  // The hanging review is cancelled and retired.
  ASSERT_TRUE(stepUntil(
      [&] {
        for (ApprovalReviewJob* job : runtime_.reviewSlots)
          if (job != nullptr) return false;
        return true;
      },
      "the stale review is retired"));
  EXPECT_EQ(task->review.lastReviewedRequest, request);
  EXPECT_EQ(task->review.state, 2) << "the request left pending counts as reviewed: finished";
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->permissionReviewDelegated, 0);
  // Back to auto_review: the same request stays with the user.
  EXPECT_EQ(set(1, "\"auto_review\"", "2"), accepted(1, "3"));
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->permissionReviewDelegated, 1);
  for (int i = 0; i < 50; ++i) step();
  EXPECT_EQ(reviewer_.requests().size(), 1u) << "the request was not sent again";
  EXPECT_EQ(task->pendingRequestId, request);
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
  ASSERT_TRUE(stopRun(*task, 1));
}

TEST_F(ApprovalModeRoad, FullAccessStopsTheActiveRunAndChangesTheEnginesModeThroughTwoCheckpoints) {
  TaskSlot* task = createTask(1);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runWaitingOnBash(*task));
  ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_) && wb_->historyPersistDeferred == 0; },
                        "the history written before the change"));
  EXPECT_EQ(set(1, "\"full_access\""), accepted(1, "2"));
  EXPECT_EQ(task->stopRequested, 1) << "the Run admitted under the old profile is stopped";
  // The stop marks the history for a write (the one a recovery reads), and the command's own
  // collection of durable jobs starts it.
  bool historyWrite = wb_->historyPersistDeferred != 0;
  for (const DurableWriteSlot& s : wb_->durableWrites)
    if (s.job != nullptr && s.taskId == 0 && reinterpret_cast<const DurableJob*>(s.job)->kind == kJobDurableWrite)
      historyWrite = true;
  EXPECT_TRUE(historyWrite) << "the stopped Run's history is written again";
  // Ended and taken in by a step (a completion published after a step's look is read by the next).
  ASSERT_TRUE(stepUntil([&] { return findRun(*task, 1)->completionLatch.load() == 2 && findRun(*task, 1)->completionAbsorbed != 0; },
                        "the stopped Run ended"));
  EXPECT_EQ(readRunCompletion(*findRun(*task, 1)).phase & 15, 6) << "cancelled";
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->approvalChange.resultPresent, 1);
  EXPECT_EQ(task->endedApprovalChange.present, 0) << "ended code " << int(task->endedApprovalChange.endCode);
  EXPECT_EQ(task->permissionProfile, 1);
  EXPECT_EQ(task->approvalRevision, 2u);
  // The engine runs the session in full access, and the task holds the checkpoint taken at the
  // new revision.
  ASSERT_NE(task->session.slot, nullptr);
  lockTaskSessionSlot(*task->session.slot);
  task->session.slot->state = 6;
  unlockTaskSessionSlot(*task->session.slot);
  const DescribedTaskSession described = describeTaskSession(*task->session.slot);
  lockTaskSessionSlot(*task->session.slot);
  task->session.slot->state = 0;
  unlockTaskSessionSlot(*task->session.slot);
  ASSERT_EQ(described.error, 0);
  EXPECT_TRUE(permissionModeNamesEqual(described.permissionMode, 4));
  ASSERT_EQ(task->hasCheckpoint, 1);
  EXPECT_EQ(task->checkpoint.terminalKind, 2);
  EXPECT_EQ(task->checkpoint.terminalId, 2u);
  // The first phase's checkpoint file was superseded and goes; the task's own stays.
  ASSERT_TRUE(stepUntil(
      [&] {
        for (const DurableWriteSlot& s : wb_->durableWrites)
          if (s.job != nullptr) return false;
        return true;
      },
      "the superseded files' deletion"));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(temp_.path() + "/checkpoints/1"))
    if (!e.path().filename().string().starts_with(".")) files.push_back(e.path().filename().string());
  EXPECT_EQ(files.size(), 1u) << testing::PrintToString(files);
}

// A switch to full access whose stop of the active Run fails ends the change at once, without
// recovery: the task keeps its mode and revision, and the next switch is taken.
TEST_F(ApprovalModeRoad, AFailedStopOfTheActiveRunEndsTheChange) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_); }, "the first history write"));
  // The active Run names no Run of the task: the stop fails with NoSuchRun.
  task->activeOperationKind = 1;
  task->activeOperationId = 42;
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(set(1, "\"full_access\""), accepted(1, "2"));
  task->activeOperationKind = 0;
  task->activeOperationId = 0;
  EXPECT_EQ(task->approvalChange.present, 0);
  EXPECT_EQ(task->endedApprovalChange.present, 1);
  EXPECT_EQ(task->endedApprovalChange.endCode, 0);
  EXPECT_EQ(task->permissionProfile, 0);
  EXPECT_EQ(task->approvalRevision, 1u);
  EXPECT_GT(wb_->revision, revision);
  EXPECT_EQ(set(1, "\"auto_review\""), accepted(1, "2"));
  ASSERT_TRUE(changeEnded(*task));
  EXPECT_EQ(task->permissionReviewDelegated, 1);
}

// Leaving full access stops the active Run as entering it does: its failed stop ends the change
// at once, and the task keeps full access and its revision.
TEST_F(ApprovalModeRoad, LeavingFullAccessStopsTheActiveRun) {
  TaskSlot* task = createTask(2);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->permissionProfile, 1);
  ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_); }, "the first history write"));
  // The active Run names no Run of the task: a stop fails with NoSuchRun.
  task->activeOperationKind = 1;
  task->activeOperationId = 42;
  EXPECT_EQ(set(1, "\"manual\""), accepted(1, "2"));
  EXPECT_EQ(task->approvalChange.present, 0) << "the stop was tried and failed";
  EXPECT_EQ(task->endedApprovalChange.present, 1);
  EXPECT_EQ(task->endedApprovalChange.endCode, 0);
  EXPECT_EQ(task->permissionProfile, 1);
  EXPECT_EQ(task->approvalRevision, 1u);
  task->activeOperationKind = 0;
  task->activeOperationId = 0;
}

// The user's stop of a Run that waits on its permission request ends the wait: the Run ends
// cancelled and its worker is free again, and the command that ran under no answer never ran.
TEST_F(ApprovalModeRoad, AStopEndsARunWaitingOnItsPermissionRequest) {
  TaskSlot* task = createTask(0);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runWaitingOnBash(*task));
  ASSERT_TRUE(stopRun(*task, 1));
  EXPECT_EQ(readRunCompletion(*findRun(*task, 1)).phase & 15, 6) << "cancelled";
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/x"));
}

}  // namespace
}  // namespace app::commands::road_test
