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
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/mcp/mcp_runtime.h"
#include "platform/json/document.h"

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

// The memory of a record's lists and texts: blocks taken from the record's allocator as the
// record grows and given back all at once when it goes, never one list or text at a time (a
// list that grows leaves its old room in the arena). A refused block is std::bad_alloc. It is
// filled only while its record is built, on the building thread; after that it is only read, so
// other threads may read and release the record without a lock.
struct McpRecordArena {
  explicit McpRecordArena(const StateAllocator& from) noexcept : blocks(from), memory(&blocks) {}
  McpRecordArena(const McpRecordArena&) = delete;
  McpRecordArena& operator=(const McpRecordArena&) = delete;

  [[nodiscard]] std::pmr::memory_resource* resource() noexcept { return &memory; }

  StateMemoryResource blocks;  // the allocator's blocks, each taken and given back whole
  std::pmr::monotonic_buffer_resource memory;
};

// The texts are views into the parsed text the record keeps. The parse and the lists live in the
// document's arena, itself a block of the allocator the document was read with: made first and
// given back last, with every block of the arena at once, never one list or text at a time. The
// arena stays where it is when the document moves, so the views and lists move with it.
struct McpCatalogDocument {
  StateRecord<McpRecordArena> arena;
  platform::json::Document parsed;
  std::string_view schema;
  std::uint64_t catalogGeneration = 0;
  std::string_view catalogFingerprint;
  std::pmr::vector<McpCatalogServerEntry> servers;
  std::pmr::vector<McpCatalogToolEntry> tools;
  std::pmr::vector<McpCatalogIssueEntry> issues;

  explicit McpCatalogDocument(StateRecord<McpRecordArena> made) noexcept
      : arena(std::move(made)),
        parsed(arena->resource()),
        servers(arena->resource()),
        tools(arena->resource()),
        issues(arena->resource()) {}
  McpCatalogDocument(McpCatalogDocument&&) noexcept = default;
  // Assigning would give the old arena back before the old parse and lists that live in it.
  McpCatalogDocument& operator=(McpCatalogDocument&&) = delete;
};

// The document of text, read and kept in blocks of allocator, whose context must outlive it.
// ResourceLimit (over 16 MiB, more than 64 servers, 1,024 tools or 4,096 issues), MalformedJson,
// InvalidPayload, OutOfMemory (a block refused: nothing is left allocated then).
[[nodiscard]] std::expected<McpCatalogDocument, Error> readMcpCatalogDocument(const StateAllocator& allocator,
                                                                              std::string_view text) noexcept;

// 1 to maximum bytes of valid UTF-8.
[[nodiscard]] bool isBoundedUtf8Text(std::string_view text, std::size_t maximum) noexcept;

// ---- binding --------------------------------------------------------------------------------

// The records of the catalog's, a selection's and a result's lists keep their texts in the memory
// of the list that holds them: a record put into such a list, copied or moved, has its texts made
// again in that list's memory when they lie elsewhere (a record made on its own uses the default
// memory).
using McpRecordAllocator = std::pmr::polymorphic_allocator<>;

struct McpBoundServer {
  using allocator_type = McpRecordAllocator;

  std::pmr::string nameSpace;
  std::uint64_t ttlMs = 0;
  std::uint32_t toolOffset = 0;
  std::uint32_t toolCount = 0;
  Digest identity{};
  bool fresh = false;

  McpBoundServer() = default;
  explicit McpBoundServer(const allocator_type& memory) : nameSpace(memory) {}
  McpBoundServer(std::string_view ns, std::uint64_t ttl, std::uint32_t offset, std::uint32_t count, const Digest& id,
                 bool isFresh, const allocator_type& memory = {})
      : nameSpace(ns, memory), ttlMs(ttl), toolOffset(offset), toolCount(count), identity(id), fresh(isFresh) {}
  McpBoundServer(const McpBoundServer& other, const allocator_type& memory)
      : McpBoundServer(other.nameSpace, other.ttlMs, other.toolOffset, other.toolCount, other.identity, other.fresh,
                       memory) {}
  McpBoundServer(McpBoundServer&& other, const allocator_type& memory)
      : nameSpace(std::move(other.nameSpace), memory),
        ttlMs(other.ttlMs),
        toolOffset(other.toolOffset),
        toolCount(other.toolCount),
        identity(other.identity),
        fresh(other.fresh) {}
  McpBoundServer(const McpBoundServer&) = default;
  McpBoundServer(McpBoundServer&&) noexcept = default;
  McpBoundServer& operator=(const McpBoundServer&) = default;
  McpBoundServer& operator=(McpBoundServer&&) = default;
};

