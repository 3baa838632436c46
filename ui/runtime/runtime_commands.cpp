/*
 * Decides what becomes of a command id and which command a tray menu item stands for. A dispatch
 * ends either in the platform's update check or in a command event passed to emitRuntimeEvent,
 * while the tray functions find the status item first and then search its rows. Where a hook is
 * set in the state, its answer replaces the built-in rule instead of adding to it. Row and
 * sub-item commands are returned as views into the state's records, so they hold only while those
 * records stay as they are.
 */
#include "ui/runtime/runtime_commands.h"

#include <algorithm>

#include "ui/runtime/runtime_command_hooks.h"
#include "ui/runtime/runtime_delivery.h"

namespace ui {

PlatformError validateCommandSegment(std::string_view id) noexcept {
  using namespace std::string_view_literals;
  // Dots are refused only as the whole id: "..." and "a..b" pass.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return PlatformError::InvalidCommand;
  // The sv suffix keeps the leading NUL as a member of the set. As a plain C string the set would
  // end at that NUL and match nothing.
  if (id.find_first_of("\0\t\n\r/\\"sv) != std::string_view::npos) return PlatformError::InvalidCommand;
  return PlatformError::Success;
}

PlatformError dispatchRuntimeCommand(RuntimeState& state, const HostDescriptor& descriptor,
                                     const CommandInvocation& command) noexcept {
  bool checkForUpdates = false;
  if (state.hooks.commandDispatch != nullptr) {
    // The extension takes the validation and the built-in command's recognition over.
    const CompiledCommandDispatch d = askCommandDispatch(state.hooks.commandDispatch, command.commandId.view());
    if (d == CompiledCommandDispatch::invalid) return PlatformError::InvalidCommand;
    checkForUpdates = d == CompiledCommandDispatch::checkForUpdates;
  } else {
    if (const PlatformError e = validateCommandSegment(command.commandId.view()); failed(e)) return e;
    checkForUpdates = command.commandId.view() == kCheckForUpdatesCommand;
  }
  if (checkForUpdates) {
    const PlatformInterface& p = state.options.platform;
    if (p.slots.checkForUpdates != nullptr) {
      const PlatformError e = p.slots.checkForUpdates(p.slots.servicesContext, 1);
      // UnsupportedService alone lets the command continue as an event. Success and other errors
      // both end here, and the handler does not see the command.
      if (e != PlatformError::UnsupportedService) return e;
    }
  }
  return emitRuntimeEvent(state, descriptor, makeCommandEvent(command));
}

const StatusItemRecord* findStatusItem(const RuntimeState& state, std::uint32_t statusItemId) noexcept {
  if (state.hooks.statusSelection != nullptr) return askStatusSelection(state.hooks.statusSelection, state, statusItemId);
  // Bounded by the array size as well as the count, so a count that is too large cannot lead past
  // the records.
  for (std::size_t i = 0; i < state.statusItemCount && i < kMaxStatusItems; ++i) {
    const StatusItemRecord& item = state.statusItems[i];
    // Records that are not live are passed over, which lets a live one further on with the same id
    // be found.
    if (item.live && item.statusItemId == statusItemId) return &item;
  }
  return nullptr;
}

std::string_view statusItemCommand(const RuntimeState& state, std::uint32_t statusItemId,
                                   std::uint32_t menuItemId) noexcept {
  const StatusItemRecord* item = findStatusItem(state, statusItemId);
  if (item == nullptr) return kTrayActionCommand;
  if (state.hooks.commandMenu != nullptr) {
    const CommandMenuAnswer a = queryCommandMenu(state.hooks.commandMenu, *item, menuItemId);
    // kCompiledNone has to be ruled out before row and option serve as indices.
    if (a.row == kCompiledNone) return kTrayActionCommand;
    const StatusRow& row = item->rows[a.row];
    if (a.option == kCompiledNone) return {row.command, std::min<std::size_t>(row.commandLength, sizeof row.command)};
    const StatusSubItem& sub = row.subItems[a.option];
    return {sub.command, std::min<std::size_t>(sub.commandLength, sizeof sub.command)};
  }
  for (std::size_t r = 0; r < item->rowCount && r < kMaxStatusRows; ++r) {
    const StatusRow& row = item->rows[r];
    // A matching row without a command does not end the search; its sub-items come next. A row 2
    // with an empty command and a sub-item 2 "tray.second" gives "tray.second".
    if (row.itemId == menuItemId && row.commandLength != 0) return {row.command, row.commandLength};
    for (std::size_t s = 0; s < row.subItemCount && s < kMaxStatusSubItems; ++s) {
      const StatusSubItem& sub = row.subItems[s];
      if (sub.itemId == menuItemId) return {sub.command, sub.commandLength};
    }
  }
  return kTrayActionCommand;
}

bool isStatusItemActionable(const RuntimeState& state, std::uint32_t statusItemId,
                            std::uint32_t menuItemId) noexcept {
  const StatusItemRecord* item = findStatusItem(state, statusItemId);
  if (item == nullptr) return false;
  if (state.hooks.commandMenu != nullptr) return queryCommandMenu(state.hooks.commandMenu, *item, menuItemId).actionable;
  for (std::size_t r = 0; r < item->rowCount && r < kMaxStatusRows; ++r) {
    const StatusRow& row = item->rows[r];
    // Here a matching row decides even without a command, unlike in statusItemCommand. Masking out
    // 4 lets kinds 0 and 4 pass, while 1 and 5 both leave 1 and fail.
    if (row.itemId == menuItemId) return !row.disabled && row.visible && (row.rowKind & ~4u) == 0;
    for (std::size_t s = 0; s < row.subItemCount && s < kMaxStatusSubItems; ++s) {
      if (row.subItems[s].itemId == menuItemId) return row.subItems[s].enabled;
    }
  }
  return false;
}

}  // namespace ui
