// AskUserQuestion: one to nine multiple-choice questions put to the user through the host, and
// the chosen answers back as {"answers":[...]}.
//
// The engine shows nothing itself: the questions go to the tool context's UI request gate (the
// facade Session installs it) as one ask_question request, and the call blocks until the gate
// answers. Without a gate the call fails with NotATty at once; the console is never read.
//
// The input is parsed whole. Each question needs a "question" text and 2 to 4 options with a
// "label" text; "header", an option's "description" and "preview" are taken when they are texts
// (else empty), and "multiSelect" only when it is the JSON value true. Lengths and the final "?"
// are not checked.
//
// The gate's answer: answers (form 0) give the answers object, or the free-response object when
// any answer is the free-response marker; a cancel (UiCancelled) is InputAborted; a question
// left pending with the user is UiPending, which the executor turns into a pending result; no
// host, or answers of another form, is NotATty; any other error is returned as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

inline constexpr std::size_t kMaxUserQuestions = 9;
// The gate's outcome for a question that now waits for the user.
inline constexpr std::uint8_t kUiPendingWithUser = 1;
// An answer meaning the user dismissed the questions to reply in their own words: a NUL byte
// and "__cc_chat_about_this__".
inline constexpr std::string_view kFreeResponseMarker{"\0__cc_chat_about_this__", 23};
inline constexpr std::string_view kFreeResponseResult =
    "{\"user_chose_free_response\":true,\"note\":\"User dismissed the structured question to "
    "reply in their own words. Wait for their next message; do not re-ask.\"}";

// The row's handler (text form). Errors: the JSON reader's (InvalidJson, InvalidEscape,
// InvalidUtf8), InvalidArgs, MissingQuestions, TooManyQuestions (the detail names the count),
// NotATty, UiPending, InputAborted, the gate's own errors, OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> askUserQuestionTool(ToolContext& context,
                                                                    std::string_view input);

}  // namespace engine::tools
