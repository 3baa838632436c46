// The task history, deletion and completion-mark methods through the real bridge router on the
// null platform, over tasks of the real engine and the real history store: the request as the
// page posts it, the reply as the page receives it.
#include "app/tasks/runtime/task_bridge_methods.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/stores/blob_jobs.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_frames.h"
#include "app/stores/workspace_registry.h"
#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_deletion.h"
#include "app/tasks/runtime/task_state_step.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::road_test {
namespace {

using Router = ui::bridge::MethodRouter<3>;

class MethodRoad : public RoadFixture {
 protected:
  // Task 3 archived and its session released, so that a deletion's own call reaches its final
  // save.
  void archiveAndReleaseTheSession(TaskSlot& task) {
    task.archived = 1;
    ASSERT_EQ(beginTaskClose(runtime_, 3, initRunLimits(runtime_)), 1u << 16);
    ASSERT_TRUE(stepUntil([&] { return taskSessionState(task) == 0 && task.releaseThread == nullptr; },
                          "the session is released"));
  }
  void SetUp() override {
    scripted_.destroySessionStatus = [] { return AbiStatus{0}; };
    open(&scripted_);
    wb_->sessionHost = host_;
    std::filesystem::create_directories(temp_.path() + "/workbench");
    for (const char* root : {"checkpoints", "file-change-blobs", "attachments"}) {
      std::filesystem::create_directories(temp_.path() + "/" + root + "/3/inner");
      temp_.write(std::string(root) + "/3/inner/data", "bytes");
      std::filesystem::create_directories(temp_.path() + "/" + root + "/2");
    }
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
    context_.composed = true;
    context_.connected = true;
    context_.connectionCurrent = true;
    context_.connectionId = 7;
    context_.windowId = 1;
    context_.runtime = &runtime_;
    context_.wake = {this, &countWake};
    router_.start(taskHistoryBridgeEntries(context_));
  }
  void TearDown() override {
    for (int i = 0; i < 3000; ++i) {
      bool busy = false;
      for (TaskSlot& t : wb_->tasks) busy = busy || (t.present != 0 && t.releaseThread != nullptr);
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
    auto* me = static_cast<MethodRoad*>(self);
    ++me->uiWakes_;
    return me->wakeError_;
  }

  RunSlot& runToEnd(TaskSlot& task, std::string_view text) {
    RunRequest request = prepareText(task, text);
    EXPECT_EQ(request.error, 0);
    EXPECT_TRUE(startLeasedRun(runtime_, request).has_value());
    RunSlot& run = task.runs[request.runIndex];
    EXPECT_TRUE(waitSettled(task, run));
    step();
    return run;
  }
  // Three tasks, so the one under test has id 3.
  TaskSlot* thirdTask() {
    TaskSlot* last = nullptr;
    for (int i = 0; i < 3; ++i) last = createTask();
    return last;
  }
  std::string revisionPayload() const { return "{\"expectedRevision\":\"" + std::to_string(wb_->revision) + "\"}"; }
  std::set<std::uint64_t> storedTasks() const {
    struct Visitor : HistoryFrameVisitor {
      std::set<std::uint64_t> tasks;
      std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t,
                                         std::string_view) noexcept override {
        if (kind == HistoryFrameKind::task) tasks.insert(id);
        return {};
      }
      std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
        return {};
      }
    } visitor;
    const std::string bytes =
        testing_support::TempDir::read(temp_.path() + "/workbench/" + std::string(kHistoryStoreFileName));
    EXPECT_TRUE(scanHistoryFrames(bytes, visitor).has_value());
    return visitor.tasks;
  }

  testing_support::ScriptedAbi scripted_;
  int folders_[4] = {-1, -1, -1, -1};
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
  BridgeMethodContext context_;
  Router router_;
  int uiWakes_ = 0;
  std::uint16_t wakeError_ = 0;
};

