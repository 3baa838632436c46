// installTeamToolHandlers() installs TeamCreate, TeamDelete and SendMessage into their rows of the
// built-in table. The handlers reach the caller's SwarmContext and Session id through
// ToolContext::teamServices; without it they answer SwarmUnavailable. Call it once before the
// first run, beside the other tool libraries' install functions (createRuntime does).
#pragma once

namespace engine::tools::teams {

void installTeamToolHandlers() noexcept;

}  // namespace engine::tools::teams
