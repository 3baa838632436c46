// The host descriptor, as the runtime reads it: what the application hands the runtime at
// start-up (its context, name, main web source and callbacks), and the CompiledHookTable of
// extension slots that app_start copies from it.
//
// Extension hooks answer questions in a fixed binary ABI (ui/runtime/compiled_hook.h makes every
// call); an empty slot leaves the decision to the built-in rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_interface.h"
#include "ui/runtime/runtime_event.h"

namespace ui {

struct RuntimeState;
struct HostDescriptor;
struct ReplayFeed;  // ui/session_journal/session_replay.h

// An extension question: (question bytes, length, answer buffer, capacity) -> bytes answered.
using ExtensionHook = std::size_t (*)(const void* question, std::size_t length, void* answer,
                                      std::size_t capacity);

struct CompiledHookTable {
  ExtensionHook commandCatalog;  // the catalog check
  ExtensionHook commandDispatch;  // dispatchRuntimeCommand
  ExtensionHook commandMenu;  // queryCommandMenu
  ExtensionHook statusSelection;  // findStatusItem
  ExtensionHook commandSource;  // resolveNativeCommandSource
  ExtensionHook shellAdmission;
  ExtensionHook recordingPlan;
  ExtensionHook blobPlan;
  ExtensionHook systemAdmission;  // system service requests (system_admission.h)
  ExtensionHook snapshot;  // runSnapshotOperation: profile ring, statistics, snapshot decisions
  ExtensionHook builtinRoute;  // the bridge's built-in groups: route, operation, error texts (op 345)
  ExtensionHook bridgeAuthorization;  // command authorization and admission, external URLs (op 344)
  ExtensionHook viewCoordination;  // view lookup, placement and focus decisions
  ExtensionHook shellPlan;  // the shell plan of a window's declared views
  ExtensionHook windowLifecycle;  // window close, hide, show, focus and observations
  ExtensionHook bridgeDescriptor;  // the bridge's descriptor readers and enumerations (op 343)
  ExtensionHook shellCoordination;  // room, record binding and main web view restore of a window (op 340)
  ExtensionHook automationConversion;  // buildAutomationProgram (automation_program.h)
  ExtensionHook automationInteraction;  // admitAutomationInteraction (automation_interaction.h)
  // A canvas frame's five compiler slots, taken where the frame input leaves its own empty
  // (canvas_frame.h), then the media-surface texture registry (media_textures.h).
  ExtensionHook textCache;
  ExtensionHook sceneObservation;
  ExtensionHook renderPlanning;
  ExtensionHook renderOverride;
  ExtensionHook damage;
  ExtensionHook imageRegistry;
  ExtensionHook reserved[4];
};

// The host-flow hook selects the extension road of dispatch and delivery; null: built-in.
using HostFlowHook = std::size_t (*)(const void* request, std::size_t length, void* answer,
                                     std::size_t capacity);

struct HostDescriptor {
  void* context;  // first argument of every application callback
  Text applicationName;
  WindowSource mainWindowSource;
  PlatformError (*frontEndLocator)(void* context, const HostDescriptor* descriptor, WindowSource* out);
  PlatformError (*sceneProvider)(void* context, void* sceneOut);
  CompiledHookTable hooks;  // the extension slots app_start copies
  HostFlowHook hostFlowHook;
  std::uint64_t reserved[3];
  PlatformError (*onStart)(void* context, RuntimeState* state);
  PlatformError (*eventHandler)(void* context, RuntimeState* state, const RuntimeEvent* event);
  PlatformError (*onShutdown)(void* context, RuntimeState* state);
  void* reservedPointer;
  // Session replay: the compiled-plan hook that may take its decisions over (reading named
  // records, the progress and effect plans), and the application's effect-result feed (none in
  // this system; ReplayFeed is the session journal's).
  ExtensionHook replayPlan = nullptr;
  PlatformError (*replayFn)(void* context, const ReplayFeed* feed) = nullptr;
};

}  // namespace ui