TEST(TaskMethodHelpers, CanonicalIdsOutcomeRepliesAndTheWakeWarning) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case kCases[] = {{"0", true, 0},       {"7", true, 7},
                         {"18446744073709551615", true, UINT64_MAX},
                         {"18446744073709551616", false, 0},
                         {"07", false, 0},     {"", false, 0},
                         {"1a", false, 0},     {"-1", false, 0},
                         {" 1", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = parseCanonicalDecimalId(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    } else {
      EXPECT_EQ(v.error(), Error::InvalidBridgeId);
    }
  }

  char buffer[18];
  auto written = replyOutcome(buffer, 18, "busy");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(std::string_view(buffer, *written), "{\"outcome\":\"busy\"}");
  EXPECT_EQ(replyOutcome(buffer, 17, "busy").error(), Error::NoSpaceLeft);

  AppLogCapture capture;
  int calls = 0;
  struct Wake {
    static std::uint16_t failing(void* c) noexcept {
      ++*static_cast<int*>(c);
      return errorNumber(Error::QueueFull);
    }
    static std::uint16_t unsupported(void* c) noexcept {
      ++*static_cast<int*>(c);
      return errorNumber(Error::UnsupportedService);
    }
    static std::uint16_t working(void* c) noexcept {
      ++*static_cast<int*>(c);
      return 0;
    }
  };
  scheduleWorkbenchUiWake({&calls, &Wake::working});
  EXPECT_TRUE(capture.lines().empty());
  scheduleWorkbenchUiWake({&calls, &Wake::failing});
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "warn: committed Workbench mutation could not schedule a UI wake: QueueFull\n");
  // The line names the error the wake gave, whichever it is.
  scheduleWorkbenchUiWake({&calls, &Wake::unsupported});
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1],
            "warn: committed Workbench mutation could not schedule a UI wake: UnsupportedService\n");
}

TEST_F(MethodRoad, TheCommonAdmissionRefusesBeforeReadingThePayload) {
  const std::string payload = revisionPayload();
  struct Case {
    const char* name;
    void (*change)(BridgeMethodContext&);
    std::uint64_t windowId;
    const char* error;
  };
  const Case kCases[] = {
      {"not composed", [](BridgeMethodContext& c) { c.composed = false; }, 1, "BridgeStopping"},
      {"stopping", [](BridgeMethodContext& c) { c.stopping = true; }, 1, "BridgeStopping"},
      {"no capacity", [](BridgeMethodContext& c) { c.inUse = UINT64_MAX; }, 1, "BridgeCallbackCapacity"},
      {"no connection", [](BridgeMethodContext& c) { c.connected = false; }, 1, "NoConnection"},
      {"stale connection", [](BridgeMethodContext& c) { c.connectionCurrent = false; }, 1, "StaleConnection"},
      {"another window", [](BridgeMethodContext&) {}, 2, "EventWindowMismatch"},
      {"no runtime", [](BridgeMethodContext& c) { c.runtime = nullptr; }, 1, "RuntimeUnavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BridgeMethodContext saved = context_;
    c.change(context_);
    EXPECT_EQ(router_.call(kRecoverHistoryMethod, payload, c.windowId), router_.failed(c.error));
    const std::uint64_t inUse = context_.inUse;
    context_ = saved;
    EXPECT_EQ(inUse, c.change == kCases[2].change ? UINT64_MAX : 0u);
  }
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":\"" + std::string(4074, '1') + "\"}"),
            router_.failed("InvalidBridgePayload"));
  // A payload of 4096 bytes is read (its id then is past 64 bits); one of 4097 is not.
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":\"" + std::string(4073, '1') + "\"}"),
            router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"" + std::string(4083, '1') + "\"}"),
            router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"" + std::string(4084, '1') + "\"}"),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":\"01\"}"), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":1}"), router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(context_.inUse, 0u);
}

