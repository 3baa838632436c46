// Restore outcomes: the health word, the invalidation counts and the issue list that the
// session description's "restore" object and the restore report both carry, and the restore
// report "duvadavaz.restore-report/v1" itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/tasks/documents/document_reading.h"

namespace app {

// subsystem: skill 0, permission 1, mcp 2. reason: unavailable 0, identity_changed 1,
// schema_changed 2, policy_changed 3, authority_narrowed 4.
struct RestoreIssue {
  DocText issueId;
  std::uint8_t subsystem = 0;
  std::uint8_t reason = 0;
  std::optional<DocText> skillId;
  std::optional<DocText> permissionRuleId;
  std::optional<DocText> serverBindingIdentity;
  std::optional<DocText> canonicalName;
  std::optional<DocText> authorityBinding;
};

inline constexpr std::size_t kMaxRestoreIssues = 4096;
inline constexpr std::size_t kMaxEngineDocumentBytes = 16777216;

// health: complete 0, degraded 1.
[[nodiscard]] std::expected<std::uint8_t, Error> readRestoreHealthWord(Node value) noexcept;
[[nodiscard]] std::expected<DocList<RestoreIssue>, Error> readRestoreIssues(DocReader& reader, Node value) noexcept;
// "complete" only with nothing invalidated and no issue; "degraded" only with something (or,
// with `degradedWithoutLoss`, also with nothing: a degradation the caller knows the reason of),
// and then every issue's ids hex-64 and its name 1 to 128 bytes of UTF-8. InvalidPayload
// otherwise.
[[nodiscard]] std::expected<void, Error> checkRestoreHealth(std::uint8_t health, std::uint32_t skill,
                                                            std::uint32_t permissionRules, std::uint32_t mcpBindings,
                                                            const DocList<RestoreIssue>& issues,
                                                            bool degradedWithoutLoss = false) noexcept;

struct RestoreSummary {
  std::uint8_t health = 0;
  std::uint32_t invalidatedSkillAuthority = 0;
  std::uint32_t invalidatedPermissionRules = 0;
  std::uint32_t invalidatedMcpBindings = 0;
  DocList<RestoreIssue> issues;
};
[[nodiscard]] std::expected<RestoreSummary, Error> readRestoreSummary(DocReader& reader, Node value) noexcept;

// disposition: not_bound 0, restored 1, narrowed 2, unavailable 3, changed 4.
struct RestoreReport {
  DocumentArena arena;
  DocText schema;
  DocText sessionId;
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t catalogGeneration = 0;
  DocList<RestoreIssue> issues;
  std::uint32_t skillCheckpointEnabled = 0, skillRestoredEnabled = 0, skillInvalidated = 0;
  std::uint8_t disposition = 0;
  std::uint32_t permissionRestoredRules = 0, permissionInvalidatedRules = 0;
  std::uint32_t mcpRestoredBindings = 0, mcpInvalidatedBindings = 0;
  std::uint8_t health = 0;
};

// ResourceLimit (over 16 MiB, or more than 4,096 issues), OutOfMemory, MalformedJson,
// UnknownTag, InvalidPayload. A failed read leaves nothing allocated.
[[nodiscard]] std::expected<RestoreReport, Error> readRestoreReport(const StateAllocator& allocator,
                                                                    std::string_view text) noexcept;

// The mapping of reading errors shared by the engine documents.
[[nodiscard]] Error mapDocumentReadError(Error e) noexcept;

}  // namespace app
