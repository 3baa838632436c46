// Tests only: the road fixture with a state root's "workbench" folder holding the real history
// store and the checkpoint store ("workbench/checkpoints"), the Workbench step and the central
// step run as the application's wake would run them, and helpers to read the store's files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/redact_everywhere.h"
#include "app/stores/budget.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_load.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/checkpoint_coverage.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/task_state_step.h"
#include "platform/crypto/sha256.h"

namespace app::road_test {

// The file name of a checkpoint.
inline std::string nameOf(std::uint64_t generation, const std::uint8_t digest[32]) {
  char hex[64];
  hexEncodeDigest(hex, digest);
  return std::to_string(generation) + "-" + std::string(hex, 64) + ".ckpt";
}

class CheckpointFixture : public RoadFixture {
 protected:
  void SetUp() override { openStores(nullptr); }

  // The runtime (over the scripted table when given), the history store and the checkpoint
  // store of the state root.
  void openStores(testing_support::ScriptedAbi* scripted) {
    open(scripted);
    std::filesystem::create_directories(workbenchPath() + "/checkpoints");
    const IoInterface posix = posixStoreIo();
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(workbenchPath()), &folder_),
              PlatformError::Success);
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(checkpointsPath()),
                                                &wb_->checkpointFolder),
              PlatformError::Success);
    store_.io = storeFaults_.io();
    store_.folder = folder_;
    wb_->historyFile = historyFileAccessFor(&store_);
    wb_->historyHealth = 1;
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    wb_->sessionHost = host_;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    installRedactSecretEverywhere(*wb_);
    // The checkpoint export reaches the store through the runtime's interface, which can fail.
    runtime_.io = faults_.io();
  }

  void TearDown() override {
    settleJobs();
    if (wb_->pendingHistoryBytes != nullptr) {
      wb_->allocator->free(const_cast<char*>(wb_->pendingHistoryBytes), wb_->pendingHistoryLength, 1);
      wb_->pendingHistoryBytes = nullptr;
    }
    RoadFixture::TearDown();
    releaseKnownSecretRecord(*wb_);
    if (wb_->checkpointFolder >= 0) ::close(wb_->checkpointFolder);
    wb_->checkpointFolder = -1;
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
  }

  std::string workbenchPath() const { return temp_.path() + "/workbench"; }
  std::string checkpointsPath() const { return workbenchPath() + "/checkpoints"; }
  std::string taskFolder(std::uint64_t taskId) const { return checkpointsPath() + "/" + std::to_string(taskId); }

  // The names in the task's checkpoint folder (none when it does not exist).
  std::vector<std::string> checkpointFiles(std::uint64_t taskId) const {
    std::vector<std::string> names;
    std::error_code e;
    for (const auto& entry : std::filesystem::directory_iterator(taskFolder(taskId), e))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }


  // A text Run to its end, stepped until its follow-up record is folded.
  RunSlot* runToFold(TaskSlot& task, std::string_view text, const RunLimits* limits = nullptr) {
    LoadedRunInput input;
    input.text = text;
    RunRequest request = limits == nullptr
                             ? prepareText(task, text)
                             : prepareRunRequest(runtime_, task.id, task.bindingEpoch, input, RunOrigin{}, *limits);
    EXPECT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
    if (request.error != 0) return nullptr;
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task.runs[request.runIndex];
    EXPECT_TRUE(waitSettled(task, run));
    EXPECT_TRUE(stepUntil(
        [&] {
          const std::uint32_t s = run.followUp.state.load();
          return run.completionFolded != 0 && (s == 0 || s == 4) &&
                 std::atomic_ref<std::uint64_t>(task.leaseCounter).load() == 0;
        },
        "the Run and its follow-up folded"));
    return &run;
  }

  // Durable jobs (deletions, history writes) collected until no slot is taken.
  void settleJobs() {
    for (int i = 0; i < 10000; ++i) {
      (void)collectDurableJobs(runtime_);
      bool busy = false;
      for (const DurableWriteSlot& s : wb_->durableWrites) busy = busy || s.job != nullptr;
      if (!busy) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "a durable job never finished";
  }

  static std::string sha256Hex(const std::string& bytes) {
    platform::crypto::Sha256 h;
    h.update(std::string_view(bytes));
    return platform::crypto::toHex(h.digest());
  }

  int folder_ = -1;
  FaultingIo storeFaults_{posixStoreIo()};
  FaultingIo faults_{posixStoreIo()};
  HistoryFileStore store_;
};

}  // namespace app::road_test
