// The knowledge-graph transport a Session owns, from which each of its Runs derives its own.
//
// It carries the Session's state root as its reload context and loads the daemon settings
// once (loadKgDaemonConfig): daemon settings give a daemon transport; none give a command-line
// transport with an empty store path (each Run's store is then "<state root>/kg/store.kg"), no
// configured executable (each Run looks beside the program) and the store its own; refused
// settings give an unconfigured transport with reason 1 (unsafe) or 2 (invalid). Its domain,
// the project's name in the graph, is the last path component of the workspace root. No
// autostart hook is set.
//
//   auto kg = createSessionKgTransport(layout.stateRoot, layout.workspaceRoot);
//   auto run = resolveKgTransport(*kg, layout.stateRoot);
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "engine/kg/kg_transport.h"
#include "engine/support/errors.h"

namespace engine::tools {

// The last path component of a directory ("/" separators, trailing ones ignored); empty for
// "/" or an empty path.
[[nodiscard]] std::string_view kgDomainOfWorkspace(std::string_view workspaceRoot) noexcept;

// Errors: OutOfMemory.
[[nodiscard]] std::expected<std::unique_ptr<KgTransport>, Error> createSessionKgTransport(
    std::string_view stateRoot, std::string_view workspaceRoot);

}  // namespace engine::tools
