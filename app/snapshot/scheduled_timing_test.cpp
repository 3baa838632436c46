// The scheduled-task timing on its own: the next-run rules at their edges, which task the timer
// is armed for, the binding checks, the occurrence window, and the reconciliation after a models
// change, over a store composed on disk.
#include "app/snapshot/scheduled_timing.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/composed_state_test.h"

namespace app::snapshot {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

ScheduledText text(std::string_view s) { return ScheduledText{const_cast<char*>(s.data()), s.size()}; }

TEST(ScheduledTimingRules, AOnceTaskAtTheEndOfTimeIsCompletedWhateverItsTime) {
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{500}, kMax}) {
    SCOPED_TRACE(at);
    ScheduledTaskRecord r;
    r.recurrence = ScheduledRecurrence{kRecurrenceOnce, at, 0};
    r.enabled = 1;
    r.nextRun = OptionalU64{at, 1};
    ASSERT_TRUE(computeNextRunTime(r, kMax).has_value());
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.health, kScheduledCompleted);
    EXPECT_EQ(r.nextRun.present, 0);
    EXPECT_EQ(r.failureReason.present, 0);
  }
  // Before the end of time a once task at 0 is no schedule at all.
  ScheduledTaskRecord r;
  r.recurrence = ScheduledRecurrence{kRecurrenceOnce, 0, 0};
  EXPECT_FALSE(computeNextRunTime(r, kMax - 1).has_value());
}

// A next run that is set leaves the task's state alone; only completing a once task changes it.
TEST(ScheduledTimingRules, ANextRunLeavesEnabledHealthAndReasonAsTheyWere) {
  for (const ScheduledRecurrence rec : {ScheduledRecurrence{kRecurrenceInterval, 1000, 60},
                                        ScheduledRecurrence{kRecurrenceOnce, 2000, 0}}) {
    SCOPED_TRACE(rec.kind);
    ScheduledTaskRecord r;
    r.recurrence = rec;
    r.enabled = 0;
    r.health = kScheduledNeedsAttention;
    r.failureReason = OptionalCode{kReasonTimerUnavailable, 1};
    ASSERT_TRUE(computeNextRunTime(r, 1500).has_value());
    EXPECT_EQ(r.nextRun.value, rec.kind == kRecurrenceInterval ? 1540u : 2000u);
    EXPECT_EQ(r.nextRun.present, 1);
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.health, kScheduledNeedsAttention);
    EXPECT_EQ(r.failureReason.value, kReasonTimerUnavailable);
  }
  // The last boundary before the end of time: one more period would pass it.
  ScheduledTaskRecord r;
  r.recurrence = ScheduledRecurrence{kRecurrenceInterval, kMax - 100, 60};
  ASSERT_TRUE(computeNextRunTime(r, kMax - 41).has_value());
  EXPECT_EQ(r.nextRun.value, kMax - 40);
  EXPECT_FALSE(computeNextRunTime(r, kMax - 40).has_value());
  EXPECT_EQ(nextRunAtOrAfter(r.recurrence, kMax - 40).value_or(0), kMax - 40);
  EXPECT_FALSE(nextRunAtOrAfter(r.recurrence, kMax - 39).has_value());
}

TEST(ScheduledTimingRules, TheEarliestEnabledReadyTaskWithANextRunIsDueEarlierSlotFirst) {
  ScheduledTaskRecord records[6];
  const struct {
    std::uint8_t present, enabled, health;
    std::uint64_t nextRun;  // 0: none
  } rows[6] = {
      {1, 1, kScheduledReady, 0},           // no next run
      {1, 0, kScheduledReady, 10},          // disabled
      {1, 1, kScheduledNeedsAttention, 10}, // not ready
      {0, 1, kScheduledReady, 10},          // a free slot
      {1, 1, kScheduledReady, 20},
      {1, 1, kScheduledReady, 20},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    records[i].id = i + 1;
    records[i].present = rows[i].present;
    records[i].enabled = rows[i].enabled;
    records[i].health = rows[i].health;
    if (rows[i].nextRun != 0) records[i].nextRun = OptionalU64{rows[i].nextRun, 1};
  }
  ScheduledTaskList list;
  list.records = records;
  list.capacity = 6;
  ASSERT_NE(earliestDueScheduledTask(list), nullptr);
  EXPECT_EQ(earliestDueScheduledTask(list)->id, 5u);
  records[5].nextRun.value = 19;
  EXPECT_EQ(earliestDueScheduledTask(list)->id, 6u);
  records[4].enabled = 0;
  records[5].enabled = 0;
  EXPECT_EQ(earliestDueScheduledTask(list), nullptr);
}

