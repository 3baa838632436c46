// The engine's session description "duvadavaz.session-description/v1", read into a record
// that owns every text and list in one arena. Every key is required, unknown keys are skipped,
// and each value is checked after reading; a failure yields one error and no record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/tasks/documents/document_reading.h"
#include "app/tasks/documents/prompt.h"
#include "app/tasks/documents/restore.h"

namespace app {

struct McpToolBinding {
  DocText modelName, toolNamespace, canonicalName, serverBindingIdentity, schemaFingerprint, permissionBinding,
      negotiatedProtocol;
};

// last_outcome: none 0, budget_required 1, budget_exhausted 2, resource_limit 3.
struct SessionBudget {
  std::uint64_t hardBytes = 0, softBytes = 0, durableUsageBytes = 0, availableBytes = 0;
  bool compactionRecommended = false;
  std::uint8_t lastOutcome = 0;
  std::uint64_t requiredBytes = 0;
};

// origin: fresh 0, restored 1. lifecycle: idle 0, busy 1, poisoned 2. permission_mode:
// default 0, accept_edits 1, auto 2, dont_ask 3, full_access 4.
struct SessionDescription {
  DocumentArena arena;
  DocText schema, sessionId;
  std::uint8_t origin = 0, lifecycle = 0;
  bool registered = false;
  std::uint64_t lastRunId = 0, lastCompactId = 0, checkpointGeneration = 0, policyGeneration = 0,
                catalogGeneration = 0;
  std::uint8_t permissionMode = 0;
  DocText model;
  std::uint64_t messageCount = 0, compactBoundary = 0;
  std::optional<DocText> catalogRevision;
  DocText selectionFingerprint;
  DocList<McpToolBinding> tools;
  SessionBudget budget;
  RestoreSummary restore;
  DocList<PromptProfileOp> profile;
  std::optional<PromptManifest> manifest;
};

inline constexpr std::size_t kMaxSessionMcpTools = 1024;

// ResourceLimit (over 16,777,216 bytes, more than 1,024 tools or 4,096 issues), OutOfMemory,
// MalformedJson, InvalidPayload.
[[nodiscard]] std::expected<SessionDescription, Error> readSessionDescription(const StateAllocator& allocator,
                                                                              std::string_view document) noexcept;

// One MCP tool of a catalog: binding identity hex-64, name 1 to 128 bytes of UTF-8, both
// fingerprints hex-64, and a protocol (when given) one of the three revisions spoken; else
// InvalidPayload.
[[nodiscard]] std::expected<void, Error> validateMcpCatalogEntry(std::string_view bindingIdentity,
                                                                 std::string_view name,
                                                                 std::string_view schemaFingerprint,
                                                                 std::string_view permissionBinding,
                                                                 std::optional<std::string_view> protocol) noexcept;

}  // namespace app
