// Session permission grants: the rules a host's "allow_session" or "deny_session" answer leaves
// for the rest of a Session, and the Session's set of them.
//
// A grant holds one tool (by name, and for host and MCP tools by binding identity), an effect
// (deny or allow), the rule identity the permission code computed and a target digest: the
// canonical arguments digest of the call, or for a file-target grant of Write or Edit the file
// target identity. A set holds at most 128 distinct grants in insertion order; adding one whose
// effect and rule identity are already present reports it as present and adds nothing.
//
// Every read and write of a set happens under its lock, so a permission round trip on a Run
// thread and a settings call on the host's thread may touch the same set. `addPermissionRule`
// leaves the set unchanged on every failure.
//
//   SessionGrantSet grants;  // generation 1
//   auto added = addPermissionRule(grants, kDecisionAllowSession, view, grants.generation());
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mcp/mcp_selection.h"
#include "engine/support/errors.h"

namespace engine::core {

using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxSessionGrants = 128;
inline constexpr std::size_t kGrantToolNameMaxBytes = 512;

// The 2-bit answer codes of a host's permission answer; only the session ones become grants.
inline constexpr std::uint8_t kDecisionDenyOnce = 0;
inline constexpr std::uint8_t kDecisionDenySession = 1;
inline constexpr std::uint8_t kDecisionAllowOnce = 2;
inline constexpr std::uint8_t kDecisionAllowSession = 3;

// The namespace of a tool binding: the grant's target kind.
inline constexpr std::uint8_t kTargetBuiltin = 0;
inline constexpr std::uint8_t kTargetHost = 1;
inline constexpr std::uint8_t kTargetMcp = 2;

inline constexpr std::uint8_t kEffectDeny = 0;
inline constexpr std::uint8_t kEffectAllow = 1;

struct SessionGrant {
  std::string toolName;  // for an MCP tool the server's own tool name
  std::uint64_t generation = 0;  // the set's generation when the grant was added
  Digest32 ruleId{};
  std::uint8_t effect = kEffectDeny;
  std::uint8_t targetKind = kTargetBuiltin;
  Digest32 targetBindingId{};  // zero for a built-in tool, non-zero otherwise
  std::uint8_t fileTarget = 0;  // 1: covers one file target (Write or Edit only)
  Digest32 targetDigest{};

  friend bool operator==(const SessionGrant&, const SessionGrant&) = default;
};

// What `addPermissionRule` is asked to add.
struct GrantView {
  std::string_view toolName;
  std::uint8_t targetKind = kTargetBuiltin;
  Digest32 targetBindingId{};
  Digest32 ruleId{};
  std::uint8_t fileTarget = 0;
  Digest32 targetDigest{};
};

struct AddedGrant {
  bool alreadyPresent = false;
};

class SessionGrantSet {
 public:
  explicit SessionGrantSet(std::uint64_t generation = 1) : generation_(generation) {}
  SessionGrantSet(const SessionGrantSet&) = delete;
  SessionGrantSet& operator=(const SessionGrantSet&) = delete;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  // The grants as they are now, copied under the lock.
  [[nodiscard]] std::vector<SessionGrant> snapshot() const;
  [[nodiscard]] std::size_t size() const;

  // The set's lock and its grants for a caller that reads them whole (the record encoder).
  std::mutex& lock() const noexcept { return lock_; }
  const std::vector<SessionGrant>& grantsLocked() const noexcept { return grants_; }

  // Restore gives a set its restored grants before anyone else sees it; for tests of the record
  // limits too. No checks.
  void replaceForRestore(std::vector<SessionGrant> grants);

 private:
  friend std::expected<AddedGrant, Error> addPermissionRule(SessionGrantSet&, std::uint8_t, const GrantView&,
                                                            std::uint64_t) noexcept;
  friend void clearLockedRecordList(SessionGrantSet&) noexcept;
  friend void startGrantGeneration(SessionGrantSet&, std::uint64_t) noexcept;
  friend void swapRuleLists(SessionGrantSet&, SessionGrantSet&) noexcept;

  mutable std::mutex lock_;
  std::uint64_t generation_;
  std::vector<SessionGrant> grants_;
};

// Adds the grant of a session answer. InvalidIdentity for a once answer (0, 2), a malformed view
// (name not 1..512 bytes of UTF-8 free of bytes below 0x20 and 0x7F; a host or MCP target with a
// zero binding identity or a file-target flag; a built-in target with a non-zero binding
// identity, or a file-target flag on a tool other than Write and Edit) or a generation other than
// `expectedGeneration`; ResourceLimit for a 129th distinct grant; OutOfMemory.
[[nodiscard]] std::expected<AddedGrant, Error> addPermissionRule(SessionGrantSet& set, std::uint8_t decisionKind,
                                                                 const GrantView& view,
                                                                 std::uint64_t expectedGeneration) noexcept;

// Empties the set under its lock.
void clearLockedRecordList(SessionGrantSet& set) noexcept;

// Empties the set and gives it `generation` under its lock, for a new policy. A generation not
// above the set's is a broken invariant (an old grant would outlive its policy) and ends the
// process.
void startGrantGeneration(SessionGrantSet& set, std::uint64_t generation) noexcept;

// Exchanges the two sets' grants under the target's lock. The sets must have the same
// generation; anything else is a broken invariant and ends the process.
void swapRuleLists(SessionGrantSet& target, SessionGrantSet& source) noexcept;

// True when there is no binding and the tool is "Write" or "Edit".
[[nodiscard]] bool ruleTargetsFileEdit(std::string_view toolName, bool hasBinding) noexcept;

// A tool binding as grants name it: InvalidIdentity unless the name is 1..512 bytes of UTF-8
// free of bytes below 0x20 and 0x7F, and the digest is all zero exactly for a built-in tool.
[[nodiscard]] std::expected<void, Error> validateBindingIdentityRecord(std::string_view name,
                                                                       std::uint8_t bindingNamespace,
                                                                       const Digest32& bindingDigest) noexcept;

// What a grant's tool is checked against when the tools it may point at have changed.
struct GrantSelectionContext {
  // The Session's built-in and host tool names (not its MCP names).
  std::span<const std::string_view> sessionToolNames;
  // The binding fingerprint the Runtime recorded for a host tool of that name; none when the
  // Runtime has no such host tool.
  std::function<std::optional<Digest32>(std::string_view)> hostToolFingerprint;
  // The tools of the new MCP selection.
  std::span<const mcp::McpSelectionItem> selectedMcpTools;
};

// Whether the grant still points at a tool of the context: never for a built-in grant (callers
// keep those without asking); for a host grant, a Session tool of that name that is a host tool
// of the Runtime with the grant's binding fingerprint; for an MCP grant, a selected tool of that
// name whose MCP tool binding identity is the grant's.
[[nodiscard]] bool ruleBindingStillSelected(const GrantSelectionContext& context, const GrantView& grant);

// True when all 32 bytes are zero (the "unset" identity).
[[nodiscard]] bool isZeroDigest(const Digest32& digest) noexcept;

}  // namespace engine::core