TEST(ScheduledTimingRules, ATaskThatCanNoLongerRunAsConfiguredNeedsAttention) {
  const ScheduledTaskExecutionContext matching{"zoziri", "m1", true, 3, 5, true, 1, true, true};
  struct Case {
    const char* name;
    void (*change)(ScheduledTaskExecutionContext&, ScheduledTaskRecord&);
    std::optional<std::uint8_t> reason;  // none: unchanged
  };
  const Case cases[] = {
      {"matching", [](ScheduledTaskExecutionContext&, ScheduledTaskRecord&) {}, std::nullopt},
      {"not bound", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.bound = false; },
       kReasonExecutionChanged},
      {"not ready", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.ready = false; },
       kReasonExecutionChanged},
      {"another source", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.activeSourceId = "other"; },
       kReasonExecutionChanged},
      {"another model", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.activeModelId = "m2"; },
       kReasonExecutionChanged},
      {"another protocol", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.protocol = 2; },
       kReasonExecutionChanged},
      {"another selection", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.activeSelectionRevision = 6; },
       kReasonExecutionChanged},
      {"another generation", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.activeSourceGeneration = 4; },
       kReasonExecutionChanged},
      {"no workspace", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) { c.workspaceAvailable = false; },
       kReasonWorkspaceUnavailable},
      {"no workspace and another model",
       [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) {
         c.workspaceAvailable = false;
         c.activeModelId = "m2";
       },
       kReasonExecutionChanged},
      {"not admissible",
       [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord&) {
         c.admissible = false;
         c.bound = false;
       },
       std::nullopt},
      {"paused", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord& r) {
         c.bound = false;
         r.enabled = 0;
         r.health = kScheduledPaused;
       },
       std::nullopt},
      {"enabled but not ready", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord& r) {
         c.bound = false;
         r.health = kScheduledCompleted;
       },
       std::nullopt},
      {"a free slot", [](ScheduledTaskExecutionContext& c, ScheduledTaskRecord& r) {
         c.bound = false;
         r.present = 0;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledTaskExecutionContext context = matching;
    ScheduledTaskRecord records[2];
    for (ScheduledTaskRecord& r : records) {
      r.present = 1;
      r.enabled = 1;
      r.sourceId = text("zoziri");
      r.modelId = text("m1");
      r.sourceGeneration = 3;
      r.selectionRevision = 5;
      r.protocol = 1;
      r.nextRun = OptionalU64{1000, 1};
    }
    // A paused record before it is never judged, whatever the context.
    records[0].enabled = 0;
    records[0].health = kScheduledPaused;
    ScheduledTaskRecord& r = records[1];
    c.change(context, r);
    const ScheduledTaskRecord before = r;
    EXPECT_EQ(markUnrunnableScheduledTasks(records, 2, context), c.reason.has_value());
    EXPECT_EQ(records[0].health, kScheduledPaused);
    EXPECT_EQ(records[0].nextRun.present, 1);
    EXPECT_EQ(records[0].failureReason.present, 0);
    if (!c.reason) {
      EXPECT_EQ(r.enabled, before.enabled);
      EXPECT_EQ(r.health, before.health);
      EXPECT_EQ(r.nextRun.present, 1);
      EXPECT_EQ(r.failureReason.present, 0);
      continue;
    }
    EXPECT_EQ(r.enabled, 0);
    EXPECT_EQ(r.health, kScheduledNeedsAttention);
    EXPECT_EQ(r.nextRun.present, 0);
    EXPECT_EQ(r.failureReason.present, 1);
    EXPECT_EQ(r.failureReason.value, *c.reason);
  }
}

