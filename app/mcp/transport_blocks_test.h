// The blocks of a test allocator that the transport contexts of a binding hold: for the tests
// that count every block of the runtime's allocator while a binding runs. A context is a block of
// the allocator it was built with, and so is every list and text of it that does not fit in the
// string itself (the lease of an HTTP context is counted with the leases), and so is each live
// connection: a stdio one is two blocks (the connection and its process record), an HTTP one one
// (a session id too long to sit inside its string would be one more: the servers of the tests that
// count these give none).
#pragma once

#include <cstdint>
#include <mutex>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_http_transport.h"
#include "app/mcp/mcp_runtime.h"
#include "app/mcp/mcp_stdio_transport.h"

namespace app::mcp::testing {

inline std::uint64_t blocksOfTransportContext(const McpConnectorOwner& owner, const TestStateAllocator& allocator) {
  if (owner.context == nullptr || !allocator.holds(owner.context)) return 0;
  std::uint64_t blocks = 1;
  const auto held = [&](const void* block) { blocks += block != nullptr && allocator.holds(block) ? 1 : 0; };
  const auto list = [&](const auto& l) {
    if (l.capacity() != 0) held(l.data());
  };
  if (owner.operations.open == mcpStdioOperations().open) {
    const auto& stdio = *static_cast<const McpStdioContext*>(owner.context);
    list(stdio.argv);
    for (const auto& argument : stdio.argv) held(argument.data());
    list(stdio.environment);
    for (const McpStdioVariable& variable : stdio.environment) {
      held(variable.name.data());
      held(variable.value.view().data());
    }
    if (stdio.workingDirectory) held(stdio.workingDirectory->data());
    blocks += 2 * stdio.liveConnections.load();
  } else if (owner.operations.open == mcpHttpOperations().open) {
    const auto& http = *static_cast<const McpHttpContext*>(owner.context);
    held(http.url.data());
    held(http.caFile.data());
    list(http.headers);
    for (const McpHttpHeader& header : http.headers) {
      held(header.name.data());
      held(header.value.view().data());
    }
    blocks += http.liveConnections.load();
  }
  return blocks;
}

inline std::uint64_t blocksOfTransports(const McpAdapter* adapter, const TestStateAllocator& allocator) {
  std::uint64_t blocks = 0;
  if (adapter == nullptr) return 0;
  for (const McpConnectorOwner& owner : adapter->owners) blocks += blocksOfTransportContext(owner, allocator);
  return blocks;
}

// Those of the engine's active adapter and of the adapters it retired and still holds.
inline std::uint64_t blocksOfRunningTransports(McpRuntimeState* state, const TestStateAllocator& allocator) {
  if (state == nullptr) return 0;
  std::lock_guard guard(state->lock);
  std::uint64_t blocks = blocksOfTransports(state->activeAdapter, allocator);
  for (const McpAdapter* retired : state->retiredAdapters) {
    if (retired != state->activeAdapter) blocks += blocksOfTransports(retired, allocator);
  }
  return blocks;
}

}  // namespace app::mcp::testing
