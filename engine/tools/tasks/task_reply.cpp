/*
 * Builds the JSON pieces that the task tools put into their replies and keeps the session's mirror
 * rows of graph tasks in step. Replies grow by appending: a caller starts with an open object, the
 * append functions add members that begin with a comma, and the closing brace comes last. The
 * still-in-progress block and the mirror updates are extras, so running out of memory there drops
 * the extra and leaves the main result standing. Changes to the list's rows go through its guard
 * or through setSessionTaskStatus.
 */
#include "engine/tools/tasks/task_reply.h"

#include <new>

#include <fmt/format.h>

#include "engine/context/task_snapshot.h"
#include "engine/support/json_escape.h"
#include "engine/support/json_scan.h"
#include "engine/support/text.h"

namespace engine::tools {
namespace {

constexpr std::size_t kBlockItems = 8;
// A limit in bytes, not characters: 120 bytes hold 40 three-byte characters. The cut is made
// through utf8PrefixWithin so that no character is split.
constexpr std::size_t kBlockSubjectBytes = 120;

constexpr std::string_view kOwnRowsNote =
    "这些任务仍标为进行中。已被后续工作完成的用 TaskUpdate 标 completed;被取代或放弃的标 "
    "deleted(kg-* 任务标 failed 并写明原因);仍需继续的保留。";
constexpr std::string_view kExpiredNote =
    "这些任务由其它会话或队友认领,已超过租约期(2 小时)未再认领,可能已无人在做。确认后先用 "
    "TaskUpdate(status=in_progress)重新认领,再按需处理;不要直接关闭或删除。";

void writeIdList(std::string& out, const std::vector<std::string>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    support::appendJsonString(out, ids[i]);
  }
  out += ']';
}

// Items of entries [first, last), from the last backwards, at most eight.
void writeItems(std::string& out, const std::vector<context::InProgressTask>& entries,
                std::size_t first, std::size_t last) {
  out += '[';
  // Needs first <= last, since the unsigned difference would wrap otherwise. For the range 0 to 10
  // it writes entries 9 down to 2 and leaves out 0 and 1; the caller reports the number left out.
  for (std::size_t n = 0; n < std::min(last - first, kBlockItems); ++n) {
    const context::InProgressTask& e = entries[last - 1 - n];
    if (n != 0) out += ',';
    out += "{\"id\":";
    support::appendJsonString(out, e.id);
    out += ",\"subject\":";
    support::appendJsonString(
        out, std::string_view(e.subject).substr(0, support::utf8PrefixWithin(e.subject, kBlockSubjectBytes)));
    out += '}';
  }
  out += ']';
}

}  // namespace

KgTransport* readyTransport(const ToolContext& context) noexcept {
  KgTransport* t = context.kgTransport;
  // The acquire load makes whatever was written before a release store of the flag visible to a
  // caller that sees it as true.
  return t != nullptr && t->storeReady.load(std::memory_order_acquire) ? t : nullptr;
}

bool inGraphMode(const ToolContext& context) noexcept {
  return readyTransport(context) != nullptr && !context.taskDirectory.empty();
}

std::string claimantOf(const ToolContext& context) {
  if (!context.claimantName.empty()) return context.claimantName;
  // A zero byte ends the identity: a command-line argument cannot carry one. A run that was
  // given no claim identity claims under its session identity (the owner key of its jobs).
  const std::string_view identity(context.claimIdentity.data(), context.claimIdentity.size());
  // Without a zero byte, find gives npos and the whole identity is kept. An identity that starts
  // with a zero byte gives an empty claim and falls through to the owner key, which is cut the
  // same way.
  const std::string_view claim = identity.substr(0, identity.find('\0'));
  if (!claim.empty()) return std::string(claim);
  std::string owner(context.ownerKey.begin(), context.ownerKey.end());
  return owner.substr(0, owner.find('\0'));
}

void setTaskDetail(const ToolContext& context, std::string text) {
  if (context.errorDetail != nullptr) *context.errorDetail = std::move(text);
}

void notifyTaskChanged(const ToolContext& context) {
  if (context.taskChanged) context.taskChanged();
}

// Tests the prefix only: "kg-x" passes here yet has no node. Code that needs the node must still
// check the result of graphNodeOf.
bool isGraphTaskId(std::string_view id) noexcept { return id.size() >= 3 && id.starts_with("kg-"); }

std::optional<std::uint64_t> graphNodeOf(std::string_view id) noexcept {
  if (!isGraphTaskId(id)) return std::nullopt;
  auto node = support::parseUnsignedDecimal(id.substr(3));
  if (!node) return std::nullopt;
  return *node;
}

std::string formatGraphTaskId(std::uint64_t node) { return fmt::format("kg-{}", node); }

std::expected<std::string, Error> readRequiredStringArg(std::string_view input,
                                                        std::string_view key) {
  auto value = readOptionalStringArg(input, key);
  if (!value) return std::unexpected(value.error());
  // Tests whether the optional is set, not whether its text is empty, so an empty string handed
  // over by the reader is returned as a value. A reader error has already been passed on above and
  // is not turned into a "missing" error.
  if (*value) return std::move(**value);
  if (key == "subject") return std::unexpected(Error::MissingSubject);
  if (key == "taskId") return std::unexpected(Error::MissingTaskId);
  if (key == "description") return std::unexpected(Error::MissingDescription);
  if (key == "status") return std::unexpected(Error::MissingStatus);
  return std::unexpected(Error::MissingField);
}

