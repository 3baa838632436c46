/*
 * Validates and measures UTF-8 text, converts stored enumeration values to words and back, and
 * writes digests as hexadecimal. The words sit in constant arrays, and a Vocabulary pairs one
 * array with the mask of its field; wordOf and parseWord work on any such pair, while
 * runOutcomeWord, parseRunPhase and their like only bind them to one vocabulary. A word's position
 * in its array is its value in both directions, so the arrays define the stored numbers. Nothing
 * here changes shared state, so calls need no particular order.
 */
#include "app/stores/history_vocabulary.h"

#include <cstring>

#include "platform/json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace app {
namespace {

// The length of the well-formed UTF-8 sequence at `p` (1 for an ASCII byte), within `left`
// bytes (at least 1); 0 when it is not well formed (overlong, surrogate, above U+10FFFF, cut).
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // The special cases all lie in the second byte, so only its range is narrowed: after E0 it
  // starts at A0 and after F0 at 90 (less would be overlong), after ED it ends at 9F (more would
  // be a surrogate), and after F4 it ends at 8F. C0, C1, F5 and above, and a continuation byte in
  // the lead position reach the final branch.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  // Must precede the reads below: for E2 82 at the end of a text, len is 3 and left is 2, so p[2]
  // would lie past the end.
  if (left < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  // Starts at 2 because p[1] has already passed its own, sometimes narrower, range.
  for (std::size_t k = 2; k < len; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

// Judges by the lead byte alone: E2 followed by "ab" still counts as 3. The result is at least 1
// for a position inside the text, so a caller stepping through malformed text still advances.
std::size_t utf8CharLength(std::string_view text, std::size_t position) noexcept {
  const auto lead = static_cast<unsigned char>(text[position]);
  std::size_t n = 1;
  if ((lead & 0xE0) == 0xC0) n = 2;
  else if ((lead & 0xF0) == 0xE0) n = 3;
  else if ((lead & 0xF8) == 0xF0) n = 4;
  const std::size_t left = text.size() - position;
  return n < left ? n : left;
}

bool isValidUtf8(std::string_view text) noexcept {
  // Long texts (assistant output, tool content) go to the parser's vectorised check; below
  // this the loop here is quicker than its dispatch.
  if (text.size() >= 64) return platform::json::isValidUtf8(text);
  // Unsigned bytes let the range comparisons in utf8SequenceLength work for values from 0x80 up,
  // also where plain char is signed.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time: a block without a high bit is ASCII; in one with high bits each lead
  // byte is checked where it stands, and the bits of the continuation bytes it took are passed.
  while (i + 16 <= n) {
    // Bit k of m is the top bit of byte k in the block. The load is the unaligned one because i
    // can stand at any offset after a sequence that crossed a block end.
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    const std::size_t base = i;
    while (m != 0) {
      const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(m));
      // Clears the lowest set bit, so high bytes are visited from left to right. It has to come
      // before the `continue`, or a passed byte would be found again without end.
      m &= m - 1;
      // i is the end of the last accepted sequence, so a high byte before it belongs to that
      // sequence. With C3 A9 80 at the start of a block, i becomes 2: the A9 at 1 is passed, but
      // the 80 at 2 is checked and rejected.
      if (at < i) continue;
      const std::size_t len = utf8SequenceLength(p + at, n - at);
      if (len == 0) return false;
      i = at + len;
    }
    // Bytes after the last accepted sequence in this block are ASCII and can be skipped. A
    // sequence that ran over the block end has already moved i further: three bytes from offset 14
    // leave it at base + 17, and the next block starts there.
    if (i < base + 16) i = base + 16;
  }
#endif
  // Takes the fewer than 16 bytes the block loop leaves, or the whole text without SSE2. An empty
  // text skips the loop and is valid.
  while (i < n) {
    const std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool isUtf8Boundary(std::string_view text, std::size_t position) noexcept {
  // Settles both ends without reading a byte, which also keeps the index below in range. A
  // position past the end gives false.
  if (position == 0 || position >= text.size()) return position <= text.size();
  return (static_cast<unsigned char>(text[position]) & 0xC0) != 0x80;
}

std::string_view wordOf(const Vocabulary& vocabulary, std::uint64_t value) noexcept {
  // The mask comes before the limit, so large values can wrap to a valid word: for kRunOutcome, 8
  // becomes 0, "completed", while 7 passes the mask and is then limited to index 5. A table that
  // fills its mask, such as four words with 0x3, never reaches the limit. The table must hold at
  // least one word, since size() - 1 would wrap at zero.
  std::uint64_t v = value & vocabulary.mask;
  if (v >= vocabulary.words.size()) v = vocabulary.words.size() - 1;
  return vocabulary.words[v];
}

// Returns the index of the first match, with no mask and no fallback word. The cast loses nothing
// because the longest table here has 19 words.
std::optional<std::uint8_t> parseWord(const Vocabulary& vocabulary, std::string_view word) noexcept {
  for (std::size_t i = 0; i < vocabulary.words.size(); ++i) {
    const std::string_view w = vocabulary.words[i];
    if (w.size() == word.size() && std::memcmp(w.data(), word.data(), w.size()) == 0)
      return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

bool isOneOfWords(const Vocabulary& vocabulary, std::string_view word) noexcept {
  // Tests for presence rather than for a nonzero value, because 0 is the value of each table's
  // first word.
  return parseWord(vocabulary, word).has_value();
}

namespace vocab {
namespace {
// The order in these arrays is the numbering: moving or inserting a word changes what existing
// values read as. Appending one also changes the fallback word, and the mask must still cover the
// new highest index.
constexpr std::string_view kProtocolWords[] = {"openai_responses", "anthropic_messages",
                                               "openai_chat_completions", "gemini_native"};
constexpr std::string_view kProfileWords[] = {"approval_required", "full_access"};
constexpr std::string_view kInteractionWords[] = {"interactive", "noninteractive"};
// "full_access" is 2 here but 1 in kProfileWords; a value has meaning only together with its own
// table.
constexpr std::string_view kApprovalModeWords[] = {"manual", "auto_review", "full_access"};
constexpr std::string_view kWorkspaceKindWords[] = {"manual", "automatic"};
// isTerminalRunPhase in the header depends on this order: the four phases still in progress take 0
// to 3, and the final ones start at 4.
constexpr std::string_view kRunPhaseWords[] = {"queued",    "running",     "waiting_ui",
                                               "stopping",  "completed",   "stopped",
                                               "cancelled", "interrupted", "failed"};
constexpr std::string_view kRunOutcomeWords[] = {"completed",   "stopped", "cancelled",
                                                 "interrupted", "failed",  "dependency_contract_failure"};
constexpr std::string_view kRunCauseWords[] = {
    "user_cancel",         "timeout",          "session_close",        "app_shutdown",
    "event_pipeline_failure", "queue_capacity_failure", "ui_pipeline_failure", "permission_required",
    "agent_failure",       "provider_failure", "tool_failure",         "image_input_unsupported",
    "stale_catalog",       "skill_not_found",  "invalid_skill_arguments", "skill_policy_violation",
    "skill_unavailable",   "resource_limit",   "dependency_contract_failure"};
constexpr std::string_view kCoverageWords[] = {"pending", "covered", "excluded"};
constexpr std::string_view kObservationWords[] = {"collecting", "complete", "incomplete"};
constexpr std::string_view kProjectionFailureWords[] = {"consumer_rejected", "dependency_contract_failure"};
constexpr std::string_view kOutputKindWords[] = {"final", "partial"};
constexpr std::string_view kInputKindWords[] = {"text", "skill", "multimodal"};
constexpr std::string_view kAttachmentKindWords[] = {"image", "file"};
constexpr std::string_view kAttachmentFormatWords[] = {"png", "jpeg", "webp"};
constexpr std::string_view kToolStateWords[] = {"running", "completed", "failed"};
constexpr std::string_view kLocatorKindWords[] = {"workspace_path", "absolute_path", "uri"};
constexpr std::string_view kChangeKindWords[] = {"created", "modified", "deleted", "moved"};
constexpr std::string_view kChangeStatusWords[] = {"applied", "partial"};
// Numbered differently from the run phases: "compacted" is 3, so isTerminalRunPhase does not fit
// these values.
constexpr std::string_view kCompactPhaseWords[] = {"queued",   "compacting", "stopping",
                                                   "compacted", "no_change", "degraded",
                                                   "aborted",  "interrupted", "failed"};
constexpr std::string_view kCompactCauseWords[] = {"user_cancel",    "session_close", "app_shutdown",
                                                   "resource_limit", "agent_failure",
                                                   "dependency_contract_failure"};
constexpr std::string_view kUiEntryKindWords[] = {"permission"};
constexpr std::string_view kUiEntryStateWords[] = {"allowed_once", "allowed_always", "denied",
                                                   "denied_session", "cancelled"};
constexpr std::string_view kAnsweredByWords[] = {"user", "reviewer"};
constexpr std::string_view kNamespaceWords[] = {"builtin", "host", "mcp"};
constexpr std::string_view kDecisionWords[] = {"deny", "ask", "allow"};
constexpr std::string_view kSourceWords[] = {"core_safety",    "active_skill",  "explicit_deny",
                                             "session_deny",   "explicit_ask",  "explicit_allow",
                                             "session_allow",  "builtin_classification",
                                             "mode_fallback",  "callback"};
constexpr std::string_view kCallbackWords[] = {"answered", "user_cancelled", "unavailable", "contract_failure"};
// "run" is 0 and "compact" is 1 here, whereas activeOperationWord uses 1 and 2 for the same words.
constexpr std::string_view kTerminalKindWords[] = {"run", "compact", "approval"};
constexpr std::string_view kAnchorWords[] = {"none", "available", "blob_missing", "blob_mismatch"};
constexpr std::string_view kAttemptWords[] = {"none",           "export_failed", "describe_failed",
                                              "cancelled",      "resource_limit", "io_failed",
                                              "outcome_unknown", "dependency_contract"};
}  // namespace

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file. The spans refer to the static arrays above and own nothing.
const Vocabulary kProtocol{kProtocolWords, 0x3};
const Vocabulary kPermissionProfile{kProfileWords, 0x1};
const Vocabulary kPermissionInteraction{kInteractionWords, 0x1};
const Vocabulary kApprovalMode{kApprovalModeWords, 0x3};
const Vocabulary kWorkspaceKind{kWorkspaceKindWords, 0x1};
const Vocabulary kRunPhase{kRunPhaseWords, 0xF};
const Vocabulary kRunOutcome{kRunOutcomeWords, 0x7};
const Vocabulary kRunCause{kRunCauseWords, 0x1F};
const Vocabulary kCoverage{kCoverageWords, 0x3};
const Vocabulary kFileChangeObservation{kObservationWords, 0x3};
const Vocabulary kEventProjectionFailure{kProjectionFailureWords, 0x1};
const Vocabulary kAssistantOutputKind{kOutputKindWords, 0x1};
const Vocabulary kRunInputKind{kInputKindWords, 0x3};
const Vocabulary kAttachmentKind{kAttachmentKindWords, 0x1};
const Vocabulary kAttachmentFormat{kAttachmentFormatWords, 0x3};
const Vocabulary kToolState{kToolStateWords, 0x3};
const Vocabulary kLocatorKind{kLocatorKindWords, 0x3};
const Vocabulary kFileChangeKind{kChangeKindWords, 0x3};
const Vocabulary kFileChangeStatus{kChangeStatusWords, 0x1};
// No field width: the phase is a whole byte, and every value from 8 up reads as "failed".
const Vocabulary kCompactPhase{kCompactPhaseWords, 0xFF};
const Vocabulary kCompactCause{kCompactCauseWords, 0x7};
// A mask of 0 turns each value into index 0, so the single word is the only possible result.
const Vocabulary kUiEntryKind{kUiEntryKindWords, 0x0};
const Vocabulary kUiEntryState{kUiEntryStateWords, 0x7};
const Vocabulary kAnsweredBy{kAnsweredByWords, 0x1};
const Vocabulary kToolNamespace{kNamespaceWords, 0x3};
const Vocabulary kPolicyDecision{kDecisionWords, 0x3};
const Vocabulary kDecisionSource{kSourceWords, 0xF};
const Vocabulary kCallbackOutcome{kCallbackWords, 0x3};
const Vocabulary kCheckpointTerminalKind{kTerminalKindWords, 0x3};
const Vocabulary kCheckpointAnchor{kAnchorWords, 0x3};
const Vocabulary kCheckpointAttempt{kAttemptWords, 0x7};
}  // namespace vocab

// A switch instead of wordOf, because kinds 0 and 3 must yield no word. Higher bits are dropped
// first, so 5 reads as 1, "run".
std::optional<std::string_view> activeOperationWord(std::uint8_t kind) noexcept {
  switch (kind & 0x3) {
    case 1: return std::string_view("run");
    case 2: return std::string_view("compact");
    default: return std::nullopt;
  }
}

std::string_view runOutcomeWord(std::uint8_t value) noexcept { return wordOf(vocab::kRunOutcome, value); }
std::string_view runCauseWord(std::uint8_t value) noexcept { return wordOf(vocab::kRunCause, value); }

std::optional<std::uint8_t> parseRunPhase(std::string_view w) noexcept { return parseWord(vocab::kRunPhase, w); }
std::optional<std::uint8_t> parseRunOutcome(std::string_view w) noexcept { return parseWord(vocab::kRunOutcome, w); }
std::optional<std::uint8_t> parseRunCause(std::string_view w) noexcept { return parseWord(vocab::kRunCause, w); }
std::optional<std::uint8_t> parseFileChangeObservation(std::string_view w) noexcept {
  return parseWord(vocab::kFileChangeObservation, w);
}
std::optional<std::uint8_t> parseEventProjectionFailure(std::string_view w) noexcept {
  return parseWord(vocab::kEventProjectionFailure, w);
}
std::optional<std::uint8_t> parseInteraction(std::string_view w) noexcept {
  return parseWord(vocab::kPermissionInteraction, w);
}
std::optional<std::uint8_t> parseProtocol(std::string_view w) noexcept { return parseWord(vocab::kProtocol, w); }
std::optional<std::uint8_t> parsePermissionProfile(std::string_view w) noexcept {
  return parseWord(vocab::kPermissionProfile, w);
}

// `out` must have room for 64 characters and must not overlap `digest`, since writing the first
// pair would overwrite input bytes not yet read.
void hexEncodeDigest(char out[64], const std::uint8_t digest[32]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 32; ++i) {
    // Byte i fills positions 2i and 2i + 1, so the last byte lands at 62 and 63. For 0xAB the
    // shift gives 10, 'a', and the mask below gives 11, 'b'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

}  // namespace app
