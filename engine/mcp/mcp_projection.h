// The projection of one MCP answer: the JSON-RPC response a server sent, captured whole in a
// sealed capture spool, checked against the protocol and the connection's limits and turned into
// the tool outcome the model receives.
//
// The answer is never held in memory. The spool is read in 32 KiB pieces through an incremental
// JSON scanner of our own, which validates the text strictly (grammar, escapes, UTF-8), checks
// every member of the envelope, of the result object and of the error object as its value starts,
// and remembers only where the result object begins and ends. The bytes the model sees are then
// read back from the spool (inline text, or an error detail of at most 64 KiB) or copied from it
// into an output spool of the artifact store. The result object reaches the model byte for byte as
// the server sent it.
//
// Memory does not depend on the answer's size: one read buffer, 96 bytes of the current string,
// a SHA-256 of the current key, and per open object the digests of its keys (the container stack
// is bounded by the connection's JSON depth).
//
// Every defect of the answer is a projection failure (McpProjectionFailed); the only error is
// OutOfMemory. The capture spool stays the caller's, to close.
//
//   auto projected = projectMcpResult(spool, McpProjectionRequest{.stateRoot = root, .requestId = 7,
//                                                                 .inlineLimit = budget});
//   if (!projected) return std::unexpected(projected.error());          // OutOfMemory
//   if (auto* failed = std::get_if<McpProjectionFailed>(&*projected)) ... // issue code
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/mcp/mcp_handshake.h"
#include "engine/support/errors.h"
#include "engine/tools/capture/capture_spool.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::mcp {

// Why an answer was refused; each stands for one issue code (mcpProjectionIssue).
enum class McpProjectionFailure : std::uint8_t {
  InvalidJson = 0,               // not valid JSON, cut short, or unreadable
  InvalidEnvelope = 1,           // the envelope is wrong
  ResponseIdMismatch = 2,        // "id" absent, not a number, or not the request's
  RemoteError = 3,               // the server answered with an error
  MethodNotFound = 4,            // ... with error code -32601
  MissingRequiredField = 5,      // a tools/call result without "content"
  InvalidField = 6,              // a wrong member type, a repeated key, structured content missing
  ResourceLimit = 7,             // a limit exceeded, or the spool could not be read or stored
  MissingResultType = 8,         // never produced here
  UnsupportedResultType = 9,     // "resultType" unknown (2026-07-28)
  InputRequiredUnsupported = 10, // "resultType" "input_required" (2026-07-28)
};

struct McpProjectionFailed {
  McpProjectionFailure kind = McpProjectionFailure::InvalidJson;
  std::int64_t rpcCode = 0;
  bool rpcCodePresent = false;

  friend bool operator==(const McpProjectionFailed&, const McpProjectionFailed&) = default;
};

// The issue code the run tool layer reports for a failure kind.
[[nodiscard]] McpIssueCode mcpProjectionIssue(McpProjectionFailure kind) noexcept;

// Bounds of the member texts and JSON shape the answer must keep.
struct McpProjectionLimits {
  std::uint64_t maxTextBytes = 65536;   // a key, and the error's "message"
  std::uint32_t maxJsonValues = 131072; // values of every kind, containers included
  std::uint16_t maxJsonDepth = 64;      // open containers at once
};

// The limits the request executor projects with, whatever the connection's.
inline constexpr McpProjectionLimits kMcpExecutorProjectionLimits{};

struct McpProjectionRequest {
  // Where a result above the inline limit is stored (the artifact store's root).
  std::string_view stateRoot;
  // The response's "id" must be this integer.
  std::uint64_t requestId = 0;
  // The connection's protocol version index: 0 "2026-07-28" checks "resultType".
  std::uint8_t era = 0;
  McpProjectionLimits limits;
  // A result object larger than this is stored rather than inlined.
  std::uint64_t inlineLimit = 0;
  // The tool listed an output schema: a result that is not an error needs "structuredContent".
  bool outputSchemaDeclared = false;
  // A tools/call answer: the result needs "content".
  bool contentRequired = false;
};

// The error detail of an isError result is cut at this many bytes.
inline constexpr std::uint64_t kMcpErrorDetailMaxBytes = 65536;
// No result object above this is stored.
inline constexpr std::uint64_t kMcpStoredResultMaxBytes = 134217728;
// A string of the answer, key or value, may not be longer.
inline constexpr std::uint64_t kMcpStringMaxBytes = 135266304;
// The scanner reads the spool this much at a time.
inline constexpr std::size_t kMcpProjectionReadBytes = 32768;

// The result object as an outcome (inline PlainText, a SealedCapture of JSON, or for "isError"
// true a StructuredError: code "other", category "user_error", recoverable, the result object as
// its detail), or the failure. OutOfMemory only.
[[nodiscard]] std::expected<std::variant<tools::ToolOutcome, McpProjectionFailed>, Error> projectMcpResult(
    tools::ToolCaptureSpool& spool, const McpProjectionRequest& request);

// text + "\n[MCP error truncated: original_bytes=" + fullSize + "]".
[[nodiscard]] std::string appendMcpErrorTruncationNote(std::string_view text, std::uint64_t fullSize);

}  // namespace engine::mcp
