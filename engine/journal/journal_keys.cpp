#include "engine/journal/journal_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codec/hex_digit.h"
#include "platform/crypto/sha256.h"

namespace engine::journal {

namespace {

// Keys and digests are written in lower case only: an upper-case digit is refused.
using platform::codec::lowerHexValue;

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
  int bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = lowerHexValue(hex[2 * i]);
    const int lo = lowerHexValue(hex[2 * i + 1]);
    bad |= hi | lo;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (bad < 0) return std::nullopt;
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
  // No early exit: the loop vectorises, and the texts checked here are short.
  int bad = 0;
  for (const char c : text) bad |= lowerHexValue(c);
  return bad >= 0;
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
