#include "app/mcp/mcp_fingerprint.h"

#include <array>
#include <cstring>
#include <new>

namespace app::mcp {
namespace {

// One hasher per thread serves every stream that is not nested inside another; its OpenSSL
// context is made once, so digests allocate nothing after a thread's first. A stream opened
// while another is still open on the thread gets a hasher of its own.
struct ThreadHasher {
  platform::crypto::Sha256 hasher;
  bool busy = false;
};
thread_local ThreadHasher tHasher;
thread_local std::uint64_t tBytesFed = 0;

}  // namespace

FingerprintStream::FingerprintStream(std::string_view tag) noexcept : FingerprintStream(tag, true) {}

FingerprintStream::FingerprintStream(std::string_view tag, bool framedTag) noexcept {
  if (!tHasher.busy) {
    tHasher.busy = true;
    // Every stream finishes (the destructor sees to it), and finishing resets the hasher, so
    // the thread's hasher is always empty here.
    hasher_ = &tHasher.hasher;
  } else {
    hasher_ = new (std::nothrow) platform::crypto::Sha256();
    ownsHasher_ = true;
  }
  if (framedTag) {
    feedText(tag);
  } else {
    feedRaw(tag);
  }
}

FingerprintStream::~FingerprintStream() {
  if (!finished_) (void)finish();
  if (ownsHasher_) {
    delete hasher_;
  } else {
    tHasher.busy = false;
  }
}

void FingerprintStream::flush() noexcept {
  if (hasher_ != nullptr && pendingSize_ != 0) hasher_->update(std::span<const std::uint8_t>(pending_, pendingSize_));
  pendingSize_ = 0;
}

void FingerprintStream::feedLarge(std::string_view bytes) noexcept {
  flush();
  fed_ += bytes.size();
  if (bytes.size() >= kPending) {
    if (hasher_ != nullptr) hasher_->update(bytes);
    return;
  }
  std::memcpy(pending_, bytes.data(), bytes.size());
  pendingSize_ = bytes.size();
}

Digest FingerprintStream::finish() noexcept {
  flush();
  tBytesFed += fed_;
  fed_ = 0;
  finished_ = true;
  if (hasher_ == nullptr) return Digest{};
  return hasher_->digest();
}

Digest mcpServerBindingIdentity(std::string_view serverId) noexcept {
  FingerprintStream s(kMcpServerBindingTag, false);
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
