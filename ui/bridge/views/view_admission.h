// How native views and child web views of a window come into being and change: every request
// is admitted first (lengths, frames, uniqueness, capacities, platform support), then the
// platform is asked, then the runtime's view table or the shell's web view table is written, and
// the answer is a snapshot of the view as it now stands. A refused request leaves every table as
// it was; a platform call that fails leaves no record (create) or the record unchanged (update).
// With the runtime's shell-admission hook set, the checks of the descriptor's or update's own
// fields are the hook's (family 8 or 9 of operation 341, then the command as a text stream of
// family 9; see shell_admission.h for the answer and the streams):
//   creation, 160 bytes: u16 341, u8 8, u8 kind, u32 present bits at 4 (bit 0 parent, 1 role,
//     2 accessibility label, 3 text, 4 command, 5 url), the six GPU settings at 8 (backend, pixel
//     format, present mode, alpha mode, colour space, vsync), u8 the reserved byte at 14, the
//     frame (4 f32) at 16, u64 lengths from 32 (label, parent, role, accessibility label, text,
//     command, url), the label's first 64 bytes at 96;
//   update, 160 bytes: u16 341, u8 9, u32 present bits at 4 (bit 0 frame, 1 layer, 2 visible,
//     3 enabled, 4 role, 5 accessibility label, 6 text, 7 command, 8 url), u8 visible at 8, u8
//     enabled at 9, i32 layer at 12, the frame at 16, u64 lengths from 32 (label, role,
//     accessibility label, text, command, url), the label's first 64 bytes at 96.
// The web view and frame admissions of the later steps ask the same hook (families 10 and 11).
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
inline constexpr std::size_t kShellViewRequestBytes = 160;
inline constexpr std::uint32_t kCommandTextFamily = 9;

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