TEST_F(MethodRoad, RecoverHistoryAnswersByTheStoreState) {
  ASSERT_NE(createTask(), nullptr);
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"not_required\"}"));
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":\"" + std::to_string(wb_->revision + 1) + "\"}"),
            router_.ok("{\"outcome\":\"stale_revision\"}"));

  // A failed write: the retry starts a new one.
  faulting_.arm(IoOp::renameAt, 1);
  ASSERT_EQ(startHistoryWriteJob(runtime_, false), 0);
  ASSERT_TRUE(stepUntil([&] { return wb_->historyHealth == 5; }, "the write fails"));
  // Stale even though a recovery would be possible.
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, "{\"expectedRevision\":\"0\"}"),
            router_.ok("{\"outcome\":\"stale_revision\"}"));
  const int wakes = uiWakes_;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"outcome_unknown\"}"));
  EXPECT_EQ(uiWakes_, wakes + 1);
  ASSERT_TRUE(stepUntil([&] { return wb_->historyHealth == 1; }, "the new write lands"));
  EXPECT_FALSE(storedTasks().empty());

  // A store whose start-up read failed: the current history is committed.
  wb_->historyHealth = 3;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"recovered\"}"));
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_EQ(storedTasks(), (std::set<std::uint64_t>{1}));

  // A recovery write that fails leaves the health as it was; one whose outcome the store cannot
  // know (its last write is still unsettled) is outcome_unknown.
  wb_->historyHealth = 3;
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed, 1);
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"failed\"}"));
  faulting_.disarm();
  EXPECT_EQ(wb_->historyHealth, 3);
  store_.pendingOutcome = 1;
  const std::uint64_t unsettled = wb_->revision;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"outcome_unknown\"}"));
  store_.pendingOutcome = 0;
  EXPECT_EQ(wb_->historyHealth, 6);
  EXPECT_EQ(wb_->revision, unsettled + 1);

  // A degraded store has nothing to recover either.
  wb_->historyHealth = 2;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"not_required\"}"));
  EXPECT_EQ(wb_->historyHealth, 2);

  // Without a store nothing can be recovered.
  wb_->historyHealth = 0;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"unavailable\"}"));
  wb_->historyHealth = 1;
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"shutting_down\"}"));
  wb_->shuttingDown = 0;
}

TEST_F(MethodRoad, DeletingAnArchivedTaskRemovesItItsFoldersAndItsHistory) {
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->id, 3u);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("TaskNotArchived"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"07\"}"), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"9\"}"), router_.failed("UnknownTask"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\",\"x\":\"1\"}"), router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(task->deletionState, 0);

  task->archived = 1;
  // The engine holds the session's release until the second request has been answered, so the
  // test, not the scheduler, decides that the release is still under way then.
  const auto letGo = std::make_shared<std::atomic<bool>>(false);
  scripted_.destroySessionStatus = [letGo]() -> AbiStatus {
    while (!letGo->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  };
  struct LetGo {
    std::shared_ptr<std::atomic<bool>> flag;
    ~LetGo() { flag->store(true); }
  } release{letGo};
  const std::uint64_t generation = task->sessionGeneration;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  EXPECT_EQ(task->deletionState, 1);
  // The session release is under way; a second request bumps nothing.
  const std::uint64_t closing = task->sessionGeneration;
  EXPECT_GT(closing, generation);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  EXPECT_EQ(task->sessionGeneration, closing);
  EXPECT_EQ(task->present, 1);
  letGo->store(true);

  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  for (const char* root : {"checkpoints", "file-change-blobs", "attachments"}) {
    EXPECT_FALSE(std::filesystem::exists(temp_.path() + "/" + root + "/3")) << root;
    EXPECT_TRUE(std::filesystem::exists(temp_.path() + "/" + root + "/2")) << root;
  }
  EXPECT_EQ(storedTasks(), (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("UnknownTask"));
}

// A deletion folds finished work in with the task-state step alone: the application pump, which
// would also start queued Runs and reviews of other tasks, is not run; recovery and completion
// marks run it.
TEST_F(MethodRoad, DeletingRunsTheTaskStateStepAloneAndTheOtherMethodsThePump) {
  struct Pump {
    static void count(void* context, TaskRuntime& runtime) noexcept {
      ++*static_cast<int*>(context);
      (void)applyTaskStateMutation(runtime);
    }
  };
  int pumps = 0;
  runtime_.pump = TaskPumpHook{&pumps, &Pump::count};
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.ok("{\"taskId\":\"1\",\"deleting\":true}"));
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"9\"}"), router_.failed("UnknownTask"));
  EXPECT_EQ(pumps, 0);
  EXPECT_EQ(router_.call(kRecoverHistoryMethod, revisionPayload()), router_.ok("{\"outcome\":\"not_required\"}"));
  EXPECT_EQ(pumps, 1);
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"1\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"1\",\"runId\":\"1\",\"marked\":false}"));
  EXPECT_EQ(pumps, 2);
  runtime_.pump = TaskPumpHook{};
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
}

