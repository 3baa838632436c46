// The view coordination hook: an application's compiled extension that takes the view lookup,
// placement and focus decisions of a window's views (CompiledHookTable.viewCoordination). With
// the slot empty the built-in rules of view_coordination.h decide; with it set each decision is
// one question, carrying the question, its target and a picture of the window tables.
//
// Questions: 0 the window's listing, 1 focus the next (argument 0) or previous (1) view, 2 focus
// repair, 3 view creation, 4 the absolute frame of a label, 5 a frame placed relative to a parent
// label, 6 the relative frame of a moved child web view, 7 re-placement of one view below a
// moved label, 8 whether the label's subtree holds the focus, 9 focus of one target, 10 window
// lookup (and close admission).
//
// Request, 10,304 bytes, little-endian, every byte not listed zero:
//   0 u16 339, 2 u8 question, 3 u8 target kind (1 window, 2 native view, 3 web view; 0 none),
//   4 u32 target index (all bits set for none), 8 u64 window id, 16 u32 argument (direction,
//   capacity 49, depth), 20 u32 window count, 24 u32 native view count, 28 u32 web view count,
//   32 u32 label length, 36 u32 second label length, 40 the question's frame (4 f32: x, y,
//   width, height), 56 u8 1 when a second label is given, 64 the label (64 bytes), 128 the
//   second label (64 bytes; question 3: the new view's parent);
//   from 192, 16 window entries of 48 bytes: u64 id, frame, main web view frame, u8 open, u8
//     focused, u8 main web view focused, u8 has a main web view;
//   from 960, 32 native view entries of 176 bytes: u64 window id, u64 view id, u8 kind, u8
//     focused, u8 visible, u8 enabled, u32 label length, frame, the label (64 bytes), u8 has a
//     parent at 104, u32 parent length at 108, the parent label (64 bytes) at 112;
//   from 6,592, 16 web view entries of 232 bytes: u64 window id, u32 label length, u32 url
//     length, frame, the label (64 bytes), the url's first 64 bytes, u8 focused at 160, u8 has a
//     parent, u8 open, u32 parent length at 164, the parent label (64 bytes) at 168.
// Answer, exactly 456 bytes: u32 version 1 at 0, u32 the question at 4, u32 decision at 8, u32
// listed count at 12, a frame at 16 (questions 4 to 6), u32 selection kind at 32 and u32
// selection index at 36 (questions 1 and 2: 1 the window's main web view, 2 a web view slot,
// 3 a native view; 0 none), zero from 40 to 64, then 49 listed views of 8 bytes (u32 kind, u32
// index, as the selection) from 64 (question 0).
// Decisions: questions 1, 3, 10 a status (0 proceed, 1 WindowNotFound, 2 ViewNotFound, 3
// InvalidViewOptions, 4 UnsupportedViewFocus); 4 to 6 a status, any other nonzero value
// ViewNotFound; 0 zero; 2 0 nothing, 1 clear the focus, 2 focus the selection; 7 for a native
// view 1 when it is a child of the label, for a web view 1 move it (and descend), 2 close it, 3
// only descend into it, 0 neither; 8 0 or 1; 9 bit 0
// apply, bit 1 the new focused value, bit 2 (native views) the focus was lost.
// Broken answers end the process: a wrong size, version or echo "invalid compiled view
// coordination header"; a status of 3 or 10 above 4 "invalid compiled view coordination
// admission"; another decision out of its question's range "invalid compiled view coordination
// decision"; a list, frame or selection where the question has none, more than 49 listed or a
// nonzero reserved byte "invalid compiled view coordination shape"; a listed view of an unknown
// kind or index "invalid compiled view coordination list member"; a selection of an unknown kind
// or index "invalid compiled view selection kind"; focus repair naming no view "missing compiled
// view selection". A label over 64 bytes ends it with "view coordination label capacity", more
// than 32 native views with "view coordination observation capacity".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/bridge/window_shell.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {

inline constexpr std::uint16_t kViewCoordinationOperation = 339;
inline constexpr std::size_t kViewCoordinationRequestBytes = 10'304;
inline constexpr std::size_t kViewCoordinationAnswerBytes = 456;
inline constexpr std::size_t kViewCoordinationListed = 49;
inline constexpr std::size_t kViewCoordinationNativeViews = 32;

enum class ViewQuestion : std::uint8_t {
  listing = 0,
  focusAdjacent = 1,
  focusRepair = 2,
  creation = 3,
  absoluteFrame = 4,
  placement = 5,
  relativeFrame = 6,
  replacement = 7,
  focusTest = 8,
  focus = 9,
  windowLookup = 10,
};

enum class ViewTargetKind : std::uint8_t { none = 0, window = 1, nativeView = 2, webView = 3 };
enum class ViewSelectionKind : std::uint32_t { none = 0, mainWebView = 1, webView = 2, nativeView = 3 };

struct ViewCoordinationQuestion {
  ViewQuestion question;
  std::uint64_t windowId = 0;
  std::string_view label;
  ViewTargetKind targetKind = ViewTargetKind::none;
  std::uint32_t targetIndex = 0xFFFFFFFFu;
  std::uint32_t argument = 0;
  Rect frame{};
  std::optional<std::string_view> secondLabel = std::nullopt;
};

struct ViewSelection {
  ViewSelectionKind kind;
  std::uint32_t index;
};

struct ViewCoordinationDecision {
  std::uint32_t decision = 0;
  Rect frame{};
  ViewSelection selection{ViewSelectionKind::none, 0};
  std::uint32_t listed = 0;
  ViewSelection list[kViewCoordinationListed]{};
};

// Puts one question to the hook (not null) and answers its checked decision.
ViewCoordinationDecision decideViewCoordination(ExtensionHook hook, const WindowShell& shell,
                                                const RuntimeState& runtime,
                                                const ViewCoordinationQuestion& question) noexcept;

// A status decision's error: 0 Success, 1 WindowNotFound, 3 InvalidViewOptions, 4
// UnsupportedViewFocus, any other ViewNotFound.
PlatformError viewCoordinationError(std::uint32_t decision) noexcept;

// The listing entry of the view a decision names in the window (kind none ends the process).
ViewStateSnapshot selectView(const WindowShell& shell, const RuntimeState& runtime, std::uint64_t windowId,
                             ViewSelection selection) noexcept;

}  // namespace ui::bridge
