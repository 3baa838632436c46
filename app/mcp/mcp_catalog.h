// DuvadAvaz's MCP tool catalog ("duvadavaz.mcp-catalog/v1") read, checked whole, bound to the
// application's own server bindings, and turned into selections of tools for Task Sessions.
//
// Nothing of the catalog is trusted: every server, tool and issue must name a binding identity
// the application handed to DuvadAvaz, every server the namespace configured for it, and a
// selection is built only against the catalog the runtime published last, for its runtime
// identity.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_runtime.h"
#include "platform/json/value.h"

namespace app::mcp {

inline constexpr std::size_t kMcpCatalogMaxBytes = 16'777'216;
inline constexpr std::size_t kMcpCatalogMaxServers = 64;
inline constexpr std::size_t kMcpCatalogMaxTools = 1024;
inline constexpr std::size_t kMcpCatalogMaxIssues = 4096;
inline constexpr std::size_t kMcpSelectionMaxEntries = 1024;

// ---- the document ---------------------------------------------------------------------------

struct McpCatalogServerEntry {
  std::string_view bindingIdentity;
  std::string_view nameSpace;
  std::string_view negotiatedProtocol;
  std::string_view serverFingerprint;
  std::string_view cacheScope;
  bool fresh = false;
  std::uint64_t ttlRemainingMs = 0;
  std::uint32_t toolOffset = 0;
  std::uint32_t toolCount = 0;
};

struct McpCatalogToolEntry {
  std::string_view bindingIdentity;
  std::string_view canonicalName;
  std::string_view schemaFingerprint;
  std::string_view permissionBinding;
};

struct McpCatalogIssueEntry {
  std::string_view issueId;
  std::string_view bindingIdentity;
  std::optional<std::string_view> toolName;
  std::string_view kind;
  std::string_view detail;
};

// The texts are views into the parsed document the record keeps.
struct McpCatalogDocument {
  std::unique_ptr<platform::json::Value> parsed;
  std::string_view schema;
  std::uint64_t catalogGeneration = 0;
  std::string_view catalogFingerprint;
  std::vector<McpCatalogServerEntry> servers;
  std::vector<McpCatalogToolEntry> tools;
  std::vector<McpCatalogIssueEntry> issues;
};

// ResourceLimit (over 16 MiB, more than 64 servers, 1,024 tools or 4,096 issues), MalformedJson,
// InvalidPayload, OutOfMemory.
[[nodiscard]] std::expected<McpCatalogDocument, Error> readMcpCatalogDocument(std::string_view text) noexcept;

// 1 to maximum bytes of valid UTF-8.
[[nodiscard]] bool isBoundedUtf8Text(std::string_view text, std::size_t maximum) noexcept;

// ---- binding --------------------------------------------------------------------------------

struct McpBoundServer {
  std::string nameSpace;
  std::uint64_t ttlMs = 0;
  std::uint32_t toolOffset = 0;
  std::uint32_t toolCount = 0;
  Digest identity{};
  bool fresh = false;
};

struct McpBoundTool {
  std::string name;
  Digest identity{};
};

struct McpBoundIssue {
  std::optional<std::string> toolName;  // none: the issue concerns the whole server
  Digest identity{};
  // What the engine found ("invalid_schema", "task_required_unsupported", ...) and where, as the
  // catalog descriptor words them; shown to the user beside the server.
  std::string kind;
  std::string detail;
};

struct McpBoundCatalog {
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t catalogGeneration = 0;
  std::vector<McpBoundServer> servers;
  std::vector<McpBoundTool> tools;
  std::vector<McpBoundIssue> issues;
  // Unchanged copies for the MCP authority, which reads the servers' freshness and time to live.
  std::vector<McpBoundServer> serversCopy;
  std::vector<McpBoundTool> toolsCopy;
  std::vector<McpBoundIssue> issuesCopy;
};

// InvalidCatalogDescriptor, DuplicateCatalogIdentity, CatalogBindingMismatch, OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<McpBoundCatalog>, Error> bindMcpCatalog(
    std::uint64_t runtimeIdentity, const McpCatalogDocument& document, std::span<const McpBindingRecord> bindings) noexcept;

// ---- selections -----------------------------------------------------------------------------

struct McpSelectionEntry {
  Digest identity{};
  std::string toolName;
};

struct McpSelectionPair {
  std::string serverId;
  std::string toolName;
};

struct McpSelection {
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t catalogGeneration = 0;
  std::vector<McpSelectionEntry> entries;
  std::vector<McpSelectionPair> pairs;
};

struct McpSelectedTool {
  std::string_view name;
  Digest identity{};
};

// CatalogBindingMismatch (another runtime's catalog), InvalidSelection, OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<McpSelection>, Error> buildMcpSelection(
    std::uint64_t runtimeIdentity, const McpBoundCatalog& catalog, std::span<const McpSelectedTool> tools) noexcept;
