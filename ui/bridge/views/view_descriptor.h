// The payloads of the native view commands: "durezi-zad.view.create" fills a ViewDescriptor,
// "durezi-zad.view.update", "durezi-zad.view.setFrame" and "durezi-zad.view.setVisible" fill a
// ViewUpdate with the label of the view to change. Keys are the payload's top-level members,
// the first occurrence winning; a text key that is missing or not a string is absent; a boolean
// is exactly true or false, any other token counts as absent. Reading changes nothing and
// allocates nothing: texts point into the payload, or into the caller's decoding scratch when
// they hold escapes (a text that does not fit the scratch counts as absent).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "ui/bridge/bridge_json.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_types.h"
#include "ui/runtime/view_records.h"

namespace ui::bridge {

// The decoding scratch each command gives its keys.
inline constexpr std::size_t kViewCreateScratchBytes = 5'792;
inline constexpr std::size_t kViewUpdateScratchBytes = 5'632;
inline constexpr std::size_t kViewLabelScratchBytes = 64;

struct ViewDescriptor {
  std::uint64_t windowId = 0;  // always the calling window
  std::string_view label;
  std::optional<std::string_view> parent;
  std::string_view role, accessibilityLabel, text, command, url;
  Rect frame{};
  std::int32_t layer = 0;
  std::uint8_t reserved = 0;  // bit 0: declared by the shell plan (web views only)
  std::uint8_t kind = 0;      // ViewKind
  bool visible = true, enabled = true, transparent = false, bridge = false;
  GpuSurfaceOptions gpu = kDefaultGpuSurfaceOptions;
};

// Every field may be absent; an absent field leaves that property unchanged.
struct ViewUpdate {
  std::optional<std::string_view> role, accessibilityLabel, text, command, url;
  std::optional<Rect> frame;
  std::optional<std::int32_t> layer;
  std::optional<bool> visible, enabled;
};

enum class ViewUpdateCommand : std::uint8_t { update, setFrame, setVisible };

struct LabeledViewUpdate {
  std::string_view label;
  ViewUpdate update;
};

// The kind a "kind" text names: the snake_case texts and the camelCase aliases of the kinds
// that have one, matched exactly.
[[nodiscard]] std::optional<std::uint8_t> parseViewKind(std::string_view text) noexcept;

// The text of GPU setting `setting` (0 backend, 1 pixel format, 2 present mode, 3 alpha mode,
// 4 colour space) for a stored value; "none" for a value outside the table.
[[nodiscard]] std::string_view gpuSettingText(std::size_t setting, std::uint8_t value) noexcept;

// Errors: InvalidViewOptions (no label, no kind, a missing or malformed frame for a web view, a
// malformed frame or layer), UnsupportedViewKind (an unknown kind or GPU setting text),
// InvalidViewWindowId, CrossWindowViewDenied. The window id, frame and layer go to the bridge
// descriptor hook when one is given.
[[nodiscard]] std::expected<ViewDescriptor, PlatformError> readViewDescriptor(std::string_view payload,
                                                                              std::uint64_t callingWindow,
                                                                              JsonScratch& scratch,
                                                                              ExtensionHook hook = nullptr) noexcept;

// Each command reads its own keys: update the frame, layer, visible, enabled and the five
// texts; setFrame only a required frame; setVisible only a required boolean "visible".
[[nodiscard]] std::expected<LabeledViewUpdate, PlatformError> readViewUpdate(std::string_view payload,
                                                                             std::uint64_t callingWindow,
                                                                             ViewUpdateCommand command,
                                                                             JsonScratch& scratch,
                                                                             ExtensionHook hook = nullptr) noexcept;

}  // namespace ui::bridge
