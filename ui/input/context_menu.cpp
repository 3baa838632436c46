/*
 * Asks the platform to show a menu, records it as the one pending menu, then announces the
 * dismissal of a declared menu it replaced. The pending record changes only after the platform
 * accepts, so an unsupported or failed show leaves the previous menu pending. After the
 * announcement the new menu and its view are checked again, since handling the event may have
 * changed either.
 */
#include "ui/input/context_menu.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ui/runtime/log.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::input {

ContextMenuPresentation presentContextMenu(RuntimeState& state, const HostDescriptor& descriptor,
                                           std::size_t viewIndex, const ContextMenuRequest& request) noexcept {
  ContextMenuPresentation out{};
  if (viewIndex >= state.viewCount || state.inputPools == nullptr) {
    out.status = 3;
    return out;
  }
  InputPools& pools = *state.inputPools;
  const ViewRecord& view = state.views[viewIndex];
  // Wraps from UINT64_MAX to 1, skipping 0. The serial is spent before the platform is asked, so a
  // failed show uses one up too.
  const std::uint64_t serial = pools.lastMenuSerial == UINT64_MAX ? 1 : pools.lastMenuSerial + 1;
  pools.lastMenuSerial = serial;
  ContextMenuState menu{};
  menu.serial = serial;
  menu.windowId = view.windowId;
  menu.widgetId = request.widgetId;
  menu.declared = (request.origin & 3u) == 0 ? 1 : 0;
  menu.origin = static_cast<std::uint8_t>(request.origin & 3u);
  menu.labelLength = static_cast<std::uint8_t>(std::min<std::size_t>(view.labelLength, sizeof menu.label));
  std::memcpy(menu.label, view.label, menu.labelLength);
  const PlatformInterface& p = state.options.platform;
  if (p.slots.showContextMenu == nullptr) {
    out.status = 1;
    return out;
  }
  // The platform gets the view's whole label; the pending record keeps at most 64 bytes of it.
  const ContextMenuRecord record{view.windowId, Text(view.labelText()), serial, request.x, request.y, request.items,
                                 request.itemCount};
  const PlatformError shown = p.slots.showContextMenu(p.slots.servicesContext, &record);
  if (shown == PlatformError::UnsupportedService) {
    out.status = 1;
    return out;
  }
  if (failed(shown)) {
    std::string message = "context menu presentation failed: ";
    message += platformErrorName(shown);
    writeWarningLine("orbel_context_menu", message);
    out.status = 1;
    return out;
  }
  // Copied first because the next line overwrites the window, label and serial that the dismissal
  // event carries.
  const ContextMenuState old = pools.menu;
  pools.menu = menu;
  pools.menu.open = 1;
  if (old.open != 0 && old.declared != 0) {
    RuntimeEvent event = makeRuntimeEvent(RuntimeEventKind::canvas_widget_context_menu_dismissed);
    CanvasWidgetPayload& d = event.payload.canvasWidget;
    d.windowId = old.windowId;
    d.label = Text(std::string_view(old.label, old.labelLength));
    d.widgetId = old.widgetId;
    d.serial = old.serial;
    // On failure the new menu stays pending and status stays 0, so the caller has to look at error
    // as well.
    if (PlatformError e = emitRuntimeEvent(state, descriptor, event); failed(e)) {
      out.error = e;
      return out;
    }
    // Testing open alone is not enough: a menu presented during the event also leaves open at 1,
    // but under another serial.
    if (pools.menu.open == 0 || pools.menu.serial != serial) {
      out.status = 2;
      return out;
    }
  }
  if (!findViewByLabel(state, menu.windowId, std::string_view(menu.label, menu.labelLength))) {
    pools.menu = {};
    out.status = 3;
    return out;
  }
  out.menu = pools.menu;
  return out;
}

}  // namespace ui::input
