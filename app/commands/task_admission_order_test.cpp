// Every task method reads its payload before it looks for the task runtime: without one, a
// malformed payload is still InvalidBridgePayload and a well-formed one RuntimeUnavailable. The
// one exception is the history recovery, whose argument is read into the state's memory.
#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"

namespace app::commands::road_test {
namespace {

class TaskAdmissionOrder : public CommandRoad {};

TEST_F(TaskAdmissionOrder, WithoutARuntimeThePayloadIsReadFirst) {
  context_.method.runtime = nullptr;
  for (const std::string_view method : kTaskCommandNames) {
    SCOPED_TRACE(method);
    const std::string expected = method == "orvane.tasks.recoverHistory" ? "RuntimeUnavailable" : "InvalidBridgePayload";
    EXPECT_EQ(router_.call(method, R"({"unknown":"1"})"), CommandRouter::failed(expected));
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
  context_.method.runtime = &runtime_;
}

}  // namespace
}  // namespace app::commands::road_test
