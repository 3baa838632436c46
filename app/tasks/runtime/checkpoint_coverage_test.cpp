// Checkpoint coverage, the follow-up fold and the end of an approval change, over real tasks
// (real sessions, the real history store and checkpoint files in a temp state root).
#include "app/tasks/runtime/checkpoint_coverage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "app/base/app_log.h"
#include "app/tasks/runtime/checkpoint_fixture_test.h"
#include "app/tasks/runtime/session_release.h"
#include "tests/support/small_tmpfs.h"

namespace app::road_test {
namespace {

class CoverageRoad : public CheckpointFixture {
 protected:
  void answer(std::string_view text) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({std::string(text)})));
  }

  // A finished Run in the task's table, as the history would leave it, with the coverage given.
  RunSlot& placeRun(TaskSlot& task, std::uint64_t id, std::uint8_t coverage) {
    for (RunSlot& run : task.runs) {
      if (run.present != 0) continue;
      run.present = 1;
      run.id = id;
      run.coverage = coverage;
      run.completion.present = 1;
      run.completion.phase = 4;
      run.completionLatch.store(2);
      run.completionAbsorbed = 1;
      run.completionFolded = 1;
      return run;
    }
    ADD_FAILURE() << "no free Run row";
    return task.runs[0];
  }

  // An exported record for the task's folder: a real file with its name, the texts from the
  // host's allocator, as a Run's worker leaves it.
  void exportedRecord(TaskSlot& task, RunFollowUp& record, std::uint64_t generation, std::uint64_t runId,
                      std::string_view content) {
    std::filesystem::create_directories(taskFolder(task.id));
    platform::crypto::Sha256 h;
    h.update(content);
    const platform::crypto::Sha256Digest digest = h.digest();
    std::ofstream(taskFolder(task.id) + "/" + nameOf(generation, digest.data())) << content;
    CheckpointRecord& c = record.checkpoint;
    c.taskId = task.id;
    c.generation = generation;
    c.byteSize = content.size();
    std::memcpy(c.digest, digest.data(), 32);
    const StateAllocator& a = host_->allocator;
    c.sessionId = static_cast<char*>(a.allocate(4, 1));
    std::memcpy(c.sessionId, "sess", 4);
    c.sessionIdLength = 4;
    c.modelName = static_cast<char*>(a.allocate(kModel.size(), 1));
    std::memcpy(c.modelName, kModel.data(), kModel.size());
    c.modelNameLength = kModel.size();
    c.lastRunId = runId;
    c.anchor = runId;
    c.anchorKind = 0;
    c.bindingEpoch = task.bindingEpoch;
    record.allocator = &a;
    record.resultTag = 2;
    record.state.store(3);
  }

  // A checkpoint record of the task with its size, session, model and binding epoch set, anchored
  // as given; its texts are the test's own, never freed.
  CheckpointRecord checkpointOf(const TaskSlot& task, std::uint64_t generation, std::uint64_t anchor,
                                std::uint8_t anchorKind) {
    CheckpointRecord c;
    c.taskId = task.id;
    c.generation = generation;
    c.byteSize = 10;
    c.sessionId = const_cast<char*>("s");
    c.sessionIdLength = 1;
    c.modelName = const_cast<char*>(kModel.data());
    c.modelNameLength = kModel.size();
    c.anchor = anchor;
    c.anchorKind = anchorKind;
    c.bindingEpoch = task.bindingEpoch;
    return c;
  }

  std::vector<std::uint8_t> coverages(const TaskSlot& task) {
    std::vector<std::uint8_t> out;
    for (const RunSlot& run : task.runs)
      if (run.present != 0) out.push_back(run.coverage);
    return out;
  }
};

