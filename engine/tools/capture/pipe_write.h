// One write into a pipe (or any descriptor), bounded by an optional deadline.
//
// The deadline can only be kept on a non-blocking descriptor: there a full pipe (EAGAIN) is
// waited for with poll(POLLOUT) for the time left. A blocking descriptor blocks inside write(2)
// until the reader makes room or goes away, whatever the deadline says; writers without a
// deadline (the language-server framing) rely on exactly that.
//
// SIGPIPE is ignored by the engine from its first child start on, so a pipe whose reader has
// gone fails the write with EPIPE, which is WriteFailed here.
//
//   auto wrote = writePipeWithDeadline(fd, bytes, support::tickMillis() + 1000);
//   if (!wrote) return std::unexpected(wrote.error());   // Timeout or WriteFailed
//   bytes.remove_prefix(*wrote);                         // a short write is not an error
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::tools {

// Writes what one write(2) call takes of the bytes (at most 4,294,967,295; EINTR retried) and
// returns how many that was. deadlineMs is a time of support::tickMillis(); none waits without
// limit. Timeout when the descriptor is still full at the deadline; WriteFailed for every other
// failure, for a write that takes 0 bytes and for empty bytes.
[[nodiscard]] std::expected<std::size_t, Error> writePipeWithDeadline(
    int fd, std::string_view bytes, std::optional<std::int64_t> deadlineMs = std::nullopt);

}  // namespace engine::tools
