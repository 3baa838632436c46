// "orvane.tasks.restore" through the router over the real engine.
#include "app/commands/restore_command.h"

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/tasks/runtime/run_prepare.h"
#include "app/tasks/runtime/session_release.h"

namespace app::commands::road_test {
namespace {

// Adds the step that puts a task in the state a restore needs, its session released, and a payload
// builder that writes both ids as JSON strings.
class RestoreCommandRoad : public CommandRoad {
 protected:
  void releaseSession(TaskSlot& task) {
    const std::uint32_t begun = beginTaskClose(runtime_, task.id, initRunLimits(runtime_));
    // Only the low 16 bits must be zero; a value such as 0x10000 would pass.
    EXPECT_EQ(begun & 0xFFFF, 0u);
    // Both conditions matter: the state can read 0 while releaseThread is still set, and the
    // restore should start only after both have cleared.
    EXPECT_TRUE(stepUntil([&] { return taskSessionState(task) == 0 && task.releaseThread == nullptr; },
                          "the session released"));
  }
  static std::string restorePayload(std::string_view taskId, std::string_view epoch = "1") {
    return "{\"taskId\":\"" + std::string(taskId) + "\",\"expectedBindingEpoch\":\"" + std::string(epoch) + "\"}";
  }
};

// The refusals come first because they must leave the task without a session, ready for the
// accepted restore at the end.
TEST_F(RestoreCommandRoad, ATaskWithoutItsSessionGetsOneBack) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  releaseSession(*task);
  ASSERT_EQ(taskSessionState(*task), 0);

  // A queued input is refused before anything starts.
  task->queuedInput.present = 1;
  task->queuedInput.revision = 1;
  task->queuedInputId = 1;
  EXPECT_EQ(router_.call(kRestoreMethod, restorePayload("1")),
            router_.ok(R"({"accepted":false,"taskId":"1","attemptId":null,"reason":"queued_input_present"})"));
  // Cleared so that the next call gets past the queued input check and is refused for its epoch, 2
  // where the task has 1.
  task->queuedInput = QueuedInput{};
  task->queuedInputId = 0;
  EXPECT_EQ(router_.call(kRestoreMethod, restorePayload("1", "2")),
            router_.ok(R"({"accepted":false,"taskId":"1","attemptId":null,"reason":"binding_changed"})"));

  // The accepted restore wakes the page, which follows the attempt through the snapshot.
  const int wakes = uiWakes_;
  const std::string accepted = router_.call(kRestoreMethod, restorePayload("1"));
  EXPECT_GT(uiWakes_, wakes);
  // The attempt id is not fixed, so the text before and after it is matched separately. Searching
  // backwards from position 0 can match only at the start.
  ASSERT_EQ(accepted.rfind(R"({"ok":true,"result":{"accepted":true,"taskId":"1","attemptId":")", 0), 0u) << accepted;
  EXPECT_NE(accepted.find(R"(","reason":null}})"), std::string::npos) << accepted;
  // The reply comes before the attempt ends, so the session state is read only once no operation
  // is active.
  ASSERT_TRUE(stepUntil([&] { return task->activeOperationKind == 0; }, "the restore folded"));
  EXPECT_EQ(taskSessionState(*task), 1);
  // It runs again.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Back."})));
  // The epoch is read from the task, so the run does not depend on whether the restore changed it.
  ASSERT_NE(router_.call(kRunMethod, runPayload(1, task->bindingEpoch, "hello")).find("\"accepted\":true"),
            std::string::npos);
  const std::uint64_t runId = task->activeOperationId;
  ASSERT_TRUE(runFolded(*task, runId));
  EXPECT_EQ(findRun(*task, runId)->completion.phase, 4);
}

// "0" parses as an id and fails only when the reply is written, while "01" is rejected for its
// leading zero. A well-formed id with no task, 4, is a refusal inside a successful reply.
TEST_F(RestoreCommandRoad, TaskZeroIsTheWritersErrorAndIdsAreCanonical) {
  EXPECT_EQ(router_.call(kRestoreMethod, restorePayload("0")), router_.failed("InvalidTaskRestoreResult"));
  EXPECT_EQ(router_.call(kRestoreMethod, restorePayload("01")), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call(kRestoreMethod, restorePayload("4")),
            router_.ok(R"({"accepted":false,"taskId":"4","attemptId":null,"reason":"task_unavailable"})"));
  EXPECT_EQ(router_.call(kRestoreMethod, R"({"taskId":"1"})"), router_.failed("InvalidBridgePayload"));
}

// Each of the first four calls breaks one rule between accepted, attempt id and reason.
TEST(TaskRestoreReplyTest, RefusesInconsistentReplies) {
  char buffer[128];
  EXPECT_EQ(writeTaskRestoreReply(buffer, sizeof buffer, true, 1, 0, {}).error, errorNumber(Error::InvalidTaskRestoreResult));
  EXPECT_EQ(writeTaskRestoreReply(buffer, sizeof buffer, true, 1, 2, "x").error, errorNumber(Error::InvalidTaskRestoreResult));
  EXPECT_EQ(writeTaskRestoreReply(buffer, sizeof buffer, false, 1, 2, "x").error, errorNumber(Error::InvalidTaskRestoreResult));
  EXPECT_EQ(writeTaskRestoreReply(buffer, sizeof buffer, false, 1, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskRestoreResult));
  const BridgeMethodReply ok = writeTaskRestoreReply(buffer, sizeof buffer, true, 5, 9, {});
  ASSERT_EQ(ok.error, 0);
  // The view is cut to ok.length, so the check does not rely on a terminator in the buffer.
  EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"taskId":"5","attemptId":"9","reason":null})");
}

}  // namespace
}  // namespace app::commands::road_test