TEST_F(CoverageRoad, AnOlderCheckpointIsDroppedWithItsFileAndThePendingRunBeyondOneBlocksAdoption) {
  answer("One.");
  answer("Two.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(runToFold(*task, "one"), nullptr);
  RunSlot* second = runToFold(*task, "two");
  ASSERT_NE(second, nullptr);
  settleJobs();
  ASSERT_EQ(task->checkpoint.lastRunId, second->id);
  const std::vector<std::string> kept = checkpointFiles(task->id);
  ASSERT_EQ(kept.size(), 1u);

  // An export that ends at Run 1, below the current checkpoint's last Run: not adopted, its
  // file deleted, coverage and the current checkpoint as they were.
  RunSlot& first = task->runs[0];
  ASSERT_EQ(first.id, 1u);
  first.followUp.state.store(0);
  first.followUp.adopted = 0;
  first.followUp.checkpoint = CheckpointRecord{};
  exportedRecord(*task, first.followUp, 99, first.id, "older image");
  ASSERT_EQ(checkpointFiles(task->id).size(), 2u);
  const std::vector<std::uint8_t> before = coverages(*task);
  EXPECT_TRUE(foldFollowUp(*wb_, *task, first.followUp, runtimeFollowUpCallbacks(runtime_)));
  EXPECT_EQ(coverages(*task), before);
  EXPECT_EQ(task->checkpointAttempt, 7);
  EXPECT_EQ(task->checkpoint.lastRunId, second->id);
  EXPECT_EQ(checkpointFiles(task->id), kept);
  EXPECT_EQ(first.followUp.state.load(), 4u);

  // A Run pending beyond the new checkpoint's last Run: adoption fails, nothing moves.
  RunSlot& third = placeRun(*task, 3, 0);
  RunSlot& fourth = placeRun(*task, 4, 0);
  fourth.worker.workerState.store(4);  // a Run of this process, whose worker exported nothing
  CheckpointRecord record = checkpointOf(*task, 7, third.id, 0);
  record.lastRunId = third.id;
  const std::vector<std::uint8_t> pending = coverages(*task);
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  EXPECT_EQ(coverages(*task), pending);
  // Covering both, but the anchor Run never exported it: everything put back.
  record.lastRunId = 4;
  record.anchor = 4;
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  EXPECT_EQ(coverages(*task), pending);
  third.present = 0;
  fourth.present = 0;

  // Every covered Run's session released (coverage 2): an export taken at the approval revision
  // that names no Run would cover the task, but it ends below the current checkpoint's last Run
  // and is not adopted; after a checkpoint that named no Run the same export is.
  for (RunSlot& run : task->runs)
    if (run.present != 0) run.coverage = 2;
  if (task->approvalRevision == 0) task->approvalRevision = 1;
  record.lastRunId = 0;
  record.anchorKind = 2;
  record.anchor = task->approvalRevision;
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  const std::uint64_t last = task->checkpoint.lastRunId;
  task->checkpoint.lastRunId = 0;
  EXPECT_TRUE(applyCheckpointCoverage(*task, record).ok);
  task->checkpoint.lastRunId = last;
}

TEST_F(CoverageRoad, ATaskIsNotFreshOnceItsFirstRunIsPrepared) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(taskIsFresh(*task));
  answer("One.");
  RunRequest request = prepareText(*task, "q");
  ASSERT_EQ(request.error, 0);
  EXPECT_FALSE(taskIsFresh(*task));  // its only Run is pending
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  EXPECT_FALSE(taskIsFresh(*task));
  ASSERT_TRUE(waitSettled(*task, run));
  ASSERT_TRUE(stepUntil([&] { return run.followUp.state.load() == 4; }, "the follow-up folded"));
  EXPECT_FALSE(taskIsFresh(*task));  // it has a checkpoint now
  // Without the checkpoint a covered Run still keeps the task from being fresh; a Run whose
  // session was released no longer does.
  ASSERT_EQ(run.coverage, 1);
  task->hasCheckpoint = 0;
  EXPECT_FALSE(taskIsFresh(*task));
  run.coverage = 2;
  EXPECT_TRUE(taskIsFresh(*task));
  run.coverage = 1;
  task->hasCheckpoint = 1;
}

