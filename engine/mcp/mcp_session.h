// McpSession: the engine's own connection to one MCP server, over which the resource tools send
// their requests (mcp_executor.h). The application makes each session, ready to use, and lists
// it in the tool context; the engine starts no server and opens no connection of its own.
//
// - stdio (makeMcpStdioSession): the write end of the server's standard input and the read end
//   of its standard output, one JSON-RPC message per line each way. The input is made
//   non-blocking, so a write past a request's deadline ends with Timeout instead of blocking on
//   a full pipe; the session owns both descriptors and closes them when it is destroyed.
// - streamable HTTP (makeMcpHttpSession): every message is one POST to the endpoint, with the
//   configured headers; the server's session id is learnt from its replies and sent again.
//
// One request at a time: the executor holds `lock` for the whole of a request, including the
// replies it sends to the server's own requests. `toolsChanged` is the only field other threads
// read (the server said its tool list changed); nothing here clears it.
//
//   int in[2], out[2];  ... start the server with in[0] as its stdin and out[1] as its stdout ...
//   auto session = makeMcpStdioSession(in[1], out[0], {.timeoutMs = 30000});
//   auto outcome = runMcpRequest(*session, "resources/list", "{}", stateRoot, inlineLimit, abort);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"

namespace engine::mcp {

class McpHttpTransport;  // mcp_http.h

// Asks the user to answer a server's "elicitation/create": the request's "params" as compact
// JSON in; the user's response as a JSON text out, or none when the user gave none (the client
// then declines). Called on the executor's thread, under the session lock.
using McpElicitationHandler = std::function<std::optional<std::string>(std::string_view paramsJson)>;

// What both kinds of session take.
struct McpSessionOptions {
  // The id of the first request; every request takes the next one.
  std::uint64_t firstRequestId = 1;
  // Every request's params carry the "2026-07-28" metadata block, and "input_required" results
  // are answered (resources/read) or refused.
  bool requestMetadata = false;
  // How long one request may take, from its start to its reply; none waits without limit.
  std::optional<std::uint32_t> timeoutMs{};
  // Empty: every elicitation is declined.
  McpElicitationHandler elicitation{};
  // Sent (values encoded) with every request of the spooled executor in routing-header mode.
  std::vector<platform::http::Header> extraRoutingHeaders{};
};

// What an HTTP session takes besides.
struct McpHttpOptions {
  // An absolute http or https URL.
  std::string endpoint{};
  // Sent with every POST, in this order (for instance an authorization header).
  std::vector<platform::http::Header> headers{};
  // Each POST names its method ("Mcp-Method") and, for resources/read, its URI ("Mcp-Name");
  // the server's session ids are ignored and a 404 is an ordinary reply.
  bool routingHeaderMode = false;
  // Sent as "MCP-Protocol-Version" when present.
  std::optional<std::string> protocolVersion{};
  // A session id to start with; replaced by the one the server sends.
  std::optional<std::string> sessionId{};
  // PEM file of the CA certificates to trust instead of the system store.
  std::string caFile{};
};

struct McpSession {
  McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;
  // Closes the stdio descriptors.
  ~McpSession();

  // ---- stdio ----
  int inputFd = -1;
  int outputFd = -1;
  // The input descriptor is non-blocking: writes go through writePipeWithDeadline.
  bool nonBlockingInput = false;
  // Bytes read from the output and not yet consumed, from `scan` on.
  std::string pending;
  std::size_t scan = 0;
  // Set by the executor for the length of one request.
  const support::AbortFlag* abortFlag = nullptr;
  std::optional<std::int64_t> deadlineMs;  // support::tickMillis() time

  // ---- streamable HTTP ----
  std::unique_ptr<McpHttpTransport> http;  // set for an HTTP session

  // ---- both ----
  std::uint64_t nextRequestId = 1;
  std::mutex lock;
  McpElicitationHandler elicitation;
  std::vector<platform::http::Header> extraRoutingHeaders;
  std::optional<std::uint32_t> timeoutMs;
  bool requestMetadata = false;
  std::atomic<std::uint8_t> toolsChanged{0};

  [[nodiscard]] bool isHttp() const noexcept { return http != nullptr; }
};

// A session over two descriptors the caller hands over (the session closes them). InvalidArgument
// for a negative descriptor; OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<McpSession>, Error> makeMcpStdioSession(
    int inputFd, int outputFd, McpSessionOptions options = {});

// A session over streamable HTTP. InvalidArgument for an endpoint that is not an absolute http(s)
// URL or a header that cannot be sent; the errors of creating the HTTP client. Connects nothing.
[[nodiscard]] std::expected<std::unique_ptr<McpSession>, Error> makeMcpHttpSession(
    McpHttpOptions http, McpSessionOptions options = {});

// The routing values of one message (streamable HTTP in routing-header mode).
struct McpHeaderValues {
  std::string method{};             // empty for replies to server requests
  std::optional<std::string> name{};  // resources/read: the "uri" of the params
  std::vector<platform::http::Header> extra{};
};

// Sends one message over the session's transport: stdio (Timeout, WriteFailed) or HTTP (the
// failures of sendMcpHttpMessage, mcp_http.h). Only under the session lock.
[[nodiscard]] std::expected<void, Error> sendMcpMessage(McpSession& session, std::string_view message,
                                                        const McpHeaderValues& values);

// The failure a request that ended while waiting for its reply reports: Timeout becomes
// McpRequestTimeout and Aborted stays, each after "notifications/cancelled" went to a stdio
// server (the deadline and abort flag cleared first, a failed send ignored); McpConnectFailed,
// McpSessionExpired, McpAuthRequired, McpServerError and ResponseTooLarge stay; everything else
// is McpServerCrashed. Nothing is sent over HTTP.
[[nodiscard]] Error cancelMcpRequest(McpSession& session, std::uint64_t requestId, Error failure);

}  // namespace engine::mcp
