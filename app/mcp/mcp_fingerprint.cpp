/*
 * Closes fingerprint streams, derives the binding identity and writes digests as hexadecimal,
 * while the framing of the fields is inline in the header.
 */
#include "app/mcp/mcp_fingerprint.h"

namespace app::mcp {
namespace {

thread_local std::uint64_t tBytesFed = 0;

}  // namespace

FingerprintStream::FingerprintStream(std::string_view tag) noexcept : FingerprintStream(tag, true) {}

FingerprintStream::FingerprintStream(std::string_view tag, bool framedTag) noexcept {
  if (framedTag) {
    feedText(tag);
  } else {
    feedRaw(tag);
  }
}

Digest FingerprintStream::finish() noexcept {
  // The thread's total grows here, and zeroing fed_ keeps a second call from adding the same bytes
  // again.
  tBytesFed += fed_;
  fed_ = 0;
  return state_.digest();
}

Digest mcpServerBindingIdentity(std::string_view serverId) noexcept {
  FingerprintStream s(kMcpServerBindingTag, false);
  // The explicit length matters: a string_view made from the literal alone would be empty.
  s.feedRaw(std::string_view("\0", 1));
  s.feedRaw(serverId);
  return s.finish();
}

std::uint64_t mcpFingerprintBytesFedForTesting() noexcept { return tBytesFed; }

void digestHexInto(const Digest& digest, char (&out)[64]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

std::string digestHex(const Digest& digest) {
  char out[64];
  digestHexInto(digest, out);
  return std::string(out, 64);
}

}  // namespace app::mcp
