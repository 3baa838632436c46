// The restore of a Task Session over the real engine, the fake provider and real files: after a
// restart on the same state root, and each way a restore ends without a session.
#include "app/tasks/runtime/session_restore.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_catalog.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/mcp_runtime.h"
#include "app/tasks/runtime/approval_change.h"
#include "app/tasks/runtime/checkpoint_fixture_test.h"
#include "app/tasks/runtime/restore_adoption.h"
#include "app/tasks/runtime/session_permission_mode.h"
#include "app/tasks/runtime/session_release.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "app/stores/job_queue.h"

namespace app::road_test {
namespace {

// The engine's restoreSession and describeSession with knobs: the report's session id changed by one
// letter or its checkpoint generation by one, and one field of the description rewritten.
struct RestoreKnobs {
  const DuvadAvazAbi* real = nullptr;
  bool otherSessionId = false;
  bool otherGeneration = false;
  bool otherSchema = false;  // the report's schema text of another version
  std::atomic<int> calls{0};
  // The description's first `from` after `key` rewritten as `to` (as long), when a key is set;
  // with no `from`, the character right after the key moved (a digit up, a letter to another).
  std::string describeKey, describeFrom, describeTo;
  // Not 0: a restore the engine made is taken down again and answered with this status, its
  // report kept or dropped.
  AbiStatus failStatus = 0;
  bool keepReport = false;
  // Set: the job's cancel byte is set while the restored session is being described.
  std::atomic<std::uint8_t>* cancelOnDescribe = nullptr;
  // Set: once the engine has restored, the source is read once more past its end (which breaks
  // it), and the restore is still answered as done.
  bool readPastTheEnd = false;
};
RestoreKnobs* gRestore = nullptr;

// How many of the process's open descriptors name a checkpoint file under `folder`: none once a
// restore has ended, whichever way it ended.
int openCheckpointFiles(const std::string& folder) {
  int open = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target.extension() == ".ckpt" && target.string().starts_with(folder + "/")) ++open;
  }
  return open;
}

AbiStatus editedDescription(Session* session, AbiBuffer* json, AbiBuffer* error) {
  if (gRestore->cancelOnDescribe != nullptr) gRestore->cancelOnDescribe->store(1, std::memory_order_release);
  const AbiStatus status = gRestore->real->settings->describeSession(session, json, error);
  if (status != 0 || gRestore->describeKey.empty() || json->bytes == nullptr) return status;
  const std::string_view text(reinterpret_cast<const char*>(json->bytes), json->length);
  const std::size_t key = text.find(gRestore->describeKey);
  if (key == std::string_view::npos) return status;
  if (gRestore->describeFrom.empty()) {
    const std::size_t at = key + gRestore->describeKey.size();
    if (at < text.size()) {
      std::uint8_t& c = json->bytes[at];
      c = c == '9' ? '8' : c >= '0' && c < '9' ? static_cast<std::uint8_t>(c + 1) : c == 'a' ? 'b' : 'a';
    }
    return status;
  }
  const std::size_t at = text.find(gRestore->describeFrom, key);
  if (at != std::string_view::npos && gRestore->describeFrom.size() == gRestore->describeTo.size()) {
    std::memcpy(json->bytes + at, gRestore->describeTo.data(), gRestore->describeTo.size());
  }
  return status;
}

AbiStatus scriptedRestore(Runtime* runtime, const RestoreConfigV1* config, const SessionCallbacks* callbacks,
                          Session** session, AbiBuffer* report, AbiBuffer* error) {
  ++gRestore->calls;
  const AbiStatus status = gRestore->real->settings->restoreSession(runtime, config, callbacks, session, report, error);
  if (status == 0 && gRestore->readPastTheEnd) {
    std::uint8_t byte = 0;
    std::uint64_t count = 0;
    (void)config->source->read(config->source->user_data, &byte, 1, &count);
  }
  if (status == 0 && gRestore->failStatus != 0) {
    AbiBuffer destroyError{};
    (void)gRestore->real->session->destroySession(*session, &destroyError);
    gRestore->real->freeAbiBuffer(&destroyError);
    *session = nullptr;
    if (!gRestore->keepReport) {
      gRestore->real->freeAbiBuffer(report);
      *report = AbiBuffer{};
    }
    return gRestore->failStatus;
  }
  if (status == 0 && gRestore->otherSessionId && report->bytes != nullptr) {
    std::string_view text(reinterpret_cast<const char*>(report->bytes), report->length);
    const std::size_t key = text.find("\"session_id\":\"");
    if (key != std::string_view::npos) {
      std::uint8_t& c = report->bytes[key + 14];
      c = c == 'a' ? 'b' : 'a';
    }
  }
  if (status == 0 && gRestore->otherSchema && report->bytes != nullptr) {
    std::string_view text(reinterpret_cast<const char*>(report->bytes), report->length);
    const std::size_t at = text.find("restore-report/v1");
    if (at != std::string_view::npos) report->bytes[at + 16] = '2';
  }
  if (status == 0 && gRestore->otherGeneration && report->bytes != nullptr) {
    std::string_view text(reinterpret_cast<const char*>(report->bytes), report->length);
    const std::string_view name = "\"checkpoint_generation\":";
    const std::size_t key = text.find(name);
    if (key != std::string_view::npos && key + name.size() < text.size()) {
      std::uint8_t& c = report->bytes[key + name.size()];
      c = c == '9' ? '8' : static_cast<std::uint8_t>(c + 1);
    }
  }
  return status;
}

