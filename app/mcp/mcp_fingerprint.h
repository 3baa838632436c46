// The canonical byte streams behind every MCP identity and proof digest.
//
// A fingerprint is SHA-256 over a stream of framed fields that begins with a domain tag naming
// what is digested and the version of its field list. The frames make the stream unambiguous:
// a text carries its length, an optional text a presence byte, every integer is eight
// little-endian bytes, and a list is its count followed by its elements. The fields go straight
// into the block buffer of one running SHA-256 state held inside the stream; no copy of the
// stream is ever built and no digest allocates.
//
//   FingerprintStream s(kMcpConnectionApprovalTag);
//   s.feedText(server.negotiation);
//   s.feedOptionalText(server.transport.command);
//   platform::crypto::Sha256Digest d = s.finish();
//
// A stream is used on the thread that made it and finished once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/sha256.h"

namespace app::mcp {

using Digest = platform::crypto::Sha256Digest;

inline constexpr std::string_view kMcpRuntimeDescriptorTag = "orvane.mcp.runtime-descriptor/v1";
inline constexpr std::string_view kMcpServerBindingTag = "orvane.mcp.server-binding/v1";
inline constexpr std::string_view kMcpAbsenceProofTag = "orvane.mcp.absence-proof/v1";
inline constexpr std::string_view kMcpAuthenticationAbsenceTag = "orvane.mcp.authentication-absence/v1";
inline constexpr std::string_view kMcpConnectionApprovalTag = "orvane.mcp.connection-approval/v1";
inline constexpr std::string_view kMcpOAuthConsentTag = "orvane.mcp.oauth-consent/v1";
inline constexpr std::string_view kMcpOAuthConsentDraftTag = "orvane.mcp.oauth-consent-draft/v1";

class FingerprintStream {
 public:
  // Opens a stream and feeds the tag as its first text field.
  explicit FingerprintStream(std::string_view tag) noexcept;
  FingerprintStream(const FingerprintStream&) = delete;
  FingerprintStream& operator=(const FingerprintStream&) = delete;

  // Length as eight little-endian bytes, then the bytes as stored.
  void feedText(std::string_view text) noexcept {
    feedInteger(text.size());
    feedRaw(text);
  }
  // 0x00 when absent; 0x01 and the text when present (an empty text is present).
  void feedOptionalText(std::optional<std::string_view> text) noexcept {
    const char present = text.has_value() ? 1 : 0;
    feedRaw(std::string_view(&present, 1));
    if (text) feedText(*text);
  }
  // Eight little-endian bytes; narrower values are widened with zero high bits.
  void feedInteger(std::uint64_t value) noexcept {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    feedRaw(std::string_view(bytes, 8));
  }
  // Bytes with no frame at all, for the short-form binding identity.
  void feedRaw(std::string_view bytes) noexcept {
    state_.update(bytes);
    fed_ += bytes.size();
  }

  [[nodiscard]] Digest finish() noexcept;

 private:
  FingerprintStream(std::string_view tag, bool framedTag) noexcept;
  friend Digest mcpServerBindingIdentity(std::string_view serverId) noexcept;

  // The running SHA-256 state, block buffer included, is part of the stream itself: a stream
  // cannot lack a hasher, however deep streams nest and whatever memory is left.
  platform::crypto::Sha256State state_;
  std::uint64_t fed_ = 0;
};

// The server binding identity: SHA-256 of the tag's bytes, one zero byte and the id's bytes,
// with no length anywhere.
[[nodiscard]] Digest mcpServerBindingIdentity(std::string_view serverId) noexcept;

// Bytes fed into fingerprint streams on this thread since it started, for benchmarks that
// compare a digest with hashing the same number of bytes in one piece.
[[nodiscard]] std::uint64_t mcpFingerprintBytesFedForTesting() noexcept;

// 64 lower-case hexadecimal digits, first byte first.
[[nodiscard]] std::string digestHex(const Digest& digest);
// The same into a caller's 64-byte array, without allocating.
void digestHexInto(const Digest& digest, char (&out)[64]) noexcept;

// The 64 lower-case hexadecimal digits of a digest, held in the value itself: a fingerprint
// takes no memory. It reads as a string_view (valid while the value lives); a caller that keeps
// a string of its own converts it to one.
class McpFingerprintText {
 public:
  explicit McpFingerprintText(const Digest& digest) noexcept { digestHexInto(digest, hex_); }

  [[nodiscard]] std::string_view view() const noexcept { return {hex_, sizeof hex_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }   // NOLINT(google-explicit-constructor)
  [[nodiscard]] const char* data() const noexcept { return hex_; }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return 64; }

  friend bool operator==(const McpFingerprintText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const McpFingerprintText& a, const McpFingerprintText& b) noexcept {
    return a.view() == b.view();
  }

 private:
  char hex_[64];
};

}  // namespace app::mcp
