// TaskUpdate: status, fields and links of an in-session row; claim, release, close and failure
// of a graph task.
#include <functional>
#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_task_packet.h"
#include "engine/kg/kg_tasks.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/tools/tasks/closure_projection.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"

namespace engine::tools {
namespace {

constexpr std::uint64_t kPacketLimit = 12;
constexpr std::string_view kStatusMissing =
    "KG 计划步骤只支持 status=pending|in_progress|completed|failed|deleted";
constexpr std::string_view kReleased = R"j({"ok":true,"note":"已放回任务池(租约已释放)"})j";
constexpr std::string_view kClaimNote =
    "已认领；先按 task_packet 恢复父目标、依赖和证据，再开始工作；完成后 status=completed 闭合";

std::optional<SessionTaskStatus> inSessionStatus(std::string_view word) noexcept {
  if (word == "pending") return SessionTaskStatus::pending;
  if (word == "in_progress") return SessionTaskStatus::in_progress;
  if (word == "completed") return SessionTaskStatus::completed;
  if (word == "deleted") return SessionTaskStatus::deleted;
  return std::nullopt;
}

// One locked change of the row: TaskNotFound without it.
std::expected<void, Error> changeRow(SessionTaskList& list, std::string_view id,
                                     const std::function<void(SessionTask&)>& change) {
  auto guard = TaskListGuard::acquire(list);
  if (!guard) return std::unexpected(guard.error());
  SessionTask* row = findSessionTask(list.rows, id);
  if (row == nullptr) {
    guard->revert();
    return std::unexpected(Error::TaskNotFound);
  }
  change(*row);
  return guard->save();
}

std::expected<std::string, Error> updateInSession(ToolContext& context, std::string_view id,
                                                  std::string_view input) {
  if (context.taskList == nullptr) return std::unexpected(Error::TaskStoreUnavailable);
  SessionTaskList& list = *context.taskList;
  const auto word = support::findJsonStringValue(input, "status");
  bool completed = false;
  if (word) {
    const auto status = inSessionStatus(*word);
    if (!status) return std::unexpected(Error::InvalidStatus);
    if (auto set = setSessionTaskStatus(list, id, *status); !set) return std::unexpected(set.error());
    if (*status == SessionTaskStatus::deleted) {
      notifyTaskChanged(context);
      return finishTaskReply(context, R"({"ok":true,"deleted":true)");
    }
    completed = *status == SessionTaskStatus::completed;
  }
  std::optional<std::string> fields[4];
  const std::string_view keys[4] = {"subject", "description", "activeForm", "owner"};
  bool anyField = false;
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = readOptionalStringArg(input, keys[i]);
    if (!value) return std::unexpected(value.error());
    fields[i] = std::move(*value);
    anyField = anyField || fields[i].has_value();
  }
  if (anyField) {
    auto changed = changeRow(list, id, [&](SessionTask& row) {
      if (fields[0]) row.subject = *fields[0];
      if (fields[1]) row.description = *fields[1];
      if (fields[2]) row.activeForm = *fields[2];
      if (fields[3]) row.owner = *fields[3];
    });
    if (!changed) return std::unexpected(changed.error());
  }
  const std::string_view links[2] = {"addBlocks", "addBlockedBy"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto items = readStringArrayArg(input, links[i]);
    if (!items) return std::unexpected(items.error());
    if (items->empty()) continue;
    auto changed = changeRow(list, id, [&](SessionTask& row) {
      std::vector<std::string>& target = i == 0 ? row.blocks : row.blockedBy;
      target.insert(target.end(), items->begin(), items->end());
    });
    if (!changed) return std::unexpected(changed.error());
  }
  notifyTaskChanged(context);
  if (completed) return finishTaskReply(context, R"({"ok":true)");
  return std::string(R"({"ok":true})");
}

// "conclusion", else "evidence", else "description" (present, even empty), else the fallback.
std::expected<std::string, Error> evidenceText(std::string_view input, std::string_view fallback) {
  for (std::string_view key : {"conclusion", "evidence", "description"}) {
    auto value = readOptionalStringArg(input, key);
    if (!value) return std::unexpected(value.error());
    if (*value) return std::move(**value);
  }
  return std::string(fallback);
}

std::expected<std::string, Error> release(ToolContext& context, KgTransport& t, std::uint64_t node,
                                          const std::string& claimant) {
  if (auto released = kgTaskRelease(t, node, claimant); !released) {
    setTaskDetail(context, fmt::format("释放任务 {} 租约失败({}): {}。任务仍保持原状态。", node,
                                       errorName(released.error()), t.lastError()));
    return std::unexpected(Error::KgReleaseFailed);
  }
  if (context.taskList != nullptr) {
    (void)setSessionTaskStatus(*context.taskList, formatGraphTaskId(node), SessionTaskStatus::pending);
  }
  notifyTaskChanged(context);
  return std::string(kReleased);
}

std::expected<std::string, Error> claim(ToolContext& context, KgTransport& t, std::uint64_t node,
                                        const std::string& claimant) {
  if (auto claimed = kgTaskClaim(t, node, claimant); !claimed) {
    setTaskDetail(context,
                  fmt::format("任务 {} 已被其他 session 认领(租约未过期): {}。请用 TaskList 选择其他 "
                              "ready 任务,或等租约过期。",
                              node, t.lastError()));
    return std::unexpected(Error::KgClaimHeld);
  }
  auto packet = kgTaskPacket(t, node, kPacketLimit);
  if (!packet) {
    const std::string packetError = t.lastError();
    if (auto released = kgTaskRelease(t, node, claimant); !released) {
      setTaskDetail(context,
                    fmt::format("任务 {} 已认领但 task packet 获取失败，且自动释放也失败({})；租约可能仍由 "
                                "{} 持有。packet 错误: {}；release 错误: {}",
                                node, errorName(released.error()), claimant, packetError,
                                t.lastError()));
    } else {
      setTaskDetail(context,
                    fmt::format("任务 {} 的 task packet 获取失败，刚取得的租约已自动释放；请稍后重试。{}",
                                node, packetError));
    }
    return std::unexpected(Error::KgTaskPacketUnavailable);
  }
  std::string reply;
  try {
    reply = R"({"ok":true,"claimed":true,"claimed_by":)";
    support::appendJsonString(reply, claimant);
    reply += ",\"task_packet\":";
    reply += *packet;
    reply += ",\"note\":";
    support::appendJsonString(reply, kClaimNote);
    reply += '}';
  } catch (const std::bad_alloc&) {
    (void)kgTaskRelease(t, node, claimant);
    return std::unexpected(Error::OutOfMemory);
  }
  if (SessionTaskList* list = context.taskList) {
    const std::string id = formatGraphTaskId(node);
    bool present = false;
    {
      std::lock_guard lock(list->mutex);
      present = findSessionTask(list->rows, id) != nullptr;
    }
    if (present) {
      (void)setSessionTaskStatus(*list, id, SessionTaskStatus::in_progress);
    } else if (auto text = kgGetNode(t, node)) {
      mirrorGraphTask(*list, id, std::string_view(*text).substr(0, text->find('\n')), *text,
                      SessionTaskStatus::in_progress);
    }
  }
  notifyTaskChanged(context);
  return reply;
}

std::expected<std::string, Error> close(ToolContext& context, KgTransport& t, std::uint64_t node,
                                        const std::string& claimant, std::string_view input,
                                        TaskCloseOutcome outcome) {
  const bool completed = outcome == TaskCloseOutcome::completed;
  auto evidence = evidenceText(input, completed ? "completed" : "failed/cancelled");
  if (!evidence) return std::unexpected(evidence.error());
  if (auto closed = kgTaskClose(t, node, outcome, *evidence, claimant); !closed) {
    setTaskDetail(context, fmt::format("{}({}): {}", completed ? "闭合计划步骤失败" : "标记任务失败",
                                       errorName(closed.error()), t.lastError()));
    return std::unexpected(Error::KgCloseFailed);
  }
  const ClosureProjectionStats stats = projectTaskClosure(context, t, node, input);
  dropGraphTaskMirror(context.taskList, node);
  std::string reply;
  if (completed) {
    reply = R"({"ok":true,"closed":true,"next":[)";
    bool first = true;
    auto ready = listGraphTasks(context, reply, first);
    appendParallelHint(reply, first, ready ? *ready : 0);
    reply += ']';
  } else {
    reply = R"({"ok":true,"failed":true,"kg_status":"failed","preserved":true)";
  }
  appendProjectionStats(reply, stats);
  appendStillInProgressBlock(context, reply);
  reply += '}';
  notifyTaskChanged(context);
  return reply;
}

std::expected<std::string, Error> updateGraphTask(ToolContext& context, std::string_view id,
                                                  std::string_view input) {
  KgTransport* t = readyTransport(context);
  if (t == nullptr) return std::unexpected(Error::KgUnavailable);
  if (context.abortFlag != nullptr) t->abortFlag = context.abortFlag;
  const auto node = graphNodeOf(id);
  if (!node) return std::unexpected(Error::InvalidStatus);
  const auto word = support::findJsonStringValue(input, "status");
  if (!word) {
    setTaskDetail(context, std::string(kStatusMissing));
    return std::unexpected(Error::InvalidStatus);
  }
  const std::string claimant = claimantOf(context);
  if (*word == "failed" || *word == "deleted") {
    return close(context, *t, *node, claimant, input, TaskCloseOutcome::failed);
  }
  if (*word == "pending") return release(context, *t, *node, claimant);
  if (*word == "in_progress") return claim(context, *t, *node, claimant);
  if (*word == "completed") return close(context, *t, *node, claimant, input, TaskCloseOutcome::completed);
  return std::unexpected(Error::InvalidStatus);
}

}  // namespace

std::expected<std::string, Error> runTaskUpdate(ToolContext& context, std::string_view input) {
  try {
    auto id = readTaskIdArg(input);
    if (!id) return std::unexpected(id.error());
    if (isGraphTaskId(*id)) return updateGraphTask(context, *id, input);
    return updateInSession(context, *id, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
