#include "engine/journal/journal_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codec/hex_digit.h"
#include "platform/crypto/sha256.h"

namespace engine::journal {

namespace {

// Keys and digests are written in lower case only: an upper-case digit is refused.
using platform::codec::lowerHexValue;

// Byte-wise range tests on eight bytes in one word. A byte's high bit says whether it lies in
// the range; the tests hold for bytes below 0x80 only, so callers also refuse any byte whose
// own high bit is set.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kLowNibbles = 0x0f0f0f0f0f0f0f0full;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// High bit of each byte set when the byte (below 0x80) is within [lo, hi].
constexpr std::uint64_t bytesWithin(std::uint64_t w, std::uint8_t lo, std::uint8_t hi) noexcept {
  const std::uint64_t atLeastLo = ((w | kHighBits) - kOnes * lo) & kHighBits;
  const std::uint64_t aboveHi = ((w | kHighBits) - kOnes * (hi + 1u)) & kHighBits;
  return atLeastLo & ~aboveHi;
}
constexpr std::uint64_t hexDigitBits(std::uint64_t w) noexcept { return bytesWithin(w, '0', '9'); }
constexpr std::uint64_t hexLetterBits(std::uint64_t w) noexcept { return bytesWithin(w, 'a', 'f'); }

// The digest's bytes are the key: no hex round trip. One hasher per thread, reset by each
// digest, so that no hashing context is made per key.
JournalKey sha256Key(std::string_view bytes) {
  thread_local platform::crypto::Sha256 hasher;
  hasher.update(bytes);
  return hasher.digest();
}

constexpr std::string_view kCheckerFailureNames[] = {
    "request_oversize", "config_invalid", "checker_open_failed", "checker_not_regular",
    "checker_size_invalid", "checker_read_failed", "checker_changed_during_hash", "checker_hash_mismatch",
    "spawn_failed", "pipe_failed", "read_failed", "timeout", "aborted", "output_capped", "checker_nonzero",
    "checker_stderr", "checker_changed_after_execution", "malformed_verdict", "verdict_schema_mismatch",
    "checker_version_mismatch", "verdict_binding_mismatch", "inconsistent_verdict",
};

}  // namespace

JournalKey digestText(std::string_view text) { return sha256Key(text); }

JournalKey digestRecurringText(std::string_view text) {
  constexpr std::size_t kLongest = 64;
  constexpr std::size_t kSlots = 16;
  if (text.size() > kLongest) return sha256Key(text);
  struct Slot {
    std::uint8_t size = 0;
    bool full = false;
    std::array<char, kLongest> bytes{};
    JournalKey digest{};
  };
  thread_local std::array<Slot, kSlots> cache{};
  std::size_t h = text.size();
  for (const char c : text) h = h * 31 + static_cast<unsigned char>(c);
  Slot& slot = cache[h % kSlots];
  if (slot.full && std::string_view(slot.bytes.data(), slot.size) == text)
    return slot.digest;
  slot.digest = sha256Key(text);
  slot.size = static_cast<std::uint8_t>(text.size());
  if (!text.empty()) std::memcpy(slot.bytes.data(), text.data(), text.size());
  slot.full = true;
  return slot.digest;
}

JournalKey runKey(std::string_view runId) { return sha256Key(runId); }

std::optional<JournalKey> attemptKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  JournalKey key{};
  if constexpr (std::endian::native == std::endian::little) {
    // Eight digits at a time: checked and turned into four bytes in one register.
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      std::uint64_t w;
      std::memcpy(&w, hex.data() + 8 * i, 8);
      const std::uint64_t letters = hexLetterBits(w);
      bad |= ~(hexDigitBits(w) | letters) | w;
      // Each byte's value: its low nibble, plus 9 for "a"-"f".
      std::uint64_t v = (w & kLowNibbles) + (letters >> 7) * 9;
      // The first digit of each pair is the high nibble of its byte.
      v = ((v & 0x00ff00ff00ff00ffull) << 4) | ((v >> 8) & 0x00ff00ff00ff00ffull);
      v = (v | (v >> 8)) & 0x0000ffff0000ffffull;
      v = (v | (v >> 16)) & 0x00000000ffffffffull;
      const auto four = static_cast<std::uint32_t>(v);
      std::memcpy(key.data() + 4 * i, &four, 4);
    }
    if ((bad & kHighBits) != 0) return std::nullopt;
  } else {
    int bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = lowerHexValue(hex[2 * i]);
      const int lo = lowerHexValue(hex[2 * i + 1]);
      bad |= hi | lo;
      key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (bad < 0) return std::nullopt;
  }
  return key;
}

