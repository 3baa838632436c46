// The restore of a Task Session over the real engine, the fake provider and real files: after a
// restart on the same state root, and each way a restore ends without a session.
#include "app/tasks/runtime/session_restore.h"

#include <fstream>

#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/tasks/runtime/checkpoint_fixture_test.h"
#include "app/tasks/runtime/restore_adoption.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "app/tasks/runtime/session_release.h"
#include "app/stores/job_queue.h"

namespace app::road_test {
namespace {

// The engine's restoreSession with one knob: the report's session id changed by one letter.
struct RestoreKnobs {
  const DuvadAvazAbi* real = nullptr;
  bool otherSessionId = false;
  std::atomic<int> calls{0};
};
RestoreKnobs* gRestore = nullptr;

AbiStatus scriptedRestore(Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                          Session** session, AbiBuffer* report, AbiBuffer* error) {
  ++gRestore->calls;
  const AbiStatus status = gRestore->real->settings->restoreSession(runtime, config, callbacks, session, report, error);
  if (status == 0 && gRestore->otherSessionId && report->bytes != nullptr) {
    std::string_view text(reinterpret_cast<const char*>(report->bytes), report->length);
    const std::size_t key = text.find("\"session_id\":\"");
    if (key != std::string_view::npos) {
      std::uint8_t& c = report->bytes[key + 14];
      c = c == 'a' ? 'b' : 'a';
    }
  }
  return status;
}

// A one-worker queue whose worker is held by a job of its own until released.
class HeldQueue {
 public:
  explicit HeldQueue(IoInterface io) {
    auto q = createJobQueue(io, systemStateAllocator(), 1, 16);
    if (!q) return;
    queue_ = *q;
    (void)enqueueWorkItem(queue_, {1, this,
                                   [](void* c) {
                                     auto* self = static_cast<HeldQueue*>(c);
                                     self->running_.store(true);
                                     while (!self->release_.load()) std::this_thread::yield();
                                   },
                                   [](void*) {}});
    while (!running_.load()) std::this_thread::yield();
  }
  ~HeldQueue() {
    release();
    if (queue_ != nullptr) destroyJobQueue(queue_);
  }
  void release() { release_.store(true); }
  JobQueue* queue() const { return queue_; }

 private:
  JobQueue* queue_ = nullptr;
  std::atomic<bool> release_{false}, running_{false};
};

class RestoreRoad : public CheckpointFixture {
 protected:
  void SetUp() override {
    openStores(&scripted_);
    knobs_.real = scripted_.real();
    gRestore = &knobs_;
    scripted_.settings.restoreSession = &scriptedRestore;
  }
  void TearDown() override {
    CheckpointFixture::TearDown();
    gRestore = nullptr;
  }

  void answer(std::string_view text) {
    provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({std::string(text)})));
  }

  // A task with a checkpoint after one Run, whose session is then released.
  TaskSlot* checkpointedTaskWithoutSession() {
    answer("First answer.");
    TaskSlot* task = createTask();
    if (task == nullptr) return nullptr;
    if (runToFold(*task, "first question") == nullptr || task->hasCheckpoint == 0) return nullptr;
    releaseSession(*task);
    return task;
  }
  void releaseSession(TaskSlot& task) {
    const std::uint32_t begun = beginTaskClose(runtime_, task.id, initRunLimits(runtime_));
    EXPECT_EQ(begun & 0xFFFF, 0u);
    EXPECT_TRUE(stepUntil([&] { return taskSessionState(task) == 0 && task.releaseThread == nullptr; },
                          "the session released"));
  }

  // Queues the restore and steps until its outcome is folded.
  std::uint16_t restoreAndSettle(TaskSlot& task) {
    const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task.id, task.bindingEpoch);
    if (start.error != 0) return start.error;
    EXPECT_NE(start.attemptId, 0u);
    EXPECT_EQ(task.activeOperationKind, 3);
    EXPECT_TRUE(stepUntil([&] { return task.activeOperationKind == 0; }, "the restore folded"));
    return 0;
  }

  std::string onlyCheckpointFile(const TaskSlot& task) {
    const std::vector<std::string> files = checkpointFiles(task.id);
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : taskFolder(task.id) + "/" + files[0];
  }

  testing_support::ScriptedAbi scripted_;
  RestoreKnobs knobs_;
};