// An open file-change blob store that the workbench uses while it lives.
struct AttachedBlobStore {
  explicit AttachedBlobStore(Workbench& workbench) : wb(workbench) {
    blobs.io = posixStoreIo();
    blobs.open = true;
    wb.fileChangeBlobs = &blobs;
  }
  ~AttachedBlobStore() { wb.fileChangeBlobs = nullptr; }
  AttachedBlobStore(const AttachedBlobStore&) = delete;
  AttachedBlobStore& operator=(const AttachedBlobStore&) = delete;

  Workbench& wb;
  FileChangeBlobStore blobs;
};

// A file-change blob job of the task (its slot in the blob store names the task) keeps the task
// until the job has given its slot back.
TEST_F(MethodRoad, ATaskWithABlobJobInFlightIsRemovedOnlyAfterTheJob) {
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  AttachedBlobStore attached(*wb_);
  FileChangeBlobStore& blobs = attached.blobs;
  const auto slot = reserveBlobJobSlot(&blobs, 3);
  ASSERT_TRUE(slot.has_value());
  const auto other = reserveBlobJobSlot(&blobs, 2);  // another task's job holds nothing back
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(taskDeletionAllowed(*wb_, 3, task->workspaceId));
  EXPECT_TRUE(taskDeletionAllowed(*wb_, 1, task->workspaceId));
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  ASSERT_TRUE(stepUntil([&] { return task->session.present == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->deletionState, 1);
  releaseBlobJobSlot(&blobs, *slot);
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(storedTasks(), (std::set<std::uint64_t>{1, 2}));
  releaseBlobJobSlot(&blobs, *other);
}

// Deleting a task hides the workspace made for it at once, while the task itself still waits
// for a job before it is removed.
TEST_F(MethodRoad, DeletingATaskHidesItsOwnWorkspaceAtOnce) {
  TaskSlot* task = createTask();  // the workspace's only task
  ASSERT_NE(task, nullptr);
  WorkspaceRow* row = nullptr;
  for (WorkspaceRow& w : wb_->workspaces)
    if (w.present != 0 && w.id == task->workspaceId) row = &w;
  ASSERT_NE(row, nullptr);
  row->automatic = 1;
  row->owningTask = task->id;
  auto root = copyWorkspaceRoot(*wb_->allocator, row->canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {row->id, row->epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  const WorkspaceSkillSlot* entry = findWorkspaceEntry(*wb_, row->id);
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->enabled, 1);
  AttachedBlobStore attached(*wb_);
  FileChangeBlobStore& blobs = attached.blobs;
  const auto slot = reserveBlobJobSlot(&blobs, task->id);
  ASSERT_TRUE(slot.has_value());
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.ok("{\"taskId\":\"1\",\"deleting\":true}"));
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->deletionState, 1);
  EXPECT_EQ(entry->enabled, 0) << "the task's own workspace takes no more catalogs";
  // The fixture's row texts are not the state's: the row stays when the task goes.
  row->automatic = 0;
  row->owningTask = 0;
  releaseBlobJobSlot(&blobs, *slot);
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(removeWorkspaceEntry(*wb_, row->id, stateBudgetCallbacks(*wb_)), 1);
}

// A task's own workspace goes with the task: the row, its texts' budget charge and its entry in
// the workspace store, whose slot a later workspace then takes.
TEST_F(MethodRoad, DeletingATaskRemovesItsOwnWorkspaceWithItsStoreEntry) {
  TaskSlot* task = createTask();  // the workspace's only task
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  ASSERT_EQ(row.id, task->workspaceId);
  const std::uint64_t workspaceId = row.id;
  // The row's texts as the state holds them: charged to its budget.
  const std::uint64_t chargedBefore = wb_->budgetUsed;
  auto rootText = dupeBudgetedString(*wb_, row.canonicalRoot.view(), wb_->limits.pathBytes);
  auto nameText = dupeBudgetedString(*wb_, "ws", wb_->limits.pathBytes);
  ASSERT_TRUE(rootText.has_value() && nameText.has_value());
  const std::uint64_t rowCharge = wb_->budgetUsed - chargedBefore;
  ASSERT_GT(rowCharge, 0u);
  row.canonicalRoot = ByteText{rootText->pointer, rootText->length};
  row.displayName = ByteText{nameText->pointer, nameText->length};
  row.automatic = 1;
  row.owningTask = task->id;
  auto root = copyWorkspaceRoot(*wb_->allocator, row.canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {workspaceId, row.epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  ASSERT_NE(findWorkspaceEntry(*wb_, workspaceId), nullptr);
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.ok("{\"taskId\":\"1\",\"deleting\":true}"));
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(row.present, 0);
  EXPECT_EQ(row.canonicalRoot.data, nullptr);
  const WorkspaceSkillSlot* left = findWorkspaceEntry(*wb_, workspaceId);
  EXPECT_EQ(left, nullptr) << "the deleted workspace's store entry stays";
  if (left != nullptr) (void)removeWorkspaceEntry(*wb_, workspaceId, stateBudgetCallbacks(*wb_));
  EXPECT_TRUE(storedTasks().empty());
}

// A final save that fails puts the task's own workspace back with the task: its row, its texts
// and its store entry stay, so the task can be deleted again and then goes with its workspace.
TEST_F(MethodRoad, AFailedFinalSaveKeepsTheTasksOwnWorkspaceForTheNextDeletion) {
  TaskSlot* task = createTask();  // the workspace's only task
  ASSERT_NE(task, nullptr);
  WorkspaceRow& row = wb_->workspaces[0];
  ASSERT_EQ(row.id, task->workspaceId);
  const std::uint64_t workspaceId = row.id;
  auto rootText = dupeBudgetedString(*wb_, row.canonicalRoot.view(), wb_->limits.pathBytes);
  auto nameText = dupeBudgetedString(*wb_, "ws", wb_->limits.pathBytes);
  ASSERT_TRUE(rootText.has_value() && nameText.has_value());
  row.canonicalRoot = ByteText{rootText->pointer, rootText->length};
  row.displayName = ByteText{nameText->pointer, nameText->length};
  row.automatic = 1;
  row.owningTask = task->id;
  auto root = copyWorkspaceRoot(*wb_->allocator, row.canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {workspaceId, row.epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  task->archived = 1;
  ASSERT_EQ(beginTaskClose(runtime_, task->id, initRunLimits(runtime_)), 1u << 16);
  ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                        "the session is released"));
  faulting_.arm(IoOp::renameAt, 1, PlatformError::IoFailed, 1000);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.failed("TaskPersistenceFailed"));
  faulting_.disarm();
  EXPECT_EQ(task->deletionState, 2);
  EXPECT_EQ(row.present, 1);
  EXPECT_EQ(row.id, workspaceId);
  EXPECT_EQ(row.canonicalRoot.data, rootText->pointer);
  EXPECT_NE(findWorkspaceEntry(*wb_, workspaceId), nullptr);
  EXPECT_TRUE(taskDeletionAllowed(*wb_, task->id, workspaceId));

  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.ok("{\"taskId\":\"1\",\"deleting\":true}"));
  EXPECT_EQ(task->present, 0);
  EXPECT_EQ(row.present, 0);
  EXPECT_EQ(findWorkspaceEntry(*wb_, workspaceId), nullptr);
  EXPECT_TRUE(storedTasks().empty());
}

