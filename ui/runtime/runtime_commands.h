// The runtime's command layer: command ids, the dispatch of a command (the one built-in command
// "app.check-for-updates" goes to the platform's slot 53 when it has one; every other command,
// and that one when the platform cannot, becomes a command runtime event), and the tray: which
// command a status item's menu item stands for and whether it can be acted on.
//
// The extension slots of the CompiledHookTable (command dispatch, command menu, status
// selection) take those decisions over when set (runtime_command_hooks.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_event.h"
#include "ui/runtime/runtime_state.h"

namespace ui {

inline constexpr std::string_view kCheckForUpdatesCommand = "app.check-for-updates";
inline constexpr std::string_view kTrayActionCommand = "tray.action";

// 0, or InvalidCommand for an empty id, one over 128 bytes, "." or "..", or one holding NUL,
// tab, line feed, carriage return, "/" or "\".
PlatformError validateCommandSegment(std::string_view id) noexcept;

PlatformError dispatchRuntimeCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                     const CommandInvocation& command) noexcept;

// The first live status item with that id, or nullptr.
const StatusItemRecord* findStatusItem(const RuntimeState& state, std::uint32_t statusItemId) noexcept;
// The command of the row or sub-item carrying menuItemId; "tray.action" when none does.
std::string_view statusItemCommand(const RuntimeState& state, std::uint32_t statusItemId,
                                   std::uint32_t menuItemId) noexcept;
// The first row with the id decides (enabled, visible, row kind 0 ignoring the value 4), else the
// first matching sub-item's enabled byte; nothing found: false.
bool isStatusItemActionable(const RuntimeState& state, std::uint32_t statusItemId,
                            std::uint32_t menuItemId) noexcept;

}  // namespace ui
