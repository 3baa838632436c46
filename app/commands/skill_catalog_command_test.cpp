// "orvane.tasks.refreshSkillCatalog" through the router, and the shared command reply.
#include "app/commands/skill_catalog_command.h"

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

using SkillCatalogRoad = CommandRoad;

// Pastes both values in unescaped and unchecked, so a test can also send a malformed id such as
// "01".
std::string refreshPayload(std::string_view taskId, std::string_view epoch) {
  return "{\"taskId\":\"" + std::string(taskId) + "\",\"expectedBindingEpoch\":\"" + std::string(epoch) + "\"}";
}

TEST_F(SkillCatalogRoad, RefusalsCarryTheirWordAndTaskZeroIsTheWritersError) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // The new task's binding epoch is 1, so an expected epoch of 2 no longer matches.
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "2")),
            router_.ok(R"({"accepted":false,"taskId":"1","reason":"binding_changed"})"));
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("5", "1")),
            router_.ok(R"({"accepted":false,"taskId":"5","reason":"task_unavailable"})"));
  // Id 0 gets through the argument reader and the rebind's refusal has a word, but
  // writeCommandReply takes no id 0, so the call fails instead of answering a refusal.
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("0", "1")),
            router_.failed("InvalidCatalogRefreshResult"));
  // A leading zero is stopped earlier, while the arguments are read, and so has a different error
  // from id 0.
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("01", "1")), router_.failed("InvalidBridgeId"));
  std::string big = refreshPayload("1", "1");
  // The spaces go in before the closing brace, which keeps the text valid JSON and makes it
  // exactly 4097 bytes long; only its length can be the cause of the error.
  big.insert(big.size() - 1, std::string(4097 - big.size(), ' '));
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, big), router_.failed("InvalidBridgePayload"));
}

TEST_F(SkillCatalogRoad, WhileShuttingDownNeitherThePumpNorTheRebindRuns) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  int pumped = 0;
  // This hook stands in for a step of the pump and counts its calls, which makes a run of the pump
  // visible. It holds the address of the local counter, so it is cleared again at the end of the
  // test.
  context_.pump.reviewStart = {&pumped, [](void* c, TaskRuntime&) noexcept {
                                 ++*static_cast<int*>(c);
                                 return false;
                               }};
  // Looks only for the task id, since accepted and refused replies both carry it. What matters
  // here is the count that follows: the pump ran once while nothing was shutting down.
  EXPECT_NE(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "1")).find("\"taskId\":\"1\""),
            std::string::npos);
  EXPECT_EQ(pumped, 1);
  wb_->shuttingDown = 1;
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "1")),
            router_.ok(R"({"accepted":false,"taskId":"1","reason":"shutting_down"})"));
  EXPECT_EQ(pumped, 1);
  // The Workbench's revision has not moved, which shows that the early answer left its state
  // alone.
  EXPECT_EQ(wb_->revision, revision);
  wb_->shuttingDown = 0;
  context_.pump.reviewStart = {};
}

// A refused rebind (this fixture's workspace has no loaded catalog) changes nothing the page
// would be woken for.
TEST_F(SkillCatalogRoad, ARefusalWakesNothing) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // Read after createTask, so that wakes from the setup are not counted.
  const int wakes = uiWakes_;
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "1")),
            router_.ok(R"({"accepted":false,"taskId":"1","reason":"workspace_unavailable"})"));
  // With epoch 1 the same task gets as far as its workspace and is refused there; with epoch 9 the
  // epoch is the reason given, so that check comes first.
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "9")),
            router_.ok(R"({"accepted":false,"taskId":"1","reason":"binding_changed"})"));
  EXPECT_EQ(uiWakes_, wakes);
}

// A rebind result without a reason word is the method's error, not a refusal: here the
// execution configuration is being replaced.
TEST_F(SkillCatalogRoad, AResultWithoutAWordFailsTheCall) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  const int wakes = uiWakes_;
  // The same call is refused with "workspace_unavailable" while this flag is off, so the flag is
  // what changes the result. RecoveryUnavailable has no case in rebindRefusalWord and reaches the
  // page as an error.
  exec_.changing = true;
  EXPECT_EQ(router_.call(kRefreshSkillCatalogMethod, refreshPayload("1", "1")), router_.failed("RecoveryUnavailable"));
  exec_.changing = false;
  EXPECT_EQ(uiWakes_, wakes);
}

// Every result of the rebind that has a reason word, and a few that have none and fail the call.
TEST(CommandReplyTest, EachRebindRefusalHasItsWord) {
  struct Case {
    Error error;
    std::optional<std::string_view> word;
  };
  // The rows follow the order of the switch in rebindRefusalWord. A word added or changed there
  // needs its row here, because an error missing from this table is not tested.
  const Case cases[] = {
      {Error::ExecutorShuttingDown, "shutting_down"},
      {Error::QueueFull, "capacity_reached"},
      {Error::ProjectionCapacity, "capacity_reached"},
      {Error::CatalogRequestGenerationExhausted, "capacity_reached"},
      {Error::UnknownTask, "task_unavailable"},
      {Error::TaskClosing, "task_unavailable"},
      {Error::BindingEpochMismatch, "binding_changed"},
      {Error::TaskBusy, "task_busy"},
      {Error::CatalogUnavailable, "catalog_unavailable"},
      {Error::CatalogLoading, "catalog_loading"},
      {Error::UnknownWorkspace, "workspace_unavailable"},
      {Error::WorkspaceIdentityUntrusted, "workspace_unavailable"},
      {Error::WorkspaceUnavailable, "workspace_unavailable"},
      {Error::WorkspaceEpochMismatch, "workspace_changed"},
      {Error::WorkspaceRemovalInProgress, "workspace_removing"},
      {Error::OutOfMemory, std::nullopt},
      {Error::StaleCatalog, std::nullopt},
      {Error::InvalidCatalogRefreshResult, std::nullopt},
  };
  // Compares whole optionals, so a missing word fails as surely as a wrong one.
  for (const Case& c : cases) EXPECT_EQ(rebindRefusalWord(errorNumber(c.error)), c.word) << errorName(c.error);
}

TEST(CommandReplyTest, WritesTheIdKeyAndRefusesInconsistentReplies) {
  char buffer[96];
  const BridgeMethodReply ok = writeCommandReply(buffer, sizeof buffer, true, "workspaceId", 9, {});
  ASSERT_EQ(ok.error, 0);
  // The reply's own length bounds the text, so the comparison needs no terminator in the buffer.
  EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"workspaceId":"9","reason":null})");
  EXPECT_EQ(writeCommandReply(buffer, sizeof buffer, true, "taskId", 0, {}).error,
            errorNumber(Error::InvalidCatalogRefreshResult));
  EXPECT_EQ(writeCommandReply(buffer, sizeof buffer, true, "taskId", 1, "x").error,
            errorNumber(Error::InvalidCatalogRefreshResult));
  EXPECT_EQ(writeCommandReply(buffer, sizeof buffer, false, "taskId", 1, {}).error,
            errorNumber(Error::InvalidCatalogRefreshResult));
  // The arguments are consistent, which leaves the capacity as the only cause: the opening piece
  // for a refused reply is 19 characters long and the writer is given 10.
  EXPECT_EQ(writeCommandReply(buffer, 10, false, "taskId", 1, "task_busy").error, errorNumber(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app::commands::road_test