class RestoreRoad : public CheckpointFixture {
 protected:
  void SetUp() override {
    openStores(&scripted_);
    knobs_.real = scripted_.real();
    gRestore = &knobs_;
    scripted_.settings.restoreSession = &scriptedRestore;
    scripted_.settings.describeSession = &editedDescription;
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

  // Queues the task's restore on a held queue, where its job waits until the queue is let go.
  void startHeldRestore(const HeldQueue& held, const TaskSlot& task) {
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task.id, task.bindingEpoch);
    runtime_.executor = executor_;
    ASSERT_EQ(start.error, 0);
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

  // The task restored for real: the restore queued and folded, its outcome 0 and a session open.
  void expectARealRestore(TaskSlot& task) {
    ASSERT_EQ(restoreAndSettle(task), 0);
    EXPECT_EQ(task.restoreOutcome, 0);
    EXPECT_EQ(taskSessionState(task), 1);
    EXPECT_EQ(openCheckpointFiles(checkpointsPath()), 0);
  }

  // Queues the restore and waits, without stepping, until its worker has ended (the job's latch
  // at 2 or more), so that the test sets up what the adoption then meets.
  ::testing::AssertionResult restoreUntilTheWorkerEnds(TaskSlot& task, std::uint64_t epoch) {
    const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task.id, epoch);
    if (start.error != 0) return ::testing::AssertionFailure() << "the restore was refused: " << start.error;
    // The outcome of an earlier restore is cleared when this one is queued.
    if (task.restoreOutcome != 0) return ::testing::AssertionFailure() << "an earlier outcome kept: " << task.restoreOutcome;
    for (int i = 0; i < 15000 && task.restoreJob->latch.load() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (task.restoreJob->latch.load() < 2) return ::testing::AssertionFailure() << "the restore's worker did not end";
    return ::testing::AssertionSuccess();
  }

  // The execution configuration moved on: its revision raised while the guard lives, and lowered
  // again on every way out of the test, a failed assertion's too.
  class MovedExecution {
   public:
    explicit MovedExecution(ExecutionConfigSlot& exec) : slot_(exec) { ++slot_.revision; }
    ~MovedExecution() { --slot_.revision; }
    MovedExecution(const MovedExecution&) = delete;
    MovedExecution& operator=(const MovedExecution&) = delete;

   private:
    ExecutionConfigSlot& slot_;
  };

  // A checkpointed task without a session, bound at `epoch`, whose restore's worker has ended
  // after the configuration moved since the binding: what the adoption then meets is the test's.
  struct MovedRestore {
    TaskSlot* task = nullptr;
    std::uint64_t epoch = 0;
    std::optional<MovedExecution> raised;
  };
  ::testing::AssertionResult restoreAfterAMove(MovedRestore& out) {
    out.task = checkpointedTaskWithoutSession();
    if (out.task == nullptr) return ::testing::AssertionFailure() << "no checkpointed task";
    out.epoch = out.task->bindingEpoch;
    out.raised.emplace(exec_);
    return restoreUntilTheWorkerEnds(*out.task, out.epoch);
  }

  // A second session host and Workbench on the same state root, loaded from the history as the
  // next start of the application finds them, with the task's slot among the loaded ones.
  struct Restarted {
    SessionHost* host = nullptr;
    std::unique_ptr<Workbench> workbench;
    TaskRuntime runtime;
    TaskSlot* loaded = nullptr;
  };
  void restart(std::uint64_t taskId, Restarted& out) {
    RuntimeOpenConfig config;
    config.io = io_;
    config.allocator = keys_.allocator;
    config.ownerWake = MainLoopWake{this, &wakeThunk};
    config.getAbi = &testing_support::ScriptedAbi::get;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value());
    out.host = *host;
    out.host->wakeFn = &countingWake;
    out.host->wakeContext = this;
    auto bytes = readWorkbenchHistoryBytes(store_);
    ASSERT_TRUE(bytes.has_value());
    out.workbench = std::make_unique<Workbench>();
    Workbench& wb = *out.workbench;
    ASSERT_TRUE(readWorkbenchHistory(wb, bytes->view()).has_value());
    ASSERT_TRUE(createKnownSecretRecord(wb).has_value());
    wb.historyFile = historyFileAccessFor(&store_);
    wb.historyHealth = 1;
    wb.sessionHost = out.host;
    const IoInterface posix = posixStoreIo();
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(checkpointsPath()),
                                                &wb.checkpointFolder),
              PlatformError::Success);
    out.runtime = runtime_;
    out.runtime.workbench = &wb;
    out.runtime.host = out.host;
    for (TaskSlot& t : wb.tasks)
      if (t.present != 0 && t.id == taskId) out.loaded = &t;
    ASSERT_NE(out.loaded, nullptr);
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

  Restarted restarted;
  ASSERT_NO_FATAL_FAILURE(restart(taskId, restarted));
  SessionHost* host2 = restarted.host;
  std::unique_ptr<Workbench>& wb2 = restarted.workbench;
  TaskRuntime& runtime2 = restarted.runtime;
  TaskSlot* loaded = restarted.loaded;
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

  Restarted restarted;
  ASSERT_NO_FATAL_FAILURE(restart(taskId, restarted));
  SessionHost* host2 = restarted.host;
  std::unique_ptr<Workbench>& wb2 = restarted.workbench;
  TaskRuntime& runtime2 = restarted.runtime;
  TaskSlot* loaded = restarted.loaded;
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
  // The report names another session, or another checkpoint generation of this one, or it cannot
  // be read (another schema).
  for (bool* knob : {&knobs_.otherSessionId, &knobs_.otherGeneration, &knobs_.otherSchema}) {
    SCOPED_TRACE(knob == &knobs_.otherSessionId ? "session id" : knob == &knobs_.otherGeneration ? "checkpoint generation" : "schema");
    *knob = true;
    const int destroyed = scripted_.destroySessionCalls.load();
    ASSERT_EQ(restoreAndSettle(*task), 0);
    *knob = false;
    EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    EXPECT_EQ(openCheckpointFiles(checkpointsPath()), 0);
    EXPECT_EQ(taskSessionState(*task), 0);
    // Nothing of it stays in the host.
    std::uint64_t listed = 0;
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) listed += host_->slots[i] != nullptr ? 1 : 0;
    EXPECT_EQ(listed, 0u);
  }

  // The same task restored for real afterwards.
  expectARealRestore(*task);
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
  // No session id left to give: code 8, before the engine is asked, and the host's counter stays.
  {
    const std::uint64_t nextId = host_->nextSessionId;
    const int restores = knobs_.calls.load();
    host_->nextSessionId = UINT64_MAX;
    ASSERT_EQ(restoreAndSettle(*task), 0);
    EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
    EXPECT_EQ(knobs_.calls.load(), restores);
    EXPECT_EQ(host_->nextSessionId, UINT64_MAX);
    host_->nextSessionId = nextId;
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
  // A queued restore takes the next attempt id and raises the attempt counter and the revision
  // by one each.
  const std::uint64_t firstAttempt = wb_->nextRestoreAttemptId;
  const std::uint64_t firstRevision = wb_->revision;
  const RestoreStart first = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
  ASSERT_EQ(first.error, 0);
  EXPECT_EQ(first.attemptId, firstAttempt);
  EXPECT_EQ(task->activeOperationId, firstAttempt);
  EXPECT_EQ(wb_->nextRestoreAttemptId, firstAttempt + 1);
  EXPECT_EQ(wb_->revision, firstRevision + 1);
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
            errorNumber(Error::RecoveryUnavailable));
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(taskSessionState(*task), 1);
  releaseSession(*task);

  // Refusals before anything is taken.
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch + 1).error,
            errorNumber(Error::BindingEpochMismatch));
  // A lease counter that can count no further: the restore is busy, the task and the attempt
  // counter untouched.
  {
    const std::uint64_t attempt = wb_->nextRestoreAttemptId;
    task->leaseCounter = UINT64_MAX;
    EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
              errorNumber(Error::RestoreBusy));
    EXPECT_EQ(task->leaseCounter, UINT64_MAX);
    task->leaseCounter = 0;
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(task->restoreJob, nullptr);
    EXPECT_EQ(wb_->nextRestoreAttemptId, attempt);
  }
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

  // A revision at its largest value stays there.
  wb_->nextRestoreAttemptId = firstAttempt + 1;
  wb_->revision = UINT64_MAX;
  ASSERT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error, 0);
  EXPECT_EQ(wb_->revision, UINT64_MAX);
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(taskSessionState(*task), 1);
}

// An Executor that refuses the job (its queue full) refuses the restore with its error and leaves
// the task as it was: no active operation, no job, the lease given back, the attempt counter
// and the revision unchanged. Once the queue has room the restore goes through.
TEST_F(RestoreRoad, AnExecutorThatRefusesTheJobLeavesTheTaskUntouched) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    std::uint64_t filled = 0;
    while (filled < 64 && enqueueWorkItem(held.get(), {1000 + filled, nullptr, [](void*) {}, [](void*) {}})) ++filled;
    ASSERT_LT(filled, 64u);
    const std::uint64_t attempt = wb_->nextRestoreAttemptId;
    const std::uint64_t revision = wb_->revision;
    runtime_.executor = held.get();
    const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
    runtime_.executor = executor_;
    EXPECT_EQ(start.error, errorNumber(Error::QueueFull));
    EXPECT_EQ(start.attemptId, 0u);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(task->activeOperationId, 0u);
    EXPECT_EQ(task->restoreJob, nullptr);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(wb_->nextRestoreAttemptId, attempt);
    EXPECT_EQ(wb_->revision, revision);
  }
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(taskSessionState(*task), 1);
}

// The restore an approval change asks for runs with the change's record set aside, and the record
// comes back: unchanged when the restore is refused, with the attempt id and the restore marked
// started when it is queued.
TEST_F(RestoreRoad, AnApprovalRestartPutsTheChangesRecordBack) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  EXPECT_FALSE(restartApprovalRestore(runtime_, task->id).started);  // no change recorded
  EXPECT_EQ(task->activeOperationKind, 0);
  ApprovalChangeRecord change;
  change.present = 1;
  change.identity = 77;
  change.bindingEpoch = task->bindingEpoch;
  change.targetMode = 2;
  task->approvalChange = change;
  const std::uint64_t attempt = wb_->nextRestoreAttemptId;
  wb_->nextRestoreAttemptId = UINT64_MAX;
  const ApprovalRestart refused = restartApprovalRestore(runtime_, task->id);
  wb_->nextRestoreAttemptId = attempt;
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(task->approvalChange.present, 1);
  EXPECT_EQ(task->approvalChange.identity, 77u);
  EXPECT_EQ(task->approvalChange.targetMode, 2);
  EXPECT_EQ(task->approvalChange.restoreStarted, 0);
  EXPECT_EQ(task->approvalChange.restoreAttemptId, 0u);
  EXPECT_EQ(task->activeOperationKind, 0);

  const ApprovalRestart started = restartApprovalRestore(runtime_, task->id);
  EXPECT_TRUE(started.started);
  EXPECT_EQ(started.attemptId, attempt);
  EXPECT_EQ(task->activeOperationKind, 3);
  EXPECT_EQ(task->activeOperationId, attempt);
  EXPECT_EQ(task->approvalChange.present, 1);
  EXPECT_EQ(task->approvalChange.identity, 77u);
  EXPECT_EQ(task->approvalChange.restoreStarted, 1);
  EXPECT_EQ(task->approvalChange.restoreAttemptId, attempt);
  // The change itself is not this test's: the restore settles without it.
  task->approvalChange = ApprovalChangeRecord{};
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(taskSessionState(*task), 1);
}

// What the restore needs of the task and the application when it is asked for: no open session,
// an open checkpoint store for a checkpointed task, a usable execution configuration and the
// task's protocol family the configuration's. Without one of them the restore is refused with
// RecoveryUnavailable and nothing is taken.
TEST_F(RestoreRoad, ARestoreIsRefusedWhenTheTaskOrTheApplicationDoesNotAllowItNow) {
  TaskSlot* open = createTask();
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(taskSessionState(*open), 1);
  const std::uint64_t openId = open->id;
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  open = nullptr;
  for (TaskSlot& t : wb_->tasks)
    if (t.present != 0 && t.id == openId) open = &t;
  ASSERT_NE(open, nullptr);
  const ExecutionConfigSlot* execution = runtime_.execution;
  const int folder = wb_->checkpointFolder;
  struct Case {
    const char* name;
    bool openTask;
    std::function<void()> set, unset;
  };
  const Case cases[] = {
      {"the task's session is open", true, [] {}, [] {}},
      {"the checkpoint store is closed", false, [&] { wb_->checkpointFolder = -1; },
       [&] { wb_->checkpointFolder = folder; }},
      {"no execution configuration", false, [&] { runtime_.execution = nullptr; },
       [&] { runtime_.execution = execution; }},
      {"another protocol family", false, [&] { task->protocol ^= 1; }, [&] { task->protocol ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSlot& t = c.openTask ? *open : *task;
    const std::uint64_t attempt = wb_->nextRestoreAttemptId;
    const std::uint64_t revision = wb_->revision;
    c.set();
    const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, t.id, t.bindingEpoch);
    c.unset();
    EXPECT_EQ(start.error, errorNumber(Error::RecoveryUnavailable));
    EXPECT_EQ(t.activeOperationKind, 0);
    EXPECT_EQ(t.restoreJob, nullptr);
    EXPECT_EQ(t.leaseCounter, 0u);
    EXPECT_EQ(wb_->nextRestoreAttemptId, attempt);
    EXPECT_EQ(wb_->revision, revision);
  }
  EXPECT_EQ(taskSessionState(*open), 1);
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(taskSessionState(*task), 1);
}

// A queued input waiting to start refuses the restore before anything is taken; one held back
// for the user does not.
TEST_F(RestoreRoad, AQueuedInputRefusesTheRestoreUnlessItIsHeldBack) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  task->queuedInput.present = 1;
  task->queuedInput.revision = 7;
  task->queuedInputId = 7;
  const std::uint64_t attempt = wb_->nextRestoreAttemptId;
  EXPECT_EQ(restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch).error,
            errorNumber(Error::QueuedInputPresent));
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  EXPECT_EQ(wb_->nextRestoreAttemptId, attempt);

  task->queuedInput.held = 1;
  expectARealRestore(*task);
  EXPECT_EQ(task->queuedInput.present, 1);  // still waiting for the user
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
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

