// TaskCreate: a graph task under the session inbox in graph mode, else (and on every graph
// failure) an in-session row numbered from the list's next id.
#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_nodes.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/kg/kg_tasks.h"
#include "engine/support/file_io.h"
#include "engine/support/json_escape.h"
#include "engine/support/kg_state.h"
#include "engine/support/text.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"

namespace engine::tools {
namespace {

// Trims before cutting, so leading white space doesn't use up the bytes that the error text may
// hold.
std::string firstBytes(std::string_view output) {
  return std::string(support::trimAnyOf(output, " \r\n\t").substr(0, kKgLastErrorBytes));
}

// The session inbox node: the one "kg_inbox" names while it is a task node, else a new one
// (whose id goes to "kg_inbox", and the project's task anchor to "kg_task_anchor").
std::optional<std::uint64_t> ensureSessionInbox(const ToolContext& context, KgTransport& t) {
  const std::string& dir = context.taskDirectory;
  const auto known = readNodeIdFile(dir, kKgInboxFile);
  if (known) {
    // A failed check is treated like a node of another kind: the file is dropped and a new inbox
    // made. Deleting first means that no old id stays behind if making the new inbox fails.
    auto isTask = kgIsTaskNode(t, *known);
    if (isTask && *isTask) return known;
    (void)support::deleteFile(fmt::format("{}/{}", dir, kKgInboxFile).c_str());
  }
  auto inbox = kgAddTaskNode(t, kSessionInboxTitle);
  if (!inbox) return std::nullopt;
  writeNodeIdFile(dir, kKgInboxFile, *inbox);
  // The anchor is optional. If it can't be had, the inbox is still returned and the task is still
  // created.
  if (auto anchor = kgEnsureAnchor(t, false, KgAnchorKind::task)) {
    writeNodeIdFile(dir, kKgTaskAnchorFile, *anchor);
  }
  return *inbox;
}

// Steps 4 to 9: the graph task's node id, or none for the in-session fall-back.
std::optional<std::uint64_t> createGraphTask(const ToolContext& context, KgTransport& t,
                                             std::string_view subject, std::string_view description) {
  const auto inbox = ensureSessionInbox(context, t);
  if (!inbox) return std::nullopt;
  // The subject is the first line of the node's text and the description follows it: "Deploy" and
  // "Run the script" become "Deploy\nRun the script". TaskGet cuts at the first newline to get the
  // subject back. An empty description adds no newline.
  std::string text(subject);
  if (!description.empty()) {
    text += '\n';
    text += description;
  }
  const std::vector<std::string> line{"add-node", std::string(kgStoreDesignation(t)), "task",
                                      std::move(text), "--schema-type", "todo"};
  auto added = runKgCommand(t, line, false);
  if (!added) return std::nullopt;
  const auto node = parseNodeIdLine(added->standardOutput);
  // Output without a node id leaves nothing to attach, so the start of it is kept as the last
  // error and the caller falls back to a session row.
  if (!node) {
    support::setKgLastError(t.errorState,
                            "createChildTask 输出不可解析: " + firstBytes(added->standardOutput));
    return std::nullopt;
  }
  // The node already exists when the edge fails, and it isn't removed here. The error text
  // therefore gives both ids and the command to forget the node, while the caller goes on to add a
  // session row.
  if (auto attached = kgAddEdge(t, "contain", *inbox, *node); !attached) {
    support::setKgLastError(
        t.errorState,
        fmt::format("子任务 {} 已建但挂接父 {} 失败({}: {})。请勿整体重试;可 /kg forget {}", *node,
                    *inbox, errorName(attached.error()), t.lastError(), *node));
    return std::nullopt;
  }
  return *node;
}

std::expected<std::string, Error> createInSession(const ToolContext& context, std::string subject,
                                                  std::string description,
                                                  std::optional<std::string> activeForm) {
  SessionTaskList& list = *context.taskList;
  std::string id;
  {
    // The inner block ends the guard before the reply is built and the change announced. nextId is
    // read and advanced under the guard, so the id and its row belong together.
    auto guard = TaskListGuard::acquire(list);
    if (!guard) return std::unexpected(guard.error());
    id = fmt::format_int(list.nextId).str();
    SessionTask row;
    row.id = id;
    row.subject = subject;
    row.description = std::move(description);
    // A missing activeForm is stored as an empty string, so the row's field is set either way.
    row.activeForm = activeForm ? std::move(activeForm) : std::optional<std::string>("");
    list.rows.push_back(std::move(row));
    ++list.nextId;
    // A failed save returns its error before any notice goes out.
    if (auto saved = guard->save(); !saved) return std::unexpected(saved.error());
  }
  std::string reply = "{\"task\":{\"id\":";
  support::appendJsonString(reply, id);
  reply += ",\"subject\":";
  support::appendJsonString(reply, subject);
  reply += "}}";
  notifyTaskChanged(context);
  return reply;
}

}  // namespace

std::expected<std::string, Error> runTaskCreate(ToolContext& context, std::string_view input) {
  try {
    // Tested before the mode is chosen because both paths use the list: one adds its row there,
    // the other its mirror row.
    if (context.taskList == nullptr) return std::unexpected(Error::TaskStoreUnavailable);
    auto subject = readRequiredStringArg(input, "subject");
    if (!subject) return std::unexpected(subject.error());
    auto description = readRequiredStringArg(input, "description");
    if (!description) return std::unexpected(description.error());
    auto activeForm = readOptionalStringArg(input, "activeForm");
    if (!activeForm) return std::unexpected(activeForm.error());
    if (!inGraphMode(context)) {
      return createInSession(context, std::move(*subject), std::move(*description),
                             std::move(*activeForm));
    }
    // Dereferenced without a test on the strength of inGraphMode having said yes, so this line
    // must stay below that check.
    KgTransport& t = *readyTransport(context);
    if (context.abortFlag != nullptr) t.abortFlag = context.abortFlag;
    // Lends the strings as views and moves nothing, so they are still whole for the fall-back or
    // for the mirror row and reply.
    const auto node = createGraphTask(context, t, *subject, *description);
    if (!node) {
      return createInSession(context, std::move(*subject), std::move(*description),
                             std::move(*activeForm));
    }
    const std::string id = formatGraphTaskId(*node);
    // The row carries the same id as the reply. activeForm isn't passed on here; only session rows
    // take it.
    mirrorGraphTask(*context.taskList, id, *subject, *description, SessionTaskStatus::pending);
    std::string reply = "{\"task\":{\"id\":";
    support::appendJsonString(reply, id);
    reply += ",\"subject\":";
    support::appendJsonString(reply, *subject);
    // Only the graph reply has this member, which lets a reader tell it from the fall-back's.
    reply += ",\"persisted\":true}}";
    notifyTaskChanged(context);
    return reply;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