// A task's own workspace whose skill catalog is still being loaded keeps the task until the load
// is done; a workspace the task does not own holds nothing back for a load.
TEST_F(MethodRoad, ATaskWhoseOwnWorkspaceLoadsItsCatalogIsRemovedOnlyAfterTheLoad) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  WorkspaceRow* row = nullptr;
  for (WorkspaceRow& w : wb_->workspaces)
    if (w.present != 0 && w.id == task->workspaceId) row = &w;
  ASSERT_NE(row, nullptr);
  auto root = copyWorkspaceRoot(*wb_->allocator, row->canonicalRoot.view());
  ASSERT_TRUE(root.has_value());
  touchWorkspace(*wb_, {row->id, row->epoch, *root, wb_->allocator, 1, 0}, stateBudgetCallbacks(*wb_));
  WorkspaceSkillSlot* entry = const_cast<WorkspaceSkillSlot*>(findWorkspaceEntry(*wb_, row->id));
  ASSERT_NE(entry, nullptr);
  entry->jobInFlight = 1;
  EXPECT_TRUE(taskDeletionAllowed(*wb_, task->id, row->id)) << "a manual workspace";
  row->automatic = 1;
  row->owningTask = task->id;
  const bool allowed = taskDeletionAllowed(*wb_, task->id, row->id);
  if (allowed) {
    row->automatic = 0;  // the fixture's row texts are not the state's: not the deletion's to free
    row->owningTask = 0;
  }
  ASSERT_FALSE(allowed) << "the owned workspace's catalog is still loading";
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"1\"}"), router_.ok("{\"taskId\":\"1\",\"deleting\":true}"));
  ASSERT_TRUE(stepUntil([&] { return task->session.present == 0 && task->releaseThread == nullptr; },
                        "the session released"));
  for (int i = 0; i < 5; ++i) step();
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->deletionState, 1);
  entry->jobInFlight = 0;
  EXPECT_TRUE(taskDeletionAllowed(*wb_, task->id, row->id));
  // The fixture's row texts are not the state's: the row stays when the task goes.
  row->automatic = 0;
  row->owningTask = 0;
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(removeWorkspaceEntry(*wb_, row->id, stateBudgetCallbacks(*wb_)), 1);
}