// The availability record a restore and a compaction read: an archived task is marked as such
// (its history is not read-only: the compaction's reasons tell the two apart), and a recovery
// that failed before is remembered.
TEST_F(CoverageRoad, TheAvailabilityRecordMarksAnArchivedTaskAndAFailedRecovery) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    std::uint8_t archived;
    std::uint8_t recoveryFailed;
    std::uint8_t readOnly;  // byte 15
    std::uint8_t failed;    // byte 14
  };
  const Case kCases[] = {
      {"a task in use", 0, 0, 0, 0},
      {"an archived task", 1, 0, 0, 0},
      {"a failed recovery", 0, 1, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    task->archived = c.archived;
    task->recoveryFailed = c.recoveryFailed;
    const TaskAvailability a = taskSessionAvailability(*task, TaskAdmissionFacts{});
    EXPECT_EQ(a.bytes[0], c.archived);
    EXPECT_EQ(a.bytes[14], c.failed);
    EXPECT_EQ(a.bytes[15], c.readOnly);
    EXPECT_EQ(a.bytes[1], 1) << "the session is open";
    EXPECT_EQ(a.bytes[7], 1) << "the task is fresh";
  }
  task->archived = 0;
  task->recoveryFailed = 0;
  // A task whose deletion was asked for reads as closing, its session open or not.
  task->deletionState = 1;
  EXPECT_EQ(taskSessionAvailability(*task, TaskAdmissionFacts{}).bytes[1], 3);
  task->deletionState = 0;
}

TEST_F(CoverageRoad, AnAdoptionWhosePersistOutcomeIsUnknownKeepsTheOldCheckpoint) {
  answer("One.");
  answer("Two.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  RunSlot* first = runToFold(*task, "one");
  ASSERT_NE(first, nullptr);
  const std::uint64_t generation = task->checkpoint.blobGeneration;

  RunRequest request = prepareText(*task, "two");
  ASSERT_EQ(request.error, 0);
  RunSlot& second = task->runs[request.runIndex];
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, second));
  ASSERT_EQ(second.followUp.state.load(), 3u);
  runWorkbenchStep(*wb_);  // absorbed and saved
  ASSERT_EQ(second.completionAbsorbed, 1);
  storeFaults_.arm(IoOp::fsync, 2);  // the adoption's save: renamed, the folder not synced
  (void)applyTaskStateMutation(runtime_);
  storeFaults_.disarm();
  EXPECT_EQ(second.followUp.state.load(), 4u);
  EXPECT_EQ(task->checkpointAttempt, 6);
  EXPECT_EQ(task->checkpoint.blobGeneration, generation);
  EXPECT_EQ(second.coverage, 0);
  EXPECT_EQ(first->coverage, 1);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// With no room left in the checkpoint store the Run still completes, but no checkpoint is taken:
