// The runtime configuration: the registry's ready servers, as its connection summary sees them,
// turned into transports (a child process over stdio, an endpoint over streamable HTTP), the
// credential values each connector must keep out of its messages, the secret leases of the OAuth
// servers, and the adapter of connectors handed to DuvadAvaz.
//
// Linux: a stdio server's environment is exactly PATH and its declared variables. PATH is the
// application's own, captured at start-up and required for stdio servers; a command given as an
// absolute path puts its directory in front ("/opt/srv/bin:" + PATH). No server declares PATH.
//
// A binding is built whole or not at all: on failure nothing is left allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/mcp/mcp_adapter.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/secret_lease.h"

namespace app::mcp {

struct McpInheritedEnvironment {
  std::optional<std::string> path;  // the application's PATH; none when it had none
  std::string caFile;               // HTTP servers: a CA file to trust instead of the system store
};

struct McpRuntimeBinding {
  std::uint64_t generation = 0;  // the registry generation built from; 0 when nothing was built
  McpAdapter* adapter = nullptr;
  bool adapterBuilt = false;
  bool adapterOwned = false;
  // One reference each; the list's memory is over the builder's allocator (the runtime's).
  McpSecretLeaseList secretLeases;
  Error error = Error::Unexpected;            // meaningful only when failed
  bool failed = false;
};

inline constexpr std::string_view kMcpClientName = "Orvane";
inline constexpr std::string_view kMcpClientVersion = "0.2.4";
inline constexpr std::size_t kMcpHttpMaxDeclaredHeaders = 128;

// The binding of the summary's ready servers. failed with InvalidConfig (one unusable ready server
// fails the whole build) or OutOfMemory. The secret leases and their first secrets come from
// allocator (the runtime's), whose context must outlive them.
[[nodiscard]] McpRuntimeBinding buildMcpRuntimeConfig(IoInterface io, const McpConnectionSummary& summary,
                                                      const McpInheritedEnvironment& inherited,
                                                      const StateAllocator& allocator = systemStateAllocator());

// Releases what the binding still owns: the adapter when built and owned, every lease reference.
void releaseMcpRuntimeBinding(McpRuntimeBinding& binding) noexcept;

// Wipes and drops the summary's resolved secrets: after a build they live on only inside the
// transports, connectors and leases.
void wipeResolvedCredentials(McpConnectionSummary& summary) noexcept;

// Frees the proof list, with its reference of the memory it was built in.
void releaseMcpServerEntries(McpProofSet& proofs) noexcept;

}  // namespace app::mcp
