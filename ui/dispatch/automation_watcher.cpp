#include "ui/dispatch/automation_watcher.h"

#include "ui/runtime/host_flow.h"
#include "ui/runtime/runtime_delivery.h"
#include "platform/thread/thread_name.h"

namespace ui {
namespace {

void* automationWatcherThread(void* argument) {
  auto& watcher = *static_cast<AutomationWatcher*>(argument);
  const AutomationSettings settings = watcher.settings;
  const IoInterface io = settings.io;
  while (watcher.stop.load(std::memory_order_acquire) == 0) {
    if (watcher.scan.scan != nullptr && watcher.scan.scan(watcher.scan.context, &settings))
      (void)watcher.frameRequest.request(watcher.frameRequest.context);
    if (io.operations == nullptr || io.operations->sleepNs == nullptr) break;
    if (failed(io.operations->sleepNs(io.context, kAutomationScanIntervalNs))) break;
  }
  watcher.completion.exchange(2, std::memory_order_acq_rel);
  return nullptr;
}

}  // namespace

bool spawnHostThread(AutomationWatcher& watcher, const AutomationSettings& settings, FrameRequest frameRequest,
                     AutomationScan scan) noexcept {
  watcher.settings = settings;
  watcher.frameRequest = frameRequest;
  watcher.scan = scan;
  watcher.running = false;
  watcher.stop.store(0, std::memory_order_relaxed);
  watcher.completion.store(0, std::memory_order_relaxed);
  if (frameRequest.request == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool started = pthread_attr_setstacksize(&attributes, kHostThreadStackBytes) == 0 &&
                 pthread_create(&watcher.thread, &attributes, automationWatcherThread, &watcher) == 0;
  if (started) platform::nameThread(watcher.thread, "ui-automation");
  pthread_attr_destroy(&attributes);
  watcher.running = started;
  return started;
}

void stopHostThread(AutomationWatcher& watcher) noexcept {
  if (!watcher.running) return;
  watcher.stop.store(1, std::memory_order_release);
  pthread_join(watcher.thread, nullptr);
  (void)watcher.completion.load(std::memory_order_acquire);
  watcher.running = false;
}

namespace {

void logUnsupported(RuntimeState& state) noexcept {
  if (state.options.logEnabled)
    emitObserverRecord(state, "automation.watcher_unsupported",
                       "platform has no cross-thread frame request; automation commands drain on the next "
                       "unrelated frame",
                       nullptr, 0);
}

void logFailed(RuntimeState& state) noexcept {
  if (state.options.logEnabled)
    emitObserverRecord(state, "automation.watcher_failed",
                       "automation command watcher thread did not start; commands drain on the next unrelated frame",
                       nullptr, 0);
}

std::uint8_t askHostFlow(HostFlowHook hook, HostFlowQuestion question, std::uint8_t first,
                         std::uint64_t second) noexcept {
  HostFlowInput input;
  input.word = static_cast<std::uint16_t>(question);
  input.flag = first;
  input.values[0] = second;
  HostFlowAnswer answer{};
  return runHostFlow(answer, hook, HostFlowKind::hostFlowDecision, input)[0];
}

bool spawnFor(AutomationWatcher& watcher, RuntimeState& state) noexcept {
  const PlatformInterface& platform = state.options.platform;
  const LayerServices& ls = state.layerServices;
  const FrameRequest request{platform.context, platform.slots.requestFrameFromThread};
  return spawnHostThread(watcher, state.options.automation, request, {ls.context, ls.scanAutomationCommandFiles});
}

}  // namespace

void startAutomationWatcher(AutomationWatcher& watcher, RuntimeState& state, HostFlowHook hostFlowHook) noexcept {
  watcher.running = false;
  const bool enabled = state.options.automationEnabled != 0;
  const bool canRequest = state.options.platform.slots.requestFrameFromThread != nullptr;
  if (hostFlowHook != nullptr) {
    // The hook decides from the two facts: 0 no watcher, 1 start it, 2 unsupported.
    const std::uint8_t decision =
        askHostFlow(hostFlowHook, HostFlowQuestion::watcherStart, enabled ? 1 : 0, canRequest ? 1 : 0);
    if (decision == 0) return;
    if (decision != 1) {
      logUnsupported(state);
      return;
    }
    const bool started = spawnFor(watcher, state);
    if (askHostFlow(hostFlowHook, HostFlowQuestion::watcherStarted, started ? 1 : 0, 0) == 1) logFailed(state);
    return;
  }
  if (!enabled) return;
  if (!canRequest) {
    logUnsupported(state);
    return;
  }
  if (!spawnFor(watcher, state)) logFailed(state);
}

}  // namespace ui
