// The handlers of the dispatcher's built-in road, one per event kind or family, and what they
// share. Each answers 0 (the success path) or the error the dispatch ends with (the failure
// path); the journal steps around them belong to dispatchBuiltinPlatformEvent.
#pragma once

#include <string_view>

#include "ui/bridge/window_shell.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui::dispatch {

// A secondary failure: traced under label, then answered only while stopOnDispatchError is set.
PlatformError absorb(RuntimeState& state, std::string_view label, PlatformError error) noexcept;
// The shell of the attached router, or nullptr.
bridge::WindowShell* shellOf(RuntimeState& state) noexcept;
// The dispatcher's frame around the handling, shared by the built-in road and the host-flow
// road: the "platform.event" record (no frame filter), the journal commit, the checkpoint when
// due (the success or failure form) and the end record. The journal steps need a recorder.
void writePlatformEventRecord(RuntimeState& state, const PlatformEvent& event) noexcept;
void commitJournalStep(RuntimeState& state) noexcept;
void checkpointJournalStep(RuntimeState& state, bool succeeded) noexcept;
void endJournalStep(RuntimeState& state) noexcept;
// A step whose operation logs its failure and goes on notes that failure, so that the host-flow
// road can ask whether it aborts the dispatch. The innermost open scope of the thread takes the
// note (every dispatch opens its own, so a nested dispatch keeps its notes); without one the note
// is dropped. UI thread only.
// A host-flow scope also takes the abort decision from the runtime's stopOnDispatchError flag:
// inside it a logged failure always goes on to the hook's question, which is handed the flag.
class LoggedFailureScope {
 public:
  explicit LoggedFailureScope(bool hostFlow = false) noexcept;
  ~LoggedFailureScope();
  LoggedFailureScope(const LoggedFailureScope&) = delete;
  LoggedFailureScope& operator=(const LoggedFailureScope&) = delete;
  [[nodiscard]] PlatformError failure() const noexcept { return failure_; }
  void clear() noexcept { failure_ = PlatformError::Success; }

 private:
  friend void noteLoggedFailure(PlatformError error) noexcept;
  friend bool hostFlowDecidesAborts() noexcept;
  PlatformError failure_ = PlatformError::Success;
  LoggedFailureScope* outer_;
  bool hostFlow_;
};
void noteLoggedFailure(PlatformError error) noexcept;
// Whether the innermost open scope is a host-flow dispatch's.
bool hostFlowDecidesAborts() noexcept;

// The built-in handling of the event's kind.
PlatformError handleKind(RuntimeState& state, const HostDescriptor& descriptor, const PlatformEvent& event) noexcept;
// The extension road: the host-flow hook's intake, step and commit programs.
PlatformError dispatchHostFlowPlatformEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                            const PlatformEvent& event) noexcept;

PlatformError deliverLifecycle(RuntimeState& state, const HostDescriptor& descriptor, LifecyclePhase phase) noexcept;

// Lifecycle (app_start, app_shutdown).
PlatformError handleAppStart(RuntimeState& state, const HostDescriptor& descriptor) noexcept;
PlatformError handleAppShutdown(RuntimeState& state, const HostDescriptor& descriptor) noexcept;
// Application and window state.
PlatformError handleAppActivation(RuntimeState& state, const HostDescriptor& descriptor, bool active) noexcept;
PlatformError handleAppearanceChanged(RuntimeState& state, const HostDescriptor& descriptor,
                                      const AppearancePayload& payload) noexcept;
PlatformError handleSurfaceResized(RuntimeState& state, const SurfaceRecord& payload) noexcept;
// The runtime's window table (which frames, input and the frame step read) follows the shell's
// window registry: ids, labels and whether each is open.
void mirrorWindowTable(RuntimeState& state, const bridge::WindowShell& shell) noexcept;
PlatformError handleWindowFrameChanged(RuntimeState& state, const HostDescriptor& descriptor,
                                       const WindowFramePayload& payload) noexcept;
