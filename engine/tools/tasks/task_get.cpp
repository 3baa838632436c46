// TaskGet: an in-session row in detail form, or a graph task with its text, status and packet.
#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_task_packet.h"
#include "engine/kg/kg_tasks.h"
#include "engine/support/json_escape.h"
#include "engine/support/kg_state.h"
#include "engine/support/text.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"

namespace engine::tools {
namespace {

// Used for the packet shown in the reply; the status query below asks for a limit of 1, as it
// reads just the first line.
constexpr std::uint64_t kPacketLimit = 12;

// The status of the "task_packet" line that the plain packet command begins with.
std::expected<GraphTaskStatus, Error> readStatusLine(KgTransport& t, std::uint64_t node) {
  const std::vector<std::string> line{"task-packet", std::string(kgStoreDesignation(t)),
                                      fmt::format_int(node).str(), "--limit", "1"};
  auto got = runKgCommand(t, line, true);
  // Every failure of the command is reported as TaskNotFound, whatever its cause.
  if (!got) return std::unexpected(Error::TaskNotFound);
  std::string_view first = got->standardOutput;
  first = first.substr(0, first.find('\n'));
  if (first.starts_with("task_packet\t")) {
    std::string_view rest = first;
    // Walks the tab-separated fields. "task_packet\t7\tstatus=done" gives "task_packet", "7" and
    // "status=done"; substr(7) leaves "done", which is no known status. The first status field
    // decides: if it can't be read, the search ends and the error below is set.
    while (!rest.empty()) {
      const std::size_t tab = rest.find('\t');
      const std::string_view field = rest.substr(0, tab);
      rest = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab + 1);
      if (!field.starts_with("status=")) continue;
      if (auto status = parseGraphTaskStatus(field.substr(7))) return *status;
      break;
    }
  }
  support::setKgLastError(
      t.errorState,
      fmt::format("task-packet {} 缺失/包含非法 status: {}", node,
                  support::trimAnyOf(got->standardOutput, " \r\n\t").substr(0, kKgLastErrorBytes)));
  return std::unexpected(Error::TaskNotFound);
}

// Puts the graph's states into the words used for session tasks; failed is shown as "blocked". The
// reply also carries the graph's own word as kg_status, so the distinction isn't lost.
std::string_view statusShown(GraphTaskStatus status) noexcept {
  switch (status) {
    case GraphTaskStatus::open: return "pending";
    case GraphTaskStatus::claimed: return "in_progress";
    case GraphTaskStatus::completed: return "completed";
    case GraphTaskStatus::failed: return "blocked";
  }
  return "pending";
}

std::expected<std::string, Error> getGraphTask(ToolContext& context, std::string_view id) {
  KgTransport* t = readyTransport(context);
  if (t == nullptr) return std::unexpected(Error::KgUnavailable);
  if (context.abortFlag != nullptr) t->abortFlag = context.abortFlag;
  // The caller has already checked that this is a graph id, so the three characters of "kg-" can
  // be cut off. What follows may still not be a number, as in "kg-abc", and is then TaskNotFound.
  auto node = support::parseUnsignedDecimal(id.substr(3));
  if (!node) return std::unexpected(Error::TaskNotFound);
  // Read before the text, so a task whose status is missing or unknown is refused even if its text
  // could be read.
  auto status = readStatusLine(*t, *node);
  if (!status) return std::unexpected(status.error());
  auto text = kgGetNode(*t, *node);
  // Empty text counts as not found, while running out of memory keeps its own error.
  if (!text || text->empty()) {
    if (!text && text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::TaskNotFound);
  }
  std::string reply = "{\"id\":";
  // Repeats the caller's digits, not the parsed number: a request for "kg-007" reads node 7 and
  // answers "kg-007".
  support::appendJsonString(reply, "kg-" + std::string(id.substr(3)));
  reply += ",\"subject\":";
  // The subject is the first line; the description is the whole text, with that line included.
  support::appendJsonString(reply, std::string_view(*text).substr(0, text->find('\n')));
  reply += ",\"description\":";
  support::appendJsonString(reply, *text);
  fmt::format_to(std::back_inserter(reply), ",\"status\":\"{}\",\"kg_status\":\"{}\",\"persisted\":true",
                 statusShown(*status), graphTaskStatusWord(*status));
  // The packet goes in unescaped because it is JSON already. Failing to get it doesn't fail the
  // call, except when memory ran out; the reply is then marked as lacking it.
  auto packet = kgTaskPacket(*t, *node, kPacketLimit);
  if (packet) {
    reply += ",\"task_packet\":";
    reply += *packet;
  } else if (packet.error() == Error::OutOfMemory) {
    return std::unexpected(Error::OutOfMemory);
  } else {
    reply += ",\"task_packet_unavailable\":true";
  }
  reply += '}';
  return reply;
}

}  // namespace

std::expected<std::string, Error> runTaskGet(ToolContext& context, std::string_view input) {
  try {
    auto id = readTaskIdArg(input);
    if (!id) return std::unexpected(id.error());
    // Graph ids branch off before the list is tested, so they can be read without a session task
    // list.
    if (isGraphTaskId(*id)) return getGraphTask(context, *id);
    if (context.taskList == nullptr) return std::unexpected(Error::TaskStoreUnavailable);
    SessionTaskList& list = *context.taskList;
    auto guard = TaskListGuard::acquire(list);
    if (!guard) return std::unexpected(guard.error());
    // The pointer leads into list.rows, so the guard has to stay alive until the row has been
    // written out.
    const SessionTask* row = findSessionTask(list.rows, *id);
    if (row == nullptr) return std::unexpected(Error::TaskNotFound);
    std::string reply;
    writeSessionTaskJson(reply, *row, true);
    return reply;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
