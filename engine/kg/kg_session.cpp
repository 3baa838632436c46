#include "engine/kg/kg_session.h"

#include <new>

#include "engine/kg/kg_daemon_config.h"
#include "engine/tools/core/tool_paths.h"

namespace engine::tools {

std::string_view kgDomainOfWorkspace(std::string_view workspaceRoot) noexcept {
  while (!workspaceRoot.empty() && workspaceRoot.back() == '/') workspaceRoot.remove_suffix(1);
  const std::size_t slash = workspaceRoot.rfind('/');
  return slash == std::string_view::npos ? workspaceRoot : workspaceRoot.substr(slash + 1);
}

std::expected<std::unique_ptr<KgTransport>, Error> createSessionKgTransport(
    std::string_view stateRoot, std::string_view workspaceRoot) {
  try {
    auto transport = std::make_unique<KgTransport>();
    transport->domain = std::string(kgDomainOfWorkspace(workspaceRoot));
    // A planted "<workspace>/.quarniks/kg/daemon.json" would send the graph's traffic, and a
    // key, wherever the repository says.
    transport->daemonReloadContext =
        KgDaemonReloadContext{std::string(stateRoot), !isWithinRoot(workspaceRoot, stateRoot)};
    transport->kind = KgTransportKind::unconfigured;
    transport->storeDaemonOwned = true;
    loadKgDaemonConfig(*transport);
    if (transport->kind == KgTransportKind::unconfigured && transport->unconfiguredReason == 0) {
      // No daemon settings: the command line with the default store under the state root.
      transport->kind = KgTransportKind::exclusive_cli;
      transport->storeDaemonOwned = false;
      transport->storePath = std::string();
    }
    return transport;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