TEST_F(MethodRoad, ATaskWhoseRunHoldsItsLeaseIsRemovedOnlyAfterTheRunEnds) {
  testing_support::ScriptedResponse held = testing_support::sseResponse(reply({"partial"}));
  testing_support::setBodyFault(held, testing_support::ScriptedResponse::Fault::HangInBody, 3);
  provider_.enqueue("/v1/messages", held);
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "hold on");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(provider_.waitForRequests(1, std::chrono::seconds(30)));
  task->archived = 1;
  // An input queued behind the Run: the deletion discards it at once, its bytes back in the
  // budget, though the task itself stays until the Run ends.
  auto queued = allocWithinStateBudget(*wb_, 5);
  ASSERT_TRUE(queued.has_value());
  std::memcpy(queued->pointer, "later", 5);
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInput.texts = queued->pointer;
  task->queuedInput.textBytes = 5;
  task->queuedInput.text = ByteText{queued->pointer, 5};
  task->queuedInputId = 1;
  const std::uint64_t budgetUsed = wb_->budgetUsed;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->queuedInput.present, 0);
  EXPECT_EQ(task->queuedInput.texts, nullptr);
  EXPECT_EQ(task->queuedInputId, 0u);
  EXPECT_EQ(wb_->budgetUsed, budgetUsed - 5);
  EXPECT_EQ(run.worker.abortReason.load(), 3);  // asked to stop as for a close
  EXPECT_EQ(task->closeRequested, 0) << "the session's close waits until the Run gives the lease back";
  bool endedWhilePresent = false;
  ASSERT_TRUE(stepUntil(
      [&] {
        if (task->present == 0) return true;
        endedWhilePresent = run.completionLatch.load() == 2;
        return false;
      },
      "the task is removed"));
  EXPECT_TRUE(endedWhilePresent);  // the task went only after its Run had ended
  EXPECT_EQ(storedTasks(), (std::set<std::uint64_t>{1, 2}));
}

