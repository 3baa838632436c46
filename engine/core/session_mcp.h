// A Session's MCP selection: which tools of which MCP servers its Runs may call.
//
// The host names the tools server by server (`setMcpSelection`); the request is resolved against
// the Runtime's current MCP catalog snapshot (`resolveMcpSelection`): each named tool must exist
// on a server entry that is still fresh, its input schema must be one the engine can enforce, and
// no two selected tools may share a model-facing name. The Session then keeps a self-contained
// copy (`buildSessionMcpSelection`), pinned to the schema fingerprints it was resolved against;
// it holds no reference on the snapshot, so refreshing the catalog never waits for Sessions.
//
// Resolution modes: 0 is strict (the host's own selections): a tool that is missing, stale or
// whose pinned schema changed refuses the whole selection. Every other mode is lenient (a
// restored selection, a Skill Run's binding): such a tool is left out and counted. Two equal
// items, two tools with one model-facing name and a schema the engine refuses fail in both.
//
// A selection change also keeps only the Session's MCP grants that still point at a selected
// tool (the others are dropped and counted), derives a new policy snapshot with the selected
// tools after the Session's own, and passes the checkpoint budget first; the policy fingerprint
// and generation stay as they were. Every refusal leaves the previous selection, grants and
// snapshot in place.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/core/abi_status.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/policy_records.h"
#include "engine/core/session.h"
#include "engine/mcp/mcp_selection.h"
#include "engine/mcp/tool_schema.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::size_t kMcpSelectionNameTotalMaxBytes = 0x400000;
inline constexpr std::uint8_t kMcpResolveStrict = 0;
inline constexpr std::uint8_t kMcpResolveRestore = 1;
inline constexpr std::uint8_t kMcpResolveSkillRun = 2;

// The host's selection record as unpinned items, in order. InvalidArgument for a wrong size, a
// non-zero reserved word, a null entry list with entries, a zero server identity or a null name;
// ResourceLimit for more than 1,024 entries, a name outside 1..256 bytes or a running name total
// (from `countedBytes`, which createSession starts at its other texts) above `totalMaxBytes`;
// InvalidUtf8; OutOfMemory.
[[nodiscard]] std::expected<std::vector<mcp::McpSelectionItem>, Error> copyMcpSelectionItems(
    const McpSelectionV1& selection, std::uint64_t countedBytes = 0,
    std::uint64_t totalMaxBytes = kMcpSelectionNameTotalMaxBytes);

// One selected tool while a resolution lives: its server entry and descriptor in the snapshot,
// its model-facing name and its admitted schema.
struct ResolvedMcpTool {
  const mcp::McpServerEntry* server = nullptr;
  const mcp::McpToolDescriptor* tool = nullptr;
  std::string modelFacingName;
  mcp::ValidatedToolSchema schema;
};

// A resolved selection. It holds one reference on its snapshot, dropped when it is destroyed.
class McpSelectionResolution {
 public:
  McpSelectionResolution() = default;
  McpSelectionResolution(McpSelectionResolution&& other) noexcept;
  McpSelectionResolution& operator=(McpSelectionResolution&& other) noexcept;
  McpSelectionResolution(const McpSelectionResolution&) = delete;
  McpSelectionResolution& operator=(const McpSelectionResolution&) = delete;
  ~McpSelectionResolution();

  mcp::McpCatalogSnapshot* snapshot = nullptr;
  std::vector<ResolvedMcpTool> tools;  // in request order
  std::uint64_t catalogGeneration = 0;
  std::uint32_t skippedCount = 0;  // lenient modes only
  mcp::McpDigest catalogFingerprint{};
  mcp::McpDigest selectionFingerprint{};
};

// `items` against `snapshot` in `mode` (see above). ResourceLimit for more than 1,024 items or a
// snapshot reference that cannot be taken; InvalidSelection; NotRefreshed for a stale server in
// strict mode; AdmissionInvariantViolation for a schema the engine refuses; OutOfMemory. Nothing
// is held on failure.
[[nodiscard]] std::expected<McpSelectionResolution, Error> resolveMcpSelection(
    mcp::McpCatalogSnapshot& snapshot, std::span<const mcp::McpSelectionItem> items, std::uint8_t mode);

// The Session's copy of a resolution: one pinned item and one tool per resolved tool.
[[nodiscard]] std::expected<mcp::SessionMcpSelection, Error> buildSessionMcpSelection(
    const McpSelectionResolution& resolution);

// The Runtime's MCP manager; null when it has none.
[[nodiscard]] mcp::McpManager* runtimeMcpManager(Runtime& runtime) noexcept;

// The manager's current snapshot with one more reference taken under its lock, for the caller to
// release. NotRefreshed before its first catalog; the acquire's errors.
[[nodiscard]] std::expected<mcp::McpCatalogSnapshot*, Error> acquireCurrentMcpSnapshot(mcp::McpManager& manager);

// A new Session's selection: `items` resolved in `mode` against the manager's current snapshot
// and copied. InvalidMcpBinding without a manager, NotRefreshed before its first catalog, the
// resolution's errors.
[[nodiscard]] std::expected<mcp::SessionMcpSelection, Error> resolveSessionMcpSelection(
    mcp::McpManager* manager, std::span<const mcp::McpSelectionItem> items, std::uint8_t mode);

// The Session's "MCPSEL" record: empty without a selection.
[[nodiscard]] std::expected<PolicyRecord, Error> encodeSessionMcpRecord(const ::Session& session) noexcept;

// setMcpSelection from its step 4 on, once the call is admitted and the record converted: no
// items on a Session without a selection is a no-op; without `manager` InvalidMcpBinding; else the
// resolution, the new snapshot and grants, the budget check and the commit. The outcome carries
// the entry's status and error.
[[nodiscard]] AbiOutcome applyMcpSelection(::Session& session, mcp::McpManager* manager,
                                           std::span<const mcp::McpSelectionItem> items);

// MCP group slot 3.
AbiStatus setMcpSelection(::Session* session, const McpSelectionV1* selection, AbiBuffer* out_error);

// The status of a selection failure: OutOfMemory 2, ResourceLimit 10, NotRefreshed 24,
// InvalidSessionState 6, SessionBusy 3, InvalidMcpBinding and InvalidSelection 25,
// CheckpointBudgetRequired 18, any other 7.
[[nodiscard]] AbiStatus mapMcpSelectionErrorToAbiStatus(Error error) noexcept;

}  // namespace engine::core
