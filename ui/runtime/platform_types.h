// The small value types that cross the platform interface: texts, rectangles, the surface
// record, and the enumerations that travel through the slots (event kinds, features, view kinds).
//
// Texts are UTF-8 {pointer, length}, never NUL-terminated and never owned by the callee: a
// callee that keeps one copies it. `Text` is trivially copyable so that it can sit inside the
// fixed-size records and payload unions of the interface.
#pragma once

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <string_view>

namespace ui {

struct Text {
  const char* data;
  std::size_t size;

  Text() = default;
  constexpr Text(const char* d, std::size_t n) noexcept : data(d), size(n) {}
  // Anything that reads as a string_view (a string, a literal) converts; the bytes stay the
  // caller's, so a Text made from a temporary lives only for the call it is passed to.
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  constexpr Text(const S& s) noexcept  // NOLINT: implicit by design
      : data(std::string_view(s).data()), size(std::string_view(s).size()) {}
  constexpr std::string_view view() const noexcept {
    return data == nullptr ? std::string_view() : std::string_view(data, size);
  }
  constexpr bool empty() const noexcept { return size == 0; }
};

// A rectangle in device-independent pixels.
struct Rect {
  float x, y, width, height;
};

// The surface state: the payload of a surface_resized event and the interface's initial
// surface.
struct SurfaceRecord {
  std::uint64_t windowId;
  std::uint64_t nativeHandle;
  float width, height;
  float scaleFactor;
  float safeAreaInsets[4];  // top, right, bottom, left
  float keyboardInsets[4];
};

// The kind byte of a platform event record. Readers use its low 5 bits.
enum class PlatformEventKind : std::uint8_t {
  app_start = 0,
  app_activated = 1,
  app_deactivated = 2,
  appearance_changed = 3,
  frame_requested = 4,
  app_shutdown = 5,
  surface_resized = 6,
  window_frame_changed = 7,
  window_focused = 8,
  view_focused = 9,
  bridge_message = 10,
  tray_action = 11,
  shortcut = 12,
  native_command = 13,
  menu_command = 14,
  tray_command = 15,
  notification_command = 16,
  timer = 17,
  wake = 18,
  files_dropped = 19,
  gpu_surface_frame = 20,
  gpu_surface_resized = 21,
  gpu_surface_input = 22,
  gpu_surface_scroll_driver = 23,
  context_menu_action = 24,
  widget_accessibility_action = 25,
  widget_context_menu_action = 26,
  audio = 27,
  video = 28,
};
inline constexpr int kPlatformEventKindCount = 29;

// The kind's name ("app_start"); "unknown" past the 29 kinds.
std::string_view platformEventKindName(std::uint8_t kindByte) noexcept;

// Value = position in the list; 0 names no feature.
enum class PlatformFeature : std::uint8_t {
  none = 0,
  main_webview = 1,
  child_webviews = 2,
  native_views = 3,
  native_control_commands = 4,
  menus = 5,
  shortcuts = 6,
  dialogs = 7,
  clipboard_text = 8,
  clipboard_rich_data = 9,
  open_url = 10,
  reveal_path = 11,
  notifications = 12,
  recent_documents = 13,
  credentials = 14,
  file_drops = 15,
  app_activation_events = 16,
  gpu_surfaces = 17,
  gpu_surface_scroll_drivers = 18,
  context_menus = 19,
  view_surface_adoption = 20,
  audio_playback = 21,
  audio_streaming = 22,
  audio_spectrum = 23,
  microphone_capture = 24,
  system_audio_capture = 25,
  window_hide_on_close = 26,
  video_playback = 27,
};

// The feature a name stands for, in its snake_case or camelCase form ("main_webview" or
// "mainWebView"); none for an unknown name.
PlatformFeature parsePlatformFeature(std::string_view name) noexcept;
std::string_view platformFeatureName(PlatformFeature feature) noexcept;

// 5 bits in the view records.
enum class ViewKind : std::uint8_t {
  webview = 0,
  toolbar = 1,
  titlebar_accessory = 2,
  sidebar = 3,
  statusbar = 4,
  split = 5,
  stack = 6,
  button = 7,
  icon_button = 8,
  list_item = 9,
  checkbox = 10,
  toggle = 11,
  segmented_control = 12,
  text_field = 13,
  search_field = 14,
  label = 15,
  spacer = 16,
  gpu_surface = 17,
  progress_indicator = 18,
};

// The kind written as text; any value outside 0 to 18 is written as "toolbar".
std::string_view viewKindName(std::uint8_t kind) noexcept;

}  // namespace ui
