// A Session's permission modes as the host names them, and the policy fingerprint: 32 raw
// SHA-256 bytes over the mode, the Session's policy identity, its permission rules and its tool
// names, so that equal policy states always have equal fingerprints.
//
// The rule lists and the tool names are hashed sorted (unsigned bytes, a proper prefix first),
// so their order of definition does not count; the mode, the identity and every rule text do.
// Unlike the skill digests, lengths here are 8-byte little-endian integers:
//
//   "duvadavaz-r6-policy-fingerprint" and one zero byte (32 bytes), the mode code (one byte),
//   the identity text and the identity detail (each its length and bytes), the identity kind
//   (one byte), then the labelled lists "deny", "ask", "allow" and "tools": the label's length
//   and bytes, the item count, and each sorted item's length and bytes.
//
// | limit                                              | value     | error           |
// |----------------------------------------------------|-----------|-----------------|
// | deny rules; deny and ask; all three lists           | 1,024     | ResourceLimit   |
// | bytes of one rule (valid UTF-8)                     | 1-65,536  | InvalidIdentity |
// | bytes of all rules                                  | 1,048,576 | ResourceLimit   |
// | tool names                                          | 1,024     | InvalidIdentity |
// | bytes of one tool name (valid UTF-8)                | 1-512     | InvalidIdentity |
//
// A mode without a fingerprint code (2, 6, 7), an empty identity text, an identity text that is
// not UTF-8 or a kind above 3 is InvalidIdentity. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/crypto/sha256.h"

namespace engine::skills {

inline constexpr std::size_t kPolicyMaxRules = 1024;
inline constexpr std::size_t kPolicyMaxRuleBytes = 65536;
inline constexpr std::size_t kPolicyMaxRuleTotalBytes = 1048576;
inline constexpr std::size_t kPolicyMaxToolNames = 1024;
inline constexpr std::size_t kPolicyMaxToolNameBytes = 512;

// The modes a host may set: its u32 value, the Session's mode code (the permission engine's
// numbering) and the name a Session description reports.
struct PermissionModeEntry {
  std::uint32_t hostValue;
  std::uint8_t code;
  std::string_view name;
};

inline constexpr std::array<PermissionModeEntry, 5> kPermissionModes = {{
    {1, 0, "default"},
    {2, 1, "accept_edits"},
    {3, 3, "auto"},
    {4, 4, "dont_ask"},
    {5, 5, "full_access"},
}};

// The mode code of a host value; none outside 1..5 ("unknown permission mode").
[[nodiscard]] std::optional<std::uint8_t> permissionModeFromHostValue(std::uint32_t hostValue) noexcept;

// The name a Session reports for its mode code: the table's, "default" for 6 and "full_access"
// for 7 (codes a host cannot set); "default" for any other.
[[nodiscard]] std::string_view sessionPermissionModeName(std::uint8_t code) noexcept;

struct PolicyIdentity {
  std::string_view text;    // non-empty
  std::string_view detail;  // may be empty
  std::uint8_t kind = 0;    // 2 bits
};

struct PermissionRuleLists {
  std::span<const std::string> deny;
  std::span<const std::string> ask;
  std::span<const std::string> allow;
};

using PolicyFingerprint = platform::crypto::Sha256Digest;

// The fingerprint of one policy state; `rules` null hashes three empty lists. InvalidIdentity,
// ResourceLimit (see the table above), OutOfMemory.
[[nodiscard]] std::expected<PolicyFingerprint, Error> computePolicyFingerprint(
    std::uint8_t modeCode, const PermissionRuleLists* rules, const PolicyIdentity& identity,
    std::span<const std::string> toolNames);

// Feeds `label` and a sorted copy of `items` to `sha` in the fingerprint's labelled-list form.
// OutOfMemory only.
[[nodiscard]] std::expected<void, Error> hashLabelledList(platform::crypto::Sha256& sha, std::string_view label,
                                                          std::span<const std::string> items);

}  // namespace engine::skills
