// The automation watcher: while automation is on, a background thread looks for a pending
// command file every 5 ms and, while one is pending, asks the UI thread for a frame through the
// platform's cross-thread frame request, so a driver's commands run within about 5 ms plus one
// frame even when nothing else draws.
//
// The thread has a 16 MiB stack. It touches only its copy of the settings, the scan entry it was
// given (which must be safe to call from another thread), the frame request and its stop and
// completion flags: stop is a release store read with acquire order, completion an atomic
// exchange read after the join. A failing scan counts as nothing pending; a failing sleep ends
// the thread on its own, and it is joined like any other. stopHostThread joins; every started
// thread is joined.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "ui/runtime/runtime_state.h"

namespace ui {

inline constexpr std::size_t kHostThreadStackBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kAutomationScanIntervalNs = 5'000'000;

struct FrameRequest {
  void* context;  // the platform's services context
  PlatformError (*request)(void* context);  // requestFrameFromThread
};

// What the scan is asked through; empty: nothing is ever pending.
struct AutomationScan {
  void* context;
  bool (*scan)(void* context, const AutomationSettings* settings);
};

struct AutomationWatcher {
  AutomationSettings settings;
  FrameRequest frameRequest;
  AutomationScan scan;
  pthread_t thread;
  bool running;  // a thread was started and not yet stopped
  std::atomic<std::uint8_t> stop;
  std::atomic<std::uint8_t> completion;  // 0 running, 2 the body left its loop
};

// Copies the settings, the frame request and the scan into the watcher and starts the thread;
// false when no thread was started.
bool spawnHostThread(AutomationWatcher& watcher, const AutomationSettings& settings, FrameRequest frameRequest,
                     AutomationScan scan) noexcept;
// Asks the thread to finish and joins it; nothing when none runs.
void stopHostThread(AutomationWatcher& watcher) noexcept;

// The start-up decision: nothing with automation off; without the platform's
// requestFrameFromThread no thread and "automation.watcher_unsupported"; a thread that does not
// start logs "automation.watcher_failed". The scan is the runtime's layer-services entry.
// With a host-flow hook the hook decides instead (question 4 with automation enabled and the
// operation present: 0 nothing, 1 start, 2 unsupported), and after a start it is told whether the
// thread started (question 5; 1 logs "automation.watcher_failed"); without the platform's
// operation no thread starts.
void startAutomationWatcher(AutomationWatcher& watcher, RuntimeState& state, HostFlowHook hostFlowHook) noexcept;

}  // namespace ui
