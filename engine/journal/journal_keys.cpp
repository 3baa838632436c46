#include "engine/journal/journal_keys.h"

#include <algorithm>
#include <string>

#include "engine/support/digest.h"

namespace engine::journal {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

JournalKey sha256Key(std::string_view bytes) {
  char hex[64];
  support::sha256Hex(bytes, std::span<char, 64>(hex, 64));
  return *attemptKey(std::string_view(hex, 64));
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

JournalKey runKey(std::string_view runId) { return sha256Key(runId); }

std::optional<JournalKey> attemptKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  JournalKey key{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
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
  return std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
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
