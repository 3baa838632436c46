// Presenting a canvas view's context menu on the platform's native menu, and the runtime's one
// pending menu with the serial that later menu actions must match (1 for the first menu, never 0).
// A replaced menu that a widget declared hears canvas_widget_context_menu_dismissed with its
// serial; a built-in menu hears nothing. A platform without context menus is not a failure; a
// platform that fails to show one leaves one warning line on standard error. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/runtime_state.h"

namespace ui::input {

// Where a menu comes from: 0 declared by a widget, 1 the text-input menu, 2 the menu of a kind-62
// text widget, 3 the selection "Copy" menu.
struct ContextMenuRequest {
  std::uint64_t widgetId;
  std::uint8_t origin;
  float x, y;  // the pressed point
  const ContextMenuItem* items;
  std::size_t itemCount;
};

// status: 0 shown, 1 not shown (no menus on the platform, or it failed), 2 superseded while the
// replaced menu was being dismissed, 3 the view is gone.
struct ContextMenuPresentation {
  ContextMenuState menu;
  std::uint8_t status;
  PlatformError error;  // of the dismissed notification
};

[[nodiscard]] ContextMenuPresentation presentContextMenu(RuntimeState& state, const HostDescriptor& descriptor,
                                                         std::size_t viewIndex,
                                                         const ContextMenuRequest& request) noexcept;

}  // namespace ui::input