// One ready interval task in a store composed on disk, with the host's timer and a clock.
class ScheduledTimingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    composed_ = std::make_unique<ComposedState>(tmp_);
    tmp_.write("workbench/scheduled-tasks.json", document());
    wb_ = composed_->compose(faulting_.io());
    ASSERT_NE(wb_, nullptr);
    exec_.installed = true;
    exec_.ready = true;
    exec_.id = 1;
    exec_.revision = 5;
    exec_.providerId = "zoziri";
    exec_.selectionSourceId = "zoziri";
    exec_.selectionSourceGeneration = 3;
    exec_.credential = "sk-scheduled-secret";
    exec_.modelId = "m1";
    exec_.protocol = ExecutionProtocol::messages;
    runtime_.workbench = wb_;
    runtime_.execution = &exec_;
    ScheduledTaskStore& s = store();
    ASSERT_EQ(s.health, 1);
    s.timerOps.context = this;
    s.timerOps.present = 1;
    s.timerOps.clock = [](void* self) noexcept -> std::optional<std::uint64_t> {
      return static_cast<ScheduledTimingStoreTest*>(self)->now_;
    };
    s.timerOps.arm = [](void* self, std::uint64_t deadline) noexcept {
      static_cast<ScheduledTimingStoreTest*>(self)->armed_.push_back(deadline);
      return true;
    };
    s.timerOps.cancel = [](void* self) noexcept { ++static_cast<ScheduledTimingStoreTest*>(self)->cancels_; };
    s.schedulingActive = 1;
  }
  void TearDown() override { composed_.reset(); }
  // The store's file as the application finds it at start.
  virtual std::string document() const {
    return std::string(R"({"schema_version":1,"next_id":2,"items":[)") + item(1, "Nightly", "") + "]}";
  }
  // One ready interval task, due at 1000, with the occurrences given (JSON objects).
  static std::string item(std::uint64_t id, std::string_view title, std::string_view occurrences) {
    return R"({"id":)" + std::to_string(id) + R"(,"epoch":1,"title":")" + std::string(title) + R"(","binding":)"
           R"({"model_ref":{"source_id":"zoziri","model_id":"m1"},"source_generation":3,)"
           R"("selection_revision":5,"protocol":"anthropic_messages"},"permission_profile":"approval_required",)"
           R"("input":{"kind":"text","text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,)"
           R"("every_seconds":60},"enabled":true,"health":"ready","failure_reason":null,)"
           R"("next_run_at_unix_seconds":1000,"occurrences":[)" + std::string(occurrences) + "]}";
  }
  ScheduledTaskStore& store() { return wb_->stores->scheduledTasks; }
  // The stored task's input holds `secret`, a text not yet known as one: the store composed
  // again from that file, the secret still in the clear in memory.
  void composeWithSecretInTheInput(const std::string& secret) {
    std::string stored = file();
    const std::size_t at = stored.find(R"("text":"run")");
    ASSERT_NE(at, std::string::npos);
    stored.replace(at, 12, R"("text":"run with )" + secret + '"');
    tmp_.write("workbench/scheduled-tasks.json", stored);
    wb_ = composed_->compose(faulting_.io());
    ASSERT_NE(wb_, nullptr);
    runtime_.workbench = wb_;
    ASSERT_EQ(store().list.records[0].input.view(), "run with " + secret);
  }
  std::string file() {
    std::ifstream in(composed_->storeFile("scheduled-tasks.json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir tmp_;
  FaultingIo faulting_{posixStoreIo()};
  std::unique_ptr<ComposedState> composed_;
  Workbench* wb_ = nullptr;
  ExecutionConfigSlot exec_;
  TaskRuntime runtime_;
  std::uint64_t now_ = 1000;
  std::vector<std::uint64_t> armed_;
  int cancels_ = 0;
};

// A scheduled task whose submitted run is due: its task 42's Run stopped because it needed a
// permission that no one could give.
class ScheduledPermissionStopTest : public ScheduledTimingStoreTest {
 protected:
  std::string document() const override {
    const std::string submitted =
        R"({"planned_at_unix_seconds":940,"triggered_at_unix_seconds":941,"source":"timer","result":"submitted",)"
        R"("task_id":42,"reason":null,"task_outcome":null,"notification_sent":false})";
    return std::string(R"({"schema_version":1,"next_id":2,"items":[)") + item(1, "Nightly", submitted) + "]}";
  }
  void SetUp() override {
    ScheduledTimingStoreTest::SetUp();
    if (HasFatalFailure()) return;
    for (TaskSlot& t : wb_->tasks) {
      if (t.present != 0) continue;
      task_ = &t;
      break;
    }
    ASSERT_NE(task_, nullptr);
    run_.present = 1;
    run_.id = 7;
    run_.worker.finished = 1;
    run_.completion.phase = 5;
    run_.completion.outcome = 1;  // stopped
    run_.completion.cause = 7;    // permission_required
    run_.completion.causePresent = 1;
    run_.completionLatch.store(2);
    task_->present = 1;
    task_->id = 42;
    task_->runs = List<RunSlot>{&run_, 1};
    store().notify = {this,
                      [](void* self, const ScheduledTaskNotification& n) noexcept {
                        static_cast<ScheduledPermissionStopTest*>(self)->notified_.push_back(n);
                        return true;
                      },
                      1};
  }
  void TearDown() override {
    if (task_ != nullptr) *task_ = TaskSlot{};
    ScheduledTimingStoreTest::TearDown();
  }
  TaskSlot* task_ = nullptr;
  RunSlot run_;
  std::vector<ScheduledTaskNotification> notified_;
};

TEST_F(ScheduledPermissionStopTest, ARunStoppedForAPermissionSettlesAsPermissionRequiredAndDisablesItsTask) {
  EXPECT_TRUE(settleScheduledTaskOutcomes(*wb_, &exec_));
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0].scheduledTaskId, 1u);
  EXPECT_EQ(notified_[0].taskId, 42u);
  EXPECT_EQ(notified_[0].kind, kNotifyNeedsAttention);
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.occurrences[0].notificationSent, 1);
  EXPECT_EQ(r.occurrences[0].reason.present, 1);
  EXPECT_EQ(r.occurrences[0].reason.value, kReasonPermissionRequired);
  EXPECT_EQ(r.occurrences[0].taskOutcome.value, 1);
  EXPECT_EQ(r.lastOccurrence.reason.value, kReasonPermissionRequired);
  EXPECT_EQ(r.enabled, 0);
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
  EXPECT_EQ(r.failureReason.present, 1);
  EXPECT_EQ(r.failureReason.value, kReasonPermissionRequired);
  EXPECT_EQ(r.nextRun.present, 0);
  const std::string onDisk = file();
  EXPECT_NE(onDisk.find(R"("enabled":false,"health":"needs_attention","failure_reason":"permission_required",)"
                        R"("next_run_at_unix_seconds":null)"),
            std::string::npos)
      << onDisk;
  EXPECT_NE(onDisk.find(R"("task_id":42,"reason":"permission_required","task_outcome":"stopped","notification_sent":true)"),
            std::string::npos)
      << onDisk;
  // Nothing is left due.
  (void)settleScheduledTaskOutcomes(*wb_, &exec_);
  EXPECT_EQ(notified_.size(), 1u);
}