// The restored session numbers its requests to the user after every request the task's history
// holds (one numbered as an answered request would count as answered and never be shown), and a
// task that may not ask the user gets a session that may not either.
TEST_F(RestoreRoad, ARestoredSessionNumbersItsRequestsAfterTheTasksHistoryAndKeepsItsNoAskMark) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  UiHistoryRing& ring = task->uiHistory;
  ASSERT_LT(ring.count, kUiHistoryRing);
  UiHistoryEntry& answered = ring.entries[(ring.head + ring.count) % kUiHistoryRing];
  answered.requestId = 500;
  answered.runId = task->runs[0].id;
  ++ring.count;
  task->permissionInteraction = 1;
  expectARealRestore(*task);
  ASSERT_NE(task->session.slot, nullptr);
  EXPECT_EQ(task->session.slot->requestSequence, 500u);
  EXPECT_TRUE(task->session.slot->noAsk);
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

  // A fresh session the host has no index for: code 7, as for a restored one.
  TaskSlot* second = createTask();
  ASSERT_NE(second, nullptr);
  releaseSession(*second);
  ASSERT_TRUE(taskIsFresh(*second));
  SessionRequest request;
  request.providerId = exec_.providerId;
  request.baseUrl = exec_.baseUrl;
  request.credential = exec_.credential;
  request.modelId = kModel;
  request.workspaceRoot = workspace_;
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) {
    if (host_->slots[i] == nullptr) {
      ASSERT_TRUE(openSessionSlot(*host_, request).has_value()) << i;
    }
  }
  ASSERT_EQ(restoreAndSettle(*second), 0);
  EXPECT_EQ(second->restoreOutcome, 0x100 | 7);
  EXPECT_EQ(taskSessionState(*second), 0);
  EXPECT_EQ(second->leaseCounter, 0u);
}

// An approval change of a task without a session restores the session first, and waits while
// that restore runs: the change goes on once the restored session is adopted, and is committed.
TEST_F(RestoreRoad, AnApprovalChangeOfATaskWithoutSessionWaitsForTheRestoreItStarted) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::uint64_t identity = task->approvalRevision + 1;
  recordApprovalChange(*task, identity, 1);  // "auto_review": the engine's mode stays
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    step();
    ASSERT_EQ(task->activeOperationKind, 3) << "the change restores the session";
    ASSERT_EQ(task->approvalChange.restoreStarted, 1);
    // Passes while the restore waits on the Executor leave the change waiting for it.
    for (int i = 0; i < 3; ++i) step();
    EXPECT_EQ(task->approvalChange.present, 1);
    EXPECT_EQ(task->approvalChange.state, 0);
    EXPECT_EQ(task->endedApprovalChange.present, 0);
    runtime_.executor = executor_;
    held.release();
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
    settleJobs();
  }
  ASSERT_TRUE(stepUntil([&] { return task->approvalChange.present == 0; }, "the change ended"));
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->endedApprovalChange.present, 0);
  EXPECT_EQ(task->approvalChange.resultPresent, 1);
  EXPECT_EQ(task->approvalChange.resultCode, 0);
  EXPECT_EQ(task->approvalRevision, identity);
  EXPECT_EQ(task->permissionReviewDelegated, 1);
}

TEST_F(RestoreRoad, ASessionRestoredIntoAMovedWorkspaceOrExecutionIsClosedWithItsSecretMaskedFirst) {
  enum Move { kWorkspaceEpoch, kExecutionGeneration };
  for (const Move move : {kWorkspaceEpoch, kExecutionGeneration}) {
    SCOPED_TRACE(move == kWorkspaceEpoch ? "workspace epoch" : "execution generation");
    TaskSlot* task = checkpointedTaskWithoutSession();
    ASSERT_NE(task, nullptr);
    {
      HeldQueue held(io_, 16);
      ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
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
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;

  {
    // Every durable slot taken: the commit is refused with QueueFull and tried again later,
    // without a restore outcome.
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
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
}

// The Executor's queue full when the commit is started: the commit is refused with QueueFull, the
// restore waits for the next pass without an outcome and with nothing applied, and the commit
// goes through once the queue has room.
TEST_F(RestoreRoad, ACommitTheFullExecutorRefusesIsStartedOnALaterPass) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    auto noop = [](void*) {};
    std::uint64_t key = 100;
    while (enqueueWorkItem(held.get(), WorkItem{key, nullptr, noop, noop}).has_value()) ++key;
    ASSERT_EQ(enqueueWorkItem(held.get(), WorkItem{key, nullptr, noop, noop}).error(), Error::QueueFull);
    runtime_.executor = held.get();
    for (int pass = 0; pass < 2; ++pass) {
      (void)applyTaskStateMutation(runtime_);
      EXPECT_EQ(task->activeOperationKind, 3);
      ASSERT_NE(task->restoreJob, nullptr);
      EXPECT_EQ(task->restoreJob->commitState, 0);
      EXPECT_EQ(task->restoreOutcome, 0);
      EXPECT_EQ(task->bindingEpoch, epoch);
      EXPECT_EQ(taskSessionState(*task), 0);
    }
    held.release();
    settleJobs();
    runtime_.executor = executor_;
  }
  // What the task held of an earlier session does not outlive the adoption.
  task->restartSession = 1;
  task->stopRequested = 1;
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(task->bindingEpoch, epoch + 1);
  EXPECT_EQ(task->executionGeneration, exec_.revision);
  EXPECT_EQ(task->restartSession, 0);
  EXPECT_EQ(task->stopRequested, 0);
}

// A history image kept from a write of unknown outcome is the next thing the history writes: the
// restore's commit is not started over it, and the restore waits with nothing applied.
TEST_F(RestoreRoad, AKeptHistoryImageHoldsTheCommitBack) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
  char* kept = static_cast<char*>(wb_->allocator->allocate(4, 1));
  ASSERT_NE(kept, nullptr);
  std::memcpy(kept, "kept", 4);
  wb_->pendingHistoryBytes = kept;
  wb_->pendingHistoryLength = 4;
  const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
  EXPECT_FALSE(sweep.changed);
  EXPECT_EQ(task->activeOperationKind, 3);
  ASSERT_NE(task->restoreJob, nullptr);
  EXPECT_EQ(task->restoreJob->commitState, 0);
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(task->bindingEpoch, epoch);
  wb_->pendingHistoryBytes = nullptr;
  wb_->pendingHistoryLength = 0;
  wb_->allocator->free(kept, 4, 1);
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->bindingEpoch, epoch + 1);
}

// A commit the Executor drops unrun is a cancel, not a failed write: the restore ends with the
// commit's cancel (code 0) instead of the commit failure's 10, and its session is closed.
TEST_F(RestoreRoad, ACommitDroppedUnrunKeepsItsCancelAsTheOutcome) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    (void)adoptFinishedRestores(runtime_);
    runtime_.executor = executor_;
    ASSERT_NE(task->restoreJob, nullptr);
    ASSERT_EQ(task->restoreJob->commitState, 1);
    DurableJobRecord* commit = nullptr;
    for (const DurableWriteSlot& slot : wb_->durableWrites)
      if (slot.job != nullptr) commit = slot.job;
    ASSERT_NE(commit, nullptr);
    ASSERT_TRUE(cancelQueuedWorkItem(held.get(), reinterpret_cast<std::uint64_t>(commit)));
  }
  const int destroyed = scripted_.destroySessionCalls.load();
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && taskSessionState(*task) == 0 &&
                                     task->releaseThread == nullptr; },
                        "the restored session released"));
  EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
  EXPECT_EQ(task->restoreOutcome, 0x100);
  EXPECT_EQ(task->bindingEpoch, epoch);
  EXPECT_EQ(task->sessionRestored, 0);
}

// A session the restore made but could neither hand over (its model refused) nor close (its
// destroy failed) is left open in the host: the restore ends with code 12 and the adoption asks
// for the session host to be swept.
TEST_F(RestoreRoad, ASessionLeftOpenByTheRestoreAsksForTheHostSweep) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const auto setModel = scripted_.settings.setSessionModel;
  scripted_.settings.setSessionModel = [](Session*, const std::uint8_t*, std::uint64_t, AbiBuffer*) -> AbiStatus {
    return DUVADAVAZ_BUSY;
  };
  scripted_.destroySessionStatus = [] { return AbiStatus{3}; };
  wb_->sessionHostSweep = 0;
  ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
  scripted_.settings.setSessionModel = setModel;
  scripted_.destroySessionStatus = nullptr;
  const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
  EXPECT_TRUE(sweep.changed);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 12);
  EXPECT_EQ(wb_->sessionHostSweep, 1);
  EXPECT_EQ(taskSessionState(*task), 0);
  // The session left in the host is taken down here.
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) {
    TaskSessionSlot* left = host_->slots[i];
    if (left == nullptr) continue;
    EXPECT_EQ(closeSessionSlot(*left, 2), 0);
    TaskSessionAttachment attachment{host_, left, left->sessionId, 1, 1};
    EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
  }
  wb_->sessionHostSweep = 0;
}

