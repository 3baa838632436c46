// The null platform: the in-memory implementation of the platform interface that runs the whole
// runtime headless (session replay and verification, and tests). It opens no window and touches
// no device. Every operation checks its arguments as a real platform would, keeps what it was
// given in its NullPlatformState, answers from it and counts its calls; questions only a real
// system could answer (dialog paths, window frames, media durations, the time zone) come from
// its configuration or fixed values. Its name is "null".
//
// Use:
//   NullPlatformState* state = createNullPlatform();      // zeroed; nullptr: out of memory
//   state->config.applicationName = "Orvane"; ...         // before the first call
//   PlatformInterface platform = nullPlatformInterface(*state);
//   ... runtime runs on platform ...
//   teardownNullPlatform(state);                            // exactly once
//
// run delivers the start-up script (app_start, appearance_changed, surface_resized, one
// window_frame_changed per window, the configured frames, app_shutdown) and returns: there is
// no loop. In looping mode, a test facility, run then goes on delivering on its own thread what
// tests post from any thread, wakes, frame requests and due timers, until quit.
//
// Threads: everything runs on the UI thread without locks, except markAbandoned,
// markAbandonedFromThread, wakeFromThread and requestFrameFromThread (atomics; in looping mode
// they also wake the loop), the credential operations (under the one-byte credential lock) and
// the posting facilities (under the loop's mutex).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ui/runtime/platform_interface.h"

