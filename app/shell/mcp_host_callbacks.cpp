#include "app/shell/mcp_host_callbacks.h"

namespace app::shell {
namespace {

bool hostUp(const McpShellHost* host) noexcept {
  return host != nullptr && host->services != nullptr && host->services->available == 1;
}

// One page as the platform's message dialog: the primary button answers 0.
bool admitPage(void* context, const PagedTextRequest& r, std::uint32_t* answer) noexcept {
  const ui::PlatformInterface& p = *static_cast<const ui::PlatformInterface*>(context);
  if (p.slots.showMessageDialog == nullptr) return false;
  const ui::MessageDialog dialog{r.title,          r.text,  r.detail, r.primaryLabel,
                                 r.secondaryLabel, r.extra, ui::MessageDialogStyle::info};
  return p.slots.showMessageDialog(p.slots.servicesContext, &dialog, answer) == ui::PlatformError::Success;
}

std::uint8_t showConfirmationPrompt(void* context, std::string_view title, std::string_view message,
                                    std::string_view confirmLabel) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  if (!hostUp(host)) return 2;
  const SystemAdmission admission{&host->services->platform, admitPage};
  const std::uint32_t answer = showPagedText(&admission, 0, title, message, confirmLabel);
  return answer <= 1 ? static_cast<std::uint8_t>(answer) : std::uint8_t{2};
}

bool openUrlCallback(void* context, std::string_view url) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  return hostUp(host) && openUrl(*host->services, url).has_value();
}

mcp::McpClockReading readClock(void* context) noexcept {
  const ClockReading r = wallClockMillis(context);
  return {r.value, r.valid};
}

void wakeMainLoop(void* context) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  invokeCompletionWake(host != nullptr ? host->completion : nullptr);
}

std::optional<Error> gateEnter(void* context, std::uint64_t windowId) noexcept {
  auto& g = *static_cast<McpConnectionGate*>(context);
  if (g.enabled == nullptr || *g.enabled != 1) return Error::BridgeStopping;
  if (*g.inFlight == ~std::uint64_t{0}) return Error::BridgeCallbackCapacity;
  if (!*g.open) return Error::NoConnection;
  if (*g.generation == 0) return Error::StaleConnection;
  if (windowId == 0 || windowId != *g.window) return Error::EventWindowMismatch;
  ++*g.inFlight;
  return std::nullopt;
}

void gateLeave(void* context) noexcept { --*static_cast<McpConnectionGate*>(context)->inFlight; }

}  // namespace

mcp::McpBridgeAdmission mcpAdmissionOver(McpConnectionGate& gate) noexcept { return {&gate, gateEnter, gateLeave}; }

mcp::McpHostCallbacks mcpHostCallbacksFor(McpShellHost& host) noexcept {
  return {&host, showConfirmationPrompt, openUrlCallback, readClock, wakeMainLoop};
}

mcp::McpCapabilityBytes mcpCapabilitiesOf(const ui::PlatformInterface* platform) noexcept {
  mcp::McpCapabilityBytes c;
  c.secretCapture = true;
  c.dialogs = platform != nullptr && platform->slots.showMessageDialog != nullptr;
  c.browser = platform != nullptr && platform->slots.openUrl != nullptr;
  return c;
}

void composeMcpOnStart(McpComposition& mcp, mcp::McpManagementState& management, AppHostServices& services,
                       ApplicationCompletion& completion, const McpCompositionInputs& in) noexcept {
  if (mcp.composed || !management.present) return;
  mcp.host = {&services, &completion};
  management.workbenchRevision = in.workbenchRevision;
  mcp::McpAuthority& authority = management.authority;
  if (in.runtime != nullptr) authority.catalog = mcp::mcpCatalogOperationsFor(in.runtime);
  mcp::McpAuthorizationRuntime& r = mcp.runtime;
  r.context = &management;
  r.host = mcpHostCallbacksFor(mcp.host);
  r.capabilities = mcpCapabilitiesOf(services.available == 1 ? &services.platform : nullptr);
  r.config.io = services.io;
  r.config.inherited.path = in.path;
  r.config.runtime = in.runtime;
  mcp.commands.admission = in.admission;
  mcp.commands.mcp = &management;
  mcp.commands.commands = &r;
  mcp.composed = true;
  (void)mcp::startMcpAuthorizationService(r);
}

bool stepMcpAfterEvent(McpComposition& mcp) noexcept {
  if (!mcp.composed) return false;
  return mcp::runMcpAuthorizationFlow(mcp.runtime);
}

void shutdownMcp(McpComposition& mcp) noexcept {
  if (!mcp.composed) return;
  // The attempt's registry operation is closed before the record refuses writes.
  mcp::stopMcpAuthorizationRuntime(mcp.runtime);
  if (mcp.runtime.context != nullptr) mcp.runtime.context->shuttingDown = true;
}

}  // namespace app::shell
