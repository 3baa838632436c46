/*
 * Binds the MCP authorization runtime, its authority and its token refresh to the shell through
 * tables of plain functions, each paired with a context pointer that the function casts back to
 * its real type. composeMcpOnStart fills those tables and starts the service, stepMcpAfterEvent
 * and handleMcpRefreshWake drive it from the loop, and shutdownMcp stops it. The tables keep
 * addresses into the McpComposition and the host services, so both must stay in place while the
 * runtime can call back. A paged prompt keeps its state in the shell host between loop turns:
 * beginConfirmationPrompt opens the first page, pageAnswered moves on or finishes, and
 * endConfirmationPrompt drops it unanswered.
 */
#include "app/shell/mcp_host_callbacks.h"

#include <cstdint>
#include <new>
#include <string_view>

namespace app::shell {
namespace {

// The tests run left to right, so a null host or null services is never dereferenced. Callbacks
// that need the platform ask this on each call, because the services can go away between calls.
bool hostUp(const McpShellHost* host) noexcept {
  return host != nullptr && host->services != nullptr && host->services->available == 1;
}

// One page as the platform's message dialog: the primary button answers 0.
bool admitPage(void* context, const PagedTextRequest& r, std::uint32_t* answer) noexcept {
  // The cast must match what showConfirmationPrompt puts in the admission: the address of the
  // platform interface, not of the host.
  const ui::PlatformInterface& p = *static_cast<const ui::PlatformInterface*>(context);
  if (p.slots.showMessageDialog == nullptr) return false;
  // The primary button acknowledges or confirms: a page closed without a button stops.
  const ui::MessageDialog dialog{r.title,          r.text,  r.detail, r.primaryLabel,
                                 r.secondaryLabel, r.extra, ui::MessageDialogStyle::info, true};
  return p.slots.showMessageDialog(p.slots.servicesContext, &dialog, answer) == ui::PlatformError::Success;
}

std::uint8_t showConfirmationPrompt(void* context, std::string_view title, std::string_view message,
                                    std::string_view confirmLabel) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  if (!hostUp(host)) return 2;
  const SystemAdmission admission{&host->services->platform, admitPage};
  const std::uint32_t answer = showPagedText(&admission, 0, title, message, confirmLabel);
  // The range is tested before the narrowing: an answer of 256 cast straight to eight bits would
  // become 0 and read as confirmed. Here it gives 2.
  return answer <= 1 ? static_cast<std::uint8_t>(answer) : std::uint8_t{2};
}

// ---- the prompt that does not hold the loop ----

void forgetPrompt(McpPagedPrompt& p) noexcept {
  p.up = false;
  p.dialogId = 0;
  p.offset = p.end = 0;
  p.title.clear();
  p.text.clear();
  p.confirmLabel.clear();
  p.answer = {};
}

// The answer target is copied out first because forgetPrompt clears it. The prompt is already down
// when the target is called, so the callee can begin a new prompt from inside its own answer.
void finishPrompt(McpShellHost& host, std::uint8_t answer) noexcept {
  const mcp::McpPromptAnswer to = host.prompt.answer;
  forgetPrompt(host.prompt);
  if (to.answered != nullptr) to.answered(to.context, answer);
}

// Declared ahead because the two functions need each other: showPromptPage hands this one out as
// the reply, and it calls showPromptPage for the next page.
void pageAnswered(void* context, std::uint64_t dialogId, std::uint32_t button);

// The page that starts at the prompt's offset, up: "Next" or the confirm label, and "Cancel".
bool showPromptPage(McpShellHost& host) noexcept {
  McpPagedPrompt& p = host.prompt;
  const ui::PlatformInterface& platform = host.services->platform;
  if (platform.slots.openMessageDialog == nullptr) return false;
  // The end is kept in the prompt, since pageAnswered later uses it both to recognise the last
  // page and as the start of the next one.
  p.end = pagedTextPageEnd(p.text, p.offset);
  // A page that makes no progress is a failure. An empty text ends here too, with offset and end
  // both 0.
  if (p.end == p.offset) return false;
  const std::string_view page = std::string_view(p.text).substr(p.offset, p.end - p.offset);
  // With a text of 5,000 bytes whose first page ends at 4,000, that page gets "Next"; the second
  // ends at 5,000, the size of the text, and gets the confirm label.
  const std::string_view primary = p.end == p.text.size() ? std::string_view(p.confirmLabel) : "Next";
  const ui::MessageDialog dialog{p.title, page, {}, primary, "Cancel", {}, ui::MessageDialogStyle::info};
  const ui::MessageDialogReply reply{&host, pageAnswered};
  // The id is overwritten for each page, which lets pageAnswered tell the current page's reply
  // from an earlier one's.
  return platform.slots.openMessageDialog(platform.slots.servicesContext, &dialog, &reply, &p.dialogId) ==
         ui::PlatformError::Success;
}

// From the platform's loop: "Next" shows the next page, the confirm label confirms, anything
// else (Cancel, the dialog closed) declines.
void pageAnswered(void* context, std::uint64_t dialogId, std::uint32_t button) {
  auto& host = *static_cast<McpShellHost*>(context);
  McpPagedPrompt& p = host.prompt;
  // Replies for a page already replaced, or for a prompt already taken down, are dropped here, so
  // the target is not answered twice.
  if (!p.up || dialogId != p.dialogId) return;
  if (button != 0) return finishPrompt(host, 1);
  if (p.end == p.text.size()) return finishPrompt(host, 0);
  p.offset = p.end;
  // The host is tested again because time has passed since the last page. The caller was already
  // told that the prompt began, so a failure now must reach it as answer 2 and not be dropped.
  if (!hostUp(&host) || !showPromptPage(host)) finishPrompt(host, 2);
}

bool beginConfirmationPrompt(void* context, std::string_view title, std::string_view message,
                             std::string_view confirmLabel, mcp::McpPromptAnswer answer) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  // One prompt at a time, as the host has a single record for it. A false return means the answer
  // target is not called; after true, the answer arrives through it unless endConfirmationPrompt
  // takes the prompt down.
  if (!hostUp(host) || host->prompt.up || !pagedTextAcceptable(title, message, confirmLabel)) return false;
  if (host->services->platform.slots.openMessageDialog == nullptr) {
    const std::uint8_t waited = showConfirmationPrompt(context, title, message, confirmLabel);
    if (waited == 2) return false;
    // On this path the target is called before the function returns, so a caller must be ready for
    // its answer before it begins the prompt.
    if (answer.answered != nullptr) answer.answered(answer.context, waited);
    return true;
  }
  McpPagedPrompt& p = host->prompt;
  // The texts are copied because the views need not outlive this call, while later pages still
  // read them. The function is noexcept, so a failed allocation left uncaught would end the
  // process.
  try {
    p.title.assign(title);
    p.text.assign(message);
    p.confirmLabel.assign(confirmLabel);
  } catch (const std::bad_alloc&) {
    forgetPrompt(p);
    return false;
  }
  p.offset = 0;
  p.answer = answer;
  // Set before the page opens, since pageAnswered ignores replies while this is false. The offset
  // above must also be in place, as showPromptPage reads it.
  p.up = true;
  if (!showPromptPage(*host)) {
    // The prompt is forgotten, not finished: the false return already reports the failure, and
    // calling the target as well would report it twice.
    forgetPrompt(p);
    return false;
  }
  return true;
}