struct McpBoundTool {
  using allocator_type = McpRecordAllocator;

  std::pmr::string name;
  Digest identity{};

  McpBoundTool() = default;
  explicit McpBoundTool(const allocator_type& memory) : name(memory) {}
  McpBoundTool(std::string_view toolName, const Digest& id, const allocator_type& memory = {})
      : name(toolName, memory), identity(id) {}
  McpBoundTool(const McpBoundTool& other, const allocator_type& memory) : McpBoundTool(other.name, other.identity, memory) {}
  McpBoundTool(McpBoundTool&& other, const allocator_type& memory)
      : name(std::move(other.name), memory), identity(other.identity) {}
  McpBoundTool(const McpBoundTool&) = default;
  McpBoundTool(McpBoundTool&&) noexcept = default;
  McpBoundTool& operator=(const McpBoundTool&) = default;
  McpBoundTool& operator=(McpBoundTool&&) = default;
};

struct McpBoundIssue {
  using allocator_type = McpRecordAllocator;

  std::optional<std::pmr::string> toolName;  // none: the issue concerns the whole server
  Digest identity{};
  // What the engine found ("invalid_schema", "task_required_unsupported", ...) and where, as the
  // catalog descriptor words them; shown to the user beside the server.
  std::pmr::string kind;
  std::pmr::string detail;

  McpBoundIssue() = default;
  explicit McpBoundIssue(const allocator_type& memory) : kind(memory), detail(memory) {}
  McpBoundIssue(std::optional<std::string_view> tool, const Digest& id, std::string_view what, std::string_view where,
                const allocator_type& memory = {})
      : identity(id), kind(what, memory), detail(where, memory) {
    if (tool) toolName.emplace(*tool, memory);
  }
  McpBoundIssue(const McpBoundIssue& other, const allocator_type& memory)
      : McpBoundIssue(other.toolName ? std::optional<std::string_view>(*other.toolName) : std::nullopt, other.identity,
                      other.kind, other.detail, memory) {}
  McpBoundIssue(McpBoundIssue&& other, const allocator_type& memory)
      : identity(other.identity), kind(std::move(other.kind), memory), detail(std::move(other.detail), memory) {
    if (other.toolName) toolName.emplace(std::move(*other.toolName), memory);
  }
  McpBoundIssue(const McpBoundIssue&) = default;
  McpBoundIssue(McpBoundIssue&&) noexcept = default;
  McpBoundIssue& operator=(const McpBoundIssue&) = default;
  McpBoundIssue& operator=(McpBoundIssue&&) = default;
};

// A block of its allocator (made with makeStateRecord), whose lists and texts live in its arena.
struct McpBoundCatalog {
  explicit McpBoundCatalog(const StateAllocator& from) noexcept
      : allocator(from),
        arena(from),
        servers(arena.resource()),
        tools(arena.resource()),
        issues(arena.resource()),
        serversCopy(arena.resource()),
        toolsCopy(arena.resource()),
        issuesCopy(arena.resource()) {}
  McpBoundCatalog(const McpBoundCatalog&) = delete;
  McpBoundCatalog& operator=(const McpBoundCatalog&) = delete;

  StateAllocator allocator;  // owner of the record
  McpRecordArena arena;
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t catalogGeneration = 0;
  std::pmr::vector<McpBoundServer> servers;
  std::pmr::vector<McpBoundTool> tools;
  std::pmr::vector<McpBoundIssue> issues;
  // Unchanged copies for the MCP authority, which reads the servers' freshness and time to live.
  std::pmr::vector<McpBoundServer> serversCopy;
  std::pmr::vector<McpBoundTool> toolsCopy;
  std::pmr::vector<McpBoundIssue> issuesCopy;
};

// The catalog of the document bound to the bindings, made in allocator's blocks (whose context
// must outlive it). InvalidCatalogDescriptor, DuplicateCatalogIdentity, CatalogBindingMismatch,
// OutOfMemory; nothing is left allocated on any of them.
[[nodiscard]] std::expected<StateRecord<McpBoundCatalog>, Error> bindMcpCatalog(
    const StateAllocator& allocator, std::uint64_t runtimeIdentity, const McpCatalogDocument& document,
    std::span<const McpBindingRecord> bindings) noexcept;

// ---- selections -----------------------------------------------------------------------------

struct McpSelectionEntry {
  using allocator_type = McpRecordAllocator;

  Digest identity{};
  std::pmr::string toolName;