TEST_F(ScheduledTimingStoreTest, TheTimerIsArmedOnlyWhileSchedulingIsActiveTheStoreReadyAndArmingAllowed) {
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(*wb_);
  armNextScheduledTaskTimer(store(), true, callbacks);
  ASSERT_EQ(armed_, std::vector<std::uint64_t>{1000});
  EXPECT_EQ(cancels_, 1);
  struct Case {
    const char* name;
    std::uint8_t active, health;
    bool allowed;
  };
  for (const Case c : {Case{"not allowed", 1, 1, false}, Case{"scheduling inactive", 0, 1, true},
                       Case{"store write_failed", 1, 4, true}}) {
    SCOPED_TRACE(c.name);
    store().schedulingActive = c.active;
    store().health = c.health;
    const int cancels = cancels_;
    armNextScheduledTaskTimer(store(), c.allowed, callbacks);
    EXPECT_EQ(cancels_, cancels + 1) << "the timer is cancelled first, whatever follows";
    EXPECT_EQ(armed_.size(), 1u);
    EXPECT_EQ(store().timer.armed, 0);
    EXPECT_EQ(store().list.records[0].enabled, 1);
  }
}

// With admission unavailable the reconciliation only cancels the timer and raises the revision;
// once admission is back, the task-state step arms the timer that was cancelled.
TEST_F(ScheduledTimingStoreTest, WhileNotAdmissibleTheReconciliationOnlyCancelsTheTimer) {
  persistScheduledTasksWithMasking(*wb_, &exec_);
  ASSERT_EQ(armed_, std::vector<std::uint64_t>{1000});
  ASSERT_EQ(store().timer.armed, 1);
  const std::string before = file();
  const std::uint64_t revision = wb_->revision;
  const int cancels = cancels_;
  exec_.changing = true;  // a replacement of the configuration is under way
  store().changed = 1;
  persistScheduledTasksWithMasking(*wb_, &exec_);
  EXPECT_EQ(cancels_, cancels + 1);
  EXPECT_EQ(armed_.size(), 1u);
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(store().changed, 0);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(store().list.records[0].enabled, 1);
  EXPECT_EQ(store().timer.armed, 0) << "a cancelled timer is not armed";

  exec_.changing = false;
  (void)settleScheduledTaskOutcomes(*wb_, &exec_);
  EXPECT_EQ(armed_, (std::vector<std::uint64_t>{1000, 1000}));
  EXPECT_EQ(store().timer.armed, 1);
}

