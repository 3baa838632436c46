/*
 * Runs a background thread that scans for automation commands and requests a frame from the
 * platform when a scan returns true. Starting fills the shared watcher record before the thread
 * exists; stopping sets the stop flag and joins. The thread works through a pointer to that
 * record, so it must stay in place until stopHostThread returns.
 */
#include "ui/runtime/dispatch/automation_watcher.h"

#include "ui/runtime/runtime_delivery.h"

namespace ui {
namespace {

void* automationWatcherThread(void* argument) {
  auto& watcher = *static_cast<AutomationWatcher*>(argument);
  const AutomationSettings settings = watcher.settings;
  const IoInterface io = settings.io;
  // The flag is read once a round, so a stop may wait for a running scan and a full sleep.
  while (watcher.stop.load(std::memory_order_acquire) == 0) {
    if (watcher.scan.scan != nullptr && watcher.scan.scan(watcher.scan.context, &settings))
      (void)watcher.frameRequest.request(watcher.frameRequest.context);
    // Without a working sleep the loop would spin, so the thread ends after the scan it has just
    // made.
    if (io.operations == nullptr || io.operations->sleepNs == nullptr) break;
    if (failed(io.operations->sleepNs(io.context, kAutomationScanIntervalNs))) break;
  }
  watcher.completion.exchange(2, std::memory_order_acq_rel);
  return nullptr;
}

}  // namespace

// The watcher must not have a live thread: its handle and the fields that thread reads are
// overwritten here.
bool spawnHostThread(AutomationWatcher& watcher, const AutomationSettings& settings, FrameRequest frameRequest,
                     AutomationScan scan) noexcept {
  watcher.settings = settings;
  watcher.frameRequest = frameRequest;
  watcher.scan = scan;
  watcher.running = false;
  // Relaxed order is enough, since pthread_create makes these writes visible to the new thread.
  watcher.stop.store(0, std::memory_order_relaxed);
  watcher.completion.store(0, std::memory_order_relaxed);
  if (frameRequest.request == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // The attributes are needed only until pthread_create returns, so they are destroyed whether or
  // not the thread started.
  bool started = pthread_attr_setstacksize(&attributes, kHostThreadStackBytes) == 0 &&
                 pthread_create(&watcher.thread, &attributes, automationWatcherThread, &watcher) == 0;
  pthread_attr_destroy(&attributes);
  watcher.running = started;
  return started;
}

void stopHostThread(AutomationWatcher& watcher) noexcept {
  // Covers a failed start and a second stop; joining a thread that was not created or is already
  // joined is undefined.
  if (!watcher.running) return;
  watcher.stop.store(1, std::memory_order_release);
  pthread_join(watcher.thread, nullptr);
  (void)watcher.completion.load(std::memory_order_acquire);
  watcher.running = false;
}

void startAutomationWatcher(AutomationWatcher& watcher, RuntimeState& state) noexcept {
  // Set before the early returns, so a later stopHostThread does nothing when no thread was
  // started.
  watcher.running = false;
  if (state.options.automationEnabled == 0) return;
  const PlatformInterface& platform = state.options.platform;
  if (platform.slots.requestFrameFromThread == nullptr) {
    if (state.options.logEnabled)
      emitObserverRecord(state, "automation.watcher_unsupported",
                         "platform has no cross-thread frame request; automation commands drain on the next "
                         "unrelated frame",
                         nullptr, 0);
    return;
  }
  const LayerServices& ls = state.layerServices;
  const FrameRequest request{platform.context, platform.slots.requestFrameFromThread};
  // The caller gets no result; a failed start shows only in running and, with logging on, in this
  // record.
  if (!spawnHostThread(watcher, state.options.automation, request, {ls.context, ls.scanAutomationCommandFiles}) &&
      state.options.logEnabled)
    emitObserverRecord(state, "automation.watcher_failed",
                       "automation command watcher thread did not start; commands drain on the next unrelated frame",
                       nullptr, 0);
}

}  // namespace ui