  McpSelectionEntry() = default;
  explicit McpSelectionEntry(const allocator_type& memory) : toolName(memory) {}
  McpSelectionEntry(const Digest& id, std::string_view tool, const allocator_type& memory = {})
      : identity(id), toolName(tool, memory) {}
  McpSelectionEntry(const McpSelectionEntry& other, const allocator_type& memory)
      : McpSelectionEntry(other.identity, other.toolName, memory) {}
  McpSelectionEntry(McpSelectionEntry&& other, const allocator_type& memory)
      : identity(other.identity), toolName(std::move(other.toolName), memory) {}
  McpSelectionEntry(const McpSelectionEntry&) = default;
  McpSelectionEntry(McpSelectionEntry&&) noexcept = default;
  McpSelectionEntry& operator=(const McpSelectionEntry&) = default;
  McpSelectionEntry& operator=(McpSelectionEntry&&) = default;
};

struct McpSelectionPair {
  using allocator_type = McpRecordAllocator;

  std::pmr::string serverId;
  std::pmr::string toolName;

  McpSelectionPair() = default;
  explicit McpSelectionPair(const allocator_type& memory) : serverId(memory), toolName(memory) {}
  McpSelectionPair(std::string_view server, std::string_view tool, const allocator_type& memory = {})
      : serverId(server, memory), toolName(tool, memory) {}
  McpSelectionPair(const McpSelectionPair& other, const allocator_type& memory)
      : McpSelectionPair(other.serverId, other.toolName, memory) {}
  McpSelectionPair(McpSelectionPair&& other, const allocator_type& memory)
      : serverId(std::move(other.serverId), memory), toolName(std::move(other.toolName), memory) {}
  McpSelectionPair(const McpSelectionPair&) = default;
  McpSelectionPair(McpSelectionPair&&) noexcept = default;
  McpSelectionPair& operator=(const McpSelectionPair&) = default;
  McpSelectionPair& operator=(McpSelectionPair&&) = default;
};

// A block of its allocator (made with makeStateRecord, released with releaseMcpSelection), whose
// entries and pairs live in its arena. It owns a copy of every
// text, so it outlives the catalog and the result it was built from.
struct McpSelection {
  explicit McpSelection(const StateAllocator& from) noexcept
      : allocator(from), arena(from), entries(arena.resource()), pairs(arena.resource()) {}
  McpSelection(const McpSelection&) = delete;
  McpSelection& operator=(const McpSelection&) = delete;

  StateAllocator allocator;  // owner of the record
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t catalogGeneration = 0;
  McpRecordArena arena;
  std::pmr::vector<McpSelectionEntry> entries;
  std::pmr::vector<McpSelectionPair> pairs;
};

struct McpSelectedTool {
  std::string_view name;
  Digest identity{};
};

// The selection of the tools in allocator's blocks (whose context must outlive it).
// CatalogBindingMismatch (another runtime's catalog), InvalidSelection, OutOfMemory; nothing is
// left allocated on any of them.
[[nodiscard]] std::expected<StateRecord<McpSelection>, Error> buildMcpSelection(
    const StateAllocator& allocator, std::uint64_t runtimeIdentity, const McpBoundCatalog& catalog,
    std::span<const McpSelectedTool> tools) noexcept;
// Copies the pairs, texts included, into the selection's arena; OutOfMemory.
[[nodiscard]] std::expected<void, Error> addMcpSelectionPairs(McpSelection& selection,
                                                              std::span<const McpSelectionPair> pairs) noexcept;
// A copy of the selection, entries, pairs and texts, in allocator's blocks; OutOfMemory (nothing
// left allocated then).
[[nodiscard]] std::expected<McpSelection*, Error> copyMcpSelection(const StateAllocator& allocator,
                                                                   const McpSelection& selection) noexcept;
// Frees the selection's arena and the record. Null does nothing.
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
//
// The texts are made in the memory the view is made with (the default one for a view made on its
// own; a summary's in the result's arena).
struct McpServerFailureView {
  std::pmr::string reason;  // empty: none; "exited", "timed_out", "not_started", "output_closed",
                       // "answer_too_long", "limit_broken", "invalid_answer", "connection_failed",
                       // "http_status", "connecting" (not answered yet; a later build
                       // contacts it again)
  std::int32_t exitStatus = -1;  // "exited": the code, or 128 + the signal
  std::uint32_t timeoutMs = 0;   // "timed_out"
  std::pmr::string limit;        // "limit_broken": "max_tools", "max_pages", "catalog_bytes",
                                 // "tool_name_bytes", ...
  std::pmr::string issue;        // the catalog's issue of the whole server, when it has one
  std::pmr::string errorOutput;  // the end of the child's standard error, its secrets masked
  std::uint16_t httpStatus = 0;  // "http_status": the status the HTTP server answered with
};

