// Tests only: a task runtime over the real engine and a fake provider on 127.0.0.1: a Workbench
// with one workspace in a temp folder, the session host, the Executor, and an installed
// execution configuration pointing at the provider.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/skills/skill_catalog.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/run_worker.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/task_state_step.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "tests/support/scripted_abi.h"
#include "tests/support/temp_dir.h"

namespace app::road_test {

// One messages-API reply: text blocks, then tool calls (name, input JSON).
inline std::string reply(const std::vector<std::string>& texts,
                         const std::vector<std::pair<std::string, std::string>>& tools = {}) {
  return testing_support::messagesReply(texts, tools);
}

// The process allocator, noting whether any block freed still held the credential.
struct KeyWatchingAllocator {
  std::string key;
  std::atomic<int> freedInClear{0};
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};

  static void* allocateFn(void*, std::size_t size, std::size_t alignment) {
    return systemStateAllocator().allocate(size, alignment);
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<KeyWatchingAllocator*>(self);
    if (!me->key.empty() && size >= me->key.size() && memmem(block, size, me->key.data(), me->key.size()) != nullptr) {
      ++me->freedInClear;
    }
    systemStateAllocator().free(block, size, alignment);
  }
};

// A job queue of one worker that a job of the test holds, so a Run started on it waits in the
// queue until release(). close() releases the worker and destroys the queue (the destructor
// does it when a test ends early).
class HeldQueue {
 public:
  HeldQueue() = default;
  // A queue started at once, holding capacity items; get() is null when it could not start.
  explicit HeldQueue(const IoInterface& io, std::size_t capacity = 4) { (void)start(io, capacity); }
  HeldQueue(const HeldQueue&) = delete;
  HeldQueue& operator=(const HeldQueue&) = delete;
  ~HeldQueue() { close(); }

  // Makes the queue and returns once its worker runs the holding job; false when it cannot.
  [[nodiscard]] bool start(const IoInterface& io, std::size_t capacity = 4) {
    auto queue = createJobQueue(io, systemStateAllocator(), 1, capacity);
    if (!queue) return false;
    queue_ = *queue;
    const bool queued = enqueueWorkItem(queue_, {1, this,
                                                 [](void* c) {
                                                   auto* self = static_cast<HeldQueue*>(c);
                                                   self->running_.store(true);
                                                   while (!self->release_.load()) std::this_thread::yield();
                                                 },
                                                 [](void*) {}})
                            .has_value();
    if (!queued) return false;
    while (!running_.load()) std::this_thread::yield();
    return true;
  }
  [[nodiscard]] JobQueue* get() const noexcept { return queue_; }
  void release() noexcept { release_.store(true); }
  void close() noexcept {
    release();
    if (queue_ != nullptr) destroyJobQueue(queue_);
    queue_ = nullptr;
  }

 private:
  JobQueue* queue_ = nullptr;
  std::atomic<bool> release_{false}, running_{false};
};

class RoadFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kKey = "sk-road-test-credential";
  static constexpr std::string_view kModel = "zoziri-sonnet-4-5";

  void SetUp() override { open(nullptr); }

  // Opens the runtime, over the scripted table when one is given.
  void open(testing_support::ScriptedAbi* scripted) {
    workspace_ = temp_.path() + "/ws";
    std::filesystem::create_directories(workspace_);
    workspace_ = std::filesystem::canonical(workspace_).string();
    endpoint_ = provider_.url("/v1/messages");
    wb_ = std::make_unique<Workbench>();
    WorkspaceRow& row = wb_->workspaces[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.canonicalRoot = byteText(workspace_);
    wb_->nextWorkspaceRecentOrder = 2;
    io_ = posixStoreIo();
    keys_.key = std::string(kKey);
    RuntimeOpenConfig config;
    config.io = io_;
    config.allocator = keys_.allocator;
    config.ownerWake = MainLoopWake{this, &wakeThunk};
    if (scripted != nullptr) config.getAbi = &testing_support::ScriptedAbi::get;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value()) << errorName(host.error());
    host_ = *host;
    // The main loop takes every wake at once, so each post counts.
    host_->wakeFn = &countingWake;
    host_->wakeContext = this;
    auto executor = createExecutor(io_, systemStateAllocator());
    ASSERT_TRUE(executor.has_value());
    executor_ = *executor;
    exec_.installed = true;
    exec_.ready = true;
    exec_.id = 1;
    exec_.revision = 1;
    exec_.providerId = "zoziri";
    exec_.baseUrl = endpoint_;
    exec_.credential = kKey;
    exec_.modelId = kModel;
    exec_.protocol = ExecutionProtocol::messages;
    runtime_.workbench = wb_.get();
    runtime_.host = host_;
    runtime_.execution = &exec_;
    runtime_.executor = executor_;
    runtime_.io = io_;
    runtime_.clocks.context = &runtime_.io;
  }

  void TearDown() override {
    if (executor_ != nullptr) destroyJobQueue(executor_);
    executor_ = nullptr;
    drainEvents();
    if (host_ != nullptr) {
      for (TaskSlot& task : wb_->tasks) {
        if (task.present != 0) destroyTaskSlot(runtime_, task);
      }
      EXPECT_EQ(drainSessionHost(*host_), 0);
      destroySessionHost(host_);
      host_ = nullptr;
    }
    EXPECT_EQ(keys_.freedInClear.load(), 0) << "a freed block still held the credential";
  }

  static bool wakeThunk(void*) noexcept { return true; }
  static std::uint8_t countingWake(void* self) noexcept {
    ++static_cast<RoadFixture*>(self)->wakes_;
    return 0;
  }

  TaskSlot* createTask(std::uint8_t approvalMode = 0, bool noAsk = false) {
    CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = 1;
    request.executionRevision = 1;
    request.approvalMode = approvalMode;
    request.noAsk = noAsk;
    auto created = createTaskSession(runtime_, request);
    EXPECT_TRUE(created.has_value()) << (created ? "" : errorName(created.error()));
    return created ? created->task : nullptr;
  }

  RunRequest prepare(TaskSlot& task, const LoadedRunInput& input) {
    return prepareRunRequest(runtime_, task.id, task.bindingEpoch, input, RunOrigin{}, initRunLimits(runtime_));
  }
  RunRequest prepareText(TaskSlot& task, std::string_view text) {
    LoadedRunInput input;
    input.kind = 0;
    input.text = text;
    return prepare(task, input);
  }

  // The lease counts follow-up records of finished exports still hold until the central step
  // folds them.
  static std::uint64_t heldFollowUps(const TaskSlot& task) {
    std::uint64_t held = 0;
    for (const RunSlot& r : task.runs) {
      const std::uint32_t state = r.followUp.state.load();
      if (r.present != 0 && r.followUp.leaseHeld != 0 && (state == 2 || state == 3)) ++held;
    }
    return held;
  }

  // Waits until the Run's completion is published and its lease is gone (but for the hold of a
  // finished checkpoint export, which the central step releases).
  ::testing::AssertionResult waitSettled(TaskSlot& task, RunSlot& run,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (run.completionLatch.load() == 2 && run.worker.workerState.load() == 3 &&
          std::atomic_ref<std::uint64_t>(task.leaseCounter).load() == heldFollowUps(task)) {
        return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << "the Run did not settle: latch " << int(run.completionLatch.load())
                                         << ", lease counter " << task.leaseCounter << ", worker state "
                                         << int(run.worker.workerState.load());
  }

  // A task-history store over the temp folder's "workbench" folder, written through `io`: the
  // Workbench saves there, healthy, with its workspace named and its known-secret record made.
  // The caller closes `folder` and releases the record.
  void attachHistoryStore(HistoryFileStore& store, int& folder, IoInterface io) {
    std::filesystem::create_directories(temp_.path() + "/workbench");
    const IoInterface posix = posixStoreIo();
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(temp_.path() + "/workbench"),
                                                &folder),
              PlatformError::Success);
    store.io = io;
    store.folder = folder;
    wb_->historyFile = historyFileAccessFor(&store);
    wb_->historyHealth = 1;
    wb_->workspaces[0].displayName = byteText("ws");
    wb_->workspaces[0].recentOrder = 1;
    wb_->nextWorkspaceId = 2;
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
  }

  // One pass of the application's wake: the Workbench step (projection and absorption), then
  // the central step.
  void step() {
    runWorkbenchStep(*wb_);
    (void)applyTaskStateMutation(runtime_);
  }
  // Steps until `done` holds (30 seconds at the most).
  template <typename F>
  ::testing::AssertionResult stepUntil(F done, const char* what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      step();
      if (done()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << "never: " << what;
  }
  // Whether a task still has a session release thread.
  bool anyReleaseRunning() {
    for (TaskSlot& t : wb_->tasks)
      if (t.present != 0 && t.releaseThread != nullptr) return true;
    return false;
  }

  // Every queued event's kind, in the consumer's order; the items are released.
  std::vector<RunEventKind> drainEvents() {
    std::vector<RunEventKind> kinds;
    if (host_ == nullptr) return kinds;
    RunEventQueueItem item;
    while (takeRunEvent(*host_->intake, item)) {
      kinds.push_back(item.event.kind);
      releaseRunEventStorage(item);
    }
    return kinds;
  }

  // The text of every request the provider saw.
  std::string providerBodies() {
    std::string all;
    for (const auto& r : provider_.requests()) all += r.body;
    return all;
  }

  static std::uint8_t sessionState(TaskSessionSlot& slot) {
    lockTaskSessionSlot(slot);
    const std::uint8_t s = slot.state;
    unlockTaskSessionSlot(slot);
    return s;
  }

  testing_support::TempDir temp_;
  testing_support::FakeProvider provider_;
  std::string workspace_;
  std::string endpoint_;
  std::unique_ptr<Workbench> wb_;
  IoInterface io_;
  KeyWatchingAllocator keys_;
  SessionHost* host_ = nullptr;
  JobQueue* executor_ = nullptr;
  ExecutionConfigSlot exec_;
  TaskRuntime runtime_;
  std::atomic<int> wakes_{0};
};