TEST_F(RestoreRoad, AfterARestartTheTaskGetsItsSessionBackFromTheCheckpoint) {
  answer("First answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(runToFold(*task, "first question"), nullptr);
  ASSERT_EQ(task->hasCheckpoint, 1);
  const std::uint64_t taskId = task->id;

  // A second session host and Workbench on the same state root, loaded from the history.
  RuntimeOpenConfig config;
  config.io = io_;
  config.allocator = keys_.allocator;
  config.ownerWake = MainLoopWake{this, &wakeThunk};
  config.getAbi = &testing_support::ScriptedAbi::get;
  auto host = openDuvadAvazRuntime(config);
  ASSERT_TRUE(host.has_value());
  SessionHost* host2 = *host;
  host2->wakeFn = &countingWake;
  host2->wakeContext = this;
  auto bytes = readWorkbenchHistoryBytes(store_);
  ASSERT_TRUE(bytes.has_value());
  auto wb2 = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*wb2, bytes->view()).has_value());
  ASSERT_TRUE(createKnownSecretRecord(*wb2).has_value());
  wb2->historyFile = historyFileAccessFor(&store_);
  wb2->historyHealth = 1;
  wb2->sessionHost = host2;
  const IoInterface posix = posixStoreIo();
  ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(checkpointsPath()),
                                              &wb2->checkpointFolder),
            PlatformError::Success);
  TaskRuntime runtime2 = runtime_;
  runtime2.workbench = wb2.get();
  runtime2.host = host2;
  TaskSlot* loaded = nullptr;
  for (TaskSlot& t : wb2->tasks)
    if (t.present != 0 && t.id == taskId) loaded = &t;
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->hasCheckpoint, 1);
  EXPECT_EQ(taskSessionState(*loaded), 0);

  const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime2, taskId, loaded->bindingEpoch);
  ASSERT_EQ(start.error, 0) << errorName(static_cast<Error>(start.error));
  EXPECT_EQ(loaded->activeOperationKind, 3);
  auto step2 = [&] {
    runWorkbenchStep(*wb2);
    (void)applyTaskStateMutation(runtime2);
  };
  for (int i = 0; i < 15000 && loaded->activeOperationKind != 0; ++i) {
    step2();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(loaded->activeOperationKind, 0);
  EXPECT_EQ(loaded->restoreOutcome, 0);
  EXPECT_EQ(taskSessionState(*loaded), 1);
  EXPECT_EQ(loaded->sessionRestored, 1);
  // The report's permission counts: nothing to keep, nothing dropped.
  EXPECT_EQ(loaded->restorePermission.present, 1);
  EXPECT_EQ(loaded->restorePermission.restoredRules, 0u);
  EXPECT_EQ(loaded->restorePermission.invalidatedRules, 0u);
  EXPECT_EQ(loaded->leaseCounter, 0u);
  EXPECT_GT(knobs_.calls.load(), 0);

  // The next Run carries the first Run's prompt and answer to the provider.
  answer("Second answer.");
  const std::size_t seen = provider_.requests().size();
  LoadedRunInput input;
  input.text = "second question";
  RunRequest request = prepareRunRequest(runtime2, taskId, loaded->bindingEpoch, input, RunOrigin{}, initRunLimits(runtime2));
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime2, request).has_value());
  RunSlot& run = loaded->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*loaded, run));
  const auto requests = provider_.requests();
  ASSERT_GT(requests.size(), seen);
  const std::string& body = requests.back().body;
  EXPECT_NE(body.find("first question"), std::string::npos);
  EXPECT_NE(body.find("First answer."), std::string::npos);
  EXPECT_NE(body.find("second question"), std::string::npos);
  for (int i = 0; i < 15000 && (run.completionFolded == 0 || loaded->leaseCounter != 0); ++i) {
    step2();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // Taken apart: what this process added to the loaded tasks, the loaded Workbench, its host.
  for (TaskSlot& t : wb2->tasks) {
    if (t.present == 0) continue;
    joinSessionReleaseThread(runtime2, t);
    TaskSessionAttachment attachment = t.session;
    t.session = TaskSessionAttachment{};
    if (attachment.present != 0) releaseTaskSessionAttachment(attachment);
    if (t.bindingSecret.data != nullptr) freeBudgeted(*wb2, const_cast<char*>(t.bindingSecret.data), t.bindingSecret.size);
    t.bindingSecret = ByteText{};
    for (RunSlot& r : t.runs) {
      if (r.worker.diagnostic != nullptr) host2->allocator.free(r.worker.diagnostic, r.worker.diagnosticCapacity);
      r.worker.diagnostic = nullptr;
      if (r.worker.title != nullptr) host2->allocator.free(r.worker.title, 512);
      r.worker.title = nullptr;
      if (r.followUp.allocator != nullptr) freeCheckpointTexts(*r.followUp.allocator, r.followUp.checkpoint);
    }
  }
  discardLoadedWorkbench(*wb2);
  EXPECT_EQ(drainSessionHost(*host2), 0);
  destroySessionHost(host2);
  ::close(wb2->checkpointFolder);
  releaseKnownSecretRecord(*wb2);
  freeRemovedTasks(*wb2);
}