// the Run's record keeps the failure (io_failed) with nothing adopted, its coverage stays pending,
// and the failure is logged with the task and the reason.
TEST_F(CoverageRoad, AFullCheckpointStoreLeavesTheRunUncoveredAndIsLogged) {
  testing_support::SmallTmpfs disk(256 * 1024);
  ASSERT_TRUE(disk.mounted());
  {
    std::ofstream filler(disk.file("filler"), std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 64 && filler.good(); ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ::close(wb_->checkpointFolder);
  wb_->checkpointFolder = ::open(disk.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(wb_->checkpointFolder, 0);

  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  AppLogCapture log;
  RunSlot* run = runToFold(*task, "one");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->completion.phase & 15, 4);  // completed
  EXPECT_EQ(run->followUp.state.load(), 4u);
  EXPECT_EQ(run->followUp.resultTag, 1);
  EXPECT_EQ(run->followUp.failure, 5);  // io_failed
  EXPECT_EQ(run->followUp.adopted, 0);
  EXPECT_EQ(run->coverage, 0);
  EXPECT_EQ(task->hasCheckpoint, 0);
  const std::string said = "warn: Checkpoint export failed task=" + std::to_string(task->id) + " reason=io_failed\n";
  const std::vector<std::string> lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << testing::PrintToString(lines);
}

TEST_F(CoverageRoad, EndingAnApprovalChangeDeletesItsPendingExportUnlessItIsTheCurrentCheckpoint) {
  answer("One.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(runToFold(*task, "one"), nullptr);
  const std::vector<std::string> current = checkpointFiles(task->id);
  ASSERT_EQ(current.size(), 1u);

  // The pending export is the task's checkpoint: nothing deleted, the summary kept.
  task->approvalChange.present = 1;
  task->approvalChange.identity = 41;
  ASSERT_TRUE(taskCheckpointRecord(*task, task->approvalChange.pending));
  task->approvalChange.pending.sessionId = nullptr;
  task->approvalChange.pending.modelName = nullptr;
  task->approvalChange.hasPending = 1;
  endApprovalChange(runtime_, task->id, 3, false);
  settleJobs();
  EXPECT_EQ(checkpointFiles(task->id), current);
  EXPECT_EQ(task->approvalChange.present, 0);
  EXPECT_EQ(task->endedApprovalChange.present, 1);
  EXPECT_EQ(task->endedApprovalChange.identity, 41u);
  EXPECT_EQ(task->endedApprovalChange.endCode, 3);

  // Another pending export is deleted; with recovery the record stays, recovering.
  RunFollowUp other;
  exportedRecord(*task, other, 77, 1, "pending image");
  ASSERT_EQ(checkpointFiles(task->id).size(), 2u);
  task->approvalChange.present = 1;
  task->approvalChange.pending = other.checkpoint;
  task->approvalChange.pending.sessionId = nullptr;
  task->approvalChange.pending.modelName = nullptr;
  task->approvalChange.hasPending = 1;
  endApprovalChange(runtime_, task->id, 5, true);
  settleJobs();
  EXPECT_EQ(checkpointFiles(task->id), current);
  EXPECT_EQ(task->approvalChange.present, 1);
  EXPECT_EQ(task->approvalChange.state, 5);
  EXPECT_EQ(task->approvalChange.endCode, 5);
  EXPECT_EQ(task->approvalChange.hasPending, 0);
  freeCheckpointTexts(host_->allocator, other.checkpoint);
  endApprovalChangeRecord(*wb_, task->id, 0, false);
}

// The rules a checkpoint must meet before it covers anything, each broken on its own, over a
// checkpoint anchored on the task's approval revision (so only the ranges, the binding and the
// model decide); a refused one leaves every coverage as it was.
TEST_F(CoverageRoad, ACheckpointCoversOnlyWhatContinuesTheTasksHistory) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->approvalRevision = 5;
  const std::string other = "another-model";
  auto make = [&] {
    CheckpointRecord c = checkpointOf(*task, 3, 5, 2);
    c.lastRunId = 2;
    return c;
  };
  ASSERT_NE(task->bindingEpoch, 0u);
  placeRun(*task, 1, 0);
  placeRun(*task, 2, 0);
  struct Case {
    const char* name;
    std::function<void(CheckpointRecord&)> change;
  };
  const std::vector<Case> refused = {
      {"another task", [&](CheckpointRecord& c) { c.taskId = task->id + 1; }},
      {"no size", [](CheckpointRecord& c) { c.byteSize = 0; }},
      {"no session id", [](CheckpointRecord& c) { c.sessionIdLength = 0; }},
      {"no model", [](CheckpointRecord& c) { c.modelNameLength = 0; }},
      {"no anchor", [](CheckpointRecord& c) { c.anchor = 0; }},
      {"no binding epoch", [](CheckpointRecord& c) { c.bindingEpoch = 0; }},
      {"another binding epoch", [&](CheckpointRecord& c) { c.bindingEpoch = task->bindingEpoch + 1; }},
      {"a Run anchor off its last Run", [](CheckpointRecord& c) { c.anchorKind = 0; }},
      {"a compaction anchor off its last compaction", [](CheckpointRecord& c) { c.anchorKind = 1; }},
      {"a pending Run beyond its last Run", [](CheckpointRecord& c) { c.lastRunId = 1; }},
      {"a last Run no Run is covered up to", [](CheckpointRecord& c) { c.lastRunId = 3; }},
      {"an approval revision the task has not reached", [](CheckpointRecord& c) { c.anchor = 6; }},
      {"another model", [&](CheckpointRecord& c) {
         c.modelName = const_cast<char*>(other.data());
         c.modelNameLength = other.size();
       }},
  };
  for (const Case& c : refused) {
    CheckpointRecord record = make();
    c.change(record);
    const CoverageRange range = applyCheckpointCoverage(*task, record);
    EXPECT_FALSE(range.ok) << c.name;
    EXPECT_EQ(range.runId, 0u) << c.name;
    EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{0, 0})) << c.name;
  }

  // Covering both pending Runs from no checkpoint: {0, 0, 2, 0}, and both marked covered.
  CheckpointRecord record = make();
  CoverageRange range = applyCheckpointCoverage(*task, record);
  ASSERT_TRUE(range.ok);
  EXPECT_EQ(range.previousRunId, 0u);
  EXPECT_EQ(range.previousCompactId, 0u);
  EXPECT_EQ(range.runId, 2u);
  EXPECT_EQ(range.compactId, 0u);
  EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{1, 1}));
  undoCheckpointCoverage(*task, range);
  EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{0, 0}));

  // A Run already covered while no checkpoint exists to cover it: no later checkpoint fits.
  RunSlot& third = placeRun(*task, 3, 1);
  record.lastRunId = 3;
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{0, 0, 1}));
  third.present = 0;

  // With a current checkpoint up to Run 2: a new one must not end before it, and a Run still
  // pending at or below it does not fit any new range.
  task->hasCheckpoint = 1;
  task->checkpoint.lastRunId = 2;
  for (RunSlot& run : task->runs)
    if (run.present != 0) run.coverage = 1;
  RunSlot& fourth = placeRun(*task, 4, 0);
  record.lastRunId = 1;
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  task->runs[1].coverage = 0;
  record.lastRunId = 4;
  EXPECT_FALSE(applyCheckpointCoverage(*task, record).ok);
  EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{1, 0, 0}));
  task->runs[1].coverage = 1;
  range = applyCheckpointCoverage(*task, record);
  ASSERT_TRUE(range.ok);
  EXPECT_EQ(range.previousRunId, 2u);
  EXPECT_EQ(range.runId, 4u);
  EXPECT_EQ(coverages(*task), (std::vector<std::uint8_t>{1, 1, 1}));
  fourth.present = 0;
  task->hasCheckpoint = 0;
  task->checkpoint = TaskCheckpoint{};
  for (RunSlot& run : task->runs) run.present = 0;
}