// Binds a task to a catalog of one skill, "lint" (id "lint-id", shown as "Lint", up to four
// values; catalog revision "rev", selection revision 5) until reset() or the end of the scope,
// which give the task back the selection it had.
class OneSkillSelection {
 public:
  explicit OneSkillSelection(TaskSlot& task)
      : task_(task), bound_(task.catalogBound), before_(task.skillSelection), revision_(task.skillSelectionRevision) {
    entry_.skillId = "lint-id";
    entry_.invocationName = "lint";
    entry_.displayName = "Lint";
    entry_.maxValues = 4;
    selection_.revision = "rev";
    selection_.skills = &entry_;
    selection_.skillCount = 1;
    task.catalogBound = 1;
    task.skillSelection = &selection_;
    task.skillSelectionRevision = 5;
  }
  ~OneSkillSelection() { reset(); }
  // The Run input that invokes the skill with these values.
  static LoadedRunInput invocation(std::span<const std::string_view> values) {
    LoadedRunInput input;
    input.kind = 1;
    input.skillId = "lint-id";
    input.catalogRevision = "rev";
    input.selectionRevision = 5;
    input.arguments = values;
    return input;
  }
  OneSkillSelection(const OneSkillSelection&) = delete;
  OneSkillSelection& operator=(const OneSkillSelection&) = delete;
  void reset() {
    task_.catalogBound = bound_;
    task_.skillSelection = before_;
    task_.skillSelectionRevision = revision_;
  }

 private:
  TaskSlot& task_;
  std::uint8_t bound_;
  skills::SkillCatalogCopy* before_;
  std::uint64_t revision_;
  skills::SkillEntry entry_;
  skills::SkillCatalogCopy selection_;
};

}  // namespace app::road_test