namespace ui::null_platform {

inline constexpr std::size_t kMaxWindows = 16;
inline constexpr std::size_t kMaxViews = 32;
inline constexpr std::size_t kMaxWebViews = 16;
inline constexpr std::size_t kBridgeReplyCapacity = 16'384;
inline constexpr std::size_t kMaxTrays = 8;
inline constexpr std::size_t kMaxTrayItems = 32;
inline constexpr std::size_t kMaxNotifications = 16;
inline constexpr std::size_t kMaxTimers = 16;
inline constexpr std::size_t kMaxShortcuts = 64;
inline constexpr std::size_t kMaxImages = 16;
inline constexpr std::size_t kMaxFonts = 16;
inline constexpr std::size_t kClipboardCapacity = 65'536;
inline constexpr std::size_t kMaxSecretBytes = 16'384;
inline constexpr std::size_t kPacketCapacity = 524'288;

// Bytes kept in a store of fixed capacity.
template <std::size_t N>
struct Store {
  char bytes[N];
  std::size_t length;
  std::string_view view() const noexcept { return {bytes, length}; }
  // False (and nothing changed) when text does not fit.
  bool assign(std::string_view text) noexcept;
};

struct AudioTableEntry {
  Text suffix;  // up to 128 bytes
  std::uint64_t durationMs;
};

struct VideoTableEntry {
  Text suffix;
  std::uint64_t durationMs;
  std::uint64_t width, height;
};

// Set by start-up before the first call; read-only afterwards. Texts are borrowed for the life
// of the platform.
struct NullPlatformConfig {
  Text applicationName;
  Text windowTitle;
  WindowOptions startupWindow;
  const WindowOptions* declaredWindows;
  std::size_t declaredWindowCount;
  SurfaceRecord initialSurface;
  std::uint32_t framesToRun;
  WindowMetrics windowFrameAnswer;
  // Capability flags.
  bool menusDisabled, gpuSurfaces, scrollDrivers, contextMenus, audio, streaming, spectrum, microphone,
      systemAudio, hideOnClose, video, pixelFrames, drawPackets, retainedPackets, images, fonts;
  // Service answers.
  std::uint32_t messageDialogButton;
  std::int16_t utcOffsetMinutes;
  bool audioFilePresent;
  const AudioTableEntry* audioTable;
  std::size_t audioTableCount;
  const std::uint64_t* cachedAddressHashes;  // Wyhash (seed 0) of cached audio addresses
  std::size_t cachedAddressCount;
  bool videoSourcePresent;
  const VideoTableEntry* videoTable;
  std::size_t videoTableCount;
};

struct WindowEntry {
  std::uint64_t id;
  Store<64> label;
  Store<128> title;
  Rect frame;
  float scale;
  bool open, focused, hidden;
  bool shown;
  std::uint64_t shownAt;
  std::uint64_t firstFrameAt;
  bool minimized;
  std::uint8_t visibilityMode;
  bool activateOnShow;
  WindowOptions options;  // the remaining option bytes and minimum size, kept as given
  std::uint32_t showCount, hideCount, minimiseCount;
  bool sourcePresent;
  std::string sourceText;  // the last source's text
};

struct ViewEntry {
  std::uint64_t windowId;
  Store<64> label, parent, role;
  Store<256> accessibilityLabel;
  Store<1024> text;
  Store<128> command;
  Rect frame;
  float value;
  std::uint8_t kind;
  bool visible, enabled;
  std::uint8_t gpuOptions[6];
  float surfaceWidth, surfaceHeight;
  std::uint8_t surfaceState;
};

struct WebViewEntry {
  std::uint64_t windowId;
  Store<64> label;
  Store<4096> url;
  Rect frame;
  std::int32_t layer;
  double zoom;
  std::uint8_t flags[3];
};

struct TrayItemEntry {
  std::uint32_t itemId;
  Store<256> label;
  Store<128> command;
  Store<256> detail;
  Store<32> shortcutKey;
  std::size_t segmentCount;
};

struct TrayEntry {
  bool inUse;
  std::uint32_t id;
  bool visible;
  Store<64> title;
  std::uint8_t titleStyle[16];
  Store<4096> icon;
  Store<256> tooltip;
  Store<128> primaryClickCommand, altClickCommand, menuCommand;
  TrayItemEntry items[kMaxTrayItems];
  std::size_t itemCount;
};

struct NotificationEntry {
  bool inUse;
  Store<128> id;
  Store<128> actionCommand;
};

struct TimerEntry {
  std::uint64_t id;
  std::uint64_t intervalNs;
  bool repeat;
  bool active;
  std::uint64_t dueNs;  // looping mode: CLOCK_MONOTONIC time it fires
};

struct ImageEntry {
  std::uint64_t id, width, height, byteLength;
  std::uint8_t firstPixel[4];
};

struct FontEntry {
  std::uint64_t fontId, handle, byteLength;
};

struct CredentialEntry {
  char* key;  // service, one zero byte, account
  std::size_t keyLength;
  char* secret;
  std::size_t secretLength;
};

// A scripted answer of the open and save dialogs (test facility).
struct DialogAnswer {
  enum class Kind : std::uint8_t { paths, cancel, error } kind;
  std::vector<std::string> paths;
  PlatformError error;
};

struct DialogRecord {
  std::string title, defaultPath, defaultName;
  std::vector<std::string> patterns;  // every filter's patterns, in order
  bool allowDirectories, allowMultiple;
};

struct MessageDialogRecord {
  std::string texts[6];  // title, message, informative text, primary, secondary, tertiary
  MessageDialogStyle style;
  bool closeAnswersSecondary = false;
};

// A message dialog opened without waiting, up until it is answered or closed.
struct OpenMessageDialogEntry {
  std::uint64_t id;
  MessageDialogReply reply;
};

// An event posted from another thread, with copies of its texts (looping mode).
struct PostedEvent {
  PlatformEvent event;
  std::string texts[4];
};

struct NullPlatformState {
  NullPlatformConfig config;

  // Fault injection: each fails the next call of its operation once.
  bool failNextCreateWindow, failNextShowWindow, failNextHideWindow, failNextCloseWindow;
  bool failNextEmitViewEvent, failNextOpenUrl;

  // Windows.
  WindowEntry windows[kMaxWindows];
  std::size_t windowCount;
  std::uint64_t sequence;
  bool mainSourcePresent;
  std::string mainSourceText;
  Store<kBridgeReplyCapacity> bridgeReply;
  std::size_t bridgeReplyLength;  // the whole reply's length
  std::uint64_t bridgeReplyWindow;
  Store<64> bridgeReplyLabel;
  std::uint64_t dragList[64];
  std::size_t dragCount;
  InputRegion inputRegions[16];
  std::size_t inputRegionCount;
  std::uint8_t appFlag;
  std::uint8_t appearanceMode;