// A checkpoint anchored to a compaction covers the task once that compaction, the last one it
// covers, has its result published; not while the result is still being made.
TEST_F(CoverageRoad, ACompactionAnchorCoversOnlyAPublishedCompaction) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_GT(task->compacts.count, 0u);
  CompactionRow& row = task->compacts[0];
  row.present = 1;
  row.id = 4;
  row.coverage = 1;
  row.result.phase = 3;
  CheckpointRecord c = checkpointOf(*task, 3, 4, 1);
  c.lastCompactId = 4;
  row.resultLatch.store(0);
  EXPECT_FALSE(checkpointCoversTask(*task, c)) << "the compaction has not published its result";
  row.resultLatch.store(2);
  EXPECT_TRUE(checkpointCoversTask(*task, c));
  c.anchor = 3;
  EXPECT_FALSE(checkpointCoversTask(*task, c)) << "an anchor off the last compaction";

  // Both compactions pending, the later one past the checkpoint's last: not adopted, and both
  // stay pending.
  row.coverage = 0;
  ASSERT_GT(task->compacts.count, 1u);
  CompactionRow& later = task->compacts[1];
  later.present = 1;
  later.id = 5;
  later.coverage = 0;
  later.resultLatch.store(2);
  c.anchor = 4;
  EXPECT_FALSE(applyCheckpointCoverage(*task, c).ok);
  EXPECT_EQ(later.coverage, 0);
  EXPECT_EQ(row.coverage, 0);
  later.~CompactionRow();
  new (&later) CompactionRow();
  row.~CompactionRow();
  new (&row) CompactionRow();
}

