// The secondary button of canvas views and widget context-menu actions. A secondary press shows
// the menu a widget on its route declares (the deepest), else the built-in text menu of a text
// input ("Cut", "Copy", "Paste", "Select All"), a one-item "Copy" menu over selected text, or
// hands the application a plain context press; without native menus the application is asked to
// show the declared one. Every secondary-button event then reaches the application as
// gpu_surface_input. A widget context-menu action (from automation or replay) chooses an item of
// a declared menu directly: the menu becomes the pending one with a fresh serial and the choice
// is dispatched as an ordinary context_menu_action. UI thread only.
//
// A kind-62 text widget's "Copy" and "Paste" follow its text state (selection, editable).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/input_dispatch.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

inline constexpr std::size_t kMaxDeclaredMenuItems = 32;

// The pointer-intent question a view program answers for every secondary-button event (instead of
// the capture release rule): 6 bytes in, 1 byte out (0 nothing, 24 release the capture).
namespace pointer_intent {
inline constexpr std::uint8_t kFamily = 29, kOperation = 4;
inline constexpr std::size_t kRequest = 6;
inline constexpr std::size_t kFamilyAt = 0, kOperationAt = 1;
inline constexpr std::size_t kPhaseAt = 2;  // u8 down 1, up 3, cancel 4, move 0, drag 2
inline constexpr std::size_t kFlagsAt = 3;  // u8 bit 0 the event belongs to the capture, bit 2 inside the view
// 4 and 5: zero.
inline constexpr std::size_t kResult = 1;
inline constexpr std::uint8_t kRelease = 24;
}  // namespace pointer_intent

// The secondary-button path of one pointer event (replaces the dispatch's other stages).
[[nodiscard]] PlatformError runSecondaryButton(RuntimeState& state, const HostDescriptor& descriptor,
                                               InputStageContext& stage) noexcept;

struct ContextMenuChoice {
  std::size_t viewIndex;
  PlatformError error;
};
// Whether item itemIndex (0-based) of the widget's declared menu may be chosen. With the
// automation-interaction hook, the facts go to the hook and its outcome is the answer; the
// action then also asks it whether its pending menu still stands.
[[nodiscard]] ContextMenuChoice checkContextMenuChoice(RuntimeState& state, std::uint64_t windowId, Text label,
                                                       std::uint64_t widgetId, std::uint64_t itemIndex) noexcept;
[[nodiscard]] PlatformError performWidgetContextMenuAction(RuntimeState& state, const HostDescriptor& descriptor,
                                                           std::uint64_t windowId, Text label, std::uint64_t widgetId,
                                                           std::uint64_t itemIndex) noexcept;

void installContextMenuServices(LayerServices& services) noexcept;

}  // namespace ui::input