// With the application's automatic restore on, a task loaded without a session gets it back in
// the central step alone, and an explicit restore asked for meanwhile joins that one.
TEST_F(RestoreRoad, AfterARestartTheCentralStepRestoresTheTaskOnItsOwn) {
  answer("First answer.");
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(runToFold(*task, "first question"), nullptr);
  ASSERT_EQ(task->hasCheckpoint, 1);
  const std::uint64_t taskId = task->id;

  RuntimeOpenConfig config;
  config.io = io_;
  config.allocator = keys_.allocator;
  config.ownerWake = MainLoopWake{this, &wakeThunk};
  config.getAbi = &testing_support::ScriptedAbi::get;
  auto host = openDuvadAvazRuntime(config);
  ASSERT_TRUE(host.has_value());
  SessionHost* host2 = *host;
  host2->wakeFn = &countingWake;
  host2->wakeContext = this;
  auto bytes = readWorkbenchHistoryBytes(store_);
  ASSERT_TRUE(bytes.has_value());
  auto wb2 = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*wb2, bytes->view()).has_value());
  ASSERT_TRUE(createKnownSecretRecord(*wb2).has_value());
  wb2->historyFile = historyFileAccessFor(&store_);
  wb2->historyHealth = 1;
  wb2->sessionHost = host2;
  const IoInterface posix = posixStoreIo();
  ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(checkpointsPath()),
                                              &wb2->checkpointFolder),
            PlatformError::Success);
  TaskRuntime runtime2 = runtime_;
  runtime2.workbench = wb2.get();
  runtime2.host = host2;
  TaskSlot* loaded = nullptr;
  for (TaskSlot& t : wb2->tasks)
    if (t.present != 0 && t.id == taskId) loaded = &t;
  ASSERT_NE(loaded, nullptr);
  auto step2 = [&] {
    runWorkbenchStep(*wb2);
    (void)applyTaskStateMutation(runtime2);
  };

  // Off (as in every runtime that is not the application's), nothing starts a restore.
  step2();
  EXPECT_EQ(loaded->activeOperationKind, 0);
  EXPECT_EQ(taskSessionState(*loaded), 0);
  const DetachedContinuation before = detachedContinuation(*loaded, resolveTaskProviderModel(runtime2, taskFactsRequest(*loaded)));
  EXPECT_EQ(before.reason, 3);  // session_recovery_required
  EXPECT_TRUE(before.recovery);

  runtime2.restoreDetachedSessions = true;
  // While the MCP authority is still settling what new sessions get, the restore waits.
  {
    mcp::McpManagementState mcp;
    mcp.present = true;
    mcp.authority.managementAvailable = true;
    mcp.authority.selection.tag = 1;
    runtime2.mcp = &mcp;
    struct Settling {
      const char* what;
      mcp::McpAuthorityClass authorityClass;
      bool refreshRequested;
    };
    const Settling kSettling[] = {
        {"a refresh under way", mcp::McpAuthorityClass::refreshing, false},
        {"a refresh asked for", mcp::McpAuthorityClass::currentWithoutSelection, true},
    };
    for (const Settling& c : kSettling) {
      mcp.authority.selection.authorityClass = c.authorityClass;
      mcp.authority.refreshRequested = c.refreshRequested;
      for (int i = 0; i < 3; ++i) step2();
      EXPECT_EQ(loaded->activeOperationKind, 0) << c.what;
      EXPECT_EQ(taskSessionState(*loaded), 0) << c.what;
    }
    runtime2.mcp = nullptr;  // settled: nothing to wait for
  }
  step2();
  ASSERT_EQ(loaded->activeOperationKind, 3);
  EXPECT_EQ(loaded->restoreAutomatic, 1);
  EXPECT_EQ(detachedContinuation(*loaded, resolveTaskProviderModel(runtime2, taskFactsRequest(*loaded))).reason, 4);
  // The page's restore meanwhile is answered with the restore in flight.
  const std::uint64_t attempt = loaded->activeOperationId;
  const RestoreStart joined = restoreTaskSessionFromCheckpoint(runtime2, taskId, loaded->bindingEpoch);
  if (loaded->activeOperationKind == 3) {
    EXPECT_EQ(joined.error, 0) << errorName(static_cast<Error>(joined.error));
    EXPECT_EQ(joined.attemptId, attempt);
  }
  for (int i = 0; i < 15000 && (loaded->activeOperationKind != 0 || taskSessionState(*loaded) != 1); ++i) {
    step2();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(taskSessionState(*loaded), 1);
  EXPECT_EQ(loaded->restoreOutcome, 0);
  EXPECT_EQ(loaded->sessionRestored, 1);
  EXPECT_EQ(loaded->bindingState, 2);
  EXPECT_EQ(wb2->nextRestoreAttemptId, attempt + 1);

  // The next Run carries the first Run's prompt and answer to the provider.
  answer("Second answer.");
  LoadedRunInput input;
  input.text = "second question";
  RunRequest request = prepareRunRequest(runtime2, taskId, loaded->bindingEpoch, input, RunOrigin{}, initRunLimits(runtime2));
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  ASSERT_TRUE(startLeasedRun(runtime2, request).has_value());
  RunSlot& run = loaded->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*loaded, run));
  const std::string body = provider_.requests().back().body;
  EXPECT_NE(body.find("first question"), std::string::npos);
  EXPECT_NE(body.find("First answer."), std::string::npos);
  for (int i = 0; i < 15000 && (run.completionFolded == 0 || loaded->leaseCounter != 0); ++i) {
    step2();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runtime2.restoreDetachedSessions = false;

  for (TaskSlot& t : wb2->tasks) {
    if (t.present == 0) continue;
    joinSessionReleaseThread(runtime2, t);
    TaskSessionAttachment attachment = t.session;
    t.session = TaskSessionAttachment{};
    if (attachment.present != 0) releaseTaskSessionAttachment(attachment);
    if (t.bindingSecret.data != nullptr) freeBudgeted(*wb2, const_cast<char*>(t.bindingSecret.data), t.bindingSecret.size);
    t.bindingSecret = ByteText{};
    for (RunSlot& r : t.runs) {
      if (r.worker.diagnostic != nullptr) host2->allocator.free(r.worker.diagnostic, r.worker.diagnosticCapacity);
      r.worker.diagnostic = nullptr;
      if (r.worker.title != nullptr) host2->allocator.free(r.worker.title, 512);
      r.worker.title = nullptr;
      if (r.followUp.allocator != nullptr) freeCheckpointTexts(*r.followUp.allocator, r.followUp.checkpoint);
    }
  }
  discardLoadedWorkbench(*wb2);
  EXPECT_EQ(drainSessionHost(*host2), 0);
  destroySessionHost(host2);
  ::close(wb2->checkpointFolder);
  releaseKnownSecretRecord(*wb2);
  freeRemovedTasks(*wb2);
}