// A restored session the restore cannot finish is destroyed before it reaches the task: the
// engine refusing the application's prompt profile (code 8), the host beginning to close while
// the profile was applied (code 6, the runtime shutting down), the engine refusing the task's
// model (code 8, the session closed and taken out of the host). The task then restores as usual.
SessionHost* gClosingHost = nullptr;
TEST_F(RestoreRoad, ARestoredSessionTheRestoreCannotFinishIsDestroyedWithItsCode) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const auto profile = scripted_.settings.setPromptProfile;
  const auto model = scripted_.settings.setSessionModel;
  struct Case {
    const char* name;
    SetPromptProfileFn profile;
    SetSessionModelFn model;
    std::uint16_t outcome;
  };
  const Case cases[] = {
      {"profile refused", [](Session*, const PromptProfileV1*, AbiBuffer*) -> AbiStatus { return DUVADAVAZ_OUT_OF_MEMORY; },
       model, 8},
      {"host closing", [](Session* s, const PromptProfileV1* p, AbiBuffer* e) -> AbiStatus {
         gClosingHost->closing.store(1, std::memory_order_release);
         return gRestore->real->settings->setPromptProfile(s, p, e);
       },
       model, 6},
      {"model refused", profile,
       [](Session*, const std::uint8_t*, std::uint64_t, AbiBuffer*) -> AbiStatus { return DUVADAVAZ_BUSY; }, 8},
  };
  gClosingHost = host_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int destroyed = scripted_.destroySessionCalls.load();
    const int restores = knobs_.calls.load();
    scripted_.settings.setPromptProfile = c.profile;
    scripted_.settings.setSessionModel = c.model;
    ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
    scripted_.settings.setPromptProfile = profile;
    scripted_.settings.setSessionModel = model;
    host_->closing.store(0, std::memory_order_release);
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
    EXPECT_EQ(knobs_.calls.load(), restores + 1);
    EXPECT_EQ(task->restoreOutcome, 0x100 | c.outcome);
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr) << i;
  }
  gClosingHost = nullptr;
  expectARealRestore(*task);
}

// The restore limits are checked before the engine is asked: a total of 0 or past 1 GiB, any
// limit 0, a chunk past 1 MiB or past the total, a transcript past the total or a text past the
// transcript ends the restore with code 8 and no engine call.
TEST_F(RestoreRoad, RestoreLimitsOutOfTheirBoundsAreRefusedBeforeTheEngine) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    void (*edit)(CheckpointExportLimits&);
  };
  const Case cases[] = {
      {"total 0", [](CheckpointExportLimits& l) { l.totalBytes = 0; }},
      {"total past 1 GiB", [](CheckpointExportLimits& l) { l.totalBytes = (1ull << 30) + 1; }},
      {"transcript 0", [](CheckpointExportLimits& l) { l.transcriptBytes = 0; }},
      {"text 0", [](CheckpointExportLimits& l) { l.textBytes = 0; }},
      {"items 0", [](CheckpointExportLimits& l) { l.maxItems = 0; }},
      {"blocks 0", [](CheckpointExportLimits& l) { l.maxBlocks = 0; }},
      {"chunk 0", [](CheckpointExportLimits& l) { l.chunkBytes = 0; }},
      {"chunk past 1 MiB", [](CheckpointExportLimits& l) { l.chunkBytes = (1ull << 20) + 1; }},
      {"chunk past the total", [](CheckpointExportLimits& l) {
         l.totalBytes = 4096;
         l.transcriptBytes = 4096;
         l.textBytes = 4096;
         l.chunkBytes = 4097;
       }},
      {"transcript past the total", [](CheckpointExportLimits& l) { l.transcriptBytes = l.totalBytes + 1; }},
      {"text past the transcript", [](CheckpointExportLimits& l) { l.textBytes = l.transcriptBytes + 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int restores = knobs_.calls.load();
    {
      HeldQueue held(io_, 16);
      ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
      c.edit(task->restoreJob->limits);
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
    }
    EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
    EXPECT_EQ(knobs_.calls.load(), restores);
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
  }
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(taskSessionState(*task), 1);
}

// A restore job the Executor drops unrun ends as cancelled: its cancel byte set, code 0 with tag 1
// and the latch at 3, the owner woken; the engine is never asked, and the task folds the cancel
// without a session.
TEST_F(RestoreRoad, ARestoreJobTheExecutorDropsEndsAsCancelled) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const int restores = knobs_.calls.load();
  {
    HeldQueue held(io_, 16);
    ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
    RestoreJob& job = *task->restoreJob;
    const int wakes = wakes_.load();
    ASSERT_TRUE(cancelQueuedWorkItem(held.get(), reinterpret_cast<std::uintptr_t>(&job)));
    EXPECT_EQ(job.latch.load(), 3);
    EXPECT_EQ(job.cancel.load() & 1, 1);
    EXPECT_EQ(job.tag, 1);
    EXPECT_EQ(job.code, 0);
    EXPECT_GT(wakes_.load(), wakes);
  }
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(task->restoreOutcome, 0x100 | 0);
  EXPECT_EQ(knobs_.calls.load(), restores);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// A restore of a task without a checkpoint that is cancelled before its worker runs ends as
// cancelled without a session ever being made: the engine neither makes one nor destroys one.
TEST_F(RestoreRoad, AFreshRestoreCancelledBeforeItsWorkerRanMakesNoSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  releaseSession(*task);
  ASSERT_TRUE(taskIsFresh(*task));
  const int destroyed = scripted_.destroySessionCalls.load();
  {
    HeldQueue held(io_, 16);
    ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
    task->restoreJob->cancel.store(1, std::memory_order_release);
    held.release();
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  }
  EXPECT_EQ(task->restoreOutcome, 0x100 | 0);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr) << i;
}

// The adoption sweep's own answer: a failed restore that changed the task's checkpoint marks asks
// for the Workbench to be saved; one that failed otherwise does not, and neither asks the MCP
// authority to be looked at again.
TEST_F(RestoreRoad, OnlyAFailureThatMarksTheCheckpointAsksForTheWorkbenchToBeSaved) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::string path = onlyCheckpointFile(*task);
  const std::string bytes = testing_support::TempDir::read(path);
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "file missing" : "report for another session");
    knobs_.otherSessionId = !missing;
    if (missing) std::filesystem::remove(path);
    ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
    const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
    EXPECT_TRUE(sweep.changed);
    EXPECT_EQ(sweep.persist, missing);
    EXPECT_FALSE(sweep.mcpMismatch);
    EXPECT_EQ(task->restoreOutcome, 0x100 | (missing ? 1 : 8));
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_FALSE(adoptFinishedRestores(runtime_).changed);
  }
  knobs_.otherSessionId = false;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(RestoreRoad, WithTheHistoryStoreUnavailableAndClosedAGenerationMoveIsAdoptedInOnePass) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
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
}

TEST_F(RestoreRoad, ACommitOfUnknownOutcomeKeepsTheRestoreWaitingWithItsOutcome) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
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
}

// A restore's first commit waits for every durable write in flight, not only for a history
// write: a checkpoint deletion holding a slot is enough to refuse it with TaskBusy.
TEST_F(RestoreRoad, ARestoresFirstCommitIsRefusedWhileAnyDurableWriteIsInFlight) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  ASSERT_NE(task->restoreJob, nullptr);
  {
    HeldQueue held(io_, 16);
    ASSERT_NE(held.get(), nullptr);
    runtime_.executor = held.get();
    startCheckpointDeleteJob(runtime_, wb_->checkpointFolder, "9-gone.ckpt");
    ASSERT_TRUE(hasDurableWriteInFlight(*wb_));
    EXPECT_EQ(startRestoreCommitJob(runtime_, task->id, EncodedWrite{}, false), errorNumber(Error::TaskBusy));
    held.release();
    ASSERT_TRUE(stepUntil([&] { return !hasDurableWriteInFlight(*wb_); }, "the deletion collected"));
    runtime_.executor = executor_;
  }
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
  EXPECT_EQ(task->restoreOutcome, 0);
}

