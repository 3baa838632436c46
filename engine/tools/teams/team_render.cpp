/*
 * Turns a teammate's inbox into text for the model. Each pass picks the messages of one kind of
 * sender, leaves protocol messages alone, checks the sender's ids against the reader's lead
 * session and the team config, and appends an XML-like block for those that pass. Everything taken
 * from a message goes through the escaper, whose byte table and block mask describe the same set
 * of special bytes. The functions keep no state between calls; the output text and the consumed
 * list belong to the caller and grow across passes.
 */
#include "engine/tools/teams/team_render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "engine/support/block_escape.h"
#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/teams/team_store.h"
#include "platform/json/document.h"

namespace engine::tools::teams {

namespace {

namespace json = platform::json;

using support::block_escape::kReplacement;

// The order is tied to TeammateMessageType: index i becomes value i + 1, so "idle_notification" at
// 0 gives 1 and "mode_set_request" at 10 gives 11. Insert or reorder in both places together.
constexpr std::array<std::string_view, 11> kProtocolTypes = {
    "idle_notification",          "permission_request",          "permission_response",
    "sandbox_permission_request", "sandbox_permission_response", "shutdown_request",
    "shutdown_approved",          "shutdown_rejected",           "task_assignment",
    "team_permission_update",     "mode_set_request",
};

// XML text: the four bytes XML text escapes become entities, and U+FFFD replaces every control
// byte other than tab, LF and CR, and DEL.
constexpr std::array<support::EscapedAscii, 128> kXmlAscii = [] {
  // Starts with each ASCII byte standing for itself, then overrides the exceptions, so a byte not
  // named below is copied.
  std::array<support::EscapedAscii, 128> table = support::identityAsciiTable();
  for (unsigned char c = 0; c < 0x20; ++c) {
    if (c != '\t' && c != '\n' && c != '\r') support::setEscapedAscii(table, c, kReplacement);
  }
  support::setEscapedAscii(table, 0x7F, kReplacement);
  support::setEscapedAscii(table, '&', "&amp;");
  support::setEscapedAscii(table, '<', "&lt;");
  support::setEscapedAscii(table, '>', "&gt;");
  support::setEscapedAscii(table, '"', "&quot;");
  return table;
}();

// The rules the shared block escaper works by. workMask has to flag each byte that kAscii changes
// and each byte from 0x80 up, which needs the UTF-8 check; change the table and the SSE2 branch
// together.
struct XmlTextRules {
  static constexpr const std::array<support::EscapedAscii, 128>& kAscii = kXmlAscii;
  // Bit k set when byte k of the 16 at s needs work.
  static unsigned workMask(const unsigned char* s) noexcept {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Signed, bytes below 0x20 and bytes from 0x80 up are both less than 0x20.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    // Tab, LF and CR are below 0x20 but are copied; the andnot below takes them out of low.
    const __m128i kept = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    // '<' and '>' differ only in bit 1, the double quote and '&' only in bit 2.
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
    // 0x22 | 0x04 is 0x26, and 0x26 stays 0x26; no other byte gives that result, so one compare
    // finds both.
    const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
    const __m128i work =
        _mm_or_si128(_mm_andnot_si128(kept, low), _mm_or_si128(_mm_or_si128(angle, quoteAmp), del));
    // One bit per byte, the lowest for the first: a block whose only special byte is '<' at index
    // 2 gives 4.
    return static_cast<unsigned>(_mm_movemask_epi8(work));
#else
    return support::block_escape::tableMask<XmlTextRules>(s);
#endif
  }
};

bool isValidId(const std::optional<std::string>& id) { return id && support::parseLeaseId(*id).has_value(); }

// The sender check: only the current lead session and current teammates reach the model.
bool isAcceptedSender(const TeammateMailReader& reader, const support::MailboxMessage& message) {
  if (!isValidId(message.sessionId) || !isValidId(message.leaseId)) return false;
  if (*message.sessionId != reader.leadSessionId) return false;
  const std::string sender = sanitizeMemberName(message.from);
  if (sender == kTeamLeadName) return *message.leaseId == reader.leadSessionId;
  // Read again for each teammate message that gets this far, so a change of membership counts at
  // once. A config that cannot be read refuses the sender.
  const std::optional<TeamConfig> config = readTeamConfig(reader.configPath);
  if (!config) return false;
  const TeamMember* member = findTeamMember(config->members, sender);
  // Both message ids are known to be present by now, so a member cannot match on ids that are
  // missing on both sides.
  return member != nullptr && member->sessionId == message.sessionId && member->leaseId == message.leaseId;
}

}  // namespace

TeammateMessageType parseTeammateMessageType(std::string_view text) {
  const std::string_view trimmed = support::trimAnyOf(text, " \t\r\n");
  // Cheap way out for ordinary prose, which is not handed to the JSON parser.
  if (trimmed.empty() || trimmed.front() != '{') return TeammateMessageType::Plain;
  try {
    // One member of a message of any size is read: no tree is built.
    json::Document document;
    auto parsed = document.parse(trimmed, json::Limits{.maxBytes = 0xFFFFFFFFu});
    if (!parsed || !parsed->isObject()) return TeammateMessageType::Plain;
    const std::optional<json::Node> type = parsed->find("type");
    const std::optional<std::string_view> name = !type ? std::nullopt : type->asString();
    if (!name) return TeammateMessageType::Plain;
    for (std::size_t i = 0; i < kProtocolTypes.size(); ++i) {
      if (*name == kProtocolTypes[i]) return static_cast<TeammateMessageType>(i + 1);
    }
  } catch (const std::bad_alloc&) {
  }
  return TeammateMessageType::Plain;
}

void escapeXmlText(std::string& out, std::string_view text) { support::appendBlockEscaped<XmlTextRules>(out, text); }

// Colour and summary depend on presence, not content: an empty summary still writes summary="". A
// quote inside a value becomes &quot;, so it cannot end the attribute early.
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
    // The two passes split the inbox on this test, so each message belongs to exactly one of them.
    if ((message.from == kTeamLeadName) != leadPass) continue;
    if (parseTeammateMessageType(message.text) != TeammateMessageType::Plain) continue;
    const bool accepted = isAcceptedSender(reader, message);
    if (accepted) {
      // A block that cannot be built leaves its message unread for a later poll.
      try {
        // Built apart from output, so running out of memory while rendering leaves no half block
        // there.
        std::string block;
        renderTeammateBlock(block, message);
        if (!output.empty()) output += "\n\n";
        output += block;
      } catch (const std::bad_alloc&) {
        continue;
      }
    }
    try {
      // Refused messages arrive here as well as rendered ones; without that they would be looked
      // at again on every poll.
      consumed.push_back(message);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

}  // namespace engine::tools::teams
