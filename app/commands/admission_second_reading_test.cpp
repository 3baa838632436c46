// Without a task runtime, or with one whose application state is not composed, every task method
// whose payload reads well answers RuntimeUnavailable and gives its in-use count back: none of
// them may reach for the absent state, also those whose payloads carry inputs, texts or words.
#include <gtest/gtest.h>

#include <span>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

class RuntimeAbsentWellFormed : public CommandRoad {};

TEST_F(RuntimeAbsentWellFormed, EveryWellFormedRequestStopsAtTheRuntime) {
  context_.method.runtime = nullptr;
  const std::pair<std::string_view, std::string_view> kWellFormed[] = {
      {"orvane.tasks.run", R"({"taskId":"1","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})"},
      {"orvane.tasks.queueInput",
       R"({"taskId":"1","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"hi"}})"},
      {"orvane.tasks.withdrawQueuedInput", R"({"taskId":"1","operationId":"w","runId":"1","revision":"1"})"},
      {"orvane.tasks.create",
       R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"manual",)"
       R"("modelSelection":null,"expectedSelectionRevision":"1","expectedExecutionGeneration":"1",)"
       R"("expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})"},
      {"orvane.tasks.respondUi",
       R"({"taskId":"1","runId":"1","requestId":"1","kind":"permission","permission":"deny_once"})"},
      {"orvane.tasks.restore", R"({"taskId":"1","expectedBindingEpoch":"1"})"},
      {"orvane.tasks.selectModel",
       R"({"taskId":"1","expectedModel":"m","targetModelRef":{"sourceId":"s","modelId":"m"},)"
       R"("expectedExecutionGeneration":"1","expectedSourceGeneration":"1","expectedCatalogGeneration":"1"})"},
      {"orvane.tasks.setApprovalMode",
       R"({"taskId":"1","targetMode":"manual","expectedBindingEpoch":"1","expectedApprovalRevision":"1"})"},
      {"orvane.tasks.recoverHistory", R"({"expectedRevision":"1"})"},
  };
  for (const auto& [method, payload] : kWellFormed) {
    SCOPED_TRACE(method);
    EXPECT_EQ(router_.call(method, payload), CommandRouter::failed("RuntimeUnavailable"));
    EXPECT_EQ(context_.method.inUse, 0u);
  }
  // A runtime whose application state is not composed is as absent, for these methods and for
  // those whose payloads carry ids alone.
  context_.method.runtime = &runtime_;
  runtime_.workbench = nullptr;
  const std::pair<std::string_view, std::string_view> kIdsOnly[] = {
      {"orvane.tasks.cancel", R"({"taskId":"1","runId":"1"})"},
      {"orvane.tasks.delete", R"({"taskId":"1"})"},
      {"orvane.tasks.markCompletionSeen", R"({"taskId":"1","runId":"1"})"},
      {"orvane.tasks.refreshSkillCatalog", R"({"taskId":"1","expectedBindingEpoch":"1"})"},
      {"orvane.tasks.compact", R"({"taskId":"1","expectedBindingEpoch":"1"})"},
      {"orvane.tasks.cancelCompact", R"({"taskId":"1","operationId":"1"})"},
      {"orvane.tasks.rename", R"({"taskId":"1","title":"t"})"},
      {"orvane.tasks.archive", R"({"taskId":"1","archived":true})"},
  };
  using Requests = std::span<const std::pair<std::string_view, std::string_view>>;
  for (const Requests group : {Requests(kWellFormed), Requests(kIdsOnly)}) {
    for (const auto& [method, payload] : group) {
      SCOPED_TRACE(method);
      EXPECT_EQ(router_.call(method, payload), CommandRouter::failed("RuntimeUnavailable"));
      EXPECT_EQ(context_.method.inUse, 0u);
    }
  }
  runtime_.workbench = wb_.get();
}

}  // namespace
}  // namespace app::commands::road_test
