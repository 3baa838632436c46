// The blocks of a test allocator that the MCP authority's pending reauthorizations hold: the
// list's memory and room, and each entry's id, scope list and scopes that do not fit in the
// string itself. For tests that count every live block of the registry's allocator.
#pragma once

#include <cstdint>

#include "app/base/state_allocator.h"
#include "app/mcp/mcp_authority.h"

namespace app::mcp::testing {

inline std::uint64_t blocksOfReauthorizations(const McpAuthority& a, const TestStateAllocator& allocator) {
  const auto& entries = a.pendingReauthorizations;
  std::uint64_t blocks = 0;
  const auto count = [&](const void* p) { blocks += p != nullptr && allocator.holds(p) ? 1 : 0; };
  count(entries.get_allocator().memory());
  if (entries.capacity() != 0) count(entries.data());
  for (const McpReauthorizationEntry& e : entries) {
    count(e.serverId.data());
    if (e.scopes.capacity() != 0) count(e.scopes.data());
    for (const auto& scope : e.scopes) count(scope.data());
  }
  return blocks;
}

}  // namespace app::mcp::testing
