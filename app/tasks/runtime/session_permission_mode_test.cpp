// The permission-mode change of an idle Task Session over the real engine, and the statuses
// only a scripted engine gives.
#include "app/tasks/runtime/session_permission_mode.h"

#include <cstring>

#include <gtest/gtest.h>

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

TEST(PermissionModeNames, EveryValueFromFourIsFullAccess) {
  EXPECT_TRUE(permissionModeNamesEqual(4, 7));
  EXPECT_TRUE(permissionModeNamesEqual(1, 9));
  EXPECT_FALSE(permissionModeNamesEqual(0, 1));
  EXPECT_FALSE(permissionModeNamesEqual(3, 4));
}

}  // namespace
}  // namespace app::road_test