void endConfirmationPrompt(void* context) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  if (host == nullptr || !host->prompt.up) return;
  if (hostUp(host) && host->services->platform.slots.closeMessageDialog != nullptr) {
    const ui::PlatformInterface& platform = host->services->platform;
    (void)platform.slots.closeMessageDialog(platform.slots.servicesContext, host->prompt.dialogId);
  }
  // Runs even when the platform could not be asked to close the page. The record is then free for
  // a new prompt, and a late reply finds nothing up.
  forgetPrompt(host->prompt);
}

bool openUrlCallback(void* context, std::string_view url) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  return hostUp(host) && openUrl(*host->services, url).has_value();
}

// Without a running host the clock answers not valid, like the other host callbacks.
mcp::McpClockReading readClock(void* context) noexcept {
  if (!hostUp(static_cast<McpShellHost*>(context))) return {};
  const ClockReading r = wallClockMillis(context);
  return {r.value, r.valid};
}

void wakeMainLoop(void* context) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  // A null host passes a null completion on instead of returning quietly here.
  invokeCompletionWake(host != nullptr ? host->completion : nullptr);
}

// Checks run from the widest to the narrowest, and the first failure decides the error. Only
// success raises the in-flight count, so gateLeave must be called once for each empty result and
// not after an error.
std::optional<Error> gateEnter(void* context, std::uint64_t windowId) noexcept {
  auto& g = *static_cast<McpConnectionGate*>(context);
  if (g.enabled == nullptr || *g.enabled != 1) return Error::BridgeStopping;
  // At the largest value one more increment would wrap the count to 0 and make calls in flight
  // look finished.
  if (*g.inFlight == ~std::uint64_t{0}) return Error::BridgeCallbackCapacity;
  if (!*g.open) return Error::NoConnection;
  if (*g.generation == 0) return Error::StaleConnection;
  if (windowId == 0 || windowId != *g.window) return Error::EventWindowMismatch;
  ++*g.inFlight;
  return std::nullopt;
}

