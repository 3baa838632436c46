// The snapshot's "mcp" member: the front end's read model of the MCP servers. Whether MCP can be
// used and how healthy its registry is, what the MCP work is doing (a catalog refresh, a
// configuration applied, an authorization), the registry generation and whether the running
// configuration still matches it, and one object per configured server.
//
// It never shows a secret: environment variables and headers are written by name with "set" or
// "missing", every other text is masked, and a server whose texts carry a known secret or whose
// record fails its checks is written in a reduced form ("redacted" then says so).
//
// Reads the MCP record in place on the UI thread; allocates nothing.
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/snapshot/snapshot_text.h"

namespace app::mcp {
struct McpManagementState;
}

namespace app::snapshot {

// What the member reads besides the MCP record: the capability flags of the composition.
struct McpMemberInputs {
  const mcp::McpManagementState* management = nullptr;  // none: MCP is not composed
  bool managementEnabled = false;
  bool secretCapture = false;
  bool oauth = false;
};

// The member's value (after its key). SnapshotTooLarge when the sink is full.
[[nodiscard]] std::expected<void, Error> writeMcpSnapshot(const McpMemberInputs& inputs, SnapshotText& out) noexcept;

// Not empty, valid UTF-8, no byte below 0x20 and no 0x7F, not spaces only.
[[nodiscard]] bool isValidDisplayText(std::string_view text) noexcept;

}  // namespace app::snapshot