// A checkpoint export still streaming after the task's last Run holds the task's lease: the
// deletion asks it to stop at its next chunk rather than waiting for the whole export.
TEST_F(MethodRoad, ATaskWhoseCheckpointExportStreamsHasTheExportStopped) {
  static std::atomic<bool> inExport{false};
  static std::atomic<bool> letGo{false};
  inExport.store(false);
  letGo.store(false);
  scripted_.settings.exportCheckpoint = [](Session*, const CheckpointExportConfigV1* config,
                                           CheckpointExportResultV1* result, AbiBuffer*) -> AbiStatus {
    inExport.store(true);
    const std::uint8_t byte = 0;
    while (!letGo.load() && config->sink->write(config->sink->user_data, &byte, 1) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *result = CheckpointExportResultV1{};
    return 1;
  };
  struct LetGo {
    ~LetGo() { letGo.store(true); }
  } release;
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  RunRequest request = prepareText(*task, "do it");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(stepUntil([&] { return inExport.load() && run.completionAbsorbed != 0 && task->activeOperationKind == 0; },
                        "the Run taken in while its checkpoint streams"));
  task->archived = 1;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  for (int i = 0; i < 2000 && task->present != 0; ++i) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(task->present, 0) << "the deletion waited for the export";
  letGo.store(true);
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
  EXPECT_EQ(storedTasks(), (std::set<std::uint64_t>{1, 2}));
}

// The sweep over a task being deleted while its lease is held stops the checkpoint export of each
// Run and compaction not yet finished, one still to come (state 0) as one streaming (1); one that
// failed (2) or exported (3) is left as it is, and with stop requests off nothing is asked.
TEST(TaskDeletionSweep, ALeasedTaskHasEveryExportNotYetFinishedCancelled) {
  auto wb = std::make_unique<Workbench>();
  TaskRuntime runtime;
  runtime.workbench = wb.get();
  runtime.io = posixStoreIo();
  auto runs = std::make_unique<RunSlot[]>(4);
  auto compacts = std::make_unique<CompactionRow[]>(4);
  TaskSlot& task = wb->tasks[0];
  task.present = 1;
  task.id = 7;
  task.deletionState = 1;
  task.leaseCounter = 1;
  task.runs = List<RunSlot>{runs.get(), 4};
  task.compacts = List<CompactionRow>{compacts.get(), 4};
  for (std::uint32_t i = 0; i < 4; ++i) {
    runs[i].present = 1;
    runs[i].id = i + 1;
    runs[i].followUp.state.store(i);
    compacts[i].present = 1;
    compacts[i].id = i + 1;
    compacts[i].followUp.state.store(i);
  }
  (void)advanceTaskDeletions(runtime, false);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(runs[i].followUp.cancelled.load(), 0) << "Run, state " << i;
    EXPECT_EQ(compacts[i].followUp.cancelled.load(), 0) << "compaction, state " << i;
  }
  (void)advanceTaskDeletions(runtime, true);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(runs[i].followUp.cancelled.load(), i < 2 ? 1 : 0) << "Run, state " << i;
    EXPECT_EQ(compacts[i].followUp.cancelled.load(), i < 2 ? 1 : 0) << "compaction, state " << i;
  }
  EXPECT_EQ(task.present, 1) << "the task waits for its lease";
  task = TaskSlot{};
}

TEST_F(MethodRoad, AFailedFinalSaveKeepsTheTaskMarkedDeletionFailed) {
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  // Release the session first, so the deletion's own call reaches the final save.
  ASSERT_NO_FATAL_FAILURE(archiveAndReleaseTheSession(*task));
  faulting_.arm(IoOp::renameAt, 1, PlatformError::IoFailed, 1000);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("TaskPersistenceFailed"));
  faulting_.disarm();
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->id, 3u);
  EXPECT_EQ(task->deletionState, 2);
  EXPECT_TRUE(std::filesystem::exists(temp_.path() + "/checkpoints/3/inner/data"));
  // It can be deleted again.
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  EXPECT_EQ(task->present, 0);
}

