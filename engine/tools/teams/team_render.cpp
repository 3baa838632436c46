#include "engine/tools/teams/team_render.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr std::uint64_t hasZeroByte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// All eight bytes are printable ASCII other than "&", "<", ">" and the double quote.
constexpr bool isPlainAsciiWord(std::uint64_t w) {
  if ((w & kHighs) != 0) return false;
  if (((w - 0x20 * kOnes) & ~w & kHighs) != 0) return false;  // a byte below 0x20
  return hasZeroByte(w ^ (0x7F * kOnes)) == 0 && hasZeroByte(w ^ ('&' * kOnes)) == 0 &&
         hasZeroByte(w ^ ('<' * kOnes)) == 0 && hasZeroByte(w ^ ('>' * kOnes)) == 0 &&
         hasZeroByte(w ^ ('"' * kOnes)) == 0;
}

constexpr bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length (2 to 4) of the complete, well-formed UTF-8 sequence at s (lead byte >= 0x80),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceAt(const unsigned char* s, std::size_t available) {
  const unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return available >= 2 && isContinuation(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (available < 3 || !isContinuation(s[2])) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (available < 4 || !isContinuation(s[2]) || !isContinuation(s[3])) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi ? 4 : 0;
  }
  return 0;
}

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
  // Output goes through a small buffer flushed in 4 KiB pieces: no per-byte growth checks, and
  // no zero-filled worst-case reservation (an escaped byte may take six).
  constexpr std::size_t kBuffer = 4096;
  // One step takes at most 8 input bytes (plus the tail of a sequence begun in them), each
  // written as at most 6 bytes.
  constexpr std::size_t kHeadroom = 64;
  char buffer[kBuffer + kHeadroom];
  char* p = buffer;
  const auto flush = [&] {
    out.append(buffer, static_cast<std::size_t>(p - buffer));
    p = buffer;
  };
  const auto put = [&p](std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  out.reserve(out.size() + n);
  while (i < n) {
    if (p >= buffer + kBuffer) flush();
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (isPlainAsciiWord(word)) {
        std::memcpy(p, s + i, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    // A word that needs work is taken byte by byte before the next word is tried.
    const std::size_t stop = std::min(n, i + 8);
    while (i < stop) {
      const unsigned char c = s[i];
      if (kPlainByte[c]) {
        *p++ = static_cast<char>(c);
        ++i;
        continue;
      }
      ++i;
      switch (c) {
        case '&': put("&amp;"); continue;
        case '<': put("&lt;"); continue;
        case '>': put("&gt;"); continue;
        case '"': put("&quot;"); continue;
        default: break;
      }
      const std::size_t length = c < 0x80 ? 0 : utf8SequenceAt(s + i - 1, n - i + 1);
      if (length == 0) {  // a control byte, DEL, or a byte that starts no valid sequence
        put(kReplacement);
        continue;
      }
      std::memcpy(p, s + i - 1, length);
      p += length;
      i += length - 1;
    }
  }
  flush();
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