TEST_F(RestoreRoad, AFileMissingOrChangedEndsTheRestoreAndMarksTheCheckpoint) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::string path = onlyCheckpointFile(*task);
  std::string bytes = testing_support::TempDir::read(path);

  // One flipped byte: code 2, checkpoint mark 3.
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped;
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 2);
  EXPECT_EQ(task->checkpointAnchor, 3);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(knobs_.calls.load(), 0);  // never reached the engine
  EXPECT_EQ(task->leaseCounter, 0u);

  // The file gone: code 1, checkpoint mark 2, the active operation cleared.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  task->checkpointAnchor = 1;
  std::filesystem::remove(path);
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 1);
  EXPECT_EQ(task->checkpointAnchor, 2);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->restoreJob, nullptr);
  // A checkpoint marked missing is no longer one a restore may use.
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
            errorNumber(Error::RecoveryUnavailable));
}

TEST_F(RestoreRoad, AReportForAnotherSessionDestroysTheNewSession) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  knobs_.otherSessionId = true;
  const int destroyed = scripted_.destroySessionCalls.load();
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
  EXPECT_EQ(taskSessionState(*task), 0);
  // Nothing of it stays in the host.
  std::uint64_t listed = 0;
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) listed += host_->slots[i] != nullptr ? 1 : 0;
  EXPECT_EQ(listed, 0u);

  // The same task restored for real afterwards.
  knobs_.otherSessionId = false;
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
}

