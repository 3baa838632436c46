// Binding a scene window's declarations to a real window: coordinateShellAdmission admits the
// whole list (labels unique, room for every view), plans it in create mode and keeps the
// declarations so that resizes can plan them again; a failure closes every view the run created,
// last first, and puts the main web view back. openSceneWindow creates a further window and
// coordinates it; applyAppScene checks a scene and applies it (its first window describes the
// main window). propagateAppActivation keeps every view's window-active flag in step with the
// application's activation. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "ui/bridge/bridge_router.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/scene_records.h"

namespace ui::bridge {

// What the shell keeps of a window's main web view before coordinating it.
struct MainWebViewState {
  char parent[kMaxWindowLabelBytes];
  std::size_t parentLength;
  Rect frame;
  std::int32_t layer;
  bool framePinned;
};

// ViewLimitReached (over 128 declarations or too little room), WindowNotFound, InvalidLayout
// (a reserved bit where it may not be), DuplicateViewLabel, WebViewLimitReached, NoSpaceLeft,
// WindowLimitReached (a seventeenth shell record), or the plan's error.
[[nodiscard]] PlatformError coordinateShellAdmission(BridgeRouter& router, std::uint64_t windowId,
                                                     const ViewDeclaration* declarations, std::size_t count,
                                                     Rect content) noexcept;

// Closes the listed views in reverse order; a view that cannot be closed is skipped.
void closeCreatedViews(BridgeRouter& router, std::uint64_t windowId, const std::string_view* labels,
                       std::size_t count) noexcept;
void restoreMainWebViewState(BridgeRouter& router, std::uint64_t windowId, const MainWebViewState& saved) noexcept;

// Creates the window (its web content from source, or none for source mode 2) and coordinates
// its declarations; a failure closes the new window again.
[[nodiscard]] std::expected<WindowInfo, PlatformError> openSceneWindow(BridgeRouter& router, const SceneWindow& window,
                                                                      const WindowSource* source, bool activate,
                                                                      std::uint8_t sourceMode) noexcept;

// Checks the scene (checkAppScene), opens the start-up windows with the application's web
// source, coordinates the first scene window into the main window and opens the others. Logs
// "loaded app scene" under "scene.load".
[[nodiscard]] PlatformError applyAppScene(BridgeRouter& router, const HostDescriptor& descriptor,
                                          const AppScene& scene) noexcept;

// The first error of the presentation refreshes; every view is processed.
[[nodiscard]] PlatformError propagateAppActivation(BridgeRouter& router, bool active) noexcept;

}  // namespace ui::bridge