// While the application shuts down the reconciliation writes nothing, arms no timer and leaves
// the revision where it was.
TEST_F(ScheduledTimingStoreTest, WhileShuttingDownTheReconciliationDoesNothing) {
  const std::string before = file();
  const std::uint64_t revision = wb_->revision;
  const int cancels = cancels_;
  store().changed = 1;
  wb_->shuttingDown = 1;
  persistScheduledTasksWithMasking(*wb_, &exec_);
  wb_->shuttingDown = 0;
  EXPECT_TRUE(armed_.empty());
  EXPECT_EQ(cancels_, cancels);
  EXPECT_EQ(store().timer.armed, 0);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(file(), before);
}

// The task-state step's binding check that puts the only due task into needs_attention takes its
// timer away with it: nothing is left armed for a task that cannot run.
TEST_F(ScheduledTimingStoreTest, ATaskDisabledByTheBindingCheckLeavesNoTimerArmed) {
  persistScheduledTasksWithMasking(*wb_, &exec_);
  ASSERT_EQ(store().timer.armed, 1);
  const int cancels = cancels_;
  exec_.revision = 6;  // the default selection moved on
  EXPECT_TRUE(settleScheduledTaskOutcomes(*wb_, &exec_));
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
  EXPECT_EQ(r.failureReason.value, kReasonExecutionChanged);
  EXPECT_EQ(cancels_, cancels + 1);
  EXPECT_EQ(store().timer.armed, 0);
  EXPECT_EQ(armed_, std::vector<std::uint64_t>{1000}) << "nothing armed since";
}

// Each run appends an occurrence; the window keeps the newest 16, the file as well.
TEST_F(ScheduledTimingStoreTest, TheSeventeenthOccurrenceDropsTheOldest) {
  exec_.installed = false;  // every start is refused, and each refusal is recorded
  const ScheduledRunCallbacks run = taskRuntimeRunCallbacks(runtime_);
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(*wb_);
  for (std::uint64_t i = 1; i <= 17; ++i) {
    SCOPED_TRACE(i);
    auto got = submitScheduledTaskRun(store(), 1, 5000 + i, 6000 + i, kOccurrenceManual, run, callbacks);
    EXPECT_FALSE(got.has_value());
    const ScheduledTaskRecord& r = store().list.records[0];
    ASSERT_EQ(r.occurrenceCount, std::min<std::uint64_t>(i, 16));
    EXPECT_EQ(r.occurrences[r.occurrenceCount - 1].plannedAt, 5000 + i);
    EXPECT_EQ(r.occurrences[r.occurrenceCount - 1].result, kOccurrenceRejected);
    EXPECT_EQ(r.lastOccurrence.plannedAt, 5000 + i);
    EXPECT_EQ(r.lastOccurrence.result, kOccurrenceRejected);
  }
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.occurrences[0].plannedAt, 5002u);
  EXPECT_EQ(r.occurrences[0].triggeredAt, 6002u);
  // The window moved on by one whole entry: the newest 16, oldest first, none lost or doubled.
  for (std::uint64_t k = 0; k < kScheduledOccurrenceLimit; ++k) EXPECT_EQ(r.occurrences[k].plannedAt, 5002 + k) << k;
  const std::string onDisk = file();
  std::size_t count = 0;
  for (std::size_t at = onDisk.find("\"planned_at_unix_seconds\""); at != std::string::npos;
       at = onDisk.find("\"planned_at_unix_seconds\"", at + 1))
    ++count;
  EXPECT_EQ(count, 16u) << onDisk;
  EXPECT_EQ(onDisk.find("\"planned_at_unix_seconds\":5001,"), std::string::npos);
  EXPECT_NE(onDisk.find("\"planned_at_unix_seconds\":5002,"), std::string::npos);
  // A manual run leaves the next run as it was, and an unknown id changes nothing.
  EXPECT_EQ(submitScheduledTaskRun(store(), 2, 1, 1, kOccurrenceManual, run, callbacks).error(),
            Error::UnknownScheduledTask);
  EXPECT_EQ(submitScheduledTaskRun(store(), 0, 1, 1, kOccurrenceManual, run, callbacks).error(),
            Error::UnknownScheduledTask);
  EXPECT_EQ(file(), onDisk);
}

