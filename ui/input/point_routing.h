// Which widget of a canvas view takes files dropped at a view point: the last widget in node order
// that is hit-testable, enabled, not hidden (nor inside a hidden subtree or a closed disclosure),
// and contains the point inside every clipping ancestor up to its surface. The route of that
// widget lands in the runtime's route buffer. A view's routing program decides instead
// (routing_program.h); nothing installs one. UI thread only.
#pragma once

#include <cstdint>

#include "ui/input/widget_queries.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// The canvas drop record a canvas_widget_file_drop event carries (128 bytes).
struct PointRoute {
  std::uint64_t windowId;
  const char* label;
  std::uint64_t labelLength;
  const Text* paths;
  std::uint64_t pathCount;
  float x, y;
  std::uint64_t widgetId;
  std::uint64_t depth;
  std::uint64_t nodeIndex;
  float frameX, frameY, frameWidth, frameHeight;
  std::uint8_t kind;
  // The target's state bytes: hovered, pressed, focused, disabled, selected, expanded value and
  // presence, required, read-only, invalid.
  std::uint8_t states[10];
  std::uint8_t role;
  std::uint8_t found;
  const RouteEntry* route;  // the route buffer the route was written to
  std::uint64_t routeLength;
  std::uint8_t routePresent;
  std::uint16_t error;
};
static_assert(sizeof(PointRoute) <= 128);

// All zero without a target (error included), or with only the error. A closed or unknown window
// gives WindowNotFound, a label the shell admission refuses its error (past 64 bytes
// ViewLabelTooLarge), an unknown view ViewNotFound, a view that is no canvas InvalidViewOptions.
[[nodiscard]] PointRoute routeViewPoint(RuntimeState& state, const FilesDroppedPayload& request) noexcept;
// The dispatcher's form: the record copied into the route, which takes the drop when it found one.
void routeDroppedFiles(ViewPointRoute& out, RuntimeState& state, const FilesDroppedPayload& request) noexcept;

}  // namespace ui::input
