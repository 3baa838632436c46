// The streamable HTTP transport: each request or notification one POST to the server's URL, a
// session ended with a DELETE, answers as a JSON body or a server-sent event stream.
//
// - Every exchange has a platform/http client of its own (no connection reuse, no redirects,
//   the system CAs or the context's CA file) and runs on the calling thread; the request's watch
//   decides the absolute CLOCK_MONOTONIC deadline and asks the cancellation check at most every
//   5 ms, the first to fire deciding.
// - The connection adopts the first "Mcp-Session-Id" it is given and sends it on every later
//   exchange; a different one closes the connection. Close sends DELETE with it.
// - The answer to a request is the JSON body, or in an event stream the first "message" event
//   with data that is not itself a server message (an object with a "method" member): a log
//   notice or ping streamed ahead of the reply is skipped.
// - With a secret lease every exchange carries "Authorization: Bearer <token>" of the lease's
//   current secret; a 401 or 403 to it records a reauthorization demand on the lease (the
//   challenge's scopes, sorted and merged) and calls the lease's wake hook.
// - An answer with a status other than 2xx is noted in the context's failure note (its status),
//   for the server's card; a later 2xx answer clears that note.
// - At most 16 connections per server; bodies up to 8 MiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/mcp/mcp_transport.h"
#include "app/mcp/secret_lease.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

inline constexpr std::size_t kMcpHttpMaxConnections = 16;
inline constexpr std::size_t kMcpHttpMaxBody = 8388608;
inline constexpr std::size_t kMcpHttpMaxSessionId = 1024;
inline constexpr std::size_t kMcpHttpMaxRequestHeaders = 136;

struct McpHttpHeader {
  std::string name;
  oauth::SecretBytes value;  // a resolved credential
};

struct McpHttpContext {
  std::string url;
  std::vector<McpHttpHeader> headers;  // in declaration order
  McpSecretLease* lease = nullptr;     // one reference, released with the context
  std::string caFile;                  // empty: the system store
  std::atomic<std::uint64_t> liveConnections{0};
  std::shared_ptr<McpServerFailureNote> note;  // none: not kept
};

// The five operations over an McpHttpContext (destroy deletes it; it must have been allocated
// with new).
[[nodiscard]] const McpTransportOperations& mcpHttpOperations() noexcept;

}  // namespace app::mcp