  // Views, web views, GPU surfaces.
  ViewEntry views[kMaxViews];
  std::size_t viewCount;
  WebViewEntry webViews[kMaxWebViews];
  std::size_t webViewCount;
  std::uint64_t packetWindow;
  Store<64> packetLabel;
  std::uint8_t packetHead[16];
  std::uint8_t packetMode;
  std::vector<std::uint8_t> packet;
  std::uint64_t packetCount, frameCount, retainedPacketCount, overlayCount;
  // The latest overlay: its size, scale, optional rectangle and the first pixel's four bytes.
  std::uint64_t overlayWindow;
  Store<64> overlayLabel;
  std::uint64_t overlayWidth, overlayHeight;
  float overlayScale;
  bool overlayRectPresent;
  Rect overlayRect;
  std::size_t overlayByteLength;
  std::uint8_t overlayFirstPixel[4];
  // The latest pixel frame, as the request gave it.
  std::uint64_t pixelFrameWindow;
  Store<64> pixelFrameLabel;
  float pixelFrameWidth, pixelFrameHeight, pixelFrameScale;
  std::uint8_t pixelFrameClearColor[3];
  std::uint8_t pixelFrameFlags;
  std::uint32_t pixelFrameUnits;
  ImageEntry images[kMaxImages];
  std::size_t imageCount;
  std::uint64_t imageUploadCount, imageReleaseCount, lastReleasedImage;
  FontEntry fonts[kMaxFonts];
  std::size_t fontCount;
  std::uint64_t fontRegistrations;
  std::uint64_t lastReleasedFontId, lastReleasedFontHandle;  // font id 0 when no entry had the handle
  std::uint64_t gpuConfigWindow;
  Store<64> gpuConfigLabel;
  std::uint8_t gpuConfigMode;
  std::uint64_t gpuConfigCount;
  std::uint64_t invalidateWindow;
  Store<64> invalidateLabel;
  std::uint64_t invalidateCount;
  std::uint64_t scrollDriverWindow;
  Store<64> scrollDriverLabel;
  ScrollDriverRecord scrollDrivers[16];
  std::size_t scrollDriverCount;
  ScrollRegionRecord scrollRegions[8];
  std::size_t scrollRegionCount;
  std::uint64_t flaggedScrollDrivers;  // driver records with either flag set, all of them counted
  std::uint64_t viewEventWindow;
  Store<64> viewEventName;
  Store<8192> viewEventDetail;
  std::uint64_t viewEventCount;
  std::uint64_t contextMenuWindow;
  Store<64> contextMenuLabel;
  std::uint64_t contextMenuToken;
  float contextMenuX, contextMenuY;
  std::size_t contextMenuItemCount;
  std::vector<std::string> contextMenuItems;
  std::vector<std::uint64_t> contextMenuItemIds;
  std::vector<std::uint8_t> contextMenuFlags;  // per shown item: bit 0 enabled, bit 1 separator
  std::uint64_t contextMenuCount;

