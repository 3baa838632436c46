// The permission-mode change of an idle Task Session over the real engine, and the statuses
// only a scripted engine gives.
#include "app/tasks/runtime/session_permission_mode.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/tasks/runtime/durable_jobs.h"
#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

AbiStatus scriptedStatus = 0;
std::uint32_t scriptedModeSent = 0;
AbiStatus scriptedSetPermissionMode(Session*, std::uint32_t mode, AbiBuffer*) {
  scriptedModeSent = mode;
  return scriptedStatus;
}

// An allocator that refuses every allocation.
void* refuseAllocation(void*, std::size_t, std::size_t) { return nullptr; }
void* refuseRemap(void*, void*, std::size_t, std::size_t, std::size_t) { return nullptr; }
void freeNothing(void*, void*, std::size_t, std::size_t) {}
const StateAllocator kRefusingAllocator{nullptr, &refuseAllocation, &refuseRemap, &freeNothing};

class PermissionModeRoad : public RoadFixture {
 protected:
  void SetUp() override { open(&scripted_); }
  void TearDown() override {
    if (storeRoot_ >= 0) ::close(storeRoot_);
    RoadFixture::TearDown();
  }

  // The checkpoint store's folder under the temp folder, opened once.
  int storeRoot() {
    if (storeRoot_ < 0) {
      std::filesystem::create_directories(temp_.path() + "/checkpoints");
      EXPECT_EQ(io_.operations->openDirectoryAt(io_.context, kIoCurrentDirectory, Text(temp_.path() + "/checkpoints"),
                                                &storeRoot_),
                PlatformError::Success);
    }
    return storeRoot_;
  }
  // The names in the task's folder of the store.
  std::vector<std::string> taskFiles(const TaskSlot& task) {
    std::vector<std::string> names;
    const std::filesystem::path folder = temp_.path() + "/checkpoints/" + std::to_string(task.id);
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
  // An export job of the task as its creator fills it (the Workbench's allocator unless the job
  // has one), run here through `io`.
  void runExport(DurableJob& job, TaskSlot& task, std::atomic<std::uint8_t>& storeOutcome, std::uint8_t expected,
                 std::uint8_t next, bool changeMode, IoInterface io) {
    if (job.allocator == nullptr) job.allocator = wb_->allocator;
    job.kind = kJobCheckpointExport;
    job.taskKey = task.id;
    job.io = io;
    job.folder = storeRoot();
    job.exportInput.slot = task.session.slot;
    job.exportInput.storeOutcome = &storeOutcome;
    job.exportInput.modelName = const_cast<char*>(kModel.data());
    job.exportInput.modelNameLength = kModel.size();
    job.exportInput.expectedMode = expected;
    job.exportInput.newMode = next;
    job.exportInput.changeMode = changeMode ? 1 : 0;
    runDurableJob(&job);
    job.exportInput.modelName = nullptr;  // not the job's to free
    EXPECT_EQ(job.runLatch.load(), 2);
  }

  testing_support::ScriptedAbi scripted_;
  int storeRoot_ = -1;
};

constexpr std::uint8_t kAcceptEdits = 1;
constexpr std::uint8_t kFullAccess = 4;

TEST_F(PermissionModeRoad, AnIdleSessionMovesFromAcceptEditsToFullAccess) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const DescribedTaskSession before = describeTaskSession(slot);
  ASSERT_EQ(before.error, 0);
  EXPECT_EQ(before.permissionMode, kAcceptEdits);

  const PermissionModeChange change = setSessionPermissionMode(slot, kAcceptEdits, kFullAccess);
  ASSERT_EQ(change.error, 0) << errorName(static_cast<Error>(change.error));
  EXPECT_EQ(change.changed, 1);
  EXPECT_EQ(change.policyGeneration, before.policyGeneration + 1);
  const DescribedTaskSession after = describeTaskSession(slot);
  EXPECT_EQ(after.permissionMode, kFullAccess);
  EXPECT_EQ(sessionState(slot), 0);

