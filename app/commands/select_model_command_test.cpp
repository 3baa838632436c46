// "orvane.tasks.selectModel" through the router over the real engine.
#include "app/commands/select_model_command.h"

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

using SelectModelRoad = CommandRoad;

std::string selectPayload(std::string_view taskId, std::string_view expectedModel, std::string_view sourceId = "sorvik",
                          std::string_view catalogGeneration = "1") {
  return "{\"taskId\":\"" + std::string(taskId) + "\",\"expectedModel\":\"" + std::string(expectedModel) +
         "\",\"targetModelRef\":{\"sourceId\":\"" + std::string(sourceId) +
         "\",\"modelId\":\"zoziri-opus\"},\"expectedExecutionGeneration\":\"1\",\"expectedSourceGeneration\":\"1\","
         "\"expectedCatalogGeneration\":\"" +
         std::string(catalogGeneration) + "\"}";
}

TEST_F(SelectModelRoad, RefusalsAndPayloadFaults) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  std::string upper = model;
  upper[0] = static_cast<char>(std::toupper(upper[0]));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", upper)),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"model_changed"})"));
  // The built-in catalog lists nothing yet: a selection that passes the other checks is stale.
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model)),
            router_.ok(R"({"accepted":false,"taskId":"1","model":null,"reason":"stale_catalog"})"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("0", model)),
            router_.ok(R"({"accepted":false,"taskId":"0","model":null,"reason":"task_unavailable"})"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model, "sorvik", "0")),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("1", model, std::string(145, 's'))),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("01", model, std::string(145, 's'))),
            router_.failed("InvalidBridgePayload"));
  EXPECT_EQ(router_.call(kSelectModelMethod, selectPayload("01", model)), router_.failed("InvalidBridgeId"));
  EXPECT_EQ(task->model.view(), model);
}

TEST_F(SelectModelRoad, ASelectionDuringARunIsKeptAsThePendingModel) {
  auto slow = testing_support::sseResponse(reply({"slow"}));
  slow.headDelay = std::chrono::milliseconds(600);
  provider_.enqueue("/v1/messages", slow);
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const std::string model(task->model.view());
  ASSERT_NE(router_.call(kRunMethod, runPayload(1, 1, "hi")).find("\"accepted\":true"), std::string::npos);
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, "other", "m-2"), errorNumber(Error::TaskModelMismatch));
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-2"), 0);
  EXPECT_EQ(task->model.view(), model);
  EXPECT_EQ(task->pendingModel.view(), "m-2");
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-3"), 0);
  EXPECT_EQ(task->pendingModel.view(), "m-3");
  ASSERT_TRUE(runFolded(*task, 1));
  // Idle: the session takes the model at once.
  EXPECT_EQ(applyTaskModelSelection(runtime_, 1, model, "m-4"), 0);
  EXPECT_EQ(task->model.view(), "m-4");
  EXPECT_EQ(applyTaskModelSelection(runtime_, 7, "m-4", "m-5"), errorNumber(Error::UnknownTask));
}

TEST(TaskModelSelectionReplyTest, WritesTheModelAndRefusesInconsistentReplies) {
  char buffer[128];
  const BridgeMethodReply ok = writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, "m\"1", {});
  ASSERT_EQ(ok.error, 0);
  EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"taskId":"3","model":"m\"1","reason":null})");
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, true, 3, "", {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, false, 3, "m", "x").error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, sizeof buffer, false, 3, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskModelSelectionResult));
  EXPECT_EQ(writeTaskModelSelectionReply(buffer, 20, true, 3, "m", {}).error, errorNumber(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app::commands::road_test