void gateLeave(void* context) noexcept { --*static_cast<McpConnectionGate*>(context)->inFlight; }

// ---- the authority's wiring ----

std::expected<void, Error> submitRefresh(void* queue, const mcp::McpWorkItem& item) noexcept {
  // With no queue to take the job, the caller gets the same kind of error result as from a refused
  // submission.
  if (queue == nullptr) return std::unexpected(Error::ExecutorShuttingDown);
  const WorkItem work{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(item.key)), item.context, item.run,
                      item.drop};
  return enqueueWorkItem(static_cast<JobQueue*>(queue), work);
}

std::optional<std::uint64_t> catalogClock(void* services) noexcept {
  const ClockReading r = monotonicMillis(services);
  // An invalid reading becomes an empty result, so its value cannot be taken for a time.
  if (!r.valid) return std::nullopt;
  return r.value;
}

void armCatalogTimer(void* services, std::uint64_t atMillis) noexcept { (void)armMcpCatalogTimer(services, atMillis); }

// Any thread: the effects wake, whose step collects what finished.
bool effectsWake(void* services) noexcept {
  return requestMainLoopWake(*static_cast<const AppHostServices*>(services)).has_value();
}
void postCatalogWake(void* services) noexcept { (void)effectsWake(services); }

// ---- the token refresh's timer ----

bool armRefreshWake(void* context, std::uint64_t dueUnixMs) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  if (!hostUp(host)) return false;
  const ClockReading now = wallClockMillis(host->services);
  if (!now.valid) return false;
  // The comparison comes before the subtraction because unsigned values would wrap. Due 1,000 at
  // time 400 gives 600 ms; due 400 at time 1,000 gives 1 ms.
  const std::uint64_t delayMs = dueUnixMs > now.value ? dueUnixMs - now.value : 1;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // Dividing the limit avoids overflow in the test itself. A delay of 600 ms becomes 600,000,000
  // ns, and anything above 18,446,744,073,709 ms takes the largest value.
  const std::uint64_t delay = delayMs > kMax / 1'000'000 ? kMax : delayMs * 1'000'000;
  return armTimer(*host->services, kMcpOAuthRefreshTag, delay, false).has_value();
}

void cancelRefreshWake(void* context) noexcept {
  auto* host = static_cast<McpShellHost*>(context);
  if (hostUp(host)) cancelTimer(*host->services, kMcpOAuthRefreshTag);
}

// ---- the connection tests' engine runtimes ----

bool noOwnerWake(void*) noexcept { return true; }

