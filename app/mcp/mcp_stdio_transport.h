// The stdio transport: an MCP server run as a child process, one process per connection,
// exchanging newline-delimited JSON-RPC messages over its standard input and output.
//
// - The child gets exactly the context's environment (nothing else is inherited), the working
//   folder when one is set, its own process group, and pipes for its three standard streams.
//   One thread per process reads its standard error, keeping only its last kMcpErrorTailBytes in
//   the context's failure note, so a talkative server never blocks.
// - A failed exchange says why in the note: the child's exit status once its output ended or its
//   pipe broke, the time-out that ran out, a start that failed, an answer past the line limit.
// - An exchange runs on the calling thread: poll(2) on the pipes, at most 5 ms between two calls
//   of the cancellation check, against an absolute CLOCK_MONOTONIC deadline; both are also asked
//   before every read, so a server that keeps its output full cannot outlast them. The deadline, a
//   cancellation, or a broken pipe kills the child's process group (once), so no half-read answer
//   stays on the pipe; an answer that breaks the line rules only marks the connection closed.
// - A request's answer is the first line that is not a server message: lines holding a JSON
//   object with a "method" member are skipped, and those that also carry an "id" (requests of the
//   server) are answered "Method not found" (-32601), so a log notice or a ping written ahead of
//   the reply is never taken for it. Bytes after the answer's line feed stay for the next request.
// - At most 8 connections (processes) per server; answers up to 8 MiB.
// - A context is one block of the allocator it is made with (makeMcpStdioContext), and its
//   argument texts, environment and working folder live in memory over that allocator; destroy
//   gives every block back to it, the environment values zeroed first. A connection and its
//   process record (with the 4096-byte read buffer) are blocks of that allocator too, as are the
//   child's environment block while the child starts and each request's answer room (8 MiB, taken
//   whole for the exchange): both are zeroed before they go back, as is the parse of a line read
//   to tell a server message from the answer. The program's path (each candidate along PATH
//   written in one text) and the argument vector handed to exec are made in the context's memory
//   as well, and a reply to a server's request is written on the stack. A refused block fails the
//   open or the request with code 7. Only the start record of the thread that reads standard
//   error is made on the process heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_transport.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

inline constexpr std::size_t kMcpStdioMaxConnections = 8;
inline constexpr std::size_t kMcpStdioMaxLine = 8388608;
inline constexpr std::size_t kMcpStdioMaxArguments = 129;
inline constexpr std::size_t kMcpStdioMaxArgumentBytes = 65536;

struct McpStdioVariable {
  std::pmr::string name;
  oauth::SecretBytes value;  // may be a resolved credential
};

// Made by makeMcpStdioContext (or on the stack, to try the launch check): never with new, since
// destroy gives its block back to the allocator of its memory.
struct McpStdioContext {
  explicit McpStdioContext(const StateAllocator& allocator = systemStateAllocator()) noexcept : memory(allocator) {}
  McpStdioContext(const McpStdioContext&) = delete;
  McpStdioContext& operator=(const McpStdioContext&) = delete;
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
  static void operator delete(void*) = delete;

  // The memory of every list and text below: first, so that it outlives them.
  StateMemoryResource memory;
  std::pmr::vector<std::pmr::string> argv{&memory};         // the command, then the literal arguments
  std::pmr::vector<McpStdioVariable> environment{&memory};  // the child's whole environment
  std::optional<std::pmr::string> workingDirectory;         // none: the application's own

  // Each in the context's memory; std::bad_alloc when it refuses.
  void addArgument(std::string_view text) { argv.emplace_back(text); }
  void addVariable(std::string_view name, std::string_view value) {
    environment.push_back({std::pmr::string(name, &memory), oauth::SecretBytes(value, &memory)});
  }
  void setWorkingDirectory(std::string_view folder) { workingDirectory.emplace(folder, &memory); }

  std::atomic<std::uint64_t> liveConnections{0};
  // Where the transport keeps the tail of the child's standard error and its last failure (none:
  // nothing is kept).
  std::shared_ptr<McpServerFailureNote> note;
};

// True when the argument vector has 1 to 129 entries, the first non-empty, none holding a zero
// byte, at most 65536 bytes together, and a working directory, when set, is non-empty and free of
// zero bytes.
[[nodiscard]] bool checkStdioLaunch(const McpStdioContext& context) noexcept;

// An empty context in a block of allocator, its memory over the same allocator, whose context
// must outlive it; std::bad_alloc when the allocator refuses. Destroy (mcpStdioOperations) gives
// it back.
[[nodiscard]] McpStdioContext* makeMcpStdioContext(const StateAllocator& allocator);

// The five operations over a context of makeMcpStdioContext; destroy wipes the environment values
// and gives every block of the context back to its allocator.
[[nodiscard]] const McpTransportOperations& mcpStdioOperations() noexcept;

// The process group of a connection's child (for tests that watch it end); -1 once stopped.
[[nodiscard]] int mcpStdioChildPidForTesting(void* connection) noexcept;

}  // namespace app::mcp
