// The Linux platform adapter: the PlatformInterface of a live run over the GTK host. Each slot
// unpacks the runtime's arguments, calls the host and turns its answer into a PlatformError;
// `run` installs the event and bridge adapters (translateHostEvent, forwardBridgeMessage) and
// runs the host loop. Slots whose host work is not built (drawing surfaces, video) stay
// empty, and `supports` answers false for their features.
//
//   Host* host = HostCreate(...);
//   LinuxPlatformContext* context = createLinuxPlatformContext(host, settings);
//   PlatformInterface platform = linuxPlatformInterface(*context);
//   ... initRuntimeState, platform.slots.run(...) ...
//   teardownLinuxPlatform(context);  // destroys the host unless the platform was abandoned
//
// Threads: every slot runs on the UI thread except wakeFromThread, requestFrameFromThread,
// markAbandoned and markAbandonedFromThread.
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/host_gtk/host.h"
#include "ui/runtime/platform_interface.h"

namespace ui::host_gtk {

inline constexpr std::string_view kLinuxPlatformName = "linux";

struct WindowDeclaration {
  std::uint64_t id = 0;
  std::string label;
  std::string title;
  Rect frame{0, 0, 720, 480};
  float minWidth = 0, minHeight = 0;
  std::uint8_t titlebarMode = 0;
  bool transparent = false;
  std::uint8_t visibilityMode = 0;
  std::uint8_t styleFlags = 0;
};

struct LinuxPlatformContext;

struct RunRecord {
  LinuxPlatformContext* context = nullptr;
  PlatformEventCallback callback = nullptr;
  void* userData = nullptr;
  bool failed = false;
};

struct LinuxPlatformSettings {
  std::string defaultTitle;
  std::string applicationName;
  WindowDeclaration mainWindow;  // used when declaredWindows is empty
  std::vector<WindowDeclaration> declaredWindows;
  bool trayDeclared = false;  // what supports answers for window_hide_on_close
};

struct LinuxPlatformContext {
  Host* host = nullptr;
  std::string defaultTitle;
  std::string applicationName;
  std::string version = "0.2.4";
  std::string description = "A native workbench for structured agent sessions.";
  WindowDeclaration mainWindow;
  std::vector<WindowDeclaration> declaredWindows;
  bool trayDeclared = false;
  SurfaceRecord currentSurface{1, 0, 720, 480, 1.0f, {0, 0, 0, 0}, {0, 0, 0, 0}};
  RunRecord run;
  bool menuBarPresent = false;
  std::atomic<bool> abandoned{false};
  // The runtime's packet callback of each capture slot, written before the host capture starts
  // and cleared only after it has stopped.
  struct CaptureRecord {
    AudioCaptureCallback callback{};
    std::uint8_t slot = 0;
  };
  CaptureRecord captures[2];
  // The font id of each handle registerGpuSurfaceFont gave out (the handle is the serial).
  std::map<std::uint64_t, std::uint64_t> fontHandles;
};

// Owns nothing yet: teardownLinuxPlatform takes the host and the context. Null when memory is
// refused; the host is then still the caller's.
LinuxPlatformContext* createLinuxPlatformContext(Host* host, LinuxPlatformSettings settings) noexcept;
PlatformInterface linuxPlatformInterface(LinuxPlatformContext& context);
// 0, or UnsupportedWindowTransparency after writing why to standard error.
PlatformError validateWindowPolicy(std::uint8_t titlebarMode, bool transparent, bool menuBarPresent);
// After run has returned. An abandoned platform is left allocated for the rest of the process.
void teardownLinuxPlatform(LinuxPlatformContext* context);

// The services that need no host (linux_services.cpp): credentials in the Secret Service, the
// shell, recent documents and local time text. They ignore the context they are given.
void installServiceSlots(PlatformSlots& slots);
// The credential's item label: "durezi-zad:", the service's length in UTF-16 code units, ":",
// the service, the account.
std::string credentialTargetName(std::string_view service, std::string_view account);
// True when a Secret Service answered a lookup (what `supports` answers for credentials).
bool credentialStoreAnswers();
// style 0 the date, 1 the time, 2 both, in the LC_TIME locale and the local time zone; the bytes
// written, or 0 when the style, the time or the capacity does not allow it.
std::size_t formatLocalDateTime(std::int64_t timestampMs, std::uint8_t style, char* buffer, std::size_t capacity);

// The clipboard (linux_clipboard.cpp) and the modal dialogs (linux_dialogs.cpp); both need the
// toolkit initialised, and the dialogs take their owner window from the context's host.
void installClipboardSlots(PlatformSlots& slots);
void installDialogSlots(PlatformSlots& slots);
// The file dialog's patterns from extension entries separated by ";": trimmed, empty ones
// dropped, an entry with "*" as it is, ".ext" as "*.ext", "ext" as "*.ext".
std::vector<std::string> dialogFilterPatterns(std::string_view extensions);

// The capture packet adapter (the host's packet callback; record is a CaptureRecord): 1 without a
// record or callback, 3 for a packet outside the formats and sizes the runtime takes, else the
// packet goes to the runtime's callback and the answer is 0.
int relayCapturePacket(void* record, int kind, std::uint32_t source, std::uint32_t sampleRate, std::uint8_t channels,
                       std::uint64_t timestampNs, std::uint32_t frames, const std::uint8_t* samples,
                       std::size_t byteLength);

// The host's callbacks, installed by run (host_event_translation.cpp).
void translateHostEvent(void* runRecord, const HostEvent* event);
void forwardBridgeMessage(void* runRecord, std::uint64_t windowId, Text label, Text message, Text origin);

}  // namespace ui::host_gtk
