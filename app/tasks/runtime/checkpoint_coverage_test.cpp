// Checkpoint coverage, the follow-up fold and the end of an approval change, over real tasks
// (real sessions, the real history store and checkpoint files in a temp state root).
#include "app/tasks/runtime/checkpoint_coverage.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "app/base/app_log.h"
#include "app/tasks/runtime/checkpoint_fixture_test.h"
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
  CheckpointRecord record;
  record.taskId = task->id;
  record.generation = 7;
  record.byteSize = 10;
  record.sessionId = const_cast<char*>("s");
  record.sessionIdLength = 1;
  record.modelName = const_cast<char*>(kModel.data());
  record.modelNameLength = kModel.size();
  record.lastRunId = third.id;
  record.anchor = third.id;
  record.bindingEpoch = task->bindingEpoch;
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

}  // namespace
}  // namespace app::road_test
