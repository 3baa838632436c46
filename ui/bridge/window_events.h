// Window events to web content: the "resize" detail, and the one way the dispatcher sends a named
// event with a JSON detail to a window's page (emitWindowEvent), which first checks that the
// detail is exactly one JSON value followed by nothing but white space.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/bridge/bridge_json.h"
#include "ui/runtime/runtime_state.h"

namespace ui::bridge {

// {"width":W,"height":H,"scale":S,"safeAreaInsets":{"top":..,"right":..,"bottom":..,"left":..},
//  "keyboardInsets":{...}} with every number the shortest decimal that reads back to the same
// float, no spaces. WriteFailed when the writer is full.
PlatformError writeShellMetricsJson(BridgeWriter& out, const SurfaceRecord& metrics) noexcept;

// True when detail is one JSON value from its first byte, followed only by tab, line feed,
// vertical tab, form feed, carriage return or space.
bool isWindowEventDetail(std::string_view detail) noexcept;

// InvalidJsonEventDetail for a detail that is not one JSON value, UnsupportedService without
// the platform's emitViewEvent, else the platform's answer.
PlatformError emitWindowEvent(RuntimeState& state, std::uint64_t windowId, std::string_view name,
                              std::string_view detail) noexcept;

}  // namespace ui::bridge
