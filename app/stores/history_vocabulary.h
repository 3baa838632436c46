// The byte rules and words of the task history, shared by the budget, the record reader and
// writer, the image builder and the invariants:
//
// - UTF-8: the character length at a position (the lead byte decides; a byte that leads no
//   sequence counts as one byte; cut at the end of the text) and strict validity.
// - Vocabulary: every enumeration the history stores has a table of words indexed by value.
//   `wordOf` masks the value to the field's width and takes the last word for values beyond
//   the table; `parseWord` finds a word by exact length and bytes (case-sensitive, no trimming).
// - `hexEncodeDigest`: 32 bytes as 64 lowercase hexadecimal characters.
//
// All functions are pure and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace app {

// --- UTF-8 ---

// The length of the character whose lead byte is at `position` (which must be inside the text):
// 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx, 1 for any other byte; at most
// the bytes left in the text.
[[nodiscard]] std::size_t utf8CharLength(std::string_view text, std::size_t position) noexcept;

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool isValidUtf8(std::string_view text) noexcept;

// True at 0, at the end, and before any byte that is not a continuation byte (0x80..0xBF).
[[nodiscard]] bool isUtf8Boundary(std::string_view text, std::size_t position) noexcept;

// --- Vocabulary ---

// One enumeration: its words in value order and the mask of its field.
struct Vocabulary {
  std::span<const std::string_view> words;
  std::uint8_t mask;
};

// The word of a value: masked to the field, values beyond the table take the last word.
[[nodiscard]] std::string_view wordOf(const Vocabulary& vocabulary, std::uint64_t value) noexcept;
// The value of a word, by exact length and bytes; nullopt when it is none of them.
[[nodiscard]] std::optional<std::uint8_t> parseWord(const Vocabulary& vocabulary, std::string_view word) noexcept;
[[nodiscard]] bool isOneOfWords(const Vocabulary& vocabulary, std::string_view word) noexcept;

namespace vocab {
extern const Vocabulary kProtocol;               // openai_responses .. gemini_native
extern const Vocabulary kPermissionProfile;      // approval_required, full_access
extern const Vocabulary kPermissionInteraction;  // interactive, noninteractive
extern const Vocabulary kApprovalMode;           // manual, auto_review, full_access
extern const Vocabulary kWorkspaceKind;          // manual, automatic
extern const Vocabulary kRunPhase;               // queued .. failed (8 and above: failed)
extern const Vocabulary kRunOutcome;             // completed .. dependency_contract_failure
extern const Vocabulary kRunCause;               // user_cancel .. dependency_contract_failure
extern const Vocabulary kCoverage;               // pending, covered, excluded (runs and compacts)
extern const Vocabulary kFileChangeObservation;  // collecting, complete, incomplete
extern const Vocabulary kEventProjectionFailure; // consumer_rejected, dependency_contract_failure
extern const Vocabulary kAssistantOutputKind;    // final, partial
extern const Vocabulary kRunInputKind;           // text, skill, multimodal
extern const Vocabulary kAttachmentKind;         // image, file
extern const Vocabulary kAttachmentFormat;       // png, jpeg, webp
extern const Vocabulary kToolState;              // running, completed, failed
extern const Vocabulary kLocatorKind;            // workspace_path, absolute_path, uri
extern const Vocabulary kFileChangeKind;         // created, modified, deleted, moved
extern const Vocabulary kFileChangeStatus;       // applied, partial
extern const Vocabulary kCompactPhase;           // queued .. failed (8 and above: failed)
extern const Vocabulary kCompactCause;           // user_cancel .. dependency_contract_failure
extern const Vocabulary kUiEntryKind;            // permission
extern const Vocabulary kUiEntryState;           // allowed_once .. cancelled
extern const Vocabulary kAnsweredBy;             // user, reviewer
extern const Vocabulary kToolNamespace;          // builtin, host, mcp
extern const Vocabulary kPolicyDecision;         // deny, ask, allow
extern const Vocabulary kDecisionSource;         // core_safety .. callback
extern const Vocabulary kCallbackOutcome;        // answered .. contract_failure
extern const Vocabulary kCheckpointTerminalKind; // run, compact, approval
extern const Vocabulary kCheckpointAnchor;       // none, available, blob_missing, blob_mismatch
extern const Vocabulary kCheckpointAttempt;      // none .. dependency_contract
}  // namespace vocab

// A run phase is terminal exactly when bit 2 or bit 3 is set (values 4 to 8).
[[nodiscard]] constexpr bool isTerminalRunPhase(std::uint8_t phase) noexcept { return (phase & 0x0C) != 0; }

// The active operation's word: none for kinds 0 and 3, "run" for 1, "compact" for 2.
[[nodiscard]] std::optional<std::string_view> activeOperationWord(std::uint8_t kind) noexcept;

[[nodiscard]] std::string_view runOutcomeWord(std::uint8_t value) noexcept;
[[nodiscard]] std::string_view runCauseWord(std::uint8_t value) noexcept;

// The word parsers the record readers and the restore use (found flag and value).
[[nodiscard]] std::optional<std::uint8_t> parseRunPhase(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseRunOutcome(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseRunCause(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseFileChangeObservation(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseEventProjectionFailure(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseInteraction(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parseProtocol(std::string_view word) noexcept;
[[nodiscard]] std::optional<std::uint8_t> parsePermissionProfile(std::string_view word) noexcept;

// 32 bytes as 64 lowercase hexadecimal characters, high nibble first; no terminator.
void hexEncodeDigest(char out[64], const std::uint8_t digest[32]) noexcept;

}  // namespace app
