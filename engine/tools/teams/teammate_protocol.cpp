/*
 * Builds the JSON texts a teammate sends to its lead, decides whether a shutdown message comes
 * from the lead session, and flags consumed inbox messages as read. The texts are put together by
 * plain appends, so the order of the calls is the order of the keys. The approval takes the
 * request id in the still-escaped form that firstRequestId returns. Nothing is kept in memory
 * between calls; what lasts is in the inbox files.
 */
#include "engine/tools/teams/teammate_protocol.h"

#include <new>

#include "engine/support/json_escape.h"
#include "engine/support/lock_file.h"
#include "engine/support/logger.h"
#include "engine/support/time_ordered_id.h"
#include "engine/support/timestamp.h"
#include "engine/tools/agents/agent_tool_input.h"
#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/team_store.h"

namespace engine::tools::teams {
namespace {

// Writes the leading comma itself, so the object must already hold a member. The key goes in
// unescaped and has to be a plain literal; only the value is escaped.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  support::writeJsonString(out, value);
}

MailboxPost postFrom(const TeammateIdentity& who, std::string_view text) {
  return MailboxPost{.from = who.name,
                     .text = text,
                     .color = who.color,
                     .summary = std::nullopt,
                     .sessionId = who.leadSessionId,
                     .leaseId = who.leaseId};
}

// The read flag and the position are left out, since both may differ between the consumed copy and
// the file's entry. Messages equal in all five fields cannot be told apart here, so the caller
// tries the position first.
bool sameMessage(const support::MailboxMessage& a, const support::MailboxMessage& b) noexcept {
  return a.sessionId == b.sessionId && a.leaseId == b.leaseId && a.from == b.from &&
         a.timestamp == b.timestamp && a.text == b.text;
}

}  // namespace

std::string formatIdleNotification(const TeammateIdentity& who, std::string_view timestamp,
                                   std::string_view idleReason, std::optional<std::string_view> stopReason,
                                   std::optional<std::string_view> failureReason) {
  std::string out = "{\"type\":\"idle_notification\"";
  appendMember(out, "from", who.name);
  appendMember(out, "session_id", who.leadSessionId);
  appendMember(out, "lease_id", who.leaseId);
  appendMember(out, "timestamp", timestamp);
  appendMember(out, "idleReason", idleReason);
  if (stopReason) appendMember(out, "stopReason", *stopReason);
  if (failureReason) appendMember(out, "failureReason", *failureReason);
  out += '}';
  return out;
}

std::expected<void, Error> writeIdleNotification(const TeammateIdentity& who, std::string_view idleReason,
                                                 std::optional<std::string_view> stopReason,
                                                 std::optional<std::string_view> failureReason) {
  std::string text;
  try {
    text = formatIdleNotification(who, support::formatIsoTimestampMs(unixNowMs()), idleReason, stopReason,
                                  failureReason);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // The post holds a view of the text, so the string has to live until the append returns.
  auto sent = mailboxAppend(who.leadInboxPath, postFrom(who, text));
  if (!sent) {
    support::logCallSite("swarm", support::LogLevel::Warn, "idle notification delivery failed for {}: {}",
                         who.agentId, errorName(sent.error()));
  }
  return sent;
}

std::string_view firstRequestId(std::string_view text) noexcept {
  // A missing id and an empty one look the same to the caller.
  return agents::rawStringField(text, "request_id").value_or(std::string_view{});
}

std::string formatShutdownApproval(const TeammateIdentity& who, std::string_view requestId) {
  std::string out = "{\"type\":\"shutdown_approved\"";
  appendMember(out, "from", who.name);
  // The id goes back exactly as the request wrote it, escapes and all, so the lead can match it.
  out += ",\"request_id\":\"";
  // With the raw id a\"b, appendMember would escape the backslash and the quote again and send
  // a\\\"b. The id must therefore be a raw JSON string body, as a bare quote in it would end the
  // value early.
  out += requestId;
  out += '"';
  appendMember(out, "session_id", who.leadSessionId);
  appendMember(out, "lease_id", who.leaseId);
  out += '}';
  return out;
}

bool isGenuineShutdownRequest(const support::MailboxMessage& message, std::string_view leadSessionId) noexcept {
  if (message.from != kTeamLeadName) return false;
  if (!message.sessionId || !message.leaseId) return false;
  // Checked apart from the equality below, so that an ill-formed lead session id, such as an empty
  // one, cannot be matched by a message carrying the same ill-formed ids.
  if (!support::parseLeaseId(*message.sessionId) || !support::parseLeaseId(*message.leaseId)) return false;
  // The lead's mail carries its session id in both fields, while mail built by postFrom carries
  // the teammate's own lease id and so does not pass.
  return *message.sessionId == leadSessionId && *message.leaseId == leadSessionId;
}

std::expected<void, Error> markInboxMessagesRead(std::string_view inboxPath,
                                                 const support::MailboxList& consumed) {
  if (auto made = ensureInboxFile(inboxPath); !made) return std::unexpected(made.error());
  auto lock = support::fileLockAcquire(inboxPath, kTeamLockOptions);
  if (!lock) return std::unexpected(lock.error());
  auto messages = parseMailboxMessages(inboxPath);
  if (!messages) return std::unexpected(messages.error());
  for (const support::MailboxMessage& wanted : consumed) {
    // The file may have been rewritten since the message was consumed, so the position is
    // bounds-checked and its entry compared before it is used.
    if (wanted.position < messages->size() && sameMessage((*messages)[wanted.position], wanted)) {
      (*messages)[wanted.position].read = true;
      continue;
    }
    for (support::MailboxMessage& candidate : *messages) {
      // Skipping entries already read lets two consumed twins with stale positions mark two
      // different entries instead of the same one twice.
      if (!candidate.read && sameMessage(candidate, wanted)) {
        candidate.read = true;
        break;
      }
    }
  }
  auto written = writeMailboxMessages(inboxPath, *messages);
  support::fileLockRelease(*lock);
  return written;
}

}  // namespace engine::tools::teams
