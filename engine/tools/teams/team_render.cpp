#include "engine/tools/teams/team_render.h"

#include <array>
#include <new>
#include <optional>

#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/teams/team_store.h"
#include "platform/json/parse.h"

namespace engine::tools::teams {

namespace {

namespace json = platform::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr std::array<std::string_view, 11> kProtocolTypes = {
    "idle_notification",          "permission_request",          "permission_response",
    "sandbox_permission_request", "sandbox_permission_response", "shutdown_request",
    "shutdown_approved",          "shutdown_rejected",           "task_assignment",
    "team_permission_update",     "mode_set_request",
};

// Bytes copied as they are: printable ASCII but the four that XML text escapes, and tab, LF, CR.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[static_cast<std::size_t>(c)] = true;
  plain['&'] = plain['<'] = plain['>'] = plain['"'] = false;
  plain['\t'] = plain['\n'] = plain['\r'] = true;
  return plain;
}();

bool isValidId(const std::optional<std::string>& id) { return id && support::parseLeaseId(*id).has_value(); }

// The sender check: only the current lead session and current teammates reach the model.
bool isAcceptedSender(const TeammateMailReader& reader, const support::MailboxMessage& message) {
  if (!isValidId(message.sessionId) || !isValidId(message.leaseId)) return false;
  if (*message.sessionId != reader.leadSessionId) return false;
  const std::string sender = sanitizeMemberName(message.from);
  if (sender == kTeamLeadName) return *message.leaseId == reader.leadSessionId;
  const std::optional<TeamConfig> config = readTeamConfig(reader.configPath);
  if (!config) return false;
  const TeamMember* member = findTeamMember(config->members, sender);
  return member != nullptr && member->sessionId == message.sessionId && member->leaseId == message.leaseId;
}

}  // namespace

TeammateMessageType parseTeammateMessageType(std::string_view text) {
  const std::string_view trimmed = support::trimAnyOf(text, " \t\r\n");
  if (trimmed.empty() || trimmed.front() != '{') return TeammateMessageType::Plain;
  try {
    auto parsed = json::parse(trimmed, json::Limits{.maxBytes = 0xFFFFFFFFu});
    if (!parsed || !parsed->isObject()) return TeammateMessageType::Plain;
    const json::Value* type = parsed->find("type");
    const std::optional<std::string_view> name = type == nullptr ? std::nullopt : type->asString();
    if (!name) return TeammateMessageType::Plain;
    for (std::size_t i = 0; i < kProtocolTypes.size(); ++i) {
      if (*name == kProtocolTypes[i]) return static_cast<TeammateMessageType>(i + 1);
    }
  } catch (const std::bad_alloc&) {
  }
  return TeammateMessageType::Plain;
}

void escapeXmlText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs no change in one piece.
    const std::size_t start = i;
    while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
    if (i > start) out.append(text.data() + start, i - start);
    if (i >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    if (byte < 0x80) {  // a control byte or DEL
      out += kReplacement;
      ++i;
      continue;
    }
    const std::size_t length = support::utf8SequenceLength(text, i);
    if (length >= 2) {
      out.append(text.data() + i, length);
      i += length;
    } else {
      out += kReplacement;
      ++i;
    }
  }
}

void renderTeammateBlock(std::string& out, const support::MailboxMessage& message) {
  out += "<teammate-message teammate_id=\"";
  escapeXmlText(out, message.from);
  out += '"';
  if (message.color) {
    out += " color=\"";
    escapeXmlText(out, *message.color);
    out += '"';
  }
  if (message.summary) {
    out += " summary=\"";
    escapeXmlText(out, *message.summary);
    out += '"';
  }
  out += ">\n";
  escapeXmlText(out, message.text);
  out += "\n</teammate-message>";
}

std::expected<void, Error> renderTeammateMessages(const TeammateMailReader& reader, std::string& output,
                                                  const support::MailboxList& messages, bool leadPass,
                                                  support::MailboxList& consumed) {
  for (const support::MailboxMessage& message : messages) {
    if ((message.from == kTeamLeadName) != leadPass) continue;
    if (parseTeammateMessageType(message.text) != TeammateMessageType::Plain) continue;
    const bool accepted = isAcceptedSender(reader, message);
    if (accepted) {
      // A block that cannot be built leaves its message unread for a later poll.
      try {
        std::string block;
        renderTeammateBlock(block, message);
        if (!output.empty()) output += "\n\n";
        output += block;
      } catch (const std::bad_alloc&) {
        continue;
      }
    }
    try {
      consumed.push_back(message);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

}  // namespace engine::tools::teams
