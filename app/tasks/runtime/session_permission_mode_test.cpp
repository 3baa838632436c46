// The permission-mode change of an idle Task Session over the real engine, and the statuses
// only a scripted engine gives.
#include "app/tasks/runtime/session_permission_mode.h"

#include <cstring>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/tasks/runtime/durable_jobs.h"

#include "app/tasks/runtime/road_fixture_test.h"

namespace app::road_test {
namespace {

AbiStatus scriptedStatus = 0;
AbiStatus scriptedSetPermissionMode(Session*, std::uint32_t, AbiBuffer*) { return scriptedStatus; }

class PermissionModeRoad : public RoadFixture {
 protected:
  void SetUp() override { open(&scripted_); }
  testing_support::ScriptedAbi scripted_;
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

TEST_F(PermissionModeRoad, EngineStatusesBecomeTheirErrors) {
  scripted_.settings.setPermissionMode = &scriptedSetPermissionMode;
  struct Case {
    AbiStatus status;
    Error error;
    std::uint8_t stateAfter;
  };
  const Case kCases[] = {
      {18, Error::PermissionModeBudgetRequired, 0},
      {3, Error::SessionNotIdle, 0},
      {1, Error::PermissionModeUpdateFailed, 0},
      {6, Error::PermissionModeUpdateFailed, 7},
      {26, Error::PermissionModeUpdateFailed, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    TaskSlot* task = createTask();
    ASSERT_NE(task, nullptr);
    scriptedStatus = c.status;
    TaskSessionSlot& slot = *task->session.slot;
    EXPECT_EQ(setSessionPermissionMode(slot, kAcceptEdits, kFullAccess).error, errorNumber(c.error));
    EXPECT_EQ(sessionState(slot), c.stateAfter);
    destroyTaskSlot(runtime_, *task);
  }
}

// A checkpoint export that must change the mode first fails with the reason of the engine's
// refusal, its flag set where the refusal left the session poisoned, and leaves no file.
TEST_F(PermissionModeRoad, AModeChangeTheEngineRefusesFailsItsExportWithItsReason) {
  std::filesystem::create_directories(temp_.path() + "/checkpoints");
  int storeRoot = -1;
  ASSERT_EQ(io_.operations->openDirectoryAt(io_.context, kIoCurrentDirectory, Text(temp_.path() + "/checkpoints"),
                                            &storeRoot),
            PlatformError::Success);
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
    job.allocator = wb_->allocator;
    job.kind = kJobCheckpointExport;
    job.taskKey = task->id;
    job.io = io_;
    job.folder = storeRoot;
    job.exportInput.slot = task->session.slot;
    job.exportInput.storeOutcome = &storeOutcome;
    job.exportInput.modelName = const_cast<char*>(kModel.data());
    job.exportInput.modelNameLength = kModel.size();
    job.exportInput.expectedMode = kAcceptEdits;
    job.exportInput.newMode = kFullAccess;
    job.exportInput.changeMode = 1;
    runDurableJob(&job);
    job.exportInput.modelName = nullptr;
    EXPECT_EQ(job.runLatch.load(), 2);
    EXPECT_EQ(job.tag, kJobFailed);
    EXPECT_EQ(job.reason, c.reason);
    EXPECT_EQ(job.flag, c.flag);
    EXPECT_EQ(sessionState(*task->session.slot), c.stateAfter);
    const std::filesystem::path folder = temp_.path() + "/checkpoints/" + std::to_string(task->id);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "no temporary file is left";
    destroyTaskSlot(runtime_, *task);
  }
  ::close(storeRoot);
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

TEST(PermissionModeNames, EveryValueFromFourIsFullAccess) {
  EXPECT_TRUE(permissionModeNamesEqual(4, 7));
  EXPECT_TRUE(permissionModeNamesEqual(1, 9));
  EXPECT_FALSE(permissionModeNamesEqual(0, 1));
  EXPECT_FALSE(permissionModeNamesEqual(3, 4));
}

}  // namespace
}  // namespace app::road_test
