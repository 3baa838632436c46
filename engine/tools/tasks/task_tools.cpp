// The task tools' descriptions and their installation into the built-in table.
#include "engine/tools/tasks/task_tools.h"

#include <new>

#include "engine/tools/tasks/formal/formal_audit.h"

namespace engine::tools {
namespace {

std::expected<std::string, Error> pick(const ToolSetOptions& options, std::string_view persistent,
                                       std::string_view inSession) {
  try {
    return std::string(options.persistentTasks ? persistent : inSession);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

std::expected<std::string, Error> describeTaskCreateTool(const ToolSetOptions& options) {
  return pick(options,
              "Create a persistent task in Vexlin's project DAG. Returns a stable kg-* id that "
              "survives compaction and restart; use TaskUpdate to claim, close with evidence, or "
              "record terminal failure.",
              "Create a task in the in-session task list. Returns the new task id. Use for "
              "multi-step work you want to track across turns.");
}

std::expected<std::string, Error> describeTaskListTool(const ToolSetOptions& options) {
  return pick(options,
              "List the live task frontier. For kg-* tasks select only an open, ready, unclaimed "
              "leaf; then claim it with TaskUpdate status=in_progress before work. This is a "
              "summary/projection, so use TaskGet/task_packet for full recovery context.",
              "List the in-session task list. Pick an unblocked pending task, mark it in_progress "
              "before work, and complete it promptly; this list does not persist after the "
              "session.");
}

std::expected<std::string, Error> describeTaskGetTool(const ToolSetOptions& options) {
  return pick(options,
              "Fetch a task by id. For persistent kg-* tasks this also returns a bounded Vexlin "
              "task_packet with parent objective, dependencies, evidence, truncation diagnostics "
              "and continuations. Call it after restart/compaction or whenever claim could not "
              "return a packet; do not work from the title alone.",
              "Fetch a task from the in-session task list by id. Use it when the list summary is "
              "not enough; tasks do not persist after this session.");
}

std::expected<std::string, Error> describeTaskUpdateTool(const ToolSetOptions& options) {
  return pick(options,
              "Update a task's status (pending/in_progress/completed/failed/deleted) and/or "
              "fields. For persistent kg-* tasks: claim with in_progress before work (the "
              "successful response contains the bounded task_packet); completed/failed are "
              "terminal while preserving the stable id; deleted is only a compatibility alias for "
              "failed. Close every claimed task with a verified conclusion and actual "
              "acts_on/uses/produces when known, then inspect the returned frontier.",
              "Update an in-session task's status, fields, owner, or dependency links. Use "
              "pending/in_progress/completed/deleted and keep the list current as work proceeds.");
}

void installTaskToolHandlers() noexcept {
  (void)installBuiltinHandler("TaskCreate", ToolHandler{.text = &runTaskCreate});
  (void)installBuiltinHandler("TaskList", ToolHandler{.text = &runTaskList});
  (void)installBuiltinHandler("TaskGet", ToolHandler{.text = &runTaskGet});
  (void)installBuiltinHandler("TaskUpdate", ToolHandler{.text = &runTaskUpdate});
  (void)installBuiltinHandler("TaskStop", ToolHandler{.text = &runTaskStop});
  (void)installBuiltinHandler("FormalAuditTask", ToolHandler{.text = &runFormalAuditTask});
  (void)installBuiltinDescriptionBuilder("TaskCreate", &describeTaskCreateTool);
  (void)installBuiltinDescriptionBuilder("TaskList", &describeTaskListTool);
  (void)installBuiltinDescriptionBuilder("TaskGet", &describeTaskGetTool);
  (void)installBuiltinDescriptionBuilder("TaskUpdate", &describeTaskUpdateTool);
}

}  // namespace engine::tools