// At shutdown nothing will retry a restore's commit of unknown outcome: its bytes become the
// history's kept image, which the shutdown's own history retry writes, and the commit counts
// as failed.
TEST_F(RestoreRoad, AtShutdownARestoresCommitOfUnknownOutcomeHandsItsBytesToTheHistory) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  storeFaults_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 1000);  // the commit renamed, never confirmed
  ASSERT_TRUE(stepUntil([&] { return task->restoreJob != nullptr && task->restoreJob->commitState == 4; },
                        "the commit's outcome unknown"));
  storeFaults_.disarm();
  ASSERT_EQ(wb_->pendingHistoryBytes, nullptr);
  const char* const commitBytes = task->restoreJob->commitBytes;
  const std::uint64_t commitLength = task->restoreJob->commitLength;
  ASSERT_NE(commitBytes, nullptr);
  wb_->shuttingDown = 1;
  EXPECT_TRUE(collectDurableJobs(runtime_));
  ASSERT_NE(task->restoreJob, nullptr);
  EXPECT_EQ(task->restoreJob->commitState, 3);
  EXPECT_EQ(task->restoreJob->commitBytes, nullptr);
  EXPECT_EQ(wb_->pendingHistoryBytes, commitBytes);
  EXPECT_EQ(wb_->pendingHistoryLength, commitLength);
  wb_->shuttingDown = 0;
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore given up"));
  EXPECT_EQ(task->restoreOutcome, 0x100 | 11);
  if (wb_->pendingHistoryBytes != nullptr) {
    wb_->allocator->free(const_cast<char*>(wb_->pendingHistoryBytes), wb_->pendingHistoryLength, 1);
    wb_->pendingHistoryBytes = nullptr;
    wb_->pendingHistoryLength = 0;
  }
}

// History recovery writes a restore's commit of unknown outcome again from the bytes the restore
// kept, although no other write is under way: the whole history written anew could not settle it
// (the store answers every such write with an unknown outcome while the earlier one is unsettled),
// and the restore would wait for good. Once the retry lands, the restore is adopted.
TEST_F(RestoreRoad, HistoryRecoveryWritesARestoresUnsettledCommitAgainAndTheRestoreIsAdopted) {
  MovedRestore moved;
  ASSERT_TRUE(restoreAfterAMove(moved));
  TaskSlot* const task = moved.task;
  const std::uint64_t epoch = moved.epoch;
  storeFaults_.arm(IoOp::fsync, 2, PlatformError::IoFailed, 1000);  // the commit renamed, never confirmed
  ASSERT_TRUE(stepUntil([&] { return task->restoreJob != nullptr && task->restoreJob->commitState == 4; },
                        "the commit's outcome unknown"));
  storeFaults_.disarm();
  ASSERT_FALSE(hasDurableWriteInFlight(*wb_));

  BridgeMethodContext context;
  context.composed = true;
  context.connected = true;
  context.connectionCurrent = true;
  context.windowId = 1;
  context.runtime = &runtime_;
  context.wake = {nullptr, [](void*) noexcept -> std::uint16_t { return 0; }};
  const std::string payload = "{\"expectedRevision\":\"" + std::to_string(wb_->revision) + "\"}";
  char reply[64];
  const BridgeMethodReply answered = recoverTaskHistory(context, {payload, 1}, reply, sizeof reply);
  ASSERT_EQ(answered.error, 0);
  EXPECT_EQ(std::string_view(reply, answered.length), "{\"outcome\":\"outcome_unknown\"}");
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore adopted"));
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->bindingEpoch, epoch + 1);
  EXPECT_EQ(wb_->historyHealth, kHistoryHealthReady);
}

// A move to a new execution generation that cannot be committed: the restored session is closed
// through the release path, the task keeps its binding epoch and generation, and the restore's
// outcome says why (9 the binding epoch is exhausted, 10 the checkpoint's epoch no longer matches
// or the commit failed).
TEST_F(RestoreRoad, AGenerationMoveThatCannotBeCommittedClosesTheSessionWithItsOutcome) {
  enum Way { kEpochExhausted, kCheckpointEpochMoved, kCommitFailed };
  for (const Way way : {kEpochExhausted, kCheckpointEpochMoved, kCommitFailed}) {
    SCOPED_TRACE(int(way));
    TaskSlot* task = checkpointedTaskWithoutSession();
    ASSERT_NE(task, nullptr);
    if (way == kEpochExhausted) {
      task->bindingEpoch = UINT64_MAX;
      task->checkpoint.bindingEpoch = UINT64_MAX;
    }
    const std::uint64_t epoch = task->bindingEpoch;
    const std::uint64_t generation = task->executionGeneration;
    const MovedExecution moved(exec_);
    ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, epoch));
    ASSERT_EQ(task->restoreJob->tag, 2);
    if (way == kCheckpointEpochMoved) ++task->checkpoint.bindingEpoch;
    if (way == kCommitFailed) storeFaults_.arm(IoOp::pwrite, 1, PlatformError::IoFailed, 1000);
    const int destroyed = scripted_.destroySessionCalls.load();
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && taskSessionState(*task) == 0 &&
                                       task->releaseThread == nullptr; },
                          "the restored session released"));
    storeFaults_.disarm();
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    EXPECT_EQ(task->restoreOutcome, 0x100 | (way == kEpochExhausted ? 9 : 10));
    EXPECT_EQ(task->bindingEpoch, epoch);
    EXPECT_EQ(task->executionGeneration, generation);
    EXPECT_EQ(task->sessionRestored, 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    if (way == kCheckpointEpochMoved) --task->checkpoint.bindingEpoch;
    if (way == kCommitFailed) wb_->historyHealth = kHistoryHealthReady;
    task->bindingEpoch = 1;
    task->checkpoint.bindingEpoch = 1;
  }
}

// A task without a checkpoint is adopted only with the history it had when the restore was
// queued: a Run it gained meanwhile, even one that needs no checkpoint, closes the new session.
TEST_F(RestoreRoad, AFreshTaskThatGainedHistoryWhileItsRestoreRanGetsNoSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  releaseSession(*task);
  ASSERT_TRUE(taskIsFresh(*task));
  RunSlot* added = nullptr;
  {
    HeldQueue held(io_, 16);
    ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
    for (RunSlot& run : task->runs) {
      if (run.present == 0) {
        added = &run;
        break;
      }
    }
    ASSERT_NE(added, nullptr);
    added->present = 1;
    added->id = task->restoreJob->maxRunId + 1;
    added->coverage = 2;
    added->completionAbsorbed = 1;
    added->completionFolded = 1;
    ASSERT_TRUE(taskIsFresh(*task));
    const int destroyed = scripted_.destroySessionCalls.load();
    held.release();
    ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && taskSessionState(*task) == 0 &&
                                       task->releaseThread == nullptr; },
                          "the restored session released"));
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
  }
  EXPECT_EQ(task->sessionRestored, 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  added->~RunSlot();
  new (added) RunSlot();
}

// Each other fact a restored session is checked against, changed after the restore's worker has
// ended and before the central step looks at it: the session is not adopted but installed closing
// (no restore outcome is left for it), and the release thread destroys it once the fact is back.
TEST_F(RestoreRoad, ARestoredSessionIsClosedWhenAnyFactItWasMadeForMovedMeanwhile) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  WorkspaceRow* row = nullptr;
  for (WorkspaceRow& w : wb_->workspaces)
    if (w.present != 0 && w.id == task->workspaceId) row = &w;
  ASSERT_NE(row, nullptr);
  static constexpr std::string_view kOtherRoot = "/elsewhere", kOtherModel = "another-model";
  const ByteText root = row->canonicalRoot, model = task->model;
  const std::uint8_t protocol = task->protocol;
  const ExecutionProtocol execProtocol = exec_.protocol;
  RunSlot* lastRun = nullptr;
  for (RunSlot& r : task->runs)
    if (r.present != 0 && (lastRun == nullptr || r.id > lastRun->id)) lastRun = &r;
  ASSERT_NE(lastRun, nullptr);
  ASSERT_EQ(lastRun->coverage, 1);
  struct Case {
    const char* name;
    std::function<void()> set, unset;
  };
  const Case cases[] = {
      {"the application shutting down", [&] { wb_->shuttingDown = 1; }, [&] { wb_->shuttingDown = 0; }},
      {"the task archived", [&] { task->archived = 1; }, [&] { task->archived = 0; }},
      {"another restore attempt", [&] { task->activeOperationId += 1000; }, [] {}},
      {"the task's binding epoch", [&] { ++task->bindingEpoch; }, [&] { --task->bindingEpoch; }},
      {"the task's workspace", [&] { ++task->workspaceId; }, [&] { --task->workspaceId; }},
      {"the task's workspace epoch", [&] { ++task->workspaceEpoch; }, [&] { --task->workspaceEpoch; }},
      {"the workspace's removal pending", [&] { row->pendingRemoval = 1; }, [&] { row->pendingRemoval = 0; }},
      {"the workspace's removal begun", [&] { row->removalState = 1; }, [&] { row->removalState = 0; }},
      {"the workspace owned by another task", [&] { row->owningTask = task->id + 1000; },
       [&] { row->owningTask = 0; }},
      {"the execution configuration not ready", [&] { exec_.ready = false; }, [&] { exec_.ready = true; }},
      {"the task's execution generation", [&] { ++task->executionGeneration; },
       [&] { --task->executionGeneration; }},
      {"the task's checkpoint replaced", [&] { ++task->checkpoint.blobGeneration; },
       [&] { --task->checkpoint.blobGeneration; }},
      {"the workspace's root", [&] { row->canonicalRoot = ByteText{kOtherRoot.data(), kOtherRoot.size()}; },
       [&] { row->canonicalRoot = root; }},
      {"the workspace made the task's own", [&] { row->automatic = 1, row->owningTask = task->id; },
       [&] { row->automatic = 0, row->owningTask = 0; }},
      {"the task's model", [&] { task->model = ByteText{kOtherModel.data(), kOtherModel.size()}; },
       [&] { task->model = model; }},
      // The configuration moves with the task, so only the job's own copy tells the change.
      {"the task's protocol", [&] { task->protocol = 2, exec_.protocol = ExecutionProtocol::chat; },
       [&] { task->protocol = protocol, exec_.protocol = execProtocol; }},
      {"a Run the checkpoint does not cover", [&] { lastRun->coverage = 0; }, [&] { lastRun->coverage = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(row->owningTask, 0u);
    ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
    ASSERT_EQ(task->restoreJob->tag, 2);
    const int destroyed = scripted_.destroySessionCalls.load();
    c.set();
    const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
    c.unset();
    EXPECT_TRUE(sweep.changed);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(task->restoreJob, nullptr);
    EXPECT_EQ(taskSessionState(*task), 2);
    EXPECT_EQ(task->sessionRestored, 0);
    EXPECT_EQ(task->restoreOutcome, 0);
    ASSERT_TRUE(stepUntil([&] { return taskSessionState(*task) == 0 && task->releaseThread == nullptr; },
                          "the restored session released"));
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    EXPECT_EQ(task->leaseCounter, 0u);
  }
  // With every fact back, the same task takes its restored session.
  expectARealRestore(*task);
}

// An adopted session starts clean: what the task kept of the session before it (a restart asked,
// a release that asked for one, a settled skill-catalog bind, a pending request, the last restore
// outcome) does not outlive the adoption.
TEST_F(RestoreRoad, AnAdoptedSessionKeepsNothingOfTheSessionBeforeIt) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
  ASSERT_EQ(task->restoreJob->tag, 2);
  task->restartSession = 1;
  task->releaseAskedRestart = 1;
  task->catalogBindState = 2;
  task->pendingRequestId = 5;
  task->pendingRequestOrder = 3;
  task->stopRequested = 1;
  task->restoreOutcome = 0x100 | 3;
  const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
  EXPECT_TRUE(sweep.changed);
  EXPECT_FALSE(sweep.persist);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->sessionRestored, 1);
  EXPECT_EQ(task->restartSession, 0);
  EXPECT_EQ(task->releaseAskedRestart, 0);
  EXPECT_EQ(task->catalogBindState, 0);
  EXPECT_EQ(task->pendingRequestId, 0u);
  EXPECT_EQ(task->pendingRequestOrder, 0u);
  EXPECT_EQ(task->stopRequested, 0);
  EXPECT_EQ(task->restoreOutcome, 0);
}

