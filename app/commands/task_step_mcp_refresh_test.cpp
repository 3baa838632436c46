// The task methods after a central task-state step that asks for the MCP authority to be looked
// at again (a finished session restore refused its MCP bindings): each method, on its way out,
// whether it succeeded, refused or failed, runs the authority's refresh step.
#include <gtest/gtest.h>

#include "app/commands/approval_mode_command.h"
#include "app/commands/archive_rename_commands.h"
#include "app/commands/cancel_command.h"
#include "app/commands/queue_commands.h"
#include "app/commands/refused_restore_road_test.h"
#include "app/commands/respond_command.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_registry_state.h"

namespace app::commands::road_test {
namespace {

using StepRefreshRoad = RefusedRestoreRoad;

TEST_F(StepRefreshRoad, EveryTaskMethodLooksAtTheMcpAuthorityAgainOnEachWayOut) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  // MCP management is up but its authority is not: the refresh step can only say so, by
  // setting the class "unavailable".
  mcp::McpManagementState management;
  management.present = true;
  management.authority.managementAvailable = true;
  runtime_.mcp = &management;
  struct Case {
    const char* name;
    std::string_view method;
    std::string payload;
    std::string reply;
  };
  const Case kCases[] = {
      {"queue, refused", kQueueInputMethod,
       R"({"taskId":"1","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"x"}})",
       router_.ok(R"({"operationId":"q","taskId":"1","accepted":false,"revision":null,"reason":"task_idle"})")},
      {"queue, unknown task", kQueueInputMethod,
       R"({"taskId":"9","runId":"1","operationId":"q","expectedBindingEpoch":"1","input":{"kind":"text","text":"x"}})",
       router_.ok(R"({"operationId":"q","taskId":"9","accepted":false,"revision":null,"reason":"task_unavailable"})")},
      {"withdraw", kWithdrawQueuedInputMethod, R"({"taskId":"1","operationId":"w","runId":"1","revision":"1"})",
       router_.ok(R"({"operationId":"w","taskId":"1","withdrawn":false,"revision":null,"reason":"queued_input_changed","input":null})")},
      {"cancel, failing", kCancelMethod, R"({"taskId":"1","runId":"1"})", router_.failed("NoSuchRun")},
      {"respond, failing", kRespondUiMethod,
       R"({"taskId":"1","runId":"1","requestId":"1","kind":"permission","permission":"allow_once"})",
       router_.failed("NoSuchRun")},
      {"archive, unknown task", kArchiveMethod, R"({"taskId":"9","archived":true})", router_.failed("UnknownTask")},
      {"archive", kArchiveMethod, R"({"taskId":"1","archived":false})", router_.ok(R"({"taskId":"1","archived":false})")},
      {"delete, unknown task", kDeleteTaskMethod, R"({"taskId":"9"})", router_.failed("UnknownTask")},
      {"delete, not archived", kDeleteTaskMethod, R"({"taskId":"1"})", router_.failed("TaskNotArchived")},
      {"approval mode, unknown task", kSetApprovalModeMethod,
       R"({"taskId":"9","targetMode":"manual","expectedBindingEpoch":"1","expectedApprovalRevision":"1"})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    mcp::setMcpAuthorityClass(management, mcp::McpAuthorityClass::stale);
    ASSERT_NO_FATAL_FAILURE(plantRefusedRestore(*task));
    const std::uint64_t revision = wb_->revision;
    const std::string got = router_.call(c.method, c.payload);
    if (!c.reply.empty()) {
      EXPECT_EQ(got, c.reply);
    }
    EXPECT_EQ(task->restoreJob, nullptr) << "the step took the restore in";
    EXPECT_EQ(management.authority.selection.tag, 1);
    EXPECT_EQ(management.authority.selection.authorityClass, mcp::McpAuthorityClass::unavailable);
    EXPECT_GT(wb_->revision, revision);
  }
  // Without the step's request nothing looks at the authority.
  mcp::setMcpAuthorityClass(management, mcp::McpAuthorityClass::stale);
  EXPECT_EQ(router_.call(kCancelMethod, R"({"taskId":"1","runId":"1"})"), router_.failed("NoSuchRun"));
  EXPECT_EQ(management.authority.selection.authorityClass, mcp::McpAuthorityClass::stale);
}

}  // namespace
}  // namespace app::commands::road_test
