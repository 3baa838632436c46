// "durezi-zad.view.": the page of a window creates, lists, changes, focuses and closes the native
// views of that same window. Each command reads its payload, acts through the view admission,
// focus and removal, and answers the view's JSON (an array for list) or an error; every request
// gets exactly one reply. Nothing allocates: a window's views are gathered into 49 snapshots on
// the stack and the JSON goes into the router's result buffer.
//
//   installViewCommands(router);  // once, after createBridgeRouter
#pragma once

#include <string_view>

#include "ui/bridge/bridge_router.h"

namespace ui::bridge {

[[nodiscard]] std::string_view handleViewCommands(BuiltinRequest& request) noexcept;

// Makes the router answer the view group through handleViewCommands, and fills the runtime's
// LayerServices entries of this layer: the removal of a released window's native views, the
// shell relayout, the scene admission (the provider's scene checked and applied) and the
// application's activation.
void installViewCommands(BridgeRouter& router) noexcept;

}  // namespace ui::bridge
