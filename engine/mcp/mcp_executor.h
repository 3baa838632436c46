// The request executor: one MCP request over an McpSession, from its parameters to a tool
// outcome, for the resource tools.
//
// runMcpRequest takes the session lock, sets the request's deadline from the session's time-out,
// writes the request with a new id, sends it, and reads messages into a capture spool (under the
// state root's "tool-results/spool", at most 129 MiB each) until the reply to that id arrives.
// On the way it answers the server's own requests and notifications (mcp_server_requests.h) and
// skips replies to other ids. A reply of at most 1 MiB is parsed; its result comes back inline
// when it fits the inline limit, else as a SealedCapture outcome; a JSON-RPC error reply is a
// StructuredError outcome ("other", "user_error", the reply as detail, cut to 64 KiB) the model
// can read. Larger replies are answered from the spool without being read whole. With request
// metadata, an "input_required" result of resources/read is answered and the request sent again
// with a new id, at most 8 requests in all.
//
// Failures (engine errors, no outcome):
//   ArtifactRootUnavailable       an empty state root
//   McpInvalidParams              params that are not an object text while metadata is sent
//   McpRequestTimeout             the deadline passed (stdio: "notifications/cancelled" with
//                                 "Request timed out" went to the server first)
//   Aborted                       the abort flag was raised (stdio: the same notification with
//                                 "Interrupted by the user")
//   McpServerCrashed              the server's output ended, a read or write failed, a reply
//                                 did not fit the spool
//   McpConnectFailed, McpSessionExpired (404 after a session id), McpAuthRequired (401, 403),
//   McpServerError (another status), ResponseTooLarge   over HTTP
//   McpMalformedResponse          a reply that is not a JSON object or holds no result
//   McpInputRequired              "input_required" for another method, or the eighth in a row
//   McpInputUnsupported           an input request the client cannot answer
//   ArtifactCaptureEmpty          an empty line instead of a reply
//   the capture spool's and the artifact store's errors; OutOfMemory
//
// Threads: runs on the calling tool thread; the abort flag may be raised by any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/mcp/mcp_session.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::mcp {

// Replies above this many bytes are never read into memory.
inline constexpr std::uint64_t kMcpInMemoryReplyBytes = 1048576;
// At most this many requests for one call answered with "input_required".
inline constexpr int kMcpInputRounds = 8;
// An error reply's detail keeps this many bytes.
inline constexpr std::size_t kMcpErrorDetailBytes = 65536;

// The whole request (see above). `params` is a compact JSON text; inlineLimitBytes is the tool
// context's result budget; abortFlag may be null.
[[nodiscard]] std::expected<tools::ToolOutcome, Error> runMcpRequest(McpSession& session,
                                                                     std::string_view method,
                                                                     std::string_view params,
                                                                     std::string_view stateRoot,
                                                                     std::uint64_t inlineLimitBytes,
                                                                     const support::AbortFlag* abortFlag);

// The form without a state root: replies are read into memory (a stdio line of more than 64 MiB
// is ResponseTooLarge) and the bare result text is returned. It sets no deadline and cannot be
// interrupted. A JSON-RPC error reply is McpError; the other failures are those above.
[[nodiscard]] std::expected<std::string, Error> executeMcpRequestInMemory(McpSession& session,
                                                                          std::string_view method,
                                                                          std::string_view params);

// A StructuredError outcome of the tool error envelope {detail cut to 64 KiB, code, category,
// recoverable}. OutOfMemory.
[[nodiscard]] std::expected<tools::ToolOutcome, Error> mcpFailureOutcome(std::string_view detail,
                                                                         tools::ToolErrorCode code,
                                                                         tools::ToolErrorCategory category);

// A StructuredError outcome holding errorJson, which must be 1 to 1,048,576 bytes (TooLarge) of a
// JSON object whose "error" member is an object (InvalidValue).
[[nodiscard]] std::expected<tools::ToolOutcome, Error> structuredErrorOutcome(std::string_view errorJson);

// The result text as a SealedCapture outcome in the state root's artifact store (a complete JSON
// capture). The capture spool's and the artifact store's errors.
[[nodiscard]] std::expected<tools::ToolOutcome, Error> spillMcpResult(std::string_view stateRoot,
                                                                      std::string_view resultText);

}  // namespace engine::mcp