// A timed run whose next run cannot be computed writes nothing: the claim is not committed.
TEST_F(ScheduledTimingStoreTest, ATimedRunWithoutANextRunWritesNothing) {
  const ScheduledRunCallbacks run = taskRuntimeRunCallbacks(runtime_);
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(*wb_);
  const std::string before = file();
  EXPECT_EQ(submitScheduledTaskRun(store(), 1, 1000, kMax, kOccurrenceTimer, run, callbacks).error(),
            Error::InvalidSchedule);
  EXPECT_EQ(store().list.records[0].occurrenceCount, 0u);
  EXPECT_EQ(store().list.records[0].nextRun.value, 1000u);
  EXPECT_EQ(file(), before);
}

// The claim is written before any task exists: when that write fails nothing is started and
// nothing changes. When the write of the answer fails, the answer is kept in memory and the store
// is left write_failed until it is recovered.
TEST_F(ScheduledTimingStoreTest, EachOfTheTwoCommitsOfARunFailsItsOwnWay) {
  exec_.installed = false;  // the start is refused
  const ScheduledRunCallbacks run = taskRuntimeRunCallbacks(runtime_);
  const ScheduledTaskCommitCallbacks callbacks = scheduledCommitCallbacks(*wb_);
  const std::string before = file();
  faulting_.resetCounts();
  faulting_.arm(IoOp::pwrite, 1);
  auto first = submitScheduledTaskRun(store(), 1, 1000, 1000, kOccurrenceManual, run, callbacks);
  faulting_.disarm();
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error(), Error::ExecutionUnavailable) << "no task was asked for";
  EXPECT_EQ(store().list.records[0].occurrenceCount, 0u);
  EXPECT_EQ(file(), before);

  composed_->tearDown();
  wb_ = composed_->compose(faulting_.io());
  ASSERT_NE(wb_, nullptr);
  runtime_.workbench = wb_;
  ASSERT_EQ(store().health, 1);
  const ScheduledRunCallbacks run2 = taskRuntimeRunCallbacks(runtime_);
  const ScheduledTaskCommitCallbacks callbacks2 = scheduledCommitCallbacks(*wb_);
  faulting_.resetCounts();
  faulting_.arm(IoOp::pwrite, 2);
  auto second = submitScheduledTaskRun(store(), 1, 1000, 1000, kOccurrenceManual, run2, callbacks2);
  faulting_.disarm();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Error::ExecutionUnavailable);
  EXPECT_EQ(store().health, 4);
  const ScheduledTaskRecord& r = store().list.records[0];
  ASSERT_EQ(r.occurrenceCount, 1u);
  EXPECT_EQ(r.occurrences[0].result, kOccurrenceRejected);
  EXPECT_EQ(r.lastOccurrence.result, kOccurrenceRejected);
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
  EXPECT_EQ(r.enabled, 0);
  // On disk the claim stands, as a restart would find it.
  EXPECT_NE(file().find(R"("result":"claimed")"), std::string::npos) << file();
}

// The tick starts the earliest task once its next run is not after the clock, and not a second
// before.
TEST_F(ScheduledTimingStoreTest, TheTickStartsATaskAtItsNextRunAndNotBefore) {
  exec_.installed = false;  // the start is refused, and the refusal recorded
  const ScheduledRunCallbacks run = taskRuntimeRunCallbacks(runtime_);
  now_ = 999;
  EXPECT_FALSE(runScheduledTaskTick(*wb_, &exec_, run));
  EXPECT_EQ(store().list.records[0].occurrenceCount, 0u);
  EXPECT_EQ(store().list.records[0].nextRun.value, 1000u);
  now_ = 1000;
  EXPECT_TRUE(runScheduledTaskTick(*wb_, &exec_, run));
  ASSERT_EQ(store().list.records[0].occurrenceCount, 1u);
  EXPECT_EQ(store().list.records[0].occurrences[0].plannedAt, 1000u);
  EXPECT_EQ(store().list.records[0].occurrences[0].source, kOccurrenceTimer);
}

