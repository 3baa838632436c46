// The platform interface: the one record of operations through which the UI runtime reaches the
// operating system. Two implementations fill it, the live platform over the native host and the
// in-memory null platform (ui/null_platform). Start-up fills it once and puts it into
// RuntimeOptions; initRuntimeState copies it into RuntimeState, and from then on it is
// read-only.
//
// Calling convention: every operation receives the services context (the value of slot 2) first,
// then its arguments; slot 0 receives the record's context field, the same pointer. Operations
// run on the UI thread, except markAbandoned, wakeFromThread, markAbandonedFromThread and
// requestFrameFromThread, which may be called from any thread. Texts and records passed in are
// borrowed for the call; text results point into the caller's buffer.
//
// An empty slot (nullptr) means the operation does not exist on this platform. Every caller
// tests a slot before it calls it and treats an empty slot as UnsupportedService or as a missing
// feature. Slots 32, 33, 53, 99, 100 and 101 are reserved and empty on both platforms.
//
// The records below fix the fields the runtime and both platforms read; fields only a host reads
// are kept as they come.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/runtime/platform_error.h"
#include "ui/runtime/platform_event.h"
#include "ui/runtime/platform_types.h"

namespace ui {

// ---- records ---------------------------------------------------------------------------------

struct WindowSource;

// The optional provider of a source: fills *out when the source is loaded.
struct FrontEndLocator {
  void* context;
  PlatformError (*locate)(void* context, WindowSource* out);
};

// A web view source: what a window's web view "main" or a child web view loads, and the main
// window's source in the host descriptor. Kind 0 "html": the text is a document; 1 "url": the
// text is an address; 2 "assets": files under the root path are served, the text is the start
// address.
struct WindowSource {
  Text text;  // at most 65,536 bytes when stored
  Text rootPath;  // at most 4,096 bytes
  Text entryDocument;  // at most 4,096 bytes
  Text origin;  // at most 4,096 bytes
  std::uint8_t flags;
  std::uint8_t pathsPresent;  // 1: the three paths are stored; 0: only the text
  std::uint8_t sourceKind;  // low two bits
  FrontEndLocator frontEndLocator;  // locate is nullptr when absent
};

struct WindowOptions {
  std::uint64_t windowId;
  Text label;
  Text title;  // empty: the platform's default title
  Rect frame;
  float minWidth, minHeight;  // not a positive finite number: no minimum
  std::uint8_t titlebarMode;  // 2 bits; 3 = chromeless
  bool transparent;
  std::uint8_t visibilityMode;  // 2 bits: 0 visible and focused, 1 shown at the first frame, 2 hidden
  std::uint8_t styleFlags;
  bool focusOnShow;
  // 2 bits: what the window's content is, 0 its web view, 1 a drawing surface among its views,
  // 2 native views only (no web content).
  std::uint8_t surfaceMode = 0;
};

// The first fields of a window_frame_changed payload.
struct WindowRecord {
  std::uint64_t windowId;
  Text label;
  Text title;
  Rect frame;
  float scaleFactor;
  bool open, focused, maximized, fullscreen;
};

struct WindowMetrics {
  float values[8];
};

struct InputRegion {
  Rect rect;
  std::uint8_t flag;
};

struct ViewOptions {
  std::uint64_t windowId;
  Text label;
  Text text, role, accessibilityLabel, parent, command;  // absent: empty
  Text url;  // kind webview only
  Rect frame;
  std::uint32_t value;
  bool enabled;
  bool visible;
  std::uint8_t flags[3];  // per-kind toggles
  std::uint8_t gpuOptions[6];  // gpu_surface views
  std::uint8_t kind;  // ViewKind, 5 bits
};

// Each optional text is present when its pointer is non-null.
struct ViewUpdate {
  Text text, role, accessibilityLabel, command;
  std::uint32_t kindReplacement;  // must be zero
  bool framePresent;
  Rect frame;
  bool valuePresent;
  std::uint32_t value;
  bool visiblePresent, visible;
  bool enabledPresent, enabled;
};

struct WebViewOptions {
  std::uint64_t windowId;
  Text label;
  Text url;
  Rect frame;
  std::int32_t layer;
  std::uint8_t flags[3];
};

struct NavigationPolicy {
  const Text* allowedPatterns;
  std::size_t allowedCount;
  const Text* externalPatterns;
  std::size_t externalCount;
  std::uint32_t policy;
};

struct DialogFilter {
  Text name;
  const Text* patterns;
  std::size_t patternCount;
};

struct OpenDialogOptions {
  Text title;
  Text defaultPath;
  const DialogFilter* filters;
  std::size_t filterCount;
  bool allowDirectories;
  bool allowMultiple;
};

struct SaveDialogOptions {
  Text title;
  Text defaultPath;
  Text defaultName;
  const DialogFilter* filters;
  std::size_t filterCount;
};

enum class MessageDialogStyle : std::uint8_t { info = 0, warning = 1, critical = 2 };

struct MessageDialog {
  Text title, message, informativeText, primaryButton, secondaryButton, tertiaryButton;
  MessageDialogStyle style;
  // A dialog closed without a button (its title bar, Escape) answers the primary button, unless
  // this is set: then it answers the secondary. A prompt whose primary button grants something
  // sets it, so that closing the prompt never grants.
  bool closeAnswersSecondary = false;
};

// What answers a message dialog opened without waiting (openMessageDialog): called once, on the
// UI thread from the platform's loop, with the dialog's id and the place of the button taken
// (0 primary, 1 secondary, 2 tertiary), or kMessageDialogDismissed for a dialog closed without a
// button. Never called for a dialog closed through closeMessageDialog.
struct MessageDialogReply {
  void* context;
  void (*answered)(void* context, std::uint64_t dialogId, std::uint32_t button);
};
inline constexpr std::uint32_t kMessageDialogDismissed = 0xFFFF'FFFFU;

struct Notification {
  Text id, title, subtitle, body, actionLabel, actionCommand;
};

struct CredentialKey {
  Text service;
  Text account;
};

struct CredentialRecord {
  Text service;
  Text account;
  Text secret;  // bytes
};

struct ClipboardData {
  Text mimeType;
  Text data;
};

struct TraySegment {
  std::uint32_t id;
  Text label;
  Text command;
  bool enabled;
  bool selected;
};

struct TrayMenuItem {
  std::uint32_t itemId;
  Text label;
  Text command;
  Text detail;
  Text shortcutKey;
  bool disabled;
  bool visible;
  std::uint8_t rowKind;  // 0 item; 4 is a presentation bit; others are not actionable
  const TraySegment* segments;  // sub-items
  std::size_t segmentCount;
  ModifierFlags modifiers;  // of the shortcut key
};

// A menu row without segments that is not a plain item (kind other than 0 and the presentation
// bit 4) and carries no label draws as a separator line.
inline bool isTraySeparator(const TrayMenuItem& item) noexcept {
  return item.segmentCount == 0 && item.rowKind != 0 && (item.rowKind & ~4u) != 0 && item.label.empty();
}

struct TrayOptions {
  Text icon;  // bytes
  Text tooltip;
  Text title;
  Text secondText;  // the title when title is empty
  Text primaryClickCommand, altClickCommand, menuCommand;
  bool visible;
  std::uint8_t titleStyle[16];
  const TrayMenuItem* items;
  std::size_t itemCount;
};

struct MenuItemRecord {
  Text label;
  Text commandId;
  Text shortcutKey;  // may be empty
  ModifierFlags modifiers;
  bool separator;
  std::uint8_t hostFlags;  // read only by the host: kMenuItemDisabled, kMenuItemChecked
};
// hostFlags bits: 0 is an enabled item without a check.
inline constexpr std::uint8_t kMenuItemDisabled = 1;  // shown greyed; its key is not matched
inline constexpr std::uint8_t kMenuItemChecked = 2;   // shown with a check mark

struct MenuRecord {
  Text title;
  const MenuItemRecord* items;
  std::size_t itemCount;
};

struct ShortcutRecord {
  Text id;
  Text key;
  ModifierFlags modifiers;
};

struct ContextMenuItem {
  Text label;
  std::uint64_t itemId;
  bool enabled;
  bool separator;
};

struct ContextMenuRecord {
  std::uint64_t windowId;
  Text label;
  std::uint64_t token;
  float x, y;
  const ContextMenuItem* items;
  std::size_t itemCount;
};

// One published accessibility node of a canvas view (see ui/input/accessibility_publication.h).
// Texts borrow the view's widget storage and are valid only during the platform call.
struct AccessibilityNodeRecord {
  std::uint64_t columnIndex;
  std::uint8_t columnIndexPresent;
  std::uint64_t parentId;
  std::uint8_t parentPresent;
  std::uint64_t id;
  Text name;
  Text valueText;
  Text secondaryText;
  std::uint64_t selectionStart, selectionEnd;
  std::uint8_t selectionPresent;
  std::uint64_t compositionStart, compositionEnd;
  std::uint8_t compositionPresent;
  std::uint64_t columnCount;
  std::uint8_t columnCountPresent;
  std::uint64_t rowCount;
  std::uint8_t rowCountPresent;
  std::uint64_t rowIndex;
  std::uint8_t rowIndexPresent;
  float scrollOffset;
  std::uint8_t scrollOffsetPresent;
  float x, y, width, height;
  float value;
  std::uint8_t valuePresent;
  std::uint32_t listIndex;
  std::uint8_t listIndexPresent;
  std::uint32_t listCount;
  std::uint8_t listCountPresent;
  std::int32_t role;  // the published role code, 0 to 21
  float scrollViewport;
  std::uint8_t scrollViewportPresent;
  float scrollContent;
  std::uint8_t scrollContentPresent;
  std::uint8_t enabled, focused, hovered, pressed, selected;
  std::uint8_t expanded, expandedPresent;
  std::uint8_t required, readOnly, invalid, canUndo, canRedo;
  std::uint8_t focusable;
  std::uint8_t actions[11];  // focus, press, toggle, increment, decrement, set_text, set_selection,
                             // select, drag, drop_files, dismiss
};

struct AccessibilityPublication {
  std::uint64_t windowId;
  Text label;
  const AccessibilityNodeRecord* records;
  std::size_t count;
};

struct OverlayRecord {
  std::uint64_t windowId;
  Text label;
  std::uint64_t width, height;
  float scale;
  bool rectPresent;
  Rect rect;
  const std::uint8_t* pixels;
  std::size_t byteLength;
};

struct PixelFrameRecord {
  std::uint64_t windowId;
  Text label;
  float width, height, scale;
  std::uint8_t clearColor[3];
  std::uint8_t flags;
  std::uint32_t count;  // 1 to 131,072 units
};

struct DrawPacketRecord {
  std::uint64_t windowId;
  Text label;
  const std::uint8_t* bytes;
  std::size_t length;
  float width, height, scale;
  std::uint8_t clearColor[3];
  bool contentChanged;
  std::uint32_t commandCount;  // 0 for any
};

struct ImageUpload {
  std::uint64_t imageId;
  std::uint64_t width, height;
  const std::uint8_t* pixels;
  std::size_t byteLength;
};

struct FontRecord {
  std::uint64_t fontId;
  const std::uint8_t* bytes;
  std::size_t length;
};

struct ScrollDriverRecord {
  std::uint8_t bytes[64];  // byte 0 and byte 1 are the driver's two flags
};

struct ScrollRegionRecord {
  std::uint8_t bytes[16];
};

struct AudioCaptureFormat {
  std::uint32_t sampleRate;
  std::uint8_t channels;
};

struct AudioCapturePacket {
  std::uint8_t source;
  std::uint8_t kind;  // 0 started
  const float* samples;
  std::size_t sampleCount;
  // As live platforms deliver sound (kind 1): interleaved signed 16-bit samples, frameCount x
  // channels x 2 bytes; kind 2 is a capture that ended by itself.
  std::uint64_t timestampNs = 0;
  Text bytes{nullptr, 0};
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::uint32_t frameCount = 0;
  bool isFinal = false;
};

// The runtime's answer to a capture packet: kCaptureGoOn (and the reserved 1 and 2) lets the
// capture go on; kCaptureEnd ends it, and no end packet follows.
inline constexpr std::uint8_t kCaptureGoOn = 0, kCaptureEnd = 3;

struct AudioCaptureCallback {
  std::uint8_t (*callback)(void* userData, std::uint64_t tag, const AudioCapturePacket* packet);
  void* userData;
  std::uint64_t tag;
};

struct VideoSource {
  Text path;
  std::uint8_t sourceRecord[24];
  std::uint64_t token;
};

// The output of decodeImage: width x height straight RGBA pixels in the caller's buffer.
struct DecodedImage {
  std::uint32_t width, height;
  std::uint8_t* pixels;
  std::size_t byteCount;  // width x height x 4
};

// ---- the operations --------------------------------------------------------------------------

// One member per slot, in slot order; each is pointer-sized, so slot N sits at N pointers from
// the start (checked below). Reserved slots are void pointers that stay null.
struct PlatformSlots {
  // Application and loop.
  PlatformError (*run)(void* ctx, PlatformEventCallback callback, void* userData);  // 0
  bool (*supports)(void* ctx, std::uint8_t feature);  // 1
  void* servicesContext;  // 2: the context again, not an operation
  // Clipboard.
  PlatformError (*readClipboardText)(void* ctx, char* buffer, std::size_t capacity, Text* out);  // 3
  PlatformError (*writeClipboardText)(void* ctx, Text text);  // 4
  PlatformError (*readClipboardData)(void* ctx, Text mimeType, char* buffer, std::size_t capacity,
                                     Text* out);  // 5
  PlatformError (*writeClipboardData)(void* ctx, const ClipboardData* data);  // 6
  // Web views and bridge completion.
  PlatformError (*loadMainWebView)(void* ctx, const WindowSource* source);  // 7
  PlatformError (*loadWindowWebView)(void* ctx, std::uint64_t windowId, const WindowSource* source);  // 8
  PlatformError (*completeMainBridgeRequest)(void* ctx, Text reply);  // 9
  PlatformError (*completeWindowBridgeRequest)(void* ctx, std::uint64_t windowId, Text reply);  // 10
  PlatformError (*completeBridgeRequest)(void* ctx, std::uint64_t windowId, Text label, Text reply);  // 11
  // Windows.
  PlatformError (*createWindow)(void* ctx, const WindowOptions* options, WindowRecord* out);  // 12
  PlatformError (*focusWindow)(void* ctx, std::uint64_t windowId);  // 13
  PlatformError (*closeWindow)(void* ctx, std::uint64_t windowId);  // 14
  PlatformError (*minimizeWindow)(void* ctx, std::uint64_t windowId);  // 15
  PlatformError (*hideWindow)(void* ctx, std::uint64_t windowId);  // 16
  PlatformError (*showWindow)(void* ctx, std::uint64_t windowId);  // 17
  PlatformError (*setAppFlag)(void* ctx, std::uint8_t value);  // 18
  PlatformError (*getAppearanceMode)(void* ctx, std::uint8_t* mode);  // 19
  PlatformError (*setAppearanceMode)(void* ctx, std::uint8_t mode, std::uint8_t* out);  // 20
  PlatformError (*quit)(void* ctx);  // 21
  PlatformError (*beginWindowDrag)(void* ctx, std::uint64_t windowId);  // 22
  PlatformError (*getWindowFrame)(void* ctx, std::uint64_t windowId, WindowMetrics* out);  // 23
  PlatformError (*setWindowInputRegions)(void* ctx, std::uint64_t windowId, Text label,
                                         const InputRegion* regions, std::size_t count);  // 24
  // Views.
  PlatformError (*createView)(void* ctx, const ViewOptions* options);  // 25
  PlatformError (*updateView)(void* ctx, std::uint64_t windowId, Text label, const ViewUpdate* update);  // 26
  PlatformError (*setViewFrame)(void* ctx, std::uint64_t windowId, Text label, Rect frame);  // 27
  PlatformError (*setViewVisible)(void* ctx, std::uint64_t windowId, Text label, bool visible);  // 28
  PlatformError (*configureGpuSurface)(void* ctx, std::uint64_t windowId, Text label, Text settings,
                                       std::uint8_t mode);  // 29
  PlatformError (*focusView)(void* ctx, std::uint64_t windowId, Text label);  // 30
  PlatformError (*closeView)(void* ctx, std::uint64_t windowId, Text label);  // 31
  void* reserved32;  // 32
  void* reserved33;  // 33
  // Child web views.
  PlatformError (*createWebView)(void* ctx, const WebViewOptions* options);  // 34
  PlatformError (*setWebViewFrame)(void* ctx, std::uint64_t windowId, Text label, Rect frame);  // 35
  PlatformError (*navigateWebView)(void* ctx, std::uint64_t windowId, Text label, Text url);  // 36
  PlatformError (*setWebViewZoom)(void* ctx, std::uint64_t windowId, Text label, double zoom);  // 37
  PlatformError (*setWebViewLayer)(void* ctx, std::uint64_t windowId, Text label, std::int32_t layer);  // 38
  PlatformError (*closeWebView)(void* ctx, std::uint64_t windowId, Text label);  // 39
  // Dialogs, notifications.
  PlatformError (*showOpenDialog)(void* ctx, const OpenDialogOptions* options, char* buffer,
                                  std::size_t capacity, std::size_t* pathCount, std::size_t* byteCount);  // 40
  PlatformError (*showSaveDialog)(void* ctx, const SaveDialogOptions* options, char* buffer,
                                  std::size_t capacity, Text* out);  // 41
  PlatformError (*showMessageDialog)(void* ctx, const MessageDialog* dialog, std::uint32_t* button);  // 42
  PlatformError (*showNotification)(void* ctx, const Notification* notification);  // 43
  // Credentials.
  PlatformError (*setCredential)(void* ctx, const CredentialRecord* record);  // 44
  PlatformError (*getCredential)(void* ctx, const CredentialKey* key, char* buffer, std::size_t capacity,
                                 Text* out);  // 45
  PlatformError (*deleteCredential)(void* ctx, const CredentialKey* key);  // 46
  void (*markAbandoned)(void* ctx);  // 47, any thread
  PlatformError (*formatLocalDateTime)(void* ctx, std::int64_t timestampMs, std::uint8_t style,
                                       char* buffer, std::size_t capacity, Text* out);  // 48
  // Shell.
  PlatformError (*openUrl)(void* ctx, Text url);  // 49
  PlatformError (*revealPath)(void* ctx, Text path);  // 50
  PlatformError (*addRecentDocument)(void* ctx, Text path);  // 51
  PlatformError (*clearRecentDocuments)(void* ctx);  // 52
  PlatformError (*checkForUpdates)(void* ctx, std::uint8_t flag);  // 53, reserved: empty on both platforms
  // Tray.
  PlatformError (*updateTray)(void* ctx, std::uint32_t trayId, const TrayOptions* options);  // 54
  PlatformError (*setTrayItems)(void* ctx, std::uint32_t trayId, const TrayOptions* options);  // 55
  PlatformError (*setTrayMenu)(void* ctx, std::uint32_t trayId, const TrayMenuItem* items,
                               std::size_t count);  // 56
  PlatformError (*setTrayTitle)(void* ctx, std::uint32_t trayId, Text title);  // 57
  PlatformError (*setTrayStatus)(void* ctx, std::uint32_t trayId, Text status,
                                 const std::uint8_t* statusStyle);  // 58 (16 style bytes)
  PlatformError (*removeTrayIcon)(void* ctx, std::uint32_t trayId);  // 59
  PlatformError (*setNavigationPolicy)(void* ctx, const NavigationPolicy* policy);  // 60
  // Menus, shortcuts, view events and timers.
  PlatformError (*setMenuBar)(void* ctx, const MenuRecord* menus, std::size_t count);  // 61
  PlatformError (*setShortcuts)(void* ctx, const ShortcutRecord* shortcuts, std::size_t count);  // 62
  PlatformError (*emitViewEvent)(void* ctx, std::uint64_t windowId, Text name, Text detailJson);  // 63
  PlatformError (*invalidateView)(void* ctx, std::uint64_t windowId, Text label);  // 64
  PlatformError (*requestViewFrame)(void* ctx, std::uint64_t windowId, Text label);  // 65
  PlatformError (*setTimer)(void* ctx, std::uint64_t timerId, std::uint64_t intervalNs, bool repeat);  // 66
  PlatformError (*cancelTimer)(void* ctx, std::uint64_t timerId);  // 67
  // Audio and video.
  PlatformError (*loadAudio)(void* ctx, Text path);  // 68
  PlatformError (*loadAudioUrl)(void* ctx, Text address, Text cachePath, std::uint64_t expectedSize,
                                std::uint8_t* pending);  // 69
  PlatformError (*playAudio)(void* ctx);  // 70
  PlatformError (*pauseAudio)(void* ctx);  // 71
  PlatformError (*stopAudio)(void* ctx);  // 72
  PlatformError (*seekAudio)(void* ctx, std::uint64_t positionMs);  // 73
  PlatformError (*setAudioVolume)(void* ctx, float gain);  // 74
  PlatformError (*startMicrophoneCapture)(void* ctx, std::uint8_t slot, AudioCaptureFormat format,
                                          const AudioCaptureCallback* callback);  // 75
  PlatformError (*stopMicrophoneCapture)(void* ctx, std::uint8_t slot);  // 76
  PlatformError (*loadVideo)(void* ctx, const VideoSource* source);  // 77
  PlatformError (*playVideo)(void* ctx, const VideoSource* source);  // 78
  PlatformError (*resumeVideo)(void* ctx);  // 79
  PlatformError (*pauseVideo)(void* ctx);  // 80
  PlatformError (*unloadVideo)(void* ctx);  // 81
  PlatformError (*seekVideo)(void* ctx, std::uint64_t positionMs);  // 82
  PlatformError (*setVideoVolume)(void* ctx, float volume);  // 83
  PlatformError (*videoControl6)(void* ctx, std::uint8_t value);  // 84
  PlatformError (*videoControl7)(void* ctx, std::uint8_t value);  // 85
  // Cross-thread.
  PlatformError (*wakeFromThread)(void* ctx);  // 86, any thread: a wake event follows
  void (*markAbandonedFromThread)(void* ctx);  // 87, any thread
  PlatformError (*requestFrameFromThread)(void* ctx);  // 88, any thread: a frame_requested follows
  // GPU surfaces, overlays and images.
  PlatformError (*updateOverlayView)(void* ctx, const OverlayRecord* overlay);  // 89
  PlatformError (*presentGpuSurfacePixels)(void* ctx, const PixelFrameRecord* frame);  // 90
  PlatformError (*presentGpuSurfacePacket)(void* ctx, const DrawPacketRecord* packet);  // 91
  PlatformError (*uploadGpuSurfaceImage)(void* ctx, const ImageUpload* image);  // 92
  PlatformError (*releaseGpuSurfaceImage)(void* ctx, std::uint64_t imageId);  // 93
  PlatformError (*registerGpuSurfaceFont)(void* ctx, const FontRecord* font, std::uint64_t* handle);  // 94
  PlatformError (*releaseGpuSurfaceFont)(void* ctx, std::uint64_t handle);  // 95
  // 96: optional; no platform of this system provides it.
  PlatformError (*publishAccessibilityNodes)(void* ctx, const AccessibilityPublication* publication);
  PlatformError (*setGpuSurfaceScrollDrivers)(void* ctx, std::uint64_t windowId, Text label,
                                              const ScrollDriverRecord* drivers, std::size_t driverCount,
                                              const ScrollRegionRecord* regions, std::size_t regionCount);  // 97
  PlatformError (*showContextMenu)(void* ctx, const ContextMenuRecord* menu);  // 98
  void* reserved99;  // 99
  void* reserved100;  // 100
  void* reserved101;  // 101
  PlatformError (*decodeImage)(void* ctx, const std::uint8_t* bytes, std::size_t byteCount,
                               std::uint64_t pixelBudget, std::uint8_t* output, std::size_t capacity,
                               DecodedImage* out);  // 102
  // Message dialogs that do not hold the loop: the dialog stays up while events go on being
  // dispatched, and its answer comes through the reply. closeMessageDialog takes a dialog down
  // unanswered (an id no longer open is not an error).
  PlatformError (*openMessageDialog)(void* ctx, const MessageDialog* dialog, const MessageDialogReply* reply,
                                     std::uint64_t* dialogId);  // 103
  PlatformError (*closeMessageDialog)(void* ctx, std::uint64_t dialogId);  // 104
};

inline constexpr int kPlatformSlotCount = 105;
static_assert(sizeof(PlatformSlots) == kPlatformSlotCount * sizeof(void*));
static_assert(offsetof(PlatformSlots, servicesContext) == 2 * sizeof(void*));
static_assert(offsetof(PlatformSlots, checkForUpdates) == 53 * sizeof(void*));
static_assert(offsetof(PlatformSlots, wakeFromThread) == 86 * sizeof(void*));
static_assert(offsetof(PlatformSlots, requestFrameFromThread) == 88 * sizeof(void*));
static_assert(offsetof(PlatformSlots, decodeImage) == 102 * sizeof(void*));
static_assert(offsetof(PlatformSlots, closeMessageDialog) == 104 * sizeof(void*));

struct PlatformInterface {
  void* context;  // the implementation's state, passed to every operation
  Text name;  // "null", or the live platform's name ("linux")
  SurfaceRecord initialSurface;
  PlatformSlots slots;
};

}  // namespace ui
