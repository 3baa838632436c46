#include "platform/crypto/random.h"

#include <cerrno>

#include <sys/random.h>

namespace platform::crypto {

std::expected<void, RandomError> randomBytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call (fewer when a signal arrives), so loop.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RandomError{errno});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform::crypto
