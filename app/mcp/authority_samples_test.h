// The MCP authority's tests: a management record whose registry and running configuration are
// the same two approved stdio servers, each offering one tool, with that configuration's absence
// proofs, and the authority composed and available (its wiring is the test's own).
#pragma once

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_state.h"
#include "app/mcp/registry_samples_test.h"

namespace app::mcp::testing {

// Each server is its id and namespace; the texts must outlive the record (Samples keeps what it
// computes, the caller the ids and the tool).
inline void runTwoStdioServers(McpManagementState& m, Samples& samples,
                               std::pair<std::string_view, std::string_view> first,
                               std::pair<std::string_view, std::string_view> second, std::string_view tool) {
  McpList<McpServerRecord> servers{samples.stdio(first.first, first.second), samples.stdio(second.first, second.second)};
  for (auto& s : servers) {
    s.tools = {tool};
    samples.approve(s);
  }
  m.present = true;
  m.registry.document = documentOf(3, servers);
  m.registry.loaded = true;
  m.summary = readySummaryOf(3, servers);
  auto proofs = buildMcpAbsenceProofs(m.summary);
  EXPECT_TRUE(proofs.has_value());
  if (proofs) m.proofs = std::move(*proofs);
  m.authority.initialized = true;
  m.authority.managementAvailable = true;
}

}  // namespace app::mcp::testing
