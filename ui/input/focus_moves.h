// Keyboard focus moves of a canvas view: the key classes and the keyboard focus decision table,
// the view-wide focus traversal (document order with wrap-around, or the nearest widget to the
// left, right, above or below), Tab focus that cycles inside an open surface and treats every
// radio group as one Tab stop entered at its checked radio, arrow steps inside a radio group,
// and the keyboard focus stage that Escape, Tab and the arrows run through.
//
// A view's Tab-focus hook, routing program or an item's policy program decides instead when
// set (focus_hooks.h, routing_program.h); nothing in this system installs one. Pure reads of
// the tree except for the stage; nothing allocates. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/input/input_dispatch.h"
#include "ui/input/routing.h"
#include "ui/input/surfaces.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// Focus move codes: 0 next, 1 previous, 2 left, 3 right, 4 up, 5 down; 6 and 7 act as previous.
enum FocusDirection : std::uint8_t {
  kFocusNext = 0,
  kFocusPrevious = 1,
  kFocusLeft = 2,
  kFocusRight = 3,
  kFocusUp = 4,
  kFocusDown = 5,
};

// 1 "tab", 2 "home", 3 "end", 4 "arrowleft", 5 "arrowright", 6 "arrowup", 7 "arrowdown", else 0;
// ASCII letters compared without regard to case, the length exactly.
[[nodiscard]] std::uint8_t focusKeyClass(std::string_view key) noexcept;

// Modifier bits of a focus question: 0 shift, 1 control, 2 option, 3 command, 4 primary.
[[nodiscard]] std::uint8_t focusModifierBits(const ModifierFlags& m) noexcept;

// One question of the keyboard focus decision. Kinds k2 and k3 are 0x100 + kind when present.
struct FocusQuestion {
  std::uint16_t flags;
  std::uint8_t family;
  std::uint8_t phase;  // family 0: 0 key down, 2 key up, 1 other; families 2 and 4: the direction
  std::uint8_t op;     // family 0: the key class; family 5: the previous action
  std::uint8_t modifiers;
  std::uint8_t k1;
  std::uint8_t k1Present;
  std::uint16_t k2, k3;
};

// The built-in decision table: family 0 the focus intent (0 none, 1 Tab, 2 Shift+Tab, 3 Home,
// 4 End, 5 to 8 left, right, up, down), 1 the focus check, 2 the group arrow, 3 group
// membership, 4 whether a candidate stays in the group, 5 the next action, 6 the confirmation,
// 7 and above the small checks.
[[nodiscard]] std::uint8_t decideKeyboardFocus(const FocusQuestion& q) noexcept;

// The focus the view-wide traversal moves to from focusId (hasFocus clear: no focus) in the
// direction; candidates are focus targets visible through their clips. Not present: none.
// With a routing program (routing_program.h) its answer to a focus-move question decides.
[[nodiscard]] FocusTarget findFocusNeighbour(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t focusId,
                                             bool hasFocus, std::uint8_t direction,
                                             const void* routingProgram = nullptr) noexcept;

// Tab focus: inside the focused widget's open surface for next and previous, else the view-wide
// traversal; a radio group counts as one stop. A view's Tab-focus hook (focus_hooks.h) answers
// next and previous instead. Given the view of the tree, its view program's surface-scope table
// (surface_hooks.h) scopes the focused widget.
[[nodiscard]] FocusTarget moveTabFocus(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t focusId,
                                       bool hasFocus, std::uint8_t direction, const void* tabFocusHook = nullptr,
                                       const void* routingProgram = nullptr,
                                       const ViewRecord* scopeView = nullptr) noexcept;
// The radio an arrow moves to from the radio at index (2 and 4 back, 3 and 5 on, wrapping); a
// radio with a radio policy is stepped where the policy names (direction byte 4 back, 5 on).
[[nodiscard]] FocusTarget stepRadioGroup(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t index,
                                         std::uint8_t direction) noexcept;
// Where focus lands entering the group (kind 11): its first checked radio, else its first.
[[nodiscard]] FocusTarget radioGroupEntryTarget(NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                                std::uint64_t group) noexcept;
[[nodiscard]] FocusTarget firstRadioTarget(NodeSpan tree, const paint::ScrollObservationRequest& scroll, std::uint64_t group) noexcept;

// Closes the topmost open surface (the focused widget's own surface first) / the menu the
// focused widget lies in.
[[nodiscard]] SurfaceDismissal dismissTopSurface(RuntimeState& state, std::size_t viewIndex,
                                                       std::uint64_t focusedId) noexcept;
[[nodiscard]] SurfaceDismissal dismissOwningMenu(RuntimeState& state, std::size_t viewIndex,
                                                       std::uint64_t focusedId) noexcept;

// Moves the view's focus to the widget as the keyboard does: the focus indicator shows, a bound
// tooltip shows by focus, the widget is scrolled into view and the semantic tree rebuilt.
[[nodiscard]] PlatformError focusWidgetByKeyboard(RuntimeState& state, std::size_t viewIndex,
                                                  std::uint64_t widgetId) noexcept;

// The keyboard focus stage of a key event: Escape and Tab close surfaces, then Tab, Home, End
// and the arrows move focus. Sets stage.focused.handled bits when focus took the key.
[[nodiscard]] PlatformError runKeyboardFocusStage(RuntimeState& state, const HostDescriptor& descriptor,
                                                  InputStageContext& stage) noexcept;

// The next (forward) or previous member of a keyboard group: the direct children of group of
// itemKind that are focus targets, in document order, after or before the one with currentId;
// none past either end (no wrap), or when currentId is no counted member.
[[nodiscard]] FocusTarget keyboardGroupStep(NodeSpan tree, const paint::ScrollObservationRequest& scroll,
                                            std::uint64_t group, std::uint64_t currentId, std::uint8_t itemKind,
                                            bool forward) noexcept;

}  // namespace ui::input