  // Services.
  Store<128> clipboardType;
  Store<kClipboardCapacity> clipboardData;
  std::uint64_t clipboardWrites;
  std::atomic<std::uint8_t> credentialLock;
  CredentialEntry* credentials;
  std::size_t credentialCount, credentialCapacity;
  Store<128> lastCredentialService;
  Store<256> lastCredentialAccount;
  std::uint64_t credentialStores, credentialDeletes;
  std::uint64_t openDialogs, saveDialogs, messageDialogs;
  Store<128> notificationId, notificationTitle, notificationSubtitle, notificationActionLabel,
      notificationActionCommand;
  Store<1024> notificationBody;
  NotificationEntry notifications[kMaxNotifications];
  std::uint64_t notificationCounter, notificationReplacements;
  TrayEntry trays[kMaxTrays];
  std::size_t trayCount;
  std::uint64_t trayCreations, trayRemovals;
  Store<4096> openedUrl, revealedPath, recentDocument;
  std::uint64_t recentClears;
  TimerEntry timers[kMaxTimers];
  std::size_t timerCount;
  std::uint64_t timerSets, timerCancels;
  bool navigationPolicySet;
  std::size_t menuCount, menuItemCount;
  ShortcutRecord shortcuts[kMaxShortcuts];  // the texts stay the caller's
  std::size_t shortcutCount;
  // Audio and video.
  Store<1024> audioSource;
  bool audioLoaded, audioHasSource, audioPlaying, audioPending, audioDownloadStarted;
  std::uint64_t audioPositionMs, audioDurationMs;
  float audioVolume;
  Store<1024> videoSource;
  bool videoLoaded, videoPlaying, videoStreamed, videoMetadataKnown;
  std::uint64_t videoPositionMs, videoDurationMs, videoWidth, videoHeight;
  float videoVolume;
  std::uint8_t videoControl6, videoControl7;
  struct Capture {
    AudioCaptureCallback callback;
    AudioCaptureFormat format;
    bool active;
    std::uint64_t count;
  } captures[2];

  // Lifecycle.
  std::atomic<std::uint8_t> abandoned;
  bool credentialsReleased;
  std::atomic<bool> quitRequested;
  std::atomic<std::uint64_t> wakeRequests;
  std::atomic<std::uint64_t> frameRequests;

  // Test facilities.
  std::deque<DialogAnswer> dialogAnswers;
  DialogRecord lastDialog;
  MessageDialogRecord lastMessageDialog;
  std::vector<OpenMessageDialogEntry> openMessageDialogs;  // oldest first
  std::uint64_t messageDialogSerial;
  std::vector<std::string> operationLog;
  bool looping;
  std::mutex loopMutex;
  std::condition_variable loopWake;
  std::deque<PostedEvent> posted;
  std::uint64_t wakesDelivered, framesDelivered;
  std::vector<std::uint64_t> firedTimers;
};

// A zeroed state (ready for its configuration), or nullptr when memory is short.
NullPlatformState* createNullPlatform() noexcept;
// Exactly once, after the runtime finished. An abandoned platform writes its line to standard
// error and is left allocated for the life of the process; otherwise the credentials are wiped
// and freed, and the state is freed.
void teardownNullPlatform(NullPlatformState* state) noexcept;
// The interface over this state: name "null", the configured initial surface, every null slot
// (capability slots only with their flag).
PlatformInterface nullPlatformInterface(NullPlatformState& state) noexcept;
// ---- test facilities ----
// Looping mode must be set before run. Posting may happen from any thread.
void setLoopingMode(NullPlatformState& state, bool on) noexcept;
void postBridgeMessage(NullPlatformState& state, std::string_view bytes, std::string_view origin,
                       std::uint64_t windowId, std::string_view label);
void postMenuCommand(NullPlatformState& state, std::string_view name, std::uint64_t windowId);
void postNotificationCommand(NullPlatformState& state, std::string_view name, std::uint64_t windowId);
void postTrayCommand(NullPlatformState& state, std::string_view name, std::uint64_t windowId,
                     std::uint32_t statusItemId);
void postTrayAction(NullPlatformState& state, std::uint32_t statusItemId, std::uint32_t itemId);
void postWindowFocused(NullPlatformState& state, std::uint64_t windowId, std::string_view label);
void postWindowFrame(NullPlatformState& state, const WindowFramePayload& frame);
// Answers the oldest message dialog opened without waiting with the button (or
// kMessageDialogDismissed), as the platform's loop would: it is taken down, then its reply is
// called. False when none is up.
bool answerOpenMessageDialog(NullPlatformState& state, std::uint32_t button);
// Delivers an armed timer now (looping mode), whether or not it is due.
void fireTimer(NullPlatformState& state, std::uint64_t timerId);
// Scripted answers of the open and save dialogs, used in order; when none is left the fixed
// answers apply.
void queueDialogAnswer(NullPlatformState& state, DialogAnswer answer);

// Internal: one line in the operation log.
void logOperation(NullPlatformState& state, std::string line);

}  // namespace ui::null_platform
