// The platform event dispatcher: the one door through which every platform event reaches the
// runtime, whether the host raised it, a replay read it back or the runtime made it itself.
// For each event it stages the event in the session journal (while one is recorded), writes the
// "platform.event" log record, runs the handling of the event's kind and commits the journal
// event, with a checkpoint when one is due (and the journal's end record after app_shutdown).
//
// The handling per kind is the built-in road. A descriptor with a host-flow hook takes the
// extension road: the hook's step program orders the same steps (host_flow.h).
//
// Failures of an event's own operations end the dispatch with their error after the journal
// commit; failures of secondary effects (window events to the page, relayout, saving window
// state, the application's handler for traced kinds) are traced or logged and absorbed unless
// RuntimeState::stopOnDispatchError is set. The dispatcher keeps no state of its own: everything
// lives in the RuntimeState and the bridge router attached to it. UI thread only; a dispatch may
// run nested inside another (events the runtime synthesises).
//
//   attachBridgeRouter(*state, *router);
//   PlatformError e = dispatchPlatformEvent(*state, descriptor, event);
#pragma once

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/runtime_state.h"

namespace ui {

// The router (and its window shell) the dispatcher routes bridge messages and window reports
// through; without one, bridge messages answer UnsupportedService and the window steps are
// skipped.
void attachBridgeRouter(RuntimeState& state, bridge::BridgeRouter& router) noexcept;
bridge::BridgeRouter* attachedBridgeRouter(const RuntimeState& state) noexcept;

PlatformError dispatchPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                    const PlatformEvent& event) noexcept;
// The built-in road itself; the handling of nested events synthesised by automation commands
// calls it directly.
PlatformError dispatchBuiltinPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                           const PlatformEvent& event) noexcept;

// The action kind an accessibility action number stands for (its low four bits count).
std::uint8_t accessibilityActionKind(std::uint32_t actionNumber) noexcept;

}  // namespace ui
