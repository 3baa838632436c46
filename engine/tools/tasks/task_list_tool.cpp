// TaskList: the in-session rows and, in graph listing, the live frontier of the graph with its
// parallel hint.
#include <new>
#include <set>

#include <fmt/format.h>

#include "engine/kg/kg_nodes.h"
#include "engine/kg/kg_tasks.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"

namespace engine::tools {
namespace {

// Goes between JSON quotes without escaping, so the text must hold no quote, backslash or control
// character. It opens with a space because the count is written right in front of it.
constexpr std::string_view kParallelHint =
    " 个 ready 任务相互无依赖,可并行:可用 Task 工具起后台 subagent 分别处理;每个 subagent 开工前先 "
    "TaskUpdate(status=in_progress)认领(租约防撞车),完成后 status=completed 闭合。";

// An open task counts as "pending" only when its readiness is ready; an open task held back and a
// failed one both read "blocked". The exact state stays readable in kg_status and readiness. The
// return after the switch covers a value outside the enumerators.
std::string_view statusShown(const FrontierTask& task) noexcept {
  switch (task.status) {
    case GraphTaskStatus::open:
      return task.readiness == GraphTaskReadiness::ready ? "pending" : "blocked";
    case GraphTaskStatus::claimed: return "in_progress";
    case GraphTaskStatus::completed: return "completed";
    case GraphTaskStatus::failed: return "blocked";
  }
  return "blocked";
}

void writeFrontierTask(std::string& out, const FrontierTask& task, std::string_view key) {
  // The key becomes the name of a member whose value is true, so a reader tells plan rows
  // ("plan_step") from inbox rows ("persisted") by which member is present.
  fmt::format_to(std::back_inserter(out), "{{\"id\":\"kg-{}\",\"subject\":", task.id);
  // Only the title's first line is shown. With no newline, find gives npos and substr keeps the
  // whole title.
  support::appendJsonString(out, std::string_view(task.title).substr(0, task.title.find('\n')));
  fmt::format_to(std::back_inserter(out), ",\"status\":\"{}\",\"kg_status\":\"{}\",\"{}\":true,\"readiness\":\"{}\"",
                 statusShown(task), graphTaskStatusWord(task.status), key,
                 graphTaskReadinessWord(task.readiness));
  if (task.path) {
    out += ",\"path\":";
    support::appendJsonString(out, *task.path);
  }
  if (task.claimedBy) {
    out += ",\"claimed_by\":";
    support::appendJsonString(out, *task.claimedBy);
  }
  out += '}';
}

// The frontier under the node a node-id file names. A frontier that fails with Data or has no
// record marks the file stale: it is deleted.
std::expected<std::uint64_t, Error> listFrontierTasks(const ToolContext& context, KgTransport& t,
                                                      std::string& out, bool& first,
                                                      std::string_view file, std::string_view key,
                                                      std::set<std::uint64_t>* seen) {
  const std::string& dir = context.taskDirectory;
  const auto node = readNodeIdFile(dir, file);
  if (!node) return 0;
  auto frontier = kgTaskFrontier(t, *node);
  // Other errors leave before the deletion below, so a graph that cannot be reached for the moment
  // does not cost the session its node-id file.
  if (!frontier && frontier.error() != Error::Data) return std::unexpected(frontier.error());
  if (!frontier || frontier->empty()) {
    (void)support::deleteFile(fmt::format("{}/{}", dir, file).c_str());
    return 0;
  }
  const auto inbox = readNodeIdFile(dir, kKgInboxFile);
  std::uint64_t ready = 0;
  for (const FrontierTask& task : *frontier) {
    // The inbox node is a container for tasks, so it gets no row of its own when it turns up in a
    // frontier.
    if (inbox && task.id == *inbox) continue;
    if (task.relation == FrontierRelation::branch_task) continue;
    // A task already listed by an earlier call with the same set is neither written nor counted
    // again. A null set turns this check off.
    if (seen != nullptr && !seen->insert(task.id).second) continue;
    // Only open, ready and unclaimed child tasks count towards the parallel hint. The other rows
    // are still written, so the count can be lower than the number of rows.
    if (task.relation == FrontierRelation::child_task && task.status == GraphTaskStatus::open &&
        task.readiness == GraphTaskReadiness::ready && !task.claimedBy) {
      ++ready;
    }
    if (!first) out += ',';
    first = false;
    writeFrontierTask(out, task, key);
  }
  return ready;
}

}  // namespace

// Returns the number of ready tasks. On an error, rows may already be in out and first may have
// changed; the caller has to roll both back.
std::expected<std::uint64_t, Error> listGraphTasks(const ToolContext& context, std::string& out,
                                                   bool& first) {
  KgTransport* t = readyTransport(context);
  if (t == nullptr || context.taskDirectory.empty()) return 0;
  if (context.abortFlag != nullptr) t->abortFlag = context.abortFlag;
  const std::string& dir = context.taskDirectory;
  if (readNodeIdFile(dir, kKgTaskAnchorFile)) {
    auto count = listFrontierTasks(context, *t, out, first, kKgTaskAnchorFile, "plan_step", nullptr);
    if (!count) return count;
    // The file is read again because listing deletes a stale anchor. If it is still there, the
    // anchor's frontier is the whole answer; if it is gone, nothing was written for it and the
    // root and inbox are listed instead.
    if (readNodeIdFile(dir, kKgTaskAnchorFile)) return count;
  }
  // Shared by both calls, so a task under both nodes appears once, as "plan_step", because the
  // root goes first. With 2 ready tasks under the root and 1 new one under the inbox the sum is 3.
  std::set<std::uint64_t> seen;
  auto roots = listFrontierTasks(context, *t, out, first, kKgRootFile, "plan_step", &seen);
  if (!roots) return roots;
  auto inbox = listFrontierTasks(context, *t, out, first, kKgInboxFile, "persisted", &seen);
  if (!inbox) return inbox;
  return *roots + *inbox;
}

void appendParallelHint(std::string& out, bool& first, std::uint64_t readyCount) {
  if (readyCount <= 1) return;
  try {
    // Formatted in full before out is touched, so a failure here leaves the listing without a hint
    // but otherwise intact.
    std::string element = fmt::format("{{\"parallel_hint\":\"{}{}\"}}", readyCount, kParallelHint);
    if (!first) out += ',';
    first = false;
    out += element;
  } catch (const std::bad_alloc&) {
  }
}

std::expected<std::string, Error> runTaskList(ToolContext& context, std::string_view /*input*/) {
  try {
    if (context.taskList == nullptr) return std::unexpected(Error::TaskStoreUnavailable);
    SessionTaskList& list = *context.taskList;
    // The rows are copied so that the guard ends with this block and is not held during the graph
    // calls below.
    std::vector<SessionTask> rows;
    {
      auto guard = TaskListGuard::acquire(list);
      if (!guard) return std::unexpected(guard.error());
      rows = list.rows;
    }
    const std::string& dir = context.taskDirectory;
    const bool graphListing =
        inGraphMode(context) && (readNodeIdFile(dir, kKgTaskAnchorFile) ||
                                 readNodeIdFile(dir, kKgRootFile) || readNodeIdFile(dir, kKgInboxFile));
    std::string out = "[";
    bool first = true;
    for (const SessionTask& row : rows) {
      // Rows with a "kg-" id mirror graph tasks. They are left out here because the live frontier
      // is expected to supply them.
      if (graphListing && row.id.starts_with("kg-")) continue;
      if (!first) out += ',';
      first = false;
      writeSessionTaskJson(out, row, false);
    }
    std::uint64_t ready = 0;
    const std::size_t mark = out.size();
    // Saved along with the length: if a graph row was written after "[" and then cut away, a first
    // left at false would make the next row start with a stray comma.
    const bool firstBefore = first;
    auto listed = listGraphTasks(context, out, first);
    if (listed) {
      ready = *listed;
    } else {
      // A graph failure is not reported. The partial graph rows are cut off and the mirror rows
      // skipped above take their place; ready stays 0, so no hint follows.
      out.resize(mark);
      first = firstBefore;
      for (const SessionTask& row : rows) {
        if (!row.id.starts_with("kg-")) continue;
        if (!first) out += ',';
        first = false;
        writeSessionTaskJson(out, row, false);
      }
    }
    appendParallelHint(out, first, ready);
    out += ']';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