PlatformError handleWindowFocused(RuntimeState& state, const WindowLabelPayload& payload) noexcept;
PlatformError handleViewFocused(RuntimeState& state, const WindowLabelPayload& payload) noexcept;
// The steps of the kinds whose handling is several operations, by their host-flow step codes
// (activation 13-19, appearance 20-22, tray action 40 and 54, shortcut 41-43 and 55); the
// handlers run them in built-in order. A code of another kind does nothing.
PlatformError activationStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code) noexcept;
PlatformError appearanceStep(RuntimeState& state, const HostDescriptor& descriptor, const AppearancePayload& payload,
                             std::uint8_t code) noexcept;
PlatformError trayActionStep(RuntimeState& state, const HostDescriptor& descriptor, const TrayActionPayload& payload,
                             std::uint8_t code) noexcept;
PlatformError surfaceResizedStep(RuntimeState& state, const SurfaceRecord& payload, std::uint8_t code) noexcept;  // 23-28
// 29 notes in wasOpen whether the window was open; 34 emits window_closed once the caller decided.
PlatformError windowFrameStep(RuntimeState& state, const HostDescriptor& descriptor, const WindowFramePayload& payload,
                              bool& wasOpen, std::uint8_t code) noexcept;  // 29-34
PlatformError focusStep(RuntimeState& state, const WindowLabelPayload& payload, std::uint8_t code) noexcept;  // 35-37
PlatformError gpuSurfaceResizedStep(RuntimeState& state, const HostDescriptor& descriptor,
                                    const GpuSurfaceResizedPayload& payload, std::uint8_t code) noexcept;  // 44, 65
// The scene app_start's step 8 obtained from the application's scene provider, which step 9 loads.
struct ObtainedScene {
  AppScene scene{};
  bool present = false;
};
PlatformError appStartStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code,
                           ObtainedScene& obtained) noexcept;  // 1-12
PlatformError shutdownStep(RuntimeState& state, const HostDescriptor& descriptor, std::uint8_t code) noexcept;  // 49-53
// 45 routes the drop into route, which 46 reads; 47, 48 and 43 follow.
PlatformError filesDroppedStep(RuntimeState& state, const HostDescriptor& descriptor, const FilesDroppedPayload& payload,
                               ViewPointRoute& route, std::uint8_t code) noexcept;
PlatformError shortcutStep(RuntimeState& state, const HostDescriptor& descriptor, const ShortcutPayload& payload,
                           std::uint8_t code) noexcept;
// Requests, commands and notifications.
PlatformError handleBridgeMessage(RuntimeState& state, const HostDescriptor& descriptor,
                                  const BridgeMessagePayload& payload) noexcept;
PlatformError handleTrayAction(RuntimeState& state, const HostDescriptor& descriptor,
                               const TrayActionPayload& payload) noexcept;
PlatformError handleShortcut(RuntimeState& state, const HostDescriptor& descriptor,
                             const ShortcutPayload& payload) noexcept;
PlatformError handleCommandEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                 const PlatformEvent& event) noexcept;
PlatformError handleNotificationEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                      const PlatformEvent& event) noexcept;
PlatformError handleFilesDropped(RuntimeState& state, const HostDescriptor& descriptor,
                                 const FilesDroppedPayload& payload) noexcept;
// Frames, surfaces and widget actions.
PlatformError handleFrameRequested(RuntimeState& state, const HostDescriptor& descriptor) noexcept;
PlatformError handleSurfaceEvent(RuntimeState& state, const HostDescriptor& descriptor,
                                 const PlatformEvent& event) noexcept;
PlatformError handleGpuSurfaceResized(RuntimeState& state, const HostDescriptor& descriptor,
                                      const GpuSurfaceResizedPayload& payload) noexcept;

}  // namespace ui::dispatch