TEST_F(RestoreRoad, ABusyMcpRuntimeOrAFullHostEndsTheRestoreWithItsCode) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  {
    std::lock_guard guard(host_->mcpRuntime->lock);
    host_->mcpRuntime->operationBusy = true;
  }
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 4);
  {
    std::lock_guard guard(host_->mcpRuntime->lock);
    host_->mcpRuntime->operationBusy = false;
  }
  // Every session index in use: code 7.
  SessionRequest request;
  request.providerId = exec_.providerId;
  request.baseUrl = exec_.baseUrl;
  request.credential = exec_.credential;
  request.modelId = kModel;
  request.workspaceRoot = workspace_;
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) ASSERT_TRUE(openSessionSlot(*host_, request).has_value()) << i;
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 7);
  EXPECT_EQ(task->leaseCounter, 0u);
}

TEST_F(RestoreRoad, ASecondRequestWhileOneRunsIsRefusedAndAnExhaustedCounterTouchesNothing) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const RestoreStart first = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
            errorNumber(Error::RecoveryUnavailable));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(taskSessionState(*task), 1);
  releaseSession(*task);

  // Refusals before anything is taken.
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch + 1).error,
            errorNumber(Error::BindingEpochMismatch));
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, 0, 1).error, errorNumber(Error::UnknownTask));
  wb_->nextRestoreAttemptId = UINT64_MAX;
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
            errorNumber(Error::RestoreAttemptExhausted));
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->restoreJob, nullptr);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(wb_->nextRestoreAttemptId, UINT64_MAX);
}