  // The same mode again changes nothing and keeps the generation.
  const PermissionModeChange same = setSessionPermissionMode(slot, kFullAccess, kFullAccess);
  EXPECT_EQ(same.error, 0);
  EXPECT_EQ(same.changed, 0);
  EXPECT_EQ(same.policyGeneration, change.policyGeneration);
}

// Every three-bit mode goes to the engine as its reading plus one: 4 to 7 all as full_access (5).
TEST_F(PermissionModeRoad, TheEngineIsSentTheModeAsReadPlusOne) {
  scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
  scriptedStatus = 1;  // refused as an invalid argument: the session stays as it was
  const std::uint32_t kSent[8] = {1, 2, 3, 4, 5, 5, 5, 5};
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  for (std::uint8_t next = 0; next < 8; ++next) {
    SCOPED_TRACE(static_cast<int>(next));
    scriptedModeSent = 0;
    EXPECT_EQ(setSessionPermissionMode(slot, kAcceptEdits, next).error,
              errorNumber(Error::PermissionModeUpdateFailed));
    EXPECT_EQ(scriptedModeSent, kSent[next]);
    EXPECT_EQ(sessionState(slot), 0);
  }
}

// A value above 4 reads as full_access on every side of the change: the engine sets full_access,
// and the session that describes it is the one asked for, so nothing is retired.
TEST_F(PermissionModeRoad, AModeAboveFourIsFullAccess) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const DescribedTaskSession before = describeTaskSession(slot);
  ASSERT_EQ(before.error, 0);
  const PermissionModeChange change = setSessionPermissionMode(slot, kAcceptEdits, 6);
  ASSERT_EQ(change.error, 0) << errorName(static_cast<Error>(change.error));
  EXPECT_EQ(change.changed, 1);
  EXPECT_EQ(change.policyGeneration, before.policyGeneration + 1);
  EXPECT_EQ(describeTaskSession(slot).permissionMode, kFullAccess);
  EXPECT_EQ(sessionState(slot), 0);
  const PermissionModeChange same = setSessionPermissionMode(slot, 7, kFullAccess);
  ASSERT_EQ(same.error, 0) << errorName(static_cast<Error>(same.error));
  EXPECT_EQ(same.changed, 0);
  EXPECT_EQ(same.policyGeneration, change.policyGeneration);
  EXPECT_EQ(sessionState(slot), 0);
}

// The first description latches the session's id; the session's Runs carry that same id, and a
// later description under another id retires the slot.
TEST_F(PermissionModeRoad, TheFirstDescriptionLatchesTheSessionIdThatLaterOnesMustCarry) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  ASSERT_EQ(slot.identityLatch, 0);
  ASSERT_EQ(describeTaskSession(slot).error, 0);
  ASSERT_EQ(slot.identityLatch, 1);
  const std::string latched(slot.latchedSessionId, slot.latchedSessionIdLength);
  EXPECT_FALSE(latched.empty());

  // A Run of the session is admitted under the latched id and finishes.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Done."})));
  RunRequest request = prepareText(*task, "hello");
  ASSERT_EQ(request.error, 0);
  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  RunSlot& run = task->runs[request.runIndex];
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.phase, 4);
  EXPECT_EQ(std::string(slot.latchedSessionId, slot.latchedSessionIdLength), latched);
  ASSERT_EQ(describeTaskSession(slot).error, 0);

  // Another id latched than the session describes: the slot is retired.
  slot.latchedSessionId[0] = slot.latchedSessionId[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(describeTaskSession(slot).error, errorNumber(Error::PermissionModeUpdateFailed));
  EXPECT_EQ(sessionState(slot), 7);
}

