// The streamable HTTP side of an McpSession: every message the client sends is the body of one
// POST to the endpoint; a reply is one JSON body, an event stream of messages, or nothing.
//
// Headers of each POST, in this order: Accept "application/json, text/event-stream", the
// configured headers, MCP-Protocol-Version and MCP-Session-Id when held, and in routing-header
// mode, for a message with a method, Mcp-Method, Mcp-Name (resources/read's URI) and the extra
// headers, these last values encoded (encodeMcpHeaderValue); then Content-Type
// "application/json". The server's "Mcp-Session-Id" reply header replaces the held id (not in
// routing-header mode).
//
// Status: 202 and 204 have no body; 200, 201, 400, 402 and 405-499 keep their body; 401 and 403
// are McpAuthRequired; 404 is McpSessionExpired when a session id is held outside routing-header
// mode, else an ordinary reply; any other status is McpServerError. A content type whose first 17
// bytes are exactly "text/event-stream" is an event stream, which stays open for the reads that
// follow; anything else is a JSON body, read whole (at most 129 MiB) and queued.
//
// An abort flag or a deadline (set by the executor for one request) cuts a blocked exchange: a
// watcher thread of the transport looks at both every 25 ms while an exchange is in progress.
// Only under the session lock; the watcher is the only other thread that touches an exchange,
// and only through Request::cut().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/mcp/mcp_session.h"
#include "engine/support/abort_flag.h"
#include "engine/support/errors.h"
#include "platform/http/client.h"

namespace engine::mcp {

// A JSON body, an event line and an event's data may not be longer.
inline constexpr std::size_t kMcpHttpMaxMessageBytes = 135266304;

class McpHttpTransport {
 public:
  // InvalidArgument for an endpoint that is not an absolute http(s) URL; OutOfMemory or
  // ConnectFailed when the HTTP client cannot be made.
  [[nodiscard]] static std::expected<std::unique_ptr<McpHttpTransport>, Error> create(McpHttpOptions options);
  ~McpHttpTransport();
  McpHttpTransport(const McpHttpTransport&) = delete;
  McpHttpTransport& operator=(const McpHttpTransport&) = delete;

  // The session id held now.
  [[nodiscard]] const std::optional<std::string>& sessionId() const noexcept { return sessionId_; }

  // Set by the executor for the length of one request.
  const support::AbortFlag* abortFlag = nullptr;
  std::optional<std::int64_t> deadlineMs;  // support::tickMillis() time

  struct Stream;

 private:
  friend std::expected<void, Error> sendMcpHttpMessage(McpHttpTransport&, std::string_view,
                                                       const McpHeaderValues&);
  friend std::expected<std::string, Error> readMcpHttpMessage(McpHttpTransport&);
  McpHttpTransport(platform::http::Client client, platform::http::Url endpoint, McpHttpOptions options);

  // The exchange the watcher may cut, or none.
  void watch(platform::http::Request* request);
  void unwatch();
  void watcherLoop();
  [[nodiscard]] Error classifyFailure() const noexcept;

  platform::http::Client client_;
  platform::http::Url endpoint_;
  std::vector<platform::http::Header> headers_;
  std::optional<std::string> protocolVersion_;
  std::optional<std::string> sessionId_;
  bool routingHeaderMode_ = false;
  std::deque<std::string> queue_;
  std::unique_ptr<Stream> stream_;

  std::mutex watchLock_;
  std::condition_variable watchWake_;
  platform::http::Request* watched_ = nullptr;
  bool watchStop_ = false;
  std::thread watcher_;
};

// Method, and for "resources/read" the "uri" string of the params (unset when the params do not
// parse or hold none).
[[nodiscard]] McpHeaderValues mcpHeaderValuesFor(std::string_view method, std::string_view params);

// Unchanged when empty, or all bytes 0x20-0x7E with no space at either end and no "=?base64?"
// prefix; else "=?base64?" + base64 of the bytes + "?=".
[[nodiscard]] std::string encodeMcpHeaderValue(std::string_view value);

// One POST (see above). Aborted, Timeout (before sending, or the exchange cut for it),
// McpConnectFailed, McpAuthRequired, McpSessionExpired, McpServerError, ResponseTooLarge,
// OutOfMemory.
[[nodiscard]] std::expected<void, Error> sendMcpHttpMessage(McpHttpTransport& transport, std::string_view message,
                                                            const McpHeaderValues& values);

// The next message: a queued JSON body first, else the next event of the current stream (data
// lines joined with a line feed; an event without data yields nothing). EndOfStream when there
// is none; ResponseTooLarge; Aborted, Timeout, McpConnectFailed for a failed read.
[[nodiscard]] std::expected<std::string, Error> readMcpHttpMessage(McpHttpTransport& transport);

}  // namespace engine::mcp
