// "durezi-zad.platform.supports": whether the platform offers an optional facility.
#include "ui/bridge/bridge_descriptor.h"
#include "ui/bridge/bridge_router.h"

namespace ui::bridge {

// Asks the platform's supports operation if there is one, and takes its answer as final without
// looking at the slots. Otherwise the filled slots decide.
bool probePlatformFeature(const PlatformInterface& platform, PlatformFeature feature) noexcept {
  const PlatformSlots& s = platform.slots;
  // Keeps the value within 0 to 31, so 33 would be treated as 1. The switch relies on this range
  // for its default case.
  const auto value = static_cast<std::uint8_t>(static_cast<std::uint8_t>(feature) & 31);
  if (s.supports != nullptr) return s.supports(platform.context, value);
  // Without a supports operation a feature is there exactly when the operations it needs are.
  switch (value) {
    // Zero answers like the main web view. queryPlatformFeature turns none away before it probes.
    case 0: return s.loadMainWebView != nullptr || s.loadWindowWebView != nullptr;
    case 1: return s.loadMainWebView != nullptr || s.loadWindowWebView != nullptr;  // main_webview
    case 2: return s.createWebView != nullptr;                                      // child_webviews
    case 3: case 4: return s.createView != nullptr;                                 // native views, controls
    case 5: return s.setMenuBar != nullptr;                                         // menus
    case 6: return s.setShortcuts != nullptr;                                       // shortcuts
    // One of the three dialogs is enough, so true does not promise each of them; the dialog
    // commands still check their own slot.
    case 7: return s.showOpenDialog != nullptr || s.showSaveDialog != nullptr || s.showMessageDialog != nullptr;
    // Reading and writing are both needed: a clipboard that can do only one of them counts as
    // absent. The same holds for typed data below.
    case 8: return s.readClipboardText != nullptr && s.writeClipboardText != nullptr;
    case 9: return s.readClipboardData != nullptr && s.writeClipboardData != nullptr;
    case 10: return s.openUrl != nullptr;
    case 11: return s.revealPath != nullptr;
    case 12: return s.showNotification != nullptr;
    case 13: return s.addRecentDocument != nullptr || s.clearRecentDocuments != nullptr;
    // All four operations are required, so a store that can save but not delete counts as absent.
    case 14:
      return s.setCredential != nullptr && s.getCredential != nullptr && s.deleteCredential != nullptr &&
             s.markAbandoned != nullptr;
    case 18: return s.setGpuSurfaceScrollDrivers != nullptr;
    case 19: return s.showContextMenu != nullptr;
    case 20: return s.reserved32 != nullptr;
    case 21: return s.loadAudio != nullptr;
    case 22: return s.loadAudioUrl != nullptr;
    case 24: case 25: return s.startMicrophoneCapture != nullptr && s.stopMicrophoneCapture != nullptr;
    case 27: return s.loadVideo != nullptr;
    // No slot stands for these, so only a supports operation can report them as present.
    case 15: case 16: case 17: case 23: case 26: return false;
    default: return s.createView != nullptr;  // 28 to 31
  }
}

namespace {

constexpr std::uint32_t kPlatformFeatureNames = 27;  // main_webview (1) to video_playback (27)

// Reads "feature", or "name" when that is missing. An unknown name is an error, whereas a known
// feature that the platform lacks is a plain false.
std::expected<bool, PlatformError> queryPlatformFeature(BuiltinRequest& r) noexcept {
  auto name = readJsonStringField(r.request.payload, "feature", r.scratch);
  if (!name) name = readJsonStringField(r.request.payload, "name", r.scratch);
  if (!name) return std::unexpected(PlatformError::InvalidPlatformFeature);
  const PlatformInterface& platform = r.router.runtime->options.platform;
  // The tray has no feature value of its own: it is there when the tray slot is filled.
  if (*name == "tray") return platform.slots.updateTray != nullptr;
  // Stays none when neither the hook nor the parser knows the name, and is refused below. The hook
  // path adds one because its index starts at 0 and the named features at 1: index 0 gives
  // main_webview (1), index 26 gives video_playback (27).
  PlatformFeature feature = PlatformFeature::none;
  if (const ExtensionHook hook = r.router.runtime->hooks.bridgeDescriptor) {
    // The descriptor hook names the feature: ordinal n is the PlatformFeature of value n.
    if (auto value = askDescriptorEnumeration(hook, kPlatformFeatureEnumeration, *name, kPlatformFeatureNames))
      feature = static_cast<PlatformFeature>(*value + 1);
  } else {
    feature = parsePlatformFeature(*name);
  }
  if (feature == PlatformFeature::none) return std::unexpected(PlatformError::InvalidPlatformFeature);
  return probePlatformFeature(platform, feature);
}

}  // namespace

std::string_view handlePlatformCommands(BuiltinRequest& r) noexcept {
  if (r.request.command != "durezi-zad.platform.supports")
    return writeBridgeError(r.reply, r.request.id, BridgeErrorCode::unknown_command, "Unknown platform command");
  auto answer = queryPlatformFeature(r);
  if (!answer) return writeGroupError(r, answer.error());
  // The bare words are JSON booleans, so the page receives true or false and not a string.
  return writeBridgeResult(r.reply, r.request.id, *answer ? "true" : "false");
}

}  // namespace ui::bridge