TEST_F(PermissionModeRoad, AnExpectedModeTheSessionContradictsRetiresTheSlot) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  EXPECT_EQ(setSessionPermissionMode(slot, kFullAccess, kAcceptEdits).error,
            errorNumber(Error::PermissionModeUpdateFailed));
  EXPECT_EQ(sessionState(slot), 7);
  EXPECT_TRUE(slot.replaceSession);
  EXPECT_EQ(setSessionPermissionMode(slot, kAcceptEdits, kFullAccess).error, errorNumber(Error::SessionPoisoned));
}

// Refusals that leave the session as it was keep the slot; a session the engine lost is poisoned;
// every other answer leaves it in doubt and retires it, to be replaced.
TEST_F(PermissionModeRoad, EngineStatusesBecomeTheirErrors) {
  scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
  struct Case {
    AbiStatus status;
    Error error;
    std::uint8_t stateAfter;
    bool poisoned;
  };
  const Case kCases[] = {
      {18, Error::PermissionModeBudgetRequired, 0, false},
      {3, Error::SessionNotIdle, 0, false},
      {1, Error::PermissionModeUpdateFailed, 0, false},
      {2, Error::PermissionModeUpdateFailed, 0, false},
      {10, Error::PermissionModeUpdateFailed, 0, false},
      {6, Error::PermissionModeUpdateFailed, 7, true},
      {7, Error::PermissionModeUpdateFailed, 7, true},
      {4, Error::PermissionModeUpdateFailed, 7, false},
      {26, Error::PermissionModeUpdateFailed, 7, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    scriptedStatus = c.status;
    TaskSessionSlot& slot = *task->session.slot;
    EXPECT_EQ(setSessionPermissionMode(slot, kAcceptEdits, kFullAccess).error, errorNumber(c.error));
    EXPECT_EQ(sessionState(slot), c.stateAfter);
    EXPECT_EQ(slot.poisoned, c.poisoned);
    EXPECT_EQ(slot.replaceSession, c.stateAfter == 7 && !c.poisoned);
    destroyTaskSlot(runtime_, *task);
  }
}

// A slot that is not an idle, open session is refused before the engine is described or asked.
TEST_F(PermissionModeRoad, ASlotThatIsNotIdleIsRefusedBeforeTheEngineIsAsked) {
  scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
  scriptedStatus = 0;
  struct Case {
    const char* name;
    std::function<void(TaskSessionSlot&, bool)> set;  // true: make it so; false: undo it
    Error error;
  };
  const auto state = [](std::uint8_t value) {
    return [value](TaskSessionSlot& slot, bool on) { slot.state = on ? value : 0; };
  };
  const Case kCases[] = {
      {"the runtime is shutting down",
       [](TaskSessionSlot& slot, bool on) { slot.host->closing.store(on ? 1 : 0); }, Error::RuntimeShuttingDown},
      {"closing", state(8), Error::SessionClosing},
      {"closed", state(9), Error::SessionClosing},
      {"poisoned", state(7), Error::SessionPoisoned},
      {"busy", state(6), Error::SessionNotIdle},
      {"a Run recorded", [](TaskSessionSlot& slot, bool on) { slot.runDone = !on; }, Error::SessionNotIdle},
      {"an operation recorded", [](TaskSessionSlot& slot, bool on) { slot.operationActive = on; },
       Error::SessionNotIdle},
      {"a compaction recorded", [](TaskSessionSlot& slot, bool on) { slot.compactionDone = !on; },
       Error::SessionNotIdle},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    lockTaskSessionSlot(slot);
    c.set(slot, true);
    unlockTaskSessionSlot(slot);
    scriptedModeSent = 0;
    EXPECT_EQ(setSessionPermissionMode(slot, kAcceptEdits, kFullAccess).error, errorNumber(c.error));
    EXPECT_EQ(scriptedModeSent, 0u) << "the engine was asked";
    EXPECT_EQ(slot.identityLatch, 0) << "the session was described";
    lockTaskSessionSlot(slot);
    c.set(slot, false);
    unlockTaskSessionSlot(slot);
    destroyTaskSlot(runtime_, *task);
  }
}

// A checkpoint export that must change the mode first fails with the reason of the engine's
// refusal, its flag set where the refusal left the session poisoned, and leaves no file.
TEST_F(PermissionModeRoad, AModeChangeTheEngineRefusesFailsItsExportWithItsReason) {
  scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
  const struct {
    AbiStatus status;
    std::uint16_t reason;
    std::uint8_t flag;
    std::uint8_t stateAfter;
  } kCases[] = {{3, 1, 0, 0}, {18, 2, 0, 0}, {1, 3, 0, 0}, {6, 3, 1, 7}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    scriptedStatus = c.status;
    std::atomic<std::uint8_t> storeOutcome{0};
    DurableJob job;
    runExport(job, *task, storeOutcome, kAcceptEdits, kFullAccess, true, io_);
    EXPECT_EQ(job.tag, kJobFailed);
    EXPECT_EQ(job.reason, c.reason);
    EXPECT_EQ(job.flag, c.flag);
    EXPECT_EQ(sessionState(*task->session.slot), c.stateAfter);
    EXPECT_TRUE(taskFiles(*task).empty()) << "no temporary file is left";
    destroyTaskSlot(runtime_, *task);
  }
}

// describeSession forwarded to the engine, with the policy generation of one chosen call (counted
// from 1) answered one higher than the session's.
DescribeSessionFn realDescribeSession = nullptr;
int describeCalls = 0;
int raisedDescribeCall = 0;
AbiStatus raisingDescribeSession(Session* session, AbiBuffer* json, AbiBuffer* error) {
  const AbiStatus status = realDescribeSession(session, json, error);
  if (status != 0 || json->bytes == nullptr || ++describeCalls != raisedDescribeCall) return status;
  const std::string_view text(reinterpret_cast<const char*>(json->bytes), json->length);
  constexpr std::string_view kKey = "\"policy_generation\":";
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return status;
  at += kKey.size();
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  // The last digit of a small generation, raised by one (the test's generations end below 9).
  if (json->bytes[at - 1] < '9') ++json->bytes[at - 1];
  return status;
}

// An export whose mode change changes nothing, or whose checkpoint carries another policy
// generation than the change left, is not the checkpoint asked for: state mismatch, flag set,
// and no file.
TEST_F(PermissionModeRoad, AnExportTheModeChangeDoesNotAccountForIsAStateMismatch) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  std::atomic<std::uint8_t> storeOutcome{0};
  DurableJob unchanged;
  runExport(unchanged, *task, storeOutcome, kAcceptEdits, kAcceptEdits, true, io_);
  EXPECT_EQ(unchanged.tag, kJobFailed);
  EXPECT_EQ(unchanged.reason, 8);
  EXPECT_EQ(unchanged.flag, 1);
  EXPECT_TRUE(taskFiles(*task).empty());
  if (unchanged.tag == kJobExported) releaseCheckpointRecord(*wb_->allocator, unchanged.exported);

  // Described before the change, after it, and by the export: the export's is raised.
  realDescribeSession = scripted_.real()->settings->describeSession;
  scripted_.settings.describeSession = &raisingDescribeSession;
  describeCalls = 0;
  raisedDescribeCall = 3;
  DurableJob moved;
  runExport(moved, *task, storeOutcome, kAcceptEdits, kFullAccess, true, io_);
  scripted_.settings.describeSession = realDescribeSession;
  EXPECT_EQ(describeCalls, 3);
  EXPECT_EQ(moved.tag, kJobFailed);
  EXPECT_EQ(moved.reason, 8);
  EXPECT_EQ(moved.flag, 1);
  EXPECT_TRUE(taskFiles(*task).empty());
  if (moved.tag == kJobExported) releaseCheckpointRecord(*wb_->allocator, moved.exported);

  // The same change with the generations as they are is exported.
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  DurableJob exported;
  runExport(exported, *other, storeOutcome, kAcceptEdits, kFullAccess, true, io_);
  EXPECT_EQ(exported.tag, kJobExported);
  EXPECT_EQ(taskFiles(*other).size(), 1u);
  releaseCheckpointRecord(*wb_->allocator, exported.exported);
}

