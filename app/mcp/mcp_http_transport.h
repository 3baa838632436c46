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
// - A context is one block of the allocator it is made with (makeMcpHttpContext), and its URL,
//   headers and CA file name live in memory over that allocator; destroy releases the lease and
//   gives every block back to it, the header values zeroed first. A connection and its session id
//   are blocks of that allocator too, as is each exchange's answer room (8 MiB, taken whole for
//   the exchange; an event stream's data is collected in it) and the authorization text, both
//   zeroed before they go back, and so is the parse of an event's data read to tell a server
//   message from the answer. The request's headers are views of those texts. A refused
//   connection, room or parse fails with code 7 (the room of a close: nothing is sent), a refused
//   authorization text with code 1. The challenges of a rejection are joined in a room of their
//   16 KiB limit too; refused, they are dropped and the answer read on. The exchange's parsed
//   URL, its client's record and its request's state (header lines, the response head, pieces of
//   the body) are made in the context's memory too, each block zeroed as it goes back; a refused
//   one fails the exchange with code 7. On the process heap stay the client configuration's copy
//   of the CA file name and what libcurl and OpenSSL allocate inside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_transport.h"
#include "app/mcp/secret_lease.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

inline constexpr std::size_t kMcpHttpMaxConnections = 16;
inline constexpr std::size_t kMcpHttpMaxBody = 8388608;
inline constexpr std::size_t kMcpHttpMaxSessionId = 1024;
inline constexpr std::size_t kMcpHttpMaxRequestHeaders = 136;

struct McpHttpHeader {
  std::pmr::string name;
  oauth::SecretBytes value;  // a resolved credential
};

// Made by makeMcpHttpContext, never with new, since destroy gives its block back to the
// allocator of its memory.
struct McpHttpContext {
  explicit McpHttpContext(const StateAllocator& allocator = systemStateAllocator()) noexcept : memory(allocator) {}
  McpHttpContext(const McpHttpContext&) = delete;
  McpHttpContext& operator=(const McpHttpContext&) = delete;
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
  static void operator delete(void*) = delete;

  // The memory of every list and text below: first, so that it outlives them.
  StateMemoryResource memory;
  std::pmr::string url{&memory};
  std::pmr::vector<McpHttpHeader> headers{&memory};  // in declaration order
  McpSecretLease* lease = nullptr;                   // one reference, released with the context
  std::pmr::string caFile{&memory};                  // empty: the system store

  // In the context's memory; std::bad_alloc when it refuses.
  void addHeader(std::string_view name, std::string_view value) {
    headers.push_back({std::pmr::string(name, &memory), oauth::SecretBytes(value, &memory)});
  }
  std::atomic<std::uint64_t> liveConnections{0};
  std::shared_ptr<McpServerFailureNote> note;  // none: not kept
};

// An empty context in a block of allocator, its memory over the same allocator, whose context
// must outlive it; std::bad_alloc when the allocator refuses. Destroy (mcpHttpOperations) gives
// it back.
[[nodiscard]] McpHttpContext* makeMcpHttpContext(const StateAllocator& allocator);

// The five operations over a context of makeMcpHttpContext; destroy releases the lease, wipes the
// header values and gives every block of the context back to its allocator.
[[nodiscard]] const McpTransportOperations& mcpHttpOperations() noexcept;

}  // namespace app::mcp
