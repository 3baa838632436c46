// Cryptographically secure random bytes from the kernel (getrandom(2), the same pool as
// /dev/urandom once it is seeded). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace platform::crypto {

// Why random bytes could not be had: the errno value of the failing getrandom call.
struct RandomError {
  int errnoValue = 0;
  friend bool operator==(const RandomError&, const RandomError&) = default;
};

// Fills every byte of `out`, or fails with the errno of getrandom; on failure the contents of
// `out` are unspecified and must not be used. Interrupted and partial reads are retried.
[[nodiscard]] std::expected<void, RandomError> randomBytes(std::span<std::uint8_t> out) noexcept;

}  // namespace platform::crypto