// A discarded session goes through the release as a restart the restore asked for: when the
// engine will not destroy it, the task's restore outcome says so (12).
TEST_F(RestoreRoad, ADiscardedSessionTheEngineWillNotDestroyLeavesTheReleaseCode) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
  ASSERT_EQ(task->restoreJob->tag, 2);
  scripted_.destroySessionStatus = [] { return AbiStatus{3}; };
  const std::uint64_t generation = task->sessionGeneration;
  ++wb_->workspaces[0].epoch;
  (void)adoptFinishedRestores(runtime_);
  --wb_->workspaces[0].epoch;
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(taskSessionState(*task), 2);
  EXPECT_EQ(task->sessionGeneration, generation + 1);
  EXPECT_EQ(task->closeRequested, 1);
  EXPECT_EQ(task->sessionRestored, 0);
  const bool failed = stepUntil([&] { return task->restoreOutcome == (0x100 | 12); }, "the release failed");
  scripted_.destroySessionStatus = nullptr;
  ASSERT_TRUE(failed);
  EXPECT_EQ(task->releaseThread, nullptr);
  EXPECT_EQ(task->releaseFailed, 1);
  EXPECT_EQ(task->releaseAskedRestart, 0);  // the close it belonged to is over
}

// The other two kinds of history a fresh task may gain while its restore runs, each leaving the
// task fresh: a compaction that needs no checkpoint, and an answered interaction. Either closes
// the new session as a Run does.
TEST_F(RestoreRoad, AFreshTaskThatGainedACompactionOrAnInteractionWhileItsRestoreRanGetsNoSession) {
  enum Gained { kCompaction, kInteraction };
  for (const Gained gained : {kCompaction, kInteraction}) {
    SCOPED_TRACE(gained == kCompaction ? "compaction" : "interaction");
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    releaseSession(*task);
    ASSERT_TRUE(taskIsFresh(*task));
    CompactionRow* compaction = nullptr;
    {
      HeldQueue held(io_, 16);
      ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
      if (gained == kCompaction) {
        for (CompactionRow& row : task->compacts) {
          if (row.present == 0) {
            compaction = &row;
            break;
          }
        }
        ASSERT_NE(compaction, nullptr);
        compaction->present = 1;
        compaction->id = task->restoreJob->maxCompactId + 1;
        compaction->coverage = 2;
      } else {
        UiHistoryRing& ring = task->uiHistory;
        ASSERT_LT(ring.count, kUiHistoryRing);
        ring.entries[(ring.head + ring.count) % kUiHistoryRing].requestId = task->restoreJob->maxInteractionId + 1;
        ++ring.count;
      }
      ASSERT_TRUE(taskIsFresh(*task));
      const int destroyed = scripted_.destroySessionCalls.load();
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0 && taskSessionState(*task) == 0 &&
                                         task->releaseThread == nullptr; },
                            "the restored session released"));
      EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    }
    EXPECT_EQ(task->sessionRestored, 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    if (compaction != nullptr) {
      compaction->~CompactionRow();
      new (compaction) CompactionRow();
    } else {
      UiHistoryRing& ring = task->uiHistory;
      --ring.count;
      ring.entries[(ring.head + ring.count) % kUiHistoryRing].requestId = 0;
    }
  }
}

// A checkpoint that cannot be read (its task folder is not a folder) ends the restore with code 3:
// the task's checkpoint read is marked failed (5), and the sweep asks for the Workbench to be
// saved, not for the MCP authority to be looked at again.
TEST_F(RestoreRoad, AnUnreadableCheckpointMarksItsReadAndAsksForTheWorkbenchToBeSaved) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  const std::string folder = taskFolder(task->id);
  const std::string aside = folder + ".aside";
  std::filesystem::rename(folder, aside);
  std::ofstream(folder, std::ios::binary) << "not a folder";
  task->checkpointAttempt = 0;
  const bool ended = restoreUntilTheWorkerEnds(*task, task->bindingEpoch);
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  ASSERT_TRUE(ended);
  const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
  EXPECT_TRUE(sweep.changed);
  EXPECT_TRUE(sweep.persist);
  EXPECT_FALSE(sweep.mcpMismatch);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 3);
  EXPECT_EQ(task->checkpointAttempt, 5);
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_EQ(task->restoreJob, nullptr);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// The restored session must describe itself as the report described it: restored, idle, with
// the expected session id, the report's health and its generations. A description that differs
// in any of these destroys the new session before it reaches the task.
TEST_F(RestoreRoad, ADescriptionThatDiffersFromTheReportDestroysTheNewSession) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  struct Edit {
    const char* key;
    const char* from;
    const char* to;
  };
  const Edit edits[] = {
      {"\"origin\":", "\"restored\"", "\"fresh\"   "},
      {"\"lifecycle\":", "\"idle\"", "\"busy\""},
      {"\"session_id\":\"", "", ""},
      {"\"health\":", "\"complete\"", "\"degraded\""},
      {"\"policy_generation\":", "", ""},
      {"\"catalog_generation\":", "", ""},
  };
  auto refused = [&](const Edit& edit) {
    SCOPED_TRACE(edit.key);
    knobs_.describeKey = edit.key;
    knobs_.describeFrom = edit.from;
    knobs_.describeTo = edit.to;
    const int destroyed = scripted_.destroySessionCalls.load();
    const int restores = knobs_.calls.load();
    ASSERT_EQ(restoreAndSettle(*task), 0);
    EXPECT_EQ(knobs_.calls.load(), restores + 1);
    EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
    EXPECT_EQ(taskSessionState(*task), 0);
  };
  for (const Edit& edit : edits) refused(edit);
  // Under another approval mode the session comes back degraded with nothing counted, so a
  // description that counts one invalidation more still reads: the comparison refuses it.
  task->permissionProfile = 1;
  const Edit counts[] = {
      {"\"invalidated_skill_authority\":", "", ""},
      {"\"invalidated_permission_rules\":", "", ""},
      {"\"invalidated_mcp_bindings\":", "", ""},
  };
  for (const Edit& edit : counts) refused(edit);
  task->permissionProfile = 0;
  knobs_.describeKey.clear();
  expectARealRestore(*task);
}

// An engine refusal is judged by its status only when it left neither a session nor a report:
// status 24 (the MCP catalog not refreshed) then ends the restore with the MCP code, while the
// same status beside a report is a broken contract, an ordinary failure.
TEST_F(RestoreRoad, AnEngineRefusalIsJudgedByItsStatusOnlyWithoutASessionOrAReport) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  knobs_.failStatus = 24;
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report ? "with a report" : "alone");
    knobs_.keepReport = report;
    ASSERT_EQ(restoreAndSettle(*task), 0);
    EXPECT_EQ(task->restoreOutcome, 0x100 | (report ? 8 : 5));
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
  }
  knobs_.failStatus = 0;
  expectARealRestore(*task);
}

// A checkpoint record naming a Run or a compaction past the task's own is refused before the
// engine is asked: the restored session would number its work over ids the task already used.
TEST_F(RestoreRoad, ARecordPastTheTasksHistoryIsRefusedBeforeTheEngine) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "run" : "compaction");
    {
      HeldQueue held(io_, 16);
      ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
      RestoreJob& job = *task->restoreJob;
      if (run) {
        job.checkpoint.lastRunId = job.maxRunId + 1;
      } else {
        job.checkpoint.lastCompactId = job.maxCompactId + 1;
      }
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
    }
    EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
    EXPECT_EQ(knobs_.calls.load(), 0);
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
  }
}

