// The pointer-stage questions a canvas view's view program answers (the pointer-intent family
// 29): what a pointer event does to the view's hover, pointer tracking and cursor (operation 1),
// whether it stores a press (operation 2), and which of the resulting changes are kept, reported
// and refreshed (operation 3). Without a program the pointer stage (input_dispatch.cpp) keeps its
// built-in rule: every phase but a cancel tracks the point and hovers the route's hit (the point's
// own hit while a drag holds the pointer), with the hover's cursor; a press stores its targets and
// a release clears them; a cancel stops tracking, clears the hover, the press and the cursor and
// tells the tooltips the pointer left. Every call goes through callCompiledHook; an answer that
// breaks its contract ends the process with a fixed text. The byte layouts are fixed here
// (little-endian); pointer_intent_hooks_test pins every offset. UI thread only; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ui::input {

namespace pointer_stage {
inline constexpr std::uint8_t kFamily = 29;
inline constexpr std::size_t kRequest = 6;  // every request; unused bytes are 0
inline constexpr std::size_t kFamilyAt = 0, kOperationAt = 1, kPhaseAt = 2;

// Operation 1, the selectors: u8 pointer phase, u8 flags.
inline constexpr std::uint8_t kSelectors = 1;
inline constexpr std::size_t kFlagsAt = 3;
inline constexpr std::uint8_t kTracking = 1,  // the view tracks the pointer
    kInsideView = 2,                          // the point lies inside the view
    kCaptured = 4,                            // a drag holds the pointer
    kHit = 8,                                 // the route hit a widget
    kPressTarget = 16;                        // the route has a press target
// Its answer: u8 hover, u8 tracking and u8 cursor selectors, u8 flags (below 32).
inline constexpr std::size_t kSelectorResult = 4;
inline constexpr std::size_t kHoverAt = 0, kTrackingAt = 1, kCursorAt = 2, kIntentFlagsAt = 3;
inline constexpr std::uint8_t kHoverKeep = 0,  // no hit test: the hover stays
    kHoverPoint = 1,                           // the widget hit at the point
    kHoverRouteHit = 2,                        // the route's hit
    kHoverNone = 3;                            // nothing hovered
inline constexpr std::uint8_t kTrackKeep = 0,  // the pointer and listener points stay
    kTrack = 1,                                // both follow the point
    kTrackStop = 2;                            // both are gone
inline constexpr std::uint8_t kCursorHover = 0,  // the hover's cursor (default without a hover)
    kCursorKeep = 1,                             // the cursor before the event
    kCursorDefault = 2,                          // the default cursor
    kCursorOnHoverChange = 3;                    // the hover's cursor when the hovered widget changed
inline constexpr std::uint8_t kReleasePress = 1,  // the pressed widget and the press target clear
    kTooltipsLeave = 2;                           // the tooltips see the pointer leave, not move
inline constexpr std::uint8_t kMostSelectorFlags = 31;

// Operation 2, the press: u8 pointer phase, u8 1 when the route hit a widget or has a press
// target. Its answer, 1 byte: 1 stores the route's hit and press target as the view's press.
inline constexpr std::uint8_t kPress = 2;
inline constexpr std::size_t kPressFlagAt = 3;

// Operation 3, the changes: u8 change flags. Its answer, 1 byte below 8: without kStoreHover the
// hovered widget and the cursor go back to what they were; kReportCursor hands the cursor to the
// platform; kRefresh refreshes the view when its interaction targets changed.
inline constexpr std::uint8_t kChanges = 3;
inline constexpr std::size_t kChangesAt = 2;
inline constexpr std::uint8_t kHoverChanged = 1, kCursorChanged = 2, kTargetsChanged = 4;
inline constexpr std::uint8_t kStoreHover = 1, kReportCursor = 2, kRefresh = 4;
inline constexpr std::size_t kResult = 1;
}  // namespace pointer_stage

struct PointerSelectors {
  std::uint8_t hover, tracking, cursor, flags;
};

// The built-in selectors of a pointer event.
[[nodiscard]] PointerSelectors builtInPointerSelectors(std::uint8_t phase, std::uint8_t flags) noexcept;

// The program's answers, checked.
[[nodiscard]] PointerSelectors askPointerSelectors(const void* program, std::uint8_t phase, std::uint8_t flags) noexcept;
[[nodiscard]] bool askPointerPress(const void* program, std::uint8_t phase, bool targeted) noexcept;
[[nodiscard]] std::uint8_t askPointerChanges(const void* program, std::uint8_t changes) noexcept;

}  // namespace ui::input
