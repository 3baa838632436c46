// Tests only: the task commands through the real bridge router on the null platform, over tasks
// of the real engine (a fake provider on 127.0.0.1), a temp workspace and the real history file
// store: the request as the page posts it, the reply as the page receives it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/task_commands.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/job_queue.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/task_state_step.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::commands::road_test {

using app::road_test::reply;

// The router over the application's whole method table, its task methods registered.
class CommandRouter : public ui::bridge::MethodRouter<kTaskCommandNames.size()> {
 public:
  void start(TaskCommandContext& context) {
    std::array<ui::bridge::BridgeHandlerEntry, kTaskCommandNames.size()> entries{};
    for (std::size_t i = 0; i < kTaskCommandNames.size(); ++i) entries[i] = {kTaskCommandNames[i], nullptr, &notBuilt};
    registered_ = registerTaskCommands(entries, context);
    MethodRouter::start(entries);
  }
  std::size_t registered() const { return registered_; }

 private:
  static std::expected<std::string_view, std::string_view> notBuilt(void*, const ui::bridge::BridgeCall&, char*,
                                                                    std::size_t) {
    return std::unexpected(std::string_view("NotImplemented"));
  }
  std::size_t registered_ = 0;
};

class CommandRoad : public app::road_test::RoadFixture {
 protected:
  void SetUp() override {
    scripted_.destroySessionStatus = [] { return AbiStatus{0}; };
    open(&scripted_);
    wb_->sessionHost = host_;
    std::filesystem::create_directories(temp_.path() + "/workbench");
    for (const char* root : {"checkpoints", "file-change-blobs", "attachments"})
      std::filesystem::create_directories(temp_.path() + "/" + root);
    folders_[0] = openFolder("workbench");
    folders_[1] = openFolder("checkpoints");
    folders_[2] = openFolder("file-change-blobs");
    folders_[3] = openFolder("attachments");
    store_.io = faulting_.io();
    store_.folder = folders_[0];
    wb_->historyFile = historyFileAccessFor(&store_);
    wb_->historyHealth = 1;
    wb_->checkpointFolder = folders_[1];
    wb_->fileChangeBlobRoot = folders_[2];
    wb_->attachmentRoot = folders_[3];
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    context_.method.composed = true;
    context_.method.connected = true;
    context_.method.connectionCurrent = true;
    context_.method.connectionId = 7;
    context_.method.windowId = 1;
    context_.method.runtime = &runtime_;
    context_.method.wake = {this, &countWake};
    router_.start(context_);
  }
  void TearDown() override {
    for (int i = 0; i < 3000; ++i) {
      bool busy = false;
      for (TaskSlot& t : wb_->tasks)
        busy = busy || (t.present != 0 && (t.releaseThread != nullptr || t.leaseCounter != 0));
      for (DurableWriteSlot& s : wb_->durableWrites) busy = busy || s.job != nullptr;
      if (!busy) break;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    router_.stop();
    if (wb_->pendingHistoryBytes != nullptr) {
      wb_->allocator->free(const_cast<char*>(wb_->pendingHistoryBytes), wb_->pendingHistoryLength, 1);
      wb_->pendingHistoryBytes = nullptr;
    }
    releaseKnownSecretRecord(*wb_);
    for (int fd : folders_) ::close(fd);
    RoadFixture::TearDown();
  }

  int openFolder(const std::string& name) {
    int fd = -1;
    const IoInterface posix = posixStoreIo();
    EXPECT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(temp_.path() + "/" + name), &fd),
              PlatformError::Success);
    return fd;
  }
  static std::uint16_t countWake(void* self) noexcept {
    ++static_cast<CommandRoad*>(self)->uiWakes_;
    return 0;
  }

  // One turn of the UI thread after a wake: the intake folded in, then the pump.
  void step() {
    runWorkbenchStep(*wb_);
    runApplicationPump(runtime_, context_.pump);
  }
  template <typename F>
  ::testing::AssertionResult stepUntil(F done, const char* what) {
    for (int i = 0; i < 15000; ++i) {
      step();
      if (done()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << "never: " << what;
  }
  RunSlot* findRun(TaskSlot& task, std::uint64_t runId) {
    for (RunSlot& run : task.runs)
      if (run.present != 0 && run.id == runId) return &run;
    return nullptr;
  }
  // Steps until the Run's completion is folded into the task and its lease is gone.
  ::testing::AssertionResult runFolded(TaskSlot& task, std::uint64_t runId) {
    return stepUntil(
        [&] {
          RunSlot* run = findRun(task, runId);
          return run != nullptr && run->completionAbsorbed != 0 && task.leaseCounter == 0 &&
                 task.activeOperationKind == 0;
        },
        "the Run folded in");
  }
  std::string historyBytes() const {
    return testing_support::TempDir::read(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName));
  }
  std::string runPayload(std::uint64_t taskId, std::uint64_t epoch, std::string_view text) const {
    return "{\"taskId\":\"" + std::to_string(taskId) + "\",\"expectedBindingEpoch\":\"" + std::to_string(epoch) +
           "\",\"input\":{\"kind\":\"text\",\"text\":\"" + std::string(text) + "\"}}";
  }

  testing_support::ScriptedAbi scripted_;
  int folders_[4] = {-1, -1, -1, -1};
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
  TaskCommandContext context_;
  CommandRouter router_;
  int uiWakes_ = 0;
};

// Occupies every Executor worker with a job that waits until release() (and, with `fill`, every
// waiting slot of the queue too), so that what a test queues after it stays queued. It is not
// gone before each of its jobs has left it or been dropped: a worker woken late by release()
// still reads the blocker when the test's scope around it may already have ended.
class ExecutorBlocker {
 public:
  ExecutorBlocker() = default;
  ExecutorBlocker(const ExecutorBlocker&) = delete;
  ExecutorBlocker& operator=(const ExecutorBlocker&) = delete;
  ~ExecutorBlocker() {
    release();
    while (done_.load(std::memory_order_acquire) < queued_) std::this_thread::yield();
  }
  void block(JobQueue* executor, bool fill = false) {
    for (std::uint64_t i = 0; i < kExecutorWorkers; ++i) ASSERT_NO_FATAL_FAILURE(queue(executor));
    while (blocked_.load() < static_cast<int>(kExecutorWorkers)) blocked_.wait(blocked_.load());
    if (!fill) return;
    while (jobQueueHasRoom(executor)) ASSERT_NO_FATAL_FAILURE(queue(executor));
  }
  void release() {
    open_.store(true);
    open_.notify_all();
  }

 private:
  void queue(JobQueue* executor) {
    ASSERT_TRUE(enqueueWorkItem(executor, {0, this, &ExecutorBlocker::hold, &ExecutorBlocker::dropped}).has_value());
    ++queued_;
  }
  // The count of jobs done is the last thing a job touches of the blocker.
  static void hold(void* self) noexcept {
    auto* me = static_cast<ExecutorBlocker*>(self);
    ++me->blocked_;
    me->blocked_.notify_all();
    while (!me->open_.load()) me->open_.wait(false);
    me->done_.fetch_add(1, std::memory_order_release);
  }
  static void dropped(void* self) noexcept {
    static_cast<ExecutorBlocker*>(self)->done_.fetch_add(1, std::memory_order_release);
  }

  std::atomic<int> blocked_{0};
  std::atomic<bool> open_{false};
  int queued_ = 0;
  std::atomic<int> done_{0};
};

}  // namespace app::commands::road_test
