#include "engine/tools/teams/team_render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/support/text.h"
#include "engine/support/time_ordered_id.h"
#include "engine/tools/teams/team_store.h"
#include "platform/json/parse.h"

namespace engine::tools::teams {

namespace {

namespace json = platform::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// U+FFFD padded to a word of four bytes, for a fixed-size copy.
constexpr unsigned char kReplacementWord[4] = {0xEF, 0xBF, 0xBD, 0x00};

constexpr std::array<std::string_view, 11> kProtocolTypes = {
    "idle_notification",          "permission_request",          "permission_response",
    "sandbox_permission_request", "sandbox_permission_response", "shutdown_request",
    "shutdown_approved",          "shutdown_rejected",           "task_assignment",
    "team_permission_update",     "mode_set_request",
};

// What an ASCII byte is written as: itself, an entity for the four that XML text escapes, or
// U+FFFD for a control byte other than tab, LF and CR and for DEL. Kept as eight bytes so that a
// writer stores one word and advances by the length.
struct AsciiOutput {
  char bytes[8];
  std::uint8_t length;
};

constexpr std::array<AsciiOutput, 128> kAsciiOutput = [] {
  std::array<AsciiOutput, 128> table{};
  const auto set = [&table](unsigned char c, std::string_view piece) {
    AsciiOutput& entry = table[c];
    for (std::size_t k = 0; k < piece.size(); ++k) entry.bytes[k] = piece[k];
    entry.length = static_cast<std::uint8_t>(piece.size());
  };
  for (unsigned c = 0; c < 128; ++c) {
    if (c < 0x20 || c == 0x7F) {
      set(static_cast<unsigned char>(c), kReplacement);
    } else {
      table[c].bytes[0] = static_cast<char>(c);
      table[c].length = 1;
    }
  }
  for (const unsigned char c : {'\t', '\n', '\r'}) {
    table[c] = AsciiOutput{};
    table[c].bytes[0] = static_cast<char>(c);
    table[c].length = 1;
  }
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&quot;");
  return table;
}();

// Bytes the block scan stops at: every byte written other than as itself, and every byte from
// 0x80 up (a sequence is checked before it is copied).
constexpr std::array<bool, 256> kNeedsWork = [] {
  std::array<bool, 256> work{};
  for (unsigned c = 0; c < 256; ++c) work[c] = c >= 0x80 || kAsciiOutput[c].length != 1;
  return work;
}();

constexpr std::size_t kBlock = 16;

// Bit k set when byte k of the 16 at s needs work.
inline unsigned needsWorkMask(const unsigned char* s) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  // Signed, bytes below 0x20 and bytes from 0x80 up are both less than 0x20.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i kept = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  // '<' and '>' differ only in bit 1, the double quote and '&' only in bit 2.
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  const __m128i work =
      _mm_or_si128(_mm_andnot_si128(kept, low), _mm_or_si128(_mm_or_si128(angle, quoteAmp), del));
  return static_cast<unsigned>(_mm_movemask_epi8(work));
#else
  unsigned mask = 0;
  for (std::size_t k = 0; k < kBlock; ++k) mask |= static_cast<unsigned>(kNeedsWork[s[k]]) << k;
  return mask;
#endif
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

namespace {

// Writes the byte at s[i] or the sequence it starts at p, reading no further than n; returns the
// number of bytes read. p has room for eight bytes.
inline std::size_t escapeOne(char*& p, const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    const AsciiOutput& entry = kAsciiOutput[c];
    std::memcpy(p, entry.bytes, sizeof entry.bytes);
    p += entry.length;
    return 1;
  }
  const std::size_t length = utf8SequenceAt(s + i, n - i);
  if (length == 0) {  // a byte that starts no valid sequence
    std::memcpy(p, kReplacement.data(), kReplacement.size());
    p += kReplacement.size();
    return 1;
  }
  std::memcpy(p, s + i, length);
  p += length;
  return length;
}

// Writes the escaped form of the text from s[i] at p until i reaches stop, and returns where the
// input stopped: at stop, or at most kOverrun bytes past it, since a 16-byte block begun before
// stop is finished. p has room for six bytes per byte read plus 2 * kBlock.
//
// A block of 16 bytes is scanned once for the bytes that need work; the plain bytes before each
// are stored as one 16-byte copy (the excess is overwritten next), the byte or sequence at it is
// written, and the bits of bytes a sequence took are dropped. A sequence may end past the block,
// the next block then starts after it. Blocks are taken while 32 bytes remain, so each 16-byte
// copy stays inside the text; the tail goes byte by byte.
constexpr std::size_t kOverrun = kBlock + 3;

std::size_t escapeRange(char*& out, const unsigned char* s, std::size_t i, std::size_t stop, std::size_t n) {
  char* p = out;
  while (i < stop && i + 2 * kBlock <= n) {
    unsigned mask = needsWorkMask(s + i);
    std::size_t done = 0;  // bytes of the block written
    while (mask != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mask));
      std::memcpy(p, s + i + done, kBlock);
      p += k - done;
      done = k;
      if (s[i + k] < 0x80) {
        const AsciiOutput& entry = kAsciiOutput[s[i + k]];
        std::memcpy(p, entry.bytes, sizeof entry.bytes);
        p += entry.length;
        ++done;
      } else {
        // 32 bytes remain from the block start, so four bytes can be copied whatever the length.
        const std::size_t length = utf8SequenceAt(s + i + k, n - i - k);
        std::memcpy(p, length == 0 ? kReplacementWord : s + i + k, 4);
        p += length == 0 ? kReplacement.size() : length;
        done += length == 0 ? 1 : length;
      }
      mask = done >= kBlock ? 0 : mask & (~0u << done);
    }
    if (done < kBlock) {
      std::memcpy(p, s + i + done, kBlock);
      p += kBlock - done;
      done = kBlock;
    }
    i += done;
  }
  while (i < stop) i += escapeOne(p, s, i, n);
  out = p;
  return i;
}

}  // namespace

void escapeXmlText(std::string& out, std::string_view text) {
  // The output is written straight into the string, a piece of input at a time, each piece given
  // room for its worst case (six bytes a byte) without the room being filled first.
  constexpr std::size_t kPiece = 16384;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = std::min(n, i + kPiece);
    const std::size_t room = 6 * (stop - i + kOverrun) + 2 * kBlock;
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + room, [&](char* data, std::size_t) {
      char* p = data + before;
      i = escapeRange(p, s, i, stop, n);
      return static_cast<std::size_t>(p - data);
    });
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