JournalKey ruleFilterKey(std::string_view dispatchId, std::uint8_t phase) {
  std::string buf("quarniks-project-rule-filter-key-v1");
  buf.push_back('\0');
  buf.append(dispatchId);
  buf.push_back(static_cast<char>(phase));
  return sha256Key(buf);
}

JournalKey formalPairKey(std::string_view dispatchId, std::string_view candidateId, std::uint8_t operation) {
  std::string buf("quarniks-formal-pair-key-v1");
  buf.push_back('\0');
  buf.append(dispatchId);
  buf.push_back('\0');
  buf.append(candidateId);
  buf.push_back((operation & 0x2) != 0 ? '\1' : '\0');
  return sha256Key(buf);
}

JournalKey formalEventKey(std::string_view dispatchId, std::string_view candidateId, std::uint8_t operation,
                          std::string_view requestSha256) {
  std::string buf("quarniks-formal-event-key-v3");
  buf.push_back('\0');
  buf.append(dispatchId);
  buf.push_back('\0');
  buf.append(candidateId);
  buf.push_back(static_cast<char>(operation & 0x3));
  buf.append(requestSha256);
  return sha256Key(buf);
}

bool isLowerHex(std::string_view text) noexcept {
  // No early exit: the texts checked here are short. Eight bytes at a time, then the rest.
  std::size_t i = 0;
  std::uint64_t badWords = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    badWords |= ~(hexDigitBits(w) | hexLetterBits(w)) | w;
  }
  int bad = 0;
  for (; i < text.size(); ++i) bad |= lowerHexValue(text[i]);
  return bad >= 0 && (badWords & kHighBits) == 0;
}

bool isDigestHex(std::string_view text) noexcept { return text.size() == 64 && isLowerHex(text); }

bool isZeroDigestHex(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

bool replayClassIsValid(const tools::ReplayClass& rc) noexcept {
  switch (rc.kind) {
    case tools::ReplayKind::Never:
    case tools::ReplayKind::ReadOnly:
      return true;
    case tools::ReplayKind::Idempotent:
    case tools::ReplayKind::Reobservable:
      return isDigestHex(rc.digest) && !isZeroDigestHex(rc.digest);
  }
  return false;
}

bool isCheckerFailureName(std::string_view text) noexcept {
  if (text.size() < 4 || text.size() > 31) return false;
  return std::find(std::begin(kCheckerFailureNames), std::end(kCheckerFailureNames), text) !=
         std::end(kCheckerFailureNames);
}

bool sameRuleBinding(const RuleBinding& a, const RuleBinding& b) noexcept {
  return a.bundleRevision == b.bundleRevision && a.activeRuleCount == b.activeRuleCount &&
         a.projectSha256 == b.projectSha256 && a.bundleSha256 == b.bundleSha256 &&
         a.kernelSha256 == b.kernelSha256;
}

bool sameFormalBinding(const FormalBinding& a, const FormalBinding& b) noexcept {
  return a.bundleRevision == b.bundleRevision && a.projectSha256 == b.projectSha256 &&
         a.bundleSha256 == b.bundleSha256 && a.kernelSha256 == b.kernelSha256 && a.shadow == b.shadow;
}

}  // namespace engine::journal