[[nodiscard]] std::expected<void, Error> addMcpSelectionPairs(McpSelection& selection,
                                                              std::span<const McpSelectionPair> pairs) noexcept;
void releaseMcpSelection(McpSelection* selection) noexcept;

// The selection in the engine's records: entries point into the selection, which must outlive
// them.
struct McpSelectionRecords {
  std::vector<McpSelectionEntryV1> entries;
  McpSelectionV1 selection{};
};
[[nodiscard]] McpSelectionRecords mcpSelectionRecords(const McpSelection& selection);

// ---- fetch ----------------------------------------------------------------------------------

// Why a server of the configuration cannot be used, as its card names it: what its transport saw
// (the exit status and error output of a child, a time-out), else the limit it broke or the
// catalog's issue of the whole server. The reason words are the snapshot's.
struct McpServerFailureView {
  std::string reason;  // empty: none; "exited", "timed_out", "not_started", "output_closed",
                       // "answer_too_long", "limit_broken", "invalid_answer", "connection_failed",
                       // "http_status", "connecting" (not answered yet; a later build
                       // contacts it again)
  std::int32_t exitStatus = -1;  // "exited": the code, or 128 + the signal
  std::uint32_t timeoutMs = 0;   // "timed_out"
  std::string limit;             // "limit_broken": "max_tools", "max_pages", "catalog_bytes",
                                 // "tool_name_bytes", ...
  std::string issue;             // the catalog's issue of the whole server, when it has one
  std::string errorOutput;       // the end of the child's standard error, its secrets masked
  std::uint16_t httpStatus = 0;  // "http_status": the status the HTTP server answered with
};

// The failure of one server from its transport's report and the catalog's issues of the whole
// server (tool issues are not the server's failure): reason empty when neither says anything.
[[nodiscard]] McpServerFailureView describeMcpServerFailure(const McpFailureReport& transport,
                                                            std::span<const McpBoundIssue> serverIssues);

struct McpServerCatalogSummary {
  std::string serverId;
  std::uint32_t allowedTools = 0;
  std::uint32_t selectedTools = 0;
  std::uint32_t issues = 0;
  Digest identity{};
  std::uint8_t state = 2;  // 0 ready, 1 degraded, 2 unavailable
  McpServerFailureView failure;  // why it is unavailable (reason empty while it is not)
};

struct McpCatalogResult {
  std::uint64_t appliedRegistryGeneration = 0;
  std::unique_ptr<McpBoundCatalog> catalog;
  McpSelection* defaultSelection = nullptr;
  std::vector<McpServerCatalogSummary> summaries;
  std::vector<McpSelectionPair> selectedPairs;
  std::uint8_t overallState = 2;
};

void releaseMcpCatalogResult(McpCatalogResult* result) noexcept;

struct McpFetchAnswer {
  enum class Kind : std::uint8_t { noServers, catalog, failure } kind = Kind::failure;
  McpCatalogResult* result = nullptr;  // with catalog; owned by the caller
  std::uint8_t failureClass = 0;
};

// 90 → 1, 91 → 2, 92 → 3, 93 → 4, 94 and 95 → 5, anything else 0.
[[nodiscard]] std::uint8_t mcpFetchFailureClass(Error error) noexcept;

// The verdict on each binding (summaries, in binding order), the overall state, and the tools and
// pairs a default selection holds: a server missing or not fresh is unavailable; one allowing no
// tools, or with an issue for the whole server, selects nothing; an allowed tool that has an
// issue or that the catalog does not list is missing, which degrades the server.
void evaluateMcpCatalogBindings(const McpBoundCatalog& catalog, std::span<const McpBindingRecord> bindings,
                                McpCatalogResult& result, std::vector<McpSelectedTool>& selected);

// RuntimeShuttingDown, McpRefreshInProgress, OutOfMemory, McpCatalogBindingMismatch (nothing
// installed yet), or the answer. The catalog is rebuilt first (every server contacted), except
// when `built` names the generation of the catalog the apply just built: that one is read as it
// is, so an apply contacts its servers once, not twice.
[[nodiscard]] std::expected<McpFetchAnswer, Error> fetchMcpCatalog(
    McpRuntimeState& state, std::optional<std::uint64_t> built = std::nullopt) noexcept;

// The selection of the requested tools over the published catalog; none when nothing is
// selectable. RuntimeShuttingDown, McpRefreshInProgress, StaleMcpSelection,
// McpCatalogBindingMismatch, InvalidMcpSelection, OutOfMemory.
[[nodiscard]] std::expected<McpSelection*, Error> selectMcpTools(McpRuntimeState& state, const McpCatalogResult& result,
                                                                 std::span<const McpServerRequest> requests) noexcept;

}  // namespace app::mcp
