// TaskStop: the termination of a background agent job, or the completion of a task (an
// in-session row, or a graph task closed with evidence and its projection).
#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_tasks.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"
#include "engine/tools/tasks/closure_projection.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"

namespace engine::tools {
namespace {

std::expected<std::string, Error> stopAgentJob(ToolContext& context, std::string_view id) {
  agents::AgentJobRegistry* registry =
      context.subagentServices != nullptr ? context.subagentServices->registry : nullptr;
  if (registry == nullptr) return std::unexpected(Error::AgentJobsUnavailable);
  agents::AgentJob* job = registry->findAgentJob(id, context.ownerKey);
  if (job == nullptr) return std::unexpected(Error::JobNotFound);
  // The job's thread sees the kill flag and ends the run; the job ends as killed. No wait.
  (void)registry->stopAgentJob(*job);
  // The job pointer is not used after the release; the reply is built from the id instead. It says
  // "killing" because the run may still be going on at this point.
  registry->releaseAgentJob(job);
  std::string reply = "{\"agent_job_id\":";
  support::writeJsonString(reply, id);
  reply += ",\"status\":\"killing\"}";
  return reply;
}

// The graph is closed first, and only then do the projection, the removal of the mirror row and
// the notification follow. If the close fails, none of these happen and the mirror row stays.
std::expected<std::string, Error> completeGraphTask(ToolContext& context, std::string_view id,
                                                    std::string_view input) {
  KgTransport* t = readyTransport(context);
  if (t == nullptr) return std::unexpected(Error::KgUnavailable);
  if (context.abortFlag != nullptr) t->abortFlag = context.abortFlag;
  const auto node = graphNodeOf(id);
  if (!node) return std::unexpected(Error::TaskNotFound);
  // Read before the close, so a malformed argument fails the call while the graph task is still
  // unchanged. A missing conclusion is no error: the evidence is then the word "completed".
  auto conclusion = readOptionalStringArg(input, "conclusion");
  if (!conclusion) return std::unexpected(conclusion.error());
  const std::string evidence = *conclusion ? **conclusion : std::string("completed");
  if (auto closed = kgTaskClose(*t, *node, TaskCloseOutcome::completed, evidence, claimantOf(context));
      !closed) {
    // The returned error is the general KgCloseFailed, so the name of the underlying one survives
    // only in this detail text.
    setTaskDetail(context, fmt::format("闭合任务失败({})", errorName(closed.error())));
    return std::unexpected(Error::KgCloseFailed);
  }
  // The outcome is only reported: items that failed or were retained show up in the statistics,
  // and the reply still says ok because the task is closed.
  const ClosureProjectionStats stats = projectTaskClosure(context, *t, *node, input);
  dropGraphTaskMirror(context.taskList, *node);
  notifyTaskChanged(context);
  std::string reply = R"({"ok":true,"status":"completed")";
  appendProjectionStats(reply, stats);
  appendStillInProgressBlock(context, reply);
  reply += '}';
  return reply;
}

}  // namespace

// The id decides the path: "agent_7" as taskId stops a job, "kg-12" closes graph node 12, and
// other ids complete a session row. An agent_job_id wins over any taskId in the same input.
std::expected<std::string, Error> runTaskStop(ToolContext& context, std::string_view input) {
  try {
    std::optional<std::string_view> jobId = support::findJsonStringValue(input, "agent_job_id");
    if (!jobId) {
      auto task = support::findJsonStringValue(input, "taskId");
      if (task && task->size() >= 6 && task->starts_with("agent_")) jobId = task;
    }
    if (jobId) return stopAgentJob(context, *jobId);
    auto id = readTaskIdArg(input);
    if (!id) return std::unexpected(id.error());
    if (isGraphTaskId(*id)) return completeGraphTask(context, *id, input);
    // Checked only here, after the graph path, because closing a graph task also works without a
    // session list: the mirror removal and the block both accept a null list.
    if (context.taskList == nullptr) return std::unexpected(Error::TaskStoreUnavailable);
    if (auto set = setSessionTaskStatus(*context.taskList, *id, SessionTaskStatus::completed); !set) {
      return std::unexpected(set.error());
    }
    notifyTaskChanged(context);
    return finishTaskReply(context, R"({"ok":true,"status":"completed")");
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