// While the application shuts down a tick does nothing: no pump, no run, no timer. Otherwise the
// pump runs first, before the due task is looked for and started.
TEST_F(ScheduledTimingStoreTest, ATickWhileShuttingDownDoesNothingAndOtherwiseRunsThePumpFirst) {
  exec_.installed = false;  // the start is refused, and the refusal recorded
  struct Pump {
    ScheduledTaskStore* store;
    int calls = 0;
    std::uint64_t occurrencesSeen = 99;
  } pump{&store()};
  const ApplicationPumpSlot kept = wb_->applicationPump;
  wb_->applicationPump.context = &pump;
  wb_->applicationPump.fn = [](void* context, Workbench&) {
    Pump& p = *static_cast<Pump*>(context);
    ++p.calls;
    p.occurrencesSeen = p.store->list.records[0].occurrenceCount;
  };
  const ScheduledRunCallbacks run = taskRuntimeRunCallbacks(runtime_);
  const std::string before = file();
  const std::uint64_t revision = wb_->revision;
  wb_->shuttingDown = 1;
  EXPECT_FALSE(runScheduledTaskTick(*wb_, &exec_, run));
  wb_->shuttingDown = 0;
  EXPECT_EQ(pump.calls, 0);
  EXPECT_EQ(store().list.records[0].occurrenceCount, 0u);
  EXPECT_TRUE(armed_.empty());
  EXPECT_EQ(cancels_, 0);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(file(), before);

  EXPECT_TRUE(runScheduledTaskTick(*wb_, &exec_, run));
  EXPECT_EQ(pump.calls, 1);
  EXPECT_EQ(pump.occurrencesSeen, 0u) << "the pump ran before the run was claimed";
  EXPECT_EQ(store().list.records[0].occurrenceCount, 1u);
  wb_->applicationPump = kept;
}

// A task bound exactly as the binding in force still cannot run without an automatic workspace
// root to make its task's folder in: the reconciliation puts it into needs_attention with
// workspace_unavailable, on disk as well, and arms no timer for it.
TEST_F(ScheduledTimingStoreTest, WithoutAnAutomaticRootAMatchingTaskNeedsAttentionForItsWorkspace) {
  ASSERT_TRUE(readExecutionBindingContext(*wb_, &exec_).workspaceAvailable);
  AutomaticRootState& root = wb_->stores->automaticRoot;
  ASSERT_EQ(root.hasHeld, 1);
  root.hasHeld = 0;
  const ScheduledTaskExecutionContext context = readExecutionBindingContext(*wb_, &exec_);
  EXPECT_TRUE(context.admissible);
  EXPECT_TRUE(context.bound);
  EXPECT_FALSE(context.workspaceAvailable);
  persistScheduledTasksWithMasking(*wb_, &exec_);
  root.hasHeld = 1;
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.enabled, 0);
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
  EXPECT_EQ(r.failureReason.present, 1);
  EXPECT_EQ(r.failureReason.value, kReasonWorkspaceUnavailable);
  EXPECT_EQ(r.nextRun.present, 0);
  EXPECT_NE(file().find(R"("health":"needs_attention","failure_reason":"workspace_unavailable")"), std::string::npos)
      << file();
  EXPECT_TRUE(armed_.empty());
  EXPECT_EQ(store().timer.armed, 0);
}