// A session restored under another approval mode than its checkpoint's has a changed policy: the
// engine reports it degraded with nothing counted (no grant was dropped, no skill was bound), and
// the task gets its session back.
TEST_F(RestoreRoad, ARestoreUnderAnotherApprovalModeComesBackDegradedWithNothingCounted) {
  struct Report {
    std::string text;
  } seen;
  static Report* gSeen = nullptr;
  gSeen = &seen;
  scripted_.settings.restoreSession = [](Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                                         Session** session, AbiBuffer* report, AbiBuffer* error) -> AbiStatus {
    const AbiStatus status = scriptedRestore(runtime, config, callbacks, session, report, error);
    if (status == 0 && report->bytes != nullptr) {
      gSeen->text.assign(reinterpret_cast<const char*>(report->bytes), report->length);
    }
    return status;
  };
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  task->permissionProfile = 1;  // full access now; the checkpoint was taken under manual approval
  ASSERT_EQ(restoreAndSettle(*task), 0);
  gSeen = nullptr;
  EXPECT_NE(seen.text.find("\"health\":\"degraded\""), std::string::npos) << seen.text;
  EXPECT_NE(seen.text.find("\"disposition\":\"not_bound\""), std::string::npos) << seen.text;
  EXPECT_NE(seen.text.find("\"invalidated_rules\":0"), std::string::npos) << seen.text;
  EXPECT_EQ(task->restoreOutcome, 0);
  ASSERT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->sessionRestored, 1);
  // The restored session describes itself as degraded the same way, and its description reads.
  const DescribedTaskSession described = describeTaskSession(*task->session.slot);
  EXPECT_EQ(described.error, 0) << errorName(static_cast<Error>(described.error));
  EXPECT_NE(described.policyGeneration, 0u);
}

TEST_F(RestoreRoad, ATaskWithoutCheckpointOrHistoryGetsAFreshSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  releaseSession(*task);
  ASSERT_TRUE(taskIsFresh(*task));
  const int restores = knobs_.calls.load();
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(knobs_.calls.load(), restores);  // made, not restored
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
  // It runs.
  answer("Fresh.");
  RunSlot* run = runToFold(*task, "hello");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->completion.phase, 4);
}

TEST_F(RestoreRoad, ASessionRestoredIntoAMovedWorkspaceOrExecutionIsClosedWithItsSecretMaskedFirst) {
  enum Move { kWorkspaceEpoch, kExecutionGeneration };
  for (const Move move : {kWorkspaceEpoch, kExecutionGeneration}) {
    SCOPED_TRACE(move == kWorkspaceEpoch ? "workspace epoch" : "execution generation");
    TaskSlot* task = checkpointedTaskWithoutSession();
    ASSERT_NE(task, nullptr);
    {
      HeldQueue held(io_);
      ASSERT_NE(held.queue(), nullptr);
      runtime_.executor = held.queue();
      const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
      runtime_.executor = executor_;
      ASSERT_EQ(start.error, 0);
      // While the job waits, the task's title comes to hold the session's credential, and what
      // the job was made for moves.
      if (task->title.data != nullptr) freeBudgeted(*wb_, const_cast<char*>(task->title.data), task->title.size);
      auto title = dupeBudgetedString(*wb_, std::string("see ") + std::string(kKey), 512);
      ASSERT_TRUE(title.has_value());
      task->title = ByteText{title->pointer, title->length};
      if (move == kWorkspaceEpoch) {
        ++wb_->workspaces[0].epoch;
      } else {
        ++exec_.revision;
      }
      const int destroyed = scripted_.destroySessionCalls.load();
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && taskSessionState(*task) == 0 &&
                                         task->releaseThread == nullptr; },
                            "the restored session released"));
      EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    }
    EXPECT_EQ(task->title.view().find(kKey), std::string_view::npos) << task->title.view();
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(task->sessionRestored, 0);
    if (move == kWorkspaceEpoch) {
      --wb_->workspaces[0].epoch;
    } else {
      --exec_.revision;
    }
  }
}