std::expected<mcp::McpTestRuntimeHost, Error> openTestRuntime(void* context) noexcept {
  const auto& config = *static_cast<const RuntimeOpenConfig*>(context);
  auto host = openDuvadAvazRuntime(config);
  if (!host) return std::unexpected(host.error());
  // The caller receives only an error on this path and no handle, so the host has to be taken down
  // here.
  if ((*host)->mcpRuntime == nullptr) {
    (void)drainSessionHost(**host);
    destroySessionHost(*host);
    return std::unexpected(Error::McpManagementUnavailable);
  }
  return mcp::McpTestRuntimeHost{(*host)->mcpRuntime, *host};
}

bool closeTestRuntime(void*, mcp::McpTestRuntimeHost test) noexcept {
  auto* host = static_cast<SessionHost*>(test.handle);
  if (host == nullptr) return true;
  // A host that did not drain is left alive and false is returned; destroying it would pull it
  // from under work still running. A null handle counts as closed.
  const bool drained = drainSessionHost(*host) == 0;
  if (drained) destroySessionHost(host);
  return drained;
}

}  // namespace

mcp::McpAuthorityWiring mcpAuthorityWiringFor(AppHostServices& services, JobQueue* queue,
                                              mcp::McpRuntimeState* runtime) noexcept {
  mcp::McpAuthorityWiring w;
  w.workQueue = {queue, submitRefresh};
  // Without a runtime the catalog operations keep their default value.
  if (runtime != nullptr) w.catalog = mcp::mcpCatalogOperationsFor(runtime);
  w.wake = {&services, catalogClock, armCatalogTimer, postCatalogWake, true};
  w.notifier = {&services, effectsWake};
  return w;
}

mcp::McpRefreshWake mcpRefreshWakeFor(McpShellHost& host) noexcept { return {&host, armRefreshWake, cancelRefreshWake}; }

mcp::McpTestRuntimeOpener mcpTestRuntimeOpenerFor(McpComposition& mcp) noexcept {
  // The address of the configuration is handed over, not a copy, so each test opens with what
  // testRuntime holds at that moment.
  return {&mcp.testRuntime, openTestRuntime, closeTestRuntime};
}

mcp::McpBridgeAdmission mcpAdmissionOver(McpConnectionGate& gate) noexcept { return {&gate, gateEnter, gateLeave}; }

mcp::McpHostCallbacks mcpHostCallbacksFor(McpShellHost& host) noexcept {
  mcp::McpHostCallbacks c;
  c.hostContext = &host;
  c.showConfirmationPrompt = showConfirmationPrompt;
  c.beginConfirmationPrompt = beginConfirmationPrompt;
  c.endConfirmationPrompt = endConfirmationPrompt;
  c.openUrl = openUrlCallback;
  c.readClock = readClock;
  c.wakeMainLoop = wakeMainLoop;
  return c;
}

mcp::McpCapabilityBytes mcpCapabilitiesOf(const ui::PlatformInterface* platform) noexcept {
  mcp::McpCapabilityBytes c;
  c.secretCapture = true;
  c.dialogs = platform != nullptr && platform->slots.showMessageDialog != nullptr;
  c.browser = platform != nullptr && platform->slots.openUrl != nullptr;
  return c;
}

