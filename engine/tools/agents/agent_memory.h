// Agent memory directories: one directory per agent type and scope where a child keeps its
// Markdown notes (MEMORY.md as their index) across runs.
//
// The directory name is the agent name made safe as one path component (ASCII letters, digits,
// "-", "." and "_" kept, other runs folded into one "-", at most 48 bytes, trailing "-" and "."
// dropped, "agent" when nothing is left) + "-" + the first 32 hexadecimal digits of the
// SHA-256 of the whole name, so the name is stable across runs and two names that sanitise
// alike still differ. It lies under:
//   scope 1 (user):    <user state directory>/agent-memory/
//   scope 2 (project): <working directory>/.quarniks/agent-memory/
//   scope 3 (local):   <working directory>/.quarniks/agent-memory-local/
//
// Guarantees: on success the directory exists and its real path (links resolved) lies inside
// the real path of the base, checked both on the nearest existing ancestor before anything is
// created and on the created directory; a link below the base that leads elsewhere is refused
// with AgentMemoryPathEscapesBase. The base itself must exist. The returned path is the
// lexical absolute form (as the agent is told it). Nothing is ever deleted.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/search/subagent_tools.h"

namespace engine::tools::agents {

// The longest path accepted, in bytes, minus one.
inline constexpr std::size_t kAgentMemoryPathLimit = 98302;

// The lexical absolute form of the path (links not resolved, need not exist).
// AgentMemoryPathTooLong for 98,302 bytes or more; AgentMemoryBaseUnavailable when no absolute
// form can be made.
[[nodiscard]] std::expected<std::string, Error> canonicalMemoryPath(std::string_view path);

// The directory name for an agent name (see above).
[[nodiscard]] std::string agentMemoryDirectoryName(std::string_view agentName);

// None for scope None; otherwise the created directory. Errors: AgentMemoryBaseUnavailable
// (empty base, no absolute form, no existing ancestor), AgentMemoryPathTooLong,
// InvalidAgentMemoryName (empty name), AgentMemoryPathEscapesBase, and mkdirParents' errors.
[[nodiscard]] std::expected<std::optional<std::string>, Error> resolveAgentMemoryDir(
    std::string_view agentName, MemoryScope scope, std::string_view userBase,
    std::string_view workingDirectory);

}  // namespace engine::tools::agents