// describeSession forwarded to the engine, but failing as an invalid argument on one chosen call
// (counted from 1).
int failedDescribeCall = 0;
AbiStatus failingDescribeSession(Session* session, AbiBuffer* json, AbiBuffer* error) {
  if (++describeCalls == failedDescribeCall) return 1;
  return realDescribeSession(session, json, error);
}

// describeSession forwarded to the engine, with the value of one member of its document
// replaced. A member's value is a string or runs to the next ',' or '}'.
struct DocumentEdit {
  std::string member, value;  // the member's name, its new value as JSON text
};
std::string withValue(std::string text, const DocumentEdit& e) {
  const std::string key = "\"" + e.member + "\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return text;
  const std::size_t start = at + key.size();
  const std::size_t end = text[start] == '"' ? text.find('"', start + 1) + 1 : text.find_first_of(",}", start);
  return text.replace(start, end - start, e.value);
}
DocumentEdit documentEdit;
FreeAbiBufferFn realFreeAbiBuffer = nullptr;
AbiStatus editingDescribeSession(Session* session, AbiBuffer* json, AbiBuffer* error) {
  const AbiStatus status = realDescribeSession(session, json, error);
  ++describeCalls;
  if (status != 0 || json->bytes == nullptr) return status;
  const std::string text =
      withValue(std::string(reinterpret_cast<const char*>(json->bytes), json->length), documentEdit);
  realFreeAbiBuffer(json);
  // Freed by the engine's buffer release, which frees with std::free.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(text.size()));
  if (bytes == nullptr) return 2;
  std::memcpy(bytes, text.data(), text.size());
  json->bytes = bytes;
  json->length = text.size();
  return status;
}