// The failure of one server from its transport's report and the catalog's issues of the whole
// server (tool issues are not the server's failure): reason empty when neither says anything.
[[nodiscard]] McpServerFailureView describeMcpServerFailure(const McpFailureReport& transport,
                                                            std::span<const McpBoundIssue> serverIssues);
// The same, written into view (whose texts keep their memory).
void describeMcpServerFailure(const McpFailureReport& transport, std::span<const McpBoundIssue> serverIssues,
                              McpServerFailureView& view);

struct McpServerCatalogSummary {
  using allocator_type = McpRecordAllocator;

  std::pmr::string serverId;
  std::uint32_t allowedTools = 0;
  std::uint32_t selectedTools = 0;
  std::uint32_t issues = 0;
  Digest identity{};
  std::uint8_t state = 2;  // 0 ready, 1 degraded, 2 unavailable
  McpServerFailureView failure;  // why it is unavailable (reason empty while it is not)

  McpServerCatalogSummary() = default;
  explicit McpServerCatalogSummary(const allocator_type& memory);
  McpServerCatalogSummary(const McpServerCatalogSummary& other, const allocator_type& memory);
  McpServerCatalogSummary(McpServerCatalogSummary&& other, const allocator_type& memory);
  McpServerCatalogSummary(const McpServerCatalogSummary&) = default;
  McpServerCatalogSummary(McpServerCatalogSummary&&) noexcept = default;
  McpServerCatalogSummary& operator=(const McpServerCatalogSummary&) = default;
  McpServerCatalogSummary& operator=(McpServerCatalogSummary&&) = default;
};

// A block of its allocator (made with makeStateRecord, released with releaseMcpCatalogResult);
// the summaries, the pairs and their texts live in its arena.
// It owns the bound catalog and the default selection, both in the same allocator's blocks.
struct McpCatalogResult {
  explicit McpCatalogResult(const StateAllocator& from) noexcept
      : allocator(from), arena(from), summaries(arena.resource()), selectedPairs(arena.resource()) {}
  McpCatalogResult(const McpCatalogResult&) = delete;
  McpCatalogResult& operator=(const McpCatalogResult&) = delete;
  // Releases the default selection, then the bound catalog, then the lists in the arena.
  ~McpCatalogResult();

  StateAllocator allocator;  // owner of the record
  std::uint64_t appliedRegistryGeneration = 0;
  StateRecord<McpBoundCatalog> catalog;
  McpSelection* defaultSelection = nullptr;
  McpRecordArena arena;
  std::pmr::vector<McpServerCatalogSummary> summaries;
  std::pmr::vector<McpSelectionPair> selectedPairs;
  std::uint8_t overallState = 2;
};

// Releases the default selection (if any), the bound catalog (its arena, then the record), the
// result's arena and the result. Null does nothing.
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
// issue or that the catalog does not list is missing, which degrades the server. The summaries
// and pairs are made in the result's arena; the selected tools view the bindings' texts. Its
// scratch lists are blocks of the result's allocator; std::bad_alloc when one is refused.
void evaluateMcpCatalogBindings(const McpBoundCatalog& catalog, std::span<const McpBindingRecord> bindings,
                                McpCatalogResult& result, std::pmr::vector<McpSelectedTool>& selected);

// RuntimeShuttingDown (shutting down, or no engine runtime, when the fetch begins or ends),
// McpRefreshInProgress, OutOfMemory, McpCatalogBindingMismatch (nothing installed yet), or the
// answer. The bindings it takes, the document, the result with its bound
// catalog and default selection, and every list on the way are blocks of the state's allocator;
// a refused one is OutOfMemory with nothing left allocated. The catalog is rebuilt first (every server contacted), except
// when `built` names the generation of the catalog the apply just built: that one is read as it
// is, so an apply contacts its servers once, not twice.
[[nodiscard]] std::expected<McpFetchAnswer, Error> fetchMcpCatalog(
    McpRuntimeState& state, std::optional<std::uint64_t> built = std::nullopt) noexcept;

// The selection of the requested tools over the published catalog, in blocks of the state's
// allocator; none when nothing is selectable. RuntimeShuttingDown, McpRefreshInProgress, StaleMcpSelection,
// McpCatalogBindingMismatch, InvalidMcpSelection, OutOfMemory.
[[nodiscard]] std::expected<McpSelection*, Error> selectMcpTools(McpRuntimeState& state, const McpCatalogResult& result,
                                                                 std::span<const McpServerRequest> requests) noexcept;

}  // namespace app::mcp
