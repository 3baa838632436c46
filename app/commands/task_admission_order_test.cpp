// Every task method reads its payload before it looks for the task runtime: without one, a
// malformed payload is still InvalidBridgePayload (or InvalidBridgeId) and a well-formed one
// RuntimeUnavailable; the create's approval word is the one check that comes after it.
#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

class TaskAdmissionOrder : public CommandRoad {};

TEST_F(TaskAdmissionOrder, WithoutARuntimeThePayloadIsReadFirst) {
  context_.method.runtime = nullptr;
  for (const std::string_view method : kTaskCommandNames) {
    SCOPED_TRACE(method);
    EXPECT_EQ(router_.call(method, R"({"unknown":"1"})"), CommandRouter::failed("InvalidBridgePayload"));
    EXPECT_EQ(context_.method.inUse, 0u);
  }
  // Well-formed payloads reach the runtime check and stop there.
  const std::pair<std::string_view, std::string_view> kWellFormed[] = {
      {"orvane.tasks.cancel", R"({"taskId":"1","runId":"1"})"},
      {"orvane.tasks.delete", R"({"taskId":"1"})"},
      {"orvane.tasks.markCompletionSeen", R"({"taskId":"1","runId":"1"})"},
      {"orvane.tasks.refreshSkillCatalog", R"({"taskId":"1","expectedBindingEpoch":"1"})"},
      {"orvane.tasks.compact", R"({"taskId":"1","expectedBindingEpoch":"1"})"},
      {"orvane.tasks.cancelCompact", R"({"taskId":"1","operationId":"1"})"},
      {"orvane.tasks.rename", R"({"taskId":"1","title":"t"})"},
      {"orvane.tasks.archive", R"({"taskId":"1","archived":true})"},
  };
  for (const auto& [method, payload] : kWellFormed) {
    SCOPED_TRACE(method);
    EXPECT_EQ(router_.call(method, payload), CommandRouter::failed("RuntimeUnavailable"));
    EXPECT_EQ(context_.method.inUse, 0u);
  }
  EXPECT_EQ(router_.call("orvane.tasks.markCompletionSeen", R"({"taskId":"0","runId":"1"})"),
            CommandRouter::failed("InvalidBridgeId"));
  EXPECT_EQ(router_.call("orvane.tasks.recoverHistory", R"({"expectedRevision":"01"})"),
            CommandRouter::failed("InvalidBridgeId"));
  const std::string create =
      R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"sometimes",)"
      R"("modelSelection":null,"expectedSelectionRevision":"1","expectedExecutionGeneration":"1",)"
      R"("expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  EXPECT_EQ(router_.call("orvane.tasks.create", create), CommandRouter::failed("RuntimeUnavailable"));
  context_.method.runtime = &runtime_;
  EXPECT_EQ(router_.call("orvane.tasks.create", create), CommandRouter::failed("InvalidBridgePayload"));
  EXPECT_EQ(context_.method.inUse, 0u);
}

}  // namespace
}  // namespace app::commands::road_test
