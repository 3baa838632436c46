// A Session's policy records and the identities that tie its policy to the catalogs it was made
// against.
//
// Three self-contained little-endian byte records carry the policy state a checkpoint keeps:
//
//   "R6PERM"   the permission mode, the grant set's generation, the policy fingerprint and the
//              grants (96-byte header, then 112 bytes plus the tool name per grant);
//   "R6SKILL"  the bound Skill catalog's revision and one decision per skill (80-byte header,
//              then 72 bytes per skill);
//   "MCPSEL"   the MCP tool selection (96-byte header, then 72 bytes plus the name per tool).
//
// Each encoder sizes its record exactly, zero-fills it and writes it whole, or returns an error
// with nothing allocated: Corrupt for a grant set or mode that cannot be written, InvalidState
// for an inconsistent Skill binding or MCP selection, ResourceLimit for counts and sizes over the
// limits, OutOfMemory. A record whose source is absent (no selection, no bound catalog) is empty.
// The decoders read a record back with every length, field and reserved byte checked, and
// answer Corrupt (ResourceLimit for a count over its limit) on the first fault.
//
// The identities are SHA-256 digests over a domain tag with its terminating zero byte and then
// fixed-width fields, texts preceded by their length as u64 little-endian. The selection
// fingerprint does not depend on the order of the selected tools.
//
// `encodePermissionRecord` holds the grant set's lock while it sizes and copies, so a grant added
// meanwhile is wholly in the record or wholly absent. Everything else reads only its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/grants.h"
#include "engine/mcp/mcp_selection.h"
#include "engine/skills/skill_binding.h"
#include "engine/skills/skill_catalog.h"
#include "engine/support/errors.h"

namespace engine::core {

using PolicyRecord = std::vector<std::uint8_t>;

inline constexpr std::size_t kPermissionRecordHeaderBytes = 96;
inline constexpr std::size_t kPermissionGrantEntryBytes = 112;
inline constexpr std::size_t kSkillRecordHeaderBytes = 80;
inline constexpr std::size_t kSkillRecordEntryBytes = 72;
inline constexpr std::size_t kSkillRecordMaxSkills = 1024;
inline constexpr std::size_t kMcpRecordHeaderBytes = 96;
inline constexpr std::size_t kMcpRecordEntryBytes = 72;
inline constexpr std::size_t kMcpRecordMaxBytes = 0x200000;

// The wire code of a permission mode index in the permission record; none for 6 and 7 (they
// cannot be stored), and none for 2 or an index above 7, which are no mode at all.
[[nodiscard]] std::optional<std::uint8_t> permissionModeWireCode(std::uint8_t modeIndex) noexcept;

// The permission record of `grants` under mode `modeIndex`. Corrupt for mode 6 or 7 (before the
// set is locked), a generation of 0 or more than 128 grants; ResourceLimit; OutOfMemory. An
// index that is no mode (2, above 7) is a broken invariant and ends the process.
[[nodiscard]] std::expected<PolicyRecord, Error> encodePermissionRecord(std::uint8_t modeIndex,
                                                                        const SessionGrantSet& grants,
                                                                        const Digest32& policyFingerprint) noexcept;

// The Skill policy record of a bound catalog and the policy resolved against it; empty when
// both are null. InvalidState when only one is given, the policy was resolved against another
// catalog or holds another number of decisions, or the revision or a skill id is not 64
// characters of 0-9, a-f; ResourceLimit for more than 1,024 skills; OutOfMemory.
[[nodiscard]] std::expected<PolicyRecord, Error> encodeSkillPolicyRecord(
    const skills::SkillCatalog* catalog, const skills::ResolvedSkillPolicy* policy) noexcept;

// The MCP selection record; empty for no selection. InvalidState for a catalog generation of 0,
// more than 1,024 tools, items and tools that do not agree, a stored selection fingerprint other
// than the one its items give, a tool name outside 1..256 bytes of UTF-8 free of control bytes
// (tab, line feed and carriage return pass), a zero server binding identity or schema
// fingerprint, or one tool of one server twice; ResourceLimit above 2 MiB; OutOfMemory.
[[nodiscard]] std::expected<PolicyRecord, Error> encodeMcpSelectionRecord(
    const mcp::SessionMcpSelection* selection) noexcept;

struct DecodedPermissionRecord {
  std::uint8_t modeCode = 0;
  std::uint64_t generation = 0;
  Digest32 policyFingerprint{};
  std::vector<SessionGrant> grants;  // each stamped with the record's generation
};

struct DecodedSkillDecision {
  std::string skillId;  // 64 lower-case hex characters
  std::uint8_t decision = 0;
};

struct DecodedSkillPolicyRecord {
  std::string catalogRevision;
  std::vector<DecodedSkillDecision> decisions;
};

struct DecodedMcpSelectionRecord {
  std::uint64_t catalogGeneration = 0;
  mcp::McpDigest catalogFingerprint{};
  mcp::McpDigest selectionFingerprint{};
  std::vector<mcp::McpSelectionItem> items;    // pinned
  std::vector<mcp::McpProtocol> protocols;     // one per item
};

// The grants are checked as the permission code checks a grant's binding and file target; their
// rule identities are copied as stored (recomputing them is the restore's).
[[nodiscard]] std::expected<DecodedPermissionRecord, Error> decodePermissionRecord(
    std::span<const std::uint8_t> record) noexcept;
[[nodiscard]] std::expected<DecodedSkillPolicyRecord, Error> decodeSkillPolicyRecord(
    std::span<const std::uint8_t> record) noexcept;
[[nodiscard]] std::expected<DecodedMcpSelectionRecord, Error> decodeMcpSelectionRecord(
    std::span<const std::uint8_t> record) noexcept;

// SHA-256 of the domain "duvadavaz-mcp-session-selection" with its zero byte and the items'
// digests (server binding identity, name, schema fingerprint) sorted ascending.
[[nodiscard]] mcp::McpDigest computeSelectionFingerprint(std::span<const mcp::McpSelectionItem> items) noexcept;

struct McpToolBindingKey {
  std::string_view toolName;
  mcp::McpDigest serverBindingId{};
  mcp::McpDigest schemaFingerprint{};
};

// The MCP tool binding identity (never all zero): what MCP grants carry as their target binding.
[[nodiscard]] Digest32 deriveMcpToolBindingId(const McpToolBindingKey& key) noexcept;

// What a restore dropped: a grant, a Skill authority or an MCP binding.
struct AuthorityIssue {
  std::uint8_t subsystem = 0;  // 0 Skill, 1 permission, 2 MCP
  std::uint8_t reason = 0;
  std::array<std::uint8_t, 64> skillId{};  // the skill id's 64 characters, or zero
  Digest32 permissionRuleId{};
  Digest32 serverBindingId{};
  Digest32 authorityBinding{};
  std::string_view canonicalName;
};

// The issue's identity (never all zero). InvalidState unless: subsystem 0 has a non-zero skill id
// and no name, 1 a non-zero rule identity and a name, 2 a non-zero server binding and a name.
[[nodiscard]] std::expected<Digest32, Error> deriveAuthorityIssueId(const AuthorityIssue& issue) noexcept;

}  // namespace engine::core
