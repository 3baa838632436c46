// How a teammate's mail becomes its next user message: the protocol classification of a message
// text, the sender check against the team's records, and the teammate-message blocks.
//
// A block reads
//   <teammate-message teammate_id="FROM" color="C" summary="S">\nTEXT\n</teammate-message>
// (color and summary only when the message has them; every inserted text escaped with
// escapeXmlText); blocks are joined by a blank line, the lead's first, since the runner renders
// a lead pass and then a teammate pass into one text.
//
// Only the current lead session and current teammates reach the model: a message must carry a
// session id and a lease id, both well formed, the session id the teammate's lead session; a
// "team-lead" sender must carry the lead session as lease too, any other sender must be the
// config's member of that name with exactly those ids. A refused message is consumed unrendered
// (the runner marks it read); protocol messages are left alone for the runner.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/mailbox.h"

namespace engine::tools::teams {

// The protocol vocabulary; the value is the position, 0 a plain message.
enum class TeammateMessageType : std::uint8_t {
  Plain = 0,
  IdleNotification = 1,
  PermissionRequest = 2,
  PermissionResponse = 3,
  SandboxPermissionRequest = 4,
  SandboxPermissionResponse = 5,
  ShutdownRequest = 6,
  ShutdownApproved = 7,
  ShutdownRejected = 8,
  TaskAssignment = 9,
  TeamPermissionUpdate = 10,
  ModeSetRequest = 11,
};

// The type of a message text: trimmed of blanks, tabs, CR and LF, a JSON object whose "type" is
// a string equal byte for byte to one of the eleven names; anything else is Plain. Never fails.
[[nodiscard]] TeammateMessageType parseTeammateMessageType(std::string_view text);

// Appends the text with "&", "<", ">" and the double quote as entities, control bytes other than
// tab, LF and CR (and 0x7F) as U+FFFD, and each byte that does not start a complete valid UTF-8
// sequence as U+FFFD; valid sequences and the apostrophe are copied.
void escapeXmlText(std::string& out, std::string_view text);

// Appends one message's block (no separator).
void renderTeammateBlock(std::string& out, const support::MailboxMessage& message);

// Who reads the mail: the teammate's lead session id and its team's config path.
struct TeammateMailReader {
  std::string_view leadSessionId;
  std::string_view configPath;
};

// One pass over the messages in inbox order: those of this pass ("team-lead" senders when
// leadPass, the others when not) that are plain are checked; accepted ones are rendered into
// `output` ("\n\n" before a block when it is not empty) and copied with their positions into
// `consumed`, refused ones only copied into `consumed`. OutOfMemory when `consumed` cannot grow.
[[nodiscard]] std::expected<void, Error> renderTeammateMessages(const TeammateMailReader& reader,
                                                                std::string& output,
                                                                const support::MailboxList& messages,
                                                                bool leadPass,
                                                                support::MailboxList& consumed);

}  // namespace engine::tools::teams
