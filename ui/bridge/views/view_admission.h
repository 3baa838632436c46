// How native views and child web views of a window come into being and change: every request
// is admitted first (lengths, frames, uniqueness, capacities, platform support), then the
// platform is asked, then the runtime's view table or the shell's web view table is written, and
// the answer is a snapshot of the view as it now stands. A refused request leaves every table as
// it was; a platform call that fails leaves no record (create) or the record unchanged (update).
// With a shell-admission extension hook set both answer UnsupportedService (its exchange is not
// built).
// The window's own web view "main" is never created here; its frame and layer change through
// admitViewUpdate. UI thread only.
#pragma once

#include <cstddef>
#include <string_view>

#include "ui/bridge/bridge_router.h"
#include "ui/bridge/views/view_descriptor.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {

inline constexpr std::size_t kMaxNativeViews = 32;

struct ViewAdmissionResult {
  ViewStateSnapshot snapshot;  // all zero on a refusal
  PlatformError error;
};

// Creates a native view (createView) or, for the kind "webview", a child web view (createView
// with the descriptor, else createWebView). Errors in the order they are tested:
// InvalidViewOptions (reserved bit on a non-web view), WindowNotFound, InvalidViewOptions /
// ViewLabelTooLarge (label), InvalidViewOptions (negative frame, bad parent length),
// ViewRoleTooLarge, ViewAccessibilityLabelTooLarge, ViewTextTooLarge, InvalidCommand,
// InvalidViewOptions (a url on a native view), UnsupportedViewKind (GPU settings),
// DuplicateViewLabel, InvalidViewOptions / ViewNotFound (parent); for web views
// WebViewLayerNotBuilt, ReservedWebViewLabel, the URL check's errors, InvalidWebViewOptions,
// WebViewLimitReached, UnsupportedService; for native views ViewLimitReached,
// UnsupportedViewKind (no createView); and the platform's error.
[[nodiscard]] ViewAdmissionResult admitViewCreate(BridgeRouter& router, const ViewDescriptor& descriptor) noexcept;

// Applies the present fields to the view with that label of the window: "main" and child web
// views take only frame, layer and url; native views everything but url (through updateView).
[[nodiscard]] ViewAdmissionResult admitViewUpdate(BridgeRouter& router, std::uint64_t windowId,
                                                  std::string_view label, const ViewUpdate& update) noexcept;

}  // namespace ui::bridge
