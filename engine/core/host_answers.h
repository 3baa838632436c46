// The host's answer documents to the round trips of host_round_trips.h, decoded and bound to
// the request they answer.
//
// A question answer is {"answers":[{"values":[...]}, ...]}: one answer object per question in
// question order, each with the texts the user chose or typed (not compared with the option
// labels). A multi-select question takes 1 to 64 values, joined into one text with ", "; any
// other question exactly one.
//
// A permission answer is one object with "permission" ("deny_once", "deny_session",
// "allow_once" or "allow_session"), "request_id" and "policy_generation" copied from the
// request, and "rule_id": null (or absent) for the once answers, the request candidate's rule
// id for the session answers. Members may come in any order; no other member is allowed. An
// answer is refused as a whole on its first fault, and every hex digest must be lower case.
//
// Pure functions of their arguments; safe on any thread. The 1 MiB length limit of a reply is
// the caller's; an empty reply is decoded as the empty text.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/core/grants.h"
#include "engine/core/host_round_trips.h"
#include "engine/support/errors.h"
#include "engine/tools/core/tool_context.h"

namespace engine::core {

inline constexpr std::size_t kPermissionAnswerMaxBytes = 16384;
inline constexpr std::size_t kMultiSelectMaxValues = 64;

// Exactly 64 characters of 0-9 and a-f; InvalidHex otherwise (upper case included).
[[nodiscard]] std::expected<Digest32, Error> decodeHex32(std::string_view text) noexcept;

// The answers to an ask_question request. MalformedJson for a text that is not JSON, UnknownTag
// for an unknown top-level or answer member, InvalidPayload for a document of the wrong shape,
// UnsupportedUiRequest when the request is not a question, InvalidUiResponse for answers that do
// not fit the questions (or a permission answer); OutOfMemory. `response` is only written on
// success.
[[nodiscard]] std::expected<void, Error> decodeQuestionAnswers(const tools::UiRequest& request, std::string_view text,
                                                               tools::UiResponse& response);

// The response code (kDecisionDenyOnce .. kDecisionAllowSession) of a permission answer to the
// request `context` describes. InvalidResponse for every fault; OutOfMemory.
[[nodiscard]] std::expected<std::uint8_t, Error> decodePermissionAnswer(std::string_view text,
                                                                        const PermissionRequestContext& context,
                                                                        bool allowSessionOffered);

}  // namespace engine::core