// An approval change ends into recovery with its code kept, or into the ended-change summary
// with its record cleared; a failed release ends it with code 7 and asks for a new session.
TEST_F(CoverageRoad, AnApprovalChangeEndsIntoRecoveryOrIntoItsSummary) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ApprovalChangeRecord& change = task->approvalChange;
  change.present = 1;
  change.identity = 9;
  change.state = 4;
  endApprovalChangeRecord(*wb_, task->id, 0x15, true);
  EXPECT_EQ(change.present, 1);
  EXPECT_EQ(change.state, 5);
  EXPECT_EQ(change.endCode, 5);
  EXPECT_EQ(change.hasEndCode, 1);
  EXPECT_EQ(task->endedApprovalChange.present, 0);

  endApprovalChangeRecord(*wb_, task->id, 8, false);
  EXPECT_EQ(change.present, 0);
  EXPECT_EQ(change.state, 0);
  EXPECT_EQ(task->endedApprovalChange.present, 1);
  EXPECT_EQ(task->endedApprovalChange.identity, 9u);
  EXPECT_EQ(task->endedApprovalChange.endCode, 8);
  EXPECT_EQ(task->endedApprovalChange.marks[0], 1);
  EXPECT_EQ(task->endedApprovalChange.marks[1], 1);
  EXPECT_EQ(task->endedApprovalChange.marks[2], 1);

  change.present = 1;
  change.identity = 10;
  ASSERT_EQ(taskSessionState(*task), 1);
  endApprovalChangeOnReleaseFailure(*wb_, task->id);
  EXPECT_EQ(task->restartSession, 1);
  EXPECT_EQ(task->releaseFailed, 1);
  EXPECT_EQ(change.present, 0);
  EXPECT_EQ(task->endedApprovalChange.identity, 10u);
  EXPECT_EQ(task->endedApprovalChange.endCode, 7);
  task->restartSession = 0;
  task->releaseFailed = 0;
}

// Whether a task's binding still matches the execution configuration, and whether that
// configuration is ready for a task to be resolved against it.
TEST_F(CoverageRoad, TheExecutionBindingMatchesOnlyAReadyConfigurationOfItsProtocol) {
  const auto messages = static_cast<std::uint8_t>(ExecutionProtocol::messages);
  const auto chat = static_cast<std::uint8_t>(ExecutionProtocol::chat);
  EXPECT_TRUE(executionBindingMatches(exec_, messages, "anything", true, true));
  EXPECT_FALSE(executionBindingMatches(exec_, messages, kModel, true, false));
  EXPECT_FALSE(executionBindingMatches(exec_, messages, kModel, false, true));
  EXPECT_FALSE(executionBindingMatches(exec_, chat, kModel, true, true));
  exec_.selectionSourceId = "zoziri";
  EXPECT_TRUE(executionBindingMatches(exec_, messages, kModel, false, false));
  EXPECT_FALSE(executionBindingMatches(exec_, messages, "zoziri-sonnet-4", true, true));
  EXPECT_FALSE(executionConfigReady(runtime_));
  exec_.selectionSourceId = {};

  bool (*accepts)(void*, std::string_view, std::string_view, std::uint64_t) noexcept =
      [](void*, std::string_view, std::string_view, std::uint64_t) noexcept { return true; };
  EXPECT_FALSE(executionConfigReady(runtime_));  // no catalog to accept a model
  exec_.catalog.accepts = accepts;
  EXPECT_TRUE(executionConfigReady(runtime_));
  struct Case {
    const char* name;
    std::function<void(ExecutionConfigSlot&)> change;
  };
  const std::vector<Case> unusable = {
      {"not ready", [](ExecutionConfigSlot& e) { e.ready = false; }},
      {"changing", [](ExecutionConfigSlot& e) { e.changing = true; }},
      {"no model", [](ExecutionConfigSlot& e) { e.modelId = {}; }},
      {"no credential", [](ExecutionConfigSlot& e) { e.credential = {}; }},
      {"an admission issue", [](ExecutionConfigSlot& e) { e.admissionReason = 1; }},
  };
  for (const Case& c : unusable) {
    const ExecutionConfigSlot kept = exec_;
    c.change(exec_);
    EXPECT_FALSE(executionBindingMatches(exec_, messages, kModel, true, true)) << c.name;
    EXPECT_FALSE(executionConfigReady(runtime_)) << c.name;
    exec_ = kept;
  }
  exec_.catalog.accepts = nullptr;
}


