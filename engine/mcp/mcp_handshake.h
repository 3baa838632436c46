// Bringing one MCP server to a usable session: the three protocol versions this client speaks,
// the handshake requests (initialize and notifications/initialized for the 2025 versions,
// server/discover for "2026-07-28"), the strict checks every handshake and listing response
// passes, and the negotiation that picks one version for a server.
//
// Every response is bounded before it is trusted: its length, then a token scan that builds no
// values (depth, values, members, tokens), then the strict parser (a repeated key is
// "invalid_json"), then a walk over the tree bounding every string and member name. Problems are
// answered as issues (code, phase and, for JSON-RPC errors, the error code), which the catalog
// records for the server; only lack of memory is an error of the caller's.
//
// A slot is the working record of one server for one catalog build, used by one thread. Sends of
// the handshake are never cancelled from outside: their length is bounded by the server's
// request time-out, which the host applies.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/mcp/mcp_host_transport.h"
#include "engine/support/errors.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::mcp {

// 0 "2026-07-28", 1 "2025-11-25", 2 "2025-06-18": a lower index is a newer version.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2026-07-28", "2025-11-25", "2025-06-18"};

[[nodiscard]] std::optional<std::uint8_t> lookupProtocolVersion(std::string_view text) noexcept;

enum class McpIssueCode : std::uint16_t {
  InvalidJson = 0,
  InvalidEnvelope = 1,
  ResponseIdMismatch = 2,
  RemoteError = 3,
  MethodNotFound = 4,
  UnsupportedProtocolVersion = 5,
  MissingRequiredField = 6,
  InvalidField = 7,
  ResourceLimit = 8,
  DuplicateTool = 9,
  MissingResultType = 10,
  UnsupportedResultType = 11,
  InputRequiredUnsupported = 12,
  DowngradeRefused = 13,
  ProbeFailed = 14,
  ConnectionFailed = 15,
  EraRevalidationMismatch = 16,
};

enum class McpIssuePhase : std::uint8_t {
  RequestEncode = 0,
  EnvelopeDecode = 1,
  Discovery = 2,
  Initialize = 3,
  ToolsList = 4,
  ToolsCall = 5,
  Negotiation = 6,
  Revalidation = 7,
};

// 0 is a protocol issue; 1-10 the connection classes.
inline constexpr std::uint8_t kMcpClassTimeout = 1;
inline constexpr std::uint8_t kMcpClassChildExit = 5;
inline constexpr std::uint8_t kMcpClassFatal = 8;
inline constexpr std::uint8_t kMcpClassServerResourceLimit = 9;
inline constexpr std::uint8_t kMcpClassOutOfMemory = 10;

[[nodiscard]] std::string_view mcpIssueCodeName(McpIssueCode code) noexcept;
[[nodiscard]] std::string_view mcpIssuePhaseName(McpIssuePhase phase) noexcept;
// "connection_timeout" .. "runtime_out_of_memory" for 1-10; "" otherwise.
[[nodiscard]] std::string_view mcpConnectionClassName(std::uint8_t connectionClass) noexcept;

struct McpProtocolIssue {
  std::int64_t rpcCode = 0;
  bool hasCode = false;
  McpIssueCode code = McpIssueCode::InvalidJson;
  McpIssuePhase phase = McpIssuePhase::EnvelopeDecode;

  friend bool operator==(const McpProtocolIssue&, const McpProtocolIssue&) = default;
};

struct McpCacheHints {
  double ttlMs = 0;
  std::uint8_t scope = 0;  // 0 "public", 1 "private"
};

// A response that passed the envelope checks: its tree, and the result or the JSON-RPC error.
struct McpEnvelope {
  std::unique_ptr<platform::json::Value> tree;
  const platform::json::Value* result = nullptr;  // the "result" object, or null for an error
  std::int64_t errorCode = 0;
  const platform::json::Value* errorData = nullptr;  // the error's "data", when sent
};

using McpEnvelopeResult = std::variant<McpEnvelope, McpProtocolIssue>;

// The checks above, in order. Throws std::bad_alloc only.
[[nodiscard]] McpEnvelopeResult parseResponseEnvelope(std::string_view text, std::uint64_t expectedId,
                                                      McpIssuePhase phase, const McpLimits& limits);

// The same checks with the response read into `document` and left there, for a reader that
// walks a large response once and keeps nothing of its tree: the nodes are valid until the
// document parses again or goes. Throws std::bad_alloc only.
struct McpDocumentEnvelope {
  platform::json::Node top;
  std::optional<platform::json::Node> result;  // the "result" object, or none for an error
  std::int64_t errorCode = 0;
  std::optional<platform::json::Node> errorData;  // the error's "data", when sent
};

using McpDocumentEnvelopeResult = std::variant<McpDocumentEnvelope, McpProtocolIssue>;

