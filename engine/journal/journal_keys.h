// The 32-byte keys under which the run effect ledger and the read-back's replay maps find
// records that belong together, and the small digest and binding predicates they apply.
// None of the keys is written to the journal. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/tools/core/observation_record.h"

namespace engine::journal {

using JournalKey = std::array<std::uint8_t, 32>;

// SHA-256 of the text (dispatch key).
[[nodiscard]] JournalKey digestText(std::string_view text);
// digestText for texts that recur (tool names): the last few digests of texts up to 64 bytes
// are kept per thread and given again for the same bytes.
[[nodiscard]] JournalKey digestRecurringText(std::string_view text);
// SHA-256 of the 24 characters of a run id.
[[nodiscard]] JournalKey runKey(std::string_view runId);
// The 32 bytes that 64 lower-case hex characters encode; nullopt for any other text.
[[nodiscard]] std::optional<JournalKey> attemptKey(std::string_view attemptIdHex);
// phase: 0 pre, 1 post.
[[nodiscard]] JournalKey ruleFilterKey(std::string_view dispatchId, std::uint8_t phase);
// Only bit 1 of the operation (recovery) enters the key.
[[nodiscard]] JournalKey formalPairKey(std::string_view dispatchId, std::string_view candidateId,
                                       std::uint8_t operation);
// The operation enters as its two low bits.
[[nodiscard]] JournalKey formalEventKey(std::string_view dispatchId, std::string_view candidateId,
                                        std::uint8_t operation, std::string_view requestSha256);

// True for "0"-"9" and "a"-"f" only.
[[nodiscard]] bool isLowerHex(std::string_view text) noexcept;
// 64 lower-case hex characters.
[[nodiscard]] bool isDigestHex(std::string_view text) noexcept;
// 64 characters, all "0".
[[nodiscard]] bool isZeroDigestHex(std::string_view text) noexcept;

[[nodiscard]] bool replayClassIsValid(const tools::ReplayClass& replayClass) noexcept;
// One of the 22 checker failure names ("none" is not one).
[[nodiscard]] bool isCheckerFailureName(std::string_view text) noexcept;

struct RuleBinding {
  std::uint64_t bundleRevision = 0;
  std::uint32_t activeRuleCount = 0;
  std::string_view projectSha256, bundleSha256, kernelSha256;
};
struct FormalBinding {
  std::uint64_t bundleRevision = 0;
  std::string_view projectSha256, bundleSha256, kernelSha256;
  bool shadow = false;
};
[[nodiscard]] bool sameRuleBinding(const RuleBinding& a, const RuleBinding& b) noexcept;
[[nodiscard]] bool sameFormalBinding(const FormalBinding& a, const FormalBinding& b) noexcept;

}  // namespace engine::journal
