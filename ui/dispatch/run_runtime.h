// runRuntimeOnPlatform: one whole run of the runtime on a filled platform interface, in the
// order of start-up and end:
//   initRuntimeState; the bridge router (with its window shell and saved window state) attached;
//   the layer services installed; the "runtime.init" step (the caller's, else the record
//   "runtime initialized"); the command catalog check; setNavigationPolicy; setMenuBar;
//   setShortcuts; the automation watcher decision; the platform's run with onPlatformEvent and the
//   intake record (or the run's driveRun in its place, as a replay does); after a successful run "runtime.done"; onShutdown when the application was
//   not stopped yet (the flag is set first; a failure logs "app.stop.failed"); the watcher
//   stopped and joined; the queue drained; shutdownRuntime.
// A failing start-up step ends the run before the platform's run, with the same end steps but
// without onShutdown. The platform is the caller's to create and tear down.
#pragma once

#include <string_view>

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui {

struct RuntimeRun {
  RuntimeOptions options{};  // the platform among them
  const HostDescriptor* descriptor = nullptr;  // required
  bridge::BridgeSettings bridge{};
  // "windows.ksn" goes into this folder through stateIo; empty: window state is not persisted.
  std::string_view stateDirectory;
  IoInterface stateIo{};
  bool webLayerBuilt = true;
  const LayerServices* layerServices = nullptr;  // copied into the state after initialisation
  // The "runtime.init" step. Absent: the info record "runtime initialized" with "app",
  // "platform" and, when logPath is not empty, "log_path".
  PlatformError (*initStep)(void* context, RuntimeState* state) = nullptr;
  void* initStepContext = nullptr;
  std::string_view logPath;
  const NavigationPolicy* navigationPolicy = nullptr;  // nullptr: none is installed
  // The block to run in, left shut down afterwards so a caller can read what the run left;
  // nullptr: one is allocated and freed.
  RuntimeState* state = nullptr;
  // The session recorder the dispatch stages and commits into (the state's journalRecorder);
  // nullptr: nothing is recorded.
  void* journalRecorder = nullptr;
  // Takes the place of the platform's run, on this thread with the started runtime: a session
  // replay feeds the recorded events itself. nullptr: the platform's run.
  PlatformError (*driveRun)(void* context, RuntimeState* state, const HostDescriptor* descriptor) = nullptr;
  void* driveRunContext = nullptr;
  // The layers above the bridge (the native views) attach themselves to the router once it and
  // the layer services are in place; nullptr: none.
  void (*attachLayers)(bridge::BridgeRouter& router) noexcept = nullptr;
};

// The first error of the start-up steps or the platform's run; 0 for a clean run.
// OutOfMemory when the state block or the router cannot be had.
PlatformError runRuntimeOnPlatform(const RuntimeRun& run) noexcept;

}  // namespace ui
