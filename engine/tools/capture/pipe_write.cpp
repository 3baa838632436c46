#include "engine/tools/capture/pipe_write.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/support/clock.h"

namespace engine::tools {
namespace {

constexpr std::size_t kMaxWriteCall = 4294967295u;

// The poll time-out for the time left until the deadline: -1 (no limit) without one, 0 once it
// has passed.
int pollTimeout(std::optional<std::int64_t> deadlineMs) noexcept {
  if (!deadlineMs) return -1;
  const std::int64_t left = *deadlineMs - support::tickMillis();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
}

}  // namespace

std::expected<std::size_t, Error> writePipeWithDeadline(int fd, std::string_view bytes,
                                                        std::optional<std::int64_t> deadlineMs) {
  if (bytes.empty()) return std::unexpected(Error::WriteFailed);
  const std::size_t want = std::min(bytes.size(), kMaxWriteCall);
  for (;;) {
    const ssize_t wrote = ::write(fd, bytes.data(), want);
    if (wrote > 0) return static_cast<std::size_t>(wrote);
    if (wrote == 0) return std::unexpected(Error::WriteFailed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(Error::WriteFailed);
    // The pipe is full. Wait for room; an error or hang-up condition wakes the poll too, and
    // the next write then reports it.
    for (;;) {
      const int timeout = pollTimeout(deadlineMs);
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeout);
      if (ready > 0) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return std::unexpected(Error::Timeout);
      return std::unexpected(Error::WriteFailed);
    }
  }
}

}  // namespace engine::tools
