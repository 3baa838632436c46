// Two small operations of the bridge methods that commit a change to the application state:
// the one-word reply {"outcome":"<word>"} and the UI wake asked for after a commit, so that
// the new workbench revision reaches the page. A wake that cannot be scheduled is logged once
// and never turns the committed change into an error. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"

namespace app::snapshot {

// Writes {"outcome":"<word>"} at the start of buffer: 12 fixed bytes, the word as given (callers
// pass fixed lower-case ASCII words; nothing is escaped) and 2 more. NoSpaceLeft when it does
// not fit.
[[nodiscard]] std::expected<std::string_view, Error> replyOutcome(char* buffer, std::size_t capacity,
                                                                  std::string_view word) noexcept;

// Asks the host once to wake the UI thread: wake(context) answers an application error number,
// 0 when the wake was scheduled. Any other answer writes one warning line ending in the
// error's name; nothing else happens.
void scheduleWorkbenchUiWake(void* context, std::uint16_t (*wake)(void* context) noexcept) noexcept;

}  // namespace app::snapshot
