/*
 * Turns the small numeric codes of the platform interface into names and, for features, names back
 * into codes. Three constant tables are indexed directly by enumerator value, so table order and
 * enum order must change together. The lookups share no mutable state, and the views they return
 * point at string literals, so they stay valid for the whole run. Out-of-range input gets a
 * fallback name instead of an error.
 */
#include "ui/runtime/platform_types.h"

#include <array>

namespace ui {
namespace {

// The size comes from the header's count, so a surplus name fails to compile, but a missing one
// compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, kPlatformEventKindCount> kEventKindNames = {
    "app_start",          "app_activated",          "app_deactivated",
    "appearance_changed", "frame_requested",        "app_shutdown",
    "surface_resized",    "window_frame_changed",   "window_focused",
    "view_focused",       "bridge_message",         "tray_action",
    "shortcut",           "native_command",         "menu_command",
    "tray_command",       "notification_command",   "timer",
    "wake",               "files_dropped",          "gpu_surface_frame",
    "gpu_surface_resized", "gpu_surface_input",     "gpu_surface_scroll_driver",
    "context_menu_action", "widget_accessibility_action", "widget_context_menu_action",
    "audio",              "video"};

struct FeatureName {
  std::string_view snake, camel;
};

// Both spellings are accepted when parsing; only the snake form is ever returned.
constexpr std::array<FeatureName, 28> kFeatureNames = {{
    {"none", "none"},
    {"main_webview", "mainWebView"},
    {"child_webviews", "childWebViews"},
    {"native_views", "nativeViews"},
    {"native_control_commands", "nativeControlCommands"},
    {"menus", "menus"},
    {"shortcuts", "shortcuts"},
    {"dialogs", "dialogs"},
    {"clipboard_text", "clipboardText"},
    {"clipboard_rich_data", "clipboardRichData"},
    {"open_url", "openUrl"},
    {"reveal_path", "revealPath"},
    {"notifications", "notifications"},
    {"recent_documents", "recentDocuments"},
    {"credentials", "credentials"},
    {"file_drops", "fileDrops"},
    {"app_activation_events", "appActivationEvents"},
    {"gpu_surfaces", "gpuSurfaces"},
    {"gpu_surface_scroll_drivers", "gpuSurfaceScrollDrivers"},
    {"context_menus", "contextMenus"},
    {"view_surface_adoption", "viewSurfaceAdoption"},
    {"audio_playback", "audioPlayback"},
    {"audio_streaming", "audioStreaming"},
    {"audio_spectrum", "audioSpectrum"},
    {"microphone_capture", "microphoneCapture"},
    {"system_audio_capture", "systemAudioCapture"},
    {"window_hide_on_close", "windowHideOnClose"},
    {"video_playback", "videoPlayback"},
}};

constexpr std::array<std::string_view, 19> kViewKindNames = {
    "webview", "toolbar",  "titlebar_accessory", "sidebar",           "statusbar",
    "split",   "stack",    "button",             "icon_button",       "list_item",
    "checkbox", "toggle",  "segmented_control",  "text_field",        "search_field",
    "label",   "spacer",   "gpu_surface",        "progress_indicator"};

}  // namespace

std::string_view platformEventKindName(std::uint8_t kindByte) noexcept {
  // Masking leaves 0 to 31, so 29, 30 and 31 still need the bounds check below. For example, 42
  // (0x2A) becomes 10, "bridge_message".
  const unsigned kind = kindByte & 0x1Fu;
  return kind < kEventKindNames.size() ? kEventKindNames[kind] : std::string_view("unknown");
}

PlatformFeature parsePlatformFeature(std::string_view name) noexcept {
  // Starts at 1 because "none" gives the same result by falling through, so a caller can't tell it
  // from an unknown name. Matching is exact and case-sensitive.
  for (std::size_t i = 1; i < kFeatureNames.size(); ++i) {
    if (name == kFeatureNames[i].snake || name == kFeatureNames[i].camel) {
      return static_cast<PlatformFeature>(i);
    }
  }
  return PlatformFeature::none;
}

std::string_view platformFeatureName(PlatformFeature feature) noexcept {
  // A cast can hold a value past the table, such as 28; that yields "none".
  const auto i = static_cast<std::size_t>(feature);
  return i < kFeatureNames.size() ? kFeatureNames[i].snake : kFeatureNames[0].snake;
}

std::string_view viewKindName(std::uint8_t kind) noexcept {
  // Unlike the event lookup, nothing is masked here: 0x20 | 17 is 49 and gives "toolbar", so
  // callers must extract the five bits first.
  return kind < kViewKindNames.size() ? kViewKindNames[kind] : kViewKindNames[1];
}

}  // namespace ui
