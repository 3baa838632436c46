// The one-shot values of a browser sign-in (the account's and an MCP server's): the PKCE code
// verifier, its S256 challenge (RFC 7636) and the OAuth state that binds the browser's redirect
// to the attempt; the constant-time comparison of a returned state; and the account sign-in's
// loopback redirect URI.
//
// PkceMaterial is secret: whoever holds one zeroes all 129 bytes before freeing or reusing it.
// All functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/base/errors.h"
#include "app/oauth/text_writer.h"

namespace app::oauth {

inline constexpr std::size_t kPkceFieldBytes = 43;

struct PkceMaterial {
  char code_verifier[kPkceFieldBytes];  // base64url of 32 random bytes
  char state[kPkceFieldBytes];          // base64url of 32 other random bytes
  char code_challenge[kPkceFieldBytes];  // base64url of SHA-256 over the 43 verifier characters
};
static_assert(sizeof(PkceMaterial) == 129);

// A random source {context, fill}: fill writes `length` random bytes and answers 0, or a
// 16-bit error value of its own.
struct RandomSource {
  void* context = nullptr;
  std::uint16_t (*fill)(void* context, std::uint8_t* buffer, std::size_t length) = nullptr;
};

// getrandom(2) through platform/crypto; its failure is IoFailed.
[[nodiscard]] RandomSource systemRandomSource() noexcept;

// Draws the material into out and answers 0, or the random source's error unchanged; out is
// written only after both draws succeeded. The random blocks and the digest are zeroed on
// every exit.
[[nodiscard]] std::uint16_t generatePkceMaterial(RandomSource random, PkceMaterial& out) noexcept;

// True when all 43 bytes are equal; every byte is compared whatever the first difference.
[[nodiscard]] bool equalStateToken(const char* expected, const char* received) noexcept;

// Appends "http://localhost:<port>/auth/sorvik/callback" (at most 43 bytes). Port 0 is
// InvalidCallback and writes nothing; a full writer is its WriteFailed.
[[nodiscard]] std::expected<void, Error> writeAccountRedirectUri(FixedWriter& writer, std::uint16_t port) noexcept;

}  // namespace app::oauth