// A cancelled restore ends as cancelled (code 0, not a failed recovery) and leaves no session:
// cancelled before its worker ran, the engine is never asked; cancelled once the engine had
// restored the session, that session is closed and taken out of the host.
TEST_F(RestoreRoad, ACancelledRestoreEndsAsCancelledWithoutASession) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  for (const bool engineRestored : {false, true}) {
    SCOPED_TRACE(engineRestored ? "after the engine" : "before the worker");
    const int restores = knobs_.calls.load();
    const int destroyed = scripted_.destroySessionCalls.load();
    {
      HeldQueue held(io_, 16);
      ASSERT_NO_FATAL_FAILURE(startHeldRestore(held, *task));
      RestoreJob& job = *task->restoreJob;
      if (engineRestored) {
        knobs_.cancelOnDescribe = &job.cancel;
      } else {
        job.cancel.store(1, std::memory_order_release);
      }
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
      knobs_.cancelOnDescribe = nullptr;
    }
    EXPECT_EQ(task->restoreOutcome, 0x100 | 0);
    EXPECT_EQ(task->recoveryFailed, 0);
    EXPECT_EQ(knobs_.calls.load(), restores + (engineRestored ? 1 : 0));
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + (engineRestored ? 1 : 0));
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr) << i;
  }
}

// A source the engine broke while restoring makes the restore fail, whatever the engine answers:
// the session it made from that read is destroyed and never reaches the task.
TEST_F(RestoreRoad, ASessionRestoredOverABrokenSourceIsDestroyed) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  knobs_.readPastTheEnd = true;
  const int destroyed = scripted_.destroySessionCalls.load();
  ASSERT_EQ(restoreAndSettle(*task), 0);
  knobs_.readPastTheEnd = false;
  EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
  EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1);
  EXPECT_EQ(taskSessionState(*task), 0);
  EXPECT_EQ(task->leaseCounter, 0u);
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr) << i;
  expectARealRestore(*task);
}

// A restored session the restore refuses and the engine will not destroy is parked in the host
// as a poisoned slot that owns it, for the release machinery; it never reaches the task.
TEST_F(RestoreRoad, ARefusedSessionThatWillNotGoIsParkedPoisonedInTheHost) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  knobs_.otherSessionId = true;
  scripted_.destroySessionStatus = [] { return AbiStatus{3}; };
  ASSERT_EQ(restoreAndSettle(*task), 0);
  scripted_.destroySessionStatus = nullptr;
  knobs_.otherSessionId = false;
  EXPECT_EQ(task->restoreOutcome, 0x100 | 8);
  EXPECT_EQ(taskSessionState(*task), 0);
  TaskSessionSlot* parked = nullptr;
  for (std::uint64_t i = 0; i < host_->slotCount; ++i)
    if (host_->slots[i] != nullptr) parked = host_->slots[i];
  ASSERT_NE(parked, nullptr);
  EXPECT_TRUE(parked->poisoned);
  EXPECT_EQ(parked->state, 7);
  EXPECT_NE(parked->sessionHandle, nullptr);
  EXPECT_NE(task->session.slot, parked);
  // Taken down here, as the release machinery would.
  EXPECT_EQ(closeSessionSlot(*parked, 2), 0);
  TaskSessionAttachment attachment{host_, parked, parked->sessionId, 1, 1};
  EXPECT_EQ(releaseClosedSessionSlot(attachment), 0);
}

// An index another restore holds reserved is not free: with every free index reserved, the
// restore ends with code 7 and never reaches the engine.
TEST_F(RestoreRoad, AnIndexReservedByAnotherRestoreIsNotTaken) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  std::vector<std::uint64_t> marked;
  lockFutexWord(host_->io, host_->lock);
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) {
    if (host_->slots[i] == nullptr && host_->reserved[i] == 0) {
      host_->reserved[i] = 1;
      marked.push_back(i);
    }
  }
  unlockFutexWord(host_->io, host_->lock);
  ASSERT_FALSE(marked.empty());
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 7);
  EXPECT_EQ(knobs_.calls.load(), 0);
  lockFutexWord(host_->io, host_->lock);
  for (const std::uint64_t i : marked) host_->reserved[i] = 0;
  unlockFutexWord(host_->io, host_->lock);
  ASSERT_EQ(restoreAndSettle(*task), 0);
  EXPECT_EQ(taskSessionState(*task), 1);
}