// The answer's commit can fail without the write's own state change: the document of the answer
// no longer fits the buffer that the claim's document filled to its last byte. The answer stays
// in memory and the store goes to write_failed all the same, with the claim on disk.
TEST_F(ScheduledTimingStoreTest, AnAnswerThatNoLongerFitsTheDocumentLeavesTheStoreWriteFailed) {
  const std::string claim =
      R"({"planned_at_unix_seconds":1000,"triggered_at_unix_seconds":1000,"source":"manual","result":"claimed",)"
      R"("task_id":0,"reason":null,"task_outcome":null,"notification_sent":false})";
  const std::string head = R"({"schema_version":1,"next_id":2,"items":[)";
  std::string stored = head + item(1, "Nightly", "") + "]}";
  const std::size_t pad = kScheduledDocumentBuffer - stored.size() - claim.size();
  const std::size_t at = stored.find(R"("text":"run")");
  ASSERT_NE(at, std::string::npos);
  stored.insert(at + 11, std::string(pad, 'x'));
  tmp_.write("workbench/scheduled-tasks.json", stored);
  wb_ = composed_->compose(faulting_.io());
  ASSERT_NE(wb_, nullptr);
  runtime_.workbench = wb_;
  ASSERT_EQ(store().health, 1);
  ASSERT_EQ(store().list.records[0].input.view().size(), 3 + pad);

  store().changed = 0;
  exec_.installed = false;  // the start is refused, and the rejection is longer than the claim
  auto got = submitScheduledTaskRun(store(), 1, 1000, 1000, kOccurrenceManual, taskRuntimeRunCallbacks(runtime_),
                                    scheduledCommitCallbacks(*wb_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::ExecutionUnavailable);
  std::string claimed = stored;
  claimed.replace(claimed.find(R"("occurrences":[])"), 16, R"("occurrences":[)" + claim + "]");
  ASSERT_EQ(claimed.size(), kScheduledDocumentBuffer);
  EXPECT_EQ(file(), claimed) << "the claim filled the document";
  EXPECT_EQ(store().health, 4);
  EXPECT_EQ(store().changed, 1);
  const ScheduledTaskRecord& r = store().list.records[0];
  ASSERT_EQ(r.occurrenceCount, 1u);
  EXPECT_EQ(r.occurrences[0].result, kOccurrenceRejected);
  EXPECT_EQ(r.health, kScheduledNeedsAttention);
}

// A secret that becomes known after a scheduled task's text took it in is masked out of the list
// by the task-state step's pass, and out of the file, though nothing else about the task changed.
TEST_F(ScheduledTimingStoreTest, ASecretKnownLaterIsMaskedOutOfTheListByTheStepsPass) {
  const std::string secret = "sk-late-known-0123456789abcdef";
  ASSERT_NO_FATAL_FAILURE(composeWithSecretInTheInput(secret));
  // Nothing to mask yet: the pass writes nothing.
  EXPECT_FALSE(settleScheduledTaskOutcomes(*wb_, &exec_));
  ASSERT_NE(file().find(secret), std::string::npos);

  ASSERT_GE(wb_->knownSecrets.primaryCapacity, secret.size());
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();
  EXPECT_TRUE(settleScheduledTaskOutcomes(*wb_, &exec_));
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.inputRedacted, 1);
  EXPECT_EQ(r.input.view().find(secret), std::string_view::npos);
  EXPECT_TRUE(r.input.view().starts_with("run with ")) << r.input.view();
  EXPECT_EQ(r.enabled, 1);
  EXPECT_EQ(file().find(secret), std::string::npos) << file();
  EXPECT_EQ(store().changed, 1);
  // Once masked, a pass has nothing more to write.
  store().changed = 0;
  EXPECT_FALSE(settleScheduledTaskOutcomes(*wb_, &exec_));
  EXPECT_EQ(store().changed, 0);
}

// A secret that became known after the task was stored is masked out of every record before the
// claim is written and the run's texts are taken.
TEST_F(ScheduledTimingStoreTest, ARunMasksKnownSecretsOutOfTheListBeforeItsClaimIsWritten) {
  const std::string secret = "sk-late-known-0123456789abcdef";
  ASSERT_NO_FATAL_FAILURE(composeWithSecretInTheInput(secret));
  ASSERT_GE(wb_->knownSecrets.primaryCapacity, secret.size());
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();

  exec_.installed = false;  // the start is refused once the claim is on disk
  // The task runtime's own callbacks, with the input they are handed kept.
  struct Seen {
    ScheduledRunCallbacks runtime;
    std::string input;
  } seen{taskRuntimeRunCallbacks(runtime_), "(not started)"};
  ScheduledRunCallbacks run;
  run.context = &seen;
  run.taskBusy = [](void* c, std::uint64_t taskId) noexcept {
    const ScheduledRunCallbacks& rt = static_cast<Seen*>(c)->runtime;
    return rt.taskBusy(rt.context, taskId);
  };
  run.start = [](void* c, const ScheduledRunStart& request) noexcept {
    Seen& s = *static_cast<Seen*>(c);
    s.input.assign(request.input);
    return s.runtime.start(s.runtime.context, request);
  };
  auto got = submitScheduledTaskRun(store(), 1, 1000, 1000, kOccurrenceManual, run, scheduledCommitCallbacks(*wb_));
  EXPECT_EQ(seen.input.find(secret), std::string::npos) << seen.input;
  EXPECT_TRUE(seen.input.starts_with("run with ")) << seen.input;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::ExecutionUnavailable) << errorName(got.error());
  const ScheduledTaskRecord& r = store().list.records[0];
  EXPECT_EQ(r.inputRedacted, 1);
  EXPECT_EQ(r.input.view().find(secret), std::string_view::npos);
  ASSERT_EQ(r.occurrenceCount, 1u);
  EXPECT_EQ(file().find(secret), std::string::npos);
  EXPECT_NE(file().find(R"("result":"rejected")"), std::string::npos);
}

}  // namespace
}  // namespace app::snapshot