// A deletion whose close of the task's session cannot begin (its release thread does not start)
// marks the deletion failed and answers so; the task stays, its session open, and a later
// deletion starts over.
TEST_F(MethodRoad, ADeletionWhoseSessionCloseCannotBeginIsMarkedFailed) {
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  task->archived = 1;
  FaultingIo threads{posixStoreIo()};
  const IoInterface saved = runtime_.io;
  runtime_.io = threads.io();
  threads.arm(IoOp::threadStart, 1);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("TaskPersistenceFailed"));
  runtime_.io = saved;
  EXPECT_EQ(threads.count(IoOp::threadStart), 1u);
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->deletionState, 2);
  EXPECT_EQ(taskSessionState(*task), 1);
  const std::uint64_t generation = task->sessionGeneration;
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.ok("{\"taskId\":\"3\",\"deleting\":true}"));
  EXPECT_EQ(task->deletionState, 1);
  EXPECT_GT(task->sessionGeneration, generation);
  ASSERT_TRUE(stepUntil([&] { return task->present == 0; }, "the task is removed"));
}

TEST_F(MethodRoad, AFinalSaveOfUnknownOutcomeAnswersItsOwnError) {
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NO_FATAL_FAILURE(archiveAndReleaseTheSession(*task));
  // The store file's flush under its final name fails: the rename happened, its durability is
  // not known.
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 1000);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("TaskPersistenceOutcomeUnknown"));
  faulting_.disarm();
  EXPECT_EQ(task->present, 1);
  EXPECT_EQ(task->deletionState, 2);
  EXPECT_EQ(wb_->historyHealth, 6);
}

TEST_F(MethodRoad, MarkCompletionSeenMarksTheLatestCompletedRunOnce) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runToEnd(*task, "do it");
  ASSERT_EQ(run.id, 1u);
  ASSERT_EQ(run.completion.outcome, 0);
  // An archived task's completion is not marked.
  task->archived = 1;
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":false}"));
  task->archived = 0;
  // Nor any while the application shuts down.
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":false}"));
  wb_->shuttingDown = 0;
  EXPECT_EQ(task->completionSeenRunId.present, 0);
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":true}"));
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(task->completionSeenRunId.value, 1u);
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":false}"));
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}", 5),
            router_.failed("EventWindowMismatch"));
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"0\"}"),
            router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\"}"), router_.failed("InvalidBridgePayload"));

  // A Run that did not complete is not marked.
  scripted_.startRun = [](Session*, std::uint64_t, const RunInputV1*, const RunOptionsV1*, RunResultV1* result,
                          AbiBuffer*) -> AbiStatus {
    *result = RunResultV1{};
    return 10;
  };
  RunSlot& failed = runToEnd(*task, "fail");
  ASSERT_EQ(failed.id, 2u);
  EXPECT_NE(failed.completion.outcome, 0);
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"2\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"2\",\"marked\":false}"));
  // Nor one that is no longer the latest.
  task->completionSeenRunId = OptionalU64{};
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":false}"));
}

// A task whose deletion failed is no longer being deleted: once it is out of the archive again
// (which a failed deletion allows), its latest completed Run takes the mark as any task's does.
TEST_F(MethodRoad, MarkCompletionSeenMarksATaskWhoseDeletionFailed) {
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  TaskSlot* task = thirdTask();
  ASSERT_NE(task, nullptr);
  RunSlot& run = runToEnd(*task, "do it");
  ASSERT_EQ(run.completion.outcome, 0);
  ASSERT_NO_FATAL_FAILURE(archiveAndReleaseTheSession(*task));
  faulting_.arm(IoOp::renameAt, 1, PlatformError::IoFailed, 1000);
  EXPECT_EQ(router_.call(kDeleteTaskMethod, "{\"taskId\":\"3\"}"), router_.failed("TaskPersistenceFailed"));
  faulting_.disarm();
  ASSERT_EQ(task->present, 1);
  ASSERT_EQ(task->deletionState, 2);
  task->archived = 0;
  EXPECT_EQ(router_.call(kMarkCompletionSeenMethod, "{\"taskId\":\"3\",\"runId\":\"1\"}"),
            router_.ok("{\"taskId\":\"3\",\"runId\":\"1\",\"marked\":true}"));
  EXPECT_EQ(task->completionSeenRunId.value, 1u);
}

}  // namespace
}  // namespace app::road_test