// The engine may read up to its byte budget and no further: a budget of exactly the file's size
// takes the whole file, one byte less breaks the source at the piece that would pass it.
TEST(RestoreCheckpointSource, TheBudgetHoldsExactlyTheFilesBytes) {
  testing_support::TempDir temp;
  const std::string content(300'000, 'c');  // one full 256 KiB piece and a shorter one
  const std::string path = temp.write("budget.ckpt", content);
  const IoInterface io = posixStoreIo();
  for (const std::uint64_t budget : {std::uint64_t{300'000}, std::uint64_t{299'999}}) {
    SCOPED_TRACE(budget);
    std::atomic<std::uint8_t> cancel{0};
    VerifiedCheckpoint file;
    ASSERT_EQ(io.operations->openAt(io.context, kIoCurrentDirectory, Text(path), ui::kIoRead, &file.fd),
              PlatformError::Success);
    file.io = io;
    file.size = content.size();
    file.cancel = &cancel;
    CheckpointSource source;
    source.file = &file;
    source.budget = budget;
    std::vector<std::uint8_t> buffer(262'144);
    std::uint64_t count = 0;
    ASSERT_EQ(checkpointSourceRead(&source, buffer.data(), buffer.size(), &count), 0);
    EXPECT_EQ(count, 262'144u);
    const int second = checkpointSourceRead(&source, buffer.data(), buffer.size(), &count);
    if (budget == content.size()) {
      EXPECT_EQ(second, 0);
      EXPECT_EQ(count, content.size() - 262'144);
      EXPECT_EQ(source.delivered, content.size());
      EXPECT_EQ(checkpointSourceRead(&source, buffer.data(), buffer.size(), &count), 0);
      EXPECT_TRUE(source.end);
      EXPECT_EQ(source.state, 0);
    } else {
      EXPECT_EQ(second, 2);
      EXPECT_EQ(source.state, 3);
      EXPECT_EQ(source.delivered, 262'144u);
    }
    ::close(file.fd);
  }
}

// The session host's allocator for one test, over the allocator it replaces: the requests made on
// the thread that armed it are booked (where each block lies and how long it is) until they are
// given back, from whatever thread, and the Nth of them can be refused. The engine's and the
// workers' requests pass through unbooked, so what a sweep counts does not vary with them.
class ThreadBook {
 public:
  ThreadBook() : allocator_{this, &allocateFn, nullptr, &freeFn} {}
  ThreadBook(const ThreadBook&) = delete;
  ThreadBook& operator=(const ThreadBook&) = delete;

  // Starts over the allocator given, unarmed and with nothing booked.
  void over(const StateAllocator& under) {
    std::lock_guard guard(lock_);
    under_ = under;
    armed_ = false;
    blocks_.clear();
  }
  [[nodiscard]] const StateAllocator& allocator() const noexcept { return allocator_; }
  // Books this thread's requests from here on, refusing the one numbered refuse (0: none).
  void arm(std::uint64_t refuse) {
    std::lock_guard guard(lock_);
    thread_ = std::this_thread::get_id();
    armed_ = true;
    requests_ = 0;
    refuse_ = refuse;
  }
  void disarm() {
    std::lock_guard guard(lock_);
    armed_ = false;
  }
  [[nodiscard]] std::size_t booked() const {
    std::lock_guard guard(lock_);
    return blocks_.size();
  }
  // Whether a booked block starts at block.
  [[nodiscard]] bool booked(const void* block) const {
    std::lock_guard guard(lock_);
    return blocks_.count(static_cast<const char*>(block)) != 0;
  }
  // Whether [p, p + n) lies inside one booked block.
  [[nodiscard]] bool inside(const void* p, std::size_t n) const {
    const auto* c = static_cast<const char*>(p);
    std::lock_guard guard(lock_);
    auto at = blocks_.upper_bound(c);
    if (at == blocks_.begin()) return false;
    --at;
    return c >= at->first && c + n <= at->first + at->second;
  }

 private:
  static void* allocateFn(void* self, std::size_t size, std::size_t alignment) {
    auto* b = static_cast<ThreadBook*>(self);
    std::unique_lock guard(b->lock_);
    const bool booking = b->armed_ && std::this_thread::get_id() == b->thread_;
    if (booking && ++b->requests_ == b->refuse_) return nullptr;
    const StateAllocator under = b->under_;
    guard.unlock();
    void* block = under.allocate(size, alignment);
    if (booking && block != nullptr) {
      guard.lock();
      b->blocks_[static_cast<const char*>(block)] = size;
    }
    return block;
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* b = static_cast<ThreadBook*>(self);
    std::unique_lock guard(b->lock_);
    b->blocks_.erase(static_cast<const char*>(block));
    const StateAllocator under = b->under_;
    guard.unlock();
    under.free(block, size, alignment);
  }

  StateAllocator allocator_;
  mutable std::mutex lock_;
  StateAllocator under_{};
  bool armed_ = false;
  std::thread::id thread_;
  std::uint64_t requests_ = 0;
  std::uint64_t refuse_ = 0;
  std::map<const char*, std::size_t> blocks_;
};

// The restore road with the session host opened over a ThreadBook (under the key-watching
// allocator) and an MCP authority holding a selection for new Task Sessions, made in the
// process's memory.
class McpRestoreRoad : public RestoreRoad {
 protected:
  static constexpr std::string_view kLongTool = "a-tool-name-longer-than-any-short-string";

  // The book outlives every record of the fixture: nothing made over it is left unfreed when a
  // member of the fixture goes.
  static ThreadBook& book() {
    static ThreadBook b;
    return b;
  }
  void SetUp() override {
    book().over(keys_.allocator);
    keys_.allocator = book().allocator();
    RestoreRoad::SetUp();
  }

  // What the host's MCP Runtime has published: the catalog of the generation given, or none.
  void publish(bool published, std::uint64_t generation) {
    mcp::McpRuntimeState& m = *host_->mcpRuntime;
    std::lock_guard guard(m.lock);
    m.catalogPublished = published;
    m.publishedCatalogGeneration = generation;
  }
  std::uint64_t hostIdentity() const { return host_->mcpRuntime->runtimeIdentity; }

  // Puts a selection made by the MCP Runtime of the identity given from the catalog of the
  // generation given into the authority, which owns it from here on.
  const mcp::McpSelection* holdSelection(std::uint64_t runtimeIdentity, std::uint64_t generation) {
    StateRecord<mcp::McpSelection> made =
        makeStateRecord<mcp::McpSelection>(systemStateAllocator(), systemStateAllocator());
    made->runtimeIdentity = runtimeIdentity;
    made->catalogGeneration = generation;
    mcp::Digest identity{};
    identity.fill(0x5a);
    made->entries.emplace_back(identity, kLongTool);
    made->pairs.emplace_back("a-server-id-longer-than-any-short-string", kLongTool);
    mcp::McpAuthoritySelection held;
    held.tag = 0;
    held.selection = made.release();
    held.catalogGeneration = generation;
    management_.present = true;
    management_.authority.managementAvailable = true;
    mcp::setMcpAuthoritySelection(management_, held);
    runtime_.mcp = &management_;
    return held.selection;
  }

  mcp::McpManagementState management_;
};

// A restore takes its own copy of the authority's selection, every block of it one of the session
// host's allocator (the job's, given back to it with the job), not the authority's nor the
// process's. Each block the start takes of that allocator refused in turn answers OutOfMemory,
// with nothing of the job left and the task untouched.
TEST_F(McpRestoreRoad, TheSelectionsCopyIsMadeInTheHostsAllocatorAndEachRefusedBlockIsOutOfMemory) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  publish(true, 7);
  const mcp::McpSelection* held = holdSelection(hostIdentity(), 7);
  ASSERT_EQ(host_->allocator.context, book().allocator().context);
  std::uint64_t refused = 0;
  RestoreStart start;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    book().arm(n);
    start = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
    book().disarm();
    if (start.error == 0) break;
    ASSERT_EQ(start.error, errorNumber(Error::OutOfMemory)) << errorName(static_cast<Error>(start.error));
    ++refused;
    EXPECT_EQ(book().booked(), 0u);
    EXPECT_EQ(task->restoreJob, nullptr);
    EXPECT_EQ(task->activeOperationKind, 0);
    EXPECT_EQ(task->leaseCounter, 0u);
  }
  // The job and its texts, and the selection's record, entry list and pair list at least.
  EXPECT_GE(refused, 6u);

  const RestoreJob* job = task->restoreJob;
  ASSERT_NE(job, nullptr);
  const mcp::McpSelection* copy = job->mcpSelection;
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, held);
  EXPECT_TRUE(book().booked(copy));
  EXPECT_EQ(copy->allocator.context, book().allocator().context);
  EXPECT_EQ(copy->runtimeIdentity, hostIdentity());
  EXPECT_EQ(copy->catalogGeneration, 7u);
  ASSERT_EQ(copy->entries.size(), 1u);
  ASSERT_EQ(copy->pairs.size(), 1u);
  EXPECT_EQ(copy->entries[0].identity, held->entries[0].identity);
  EXPECT_EQ(copy->entries[0].toolName, kLongTool);
  EXPECT_EQ(copy->pairs[0].serverId, held->pairs[0].serverId);
  EXPECT_TRUE(book().inside(copy->entries.data(), sizeof(mcp::McpSelectionEntry)));
  EXPECT_TRUE(book().inside(copy->pairs.data(), sizeof(mcp::McpSelectionPair)));
  EXPECT_TRUE(book().inside(copy->entries[0].toolName.data(), kLongTool.size()));
  EXPECT_TRUE(book().inside(copy->pairs[0].serverId.data(), copy->pairs[0].serverId.size()));
  // The engine is handed the copy's records.
  EXPECT_EQ(job->mcpMode, 0);
  EXPECT_EQ(job->mcpRecords.selection.entry_count, 1u);

  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(book().booked(), 0u);  // the copy went back with the job
  // The task has its session back, with the selection.
  EXPECT_EQ(task->restoreOutcome, 0);
  EXPECT_EQ(taskSessionState(*task), 1);
  EXPECT_EQ(task->mcpMode, 0);
  EXPECT_EQ(management_.authority.selection.selection, held);
  EXPECT_EQ(held->entries.at(0).toolName, kLongTool);
  EXPECT_EQ(task->leaseCounter, 0u);
}

// The selection a restore copied when it was queued reaches the engine only when a new session
// could have it: made by the host's MCP Runtime, from the catalog it has published last. Else the
// restore ends with the MCP code before the engine restores anything, and leaves no session.
TEST_F(McpRestoreRoad, ASelectionThatNoLongerFitsTheHostEndsTheRestoreWithTheMcpCode) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  struct Case {
    const char* name;
    std::uint64_t madeAt;  // the generation of the catalog the selection was made from
    bool otherRuntime;
    bool published;          // when the restore is queued
    std::uint64_t queuedAt;  // the published generation then
    std::uint64_t runsAt;    // and when the job runs (0: none published)
  };
  const Case cases[] = {
      {"made by another MCP Runtime", 7, true, true, 7, 7},
      {"no catalog published", 7, false, false, 0, 0},
      {"no catalog published, the selection of generation 0", 0, false, false, 0, 0},
      {"another catalog published", 7, false, true, 8, 8},
      {"the catalog replaced while the job waited", 7, false, true, 7, 8},
      {"the catalog cleared while the job waited", 7, false, true, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.published, c.queuedAt);
    (void)holdSelection(c.otherRuntime ? hostIdentity() + 1 : hostIdentity(), c.madeAt);
    const int restoresBefore = knobs_.calls.load();
    {
      HeldQueue held(io_, 16);
      ASSERT_NE(held.get(), nullptr);
      runtime_.executor = held.get();
      const RestoreStart start = restoreTaskSessionFromCheckpoint(runtime_, task->id, task->bindingEpoch);
      runtime_.executor = executor_;
      ASSERT_EQ(start.error, 0) << errorName(static_cast<Error>(start.error));
      ASSERT_NE(task->restoreJob, nullptr);
      EXPECT_EQ(task->restoreJob->mcpMode, 0);  // the copy was taken: the engine would be handed it
      publish(c.runsAt != 0, c.runsAt);
      held.release();
      ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
    }
    EXPECT_EQ(task->restoreOutcome, 0x100 | 5);
    EXPECT_EQ(taskSessionState(*task), 0);
    EXPECT_EQ(knobs_.calls.load(), restoresBefore);  // the engine restored nothing
    EXPECT_EQ(task->leaseCounter, 0u);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) {
      EXPECT_EQ(host_->slots[i], nullptr) << i;
      EXPECT_EQ(host_->reserved[i], 0) << i;
    }
  }
  // The same selection from the catalog published now: the task gets its session, with it.
  publish(true, 7);
  (void)holdSelection(hostIdentity(), 7);
  expectARealRestore(*task);
  EXPECT_EQ(task->mcpMode, 0);
}

// A restore that fails because its MCP selection no longer fits is the one failure the central
// step answers with a new look at the MCP authority; it asks for no save of the Workbench.
TEST_F(McpRestoreRoad, AFailedRestoreWithTheMcpCodeHasTheStepLookAtTheAuthorityAgain) {
  TaskSlot* task = checkpointedTaskWithoutSession();
  ASSERT_NE(task, nullptr);
  publish(true, 8);
  (void)holdSelection(hostIdentity(), 7);
  ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
  ASSERT_EQ(task->restoreJob->code & 15, 5);
  const AdoptionSweep sweep = adoptFinishedRestores(runtime_);
  EXPECT_TRUE(sweep.changed);
  EXPECT_TRUE(sweep.mcpMismatch);
  EXPECT_FALSE(sweep.persist);
  EXPECT_EQ(task->restoreOutcome, 0x100 | 5);
  EXPECT_EQ(task->activeOperationKind, 0);
  // The central step passes the answer on to its caller, the pump.
  publish(true, 8);
  (void)holdSelection(hostIdentity(), 7);
  ASSERT_TRUE(restoreUntilTheWorkerEnds(*task, task->bindingEpoch));
  EXPECT_TRUE(applyTaskStateMutation(runtime_));
  EXPECT_EQ(task->activeOperationKind, 0);
  EXPECT_FALSE(applyTaskStateMutation(runtime_));
}

}  // namespace
}  // namespace app::road_test
