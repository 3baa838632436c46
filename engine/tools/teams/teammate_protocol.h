// The protocol messages an in-process teammate writes and the ones it answers: the idle
// notification after every run, the shutdown approval of a genuine shutdown request, the rule
// that tells a genuine request from a forged one, and the marking of consumed messages as read.
//
// Every message a teammate writes goes into the lead's inbox through mailboxAppend with the
// teammate's identity: from = its name, color = its colour (when it has one), no summary,
// session_id = the lead session id, lease_id = its own lease id.
//
// A shutdown request is genuine only when it comes from exactly "team-lead" and carries a session
// id and a lease id that are both well-formed ids equal to the lead session the teammate was
// spawned with. Authenticity rests on those ids in config.json, readable by the user's local
// processes: that is the boundary this check keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/mailbox.h"

namespace engine::tools::teams {

// Who writes: what the teammate's mail carries.
struct TeammateIdentity {
  std::string_view name;
  std::string_view agentId;
  std::optional<std::string_view> color;
  std::string_view leadSessionId;  // 24 characters
  std::string_view leaseId;        // 24 characters
  std::string_view leadInboxPath;
};

// The idle notification's text: {"type":"idle_notification","from","session_id","lease_id",
// "timestamp","idleReason"[,"stopReason"][,"failureReason"]}, compact, all values strings.
[[nodiscard]] std::string formatIdleNotification(const TeammateIdentity& who, std::string_view timestamp,
                                                 std::string_view idleReason,
                                                 std::optional<std::string_view> stopReason,
                                                 std::optional<std::string_view> failureReason);

// Appends the idle notification (the current UTC time as its timestamp) to the lead's inbox. A
// failed append is logged (WARN, "swarm": "idle notification delivery failed for <agent id>:
// <error>") and returned.
std::expected<void, Error> writeIdleNotification(const TeammateIdentity& who, std::string_view idleReason,
                                                 std::optional<std::string_view> stopReason = std::nullopt,
                                                 std::optional<std::string_view> failureReason = std::nullopt);

// The raw body of the first "request_id" string value in the text, escapes left as they are;
// empty when there is none.
[[nodiscard]] std::string_view firstRequestId(std::string_view text) noexcept;

// {"type":"shutdown_approved","from","request_id","session_id","lease_id"}; the request id is
// copied byte for byte.
[[nodiscard]] std::string formatShutdownApproval(const TeammateIdentity& who, std::string_view requestId);

// The rule above, for a message whose type is shutdown_request.
[[nodiscard]] bool isGenuineShutdownRequest(const support::MailboxMessage& message,
                                            std::string_view leadSessionId) noexcept;

// Marks the consumed messages read under the inbox lock: each at its recorded position when the
// message there has the same from, timestamp, text, session id and lease id, else the first
// unread message that matches on those five; a message matching nothing is skipped. The list is
// written back in any case. Errors: the inbox's, the lock's, the read's and the write's.
[[nodiscard]] std::expected<void, Error> markInboxMessagesRead(std::string_view inboxPath,
                                                               const support::MailboxList& consumed);

}  // namespace engine::tools::teams
