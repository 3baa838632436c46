// Hex digests of the engine: the lower-case hex form of a 32-byte digest, and the SHA-256 of a
// byte string in that form (identities and content addresses). Neither can fail; both are
// pure and safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace engine::support {

inline constexpr std::size_t kHexDigestLength = 64;

// Writes the digest as 64 lower-case hex characters, two per byte, high nibble first.
void hexDigest(std::span<const std::uint8_t, 32> digest,
               std::span<char, kHexDigestLength> out) noexcept;

// The SHA-256 of the bytes as 64 lower-case hex characters.
void sha256Hex(std::string_view bytes, std::span<char, kHexDigestLength> out) noexcept;
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

}  // namespace engine::support
