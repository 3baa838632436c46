// Transcript repair: the message list of the next provider request, built from a transcript
// and made acceptable to every provider protocol.
//
// repairTranscript reads the transcript's active messages (from the active start), its summary
// and two optional prompt texts, and returns a RequestMessageList in which
// - every tool_result answers a tool_use of the nearest assistant message before it, and only
//   the first result per call id is kept (orphans are dropped; a user message left empty goes);
// - every tool_use gets a result (a stub result marked as an error is inserted when none came);
// - no two messages of one role follow each other, unless merging would put a tool_result
//   beside a text or image block.
// The transcript itself never changes: the repairs exist only in the built list.
//
// Lifetimes and threads: the list borrows every text from the transcript (or from the
// constant stub text and the caller's prompt texts); the caller keeps all of them alive and
// unchanged while it builds and uses the list. No lock is taken; callers hold the transcript
// still (the turn loop and the estimators use it on the run's thread).
//
// Repairs are logged at debug level in module "repair".
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "engine/providers/request_view.h"
#include "engine/providers/transcript.h"
#include "engine/support/errors.h"

namespace engine::context {

// The content of a tool_result put in for a tool_use that got no result (67 bytes; the dash is
// U+2014).
inline constexpr std::string_view kMissingToolResultStub =
    "[tool_use had no result \xE2\x80\x94 omitted to keep the conversation valid]";

// Builds and repairs the request list. `leading` and `trailing` are context placed before and
// after the conversation as user text messages (absent or empty: none). OutOfMemory when an
// array cannot be had; then nothing is returned.
[[nodiscard]] std::expected<providers::RequestMessageList, Error> repairTranscript(
    const providers::Transcript& transcript, std::optional<std::string_view> leading = std::nullopt,
    std::optional<std::string_view> trailing = std::nullopt);

}  // namespace engine::context