// A change is asked of the engine only for a session in the mode expected, and it stands only as
// the session describes it afterwards: in the new mode, one policy generation on. A session in
// another mode is retired without the engine being asked; a description afterwards that shows
// the policy moved further retires the slot, and one that cannot be had poisons it.
TEST_F(PermissionModeRoad, AChangeIsAskedOnlyInTheExpectedModeAndStandsOnlyAsDescribedAfterwards) {
  realDescribeSession = scripted_.real()->settings->describeSession;
  struct Case {
    const char* name;
    std::uint8_t expected, requested;
    std::function<void()> failOne;  // puts the failing engine call in place
    bool engineAsked;               // the change reached the engine (two descriptions)
    bool poisoned;                  // the slot is poisoned, not only marked to be replaced
  };
  const Case cases[] = {
      {"the session is not in the expected mode", kFullAccess, kAcceptEdits,
       [&] {
         scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
         scriptedStatus = 0;
         scriptedModeSent = 0;
       },
       false, false},
      {"the policy moved by two", kAcceptEdits, kFullAccess,
       [&] {
         scripted_.settings.describeSession = &raisingDescribeSession;
         raisedDescribeCall = 2;
       },
       true, false},
      {"no description after the change", kAcceptEdits, kFullAccess,
       [&] {
         scripted_.settings.describeSession = &failingDescribeSession;
         failedDescribeCall = 2;
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    describeCalls = 0;
    c.failOne();
    TaskSessionSlot& slot = *task->session.slot;
    EXPECT_EQ(setSessionPermissionMode(slot, c.expected, c.requested).error,
              errorNumber(Error::PermissionModeUpdateFailed));
    scripted_.settings.setPermissionMode = scripted_.real()->settings->setPermissionMode;
    scripted_.settings.describeSession = realDescribeSession;
    if (c.engineAsked) {
      EXPECT_EQ(describeCalls, 2);
    } else {
      EXPECT_EQ(scriptedModeSent, 0u) << "the engine was asked";
    }
    EXPECT_EQ(sessionState(slot), 7);
    if (c.poisoned) {
      EXPECT_TRUE(slot.poisoned);
    } else {
      EXPECT_TRUE(slot.replaceSession);
    }
    destroyTaskSlot(runtime_, *task);
  }
}

// setPermissionMode forwarded to the engine, raising a cancel byte once the engine has answered:
// the owner cancels while the mode is being changed.
SetPermissionModeFn realSetPermissionMode = nullptr;
std::atomic<std::uint8_t>* cancelAfterModeChange = nullptr;
AbiStatus cancellingSetPermissionMode(Session* session, std::uint32_t mode, AbiBuffer* error) {
  const AbiStatus status = realSetPermissionMode(session, mode, error);
  cancelAfterModeChange->store(1);
  return status;
}
AbiStatus scriptedExportStatus = 0;
AbiStatus scriptedExportCheckpoint(Session*, const CheckpointExportConfigV1*, CheckpointExportResultV1*, AbiBuffer*) {
  return scriptedExportStatus;
}

// A failed export says why and whether the session may have changed or is lost: a cancel that
// comes during the mode change stops the export as cancelled, and an export refused after the
// change, or one whose record finds no memory, fails as a write failure, flagged when the mode
// did change; an engine busy with the session is "session busy" and leaves it usable; an engine
// failure that poisons it, and a refusal of a poisoned slot, are flagged write failures; a
// refusal of a slot that is only busy is not flagged.
TEST_F(PermissionModeRoad, AFailedExportSaysWhyAndWhetherTheSessionMayHaveChanged) {
  struct Case {
    const char* name;
    bool changeMode;
    std::function<void(TaskSessionSlot&, DurableJob&)> arrange;
    std::uint16_t reason;
    std::uint8_t flag;
    std::uint8_t stateAfter;
  };
  const auto exportAnswers = [this](AbiStatus status) {
    return [this, status](TaskSessionSlot&, DurableJob&) {
      scriptedExportStatus = status;
      scripted_.settings.exportCheckpoint = &scriptedExportCheckpoint;
    };
  };
  const Case kCases[] = {
      {"cancelled during the mode change", true,
       [this](TaskSessionSlot&, DurableJob& job) {
         cancelAfterModeChange = &job.cancel;
         realSetPermissionMode = scripted_.real()->settings->setPermissionMode;
         scripted_.settings.setPermissionMode = &cancellingSetPermissionMode;
       },
       0, 1, 0},
      // The mode did change, so the refusal of the export that follows is flagged.
      {"an export refused after the mode change", true,
       [](TaskSessionSlot&, DurableJob& job) { job.exportInput.limits.chunkBytes = 0; }, 4, 1, 0},
      {"no memory for the record after the mode change", true,
       [](TaskSessionSlot&, DurableJob& job) { job.allocator = &kRefusingAllocator; }, 4, 1, 0},
      {"no memory for the record", false,
       [](TaskSessionSlot&, DurableJob& job) { job.allocator = &kRefusingAllocator; }, 4, 0, 0},
      {"the engine finds the session busy", false, exportAnswers(3), 1, 0, 0},
      {"the engine runs out of memory", false, exportAnswers(2), 4, 1, 7},
      {"a poisoned slot", false, [](TaskSessionSlot& slot, DurableJob&) { retireTaskSession(slot); }, 4, 1, 7},
      {"a slot with an operation recorded", false,
       [](TaskSessionSlot& slot, DurableJob&) {
         lockTaskSessionSlot(slot);
         slot.operationActive = true;
         unlockTaskSessionSlot(slot);
       },
       4, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    std::atomic<std::uint8_t> storeOutcome{0};
    DurableJob job;
    c.arrange(slot, job);
    runExport(job, *task, storeOutcome, kAcceptEdits, c.changeMode ? kFullAccess : kAcceptEdits, c.changeMode, io_);
    scripted_.settings.setPermissionMode = scripted_.real()->settings->setPermissionMode;
    scripted_.settings.exportCheckpoint = scripted_.real()->settings->exportCheckpoint;
    EXPECT_EQ(job.tag, kJobFailed);
    EXPECT_EQ(job.reason, c.reason);
    EXPECT_EQ(job.flag, c.flag);
    EXPECT_EQ(sessionState(slot), c.stateAfter);
    EXPECT_TRUE(taskFiles(*task).empty()) << "no file is left";
    if (job.tag == kJobExported) releaseCheckpointRecord(*wb_->allocator, job.exported);
    lockTaskSessionSlot(slot);
    slot.operationActive = false;
    unlockTaskSessionSlot(slot);
    destroyTaskSlot(runtime_, *task);
  }
}

// A commit whose folder sync fails leaves the store's outcome unknown: the job fails with reason
// 6, the store's outcome byte reads 2, and every later export fails at once with reason 4.
TEST_F(PermissionModeRoad, ACommitOfUnknownOutcomeStopsTheStoresExports) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  FaultingIo faulting(io_);
  std::atomic<std::uint8_t> storeOutcome{0};
  // The temporary file is synced, renamed, then the folder synced: that last sync fails.
  faulting.arm(IoOp::fsync, 2);
  DurableJob job;
  runExport(job, *task, storeOutcome, kAcceptEdits, kAcceptEdits, false, faulting.io());
  EXPECT_EQ(faulting.count(IoOp::fsync), 2u);
  EXPECT_EQ(job.tag, kJobFailed);
  EXPECT_EQ(job.reason, 6);
  EXPECT_EQ(job.flag, 0);
  EXPECT_EQ(storeOutcome.load(), 2);

  faulting.resetCounts();
  DurableJob later;
  runExport(later, *task, storeOutcome, kAcceptEdits, kAcceptEdits, false, faulting.io());
  EXPECT_EQ(later.tag, kJobFailed);
  EXPECT_EQ(later.reason, 4);
  EXPECT_EQ(later.flag, 0);
  EXPECT_EQ(faulting.totalCount(), 0u) << "the store is not touched";
  if (later.tag == kJobExported) releaseCheckpointRecord(*wb_->allocator, later.exported);
}

AbiStatus scriptedDescribeStatus = 0;
bool scriptedDescribeTextWithoutPointer = false;
AbiStatus scriptedDescribeSession(Session*, AbiBuffer* json, AbiBuffer*) {
  if (scriptedDescribeTextWithoutPointer) {
    json->bytes = nullptr;
    json->length = 16;
  }
  return scriptedDescribeStatus;
}

// What describeSession answers decides what becomes of the slot: statuses that leave the
// session as it was keep it, a busy one is SessionNotIdle, and every answer that leaves it in
// doubt (a broken reply text whatever the status, an unknown or undecodable status) retires it.
TEST_F(PermissionModeRoad, DescriptionStatusesKeepOrRetireTheSlot) {
  struct Case {
    AbiStatus status;
    bool textWithoutPointer;
    Error error;
    std::uint8_t stateAfter;
  };
  const Case kCases[] = {
      {2, false, Error::PermissionModeUpdateFailed, 7},  {6, false, Error::PermissionModeUpdateFailed, 7},
      {7, false, Error::PermissionModeUpdateFailed, 7},  {3, false, Error::SessionNotIdle, 0},
      {1, false, Error::PermissionModeUpdateFailed, 0},  {10, false, Error::PermissionModeUpdateFailed, 0},
      {4, false, Error::PermissionModeUpdateFailed, 7},  {26, false, Error::PermissionModeUpdateFailed, 7},
      {0, true, Error::PermissionModeUpdateFailed, 7},   {3, true, Error::PermissionModeUpdateFailed, 7},
      {1, true, Error::PermissionModeUpdateFailed, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << (c.textWithoutPointer ? ", text without pointer" : ""));
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    scriptedDescribeStatus = c.status;
    scriptedDescribeTextWithoutPointer = c.textWithoutPointer;
    TaskSessionSlot& slot = *task->session.slot;
    scripted_.settings.describeSession = &scriptedDescribeSession;
    EXPECT_EQ(describeTaskSession(slot).error, errorNumber(c.error));
    scripted_.settings.describeSession = scripted_.real()->settings->describeSession;
    EXPECT_EQ(sessionState(slot), c.stateAfter);
    EXPECT_EQ(slot.replaceSession, c.stateAfter == 7);
    destroyTaskSlot(runtime_, *task);
  }
}

// A description must show the session idle and registered: any other is a session in doubt and
// retires the slot. The unchanged document is the control.
TEST_F(PermissionModeRoad, ADescriptionOfASessionNotIdleAndRegisteredRetiresTheSlot) {
  realDescribeSession = scripted_.real()->settings->describeSession;
  realFreeAbiBuffer = scripted_.real()->freeAbiBuffer;
  struct Case {
    const char* name;
    std::string member, value;
    bool kept;
  };
  const Case kCases[] = {
      {"unchanged", "lifecycle", "\"idle\"", true},
      {"busy", "lifecycle", "\"busy\"", false},
      {"not registered", "registered", "false", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    TaskSessionSlot& slot = *task->session.slot;
    describeCalls = 0;
    documentEdit = {c.member, c.value};
    scripted_.settings.describeSession = &editingDescribeSession;
    const DescribedTaskSession described = describeTaskSession(slot);
    scripted_.settings.describeSession = realDescribeSession;
    EXPECT_EQ(describeCalls, 1);
    EXPECT_EQ(described.error, c.kept ? 0 : errorNumber(Error::PermissionModeUpdateFailed));
    EXPECT_EQ(sessionState(slot), c.kept ? 0 : 7);
    EXPECT_EQ(slot.replaceSession, !c.kept);
    destroyTaskSlot(runtime_, *task);
  }
}

// A description that cannot be read for want of memory says nothing of the session: the change
// fails, and the slot stays as it was.
TEST_F(PermissionModeRoad, ADescriptionReadWithoutMemoryFailsAndKeepsTheSlot) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  TaskSessionSlot& slot = *task->session.slot;
  const StateAllocator kept = slot.host->allocator;
  slot.host->allocator = kRefusingAllocator;
  const DescribedTaskSession described = describeTaskSession(slot);
  slot.host->allocator = kept;
  EXPECT_EQ(described.error, errorNumber(Error::PermissionModeUpdateFailed));
  EXPECT_EQ(sessionState(slot), 0);
  EXPECT_FALSE(slot.replaceSession);
  EXPECT_EQ(describeTaskSession(slot).error, 0);
}

TEST(PermissionModeNames, EveryValueFromFourIsFullAccess) {
  EXPECT_TRUE(permissionModeNamesEqual(4, 7));
  EXPECT_TRUE(permissionModeNamesEqual(1, 9));
  EXPECT_FALSE(permissionModeNamesEqual(0, 1));
  EXPECT_FALSE(permissionModeNamesEqual(3, 4));
  // The five names are five: 0 default, 1 accept_edits, 2 auto, 3 dont_ask, 4 to 7 full_access.
  for (std::uint8_t a = 0; a < 8; ++a) {
    for (std::uint8_t b = 0; b < 8; ++b) {
      EXPECT_EQ(permissionModeNamesEqual(a, b), std::min<int>(a, 4) == std::min<int>(b, 4)) << int(a) << " " << int(b);
    }
  }
}

}  // namespace
}  // namespace app::road_test