[[nodiscard]] McpDocumentEnvelopeResult parseResponseDocument(platform::json::Document& document,
                                                              std::string_view text, std::uint64_t expectedId,
                                                              McpIssuePhase phase, const McpLimits& limits);

// -32601 "method_not_found", -32022 "unsupported_protocol_version", else "remote_error".
[[nodiscard]] McpProtocolIssue issueForRpcError(std::int64_t code, McpIssuePhase phase) noexcept;

// Only under "2026-07-28": a missing or "complete" resultType passes.
[[nodiscard]] std::optional<McpProtocolIssue> checkResultType(const platform::json::Value& result,
                                                              std::uint8_t versionIndex, McpIssuePhase phase,
                                                              const McpLimits& limits);

// InvalidValue for anything but a finite, non-negative ttlMs and "public" or "private".
[[nodiscard]] std::expected<McpCacheHints, Error> parseCacheHints(const platform::json::Value& object);

// The shape walk: depth (the top value at 1), values in walk order, string values and member
// names. ResourceLimit for an exceeded limit, InvalidValue for anything else.
[[nodiscard]] std::expected<void, Error> checkJsonShape(const platform::json::Value& value, std::uint64_t& values,
                                                        const McpLimits& limits);

// Compact JSON of a value, ResourceLimit past maxBytes.
[[nodiscard]] std::expected<std::string, Error> writeBoundedJson(const platform::json::Value& value,
                                                                 std::uint64_t maxBytes);

// ---- Requests ----

// The "_meta" value of 2026-07-28 requests, appended to out.
void writeDiscoveryMeta(std::string& out, std::string_view version, std::string_view clientName,
                        std::string_view clientVersion);
// InvalidValue for an empty client text or a bad byte, ResourceLimit for one past maxTextBytes.
[[nodiscard]] std::expected<std::string, Error> buildDiscoverRequest(std::uint64_t id, std::string_view clientName,
                                                                     std::string_view clientVersion,
                                                                     std::uint64_t maxTextBytes);
[[nodiscard]] std::string buildInitializeRequest(std::uint64_t id, std::string_view version,
                                                 std::string_view clientName, std::string_view clientVersion);
inline constexpr std::string_view kInitializedNotification =
    R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})";

// ---- One server's working record ----

struct McpServerSlot {
  const McpServerDefinition* definition = nullptr;
  std::unique_ptr<HostConnection> session;
  std::uint8_t failureClass = 0;
  bool failed = false;
  std::uint64_t nextRequestId = 1;
  bool tools = false;
  bool initialized = false;
  std::uint64_t catalogByteBudget = 0;
  // The limit a listing broke when it ended with ResourceLimit: "max_tools", "max_pages",
  // "catalog_bytes", "response_bytes", "json_values" or "tool_name_bytes" (empty when another
  // limit broke).
  std::string_view brokenLimit;

  void fail(std::uint8_t connectionClass) noexcept {
    failureClass = connectionClass;
    failed = true;
  }
};

// Sends one request on the slot's open session and hands back the reply's body once it was
// delivered: over stdio with status 0, over HTTP with a 2xx status. TransportFailure otherwise,
// with the class recorded in the slot (the connection's own, 3 for 401 and 403, 4 for any other
// status); OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> exchangeMcpSlotRequest(McpServerSlot& slot, std::string_view request);

// TransportFailure when already connected or the open failed (the class in the slot).
[[nodiscard]] std::expected<void, Error> openMcpSession(McpServerSlot& slot, std::uint8_t versionIndex) noexcept;
void closeMcpSession(McpServerSlot& slot) noexcept;

struct McpHandshakeOutcome {
  bool retry = false;             // the server does not speak this version
  std::uint8_t negotiated = 0;    // the version it answered with
};

// One handshake over the open session. OutOfMemory, ResourceLimit (ids, client texts) and
// TransportFailure (the class in the slot when the connection failed) are errors.
[[nodiscard]] std::expected<McpHandshakeOutcome, Error> mcpInitialize(McpServerSlot& slot, std::uint8_t versionIndex);

// How a server ended when it is not usable: a connection class, or a protocol issue.
struct McpServerFailure {
  std::uint8_t connectionClass = 0;
  McpProtocolIssue issue;
};

struct McpNegotiated {
  std::uint8_t versionIndex = 0;
};

// The negotiation sequence of the definition's mode; on success the slot's session is open and
// initialized. Errors: OutOfMemory only.
[[nodiscard]] std::expected<std::variant<McpNegotiated, McpServerFailure>, Error> negotiateMcpServer(
    McpServerSlot& slot);

// The failure a server ends with: the slot's connection class when its failed flag is set.
[[nodiscard]] McpServerFailure mcpServerFailure(const McpServerSlot& slot, McpIssueCode code,
                                                McpIssuePhase phase) noexcept;

}  // namespace engine::mcp