TEST_F(RestoreRoad, AMoveToANewExecutionGenerationIsCommittedBeforeTheSessionIsAdopted) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::uint64_t epoch = task->bindingEpoch;
  ++exec_.revision;  // the configuration moved since the task was bound
  const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task->id, epoch);
  ASSERT_EQ(start.error, 0);
  for (int i = 0; i < 15000 && task->restoreJob->latch.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GE(task->restoreJob->latch.load(), 2);

  {
    // Every durable slot taken: the commit is refused with QueueFull and tried again later,
    // without a restore outcome.
    HeldQueue held(io_);
    ASSERT_NE(held.queue(), nullptr);
    runtime_.executor = held.queue();
    for (int i = 0; i < 8; ++i) startCheckpointDeleteJob(runtime_, folder_, "gone-" + std::to_string(i) + ".ckpt");
    ASSERT_EQ(findFreeDurableSlot(*wb_).error(), Error::QueueFull);
    (void)applyTaskStateMutation(runtime_);
    EXPECT_EQ(task->activeOperationKind, 3);
    EXPECT_EQ(task->restoreJob->commitState, 0);
    EXPECT_EQ(task->restoreOutcome, 0);
    EXPECT_EQ(task->bindingEpoch, epoch);
    held.release();
    settleJobs();
    runtime_.executor = executor_;
  }
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(task->executionGeneration, exec_.revision);
  EXPECT_EQ(task->bindingEpoch, epoch + 1);
  EXPECT_EQ(task->checkpoint.bindingEpoch, epoch + 1);
  // The history on disk holds the move.
  auto bytes = readWorkbenchHistoryBytes(store_);
  ASSERT_TRUE(bytes.has_value());
  auto loaded = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*loaded, bytes->view()).has_value());
  for (const TaskSlot& t : loaded->tasks) {
    if (t.present == 0 || t.id != task->id) continue;
    EXPECT_EQ(t.bindingEpoch, epoch + 1);
    EXPECT_EQ(t.executionGeneration, exec_.revision);
  }
  discardLoadedWorkbench(*loaded);
  freeRemovedTasks(*loaded);
  // It runs under the new generation.
  answer("Again.");
  ASSERT_NE(runToFold(*task, "again"), nullptr);
  --exec_.revision;
}

TEST_F(RestoreRoad, WithTheHistoryStoreUnavailableAndClosedAGenerationMoveIsAdoptedInOnePass) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::uint64_t epoch = task->bindingEpoch;
  ++exec_.revision;
  const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task->id, epoch);
  ASSERT_EQ(start.error, 0);
  for (int i = 0; i < 15000 && task->restoreJob->latch.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const HistoryFileAccess access = wb_->historyFile;
  wb_->historyHealth = 0;
  wb_->historyFile = HistoryFileAccess{};
  (void)applyTaskStateMutation(runtime_);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->bindingEpoch, epoch + 1);
  EXPECT_EQ(task->executionGeneration, exec_.revision);
  wb_->historyFile = access;
  wb_->historyHealth = 1;
  --exec_.revision;
}

TEST_F(RestoreRoad, ACommitOfUnknownOutcomeKeepsTheRestoreWaitingWithItsOutcome) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::uint64_t epoch = task->bindingEpoch;
  ++exec_.revision;
  ASSERT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, epoch).error, 0);
  for (int i = 0; i < 15000 && task->restoreJob->latch.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  storeFaults_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 1000);  // the commit renamed, never confirmed
  ASSERT_TRUE(stepUntil([&] { return task->restoreJob != nullptr && task->restoreJob->commitState == 4; },
                        "the commit's outcome unknown"));
  storeFaults_.disarm();
  EXPECT_EQ(task->restoreOutcome, 0x100 | 11);
  EXPECT_EQ(wb_->historyHealth, kHistoryHealthOutcomeUnknown);
  EXPECT_NE(task->restoreJob->commitBytes, nullptr);
  EXPECT_EQ(task->activeOperationKind, 3);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->bindingEpoch, epoch);  // nothing applied while the outcome is unknown
  (void)applyTaskStateMutation(runtime_);
  EXPECT_EQ(task->activeOperationKind, 3);  // still waiting
  --exec_.revision;
}

}  // namespace
}  // namespace app::road_test