// A follow-up record that only carries a mark: the task takes the record's low three bits when
// the save succeeds and keeps its old mark when it does not; either way the record is folded
// once and gives its lease back.
TEST_F(CoverageRoad, AMarkOnlyFollowUpSetsTheTasksMarkOnlyWhenItIsSaved) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    bool saves;
    std::uint8_t want;
  };
  const Case cases[] = {{"saved", true, 5}, {"the save failed", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task->checkpointAttempt = 0;
    RunFollowUp record;
    record.value = 0xFD;  // low three bits: 5
    record.resultTag = 2;
    record.state.store(2);
    task->leaseCounter += 1;
    record.lease = &task->leaseCounter;
    record.leaseHeld = 1;
    FollowUpCallbacks callbacks = runtimeFollowUpCallbacks(runtime_);
    if (!c.saves) callbacks.persist = [](void*, const CheckpointOverride&) noexcept -> std::uint8_t { return 1; };
    EXPECT_TRUE(foldFollowUp(*wb_, *task, record, callbacks));
    EXPECT_EQ(task->checkpointAttempt, c.want);
    EXPECT_EQ(record.state.load(), 4u);
    EXPECT_EQ(record.leaseHeld, 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_FALSE(foldFollowUp(*wb_, *task, record, callbacks)) << "a folded record is folded once";
  }
}

// The short read of a session's pending host request: the Run and the request's sequence while
// one is pending, nothing otherwise.
TEST_F(CoverageRoad, APendingHostRequestIsReadWithItsRunAndSequence) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  auto retained = retainTaskSessionSlot(task->session);
  ASSERT_TRUE(retained.has_value());
  TaskSessionSlot& slot = **retained;
  EXPECT_FALSE(pendingHostRequestFacts(slot).present);
  lockTaskSessionSlot(slot);
  const std::uint64_t keptRun = slot.currentRunId;
  const std::uint64_t keptSequence = slot.requestSequence;
  slot.currentRunId = 41;
  slot.requestSequence = 7;
  slot.requestPending = true;
  unlockTaskSessionSlot(slot);
  const PendingHostRequestFacts facts = pendingHostRequestFacts(slot);
  EXPECT_TRUE(facts.present);
  EXPECT_EQ(facts.runId, 41u);
  EXPECT_EQ(facts.sequence, 7u);
  lockTaskSessionSlot(slot);
  slot.requestPending = false;
  slot.currentRunId = keptRun;
  slot.requestSequence = keptSequence;
  unlockTaskSessionSlot(slot);
  const PendingHostRequestFacts none = pendingHostRequestFacts(slot);
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.runId, 0u);
  EXPECT_EQ(none.sequence, 0u);
  releaseTaskSessionSlot(slot);
}

}  // namespace
}  // namespace app::road_test
