// The reason words of skill replies and the operation reply of the asset commands.
//
// skillReasonWord maps an error to the word a not-applied reply carries ("asset_unavailable"),
// or to nothing, in which case the caller uses its own fallback or fails the bridge call with
// the error itself. writeSkillOperationReply writes {"accepted","installId",
// "verificationPending","reason"} in one of its two valid shapes.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/skills/skill_paths.h"

namespace app::skills {

[[nodiscard]] std::optional<std::string_view> skillReasonWord(Error error) noexcept;

// Accepted: an install id, no reason. Refused: no install id, verificationPending false, a
// reason. Any other combination is InvalidSkillMutationResult; a reply that does not fit the
// buffer is NoSpaceLeft. Answers the reply text (a slice of buffer).
[[nodiscard]] std::expected<std::string_view, Error> writeSkillOperationReply(
    char* buffer, std::size_t capacity, bool accepted, const std::optional<InstallId>& installId,
    bool verificationPending, std::optional<std::string_view> reason) noexcept;

}  // namespace app::skills