void writeSessionTaskJson(std::string& out, const SessionTask& row, bool detail) {
  out += "{\"id\":";
  support::appendJsonString(out, row.id);
  out += ",\"subject\":";
  support::appendJsonString(out, row.subject);
  out += ",\"status\":";
  support::appendJsonString(out, sessionTaskStatusWord(row.status));
  // An owner that is absent or empty is left out, whereas blockedBy is written even when empty, as
  // [].
  if (row.owner && !row.owner->empty()) {
    out += ",\"owner\":";
    support::appendJsonString(out, *row.owner);
  }
  if (detail) {
    out += ",\"description\":";
    support::appendJsonString(out, row.description);
    if (row.activeForm && !row.activeForm->empty()) {
      out += ",\"activeForm\":";
      support::appendJsonString(out, *row.activeForm);
    }
    out += ",\"blocks\":";
    writeIdList(out, row.blocks);
  }
  out += ",\"blockedBy\":";
  writeIdList(out, row.blockedBy);
  out += '}';
}

// The reply must be an open object that already has a member, because the block starts with a
// comma.
void appendStillInProgressBlock(const ToolContext& context, std::string& reply) {
  if (context.taskList == nullptr) return;
  const std::size_t mark = reply.size();
  try {
    auto snapshot = context::snapshotInProgressTasks(*context.taskList);
    if (!snapshot || snapshot->empty()) return;
    // Counts the leading entries not claimed elsewhere, which splits the snapshot into two runs
    // and relies on the own entries coming first. With 10 own entries and 2 others, "tasks" shows
    // 8 with "omitted" 2, and "expired_claims" shows both others.
    std::size_t own = 0;
    while (own < snapshot->size() && !(*snapshot)[own].claimedElsewhere) ++own;
    const std::size_t expired = snapshot->size() - own;
    reply += ",\"still_in_progress\":{";
    if (own > 0) {
      reply += "\"tasks\":";
      writeItems(reply, *snapshot, 0, own);
      if (own > kBlockItems) fmt::format_to(std::back_inserter(reply), ",\"omitted\":{}", own - kBlockItems);
      reply += ",\"note\":";
      support::appendJsonString(reply, kOwnRowsNote);
    }
    if (expired > 0) {
      if (own > 0) reply += ',';
      reply += "\"expired_claims\":";
      writeItems(reply, *snapshot, own, snapshot->size());
      if (expired > kBlockItems) {
        fmt::format_to(std::back_inserter(reply), ",\"expired_omitted\":{}", expired - kBlockItems);
      }
      reply += ",\"expired_note\":";
      support::appendJsonString(reply, kExpiredNote);
    }
    reply += '}';
  } catch (const std::bad_alloc&) {
    // Shrinking needs no memory, so the reply returns to its state before the block and can still
    // be closed as valid JSON.
    reply.resize(mark);
  }
}

// The prefix must leave its object open, as the final brace is added here.
std::expected<std::string, Error> finishTaskReply(const ToolContext& context, std::string_view prefix) {
  try {
    std::string reply;
    reply.reserve(prefix.size() * 3 / 2 + 128);
    reply += prefix;
    appendStillInProgressBlock(context, reply);
    reply += '}';
    return reply;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void appendProjectionStats(std::string& reply, const ClosureProjectionStats& s) {
  // Retained items make a projection both partial and retryable; failed or dropped ones make it
  // partial only. With failed 1 and retained 0 the reply says partial true, retryable false.
  const bool partial = s.failed != 0 || s.dropped != 0 || s.retained != 0;
  const bool retryable = s.retained != 0;
  // Built apart and appended in one step, so a failure while formatting leaves no half-written
  // member in the reply.
  std::string member;
  member.reserve(145);
  fmt::format_to(std::back_inserter(member),
                 ",\"knowledge_projection\":{{\"explicit\":{},\"observed\":{},\"projected\":{},"
                 "\"failed\":{},\"dropped\":{},\"retained\":{},\"partial\":{},\"retryable\":{}}}",
                 s.explicitCount, s.observed, s.projected, s.failed, s.dropped, s.retained, partial,
                 retryable);
  reply += member;
}

void mirrorGraphTask(SessionTaskList& list, std::string_view id, std::string_view subject,
                     std::string_view description, SessionTaskStatus status) {
  try {
    auto guard = TaskListGuard::acquire(list);
    if (!guard) return;
    // Checked under the same guard as the push below, so two calls cannot both add the id. An
    // existing row is left as it is, even if its subject or status differs.
    if (findSessionTask(list.rows, id) != nullptr) return;
    SessionTask row;
    row.id.assign(id);
    row.subject.assign(subject);
    row.description.assign(description);
    row.status = status;
    if (status == SessionTaskStatus::in_progress) {
      // Taken from the rows before the new one is added. The claimant and the time are set only if
      // the list has a claimer; the sequence number is set either way.
      row.claimSeq = nextClaimSeq(list.rows);
      if (list.claimer) {
        row.claimedBy = *list.claimer;
        row.claimedAtMs = wallClockMs();
      }
    }
    list.rows.push_back(std::move(row));
    (void)guard->save();
  } catch (const std::bad_alloc&) {
  }
}

void dropGraphTaskMirror(SessionTaskList* list, std::uint64_t node) {
  if (list == nullptr) return;
  try {
    (void)setSessionTaskStatus(*list, formatGraphTaskId(node), SessionTaskStatus::deleted);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace engine::tools
