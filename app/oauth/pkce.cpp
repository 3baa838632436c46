/*
 * Turns two random 32-byte blocks into the verifier and the state, and the hash of the verifier's
 * text into the challenge. Randomness comes through a function pointer, so a caller can supply its
 * own source. The result is built in a local and copied out last, while WipeOnExit guards cover
 * the secret locals on each return.
 */
#include "app/oauth/pkce.h"

#include <cstdio>

#include "app/oauth/wipe.h"
#include "platform/codec/base64.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace app::oauth {
namespace {

std::uint16_t systemFill(void*, std::uint8_t* buffer, std::size_t length) {
  auto r = platform::crypto::randomBytes(std::span<std::uint8_t>(buffer, length));
  return r ? 0 : errorNumber(Error::IoFailed);
}

}  // namespace

RandomSource systemRandomSource() noexcept { return RandomSource{nullptr, &systemFill}; }

std::uint16_t generatePkceMaterial(RandomSource random, PkceMaterial& out) noexcept {
  std::uint8_t a[32];
  std::uint8_t b[32];
  // The guards stand before the first return, so a failed draw also wipes what was already drawn.
  WipeOnExit wipeA(a);
  WipeOnExit wipeB(b);
  if (random.fill == nullptr) return errorNumber(Error::IoFailed);
  if (const std::uint16_t e = random.fill(random.context, a, sizeof a); e != 0) return e;
  if (const std::uint16_t e = random.fill(random.context, b, sizeof b); e != 0) return e;
  PkceMaterial next;
  WipeOnExit wipeNext(next);
  platform::codec::encodeBase64UrlInto(a, sizeof a, next.code_verifier);
  platform::codec::encodeBase64UrlInto(b, sizeof b, next.state);
  // The length is explicit because the 43 characters have no terminator. The hash covers these
  // characters, not the 32 raw bytes.
  platform::crypto::Sha256Digest digest =
      platform::crypto::sha256(std::string_view(next.code_verifier, kPkceFieldBytes));
  WipeOnExit wipeDigest(digest);
  platform::codec::encodeBase64UrlInto(digest.data(), digest.size(), next.code_challenge);
  out = next;
  return 0;
}

bool equalStateToken(const char* expected, const char* received) noexcept {
  unsigned char difference = 0;
  for (std::size_t i = 0; i < kPkceFieldBytes; ++i) {
    // Differing bits pile up and are never cleared: 'A' ^ 'B' is 3, so the result stays nonzero
    // whatever follows.
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(expected[i]) ^
                                                          static_cast<unsigned char>(received[i])));
  }
  // Read once through a volatile so the loop is not turned into an early-exit compare.
  const volatile unsigned char settled = difference;
  return settled == 0;
}

std::expected<void, Error> writeAccountRedirectUri(FixedWriter& writer, std::uint16_t port) noexcept {
  if (port == 0) return std::unexpected(Error::InvalidCallback);
  char text[64];
  // The longest result is 17 + 5 + 21 = 43 characters, so n is never a truncated length.
  const int n = std::snprintf(text, sizeof text, "http://localhost:%u/auth/sorvik/callback", static_cast<unsigned>(port));
  return writer.write(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace app::oauth