std::expected<void, Error> composeMcpOnStart(McpComposition& mcp, mcp::McpManagementState& management,
                                             AppHostServices& services, ApplicationCompletion& completion,
                                             const McpCompositionInputs& in) noexcept {
  // A repeated call, or a management record that is not present, succeeds without doing anything.
  // In the second case composed stays false, which also turns the later step, wake and shutdown
  // calls into no-ops.
  if (mcp.composed || !management.present) return {};
  mcp.host.services = &services;
  mcp.host.completion = &completion;
  management.workbenchRevision = in.workbenchRevision;
  mcp::composeMcpAuthority(management, mcpAuthorityWiringFor(services, in.workQueue, in.runtime));
  mcp::McpAuthorizationRuntime& r = mcp.runtime;
  mcp::fillMcpAuthorizationCallbacks(r, management);
  // The runtime's buffers come from the allocator the registry's writes use; its clock is the
  // application's I/O interface.
  r.allocator = &management.registry.allocator;
  r.io = services.io;
  r.host = mcpHostCallbacksFor(mcp.host);
  // An unavailable platform is passed as null, which turns dialogs and browser off even if its
  // slots are filled.
  r.capabilities = mcpCapabilitiesOf(services.available == 1 ? &services.platform : nullptr);
  r.config.io = services.io;
  r.config.inherited.path = in.path;
  r.config.runtime = in.runtime;
  if (in.getAbi != nullptr) {
    mcp.testRuntime = RuntimeOpenConfig{};
    mcp.testRuntime.slotCount = 1;
    mcp.testRuntime.io = services.io;
    mcp.testRuntime.getAbi = in.getAbi;
    mcp.testRuntime.ownerWake = MainLoopWake{nullptr, noOwnerWake};
    r.config.testRuntime = mcpTestRuntimeOpenerFor(mcp);
  }
  mcp.commands.admission = in.admission;
  mcp.commands.mcp = &management;
  mcp.commands.commands = mcp::mcpAuthorizationCommandsFor(r);
  // Set before the service starts, so that after a failed start shutdownMcp still does its work
  // instead of returning early. The refresh is not yet enabled at that point, and shutdownMcp
  // skips stopping it.
  mcp.composed = true;
  // No memory for the first rebind fails the start. Such an answer comes before its worker is
  // started, so nothing runs yet: the management record's release takes the authority back.
  if (mcp::startMcpAuthorizationService(r).error == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  mcp::McpRefreshScheduler& refresh = mcp.refresh;
  refresh.callbacks = mcp::mcpRefreshCallbacksFor(r, mcpRefreshWakeFor(mcp.host));
  // Enabled only once the callbacks are in place, because the step and the shutdown take this flag
  // as leave to use the scheduler.
  refresh.enabled = true;
  // A connection that records a reauthorization demand on a lease wakes the loop.
  for (mcp::McpSecretLease* lease : r.leases) {
    // The hook's context, function and flag change together under the lease's lock, so a thread
    // that takes the same lock cannot see half of them.
    mcp::lockSecretLease(*lease);
    lease->wakeHook = {r.host.hostContext, r.host.wakeMainLoop, 1};
    mcp::unlockSecretLease(*lease);
  }
  (void)mcp::reviewReauthorizationDemands(refresh);
  mcp::armMcpRefreshTimer(refresh);
  return {};
}

// The result speaks for the authorization flow alone; a refresh collected in the same step does
// not make it true.
bool stepMcpAfterEvent(McpComposition& mcp) noexcept {
  if (!mcp.composed) return false;
  if (mcp.refresh.enabled && !mcp::scheduleMcpTokenRefresh(mcp.refresh)) mcp::armMcpRefreshTimer(mcp.refresh);
  const bool changed = mcp::runMcpAuthorizationFlow(mcp.runtime);
  // A change in the flow arms the timer again, even if the line above has just done so, because
  // that arming came before the change.
  if (changed && mcp.refresh.enabled) mcp::armMcpRefreshTimer(mcp.refresh);
  return changed;
}

// A wake that arrives once the refresh has stopped finds nothing to do; the scheduler is not
// asked, since it reads the clock first, and the host may already be gone (its clock invalid,
// which the scheduler takes as a lost clock and ends the process for).
void handleMcpRefreshWake(McpComposition& mcp) noexcept {
  if (mcp.composed && !mcp.refresh.stopping) mcp::startDueMcpRefresh(mcp.refresh);
}

void shutdownMcp(McpComposition& mcp) noexcept {
  if (!mcp.composed) return;
  // The attempt's registry operation is closed before the record refuses writes.
  mcp::stopMcpAuthorizationRuntime(mcp.runtime);
  // This is false when the start failed before the refresh was set up, and then there is no
  // scheduler to stop.
  if (mcp.refresh.enabled) mcp::stopMcpTokenRefresh(mcp.refresh);
  if (mcp.runtime.context != nullptr) {
    // The flag goes up before the authority is stopped, so the record is already marked while the
    // stop runs.
    mcp.runtime.context->shuttingDown = true;
    mcp::stopMcpAuthority(*mcp.runtime.context);
  }
  if (mcp.host.services != nullptr) cancelMcpCatalogTimer(mcp.host.services);
}

}  // namespace app::shell
