// The handlers of the shell tools' built-in rows (Bash, BashOutput, KillShell, Monitor,
// ReadArtifact) and the Bash description builder.
//
// installShellToolHandlers() installs each handler into its row of the built-in table through
// installBuiltinHandler, and the builder of Bash's description through
// installBuiltinDescriptionBuilder. Call it once before the first run; calling it again installs
// the same handlers again and changes nothing.
#pragma once

#include <expected>
#include <string>

#include "engine/support/errors.h"
#include "engine/tools/core/tool_contract.h"

namespace engine::tools {

void installShellToolHandlers() noexcept;

// The Bash row's description for a tool list: describeBashTool with the list's agent type and
// git-section flag (the main agent: git section, no read-only note).
[[nodiscard]] std::expected<std::string, Error> describeBashRow(const ToolSetOptions& options);

}  // namespace engine::tools
